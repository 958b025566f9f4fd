// /dev/pellow: the hand-off descriptor, the hand-off buffer behind its
// mappings, and the buffer's lifetime across later mmaps and a removal of
// the FPGA while user space still maps it.
#include "fpga_env.h"
#include "inventory_check.h"
#include "kern/fault.h"
#include "kern/io.h"
#include "kern/printk.h"

namespace {
const std::vector<u8> kNoBuffer = {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88, 0x88, 0x88};

class FpgaPellow : public FpgaEnv {
protected:
    void SetUp() override {
        FpgaEnv::SetUp();
        ASSERT_TRUE(boot_card());
        guard_.restart();
        ASSERT_EQ(0, load());
        ASSERT_TRUE(vfs_exists("/dev/pellow"));
        fd_ = open_dev("/dev/pellow");
        ASSERT_GE(fd_, 3);
    }
    // read(fd, buf, count) into a user buffer filled with 0x5A; the result
    // and the buffer's first `span` bytes.
    long read_desc(size_t count, std::vector<u8>* out, unsigned span = 32) {
        uaddr_t ub = uspace_alloc(proc(), PAGE_SIZE);
        std::vector<u8> fill(span, 0x5A);
        uspace_poke(proc(), ub, fill.data(), span);
        long rc;
        {
            UserScope as(proc());
            rc = sys_read(fd_, ub, count);
        }
        out->assign(span, 0);
        uspace_peek(proc(), ub, out->data(), span);
        return rc;
    }
    u32 bus_now() {
        std::vector<u8> d;
        EXPECT_EQ(16, read_desc(16, &d));
        return be_word(d, 8);
    }
    // What a bus address reaches in card RAM.
    static std::vector<u8> ram_at_bus(u32 bus, unsigned n) {
        std::vector<u8> b(n);
        EXPECT_TRUE(phys_read(phys_addr_t(bus) - kTestDramOffset, b.data(), n));
        return b;
    }
    void finish() {
        drop_proc();
        EXPECT_EQ(0, unload());
        EXPECT_EQ("", unexpected_leftovers(guard_.leftovers()));
    }
    InventoryGuard guard_;
    int fd_ = -1;
};

TEST_F(FpgaPellow, ReadBeforeAnyMmapGivesTheEmptyDescriptor) {
    std::vector<u8> d;
    EXPECT_EQ(16, read_desc(16, &d));
    EXPECT_EQ(kNoBuffer, std::vector<u8>(d.begin(), d.begin() + 16));
    // A larger buffer still gets 16 bytes, and nothing past them.
    EXPECT_EQ(16, read_desc(4096, &d));
    EXPECT_EQ(kNoBuffer, std::vector<u8>(d.begin(), d.begin() + 16));
    EXPECT_EQ(std::vector<u8>(16, 0x5A), std::vector<u8>(d.begin() + 16, d.end()));
    // The offset does not move: a second read gives the same bytes.
    EXPECT_EQ(16, read_desc(16, &d));
    EXPECT_EQ(kNoBuffer, std::vector<u8>(d.begin(), d.begin() + 16));
    finish();
}

TEST_F(FpgaPellow, ShortReadFillsOnlyTheUserBuffer) {
    for (size_t count : {size_t(1), size_t(8), size_t(15)}) {
        SCOPED_TRACE(count);
        std::vector<u8> d;
        EXPECT_EQ(long(count), read_desc(count, &d));
        EXPECT_EQ(std::vector<u8>(kNoBuffer.begin(), kNoBuffer.begin() + long(count)),
                  std::vector<u8>(d.begin(), d.begin() + long(count)));
        EXPECT_EQ(std::vector<u8>(32 - count, 0x5A), std::vector<u8>(d.begin() + long(count), d.end()));
    }
    finish();
}

TEST_F(FpgaPellow, ReadIntoABadAddressFails) {
    UserScope as(proc());
    EXPECT_EQ(-EFAULT, sys_read(fd_, 0x10000000, 16));   // nothing mapped there
    EXPECT_TRUE(log_contains("handoff fpga copy_to_user failed"));
}

TEST_F(FpgaPellow, ThreePageMmapCarriesThreeBlocksWithTheBusAddress) {
    long m = map(fd_, 3 * PAGE_SIZE);
    ASSERT_GT(m, 0);
    u32 bus = bus_now();
    EXPECT_NE(bus, 0u);
    EXPECT_EQ(bus & 0xFFF, 0u);   // 4 KiB aligned
    EXPECT_EQ(desc(0xAAAAAAAA, bus, 0x88888888), peek(m, 16));
    EXPECT_EQ(desc(0x11111111, bus, 0x22222222), peek(m + 0x1000, 16));
    EXPECT_EQ(desc(0x33333333, bus, 0x44444444), peek(m + 0x2000, 16));
    // The rest of the buffer starts zeroed.
    EXPECT_EQ(std::vector<u8>(0x1000 - 16, 0), peek(m + 16, 0x1000 - 16));
    // The bus address is the buffer's physical address plus the DRAM
    // offset: the device sees what user space wrote through the mapping.
    EXPECT_EQ(desc(0x11111111, bus, 0x22222222), ram_at_bus(bus + 0x1000, 16));
    poke(m + 0x2100, {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ((std::vector<u8>{0xDE, 0xAD, 0xBE, 0xEF}), ram_at_bus(bus + 0x2100, 4));
    EXPECT_TRUE(dma_target_is_live(bus, 3 * PAGE_SIZE));
    EXPECT_EQ(0, unmap(m, 3 * PAGE_SIZE));
    finish();
}

TEST_F(FpgaPellow, OnePageMmapWritesOnlyBlockZero) {
    long m = map(fd_, PAGE_SIZE);
    ASSERT_GT(m, 0);
    u32 bus = bus_now();
    EXPECT_EQ(desc(0xAAAAAAAA, bus, 0x88888888), peek(m, 16));
    EXPECT_EQ(std::vector<u8>(PAGE_SIZE - 16, 0), peek(m + 16, PAGE_SIZE - 16));
    // Nothing was written past the page either (the allocation's slack).
    EXPECT_EQ(std::vector<u8>(16, 0), ram_at_bus(bus + 0x1000, 16));
    EXPECT_EQ(0, unmap(m, PAGE_SIZE));
    finish();
}

// Each mmap makes a new current buffer; one that a later mmap replaced
// goes once its last mapping does, and none is lost.
TEST_F(FpgaPellow, RepeatedMmapsReleaseReplacedBuffers) {
    long a = map(fd_, PAGE_SIZE);
    ASSERT_GT(a, 0);
    u32 bus_a = bus_now();
    long b = map(fd_, 2 * PAGE_SIZE);
    ASSERT_GT(b, 0);
    u32 bus_b = bus_now();
    EXPECT_NE(bus_a, bus_b);
    EXPECT_EQ(2, live_buffers());
    // The first mapping still reaches its own, live buffer.
    EXPECT_EQ(desc(0xAAAAAAAA, bus_a, 0x88888888), peek(a, 16));
    EXPECT_TRUE(dma_target_is_live(bus_a, PAGE_SIZE));
    EXPECT_EQ(0, unmap(a, PAGE_SIZE));
    EXPECT_EQ(1, live_buffers());
    EXPECT_FALSE(dma_target_is_live(bus_a, PAGE_SIZE));
    // The current buffer outlives its mapping, so the read still names it.
    EXPECT_EQ(0, unmap(b, 2 * PAGE_SIZE));
    EXPECT_EQ(1, live_buffers());
    EXPECT_EQ(bus_b, bus_now());
    // A later mmap replaces it at once when nothing maps it.
    for (int i = 0; i < 5; i++) {
        long c = map(fd_, PAGE_SIZE);
        ASSERT_GT(c, 0);
        EXPECT_EQ(0, unmap(c, PAGE_SIZE));
        EXPECT_EQ(1, live_buffers());
    }
    finish();
}

TEST_F(FpgaPellow, MmapFailures) {
    fault_inject("kmalloc", 1);
    EXPECT_EQ(-ENOMEM, map(fd_, PAGE_SIZE));
    EXPECT_TRUE(log_contains("FPGA_IOMEM: kmalloc(iomem) failed (fpga_iomem_devfops_mmap)"));
    EXPECT_TRUE(log_contains("FPGA_IOMEM: alloc fpga iomemory failed -12 (fpga_iomem_devfops_mmap)"));
    EXPECT_EQ(0, live_buffers());
    fault_reset();
    fault_inject("remap_pfn_range", 1);
    EXPECT_EQ(-EAGAIN, map(fd_, PAGE_SIZE));
    EXPECT_TRUE(log_contains("FPGA_IOMEM: fpga malloc remap_pfn_range error (fpga_iomem_devfops_mmap)"));
    // The buffer stays the current one; the read names it.
    EXPECT_EQ(1, live_buffers());
    EXPECT_NE(0u, bus_now());
    finish();
}

// The FPGA goes away (hot removal) while a process still maps the buffer:
// the device goes, the buffer stays until the mapping does.
TEST_F(FpgaPellow, RemovalWhileMappedKeepsTheBufferUntilUnmap) {
    long m = map(fd_, 2 * PAGE_SIZE);
    ASSERT_GT(m, 0);
    u32 bus = bus_now();
    pci_dev* d = iofpga_dev();
    ASSERT_NE(d, nullptr);
    pci_remove_bus_device(d);
    EXPECT_FALSE(vfs_exists("/dev/pellow"));
    EXPECT_FALSE(vfs_exists("/dev/cpldpcie"));
    EXPECT_TRUE(log_contains("FPGA_IOMEM: fpga_iomem_disable iomem destroyed"));
    // Still mapped: still live memory, and the mapping still reaches it.
    EXPECT_EQ(1, live_buffers());
    EXPECT_TRUE(dma_target_is_live(bus, 2 * PAGE_SIZE));
    poke(m + 0x1800, {1, 2, 3, 4});
    EXPECT_EQ((std::vector<u8>{1, 2, 3, 4}), ram_at_bus(bus + 0x1800, 4));
    // The device is gone for the open file too.
    std::vector<u8> dsc;
    EXPECT_EQ(-EIO, read_desc(16, &dsc));
    // The open file keeps the module.
    EXPECT_EQ(-EWOULDBLOCK, unload());
    EXPECT_EQ(0, unmap(m, 2 * PAGE_SIZE));
    EXPECT_EQ(0, live_buffers());
    EXPECT_FALSE(dma_target_is_live(bus, PAGE_SIZE));
    EXPECT_EQ(0, close_fd(fd_));
    EXPECT_EQ(0, unload());
}

// A process that dies with the buffer mapped gives the mapping back.
TEST_F(FpgaPellow, ProcessExitReleasesTheMapping) {
    long m = map(fd_, PAGE_SIZE);
    ASSERT_GT(m, 0);
    long n = map(fd_, PAGE_SIZE);
    ASSERT_GT(n, 0);
    EXPECT_EQ(2, live_buffers());
    drop_proc();
    EXPECT_EQ(1, live_buffers());   // the current one
    finish();
}

// A fork copies the mapping: the child's copy maps the same buffer and
// holds the module like the parent's, and its exit gives back only its own
// share.  The parent, who mapped again meanwhile (so the first buffer is
// retired), still reaches the first buffer, and nothing warns.
class FpgaPellowFork : public FpgaPellow {
protected:
    static void child_exits(task_struct* c) { uspace_destroy_task(c); }
};

TEST_F(FpgaPellowFork, ChildExitLeavesTheParentsBufferMapped) {
    long a = map(fd_, PAGE_SIZE);
    ASSERT_GT(a, 0);
    u32 bus_a = bus_now();
    const int uses = use_count("fx_iofpga");
    task_struct* child = fork_proc();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(uses + 1, use_count("fx_iofpga")) << "the child's mapping (the file is shared)";
    // The child sees the parent's buffer at the same address.
    std::vector<u8> seen(16);
    ASSERT_TRUE(uspace_peek(child, uaddr_t(a), seen.data(), 16));
    EXPECT_EQ(desc(0xAAAAAAAA, bus_a, 0x88888888), seen);
    long b = map(fd_, PAGE_SIZE);   // retires the first buffer
    ASSERT_GT(b, 0);
    u32 bus_b = bus_now();
    const int before_exit = use_count("fx_iofpga");
    child_exits(child);
    EXPECT_EQ(before_exit - 1, use_count("fx_iofpga"));
    EXPECT_EQ(2, live_buffers()) << "the parent still maps the first buffer";
    EXPECT_TRUE(dma_target_is_live(bus_a, PAGE_SIZE));
    poke(a + 0x40, {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ((std::vector<u8>{0xDE, 0xAD, 0xBE, 0xEF}), ram_at_bus(bus_a + 0x40, 4));
    // A later buffer is memory of its own, not the first one reused.
    long c = map(fd_, PAGE_SIZE);
    ASSERT_GT(c, 0);
    u32 bus_c = bus_now();
    EXPECT_NE(bus_c, bus_a);
    EXPECT_EQ(desc(0xAAAAAAAA, bus_a, 0x88888888), peek(a, 16));
    EXPECT_EQ((std::vector<u8>{0xDE, 0xAD, 0xBE, 0xEF}), peek(a + 0x40, 4));
    EXPECT_NE(bus_b, 0u);
    EXPECT_EQ(0, unmap(a, PAGE_SIZE));
    EXPECT_EQ(0, unmap(b, PAGE_SIZE));
    EXPECT_EQ(0, unmap(c, PAGE_SIZE));
    EXPECT_EQ(1, live_buffers());
    EXPECT_EQ(0, bug_count()) << log_text();
    finish();
}

// The child's copy outlives the parent's mapping and file: the buffer and
// the module stay until the child's exit, and the unload then works.
TEST_F(FpgaPellowFork, ChildsCopyHoldsTheBufferAndTheModule) {
    long a = map(fd_, 2 * PAGE_SIZE);
    ASSERT_GT(a, 0);
    u32 bus_a = bus_now();
    task_struct* child = fork_proc();
    ASSERT_NE(child, nullptr);
    long b = map(fd_, PAGE_SIZE);
    ASSERT_GT(b, 0);
    EXPECT_EQ(0, unmap(a, 2 * PAGE_SIZE));
    EXPECT_EQ(0, unmap(b, PAGE_SIZE));
    EXPECT_EQ(0, close_fd(fd_));
    drop_proc();
    EXPECT_EQ(2, live_buffers()) << "the child maps the first buffer, the second is current";
    EXPECT_TRUE(dma_target_is_live(bus_a, 2 * PAGE_SIZE));
    const u8 mark[4] = {1, 2, 3, 4};
    EXPECT_TRUE(uspace_poke(child, uaddr_t(a) + 0x1800, mark, 4));
    EXPECT_EQ((std::vector<u8>{1, 2, 3, 4}), ram_at_bus(bus_a + 0x1800, 4));
    EXPECT_EQ(-EWOULDBLOCK, unload()) << "the child's mapping holds the module";
    child_exits(child);
    EXPECT_EQ(1, live_buffers());
    EXPECT_FALSE(dma_target_is_live(bus_a, PAGE_SIZE));
    EXPECT_EQ(0, unload());
    EXPECT_EQ(0, bug_count()) << log_text();
    EXPECT_EQ("", unexpected_leftovers(guard_.leftovers()));
}
}  // namespace
