// The CoreNet (T104x QDS) machine the card runs.
#include "board/marlo.h"
#include "kern/irq.h"
#include "kern/machdep.h"
#include "kern/of.h"
#include "kern/pci.h"
#include "kern/printk.h"
#include "kern/reg_booke.h"
#include "sysdev/mpic.h"

static const char* const corenet_pcie_compat[] = {"fsl,p4080-pcie", "fsl,t1040-pcie", "fsl,qoriq-pcie-v2.2"};

static void corenet_ds_add_bridges() {
    for (device_node* np = of_find_node_by_type(nullptr, "pci"); np; np = of_find_node_by_type(np, "pci")) {
        for (const char* c : corenet_pcie_compat) {
            if (of_device_is_compatible(np, c)) {
                fsl_add_bridge(np, 0);
                break;
            }
        }
    }
}

void corenet_ds_setup_arch() {
    mpc85xx_smp_init();
    corenet_ds_add_bridges();
    marlo_setup_law(1);
    marlo_early_init();
    marlo_setup_arch();
    // Memory above the bridges' highest inbound window would need the
    // kernel's bounce buffers; the card's RAM lies below it.
    printk(KERN_INFO "%s board from Freescale Semiconductor\n", ppc_md.name);
}

// The QMan and BMan early set-up belongs to the SoC's queue-manager drivers.
void corenet_ds_init_early() {}

static mpic corenet_mpic;

void corenet_ds_pic_init() {
    corenet_mpic.irqhost = irq_default_host();
    corenet_mpic.name = " OpenPIC  ";
    mpic_init(&corenet_mpic);
}

static int t104x_qds_probe() {
    unsigned long root = of_get_flat_dt_root();
    return of_flat_dt_is_compatible(root, "fsl,T1040QDS") || of_flat_dt_is_compatible(root, "fsl,T1042QDS");
}

define_machine(mach_t104x_qds) = {
    .name = "T104x QDS",
    .probe = t104x_qds_probe,
    .setup_arch = corenet_ds_setup_arch,
    .init_early = corenet_ds_init_early,
    .init_IRQ = corenet_ds_pic_init,
    .restart = marlo_restart,
    .pci_irq_fixup = marlo_pci_irq_fixup,
    .pcibios_fixup_resources = marlo_pcibios_fixup_resources,
    .kexec_cpu_down = booke_smp_kexec_cpu_down,
};
