// /dev/cpld commands of the board control registers.  One-register
// commands are rows; by hand: control 0 (the auxiliary port bit and the
// timing source field), chassis management (the route-processor routine
// first, then the guard word), the forwarding card reset enable (a card
// interrupt served in its hold of cpld_lock) and the PCIe hot-plug control
// (spire-only slots, and a slot's link retrained before the enable's write).
#include "board/pyxl3.h"
#include "board/pyxl3_pci.h"
#include "cpld_cmd_table.h"
#include "cpld_core.h"
#include "cpld_core_intr.h"
#include "cpld_ioctl_cmds.h"
#include "kern/module.h"

using namespace cpld_reg;

MODULE_IMPORT_CHECK(pyxl3_pcie_link_retrain_im);

namespace {

// ---- Control 0 ---------------------------------------------------------------------------
constexpr u32 ctl0_aux_bit = 1u << 0;      // v bit 0: 0x104C bit 0 cleared first
constexpr u32 ctl0_same_bits = 0x3FF7;     // v bits 0-2 and 4-13 act on their own bit
constexpr u32 ctl0_timing_bit = 1u << 3;   // v bit 3: the timing source field
// Bits 28-31, emptied by the enable before ctl0_timing_local goes in; without that, bits of the
// earlier source would mix with the new ones.
constexpr u32 ctl0_timing_high = 0xF0000000;

// Maps a request value to control 0 bits, leaving out bit 3, which control0_change handles as a
// field. For v = 0xC009, bit 0 stays, bit 3 is dropped, bit 14 goes to bit 15 and bit 15 to bit
// 17, giving 0x28001. Value bits above 15 are ignored.
u32 ctl0_bits(u32 v) { return (v & ctl0_same_bits) | (v & (1u << 14) ? 1u << 15 : 0) | (v & (1u << 15) ? 1u << 17 : 0); }

// Shared body of the enable and the disable. The caller passes its own name in, because __func__
// here would name this helper in the trace. A nonzero result from cpld_cmd_begin ends the command
// before the lock is taken or a register changed.
long control0_change(const char* fn, const char* trace, unsigned long arg, bool enable) {
    if (long rc = cpld_cmd_begin({fn, trace, cpld_log::board, cpld_card::rp, rp_control_0})) return rc;
    const u32 v = u32(arg);
    SpinLockIrqSave hold(cpld_lock);
    // The port bit is cleared for the disable as well as for the enable.
    if (v & ctl0_aux_bit) cpld_write(auxport_ctrl, cpld_read(auxport_ctrl) & ~ctl0_aux_bit);
    u32 c = cpld_read(rp_control_0);
    if (enable) {
        c |= ctl0_bits(v);
        // Replaces the whole top nibble instead of adding to it: with c = 0x50000001 and only
        // value bit 3 set, the 5 goes away before the local source is put in.
        if (v & ctl0_timing_bit) c = (c & ~ctl0_timing_high) | ctl0_timing_local;
    } else {
        c &= ~ctl0_bits(v);
        if (v & ctl0_timing_bit) {
            c &= ~ctl0_timing_field;
            // GNSS timing keeps its source selected (the GNSS command's field).
            if (gnss_enabled) c |= ctl0_gnss;
        }
    }
    // All changes are made on the local copy and reach the register in one write, so a disable
    // under GNSS timing never shows the hardware a moment with the source field empty.
    cpld_write(rp_control_0, c);
    return 0;
}

// ---- Control 2 and 3 ---------------------------------------------------------------------
constexpr cpld_arg_bit control2_bits[] = {
    {0, 8},   {1, 9},   {2, 10},  {4, 12},  {5, 13},  {6, 14},  {7, 15},  {8, 16},  {10, 18},
    {12, 20}, {13, 21}, {14, 22}, {15, 23}, {16, 24}, {17, 25}, {18, 26}, {19, 27}, {20, 28},
    {21, 29}, {22, 20}};
// Each row pairs a value bit with a register bit. Bits 1-10 move up by 11, but bit 11 goes to 23,
// skipping 22, so the table cannot be replaced by a shift. A value of 0x802 names register bits 12
// and 23, that is 0x801000.
constexpr cpld_arg_bit control3_bits[] = {
    {1, 12}, {2, 13}, {3, 14}, {4, 15}, {5, 16}, {6, 17}, {7, 18}, {8, 19}, {9, 20}, {10, 21}, {11, 23}};

// ---- Chassis management ------------------------------------------------------------------
// The route-processor routine: value bits 0-9 in order, then bit 10, which
// puts the guard word in bits 16-31 for the enable and the disable alike.
constexpr cpld_arg_bit rp_chasmgmt_enable_bits[] = {
    {0, 0, 1, 1}, {1, 2, 1, 1}, {2, 3, 1, 1}, {3, 4, 1, 1}, {4, 5, 1, 1}, {5, 6, 1, 1},
    {6, 7, 1, 1}, {7, 8, 1, 1}, {8, 10, 1, 1}, {9, 11, 1, 1}, {10, 16, 16, chasmgmt_guard}};
// The rows hold value bit, register bit, width and the value to write. Register bits 1 and 9 have
// no row, so value bits 1-7 land one higher and bits 8 and 9 two higher. The last row writes a
// nonzero word even here, which is why the disable uses assign with explicit zeros and not clear.
constexpr cpld_arg_bit rp_chasmgmt_disable_bits[] = {
    {0, 0, 1, 0}, {1, 2, 1, 0}, {2, 3, 1, 0}, {3, 4, 1, 0}, {4, 5, 1, 0}, {5, 6, 1, 0},
    {6, 7, 1, 0}, {7, 8, 1, 0}, {8, 10, 1, 0}, {9, 11, 1, 0}, {10, 16, 16, chasmgmt_guard}};
constexpr u32 spire_chasmgmt_bits = 0x3FF;       // v bits 0-9 on register bits 0-9
constexpr u32 spire_chasmgmt_guard_arg = 1u << 10;

// The same shape as control0_change, on a register whose request bits need no remapping.
long spire_chassis_control(const char* fn, const char* trace, unsigned long arg, bool enable) {
    if (long rc = cpld_cmd_begin({fn, trace, cpld_log::board, cpld_card::rp, spire_chasmgmt_control})) return rc;
    const u32 v = u32(arg);
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(spire_chasmgmt_control);
    // Only bits 0-9 follow the direction. Disabling with v = 0x405 on c = 0x0F leaves 0x0A, and
    // value bit 10 then adds the guard bits, just as it would for an enable.
    c = enable ? c | (v & spire_chasmgmt_bits) : c & ~(v & spire_chasmgmt_bits);
    if (v & spire_chasmgmt_guard_arg) c |= chasmgmt_guard_bits;
    cpld_write(spire_chasmgmt_control, c);
    return 0;
}

// ---- Reset control -----------------------------------------------------------------------
constexpr cpld_arg_bit reset_enable_bits[] = {{6, 10, 1, 1}, {18, 25, 1, 0}, {19, 2, 1, 1}};
// Value bit 18 works the other way round: the enable clears register bit 25 and the disable sets
// it. Value bit 19 has two rows, so on a disable it clears both register bits 2 and 14. Mixed
// directions in one table are why both commands use assign.
constexpr cpld_arg_bit reset_disable_bits[] = {{6, 10, 1, 0}, {18, 25, 1, 1}, {19, 2, 1, 0}, {19, 14, 1, 0}};

constexpr cpld_arg_bit bit0[] = {{0, 0}};

// ---- Hand-off FPGA and forwarding ASIC JTAG ----------------------------------------------
constexpr cpld_arg_bit handoff_enable_bits[] = {
    {0, 0, 1, 0}, {1, 1, 1, 1}, {3, 3, 1, 0}, {4, 4, 1, 0}, {5, 5, 1, 0}, {6, 6, 1, 0}};
// The enable table with each written value inverted, so the two must be changed together. Bit 1
// has the opposite polarity to the rest, and bit 2 has no row in either table.
constexpr cpld_arg_bit handoff_disable_bits[] = {
    {0, 0, 1, 1}, {1, 1, 1, 0}, {3, 3, 1, 1}, {4, 4, 1, 1}, {5, 5, 1, 1}, {6, 6, 1, 1}};
constexpr cpld_arg_bit jtag_enable_bits[] = {
    {0, 0, 1, 1}, {1, 1, 1, 1}, {2, 2, 1, 0}, {3, 3, 1, 1}, {4, 4, 1, 1}, {5, 5, 1, 1}};
// A plain clear is enough here because all six bits go to 0. Bit 2 is written as 0 by the enable
// as well, so neither command sets it.
constexpr cpld_arg_bit jtag_disable_bits[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};

// ---- PCIe hot-plug -----------------------------------------------------------------------
constexpr u32 hotplug_slot_bits = 0xFC;            // v bits 2-7: slots 0-5
constexpr u32 hotplug_spire_slot_bits = 0xFFC00;   // v bits 10-19: slots 6-15 (spire card)
constexpr u32 hotplug_any_slot = hotplug_slot_bits | hotplug_spire_slot_bits;
constexpr u32 hotplug_before_retrain = hotplug_slot_bits | (1u << 8);
// Together with hotplug_before_retrain this covers bits 0-9 exactly once. A bit missing from both
// groups would be ignored by the enable but still cleared by the disable, which uses hotplug_bits.
constexpr u32 hotplug_after_retrain = (1u << 0) | (1u << 1) | (1u << 9);
constexpr u32 hotplug_bits = 0x3FF;                // bits 0-9 on every card

// Gives 0x3FF on other cards and 0xFFFFF on the spire card, so requests for slots a card lacks are
// dropped without an error.
u32 hotplug_card_bits(bool sp) { return hotplug_bits | (sp ? hotplug_spire_slot_bits : 0); }

// The highest slot the value names on this card; slot 0 when it names none.
int hotplug_retrain_slot(u32 v, bool sp) {
    // Bits 8 and 9 are in neither slot mask, so the bit-minus-4 branch below sees only bits 10-19.
    // With v = 0x1080 the spire card gives slot 8 from bit 12; another card ignores that bit and
    // gives slot 5 from bit 7.
    const u32 counted = v & (sp ? hotplug_any_slot : hotplug_slot_bits);
    int slot = 0;
    // Bits are tried upwards and later ones overwrite earlier ones, so only one slot is retrained
    // however many the value names.
    for (unsigned b = 2; b < 20; b++)
        if (counted & (1u << b)) slot = b < 10 ? int(b) - 2 : int(b) - 4;
    return slot;
}

}  // namespace

// ---- Control 0, 2 and 3 ------------------------------------------------------------------
long cpld_ioctl_pyxl_control0_enable(unsigned long arg) {
    return control0_change(__func__, cpld_cmd_trace("cpld_ioctl_pyxl_control0_enable"), arg, true);
}

long cpld_ioctl_pyxl_control0_disable(unsigned long arg) {
    return control0_change(__func__, cpld_cmd_trace("cpld_ioctl_pyxl_control0_disable"), arg, false);
}

// F0 fills the eighth place, where bit 7 would be, so bits 8-19 keep the places of their own
// numbers in the record.
CPLD_STATUS_CMD(cpld_ioctl_pyxl_control0_status, board, rp, rp_control_0, 24, F(0), F(1), F(2), F(3), F(4), F(5), F(6),
                F0, F(8), F(9), F(10), F(11), F(12), F(13), F(14), F(15), F(16), F(17), F(18), F(19))

CPLD_BITS_CMD(cpld_ioctl_pyxl_control2_enable, board, rp, rp_control_2, set, control2_bits)
CPLD_BITS_CMD(cpld_ioctl_pyxl_control2_disable, board, rp, rp_control_2, clear, control2_bits)
CPLD_STATUS_CMD(cpld_ioctl_pyxl_control2_status, board, rp, rp_control_2, 23, F(8), F(9), F(10), F(11), F(12), F(13),
                F(14), F(15), F(16), F(17), F(18), F(19), F(20), F(21), F(22), F(23), F(24), F(25), F(26), F(27), F(28),
                F(29), F(30))

CPLD_BITS_CMD(cpld_ioctl_pyxl_control3_enable, board, rp, rp_control_3, set, control3_bits)
CPLD_BITS_CMD(cpld_ioctl_pyxl_control3_disable, board, rp, rp_control_3, clear, control3_bits)
CPLD_STATUS_CMD(cpld_ioctl_pyxl_control3_status, board, rp, rp_control_3, 13, F(11), F(12), F(13), F(14), F(15), F(16),
                F(17), F(18), F(19), F(20), F(21), F(22), F(23))

// ---- Chassis management ------------------------------------------------------------------
// The core's half of the two chassis control commands, traced under the
// core's names for them.
CPLD_BITS_STEP(cpld_ioctl_rp_chassis_control_enable, "CPLD_IOCTRPCHASSISCONTROLENABLE", core, rp,
               rp_chasmgmt_control, assign, rp_chasmgmt_enable_bits)
CPLD_BITS_STEP(cpld_ioctl_rp_chassis_control_disable, "CPLD_IOCTRPCHASSISCONTROLDISABLE", core, rp,
               rp_chasmgmt_control, assign, rp_chasmgmt_disable_bits)

long cpld_ioctl_pyxl_chassis_control_enable(unsigned long arg) {
    // This must finish before the register is read again below, or the write there would undo its
    // changes. Its result is not used; the command returns what its own steps give.
    cpld_ioctl_rp_chassis_control_enable(arg);
    if (long rc = cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_pyxl_chassis_control_enable"), cpld_log::board,
                                  cpld_card::rp, rp_chasmgmt_control}))
        return rc;
    const u32 v = u32(arg);
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(rp_chasmgmt_control);
    // Value bits 8 and 9 bring the guard bits along with register bits 10 and 11 in the same
    // write, so the caller need not add value bit 10 for them.
    if (v & (1u << 8)) c |= chasmgmt_guard_bits | (1u << 10);
    if (v & (1u << 9)) c |= chasmgmt_guard_bits | (1u << 11);
    cpld_write(rp_chasmgmt_control, c);
    return 0;
}

long cpld_ioctl_pyxl_chassis_control_disable(unsigned long arg) {
    cpld_ioctl_rp_chassis_control_disable(arg);
    if (long rc = cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_pyxl_chassis_control_disable"), cpld_log::board,
                                  cpld_card::rp, rp_chasmgmt_control}))
        return rc;
    SpinLockIrqSave hold(cpld_lock);
    // The bit changes were made by the core's step above; this writes back the word just read, and
    // the hold keeps another command's change from falling between the read and the write.
    cpld_write(rp_chasmgmt_control, cpld_read(rp_chasmgmt_control));
    return 0;
}

// The first ten entries follow the value bits of the enable and disable: entry 1 is register bit
// 2, entry 8 is bit 10 and entry 9 is bit 11.
CPLD_STATUS_CMD(cpld_ioctl_pyxl_chassis_control_status, board, rp, rp_chasmgmt_control, 11, F(0), F(2), F(3), F(4),
                F(5), F(6), F(7), F(8), F(10), F(11), F(16, 8))

// The spire card's second register, with no board test.
long cpld_ioctl_pyxl3_chassis_control_enable(unsigned long arg) {
    return spire_chassis_control(__func__, cpld_cmd_trace("cpld_ioctl_pyxl3_chassis_control_enable"), arg, true);
}

long cpld_ioctl_pyxl3_chassis_control_disable(unsigned long arg) {
    return spire_chassis_control(__func__, cpld_cmd_trace("cpld_ioctl_pyxl3_chassis_control_disable"), arg, false);
}

CPLD_STATUS_CMD(cpld_ioctl_pyxl3_chassis_control_status, board, rp, spire_chasmgmt_control, 11, F(0), F(1), F(2), F(3),
                F(4), F(5), F(6), F(7), F(8), F(9), F(10))

// ---- Resets ------------------------------------------------------------------------------
CPLD_BITS_CMD(cpld_ioctl_pyxl_reset_enable, board, any, rp_reset_control, assign, reset_enable_bits)
CPLD_BITS_CMD(cpld_ioctl_pyxl_reset_disable, board, any, rp_reset_control, assign, reset_disable_bits)
CPLD_STATUS_CMD(cpld_ioctl_pyxl_reset_status, board, any, rp_reset_control, 21, F0, F0, F0, F0, F0, F0, F(10), F0, F0,
                F0, F0, F0, F0, F0, F0, F0, F0, F0, F0, F0, F(24))

long cpld_ioctl_pyxl_fp_reset_enable(unsigned long arg) {
    cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_pyxl_fp_reset_enable"), cpld_log::board, cpld_card::any,
                    cpld_reg::fp_reset_control});
    SpinLockIrqSave hold(cpld_lock);
    // A card interrupt pending while the forwarding card leaves reset is
    // served here, as its handler would serve it, before the card's reset
    // bit changes.
    if (cpld_read(rp_cardint_status) & cardint_sources) {
        CPLD_TRACE(cpld_pyxl::zenq_drv_log_level, "FP reset enable: rp card interrupt WORKAROUD\n");
        // Called with cpld_lock held and interrupts off, so nothing this handler reaches may take
        // cpld_lock or sleep.
        cpld_pyxl_rp_card_interrupt_handler();
    }
    // Only bit 0 of the argument counts. An even value writes the register back as read, yet a
    // pending card interrupt has still been served.
    cpld_write(cpld_reg::fp_reset_control, cpld_read(cpld_reg::fp_reset_control) | (arg & 1));
    return 0;
}

CPLD_BITS_CMD(cpld_ioctl_pyxl_fp_reset_disable, board, any, cpld_reg::fp_reset_control, clear, bit0)
CPLD_STATUS_CMD(cpld_ioctl_pyxl_fp_reset_status, board, any, cpld_reg::fp_reset_control, 15, F(0))

CPLD_WRITE_CMD(cpld_ioctl_fp_cp_reset_control, board, any, fp_cp_reset_control)
CPLD_WORD_CMD(cpld_ioctl_fp_cp_reset_control_status, board, any, fp_cp_reset_control)

CPLD_BITS_CMD(cpld_ioctl_cc_cp_control_enable, board, any, cc_cp_reset_control, set, bit0)
CPLD_BITS_CMD(cpld_ioctl_cc_cp_control_disable, board, any, cc_cp_reset_control, clear, bit0)

// ---- Hand-off FPGA and forwarding ASIC JTAG ----------------------------------------------
CPLD_BITS_CMD(cpld_ioctl_pyxl_handoff_fpga_control_enable, board, rp, rp_handoff_fpga_control, assign,
              handoff_enable_bits)
CPLD_BITS_CMD(cpld_ioctl_pyxl_handoff_fpga_control_disable, board, rp, rp_handoff_fpga_control, assign,
              handoff_disable_bits)
CPLD_STATUS_CMD(cpld_ioctl_pyxl_handoff_fpga_control_status, board, rp, rp_handoff_fpga_control, 9, F(0), F(1), F(2),
                F(3), F(4), F(5), F(6), F(7), F(8))

CPLD_BITS_CMD(cpld_ioctl_pyxl_raveljtag_control_enable, board, rp, rp_raveljtag_control, assign, jtag_enable_bits)
CPLD_BITS_CMD(cpld_ioctl_pyxl_raveljtag_control_disable, board, rp, rp_raveljtag_control, clear, jtag_disable_bits)
CPLD_STATUS_CMD(cpld_ioctl_pyxl_raveljtag_status, board, rp, rp_raveljtag_control, 6, F(0), F(1), F(2), F(3), F(4),
                F(5))

// ---- PCIe hot-plug -----------------------------------------------------------------------
long cpld_ioctl_pyxl_pci_hotplug_control_enable(unsigned long arg) {
    if (long rc = cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_pyxl_pci_hotplug_control_enable"),
                                  cpld_log::board, cpld_card::rp, rp_pci_hotplug_control}))
        return rc;
    const u32 v = u32(arg);
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(rp_pci_hotplug_control);
    // Asked once, so that the bits accepted and the slot retrained are decided for the same card.
    const bool sp = cpld_is_spire_card();
    // This changes only the local copy. On the spire card, v = 0x1201 adds 0x1000 here, slot 8 is
    // retrained, 0x201 is added after it, and the register receives all of it in a single write.
    c |= v & (hotplug_before_retrain | (sp ? hotplug_spire_slot_bits : 0));
    // The retrain touches only the switch's configuration registers, so it
    // runs inside this hold, before the slot bits reach the register.
    if (v & hotplug_any_slot) pyxl3_pcie_link_retrain_im(hotplug_retrain_slot(v, sp));
    c |= v & hotplug_after_retrain;
    cpld_write(rp_pci_hotplug_control, c);
    return 0;
}

long cpld_ioctl_pyxl_pci_hotplug_control_disable(unsigned long arg) {
    if (long rc = cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_pyxl_pci_hotplug_control_disable"),
                                  cpld_log::board, cpld_card::rp, rp_pci_hotplug_control}))
        return rc;
    // The same card mask as the enable's two groups together. With no retrain between read and
    // write, one cpld_rmw_locked call does the whole change, without a hold in this function.
    const u32 bits = u32(arg) & hotplug_card_bits(cpld_is_spire_card());
    cpld_rmw_locked(rp_pci_hotplug_control, bits, 0);
    return 0;
}

long cpld_ioctl_pyxl_pci_hotplug_control_status(unsigned long arg) {
    // The order is the record's layout, not the register's: entry 0 is bit 8, entries 1-6 are
    // slots 0-5, entries 7-9 are bits 1, 9 and 0, and slots 6-15 follow from entry 10.
    static constexpr cpld_flag_bit rec[] = {F(8),  F(2),  F(3),  F(4),  F(5),  F(6),  F(7),  F(1),  F(9),  F(0),
                                            F(10), F(11), F(12), F(13), F(14), F(15), F(16), F(17), F(18), F(19)};
    // spire_first is the index of F(10) in the table above and has to move with it if an entry is
    // added before that point.
    static constexpr size_t len = sizeof(rec) / sizeof(rec[0]), spire_first = 10;
    if (long rc = cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_pyxl_pci_hotplug_control_status"),
                                  cpld_log::board, cpld_card::rp, rp_pci_hotplug_control}))
        return rc;
    // One read supplies every entry, so the record shows a single moment. The copy to the caller
    // comes after it, outside the lock, because a copy to user memory may fault and sleep.
    const u32 c = cpld_read_locked(rp_pci_hotplug_control);
    cpld_rec r;
    // Slots 6-15 exist on the spire card only.
    cpld_flags_encode(r, rec, cpld_is_spire_card() ? len : spire_first, c);
    // The full 20 entries are copied on every card, so the caller's record has one size; on other
    // cards the last ten were not encoded from the register.
    return cpld_copy_out(arg, r.data(), len);
}
