// Kernel threads, completions, semaphores and interruptible waits.
#include <atomic>
#include <thread>
#include "core_test_env.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/wait.h"

namespace {

class CoreWait : public CoreEnv {};

struct Worker {
    wait_queue_head_t q;
    std::atomic<int> kicks{0};
    std::atomic<int> handled{0};
    completion started;
    std::string comm;
    bool is_kthread = false;
};

int worker_fn(void* data) {
    auto* w = static_cast<Worker*>(data);
    w->comm = current_task()->comm;
    w->is_kthread = current_task()->kthread;
    complete(&w->started);
    while (!kthread_should_stop()) {
        wait_event_interruptible(w->q, w->kicks.load() > w->handled.load() || kthread_should_stop());
        while (w->handled < w->kicks) w->handled++;
    }
    return 42;
}

TEST_F(CoreWait, KthreadRunsAsItsOwnTaskAndStops) {
    Worker w;
    init_completion(&w.started);
    Inventory before = inventory_snapshot();
    task_struct* t = kthread_run(worker_fn, &w, "core_worker/%d", 3);
    ASSERT_FALSE(IS_ERR(t));
    wait_for_completion(&w.started);
    EXPECT_EQ(w.comm, "core_worker/3");
    EXPECT_TRUE(w.is_kthread);
    EXPECT_NE(t, current_task());
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "kthread: core_worker/3\n");
    w.kicks = 2;
    wake_up(&w.q);
    ASSERT_TRUE(kthreads_settle(5000)) << "the worker handles both kicks, then sleeps again";
    EXPECT_EQ(w.handled.load(), 2);
    EXPECT_EQ(kthread_stop(t), 42);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
}

// The kernel's wake_up_process makes a task that is about to sleep test
// its condition again: a flag set and the task woken (not its queue, as
// kthread_stop does) between the test and the sleep is not lost.
struct LateWake {
    wait_queue_head_t q;
    std::atomic<bool> flag{false};
    std::atomic<int> tests{0};
    std::atomic<bool> done{false};
};

bool late_wake_test(LateWake* w) {
    bool seen = w->flag.load();
    if (w->tests++ == 0) {
        task_struct* me = current_task();
        std::thread([w, me] {
            w->flag = true;
            wake_up_process(me);
        }).join();
    }
    return seen;
}

int late_wake_fn(void* data) {
    auto* w = static_cast<LateWake*>(data);
    wait_event(w->q, late_wake_test(w));
    w->done = true;
    return 0;
}

TEST_F(CoreWait, AWakeUpBetweenTheTestAndTheSleepIsNotLost) {
    LateWake w;
    task_struct* t = kthread_run(late_wake_fn, &w, "core_latewake");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_TRUE(kthreads_settle(60000));   // ended, or asleep with no wake-up pending
    EXPECT_TRUE(w.done.load());
    EXPECT_EQ(w.tests.load(), 2);
    EXPECT_EQ(kthread_stop(t), 0);
}

int never_runs(void* data) {
    *static_cast<bool*>(data) = true;
    return 0;
}

// Where a task sleeps is known from the moment it found its condition
// false until a wake-up makes it look again.
TEST_F(CoreWait, TheQueueATaskSleepsOnIsKnown) {
    Worker w;
    init_completion(&w.started);
    task_struct* t = kthread_run(worker_fn, &w, "core_where");
    ASSERT_FALSE(IS_ERR(t));
    wait_for_completion(&w.started);
    ASSERT_TRUE(kthreads_settle(5000));
    EXPECT_EQ(task_sleep_queue(t), &w.q);
    EXPECT_TRUE(task_sleeps_on(t, &w.q));
    wait_queue_head_t other;
    EXPECT_FALSE(task_sleeps_on(t, &other));
    EXPECT_FALSE(task_sleeps_on(t, nullptr));
    EXPECT_EQ(task_sleep_queue(current_task()), nullptr);   // this one runs

    // A user task sleeping in a wait of its own, on another host thread.
    task_struct* u = uspace_create_task("core_waiter");
    wait_queue_head_t q;
    std::atomic<bool> go{false};
    std::thread waiter([&] {
        UserScope as(u);
        wait_event(q, go.load());
    });
    while (!task_sleeps_on(u, &q)) std::this_thread::yield();
    go = true;
    wake_up(&q);
    waiter.join();
    EXPECT_EQ(task_sleep_queue(u), nullptr);
    uspace_destroy_task(u);

    w.kicks = 1;
    wake_up(&w.q);
    EXPECT_EQ(kthread_stop(t), 42);
    EXPECT_EQ(w.handled.load(), 1);
}

TEST_F(CoreWait, StoppedBeforeWokenNeverRuns) {
    bool ran = false;
    task_struct* t = kthread_create(never_runs, &ran, "core_idle");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_FALSE(ran);
    fault_inject("kthread_create", 1);
    EXPECT_TRUE(IS_ERR(kthread_run(never_runs, &ran, "core_fail")));
}

int sleeper_fn(void* data) {
    auto* loops = static_cast<std::atomic<int>*>(data);
    while (!kthread_should_stop()) {
        msleep(100);
        (*loops)++;
    }
    return 0;
}

TEST_F(CoreWait, KthreadSleepsOnTheTestsClock) {
    std::atomic<int> loops{0};
    task_struct* t = kthread_run(sleeper_fn, &loops, "core_sleeper");
    u32 j0 = jiffies;
    ASSERT_TRUE(kthreads_settle(5000));   // asleep in its first msleep
    EXPECT_EQ(loops.load(), 0);       // kernel threads never move the clock
    EXPECT_EQ(jiffies, j0);
    for (int i = 0; i < 100000 && loops.load() == 0; i++) {
        vclock_advance(1);
        ASSERT_TRUE(kthreads_settle(5000));
    }
    EXPECT_GE(loops.load(), 1);
    EXPECT_EQ(kthread_stop(t), 0);    // ends its sleep
}

TEST_F(CoreWait, CompletionsAndSemaphores) {
    completion c;
    init_completion(&c);
    complete(&c);
    complete(&c);
    EXPECT_EQ(wait_for_completion_timeout(&c, 10), 10u);
    wait_for_completion(&c);
    EXPECT_EQ(wait_for_completion_timeout(&c, 10), 0u);   // the clock moves to the deadline
    complete_all(&c);
    wait_for_completion(&c);
    wait_for_completion(&c);

    semaphore s;
    sema_init(&s, 1);
    EXPECT_EQ(down_trylock(&s), 0);
    EXPECT_EQ(down_trylock(&s), 1);
    up(&s);
    EXPECT_EQ(down_interruptible(&s), 0);
    up(&s);
}

TEST_F(CoreWait, PendingSignalInterruptsTheWait) {
    task_struct* t = uspace_create_task("core_sig");
    {
        UserScope as(t);
        t->signal_pending = true;
        wait_queue_head_t q;
        EXPECT_EQ(wait_event_interruptible(q, false), -ERESTARTSYS);
        semaphore s;
        sema_init(&s, 0);
        EXPECT_EQ(down_interruptible(&s), -EINTR);
        t->signal_pending = false;
    }
    uspace_destroy_task(t);
}

}  // namespace
