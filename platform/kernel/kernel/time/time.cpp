// Virtual time: jiffies, the timebase, delays and timers.  The clock only
// moves when something moves it (a test, cardsim, a busy-wait delay or an
// autoadvancing sleeper); timers run in softirq context on the thread that
// moved the clock past them, in expiry order.
#include <cinttypes>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include "kernel/core_internal.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/wait.h"

constinit std::atomic<u32> jiffies_word{INITIAL_JIFFIES};
constinit std::atomic<u64> jiffies_64_word{INITIAL_JIFFIES};
constinit std::atomic<u64> core_timer_first{~0ull};

namespace {

constexpr u64 ns_per_jiffy = 1000000000ull / HZ;

struct TimerKey {
    u64 expires64;
    u64 seq;
    bool operator<(const TimerKey& o) const { return expires64 != o.expires64 ? expires64 < o.expires64 : seq < o.seq; }
};

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct clock_state {
    u64 ns = 0;
    u64 seq = 0;
    std::map<TimerKey, timer_list*> queue;
    std::map<timer_list*, TimerKey> where;
};
// The state with its lock, its wake-ups and its atomic beside it, and the
// timers running now (a reset leaves them to finish: they stay in the set).
struct Clock : clock_state {
    std::set<timer_list*> running;
    std::mutex m;
    std::condition_variable cv;      // a running timer finished
    wait_queue_head_t done;          // the same, for sleepers that may sleep
    std::atomic<bool> autoadvance{true};
    // The first queued timer's expiry is core_timer_first, kept with the
    // queue under m.
};

Clock& C() {
    static Clock c;
    return c;
}

u64 j64_locked(Clock& c) { return u64(INITIAL_JIFFIES) + c.ns / ns_per_jiffy; }

void note_first_locked(Clock& c) {
    core_timer_first.store(c.queue.empty() ? ~0ull : c.queue.begin()->first.expires64, std::memory_order_release);
}

// Each move of jiffies is a tick (or several) on the thread that made it;
// the tick's work takes no lock of its own.
void publish(Clock& c) {
    u64 j = j64_locked(c);
    u64 was = jiffies_64_word.load(std::memory_order_relaxed);
    jiffies_64_word.store(j, std::memory_order_relaxed);
    jiffies_word.store(u32(j), std::memory_order_relaxed);
    if (j > was) timer_tick(j - was);
}

// Expiry of a 32-bit jiffies value as seen from now (the kernel's wrap rules).
u64 expires64_of(Clock& c, u32 expires) {
    u64 now = j64_locked(c);
    s32 delta = s32(expires - u32(now));
    // Already due: now, or the next tick when re-armed from a running timer
    // (the kernel's timer wheel cannot run it twice in one pass).
    if (delta <= 0) return in_softirq() ? now + 1 : now;
    return now + u64(delta);
}

void enqueue_locked(Clock& c, timer_list* t, u32 expires) {
    auto old = c.where.find(t);
    if (old != c.where.end()) {
        c.queue.erase(old->second);
        c.where.erase(old);
    }
    t->expires = expires;
    TimerKey k{expires64_of(c, expires), ++c.seq};
    c.queue[k] = t;
    c.where[t] = k;
    t->pending = true;
    note_first_locked(c);
}

bool dequeue_locked(Clock& c, timer_list* t) {
    auto it = c.where.find(t);
    if (it == c.where.end()) return false;
    c.queue.erase(it->second);
    c.where.erase(it);
    t->pending = false;
    note_first_locked(c);
    return true;
}

// Runs the first timer that is due, if any.  Returns false when none is.
bool run_one_due() {
    Clock& c = C();
    timer_list* t;
    {
        std::lock_guard<std::mutex> g(c.m);
        if (c.queue.empty() || c.queue.begin()->first.expires64 > j64_locked(c)) return false;
        t = c.queue.begin()->second;
        dequeue_locked(c, t);
        c.running.insert(t);
    }
    void (*fn)(unsigned long) = t->function;
    unsigned long data = t->data;
    core_softirq_enter();
    try {
        if (fn) fn(data);
    } catch (...) {
        core_softirq_exit();
        {
            std::lock_guard<std::mutex> g(c.m);
            c.running.erase(t);
            c.cv.notify_all();
        }
        wake_up_all(&c.done);
        throw;
    }
    core_softirq_exit();
    {
        std::lock_guard<std::mutex> g(c.m);
        c.running.erase(t);
        c.cv.notify_all();
    }
    wake_up_all(&c.done);
    return true;
}

void time_reset() {
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.m);
    for (auto& [k, t] : c.queue) t->pending = false;
    static_cast<clock_state&>(c) = {};
    note_first_locked(c);
    c.autoadvance = true;
    publish(c);
}

struct TimeBoot {
    TimeBoot() {
        inventory_register_source("timer", [](Inventory& inv) {
            Clock& c = C();
            std::lock_guard<std::mutex> g(c.m);
            // Every pending timer is an item, named or not, but the
            // platform's own (marked with timer_inventory_exempt).
            for (auto& [k, t] : c.queue)
                if (!t->inventory_exempt) inv.insert(std::string("timer: ") + (t->name ? t->name : "(unnamed)"));
        });
    }
} time_boot;

}  // namespace

kernel_reset_hook(time_reset);

bool core_timers_due() {
    Clock& c = C();
    // jiffies_64 is published under the lock whenever the clock moves; a
    // timer armed or a tick published by another thread just now is seen
    // by its own thread, as with the lock (which was dropped before acting).
    if (!core_timers_maybe_due()) return false;
    std::lock_guard<std::mutex> g(c.m);
    return !c.queue.empty() && c.queue.begin()->first.expires64 <= j64_locked(c);
}

void core_run_due_timers() {
    if (!core_softirq_allowed()) return;
    if (!core_timers_maybe_due()) return;   // none due: skip the lock
    while (run_one_due()) {
    }
}

// Moves the clock to the next timer's expiry or to `target` (a jiffies_64
// value), whichever comes first, and runs what fell due.  True when the
// clock reached the target.
bool core_advance_step(u64 target) {
    Clock& c = C();
    bool reached;
    {
        std::lock_guard<std::mutex> g(c.m);
        u64 now = j64_locked(c);
        u64 to = target;
        if (!c.queue.empty() && c.queue.begin()->first.expires64 < to) to = c.queue.begin()->first.expires64;
        if (to > now) c.ns = (to - u64(INITIAL_JIFFIES)) * ns_per_jiffy;
        publish(c);
        reached = j64_locked(c) >= target;
    }
    core_run_due_timers();
    return reached;
}

u64 get_jiffies_64() { return jiffies_64; }
unsigned jiffies_to_msecs(unsigned long j) { return unsigned(j * (1000 / HZ)); }
unsigned long msecs_to_jiffies(unsigned m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
u64 vclock_ns() {
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.m);
    return c.ns;
}
u64 get_tb() { return vclock_ns(); }

// ---- Moving the clock ------------------------------------------------------------------
void vclock_advance_ns(u64 ns) {
    Clock& c = C();
    u64 target_ns;
    {
        std::lock_guard<std::mutex> g(c.m);
        target_ns = c.ns + ns;
    }
    // Timer by timer, so each runs with the clock at its own expiry.
    for (;;) {
        bool more = false;
        {
            std::lock_guard<std::mutex> g(c.m);
            u64 next_ns = target_ns;
            if (core_softirq_allowed() && !c.queue.empty()) {
                u64 e = c.queue.begin()->first.expires64;
                u64 e_ns = (e - u64(INITIAL_JIFFIES)) * ns_per_jiffy;
                if (e_ns < next_ns) {
                    next_ns = std::max(e_ns, c.ns);
                    more = true;
                }
            }
            c.ns = std::max(c.ns, next_ns);
            publish(c);
        }
        core_run_due_timers();
        if (!more) break;
    }
}

void vclock_advance(u32 ticks) { vclock_advance_ns(u64(ticks) * ns_per_jiffy); }
void vclock_set_autoadvance(bool on) { C().autoadvance = on; }
bool vclock_autoadvance() { return C().autoadvance; }
void vclock_reset() { time_reset(); }

size_t timers_pending() {
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.m);
    return c.queue.size();
}

void ndelay(unsigned long ns) { vclock_advance_ns(ns); }
void udelay(unsigned long us) { vclock_advance_ns(u64(us) * 1000); }
void mdelay(unsigned long ms) { vclock_advance_ns(u64(ms) * 1000000); }

// ---- Timers ---------------------------------------------------------------------------------
void init_timer(timer_list* t) {
    t->pending = false;
    if (!t->name) t->name = "timer";
    t->inventory_exempt = false;
}

void timer_inventory_exempt(timer_list* t) { t->inventory_exempt = true; }

void setup_timer(timer_list* t, void (*fn)(unsigned long), unsigned long data) {
    init_timer(t);
    t->function = fn;
    t->data = data;
}

void add_timer(timer_list* t) {
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.m);
    if (c.where.count(t)) {
        printk(KERN_CRIT "add_timer: timer %s is already pending\n", t->name);
        return;
    }
    enqueue_locked(c, t, t->expires);
}

int mod_timer(timer_list* t, u32 expires) {
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.m);
    int was = c.where.count(t) ? 1 : 0;
    enqueue_locked(c, t, expires);
    return was;
}

int del_timer(timer_list* t) {
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.m);
    return dequeue_locked(c, t) ? 1 : 0;
}

// Also waits for a run of the timer on another thread to finish.
int del_timer_sync(timer_list* t) {
    Clock& c = C();
    std::unique_lock<std::mutex> g(c.m);
    int was = dequeue_locked(c, t) ? 1 : 0;
    if (in_softirq() || !c.running.count(t)) return was;
    // Running on another CPU: wait for it to return.  A caller that may not
    // sleep spins, as the kernel's does.
    if (in_atomic()) {
        c.cv.wait(g, [&] { return !c.running.count(t); });
        return was;
    }
    g.unlock();
    wait_event(c.done, [&] {
        std::lock_guard<std::mutex> h(c.m);
        return !c.running.count(t);
    }());
    return was;
}

bool timer_pending(const timer_list* t) {
    Clock& c = C();
    std::lock_guard<std::mutex> g(c.m);
    return c.where.count(const_cast<timer_list*>(t)) > 0;
}
