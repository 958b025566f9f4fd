// The P2020 DS machine description: kept with the card's board hooks, never
// chosen on the card itself.
#include "board/marlo.h"
#include "kern/machdep.h"
#include "kern/of.h"

// Every PCI device is scanned.
static int mpc85xx_exclude_device(pci_controller* hose, u8 bus, u8 devfn) { return 0; }

static void mpc85xx_ds_setup_arch() {
    marlo_setup_arch();
    ppc_md.pci_exclude_device = mpc85xx_exclude_device;
    marlo_setup_law(0);
}

static int p2020_ds_probe() { return of_flat_dt_is_compatible(of_get_flat_dt_root(), "fsl,P2020DS"); }

define_machine(mach_p2020_ds) = {
    .name = "P2020 DS",
    .probe = p2020_ds_probe,
    .setup_arch = mpc85xx_ds_setup_arch,
    .restart = marlo_restart,
    .pci_irq_fixup = marlo_pci_irq_fixup,
    .pcibios_fixup_resources = marlo_pcibios_fixup_resources,
    .kexec_cpu_down = smp_kexec_cpu_down_wdt_disabled,
};
