// Work queues: work runs only when drained, in process context, in queue
// order; delayed work waits for its timer.
#include <atomic>
#include "core_test_env.h"
#include "kern/time.h"
#include "kern/wait.h"
#include "kern/workqueue.h"

namespace {

class CoreWork : public CoreEnv {};

// Shared by the tests, in the order the works ran. It outlives a single test, so a test that
// checks it must clear it first.
std::vector<std::string> ran;
struct Item {
    work_struct work;
    std::string tag;
    int requeue = 0;
};
void item_fn(work_struct* w) {
    // The work function gets only the embedded work_struct, so the Item around it is found by its
    // offset.
    Item* it = container_of(w, Item, work);
    ran.push_back(it->tag);
    EXPECT_FALSE(in_interrupt());
    might_sleep();   // process context: allowed
    // The decrement happens on every run: with requeue 1 the first run sees 1 and schedules itself
    // again, the second sees 0 and stops. The new entry goes on the shared queue, whatever queue
    // this run came from.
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
    EXPECT_EQ(queue_work(wq, &b.work), 1);
    EXPECT_TRUE(work_pending(&a.work));
    EXPECT_EQ(work_pending_count(), 2u);
    EXPECT_TRUE(ran.empty());
    // Counts runs, not items, and covers work queued during the drain. It spans both queues in the
    // order of queueing: a (shared), b (core_wq), then a again, because its requeue lands behind
    // b.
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
    // Taken after the queue exists, so the diff holds the pending works and not the queue itself.
    Inventory before = inventory_snapshot();
    schedule_work(&a.work);
    queue_work(wq, &b.work);
    std::string diff = inventory_diff(before, inventory_snapshot());
    EXPECT_NE(diff.find("work: item_fn on core_own"), std::string::npos) << diff;
    destroy_workqueue(wq);   // drains its own work first
    // The shared queue's "sys" was queued first, yet it is still pending here;
    // flush_scheduled_work below is what runs it.
    EXPECT_EQ(ran, std::vector<std::string>{"own"});
    EXPECT_FALSE(inventory_snapshot().count("workqueue: core_own"));
    flush_scheduled_work();
    EXPECT_EQ(ran, (std::vector<std::string>{"own", "sys"}));
    fault_inject("create_workqueue", 1);
    EXPECT_EQ(create_workqueue("core_fail"), nullptr);
}

// A work left pending is an item whether or not it has a name; only a
// work marked exempt stays out.
TEST_F(CoreWork, NamelessPendingWorkIsAnInventoryItem) {
    ran.clear();
    Item nameless{{}, "nameless"}, exempt{{}, "exempt"};
    init_work_named(&nameless.work, item_fn, nullptr);
    init_work_named(&exempt.work, item_fn, nullptr);
    work_inventory_exempt(&exempt.work);
    workqueue_struct* wq = create_workqueue("core_nameless");
    Inventory before = inventory_snapshot();
    queue_work(wq, &nameless.work);
    queue_work(wq, &exempt.work);
    std::string diff = inventory_diff(before, inventory_snapshot());
    EXPECT_NE(diff, "");
    EXPECT_NE(diff.find(" on core_nameless"), std::string::npos) << diff;
    // The first newline is also the last character, which means exactly one line. A second item
    // would put an earlier newline in the diff.
    EXPECT_EQ(diff.find('\n'), diff.size() - 1) << "one item only: " << diff;
    destroy_workqueue(wq);
    // Exemption hides a work from the inventory only; it is still queued and still run in its
    // turn.
    EXPECT_EQ(ran, (std::vector<std::string>{"nameless", "exempt"}));
    // The destroyed queue was in the first snapshot, but the diff lists only what is new, so its
    // absence does not show.
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
}

struct DItem {
    delayed_work dw;
    int runs = 0;
};
// Goes outwards in two steps: from the work_struct to its delayed_work, then to the DItem that
// holds it.
void ditem_fn(work_struct* w) { container_of(to_delayed_work(w), DItem, dw)->runs++; }

TEST_F(CoreWork, DelayedWorkWaitsForItsTimer) {
    DItem d;
    INIT_DELAYED_WORK(&d.dw, ditem_fn);
    EXPECT_EQ(schedule_delayed_work(&d.dw, 10), 1);
    // The timer of the first call is still running, so the second call changes nothing and returns
    // 0.
    EXPECT_EQ(schedule_delayed_work(&d.dw, 10), 0);
    // One tick short of the delay of 10: the work is not on a queue yet and the drain finds
    // nothing. The next tick fires the timer, which only queues the work.
    vclock_advance(9);
    EXPECT_EQ(work_drain(), 0);
    vclock_advance(1);
    EXPECT_EQ(d.runs, 0);   // queued, not run
    EXPECT_EQ(work_drain(), 1);
    EXPECT_EQ(d.runs, 1);

    EXPECT_EQ(schedule_delayed_work(&d.dw, 5), 1);
    // Cancelled while its timer still runs. Advancing 10 ticks, past the delay of 5, then shows
    // that the timer no longer queues it.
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

// A work that blocks until its gate opens, run by a worker thread; the
// synchronous calls, made from a second thread, must sleep until it returns.
struct Gated {
    work_struct work;
    wait_queue_head_t gate;
    std::atomic<bool> open{false};
    std::atomic<int> runs{0};
    // Makes the work call cancel_work_sync on itself from inside its own function, which must not
    // deadlock.
    bool self_cancel = false;
};
Gated* gated;   // the one under test (not standard-layout: no container_of)
void gated_fn(work_struct* w) {
    // Read when the work runs, so a test has to set the global before it queues the work.
    Gated* g = gated;
    wait_event(g->gate, g->open.load());
    // The work's own thread is never made to wait for itself.
    if (g->self_cancel) cancel_work_sync(w);
    // Counted after the gate, so a run that is still blocked does not show up here.
    g->runs++;
}
// Thread body that plays the worker: work_drain does not return while the gated work is blocked,
// so the thread stays asleep inside it.
int drain_fn(void*) {
    work_drain();
    return 0;
}
struct SyncCall {
    const char* name;
    void (*call)(Gated* g, workqueue_struct* wq);
};
// Carries one synchronous call to a second thread. It lives on the test's stack, so the thread
// must be stopped before it goes out of scope.
struct Caller {
    const SyncCall* sc;
    Gated* g;
    workqueue_struct* wq;
    std::atomic<bool> done{false};
};
int caller_fn(void* data) {
    auto* c = static_cast<Caller*>(data);
    c->sc->call(c->g, c->wq);
    // Set only once the call has returned; the test reads it from its own thread, hence the
    // atomic.
    c->done = true;
    return 0;
}

TEST_F(CoreWork, SyncCallsWaitForARunningWork) {
    // The work is already running when these are called. cancel_work_sync returns false because
    // nothing pending was removed, flush_work returns true because it had to wait.
    const SyncCall calls[] = {
        {"cancel_work_sync", [](Gated* g, workqueue_struct*) { EXPECT_FALSE(cancel_work_sync(&g->work)); }},
        {"flush_work", [](Gated* g, workqueue_struct*) { EXPECT_TRUE(flush_work(&g->work)); }},
        {"flush_workqueue", [](Gated*, workqueue_struct* wq) { flush_workqueue(wq); }},
        {"destroy_workqueue", [](Gated*, workqueue_struct* wq) { destroy_workqueue(wq); }},
    };
    for (const SyncCall& sc : calls) {
        SCOPED_TRACE(sc.name);
        Gated g;
        gated = &g;
        init_waitqueue_head(&g.gate);
        INIT_WORK(&g.work, gated_fn);
        g.self_cancel = true;
        workqueue_struct* wq = create_workqueue("core_sync");
        ASSERT_NE(wq, nullptr);
        Inventory before = inventory_snapshot();
        queue_work(wq, &g.work);
        task_struct* worker = kthread_run(drain_fn, nullptr, "core_events");
        // Returns once the worker sleeps at the gate. From then on the work is running and no
        // longer pending, which the checks below rely on.
        ASSERT_TRUE(kthreads_settle(5000));
        EXPECT_TRUE(work_running(&g.work));
        EXPECT_FALSE(work_pending(&g.work));
        EXPECT_EQ(work_running_count(), 1u);
        EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "kthread: core_events\nwork running: gated_fn on core_sync\n");

        Caller c{&sc, &g, wq};
        task_struct* caller = kthread_run(caller_fn, &c, "core_caller");
        // The caller has now either gone to sleep inside the call or finished; done tells the two
        // apart.
        ASSERT_TRUE(kthreads_settle(5000));
        EXPECT_FALSE(c.done) << "returned while the work still runs";

        // The flag has to be set before the wake-up, since the woken thread tests it again and
        // would go back to sleep on false.
        g.open = true;
        wake_up(&g.gate);
        // Both stops wait for their thread to end, so g and c are no longer used when the loop
        // body leaves them.
        EXPECT_EQ(kthread_stop(caller), 0);
        EXPECT_EQ(kthread_stop(worker), 0);
        EXPECT_TRUE(c.done);
        EXPECT_EQ(g.runs.load(), 1);
        EXPECT_FALSE(work_running(&g.work));
        // In that one case the call under test has already destroyed the queue.
        if (std::string(sc.name) != "destroy_workqueue") destroy_workqueue(wq);
    }
}

// Nothing running: the synchronous calls return at once; flush_work runs a
// pending work on the calling thread.
TEST_F(CoreWork, SyncCallsOnAnIdleWork) {
    Gated g;
    gated = &g;
    init_waitqueue_head(&g.gate);
    // The work will run on this very thread, which would sleep for ever at a closed gate.
    g.open = true;
    INIT_WORK(&g.work, gated_fn);
    EXPECT_FALSE(flush_work(&g.work));
    EXPECT_FALSE(cancel_work_sync(&g.work));
    schedule_work(&g.work);
    EXPECT_TRUE(flush_work(&g.work));
    EXPECT_EQ(g.runs.load(), 1);
    schedule_work(&g.work);
    // True because the work was still pending. It leaves the queue without running, so runs stays
    // at 1 from the flush before.
    EXPECT_TRUE(cancel_work_sync(&g.work));
    EXPECT_EQ(work_drain(), 0);
    EXPECT_EQ(g.runs.load(), 1);
}

}  // namespace
