// The board CPLD as the card's software sees it: the window, every register
// the kernel and boardctl use, and their bits.  32-bit big-endian
// registers.  Register names follow the CPLD's sysfs files (reg_<name>).
#pragma once
#include "kern/types.h"

// The window: the I/O FPGA's BAR 0 behind the SoC's PCIe controller 2.
namespace cpld_window {
constexpr u64 phys = 0xFC0000000ull;
constexpr u32 size = 0x100000;   // 1 MiB
}  // namespace cpld_window

namespace cpld_reg {
constexpr u32 bit(unsigned n) { return 1u << n; }
// `width` bits from bit `lsb` up.
constexpr u32 field(unsigned lsb, unsigned width) { return ((width >= 32 ? 0u : 1u << width) - 1u) << lsb; }

// ---- CPLD core ---------------------------------------------------------------------
constexpr u32 cp_version = 0x000;        // read-only
constexpr u32 cp_reset_reason = 0x004;   // read-only; bits 0-11 name the last reset
constexpr u32 cp_magic_cookie = 0x008;   // also where the kernel's restart writes reset_guard
// Only this exact word in the magic-cookie register restarts the card, so
// a stray write cannot.
constexpr u32 reset_guard = 0x5A5AC3C3;
constexpr u32 cp_status = 0x00C;         // bits 3-6 flags, bits 0-2 the slot number
constexpr u32 cp_status_slot = field(0, 3);
constexpr u32 cp_reset_control = 0x010;  // CP control bits 0-7 (3 and 4 absent on the route processor)
constexpr u32 cp_ready = bit(0);         // this card's ready signal
constexpr u32 cp_led_control = 0x014;    // bits 0-1 front, 2-5 debug, 6 power (0 = on), 9 GPS
constexpr u32 front_led = field(0, 2);
constexpr u32 power_led_off = bit(6);
constexpr u32 gps_led = bit(9);
constexpr u32 cp_debug_control = 0x018;  // bits 0-2 debug inputs, bits 8-10 debug outputs

// ---- Route processor ---------------------------------------------------------------
constexpr u32 rp_reset_control = 0x01C;
constexpr u32 rp_led_control = 0x020;    // bits 7..6 show USB activity
constexpr u32 led_usb_on = bit(7);
constexpr u32 led_usb_other = bit(6);    // cleared with every update
constexpr u32 rp_locint_status = 0x024;
constexpr u32 uart_dsr = bit(25);        // the CPLD-wired UART's DSR
constexpr u32 uart_ri = bit(24);         // and its RI
constexpr u32 rp_locint_mask = 0x028;
constexpr u32 phy_int_mask = bit(20);    // 1 masks the Ethernet PHY's interrupt
constexpr u32 locint_mask_in_handler = ~bit(17);   // all local sources masked but bit 17
constexpr u32 rp_chasint_status = 0x02C;
constexpr u32 rp_chasint_mask = 0x030;
constexpr u32 chasint_mask_in_handler = bit(26) | bit(22) | field(0, 5);
constexpr u32 rp_cardint_status = 0x034; // bits 17 and 28-31: the external alarm inputs
constexpr u32 cardint_peer_slot1 = bit(26);   // the peer's bit when the link is in slot 1
constexpr u32 cardint_peer_other = bit(27);   // and otherwise
constexpr u32 rp_cardint_mask = 0x038;
constexpr u32 cardint_mask_all = ~0u;
constexpr u32 cardint_sources = field(0, 4);        // card interrupt sources 0-3
constexpr u32 cardint_mask_after = ~cardint_sources;   // those enabled, all others masked
// The duplexa register: interrupt sources, the redundancy state, the
// backplane locks and the link-state nibble.
constexpr u32 rp_duplexaint_status = 0x03C;
constexpr unsigned duplexa_link_shift = 8;    // bits 8-11: the link-state nibble
constexpr u32 duplexa_link = field(duplexa_link_shift, 4);
constexpr unsigned duplexa_state_shift = 24;  // bits 24-25: this card's redundancy state
constexpr unsigned duplexa_peer_state_shift = 18;   // bits 18-19: the peer's
constexpr u32 duplexa_state_nonparticipate = 3u << duplexa_state_shift;
constexpr u32 duplexa_bplock_req = bit(28);   // this card's request of backplane lock 1
constexpr u32 duplexa_bplock_peer = bit(20);  // the peer's request of it
constexpr u32 duplexa_bplock2_req = bit(27);  // the same for lock 2
constexpr u32 duplexa_bplock2_peer = bit(26);
constexpr u32 duplexa_bplocks = duplexa_bplock_req | duplexa_bplock2_req;   // both of this card's locks
constexpr u32 rp_duplexaint_mask = 0x040;
constexpr u32 duplexaint_mask_in_handler = bit(5) | bit(4) | bit(3) | bit(2) | bit(0);
constexpr u32 rp_chasmgmt_control = 0x044;
// Chassis management: bits 16-31 take this word where a command says so.
constexpr u32 chasmgmt_guard = 0xC35A;
constexpr u32 chasmgmt_guard_bits = chasmgmt_guard << 16;
constexpr u32 rp_alarm_control = 0x048;
constexpr u32 rp_dorrit_evfc_test = 0x350;
constexpr u32 rp_control_0 = 0x058;
constexpr u32 uart_dtr = bit(8);         // the CPLD-wired UART's DTR
// Control 0's timing source: bits 24-25 and 28-31.
constexpr u32 ctl0_timing_field = field(28, 4) | field(24, 2);
constexpr u32 ctl0_timing_local = field(24, 2);   // 11 with bits 28-31 clear
constexpr u32 ctl0_gnss = bit(25);                // 10: GNSS
constexpr u32 rp_control_1 = 0x05C;

// ---- ERP and CP interrupt ----------------------------------------------------------
constexpr u32 cp_erp_config = 0x070;
constexpr u32 cp_erp_status = 0x074;
constexpr u32 cp_interrupt_status = 0x068;
constexpr unsigned link_status_shift = 10;   // bit 10: the link status
constexpr u32 cp_interrupt_mask = 0x06C;

// ---- Board -------------------------------------------------------------------------
constexpr u32 cp_bootrom_sel = 0x078;
constexpr u32 rp_control_2 = 0x0A0;
constexpr u32 rp_im_netclk_src = 0x0A4;  // slot s: source bits 4s..4s+3, field bits 16+2s, 17+2s
constexpr u32 rp_duplexa_i2cslave = 0x0A8;
constexpr u32 rp_raveljtag_control = 0x0AC;
constexpr u32 rp_handoff_fpga_control = 0x0B0;
constexpr u32 rp_pci_hotplug_control = 0x0B4;
constexpr u32 rp_control_3 = 0x0B8;
// I2C mux resets per parent bus: bus 0 in control 3 on every card; bus 1
// in control 3 on the quill cards, buses 1-3 in misc_ctrl on the spire card.
constexpr u32 mux_reset_bus0 = bit(20);
constexpr u32 mux_reset_quill_bus1 = bit(21);
// CP interrupts of the carrier (cc) and forwarding (fp) cards.
constexpr u32 cc_cp_reset_control = 0x404;
constexpr u32 cc_cp_interrupt_status = 0x408;   // bit 1 the CP interrupt, bits 10-13 the link state
constexpr u32 cc_cp_interrupt_mask = 0x40C;
constexpr u32 cp_interrupt_bit = bit(1);        // written back to acknowledge it
constexpr unsigned cp_link_shift = 10;
constexpr u32 cp_interrupt_mask_virtual = field(0, 8) & ~bit(2);   // set by the virtual lines' handler
constexpr u32 fp_cp_reset_control = 0x604;
constexpr u32 fp_cp_interrupt_status = 0x608;
constexpr u32 fp_cp_interrupt_mask = 0x60C;
constexpr u32 fp_reset_control = 0x610;
constexpr u32 fp_pkt_rdy = bit(0);              // packet ready
// Interface-module interrupt detect and presence (the TURV GPIO line).
constexpr u32 rp_im_int_detect = 0x430;
constexpr u32 rp_im_int_detect_enable = 0x434;
constexpr u32 rp_im_int_detect_test = 0x438;
constexpr u32 rp_im_presence_detect = 0x43C;    // slots 0-5 in bits 1-6
constexpr u32 handoff_ver = 0x1000;
constexpr u32 timing_ctrl = 0x1010;
constexpr u32 auxport_ctrl = 0x104C;            // bit 0 with control 0, bit 2 GNSS timing, bit 4 GPS
constexpr u32 aux_gnss_timing = bit(2);
constexpr u32 aux_gps = bit(4);
constexpr u32 gps_control = 0x1688;
constexpr u32 gps_ctl = bit(0);
constexpr u32 gps_gnss_timing = bit(1);
constexpr u32 probe_status = 0x7000;            // bit 31 read once at probe
constexpr u32 probe_status_bit = bit(31);
constexpr u32 probe_ack = 0x701C;               // written with 1 when that bit is set

// ---- Spire card only ---------------------------------------------------------------
constexpr u32 spire_im_int_detect = 0x8000;
constexpr u32 spire_im_int_detect_enable = 0x8004;
constexpr u32 spire_im_int_detect_test = 0x8008;
constexpr u32 spire_im_presence_detect = 0x800C;   // slots 6-15 in bits 0-9
constexpr u32 spire_chasmgmt_control = 0x8010;
constexpr u32 spire_chasint_status = 0x8014;       // the second chassis word
constexpr u32 spire_chasint_mask = 0x8040;

// ---- Every card --------------------------------------------------------------------
constexpr u32 usb_phy_ctrl = 0x802C;
constexpr u32 usb_phy_reset_n = bit(0);   // 0 holds the USB PHY in reset
constexpr u32 spire_gpsmod_pwr = 0x8030;  // written whole
constexpr u32 misc_ctrl = 0x8054;
constexpr u32 mux_reset_spire_bus1 = bit(3);
constexpr u32 mux_reset_spire_bus2 = bit(2);
constexpr u32 mux_reset_spire_bus3 = bit(1);
constexpr u32 timer_control0 = 0x9000;
constexpr u32 timer_load0 = 0x9010;
constexpr u32 timer_load1 = 0x9014;
constexpr u32 timer_load2 = 0x9018;
constexpr u32 timer_snap0 = 0x901C;
constexpr u32 timer_snap1 = 0x9020;
constexpr u32 timer_snap2 = 0x9024;
}  // namespace cpld_reg

// The mask values are the words the handlers have always written.
static_assert(cpld_reg::locint_mask_in_handler == 0xFFFDFFFF);
static_assert(cpld_reg::chasint_mask_in_handler == 0x0440001F);
static_assert(cpld_reg::cardint_mask_after == 0xFFFFFFF0);
static_assert(cpld_reg::cp_interrupt_mask_virtual == 0xFB);
static_assert(cpld_reg::duplexaint_mask_in_handler == 0x3D);
static_assert(cpld_reg::duplexa_bplocks == 0x18000000);
static_assert(cpld_reg::ctl0_timing_field == 0xF3000000);
