// CoreNet address map, early SoC set-up, board interrupts, restart and the
// boot flash.
#include "board/cpld_regs.h"
#include "board/marlo.h"
#include "board/pyxl3.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/module.h"
#include "kern/mtd.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/time.h"

// Nothing of the card runs without the SoC's register space.
[[noreturn]] static void marlo_fatal(const char* why) {
    printk(KERN_EMERG "Kernel panic - not syncing: ZENQ: %s\n", why);
    machine_stop("panic", std::string("ZENQ: ") + why);
}

static inline u8 __iomem* ccsr(u32 off) { return g_ccsrbp + off; }

// ---- Local access windows ----------------------------------------------------------
// Attribute: bit 31 enable, bits 27-20 target id, bits 5-0 size code
// (2^(code+1) bytes).
struct marlo_law {
    u64 base;
    u32 attr;
};
static const marlo_law marlo_laws[] = {
    {0x000000000ull, 0x81000020},   // 0: DDR, 8 GiB
    {0xFC0000000ull, 0x80100018},   // 1: PCIe 2 (switch, I/O FPGA, CPLD window), 32 MiB
    {0xFE0000000ull, 0x80000018},   // 2: PCIe 1, 32 MiB
    {0xFE2000000ull, 0x80300018},   // 3: PCIe 4, 32 MiB
    {0xFF4000000ull, 0x81800018},   // 4: BMan portals, 32 MiB
    {0xFF6000000ull, 0x83C00018},   // 5: QMan portals, 32 MiB
    {0xFFC000000ull, 0x81F00019},   // 6: IFC boot flash, 64 MiB
    {0x400000000ull, 0x80100020},   // 7-10: PCIe 2, 8 GiB each
    {0x600000000ull, 0x80100020},
    {0x800000000ull, 0x80100020},
    {0xA00000000ull, 0x80100020},
};
constexpr int MARLO_NR_LAWS = ARRAY_SIZE(marlo_laws);

// High base first, attribute last, so a window never opens on a stale base.
static void marlo_write_law(int n, u32 high, u32 low, u32 attr) {
    u8 __iomem* law = ccsr(marlo_ccsr::law_base + marlo_ccsr::law_stride * n);
    out_be32(law + marlo_ccsr::law_bar_high, high);
    out_be32(law + marlo_ccsr::law_bar_low, low);
    out_be32(law + marlo_ccsr::law_attr, attr);
    isync();
}

void marlo_setup_law(int program) {
    if (!program) return;
    g_ccsrbp = static_cast<u8 __iomem*>(ioremap(zenq_ccsrbar, marlo_ccsr::size));
    if (!g_ccsrbp) marlo_fatal("cannot map CCSR");
    marlo_write_law(0, 0, 0, marlo_laws[0].attr);
    // Close 1-5 before reprogramming so no two windows overlap on the way.
    for (int n = 1; n <= 5; n++) marlo_write_law(n, 0, 0, 0);
    for (int n = 1; n < MARLO_NR_LAWS; n++)
        marlo_write_law(n, u32(marlo_laws[n].base >> 32), u32(marlo_laws[n].base), marlo_laws[n].attr);
}

// ---- Early SoC set-up -------------------------------------------------------------------
struct qportal_info {
    u16 liodn;
    u8 stash_dest;
};
static const qportal_info qp_info[] = {
    {0x1B, 0}, {0x1C, 0}, {0x1D, 1}, {0x1E, 1}, {0x1F, 2},
    {0x20, 2}, {0x21, 3}, {0x22, 3}, {0x23, 0}, {0x24, 0},
};

static void marlo_wait_10ms() {
    for (int i = 0; i < 10; i++) mdelay(1);
}

void marlo_early_init() {
    using namespace marlo_usb;
    for (unsigned i = 0; i < ARRAY_SIZE(qp_info); i++)
        out_be32(ccsr(marlo_ccsr::qman_portal_cfg + marlo_ccsr::qman_portal_stride * i),
                 u32(qp_info[i].stash_dest) << 16 | qp_info[i].liodn);
    // Portals at 0xF_F600_0000, where LAW 5 routes them.
    out_be32(ccsr(marlo_ccsr::qman_portal_bar), 0xF6000000);
    out_be32(ccsr(marlo_ccsr::qman_portal_bare), 0xF);

    u8 __iomem* usb1 = ccsr(marlo_ccsr::usb1);
    u8 __iomem* usb2 = ccsr(marlo_ccsr::usb2);
    u8 __iomem* phy = ccsr(marlo_ccsr::usb_phy);
    // Controllers and UTMI PHYs off while the PHY block is brought up.
    u32 ctl1 = in_be32(usb1 + control);
    u32 ctl2 = in_be32(usb2 + control);
    out_be32(usb1 + control, ctl1 & ~(control_usb_en | control_utmi_phy_en));
    out_be32(usb2 + control, ctl2 & ~(control_usb_en | control_utmi_phy_en));

    out_be32(phy + 0x60, 1);
    out_be32(phy + 0x64, 0x00162053);
    marlo_wait_10ms();
    out_be32(phy + 0x64, 0x00362053);
    out_be32(phy + 0x04, 0x87);
    marlo_wait_10ms();
    out_be32(phy + 0x0C, 3);
    out_be32(phy + 0x08, 3);
    marlo_wait_10ms();
    out_be32(phy + 0x88, 3);
    setbits32(phy + 0x80, 0x1);
    setbits32(phy + 0x84, 0x2);
    marlo_wait_10ms();

    printk("USB1 phy clock valid:0x%08x\n", in_be32(usb1 + control));
    printk("USB2 phy clock valid:0x%08x\n", in_be32(usb2 + control));

    // Two 2 GiB snoop windows, at 0 and at 0x8000_0000.
    setbits32(usb1 + mode, mode_host);
    out_be32(usb1 + snoop1, 0x1E);
    out_be32(usb1 + snoop2, 0x8000001E);
    setbits32(usb1 + control, control_usb_en | control_utmi_phy_en);
    marlo_wait_10ms();
    out_be32(usb1 + pri_ctrl, 0xC);
    out_be32(usb1 + age_cnt_thresh, 0x40);
    out_be32(usb1 + si_ctrl, 1);

    out_be32(usb2 + snoop1, 0x1E);
    setbits32(usb2 + mode, mode_host);
    out_be32(usb2 + snoop2, 0x8000001E);
    setbits32(usb2 + control, control_usb_en | control_utmi_phy_en);
    marlo_wait_10ms();
    out_be32(usb2 + si_ctrl, 1);
    out_be32(usb2 + pri_ctrl, 0xC);
    out_be32(usb2 + age_cnt_thresh, 0x40);

    // Extended address of chip-select 0: the boot flash answers at 0xF_FC00_0000.
    out_be32(ccsr(marlo_ccsr::ifc_cspr_ext0), 0xF);
    ppc_sync();
    isync();
}

void marlo_setup_arch() {
    gccsr_gpio = static_cast<u8 __iomem*>(ioremap(zenq_ccsrbar + pyxl3_gpio::ccsr_offset, pyxl3_gpio::map_size));
    if (gccsr_gpio) {
        u32 d = in_be32(gccsr_gpio + pyxl3_gpio::data);
        printk(KERN_ALERT "Marlo Board Rev from GPIO: %d\n", int((d >> pyxl3_gpio::rev_shift) & pyxl3_gpio::rev_mask));
    } else {
        printk(KERN_ERR "ZENQ: cannot map the board-variant GPIO block\n");
    }
    ppc_md.machine_check_exception = handle_platform_exception;
    tolva_svr = mfspr_svr();
    tolva_guts = static_cast<u8 __iomem*>(ioremap(zenq_ccsrbar + marlo_ccsr::guts, marlo_ccsr::guts_size));
    if (tolva_guts) setbits32(tolva_guts + marlo_ccsr::guts_board_ctl, marlo_ccsr::guts_board_ctl_bits);
}

// ---- Board interrupts ------------------------------------------------------------------------
namespace marlo_irq {
constexpr unsigned nr_board = 10;          // MPIC sources 0-9 keep the MPIC's sense
constexpr unsigned ddr_dram = 0x10;
constexpr unsigned gpio3 = 0x56;           // search-processor soft errors
}  // namespace marlo_irq

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct marlo_setup_state {
    bool marlo_idt_fixup_done = false;
};
marlo_setup_state st;
}  // namespace

void marlo_register_interrupts(mpic* mpic) {
    irq_host* host = mpic->irqhost;
    for (unsigned src = 0; src < marlo_irq::nr_board; src++) {
        unsigned virq = irq_create_mapping(host, src);
        printk(KERN_ALERT "\next irq: %d virq: %d", int(src), int(virq));
        if (virq == NO_IRQ) printk(KERN_INFO "Failed to register Marlo interrupt %d\n", int(src));
    }
    unsigned virq = irq_create_mapping(host, marlo_irq::ddr_dram);
    if (virq == NO_IRQ)
        printk("Cannot register DDR_DRAM_2627 irq\n");
    else
        set_irq_type(virq, IRQ_TYPE_LEVEL_HIGH);
    virq = irq_create_mapping(host, marlo_irq::gpio3);
    if (virq == NO_IRQ)
        printk(KERN_ERR "Cannot register GPIO3 irq\n");
    else
        set_irq_type(virq, IRQ_TYPE_EDGE_FALLING);
    // The IDT switch is configured once per boot, and only the spire card has it.
    if (!st.marlo_idt_fixup_done && pyxl3_is_spire_pyxl()) {
        st.marlo_idt_fixup_done = true;
        pyxl3_idt_switch_fixup();
    }
}

// ---- Restart ---------------------------------------------------------------------------------------
void marlo_restart(char* cmd) {
    // Our own mapping: boardctl may never have mapped the CPLD.
    u8 __iomem* cpld = static_cast<u8 __iomem*>(ioremap(cpld_window::phys, 0x1000));
    if (!cpld) {
        printk(KERN_EMERG "ZENQ: restart: cannot map the CPLD, halting\n");
        machine_stop("halt", "restart: CPLD window not mapped");
    }
    u32 duplexa = in_be32(cpld + cpld_reg::rp_duplexaint_status);
    out_be32(cpld + cpld_reg::cp_magic_cookie, cpld_reg::reset_guard);
    // Leave the redundancy state clean for the peer while the reset runs.
    out_be32(cpld + cpld_reg::rp_duplexaint_status, duplexa & ~cpld_reg::duplexa_bplocks);
    for (;;) cpu_relax();
}

// ---- Boot flash ------------------------------------------------------------------------------------
constexpr u64 MARLO_BOOT_FLASH_PHYS = 0xFFC000000ull;
constexpr u64 MARLO_BOOT_FLASH_SIZE = 0x04000000;

void marlo_boot_flash_set_vpp(map_info* map, int on) {}

const mtd_partition marlo_boot_flash_partitions[MARLO_BOOT_FLASH_NR_PARTS] = {
    {"Reserved", 0x00200000, 0x00020000, 0},
    {"Space Available", 0x02BA0000, 0x00400000, 0},
    {"NVRAM Backup", 0x00020000, 0x035E0000, 0},
    {"Upgrade Boot Rom", 0x00200000, 0x03600000, 0},
    {"NVRAM", 0x00020000, 0x03DE0000, 0},
    {"Running Boot Rom", 0x00200000, 0x03E00000, MTD_WRITEABLE},   // the image we booted from
};

int marlo_setup_mtd() {
    physmap_configure(MARLO_BOOT_FLASH_PHYS, MARLO_BOOT_FLASH_SIZE, 2, marlo_boot_flash_set_vpp);
    physmap_set_partitions(marlo_boot_flash_partitions, MARLO_BOOT_FLASH_NR_PARTS);
    return 0;
}
// After the board's I2C devices (seq 10) in the arch level.
arch_initcall_seq(marlo_setup_mtd, 20);

// ---- USB PHY reset ---------------------------------------------------------------------------------
void setup_usb_phy_reset() {
    u8 __iomem* cpld = static_cast<u8 __iomem*>(ioremap(cpld_window::phys, 0x10000));
    if (!cpld) {
        printk(KERN_ERR "ZENQ: cannot map the CPLD for the USB PHY reset\n");
        return;
    }
    {
        SpinLockIrqSave hold(cpld_lock);
        clrbits32(cpld + cpld_reg::usb_phy_ctrl, cpld_reg::usb_phy_reset_n);
    }
    for (int i = 0; i < 1000; i++) mdelay(1);
    {
        SpinLockIrqSave hold(cpld_lock);
        setbits32(cpld + cpld_reg::usb_phy_ctrl, cpld_reg::usb_phy_reset_n);
    }
    printk(KERN_ALERT "Resetting the USB PHY\n");
    iounmap(cpld);
}
EXPORT_SYMBOL(setup_usb_phy_reset);

static void marlo_setup_reset() { st = {}; }
kernel_reset_hook(marlo_setup_reset);
