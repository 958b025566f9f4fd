// The card's PCIe tree: the fix-ups of the boot-time scan (bridge windows,
// prefetchable memory, the root port's interrupt), the I/O FPGA bring-up
// that boardctl's probe runs (outbound window, switch settings through raw
// configuration cycles, completion time-out, error routing to the machine
// check), the configuration dump and the interface-module link retrain.
#pragma once
#include "board/pyxl3_switch_regs.h"
#include "kern/pci.h"
#include "kern/types.h"

// ---- Register blocks (setup_ccsr_pcix_1) ------------------------------------------
// NULL until the first call, which comes from boardctl's probe; each call
// maps them anew.  The machine-check handler uses the same pointers.
extern u8 __iomem* pcix_0;          // PCIe controller 1 (CCSR + 0x240000)
extern u8 __iomem* pcix_1;          // PCIe controller 2, the switch (CCSR + 0x250000)
extern u8 __iomem* pcix_3;          // PCIe controller 4 (CCSR + 0x270000)
extern u8 __iomem* mpic_regptr;     // MPIC, 0xF_FB04_0000
extern u8 __iomem* dcfg_ccsr;       // device configuration, 0xF_FB0E_0000
extern u8 __iomem* iobrdg_regptr;   // 0xF_FB01_C000

namespace pyxl3_pex {
// Blocks, relative to zenq_ccsrbar or absolute.
constexpr u32 pcie1_offset = 0x240000;
constexpr u32 pcie2_offset = 0x250000;
constexpr u32 pcie4_offset = 0x270000;
constexpr u32 pcie_size = 0x1000;
constexpr phys_addr_t mpic_phys = 0xFFB040000ull;
constexpr u32 mpic_size = 0x30000;
constexpr phys_addr_t dcfg_phys = 0xFFB0E0000ull;
constexpr u32 dcfg_size = 0x10000;
constexpr phys_addr_t iobrdg_phys = 0xFFB01C000ull;
constexpr u32 iobrdg_size = 0x1000;

// Registers of a controller block.
constexpr u32 cfg_addr = 0x000;
constexpr u32 cfg_data = 0x004;           // little-endian
constexpr u32 otb_cpl_tor = 0x00C;        // PEX_OTB_CPL_TOR
constexpr u32 otb_cpl_tor_max = 0x00FFFFFF;
constexpr u32 window(int n) { return 0xC00 + 0x20 * u32(n); }
constexpr u32 potar = 0x0, potear = 0x4, powbar = 0x8, powar = 0x10;
constexpr u32 err_dr = 0xE00;             // PEX_ERR_DR, write one to clear
constexpr u32 err_en = 0xE08;             // PEX_ERR_EN
constexpr u32 err_disr = 0xE10;           // error detect disable
constexpr u32 err_en_cpl_timeout = 0x00400000;
constexpr u32 err_disr_all = 0x80FFFFF0;  // what standby writes (machine-check side)

// MPIC internal source 5: the PCIe error interrupt.
constexpr u32 mpic_pex_err_vpr = 0x102A0;      // vector/priority
constexpr u32 mpic_pex_err_dest = 0x102B8;     // destination level
constexpr u32 mpic_vpr_unmasked = 0x00800000;
constexpr u32 mpic_vpr_masked = 0x80800000;
constexpr u32 mpic_dest_machine_check = 2;

// Device configuration: the reset control word.
constexpr u32 dcfg_rstcr = 0xB0;
constexpr u32 dcfg_rstcr_hreset = 2;           // requests a hard reset of the card
// I/O bridge word written when a PCIe error is taken.
constexpr u32 iobrdg_err_ack = 0xE40;
constexpr u32 iobrdg_err_ack_value = 0x80000003;

// The outbound windows onto the I/O FPGA and the switch tree.
constexpr u32 potar2_iofpga = 0x000F0000;      // PCI 0xF000_0000
constexpr u32 potear2_iofpga = 0;
constexpr u32 powbar2_iofpga = 0x00FC0000;     // CPU 0xF_C000_0000
constexpr u32 powar2_iofpga = 0x80044013;      // enabled, memory read/write, 1 MiB
constexpr u32 powar1_switch = 0x80044022;      // enabled, memory read/write, 32 GiB
}  // namespace pyxl3_pex

// Interface-module slot -> device number of its port on bus 7.
extern const u8 pyxl3_quill_slot_dev[pyxl3_switch::quill_slots];
extern const u8 pyxl3_spire_slot_dev[pyxl3_switch::spire_slots];

// ---- Scan-time fix-up tables ------------------------------------------------------------
struct pci_bridge_fixup_rec {
    u32 bus;
    u32 devfn;
    resource res[3];   // I/O, memory, prefetchable window
};
constexpr int PYXL3_SPIRE_BRIDGE_ROWS = 24;
constexpr int PYXL3_QUILL_BRIDGE_ROWS = 14;
extern const pci_bridge_fixup_rec pci_bridge_fixup_tbl_pyxl3_spire[PYXL3_SPIRE_BRIDGE_ROWS];
extern const pci_bridge_fixup_rec pci_bridge_fixup_tbl_pyxl3_quill[PYXL3_QUILL_BRIDGE_ROWS];

struct pci_irq_fixup_rec {
    u32 bus;
    u32 devfn;
    u32 mpic_source;
};
extern const pci_irq_fixup_rec pci_irq_fixup_tbl[1];

// ---- Raw configuration cycles through controller 2 ----------------------------------------
// Each cycle holds pci_lock with interrupts saved, as the kernel's own
// accessors do.  Reads give all ones while the block is not mapped.
u32 pex_config_read(int bus, int dev, int fn, int reg);
void pex_config_write(int bus, int dev, int fn, int reg, u32 value);
u32 pex_config_address(int bus, int dev, int fn, int reg);

// ---- Entry points -------------------------------------------------------------------------
void setup_ccsr_pcix_1();
// Exported; called by boardctl's I/O FPGA probe before it uses the CPLD window.
void pyxl3_fixup_iofpga();
// Exported; boardctl's probe calls it after the fix-up.
void dump_pci_config_space();
// Exported; boardctl's hot-plug enable calls it per slot (0-5 quill, 0-15
// spire).  A slot outside the card's map is refused with an error line.
void pyxl3_pcie_link_retrain_im(int slot);
// 0 when the port's link is up, 1 otherwise.
int check_pci_link_status(int slot, int bus, int dev, int fn);
void pex_restart_linktrain(int bus, int dev, int fn);

// ---- Which switch the card carries ------------------------------------------------------
enum class pyxl3_pex_board { unknown, spire, quill };
// As the bring-up, dump and retrain ask: the quill predicates first (each
// prints its line), then the variant bits for spire.
pyxl3_pex_board pyxl3_pex_board_asked();
// As the scan-time fix-up asks: the variant bits for spire first, then the
// quill predicates.
pyxl3_pex_board pyxl3_pex_board_scan();
// From the variant bits alone, printing nothing.
pyxl3_pex_board pyxl3_pex_board_quiet();
// Device number of a slot's port, or -1 when the slot is not in the map.
int pyxl3_slot_port(pyxl3_pex_board board, int slot);

// ---- PCIe errors and the machine check ----------------------------------------------------
// 1: an enabled PCIe error resets the card (active); 0: the first one
// silences error reporting (standby).  Changed only by the two calls below.
extern u8 is_active_pyxl;
// Exported; boardctl calls them when user space makes the card active or
// standby.  Each does nothing when the card is already in that state.
void enable_pci_error_interrupts(void);
void disable_pci_error_interrupts(void);
