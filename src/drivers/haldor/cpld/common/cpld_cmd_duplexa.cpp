// /dev/cpld commands of the redundancy pair: this card's state in the
// duplexa register, the two backplane lock handshakes with the peer, the
// link-state nibble, the register as a record, the duplexa I2C-slave
// register and the switchover into boardredund.
//
// Every change of the duplexa register is one read-modify-write inside one
// hold of cpld_lock; the duplexa interrupt handler and the crash hand-off
// write it under the same lock.  The interrupt source bits are written back
// as 0, so no source that its handler has not taken yet is acknowledged.
#include "board/pyxl3.h"
#include "cpld_cmd_table.h"
#include "cpld_core.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"

namespace {

// A backplane lock: this card's request bit and the peer's.
struct bplock {
    u32 request, peer;
};
constexpr bplock bplock1 = {cpld_reg::duplexa_bplock_req, cpld_reg::duplexa_bplock_peer};
constexpr bplock bplock2 = {cpld_reg::duplexa_bplock2_req, cpld_reg::duplexa_bplock2_peer};

// Takes (value 1) or releases (value 0) a lock.  A take succeeds only when
// neither card had asked and the peer has not asked between this card's
// write and its re-read; the write and re-read are the only guard against
// both cards taking the lock at once, so they stay in one hold.
long bplock_state(const cpld_cmd& c, const bplock& l, unsigned long arg) {
    if (long rc = cpld_cmd_begin(c)) return rc;
    const u32 value = u32(arg);
    if (value > 1) return -EINVAL;
    {
        SpinLockIrqSave hold(cpld_lock);
        const u32 v = cpld_read(cpld_reg::rp_duplexaint_status);
        if (value == 1 && (v & (l.request | l.peer))) return -EAGAIN;
        cpld_write(cpld_reg::rp_duplexaint_status,
                   cpld_write_back(cpld_reg::rp_duplexaint_status, value ? v | l.request : v & ~l.request));
        const u32 w = cpld_read(cpld_reg::rp_duplexaint_status);
        if (!((w & l.request) && (w & l.peer))) return 0;
        cpld_write(cpld_reg::rp_duplexaint_status, cpld_write_back(cpld_reg::rp_duplexaint_status, w & ~l.request));
    }
    // The peer asked in the meantime.
    if (cpld_cmd_log_level(c.log) > 1) printk(KERN_INFO "%s: %s conflict, unlock and retry\n", c.fn, c.trace);
    return -EAGAIN;
}

}  // namespace

CPLD_FIELD_CMD(cpld_ioctl_rp_duplexa_state, core, rp, cpld_reg::rp_duplexaint_status, cpld_reg::duplexa_state_shift, 2)

long cpld_ioctl_rp_duplexa_bplock_state(unsigned long arg) {
    return bplock_state({__func__, cpld_cmd_trace("cpld_ioctl_rp_duplexa_bplock_state"), cpld_log::core, cpld_card::rp,
                         cpld_reg::rp_duplexaint_status},
                        bplock1, arg);
}

long cpld_ioctl_rp_duplexa_bplock2_state(unsigned long arg) {
    return bplock_state({__func__, cpld_cmd_trace("cpld_ioctl_rp_duplexa_bplock2_state"), cpld_log::board,
                         cpld_card::any, cpld_reg::rp_duplexaint_status},
                        bplock2, arg);
}

// A nibble above 15 is ignored and the command still succeeds.
long cpld_ioctl_rp_duplexa_link_state_set(unsigned long arg) {
    if (long rc = cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_rp_duplexa_link_state_set"), cpld_log::core,
                                  cpld_card::rp, cpld_reg::rp_duplexaint_status}))
        return rc;
    u8 nibble;
    if (long rc = cpld_copy_in(&nibble, arg, 1)) return rc;
    if (nibble > 15) return 0;
    cpld_rmw_locked(cpld_reg::rp_duplexaint_status, cpld_reg::duplexa_link,
                    u32(nibble) << cpld_reg::duplexa_link_shift);
    return 0;
}

CPLD_STATUS_CMD(cpld_ioctl_pyxl_duplexa_interrupt_status, board, rp, cpld_reg::rp_duplexaint_status, 18, F(0), F(2),
                F(3), F(4), F(5), F_LINK(8, 0), F_LINK(8, 1), F_LINK(8, 2), F(13), F(16, 2), F(18, 2), F(20), F(24, 2),
                F(26), F(28), F(30), F(27), F(31))

CPLD_STATUS_CMD(cpld_ioctl_pyxl_duplexa_i2c_slave_status, board, rp, cpld_reg::rp_duplexa_i2cslave, 10, F(0), F(1),
                F(2), F(3), F(4), F(5), F(6), F(7), F(8), F(10))

// boardredund decides; this card only reports the event, with no lock held.
long cpld_ioctl_rp_ha_switchover(unsigned long) {
    cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_rp_ha_switchover"), cpld_log::core, cpld_card::any, 0});
    cpld_ha_report_switchover();
    return 0;
}
