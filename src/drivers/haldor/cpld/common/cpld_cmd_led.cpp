// /dev/cpld commands of the card's indicators: the CP LED register (front,
// debug and power LEDs), the CP debug register, the route processor's LED
// register, the alarm control register and the external alarm inputs.
// Lighting the route processor's "active" LED turns the kernel's PCIe error
// reporting on, its "standby" LED turns it off.
#include "board/pyxl3_pci.h"
#include "cpld_cmd_table.h"
#include "cpld_core.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"

namespace {

// Route-processor LED register 0x020: {argument bit, lowest register bit,
// width, value}.  The two kernel calls run in bit order with cpld_lock held,
// before the register is written.
constexpr cpld_arg_bit rp_led_on[] = {
    {.arg_bit = 0, .reg_bit = 0, .width = 1, .value = 1, .call = enable_pci_error_interrupts},
    {.arg_bit = 1, .reg_bit = 1, .width = 1, .value = 1, .call = disable_pci_error_interrupts},
    {2, 2, 2, 2},
    {3, 8, 1, 1},
    {4, 31, 1, 1},
    {9, 4, 2, 2},
};
constexpr cpld_arg_bit rp_led_yellow[] = {{2, 2, 2, 1}, {5, 12, 2, 2}};
constexpr cpld_arg_bit rp_led_green[] = {{5, 12, 2, 3}, {6, 16, 2, 1}};
constexpr cpld_arg_bit rp_led_blinking[] = {{5, 12, 2, 1}, {6, 16, 2, 2}};
constexpr cpld_arg_bit rp_led_off[] = {{0, 0, 1, 0},  {1, 1, 1, 0},  {2, 2, 2, 0},  {3, 8, 1, 0},
                                       {4, 31, 1, 0}, {5, 12, 2, 0}, {6, 16, 2, 0}, {9, 4, 2, 0}};

// Alarm control register 0x048: argument bit -> register bit.
constexpr cpld_arg_bit alarm_bits[] = {{0, 0}, {1, 1}, {2, 2}, {3, 8}, {4, 9}, {5, 10}};

}  // namespace

// ---- CP LED register 0x014 -------------------------------------------------------------
CPLD_STATUS_CMD(cpld_core_ioctl_cp_led_status, core, any, cpld_reg::cp_led_control, 3, F(0, 2), F(2, 4), F_NOT_RP(6))

long cpld_core_ioctl_front_led_set(unsigned long arg) {
    if (long rc = cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_core_ioctl_front_led_set"), cpld_log::core,
                                  cpld_card::any, cpld_reg::cp_led_control}))
        return rc;
    const u32 v = u32(arg);
    cpld_rmw_locked(cpld_reg::cp_led_control, cpld_reg::front_led, v >= 1 && v <= 3 ? v : 0);
    return 0;
}

CPLD_FIELD_CMD(cpld_core_ioctl_debug_led_set, core, any, cpld_reg::cp_led_control, 2, 4)

// The power LED exists only off the route processor; it is lit by a 0.
long cpld_core_ioctl_power_led_set(unsigned long arg) {
    if (long rc = cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_core_ioctl_power_led_set"), cpld_log::core,
                                  cpld_card::not_rp, cpld_reg::cp_led_control}))
        return rc;
    cpld_rmw_locked(cpld_reg::cp_led_control, cpld_reg::power_led_off, u32(arg) ? 0 : cpld_reg::power_led_off);
    return 0;
}

// ---- CP debug register 0x018 -----------------------------------------------------------
CPLD_STATUS_CMD(cpld_core_ioctl_debug_status, core, any, cpld_reg::cp_debug_control, 2, F(0, 3), F(8, 3))
CPLD_FIELD_CMD(cpld_core_ioctl_debug_out_set, core, any, cpld_reg::cp_debug_control, 8, 3)

// ---- Route-processor LED register 0x020 ------------------------------------------------
// The status copies 8 bytes although the command number encodes 6: the
// manager reads bytes 6 and 7 (bits 16-17 and 4-5).
CPLD_STATUS_CMD(cpld_ioctl_pyxl_led_status, board, rp, cpld_reg::rp_led_control, 8, F(0), F(1), F(2, 2), F(8), F(31),
                F(12, 2), F(16, 2), F(4, 2))
CPLD_BITS_CMD(cpld_ioctl_pyxl_led_on, board, rp, cpld_reg::rp_led_control, assign, rp_led_on)
CPLD_BITS_CMD(cpld_ioctl_pyxl_led_on_yellow, board, rp, cpld_reg::rp_led_control, assign, rp_led_yellow)
CPLD_BITS_CMD(cpld_ioctl_pyxl_led_on_green, board, rp, cpld_reg::rp_led_control, assign, rp_led_green)
CPLD_BITS_CMD(cpld_ioctl_pyxl_led_on_blinking, board, rp, cpld_reg::rp_led_control, assign, rp_led_blinking)
CPLD_BITS_CMD(cpld_ioctl_pyxl_led_off, board, rp, cpld_reg::rp_led_control, assign, rp_led_off)

// ---- Alarms ----------------------------------------------------------------------------
CPLD_STATUS_CMD(cpld_ioctl_rp_alarm_control_status, core, rp, cpld_reg::rp_alarm_control, 6, F(0), F(1), F(2), F(8),
                F(9), F(10))
CPLD_BITS_CMD(cpld_ioctl_rp_alarm_control_enable, core, rp, cpld_reg::rp_alarm_control, set, alarm_bits)
CPLD_BITS_CMD(cpld_ioctl_rp_alarm_control_disable, core, rp, cpld_reg::rp_alarm_control, clear, alarm_bits)
CPLD_STATUS_CMD(cpld_ioctl_rp_pyxl_ext_alarm_status, board, rp, cpld_reg::rp_cardint_status,
                5, F(17), F(28), F(29), F(30), F(31))
