// The handlers of /dev/cpld's commands, by family, each with its command's
// trace name ("" where the command has none).  Every handler takes the
// ioctl argument unchanged and returns the ioctl's result.
#pragma once
#include "kern/types.h"

// Interrupt event queue protocol (cpld_core_intr.cpp).
#define CPLD_INTR_HANDLERS(X)                     \
    X(cpld_ioctl_rp_irq_status, "CPLD_IOCGRPIRQSTATUS")                   \
    X(cpld_ioctl_pyxl_local_interrupt_status, "CPLD_IOCGPYXLLOCALINTERRUPTSTATUS")     \
    X(cpld_ioctl_pyxl_local_interrupt_clear, "CPLD_IOCTPYXLLOCALINTERRUPTCLEAR")      \
    X(cpld_ioctl_pyxl_chassis_interrupt_status, "CPLD_IOCGPYXLCHASSISINTERRUPTSTATUS")   \
    X(cpld_ioctl_pyxl_chassis_interrupt_clear, "CPLD_IOCTPYXLCHASSISINTERRUPTCLEAR")    \
    X(cpld_ioctl_pyxl_chassis_interrupt_enable, "CPLD_IOCTPYXLCHASSISINTERRUPTENABLE")   \
    X(cpld_ioctl_rp_card_interrupt_status, "CPLD_IOCGRPCARDINTERRUPTSTATUS")        \
    X(cpld_ioctl_rp_card_interrupt_clear, "CPLD_IOCTRPCARDINTERRUPTCLEAR")         \
    X(cpld_ioctl_rp_duplexa_interrupt_status, "CPLD_IOCGRPDUPLEXAINTERRUPTSTATUS")     \
    X(cpld_ioctl_rp_duplexa_interrupt_clear, "CPLD_IOCTRPDUPLEXAINTERRUPTCLEAR")

// Card identity, CP records and boot-ROM select.
#define CPLD_IDENTITY_HANDLERS(X)           \
    X(cpld_core_ioctl_get_version, "")          \
    X(cpld_core_ioctl_get_reset_reason, "")     \
    X(cpld_core_ioctl_get_magic_cookie, "")     \
    X(cpld_core_ioctl_set_magic_cookie, "CPLD_IOCSCPMAGICCOOKIE")     \
    X(cpld_ioctl_pyxl_cp_board_reset, "CPLD_IOCSCPMAGICCOOKIE")       \
    X(cpld_core_ioctl_get_status, "")           \
    X(cpld_core_ioctl_get_cp_control, "CPLD_IOCGCPCONTROL")       \
    X(cpld_core_ioctl_cp_control_enable, "CPLD_IOCTCPCONTROLENABLE")    \
    X(cpld_core_ioctl_cp_control_disable, "CPLD_IOCTCPCONTROLDISABLE")   \
    X(cpld_ioctl_cp_bootrom_sel, "CPLD_IOCTCPBOOTROMSEL")            \
    X(cpld_ioctl_cp_bootrom_sel_status, "")

// LED, alarm and debug.
#define CPLD_LED_HANDLERS(X)                    \
    X(cpld_core_ioctl_cp_led_status, "CPLD_IOCGCPLESTATUS")            \
    X(cpld_core_ioctl_front_led_set, "CPLD_IOCTCPFRONTLEDSET")            \
    X(cpld_core_ioctl_debug_led_set, "CPLD_IOCTCPDEBUGLEDSET")            \
    X(cpld_core_ioctl_power_led_set, "")            \
    X(cpld_core_ioctl_debug_status, "CPLD_IOCGCPDEBUGSTATUS")             \
    X(cpld_core_ioctl_debug_out_set, "CPLD_IOCTCPDEBUGOUTSET")            \
    X(cpld_ioctl_pyxl_led_status, "CPLD_IOCGRPLEDSTATUS")               \
    X(cpld_ioctl_pyxl_led_on_green, "CPLD_IOCTPYXLLEDONG")             \
    X(cpld_ioctl_pyxl_led_on, "CPLD_IOCTRPLEDON")                   \
    X(cpld_ioctl_pyxl_led_on_yellow, "CPLD_IOCTRPLEDONY")            \
    X(cpld_ioctl_pyxl_led_off, "CPLD_IOCTRPLEDOFF")                  \
    X(cpld_ioctl_pyxl_led_on_blinking, "CPLD_IOCTPYXLLEDONB")          \
    X(cpld_ioctl_rp_alarm_control_status, "CPLD_IOCGRPALARMCONTROLSTATUS")       \
    X(cpld_ioctl_rp_alarm_control_enable, "CPLD_IOCTRPALARMCONTROLENABLE")       \
    X(cpld_ioctl_rp_alarm_control_disable, "CPLD_IOCTRPALARMCONTROLDISABLE")      \
    X(cpld_ioctl_rp_pyxl_ext_alarm_status, "CPLD_IOCGRPPYXLEXTALMSTATUS")

// Redundancy state, backplane lock and link.
#define CPLD_DUPLEXA_HANDLERS(X)                   \
    X(cpld_ioctl_pyxl_duplexa_interrupt_status, "CPLD_IOCGPYXLDUPLEXAINTERRUPTSTATUS")    \
    X(cpld_ioctl_rp_duplexa_bplock2_state, "CPLD_IOCTRPDUPLEXABPLOCK2STATE")         \
    X(cpld_ioctl_rp_duplexa_link_state_set, "CPLD_IOCTRPDUPLEXALNKSTSET")        \
    X(cpld_ioctl_pyxl_duplexa_i2c_slave_status, "CPLD_IOCGPYXLDUPLEXAI2CSLAVESTATUS")    \
    X(cpld_ioctl_rp_duplexa_state, "CPLD_IOCTRPDUPLEXASTATE")                 \
    X(cpld_ioctl_rp_duplexa_bplock_state, "CPLD_IOCTRPDUPLEXABPLOCKSTATE")          \
    X(cpld_ioctl_rp_ha_switchover, "CPLD_IOCTRPHASWITCHOVER")

// Interrupt masks, CP interrupts of the carrier and forwarding cards,
// interface-module interrupt detect.
#define CPLD_MASK_HANDLERS(X)                             \
    X(cpld_ioctl_pyxl_chassis_interrupt_mask_status, "CPLD_IOCGPYXLCHASSISINTERRUPTMASKSTATUS")      \
    X(cpld_ioctl_pyxl_chassis_interrupt_disable, "CPLD_IOCTPYXLCHASSISINTERRUPTDISABLE")          \
    X(cpld_ioctl_pyxl_local_interrupt_mask_status, "CPLD_IOCGPYXLLOCALINTERRUPTMASKSTATUS")        \
    X(cpld_ioctl_pyxl_local_interrupt_enable, "CPLD_IOCTPYXLLOCALINTERRUPTENABLE")             \
    X(cpld_ioctl_pyxl_local_interrupt_disable, "CPLD_IOCTPYXLLOCALINTERRUPTDISABLE")            \
    X(cpld_ioctl_rp_card_interrupt_mask_status, "CPLD_IOCGRPCARDINTERRUPTMASKSTATUS")           \
    X(cpld_ioctl_rp_card_interrupt_enable, "CPLD_IOCTRPCARDINTERRUPTENABLE")                \
    X(cpld_ioctl_rp_card_interrupt_disable, "CPLD_IOCTRPCARDINTERRUPTDISABLE")               \
    X(cpld_ioctl_rp_duplexa_interrupt_mask_status, "CPLD_IOCGRPDUPLEXAINTERRUPTMASKSTATUS")        \
    X(cpld_ioctl_rp_duplexa_interrupt_enable, "CPLD_IOCTRPDUPLEXAINTERRUPTENABLE")             \
    X(cpld_ioctl_rp_duplexa_interrupt_disable, "CPLD_IOCTRPDUPLEXAINTERRUPTDISABLE")            \
    X(cpld_ioctl_cp_interrupt_status_cc, "CPLD_IOCGCPINTERRUPTSTATUS_CC")                  \
    X(cpld_ioctl_cp_interrupt_enable_cc, "CPLD_IOCTCPINTERRUPTENABLE_CC")                  \
    X(cpld_ioctl_cp_interrupt_status_fp, "CPLD_IOCGCPINTERRUPTSTATUS_FP")                  \
    X(cpld_ioctl_cp_interrupt_enable_fp, "CPLD_IOCTCPINTERRUPTENABLE_FP")                  \
    X(cpld_ioctl_cc_gpio_int_status, "CPLD_IOCTCCGPIOINTSTATUS")                      \
    X(cpld_ioctl_cc_gpio_int_enable, "CPLD_IOCTCCGPIOINTENABLE")                      \
    X(cpld_ioctl_cc_gpio_int_clear, "CPLD_IOCTCCGPIOINTCLEAR")                       \
    X(cpld_ioctl_pyxl3_cc_gpio_int_status, "CPLD_IOCGPYXL3CCGPIOINTSTATUS")                \
    X(cpld_ioctl_pyxl3_im_int_detect_enable, "")              \
    X(cpld_ioctl_pyxl3_cc_gpio_int_clear, "CPLD_IOCTPYXL3CCGPIOINTCLEAR")                 \
    X(cpld_ioctl_cc_turv_state, "CPLD_IOCGCCTURV_STATE")

// Board control registers.
#define CPLD_CONTROL_HANDLERS(X)                          \
    X(cpld_ioctl_pyxl_control0_enable, "CPLD_IOCTPYXLCONTROL0ENABLE")                    \
    X(cpld_ioctl_pyxl_control0_status, "CPLD_IOCGPYXLCONTROL0STATUS")                    \
    X(cpld_ioctl_pyxl_control0_disable, "CPLD_IOCTPYXLCONTROL0DISABLE")                   \
    X(cpld_ioctl_pyxl_control2_enable, "CPLD_IOCTPYXLCONTROL2ENABLE")                    \
    X(cpld_ioctl_pyxl_control2_status, "CPLD_IOCGPYXLCONTROL2STATUS")                    \
    X(cpld_ioctl_pyxl_control2_disable, "CPLD_IOCTPYXLCONTROL2DISABLE")                   \
    X(cpld_ioctl_pyxl_control3_enable, "CPLD_IOCTPYXLCONTROL3ENABLE")                    \
    X(cpld_ioctl_pyxl_control3_status, "CPLD_IOCGPYXLCONTROL3STATUS")                    \
    X(cpld_ioctl_pyxl_control3_disable, "CPLD_IOCTPYXLCONTROL3DISABLE")                   \
    X(cpld_ioctl_pyxl_chassis_control_status, "CPLD_IOCGPYXLCHASSISCONTROLSTATUS")             \
    X(cpld_ioctl_pyxl_chassis_control_enable, "CPLD_IOCTPYXLCHASSISCONTROLENABLE")             \
    X(cpld_ioctl_pyxl_chassis_control_disable, "CPLD_IOCTPYXLCHASSISCONTROLDISABLE")            \
    X(cpld_ioctl_pyxl3_chassis_control_status, "")            \
    X(cpld_ioctl_pyxl3_chassis_control_enable, "CPLD_IOCTPYXL3CHASSISCONTROLENABLE")            \
    X(cpld_ioctl_pyxl3_chassis_control_disable, "CPLD_IOCTPYXL3CHASSISCONTROLDISABLE")           \
    X(cpld_ioctl_pyxl_reset_status, "CPLD_IOCGPYXLRESETSTATUS")                       \
    X(cpld_ioctl_pyxl_reset_enable, "CPLD_IOCTPYXLRESETENABLE")                       \
    X(cpld_ioctl_pyxl_reset_disable, "CPLD_IOCTPYXLRESETDISABLE")                      \
    X(cpld_ioctl_pyxl_fp_reset_status, "CPLD_IOCGPYXLFPRESETSTATUS")                    \
    X(cpld_ioctl_pyxl_fp_reset_enable, "CPLD_IOCTPYXLFPRESETENABLE")                    \
    X(cpld_ioctl_pyxl_fp_reset_disable, "CPLD_IOCTPYXLFPRESETDISABLE")                   \
    X(cpld_ioctl_fp_cp_reset_control, "CPLD_IOCTFPCPRESETCONTROL")                     \
    X(cpld_ioctl_fp_cp_reset_control_status, "CPLD_IOCGFPCPRESETCONTROLSTATUS")              \
    X(cpld_ioctl_cc_cp_control_enable, "CPLD_IOCTCCCPCONTROLENABLE")                    \
    X(cpld_ioctl_cc_cp_control_disable, "CPLD_IOCTCCCPCONTROLDISABLE")                   \
    X(cpld_ioctl_pyxl_handoff_fpga_control_status, "CPLD_IOCGPYXLHANDFPGACONTROLSTATUS")        \
    X(cpld_ioctl_pyxl_handoff_fpga_control_enable, "CPLD_IOCTPYXLHANDFPGACONTROLENABLE")        \
    X(cpld_ioctl_pyxl_handoff_fpga_control_disable, "CPLD_IOCTPYXLHANDFPGACONTROLDISABLE")       \
    X(cpld_ioctl_pyxl_raveljtag_status, "CPLD_IOCGPYXLRAVELJTAGSTATUS")                   \
    X(cpld_ioctl_pyxl_raveljtag_control_enable, "")           \
    X(cpld_ioctl_pyxl_raveljtag_control_disable, "")          \
    X(cpld_ioctl_pyxl_pci_hotplug_control_status, "CPLD_IOCTPYXLHOTPLUGPCISTATUS")         \
    X(cpld_ioctl_pyxl_pci_hotplug_control_enable, "CPLD_IOCTPYXLHOTPLUGPCIENABLE")         \
    X(cpld_ioctl_pyxl_pci_hotplug_control_disable, "")

// Timing, network clock and GPS.
#define CPLD_TIMING_HANDLERS(X)              \
    X(cpld_ioctl_im_nwclk_status, "CPLD_IOCGIMNWCLKSTATUS")            \
    X(cpld_ioctl_set_im_nwclk_src, "CPLD_IOCTSETIMNWCLKSRC")           \
    X(cpld_ioctl_pyxl_timing_ctrl_config, "")    \
    X(cpld_ioctl_pyxl_gps_led_ctrl, "")          \
    X(cpld_ioctl_pyxl_gps_ctrl, "")              \
    X(cpld_ioctl_pyxl_gps_timing, "")            \
    X(cpld_ioctl_pyxl_gps_check, "")

// Expands to one prototype per row, such as long cpld_core_ioctl_get_version(unsigned long arg);
// and ignores the trace text. The lists put no separator between rows, so a macro passed to them
// has to supply its own semicolon or comma, and it must accept both parameters even if it uses
// one. Trace names are not keys: cpld_core_ioctl_set_magic_cookie and
// cpld_ioctl_pyxl_cp_board_reset share one. Nor can they be worked out from the function name, as
// cpld_ioctl_pyxl_led_on is traced as CPLD_IOCTRPLEDON.
#define CPLD_DECLARE_HANDLER(name, trace) long name(unsigned long arg);
// A handler gets its prototype by being a row of one of these lists, so a new command needs a row,
// and a new family needs a line of its own here. Since the prototypes share one signature, a
// definition that takes the same argument but returns another type does not compile where this
// header is included. The control commands spell their trace text again where they are defined, so
// a rename has to be made in both places. The helper macro is undefined after the last list, while
// the lists themselves remain available to files that include this header.
CPLD_INTR_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_IDENTITY_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_LED_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_DUPLEXA_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_MASK_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_CONTROL_HANDLERS(CPLD_DECLARE_HANDLER)
CPLD_TIMING_HANDLERS(CPLD_DECLARE_HANDLER)
#undef CPLD_DECLARE_HANDLER
