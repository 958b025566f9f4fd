// start_kernel over a small tree with a fake machine description: the
// order of the boot steps and hooks, the early scan's results, the
// reservations, /proc/cpuinfo, /proc/cmdline and /proc/modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "boot_test_tree.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/init.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/task.h"

namespace {

// Boots a small device tree through start_kernel with hooks, option handlers and initcalls that
// each append a string to one shared event list, then compares that list, the log, the lmb
// reservations and the /proc text with what the tree asked for. The fixture's boot installs the
// hooks, sizes RAM, clears lmb and places the tree before it starts the kernel. This flag gates
// the list and is raised just before start_kernel, so resets and set-up leave no events.
bool recording = false;
std::vector<std::string> events;
void record(const std::string& e) {
    if (recording) events.push_back(e);
}

// Records only on a match, so a boot with a foreign compatible string leaves no "probe" event.
int fx_probe() {
    bool mine = of_flat_dt_is_compatible(of_get_flat_dt_root(), "fx,testboard");
    if (mine) record("probe");
    return mine;
}
void fx_init_early() { record("init_early"); }
// The event text tells whether the tree could already be searched by path when this hook ran. The
// lookup takes a reference on the node, which of_node_put gives back.
void fx_setup_arch() {
    device_node* cpus = of_find_node_by_path("/cpus");
    record(cpus ? "setup_arch(tree)" : "setup_arch(no tree)");
    of_node_put(cpus);
}
void fx_init_irq() { record("init_IRQ"); }
void fx_show_cpuinfo(seq_file* m) { seq_printf(m, "fxmachine\t: yes\n"); }

void fx_chosen(unsigned long node) {
    // cmd_line holds bootargs by now; boot_command_line is not copied yet.
    record(std::string("chosen:") + cmd_line + "|" + boot_command_line);
    // What is added here must survive into boot_command_line, saved_command_line and
    // /proc/cmdline. strlcat keeps the result below COMMAND_LINE_SIZE, so a full buffer gains
    // nothing.
    strlcat(cmd_line, " fxadded=1", COMMAND_LINE_SIZE);
}
// The event carries the state of the blob's first byte, which proves the blob was reserved before
// the board hook was called.
void fx_reserve() { record(lmb_is_reserved(boot_tree_phys) ? "reserve(blob reserved)" : "reserve"); }
void fx_cpuinfo_tail(seq_file* m) { seq_printf(m, "Memory\t\t: %d MB\n", int(total_memory >> 20)); }
void fx_late() { record("late_start_kernel"); }
// Puts CPU 1 online as a released processor would; the cpuinfo test looks for its entry.
void fx_smp() {
    record("smp_release_cpus");
    set_cpu_online(1, true);
}
void fx_console() { record("console_init"); }

}  // namespace

define_machine(fx_test_machine) = {
    .name = "FX Test",
    .probe = fx_probe,
    .setup_arch = fx_setup_arch,
    .init_early = fx_init_early,
    .init_IRQ = fx_init_irq,
    .show_cpuinfo = fx_show_cpuinfo,
};

namespace {

// An early_param handler returns 0 for success, while a __setup handler such as fx_setup returns 1
// to say it consumed the option.
int fx_early(char* val) {
    record(std::string("early:") + val);
    return 0;
}
early_param("fxearly", fx_early);
int fx_setup(char* val) {
    record(std::string("setup:") + val);
    return 1;
}
// The key includes the equals sign, so for fxsetup=abc the handler receives just "abc".
__setup("fxsetup=", fx_setup);
int fx_console_call() {
    record("console_initcall");
    return 0;
}
console_initcall(fx_console_call);

int ic_early() { record("initcall:early"); return 0; }
int ic_pure() { record("initcall:pure"); return 0; }
int ic_core() { record("initcall:core"); return 0; }
int ic_postcore() { record("initcall:postcore"); return 0; }
int ic_arch_second() { record("initcall:arch2"); return 0; }
int ic_arch_first() { record("initcall:arch1"); return -ENODEV; }   // an error does not stop the boot
int ic_subsys() { record("initcall:subsys"); return 0; }
int ic_fs() { record("initcall:fs"); return 0; }
int ic_device() { record("initcall:device"); return 0; }
int ic_late() { record("initcall:late"); return 0; }
// Registered from the last level to the first, so a kernel that ran initcalls in registration
// order would fail the order test.
late_initcall(ic_late);
device_initcall(ic_device);
fs_initcall(ic_fs);
subsys_initcall(ic_subsys);
// Within the arch level the sequence number decides: 4 must run before 5 although 5 is registered
// first.
arch_initcall_seq(ic_arch_second, 5);
arch_initcall_seq(ic_arch_first, 4);
postcore_initcall(ic_postcore);
core_initcall(ic_core);
pure_initcall(ic_pure);
early_initcall(ic_early);

class BootStart : public ::testing::Test {
protected:
    // The hooks are saved after the reset because a reset restores the board's own. Events and log
    // are cleared last, so nothing the reset wrote counts for the test.
    void SetUp() override {
        kernel_reset();
        fault_reset();
        saved_hooks_ = board_boot_hooks;
        events.clear();
        log_clear();
    }
    // The user scope refers to the task, so it goes first. The stop state is cleared at the end,
    // so a test that halted the machine does not pass that on to the next one.
    void TearDown() override {
        recording = false;
        if (task_) {
            scope_.reset();
            uspace_destroy_task(task_);
        }
        kernel_reset();
        board_boot_hooks = saved_hooks_;
        machine_clear_stop();
    }
    // The recording hooks in place of the board's (a reset puts the
    // board's back).
    static void install_hooks() {
        // Starts from an empty table, so hooks not set below stay unset instead of keeping the
        // board's.
        board_boot_hooks = boot_hooks{};
        board_boot_hooks.early_init_dt_scan_chosen_board = fx_chosen;
        board_boot_hooks.early_reserve_board = fx_reserve;
        board_boot_hooks.cpuinfo_summary_tail = fx_cpuinfo_tail;
        board_boot_hooks.late_start_kernel = fx_late;
        board_boot_hooks.smp_release_cpus = fx_smp;
        board_boot_hooks.console_init = fx_console;
    }
    // Places the tree and boots; false when the machine stopped.
    bool boot(const BootTreeSpec& spec = {}) {
        // Needed on every boot: a test that calls kernel_reset between two boots has lost the
        // recording hooks.
        install_hooks();
        phys_set_ram_size(spec.memory);
        // Drops earlier reservations, so those a test finds come from this boot.
        lmb_reset();
        place_boot_tree(build_boot_tree(spec));
        recording = true;
        try {
            start_kernel(boot_tree_phys);
        } catch (const MachineStop&) {
            recording = false;
            return false;
        }
        recording = false;
        return true;
    }
    // The file is read as a user task would read it. The task is made on the first call, shared by
    // later reads in the test and destroyed in TearDown.
    std::string read(const std::string& path) {
        if (!task_) {
            task_ = uspace_create_task("boottest");
            scope_ = std::make_unique<UserScope>(task_);
        }
        return uspace_read_file(path);
    }
    // Matches a whole line with its level prefix, such as "<6>", where log_contains is used for a
    // fragment.
    static bool logged(const std::string& shown) {
        for (const LogLine& l : log_lines())
            if (l.shown() == shown) return true;
        return false;
    }
    boot_hooks saved_hooks_;
    task_struct* task_ = nullptr;
    std::unique_ptr<UserScope> scope_;
};

TEST_F(BootStart, StepsAndHooksRunInTheCardsOrder) {
    ASSERT_TRUE(boot()) << log_text();
    // Nothing follows the bar in the first entry because boot_command_line is still empty then,
    // and fxadded=1 is missing because the hook records before it appends. initcall:arch1 returns
    // -ENODEV, yet arch2 and the later levels must follow.
    const std::vector<std::string> want = {
        "chosen:console=ttyS0 fxearly=7 fxsetup=abc|",
        "early:7",
        "reserve(blob reserved)",
        "probe",
        "init_early",
        "setup_arch(tree)",
        "setup:abc",
        "init_IRQ",
        "console_initcall",
        "console_init",
        "late_start_kernel",
        "smp_release_cpus",
        "initcall:early",
        "initcall:pure",
        "initcall:core",
        "initcall:postcore",
        "initcall:arch1",
        "initcall:arch2",
        "initcall:subsys",
        "initcall:fs",
        "initcall:device",
        "initcall:late",
    };
    EXPECT_EQ(events, want);
    EXPECT_TRUE(kernel_booted());
    EXPECT_EQ(machine_name_chosen(), "fx_test_machine");
    EXPECT_STREQ(ppc_md.name, "FX Test");
    EXPECT_TRUE(logged("<6>Using FX Test machine description"));
    EXPECT_TRUE(logged("<5>Kernel command line: console=ttyS0 fxearly=7 fxsetup=abc fxadded=1"));
}

TEST_F(BootStart, CommandLinesAndProcCmdline) {
    ASSERT_TRUE(boot());
    EXPECT_STREQ(boot_command_line, "console=ttyS0 fxearly=7 fxsetup=abc fxadded=1");
    EXPECT_STREQ(saved_command_line, boot_command_line);
    EXPECT_EQ(read("/proc/cmdline"), "console=ttyS0 fxearly=7 fxsetup=abc fxadded=1\n");
}

// bootargs longer than the command line: cut to 511 characters.
TEST_F(BootStart, LongBootargsAreBounded) {
    BootTreeSpec spec;
    spec.bootargs = std::string(600, 'a');
    ASSERT_TRUE(boot(spec));
    // One byte of the buffer is kept for the terminating zero.
    EXPECT_EQ(strlen(boot_command_line), size_t(COMMAND_LINE_SIZE - 1));
}

TEST_F(BootStart, ReservationsCoverImageBlobMapCrashKernelAndInitrd) {
    BootTreeSpec spec;
    spec.rsvmap = {{0x00C00000, 0x1000}, {0x00D00000, 0x2000}};
    spec.crash_base = 0x02000000;
    spec.crash_size = 0x01000000;
    spec.initrd_start = 0x03000000;
    spec.initrd_end = 0x03100000;
    ASSERT_TRUE(boot(spec)) << log_text();
    // Mostly first and last pages of the ranges. The second map entry covers 0x00D00000 to
    // 0x00D01FFF, so 0x00D01000 is its last page; the crash region ends at 0x03000000, so
    // 0x02FFF000 is its last.
    for (phys_addr_t pa : {phys_addr_t(0), phys_addr_t(0x7FF000), boot_tree_phys, phys_addr_t(0x00C00000),
                           phys_addr_t(0x00D01000), phys_addr_t(0x02000000), phys_addr_t(0x02FFF000),
                           phys_addr_t(0x03000000), phys_addr_t(0x030FF000)})
        EXPECT_TRUE(lmb_is_reserved(pa)) << std::hex << pa;
    EXPECT_FALSE(lmb_is_reserved(0x00E00000));
    // The initrd's end is exclusive: 0x030FF000 is reserved, 0x03100000 is not.
    EXPECT_FALSE(lmb_is_reserved(0x03100000));
    EXPECT_FALSE(early_reserve_map_was_legacy());
    EXPECT_EQ(crashk_res.start, 0x02000000u);
    // A resource's end is inclusive: 0x02000000 + 0x01000000 - 1.
    EXPECT_EQ(crashk_res.end, 0x02FFFFFFu);
    // These are kernel virtual addresses, the physical ones plus 0xC0000000.
    EXPECT_EQ(initrd_start, 0xC3000000u);
    EXPECT_EQ(initrd_end, 0xC3100000u);
    EXPECT_TRUE(logged("<6>Reserving 16MB of memory at 32MB for crashkernel (System RAM: 64MB)")) << log_text();
    EXPECT_EQ(total_memory, 64ull << 20);
}

// A map of 32-bit pairs: its entries are reserved, the blob's own is
// skipped, and the board hook is told the walk ended early.
TEST_F(BootStart, LegacyReservationMapIsWalkedAsPairs) {
    BootTreeSpec spec;
    spec.legacy_rsvmap = true;
    ASSERT_TRUE(boot(spec)) << log_text();
    EXPECT_TRUE(early_reserve_map_was_legacy());
    EXPECT_TRUE(lmb_is_reserved(0x00C00000));
    EXPECT_TRUE(lmb_is_reserved(0x00D01000));
    // Although the walk skips the blob's own entry, the blob must be reserved by the time the hook
    // runs.
    EXPECT_NE(std::find(events.begin(), events.end(), "reserve(blob reserved)"), events.end());
}

TEST_F(BootStart, MemoryLimitAndCrashKernelAdjustment) {
    BootTreeSpec spec;
    spec.memory_limit = 32ull << 20;
    ASSERT_TRUE(boot(spec));
    EXPECT_EQ(total_memory, 32ull << 20);
    // boot() does not reset the kernel, so a second boot in one test has to do it first.
    kernel_reset();

    spec.memory_limit = 40ull << 20;
    spec.crash_base = 0x02000000;
    spec.crash_size = 0x01000000;
    ASSERT_TRUE(boot(spec));
    // The 40 MB limit falls inside the crash region, which spans 32 to 48 MB, so it is raised to
    // the region's end: 0x02000000 + 0x01000000 = 0x03000000.
    EXPECT_EQ(memory_limit, 0x03000000u);
    EXPECT_TRUE(logged("<4>Adjusted memory limit for crashkernel, now 0x3000000")) << log_text();
    EXPECT_EQ(total_memory, 48ull << 20);
}

TEST_F(BootStart, CpuinfoEndsWithTheSummaryBlock) {
    ASSERT_TRUE(boot());
    std::string text = read("/proc/cpuinfo");
    EXPECT_NE(text.find("processor\t: 0\ncpu\t\t: e500mc\nclock\t\t: 1400.000000MHz\n"), std::string::npos) << text;
    EXPECT_NE(text.find("processor\t: 1\n"), std::string::npos);
    const std::string summary =
        "timebase\t: 75000000\n"
        "platform\t: FX Test\n"
        "model\t\t: fx test board\n"
        "fxmachine\t: yes\n"
        "Memory\t\t: 64 MB\n";
    // Must hold before the subtraction below, which is unsigned and would wrap for a shorter text.
    ASSERT_GE(text.size(), summary.size());
    EXPECT_EQ(text.substr(text.size() - summary.size()), summary) << text;
    EXPECT_EQ(ppc_tb_freq, 75000000u);
}

TEST_F(BootStart, ProcModulesListsNewestFirstWithUsers) {
    ASSERT_TRUE(boot());
    module_set_search_dir(CARD_MODULE_DIR);
    // The provider goes in first because the consumer binds to its symbols.
    ASSERT_EQ(insmod("fx_provider"), 0);
    ASSERT_EQ(insmod("fx_consumer"), 0);
    ASSERT_EQ(insmod("fx_noexit"), 0);
    std::string text = read("/proc/modules");
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        std::vector<std::string> f;
        // The bound includes line.size() so that a trailing space yields an empty last field: "ab
        // " splits into "ab" and "". The field count checked below would then expose it.
        for (size_t p = 0; p <= line.size();) {
            size_t sp = line.find(' ', p);
            if (sp == std::string::npos) sp = line.size();
            f.push_back(line.substr(p, sp - p));
            p = sp + 1;
        }
        rows.push_back(f);
    }
    ASSERT_EQ(rows.size(), 3u) << text;
    for (auto& r : rows) {
        ASSERT_EQ(r.size(), 6u) << text;
        EXPECT_EQ(r[4], "Live");
        EXPECT_EQ(r[5].substr(0, 2), "0x");
        // "0x" and eight hex digits.
        EXPECT_EQ(r[5].size(), 10u);
    }
    EXPECT_EQ(rows[0][0], "fx_noexit");
    EXPECT_EQ(rows[0][3], "[permanent],");
    EXPECT_EQ(rows[1][0], "fx_consumer");
    EXPECT_EQ(rows[1][2], "0");
    EXPECT_EQ(rows[1][3], "-");
    EXPECT_EQ(rows[2][0], "fx_provider");
    EXPECT_EQ(rows[2][2], "1");
    EXPECT_EQ(rows[2][3], "fx_consumer,");
}

// Calls start_kernel directly because boot() passes the address of a tree it has placed.
// 0x08000000 is 128 MB, beyond the 64 MB of RAM, and the empty event list shows the halt came
// before any recording hook.
TEST_F(BootStart, BlobOutsideRamStopsTheMachine) {
    install_hooks();
    phys_set_ram_size(64ull << 20);
    lmb_reset();
    recording = true;
    EXPECT_THROW(start_kernel(0x08000000), MachineStop);
    ASSERT_NE(machine_stopped(), nullptr);
    EXPECT_EQ(machine_stopped()->how, "halt");
    EXPECT_TRUE(log_contains("Device tree blob at 0x008000000 is outside the kernel's memory")) << log_text();
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(kernel_booted());
}

TEST_F(BootStart, NoMatchingMachineStopsTheMachine) {
    BootTreeSpec spec;
    spec.compatible = "fx,nobody";
    EXPECT_FALSE(boot(spec));
    ASSERT_NE(machine_stopped(), nullptr);
    EXPECT_EQ(machine_stopped()->how, "halt");
    EXPECT_TRUE(logged("<0>No suitable machine description found"));
    EXPECT_EQ(std::find(events.begin(), events.end(), "setup_arch(tree)"), events.end());
}

TEST_F(BootStart, ASecondBootAfterResetRunsEverythingAgain) {
    ASSERT_TRUE(boot());
    size_t first = events.size();
    kernel_reset();
    EXPECT_FALSE(kernel_booted());
    EXPECT_STREQ(saved_command_line, "");
    // Events accumulate across boots, so the first run's must go before the counts are compared.
    events.clear();
    ASSERT_TRUE(boot());
    EXPECT_EQ(events.size(), first) << ::testing::PrintToString(events);
}

// kernel_reset: modules go before any service is reset; hooks run by order.
std::vector<std::string> reset_seen;
// The suffix shows whether the module was still loaded when the hook ran; the test expects it on
// neither.
void reset_late() { reset_seen.push_back(module_is_loaded("fx_provider") ? "late:loaded" : "late"); }
void reset_early() { reset_seen.push_back(module_is_loaded("fx_provider") ? "early:loaded" : "early"); }
// The lower order runs first, so -50 precedes 50 despite being registered second.
reset_registrar reset_late_reg(reset_late, 50);
reset_registrar reset_early_reg(reset_early, -50);

TEST_F(BootStart, ResetUnloadsModulesFirstThenRunsHooksInOrder) {
    module_set_search_dir(CARD_MODULE_DIR);
    ASSERT_EQ(insmod("fx_provider"), 0);
    // Both hooks stay registered for the whole program, so the reset in SetUp has already filled
    // the list.
    reset_seen.clear();
    kernel_reset();
    EXPECT_EQ(reset_seen, (std::vector<std::string>{"early", "late"}));
    EXPECT_FALSE(module_is_loaded("fx_provider"));
}

}  // namespace
