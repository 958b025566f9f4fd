// The machine's RTC hooks, bridged to the RTC class device "rtc0" (the
// DS1307 on virtual I2C bus 10).  I2C transfers sleep, so a write asked
// for from interrupt or softirq context (the clock-sync timer) is
// deferred to a single-threaded work queue; a read there is refused.
#include "board/pyxl3.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/rtc.h"
#include "kern/sync.h"
#include "kern/timekeeping.h"
#include "kern/workqueue.h"

extern int timezone_offset;

rtc_device* zenq_rtc = nullptr;
workqueue_struct* zenq_rtc_wq = nullptr;
void zenq_set_internal_rtc_time(work_struct* work);
// The kernel's own recurring work, never a module's leftover.
work_struct zenq_rtc_work = {zenq_set_internal_rtc_time, false, nullptr, /*inventory_exempt=*/true};

namespace {
constexpr int bdtype_at_boot = 0x10;
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct zenq_rtc_state {
    bool warned = false;
};
zenq_rtc_state st;
}  // namespace

void zenq_open_rtc() { zenq_rtc = rtc_class_open("rtc0"); }

int zenq_get_rtc_time(rtc_time* tm) {
    if (in_interrupt()) {
        printk("Kolvex: zenq_get_rtc_time called from incorrect context\n");
        if (!st.warned) {
            st.warned = true;
            kernel_warn(__FILE__, __LINE__);
        }
        return 0;
    }
    if (!zenq_rtc) zenq_open_rtc();
    if (!zenq_rtc) return 0;
    rtc_time t = *tm;
    if (rtc_read_time(zenq_rtc, &t) == 0) {
        (void)rtc_valid_tm(&t);
        *tm = t;
    }
    return 0;
}

// The value written is always the system time now plus one second, never
// the caller's record.
void zenq_set_internal_rtc_time(work_struct*) {
    if (in_interrupt()) return;
    timespec now;
    getnstimeofday(&now);
    rtc_time tm;
    rtc_time_to_tm((unsigned long)(now.tv_sec + timezone_offset + 1), &tm);
    if (!zenq_rtc) zenq_open_rtc();
    if (!zenq_rtc) return;
    rtc_set_time(zenq_rtc, &tm);
}

int zenq_set_rtc_time(rtc_time*) {
    if (in_interrupt()) {
        if (zenq_rtc_wq) queue_work(zenq_rtc_wq, &zenq_rtc_work);
    } else {
        zenq_set_internal_rtc_time(&zenq_rtc_work);
    }
    return 0;
}

int zenq_rtc_hookup() {
    if (tolva_bdtype == bdtype_at_boot) {
        ppc_md.get_rtc_time = zenq_get_rtc_time;
        ppc_md.set_rtc_time = zenq_set_rtc_time;
        zenq_rtc_wq = create_singlethread_workqueue("zenq-rtc-wq");
    }
    return 0;
}
// Before the kernel's rtc_hctosys.
late_initcall(zenq_rtc_hookup);

static void zenq_rtc_reset() {
    st = {};
    zenq_rtc = nullptr;
    zenq_rtc_wq = nullptr;
    zenq_rtc_work.pending = false;
}
kernel_reset_hook(zenq_rtc_reset);
