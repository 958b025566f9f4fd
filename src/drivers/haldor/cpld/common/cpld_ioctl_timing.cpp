// /dev/cpld commands of the timing block, the interface modules' network
// clock and the GPS module.  The five table entries print no trace; the two
// clock commands do.
#include "board/pyxl3.h"
#include "cpld_cmd_table.h"
#include "cpld_core.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"
#include "kern/printk.h"
#include "kern/task.h"

using namespace cpld_reg;

// Written by cpld_ioctl_pyxl_gps_timing under cpld_lock: 1 after an argument of 1, 0 after any
// other value.
u8 gnss_enabled = 0;

namespace {

constexpr unsigned nwclk_slots = 4;
// Byte 0 picks the slot and bytes 4-7 carry the value; the remaining bytes are copied in but not
// looked at.
constexpr size_t nwclk_src_rec_len = 12;   // slot, 3 ignored, BE u32 source and field, 4 ignored
constexpr unsigned nwclk_src_word = 4;

// The slots' source nibbles fill bits 0-15, so slot 3 has bits 12-15.
unsigned nwclk_src_shift(unsigned s) { return 4 * s; }
// The two-bit fields follow from bit 16, so slot 3 has bits 22-23.
unsigned nwclk_field_shift(unsigned s) { return 16 + 2 * s; }

// In this order: v bit 1 undoes v bit 0.
constexpr cpld_arg_bit timing_bits[] = {{0, 2, 1, 1}, {1, 2, 1, 0}, {2, 0, 1, 1}};

// The GPS commands' argument: a big-endian u32 in user memory.
long get_gps_arg(unsigned long arg, u32* n) { return get_user(*n, uaddr_t(arg)) ? -EFAULT : 0; }

// The null trace string is what keeps these commands out of the trace. A non-zero result means the
// command was refused and must be returned before a register is touched.
long gps_begin(const char* fn, u32 reg) { return cpld_cmd_begin({fn, nullptr, cpld_log::board, cpld_card::rp, reg}); }

}  // namespace

// ---- Network clock -----------------------------------------------------------------------
long cpld_ioctl_im_nwclk_status(unsigned long arg) {
    cpld_cmd_begin(
        {__func__, cpld_cmd_trace("cpld_ioctl_im_nwclk_status"), cpld_log::board, cpld_card::any, rp_im_netclk_src});
    const u32 c = cpld_read_locked(rp_im_netclk_src);
    cpld_rec r{};
    for (unsigned s = 0; s < nwclk_slots; s++)
        r[s] = u8(((c >> nwclk_src_shift(s)) & 0xF) | ((c >> nwclk_field_shift(s)) & 3) << 4);
    return cpld_copy_out(arg, r.data(), nwclk_slots);
}

long cpld_ioctl_set_im_nwclk_src(unsigned long arg) {
    cpld_cmd_begin(
        {__func__, cpld_cmd_trace("cpld_ioctl_set_im_nwclk_src"), cpld_log::board, cpld_card::any, rp_im_netclk_src});
    cpld_rec r{};
    if (cpld_copy_in(r.data(), arg, nwclk_src_rec_len)) return -EFAULT;
    const unsigned s = r[0];
    if (s >= nwclk_slots) return -EINVAL;
    const u8* w = &r[nwclk_src_word];
    const u32 word = u32(w[0]) << 24 | u32(w[1]) << 16 | u32(w[2]) << 8 | w[3];
    const u32 mask = 0xFu << nwclk_src_shift(s) | 3u << nwclk_field_shift(s);
    cpld_rmw_locked(rp_im_netclk_src, mask,
                    (word & 0xF) << nwclk_src_shift(s) | ((word >> 4) & 3) << nwclk_field_shift(s));
    return 0;
}

// ---- Timing block ------------------------------------------------------------------------
CPLD_BITS_CMD(cpld_ioctl_pyxl_timing_ctrl_config, board, rp, timing_ctrl, assign, timing_bits)

// ---- GPS ---------------------------------------------------------------------------------
long cpld_ioctl_pyxl_gps_led_ctrl(unsigned long arg) {
    u32 n;
    if (get_gps_arg(arg, &n)) {
        printk(KERN_ALERT "GPS LED CTRL: failed to copy \n");
        return -EFAULT;
    }
    // Taken after the user copy, because get_user may fault and sleep, which a spinlock holder
    // must not do.
    SpinLockIrqSave hold(cpld_lock);
    const u32 c = cpld_read(cp_led_control);
    // 2 turns the LED off, 0, 1, 3 and 4 on; anything above leaves it.
    if (n == 2)
        cpld_write(cp_led_control, c & ~gps_led);
    else if (n <= 4)
        cpld_write(cp_led_control, c | gps_led);
    return 0;
}

long cpld_ioctl_pyxl_gps_ctrl(unsigned long arg) {
    if (long rc = gps_begin(__func__, gps_control)) return rc;
    u32 n;
    if (get_gps_arg(arg, &n)) return -EFAULT;
    // One hold covers the read-modify-write and the two writes after it, so other holders of
    // cpld_lock don't see the GPS module half switched. Commands 1 and 0 write opposite values to
    // the same three registers; 2 and 3 touch just the aux_gps bit.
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
    if (!cpld_is_rp_card()) {
        printk("GPS not configured");
        return -EINVAL;
    }
    u32 n;
    if (get_gps_arg(arg, &n)) return -EFAULT;
    const bool on = n == 1;
    SpinLockIrqSave hold(cpld_lock);
    const u32 c = cpld_read(rp_control_0);
    gnss_enabled = on ? 1 : 0;
    const u32 g = cpld_read(gps_control);
    cpld_write(gps_control, on ? g | gps_gnss_timing : g & ~gps_gnss_timing);
    // The local source that control 0's enable selects (11, bits 28-31
    // clear) is left alone.
    if ((c & ctl0_timing_field) != ctl0_timing_local) {
        const u32 keep = c & ~ctl0_timing_field;
        cpld_write(rp_control_0, on ? keep | ctl0_gnss : keep);
    }
    const u32 a = cpld_read(auxport_ctrl);
    cpld_write(auxport_ctrl, on ? a | aux_gnss_timing : a & ~aux_gnss_timing);
    return 0;
}

long cpld_ioctl_pyxl_gps_check(unsigned long arg) {
    if (long rc = gps_begin(__func__, gps_control)) return rc;
    // The masked value stays at its register position rather than being shifted down, so a caller
    // should test the word for non-zero.
    const u32 g = cpld_read_locked(gps_control) & gps_gnss_timing;
    // Laid out by hand as big-endian, the byte order the other GPS commands use for their
    // argument.
    const u8 word[4] = {u8(g >> 24), u8(g >> 16), u8(g >> 8), u8(g)};
    return cpld_copy_out(arg, word, sizeof(word));
}
