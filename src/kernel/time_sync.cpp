// The persistent clock and the clock-sync policy.  The RTC follows the
// system time every 11 minutes and right after every time change, whether
// or not NTP has synchronised the clock: the card's RTC is the only time
// source a rebooting card has.
#include "kern/machdep.h"
#include "kern/rtc.h"
#include "kern/time.h"
#include "kern/timekeeping.h"

// Seconds added when writing the RTC (and subtracted from a boot time); 0
// on this card unless a module sets it.
int timezone_offset = 0;
int no_sync_cmos_clock = 0;

namespace {
constexpr long sync_target_ns = NSEC_PER_SEC / 2 - TICK_NSEC / 2;   // 498,000,000
constexpr time_t sync_period_s = 659;
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct time_sync_state {
    timer_list sync_cmos_timer;
    bool timer_ready = false;
};
time_sync_state st;

void ensure_timer();
}  // namespace

void read_persistent_clock(timespec* ts) {
    ts->tv_nsec = 0;
    ts->tv_sec = 0;
    if (!ppc_md.get_rtc_time) return;
    rtc_time tm;
    ppc_md.get_rtc_time(&tm);
    s64 t = rtc_tm_to_time64(&tm);
    // A calendar time before 1970 (or a clock never read) is no boot time.
    ts->tv_sec = t < 0 ? 0 : time_t(t);
}

int update_persistent_clock(timespec now) {
    if (!ppc_md.set_rtc_time) return 0;
    rtc_time tm;
    rtc_time_to_tm((unsigned long)(now.tv_sec + 1 + timezone_offset), &tm);
    return ppc_md.set_rtc_time(&tm);
}

namespace {
void sync_cmos_clock(unsigned long) {
    timespec now, next{};
    int fail = 1;
    getnstimeofday(&now);
    long off = now.tv_nsec - NSEC_PER_SEC / 2;
    if ((off < 0 ? -off : off) <= TICK_NSEC / 2) fail = update_persistent_clock(now);
    next.tv_nsec = sync_target_ns - now.tv_nsec;
    if (next.tv_nsec <= 0) next.tv_nsec += NSEC_PER_SEC;
    next.tv_sec = fail ? 0 : sync_period_s;
    if (next.tv_nsec >= NSEC_PER_SEC) {
        next.tv_sec++;
        next.tv_nsec -= NSEC_PER_SEC;
    }
    mod_timer(&st.sync_cmos_timer, jiffies + u32(timespec_to_jiffies(&next)));
}

void ensure_timer() {
    if (st.timer_ready) return;
    setup_timer(&st.sync_cmos_timer, sync_cmos_clock, 0);
    st.sync_cmos_timer.name = "sync_cmos_timer";
    st.timer_ready = true;
}
}  // namespace

void notify_cmos_timer() {
    if (no_sync_cmos_clock) return;
    ensure_timer();
    mod_timer(&st.sync_cmos_timer, jiffies + 1);
}

static void time_sync_reset() {
    if (st.timer_ready) del_timer(&st.sync_cmos_timer);
    st = {};
    timezone_offset = 0;
    no_sync_cmos_clock = 0;
}
kernel_reset_hook(time_sync_reset);
