// Board code of the kernel image, shared between the board files.
#pragma once
#include "board/pyxl3.h"
#include "kern/types.h"

struct mpic;
struct pt_regs;
struct pci_dev;
struct mtd_partition;
struct map_info;

// GPIO block 4 mapping (marlo_setup_arch); NULL until then or when it failed.
extern u8 __iomem* gccsr_gpio;

// CCSR block offsets the board programs.
namespace marlo_ccsr {
constexpr u32 size = 0x1000000;              // 16 MiB
constexpr u32 law_base = 0xC00;              // LAW n at law_base + 0x10 * n
constexpr u32 law_stride = 0x10;
constexpr u32 law_bar_high = 0x0;
constexpr u32 law_bar_low = 0x4;
constexpr u32 law_attr = 0x8;
constexpr u32 qman_portal_cfg = 0x319000;    // portal i at + 0x10 * i
constexpr u32 qman_portal_stride = 0x10;
constexpr u32 qman_portal_bare = 0x318C80;   // portal base: enable/extended bits
constexpr u32 qman_portal_bar = 0x318C84;    // portal base: low 32 bits
constexpr u32 usb1 = 0x210000;
constexpr u32 usb2 = 0x211000;
constexpr u32 usb_phy = 0x214000;
constexpr u32 ifc_cspr_ext0 = 0x12400C;      // chip-select 0 extended address
constexpr u32 guts = 0xE0000;
constexpr u32 guts_size = 0x1000;
constexpr u32 guts_board_ctl = 0x98;         // bits 0xC0000000 set at set-up
constexpr u32 guts_board_ctl_bits = 0xC0000000;
}  // namespace marlo_ccsr

// USB controller registers (relative to a controller block).
namespace marlo_usb {
constexpr u32 mode = 0x1A8;
constexpr u32 mode_host = 0x3;
constexpr u32 snoop1 = 0x400;
constexpr u32 snoop2 = 0x404;
constexpr u32 age_cnt_thresh = 0x408;
constexpr u32 pri_ctrl = 0x40C;
constexpr u32 si_ctrl = 0x410;
constexpr u32 control = 0x500;
constexpr u32 control_usb_en = 0x4;
constexpr u32 control_utmi_phy_en = 0x200;
}  // namespace marlo_usb

void marlo_setup_law(int program);
void marlo_early_init();
void marlo_setup_arch();
void marlo_register_interrupts(mpic* mpic);
void marlo_restart(char* cmd);
int marlo_setup_mtd();
int marlo_setup_i2c();
void marlo_boot_flash_set_vpp(map_info* map, int on);
extern const mtd_partition marlo_boot_flash_partitions[];
constexpr int MARLO_BOOT_FLASH_NR_PARTS = 6;

// Filled in by their own files as the board grows.
void pyxl3_idt_switch_fixup();
unsigned pyxl3_idt_switch_fixup_calls();   // how often it ran this boot
void mpc85xx_smp_init();
void smp_kexec_cpu_down_wdt_disabled(int crash_shutdown, int secondary);
void marlo_pci_irq_fixup(pci_dev* dev);
void marlo_pcibios_fixup_resources(pci_dev* dev);
int handle_platform_exception(pt_regs* regs);
