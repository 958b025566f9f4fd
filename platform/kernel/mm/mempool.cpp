// Memory pools over an allocator with a reserve of elements.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>
#include "kernel/core_internal.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/sync.h"
#include "kern/wait.h"

// Keeps up to min_nr elements in hand per pool so that an allocation can still succeed when the
// pool's own allocator fails. Creation fills the reserve, allocation falls back on it, and a freed
// element refills it before any goes back to the allocator. The pool's mutex covers the reserve
// and is released before the callbacks run or a waiter is woken. A separate registry, under its
// own lock, lists the live pools for the inventory.
struct mempool_t {
    std::mutex m;                  // host lock: callable from any context
    int min_nr = 0;
    std::vector<void*> reserve;
    mempool_alloc_t* alloc = nullptr;
    mempool_free_t* free = nullptr;
    void* data = nullptr;
    wait_queue_head_t wait;
};

namespace {
std::mutex& pools_lock() {
    static std::mutex m;
    return m;
}
std::map<mempool_t*, int>& pools() {
    static std::map<mempool_t*, int> p;
    return p;
}
struct PoolBoot {
    PoolBoot() {
        inventory_register_source("mempool", [](Inventory& inv) {
            std::lock_guard<std::mutex> g(pools_lock());
            for (auto& [p, n] : pools()) inv.insert("mempool: " + std::to_string(p->min_nr) + " elements");
        });
    }
} pool_boot;
// Pools of a kernel that is going away are forgotten, not freed: their
// allocator may be gone with it.
void pools_reset() {
    std::lock_guard<std::mutex> g(pools_lock());
    pools() = {};
}

// These two adapt the slab calls to the pool's callback signatures: the cache travels as the
// pool's data pointer and the arguments swap places.
void* slab_alloc(gfp_t gfp, void* cache) { return kmem_cache_alloc(static_cast<kmem_cache*>(cache), gfp); }
void slab_free(void* p, void* cache) { kmem_cache_free(static_cast<kmem_cache*>(cache), p); }
}  // namespace

kernel_reset_hook(pools_reset);

mempool_t* mempool_create(int min_nr, mempool_alloc_t* alloc_fn, mempool_free_t* free_fn, void* pool_data) {
    if (fault_should_fail("mempool_create")) return nullptr;
    if (min_nr < 0 || !alloc_fn || !free_fn) return nullptr;
    auto* p = new mempool_t;
    p->min_nr = min_nr;
    p->alloc = alloc_fn;
    p->free = free_fn;
    p->data = pool_data;
    init_waitqueue_head(&p->wait);
    while (int(p->reserve.size()) < min_nr) {
        void* e = alloc_fn(GFP_KERNEL, pool_data);
        if (!e) {
            // A partly filled pool is undone: each element gathered so far is unmarked and given
            // back before the pool itself goes.
            for (void* r : p->reserve) {
                core_mem_pool_element(r, false);
                free_fn(r, pool_data);
            }
            delete p;
            return nullptr;
        }
        core_mem_pool_element(e, true);
        p->reserve.push_back(e);
    }
    // Registered only once full, so the failure path above has nothing to unregister.
    std::lock_guard<std::mutex> g(pools_lock());
    pools()[p] = 1;
    return p;
}

mempool_t* mempool_create_slab_pool(int min_nr, kmem_cache* cache) {
    return mempool_create(min_nr, slab_alloc, slab_free, cache);
}

void mempool_destroy(mempool_t* pool) {
    if (!pool) return;
    // The reserve is walked without the pool's lock, so no other thread may still be using the
    // pool.
    for (void* e : pool->reserve) {
        core_mem_pool_element(e, false);
        pool->free(e, pool->data);
    }
    {
        std::lock_guard<std::mutex> g(pools_lock());
        // Must come before the delete, because the inventory callback reads min_nr through this
        // pointer under the same lock.
        pools().erase(pool);
    }
    delete pool;
}

void* mempool_alloc(mempool_t* pool, gfp_t gfp) {
    if (fault_should_fail("mempool_alloc")) return nullptr;
    if (gfp & __GFP_WAIT) might_sleep();
    for (;;) {
        // The allocator is asked without sleeping first, as the kernel's pool does.
        if (void* e = pool->alloc(gfp & ~__GFP_WAIT, pool->data)) return e;
        {
            std::lock_guard<std::mutex> g(pool->m);
            if (!pool->reserve.empty()) {
                void* e = pool->reserve.back();
                pool->reserve.pop_back();
                core_mem_pool_element(e, false);
                return e;
            }
        }
        if (!(gfp & __GFP_WAIT)) return nullptr;
        // A wakeup reserves nothing: if two threads wait and one element comes back, one takes it
        // and the other goes round again, starting with the allocator.
        wait_event(pool->wait, [&] {
            std::lock_guard<std::mutex> g(pool->m);
            return !pool->reserve.empty();
        }());
    }
}

void mempool_free(void* element, mempool_t* pool) {
    if (!element) return;
    {
        std::lock_guard<std::mutex> g(pool->m);
        // With min_nr 4 and 3 in reserve, this element is kept as the fourth; the next one freed
        // goes to the allocator.
        if (int(pool->reserve.size()) < pool->min_nr) {
            core_mem_pool_element(element, true);
            pool->reserve.push_back(element);
            // Null records that the reserve took the element, which selects the wakeup below
            // instead of the free.
            element = nullptr;
        }
    }
    if (element) pool->free(element, pool->data);
    else wake_up(&pool->wait);
}

int mempool_reserved(const mempool_t* pool) {
    // Taking the lock modifies the mutex, hence the cast; the count may be out of date once the
    // lock is dropped.
    auto* p = const_cast<mempool_t*>(pool);
    std::lock_guard<std::mutex> g(p->m);
    return int(p->reserve.size());
}
