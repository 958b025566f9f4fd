// Work queues: work runs only when drained, in process context, in queue
// order; delayed work waits for its timer.
#include "core_test_env.h"
#include "kern/time.h"
#include "kern/workqueue.h"

namespace {

// Queues work and checks when, where and in what order it runs. Nothing runs at queueing time: a
// drain, flush or destroy runs it on the calling thread, or on a kernel thread that the test
// starts to do the draining. Handlers receive just the work_struct, find their owner through
// container_of or a global, and record each run for the test to compare. The items live on the
// test's stack, so none may stay queued or running when a test returns.
class CoreWork : public CoreEnv {};

std::vector<std::string> ran;
struct Item {
    work_struct work;
    std::string tag;
    int requeue = 0;
};
void item_fn(work_struct* w) {
    Item* it = container_of(w, Item, work);
    ran.push_back(it->tag);
    EXPECT_FALSE(in_interrupt());
    might_sleep();   // process context: allowed
    // Queueing from inside the handler is accepted because the work is no longer pending once it
    // runs. With requeue at 1, the first run queues again and leaves 0, and the second does not.
    if (it->requeue-- > 0) schedule_work(w);
}

TEST_F(CoreWork, RunsOnlyWhenDrainedInQueueOrder) {
    ran.clear();
    Item a{{}, "a"}, b{{}, "b"};
    INIT_WORK(&a.work, item_fn);
    INIT_WORK(&b.work, item_fn);
    a.requeue = 1;
    workqueue_struct* wq = create_singlethread_workqueue("core_wq");
    ASSERT_NE(wq, nullptr);
    EXPECT_EQ(schedule_work(&a.work), 1);
    EXPECT_EQ(schedule_work(&a.work), 0);   // already pending
    // The two works sit on different queues, yet the drain takes them in the order they were
    // queued: a, b, then the requeued a, three runs in all.
    EXPECT_EQ(queue_work(wq, &b.work), 1);
    EXPECT_TRUE(work_pending(&a.work));
    EXPECT_EQ(work_pending_count(), 2u);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(work_drain(), 3);   // a requeued itself while running
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(bug_count(), 0);
    destroy_workqueue(wq);
}

TEST_F(CoreWork, FlushAndDestroyRunOnlyTheirQueue) {
    ran.clear();
    Item a{{}, "sys"}, b{{}, "own"};
    INIT_WORK(&a.work, item_fn);
    INIT_WORK(&b.work, item_fn);
    workqueue_struct* wq = create_workqueue("core_own");
    Inventory before = inventory_snapshot();
    schedule_work(&a.work);
    queue_work(wq, &b.work);
    std::string diff = inventory_diff(before, inventory_snapshot());
    // Searches for one line instead of comparing the whole diff, since the work on the shared
    // queue is listed as well.
    EXPECT_NE(diff.find("work: item_fn on core_own"), std::string::npos) << diff;
    destroy_workqueue(wq);   // drains its own work first
    EXPECT_EQ(ran, std::vector<std::string>{"own"});
    EXPECT_FALSE(inventory_snapshot().count("workqueue: core_own"));
    flush_scheduled_work();
    EXPECT_EQ(ran, (std::vector<std::string>{"own", "sys"}));
    fault_inject("create_workqueue", 1);
    EXPECT_EQ(create_workqueue("core_fail"), nullptr);
}

struct DItem {
    delayed_work dw;
    int runs = 0;
};
// Two steps outwards: from the embedded work to its delayed_work, then to the DItem around that.
void ditem_fn(work_struct* w) { container_of(to_delayed_work(w), DItem, dw)->runs++; }

TEST_F(CoreWork, DelayedWorkWaitsForItsTimer) {
    DItem d;
    INIT_DELAYED_WORK(&d.dw, ditem_fn);
    EXPECT_EQ(schedule_delayed_work(&d.dw, 10), 1);
    // The work still waits on its timer, which counts as pending, so the second request is
    // refused.
    EXPECT_EQ(schedule_delayed_work(&d.dw, 10), 0);
    vclock_advance(9);
    EXPECT_EQ(work_drain(), 0);
    // Tick 10 fires the timer, which just moves the work to its queue; the drain below runs it.
    vclock_advance(1);
    EXPECT_EQ(d.runs, 0);   // queued, not run
    EXPECT_EQ(work_drain(), 1);
    EXPECT_EQ(d.runs, 1);

    EXPECT_EQ(schedule_delayed_work(&d.dw, 5), 1);
    // Cancelled before expiry, so the timer never queues the work and the advance past its due
    // time leaves nothing to drain.
    EXPECT_TRUE(cancel_delayed_work(&d.dw));
    vclock_advance(10);
    EXPECT_EQ(work_drain(), 0);
    EXPECT_FALSE(work_pending(&d.dw.work));
    EXPECT_EQ(schedule_delayed_work(&d.dw, 5), 1);
    vclock_advance(5);
    EXPECT_TRUE(cancel_delayed_work_sync(&d.dw));   // queued already: taken off the queue
    EXPECT_EQ(work_drain(), 0);
    EXPECT_EQ(d.runs, 1);
}

}  // namespace
