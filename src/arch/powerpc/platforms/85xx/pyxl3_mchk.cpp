// PCIe errors of the switch controller reach the CPU as a machine check.
// The active card resets itself on one; the standby card silences error
// reporting and goes on.  boardctl throws the switch between the two.
#include "board/marlo.h"
#include "board/pyxl3_pci.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/machine.h"
#include "kern/mcheck.h"
#include "kern/ptrace.h"
#include "kern/signal.h"
#include "kern/task.h"
#include "kern/time.h"
#include "board/zenq_mchk.h"
#include <cstring>

using namespace pyxl3_pex;

u8 is_active_pyxl = 1;
EXPORT_SYMBOL(is_active_pyxl);

namespace {
u32 rd(u8 __iomem* block, u32 off) { return in_be32(block + off); }
void wr(u8 __iomem* block, u32 off, u32 v) { out_be32(block + off, v); }

// The controller and MPIC blocks are mapped by boardctl's probe (the I/O
// FPGA fix-up).  A switch asked for before that only records the state:
// the fix-up arms reporting later and the handler then follows the state.
bool error_regs_mapped(const char* fn) {
    if (pcix_1 && mpic_regptr) return true;
    printk(KERN_ERR "%s: PCIe error registers not mapped, only the state is changed\n", fn);
    return false;
}
}  // namespace

void enable_pci_error_interrupts(void) {
    if (is_active_pyxl == 1) return;
    is_active_pyxl = 1;
    if (!error_regs_mapped("enable_pci_error_interrupts")) return;
    wr(pcix_1, err_dr, rd(pcix_1, err_dr));   // what is pending is stale by now
    wr(pcix_1, err_disr, 0);
    wr(pcix_1, err_en, err_en_cpl_timeout);
    wr(mpic_regptr, mpic_pex_err_dest, mpic_dest_machine_check);
    wr(mpic_regptr, mpic_pex_err_vpr, mpic_vpr_unmasked);
    ppc_sync();
}
EXPORT_SYMBOL(enable_pci_error_interrupts);

void disable_pci_error_interrupts(void) {
    if (is_active_pyxl == 0) return;
    is_active_pyxl = 0;
    if (!error_regs_mapped("disable_pci_error_interrupts")) return;
    wr(pcix_1, err_dr, rd(pcix_1, err_dr));
    wr(pcix_1, err_disr, err_disr_all);
    wr(pcix_1, err_en, 0);
    wr(mpic_regptr, mpic_pex_err_vpr, mpic_vpr_masked);
    ppc_sync();
}
EXPORT_SYMBOL(disable_pci_error_interrupts);

// ---- The platform machine-check handler --------------------------------------------------
namespace {
constexpr u32 msr_pr = 0x4000;          // the exception came from user mode
constexpr u32 msr_ri = 0x0002;          // recoverable: the daemon's handler may resume it
constexpr u32 mcsr_kept_bits = 0x00010008;
constexpr const char* daemon_prefix = "kurb";   // the redundancy daemons: told to shut down cleanly

[[noreturn]] void reset_board() {
    printk("Resetting the board\n");
    if (dcfg_ccsr) {
        wr(dcfg_ccsr, dcfg_rstcr, dcfg_rstcr_hreset);
        ppc_sync();
    } else if (ppc_md.restart) {
        // Without the reset control word nothing would ever take the card down.
        printk(KERN_ERR "handle_platform_exception: reset control not mapped, restarting through the machine\n");
        ppc_md.restart(nullptr);
    }
    for (;;) {   // the reset takes the card down within a few steps
        mdelay(100);
        cpu_relax();
    }
}

// An enabled PCIe error of the switch controller: the active card goes
// down with it, the standby card stops listening.
void pcie_error_taken(u32 err_dr_value, u32 err_en_value) {
    wr(pcix_1, err_dr, err_dr_value);
    if (iobrdg_regptr) wr(iobrdg_regptr, iobrdg_err_ack, iobrdg_err_ack_value);
    ppc_sync();
    if (is_active_pyxl) {
        printk(KERN_CRIT "PEX_ERR_DR = 0x%08x\n", err_dr_value);
        printk(KERN_CRIT "PEX_ERR_EN = 0x%08x\n", err_en_value);
        printk(KERN_CRIT "PEX_OTB_CPL_TOR = 0x%08x\n", rd(pcix_1, otb_cpl_tor));
        reset_board();
    }
    wr(pcix_1, err_disr, err_disr_all);
    wr(pcix_1, err_en, 0);
    if (mpic_regptr) wr(mpic_regptr, mpic_pex_err_vpr, mpic_vpr_masked);
    ppc_sync();
}

// The task that was running in user mode when the check hit.
void signal_user_task(pt_regs* regs, u32 mcsr) {
    task_struct* t = current_task();
    if (std::strncmp(t->comm.c_str(), daemon_prefix, 4) == 0) {
        regs->msr |= msr_ri;
        printk(KERN_INFO "%s: Calling SIGTERM exception for pcie_bus_error: MSR: 0x%lx NIP: 0x%lx\n",
               "handle_platform_exception", static_cast<unsigned long>(regs->msr), static_cast<unsigned long>(regs->nip));
        mtspr_mcsr(mcsr & ~mcsr_kept_bits);
        _exception(SIGTERM_K, regs, BUS_ADRERR_K, regs->nip);
        return;
    }
    user_regs32 u;
    copy_regs(u, *regs);
    print_user_stack(&u);
    _exception(SIGBUS_K, regs, BUS_ADRERR_K, regs->nip);
}
}  // namespace

int handle_platform_exception(pt_regs* regs) {
    u32 mcsr = mfspr_mcsr();
    // Until boardctl's probe has mapped the controller no PCIe error
    // reporting is armed: only the user-mode step applies.
    if (pcix_1) {
        u32 dr = rd(pcix_1, err_dr);
        u32 en = rd(pcix_1, err_en);
        if (dr & en) pcie_error_taken(dr, en);
    }
    if (regs->msr & msr_pr) signal_user_task(regs, mcsr);
    // A kernel-mode check counts as handled, whatever caused it.
    return 1;
}

static void pyxl3_mchk_reset() { is_active_pyxl = 1; }
kernel_reset_hook(pyxl3_mchk_reset);
