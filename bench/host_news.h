// Host heap allocations, counted (the stand-ins' and the platform's own; the
// card's are counted by the kernel's allocators).  Included by one source
// file of each benchmark program: it replaces the global operator new.
#pragma once
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<long> g_host_news{0};

void* operator new(size_t n) {
    g_host_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// g++ pairs the replaced operator new with free() here and flags it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
