// /dev/cpldpcie: one poll per MSI, the no-op ioctl and the mapping of the
// FPGA's register window (the board CPLD behind BAR 0).
#include "fpga_env.h"
#include "kern/fault.h"
#include "kern/irq.h"
#include "kern/printk.h"

namespace {
// Drives /dev/cpldpcie from both ends: a user process polls it, calls ioctl and maps the window,
// while the endpoint and CPLD models raise MSIs and show what reached the registers. Each test
// starts on a freshly booted card with the module loaded and the device open in fd_. The process
// that owns fd_ is the one proc() creates on first use, so map, peek and poke all work in its
// address space. The boot has to come before the open, because boot_card drops that process.
class FpgaCpldpcie : public FpgaEnv {
protected:
    void SetUp() override {
        FpgaEnv::SetUp();
        ASSERT_TRUE(boot_card());
        ASSERT_EQ(0, load());
        fd_ = open_dev("/dev/cpldpcie");
        ASSERT_GE(fd_, 3);
    }
    int fd_ = -1;
};

TEST_F(FpgaCpldpcie, EachMsiIsReportedToOnePoll) {
    EXPECT_EQ(0, poll_now(fd_));
    PcieEndpoint* fpga = pcie_iofpga();
    ASSERT_NE(fpga, nullptr);
    std::string why;
    ASSERT_TRUE(fpga->raise_msi(&why)) << why;
    // The second MSI arrives before any poll and adds nothing: what is pending is a flag, not a
    // count, so one poll reports both and the next returns 0.
    ASSERT_TRUE(fpga->raise_msi(&why)) << why;
    EXPECT_EQ(short(POLLIN | POLLRDNORM), poll_now(fd_));
    EXPECT_EQ(0, poll_now(fd_));
    ASSERT_TRUE(fpga->raise_msi(&why)) << why;
    // 0x41 is POLLIN (0x01) plus POLLRDNORM (0x40), the same pair as above.
    EXPECT_EQ(short(0x41), poll_now(fd_));
    EXPECT_EQ(0, poll_now(fd_));
}

TEST_F(FpgaCpldpcie, TestMsiFileMakesOnePollReadable) {
    EXPECT_EQ("test msi interrupt\n", sysfs_read("reg_test_msi"));
    EXPECT_EQ(short(0x41), poll_now(fd_));
    EXPECT_EQ(0, poll_now(fd_));
}

TEST_F(FpgaCpldpcie, IoctlDoesNothingForAnyCommand) {
    UserScope as(proc());
    for (unsigned cmd : {0u, 1u, 0xC0047A01u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(cmd);
        log_clear();
        EXPECT_EQ(0, sys_ioctl(fd_, cmd, 0x1234));
        EXPECT_TRUE(log_contains("FPGA_PCIE(fpga0): ioctl completed (fpga_pcie_devfops_ioctl)"));
        EXPECT_EQ(0, sys_compat_ioctl(fd_, cmd, 0));
    }
    // No command may leave an event behind that a poll would take for an MSI.
    EXPECT_EQ(0, poll_now(fd_));
}

TEST_F(FpgaCpldpcie, MmapReachesTheCpldRegisters) {
    CpldModel* c = cpld();
    ASSERT_NE(c, nullptr);
    c->set_reg(0x80, 0x12345678);
    long m = map(fd_, kBar0Len);
    ASSERT_GT(m, 0);
    // The window shows a register most significant byte first, so 0x12345678 reads as 12 34 56 78;
    // the poke below relies on the same order.
    EXPECT_EQ((std::vector<u8>{0x12, 0x34, 0x56, 0x78}), peek(m + 0x80, 4));
    poke(m + 0x1010, {0xCA, 0xFE, 0x00, 0x01});
    EXPECT_EQ(0xCAFE0001u, c->reg(0x1010));
    EXPECT_EQ(0, unmap(m, kBar0Len));
    // A smaller window is fine too; the file offset is ignored.
    {
        UserScope as(proc());
        // If the offset of 5 counted, s + 0x80 would reach some other place than register 0x80.
        long s = sys_mmap(0, PAGE_SIZE, PROT_READ_K, MAP_SHARED_K, fd_, 5);
        ASSERT_GT(s, 0);
        EXPECT_EQ((std::vector<u8>{0x12, 0x34, 0x56, 0x78}), peek(s + 0x80, 4));
        EXPECT_EQ(0, sys_munmap(uaddr_t(s), PAGE_SIZE));
    }
}

// A forked child's copy of the window reaches the same registers; its exit
// leaves the parent's mapping and the module's use count as they were.
TEST_F(FpgaCpldpcie, ForkedMappingReachesTheRegistersAndGoesWithTheChild) {
    CpldModel* c = cpld();
    ASSERT_NE(c, nullptr);
    long m = map(fd_, PAGE_SIZE);
    ASSERT_GT(m, 0);
    // Taken after the mmap, so the count already includes the parent's own mapping.
    const int uses = use_count("fx_iofpga");
    task_struct* child = fork_proc();
    ASSERT_NE(child, nullptr);
    const u8 word[4] = {0x0B, 0xAD, 0xF0, 0x0D};
    ASSERT_TRUE(uspace_poke(child, uaddr_t(m) + 0x44, word, 4));
    EXPECT_EQ(0x0BADF00Du, c->reg(0x44));
    uspace_destroy_task(child);
    EXPECT_EQ(uses, use_count("fx_iofpga"));
    c->set_reg(0x80, 0x87654321);
    EXPECT_EQ((std::vector<u8>{0x87, 0x65, 0x43, 0x21}), peek(m + 0x80, 4));
    EXPECT_EQ(0, unmap(m, PAGE_SIZE));
    EXPECT_EQ(0, close_fd(fd_));
    EXPECT_EQ(0, unload());
    EXPECT_EQ(0, bug_count()) << log_text();
}

TEST_F(FpgaCpldpcie, MmapRefusals) {
    // One page over the window: 0x100000 + 0x1000 = 0x101000, the size the message reports.
    EXPECT_EQ(-ENODEV, map(fd_, kBar0Len + PAGE_SIZE));
    EXPECT_TRUE(log_contains(
        "FPGA_PCIE(fpga0): invalid size 0x00101000 expected 0x00100000 (fpga_pcie_devfops_mmap)"));
    fault_inject("remap_pfn_range", 1);
    EXPECT_EQ(-EAGAIN, map(fd_, PAGE_SIZE));
    EXPECT_TRUE(log_contains("FPGA_PCIE(fpga0): remap_pfn_range error (fpga_pcie_devfops_mmap)"));
}

// After the FPGA is gone an MSI handler call finds no device.
TEST_F(FpgaCpldpcie, MsiHandlerChecksItsDevice) {
    auto* handler = sym<irqreturn_t(int, void*)>("fpga_msi_interrupt");
    // The address of this driver variable serves as the handler's device argument; the calls below
    // vary it and the irq number one at a time.
    auto* rec = sym<void>("fpga_pci_dev");
    if (!handler) GTEST_SKIP() << "handler not exported";
    pci_dev* d = iofpga_dev();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(IRQ_NONE, handler(int(d->irq), nullptr));
    EXPECT_TRUE(log_contains("FPGA_PCIE: fpga device irq"));
    EXPECT_EQ(IRQ_NONE, handler(int(d->irq) + 1, rec));
    EXPECT_TRUE(log_contains("FPGA_PCIE: unexpected fpga irq"));
    EXPECT_EQ(0, poll_now(fd_));
    EXPECT_EQ(IRQ_HANDLED, handler(int(d->irq), rec));
    EXPECT_EQ(short(0x41), poll_now(fd_));
    pci_remove_bus_device(d);
    // d is not read again once the device is removed, so the irq is a plain 16, which the message
    // repeats.
    EXPECT_EQ(IRQ_NONE, handler(16, rec));
    EXPECT_TRUE(log_contains("FPGA_PCIE: fpga pdev irq 16 null device"));
}
}  // namespace
