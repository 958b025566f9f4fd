// /dev/cpld's ioctl entry: the checks in their order and the route of every
// number of the command list, through the legacy entry and the compat entry
// alike.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>
#include "boardctl_env.h"

namespace {

// Sends command words to the driver's ioctl entry and works out from the return code, the log and
// the CPLD model's access log which check or handler answered. The parameterised tests run once
// per entry, with ioc() choosing the system call, while two plain tests at the end compare the
// entries directly and test their locking. Three tables of commands feed both the route walk and
// that comparison. Many refusals share one error code, so the logs are cleared before a call and
// the text found afterwards tells them apart.
constexpr u32 kTop = TASK_SIZE;   // first address outside the caller's space

enum class Entry { legacy, compat };

// The parameter selects the entry, and start_traced() supplies the open descriptor and a user
// buffer. The tests depend on traces being printed, since the trace text is how they recognise a
// route.
class CpldIoctl : public CpldEnv, public ::testing::WithParamInterface<Entry> {
protected:
    void SetUp() override {
        CpldEnv::SetUp();
        start_traced(BoardVariant::spire, &fd_, &buf_);
    }
    // The argument is passed on untouched, because some commands take it as a user address and
    // others as a plain value.
    long ioc(u32 cmd, kulong arg) {
        UserScope as(mgr());
        return GetParam() == Entry::legacy ? sys_ioctl(fd_, cmd, arg) : sys_compat_ioctl(fd_, cmd, arg);
    }
    int fd_ = -1;
    uaddr_t buf_ = 0;
};

// The lambda gives the two runs readable names, so a failure shows at once which entry it came
// from.
INSTANTIATE_TEST_SUITE_P(Cpld, CpldIoctl, ::testing::Values(Entry::legacy, Entry::compat),
                         [](const auto& i) { return i.param == Entry::legacy ? "legacy" : "compat"; });

TEST_P(CpldIoctl, CpldIoctlTypeAndNumberAreCheckedFirst) {
    clear_log();
    // The low two bytes are the type and the number: 0x79 and 0x79 are the 121 and 121 of the
    // message. All three commands in this test return -ENOTTY, so only the log shows which check
    // refused them.
    EXPECT_EQ(-ENOTTY, ioc(0x20007979, 0));
    EXPECT_TRUE(log_contains("invalid ioctl type: type=121 number=121"));
    clear_log();
    EXPECT_EQ(-ENOTTY, ioc(0x20007A6C, 0));
    EXPECT_TRUE(log_contains("invalid ioctl number: type=122 number=108"));
    clear_log();
    // 0x6C (108) is just below the accepted numbers and 0x6D (109) is inside them, so this one
    // passes the range check and fails later for want of a handler.
    EXPECT_EQ(-ENOTTY, ioc(0x20007A6D, 0));
    EXPECT_FALSE(log_contains("invalid ioctl number"));
    EXPECT_TRUE(log_contains("ioctl not implemented: type=122 number=109"));
}

TEST_P(CpldIoctl, CpldIoctlWithoutSysAdminEverythingIsRefused) {
    uspace_set_root(mgr(), false);
    // The list mixes working commands, a withdrawn one, one that does nothing and numbers without
    // a handler. The same -EPERM for all of them shows that permission is decided before the
    // command is looked up.
    for (u32 cmd : {0x40047A82u, 0x40117AC0u, 0x20007AE9u, 0x20007AF0u, 0x40047AD8u, 0x20007A6Du}) {
        SCOPED_TRACE(cmd);
        clear_log();
        EXPECT_EQ(-EPERM, ioc(cmd, buf_));
        EXPECT_TRUE(log_contains("cpld ioctl invalid permission"));
    }
    // The type and number checks come before the permission.
    EXPECT_EQ(-ENOTTY, ioc(0x20007979, 0));
    EXPECT_EQ(-ENOTTY, ioc(0x20007A6C, 0));
    // And the permission before the address.
    EXPECT_EQ(-EPERM, ioc(0x40047A82, kTop));
}

TEST_P(CpldIoctl, CpldIoctlAddressRangesFollowTheEncodedSize) {
    clear_log();
    // The encoded size is 4, so a buffer at kTop - 3 has its last byte at kTop, one too far. At
    // kTop - 4 the last byte is kTop - 1, which still fits.
    EXPECT_EQ(-EFAULT, ioc(0x40047A82, kTop - 3));
    EXPECT_TRUE(log_contains("address not writeable"));
    clear_log();
    // Earlier accesses may already be in the model's log, so the test compares counts and does not
    // expect an empty list.
    const size_t reads = cpld()->log_in(0x004, 4).size();
    // The return code is ignored because the copy to this address may still fail. What matters is
    // that the range check let the command through to its handler.
    ioc(0x40047A82, kTop - 4);
    EXPECT_FALSE(log_contains("address not writeable"));
    EXPECT_EQ(reads + 1, cpld()->log_in(0x004, 4).size()) << "the handler read the reset reason";

    // A value command with the write direction: the value passes the test too.
    clear_log();
    // The same boundary with size 8: kTop - 7 ends at kTop and is refused, kTop - 8 ends at kTop -
    // 1 and passes.
    EXPECT_EQ(-EFAULT, ioc(0x80087A84, kTop - 7));
    EXPECT_TRUE(log_contains("address not readable"));
    clear_log();
    ioc(0x80087A84, kTop - 8);
    EXPECT_FALSE(log_contains("address not readable"));
    EXPECT_TRUE(log_contains("CPLD_IOCSCPMAGICCOOKIE"));

    // Both directions: the read test first, then the write test.
    clear_log();
    // The direction is named from the caller's side. A read command has the driver write to the
    // buffer, so its failure is reported as "not writeable", and that message alone shows that the
    // first failing test ends the checks.
    EXPECT_EQ(-EFAULT, ioc(0xC0047AF0, kTop - 3));
    EXPECT_TRUE(log_contains("address not writeable"));
    EXPECT_FALSE(log_contains("address not readable"));
    clear_log();
    // With a good buffer the same command passes both tests and gets as far as the dispatcher,
    // which has no handler for number 240 (0xF0).
    EXPECT_EQ(-ENOTTY, ioc(0xC0047AF0, buf_));
    EXPECT_TRUE(log_contains("ioctl not implemented: type=122 number=240"));
    // Size 0 checks the address alone.
    EXPECT_EQ(-EFAULT, ioc(0x40007AF0, kTop));
    EXPECT_EQ(-ENOTTY, ioc(0x40007AF0, kTop - 1));
}

// Every number of the command list reaches its route: T the table, S the
// switch (after the "not found in subscribed list" trace).  `name` is what
// the handler's line shows: the command's trace name, or the handler's name
// for a command without one; nullptr for a command that prints no trace.
// `reg`, where given, is the CPLD register the handler reads first (the
// timing and GPS table entries, which print nothing).
struct Route {
    // The whole command word is kept, because the number alone is ambiguous: 0x40047A91 and
    // 0x20007A91 differ only in direction and size, yet take different routes.
    u32 cmd;
    char route;
    const char* name;
    // Zero means that no register is checked, so an entry cannot name register 0 here.
    u32 reg = 0;
};
// A command added here or moved to the other route also changes the totals that the route walk
// expects.
const Route kRoutes[] = {
    // Interrupt event queue
    {0x40047AD8, 'T', "CPLD_IOCGRPIRQSTATUS"},
    {0x401B7ABB, 'S', "CPLD_IOCGPYXLLOCALINTERRUPTSTATUS"},
    {0x20007ABC, 'S', "CPLD_IOCTPYXLLOCALINTERRUPTCLEAR"},
    {0x40117A7A, 'S', "CPLD_IOCGPYXLCHASSISINTERRUPTSTATUS"},
    {0x20007A7B, 'S', "CPLD_IOCTPYXLCHASSISINTERRUPTCLEAR"},
    {0x20007A7D, 'S', "CPLD_IOCTPYXLCHASSISINTERRUPTENABLE"},
    {0x40137AC5, 'T', "CPLD_IOCGRPCARDINTERRUPTSTATUS"},
    {0x20007AC6, 'S', "CPLD_IOCTRPCARDINTERRUPTCLEAR"},
    {0x40117ACA, 'T', "CPLD_IOCGRPDUPLEXAINTERRUPTSTATUS"},
    {0x20007ACB, 'S', "CPLD_IOCTRPDUPLEXAINTERRUPTCLEAR"},
    // Card identity, CP records, boot-ROM select
    {0x40147A81, 'S', nullptr},
    {0x40047A82, 'T', nullptr},
    {0x40087A83, 'T', nullptr},
    {0x80087A84, 'S', "cpld_ioctl_pyxl_cp_board_reset"},
    {0x40057A85, 'T', nullptr},
    {0x40087A8B, 'T', "CPLD_IOCGCPCONTROL"},
    {0x20007A8C, 'T', "CPLD_IOCTCPCONTROLENABLE"},
    {0x20007A8D, 'T', "CPLD_IOCTCPCONTROLDISABLE"},
    {0x80047AA2, 'S', "CPLD_IOCTCPBOOTROMSEL"},
    {0x40047AB1, 'S', "cpld_ioctl_cp_bootrom_sel_status"},
    // LED, alarm and debug
    {0x40037A8E, 'T', "CPLD_IOCGCPLESTATUS"},
    {0x20007A8F, 'T', "CPLD_IOCTCPFRONTLEDSET"},
    {0x20007A90, 'T', "CPLD_IOCTCPDEBUGLEDSET"},
    {0x20007A91, 'T', "cpld_core_ioctl_power_led_set"},
    {0x40027A95, 'T', "CPLD_IOCGCPDEBUGSTATUS"},
    {0x20007A96, 'T', "CPLD_IOCTCPDEBUGOUTSET"},
    {0x40067AB7, 'S', "CPLD_IOCGRPLEDSTATUS"},
    {0x20007AB7, 'S', "CPLD_IOCTPYXLLEDONG"},
    {0x20007AB8, 'S', "CPLD_IOCTRPLEDON"},
    {0x20007AB9, 'S', "CPLD_IOCTRPLEDONY"},
    {0x20007ABA, 'S', "CPLD_IOCTRPLEDOFF"},
    {0x20007ABB, 'S', "CPLD_IOCTPYXLLEDONB"},
    {0x40067AD4, 'T', "CPLD_IOCGRPALARMCONTROLSTATUS"},
    {0x20007AD5, 'T', "CPLD_IOCTRPALARMCONTROLENABLE"},
    {0x20007AD6, 'T', "CPLD_IOCTRPALARMCONTROLDISABLE"},
    {0x40057A75, 'S', "CPLD_IOCGRPPYXLEXTALMSTATUS"},
    // Redundancy state and link
    {0x40127A76, 'S', "CPLD_IOCGPYXLDUPLEXAINTERRUPTSTATUS"},
    {0x20007A77, 'S', "CPLD_IOCTRPDUPLEXABPLOCK2STATE"},
    {0x80017A97, 'T', "CPLD_IOCTRPDUPLEXALNKSTSET"},
    {0x400A7A9D, 'S', "CPLD_IOCGPYXLDUPLEXAI2CSLAVESTATUS"},
    {0x20007ACF, 'T', "CPLD_IOCTRPDUPLEXASTATE"},
    {0x20007AD0, 'T', "CPLD_IOCTRPDUPLEXABPLOCKSTATE"},
    {0x20007AD9, 'T', "CPLD_IOCTRPHASWITCHOVER"},
    // Interrupt masks, CP interrupts, interface-module interrupt detect
    {0x400F7A7C, 'S', "CPLD_IOCGPYXLCHASSISINTERRUPTMASKSTATUS"},
    {0x20007A7E, 'S', "CPLD_IOCTPYXLCHASSISINTERRUPTDISABLE"},
    {0x40197ABD, 'S', "CPLD_IOCGPYXLLOCALINTERRUPTMASKSTATUS"},
    {0x20007ABE, 'S', "CPLD_IOCTPYXLLOCALINTERRUPTENABLE"},
    {0x20007ABF, 'S', "CPLD_IOCTPYXLLOCALINTERRUPTDISABLE"},
    {0x40037AC7, 'T', "CPLD_IOCGRPCARDINTERRUPTMASKSTATUS"},
    {0x20007AC8, 'S', "CPLD_IOCTRPCARDINTERRUPTENABLE"},
    {0x20007AC9, 'S', "CPLD_IOCTRPCARDINTERRUPTDISABLE"},
    {0x40057ACC, 'S', "CPLD_IOCGRPDUPLEXAINTERRUPTMASKSTATUS"},
    {0x20007ACD, 'S', "CPLD_IOCTRPDUPLEXAINTERRUPTENABLE"},
    {0x20007ACE, 'S', "CPLD_IOCTRPDUPLEXAINTERRUPTDISABLE"},
    {0x20007AE8, 'S', "CPLD_IOCGCPINTERRUPTSTATUS_CC"},
    {0x20007AEA, 'S', "CPLD_IOCTCPINTERRUPTENABLE_CC"},
    {0x20007AEB, 'S', "CPLD_IOCGCPINTERRUPTSTATUS_FP"},
    {0x20007AED, 'S', "CPLD_IOCTCPINTERRUPTENABLE_FP"},
    {0x40047AFA, 'S', "CPLD_IOCTCCGPIOINTSTATUS"},
    {0x80047AF9, 'S', "CPLD_IOCTCCGPIOINTENABLE"},
    {0x80047AFB, 'S', "CPLD_IOCTCCGPIOINTCLEAR"},
    {0x40047ADD, 'S', "CPLD_IOCGPYXL3CCGPIOINTSTATUS"},
    {0x80047AE0, 'S', "cpld_ioctl_pyxl3_im_int_detect_enable"},
    {0x80047AFE, 'S', "CPLD_IOCTPYXL3CCGPIOINTCLEAR"},
    {0x40097AE2, 'S', "CPLD_IOCGCCTURV_STATE"},
    // Board control registers
    {0x20007A86, 'S', "CPLD_IOCTPYXLCONTROL0ENABLE"},
    {0x40047A87, 'S', "CPLD_IOCGPYXLCONTROL0STATUS"},
    {0x20007A98, 'S', "CPLD_IOCTPYXLCONTROL0DISABLE"},
    {0x20007A8A, 'S', "CPLD_IOCTPYXLCONTROL2ENABLE"},
    {0x40047A91, 'S', "CPLD_IOCGPYXLCONTROL2STATUS"},
    {0x20007AA5, 'S', "CPLD_IOCTPYXLCONTROL2DISABLE"},
    {0x20007A88, 'S', "CPLD_IOCTPYXLCONTROL3ENABLE"},
    {0x40047A89, 'S', "CPLD_IOCGPYXLCONTROL3STATUS"},
    {0x20007A9A, 'S', "CPLD_IOCTPYXLCONTROL3DISABLE"},
    {0x400B7AD1, 'S', "CPLD_IOCGPYXLCHASSISCONTROLSTATUS"},
    {0x20007AD2, 'S', "CPLD_IOCTPYXLCHASSISCONTROLENABLE"},
    {0x20007AD3, 'S', "CPLD_IOCTPYXLCHASSISCONTROLDISABLE"},
    {0x400B7ADE, 'S', "cpld_ioctl_pyxl3_chassis_control_status"},
    {0x20007ADF, 'S', "CPLD_IOCTPYXL3CHASSISCONTROLENABLE"},
    {0x20007AE1, 'S', "CPLD_IOCTPYXL3CHASSISCONTROLDISABLE"},
    {0x40157AB4, 'S', "CPLD_IOCGPYXLRESETSTATUS"},
    {0x20007AB5, 'S', "CPLD_IOCTPYXLRESETENABLE"},
    {0x20007AB6, 'S', "CPLD_IOCTPYXLRESETDISABLE"},
    {0x400F7AA6, 'S', "CPLD_IOCGPYXLFPRESETSTATUS"},
    {0x20007AA7, 'S', "CPLD_IOCTPYXLFPRESETENABLE"},
    {0x20007AA8, 'S', "CPLD_IOCTPYXLFPRESETDISABLE"},
    {0x80047A92, 'S', "CPLD_IOCTFPCPRESETCONTROL"},
    {0x40047A93, 'S', "CPLD_IOCGFPCPRESETCONTROLSTATUS"},
    {0x20007AFC, 'S', "CPLD_IOCTCCCPCONTROLENABLE"},
    {0x20007AFD, 'S', "CPLD_IOCTCCCPCONTROLDISABLE"},
    {0x40097AE3, 'S', "CPLD_IOCGPYXLHANDFPGACONTROLSTATUS"},
    {0x20007AE4, 'S', "CPLD_IOCTPYXLHANDFPGACONTROLENABLE"},
    {0x20007AE5, 'S', "CPLD_IOCTPYXLHANDFPGACONTROLDISABLE"},
    {0x40067A9E, 'S', "CPLD_IOCGPYXLRAVELJTAGSTATUS"},
    {0x20007A9F, 'S', "cpld_ioctl_pyxl_raveljtag_control_enable"},
    {0x20007AA0, 'S', "cpld_ioctl_pyxl_raveljtag_control_disable"},
    {0x40147AAC, 'S', "CPLD_IOCTPYXLHOTPLUGPCISTATUS"},
    {0x20007AAA, 'S', "CPLD_IOCTPYXLHOTPLUGPCIENABLE"},
    {0x20007AAB, 'S', "cpld_ioctl_pyxl_pci_hotplug_control_disable"},
    // Timing, clock and GPS
    {0x40047A9B, 'S', "CPLD_IOCGIMNWCLKSTATUS"},
    {0x800C7A9C, 'S', "CPLD_IOCTSETIMNWCLKSRC"},
    {0x20007AD7, 'T', nullptr, 0x1010},
    {0x80047AB4, 'T', nullptr, 0x014},
    {0x80047ADA, 'T', nullptr, 0x1688},
    {0x80047ADB, 'T', nullptr, 0x058},
    {0x40047ADC, 'T', nullptr, 0x1688},
};
// These are refused silently, unlike other numbers without a handler, which log "ioctl not
// implemented". Some share their low byte with a live command, as 0x40027AD7 does with 0x20007AD7.
constexpr u32 kWithdrawn[] = {0x40117AC0, 0x20007AC1, 0x400F7AC2, 0x20007AC3, 0x20007AC4,
                              0x40027AD7, 0x40027ADA, 0x20007ADB, 0x20007ADC};
// These two succeed without printing an error or writing a register.
constexpr u32 kNoOps[] = {0x20007AE9, 0x20007AEC};

TEST_P(CpldIoctl, CpldIoctlEveryNumberReachesItsRoute) {
    int table = 0, sw = 0;
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(testing::Message() << std::hex << r.cmd);
        clear_log();
        cpld()->clear_log();
        // The result is not checked, since a handler may reject a buffer address given as its
        // value. The address is still inside the caller's space, so the range check does not stop
        // the command before its route.
        ioc(r.cmd, buf_);
        if (r.name) {
            EXPECT_TRUE(log_contains(r.name));
        }
        // Entries without a trace are recognised by their register access, which is why the
        // model's log is cleared for each command as well.
        if (r.reg) {
            EXPECT_FALSE(cpld()->log_in(r.reg, 4).empty());
        }
        EXPECT_FALSE(log_contains("ioctl not implemented"));
        const bool via_switch = log_contains("ioctl not found in subscribed list");
        // The dispatcher prints this trace when the table has no match, so its absence means that
        // the table answered.
        EXPECT_EQ(r.route == 'S', via_switch);
        (r.route == 'T' ? table : sw)++;
    }
    // The totals catch an entry that is lost from the list or changes its letter.
    EXPECT_EQ(28, table);
    EXPECT_EQ(78, sw);

    for (u32 cmd : kWithdrawn) {
        SCOPED_TRACE(cmd);
        clear_log();
        EXPECT_EQ(-ENOTTY, ioc(cmd, buf_));
        // Error lines carry their source position as "(line N", so this text stands for any error
        // message, whatever its wording.
        EXPECT_FALSE(log_contains("(line "));   // no message of its own
    }
    for (u32 cmd : kNoOps) {
        SCOPED_TRACE(cmd);
        // The range spans the whole 1 MiB register window. The count is taken just before the
        // call, so a single write anywhere in it would show.
        const size_t writes = cpld()->writes_in(0, 0x100000).size();
        clear_log();
        EXPECT_EQ(0, ioc(cmd, buf_));
        EXPECT_FALSE(log_contains("(line "));
        EXPECT_EQ(writes, cpld()->writes_in(0, 0x100000).size());
    }
}

// Numbers that share a low byte with a table entry go to the switch.
TEST_P(CpldIoctl, CpldIoctlSlotsAnswerOnlyTheirOwnNumber) {
    struct Case { u32 cmd; const char* reached; const char* not_reached; };
    // Each command differs from a table command only above the low byte, for example 0x40047A8C
    // against 0x20007A8C. A lookup by number alone would run the wrong handler, so the whole word
    // has to match.
    const Case cases[] = {
        {0x40047A91, "CPLD_IOCGPYXLCONTROL2STATUS", "cpld_core_ioctl_power_led_set"},
        {0x40157AB4, "CPLD_IOCGPYXLRESETSTATUS", "cpld_ioctl_pyxl_gps_led_ctrl"},
        {0x40047A8C, "ioctl not implemented: type=122 number=140", "CPLD_IOCTCPCONTROLENABLE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reached);
        clear_log();
        ioc(c.cmd, buf_);
        EXPECT_TRUE(log_contains(c.reached));
        EXPECT_FALSE(log_contains(c.not_reached));
    }
    EXPECT_EQ(-ENOTTY, ioc(0x40047A8C, buf_));
    // The timing entry prints nothing of its own: its register shows it ran.
    clear_log();
    cpld()->clear_log();
    // This is the table's own command for low byte 0xD7, run first to show that its handler
    // touches register 0x1010.
    EXPECT_EQ(0, ioc(0x20007AD7, 0));
    EXPECT_FALSE(log_contains("ioctl not found in subscribed list"));
    EXPECT_FALSE(cpld()->log_in(0x1010, 4).empty());
    cpld()->clear_log();
    // The same low byte with another direction and size must not reach that handler, so the model
    // may record no access at all.
    EXPECT_EQ(-ENOTTY, ioc(0x40027AD7, buf_));
    EXPECT_TRUE(cpld()->log().empty());
}

// The two entries give the same answer for every command.
TEST_F(CpldEnv, CpldIoctlCompatAnswersAsTheLegacyEntry) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    UserScope as(mgr());
    int fd = sys_open("/dev/cpld", O_RDWR_K);
    ASSERT_GE(fd, 3);
    uaddr_t buf = uspace_alloc(mgr(), PAGE_SIZE);
    // The list starts with words that fail at different checks, so the comparison covers refusals
    // as well as the routes added below.
    std::vector<u32> cmds = {0x20007979, 0x20007A6C, 0x20007A6D, 0xC0047AF0, 0x40047AD8, 0x40137AC5};
    for (const Route& r : kRoutes) cmds.push_back(r.cmd);
    for (u32 c : kWithdrawn) cmds.push_back(c);
    for (u32 c : kNoOps) cmds.push_back(c);
    for (u32 cmd : cmds) {
        SCOPED_TRACE(cmd);
        // The three arguments are a good buffer, an address where sizes above 2 cross kTop, and
        // zero. Value commands simply take them as three different values.
        for (kulong arg : {kulong(buf), kulong(kTop - 2), kulong(0)}) {
            std::vector<u8> a(64), b(64);
            // The compat call runs on the state the legacy call left behind, so equal answers also
            // depend on the first call not changing the second one's result.
            long legacy = sys_ioctl(fd, cmd, arg);
            // The buffer is copied out after each call, before the next can overwrite it. The 64
            // bytes cover the largest size encoded in the list, 0x1B (27).
            uspace_peek(mgr(), buf, a.data(), a.size());
            long compat = sys_compat_ioctl(fd, cmd, arg);
            uspace_peek(mgr(), buf, b.data(), b.size());
            EXPECT_EQ(legacy, compat);
            EXPECT_EQ(a, b);
        }
    }
    EXPECT_EQ(0, lockdep_reports());
}

// The address a host thread sleeps on in a futex wait now, read from
// /proc; 0 while it runs or sleeps in another way.
unsigned long futex_wait_address(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    std::string addr;
    if (tid <= 0 || !(f >> nr >> addr) || nr != SYS_futex) return 0;
    return std::stoul(addr, nullptr, 16);
}

// The compat entry runs one command at a time with the legacy one: it
// waits while the big kernel lock is held elsewhere.
TEST_F(CpldEnv, CpldIoctlCompatEntryIsSerialisedWithTheLegacyEntry) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    int fd;
    {
        UserScope as(mgr());
        fd = sys_open("/dev/cpld", O_RDWR_K);
    }
    ASSERT_GE(fd, 3);
    std::atomic<pid_t> probe_tid{0}, tid{0};
    std::atomic<bool> done{false};
    long rc = -1;
    lock_kernel();
    // A probe waits on the lock too, to show which futex word is the lock's.
    std::thread probe([&] {
        probe_tid = pid_t(syscall(SYS_gettid));
        lock_kernel();
        unlock_kernel();
    });
    std::thread t([&] {
        UserScope as(mgr());
        tid = pid_t(syscall(SYS_gettid));
        rc = sys_compat_ioctl(fd, 0x20007AE9, 0);
        done = true;
    });
    // Both wait on one futex word: the ioctl has reached the lock.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool waits = false;
    while (!done && std::chrono::steady_clock::now() < end) {
        unsigned long a = futex_wait_address(probe_tid);
        if ((waits = a != 0 && a == futex_wait_address(tid))) break;
        std::this_thread::yield();
    }
    EXPECT_TRUE(waits) << "the compat entry never waited for the lock";
    EXPECT_FALSE(done);
    unlock_kernel();
    t.join();
    probe.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(0, rc);
}

}  // namespace
