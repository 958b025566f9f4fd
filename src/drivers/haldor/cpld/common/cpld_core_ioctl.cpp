// /dev/cpld's ioctl entry: the checks every command passes, the 256-slot
// command table filled once at load, and the switch over the full command
// number for everything the table does not answer.
#include "cpld_core.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"
#include "kern/task.h"

namespace {

namespace cmdbits {
constexpr u32 dir_read = 0x40000000;    // kernel to user: the range must be writeable
constexpr u32 dir_write = 0x80000000;   // user to kernel: the range must be readable
constexpr unsigned size_shift = 16;
constexpr u32 size_mask = 0x1FFF;
constexpr unsigned type_shift = 8;
constexpr u32 type_z = 0x7A;
constexpr u32 first_number = 109;
}  // namespace cmdbits

unsigned cmd_type(u32 cmd) { return (cmd >> cmdbits::type_shift) & 0xFF; }
unsigned cmd_nr(u32 cmd) { return cmd & 0xFF; }
unsigned cmd_size(u32 cmd) { return (cmd >> cmdbits::size_shift) & cmdbits::size_mask; }

// A slot answers only the full number it was registered under.
struct ioctl_slot {
    u32 cmd;
    cpld_ioctl_handler_t handler;
};
ioctl_slot ioctl_hash[256];

// The trace level this file follows.
constexpr int& log_level = cpld_pyxl::zenq_drv_log_level;

// Commands the switch answers: every number of the command list that is
// not a table entry.
long cpld_ioctl_switch(u32 cmd, unsigned long arg) {
    switch (cmd) {
    // Interrupt event queue.
    case 0x401B7ABB: return cpld_ioctl_pyxl_local_interrupt_status(arg);
    case 0x20007ABC: return cpld_ioctl_pyxl_local_interrupt_clear(arg);
    case 0x40117A7A: return cpld_ioctl_pyxl_chassis_interrupt_status(arg);
    case 0x20007A7B: return cpld_ioctl_pyxl_chassis_interrupt_clear(arg);
    case 0x20007A7D: return cpld_ioctl_pyxl_chassis_interrupt_enable(arg);
    case 0x20007AC6: return cpld_ioctl_rp_card_interrupt_clear(arg);
    case 0x20007ACB: return cpld_ioctl_rp_duplexa_interrupt_clear(arg);
    // Card identity and boot-ROM select.
    case 0x40147A81: return cpld_core_ioctl_get_version(arg);
    case 0x80087A84: return cpld_ioctl_pyxl_cp_board_reset(arg);
    case 0x80047AA2: return cpld_ioctl_cp_bootrom_sel(arg);
    case 0x40047AB1: return cpld_ioctl_cp_bootrom_sel_status(arg);
    // LEDs and alarms.
    case 0x40067AB7: return cpld_ioctl_pyxl_led_status(arg);
    case 0x20007AB7: return cpld_ioctl_pyxl_led_on_green(arg);
    case 0x20007AB8: return cpld_ioctl_pyxl_led_on(arg);
    case 0x20007AB9: return cpld_ioctl_pyxl_led_on_yellow(arg);
    case 0x20007ABA: return cpld_ioctl_pyxl_led_off(arg);
    case 0x20007ABB: return cpld_ioctl_pyxl_led_on_blinking(arg);
    case 0x40057A75: return cpld_ioctl_rp_pyxl_ext_alarm_status(arg);
    // Redundancy state and link.
    case 0x40127A76: return cpld_ioctl_pyxl_duplexa_interrupt_status(arg);
    case 0x20007A77: return cpld_ioctl_rp_duplexa_bplock2_state(arg);
    case 0x400A7A9D: return cpld_ioctl_pyxl_duplexa_i2c_slave_status(arg);
    // Interrupt masks and interrupt detect.
    case 0x400F7A7C: return cpld_ioctl_pyxl_chassis_interrupt_mask_status(arg);
    case 0x20007A7E: return cpld_ioctl_pyxl_chassis_interrupt_disable(arg);
    case 0x40197ABD: return cpld_ioctl_pyxl_local_interrupt_mask_status(arg);
    case 0x20007ABE: return cpld_ioctl_pyxl_local_interrupt_enable(arg);
    case 0x20007ABF: return cpld_ioctl_pyxl_local_interrupt_disable(arg);
    case 0x20007AC8: return cpld_ioctl_rp_card_interrupt_enable(arg);
    case 0x20007AC9: return cpld_ioctl_rp_card_interrupt_disable(arg);
    case 0x40057ACC: return cpld_ioctl_rp_duplexa_interrupt_mask_status(arg);
    case 0x20007ACD: return cpld_ioctl_rp_duplexa_interrupt_enable(arg);
    case 0x20007ACE: return cpld_ioctl_rp_duplexa_interrupt_disable(arg);
    case 0x20007AE8: return cpld_ioctl_cp_interrupt_status_cc(arg);
    case 0x20007AEA: return cpld_ioctl_cp_interrupt_enable_cc(arg);
    case 0x20007AEB: return cpld_ioctl_cp_interrupt_status_fp(arg);
    case 0x20007AED: return cpld_ioctl_cp_interrupt_enable_fp(arg);
    case 0x40047AFA: return cpld_ioctl_cc_gpio_int_status(arg);
    case 0x80047AF9: return cpld_ioctl_cc_gpio_int_enable(arg);
    case 0x80047AFB: return cpld_ioctl_cc_gpio_int_clear(arg);
    case 0x40047ADD: return cpld_ioctl_pyxl3_cc_gpio_int_status(arg);
    case 0x80047AE0: return cpld_ioctl_pyxl3_im_int_detect_enable(arg);
    case 0x80047AFE: return cpld_ioctl_pyxl3_cc_gpio_int_clear(arg);
    case 0x40097AE2: return cpld_ioctl_cc_turv_state(arg);
    // Board control registers.
    case 0x20007A86: return cpld_ioctl_pyxl_control0_enable(arg);
    case 0x40047A87: return cpld_ioctl_pyxl_control0_status(arg);
    case 0x20007A98: return cpld_ioctl_pyxl_control0_disable(arg);
    case 0x20007A8A: return cpld_ioctl_pyxl_control2_enable(arg);
    case 0x40047A91: return cpld_ioctl_pyxl_control2_status(arg);
    case 0x20007AA5: return cpld_ioctl_pyxl_control2_disable(arg);
    case 0x20007A88: return cpld_ioctl_pyxl_control3_enable(arg);
    case 0x40047A89: return cpld_ioctl_pyxl_control3_status(arg);
    case 0x20007A9A: return cpld_ioctl_pyxl_control3_disable(arg);
    case 0x400B7AD1: return cpld_ioctl_pyxl_chassis_control_status(arg);
    case 0x20007AD2: return cpld_ioctl_pyxl_chassis_control_enable(arg);
    case 0x20007AD3: return cpld_ioctl_pyxl_chassis_control_disable(arg);
    case 0x400B7ADE: return cpld_ioctl_pyxl3_chassis_control_status(arg);
    case 0x20007ADF: return cpld_ioctl_pyxl3_chassis_control_enable(arg);
    case 0x20007AE1: return cpld_ioctl_pyxl3_chassis_control_disable(arg);
    case 0x40157AB4: return cpld_ioctl_pyxl_reset_status(arg);
    case 0x20007AB5: return cpld_ioctl_pyxl_reset_enable(arg);
    case 0x20007AB6: return cpld_ioctl_pyxl_reset_disable(arg);
    case 0x400F7AA6: return cpld_ioctl_pyxl_fp_reset_status(arg);
    case 0x20007AA7: return cpld_ioctl_pyxl_fp_reset_enable(arg);
    case 0x20007AA8: return cpld_ioctl_pyxl_fp_reset_disable(arg);
    case 0x80047A92: return cpld_ioctl_fp_cp_reset_control(arg);
    case 0x40047A93: return cpld_ioctl_fp_cp_reset_control_status(arg);
    case 0x20007AFC: return cpld_ioctl_cc_cp_control_enable(arg);
    case 0x20007AFD: return cpld_ioctl_cc_cp_control_disable(arg);
    case 0x40097AE3: return cpld_ioctl_pyxl_handoff_fpga_control_status(arg);
    case 0x20007AE4: return cpld_ioctl_pyxl_handoff_fpga_control_enable(arg);
    case 0x20007AE5: return cpld_ioctl_pyxl_handoff_fpga_control_disable(arg);
    case 0x40067A9E: return cpld_ioctl_pyxl_raveljtag_status(arg);
    case 0x20007A9F: return cpld_ioctl_pyxl_raveljtag_control_enable(arg);
    case 0x20007AA0: return cpld_ioctl_pyxl_raveljtag_control_disable(arg);
    case 0x40147AAC: return cpld_ioctl_pyxl_pci_hotplug_control_status(arg);
    case 0x20007AAA: return cpld_ioctl_pyxl_pci_hotplug_control_enable(arg);
    case 0x20007AAB: return cpld_ioctl_pyxl_pci_hotplug_control_disable(arg);
    // Timing and network clock.
    case 0x40047A9B: return cpld_ioctl_im_nwclk_status(arg);
    case 0x800C7A9C: return cpld_ioctl_set_im_nwclk_src(arg);
    // Withdrawn numbers: refused without a message.
    case 0x40117AC0:
    case 0x20007AC1:
    case 0x400F7AC2:
    case 0x20007AC3:
    case 0x20007AC4:
    case 0x40027AD7:
    case 0x40027ADA:
    case 0x20007ADB:
    case 0x20007ADC:
        return -ENOTTY;
    // Kept for old managers: accepted, nothing to do.
    case 0x20007AE9:
    case 0x20007AEC:
        return 0;
    default:
        CPLD_ERR(log_level, "ioctl not implemented: type=%d number=%d\n", int(cmdbits::type_z), int(cmd_nr(cmd)));
        return -ENOTTY;
    }
}

// The legacy entry already runs under the big kernel lock; the compat
// entry takes that same lock so both paths run one command at a time (the
// interrupt queue's head relies on it).  The load fills the command table
// under it too: /dev/cpld is open to callers by then.
class BklHold {
public:
    BklHold() { lock_kernel(); }
    ~BklHold() { unlock_kernel(); }
    BklHold(const BklHold&) = delete;
    BklHold& operator=(const BklHold&) = delete;
};

}  // namespace

// ---- The command table -----------------------------------------------------------------------
int cpld_core_add_ioctl(u32 cmd, cpld_ioctl_handler_t handler) {
    ioctl_hash[cmd_nr(cmd)] = {cmd, handler};
    return 0;
}

int cpld_core_remove_ioctl(u32 cmd) {
    ioctl_hash[cmd_nr(cmd)] = {0, nullptr};
    return 0;
}

long cpld_core_process_ioctl(u32 cmd, unsigned long arg, int* found) {
    const ioctl_slot& s = ioctl_hash[cmd_nr(cmd)];
    if (s.handler && s.cmd == cmd) {
        *found = 1;
        return s.handler(arg);
    }
    *found = 0;
    return 0;
}

void cpld_core_subscribe_ioctls(void) {
    cpld_core_add_ioctl(0x40047A82, cpld_core_ioctl_get_reset_reason);
    cpld_core_add_ioctl(0x80087A84, cpld_core_ioctl_set_magic_cookie);
    cpld_core_add_ioctl(0x40087A83, cpld_core_ioctl_get_magic_cookie);
    cpld_core_add_ioctl(0x40057A85, cpld_core_ioctl_get_status);
    cpld_core_add_ioctl(0x20007A8C, cpld_core_ioctl_cp_control_enable);
    cpld_core_add_ioctl(0x20007A8D, cpld_core_ioctl_cp_control_disable);
    cpld_core_add_ioctl(0x40037A8E, cpld_core_ioctl_cp_led_status);
    cpld_core_add_ioctl(0x20007A8F, cpld_core_ioctl_front_led_set);
    cpld_core_add_ioctl(0x20007A90, cpld_core_ioctl_debug_led_set);
    cpld_core_add_ioctl(0x40027A95, cpld_core_ioctl_debug_status);
    cpld_core_add_ioctl(0x20007A96, cpld_core_ioctl_debug_out_set);
}

void cpld_core_subscribe_non_rp_ioctls(void) {
    cpld_core_add_ioctl(0x40087A8B, cpld_core_ioctl_get_cp_control);
    cpld_core_add_ioctl(0x20007A91, cpld_core_ioctl_power_led_set);
}

void cpld_ioctl_rp_subscribe_ioctls(void) {
    cpld_core_add_ioctl(0x80017A97, cpld_ioctl_rp_duplexa_link_state_set);
    cpld_core_add_ioctl(0x40137AC5, cpld_ioctl_rp_card_interrupt_status);
    cpld_core_add_ioctl(0x40037AC7, cpld_ioctl_rp_card_interrupt_mask_status);
    cpld_core_add_ioctl(0x40117ACA, cpld_ioctl_rp_duplexa_interrupt_status);
    cpld_core_add_ioctl(0x20007ACF, cpld_ioctl_rp_duplexa_state);
    cpld_core_add_ioctl(0x20007AD0, cpld_ioctl_rp_duplexa_bplock_state);
    cpld_core_add_ioctl(0x40067AD4, cpld_ioctl_rp_alarm_control_status);
    cpld_core_add_ioctl(0x20007AD5, cpld_ioctl_rp_alarm_control_enable);
    cpld_core_add_ioctl(0x20007AD6, cpld_ioctl_rp_alarm_control_disable);
    cpld_core_add_ioctl(0x40047AD8, cpld_ioctl_rp_irq_status);
    cpld_core_add_ioctl(0x20007AD9, cpld_ioctl_rp_ha_switchover);
}

void cpld_ioctl_table_fill(void) {
    BklHold hold;   // what cpld_ioctl looks up under it
    cpld_core_subscribe_ioctls();
    cpld_core_subscribe_non_rp_ioctls();
    cpld_ioctl_rp_subscribe_ioctls();
    // The board's switch answers the magic-cookie write itself.
    cpld_core_remove_ioctl(0x80087A84);
    cpld_core_add_ioctl(0x20007AD7, cpld_ioctl_pyxl_timing_ctrl_config);
    cpld_core_add_ioctl(0x80047ADA, cpld_ioctl_pyxl_gps_ctrl);
    cpld_core_add_ioctl(0x80047ADB, cpld_ioctl_pyxl_gps_timing);
    cpld_core_add_ioctl(0x40047ADC, cpld_ioctl_pyxl_gps_check);
    cpld_core_add_ioctl(0x80047AB4, cpld_ioctl_pyxl_gps_led_ctrl);
}

// ---- The entries --------------------------------------------------------------------------------
int cpld_ioctl(inode*, file* f, unsigned cmd, kulong arg) {
    const unsigned type = cmd_type(cmd), nr = cmd_nr(cmd);
    if (type != cmdbits::type_z) {
        CPLD_ERR(log_level, "invalid ioctl type: type=%d number=%d\n", int(type), int(nr));
        return -ENOTTY;
    }
    if (nr < cmdbits::first_number) {
        CPLD_ERR(log_level, "invalid ioctl number: type=%d number=%d\n", int(type), int(nr));
        return -ENOTTY;
    }
    if (!capable(CAP_SYS_ADMIN)) {
        CPLD_INFO(log_level, "cpld ioctl invalid permission\n");
        return -EPERM;
    }
    // A value command with a direction bit is checked as if it were a
    // pointer, as the kernel has always done here.
    if ((cmd & cmdbits::dir_read) && !access_ok(VERIFY_WRITE, uaddr_t(arg), cmd_size(cmd))) {
        CPLD_ERR(log_level, "address not writeable\n");
        return -EFAULT;
    }
    if ((cmd & cmdbits::dir_write) && !access_ok(VERIFY_READ, uaddr_t(arg), cmd_size(cmd))) {
        CPLD_ERR(log_level, "address not readable\n");
        return -EFAULT;
    }
    auto* ctx = static_cast<cpld_ctx*>(f ? f->private_data : nullptr);
    if (!ctx) {
        CPLD_ERR(log_level, "invalid context\n");
        return -ENODEV;
    }
    if (!ctx->device) {
        CPLD_ERR(log_level, "invalid device\n");
        return -ENODEV;
    }

    int found = 0;
    long rc = cpld_core_process_ioctl(cmd, arg, &found);
    if (found) return int(rc);

    CPLD_TRACE(log_level, "ioctl not found in subscribed list: type=%d number=%d\n", int(cmdbits::type_z), int(nr));
    return int(cpld_ioctl_switch(cmd, arg));
}

long cpld_ioctl32(file* f, unsigned cmd, kulong arg) {
    BklHold serial;
    return cpld_ioctl(nullptr, f, cmd, arg);
}
