// The checked card heap of a sanitizer build: a driver's use after kfree,
// a one-byte overflow of a kmalloc'd object, a use after free_pages and a
// device writing into freed memory each end the program with the
// sanitizer's report, followed by what the card address was.
#include "mod_test_env.h"

namespace {

class CheckedHeap : public ModEnv {
protected:
    void SetUp() override {
        if (!CARD_HEAP_CHECKED) GTEST_SKIP() << "the card heap is checked in a sanitizer build only";
        // Kernel threads are host threads: the child starts afresh.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ModEnv::SetUp();
    }
};

// The manual poisoning interface reports every kind as use-after-poison;
// the line after the report says which fault it was.
struct HeapBug {
    const char* name;
    const char* params;
    const char* report;
};
const HeapBug heap_bugs[] = {
    {"use after kfree", "bug=1 size=24",
     "use-after-poison.*card memory: physical 0x[0-9a-f]+ is 0 bytes inside a freed kmalloc object of 24 bytes at "
     "0x[0-9a-f]+ \\(freed by "},
    {"one byte past 24", "bug=2 size=24",
     "use-after-poison.*card memory: physical 0x[0-9a-f]+ is 0 bytes past the end of a live kmalloc object of 24 bytes"},
    {"one byte past 32 (a whole granule)", "bug=2 size=32",
     "use-after-poison.*card memory: physical 0x[0-9a-f]+ is 0 bytes past the end of a live kmalloc object of 32 bytes"},
    {"use after free_pages", "bug=3",
     "use-after-poison.*card memory: physical 0x[0-9a-f]+ is 100 bytes inside a freed page block of 4096 bytes"},
};

TEST_F(CheckedHeap, ModuleHeapFaultsAreCaught) {
    for (const HeapBug& b : heap_bugs) {
        SCOPED_TRACE(b.name);
        EXPECT_DEATH(insmod("fx_heapbug", b.params), b.report);
    }
}

// The switch model writes received packets with phys_write: into a buffer
// the driver has freed, that is the driver's fault and must be seen.
TEST_F(CheckedHeap, DeviceWriteIntoFreedMemoryIsCaught) {
    // Into live memory the physical paths work as ever.
    void* live = kmalloc(64, GFP_KERNEL);
    const u8 in[4] = {9, 8, 7, 6};
    u8 out[4] = {};
    EXPECT_TRUE(phys_write(virt_to_phys(live) + 60, in, 4));
    EXPECT_TRUE(phys_read(virt_to_phys(live) + 60, out, 4));
    EXPECT_EQ(0, memcmp(in, out, 4));
    kfree(live);

    auto device_writes_freed_buffer = [] {
        void* buf = kmalloc(64, GFP_KERNEL);
        phys_addr_t pa = virt_to_phys(buf);
        kfree(buf);
        const u8 pkt[4] = {1, 2, 3, 4};
        phys_write(pa + 8, pkt, sizeof pkt);
    };
    EXPECT_DEATH(device_writes_freed_buffer(),
                 "use-after-poison.*phys_write.*card memory: physical 0x[0-9a-f]+ is 8 bytes inside a freed kmalloc "
                 "object of 64 bytes");
}

// ASan describes a faulting address by looking through the global
// variables of every object it has seen: an unloaded module's must not be
// among them, or the report dies half-way ("nested bug") without the card
// memory line.  Modules loaded and unloaded first, then a fault: the whole
// report, headline to card memory line.
TEST_F(CheckedHeap, ReportIsWholeAfterModulesWereUnloaded) {
    auto unload_then_fault = [] {
        for (int round = 0; round < 3; round++)
            for (const char* m : {"fx_params", "fx_provider"}) {
                if (insmod(m) != 0 || rmmod(m) != 0) std::abort();
            }
        insmod("fx_heapbug", "bug=1 size=24");
    };
    EXPECT_DEATH(unload_then_fault(),
                 "ERROR: AddressSanitizer: use-after-poison on address 0x[0-9a-f]+.*"
                 "SUMMARY: AddressSanitizer: use-after-poison .*fx_heapbug.*Shadow byte legend.*"
                 "card memory: physical 0x[0-9a-f]+ is 0 bytes inside a freed kmalloc object of 24 bytes at "
                 "0x[0-9a-f]+ \\(freed by ");
}

class CheckedHeapModule : public ModEnv {};

// The same module, used soundly, loads in every build.
TEST_F(CheckedHeapModule, SoundUseLoads) {
    for (const char* params : {"size=24", "size=32", "size=4000"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(insmod("fx_heapbug", params), 0);
        EXPECT_EQ(rmmod("fx_heapbug"), 0);
    }
}

}  // namespace
