// What a machine check does on the card: a PCIe error of the switch
// controller (enabled in PEX_ERR_EN or not), the card active or standby,
// and what was running (nothing, a kernel thread, a redundancy daemon, any
// other user program) decide between a board reset, silenced reporting
// and a signal, with their log lines.
#include <string>
#include <vector>
#include "board/pyxl3_pci.h"
#include "board/zenq_mchk.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/mcheck.h"
#include "kern/ptrace.h"
#include "kern/signal.h"
#include "kern/task.h"
#include "pcie_env.h"

using namespace pcibring;

namespace {

constexpr u64 mpic_vpr5 = 0x502A0;
constexpr u32 cpl_timeout = 0x00400000;
constexpr u32 user_nip_offset = 0xABC;

enum class Ctx { none, kernel, daemon, user };
enum class Result { reset, silence, nothing };

struct Case {
    const char* name;
    bool enabled;      // the error's detect bit is enabled in PEX_ERR_EN
    bool active;
    Ctx ctx;
    Result result;
    int signo;         // 0: no signal
    std::vector<std::string> lines;   // "<level>text"; "@NIP" stands for the user NIP
};

const std::vector<std::string> reset_lines = {"<2>PEX_ERR_DR = 0x00400000", "<2>PEX_ERR_EN = 0x00400000",
                                              "<2>PEX_OTB_CPL_TOR = 0x00ffffff", "<4>Resetting the board"};
const std::string sigterm_line =
    "<6>handle_platform_exception: Calling SIGTERM exception for pcie_bus_error: MSR: 0xd032 NIP: 0x@NIP";
const std::string stack_line = "<4> :@MAP+abc";

const Case cases[] = {
    {"enabled_active_none", true, true, Ctx::none, Result::reset, 0, reset_lines},
    {"enabled_active_kernel", true, true, Ctx::kernel, Result::reset, 0, reset_lines},
    {"enabled_active_daemon", true, true, Ctx::daemon, Result::reset, 0, reset_lines},
    {"enabled_active_user", true, true, Ctx::user, Result::reset, 0, reset_lines},
    {"enabled_standby_none", true, false, Ctx::none, Result::silence, 0, {}},
    {"enabled_standby_kernel", true, false, Ctx::kernel, Result::silence, 0, {}},
    {"enabled_standby_daemon", true, false, Ctx::daemon, Result::silence, 15, {sigterm_line}},
    {"enabled_standby_user", true, false, Ctx::user, Result::silence, 7, {stack_line}},
    {"disabled_active_none", false, true, Ctx::none, Result::nothing, 0, {}},
    {"disabled_active_kernel", false, true, Ctx::kernel, Result::nothing, 0, {}},
    {"disabled_active_daemon", false, true, Ctx::daemon, Result::nothing, 15, {sigterm_line}},
    {"disabled_active_user", false, true, Ctx::user, Result::nothing, 7, {stack_line}},
    {"disabled_standby_none", false, false, Ctx::none, Result::nothing, 0, {}},
    {"disabled_standby_kernel", false, false, Ctx::kernel, Result::nothing, 0, {}},
    {"disabled_standby_daemon", false, false, Ctx::daemon, Result::nothing, 15, {sigterm_line}},
    {"disabled_standby_user", false, false, Ctx::user, Result::nothing, 7, {stack_line}},
};

std::string hex8(u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}
std::string hexn(u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

class MachineCheck : public PcieCard, public ::testing::WithParamInterface<Case> {
protected:
    // Booted with boardctl's probe fix-up done: a completion time-out of
    // the switch controller reaches the machine check.
    void boot_armed() {
        ASSERT_TRUE(boot());
        pyxl3_fixup_iofpga();
    }
    std::vector<std::string> shown() {
        std::vector<std::string> v;
        for (const LogLine& l : log_lines()) v.push_back(l.shown());
        return v;
    }
};

TEST_P(MachineCheck, Matrix) {
    const Case& c = GetParam();
    boot_armed();
    if (!c.active) {
        disable_pci_error_interrupts();
        // boardctl loaded again on a standby card: its probe re-arms reporting.
        if (c.enabled) pyxl3_fixup_iofpga();
    }
    ASSERT_EQ(is_active_pyxl, c.active ? 1 : 0);

    task_struct kthread;
    kthread.pid = 77;
    kthread.kthread = true;
    kthread.comm = "kworker/0:1";
    task_struct* t = nullptr;
    uaddr_t map = 0;
    if (c.ctx == Ctx::daemon || c.ctx == Ctx::user) {
        t = uspace_create_task(c.ctx == Ctx::daemon ? "kurbd" : "snmpd");
        map = uspace_alloc(t, 0x1000);
        ASSERT_NE(map, 0u);
        t->regs.nip = map + user_nip_offset;
        t->regs.msr = 0xd030;   // user mode, not yet marked recoverable
    }
    mcsr_set(0, 0x00010008);
    const u32 en_before = ctrl(2)->reg(0xE08), disr_before = ctrl(2)->reg(0xE10);
    const u32 vpr_before = ccsr()->reg(mpic_vpr5);
    clear_log();
    ccsr()->clear_log();

    bool stopped = false;
    try {
        UserScope as(c.ctx == Ctx::kernel ? &kthread : t ? t : current_task());
        if (c.enabled) {
            ctrl(2)->detect_error(cpl_timeout);   // through MPIC source 5
        } else {
            // A detect bit not enabled in PEX_ERR_EN: no interrupt of its
            // own; a machine check from elsewhere finds it pending.
            ctrl(2)->detect_error(0x00000010);
            EXPECT_EQ(machine_checks_taken(), 0u);
            machine_check_input(MCSR_MCP);
        }
    } catch (const MachineStop&) {
        stopped = true;
    }
    EXPECT_EQ(machine_checks_taken(), 1u);

    std::vector<std::string> want;
    for (std::string l : c.lines) {
        if (auto p = l.find("@NIP"); p != std::string::npos) l.replace(p, 4, hexn(map + user_nip_offset));
        if (auto p = l.find("@MAP"); p != std::string::npos) l.replace(p, 4, hex8(map));
        want.push_back(l);
    }
    EXPECT_EQ(shown(), want);

    switch (c.result) {
    case Result::reset:
        ASSERT_TRUE(stopped);
        ASSERT_NE(machine_stopped(), nullptr);
        EXPECT_EQ(machine_stopped()->how, "reset");
        EXPECT_EQ(ccsr()->reg(0x1CE40), 0x80000003u);
        EXPECT_EQ(ccsr()->reg(0xE00B0), 2u);
        break;
    case Result::silence:
        EXPECT_FALSE(stopped);
        EXPECT_EQ(ctrl(2)->reg(0xE00), 0u) << "the error was cleared";
        EXPECT_EQ(ccsr()->reg(0x1CE40), 0x80000003u);
        EXPECT_EQ(ctrl(2)->reg(0xE10), 0x80FFFFF0u);
        EXPECT_EQ(ctrl(2)->reg(0xE08), 0u);
        EXPECT_EQ(ccsr()->reg(mpic_vpr5), 0x80800000u);
        EXPECT_EQ(is_active_pyxl, 0);
        break;
    case Result::nothing:
        EXPECT_FALSE(stopped);
        // Left pending; a standby card's detect disable keeps it from latching at all.
        EXPECT_EQ(ctrl(2)->reg(0xE00), c.active ? 0x00000010u : 0u);
        EXPECT_EQ(ctrl(2)->reg(0xE08), en_before);
        EXPECT_EQ(ctrl(2)->reg(0xE10), disr_before);
        EXPECT_EQ(ccsr()->reg(mpic_vpr5), vpr_before);
        EXPECT_EQ(is_active_pyxl, c.active ? 1 : 0);
        break;
    }

    if (t) {
        if (c.signo) {
            EXPECT_TRUE(t->sigpending >> (c.signo - 1) & 1) << "signal " << c.signo << " pending";
            EXPECT_EQ(t->fault_info.signo, c.signo);
            EXPECT_EQ(t->fault_info.code, 2) << "BUS_ADRERR";
            EXPECT_EQ(t->fault_info.addr, map + user_nip_offset);
        } else {
            EXPECT_EQ(t->sigpending, 0u);
        }
        // Only the daemon's exit is marked recoverable, and only it writes MCSR.
        EXPECT_EQ(t->regs.msr, c.signo == 15 ? 0xd032u : 0xd030u);
        EXPECT_EQ(mcsr_last_write(0), c.signo == 15 ? 0x80000000u : 0u);
        uspace_destroy_task(t);
    } else {
        EXPECT_EQ(mcsr_last_write(0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineCheck, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

class MachineCheckEntry : public PcieCard {};

int hook_calls = 0;
unsigned hook_reason = 1;
u32 hook_nip = 0;
int hook_answer(pt_regs* regs, unsigned reason) {
    hook_calls++;
    hook_reason = reason;
    hook_nip = regs->nip;
    return 0;   // "not handled": the platform handler decides all the same
}

TEST_F(MachineCheckEntry, HookAskedFirstAndItsAnswerIgnored) {
    ASSERT_TRUE(boot());
    pyxl3_fixup_iofpga();
    disable_pci_error_interrupts();
    zenq_mchk = hook_answer;
    hook_calls = 0;
    clear_log();
    machine_check_input(MCSR_MCP);
    zenq_mchk = nullptr;
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(hook_reason, 0u);
    EXPECT_EQ(hook_nip, MCHK_KERNEL_NIP);
    EXPECT_TRUE(log_lines().empty()) << "a kernel-mode check with no PCIe error is silent";
    EXPECT_EQ(machine_stopped(), nullptr);
}

TEST_F(MachineCheckEntry, WithoutThePlatformHandlerAKernelCheckDies) {
    ASSERT_TRUE(boot());
    auto* saved = ppc_md.machine_check_exception;
    ppc_md.machine_check_exception = nullptr;   // as before setup_arch
    clear_log();
    EXPECT_THROW(machine_check_input(MCSR_MCP), MachineStop);
    ppc_md.machine_check_exception = saved;
    EXPECT_EQ(line_count("MCAR 0x0000000000000000 MCHKRET 0x0 MCSR 0x0 MSR 0x29000 "), 1);
    EXPECT_NE(level_of("Oops: Machine check, sig: 7"), -1);
}

TEST_F(MachineCheckEntry, MaskedOrUnroutedSourceRaisesNothing) {
    ASSERT_TRUE(boot());
    pyxl3_fixup_iofpga();
    ccsr()->set_reg(mpic_vpr5, 0x80800000);
    ctrl(2)->detect_error(cpl_timeout);
    ccsr()->set_reg(mpic_vpr5, 0x00800000);
    ccsr()->set_reg(0x502B8, 0);   // an ordinary interrupt, not the machine check
    ctrl(2)->detect_error(cpl_timeout);
    EXPECT_EQ(machine_checks_taken(), 0u);
    EXPECT_EQ(machine_stopped(), nullptr);
}

}  // namespace

namespace {

TEST_F(MachineCheckEntry, ActiveCardWithoutTheResetControlWordStillGoesDown) {
    ASSERT_TRUE(boot());
    pyxl3_fixup_iofpga();
    u8 __iomem* saved = dcfg_ccsr;
    dcfg_ccsr = nullptr;   // its mapping failed
    clear_log();
    EXPECT_THROW(ctrl(2)->detect_error(cpl_timeout), MachineStop);
    dcfg_ccsr = saved;
    ASSERT_NE(machine_stopped(), nullptr);
    EXPECT_EQ(machine_stopped()->how, "restart") << "the board's restart through the CPLD";
    EXPECT_EQ(line_count("Resetting the board"), 1);
    EXPECT_EQ(level_of("handle_platform_exception: reset control not mapped"), 3);
}

}  // namespace
