// Wait queues, sleeps, completions, semaphores and kernel threads.
//
// A waiter reads the queue's generation, evaluates its condition without
// the queue lock, and sleeps until the generation moves (every wake-up
// bumps it), so no wake-up between the check and the sleep is lost.  A
// timed wait arms a timer at its deadline that wakes the queue, as
// schedule_timeout does; with autoadvance on, a thread that is not a kernel
// thread moves the clock itself instead.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "kernel/core_internal.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/wait.h"

namespace {

struct KThread {
    task_struct* task = nullptr;
    int (*fn)(void*) = nullptr;
    void* data = nullptr;
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    // Set under m, read also without it (wake_up_process under the registry
    // lock, kthread_should_stop and the sleeps from the thread itself).
    std::atomic<bool> started{false};
    std::atomic<bool> should_stop{false};
    bool exited = false;
    int result = 0;
    // Where the thread sleeps now (nullptr while it runs) and the queue's
    // wake-up count when it went to sleep: kthreads_settle reads these.
    std::atomic<wait_queue_head_t*> blocked_q{nullptr};
    unsigned long blocked_gen = 0;   // under blocked_q's lock
};

// Per host thread: its private queue for schedule()/schedule_timeout, the
// wake flag and the queue it sleeps on now.
struct Sleeper {
    wait_queue_head_t q;
    std::atomic<bool> woken{false};
    // wake_up_process calls that reached this thread (under the registry
    // lock): one that came after the condition was tested and before the
    // sleep was known (core_sleep_begin) woke no queue of ours.
    std::atomic<unsigned long> wakes{0};
    long state = TASK_RUNNING;
    wait_queue_head_t* on = nullptr;   // under the registry lock
    KThread* kthread = nullptr;
    ~Sleeper();
};
thread_local Sleeper self __attribute__((tls_model("initial-exec")));
thread_local bool boot_thread = false;   // running the init calls

struct Registry {
    std::mutex m;
    std::map<task_struct*, Sleeper*> sleepers;    // task -> the thread running it
    std::map<task_struct*, KThread*> kthreads;
};
Registry& R() {
    static Registry r;
    return r;
}

Sleeper::~Sleeper() {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.m);
    for (auto it = r.sleepers.begin(); it != r.sleepers.end();)
        it = it->second == this ? r.sleepers.erase(it) : std::next(it);
}

void register_self() {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.m);
    r.sleepers[current_task()] = &self;
}

void wake_queue_fn(unsigned long data) { wake_up(reinterpret_cast<wait_queue_head_t*>(data)); }

u64 now64() { return get_jiffies_64(); }

enum { forever = -1 };

// The one wait loop.  Returns the jiffies left (at least 1 when the
// condition came true), 0 on timeout, -ERESTARTSYS on a signal.
long wait_core(wait_queue_head_t* q, const std::function<bool()>& cond, long timeout, bool interruptible) {
    might_sleep();
    u64 deadline = timeout == forever ? ~0ull : now64() + u64(timeout);
    auto left = [&]() -> long { u64 n = now64(); return n >= deadline ? 0 : long(deadline - n); };
    timer_list t;
    setup_timer(&t, wake_queue_fn, reinterpret_cast<unsigned long>(q));
    t.name = nullptr;   // internal: not an inventory item
    timer_inventory_exempt(&t);
    bool settled = false;
    for (;;) {
        unsigned long gen = q->generation.load();
        unsigned long wakes = self.wakes.load();
        if (cond()) return timeout == forever ? 0 : std::max(left(), 1l);
        if (interruptible && signal_pending(current_task())) return -ERESTARTSYS;
        if (self.kthread && self.kthread->should_stop && q == &self.q) return left();
        if (timeout != forever && left() == 0) return 0;
        if (timeout != forever && vclock_autoadvance() && !self.kthread) {
            // At boot the kernel threads started or woken so far run
            // before the clock moves on (the init calls' waits for them
            // must not jump the time they take), once per wait.
            if (boot_thread && !settled) {
                settled = true;
                kthreads_settle(2000);
                continue;
            }
            CpuModeScope asleep(cpu_mode::idle);
            core_advance_step(deadline);
            continue;
        }
        if (timeout != forever) mod_timer(&t, u32(deadline));
        core_sleep_begin(q);
        int depth = core_bkl_release();
        {
            std::unique_lock<std::mutex> g(q->m);
            q->sleepers++;
            if (self.kthread) {
                self.kthread->blocked_gen = gen;
                self.kthread->blocked_q.store(q);
            }
            // Woken as a task since the test: test again, as the kernel's
            // sleeper does (kthread_stop sets its flag, then wakes the task).
            q->cv.wait(g, [&] { return q->generation != gen || self.wakes.load() != wakes; });
            if (self.kthread) self.kthread->blocked_q.store(nullptr);
            q->sleepers--;
        }
        core_bkl_reacquire(depth);
        core_sleep_end();
        if (timeout != forever) del_timer_sync(&t);
    }
}

// schedule_timeout's sleep on the thread's own queue until woken.
long sleep_self(long timeout, bool interruptible) {
    register_self();
    long r = wait_core(&self.q, [] { return self.woken.exchange(false); }, timeout, interruptible);
    self.state = TASK_RUNNING;
    return r;
}

void kthread_body(KThread* k) {
    set_current_task(k->task);
    self.kthread = k;
    register_self();
    {
        std::unique_lock<std::mutex> g(k->m);
        k->cv.wait(g, [&] { return k->started.load(); });
    }
    int result = -EINTR;
    if (!k->should_stop) {
        try {
            result = k->fn(k->data);
        } catch (const MachineStop&) {
            result = -EFAULT;   // the machine stopped; the stop is recorded
        }
    }
    std::lock_guard<std::mutex> g(k->m);
    k->result = result;
    k->exited = true;
    k->cv.notify_all();
}

void start(KThread* k) {
    std::lock_guard<std::mutex> g(k->m);
    k->started = true;
    k->cv.notify_all();
}

int stop_and_reap(KThread* k) {
    {
        std::lock_guard<std::mutex> g(k->m);
        k->should_stop = true;
        k->started = true;
        k->cv.notify_all();
    }
    wake_up_process(k->task);
    if (k->thread.joinable()) k->thread.join();
    {
        Registry& r = R();
        std::lock_guard<std::mutex> g(r.m);
        r.kthreads.erase(k->task);
        r.sleepers.erase(k->task);
    }
    int result = k->result;
    delete k->task;
    delete k;
    return result;
}

void kthreads_reset() {
    std::vector<KThread*> all;
    {
        Registry& r = R();
        std::lock_guard<std::mutex> g(r.m);
        for (auto& [t, k] : r.kthreads) all.push_back(k);
    }
    for (KThread* k : all) stop_and_reap(k);
}

struct WaitBoot {
    WaitBoot() {
        inventory_register_source("kthread", [](Inventory& inv) {
            Registry& r = R();
            std::lock_guard<std::mutex> g(r.m);
            for (auto& [t, k] : r.kthreads) inv.insert("kthread: " + t->comm);
        });
    }
} wait_boot;

}  // namespace

// Threads go first: they may still use every other service.
static reset_registrar kthreads_reset_early(kthreads_reset, -100);

bool core_current_is_kthread() { return self.kthread != nullptr; }
void core_boot_thread(bool on) { boot_thread = on; }
void core_sleep_begin(wait_queue_head_t* q) {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.m);
    r.sleepers[current_task()] = &self;
    self.on = q;
}
void core_sleep_end() {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.m);
    self.on = nullptr;
}

// ---- Wait queues -----------------------------------------------------------------------
void init_waitqueue_head(wait_queue_head_t* q) {
    std::lock_guard<std::mutex> g(q->m);
    q->generation = 0;
}

namespace {
// The queues woken in this thread's hard interrupt, notified at its end.
constexpr int max_deferred_wakes = 16;
constinit thread_local wait_queue_head_t* deferred_wakes[max_deferred_wakes] __attribute__((tls_model("initial-exec"))) = {};
constinit thread_local int ndeferred_wakes __attribute__((tls_model("initial-exec"))) = 0;
// Inside a notify: the pollers' callbacks wake their own queues at once
// (those live only as long as the callback holds them).
constinit thread_local int notifying __attribute__((tls_model("initial-exec"))) = 0;

void notify(wait_queue_head_t* q) {
    bool sleepers;
    {
        std::lock_guard<std::mutex> g(q->m);
        // Poll-table entries come and go under this lock.
        struct Notifying {
            Notifying() { notifying++; }
            ~Notifying() { notifying--; }
        } in_notify;
        for (auto& fn : q->pollers) fn();
        sleepers = q->sleepers > 0;
    }
    if (sleepers) q->cv.notify_all();
}

bool defer_notify(wait_queue_head_t* q) {
    for (int i = 0; i < ndeferred_wakes; i++)
        if (deferred_wakes[i] == q) return true;
    if (ndeferred_wakes == max_deferred_wakes) return false;   // notified at once
    deferred_wakes[ndeferred_wakes++] = q;
    core_wakes_deferred = true;
    return true;
}
}  // namespace

constinit thread_local bool core_wakes_deferred __attribute__((tls_model("initial-exec"))) = false;

void core_wake_flush() {
    // A notify may run a poller's callback that wakes another queue: that
    // one is not in a hard interrupt any more and goes at once.
    while (ndeferred_wakes) {
        wait_queue_head_t* q = deferred_wakes[--ndeferred_wakes];
        notify(q);
    }
    core_wakes_deferred = false;
}

void wake_up(wait_queue_head_t* q) {
    // A full barrier: a sleeper or poller counted after it sees the new
    // generation (or the state its waker set); one counted before is seen
    // here.
    q->generation.fetch_add(1);
    if (!q->sleepers.load() && !q->npollers.load()) return;
    if (!notifying && in_irq() && defer_notify(q)) return;
    notify(q);
}
void wake_up_interruptible(wait_queue_head_t* q) { wake_up(q); }
void wake_up_all(wait_queue_head_t* q) { wake_up(q); }

bool waitqueue_active(wait_queue_head_t* q) {
    return q->sleepers.load() > 0 || q->npollers.load() > 0;
}

wait_queue_head_t* task_sleep_queue(task_struct* t) {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.sleepers.find(t);
    return it == r.sleepers.end() ? nullptr : it->second->on;
}
bool task_sleeps_on(task_struct* t, wait_queue_head_t* q) { return q && task_sleep_queue(t) == q; }

int __wait_event_interruptible(wait_queue_head_t* q, const std::function<bool()>& cond) {
    return int(wait_core(q, cond, forever, true));
}
void __wait_event(wait_queue_head_t* q, const std::function<bool()>& cond) { wait_core(q, cond, forever, false); }
long __wait_event_timeout(wait_queue_head_t* q, const std::function<bool()>& cond, long timeout) {
    return wait_core(q, cond, std::max(timeout, 0l), false);
}
long __wait_event_interruptible_timeout(wait_queue_head_t* q, const std::function<bool()>& cond, long timeout) {
    return wait_core(q, cond, std::max(timeout, 0l), true);
}

// ---- Sleeps ---------------------------------------------------------------------------------
void set_current_state(long state) {
    register_self();
    self.state = state;
    if (state != TASK_RUNNING) self.woken = false;
}

void schedule() {
    if (self.state == TASK_RUNNING) {
        std::this_thread::yield();
        return;
    }
    bool intr = self.state == TASK_INTERRUPTIBLE;
    sleep_self(forever, intr);
}

// As the kernel's: in TASK_RUNNING it returns at once.
long schedule_timeout(long timeout) {
    if (self.state == TASK_RUNNING) return timeout;
    bool intr = self.state == TASK_INTERRUPTIBLE;
    long r = sleep_self(std::max(timeout, 0l), intr);
    if (r < 0) {
        // Interrupted: what is left of the timeout.
        return 0;
    }
    return r;
}

long schedule_timeout_interruptible(long timeout) {
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

void msleep(unsigned ms) {
    long timeout = long(msecs_to_jiffies(ms)) + 1;
    while (timeout > 0) {
        timeout = schedule_timeout_uninterruptible(timeout);
        // A kernel thread asked to stop stops sleeping (kthread_stop would
        // otherwise wait for a clock nobody moves).
        if (self.kthread && self.kthread->should_stop) return;
    }
}

unsigned long msleep_interruptible(unsigned ms) {
    long timeout = long(msecs_to_jiffies(ms)) + 1;
    while (timeout > 0 && !signal_pending(current_task())) {
        timeout = schedule_timeout_interruptible(timeout);
        if (self.kthread && self.kthread->should_stop) break;
    }
    return jiffies_to_msecs(unsigned(std::max(timeout, 0l)));
}

void ssleep(unsigned s) { msleep(s * 1000); }

// ---- Completions -------------------------------------------------------------------------
void init_completion(completion* c) {
    c->done = 0;
    init_waitqueue_head(&c->wait);
}

void complete(completion* c) {
    {
        std::lock_guard<std::mutex> g(c->wait.m);
        if (c->done != UINT_MAX / 2) c->done++;
    }
    wake_up(&c->wait);
}

void complete_all(completion* c) {
    {
        std::lock_guard<std::mutex> g(c->wait.m);
        c->done = UINT_MAX / 2;
    }
    wake_up_all(&c->wait);
}

namespace {
bool take_done(completion* c) {
    std::lock_guard<std::mutex> g(c->wait.m);
    if (!c->done) return false;
    if (c->done != UINT_MAX / 2) c->done--;
    return true;
}
}  // namespace

void wait_for_completion(completion* c) { wait_core(&c->wait, [c] { return take_done(c); }, forever, false); }

unsigned long wait_for_completion_timeout(completion* c, unsigned long timeout) {
    long r = wait_core(&c->wait, [c] { return take_done(c); }, long(timeout), false);
    return r < 0 ? 0 : static_cast<unsigned long>(r);
}

int wait_for_completion_interruptible(completion* c) {
    long r = wait_core(&c->wait, [c] { return take_done(c); }, forever, true);
    return r < 0 ? int(r) : 0;
}

// ---- Semaphores ------------------------------------------------------------------------------
void sema_init(semaphore* s, int val) {
    std::lock_guard<std::mutex> g(s->wait.m);
    s->count = val;
}

namespace {
bool sem_take(semaphore* s) {
    std::lock_guard<std::mutex> g(s->wait.m);
    if (s->count <= 0) return false;
    s->count--;
    return true;
}
}  // namespace

void down(semaphore* s) { wait_core(&s->wait, [s] { return sem_take(s); }, forever, false); }

int down_interruptible(semaphore* s) {
    long r = wait_core(&s->wait, [s] { return sem_take(s); }, forever, true);
    return r < 0 ? -EINTR : 0;
}

int down_trylock(semaphore* s) { return sem_take(s) ? 0 : 1; }

void up(semaphore* s) {
    {
        std::lock_guard<std::mutex> g(s->wait.m);
        s->count++;
    }
    wake_up(&s->wait);
}

// ---- Kernel threads --------------------------------------------------------------------------
namespace {
task_struct* kthread_vcreate(int (*fn)(void*), void* data, const char* namefmt, va_list ap) {
    if (fault_should_fail("kthread_create")) return ERR_PTR<task_struct>(-ENOMEM);
    char name[64];
    std::vsnprintf(name, sizeof(name), namefmt, ap);
    auto* t = new task_struct;
    t->pid = task_alloc_pid();
    t->tgid = t->pid;
    t->comm = std::string(name).substr(0, 15);
    t->kthread = true;
    auto* k = new KThread;
    k->task = t;
    k->fn = fn;
    k->data = data;
    t->kthread_data = k;
    {
        Registry& r = R();
        std::lock_guard<std::mutex> g(r.m);
        r.kthreads[t] = k;
    }
    k->thread = std::thread(kthread_body, k);
    return t;
}
}  // namespace

task_struct* kthread_create(int (*fn)(void*), void* data, const char* namefmt, ...) {
    va_list ap;
    va_start(ap, namefmt);
    task_struct* t = kthread_vcreate(fn, data, namefmt, ap);
    va_end(ap);
    return t;
}

task_struct* kthread_run(int (*fn)(void*), void* data, const char* namefmt, ...) {
    va_list ap;
    va_start(ap, namefmt);
    task_struct* t = kthread_vcreate(fn, data, namefmt, ap);
    va_end(ap);
    if (!IS_ERR(t)) wake_up_process(t);
    return t;
}

int wake_up_process(task_struct* t) {
    if (!t) return 0;
    KThread* k = nullptr;
    {
        Registry& r = R();
        std::lock_guard<std::mutex> g(r.m);
        auto kt = r.kthreads.find(t);
        if (kt != r.kthreads.end()) k = kt->second;
        if (!k || k->started) {
            auto st = r.sleepers.find(t);
            if (st == r.sleepers.end()) return 0;
            Sleeper* s = st->second;
            s->woken = true;
            s->wakes++;
            // Whatever it sleeps on re-checks its condition; the sleeper
            // cannot leave that queue while we hold the registry lock.
            if (s->on && s->on != &s->q) wake_up(s->on);
            wake_up(&s->q);
            return 1;
        }
    }
    start(k);
    return 1;
}

int kthread_stop(task_struct* t) {
    KThread* k = static_cast<KThread*>(t->kthread_data);
    return stop_and_reap(k);
}

bool kthread_should_stop() { return self.kthread && self.kthread->should_stop; }

// A kernel thread is settled when it has not been started, has ended, or
// sleeps on a queue that nobody has woken since it went to sleep.  cardsim
// waits for this after each command, so what a command set in motion in
// the kernel threads has happened before the next command looks.
bool kthreads_settle(unsigned max_real_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    for (;;) {
        std::vector<KThread*> ks;
        {
            Registry& r = R();
            std::lock_guard<std::mutex> g(r.m);
            for (auto& [t, k] : r.kthreads) ks.push_back(k);
        }
        bool quiet = true;
        for (KThread* k : ks) {
            {
                std::lock_guard<std::mutex> g(k->m);
                if (!k->started || k->exited) continue;
            }
            wait_queue_head_t* q = k->blocked_q.load();
            if (!q) { quiet = false; break; }
            std::lock_guard<std::mutex> g(q->m);
            if (k->blocked_q.load() != q || q->generation != k->blocked_gen) { quiet = false; break; }
        }
        if (quiet) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
