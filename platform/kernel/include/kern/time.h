// Virtual time: jiffies at HZ 250, the timebase, delays, timers.  Time only
// moves when something moves it: a test or cardsim advancing the clock, a
// busy-wait delay, or a sleep on a thread that runs the clock itself.
#pragma once
#include <atomic>
#include "kern/types.h"

constexpr unsigned HZ = 250;
constexpr u32 INITIAL_JIFFIES = u32(-300 * int(HZ));
// Only the clock writes the jiffies words (under its lock); any context
// reads them without one, as the kernel reads its volatile jiffies.  They
// are relaxed atomics so that those lone reads are defined; `jiffies` (the
// card's 32-bit jiffies) and `jiffies_64` read them as plain values.
extern std::atomic<u32> jiffies_word;
extern std::atomic<u64> jiffies_64_word;
// A read of one jiffies word wherever the name stands for a value.  It
// cannot be copied, so `auto t = jiffies` (a reader, not the time) or a
// pass through "..." does not compile: take the value as u32 or u64.
template <typename T, std::atomic<T>& word>
struct jiffies_reader {
    constexpr jiffies_reader() = default;
    jiffies_reader(const jiffies_reader&) = delete;
    jiffies_reader& operator=(const jiffies_reader&) = delete;
    operator T() const { return word.load(std::memory_order_relaxed); }
};
inline constexpr jiffies_reader<u32, jiffies_word> jiffies;
inline constexpr jiffies_reader<u64, jiffies_64_word> jiffies_64;
u64 get_jiffies_64();
inline bool time_after(u32 a, u32 b) { return s32(b - a) < 0; }
inline bool time_before(u32 a, u32 b) { return time_after(b, a); }
inline bool time_after_eq(u32 a, u32 b) { return s32(a - b) >= 0; }
unsigned jiffies_to_msecs(unsigned long j);
unsigned long msecs_to_jiffies(unsigned m);
u64 get_tb();                      // timebase ticks (nanoseconds of virtual time)
u64 vclock_ns();                   // virtual nanoseconds since boot

// Busy-wait delays move the virtual clock (and run what falls due).
void udelay(unsigned long us);
void mdelay(unsigned long ms);
void ndelay(unsigned long ns);
// Sleeps (might_sleep): wait until the clock passes the deadline.
void msleep(unsigned ms);
unsigned long msleep_interruptible(unsigned ms);
void ssleep(unsigned s);
long schedule_timeout(long timeout);               // jiffies; returns what was left
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void schedule();

// ---- Timers -------------------------------------------------------------------------
struct timer_list {
    u32 expires = 0;
    void (*function)(unsigned long) = nullptr;
    unsigned long data = 0;
    bool pending = false;   // managed by the timer core
    const char* name = "timer";
    // Pending timers are items of the inventory whatever their name, except
    // the platform's own ones, which say so here (timer_inventory_exempt
    // after initialising them).
    bool inventory_exempt = false;
};
void init_timer(timer_list* t);
// Marks t as the platform's own timer: never an inventory item.
// Initialising t again clears the mark.
void timer_inventory_exempt(timer_list* t);
void setup_timer(timer_list* t, void (*fn)(unsigned long), unsigned long data);
void add_timer(timer_list* t);
int mod_timer(timer_list* t, u32 expires);
int del_timer(timer_list* t);
int del_timer_sync(timer_list* t);
bool timer_pending(const timer_list* t);

// ---- The clock (tests, cardsim) ---------------------------------------------------
// Move virtual time by `ticks` jiffies, running each timer that falls due
// in soft-interrupt context on the calling thread, in expiry order.
void vclock_advance(u32 ticks);
void vclock_advance_ns(u64 ns);
// When on (the default), a sleep or timed wait on a thread that is not a
// kernel thread moves the clock itself towards its deadline, timer by timer
// (so a timer that wakes it ends the wait early); kernel threads never move
// the clock, they wait for a test, cardsim or such a sleeper to.  A sleep on
// a kernel thread also ends when kthread_stop asks the thread to stop.
// Timers due while the advancing context may not run softirqs (irqs off,
// bh off, in an interrupt) run at the next point where it may.
void vclock_set_autoadvance(bool on);
bool vclock_autoadvance();
// Reset to the boot value (INITIAL_JIFFIES); machine set-up only.
void vclock_reset();
size_t timers_pending();
