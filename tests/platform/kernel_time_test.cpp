// Virtual time: jiffies from INITIAL_JIFFIES, timers in expiry order in
// softirq context, delays and autoadvancing sleeps.
#include "core_test_env.h"
#include "kern/time.h"
#include "kern/wait.h"

namespace {

// Moves a virtual clock by advancing, delaying and sleeping, and checks jiffies, timers and timed
// waits against exact tick counts. Timer callbacks note their id, tick and context in a global
// list, count their runs, or set a flag and wake a waiter. Most timers are locals, so they must
// have run or been deleted before the test returns.
class CoreTime : public CoreEnv {};

struct Fired { unsigned long id; u32 at; bool softirq; };
std::vector<Fired> fired;
void note(unsigned long id) { fired.push_back({id, jiffies, in_softirq()}); }

TEST_F(CoreTime, JiffiesStartFiveMinutesBeforeTheWrap) {
    // At 4 ms a tick, 300 seconds are 75000 ticks, and 2^32 - 75000 is 0xFFFEDB08. The 64-bit
    // counter starts at the same value and carries past 2^32 where the 32-bit one wraps to 0.
    EXPECT_EQ(jiffies, 0xFFFEDB08u);
    EXPECT_EQ(get_jiffies_64(), 0xFFFEDB08ull);
    vclock_advance(300 * HZ);
    EXPECT_EQ(jiffies, 0u);
    EXPECT_EQ(get_jiffies_64(), 0x100000000ull);
    // The comparison uses the signed difference, so 0 counts as 16 ticks after 0xFFFFFFF0.
    EXPECT_TRUE(time_after(jiffies, 0xFFFFFFF0u));   // across the wrap
    EXPECT_EQ(vclock_ns(), 300ull * 1000000000ull);
}

TEST_F(CoreTime, TimersRunInExpiryOrderAtTheirOwnTime) {
    fired.clear();
    u32 start = jiffies;
    timer_list t[3];
    // Added in the order 0, 1, 2 but due in the order 1, 2, 0, so order of insertion cannot pass
    // for order of expiry.
    const u32 after[3] = {30, 10, 20};
    for (int i = 0; i < 3; i++) {
        setup_timer(&t[i], note, i);
        t[i].expires = start + after[i];
        add_timer(&t[i]);
    }
    EXPECT_EQ(timers_pending(), 3u);
    vclock_advance(25);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].id, 1u);
    // The callback sees the tick it was due at, not the end of the 25-tick advance that ran it.
    EXPECT_EQ(fired[0].at, start + 10);
    EXPECT_TRUE(fired[0].softirq);
    EXPECT_EQ(fired[1].id, 2u);
    EXPECT_EQ(fired[1].at, start + 20);
    EXPECT_EQ(jiffies, start + 25);
    // Returns 1 because the timer was still pending. It moves from start + 30 to start + 100, so
    // the advance to start + 75 does not reach it.
    EXPECT_EQ(mod_timer(&t[0], start + 100), 1);
    vclock_advance(50);
    EXPECT_EQ(fired.size(), 2u);
    EXPECT_EQ(del_timer(&t[0]), 1);
    EXPECT_EQ(del_timer(&t[0]), 0);
    EXPECT_EQ(timers_pending(), 0u);
}

int rearms;
timer_list rearm_timer;
void rearm(unsigned long) {
    rearms++;
    mod_timer(&rearm_timer, jiffies);   // "as soon as possible": the next tick
}

TEST_F(CoreTime, TimerRearmedForNowRunsOncePerTick) {
    rearms = 0;
    setup_timer(&rearm_timer, rearm, 0);
    // The first run is one tick away and each run arms the next, which makes five runs in five
    // ticks.
    mod_timer(&rearm_timer, jiffies + 1);
    vclock_advance(5);
    EXPECT_EQ(rearms, 5);
    // The callback leaves the timer pending after each run, so it has to be deleted here.
    del_timer(&rearm_timer);
}

TEST_F(CoreTime, PendingTimersAreInventory) {
    Inventory before = inventory_snapshot();
    timer_list t;
    setup_timer(&t, note, 0);
    t.name = "core_watchdog";
    mod_timer(&t, jiffies + HZ);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "timer: core_watchdog\n");
    del_timer_sync(&t);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
}

TEST_F(CoreTime, NamelessPendingTimerIsAnInventoryItem) {
    timer_list nameless, exempt;
    setup_timer(&nameless, note, 0);
    setup_timer(&exempt, note, 1);
    nameless.name = exempt.name = nullptr;
    timer_inventory_exempt(&exempt);
    Inventory before = inventory_snapshot();
    mod_timer(&nameless, jiffies + HZ);
    mod_timer(&exempt, jiffies + HZ);
    // Both timers are pending, but the exempt one is left out of the inventory.
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "timer: (unnamed)\n");
    del_timer_sync(&nameless);
    del_timer_sync(&exempt);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
    // Initialised again, the timer is an item like any other.
    setup_timer(&exempt, note, 1);
    exempt.name = "core_reinit";
    mod_timer(&exempt, jiffies + HZ);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "timer: core_reinit\n");
    del_timer_sync(&exempt);
}

TEST_F(CoreTime, DelaysAndSleepsMoveTheClock) {
    u32 j0 = jiffies;
    u64 ns0 = vclock_ns();
    mdelay(10);
    EXPECT_EQ(vclock_ns() - ns0, 10000000u);
    // 10 ms are two whole ticks with 2 ms left over; the 2000 microseconds that follow complete
    // the third.
    EXPECT_EQ(jiffies - j0, 2u);   // 4 ms per jiffy
    udelay(2000);
    EXPECT_EQ(jiffies - j0, 3u);

    // msleep(10) sleeps msecs_to_jiffies(10) + 1 = 4 jiffies.
    vclock_advance_ns((4000000 - vclock_ns() % 4000000) % 4000000);
    // The clock now stands on a tick boundary, so the sleeps can be compared in exact ticks.
    u32 j1 = jiffies;
    msleep(10);
    EXPECT_EQ(jiffies - j1, 4u);
    u32 j2 = jiffies;
    EXPECT_EQ(schedule_timeout_interruptible(HZ), 0);
    EXPECT_EQ(jiffies - j2, HZ);
}

TEST_F(CoreTime, TimersFireDuringASleep) {
    fired.clear();
    timer_list t;
    setup_timer(&t, note, 7);
    // Due after 8 ms, well inside the 20 ms sleep.
    mod_timer(&t, jiffies + 2);
    msleep(20);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].id, 7u);
}

TEST_F(CoreTime, TimersWaitWhileInterruptsAreOff) {
    fired.clear();
    timer_list t;
    setup_timer(&t, note, 1);
    mod_timer(&t, jiffies + 1);
    local_irq_disable();
    // Two ticks pass, so the timer is overdue but held back. It then runs from within
    // local_irq_enable, without the clock moving again.
    mdelay(8);
    EXPECT_TRUE(fired.empty());
    local_irq_enable();
    EXPECT_EQ(fired.size(), 1u);
}

wait_queue_head_t core_time_q;
bool core_time_flag;
void set_flag(unsigned long) {
    // Set before the wake-up, because the woken waiter tests the flag again and would otherwise go
    // back to sleep.
    core_time_flag = true;
    wake_up(&core_time_q);
}

TEST_F(CoreTime, TimedWaitEndsWhenATimerWakesIt) {
    core_time_flag = false;
    init_waitqueue_head(&core_time_q);
    timer_list t;
    setup_timer(&t, set_flag, 0);
    mod_timer(&t, jiffies + 5);
    long left = wait_event_timeout(core_time_q, core_time_flag, 100);
    // The timer wakes the waiter after 5 of the 100 ticks, and the result is what is left.
    EXPECT_EQ(left, 95);
    // A flag still set would end the second wait at once, without using up its 10 ticks.
    core_time_flag = false;
    EXPECT_EQ(wait_event_timeout(core_time_q, core_time_flag, 10), 0);   // nothing wakes it
    EXPECT_EQ(msecs_to_jiffies(1000), HZ);
    EXPECT_EQ(jiffies_to_msecs(HZ), 1000u);
}

}  // namespace
