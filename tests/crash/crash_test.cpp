// The crash path: an oops and a panic in the order the card runs them,
// with and without a crash image; the next kernel's entry registers; the
// crash console; /proc/sysrq-crash; crashes on the way down.
#include <atomic>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/soc.h"
#include "hw/uart.h"
#include "kern/console.h"
#include "kern/crash.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/machine.h"
#include "kern/notifier.h"
#include "kern/printk.h"
#include "kern/reg_booke.h"
#include "kern/serial_core.h"
#include "kern/machdep.h"
#include "kern/smp.h"
#include "kern/task.h"
#include "kern/time.h"

// The tests below write the crashing CPU and the soft-reset count themselves to stage a crash
// already under way. The rest they read, to see what the crash path left behind.
extern void* crash_bd_info;
extern void* crash_boot_params;
extern int crashing_cpu;
extern std::atomic<int> enter_on_soft_reset;
extern unsigned long cpus_in_crash;

namespace {

// Numbers the HOOK log lines, so a trace shows which call printed each one. boot() does not reset
// it; a test that boots again and checks the count has to clear it first.
int hook_calls = 0;
void test_hook() {
    hook_calls++;
    printk(KERN_INFO "HOOK %d\n", hook_calls);
}
// The chain passes the formatted panic text as data, so printing it proves the message was
// complete before the notifiers ran. Returning 0 lets the chain go on.
int test_notifier(notifier_block*, unsigned long, void* data) {
    printk(KERN_INFO "NOTIFIER %s\n", static_cast<const char*>(data));
    return 0;
}
notifier_block test_nb = {.notifier_call = test_notifier};

// Boots a card and plants two probes, a numbered hook and a panic notifier, whose log lines make
// the order of the crash steps visible. A stop of the machine arrives as a thrown MachineStop, so
// code after die() or panic() can still examine the log, the port and the stop record.
class Crash : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
        hook_calls = 0;
        set_duplexa_state_non_participant = test_hook;
        atomic_notifier_chain_register(&panic_notifier_list, &test_nb);
        // Boot messages are discarded from both the port and the log, so that searches and counts
        // see only what the test itself causes.
        uart()->take_output();
        clear_log();
    }
    void TearDown() override {
        // The hook and the notifier block belong to this test program, so both are withdrawn
        // before the base fixture takes the card down.
        set_duplexa_state_non_participant = nullptr;
        atomic_notifier_chain_unregister(&panic_notifier_list, &test_nb);
        CardFixture::TearDown();
    }
    Uart16550Model* uart() { return card().model<Uart16550Model>("uart0"); }
    // Recognizable values: nip and link must come back in the oops text as c0012340 and c0012300.
    static pt_regs regs() {
        pt_regs r;
        r.nip = 0xC0012340;
        r.link = 0xC0012300;
        r.trap = 0x700;
        return r;
    }
    // The texts of the log lines that contain one of `marks`, in order.
    static std::vector<std::string> trace(const std::vector<std::string>& marks) {
        std::vector<std::string> out;
        for (const LogLine& l : log_lines())
            for (const std::string& m : marks)
                if (l.text.find(m) != std::string::npos) {
                    // The mark is stored, not the whole line, and the break allows one entry per
                    // line: the first match in the order of the list. The joined line "Rebooting
                    // in 1 seconds..Call Trace:" therefore yields only "Rebooting in 1 seconds..".
                    out.push_back(m);
                    break;
                }
        return out;
    }
    // By default this loads the image that a crash enters; with flags 0 it loads the one
    // kernel_kexec() enters.
    static int load_crash_image(u32 entry, unsigned long flags = KEXEC_ON_CRASH) { return sys_kexec_load(entry, flags); }
};

// The order matters to trace(): a line holding two marks counts as the earlier one, so "Call
// Trace:" has to stay behind the reboot mark.
const std::vector<std::string> marks = {
    "Oops: ",      "HOOK 1",          "HOOK 2",      "HOOK 3",    "Kolvex. panic on oops.",
    "Kernel panic - not syncing", "NOTIFIER", "Rebooting in 1 seconds..", "Call Trace:",
};

// The hook runs twice because the crash image is tried twice, once from die() and again from
// panic() after the notifiers. With nothing loaded both tries come back, and the panic timeout
// ends in a restart.
TEST_F(Crash, OopsWithoutCrashImagePanicsAndRestartsAfterOneSecond) {
    pt_regs r = regs();
    // This is virtual time, so the one-second delay can be held to a narrow window, 1.0 to 1.1 s,
    // whatever the load on the host.
    u64 t0 = vclock_ns();
    EXPECT_THROW(die("Oops test", &r, 11), MachineStop);
    ASSERT_TRUE(machine_stopped());
    EXPECT_EQ(machine_stopped()->how, "restart");
    EXPECT_EQ(trace(marks), (std::vector<std::string>{"Oops: ", "HOOK 1", "Kolvex. panic on oops.",
                                                      "Kernel panic - not syncing", "NOTIFIER", "HOOK 2",
                                                      "Rebooting in 1 seconds.."}))
        << log_text();
    EXPECT_TRUE(log_contains("Oops: Oops test, sig: 11 [#1]"));
    EXPECT_TRUE(log_contains("NIP: c0012340 LR: c0012300 CTR: 00000000"));
    EXPECT_TRUE(log_contains("Kernel panic - not syncing: Fatal exception"));
    EXPECT_TRUE(log_contains("NOTIFIER Fatal exception"));
    // The restart's stack trace continues the open reboot line.
    EXPECT_TRUE(log_contains("Rebooting in 1 seconds..Call Trace:")) << log_text();
    for (const LogLine& l : log_lines()) {
        if (l.text == "Kolvex. panic on oops.") {
            EXPECT_EQ(l.level, 4) << "no level prefix";
        }
    }
    EXPECT_GE(vclock_ns() - t0, 1000000000ull) << "a second of the panic's delay loop";
    EXPECT_LT(vclock_ns() - t0, 1100000000ull);
    EXPECT_EQ(hook_calls, 2);
}

// With an image loaded the first try does not return: the trace ends at HOOK 1, and neither the
// panic line nor the notifier appears.
TEST_F(Crash, OopsWithCrashImageEntersItWithTheBootRecords) {
    ASSERT_EQ(load_crash_image(0x01000000), 0);
    pt_regs r = regs();
    EXPECT_THROW(die("Oops test", &r, 11), MachineStop);
    const MachineStop* m = machine_stopped();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->how, "kexec");
    EXPECT_EQ(m->entry, 0x01000000u);
    ASSERT_TRUE(crash_boot_params && crash_bd_info);
    EXPECT_EQ(m->regs[0], u32(card().dt_phys())) << "r3: the boot device tree";
    EXPECT_EQ(m->regs[1], u32(virt_to_phys(crash_bd_info))) << "r4: the board-info record";
    EXPECT_EQ(trace(marks), (std::vector<std::string>{"Oops: ", "HOOK 1"})) << log_text();
}

TEST_F(Crash, PanicStopsCpusRunsNotifiersThenTheHookAndTheImage) {
    // With a single CPU online from the start, the final check for one remaining CPU would prove
    // nothing.
    ASSERT_GT(num_online_cpus(), 1);
    ASSERT_EQ(load_crash_image(0x02000000), 0);
    EXPECT_THROW(panic("test %d", 7), MachineStop);
    ASSERT_TRUE(machine_stopped());
    EXPECT_EQ(machine_stopped()->how, "kexec");
    EXPECT_EQ(machine_stopped()->entry, 0x02000000u);
    EXPECT_EQ(trace(marks), (std::vector<std::string>{"Kernel panic - not syncing", "NOTIFIER", "HOOK 1"}));
    EXPECT_TRUE(log_contains("Kernel panic - not syncing: test 7"));
    EXPECT_TRUE(log_contains("NOTIFIER test 7"));
    EXPECT_EQ(num_online_cpus(), 1) << "the other CPUs were stopped";
}

TEST_F(Crash, PanicWithoutImageRestartsAndWithoutTimeoutSpins) {
    EXPECT_THROW(panic("no image"), MachineStop);
    EXPECT_EQ(machine_stopped()->how, "restart");
    EXPECT_EQ(trace(marks), (std::vector<std::string>{"Kernel panic - not syncing", "NOTIFIER", "HOOK 1",
                                                      "Rebooting in 1 seconds.."}));

    // The second half needs a running machine again, and the hook and the notifier are installed
    // anew after the boot, as SetUp() did for the first.
    ASSERT_TRUE(boot());
    set_duplexa_state_non_participant = test_hook;
    atomic_notifier_chain_register(&panic_notifier_list, &test_nb);
    {
        UserScope as(user());
        // The write returns the two bytes of "0\n". A timeout of 0 means no restart: the stop is
        // then recorded as "panic", with the message as its reason.
        ASSERT_EQ(uspace_write_file("/proc/sys/kernel/panic", "0\n"), 2);
    }
    clear_log();
    EXPECT_THROW(panic("spin"), MachineStop);
    EXPECT_EQ(machine_stopped()->how, "panic");
    EXPECT_EQ(machine_stopped()->why, "spin");
    EXPECT_FALSE(log_contains("Rebooting"));
}

TEST_F(Crash, OopsWithoutPanicOnOopsKillsOnlyTheTask) {
    task_struct* t = uspace_create_task("victim");
    {
        UserScope as(user());
        ASSERT_EQ(uspace_write_file("/proc/sys/kernel/panic_on_oops", "0\n"), 2);
    }
    pt_regs r = regs();
    {
        // die() acts on the current task, so the victim has to be current here. This time the call
        // returns, and the signal number 11 becomes the exit code of the task.
        UserScope as(t);
        EXPECT_EQ(die("Oops test", &r, 11), 0);
    }
    EXPECT_EQ(machine_stopped(), nullptr);
    EXPECT_TRUE(t->exited);
    EXPECT_EQ(t->exit_code, 11);
    EXPECT_EQ(hook_calls, 0) << "kexec_should_crash says no: crash_kexec does not run";
    EXPECT_FALSE(log_contains("Kernel panic"));
    uspace_destroy_task(t);
}

// Interrupt context alone makes this oops fatal. The return is there for the signature; the test
// expects die() to throw through it.
irqreturn_t oops_in_handler(int, void*) {
    pt_regs r;
    die("Oops in an interrupt", &r, 11);
    return IRQ_HANDLED;
}

TEST_F(Crash, OopsInInterruptContextPanicsWithoutThePanicOnOopsLine) {
    unsigned virq = irq_alloc_virq("oops");
    ASSERT_EQ(request_irq(virq, oops_in_handler, 0, "oops", nullptr), 0);
    EXPECT_THROW(irq_deliver_virq(virq), MachineStop);
    EXPECT_EQ(machine_stopped()->how, "restart");
    EXPECT_TRUE(log_contains("Kernel panic - not syncing: Fatal exception in interrupt"));
    EXPECT_FALSE(log_contains("Kolvex. panic on oops."));
    EXPECT_EQ(hook_calls, 2);
    // The exception leaves through the interrupt delivery code, which has to restore the context
    // count on the way; otherwise whatever runs next would still look like interrupt context.
    EXPECT_FALSE(in_interrupt()) << "the stop unwound the handler's context";
}

TEST_F(Crash, CrashConsoleGetsEveryOopsLine) {
    console_loglevel = 1;   // the registered console prints only level 0
    pt_regs r = regs();
    EXPECT_THROW(die("Oops test", &r, 11), MachineStop);
    std::string out = uart()->take_output();
    EXPECT_NE(out.find("Oops: Oops test, sig: 11 [#1]\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("NIP: c0012340 LR: c0012300 CTR: 00000000\r\n"), std::string::npos);
    EXPECT_NE(out.find("Call Trace:\r\n"), std::string::npos) << "the restart's dump_stack";
    // The oops raised the console level: what prints after it reaches the
    // registered console too, whatever its level.
    EXPECT_EQ(console_loglevel, 15);
    EXPECT_NE(out.find("Kolvex. panic on oops.\r\n"), std::string::npos) << out;
    // The panic line passes both consoles: the port gets it once from each.
    size_t n = 0;
    for (size_t at = out.find("Kernel panic - not syncing: Fatal exception\r\n"); at != std::string::npos;
         at = out.find("Kernel panic - not syncing: Fatal exception\r\n", at + 1))
        n++;
    EXPECT_EQ(n, 2u) << out;
}

// A debug line the crash hook prints after the oops reaches the port, as
// the oops has made the console verbose.
TEST_F(Crash, OopsMakesTheConsoleVerboseForTheCrashHook) {
    set_duplexa_state_non_participant = [] { printk(KERN_DEBUG "hook debug line\n"); };
    printk(KERN_DEBUG "before the oops\n");
    pt_regs r = regs();
    EXPECT_THROW(die("Oops test", &r, 11), MachineStop);
    std::string out = uart()->take_output();
    EXPECT_EQ(out.find("before the oops"), std::string::npos) << "level 7 under the default level 7";
    EXPECT_NE(out.find("hook debug line\r\n"), std::string::npos) << out;

    // A console silenced with level 0 stays silent.
    ASSERT_TRUE(boot());
    console_loglevel = 0;
    uart()->take_output();
    console_verbose();
    EXPECT_EQ(console_loglevel, 0);
}

// The warning text and its trace part ways: the text has only the registered console, which drops
// level 4 at loglevel 1, while the stack dump also opens the crash console.
TEST_F(Crash, WarningPrintsItsStackTraceOnThePortWhateverTheLevel) {
    console_loglevel = 1;
    EXPECT_TRUE(WARN_ON(true));
    bug_count_reset();
    std::string out = uart()->take_output();
    EXPECT_EQ(out.find("WARNING: at"), std::string::npos) << "level 4, suppressed";
    EXPECT_NE(out.find("Call Trace:\r\n"), std::string::npos) << out;
}

// Three prints at the same console level: a plain debug line stays off the port, a stack dump gets
// through, and so does a debug line while oops_in_progress is set.
TEST_F(Crash, CrashConsoleNeedsLineZeroAndAnOopsOrAStackDump) {
    console_loglevel = 1;
    printk(KERN_DEBUG "quiet\n");
    dump_stack();
    oops_in_progress = 1;
    printk(KERN_DEBUG "debug during oops\n");
    oops_in_progress = 0;
    std::string out = uart()->take_output();
    EXPECT_EQ(out.find("quiet"), std::string::npos);
    EXPECT_NE(out.find("Call Trace:\r\n"), std::string::npos);
    EXPECT_NE(out.find("debug during oops\r\n"), std::string::npos);

    // Unarmed, an oops prints only through the registered consoles; a port
    // of another line leaves it so, line 0 arms it again.
    console* armed = cri_msg_con_driver;
    ASSERT_EQ(armed, &serial8250_cri_con);
    cri_msg_con_driver = nullptr;
    uart_port def;
    ASSERT_EQ(serial8250_get_port_def(&def, 1), 0);
    EXPECT_EQ(serial8250_register_port(&def), 1);
    EXPECT_EQ(cri_msg_con_driver, nullptr);
    oops_in_progress = 1;
    printk(KERN_DEBUG "unarmed\n");
    oops_in_progress = 0;
    EXPECT_EQ(uart()->take_output().find("unarmed"), std::string::npos);
    ASSERT_EQ(serial8250_get_port_def(&def, 0), 0);
    EXPECT_EQ(serial8250_register_port(&def), 0);
    EXPECT_EQ(cri_msg_con_driver, &serial8250_cri_con);
    EXPECT_EQ(serial8250_cri_con.write, serial8250_console.write);
}

// The reason buffer holds 1024 bytes, so 2000 characters are cut to 1023 plus the terminator. An
// empty write and a failed copy each leave a fixed text instead, and the crash follows in all
// three cases.
TEST_F(Crash, SysrqCrashRecordsTheReasonAndPanics) {
    struct Case { std::string text; bool bad_ptr; std::string want; };
    std::string big(2000, 'r');
    const Case cases[] = {
        {big, false, std::string(1023, 'r')},
        {"", false, "Unknown Crash Request"},
        {"x", true, "Unable to copy data from user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want.substr(0, 30));
        ASSERT_TRUE(boot());
        set_duplexa_state_non_participant = test_hook;
        hook_calls = 0;
        task_struct* t = user();
        UserScope as(t);
        int fd = sys_open("/proc/sysrq-crash", O_WRONLY_K);
        ASSERT_GE(fd, 3);
        // The empty case still gets a valid one-byte buffer, so that its length alone selects the
        // text. The bad pointer is written with length 1, because a length of 0 would leave
        // nothing to copy and no fault to report.
        uaddr_t buf = c.bad_ptr ? 0xBFFFF000 : uspace_alloc(t, std::max<size_t>(c.text.size(), 1));
        if (!c.bad_ptr) uspace_poke(t, buf, c.text.data(), c.text.size());
        EXPECT_THROW(sys_write(fd, buf, c.bad_ptr ? 1 : c.text.size()), MachineStop);
        EXPECT_EQ(std::string(sysrq_crash_buf), c.want);
        EXPECT_EQ(sysrq_crash_buf[1023], '\0');
        EXPECT_TRUE(log_contains("Unable to handle kernel paging request for data at address 0x00000000"));
        EXPECT_TRUE(log_contains("Kernel panic - not syncing: Fatal exception"));
        EXPECT_EQ(machine_stopped()->how, "restart");
        EXPECT_EQ(hook_calls, 2);
    }
}

// A hook that oopses itself.
void oopsing_hook() {
    // Counted before the nested oops, since die() does not come back here.
    hook_calls++;
    pt_regs r;
    die("Oops in the hook", &r, 11);
}

// The second die() runs inside the hook of the first. It finds the crash path already taken,
// passes the hook by and goes on through its own panic to the restart.
TEST_F(Crash, CrashWhileCrashingNeitherHangsNorLosesTheFirstRecord) {
    set_duplexa_state_non_participant = oopsing_hook;
    pt_regs r = regs();
    EXPECT_THROW(die("First", &r, 11), MachineStop);
    ASSERT_TRUE(machine_stopped());
    EXPECT_EQ(machine_stopped()->how, "restart");
    EXPECT_TRUE(log_contains("Oops: First, sig: 11 [#1]"));
    EXPECT_TRUE(log_contains("Oops: Oops in the hook, sig: 11 [#2]"));
    EXPECT_EQ(hook_calls, 1) << "the hook is not entered again from inside itself";
    // A later stop does not replace the record.
    EXPECT_THROW(machine_stop("halt", "second"), MachineStop);
    EXPECT_EQ(machine_stopped()->how, "restart");

    // A panic inside the panic (a notifier that panics) ends at once.
    ASSERT_TRUE(boot());
    static notifier_block panicking = {.notifier_call = [](notifier_block*, unsigned long, void*) -> int {
        panic("again");
    }};
    atomic_notifier_chain_register(&panic_notifier_list, &panicking);
    // Caught by hand to read the exception itself. Its reason names the outer panic, "first", and
    // not the nested "again".
    try {
        panic("first");
    } catch (const MachineStop& m) {
        EXPECT_EQ(m.how, "halt");
        EXPECT_EQ(m.why, "panic while panicking: first");
    }
    atomic_notifier_chain_unregister(&panic_notifier_list, &panicking);
}

// A machine stop inside the hook leaves this thread in no hook on the next
// card: its first crash calls the hook again.
TEST_F(Crash, StopInsideTheHookDoesNotOutliveTheCard) {
    set_duplexa_state_non_participant = oopsing_hook;
    pt_regs r = regs();
    EXPECT_THROW(die("First", &r, 11), MachineStop);
    ASSERT_EQ(hook_calls, 1);

    ASSERT_TRUE(boot());
    set_duplexa_state_non_participant = test_hook;
    hook_calls = 0;
    EXPECT_THROW(panic("second card"), MachineStop);
    EXPECT_EQ(hook_calls, 1);
}

TEST_F(Crash, CrashingCpuWaitsBrieflyThenStopsTheOthersInHardware) {
    // No CPU claimed the crash: back after 5 ms.
    u64 t0 = vclock_ns();
    crash_kexec_secondary(nullptr);
    EXPECT_EQ(vclock_ns() - t0, 5000000ull);
    EXPECT_EQ(machine_stopped(), nullptr);

    ASSERT_EQ(load_crash_image(0x01000000), 0);
    ASSERT_TRUE(cpu_online(1) && cpu_online(2) && cpu_online(3));
    crashing_cpu = 0;
    EXPECT_THROW(crash_kexec_secondary(nullptr), MachineStop);
    EXPECT_EQ(machine_stopped()->how, "kexec");
    EXPECT_EQ(soft_reset_retry_cnt, 0) << "the other CPUs never entered on soft reset";
    EXPECT_EQ(ccsr()->reg(ccsr_map::guts + 0x70) & 0xF, 0xEu) << "CPUs 1 to 3 stopped through register 0x70";
    EXPECT_EQ(cpus_in_crash, 0xFul);
    EXPECT_EQ(booke_kexec_cpu_downs(), 1) << "the machine's kexec_cpu_down ran before the crash image";

    ASSERT_TRUE(boot());
    ASSERT_EQ(load_crash_image(0x01000000), 0);
    crashing_cpu = 0;
    enter_on_soft_reset = 3;
    EXPECT_THROW(crash_kexec_secondary(nullptr), MachineStop);
    EXPECT_EQ(soft_reset_retry_cnt, 1000) << "they agreed at once";
    EXPECT_EQ(ccsr()->reg(ccsr_map::guts + 0x70) & 0xF, 0u);
}

TEST_F(Crash, KexecRebootEntersWithTheSameRegisters) {
    EXPECT_EQ(load_crash_image(0x03000000, 0), 0);
    // Unknown flags are refused, and the refusal must not disturb the image loaded just before:
    // kernel_kexec() below still enters 0x03000000.
    EXPECT_EQ(load_crash_image(0, 0x10), -EINVAL);
    task_struct* u = user();
    // Loading an image is reserved for root, so the same call that works elsewhere in these tests
    // fails once the task gives root up.
    uspace_set_root(u, false);
    {
        UserScope as(u);
        EXPECT_EQ(load_crash_image(0x01000000), -EPERM);
    }
    EXPECT_THROW(kernel_kexec(), MachineStop);
    const MachineStop* m = machine_stopped();
    EXPECT_EQ(m->how, "kexec");
    EXPECT_EQ(m->entry, 0x03000000u);
    EXPECT_EQ(m->regs[0], u32(card().dt_phys()));
    EXPECT_EQ(m->regs[1], u32(virt_to_phys(crash_bd_info)));
}

}  // namespace
