// The CPLD's interrupt handlers: the four CPLD lines, which mask, read and
// acknowledge their status and queue an event, and the three virtual lines,
// which wake the one opener of their device.  Hard interrupt context: no
// sleeping, the pool allocation is atomic.
//
// Lock order: cpld_pyxl_global_irq_lock (over the whole CPLD handler), then
// cpld_lock, then the queue's cpld_interrupt_status_lock, each with its own
// saved interrupt flags.
#include "board/pyxl3.h"
#include "cpld_core.h"
#include "cpld_core_intr.h"

using namespace cpld_reg;

namespace {
DEFINE_SPINLOCK(cpld_pyxl_global_irq_lock);

bool row_is(int row, int irq) { return cpld_resource[row].start == resource_size_t(irq); }
}  // namespace

// The local status is neither acknowledged nor unmasked here: the manager
// does both through the local clear and the local mask commands.
irqreturn_t cpld_core_rp_local_interrupt_handler(void) {
    cpld_write(rp_locint_mask, locint_mask_in_handler);
    u32 status = cpld_read(rp_locint_status);
    cpld_core_interrupt_enqueue(cpld_intr_type::local, status, 0);
    wake_up_interruptible(&cpld_user_sleep_q);
    return IRQ_HANDLED;
}

namespace {
irqreturn_t cpld_core_rp_chassis_interrupt_handler(void) {
    u32 s1, s2;
    {
        SpinLockIrqSave hold(cpld_lock);
        u32 m1 = cpld_read(rp_chasint_mask);
        u32 m2 = cpld_read(spire_chasint_mask);
        cpld_write(rp_chasint_mask, chasint_mask_in_handler);
        s1 = cpld_read(rp_chasint_status);
        s2 = cpld_read(spire_chasint_status);
        cpld_write(rp_chasint_status, s1);   // acknowledge what was set
        cpld_write(spire_chasint_status, s2);
        cpld_write(rp_chasint_mask, m1);
        cpld_write(spire_chasint_mask, m2);
    }
    if (cpld_core_rp_throttle_chasint()) {
        // Too many chassis events wait: mask and drop the sources, queue nothing.
        cpld_core_rp_disable_chasint(cpld_chasint_throttle_flags);
        cpld_core_rp_clear_chasint(cpld_chasint_throttle_flags);
        return IRQ_NONE;
    }
    cpld_core_rp_incr_pending_cnt();
    // An event that never made it into the queue must not count as pending,
    // or the throttle could never be lifted again.
    if (cpld_core_interrupt_enqueue(cpld_intr_type::chassis, s1, s2)) cpld_core_rp_decr_pending_cnt();
    wake_up_interruptible(&cpld_user_sleep_q);
    return IRQ_HANDLED;
}

// Woken by the fast-switch work, not here.
irqreturn_t cpld_core_rp_duplexa_interrupt_handler(void) {
    SpinLockIrqSave hold(cpld_lock);
    u32 m = cpld_read(rp_duplexaint_mask);
    cpld_write(rp_duplexaint_mask, m | duplexaint_mask_in_handler);
    u32 status = cpld_read(rp_duplexaint_status);
    cpld_write(rp_duplexaint_status, status);
    cpld_core_interrupt_enqueue(cpld_intr_type::duplexa, status, 0);
    cpld_write(rp_duplexaint_mask, m);
    cpld_ha_schedule_fastswitch(status, status, 0);
    return IRQ_HANDLED;
}
}  // namespace

// No cpld_lock: the card registers are this handler's alone.  The pollers
// are woken by the fast-switch work.
irqreturn_t cpld_pyxl_rp_card_interrupt_handler(void) {
    cpld_write(rp_cardint_mask, cardint_mask_all);
    u32 status = cpld_read(rp_cardint_status);
    cpld_core_interrupt_enqueue(cpld_intr_type::card, status, 0);
    cpld_write(rp_cardint_status, status);
    cpld_write(rp_cardint_mask, cardint_mask_after);
    cpld_ha_schedule_fastswitch(status, cpld_read(rp_duplexaint_status), 1);
    return IRQ_HANDLED;
}

irqreturn_t cpld_interrupt_handler(int irq, void* dev_id) {
    SpinLockIrqSave hold(cpld_pyxl_global_irq_lock);
    if (!dev_id) return IRQ_NONE;
    if (row_is(cpld_res::local, irq)) return cpld_core_rp_local_interrupt_handler();
    if (row_is(cpld_res::chassis, irq)) return cpld_core_rp_chassis_interrupt_handler();
    if (row_is(cpld_res::card, irq)) return cpld_pyxl_rp_card_interrupt_handler();
    if (row_is(cpld_res::duplexa, irq)) return cpld_core_rp_duplexa_interrupt_handler();
    return IRQ_NONE;
}

// Virtual CC and virtual FP are one hardware line registered twice, so one
// interrupt on it runs the CC branch for one registration and the FP
// branch for the other.
irqreturn_t cpld_virtual_interrupt_handler(int irq, void* dev_id) {
    if (!dev_id) return IRQ_HANDLED;
    if (row_is(cpld_res::turv_gpio, irq)) {
        {
            SpinLockIrqSave hold(cpld_lock);
            if (pyxl3_is_spire_pyxl() == 1) {
                cpld_write(spire_im_int_detect_test, 0);
                cpld_write(spire_im_int_detect_enable, 0);
            }
            cpld_write(rp_im_int_detect_test, 0);
            cpld_write(rp_im_int_detect_enable, 0);
        }
        cpld_virtual_ctx_mark_pending(&cpld_virtual_cc_ctx);
        cpld_virtual_ctx_mark_pending(&cpld_apsd_cc_ctx);
        wake_up_interruptible(&cpld_virtual_cc_user_sleep_q);
        wake_up_interruptible(&cpld_apsd_cc_user_sleep_q);
    } else if (row_is(cpld_res::virtual_cc, irq) && dev_id == &cpld_virtual_cc_dev) {
        {
            SpinLockIrqSave hold(cpld_lock);
            cpld_write(cc_cp_interrupt_mask, cp_interrupt_mask_virtual);
        }
        cpld_virtual_ctx_mark_pending(&cpld_virtual_cc_ctx);
        wake_up_interruptible(&cpld_virtual_cc_user_sleep_q);
    } else if (row_is(cpld_res::virtual_fp, irq) && dev_id == &cpld_virtual_fp_dev) {
        {
            SpinLockIrqSave hold(cpld_lock);
            cpld_write(fp_cp_interrupt_mask, cp_interrupt_mask_virtual);
        }
        cpld_virtual_ctx_mark_pending(&cpld_virtual_fp_ctx);
        wake_up_interruptible(&cpld_virtual_fp_user_sleep_q);
    }
    return IRQ_HANDLED;
}
