// The board control commands of /dev/cpld that do more than one
// read-modify-write of one register: control 0 (the auxiliary port bit and
// the timing source field), chassis management (the route-processor routine
// first, then the guard word), the forwarding card reset (a card interrupt
// served in its hold of cpld_lock), the forwarding card's CP reset word and
// the PCIe hot-plug enable (a slot's link retrained before the write).
#include "board/pyxl3_pci.h"
#include "cpld_board_regs.h"
#include "cpld_cmd_util.h"
#include "cpld_core_intr.h"
#include "cpld_ioctl_cmds.h"
#include "kern/module.h"

using namespace cpld_cmd;
using namespace cpld_board_reg;

MODULE_IMPORT_CHECK(pyxl3_pcie_link_retrain_im);

namespace {

// ---- Control 0 -------------------------------------------------------------------------------
constexpr u32 ctl0_aux_bit = 1u << 0;      // v bit 0: 0x104C bit 0 cleared first
constexpr u32 ctl0_same_bits = 0x3FF7;     // v bits 0-2 and 4-13 act on their own bit
constexpr u32 ctl0_timing_bit = 1u << 3;   // v bit 3: the timing source field
constexpr u32 ctl0_timing_high = 0xF0000000;

u32 ctl0_bits(u32 v) { return (v & ctl0_same_bits) | bit_if(v & (1u << 14), 15) | bit_if(v & (1u << 15), 17); }

void control0_change(u32 v, bool enable) {
    SpinLockIrqSave hold(cpld_lock);
    if (v & ctl0_aux_bit) cpld_write(auxport_ctrl, cpld_read(auxport_ctrl) & ~ctl0_aux_bit);
    u32 c = cpld_read(control_0);
    if (enable) {
        c |= ctl0_bits(v);
        if (v & ctl0_timing_bit) c = (c & ~ctl0_timing_high) | ctl0_timing_local;
    } else {
        c &= ~ctl0_bits(v);
        if (v & ctl0_timing_bit) {
            c &= ~ctl0_timing_field;
            if (gnss_enabled) c |= ctl0_gnss;
        }
    }
    cpld_write(control_0, c);
}

// ---- Chassis management ----------------------------------------------------------------------
// The route-processor routine's value bits 0-9, in order.
constexpr u8 rp_chasmgmt_bits[] = {0, 2, 3, 4, 5, 6, 7, 8, 10, 11};
constexpr u32 rp_chasmgmt_guard_bit = 1u << 10;

long rp_chassis_control(u32 v, bool enable) {
    u32 bits = 0;
    for (size_t i = 0; i < sizeof(rp_chasmgmt_bits); i++) bits |= bit_if(v & (1u << i), rp_chasmgmt_bits[i]);
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(chasmgmt_control);
    c = enable ? c | bits : c & ~bits;
    if (v & rp_chasmgmt_guard_bit) c = (c & ~chasmgmt_guard_field) | chasmgmt_guard_bits;
    cpld_write(chasmgmt_control, c);
    return 0;
}

// ---- PCIe hot-plug ---------------------------------------------------------------------------
constexpr u32 hotplug_slot_bits = 0xFC;          // v bits 2-7: slots 0-5
constexpr u32 hotplug_spire_slot_bits = 0xFFC00;  // v bits 10-19: slots 6-15 (spire card)
constexpr u32 hotplug_any_slot = hotplug_slot_bits | hotplug_spire_slot_bits;
constexpr u32 hotplug_before_retrain = hotplug_slot_bits | (1u << 8);
constexpr u32 hotplug_after_retrain = (1u << 0) | (1u << 1) | (1u << 9);

// The highest slot the value names on this card; slot 0 when it names none.
int hotplug_retrain_slot(u32 v, bool sp) {
    u32 counted = v & (sp ? hotplug_any_slot : hotplug_slot_bits);
    int slot = 0;
    for (unsigned b = 2; b < 20; b++)
        if (counted & (1u << b)) slot = b < 10 ? int(b) - 2 : int(b) - 4;
    return slot;
}

}  // namespace

// ---- Control 0 -------------------------------------------------------------------------------
long cpld_ioctl_pyxl_control0_enable(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCTPYXLCONTROL0ENABLE\n");
    if (!rp_card()) return -EINVAL;
    control0_change(u32(arg), true);
    return 0;
}

long cpld_ioctl_pyxl_control0_disable(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCTPYXLCONTROL0DISABLE\n");
    if (!rp_card()) return -EINVAL;
    control0_change(u32(arg), false);
    return 0;
}

// ---- Chassis management ----------------------------------------------------------------------
long cpld_ioctl_rp_chassis_control_enable(unsigned long arg) {
    CPLD_TRACE(core_level(), "CPLD_IOCTRPCHASSISCONTROLENABLE\n");
    if (!rp_card()) return -EINVAL;
    return rp_chassis_control(u32(arg), true);
}

long cpld_ioctl_rp_chassis_control_disable(unsigned long arg) {
    CPLD_TRACE(core_level(), "CPLD_IOCTRPCHASSISCONTROLDISABLE\n");
    if (!rp_card()) return -EINVAL;
    return rp_chassis_control(u32(arg), false);
}

long cpld_ioctl_pyxl_chassis_control_enable(unsigned long arg) {
    u32 v = u32(arg);
    cpld_ioctl_rp_chassis_control_enable(arg);
    CPLD_TRACE(board_level(), "CPLD_IOCTPYXLCHASSISCONTROLENABLE\n");
    if (!rp_card()) return -EINVAL;
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(chasmgmt_control);
    if (v & (1u << 8)) c |= chasmgmt_guard_bits | (1u << 10);
    if (v & (1u << 9)) c |= chasmgmt_guard_bits | (1u << 11);
    cpld_write(chasmgmt_control, c);
    return 0;
}

long cpld_ioctl_pyxl_chassis_control_disable(unsigned long arg) {
    cpld_ioctl_rp_chassis_control_disable(arg);
    CPLD_TRACE(board_level(), "CPLD_IOCTPYXLCHASSISCONTROLDISABLE\n");
    if (!rp_card()) return -EINVAL;
    SpinLockIrqSave hold(cpld_lock);
    cpld_write(chasmgmt_control, cpld_read(chasmgmt_control));
    return 0;
}

// ---- Forwarding card reset -------------------------------------------------------------------
long cpld_ioctl_pyxl_fp_reset_enable(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCTPYXLFPRESETENABLE\n");
    SpinLockIrqSave hold(cpld_lock);
    // A card interrupt pending while the forwarding card is taken out of
    // reset would be lost with it: serve it here, as its handler would.
    if (cpld_read(cpld_intr_reg::card_status) & 0xF) {
        CPLD_TRACE(board_level(), "FP reset enable: rp card interrupt WORKAROUD\n");
        cpld_pyxl_rp_card_interrupt_handler();
    }
    if (arg & 1) cpld_write(fp_reset_control, cpld_read(fp_reset_control) | 1);
    return 0;
}

long cpld_ioctl_fp_cp_reset_control(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCTFPCPRESETCONTROL\n");
    write_locked(fp_cp_reset_control, u32(arg));
    return 0;
}

long cpld_ioctl_fp_cp_reset_control_status(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCGFPCPRESETCONTROLSTATUS\n");
    return put_user_u32(read_locked(fp_cp_reset_control), uaddr_t(arg)) ? -EFAULT : 0;
}

// ---- PCIe hot-plug ---------------------------------------------------------------------------
long cpld_ioctl_pyxl_pci_hotplug_control_enable(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCTPYXLHOTPLUGPCIENABLE\n");
    if (!rp_card()) return -EINVAL;
    u32 v = u32(arg);
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(pci_hotplug_control);
    bool sp = spire();
    c |= v & (hotplug_before_retrain | (sp ? hotplug_spire_slot_bits : 0));
    // The retrain touches only the switch's configuration registers, so it
    // may run inside this hold; the slot's enable bits are written after it.
    if (v & hotplug_any_slot) pyxl3_pcie_link_retrain_im(hotplug_retrain_slot(v, sp));
    c |= v & hotplug_after_retrain;
    cpld_write(pci_hotplug_control, c);
    return 0;
}
