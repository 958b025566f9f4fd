// Memory: boot reservations, the page array and its counters, kmalloc over
// card RAM with live tracking, DMA memory, resources and kernel-image statics.
#include <sanitizer/asan_interface.h>
#include "core_test_env.h"
#include "kern/device.h"
#include "kern/io.h"

namespace {

class CoreMemory : public CoreEnv {};

constexpr unsigned long ram_pages = CoreEnv::ram_bytes / PAGE_SIZE;
constexpr unsigned long image_pages = KERNEL_IMAGE_SIZE / PAGE_SIZE;

TEST_F(CoreMemory, KernelImageIsReservedFromTheStart) {
    // No lmb_reserve call follows for the image, so its reservation must come from the reset
    // itself.
    lmb_reset();
    EXPECT_TRUE(lmb_is_reserved(0));
    EXPECT_TRUE(lmb_is_reserved(KERNEL_IMAGE_SIZE - 1));
    EXPECT_FALSE(lmb_is_reserved(KERNEL_IMAGE_SIZE));
    // The range ends before 0x30C00000, so that address is the first free one.
    lmb_reserve(0x30000000, 0x00C00000);
    EXPECT_TRUE(lmb_is_reserved(0x30BFFFFF));
    EXPECT_FALSE(lmb_is_reserved(0x30C00000));
}

TEST_F(CoreMemory, MemInitGivesEveryUnreservedPage) {
    lmb_reserve(0x01000000, 0x00400000);          // 1024 pages
    lmb_reserve(0x02000000, 0x1800);              // a partial page still keeps both pages out
    mem_init();
    // With pages of 4096 bytes, 0x00400000 bytes are 1024 pages, and 0x1800 bytes are one and a
    // half, rounded up to 2.
    unsigned long expect = ram_pages - image_pages - 1024 - 2;
    EXPECT_EQ(totalram_pages, expect);
    EXPECT_EQ(nr_free_pages(), expect);
    EXPECT_EQ(total_memory, ram_bytes);
    EXPECT_TRUE(PageReserved(pfn_to_page(0x01000000 >> PAGE_SHIFT)));
    EXPECT_FALSE(PageReserved(pfn_to_page(0x01400000 >> PAGE_SHIFT)));

    // Releasing a reserved page the way the board's isord release does.
    page* pg = pfn_to_page(0x01000000 >> PAGE_SHIFT);
    // The order matters: the page must stop being reserved and get a count of one before
    // __free_pages can drop that count to zero and hand the page to the allocator.
    ClearPageReserved(pg);
    init_page_count(pg);
    __free_pages(pg, 0);
    EXPECT_EQ(nr_free_pages(), expect + 1);
    EXPECT_EQ(stop_of([&] { __free_pages(pg, 0); }), "panic");   // freed twice
    bug_count_reset();
}

TEST_F(CoreMemory, PageAllocatorBlocks) {
    mem_init();
    unsigned long free0 = nr_free_pages();
    page* p = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(p, nullptr);
    // Order 2 is a block of 4 pages, and a block starts at a multiple of its own size.
    EXPECT_EQ(page_to_pfn(p) % 4, 0u);
    EXPECT_EQ(nr_free_pages(), free0 - 4);
    EXPECT_EQ(virt_to_page(page_address(p)), p);
    EXPECT_GE(virt_to_phys(page_address(p)), KERNEL_IMAGE_SIZE);
    void* z = get_zeroed_page_ptr(GFP_KERNEL);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(static_cast<u8*>(z)[100], 0);
    free_pages_ptr(z, 0);
    __free_pages(p, 2);
    EXPECT_EQ(nr_free_pages(), free0);
}

TEST_F(CoreMemory, KmallocComesFromCardRamAndIsTracked) {
    mem_init();
    Inventory before = inventory_snapshot();
    void* a = kmalloc(100, GFP_KERNEL);
    void* b = kzalloc(9000, GFP_KERNEL);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(virt_is_ram(a));
    EXPECT_TRUE(phys_is_ram(virt_to_phys(b), 9000));
    EXPECT_EQ(static_cast<u8*>(b)[8999], 0);
    EXPECT_EQ(kmalloc_live_count(), 2u);
    // The sum of the sizes asked for, 100 + 9000, without rounding or padding. ksize, in contrast,
    // may report more than was asked.
    EXPECT_EQ(kmalloc_live_bytes(), 9100u);
    EXPECT_GE(ksize(a), 100u);
    std::string diff = inventory_diff(before, inventory_snapshot());
    EXPECT_NE(diff.find("kmalloc: 100 bytes at 0x"), std::string::npos) << diff;
    EXPECT_NE(diff.find("kmalloc: 9000 bytes at 0x"), std::string::npos) << diff;
    kfree(a);
    kfree(b);
    kfree(nullptr);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
    // Only the address is used here; the block itself went back above.
    EXPECT_EQ(stop_of([&] { kfree(a); }), "panic");   // freed twice
    bug_count_reset();
}

TEST_F(CoreMemory, KmallocFaultInjection) {
    mem_init();
    // kmalloc, kzalloc and kcalloc count as one service, so the second of the three calls, the
    // kzalloc, fails.
    fault_inject("kmalloc", 2);
    void* a = kmalloc(16, GFP_KERNEL);
    void* b = kzalloc(16, GFP_KERNEL);
    void* c = kcalloc(2, 8, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(fault_calls("kmalloc"), 3);
    kfree(a);
    kfree(c);
    // 2 to the power 62 times 8 does not fit in 64 bits and would wrap to 0, so a plain
    // multiplication would ask for far too little memory.
    EXPECT_EQ(kcalloc(size_t(1) << 62, 8, GFP_KERNEL), nullptr);   // n * size overflows
}

TEST_F(CoreMemory, KmallocBeforeMemInitIsBootMemory) {
    // mem_init has not run, so there are no free pages to allocate from yet.
    void* a = kmalloc(64, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    phys_addr_t pa = virt_to_phys(a);
    EXPECT_TRUE(lmb_is_reserved(pa));   // the allocator will not hand it out again
    mem_init();
    // mem_init keeps the reserved page out of the free pages, so the block survives the change of
    // allocator and can still be passed to kfree.
    EXPECT_TRUE(PageReserved(virt_to_page(a)));
    kfree(a);
}

TEST_F(CoreMemory, SlabCache) {
    mem_init();
    static int ctor_calls;
    // The static keeps its value if the test is run again in the same process.
    ctor_calls = 0;
    kmem_cache* c = kmem_cache_create("core_test_cache", 48, 8, 0, [](void*) { ctor_calls++; });
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(inventory_snapshot().count("kmem_cache: core_test_cache"));
    void* o = kmem_cache_alloc(c, GFP_KERNEL);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ctor_calls, 1);
    kmem_cache_free(c, o);
    kmem_cache_destroy(c);
    EXPECT_FALSE(inventory_snapshot().count("kmem_cache: core_test_cache"));
}

TEST_F(CoreMemory, DmaBusAddressesAndLiveTargets) {
    mem_init();
    // A nonzero offset makes bus and physical addresses differ, so a mix-up of the two shows in
    // the checks below.
    pci_dram_offset = 0x80000000;
    dma_addr_t bus = 0;
    void* v = dma_alloc_coherent(nullptr, 0x1800, &bus, GFP_KERNEL);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(bus, virt_to_phys(v) + 0x80000000);
    EXPECT_EQ(virt_to_bus(v), bus);
    EXPECT_EQ(bus_to_virt(bus), v);
    EXPECT_TRUE(dma_target_is_live(bus, 0x1800));
    // The last 4 bytes: 0x17FC + 4 is exactly 0x1800, the end of the allocation.
    EXPECT_TRUE(dma_target_is_live(bus + 0x17FC, 4));
    EXPECT_FALSE(dma_target_is_live(bus + 0x17FC, 8));     // runs past the allocation
    EXPECT_FALSE(dma_target_is_live(bus - 0x80000000, 4)); // a physical address is not a bus address
    void* k = kmalloc(256, GFP_KERNEL);
    // Memory from kmalloc is a valid target too, for as long as it is held.
    EXPECT_TRUE(dma_target_is_live(virt_to_bus(k), 256));
    kfree(k);
    EXPECT_FALSE(dma_target_is_live(virt_to_bus(k), 4));
    dma_free_coherent(nullptr, 0x1800, v, bus);
    EXPECT_FALSE(dma_target_is_live(bus, 4));
    fault_inject("dma_alloc_coherent", 1);
    EXPECT_EQ(dma_alloc_coherent(nullptr, 64, &bus, GFP_KERNEL), nullptr);
}

TEST_F(CoreMemory, DmaMaskIsSetOnlyOnADeviceThatHasOne) {
    u64 mask = 0;
    device with_mask;
    with_mask.dma_mask = &mask;
    EXPECT_EQ(dma_set_mask(&with_mask, DMA_BIT_MASK(32)), 0);
    EXPECT_EQ(mask, 0xFFFFFFFFull);
    EXPECT_EQ(dma_set_mask(&with_mask, DMA_BIT_MASK(64)), 0);
    EXPECT_EQ(mask, ~0ull);
    device without;
    // A device starts without a mask pointer, so there is nowhere to store the mask.
    EXPECT_EQ(dma_set_mask(&without, DMA_BIT_MASK(32)), -EIO);
    fault_inject("dma_set_mask", 1);
    EXPECT_EQ(dma_set_mask(&with_mask, DMA_BIT_MASK(32)), -EIO);
    EXPECT_EQ(mask, ~0ull) << "a failed call leaves the mask";
}

TEST_F(CoreMemory, ResourceClaimsConflict) {
    Inventory before = inventory_snapshot();
    resource* a = request_mem_region(0xFC0000000ull, 0x1000, "cpld");
    ASSERT_NE(a, nullptr);
    // Covers 0xFF0 to 0x100F, so its first 16 bytes fall into the region "cpld" already holds.
    EXPECT_EQ(request_mem_region(0xFC0000FF0ull, 0x20, "overlap"), nullptr);
    resource* b = request_mem_region(0xFC0001000ull, 0x1000, "next");
    EXPECT_NE(b, nullptr);
    EXPECT_NE(inventory_diff(before, inventory_snapshot()).find("mem_region: 0xfc0000000-0xfc0000fff cpld"),
              std::string::npos);
    release_mem_region(0xFC0000000ull, 0x1000);
    // Fits now that "cpld" is gone: 0xFF0 + 0x10 ends right below "next".
    EXPECT_NE(request_mem_region(0xFC0000FF0ull, 0x10, "again"), nullptr);
    release_mem_region(0xFC0000FF0ull, 0x10);
    release_mem_region(0xFC0001000ull, 0x1000);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");

    resource root{0x1000, 0x1FFF, "root", IORESOURCE_MEM};
    // Ends are inclusive. x stops at 0x11FF and z starts at 0x1200, so they sit side by side,
    // while y (0x1180 to 0x127F) overlaps both.
    resource x{0x1100, 0x11FF, "x"}, y{0x1180, 0x127F, "y"}, z{0x1200, 0x12FF, "z"};
    EXPECT_EQ(request_resource(&root, &x), 0);
    EXPECT_EQ(request_resource(&root, &y), -EBUSY);
    EXPECT_EQ(request_resource(&root, &z), 0);
    EXPECT_EQ(release_resource(&x), 0);
    EXPECT_EQ(request_resource(&root, &y), -EBUSY);   // still overlaps z
    fault_inject("request_mem_region", 1);
    EXPECT_EQ(request_mem_region(0xFC0000000ull, 4, "f"), nullptr);
}

TEST_F(CoreMemory, KernelImageStaticsHavePhysicalAddresses) {
    // The call gives a pointer to the whole array; the star turns it into the array, which decays
    // to its first byte.
    u8* rec = *kernel_static_ram<u8[0x5E0]>("core_test_record");
    EXPECT_EQ(*kernel_static_ram<u8[0x5E0]>("core_test_record"), rec);   // one object per name
    phys_addr_t pa = virt_to_phys(rec);
    EXPECT_LT(pa + 0x5E0, KERNEL_IMAGE_BASE + KERNEL_IMAGE_SIZE);
    EXPECT_TRUE(lmb_is_reserved(pa));
    // Something for the reset to wipe. The pointer stays usable afterwards, because the object
    // keeps its place and only its contents go.
    rec[0] = 0x42;
    kernel_reset();
    phys_set_ram_size(ram_bytes);
    EXPECT_EQ(rec[0], 0);   // zero again, as .bss at a fresh boot
    // One placed after the reset lies clear of the ones that kept their place.
    phys_addr_t later = virt_to_phys(*kernel_static_ram<u8[16]>("core_test_later"));
    EXPECT_TRUE(later >= pa + 0x5E0 || later + 16 <= pa) << std::hex << later << " " << pa;
    mem_init();
    EXPECT_TRUE(PageReserved(virt_to_page(rec)));
}

// ---- The checked heap (sanitizer builds) ----------------------------------------------------

bool poisoned_at(const void* p) {
#if CARD_HEAP_CHECKED
    return __asan_address_is_poisoned(p) != 0;
#else
    return p == nullptr;
#endif
}

class HeapPoison : public CoreMemory {
protected:
    void SetUp() override {
        // Checked before the base SetUp, so a build without the checks skips the test without
        // setting up a card.
        if (!CARD_HEAP_CHECKED) GTEST_SKIP() << "the card heap is checked in a sanitizer build only";
        CoreMemory::SetUp();
    }
    static bool poisoned(const void* p, u64 off) {
        return poisoned_at(static_cast<const u8*>(p) + off);
    }
};

TEST_F(HeapPoison, OnlyWhatIsHeldIsAddressable) {
    // Written before mem_init, so that the heap takes over RAM which already holds data. Just the
    // 12 bytes written stay addressable; the rest of their page is poisoned.
    phys_addr_t boot_left = 0x02000000;
    const u8 rec[12] = {1};
    ASSERT_TRUE(phys_write(boot_left, rec, sizeof rec));   // as the boot monitor leaves its record
    u8* image = *kernel_static_ram<u8[64]>("core_test_checked");
    mem_init();

    struct Case {
        const char* what;
        const void* base;
        u64 off;
        bool poisoned;
    };
    auto* k24 = static_cast<u8*>(kmalloc(24, GFP_KERNEL));
    auto* k32 = static_cast<u8*>(kmalloc(32, GFP_KERNEL));
    auto* k5000 = static_cast<u8*>(kmalloc(5000, GFP_KERNEL));
    page* pg = alloc_pages(GFP_KERNEL, 1);
    dma_addr_t bus;
    void* dma = dma_alloc_coherent(nullptr, 0x1800, &bus, GFP_KERNEL);
    ASSERT_TRUE(k24 && k32 && k5000 && pg && dma);
    // The last page of RAM. The case is valid only as long as none of the allocations above reach
    // it.
    void* free_page = phys_to_virt(ram_bytes - PAGE_SIZE);
    // The cases test both sides of each edge. For 24 bytes, offsets 0 to 23 are usable and 24 to
    // 39 are the redzone; for 5000 the first poisoned byte is at offset 5000 itself, with no
    // rounding up to a page.
    const Case cases[] = {
        {"kmalloc 24: first byte", k24, 0, false},
        {"kmalloc 24: last byte", k24, 23, false},
        {"kmalloc 24: one past", k24, 24, true},
        {"kmalloc 24: end of the redzone", k24, 39, true},
        {"kmalloc 32: last byte", k32, 31, false},
        {"kmalloc 32: one past", k32, 32, true},
        {"kmalloc 5000: last byte", k5000, 4999, false},
        {"kmalloc 5000: one past", k5000, 5000, true},
        {"pages order 1: last byte", page_address(pg), 2 * PAGE_SIZE - 1, false},
        {"dma 0x1800: last byte", dma, 0x17FF, false},
        {"dma 0x1800: one past", dma, 0x1800, true},
        {"a page nobody took", free_page, 0, true},
        {"what the boot monitor left", phys_to_virt(boot_left), 11, false},
        {"the page around it", phys_to_virt(boot_left), PAGE_SIZE - 1, true},
        {"a kernel image static", image, 63, false},
        {"one past a kernel image static", image, 64, true},
    };
    for (const Case& c : cases) EXPECT_EQ(poisoned(c.base, c.off), c.poisoned) << c.what;
    EXPECT_EQ(ksize(k24), 24u);   // the slack is the redzone

    kfree(k24);
    kfree(k5000);
    __free_pages(pg, 1);
    dma_free_coherent(nullptr, 0x1800, dma, bus);
    // For the order 1 block the offset PAGE_SIZE looks at its second page, which shows that the
    // whole block was poisoned and not just the first page.
    const Case freed[] = {
        {"freed kmalloc 24", k24, 0, true},
        {"freed kmalloc 5000", k5000, 0, true},
        {"freed pages", page_address(pg), PAGE_SIZE, true},
        {"freed dma", dma, 0, true},
    };
    for (const Case& c : freed) EXPECT_EQ(poisoned(c.base, c.off), c.poisoned) << c.what;
    void* again = kmalloc(24, GFP_KERNEL);
    EXPECT_NE(again, k24);   // the freed object waits in the quarantine
    kfree(again);
    kfree(k32);
}

// The quarantine is a FIFO of a bounded size (4 MiB): a freed object comes
// back once that much more has been freed after it, not before.
TEST_F(HeapPoison, QuarantineHoldsFreedObjectsForItsBound) {
    mem_init();
    void* first = kmalloc(24, GFP_KERNEL);   // a 64-byte slot with its redzone
    kfree(first);
    size_t frees = 0;
    // Every block freed here goes into the quarantine behind the first one. The limit only ends
    // the loop if the first never comes back.
    for (; frees < 100000; frees++) {
        void* p = kmalloc(24, GFP_KERNEL);
        if (p == first) break;
        kfree(p);
    }
    // Each free adds a 64-byte slot, so 4 MiB / 64 = 65536 of them push the first one out.
    EXPECT_EQ(frees, (4u << 20) / 64);
    // The loop broke off while holding this block again, so it is freed a second time quite
    // properly.
    kfree(first);
}

TEST_F(HeapPoison, MempoolReserveIsPoisoned) {
    mem_init();
    kmem_cache* c = kmem_cache_create("core_test_pool", 40, 8, 0, nullptr);
    mempool_t* pool = mempool_create_slab_pool(2, c);
    ASSERT_NE(pool, nullptr);
    // Armed after the pool was made; any earlier and the fault would hit the filling of the
    // reserve instead.
    fault_inject("kmalloc", 1);   // the allocator fails: the element comes from the reserve
    auto* e = static_cast<u8*>(mempool_alloc(pool, GFP_ATOMIC));
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(poisoned(e, 39));
    EXPECT_TRUE(poisoned(e, 40));
    mempool_free(e, pool);   // back into the reserve
    // The element never went back to the allocator, yet it may not be touched while it waits in
    // the pool.
    EXPECT_TRUE(poisoned(e, 0));
    mempool_destroy(pool);
    kmem_cache_destroy(c);
}

// In every build: the quarantine never makes an allocation fail, and a
// fresh card has all of its RAM addressable again for the boot monitor.
TEST_F(CoreMemory, FreedMemoryComesBackWhenItIsNeeded) {
    mem_init();
    std::vector<page*> held;
    while (page* p = alloc_pages(GFP_KERNEL, 0)) held.push_back(p);
    ASSERT_GT(held.size(), 1000u);
    // In a checked build these pages go into the quarantine, yet the second round below must get
    // just as many. The quarantine therefore has to give pages up when the free ones run out.
    for (page* p : held) __free_pages(p, 0);
    size_t again = 0;
    std::vector<page*> second;
    while (page* p = alloc_pages(GFP_KERNEL, 0)) second.push_back(p), again++;
    EXPECT_EQ(again, held.size());
    for (page* p : second) __free_pages(p, 0);
    kernel_reset();
    phys_set_ram_size(ram_bytes);
    // The last byte of RAM stands for the rest: the reset has to lift the poison that the freed
    // pages left behind.
    EXPECT_FALSE(poisoned_at(phys_to_virt(ram_bytes - 1)));
}

}  // namespace
