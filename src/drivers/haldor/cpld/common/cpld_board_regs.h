// CPLD registers of the mask, board control and timing commands of
// /dev/cpld (the four interrupt lines' registers are in cpld_core_intr.h,
// the forwarding card's reset register in cpld_core.h).
#pragma once
#include "kern/types.h"

namespace cpld_board_reg {
// CP interrupts of the carrier and forwarding cards; interface-module
// interrupt detect and presence (the TURV GPIO line).
constexpr u32 cc_cp_interrupt_status = 0x408;   // bit 1 the CP interrupt, bits 10-13 the link state
constexpr u32 fp_cp_interrupt_status = 0x608;
constexpr u32 cp_interrupt_bit = 1u << 1;       // written back to acknowledge it
constexpr unsigned cp_link_shift = 10;
constexpr u32 im_int_detect = 0x430;
constexpr u32 im_presence_detect = 0x43C;       // slots 0-5 in bits 1-6
constexpr u32 spire_im_int_detect = 0x8000;
constexpr u32 spire_im_presence_detect = 0x800C;   // slots 6-15 in bits 0-9

// Board control.
constexpr u32 reset_control = 0x01C;
constexpr u32 chasmgmt_control = 0x044;
constexpr u32 control_0 = 0x058;
constexpr u32 control_2 = 0x0A0;
constexpr u32 raveljtag_control = 0x0AC;
constexpr u32 handoff_fpga_control = 0x0B0;
constexpr u32 pci_hotplug_control = 0x0B4;
constexpr u32 control_3 = 0x0B8;
constexpr u32 cc_cp_reset_control = 0x404;
constexpr u32 fp_cp_reset_control = 0x604;
constexpr u32 auxport_ctrl = 0x104C;            // bit 0 with control 0, bit 2 GNSS timing, bit 4 GPS
constexpr u32 spire_chasmgmt_control = 0x8010;

// Chassis management: bits 16-31 take this word where a command says so.
constexpr u32 chasmgmt_guard = 0xC35A;
constexpr u32 chasmgmt_guard_bits = chasmgmt_guard << 16;

// Timing, network clock and GPS.
constexpr u32 cp_led_control = 0x014;           // bit 9 the GPS LED
constexpr u32 gps_led = 1u << 9;
constexpr u32 im_netclk_src = 0x0A4;            // slot s: source bits 4s..4s+3, field bits 16+2s, 17+2s
constexpr u32 timing_ctrl = 0x1010;
constexpr u32 gps_control = 0x1688;             // bit 0 GPS control, bit 1 GNSS timing
constexpr u32 gps_ctl = 1u << 0;
constexpr u32 gps_gnss_timing = 1u << 1;
constexpr u32 spire_gpsmod_pwr = 0x8030;        // written whole
constexpr u32 misc_ctrl = 0x8054;               // written whole (its mux reset bits too)
constexpr u32 aux_gnss_timing = 1u << 2;
constexpr u32 aux_gps = 1u << 4;
// Control 0's timing source: bits 24-25 and 28-31.
constexpr u32 ctl0_timing_field = 0xF3000000;
constexpr u32 ctl0_timing_local = 0x03000000;   // 11 with bits 28-31 clear: set by control 0 enable bit 3
constexpr u32 ctl0_gnss = 0x02000000;           // 10: GNSS
}  // namespace cpld_board_reg

// 1 while GNSS timing is on; written by the GNSS timing command and read
// by the control-0 disable, both under cpld_lock.
extern u8 gnss_enabled;
