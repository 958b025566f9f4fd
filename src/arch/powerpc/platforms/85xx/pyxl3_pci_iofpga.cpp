// I/O FPGA bring-up on PCIe controller 2 (run from boardctl's probe): the
// outbound window onto the FPGA, per-variant switch settings through raw
// configuration cycles, the completion time-out and the error routing to
// the machine check; the configuration dump and the interface-module link
// retrain that boardctl asks for later.
#include "board/marlo.h"
#include "board/pyxl3.h"
#include "board/pyxl3_pci.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/pci.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/time.h"

u8 __iomem* pcix_0 = nullptr;
u8 __iomem* pcix_1 = nullptr;
u8 __iomem* pcix_3 = nullptr;
u8 __iomem* mpic_regptr = nullptr;
u8 __iomem* dcfg_ccsr = nullptr;
u8 __iomem* iobrdg_regptr = nullptr;

using namespace pyxl3_pex;

// ---- Register blocks --------------------------------------------------------------------------
namespace {
struct PexBlock {
    u8 __iomem** ptr;
    const char* what;
    bool ccsr_relative;
    phys_addr_t addr;   // CCSR offset or physical address
    u32 size;
};
const PexBlock pex_blocks[] = {
    {&pcix_0, "PCIe controller 1", true, pcie1_offset, pcie_size},
    {&pcix_1, "PCIe controller 2", true, pcie2_offset, pcie_size},
    {&pcix_3, "PCIe controller 4", true, pcie4_offset, pcie_size},
    {&mpic_regptr, "MPIC", false, mpic_phys, mpic_size},
    {&dcfg_ccsr, "device configuration", false, dcfg_phys, dcfg_size},
    {&iobrdg_regptr, "I/O bridge", false, iobrdg_phys, iobrdg_size},
};

u32 rd(u8 __iomem* block, u32 off) { return in_be32(block + off); }
void wr(u8 __iomem* block, u32 off, u32 v) { out_be32(block + off, v); }
}  // namespace

// Each call maps the blocks anew.  The previous mapping is given back once
// its replacement stands; when a new mapping fails the old one is kept.
void setup_ccsr_pcix_1() {
    for (const PexBlock& b : pex_blocks) {
        phys_addr_t pa = b.ccsr_relative ? phys_addr_t(zenq_ccsrbar) + b.addr : b.addr;
        auto* m = static_cast<u8 __iomem*>(ioremap(pa, b.size));
        if (!m) {
            printk(KERN_ERR "setup_ccsr_pcix_1: cannot map the %s registers at 0x%llx\n", b.what,
                   static_cast<unsigned long long>(pa));
            continue;
        }
        u8 __iomem* old = *b.ptr;
        *b.ptr = m;
        if (old) iounmap(old);
    }
}

// ---- Raw configuration cycles -----------------------------------------------------------------
u32 pex_config_address(int bus, int dev, int fn, int reg) {
    u32 r = u32(reg);
    return 0x80000000u | ((r & 0xF00) << 16) | (u32(bus & 0xFF) << 16) | (u32(dev & 0x1F) << 11) |
           (u32(fn & 7) << 8) | (r & 0xFC);
}

// The address/data pair is the kernel's own for controller 2: a cycle is
// never split from its address write.
u32 pex_config_read(int bus, int dev, int fn, int reg) {
    if (!pcix_1) return 0xFFFFFFFF;
    SpinLockIrqSave hold(pci_lock);
    out_be32(pcix_1 + cfg_addr, pex_config_address(bus, dev, fn, reg));
    eieio();
    isync();
    return in_le32(pcix_1 + cfg_data);
}

void pex_config_write(int bus, int dev, int fn, int reg, u32 value) {
    if (!pcix_1) return;
    SpinLockIrqSave hold(pci_lock);
    out_be32(pcix_1 + cfg_addr, pex_config_address(bus, dev, fn, reg));
    eieio();
    isync();
    out_le32(pcix_1 + cfg_data, value);
    eieio();
    isync();
}

// ---- I/O FPGA fix-up --------------------------------------------------------------------------
namespace {
// Hot-plug ports of each switch, in the order their slot control is written.
const u8 spire_hotplug_ports[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17};
const u8 quill_hotplug_ports[] = {1, 4, 5, 6, 7, 8};

void fixup_switch(pyxl3_pex_board board) {
    using namespace pyxl3_switch;
    bool spire = board == pyxl3_pex_board::spire;
    unsigned fpga_port = spire ? spire_fpga_port : quill_fpga_port;
    unsigned fpga_bus = spire ? spire_fpga_bus : quill_fpga_bus;
    // The FPGA answers at PCI 0xF000_0000: open that range on the upstream
    // bridge and on the FPGA's port, then place its BAR 0 there.
    pex_config_write(upstream_bus, 0, 0, PCI_MEMORY_BASE, fpga_mem_window);
    pex_config_write(bus, int(fpga_port), 0, PCI_MEMORY_BASE, fpga_mem_window);
    pex_config_write(int(fpga_bus), 0, 0, PCI_BASE_ADDRESS_0, fpga_bar0);
    if (spire)
        for (u8 d : spire_hotplug_ports) pex_config_write(bus, d, 0, spire_slot_ctl, spire_slot_ctl_value);
    else
        for (u8 d : quill_hotplug_ports) pex_config_write(bus, d, 0, quill_slot_ctl, quill_slot_ctl_value);
}
}  // namespace

void pyxl3_fixup_iofpga() {
    setup_ccsr_pcix_1();
    pyxl3_pex_board board = pyxl3_pex_board_asked();
    if (!pcix_1) {
        printk(KERN_ERR "pyxl3_fixup_iofpga: PCIe controller 2 is not mapped, I/O FPGA left alone\n");
        return;
    }
    if (board != pyxl3_pex_board::unknown) fixup_switch(board);

    // Window 2: CPU 0xF_C000_0000 onto the FPGA at PCI 0xF000_0000.
    wr(pcix_1, window(2) + potar, potar2_iofpga);
    wr(pcix_1, window(2) + potear, potear2_iofpga);
    wr(pcix_1, window(2) + powbar, powbar2_iofpga);
    wr(pcix_1, window(2) + powar, powar2_iofpga);
    wr(pcix_1, window(1) + powar, powar1_switch);
    // Window 0 closed; its other registers follow what reads back.
    wr(pcix_1, window(0) + powar, 0);
    wr(pcix_1, window(0) + powbar, rd(pcix_1, window(0) + powar));
    wr(pcix_1, window(0) + potar, rd(pcix_1, window(0) + powbar));

    for (u8 __iomem* c : {pcix_0, pcix_1, pcix_3})
        if (c) wr(c, otb_cpl_tor, rd(c, otb_cpl_tor) | otb_cpl_tor_max);

    // Completion time-outs of the switch controller reach the machine check.
    wr(pcix_1, err_dr, rd(pcix_1, err_dr));
    wr(pcix_1, err_disr, 0);
    wr(pcix_1, err_en, err_en_cpl_timeout);
    if (mpic_regptr) {
        wr(mpic_regptr, mpic_pex_err_dest, mpic_dest_machine_check);
        wr(mpic_regptr, mpic_pex_err_vpr, mpic_vpr_unmasked);
    } else {
        printk(KERN_ERR "pyxl3_fixup_iofpga: MPIC not mapped, PCIe errors not routed\n");
    }
    ppc_sync();
}
EXPORT_SYMBOL(pyxl3_fixup_iofpga);

// ---- Configuration dump -----------------------------------------------------------------------
namespace {
void dump_function(int bus, int dev) {
    for (int i = 0; i < 16; i++) {
        if (i % 4 == 0) printk("\n");
        printk("%08x ", pex_config_read(bus, dev, 0, 4 * i));
    }
    printk("\n");
}
}  // namespace

void dump_pci_config_space() {
    setup_ccsr_pcix_1();
    if (!pcix_1) {
        printk(KERN_ERR "dump_pci_config_space: PCIe controller 2 is not mapped\n");
        return;
    }
    static const char* const fmt[3] = {
        "POTAR:%08x POTEAR:%08x POWBAR:%08x POWAR:%08x\n",
        "POTAR1:%08x POTEAR1:%08x POWBAR1:%08x POWAR1:%08x\n",
        "POTAR2:%08x POTEAR2:%08x POWBAR2:%08x POWAR2:%08x\n",
    };
    for (int n = 0; n < 3; n++) {
        u32 w = window(n);
        printk(fmt[n], rd(pcix_1, w + potar), rd(pcix_1, w + potear), rd(pcix_1, w + powbar), rd(pcix_1, w + powar));
    }
    printk("Config space of upstream\n");
    dump_function(pyxl3_switch::upstream_bus, 0);
    switch (pyxl3_pex_board_asked()) {
    case pyxl3_pex_board::spire:
        printk("7RU:Config space of downstream");
        dump_function(pyxl3_switch::bus, pyxl3_switch::spire_dump_port);
        printk("7RU:Config space of endpoint");
        dump_function(pyxl3_switch::spire_fpga_bus, 0);
        break;
    case pyxl3_pex_board::quill:
        printk("3RU:Config space of downstream");
        dump_function(pyxl3_switch::bus, pyxl3_switch::quill_fpga_port);
        printk("3RU:Config space of endpoint");
        dump_function(pyxl3_switch::quill_fpga_bus, 0);
        break;
    case pyxl3_pex_board::unknown:
        break;
    }
    printk("\n");
}
EXPORT_SYMBOL(dump_pci_config_space);

// ---- Interface-module link retrain ------------------------------------------------------------
namespace {
struct PortRegs { u32 link_ctl, link_ctl2; const char* tag; };
PortRegs port_regs() {
    if (pyxl3_pex_board_quiet() == pyxl3_pex_board::quill)
        return {pyxl3_switch::quill_link_ctl, pyxl3_switch::quill_link_ctl2, "quill"};
    return {pyxl3_switch::spire_link_ctl, pyxl3_switch::spire_link_ctl2, "spire"};
}
}  // namespace

int check_pci_link_status(int slot, int bus, int dev, int fn) {
    PortRegs p = port_regs();
    u32 status = pex_config_read(bus, dev, fn, int(p.link_ctl)) >> pyxl3_switch::status_shift;
    if ((status & pyxl3_switch::link_up_bits) != pyxl3_switch::link_up_bits) return 1;
    printk(KERN_INFO "(%s) PCIe link in slot %d UP(%08x)\n", p.tag, slot, status);
    return 0;
}

void pex_restart_linktrain(int bus, int dev, int fn) {
    PortRegs p = port_regs();
    pex_config_write(bus, dev, fn, int(p.link_ctl2), pyxl3_switch::link_ctl2_2_5gt);
    // Link status stays as read; link control is retrain and nothing else.
    u32 v = (pex_config_read(bus, dev, fn, int(p.link_ctl)) & pyxl3_switch::status_half) |
            pyxl3_switch::link_ctl_retrain;
    printk(KERN_INFO "(%s) Retrain:value:%08x\n", p.tag, v);
    pex_config_write(bus, dev, fn, int(p.link_ctl), v);
    mdelay(1);
}

void pyxl3_pcie_link_retrain_im(int slot) {
    pyxl3_pex_board board = pyxl3_pex_board_asked();
    if (board == pyxl3_pex_board::unknown) return;
    int dev = pyxl3_slot_port(board, slot);
    if (dev < 0) {
        printk(KERN_ERR "pyxl3_pcie_link_retrain_im: slot %d is not an interface-module slot of this card\n", slot);
        return;
    }
    if (!pcix_1) {
        printk(KERN_ERR "pyxl3_pcie_link_retrain_im: PCIe controller 2 is not mapped\n");
        return;
    }
    if (check_pci_link_status(slot, pyxl3_switch::bus, dev, 0) == 0) return;
    printk(KERN_INFO "Retraining PCIe link for IM in slot:%d\n", slot);
    pex_restart_linktrain(pyxl3_switch::bus, dev, 0);
}
EXPORT_SYMBOL(pyxl3_pcie_link_retrain_im);

// The mappings belong to the boot that made them.
static void pyxl3_pci_reset() {
    for (const PexBlock& b : pex_blocks) *b.ptr = nullptr;
}
kernel_reset_hook(pyxl3_pci_reset);
