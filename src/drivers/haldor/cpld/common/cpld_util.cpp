// CPLD window accessors, the USB activity LED callback the module lends to
// the kernel, and the two symbols it exports.
#include "cpld_core.h"
#include "board/pyxl3.h"
#include "kern/module.h"

namespace cpld_util { int zenq_drv_log_level = 0; }

// Every access orders itself: a full sync before, and an isync after a
// load so nothing runs ahead on its value.  Without a window (no I/O FPGA
// and no core probe) reads give 0 and writes go nowhere.
u32 cpld_read(u32 offset) {
    if (!cpld_iomem) return 0;
    ppc_sync();
    u32 v = in_be32(cpld_iomem + offset);
    isync();
    return v;
}

void cpld_write(u32 offset, u32 value) {
    if (!cpld_iomem) return;
    ppc_sync();
    out_be32(cpld_iomem + offset, value);
}

// Runs from the USB storage thread, the second time with the host lock
// held and interrupts off: cpld_lock only, no sleeping.
void cpld_rp_usb_led_onoff(int on, int port, int bus) {
    (void)port;
    if (bus == 2) return;
    SpinLockIrqSave hold(cpld_lock);
    u32 v = cpld_read(cpld_reg::rp_led_control) & ~(cpld_reg::led_usb_on | cpld_reg::led_usb_other);
    if (on) v |= cpld_reg::led_usb_on;
    cpld_write(cpld_reg::rp_led_control, v);
}

void cpld_pkt_rdy_ctrl(int flag) {
    u32 v = cpld_read(cpld_reg::fp_reset_control);
    if (flag == 0)
        v |= cpld_reg::fp_pkt_rdy;
    else
        v &= ~cpld_reg::fp_pkt_rdy;
    cpld_write(cpld_reg::fp_reset_control, v);
}
MODULE_EXPORT(cpld_pkt_rdy_ctrl);

int cpld_read_link_status(void) {
    return int((cpld_read(cpld_reg::cp_interrupt_status) >> cpld_reg::link_status_shift) & 1);
}
MODULE_EXPORT(cpld_read_link_status);
