// Timing, network clock and GPS commands of /dev/cpld.  The five table
// entries print no trace of their own; the two clock commands do.
#include "cpld_board_regs.h"
#include "cpld_cmd_util.h"
#include "cpld_ioctl_cmds.h"
#include "kern/printk.h"

using namespace cpld_cmd;
using namespace cpld_board_reg;

u8 gnss_enabled = 0;

namespace {

constexpr unsigned nwclk_slots = 4;
constexpr size_t nwclk_src_rec_len = 12;   // slot, 3 ignored, BE u32 source and field, 4 ignored
constexpr unsigned nwclk_src_word = 4;

u32 nwclk_src_bits(unsigned s) { return 0xFu << (4 * s); }
u32 nwclk_field_bits(unsigned s) { return 3u << (16 + 2 * s); }

// The GPS commands' argument: a big-endian u32 in user memory.
long get_gps_arg(unsigned long arg, u32* n) { return get_user_u32(n, uaddr_t(arg)) ? -EFAULT : 0; }

}  // namespace

// ---- Network clock ---------------------------------------------------------------------------
long cpld_ioctl_im_nwclk_status(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCGIMNWCLKSTATUS\n");
    u32 c = read_locked(im_netclk_src);
    Rec r{};
    for (unsigned s = 0; s < nwclk_slots; s++)
        r[s] = u8(((c >> (4 * s)) & 0xF) | ((c >> (16 + 2 * s)) & 3) << 4);
    return put_rec(arg, r, nwclk_slots);
}

long cpld_ioctl_set_im_nwclk_src(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCTSETIMNWCLKSRC\n");
    Rec r;
    if (get_rec(arg, r, nwclk_src_rec_len)) return -EFAULT;
    unsigned s = r[0];
    if (s >= nwclk_slots) return -EINVAL;
    u32 w = u32(r[nwclk_src_word]) << 24 | u32(r[nwclk_src_word + 1]) << 16 | u32(r[nwclk_src_word + 2]) << 8 |
            r[nwclk_src_word + 3];
    u32 source = w & 0xF, field = (w >> 4) & 3;
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(im_netclk_src) & ~(nwclk_src_bits(s) | nwclk_field_bits(s));
    cpld_write(im_netclk_src, c | source << (4 * s) | field << (16 + 2 * s));
    return 0;
}

// ---- Timing block ----------------------------------------------------------------------------
long cpld_ioctl_pyxl_timing_ctrl_config(unsigned long arg) {
    if (!rp_card()) return -EINVAL;
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(timing_ctrl);
    // In this order: v bit 1 undoes v bit 0.
    if (arg & 1) c |= 1u << 2;
    if (arg & 2) c &= ~(1u << 2);
    if (arg & 4) c |= 1u << 0;
    cpld_write(timing_ctrl, c);
    return 0;
}

// ---- GPS -------------------------------------------------------------------------------------
long cpld_ioctl_pyxl_gps_led_ctrl(unsigned long arg) {
    u32 n;
    if (get_gps_arg(arg, &n)) {
        printk(KERN_ALERT "GPS LED CTRL: failed to copy \n");
        return -EFAULT;
    }
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(cp_led_control);
    if (n == 2)
        cpld_write(cp_led_control, c & ~gps_led);
    else if (n <= 4)
        cpld_write(cp_led_control, c | gps_led);
    return 0;
}

long cpld_ioctl_pyxl_gps_ctrl(unsigned long arg) {
    if (!rp_card()) return -EINVAL;
    u32 n;
    if (get_gps_arg(arg, &n)) return -EFAULT;
    SpinLockIrqSave hold(cpld_lock);
    switch (n) {
    case 1:
        cpld_write(gps_control, cpld_read(gps_control) | gps_ctl);
        cpld_write(spire_gpsmod_pwr, 0);
        cpld_write(misc_ctrl, 1);
        return 0;
    case 0:
        cpld_write(gps_control, cpld_read(gps_control) & ~gps_ctl);
        cpld_write(spire_gpsmod_pwr, 1);
        cpld_write(misc_ctrl, 0);
        return 0;
    case 2: cpld_write(auxport_ctrl, cpld_read(auxport_ctrl) | aux_gps); return 0;
    case 3: cpld_write(auxport_ctrl, cpld_read(auxport_ctrl) & ~aux_gps); return 0;
    default: return -EINVAL;
    }
}

long cpld_ioctl_pyxl_gps_timing(unsigned long arg) {
    if (!rp_card()) {
        printk("GPS not configured");
        return -EINVAL;
    }
    u32 n;
    if (get_gps_arg(arg, &n)) return -EFAULT;
    bool on = n == 1;
    SpinLockIrqSave hold(cpld_lock);
    u32 c = cpld_read(control_0);
    gnss_enabled = on ? 1 : 0;
    u32 g = cpld_read(gps_control);
    cpld_write(gps_control, on ? g | gps_gnss_timing : g & ~gps_gnss_timing);
    // The local source that control 0's enable selects (11, bits 28-31
    // clear) is left alone.
    if ((c & ctl0_timing_field) != ctl0_timing_local) {
        u32 keep = c & ~ctl0_timing_field;
        cpld_write(control_0, on ? keep | ctl0_gnss : keep);
    }
    u32 a = cpld_read(auxport_ctrl);
    cpld_write(auxport_ctrl, on ? a | aux_gnss_timing : a & ~aux_gnss_timing);
    return 0;
}

long cpld_ioctl_pyxl_gps_check(unsigned long arg) {
    if (!rp_card()) return -EINVAL;
    u32 g = read_locked(gps_control) & gps_gnss_timing;
    return put_user_u32(g, uaddr_t(arg)) ? -EFAULT : 0;
}
