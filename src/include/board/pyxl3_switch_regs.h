// The card's PCIe switch as the card's code sees it: the buses and ports
// of its tree, the PCI Express capability registers of its ports (reached
// through raw configuration cycles of controller 2), and the spire
// switch's own registers reached over its SMBus slave.
#pragma once
#include "kern/pci.h"
#include "kern/types.h"

namespace pyxl3_switch {
constexpr unsigned bus = 7;                    // the switch's internal bus
constexpr unsigned upstream_bus = 6;
constexpr unsigned spire_fpga_port = 18, quill_fpga_port = 9;
constexpr unsigned spire_fpga_bus = 0x18, quill_fpga_bus = 0xE;
constexpr unsigned spire_dump_port = 17;       // the dump's "downstream" port on a spire card
constexpr int spire_slots = 16, quill_slots = 6;

// Where each switch keeps the PCI Express capability of a port.
constexpr u32 spire_pcie_cap = 0x40;
constexpr u32 quill_pcie_cap = 0x68;
// Dwords of the capability: control in the low half, status in the high half.
constexpr u32 spire_link_ctl = spire_pcie_cap + PCI_EXP_LNKCTL;
constexpr u32 spire_slot_cap = spire_pcie_cap + PCI_EXP_SLTCAP;
constexpr u32 spire_slot_ctl = spire_pcie_cap + PCI_EXP_SLTCTL;
constexpr u32 spire_link_ctl2 = spire_pcie_cap + PCI_EXP_LNKCTL2;
constexpr u32 quill_link_ctl = quill_pcie_cap + PCI_EXP_LNKCTL;
constexpr u32 quill_slot_ctl = quill_pcie_cap + PCI_EXP_SLTCTL;
constexpr u32 quill_link_ctl2 = quill_pcie_cap + PCI_EXP_LNKCTL2;
constexpr unsigned status_shift = 16;          // the status half of such a dword
constexpr u32 status_half = 0xFFFFu << status_shift;

// Link status: the link is up with the data link active and the lowest
// bit of the negotiated width set.
constexpr u16 link_width_low = PCI_EXP_LNKSTA_NLW & -PCI_EXP_LNKSTA_NLW;
constexpr u16 link_up_bits = PCI_EXP_LNKSTA_DLLLA | link_width_low;
constexpr u32 link_ctl_retrain = PCI_EXP_LNKCTL_RL;
constexpr u32 link_ctl2_2_5gt = 1;             // target link speed 2.5 GT/s

// Slot control of the hot-plug ports, written whole: the interrupts
// enabled, and in the status half the pending events cleared.
constexpr u32 spire_slot_ctl_value =
    u32(PCI_EXP_SLTSTA_DLLSC | PCI_EXP_SLTSTA_PDS | PCI_EXP_SLTSTA_CC) << status_shift |
    PCI_EXP_SLTCTL_DLLSCE | PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_PDCE;
// quill: the attention and power indicators off as well.
constexpr u32 quill_slot_ctl_value =
    u32(PCI_EXP_SLTSTA_DLLSC | PCI_EXP_SLTSTA_PDS) << status_shift |
    PCI_EXP_SLTCTL_DLLSCE | PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_PDCE;

// The I/O FPGA answers at PCI 0xF000_0000: the memory window opened onto
// it on the upstream bridge and on its port, and its BAR 0.
constexpr u32 fpga_mem_window = 0xF00FF000;    // 0xF000_0000 - 0xF00F_FFFF
constexpr u32 fpga_bar0 = 0xF000000D;
}  // namespace pyxl3_switch

// The spire switch over SMBus (slave 0x76 behind the bus 0 mux): registers
// by dword address, the byte offset divided by 4; 32-bit values travel
// least significant byte first.
namespace idt_smbus {
// Command bytes of the slave protocol.
constexpr u8 cmd_write_dword = 0x43;      // then the byte count, byte enables, address, value
constexpr u8 write_byte_count = 0x07;
constexpr u8 all_byte_enables = 0x0F;
constexpr u8 cmd_read_stage = 0x22;       // with byte enables and address bits 7-0; also reads the echo
constexpr u8 read_stage_enables = 0x1F;
constexpr u8 cmd_read_stage_high = 0x01;  // with address bits 15-8
constexpr u8 cmd_read_addr_high = 0x00;   // the echo of address bits 15-8
constexpr u8 cmd_read_low = 0x20;         // value bits 15-0
constexpr u8 cmd_read_high = 0x21;        // value bits 31-16
}  // namespace idt_smbus

namespace idt_reg {
constexpr u16 switch_ctrl = 0xF800;
constexpr u32 switch_ctrl_value = 0x00110000;
constexpr u32 switch_ctrl_setup = 1u << 3;   // held while the port settings below go in
// The port settings written between the two, in this order.
struct setting { u16 reg; u32 value; };
constexpr setting port_settings[] = {
    {0xF8D0, 0x4801}, {0xF900, 0x2801}, {0xF908, 0x2C01}, {0xF910, 0x3001}, {0xF918, 0x3401},
    {0xF920, 0x3801}, {0xF928, 0x3C01}, {0xF930, 0x4001}, {0xF938, 0x4401},
};
// Each port's configuration space starts this many bytes after the previous one's.
constexpr u32 port_stride = 0x2000;
constexpr u16 port_dword(int port, u32 offset) { return u16((offset + port_stride * u32(port)) / 4); }
}  // namespace idt_reg
