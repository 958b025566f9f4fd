// Work queues.  Queued work waits until someone drains it (work_drain,
// flush_workqueue, flush_scheduled_work, flush_work, destroy_workqueue),
// then runs on the draining thread in process context, in the order it was
// queued, so tests decide exactly when work happens.  Delayed work is a
// timer that queues the work when it expires.
//
// A work taken off the queue is running until its function returns; the
// synchronous calls (flush_work, cancel_work_sync, flush_workqueue) sleep
// until it has, as the kernel's do, unless the caller is the very thread
// that runs it (the kernel would deadlock there; here the work just goes on).
#include <deque>
#include <list>
#include <thread>
#include <map>
#include <mutex>
#include <set>
#include "kernel/core_internal.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/wait.h"
#include "kern/workqueue.h"

struct workqueue_struct {
    std::string name;
};

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct work_state {
    std::deque<std::pair<workqueue_struct*, work_struct*>> queue;   // in queue order
    std::set<workqueue_struct*> queues;                            // created ones
    std::map<delayed_work*, workqueue_struct*> delayed;            // timer armed -> target queue
};
// The state with its lock beside it, the default queue, and the works
// running now (a reset may come while one runs: it stays in the list).
struct WorkState : work_state {
    std::recursive_mutex m;
    workqueue_struct events{"events"};
    // Works whose function runs now, with the queue they came from and
    // the thread running them; `done` is woken whenever one returns.
    // The names are taken at the start: the work may free itself and a
    // reset may delete the queue meanwhile.
    struct Running {
        work_struct* w;
        const char* wname;
        bool exempt;
        workqueue_struct* q;
        std::string qname;
        std::thread::id by;
    };
    std::list<Running> running;
    wait_queue_head_t done;
    WorkState() { init_waitqueue_head(&done); }
};

WorkState& W() {
    static WorkState s;
    return s;
}

void delayed_work_timer_fn(unsigned long data) {
    auto* dw = reinterpret_cast<delayed_work*>(data);
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.delayed.find(dw);
    if (it == s.delayed.end()) return;
    s.queue.push_back({it->second, &dw->work});
    s.delayed.erase(it);
}

// Runs the first queued item that `match` accepts; false when there is none.
template <typename Match> bool run_one(Match match) {
    WorkState& s = W();
    work_struct* w = nullptr;
    std::list<WorkState::Running>::iterator me;
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
            if (!match(it->first, it->second)) continue;
            w = it->second;
            me = s.running.insert(s.running.end(), {w, w->name, w->inventory_exempt, it->first, it->first->name, std::this_thread::get_id()});
            s.queue.erase(it);
            break;
        }
        if (!w) return false;
        w->pending = false;   // it may queue itself again while it runs
    }
    work_func_t fn = w->func;
    fn(w);   // may free w: only its address is used below
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        s.running.erase(me);
    }
    wake_up_all(&s.done);
    return true;
}

// Sleeps until no work that `match` accepts runs on another thread.  True
// when it had to wait.
template <typename Match> bool wait_running(Match match) {
    WorkState& s = W();
    auto busy = [&] {
        std::lock_guard<std::recursive_mutex> g(s.m);
        for (const WorkState::Running& r : s.running)
            if (r.by != std::this_thread::get_id() && match(r)) return true;
        return false;
    };
    if (!busy()) return false;
    wait_event(s.done, !busy());
    return true;
}

void work_reset() {
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    for (auto& [q, w] : s.queue) w->pending = false;
    for (auto& [dw, q] : s.delayed) {
        del_timer(&dw->timer);
        dw->work.pending = false;
    }
    for (workqueue_struct* q : s.queues) delete q;
    static_cast<work_state&>(s) = {};
}

struct WorkBoot {
    WorkBoot() {
        inventory_register_source("workqueue", [](Inventory& inv) {
            WorkState& s = W();
            std::lock_guard<std::recursive_mutex> g(s.m);
            for (workqueue_struct* q : s.queues) inv.insert("workqueue: " + q->name);
            // Every work is an item, named or not, but the platform's own
            // recurring ones (marked with work_inventory_exempt).
            auto text = [](const char* name) { return std::string(name ? name : "(unnamed)"); };
            for (auto& [q, w] : s.queue)
                if (!w->inventory_exempt) inv.insert("work: " + text(w->name) + " on " + q->name);
            for (const WorkState::Running& r : s.running)
                if (!r.exempt) inv.insert("work running: " + text(r.wname) + " on " + r.qname);
        });
    }
} work_boot;

}  // namespace

kernel_reset_hook(work_reset);

void init_work_named(work_struct* w, work_func_t f, const char* name) {
    w->func = f;
    w->pending = false;
    w->name = name;
    w->inventory_exempt = false;
}

void work_inventory_exempt(work_struct* w) { w->inventory_exempt = true; }

void init_delayed_work_named(delayed_work* w, work_func_t f, const char* name) {
    init_work_named(&w->work, f, name);
    setup_timer(&w->timer, delayed_work_timer_fn, reinterpret_cast<unsigned long>(w));
    w->timer.name = name;
}

namespace {
workqueue_struct* make_queue(const char* name) {
    if (fault_should_fail("create_workqueue")) return nullptr;
    auto* q = new workqueue_struct{name};
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    s.queues.insert(q);
    return q;
}
}  // namespace

workqueue_struct* create_workqueue(const char* name) { return make_queue(name); }
workqueue_struct* create_singlethread_workqueue(const char* name) { return make_queue(name); }

void destroy_workqueue(workqueue_struct* wq) {
    if (!wq) return;
    flush_workqueue(wq);
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    s.queues.erase(wq);
    delete wq;
}

int queue_work(workqueue_struct* wq, work_struct* w) {
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    if (w->pending) return 0;
    w->pending = true;
    s.queue.push_back({wq ? wq : &s.events, w});
    return 1;
}

int queue_delayed_work(workqueue_struct* wq, delayed_work* dw, unsigned long delay) {
    if (!delay) return queue_work(wq, &dw->work);
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    if (dw->work.pending) return 0;
    dw->work.pending = true;
    s.delayed[dw] = wq ? wq : &s.events;
    dw->timer.function = delayed_work_timer_fn;
    dw->timer.data = reinterpret_cast<unsigned long>(dw);
    mod_timer(&dw->timer, u32(jiffies + delay));
    return 1;
}

int schedule_work(work_struct* w) { return queue_work(&W().events, w); }
int schedule_delayed_work(delayed_work* w, unsigned long delay) { return queue_delayed_work(&W().events, w, delay); }

bool cancel_work_sync(work_struct* w) {
    WorkState& s = W();
    bool was_pending = false;
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
            if (it->second == w) {
                s.queue.erase(it);
                w->pending = false;
                was_pending = true;
                break;
            }
        }
    }
    wait_running([w](const WorkState::Running& r) { return r.w == w; });
    return was_pending;
}

bool flush_work(work_struct* w) {
    bool ran = run_one([w](workqueue_struct*, work_struct* q) { return q == w; });
    bool waited = wait_running([w](const WorkState::Running& r) { return r.w == w; });
    return ran || waited;
}

bool cancel_delayed_work(delayed_work* dw) {
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.delayed.find(dw);
    if (it == s.delayed.end()) return false;
    del_timer(&dw->timer);
    s.delayed.erase(it);
    dw->work.pending = false;
    return true;
}

bool cancel_delayed_work_sync(delayed_work* dw) {
    bool timer = cancel_delayed_work(dw);
    bool queued = cancel_work_sync(&dw->work);
    del_timer_sync(&dw->timer);
    return timer || queued;
}

void flush_workqueue(workqueue_struct* wq) {
    while (run_one([wq](workqueue_struct* q, work_struct*) { return q == wq; })) {
    }
    wait_running([wq](const WorkState::Running& r) { return r.q == wq; });
}

void flush_scheduled_work() { flush_workqueue(&W().events); }

bool work_pending(const work_struct* w) { return w->pending; }

int work_drain() {
    int n = 0;
    while (run_one([](workqueue_struct*, work_struct*) { return true; })) n++;
    return n;
}

size_t work_pending_count() {
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    return s.queue.size();
}

bool work_running(const work_struct* w) {
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    for (const WorkState::Running& r : s.running)
        if (r.w == w) return true;
    return false;
}

size_t work_running_count() {
    WorkState& s = W();
    std::lock_guard<std::recursive_mutex> g(s.m);
    return s.running.size();
}
