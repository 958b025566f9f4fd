// /dev/cpld and the virtual devices: contexts, poll, mmap of the CPLD
// window; the USB activity callback, the exports and /proc/sys/cpld/debug.
#include "boardctl_env.h"
#include "kern/irq.h"
#include "kern/mm.h"
#include "kern/poll.h"
#include "kern/time.h"

namespace {

// Boots the card but does not load boardctl, so each test picks its own module parameters, or
// takes the IO FPGA away first. The helpers enter the manager task's context only for one call; a
// test that issues system calls directly opens its own UserScope.
class CpldDevices : public CpldEnv {
protected:
    void SetUp() override {
        CpldEnv::SetUp();
        ASSERT_TRUE(boot_card());
    }
    int open_dev(const char* path) {
        UserScope as(mgr());
        return sys_open(path, O_RDWR_K);
    }
    int close_fd(int fd) {
        UserScope as(mgr());
        return sys_close(fd);
    }
    // The timeout of 0 makes this a snapshot that never blocks. It returns the event bits and not
    // the count from sys_poll, so 0 means nothing was pending.
    short poll_now(int fd) {
        UserScope as(mgr());
        pollfd_k p{fd, short(POLLIN | POLLRDNORM), 0};
        sys_poll(&p, 1, 0);
        return p.revents;
    }
};

TEST_F(CpldDevices, CpldVirtualDevicesTakeOneOpenerEach) {
    ASSERT_EQ(0, load());
    struct Case { const char* path; const char* text; };
    // Each pass closes its descriptors before the next one starts, so the CC text expected for
    // cpld-apsd-cc comes from that device's own second open, not from a cpld-virtual-cc opener
    // left behind.
    for (const Case& c : {Case{"/dev/cpld-virtual-cc", "Virtual CC IRQ already used"},
                          Case{"/dev/cpld-virtual-fp", "Virtual FP IRQ already used"},
                          Case{"/dev/cpld-apsd-cc", "Virtual CC IRQ already used"}}) {
        SCOPED_TRACE(c.path);
        // Taken after the load, so the module's own allocations are in the baseline and only what
        // an open adds shows up as a difference.
        size_t live = kmalloc_live_count();
        int fd = open_dev(c.path);
        ASSERT_GE(fd, 3);
        clear_log();
        EXPECT_EQ(-ENOSPC, open_dev(c.path));
        EXPECT_TRUE(log_contains(c.text));
        EXPECT_EQ(live + 1, kmalloc_live_count());   // the refusal kept no context
        EXPECT_EQ(0, close_fd(fd));
        EXPECT_EQ(live, kmalloc_live_count());
        // Opening once more proves that the close gave up the single-opener claim as well as the
        // memory; a claim left set would give -ENOSPC here.
        int again = open_dev(c.path);
        EXPECT_GE(again, 3);
        EXPECT_EQ(0, close_fd(again));
    }
}

TEST_F(CpldDevices, CpldDevCpldHasAContextPerOpener) {
    ASSERT_EQ(0, load());
    size_t live = kmalloc_live_count();
    int fds[3];
    for (int& fd : fds) {
        fd = open_dev("/dev/cpld");
        ASSERT_GE(fd, 3);
    }
    EXPECT_EQ(live + 3, kmalloc_live_count());
    UserScope as(mgr());
    // The low bytes 0x7A and 0xE9 are type 122 and number 233, which has no subscriber; the
    // dispatcher answers 0, so this only shows that each descriptor is usable.
    for (int fd : fds) EXPECT_EQ(0, sys_ioctl(fd, 0x20007AE9, 0));
    for (int fd : fds) EXPECT_EQ(0, sys_close(fd));
    EXPECT_EQ(live, kmalloc_live_count());
}

TEST_F(CpldDevices, CpldPollsWithNothingPendingAreNotReadable) {
    ASSERT_EQ(0, load());
    for (const char* p : {"/dev/cpld", "/dev/cpld-virtual-cc", "/dev/cpld-virtual-fp", "/dev/cpld-apsd-cc"}) {
        SCOPED_TRACE(p);
        int fd = open_dev(p);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(0, poll_now(fd));
        close_fd(fd);
    }
}

// The virtual line (hardware 9) is registered for both virtual devices:
// one interrupt makes both openers readable once.
TEST_F(CpldDevices, CpldVirtualPollReportsEachInterruptOnce) {
    // Level 2 is needed for the poll's trace line checked below, since traces print only above 1.
    ASSERT_EQ(0, load("zenq_drv_log_level=2"));
    int cc = open_dev("/dev/cpld-virtual-cc");
    int fp = open_dev("/dev/cpld-virtual-fp");
    ASSERT_GE(cc, 3);
    ASSERT_GE(fp, 3);
    // Two pulses come before any poll, yet each opener reads ready once and then 0: interrupts are
    // merged per opener, not counted. The cc polls also leave fp's event in place, so one reader
    // cannot consume another's.
    irq_hw_pulse(9);
    irq_hw_pulse(9);
    clear_log();
    EXPECT_EQ(short(POLLIN | POLLRDNORM), poll_now(cc));
    EXPECT_TRUE(log_contains("cpld_virtual_fru_poll: Virtual FRU IRQ Event"));
    EXPECT_EQ(0, poll_now(cc));
    EXPECT_EQ(short(POLLIN | POLLRDNORM), poll_now(fp));
    EXPECT_EQ(0, poll_now(fp));
    // Closing while the line fires again leaves nothing behind.
    close_fd(cc);
    // With cc closed, the interrupt must reach the remaining opener alone. The fp event was
    // already used up above, so readiness here can only come from this pulse.
    irq_hw_pulse(9);
    EXPECT_EQ(short(POLLIN | POLLRDNORM), poll_now(fp));
    close_fd(fp);
    EXPECT_EQ(0, lockdep_reports());
}

TEST_F(CpldDevices, CpldMmapReachesTheCpldRegisters) {
    ASSERT_EQ(0, load());
    int fd = open_dev("/dev/cpld");
    ASSERT_GE(fd, 3);
    UserScope as(mgr());
    // Two pages are mapped so that, with 4 KiB pages, offset 0x1010 falls 0x10 bytes into the
    // second one, which checks that later pages are mapped at the right offset too.
    long m = sys_mmap(0, 2 * PAGE_SIZE, PROT_READ_K | PROT_WRITE_K, MAP_SHARED_K, fd, 0);
    ASSERT_GT(m, 0);
    const uaddr_t a = uaddr_t(m);
    // A store through the mapping lands in the register, big-endian.
    const u8 word[4] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_TRUE(uspace_poke(mgr(), a + 0x44, word, 4));
    EXPECT_EQ(0x12345678u, cpld()->reg(0x44));
    // The opposite direction: the model changes the register and the mapping must see it. The
    // first byte 0xCA and the last 0x0D are enough to fix the byte order.
    cpld()->set_reg(0x1010, 0xCAFEF00D);
    u8 got[4] = {};
    ASSERT_TRUE(uspace_peek(mgr(), a + 0x1010, got, 4));
    EXPECT_EQ(0xCA, got[0]);
    EXPECT_EQ(0x0D, got[3]);
    EXPECT_EQ(0, sys_munmap(a, 2 * PAGE_SIZE));
    EXPECT_EQ(0, sys_close(fd));
}

// A forked child's copy of the window reaches the registers; its exit
// leaves the parent's mapping and boardctl's use count as they were.
TEST_F(CpldDevices, CpldMmapForkedChildSharesTheWindow) {
    ASSERT_EQ(0, load());
    int fd = open_dev("/dev/cpld");
    ASSERT_GE(fd, 3);
    long m;
    task_struct* child;
    // Read after the open but before the mapping. The comparison after the child's exit, with the
    // parent's mapping still live, therefore allows no extra count from either the mmap or the
    // fork.
    const int uses = module_refcount(find_module("boardctl"));
    {
        UserScope as(mgr());
        m = sys_mmap(0, PAGE_SIZE, PROT_READ_K | PROT_WRITE_K, MAP_SHARED_K, fd, 0);
        ASSERT_GT(m, 0);
        // The fork has to happen inside the manager's scope, because the child is a copy of the
        // current task and must inherit its mapping at the same address.
        child = do_fork(0);
    }
    ASSERT_NE(nullptr, child);
    const uaddr_t a = uaddr_t(m);
    const u8 word[4] = {0x0B, 0xAD, 0xF0, 0x0D};
    ASSERT_TRUE(uspace_poke(child, a + 0x44, word, 4));
    EXPECT_EQ(0x0BADF00Du, cpld()->reg(0x44));
    uspace_destroy_task(child);
    EXPECT_EQ(uses, module_refcount(find_module("boardctl")));
    // A new value, different from the child's store, so the parent's read below shows a live
    // mapping and not leftover data.
    cpld()->set_reg(0x44, 0x01020304);
    u8 got[4] = {};
    ASSERT_TRUE(uspace_peek(mgr(), a + 0x44, got, 4));
    EXPECT_EQ(0x01, got[0]);
    EXPECT_EQ(0x04, got[3]);
    UserScope as(mgr());
    EXPECT_EQ(0, sys_munmap(a, PAGE_SIZE));
    EXPECT_EQ(0, sys_close(fd));
    EXPECT_EQ(0, bug_count()) << log_text();
}

TEST_F(CpldDevices, CpldMmapLongerThanTheBarIsRefused) {
    ASSERT_EQ(0, load());
    pci_dev* d = iofpga_dev();
    ASSERT_NE(nullptr, d);
    const unsigned long bar = (unsigned long)pci_resource_len(d, 0);
    int fd = open_dev("/dev/cpld");
    UserScope as(mgr());
    clear_log();
    EXPECT_EQ(-ENODEV, sys_mmap(0, bar + PAGE_SIZE, PROT_READ_K | PROT_WRITE_K, MAP_SHARED_K, fd, 0));
    EXPECT_TRUE(log_contains("CPLD_PCIE(cpld0): invalid size"));
    // Exactly the length of BAR 0 is accepted while one page more was refused, so the limit is
    // inclusive.
    long m = sys_mmap(0, bar, PROT_READ_K | PROT_WRITE_K, MAP_SHARED_K, fd, 0);
    EXPECT_GT(m, 0);
    // EXPECT_GT does not stop the test, and a failed mmap returns a negative error that must not
    // be unmapped as an address.
    if (m > 0) sys_munmap(uaddr_t(m), bar);
    sys_close(fd);
}

TEST_F(CpldDevices, CpldMmapWithoutTheIoFpgaIsRefused) {
    // Removed before the load, so the module comes up without the device. Opening /dev/cpld still
    // works; only the mapping, which needs the BAR, fails.
    pci_remove_bus_device(iofpga_dev());
    ASSERT_EQ(0, load());
    int fd = open_dev("/dev/cpld");
    ASSERT_GE(fd, 3);
    UserScope as(mgr());
    EXPECT_EQ(-ENODEV, sys_mmap(0, PAGE_SIZE, PROT_READ_K, MAP_SHARED_K, fd, 0));
    sys_close(fd);
}

TEST_F(CpldDevices, CpldUsbActivityLed) {
    ASSERT_EQ(0, load());
    ASSERT_NE(nullptr, zenq_usb_cbs[1]);
    cpld()->set_reg(0x20, 0xFFFFFF7F);   // bit 7 clear, bit 6 set
    zenq_usb_cbs[1](1, 3, 2);            // bus 2: ignored
    EXPECT_EQ(0xFFFFFF7Fu, cpld()->reg(0x20));
    // On bus 1, "on" sets bit 7 and clears bit 6: the low byte goes from 0x7F to 0xBF. The "off"
    // call below clears bit 7 and leaves bit 6 clear, giving 0x3F. The upper 24 bits must survive
    // both.
    zenq_usb_cbs[1](1, 3, 1);
    EXPECT_EQ(0xFFFFFFBFu, cpld()->reg(0x20));
    {
        // The "off" call comes with interrupts off.
        unsigned long flags;
        local_irq_save(flags);
        zenq_usb_cbs[1](0, 3, 1);
        local_irq_restore(flags);
    }
    EXPECT_EQ(0xFFFFFF3Fu, cpld()->reg(0x20));
    EXPECT_EQ(0, bug_count());
}

TEST_F(CpldDevices, CpldExportsDrivePacketReadyAndReadTheLink) {
    ASSERT_EQ(0, load());
    // The lookup carries no type, so these casts must be kept in step with the exported functions
    // by hand.
    auto rdy = reinterpret_cast<void (*)(int)>(ksym_lookup("cpld_pkt_rdy_ctrl"));
    auto link = reinterpret_cast<int (*)()>(ksym_lookup("cpld_read_link_status"));
    ASSERT_NE(nullptr, rdy);
    ASSERT_NE(nullptr, link);
    cpld()->set_reg(0x610, 0xA0);
    // The sense is inverted: 0 sets bit 0 (0xA0 becomes 0xA1) and any nonzero value, here 5,
    // clears it again. The other bits stay.
    rdy(0);
    EXPECT_EQ(0xA1u, cpld()->reg(0x610));
    rdy(5);
    EXPECT_EQ(0xA0u, cpld()->reg(0x610));
    // Only bit 10 counts, and it is reduced to 0 or 1: 0x400 alone gives 1, and every other bit
    // set gives 0.
    cpld()->set_reg(0x68, 0x400);
    EXPECT_EQ(1, link());
    cpld()->set_reg(0x68, ~0x400u);
    EXPECT_EQ(0, link());
}

TEST_F(CpldDevices, CpldDebugSysctl) {
    ASSERT_EQ(0, load());
    UserScope as(mgr());
    EXPECT_EQ("0\n", uspace_read_file("/proc/sys/cpld/debug"));
    // The 2 returned is the number of bytes written, digit and newline, not the level.
    EXPECT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "2\n"));
    EXPECT_EQ("2\n", uspace_read_file("/proc/sys/cpld/debug"));
    stat_k st;
    ASSERT_EQ(0, vfs_stat("/proc/sys/cpld/debug", &st));
    EXPECT_EQ(0644u, st.mode & 0777u);
    // The core's level is 2 now: its traces print.
    clear_log();
    int fd = sys_open("/dev/cpld", O_RDWR_K);
    uaddr_t b = uspace_alloc(mgr(), PAGE_SIZE);
    sys_ioctl(fd, 0x40047AD8, b);
    EXPECT_TRUE(log_contains("CPLD_IOCGRPIRQSTATUS"));
    sys_close(fd);
}

// Each unit prints by its own level: errors at 0 and above, information
// above 0, traces above 1.  The module parameter sets the board driver's
// level (the dispatcher and the switch's commands), /proc/sys/cpld/debug
// the CPLD core's (the table's queue commands) and nothing else.
TEST_F(CpldDevices, CpldLogLevelsPerUnit) {
    // Returns the first matching line with its "<n>" level prefix. An empty string means no match,
    // so the log is cleared before each step to keep older lines out.
    auto shown = [](const std::string& text) {
        for (const LogLine& l : log_lines())
            if (l.text.find(text) != std::string::npos) return l.shown();
        return std::string();
    };
    struct Case { int level; bool errors, info, traces; };
    for (const Case& c : {Case{-1, false, false, false}, {0, true, false, false}, {1, true, true, false},
                          {2, true, true, true}}) {
        SCOPED_TRACE(c.level);
        // The level is a module parameter, so every pass loads the module afresh and unloads it at
        // the end.
        ASSERT_EQ(0, load("zenq_drv_log_level=" + std::to_string(c.level)));
        int fd = open_dev("/dev/cpld");
        ASSERT_GE(fd, 3);
        UserScope as(mgr());
        clear_log();
        // Type byte 0x79 is 121, not the 122 this device accepts, hence -ENOTTY and an error-level
        // message.
        EXPECT_EQ(-ENOTTY, sys_ioctl(fd, 0x20007979, 0));
        const std::string err = shown("invalid ioctl type: type=121 number=121");
        EXPECT_EQ(c.errors, !err.empty());
        if (c.errors) {
            EXPECT_EQ(0u, err.rfind("<3>", 0)) << err;
            EXPECT_NE(std::string::npos, err.find("cpld_core_ioctl.cpp:cpld_ioctl (line ")) << err;
        }
        uspace_set_root(mgr(), false);
        clear_log();
        // The permission check fails before the null argument matters: the result is -EPERM.
        EXPECT_EQ(-EPERM, sys_ioctl(fd, 0x40047AD8, 0));
        EXPECT_EQ(c.info ? "<6>cpld_ioctl: cpld ioctl invalid permission" : "", shown("invalid permission"));
        uspace_set_root(mgr(), true);
        clear_log();
        EXPECT_EQ(0, sys_ioctl(fd, 0x20007AE9, 0));
        EXPECT_EQ(c.traces, !shown("cpld_ioctl: ioctl not found in subscribed list: type=122 number=233").empty());
        // The core's level is still 0: its queue command prints no trace.
        uaddr_t b = uspace_alloc(mgr(), PAGE_SIZE);
        clear_log();
        EXPECT_EQ(0, sys_ioctl(fd, 0x40047AD8, b));
        EXPECT_EQ("", shown("CPLD_IOCGRPIRQSTATUS"));
        sys_close(fd);
        ASSERT_EQ(0, unload());
    }

    // The sysctl sets the core's level only.
    ASSERT_EQ(0, load());
    int fd = open_dev("/dev/cpld");
    UserScope as(mgr());
    ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "2\n"));
    uaddr_t b = uspace_alloc(mgr(), PAGE_SIZE);
    clear_log();
    EXPECT_EQ(0, sys_ioctl(fd, 0x40047AD8, b));
    EXPECT_EQ("<6>cpld_ioctl_rp_irq_status: CPLD_IOCGRPIRQSTATUS", shown("CPLD_IOCGRPIRQSTATUS"));
    clear_log();
    // The core's level is 2 here, yet neither the dispatcher's trace nor the command's own may
    // appear, because both follow the module parameter.
    EXPECT_EQ(0, sys_ioctl(fd, 0x401B7ABB, b));   // a switch command: the board driver's level
    EXPECT_EQ("", shown("not found in subscribed list"));
    EXPECT_EQ("", shown("CPLD_IOCGPYXLLOCALINTERRUPTSTATUS"));
    sys_close(fd);
}

}  // namespace
