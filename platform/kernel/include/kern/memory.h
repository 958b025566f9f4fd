// Memory management: boot-time reservations, pages and their counters,
// kmalloc and slab caches, DMA-capable memory and resource claims.
#pragma once
#include <string>
#include <type_traits>
#include <vector>
#include "kern/types.h"

// ---- Checked heap ----------------------------------------------------------
// With AddressSanitizer the card's heap is checked: card RAM that no one
// holds (free pages, free slab slots, the redzone after each kmalloc object
// and DMA buffer, freed blocks in their quarantine, mempool reserves) is
// poisoned from mem_init on, so a use after free or an overflow in a driver
// or a device's DMA is reported.  kmalloc then reserves room for the
// redzone, ksize is the size asked for, and freed memory is not reused at
// once.  An ordinary build is unchanged.
#if defined(__SANITIZE_ADDRESS__)
#define CARD_HEAP_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CARD_HEAP_CHECKED 1
#endif
#endif
#ifndef CARD_HEAP_CHECKED
#define CARD_HEAP_CHECKED 0
#endif

// ---- The kernel image in card RAM ----------------------------------------
// [KERNEL_IMAGE_BASE, +KERNEL_IMAGE_SIZE) stands for the kernel's text and
// data.  lmb holds it reserved from the start (the kernel's reservation of
// its own image), so the page allocator never hands it out.
constexpr phys_addr_t KERNEL_IMAGE_BASE = 0;
constexpr u64 KERNEL_IMAGE_SIZE = 0x00800000;
// Kernel statics that need a physical address (a record whose address is
// handed to the next kernel, a buffer a device reaches by DMA) live in the
// image: kernel_static_ram<T>("name") returns the object of that name,
// placed on first use and at the same address for the life of the process.
// Its content is zero at load and after every kernel_reset(), as .bss
// would be, so T must be trivially copyable (byte arrays, plain records).
//   KERNEL_RAM_STATIC(u8[0x5E0], bd_info);   // u8 (&bd_info)[0x5E0], __pa() works
// Declare it elsewhere as `extern u8 (&bd_info)[0x5E0];`.
void* kernel_static_ram_bytes(const char* name, size_t size, size_t align);
template <typename T> T* kernel_static_ram(const char* name) {
    static_assert(std::is_trivially_copyable_v<T>, "kernel image objects are zero-filled byte images");
    return static_cast<T*>(kernel_static_ram_bytes(name, sizeof(T), alignof(T)));
}
#define KERNEL_RAM_STATIC(type, name) std::type_identity_t<type>& name = *kernel_static_ram<type>(#name)

// ---- Boot-time reservations (before the page allocator runs) -----------
// Memory the kernel found (the device tree's /memory); total_memory is
// their sum.  mem_init uses these regions, or all of RAM when none was added.
void lmb_add(phys_addr_t base, u64 size);
u64 lmb_phys_mem_size();
void lmb_reserve(phys_addr_t base, u64 size);
bool lmb_is_reserved(phys_addr_t pa);
struct LmbRegion { phys_addr_t base; u64 size; };
std::vector<LmbRegion> lmb_reserved_regions();
void lmb_reset();   // machine set-up only; the kernel image stays reserved

// ---- Pages ---------------------------------------------------------------
// One record per 4 KiB page frame of card RAM.
struct page {
    unsigned long flags = 0;
    int count = 0;          // use count
    bool on_free_list = false;
    page* first_page = nullptr;   // a tail page of a compound block: its head
};
constexpr unsigned long PG_reserved = 1;
page* pfn_to_page(unsigned long pfn);
unsigned long page_to_pfn(const page* p);
page* virt_to_page(const volatile void* p);
void ClearPageReserved(page* p);
void SetPageReserved(page* p);
bool PageReserved(const page* p);
void init_page_count(page* p);   // count = 1
// References count on the head of a compound block (__GFP_COMP).
page* compound_head(page* p);
void get_page(page* p);
int page_count(page* p);
// Frees 2^order pages starting at p (count must drop to 0); the pages join
// the free list.  Freeing a page that is already free is a BUG.
void __free_pages(page* p, unsigned order);
void __free_page(page* p);
// Page allocator over the free list of card RAM.
page* alloc_pages(gfp_t gfp, unsigned order);
unsigned long __get_free_pages(gfp_t gfp, unsigned order);   // kernel address as number; 0 on failure
void* get_zeroed_page_ptr(gfp_t gfp);
void free_pages_ptr(void* p, unsigned order);
void* page_address(const page* p);

// Counters the kernel keeps.
extern unsigned long totalram_pages;   // pages given to the allocator
extern u64 total_memory;               // bytes of RAM the kernel found (lmb)
unsigned long nr_free_pages();
// Hands every unreserved page of RAM to the allocator (mem_init).
void mem_init();

// ---- kmalloc -------------------------------------------------------------
constexpr gfp_t __GFP_WAIT = 0x10;   // the caller may sleep
constexpr gfp_t GFP_ATOMIC = 0x20;
constexpr gfp_t GFP_KERNEL = 0xD0;   // may sleep
constexpr gfp_t GFP_DMA = 0x01;
// Pages above lowmem allowed (the kernel maps none of them: a caller reaches
// them through their frames, never page_address); user memory asks this way.
constexpr gfp_t __GFP_HIGHMEM = 0x02;
constexpr gfp_t GFP_HIGHUSER = GFP_KERNEL | __GFP_HIGHMEM;
constexpr gfp_t __GFP_ZERO = 0x8000;
constexpr gfp_t __GFP_COMP = 0x4000;   // one compound block: tails refer to the head
// Allocations come from card RAM (so they have physical addresses) and are
// tracked live for the inventory.  GFP_KERNEL calls might_sleep().
// Fault-injectable as "kmalloc" (kzalloc and kcalloc count as kmalloc).
void* kmalloc(size_t size, gfp_t gfp);
void* kzalloc(size_t size, gfp_t gfp);
void* kcalloc(size_t n, size_t size, gfp_t gfp);
void kfree(const void* p);
size_t ksize(const void* p);
size_t kmalloc_live_count();
size_t kmalloc_live_bytes();
// vmalloc: the same heap here (the card's vmalloc area is not modelled).
void* vmalloc(unsigned long size);
void vfree(const void* p);

struct kmem_cache;
constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x00002000;   // objects start on a cache line
kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags, void (*ctor)(void*));
void kmem_cache_destroy(kmem_cache* c);
void* kmem_cache_alloc(kmem_cache* c, gfp_t gfp);
void* kmem_cache_zalloc(kmem_cache* c, gfp_t gfp);
void kmem_cache_free(kmem_cache* c, void* p);

// ---- DMA -------------------------------------------------------------------
struct device;
// Bus address = physical address + pci_dram_offset.
extern u64 pci_dram_offset;
// Contiguous card RAM with its bus address.  Fault-injectable as "dma_alloc_coherent".
void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
void dma_free_coherent(device* dev, size_t size, void* cpu_addr, dma_addr_t handle);
// The addresses the device can reach by DMA; -EIO for a device without a
// mask.  Fault-injectable as "dma_set_mask".
int dma_set_mask(device* dev, u64 mask);
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))
dma_addr_t virt_to_bus(const volatile void* p);
void* bus_to_virt(dma_addr_t bus);
// True when [bus, bus+len) lies inside one live allocation (kmalloc, pages
// or DMA): models use this to flag DMA to memory nobody owns.
bool dma_target_is_live(dma_addr_t bus, u64 len);

// ---- Resources -------------------------------------------------------------
constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00001000;
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;
struct resource {
    resource_size_t start = 0, end = 0;
    const char* name = nullptr;
    unsigned long flags = 0;
    resource* parent = nullptr;
    resource* sibling = nullptr;
    resource* child = nullptr;
};
inline resource_size_t resource_size(const resource* r) { return r->end - r->start + 1; }
extern resource iomem_resource;
extern resource ioport_resource;
// Claims a range inside `root`; -EBUSY on a conflict.
int request_resource(resource* root, resource* r);
// Claims a range that may cover claims already made whole (they nest under
// it); -EBUSY on a partial overlap.
int insert_resource(resource* root, resource* r);
int release_resource(resource* r);
resource* request_mem_region(resource_size_t start, resource_size_t n, const char* name);  // fault: "request_mem_region"
void release_mem_region(resource_size_t start, resource_size_t n);

// ---- Memory pools ----------------------------------------------------------
// A reserve of min_nr elements kept aside so an allocation that may not
// sleep still succeeds when the allocator fails: mempool_alloc tries the
// allocator first and falls back on the reserve; a caller that may sleep
// waits for an element to come back when both are empty.  mempool_free
// refills the reserve before giving elements back to the allocator.
typedef void* (mempool_alloc_t)(gfp_t gfp, void* pool_data);
typedef void (mempool_free_t)(void* element, void* pool_data);
struct mempool_t;
// nullptr when the reserve cannot be filled.  fault: "mempool_create".
mempool_t* mempool_create(int min_nr, mempool_alloc_t* alloc_fn, mempool_free_t* free_fn, void* pool_data);
mempool_t* mempool_create_slab_pool(int min_nr, kmem_cache* cache);
void mempool_destroy(mempool_t* pool);      // every element must have come back
// fault: "mempool_alloc" (then nothing is taken, not even from the reserve).
void* mempool_alloc(mempool_t* pool, gfp_t gfp);
void mempool_free(void* element, mempool_t* pool);
int mempool_reserved(const mempool_t* pool);   // elements in the reserve now
