// System time: an offset over virtual time, read from the persistent
// clock at boot.
#include "kern/timekeeping.h"
#include <mutex>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/time.h"

namespace {
std::mutex tk_lock;
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct tk_state {
    s64 wall_at_zero_ns = 0;   // wall-clock ns at virtual ns 0
};
tk_state st;

s64 wall_ns() {
    std::lock_guard<std::mutex> g(tk_lock);
    return st.wall_at_zero_ns + s64(vclock_ns());
}
void set_wall(s64 ns) {
    std::lock_guard<std::mutex> g(tk_lock);
    st.wall_at_zero_ns = ns - s64(vclock_ns());
}
}  // namespace

void getnstimeofday(timespec* ts) {
    s64 ns = wall_ns();
    s64 s = ns / NSEC_PER_SEC, r = ns % NSEC_PER_SEC;
    if (r < 0) {
        r += NSEC_PER_SEC;
        s--;
    }
    ts->tv_sec = time_t(s);
    ts->tv_nsec = long(r);
}

unsigned long get_seconds() {
    timespec t;
    getnstimeofday(&t);
    return (unsigned long)t.tv_sec;
}

int do_settimeofday(const timespec* tv) {
    if (tv->tv_nsec < 0 || tv->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
    set_wall(s64(tv->tv_sec) * NSEC_PER_SEC + tv->tv_nsec);
    notify_cmos_timer();
    return 0;
}

int timekeeping_inject_offset(const timespec* ts) {
    if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
    set_wall(wall_ns() + s64(ts->tv_sec) * NSEC_PER_SEC + ts->tv_nsec);
    notify_cmos_timer();
    return 0;
}

unsigned long timespec_to_jiffies(const timespec* ts) {
    u64 ns = u64(ts->tv_sec) * u64(NSEC_PER_SEC) + u64(ts->tv_nsec);
    return (unsigned long)((ns + TICK_NSEC - 1) / TICK_NSEC);
}

static int timekeeping_init() {
    timespec t{};
    read_persistent_clock(&t);
    set_wall(s64(t.tv_sec) * NSEC_PER_SEC + t.tv_nsec);
    return 0;
}
pure_initcall(timekeeping_init);

static void timekeeping_reset() {
    std::lock_guard<std::mutex> g(tk_lock);
    st = {};
}
kernel_reset_hook(timekeeping_reset);
