// Memory management: lmb reservations, the page array and allocator,
// kmalloc and slab caches over card RAM, DMA memory, resources and the
// kernel image's statics.
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include "kernel/core_internal.h"
#include "kern/device.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/sync.h"

unsigned long totalram_pages = 0;
u64 total_memory = 0;
u64 pci_dram_offset = 0;
resource iomem_resource{0, ~resource_size_t(0) >> 28, "PCI mem", IORESOURCE_MEM};
resource ioport_resource{0, 0xFFFF, "PCI IO", IORESOURCE_IO};

namespace {

constexpr unsigned long max_pfn = RAM_MAX >> PAGE_SHIFT;
// Kernel statics start above the first MiB (vectors and text stand below).
constexpr phys_addr_t kernel_statics_base = 0x00100000;
// Slab size classes; bigger requests take whole pages.
constexpr size_t slab_classes[] = {32, 64, 128, 256, 512, 1024, 2048};

// The checked heap of a sanitizer build.  Card RAM is poisoned the way the
// kernel's own address sanitizer poisons its memory: pages on the free
// lists, slab slots nobody holds, the redzone after every object and every
// freed block are unaddressable, and a freed block waits in a quarantine
// before it is handed out again, so a stale pointer meets poison rather
// than the next owner's data.  Drivers reach RAM through plain pointers and
// models through memcpy, so the sanitizer checks both with no help from
// the accessors.  Before mem_init all of RAM belongs to the boot monitor
// and early boot; from mem_init on what the allocator owns is poisoned,
// while the reservations (the kernel image, the blob, the monitor's areas)
// stay addressable, as they do on a kernel built with its sanitizer.
constexpr bool heap_checked = CARD_HEAP_CHECKED;
// At least one whole shadow granule (8 bytes) after every object, past the
// partial granule that ends it.
constexpr u64 heap_redzone = heap_checked ? 16 : 0;
constexpr u64 quarantine_limit = heap_checked ? 4ull << 20 : 0;

enum class Kind { kmalloc, pages, dma };
struct Live {
    u64 len;             // what the owner may touch (and a device may reach)
    Kind kind;
    size_t asked;        // kmalloc: the requested size
    unsigned order;      // pages (and big kmalloc / dma): block order, or ~0u for early memory
    u64 block;           // the slot or page block it occupies
    bool pooled = false; // kept in a mempool's reserve (poisoned there)
};

// A freed block on its way back to the free lists.
struct Freed {
    phys_addr_t pa;
    u64 block;
    Kind kind;
    size_t asked;
    int slab_class;      // its slab list, or -1 for a page block
    const void* by;      // the caller of the free
};

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct mem_state {
    std::vector<LmbRegion> memory;
    std::vector<LmbRegion> reserved = {LmbRegion{KERNEL_IMAGE_BASE, KERNEL_IMAGE_SIZE}};
    std::map<unsigned long, unsigned long> free_runs;   // first pfn -> count
    unsigned long nr_free = 0;
    bool mem_init_done = false;
    phys_addr_t early_top = 0;    // bump-down allocator before mem_init
    std::map<phys_addr_t, Live> live;
    std::vector<std::vector<phys_addr_t>> slab_free = std::vector<std::vector<phys_addr_t>>(ARRAY_SIZE(slab_classes));
    std::deque<Freed> quarantine;
    u64 quarantine_held = 0;
    phys_addr_t poisoned_top = 0;   // nothing above was ever poisoned
    std::map<phys_addr_t, phys_addr_t> boot_written;   // start -> end, before mem_init
};
// The state with its lock beside it, and what is held by address: the
// page structs (put back in place) and the statics (kept: their owners
// hold references).
struct MemState : mem_state {
    std::recursive_mutex m;
    std::vector<page> pages = std::vector<page>(max_pfn);
    std::map<std::string, LmbRegion> statics;   // name -> where it lies
    phys_addr_t statics_next = kernel_statics_base;
};

MemState& S() {
    static MemState s;
    return s;
}

// Moved (under MemState::m) by every change to the live map: a thread's
// remembered answers of dma_target_is_live hold while it stays put.
constinit std::atomic<u64> live_gen{1};
void live_changed() { live_gen.fetch_add(1, std::memory_order_release); }

// The live ranges a thread last found a DMA target in (the engine checks
// the same ring and buffers packet after packet).
struct LiveHit {
    phys_addr_t start = 0, end = 0;
    u64 gen = 0;
};
constexpr int live_hits = 8;
constinit thread_local LiveHit live_hit[live_hits] __attribute__((tls_model("initial-exec"))) = {};
constinit thread_local unsigned live_hit_next __attribute__((tls_model("initial-exec"))) = 0;

// Whether phys_write still notes what it writes (until mem_init).
constinit std::atomic<bool> boot_writes_noted{heap_checked};

u8* ram() { return core_ram_base(); }
phys_addr_t pa_of(const volatile void* p) {
    return phys_addr_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(ram()));
}

// The shadow calls are empty in an unchecked build.
void poison(MemState& s, phys_addr_t pa, u64 len) {
    if (!heap_checked || !len) return;
    ASAN_POISON_MEMORY_REGION(ram() + pa, len);
    s.poisoned_top = std::max(s.poisoned_top, pa + len);
}
void unpoison(phys_addr_t pa, u64 len) {
    if (heap_checked && len) ASAN_UNPOISON_MEMORY_REGION(ram() + pa, len);
}
// Only the first `used` bytes of the block are addressable.
void expose(MemState& s, phys_addr_t pa, u64 block, u64 used) {
    poison(s, pa, block);
    unpoison(pa, used);
}

void reset_pages(MemState& s) {
    for (page& p : s.pages) p = page{PG_reserved, 0, false};
    s.free_runs.clear();
    s.nr_free = 0;
}

void lmb_boot_state(MemState& s) {
    s.memory.clear();
    s.reserved.clear();
    s.reserved.push_back({KERNEL_IMAGE_BASE, KERNEL_IMAGE_SIZE});
    s.early_top = 0;
}

void memory_reset() {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    // A fresh card: the boot monitor may write anywhere again.
    unpoison(0, s.poisoned_top);
    static_cast<mem_state&>(s) = {};
    reset_pages(s);
    live_changed();
    boot_writes_noted.store(heap_checked, std::memory_order_relaxed);
    s.statics_next = kernel_statics_base;
    // The statics keep their addresses (their owners hold references); the
    // RAM reset zero-fills their content.  New ones go after all of them.
    for (auto& [name, r] : s.statics) s.statics_next = std::max(s.statics_next, r.base + r.size + heap_redzone);
    totalram_pages = 0;
    total_memory = 0;
    pci_dram_offset = 0;
    iomem_resource.child = nullptr;
    ioport_resource.child = nullptr;
}

void inventory(Inventory& inv) {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    char buf[96];
    for (auto& [pa, l] : s.live) {
        switch (l.kind) {
        case Kind::kmalloc: std::snprintf(buf, sizeof(buf), "kmalloc: %zu bytes at 0x%" PRIx64, l.asked, pa); break;
        case Kind::pages: std::snprintf(buf, sizeof(buf), "pages: order %u at 0x%" PRIx64, l.order, pa); break;
        case Kind::dma: std::snprintf(buf, sizeof(buf), "dma: %" PRIu64 " bytes at 0x%" PRIx64, l.len, pa); break;
        }
        inv.insert(buf);
    }
}

struct MemBoot {
    MemBoot() {
        MemState& s = S();
        lmb_boot_state(s);
        reset_pages(s);
        inventory_register_source("memory", inventory);
    }
} mem_boot;

// ---- Page runs ------------------------------------------------------------------------
void free_run_add(MemState& s, unsigned long pfn, unsigned long n) {
    auto next = s.free_runs.lower_bound(pfn);
    if (next != s.free_runs.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == pfn) {
            prev->second += n;
            if (next != s.free_runs.end() && prev->first + prev->second == next->first) {
                prev->second += next->second;
                s.free_runs.erase(next);
            }
            return;
        }
    }
    if (next != s.free_runs.end() && pfn + n == next->first) {
        unsigned long len = next->second + n;
        s.free_runs.erase(next);
        s.free_runs[pfn] = len;
        return;
    }
    s.free_runs[pfn] = n;
}

// First fit of an aligned block in [lo, hi) pages.
long take_block_in(MemState& s, unsigned order, unsigned long lo, unsigned long hi) {
    unsigned long n = 1ul << order;
    auto it = s.free_runs.upper_bound(lo);
    if (it != s.free_runs.begin()) --it;   // a run that starts below lo may reach past it
    for (; it != s.free_runs.end() && it->first < hi; ++it) {
        unsigned long end = std::min(it->first + it->second, hi);
        unsigned long start = (std::max(it->first, lo) + n - 1) & ~(n - 1);
        if (start + n > end) continue;
        unsigned long run = it->first, len = it->second;
        s.free_runs.erase(it);
        if (start > run) s.free_runs[run] = start - run;
        if (start + n < run + len) s.free_runs[start + n] = run + len - start - n;
        for (unsigned long i = 0; i < n; i++) s.pages[start + i].on_free_list = false;
        s.pages[start].count = 1;
        s.nr_free -= n;
        return long(start);
    }
    return -1;
}

// The kernel's own memory comes from lowmem.  A highmem caller (user
// pages, which the kernel reaches only through their frames) takes RAM
// above lowmem first and falls back to lowmem, as the zones do.
long take_block(MemState& s, unsigned order, bool high) {
    unsigned long ram = static_cast<unsigned long>(phys_ram_size() >> PAGE_SHIFT);
    unsigned long low = static_cast<unsigned long>(std::min<u64>(phys_ram_size(), LOWMEM_END) >> PAGE_SHIFT);
    if (high) {
        long pfn = take_block_in(s, order, low, ram);
        if (pfn >= 0) return pfn;
    }
    return take_block_in(s, order, 0, low);
}

// ---- Quarantine ----------------------------------------------------------------------
void quarantine_release(MemState& s, const Freed& f) {
    if (f.slab_class >= 0) s.slab_free[size_t(f.slab_class)].push_back(f.pa);
    else free_run_add(s, static_cast<unsigned long>(f.pa >> PAGE_SHIFT), static_cast<unsigned long>(f.block >> PAGE_SHIFT));
}

void quarantine_drop_oldest(MemState& s) {
    quarantine_release(s, s.quarantine.front());
    s.quarantine_held -= s.quarantine.front().block;
    s.quarantine.pop_front();
}

// Freed blocks go back to their free lists oldest first once the
// quarantine holds more than its limit (at once in an unchecked build).
void quarantine_push(MemState& s, const Freed& f) {
    s.quarantine.push_back(f);
    s.quarantine_held += f.block;
    while (s.quarantine_held > quarantine_limit) quarantine_drop_oldest(s);
}

// No allocation fails for the quarantine's sake: when the free runs have
// no room, the quarantine is emptied and the search made again.
long take_pages(MemState& s, unsigned order, bool high = false) {
    long pfn = take_block(s, order, high);
    if (pfn >= 0 || s.quarantine.empty()) return pfn;
    while (!s.quarantine.empty()) quarantine_drop_oldest(s);
    return take_block(s, order, high);
}

// Pages go back to the allocator: poisoned and counted free at once, on
// the free runs when they leave the quarantine.
void pages_free(MemState& s, phys_addr_t pa, unsigned order, Kind kind, size_t asked, const void* by) {
    unsigned long pfn = static_cast<unsigned long>(pa >> PAGE_SHIFT);
    unsigned long n = 1ul << order;
    poison(s, pa, u64(n) << PAGE_SHIFT);
    s.pages[pfn].count = 0;
    for (unsigned long i = 0; i < n; i++) s.pages[pfn + i].on_free_list = true;
    s.nr_free += n;
    quarantine_push(s, {pa, u64(n) << PAGE_SHIFT, kind, asked, -1, by});
}

// Raw pages for the kernel's own heaps: from the allocator after mem_init,
// from the top of lowmem (reserved in lmb, as bootmem) before it.
phys_addr_t heap_pages(MemState& s, unsigned order, bool* early) {
    if (s.mem_init_done) {
        long pfn = take_pages(s, order);
        *early = false;
        return pfn < 0 ? ~0ull : phys_addr_t(pfn) << PAGE_SHIFT;
    }
    u64 len = u64(PAGE_SIZE) << order;
    if (!s.early_top) s.early_top = std::min<u64>(phys_ram_size(), LOWMEM_END);
    if (s.early_top < KERNEL_IMAGE_SIZE + len) return ~0ull;
    s.early_top = (s.early_top - len) & ~(len - 1);
    s.reserved.push_back({s.early_top, len});
    *early = true;
    return s.early_top;
}

unsigned order_for(size_t bytes) {
    unsigned order = 0;
    while ((u64(PAGE_SIZE) << order) < bytes) order++;
    return order;
}

// Which live allocation holds [pa, pa+len)?  (What its owner may touch.)
const std::pair<const phys_addr_t, Live>* live_holding(MemState& s, phys_addr_t pa, u64 len) {
    auto it = s.live.upper_bound(pa);
    if (it == s.live.begin()) return nullptr;
    --it;
    if (pa + len > it->first + it->second.len) return nullptr;
    return &*it;
}

}  // namespace

// Memory goes after every other service: their resets may still free.
static reset_registrar memory_reset_late(memory_reset, 90);

// ---- lmb -----------------------------------------------------------------------------------
void lmb_add(phys_addr_t base, u64 size) {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    s.memory.push_back({base, size});
}

u64 lmb_phys_mem_size() {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    u64 n = 0;
    for (auto& r : s.memory) n += r.size;
    return n;
}

void lmb_reserve(phys_addr_t base, u64 size) {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    if (!size) return;
    for (auto& r : s.reserved)
        if (r.base == base && r.size == size) return;   // reserved already
    s.reserved.push_back({base, size});
}

bool lmb_is_reserved(phys_addr_t pa) {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    for (auto& r : s.reserved)
        if (pa >= r.base && pa - r.base < r.size) return true;
    return false;
}

std::vector<LmbRegion> lmb_reserved_regions() {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    return s.reserved;
}

void lmb_reset() {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    lmb_boot_state(s);
}

// ---- Pages ------------------------------------------------------------------------------------
page* pfn_to_page(unsigned long pfn) { return pfn < max_pfn ? &S().pages[pfn] : nullptr; }
unsigned long page_to_pfn(const page* p) { return static_cast<unsigned long>(p - S().pages.data()); }
page* virt_to_page(const volatile void* p) { return pfn_to_page(virt_to_phys(p) >> PAGE_SHIFT); }
void ClearPageReserved(page* p) { p->flags &= ~PG_reserved; }
void SetPageReserved(page* p) { p->flags |= PG_reserved; }
bool PageReserved(const page* p) { return p->flags & PG_reserved; }
void init_page_count(page* p) { p->count = 1; }
page* compound_head(page* p) { return p->first_page ? p->first_page : p; }
void get_page(page* p) { compound_head(p)->count++; }
int page_count(page* p) { return compound_head(p)->count; }
void* page_address(const page* p) { return ram() + (u64(page_to_pfn(p)) << PAGE_SHIFT); }

namespace {
void free_pages_from(page* p, unsigned order, const void* by) {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    unsigned long pfn = page_to_pfn(p);
    unsigned long n = 1ul << order;
    if (pfn + n > (phys_ram_size() >> PAGE_SHIFT)) {
        printk(KERN_CRIT "__free_pages: pfn 0x%lx is not RAM\n", pfn);
        BUG();
    }
    for (unsigned long i = 0; i < n; i++) {
        if (s.pages[pfn + i].on_free_list) {
            printk(KERN_CRIT "Bad page state: pfn 0x%lx freed twice\n", pfn + i);
            BUG();
        }
    }
    if (--p->count > 0) return;
    phys_addr_t pa = phys_addr_t(pfn) << PAGE_SHIFT;
    s.live.erase(pa);
    live_changed();
    for (unsigned long i = 0; i < n; i++) s.pages[pfn + i].first_page = nullptr;
    pages_free(s, pa, order, Kind::pages, 0, by);
}
}  // namespace

void __free_pages(page* p, unsigned order) { free_pages_from(p, order, __builtin_return_address(0)); }
void __free_page(page* p) { free_pages_from(p, 0, __builtin_return_address(0)); }

page* alloc_pages(gfp_t gfp, unsigned order) {
    if (gfp & __GFP_WAIT) might_sleep();
    if (fault_should_fail("alloc_pages")) return nullptr;
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    long pfn = take_pages(s, order, gfp & __GFP_HIGHMEM);
    if (pfn < 0) return nullptr;
    phys_addr_t pa = phys_addr_t(pfn) << PAGE_SHIFT;
    u64 block = u64(PAGE_SIZE) << order;
    s.live[pa] = {block, Kind::pages, 0, order, block};
    live_changed();
    unpoison(pa, block);
    if (gfp & __GFP_ZERO) std::memset(ram() + pa, 0, block);
    if ((gfp & __GFP_COMP) && order)
        for (unsigned long i = 1; i < (1ul << order); i++) s.pages[pfn + i].first_page = &s.pages[pfn];
    return &s.pages[pfn];
}

unsigned long __get_free_pages(gfp_t gfp, unsigned order) {
    page* p = alloc_pages(gfp, order);
    return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

void* get_zeroed_page_ptr(gfp_t gfp) { return reinterpret_cast<void*>(__get_free_pages(gfp | __GFP_ZERO, 0)); }

void free_pages_ptr(void* p, unsigned order) {
    if (p) free_pages_from(virt_to_page(p), order, __builtin_return_address(0));
}

unsigned long nr_free_pages() {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    return s.nr_free;
}

void mem_init() {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    std::vector<LmbRegion> mem = s.memory;
    if (mem.empty()) mem.push_back({0, phys_ram_size()});
    if (!total_memory) total_memory = phys_ram_size();
    for (const LmbRegion& r : mem) {
        u64 end = std::min<u64>(r.base + r.size, phys_ram_size());
        for (u64 pa = r.base; pa + PAGE_SIZE <= end; pa += PAGE_SIZE) {
            bool reserved = false;
            for (auto& res : s.reserved)
                if (pa + PAGE_SIZE > res.base && pa < res.base + res.size) { reserved = true; break; }
            page& p = s.pages[pa >> PAGE_SHIFT];
            if (reserved || p.on_free_list) continue;
            p.flags &= ~PG_reserved;
            p.count = 0;
            p.on_free_list = true;
            free_run_add(s, static_cast<unsigned long>(pa >> PAGE_SHIFT), 1);
            s.nr_free++;
            totalram_pages++;
        }
    }
    // What the boot monitor left in RAM (its record, environment and spin
    // table) stays readable, as it is on the card until someone allocates
    // it: the secondary CPUs still spin in that table.
    for (auto& [pfn, n] : s.free_runs) poison(s, phys_addr_t(pfn) << PAGE_SHIFT, u64(n) << PAGE_SHIFT);
    for (auto& [start, end] : s.boot_written) unpoison(start, end - start);
    poison(s, kernel_statics_base, KERNEL_IMAGE_BASE + KERNEL_IMAGE_SIZE - kernel_statics_base);
    for (auto& [name, r] : s.statics) unpoison(r.base, r.size);
    boot_writes_noted.store(false, std::memory_order_relaxed);
    s.mem_init_done = true;
}

// ---- kmalloc ---------------------------------------------------------------------------------
void* kmalloc(size_t size, gfp_t gfp) {
    if (gfp & __GFP_WAIT) might_sleep();
    if (fault_should_fail("kmalloc")) return nullptr;
    if (size == 0) return nullptr;
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    phys_addr_t pa = ~0ull;
    u64 block = 0;
    unsigned order = 0;
    size_t cls = 0;
    u64 need = u64(size) + heap_redzone;
    while (cls < ARRAY_SIZE(slab_classes) && slab_classes[cls] < need) cls++;
    if (cls < ARRAY_SIZE(slab_classes)) {
        block = slab_classes[cls];
        auto& fl = s.slab_free[cls];
        if (fl.empty()) {
            bool early;
            phys_addr_t pg = heap_pages(s, 0, &early);
            if (pg == ~0ull) return nullptr;
            poison(s, pg, PAGE_SIZE);   // a slot is addressable only while it is held
            for (u64 off = PAGE_SIZE; off >= block; off -= block) fl.push_back(pg + off - block);
        }
        pa = fl.back();
        fl.pop_back();
        order = unsigned(cls) | 0x100u;   // a slab object of class cls
    } else {
        bool early;
        order = order_for(need);
        pa = heap_pages(s, order, &early);
        if (pa == ~0ull) return nullptr;
        block = u64(PAGE_SIZE) << order;
        if (early) order |= 0x200u;
    }
    // The slack of the slot is the redzone in a checked build, and the
    // caller's to use (ksize) otherwise.
    u64 len = heap_checked ? size : block;
    s.live[pa] = {len, Kind::kmalloc, size, order, block};
    live_changed();
    expose(s, pa, block, len);
    void* p = ram() + pa;
    if (gfp & __GFP_ZERO) std::memset(p, 0, len);
    return p;
}

void* kzalloc(size_t size, gfp_t gfp) { return kmalloc(size, gfp | __GFP_ZERO); }

void* kcalloc(size_t n, size_t size, gfp_t gfp) {
    if (size && n > size_t(-1) / size) return nullptr;
    return kmalloc(n * size, gfp | __GFP_ZERO);
}

namespace {
void kfree_from(const void* p, const void* by) {
    if (!p) return;
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    phys_addr_t pa = virt_is_ram(p) ? pa_of(p) : ~0ull;
    auto it = s.live.find(pa);
    if (it == s.live.end() || it->second.kind != Kind::kmalloc) {
        printk(KERN_CRIT "kfree: %p was not allocated by kmalloc (or is freed already)\n", p);
        BUG();
    }
    Live l = it->second;
    s.live.erase(it);
    live_changed();
    if (l.order & 0x100u) {
        poison(s, pa, l.block);
        quarantine_push(s, {pa, l.block, Kind::kmalloc, l.asked, int(l.order & 0xFF), by});
    } else if (!(l.order & 0x200u)) {
        pages_free(s, pa, l.order, Kind::kmalloc, l.asked, by);
    } else {
        poison(s, pa, l.block);   // early (boot-time) blocks stay reserved, as bootmem does
    }
}
}  // namespace

void kfree(const void* p) { kfree_from(p, __builtin_return_address(0)); }

size_t ksize(const void* p) {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = p && virt_is_ram(p) ? s.live.find(pa_of(p)) : s.live.end();
    return it == s.live.end() ? 0 : size_t(it->second.len);
}

size_t kmalloc_live_count() {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    size_t n = 0;
    for (auto& [pa, l] : s.live) n += l.kind == Kind::kmalloc;
    return n;
}

size_t kmalloc_live_bytes() {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    size_t n = 0;
    for (auto& [pa, l] : s.live)
        if (l.kind == Kind::kmalloc) n += l.asked;
    return n;
}

void* vmalloc(unsigned long size) {
    if (fault_should_fail("vmalloc")) return nullptr;
    return kmalloc(size, GFP_KERNEL);
}
void vfree(const void* p) { kfree_from(p, __builtin_return_address(0)); }

// ---- Slab caches ------------------------------------------------------------------------------
struct kmem_cache {
    std::string name;
    size_t size;
    void (*ctor)(void*);
    size_t live = 0;
};

namespace {
std::mutex& caches_lock() {
    static std::mutex m;
    return m;
}
std::map<kmem_cache*, int>& caches() {
    static std::map<kmem_cache*, int> c;
    return c;
}
struct CacheBoot {
    CacheBoot() {
        inventory_register_source("kmem_cache", [](Inventory& inv) {
            std::lock_guard<std::mutex> g(caches_lock());
            for (auto& [c, n] : caches()) inv.insert("kmem_cache: " + c->name);
        });
    }
} cache_boot;
void caches_reset() {
    std::lock_guard<std::mutex> g(caches_lock());
    for (auto& [c, n] : caches()) delete c;
    caches() = {};
}
}  // namespace

kernel_reset_hook(caches_reset);

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags, void (*ctor)(void*)) {
    if (fault_should_fail("kmem_cache_create")) return nullptr;
    if (align > 1) size = (size + align - 1) / align * align;
    auto* c = new kmem_cache{name, size, ctor};
    std::lock_guard<std::mutex> g(caches_lock());
    caches()[c] = 1;
    return c;
}

void kmem_cache_destroy(kmem_cache* c) {
    if (!c) return;
    if (c->live) printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", c->name.c_str());
    std::lock_guard<std::mutex> g(caches_lock());
    caches().erase(c);
    delete c;
}

void* kmem_cache_alloc(kmem_cache* c, gfp_t gfp) {
    void* p = kmalloc(c->size, gfp);
    if (!p) return nullptr;
    c->live++;
    if (c->ctor) c->ctor(p);
    return p;
}

void* kmem_cache_zalloc(kmem_cache* c, gfp_t gfp) {
    void* p = kmem_cache_alloc(c, gfp);
    if (p) std::memset(p, 0, c->size);
    return p;
}

void kmem_cache_free(kmem_cache* c, void* p) {
    if (!p) return;
    c->live--;
    kfree_from(p, __builtin_return_address(0));
}

// ---- DMA ----------------------------------------------------------------------------------------
void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp) {
    if (fault_should_fail("dma_alloc_coherent")) return nullptr;
    if (gfp & __GFP_WAIT) might_sleep();
    if (!size) return nullptr;
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    unsigned order = order_for(size + heap_redzone);
    long pfn = take_pages(s, order);
    if (pfn < 0) return nullptr;
    phys_addr_t pa = phys_addr_t(pfn) << PAGE_SHIFT;
    u64 block = u64(PAGE_SIZE) << order;
    s.live[pa] = {u64(size), Kind::dma, size, order, block};
    live_changed();
    unpoison(pa, block);
    std::memset(ram() + pa, 0, block);
    expose(s, pa, block, size);
    *handle = pa + pci_dram_offset;
    return ram() + pa;
}

void dma_free_coherent(device* dev, size_t size, void* cpu_addr, dma_addr_t handle) {
    if (!cpu_addr) return;
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    phys_addr_t pa = virt_is_ram(cpu_addr) ? pa_of(cpu_addr) : ~0ull;
    auto it = s.live.find(pa);
    if (it == s.live.end() || it->second.kind != Kind::dma || handle != pa + pci_dram_offset) {
        printk(KERN_CRIT "dma_free_coherent: %p (bus 0x%" PRIx64 ") is not a coherent allocation\n", cpu_addr, handle);
        BUG();
    }
    unsigned order = it->second.order;
    s.live.erase(it);
    live_changed();
    pages_free(s, pa, order, Kind::dma, size, __builtin_return_address(0));
}

int dma_set_mask(device* dev, u64 mask) {
    if (fault_should_fail("dma_set_mask") || !dev || !dev->dma_mask) return -EIO;
    *dev->dma_mask = mask;
    return 0;
}

dma_addr_t virt_to_bus(const volatile void* p) { return virt_to_phys(p) + pci_dram_offset; }
void* bus_to_virt(dma_addr_t bus) { return phys_to_virt(bus - pci_dram_offset); }

bool dma_target_is_live(dma_addr_t bus, u64 len) {
    if (bus < pci_dram_offset) return false;
    phys_addr_t pa = bus - pci_dram_offset;
    if (pa + len < pa) return false;
    u64 gen = live_gen.load(std::memory_order_acquire);
    for (const LiveHit& h : live_hit)
        if (h.gen == gen && pa >= h.start && pa + len <= h.end) return true;
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto* hit = live_holding(s, pa, len);
    if (!hit) return false;
    live_hit[live_hit_next++ % live_hits] = {hit->first, hit->first + hit->second.len,
                                            live_gen.load(std::memory_order_relaxed)};
    return true;
}

// ---- Checked heap: boot writes, mempool reserves and reports ----------------------------
void core_mem_boot_write(phys_addr_t pa, u64 len) {
    if (!heap_checked || !len || !boot_writes_noted.load(std::memory_order_relaxed)) return;
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    if (s.mem_init_done) return;
    phys_addr_t start = pa, end = pa + len;
    auto it = s.boot_written.upper_bound(start);
    if (it != s.boot_written.begin() && std::prev(it)->second >= start) {
        --it;
        start = it->first;
        end = std::max(end, it->second);
        it = s.boot_written.erase(it);
    }
    while (it != s.boot_written.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = s.boot_written.erase(it);
    }
    s.boot_written[start] = end;
}


// An element resting in a pool's reserve is no one's: poisoned until the
// pool hands it out again.
void core_mem_pool_element(const void* p, bool in_reserve) {
    if (!heap_checked || !p || !virt_is_ram(p)) return;
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.live.find(pa_of(p));
    if (it == s.live.end()) return;
    it->second.pooled = in_reserve;
    if (in_reserve) poison(s, it->first, it->second.len);
    else unpoison(it->first, it->second.len);
}

namespace {
const char* kind_name(Kind k) {
    switch (k) {
    case Kind::kmalloc: return "kmalloc object";
    case Kind::pages: return "page block";
    case Kind::dma: return "DMA buffer";
    }
    return "block";
}

std::string code_name(const void* at) {
    Dl_info info{};
    char buf[160];
    if (!at || !dladdr(at, &info)) return "?";
    if (info.dli_sname)
        std::snprintf(buf, sizeof(buf), "%s+0x%zx", info.dli_sname, size_t(uintptr_t(at) - uintptr_t(info.dli_saddr)));
    else
        std::snprintf(buf, sizeof(buf), "%s+0x%zx", info.dli_fname ? info.dli_fname : "?",
                      size_t(uintptr_t(at) - uintptr_t(info.dli_fbase)));
    return buf;
}

// What card RAM at `pa` is, for a sanitizer report.
[[maybe_unused]] std::string describe_card_memory(MemState& s, phys_addr_t pa) {
    char buf[320];
    auto it = s.live.upper_bound(pa);
    if (it != s.live.begin()) {
        --it;
        const Live& l = it->second;
        u64 off = pa - it->first;
        if (off < l.block) {
            size_t size = l.kind == Kind::kmalloc ? l.asked : size_t(l.len);
            if (off >= l.len)
                std::snprintf(buf, sizeof(buf), "is %" PRIu64 " bytes past the end of a live %s of %zu bytes at 0x%" PRIx64,
                              off - l.len, kind_name(l.kind), size, it->first);
            else
                std::snprintf(buf, sizeof(buf), "is %" PRIu64 " bytes inside a %s of %zu bytes at 0x%" PRIx64 "%s", off,
                              kind_name(l.kind), size, it->first, l.pooled ? " resting in a mempool's reserve" : "");
            return buf;
        }
    }
    for (const Freed& f : s.quarantine) {
        if (pa >= f.pa && pa - f.pa < f.block) {
            std::snprintf(buf, sizeof(buf), "is %" PRIu64 " bytes inside a freed %s of %zu bytes at 0x%" PRIx64 " (freed by %s)",
                          pa - f.pa, kind_name(f.kind), f.asked ? f.asked : size_t(f.block), f.pa, code_name(f.by).c_str());
            return buf;
        }
    }
    const std::pair<const std::string, LmbRegion>* before = nullptr;
    for (auto& st : s.statics)
        if (st.second.base <= pa && (!before || st.second.base > before->second.base)) before = &st;
    if (before && pa < KERNEL_IMAGE_BASE + KERNEL_IMAGE_SIZE && pa >= before->second.base + before->second.size) {
        std::snprintf(buf, sizeof(buf), "is %" PRIu64 " bytes past the end of the kernel image's %s (%" PRIu64 " bytes)",
                      pa - before->second.base - before->second.size, before->first.c_str(), before->second.size);
        return buf;
    }
    unsigned long pfn = static_cast<unsigned long>(pa >> PAGE_SHIFT);
    if (pfn < max_pfn && s.pages[pfn].on_free_list) return "is in a free page";
    return "is card RAM that no allocation holds (a free slab slot, or memory the allocator never handed out)";
}

// Appended to every sanitizer report about card RAM: which object the
// address belongs to, or belonged to.  The reporting thread may hold the
// allocator's lock itself (the recursive lock lets it in); another
// thread holding it only costs the description.
[[maybe_unused]] void describe_report(const char* report) {
#if CARD_HEAP_CHECKED
    // The report is printed and its record cleared by now: the address is
    // taken from its text ("... on address 0x...").
    const char* at = report ? std::strstr(report, " on address 0x") : nullptr;
    if (!at) return;
    auto a = uintptr_t(std::strtoull(at + std::strlen(" on address "), nullptr, 16));
    auto base = reinterpret_cast<uintptr_t>(ram());
    if (a < base || a - base >= RAM_MAX) return;
    phys_addr_t pa = a - base;
    MemState& s = S();
    std::unique_lock<std::recursive_mutex> g(s.m, std::try_to_lock);
    std::string what = g.owns_lock() ? describe_card_memory(s, pa) : "is card RAM (the allocator is busy)";
    std::fprintf(stderr, "card memory: physical 0x%09" PRIx64 " %s\n", pa, what.c_str());
#endif
}

struct ReportBoot {
    ReportBoot() {
#if CARD_HEAP_CHECKED
        __asan_set_error_report_callback(describe_report);
#endif
    }
} report_boot;
}  // namespace

// ---- Kernel image statics -------------------------------------------------------------------
void* kernel_static_ram_bytes(const char* name, size_t size, size_t align) {
    MemState& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.statics.find(name);
    if (it != s.statics.end()) return ram() + it->second.base;
    if (align < 8) align = 8;
    phys_addr_t pa = (s.statics_next + align - 1) & ~phys_addr_t(align - 1);
    if (pa + size > KERNEL_IMAGE_BASE + KERNEL_IMAGE_SIZE) {
        std::fprintf(stderr, "kernel: the kernel image has no room for %s (%zu bytes)\n", name, size);
        std::abort();
    }
    s.statics[name] = {pa, size};
    // A redzone after each in a checked build, where the rest of the
    // statics' area is poisoned from mem_init on.
    s.statics_next = pa + size + heap_redzone;
    unpoison(pa, size);
    return ram() + pa;
}

// ---- Resources ------------------------------------------------------------------------------
namespace {
std::recursive_mutex& resource_lock() {
    static std::recursive_mutex m;
    return m;
}
struct RegionRecord { resource* r; };
std::map<resource*, int>& mem_regions() {   // made by request_mem_region
    static std::map<resource*, int> m;
    return m;
}
struct ResBoot {
    ResBoot() {
        inventory_register_source("resource", [](Inventory& inv) {
            std::lock_guard<std::recursive_mutex> g(resource_lock());
            for (auto& [r, n] : mem_regions()) {
                char buf[128];
                std::snprintf(buf, sizeof(buf), "mem_region: 0x%" PRIx64 "-0x%" PRIx64 " %s", r->start, r->end,
                              r->name ? r->name : "");
                inv.insert(buf);
            }
        });
    }
} res_boot;
void resources_reset() {
    std::lock_guard<std::recursive_mutex> g(resource_lock());
    for (auto& [r, n] : mem_regions()) delete r;
    mem_regions() = {};
    iomem_resource.child = nullptr;
    ioport_resource.child = nullptr;
}
}  // namespace

kernel_reset_hook(resources_reset);

int request_resource(resource* root, resource* r) {
    std::lock_guard<std::recursive_mutex> g(resource_lock());
    if (r->end < r->start || r->start < root->start || r->end > root->end) return -EBUSY;
    resource** p = &root->child;
    for (; *p; p = &(*p)->sibling) {
        resource* t = *p;
        if (t->start > r->end) break;
        if (t->end >= r->start) return -EBUSY;   // overlaps a claim
    }
    r->sibling = *p;
    r->parent = root;
    *p = r;
    return 0;
}

// As the kernel's insert_resource: the new range goes below the deepest
// claim that holds it, and the claims it covers whole become its children
// (a platform device's window over a PCI BAR already claimed).  -EBUSY
// when it overlaps a claim only in part.
int insert_resource(resource* root, resource* r) {
    std::lock_guard<std::recursive_mutex> g(resource_lock());
    if (r->end < r->start || r->start < root->start || r->end > root->end) return -EBUSY;
    resource* parent = root;
    for (;;) {
        resource* inner = nullptr;
        for (resource* c = parent->child; c; c = c->sibling)
            if (c->start <= r->start && c->end >= r->end && !(c->start == r->start && c->end == r->end)) inner = c;
        if (!inner) break;
        parent = inner;
    }
    resource** p = &parent->child;
    while (*p && (*p)->end < r->start) p = &(*p)->sibling;
    resource** after = p;
    while (*after && (*after)->start <= r->end) {
        if ((*after)->start < r->start || (*after)->end > r->end) return -EBUSY;
        after = &(*after)->sibling;
    }
    // [*p, *after) move under r.
    resource* first = *p == *after ? nullptr : *p;
    resource* rest = *after;
    for (resource* c = first; c && c != rest; c = c->sibling) {
        c->parent = r;
        if (c->sibling == rest) c->sibling = nullptr;
    }
    r->child = first;
    r->sibling = rest;
    r->parent = parent;
    *p = r;
    return 0;
}

// Children of the released claim go back to its parent in its place.
int release_resource(resource* r) {
    std::lock_guard<std::recursive_mutex> g(resource_lock());
    if (!r->parent) return -EINVAL;
    for (resource** p = &r->parent->child; *p; p = &(*p)->sibling) {
        if (*p == r) {
            if (r->child) {
                resource* last = r->child;
                for (resource* c = r->child; c; c = c->sibling) {
                    c->parent = r->parent;
                    last = c;
                }
                last->sibling = r->sibling;
                *p = r->child;
            } else {
                *p = r->sibling;
            }
            r->parent = nullptr;
            r->sibling = nullptr;
            r->child = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

// A claim inside a claimed parent (a bridge window) nests in it, as the
// kernel's __request_region descends into non-busy parents.
resource* request_mem_region(resource_size_t start, resource_size_t n, const char* name) {
    if (fault_should_fail("request_mem_region")) return nullptr;
    std::lock_guard<std::recursive_mutex> g(resource_lock());
    resource* parent = &iomem_resource;
    resource_size_t end = start + n - 1;
    for (;;) {
        resource* inner = nullptr;
        for (resource* c = parent->child; c; c = c->sibling)
            if (c->start <= start && c->end >= end && !(c->flags & IORESOURCE_BUSY)) inner = c;
        if (!inner) break;
        parent = inner;
    }
    auto* r = new resource{start, end, name, IORESOURCE_MEM | IORESOURCE_BUSY};
    if (request_resource(parent, r)) {
        delete r;
        return nullptr;
    }
    mem_regions()[r] = 1;
    return r;
}

void release_mem_region(resource_size_t start, resource_size_t n) {
    std::lock_guard<std::recursive_mutex> g(resource_lock());
    for (auto& [r, k] : mem_regions()) {
        if (r->start == start && r->end == start + n - 1) {
            release_resource(r);
            delete r;
            mem_regions().erase(r);
            return;
        }
    }
    printk(KERN_WARNING "Trying to free nonexistent resource <%016" PRIx64 "-%016" PRIx64 ">\n", start, start + n - 1);
}
