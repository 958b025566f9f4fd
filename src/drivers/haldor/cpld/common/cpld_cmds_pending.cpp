// Command handlers of /dev/cpld whose register work is not in this build
// yet: each refuses its command with -ENOTTY and names itself, so a
// manager sees which command it reached.
#include "cpld_core.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"

long cpld_cmd_not_built(const char* handler, const char* trace) {
    CPLD_ERR(cpld_core::zenq_drv_log_level, "%s: %s not supported in this build\n", handler, trace);
    return -ENOTTY;
}

#define CPLD_PENDING_HANDLER(name, trace) \
    long name(unsigned long) { return cpld_cmd_not_built(#name, trace); }
CPLD_DUPLEXA_HANDLERS(CPLD_PENDING_HANDLER)
#define CPLD_ROW_HANDLERS_PENDING(X)                                            \
    X(cpld_ioctl_pyxl_local_interrupt_mask_status, "CPLD_IOCGPYXLLOCALINTERRUPTMASKSTATUS") \
    X(cpld_ioctl_pyxl_local_interrupt_enable, "CPLD_IOCTPYXLLOCALINTERRUPTENABLE")   \
    X(cpld_ioctl_pyxl_local_interrupt_disable, "CPLD_IOCTPYXLLOCALINTERRUPTDISABLE") \
    X(cpld_ioctl_rp_card_interrupt_mask_status, "CPLD_IOCGRPCARDINTERRUPTMASKSTATUS") \
    X(cpld_ioctl_rp_duplexa_interrupt_mask_status, "CPLD_IOCGRPDUPLEXAINTERRUPTMASKSTATUS") \
    X(cpld_ioctl_rp_duplexa_interrupt_enable, "CPLD_IOCTRPDUPLEXAINTERRUPTENABLE")   \
    X(cpld_ioctl_rp_duplexa_interrupt_disable, "CPLD_IOCTRPDUPLEXAINTERRUPTDISABLE") \
    X(cpld_ioctl_cp_interrupt_enable_cc, "CPLD_IOCTCPINTERRUPTENABLE_CC")            \
    X(cpld_ioctl_cp_interrupt_enable_fp, "CPLD_IOCTCPINTERRUPTENABLE_FP")            \
    X(cpld_ioctl_cc_gpio_int_status, "CPLD_IOCTCCGPIOINTSTATUS")                     \
    X(cpld_ioctl_cc_gpio_int_enable, "CPLD_IOCTCCGPIOINTENABLE")                     \
    X(cpld_ioctl_cc_gpio_int_clear, "CPLD_IOCTCCGPIOINTCLEAR")                       \
    X(cpld_ioctl_pyxl3_cc_gpio_int_status, "CPLD_IOCGPYXL3CCGPIOINTSTATUS")          \
    X(cpld_ioctl_pyxl3_im_int_detect_enable, "")                                     \
    X(cpld_ioctl_pyxl3_cc_gpio_int_clear, "CPLD_IOCTPYXL3CCGPIOINTCLEAR")            \
    X(cpld_ioctl_pyxl_control0_status, "CPLD_IOCGPYXLCONTROL0STATUS")                \
    X(cpld_ioctl_pyxl_control2_enable, "CPLD_IOCTPYXLCONTROL2ENABLE")                \
    X(cpld_ioctl_pyxl_control2_status, "CPLD_IOCGPYXLCONTROL2STATUS")                \
    X(cpld_ioctl_pyxl_control2_disable, "CPLD_IOCTPYXLCONTROL2DISABLE")              \
    X(cpld_ioctl_pyxl_control3_enable, "CPLD_IOCTPYXLCONTROL3ENABLE")                \
    X(cpld_ioctl_pyxl_control3_status, "CPLD_IOCGPYXLCONTROL3STATUS")                \
    X(cpld_ioctl_pyxl_control3_disable, "CPLD_IOCTPYXLCONTROL3DISABLE")              \
    X(cpld_ioctl_pyxl_chassis_control_status, "CPLD_IOCGPYXLCHASSISCONTROLSTATUS")   \
    X(cpld_ioctl_pyxl3_chassis_control_status, "")                                   \
    X(cpld_ioctl_pyxl3_chassis_control_enable, "CPLD_IOCTPYXL3CHASSISCONTROLENABLE") \
    X(cpld_ioctl_pyxl3_chassis_control_disable, "CPLD_IOCTPYXL3CHASSISCONTROLDISABLE") \
    X(cpld_ioctl_pyxl_reset_status, "CPLD_IOCGPYXLRESETSTATUS")                      \
    X(cpld_ioctl_pyxl_reset_enable, "CPLD_IOCTPYXLRESETENABLE")                      \
    X(cpld_ioctl_pyxl_reset_disable, "CPLD_IOCTPYXLRESETDISABLE")                    \
    X(cpld_ioctl_pyxl_fp_reset_status, "CPLD_IOCGPYXLFPRESETSTATUS")                 \
    X(cpld_ioctl_pyxl_fp_reset_disable, "CPLD_IOCTPYXLFPRESETDISABLE")               \
    X(cpld_ioctl_cc_cp_control_enable, "CPLD_IOCTCCCPCONTROLENABLE")                 \
    X(cpld_ioctl_cc_cp_control_disable, "CPLD_IOCTCCCPCONTROLDISABLE")               \
    X(cpld_ioctl_pyxl_handoff_fpga_control_status, "CPLD_IOCGPYXLHANDFPGACONTROLSTATUS") \
    X(cpld_ioctl_pyxl_handoff_fpga_control_enable, "CPLD_IOCTPYXLHANDFPGACONTROLENABLE") \
    X(cpld_ioctl_pyxl_handoff_fpga_control_disable, "CPLD_IOCTPYXLHANDFPGACONTROLDISABLE") \
    X(cpld_ioctl_pyxl_raveljtag_status, "CPLD_IOCGPYXLRAVELJTAGSTATUS")              \
    X(cpld_ioctl_pyxl_raveljtag_control_enable, "")                                  \
    X(cpld_ioctl_pyxl_raveljtag_control_disable, "")                                 \
    X(cpld_ioctl_pyxl_pci_hotplug_control_status, "CPLD_IOCTPYXLHOTPLUGPCISTATUS")   \
    X(cpld_ioctl_pyxl_pci_hotplug_control_disable, "")
CPLD_ROW_HANDLERS_PENDING(CPLD_PENDING_HANDLER)
