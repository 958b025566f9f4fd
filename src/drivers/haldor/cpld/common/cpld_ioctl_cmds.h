// The handlers of /dev/cpld's commands, by family.  Every handler takes the
// ioctl argument unchanged and returns the ioctl's result.
#pragma once
#include "kern/types.h"

// Interrupt event queue protocol (cpld_core_intr.cpp).
#define CPLD_INTR_HANDLERS(X)                     \
    X(cpld_ioctl_rp_irq_status)                   \
    X(cpld_ioctl_pyxl_local_interrupt_status)     \
    X(cpld_ioctl_pyxl_local_interrupt_clear)      \
    X(cpld_ioctl_pyxl_chassis_interrupt_status)   \
    X(cpld_ioctl_pyxl_chassis_interrupt_clear)    \
    X(cpld_ioctl_pyxl_chassis_interrupt_enable)   \
    X(cpld_ioctl_rp_card_interrupt_status)        \
    X(cpld_ioctl_rp_card_interrupt_clear)         \
    X(cpld_ioctl_rp_duplexa_interrupt_status)     \
    X(cpld_ioctl_rp_duplexa_interrupt_clear)

// Card identity, CP records and boot-ROM select.
#define CPLD_IDENTITY_HANDLERS(X)           \
    X(cpld_core_ioctl_get_version)          \
    X(cpld_core_ioctl_get_reset_reason)     \
    X(cpld_core_ioctl_get_magic_cookie)     \
    X(cpld_core_ioctl_set_magic_cookie)     \
    X(cpld_ioctl_pyxl_cp_board_reset)       \
    X(cpld_core_ioctl_get_status)           \
    X(cpld_core_ioctl_get_cp_control)       \
    X(cpld_core_ioctl_cp_control_enable)    \
    X(cpld_core_ioctl_cp_control_disable)   \
    X(cpld_ioctl_cp_bootrom_sel)            \
    X(cpld_ioctl_cp_bootrom_sel_status)

// LED, alarm and debug.
#define CPLD_LED_HANDLERS(X)                    \
    X(cpld_core_ioctl_cp_led_status)            \
    X(cpld_core_ioctl_front_led_set)            \
    X(cpld_core_ioctl_debug_led_set)            \
    X(cpld_core_ioctl_power_led_set)            \
    X(cpld_core_ioctl_debug_status)             \
    X(cpld_core_ioctl_debug_out_set)            \
    X(cpld_ioctl_pyxl_led_status)               \
    X(cpld_ioctl_pyxl_led_on_green)             \
    X(cpld_ioctl_pyxl_led_on)                   \
    X(cpld_ioctl_pyxl_led_on_yellow)            \
    X(cpld_ioctl_pyxl_led_off)                  \
    X(cpld_ioctl_pyxl_led_on_blinking)          \
    X(cpld_ioctl_rp_alarm_control_status)       \
    X(cpld_ioctl_rp_alarm_control_enable)       \
    X(cpld_ioctl_rp_alarm_control_disable)      \
    X(cpld_ioctl_rp_pyxl_ext_alarm_status)

// Redundancy state, backplane lock and link.
#define CPLD_DUPLEXA_HANDLERS(X)                   \
    X(cpld_ioctl_pyxl_duplexa_interrupt_status)    \
    X(cpld_ioctl_rp_duplexa_bplock2_state)         \
    X(cpld_ioctl_rp_duplexa_link_state_set)        \
    X(cpld_ioctl_pyxl_duplexa_i2c_slave_status)    \
    X(cpld_ioctl_rp_duplexa_state)                 \
    X(cpld_ioctl_rp_duplexa_bplock_state)          \
    X(cpld_ioctl_rp_ha_switchover)

// Interrupt masks, CP interrupts of the carrier and forwarding cards,
// interface-module interrupt detect.
#define CPLD_MASK_HANDLERS(X)                             \
    X(cpld_ioctl_pyxl_chassis_interrupt_mask_status)      \
    X(cpld_ioctl_pyxl_chassis_interrupt_disable)          \
    X(cpld_ioctl_pyxl_local_interrupt_mask_status)        \
    X(cpld_ioctl_pyxl_local_interrupt_enable)             \
    X(cpld_ioctl_pyxl_local_interrupt_disable)            \
    X(cpld_ioctl_rp_card_interrupt_mask_status)           \
    X(cpld_ioctl_rp_card_interrupt_enable)                \
    X(cpld_ioctl_rp_card_interrupt_disable)               \
    X(cpld_ioctl_rp_duplexa_interrupt_mask_status)        \
    X(cpld_ioctl_rp_duplexa_interrupt_enable)             \
    X(cpld_ioctl_rp_duplexa_interrupt_disable)            \
    X(cpld_ioctl_cp_interrupt_status_cc)                  \
    X(cpld_ioctl_cp_interrupt_enable_cc)                  \
    X(cpld_ioctl_cp_interrupt_status_fp)                  \
    X(cpld_ioctl_cp_interrupt_enable_fp)                  \
    X(cpld_ioctl_cc_gpio_int_status)                      \
    X(cpld_ioctl_cc_gpio_int_enable)                      \
    X(cpld_ioctl_cc_gpio_int_clear)                       \
    X(cpld_ioctl_pyxl3_cc_gpio_int_status)                \
    X(cpld_ioctl_pyxl3_im_int_detect_enable)              \
    X(cpld_ioctl_pyxl3_cc_gpio_int_clear)                 \
    X(cpld_ioctl_cc_turv_state)

// Board control registers.
#define CPLD_CONTROL_HANDLERS(X)                          \
    X(cpld_ioctl_pyxl_control0_enable)                    \
    X(cpld_ioctl_pyxl_control0_status)                    \
    X(cpld_ioctl_pyxl_control0_disable)                   \
    X(cpld_ioctl_pyxl_control2_enable)                    \
    X(cpld_ioctl_pyxl_control2_status)                    \
    X(cpld_ioctl_pyxl_control2_disable)                   \
    X(cpld_ioctl_pyxl_control3_enable)                    \
    X(cpld_ioctl_pyxl_control3_status)                    \
    X(cpld_ioctl_pyxl_control3_disable)                   \
    X(cpld_ioctl_pyxl_chassis_control_status)             \
    X(cpld_ioctl_pyxl_chassis_control_enable)             \
    X(cpld_ioctl_pyxl_chassis_control_disable)            \
    X(cpld_ioctl_pyxl3_chassis_control_status)            \
    X(cpld_ioctl_pyxl3_chassis_control_enable)            \
    X(cpld_ioctl_pyxl3_chassis_control_disable)           \
    X(cpld_ioctl_pyxl_reset_status)                       \
    X(cpld_ioctl_pyxl_reset_enable)                       \
    X(cpld_ioctl_pyxl_reset_disable)                      \
    X(cpld_ioctl_pyxl_fp_reset_status)                    \
    X(cpld_ioctl_pyxl_fp_reset_enable)                    \
    X(cpld_ioctl_pyxl_fp_reset_disable)                   \
    X(cpld_ioctl_fp_cp_reset_control)                     \
    X(cpld_ioctl_fp_cp_reset_control_status)              \
    X(cpld_ioctl_cc_cp_control_enable)                    \
    X(cpld_ioctl_cc_cp_control_disable)                   \
    X(cpld_ioctl_pyxl_handoff_fpga_control_status)        \
    X(cpld_ioctl_pyxl_handoff_fpga_control_enable)        \
    X(cpld_ioctl_pyxl_handoff_fpga_control_disable)       \
    X(cpld_ioctl_pyxl_raveljtag_status)                   \
    X(cpld_ioctl_pyxl_raveljtag_control_enable)           \
    X(cpld_ioctl_pyxl_raveljtag_control_disable)          \
    X(cpld_ioctl_pyxl_pci_hotplug_control_status)         \
    X(cpld_ioctl_pyxl_pci_hotplug_control_enable)         \
    X(cpld_ioctl_pyxl_pci_hotplug_control_disable)

// Timing, network clock and GPS.
#define CPLD_TIMING_HANDLERS(X)              \
    X(cpld_ioctl_im_nwclk_status)            \
    X(cpld_ioctl_set_im_nwclk_src)           \
    X(cpld_ioctl_pyxl_timing_ctrl_config)    \
    X(cpld_ioctl_pyxl_gps_led_ctrl)          \
    X(cpld_ioctl_pyxl_gps_ctrl)              \
    X(cpld_ioctl_pyxl_gps_timing)            \
    X(cpld_ioctl_pyxl_gps_check)

#define CPLD_DECLARE_HANDLER(name) long name(unsigned long arg);
CPLD_INTR_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_IDENTITY_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_LED_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_DUPLEXA_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_MASK_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_CONTROL_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_TIMING_HANDLERS(CPLD_DECLARE_HANDLER)
#undef CPLD_DECLARE_HANDLER
