// The card's physical address space: RAM backing, model MMIO regions,
// ioremap cookies, the register accessors and the kernel linear map.
#include <sys/mman.h>
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <map>
#include <mutex>
#include <shared_mutex>
#include "kernel/core_internal.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"

namespace {

// Host ranges reserved once: RAM backing (touched pages only become real),
// and the cookie range of ioremap, which is never accessible.
constexpr u64 cookie_space = 64ull << 30;
constexpr u64 default_ram_size = 256ull << 20;   // until a machine says otherwise

u8* reserve_host(u64 len, int prot) {
    void* p = mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "kernel: cannot reserve %" PRIu64 " bytes of host address space\n", len);
        std::abort();
    }
    return static_cast<u8*>(p);
}

struct Ioremap {
    phys_addr_t pa;
    u64 size;       // from the cookie's page start
    u64 offset;     // of pa within its page
};

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct phys_boot_state {
    std::map<u64, Ioremap> maps;                       // cookie offset (page start) -> mapping
    u64 cookie_next = 0;
};
// The state with what the machine owns beside it (the host's reservations
// and the models' MMIO regions), its lock and its atomics.
struct PhysState : phys_boot_state {
    u8* ram = reserve_host(RAM_MAX, PROT_READ | PROT_WRITE);
    u8* cookies = reserve_host(cookie_space, PROT_NONE);
    std::atomic<u64> ram_size{default_ram_size};
    std::shared_mutex m;                               // guards mmio and the mappings
    std::map<phys_addr_t, std::pair<u64, MmioRegion*>> mmio;   // base -> size, region
    std::atomic<unsigned long> barriers{0};
    std::atomic<u32> svr{0};
};

PhysState& P() {
    static PhysState s;
    return s;
}

// The state once built (at library load): the per-access paths below read
// it without the function-local static's guard or a call.
PhysState* phys_state = nullptr;
inline PhysState& PS() { return phys_state ? *phys_state : P(); }
inline u64 ram_size_now() { return PS().ram_size.load(std::memory_order_relaxed); }
inline bool is_ram(phys_addr_t pa, u64 len) { return pa + len >= pa && pa + len <= ram_size_now(); }

// Moved (under PhysState::m) by every change to the mappings or the MMIO
// regions: a thread's remembered lookups hold while it stays put (a driver
// goes through the same few registers access after access).
constinit std::atomic<u64> map_gen{1};
void maps_changed() { map_gen.fetch_add(1, std::memory_order_release); }
struct RangeHit {
    u64 lo = 0, hi = 0;     // [lo, hi) of the cookie offsets or physical addresses
    u64 base = 0;           // cookie: pa of offset 0; MMIO: the region's start
    MmioRegion* region = nullptr;
    u64 gen = 0;
};
constexpr int range_hits = 4;
constinit thread_local RangeHit cookie_hit[range_hits] __attribute__((tls_model("initial-exec"))) = {};
constinit thread_local RangeHit mmio_hit[range_hits] __attribute__((tls_model("initial-exec"))) = {};
constinit thread_local unsigned cookie_hit_next __attribute__((tls_model("initial-exec"))) = 0;
constinit thread_local unsigned mmio_hit_next __attribute__((tls_model("initial-exec"))) = 0;

// Reserve at library load, so the linear map exists before any static
// constructor places a kernel object in RAM.
struct PhysBoot {
    PhysBoot() {
        phys_state = &P();
        inventory_register_source("ioremap", [](Inventory& inv) {
            PhysState& s = P();
            std::shared_lock<std::shared_mutex> g(s.m);
            for (auto& [off, m] : s.maps) {
                char buf[96];
                std::snprintf(buf, sizeof(buf), "ioremap: 0x%" PRIx64 " size 0x%" PRIx64, m.pa, m.size - m.offset);
                inv.insert(buf);
            }
        });
    }
} phys_boot;

void phys_reset() {
    PhysState& s = P();
    std::unique_lock<std::shared_mutex> g(s.m);
    // A fresh card: RAM reads as zero again (the kernel image's statics too,
    // as .bss would), no mapping survives.  Model regions belong to the
    // machine, which removes them itself.
    madvise(s.ram, RAM_MAX, MADV_DONTNEED);
    static_cast<phys_boot_state&>(s) = {};
    maps_changed();
    s.barriers = 0;
    s.svr = 0;
    s.ram_size = default_ram_size;
}

// The offset of p in the cookie range; false outside it.
inline bool cookie_offset(const volatile void* p, u64* off) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(PS().cookies);
    if (a < base || a >= base + cookie_space) return false;
    *off = a - base;
    return true;
}

bool cookie_lookup(const volatile void* p, phys_addr_t* pa) {
    PhysState& s = PS();
    u64 off;
    if (!cookie_offset(p, &off)) return false;
    u64 gen = map_gen.load(std::memory_order_acquire);
    for (const RangeHit& h : cookie_hit)
        if (h.gen == gen && off >= h.lo && off < h.hi) {
            *pa = h.base + off;
            return true;
        }
    std::shared_lock<std::shared_mutex> g(s.m);
    auto it = s.maps.upper_bound(off);
    if (it == s.maps.begin()) return false;
    --it;
    if (off >= it->first + it->second.size || off < it->first + it->second.offset) return false;
    *pa = it->second.pa + (off - it->first - it->second.offset);
    cookie_hit[cookie_hit_next++ % range_hits] = {it->first + it->second.offset, it->first + it->second.size,
                                                  it->second.pa - (it->first + it->second.offset), nullptr,
                                                  map_gen.load(std::memory_order_relaxed)};
    return true;
}

MmioRegion* mmio_lookup(phys_addr_t pa, u64* off) {
    u64 gen = map_gen.load(std::memory_order_acquire);
    for (const RangeHit& h : mmio_hit)
        if (h.gen == gen && pa >= h.lo && pa < h.hi) {
            *off = pa - h.base;
            return h.region;
        }
    PhysState& s = PS();
    std::shared_lock<std::shared_mutex> g(s.m);
    auto it = s.mmio.upper_bound(pa);
    if (it == s.mmio.begin()) return nullptr;
    --it;
    if (pa >= it->first + it->second.first) return nullptr;
    *off = pa - it->first;
    mmio_hit[mmio_hit_next++ % range_hits] = {it->first, it->first + it->second.first, it->first, it->second.second,
                                              map_gen.load(std::memory_order_relaxed)};
    return it->second.second;
}

void bus_error(const char* what, phys_addr_t pa, unsigned size) {
    printk(KERN_ERR "bus error: %s of %u bytes at 0x%09" PRIx64 "\n", what, size, pa);
}

bool is_cookie_range(const volatile void* p) {
    PhysState& s = PS();
    auto a = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(s.cookies);
    return a >= base && a < base + cookie_space;
}

}  // namespace

// After every other service: their resets may still touch RAM or mappings.
static reset_registrar phys_reset_late(phys_reset, 100);

u8* core_ram_base() { return PS().ram; }

void phys_set_ram_size(u64 bytes) {
    if (bytes > RAM_MAX) bytes = RAM_MAX;
    PhysState& s = P();
    std::unique_lock<std::shared_mutex> g(s.m);
    s.ram_size = bytes & ~u64(PAGE_SIZE - 1);
    maps_changed();   // a remembered register range may lie in RAM now
}
u64 phys_ram_size() { return ram_size_now(); }

void phys_map_mmio(phys_addr_t base, u64 size, MmioRegion* region) {
    PhysState& s = P();
    std::unique_lock<std::shared_mutex> g(s.m);
    auto next = s.mmio.lower_bound(base);
    bool overlap = (next != s.mmio.end() && next->first < base + size);
    if (next != s.mmio.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.first > base) overlap = true;
    }
    if (overlap || base < s.ram_size) {
        g.unlock();
        printk(KERN_ERR "phys: region %s at 0x%" PRIx64 " overlaps another\n", region->mmio_name().c_str(), base);
        BUG();
    }
    s.mmio[base] = {size, region};
    maps_changed();
}

void phys_unmap_mmio(phys_addr_t base) {
    PhysState& s = P();
    std::unique_lock<std::shared_mutex> g(s.m);
    s.mmio.erase(base);
    maps_changed();
}

bool phys_is_ram(phys_addr_t pa, u64 len) { return is_ram(pa, len); }

bool phys_is_mmio(phys_addr_t pa) {
    u64 off;
    return mmio_lookup(pa, &off) != nullptr;
}

u64 phys_read_val(phys_addr_t pa, unsigned size) {
    if (is_ram(pa, size)) {
        const u8* p = PS().ram + pa;
        switch (size) {
        case 1: return *p;
        case 2: return be16_load(p);
        case 4: return be32_load(p);
        default: return be64_load(p);
        }
    }
    u64 off;
    if (MmioRegion* r = mmio_lookup(pa, &off)) return r->mmio_read(off, size);
    bus_error("read", pa, size);
    return size == 8 ? ~0ull : (1ull << (8 * size)) - 1;
}

void phys_write_val(phys_addr_t pa, unsigned size, u64 val) {
    if (is_ram(pa, size)) {
        if constexpr (CARD_HEAP_CHECKED) core_mem_boot_write(pa, size);
        u8* p = PS().ram + pa;
        switch (size) {
        case 1: *p = u8(val); break;
        case 2: be16_store(p, u16(val)); break;
        case 4: be32_store(p, u32(val)); break;
        default: be64_store(p, val); break;
        }
        return;
    }
    u64 off;
    if (MmioRegion* r = mmio_lookup(pa, &off)) return r->mmio_write(off, size, val);
    bus_error("write", pa, size);
}

// Byte ranges of a model are moved in word accesses where aligned.
bool phys_read(phys_addr_t pa, void* buf, u64 len) {
    if (is_ram(pa, len)) {
        std::memcpy(buf, PS().ram + pa, len);
        return true;
    }
    u8* b = static_cast<u8*>(buf);
    for (u64 i = 0; i < len;) {
        u64 off;
        if (!mmio_lookup(pa + i, &off)) {
            bus_error("read", pa + i, 1);
            return false;
        }
        if ((pa + i) % 4 == 0 && len - i >= 4) {
            be32_store(b + i, u32(phys_read_val(pa + i, 4)));
            i += 4;
        } else {
            b[i] = u8(phys_read_val(pa + i, 1));
            i++;
        }
    }
    return true;
}

bool phys_write(phys_addr_t pa, const void* buf, u64 len) {
    if (is_ram(pa, len)) {
        if constexpr (CARD_HEAP_CHECKED) core_mem_boot_write(pa, len);
        std::memcpy(PS().ram + pa, buf, len);
        return true;
    }
    const u8* b = static_cast<const u8*>(buf);
    for (u64 i = 0; i < len;) {
        u64 off;
        if (!mmio_lookup(pa + i, &off)) {
            bus_error("write", pa + i, 1);
            return false;
        }
        if ((pa + i) % 4 == 0 && len - i >= 4) {
            phys_write_val(pa + i, 4, be32_load(b + i));
            i += 4;
        } else {
            phys_write_val(pa + i, 1, b[i]);
            i++;
        }
    }
    return true;
}

// ---- Linear map ------------------------------------------------------------------------
void* phys_to_virt(phys_addr_t pa) { return PS().ram + pa; }

bool virt_is_ram(const volatile void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(PS().ram);
    return a >= base && a < base + ram_size_now();
}

phys_addr_t virt_to_phys(const volatile void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(PS().ram);
    // The kernel image's statics count as RAM even on a card with less.
    if (a < base || a >= base + std::max<u64>(ram_size_now(), KERNEL_IMAGE_SIZE)) {
        printk(KERN_CRIT "virt_to_phys: %p is not a kernel linear address\n", const_cast<void*>(p));
        BUG();
    }
    return a - base;
}

// ---- ioremap -----------------------------------------------------------------------------
void __iomem* ioremap(phys_addr_t pa, unsigned long size) {
    if (fault_should_fail("ioremap") || size == 0) return nullptr;
    PhysState& s = P();
    u64 offset = pa & (PAGE_SIZE - 1);
    u64 span = (offset + size + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    std::unique_lock<std::shared_mutex> g(s.m);
    if (s.cookie_next + span + PAGE_SIZE > cookie_space) return nullptr;
    u64 at = s.cookie_next;
    s.cookie_next += span + PAGE_SIZE;   // a guard page between mappings
    s.maps[at] = {pa, span, offset};
    maps_changed();
    return s.cookies + at + offset;
}

void __iomem* ioremap_nocache(phys_addr_t pa, unsigned long size) { return ioremap(pa, size); }

void iounmap(volatile void __iomem* addr) {
    if (!addr) return;
    PhysState& s = P();
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto base = reinterpret_cast<uintptr_t>(s.cookies);
    if (is_cookie_range(addr)) {
        std::unique_lock<std::shared_mutex> g(s.m);
        auto it = s.maps.upper_bound(a - base);
        if (it != s.maps.begin() && a - base < std::prev(it)->first + std::prev(it)->second.size) {
            s.maps.erase(std::prev(it));
            maps_changed();
            return;
        }
    }
    printk(KERN_WARNING "iounmap: bad address %p\n", const_cast<void*>(addr));
    WARN_ON(1);
}

bool is_ioremap_cookie(const volatile void* p) {
    phys_addr_t pa;
    return cookie_lookup(p, &pa);
}

phys_addr_t iomem_to_phys(const volatile void* p) {
    phys_addr_t pa;
    if (cookie_lookup(p, &pa)) return pa;
    return virt_to_phys(p);
}

// ---- Accessors ----------------------------------------------------------------------------
// A cookie goes to the physical address behind it; anything else is
// ordinary kernel memory holding a big-endian image.  A pointer into the
// cookie range that no live mapping covers is a kernel oops on the card
// (an access through a dropped mapping): here it is a BUG.
namespace {
bool route(const volatile void* addr, phys_addr_t* pa) {
    if (!is_cookie_range(addr)) return false;
    if (cookie_lookup(addr, pa)) return true;
    printk(KERN_ALERT "Unable to handle kernel paging request for data at address %p\n", const_cast<void*>(addr));
    BUG();
}
void* plain(const volatile void* addr) { return const_cast<void*>(addr); }

// A thread's last few cookie ranges found to lie in one model's region: a
// register access goes from the cookie to the region in one look while no
// mapping, region or the RAM size changed (the same map generation as the
// lookups above).  Anything else (RAM behind the cookie, no region, an
// access across a region's end, no live mapping) takes the general path.
struct IoHit {
    u64 lo = 0, hi = 0;   // [lo, hi) of cookie offsets
    u64 delta = 0;        // region offset = cookie offset - delta (mod 2^64)
    MmioRegion* region = nullptr;
    u64 gen = 0;
};
constinit thread_local IoHit io_hit[range_hits] __attribute__((tls_model("initial-exec"))) = {};
constinit thread_local unsigned io_hit_next __attribute__((tls_model("initial-exec"))) = 0;

MmioRegion* io_region(const volatile void* addr, unsigned size, u64* off) {
    PhysState& s = PS();
    u64 c;
    if (!cookie_offset(addr, &c)) return nullptr;
    u64 gen = map_gen.load(std::memory_order_acquire);
    for (const IoHit& h : io_hit)
        if (h.gen == gen && c >= h.lo && c + size <= h.hi) {
            *off = c - h.delta;
            return h.region;
        }
    std::shared_lock<std::shared_mutex> g(s.m);
    auto m = s.maps.upper_bound(c);
    if (m == s.maps.begin()) return nullptr;
    --m;
    u64 clo = m->first + m->second.offset, chi = m->first + m->second.size;
    if (c < clo || c >= chi) return nullptr;
    phys_addr_t mpa = m->second.pa, pa = mpa + (c - clo);
    auto r = s.mmio.upper_bound(pa);
    if (r == s.mmio.begin()) return nullptr;
    --r;
    u64 rlo = r->first, rhi = r->first + r->second.first;
    u64 pa_lo = std::max(mpa, rlo), pa_hi = std::min(mpa + (chi - clo), rhi);
    if (pa >= rhi || pa + size > pa_hi || pa_lo < ram_size_now()) return nullptr;
    io_hit[io_hit_next++ % range_hits] = {clo + (pa_lo - mpa), clo + (pa_hi - mpa), clo + rlo - mpa,
                                          r->second.second, gen};
    *off = pa - rlo;
    return r->second.second;
}
}  // namespace

u8 in_8(const volatile void __iomem* addr) {
    u64 off;
    if (MmioRegion* r = io_region(addr, 1, &off)) return u8(r->mmio_read(off, 1));
    phys_addr_t pa;
    if (route(addr, &pa)) return u8(phys_read_val(pa, 1));
    return *static_cast<const volatile u8*>(addr);
}
void out_8(volatile void __iomem* addr, u8 v) {
    u64 off;
    if (MmioRegion* r = io_region(addr, 1, &off)) return r->mmio_write(off, 1, v);
    phys_addr_t pa;
    if (route(addr, &pa)) return phys_write_val(pa, 1, v);
    *static_cast<volatile u8*>(addr) = v;
}
u16 in_be16(const volatile void __iomem* addr) {
    u64 off;
    if (MmioRegion* r = io_region(addr, 2, &off)) return u16(r->mmio_read(off, 2));
    phys_addr_t pa;
    if (route(addr, &pa)) return u16(phys_read_val(pa, 2));
    return be16_load(plain(addr));
}
void out_be16(volatile void __iomem* addr, u16 v) {
    u64 off;
    if (MmioRegion* r = io_region(addr, 2, &off)) return r->mmio_write(off, 2, v);
    phys_addr_t pa;
    if (route(addr, &pa)) return phys_write_val(pa, 2, v);
    be16_store(plain(addr), v);
}
u32 in_be32(const volatile void __iomem* addr) {
    u64 off;
    if (MmioRegion* r = io_region(addr, 4, &off)) return u32(r->mmio_read(off, 4));
    phys_addr_t pa;
    if (route(addr, &pa)) return u32(phys_read_val(pa, 4));
    return be32_load(plain(addr));
}
void out_be32(volatile void __iomem* addr, u32 v) {
    u64 off;
    if (MmioRegion* r = io_region(addr, 4, &off)) return r->mmio_write(off, 4, v);
    phys_addr_t pa;
    if (route(addr, &pa)) return phys_write_val(pa, 4, v);
    be32_store(plain(addr), v);
}
u32 in_le32(const volatile void __iomem* addr) { return __builtin_bswap32(in_be32(addr)); }
void out_le32(volatile void __iomem* addr, u32 v) { out_be32(addr, __builtin_bswap32(v)); }
u16 in_le16(const volatile void __iomem* addr) { return __builtin_bswap16(in_be16(addr)); }
void out_le16(volatile void __iomem* addr, u16 v) { out_be16(addr, __builtin_bswap16(v)); }

void memcpy_fromio(void* dst, const volatile void __iomem* src, size_t n) {
    phys_addr_t pa;
    if (route(src, &pa)) phys_read(pa, dst, n);
    else std::memcpy(dst, plain(src), n);
}
void memcpy_toio(volatile void __iomem* dst, const void* src, size_t n) {
    phys_addr_t pa;
    if (route(dst, &pa)) phys_write(pa, src, n);
    else std::memcpy(plain(dst), src, n);
}
void memset_io(volatile void __iomem* dst, int c, size_t n) {
    phys_addr_t pa;
    if (route(dst, &pa)) {
        for (size_t i = 0; i < n; i++) phys_write_val(pa + i, 1, u8(c));
    } else {
        std::memset(plain(dst), c, n);
    }
}
void setbits32(volatile void __iomem* addr, u32 bits) { out_be32(addr, in_be32(addr) | bits); }
void clrbits32(volatile void __iomem* addr, u32 bits) { out_be32(addr, in_be32(addr) & ~bits); }
void clrsetbits_be32(volatile void __iomem* addr, u32 clr, u32 set) { out_be32(addr, (in_be32(addr) & ~clr) | set); }

void ppc_sync() { PS().barriers++; }
void isync() { PS().barriers++; }
void eieio() { PS().barriers++; }
void mb() { PS().barriers++; }
void wmb() { PS().barriers++; }
void rmb() { PS().barriers++; }
unsigned long barrier_count() { return P().barriers; }

u32 mfspr_svr() { return P().svr; }
void set_svr(u32 svr) { P().svr = svr; }

// ---- Port I/O ----------------------------------------------------------------------------------
unsigned long isa_io_base = 0;
// Without an I/O window nothing answers: reads float high, writes go nowhere.
u8 inb(unsigned long port) {
    if (!isa_io_base) return 0xFF;
    return in_8(reinterpret_cast<u8 __iomem*>(isa_io_base + port));
}
void outb(u8 v, unsigned long port) {
    if (isa_io_base) out_8(reinterpret_cast<u8 __iomem*>(isa_io_base + port), v);
}
