// /dev/watchdog on the cores' watchdog timers: start and stop on every CPU,
// the ioctls, the first expiry answered by the kernel, the TIMEHOG and the
// card reset after it, and the watchdog's shutdown on the way into the
// next kernel.
#include <cstring>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/booke_timer.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/printk.h"
#include "kern/ptrace.h"
#include "kern/reg_booke.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/time.h"

// Declared by hand, so the types must stay equal to those of the definitions. The tests install
// zenq_mchk as a hook; the two variables after it are what a TIMEHOG leaves behind: the registers
// of the exception, and the SPRG3 value of the CPU that called the hook.
extern int (*zenq_mchk)(pt_regs* regs, unsigned int reason);
extern pt_regs* zenq_booke_wdt_register_struct;
extern u32 zenq_booke_wdt_sprn_spr3;
void smp_kexec_cpu_down_wdt_disabled(int crash_shutdown, int secondary);

namespace {

// An ioctl number carries its argument's size: 0x40285700 holds 0x28, the 40 bytes read back for
// GETSUPPORT, and the others hold 4.
constexpr unsigned GETSUPPORT = 0x40285700, GETSTATUS = 0x40045701, GETBOOTSTATUS = 0x40045702,
                   SETOPTIONS = 0x40045704, KEEPALIVE = 0x40045705, SETTIMEOUT = 0xC0045706,
                   GETTIMEOUT = 0x40045707;
// Register numbers as the timer model takes them. The core goes in from bit 12 up, so core 2's TCR
// is 0x2154, and a bare number means core 0.
constexpr u64 TSR = 0x150, TCR = 0x154, SPRG3 = 0x113;
// Period 38 is selector 26; reset control 01 and the interrupt enable.
constexpr u32 tcr_running_38 = 0x980C0000;
constexpr u32 ms = 1000000 / 4000;   // jiffies are 4 ms: 250 per second

// zenq_mchk is a plain function pointer and carries no state, so what the hook saw is kept in
// statics. They outlive a test, which is why SetUp resets the call count and the CPU.
struct Hook {
    static inline int calls = 0;
    static inline unsigned reason = 0;
    static inline int cpu = -1;
    static int fn(pt_regs*, unsigned r) {
        calls++;
        reason = r;
        cpu = smp_processor_id();
        return 0;
    }
};

// The tests work through `t`, the timer model of the booted card, and `buf`, a page in the user
// process; both are set by boot_card, which has to run first. The helpers enter the user process
// for one system call each and hand back its raw result, a negative error number on failure.
class Watchdog : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        Hook::calls = 0;
        Hook::cpu = -1;
        zenq_mchk = nullptr;
    }
    void TearDown() override {
        // The hook goes before the card does, so nothing in the teardown can call into it.
        zenq_mchk = nullptr;
        CardFixture::TearDown();
    }
    void boot_card(const std::string& bootargs = "") {
        BootMonitorConfig cfg;
        if (!bootargs.empty()) cfg.bootargs += " " + bootargs;
        ASSERT_TRUE(boot(BoardVariant::spire, cfg));
        // The model belongs to the card, so the pointer is fetched anew at each boot; one from an
        // earlier boot is dead.
        t = card().model<BookeTimersModel>("coretimers");
        ASSERT_NE(t, nullptr);
        UserScope as(user());
        buf = uspace_alloc(user(), 4096);
    }
    int open_wdt() {
        UserScope as(user());
        return sys_open("/dev/watchdog", O_WRONLY_K);
    }
    int close_fd(int fd) {
        UserScope as(user());
        return sys_close(fd);
    }
    // Passes the argument through `buf` in big-endian order, the card's own, and reads the same
    // four bytes back whether or not the call succeeded. A command that writes nothing there
    // therefore leaves `in` in *out.
    long ioctl(int fd, unsigned cmd, u32 in = 0, u32* out = nullptr) {
        UserScope as(user());
        u8 b[4];
        be32_store(b, in);
        uspace_poke(user(), buf, b, 4);
        long rc = sys_ioctl(fd, cmd, buf);
        uspace_peek(user(), buf, b, 4);
        if (out) *out = be32_load(b);
        return rc;
    }
    long write_fd(int fd) {
        UserScope as(user());
        return sys_write(fd, buf, 1);
    }
    // A register the model does not know fails the test and reads as 0.
    u32 reg(int core, u64 spr) {
        u64 v = 0;
        EXPECT_TRUE(t->handle_get(u64(core) << 12 | spr, &v));
        return u32(v);
    }
    BookeTimersModel* t = nullptr;
    uaddr_t buf = 0;
};

TEST_F(Watchdog, OpenStartsEveryCoreAndCloseStopsThem) {
    boot_card();
    ASSERT_EQ(num_online_cpus(), 4);
    EXPECT_TRUE(log_contains("PowerPC Book-E Watchdog Timer Loaded"));
    for (int c = 0; c < 4; c++) EXPECT_EQ(reg(c, TCR), 0u) << "off at boot";
    // Pending status from before the open is cleared by the first ping.
    for (int c = 0; c < 4; c++) t->handle_set(u64(c) << 12 | TSR, 0xC0000000);
    clear_log();
    int fd = open_wdt();
    ASSERT_GE(fd, 3);
    for (int c = 0; c < 4; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(reg(c, TCR), tcr_running_38);
        EXPECT_EQ(reg(c, TSR), 0u);
    }
    EXPECT_EQ(log_count("PowerPC Watchdog driver wrote 0x980c0000 to SPRN_TCR register to set watchdog period of 38"), 4);
    EXPECT_EQ(log_count("PowerPC Watchdog starting at syspage time: "), 4);
    EXPECT_EQ(log_count("with time base bit set to 38"), 8);
    EXPECT_TRUE(log_contains("PowerPC Book-E Watchdog Timer Enabled (wdt_period=38)"));
    EXPECT_TRUE(log_contains("PowerPC Book-E Watchdog timer device opened at syspage time "));
    EXPECT_TRUE(log_contains("PowerPC Book-E Watchdog timer device opened at timebase time "));

    // Single open: refused, and nothing changes.
    clear_log();
    EXPECT_EQ(open_wdt(), -EBUSY);
    EXPECT_FALSE(log_contains("Timer Enabled"));
    // The two lines are the syspage one and the timebase one, both logged by the refused open.
    EXPECT_EQ(log_count("timer device opened at"), 2) << "the open is reported before it is refused";
    EXPECT_EQ(reg(0, TCR), tcr_running_38);

    EXPECT_EQ(close_fd(fd), 0);
    EXPECT_TRUE(log_contains("PowerPC Book-E Watchdog Timer Disabled"));
    // Only 0x18000000 is gone from 0x980C0000; the selector bits stay in place.
    for (int c = 0; c < 4; c++) EXPECT_EQ(reg(c, TCR), 0x800C0000u) << "interrupt and reset control off";
    // Stopped: the periods go by without an exception or a reset.
    vclock_advance(30 * 250);
    // 30 * 250 jiffies are 30 s, over thirty periods of 0.89 s, so a timer still running would
    // have shown itself.
    for (int c = 0; c < 4; c++) EXPECT_EQ(t->exceptions(c), 0);
    EXPECT_EQ(machine_stopped(), nullptr);
    // And it can be opened again, with the period it had.
    fd = open_wdt();
    ASSERT_GE(fd, 3);
    EXPECT_EQ(reg(2, TCR), tcr_running_38);
    EXPECT_EQ(close_fd(fd), 0);
}

TEST_F(Watchdog, TimeoutPicksThePeriodAtTheCardsTimeBase) {
    boot_card();
    ASSERT_EQ(ppc_tb_freq, 75000000u);
    int fd = open_wdt();
    ASSERT_GE(fd, 3);
    // Seconds of period p: 2^(64 - p) / 30000000, whole seconds.
    struct Case { u32 seconds; u32 period; u32 tcr; };
    // The period chosen is the shortest whose whole seconds reach the request. For 3 s, 2^26 ticks
    // give 2 and are too short, 2^27 give 4, so the period is 37 and the selector 64 - 37 = 27.
    // The TCR holds the selector in two pieces, its low two bits at bit 30 and the rest at bit 17:
    // 27 is 6 * 4 + 3, hence 3 << 30 | 6 << 17 = 0xC00C0000.
    const Case cases[] = {
        {1, 39, 0x18000000 | 0x400C0000},   // selector 25
        {2, 38, 0x18000000 | 0x800C0000},   // 2^26 ticks: 2 s
        {3, 37, 0x18000000 | 0xC00C0000},   // selector 27
        {10, 35, 0x18000000 | 0x400E0000},  // selector 29
        {60, 33, 0x18000000 | 0xC00E0000},  // selector 31
        {0xFFFFFFFF, 7, 0x18000000 | 0x401C0000},   // selector 57
    };
    u32 changes = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        clear_log();
        EXPECT_EQ(ioctl(fd, SETTIMEOUT, c.seconds), 0);
        u32 got = 0;
        EXPECT_EQ(ioctl(fd, GETTIMEOUT, 0, &got), 0);
        EXPECT_EQ(got, c.period) << "the period number, not seconds";
        for (int core = 0; core < 4; core++) EXPECT_EQ(reg(core, TCR), c.tcr);
        char line[120];
        snprintf(line, sizeof line, "PowerPC Book-E Watchdog time base bit set  to %u at syspage time ", c.period);
        EXPECT_TRUE(log_contains(line));
        snprintf(line, sizeof line, "PowerPC Book-E Watchdog time base bit set  to %u at timebase time ", c.period);
        EXPECT_TRUE(log_contains(line));
        changes++;
    }
    // Zero seconds has no period: refused, the period stays.
    EXPECT_EQ(ioctl(fd, SETTIMEOUT, 0), -EINVAL);
    u32 got = 0;
    EXPECT_EQ(ioctl(fd, GETTIMEOUT, 0, &got), 0);
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(reg(0, TCR), 0x18000000u | 0x401C0000);
    // The calls from here on bypass the ioctl helper, to pass an address other than `buf`. The
    // scope lasts to the end of the test, so the reopen runs as the user too.
    UserScope as(user());
    EXPECT_EQ(sys_ioctl(fd, SETTIMEOUT, 0xC0000000), -EFAULT);
    EXPECT_EQ(sys_ioctl(fd, GETTIMEOUT, 0xC0000000), -EFAULT);
    sys_close(fd);
    // The period outlives the close: the next open starts with it.
    fd = sys_open("/dev/watchdog", O_WRONLY_K);
    EXPECT_EQ(reg(1, TCR), 0x18000000u | 0x401C0000);
    sys_close(fd);
}

TEST_F(Watchdog, InformationAndPingIoctls) {
    boot_card();
    int fd = open_wdt();
    ASSERT_GE(fd, 3);
    {
        UserScope as(user());
        EXPECT_EQ(sys_ioctl(fd, GETSUPPORT, buf), 0);
        u8 info[40];
        uspace_peek(user(), buf, info, 40);
        // The bytes not listed are zero, so the comparison also demands that the 9 bytes after the
        // 23 of the name are zero.
        u8 want[40] = {0x00, 0x00, 0x80, 0x80, 0x80, 0x23, 0x00, 0x20};   // options, the cores' PVR
        std::memcpy(want + 8, "PowerPC Book-E Watchdog", 23);
        EXPECT_EQ(std::memcmp(info, want, 40), 0);
        // The address is 16 bytes below 0xC0000000, so a 40-byte copy starts in user space and
        // runs out of it.
        EXPECT_EQ(sys_ioctl(fd, GETSUPPORT, 0xBFFFFFF0), -EFAULT);
        EXPECT_EQ(sys_ioctl(fd, GETSTATUS, 0), -EFAULT);
        // A null argument is answered with -EINVAL here, unlike the -EFAULT of GETSTATUS above.
        EXPECT_EQ(sys_ioctl(fd, SETOPTIONS, 0), -EINVAL);
        EXPECT_EQ(sys_ioctl(fd, 0x40045703, buf), -ENOTTY);
        EXPECT_EQ(sys_lseek(fd, 0, 0), -ESPIPE);
    }
    u32 v = 0;
    EXPECT_EQ(ioctl(fd, GETSTATUS, 0, &v), 0);
    EXPECT_EQ(v, 0x8080u);
    // The answer is the call's own result, 0 or 1, and not a value in the buffer.
    EXPECT_EQ(ioctl(fd, GETBOOTSTATUS), 0);
    t->handle_set(TSR, 0x10000000);   // the last reset was the watchdog's
    EXPECT_EQ(ioctl(fd, GETBOOTSTATUS), 1);

    // Each ping clears the status on every core.
    auto status_set = [&] { for (int c = 0; c < 4; c++) t->handle_set(u64(c) << 12 | TSR, 0xC0000000); };
    auto all_clear = [&] {
        for (int c = 0; c < 4; c++)
            if (reg(c, TSR) & 0xC0000000) return false;
        return true;
    };
    // The bits are set again ahead of each command; otherwise all_clear would still hold from the
    // ping before and prove nothing.
    status_set();
    EXPECT_EQ(ioctl(fd, KEEPALIVE), 0);
    EXPECT_TRUE(all_clear());
    status_set();
    EXPECT_EQ(ioctl(fd, SETOPTIONS, 2), 0);
    EXPECT_TRUE(all_clear());
    status_set();
    EXPECT_EQ(ioctl(fd, SETOPTIONS, 1), -EINVAL);
    // The refused option left the bits set, and the write below relies on that to have something
    // to clear.
    EXPECT_FALSE(all_clear());
    EXPECT_EQ(write_fd(fd), 1);
    EXPECT_TRUE(all_clear());
    close_fd(fd);
}

TEST_F(Watchdog, FirstExpiryIsAnsweredAndAPingMakesTheNextOneFirstAgain) {
    boot_card();
    zenq_mchk = Hook::fn;
    int fd = open_wdt();
    clear_log();
    // Period 2^26 ticks (0.89 s): status, then the interrupt, within two.
    vclock_advance(1900 / 4);
    for (int c = 0; c < 4; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(t->exceptions(c), 1);
        EXPECT_EQ(reg(c, TSR) & 0xC0000000, 0u) << "self-pinged";
        EXPECT_EQ(reg(c, TCR), tcr_running_38);
    }
    EXPECT_EQ(log_count("PowerPC Book-E Watchdog is in unmonitored mode"), 4);
    EXPECT_EQ(log_count("PowerPC Book-E Watchdog exception at syspage time "), 4);
    EXPECT_EQ(log_count("PowerPC Book-E Watchdog TCR register value: 0x980c0000"), 4);
    EXPECT_EQ(log_count("PowerPC Book-E Watchdog time bit value set to 38"), 4);
    EXPECT_EQ(log_count("PowerPC Book-E Watchdog time bit value changed 4 time(s)"), 4);
    EXPECT_TRUE(log_contains("PowerPC Book-E Watchdog stroked 1 time(s) before exception"));
    EXPECT_FALSE(log_contains("TIMEHOG"));

    // A ping between two expiries: the second is a first expiry again.
    EXPECT_EQ(write_fd(fd), 1);
    clear_log();
    // This makes 3.8 s since the open, more than the 3.7 s that bring a TIMEHOG in the next test.
    // The write in between is what prevents one here.
    vclock_advance(1900 / 4);
    EXPECT_EQ(log_count("is in unmonitored mode"), 4);
    EXPECT_FALSE(log_contains("TIMEHOG"));
    EXPECT_EQ(Hook::calls, 0);

    // With a timeout set by the supervisor the watchdog is monitored.
    ioctl(fd, SETTIMEOUT, 2);
    write_fd(fd);
    clear_log();
    // 2 seconds select period 38 again, so the same 1.9 s still cover one expiry.
    vclock_advance(1900 / 4);
    EXPECT_EQ(log_count("PowerPC Book-E Watchdog is in monitored mode"), 4);
    close_fd(fd);
}

TEST_F(Watchdog, TimehogCallsTheHookOnceAndTheCardResets) {
    boot_card();
    zenq_mchk = Hook::fn;
    // Each core gets a value of its own, so that the saved one tells which core it was read on.
    for (int c = 0; c < 4; c++) t->handle_set(u64(c) << 12 | SPRG3, 0xC0DE0000 + u32(c));
    int fd = open_wdt();
    clear_log();
    vclock_advance(3700 / 4);   // four periods: two expiries without a ping
    EXPECT_EQ(log_count("PowerPC Book-E Watchdog TIMEHOG event"), 4) << "every core";
    for (int c = 0; c < 4; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(t->exceptions(c), 2);
        // 0x400E0000 is selector 29 (7 * 4 + 1), and 0x10000000 is the reset control that stays;
        // 0x08000000, the interrupt enable, is missing.
        EXPECT_EQ(reg(c, TCR), 0x500E0000u) << "interrupt off, selector 29, reset control kept";
    }
    EXPECT_EQ(Hook::calls, 1) << "only the first core's TIMEHOG calls the hook";
    EXPECT_EQ(Hook::reason, 0x80000000u);
    EXPECT_EQ(log_count("PowerPC Book-E Watchdog exception handler invoking core dumper"), 1);
    const auto lines = log_lines();
    bool emerg = false;
    // The count above allows one such line, so its level decides; without a match `emerg` stays
    // false.
    for (const LogLine& l : lines)
        if (l.text.find("invoking core dumper") != std::string::npos) emerg = l.level == 0;
    EXPECT_TRUE(emerg);
    ASSERT_NE(zenq_booke_wdt_register_struct, nullptr);
    EXPECT_EQ(zenq_booke_wdt_register_struct->trap, 0x1020u) << "still readable after the handler returned";
    EXPECT_EQ(zenq_booke_wdt_sprn_spr3, 0xC0DE0000u + u32(Hook::cpu));

    // Selector 29 is 7.16 s a period: status, interrupt status, reset.
    vclock_advance(14000 / 4);
    // The reset needs a third period end. Wherever in a period the count began, that comes no
    // sooner than two full periods, 14.3 s, so 14 s cannot reach it.
    EXPECT_EQ(machine_stopped(), nullptr);
    // With 8 s more, 22 s have passed, beyond three full periods (21.5 s), so the reset must fall
    // in this step. It surfaces as an exception out of the clock call, and the record of the stop
    // can be read afterwards.
    EXPECT_THROW(vclock_advance(8000 / 4), MachineStop);
    ASSERT_NE(machine_stopped(), nullptr);
    EXPECT_EQ(machine_stopped()->how, "reset");
    EXPECT_EQ(t->resets(), 1);
    (void)fd;
}

TEST_F(Watchdog, APingAfterATimehogTakesTheInterruptBack) {
    boot_card();
    int fd = open_wdt();
    vclock_advance(3700 / 4);
    ASSERT_EQ(log_count("TIMEHOG event"), 4);
    EXPECT_EQ(ioctl(fd, KEEPALIVE), 0);
    // The ping adds 0x08000000 to the 0x500E0000 a TIMEHOG leaves; the selector stays at 29.
    for (int c = 0; c < 4; c++) EXPECT_EQ(reg(c, TCR), 0x580E0000u);
    clear_log();
    // 15 s cover two periods of 7.16 s, enough for status and then interrupt.
    vclock_advance(15000 / 4);
    EXPECT_EQ(machine_stopped(), nullptr);
    EXPECT_EQ(log_count("is in unmonitored mode"), 4) << "a first expiry again, at the TIMEHOG's period";
    // Closing after a TIMEHOG and opening again gives the period asked for.
    close_fd(fd);
    fd = open_wdt();
    EXPECT_EQ(reg(0, TCR), tcr_running_38);
    close_fd(fd);
}

TEST_F(Watchdog, EarlyParameters) {
    boot_card("wdt_period=0x20 wdt=1");
    int fd = open_wdt();
    EXPECT_TRUE(log_contains("Timer Enabled (wdt_period=32)"));
    // 0x20 is read as hexadecimal: period 32, selector 64 - 32 = 32, which is 8 * 4 + 0, so 8 <<
    // 17 = 0x00100000 and nothing in the top two bits.
    EXPECT_EQ(reg(0, TCR), 0x18000000u | 0x00100000) << "selector 32";
    close_fd(fd);
    // "wdt" can only leave it off: it still starts at the open.
    boot_card("wdt=0");
    // boot_card has replaced the card and `t` with it, so these are fresh timers; the period given
    // to the earlier boot does not carry over.
    EXPECT_EQ(reg(0, TCR), 0u);
    fd = open_wdt();
    EXPECT_EQ(reg(0, TCR), tcr_running_38);
    close_fd(fd);
}

TEST_F(Watchdog, KexecShutdownLeavesNoWatchdogAndATimeBaseAtZero) {
    boot_card();
    int fd = open_wdt();
    vclock_advance(100);
    t->handle_set(TSR, 0xF0000000);
    // This is the model's record of register accesses, not the kernel log. Emptied here, it holds
    // just the shutdown's writes when they are compared below.
    t->clear_log();
    smp_kexec_cpu_down_wdt_disabled(1, 0);
    std::vector<std::string> w;
    for (const Access& a : t->writes()) w.push_back(a.text());
    // The order matters as much as the values: with the lower half of the time base zeroed first,
    // it cannot carry into the upper half while that is being written.
    const std::vector<std::string> want = {
        "W 0x00150 4 0xf0000000",   // TSR: every status bit written back, so cleared
        "W 0x00154 4 0x18000000",   // TCR: no period
        "W 0x0011c 4 0x00000000",   // time base: lower, upper, lower
        "W 0x0011d 4 0x00000000",
        "W 0x0011c 4 0x00000000",
        "W 0x00150 4 0xc0000000",
    };
    EXPECT_EQ(w, want);
    EXPECT_EQ(reg(0, TSR), 0u);
    EXPECT_EQ(t->timebase(0), 0u);
    EXPECT_EQ(booke_kexec_cpu_downs(), 1);
    EXPECT_TRUE(irqs_disabled());
    // The shutdown returns with interrupts off; they are turned on again before the fixture tears
    // the card down.
    local_irq_enable();
    (void)fd;
}

TEST_F(Watchdog, NoDeviceWhenTheMiscDeviceCannotRegister) {
    // Find the boot's misc_register among the boot's calls.
    int n = boot_failing("misc_register", [] { return log_contains("Cannot register miscdev on minor=130: "); });
    // At 0 no boot failed at this call, and the missing device below would say nothing about that
    // failure.
    ASSERT_GT(n, 0);
    UserScope as(user());
    EXPECT_EQ(sys_open("/dev/watchdog", O_WRONLY_K), -ENOENT);
}

TEST_F(Watchdog, ACpuPastTheCoresReadsZeroAndWritesNowhere) {
    boot_card();
    int me = smp_processor_id();
    // The test's own CPU is put back below, before the remaining checks and the teardown.
    set_current_cpu(6);   // NR_CPUS is 8, the card has four cores
    EXPECT_EQ(mfspr(SPRN_PVR), 0u);
    // If the number were wrapped to the four cores, 6 would land on core 2, and the loop below
    // would find its TCR changed.
    mtspr(SPRN_TCR, 0x18000000);
    EXPECT_EQ(mfspr(SPRN_TCR), 0u);
    set_current_cpu(me);
    for (int c = 0; c < 4; c++) EXPECT_EQ(reg(c, TCR), 0u);
    EXPECT_FALSE(t->handle_set(4ull << 12 | TCR, 1)) << "the handle has no fifth core either";
}

}  // namespace
