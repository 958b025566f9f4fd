// PCIe errors of the switch controller reach the CPU as a machine check.
// The active card resets itself on one; the standby card silences error
// reporting and goes on.  boardctl throws the switch between the two.
#include "board/marlo.h"
#include "board/pyxl3_pci.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"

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

int handle_platform_exception(pt_regs* regs) { return 1; }

static void pyxl3_mchk_reset() { is_active_pyxl = 1; }
kernel_reset_hook(pyxl3_mchk_reset);
