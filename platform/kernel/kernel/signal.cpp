// Signal delivery with the kernel's default actions, job control, group
// exit, kill and wait; the host threads that run tasks.  A handler that a
// program installs only records the signal; without one the default
// action runs: ignore, stop the group, or end it (with a core for the
// dumping signals).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/signal.h"
#include "kern/sync.h"
#include "kern/wait.h"
#include "fs/vfs_internal.h"

namespace {

std::vector<task_struct*> group_threads(task_struct* t) {
    std::lock_guard<std::mutex> g(task_table_lock());
    return t->signal ? t->signal->threads : std::vector<task_struct*>{t};
}

int next_signal(const task_struct* t) {
    u64 ready = __atomic_load_n(&t->sigpending, __ATOMIC_ACQUIRE) & ~__atomic_load_n(&t->sigblocked, __ATOMIC_RELAXED);
    // SIGKILL and SIGSTOP cannot be blocked.
    ready |= __atomic_load_n(&t->sigpending, __ATOMIC_ACQUIRE) & ((1ull << (SIGKILL_K - 1)) | (1ull << (SIGSTOP_K - 1)));
    return ready ? __builtin_ctzll(ready) + 1 : 0;
}

void clear_pending(task_struct* t, int sig) {
    u64 left = __atomic_and_fetch(&t->sigpending, ~(u64(1) << (sig - 1)), __ATOMIC_ACQ_REL);
    if (!left) __atomic_store_n(&t->signal_pending, false, __ATOMIC_RELEASE);
}

wait_queue_head_t& child_wait_q() {
    static wait_queue_head_t q;
    return q;
}
// Where a stopped task sleeps (the wake-up that resumes it is its own).
wait_queue_head_t& stop_wait_q() {
    static wait_queue_head_t q;
    return q;
}

bool is_stopped(const task_struct* t) { return __atomic_load_n(&t->stopped, __ATOMIC_ACQUIRE); }
bool is_exited(const task_struct* t) { return __atomic_load_n(&t->exited, __ATOMIC_ACQUIRE); }

// do_signal_stop: the first thread to take the stop starts the group
// stop (every other thread that has not stopped yet is asked to); each
// one then stops, and the last completes it (the parent's wait sees it).
void do_signal_stop(task_struct* t, int sig) {
    if (!t->signal) {
        __atomic_store_n(&t->stopped, true, __ATOMIC_RELEASE);
        return;
    }
    std::vector<task_struct*> ask;
    bool done;
    {
        std::lock_guard<std::mutex> g(task_table_lock());
        signal_struct* s = t->signal.get();
        if (s->group_exit) return;
        if (!s->group_stop_count && !s->stop_stopped) {
            s->stop_signal = sig;
            s->group_stop_count = 1;
            for (task_struct* th : s->threads)
                if (th != t && !is_stopped(th) && !is_exited(th)) {
                    s->group_stop_count++;
                    ask.push_back(th);
                }
        }
        __atomic_store_n(&t->stopped, true, __ATOMIC_RELEASE);
        done = s->group_stop_count > 0 && --s->group_stop_count == 0;
        if (done) s->stop_stopped = true, s->stop_reported = false, s->stop_continued = false;
    }
    // The others take part at their next delivery (the kernel's
    // signal_wake_up with the group stop pending).
    for (task_struct* th : ask) {
        __atomic_store_n(&th->signal_pending, true, __ATOMIC_RELEASE);
        wake_up_process(th);
    }
    if (done) wake_up_parent_waiters();
}

// A thread asked to take part in a group stop in progress.
bool stop_asked(const task_struct* t) {
    if (!t->signal || is_stopped(t)) return false;
    std::lock_guard<std::mutex> g(task_table_lock());
    return t->signal->group_stop_count > 0 && !t->signal->group_exit;
}

}  // namespace

bool do_signal(task_struct* t) {
    if (!t || is_exited(t)) return t && is_exited(t);
    TaskRunScope run(t);
    if (is_exited(t)) return true;   // the thread that ran it meanwhile took the signal
    UserScope as(t);   // delivery runs in the task itself
    if (stop_asked(t)) do_signal_stop(t, t->signal->stop_signal);
    while (int sig = next_signal(t)) {
        clear_pending(t, sig);
        // The live dump takes the SIGKILL of a task that carries its record.
        if (sig == SIGKILL_K && __atomic_load_n(&t->livedump, __ATOMIC_ACQUIRE)) {
            if (livedump_intercept(t, &t->regs)) {
                if (is_exited(t)) return true;
                continue;
            }
        }
        if (sig != SIGKILL_K && sig != SIGSTOP_K && (t->sigcaught >> (sig - 1) & 1)) {
            t->sighandled |= u64(1) << (sig - 1);
            continue;
        }
        if (sig_kernel_stop(sig)) {
            do_signal_stop(t, sig);
            continue;
        }
        if (!sig_fatal_default(sig)) continue;   // ignored
        // The kernel never gives init a default action that kills it.
        if (t->pid == 1) continue;
        __atomic_store_n(&t->stopped, false, __ATOMIC_RELEASE);
        t->pf_signaled = true;
        fault_notify_parent(t, sig, &t->regs);
        if (is_exited(t)) return true;
        if (sig_kernel_coredump(sig)) do_coredump(sig, sig, &t->regs);
        t->fatal_signal = sig;
        do_group_exit(t, sig);
        return true;
    }
    return false;
}

namespace {
bool run_claim(task_struct* t, bool wait);
void run_release(task_struct* t);
}  // namespace

int do_signal_nowait(task_struct* t) {
    if (!t) return 0;
    if (!run_claim(t, false)) return -1;
    bool died = do_signal(t);
    run_release(t);
    return died;
}

bool do_signal_stop_wait(task_struct* t) {
    for (;;) {
        if (do_signal(t)) return true;
        if (!is_stopped(t)) return false;
        // Only SIGCONT (which clears the stop) and SIGKILL end it.
        UserScope as(t);
        wait_event(stop_wait_q(), !is_stopped(t) || is_exited(t) ||
                                      (__atomic_load_n(&t->sigpending, __ATOMIC_ACQUIRE) & (u64(1) << (SIGKILL_K - 1))));
    }
}

bool task_is_stopped(const task_struct* t) { return t && is_stopped(t); }

std::vector<int> thread_group_tids(task_struct* t) {
    std::vector<int> tids;
    for (task_struct* th : group_threads(t)) tids.push_back(th->pid);
    std::stable_partition(tids.begin(), tids.end(), [&](int tid) { return tid == t->tgid; });
    return tids;
}

bool group_stop_pending(const task_struct* t) {
    if (!t || !t->signal) return false;
    std::lock_guard<std::mutex> g(task_table_lock());
    return t->signal->group_stop_count > 0;
}

void wake_up_parent_waiters() { wake_up(&child_wait_q()); }

// ---- Running a task, and the kicks that make it take a signal at once ----------
namespace {
struct Runs {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread> kicks;
    int live = 0;   // kick threads not yet ended
    std::vector<task_struct*> reaped;   // exited with exit signal -1
};
Runs& RUNS() {
    static Runs r;
    return r;
}
unsigned long self_id() {
    static std::atomic<unsigned long> next{1};
    thread_local unsigned long id = next.fetch_add(1);
    return id;
}

void start_kick(task_struct* t);

// Claims t for this thread: false when another one runs it (wait: block
// until it stops).
bool run_claim(task_struct* t, bool wait) {
    Runs& r = RUNS();
    std::unique_lock<std::mutex> g(r.m);
    unsigned long me = self_id();
    if (t->run_depth && t->run_owner != me) {
        if (!wait) return false;
        r.cv.wait(g, [&] { return !t->run_depth; });
    }
    t->run_owner = me;
    t->run_depth++;
    return true;
}

void run_release(task_struct* t) {
    Runs& r = RUNS();
    bool kick;
    {
        std::lock_guard<std::mutex> g(r.m);
        if (--t->run_depth) return;
        t->run_owner = 0;
        kick = t->run_kick && !is_exited(t);
        t->run_kick = false;
    }
    r.cv.notify_all();
    // A forced signal came while this thread ran t and it did not take it.
    if (kick) start_kick(t);
}

void kick_body(task_struct* t) {
    {
        TaskRunScope run(t);
        {
            std::lock_guard<std::mutex> g(RUNS().m);
            t->run_kick = false;
        }
        set_current_task(t);
        do_signal(t);
        set_current_task(nullptr);
    }
    Runs& r = RUNS();
    std::lock_guard<std::mutex> g(r.m);
    r.live--;
    r.cv.notify_all();
}

void start_kick(task_struct* t) {
    Runs& r = RUNS();
    std::lock_guard<std::mutex> g(r.m);
    if (t->run_depth) {
        t->run_kick = true;   // its runner takes it when it stops running it
        return;
    }
    r.live++;
    r.kicks.emplace_back(kick_body, t);
}

void kicks_reset() { signal_kicks_settle(10000); }
reset_registrar kicks_reset_early(kicks_reset, -101);
}  // namespace

TaskRunScope::TaskRunScope(task_struct* t) : t_(t) {
    if (t_) run_claim(t_, true);
}
TaskRunScope::~TaskRunScope() {
    if (t_) run_release(t_);
}

void force_sig_kick(int sig, task_struct* t) {
    if (!t || is_exited(t) || sig < 1 || sig > 64) return;
    __atomic_fetch_and(&t->sigblocked, ~(u64(1) << (sig - 1)), __ATOMIC_RELAXED);
    send_sig(sig, t);
    start_kick(t);
}

bool signal_kicks_settle(unsigned max_real_ms) {
    Runs& r = RUNS();
    std::vector<std::thread> done;
    std::vector<task_struct*> gone;
    bool ok;
    {
        std::unique_lock<std::mutex> g(r.m);
        ok = r.cv.wait_for(g, std::chrono::milliseconds(max_real_ms), [&] { return r.live == 0; });
        if (ok) done.swap(r.kicks);
        // A self-reaped task that no thread runs any more goes.
        for (auto it = r.reaped.begin(); ok && it != r.reaped.end();)
            if ((*it)->run_depth) ++it;
            else gone.push_back(*it), it = r.reaped.erase(it);
    }
    for (auto& th : done) th.join();
    for (task_struct* t : gone) delete t;
    return ok;
}

void reap_self(task_struct* t) {
    std::lock_guard<std::mutex> g(RUNS().m);
    RUNS().reaped.push_back(t);
}

void force_sig(int sig, task_struct* t) {
    if (!t || t->exited || sig < 1 || sig > 64) return;
    // A fault cannot be blocked: the kernel unblocks it before sending.
    t->sigblocked &= ~(u64(1) << (sig - 1));
    send_sig(sig, t);
    do_signal(t);
}

void force_sig_fatal(int sig, task_struct* t) { force_sig(sig, t); }

void force_sig_info(int sig, int code, u32 addr, task_struct* t) {
    if (!t || t->exited || sig < 1 || sig > 64) return;
    t->fault_info.signo = sig;
    t->fault_info.code = code;
    t->fault_info.addr = addr;
    t->fault_info.seq++;
    t->sigblocked &= ~(u64(1) << (sig - 1));
    send_sig(sig, t);
}

void do_group_exit(task_struct* t, int code) {
    if (!t || t->exited) return;
    if (t->signal) {
        {
            std::lock_guard<std::mutex> g(task_table_lock());
            if (t->signal->group_exit) code = t->signal->group_exit_code;
            else {
                t->signal->group_exit = true;
                t->signal->group_exit_code = code;
                t->signal->group_exit_task = t->pid;
                t->signal->group_stop_count = 0;
            }
        }
        // zap_other_threads: each sibling takes SIGKILL on its way out and
        // runs the delivery steps of a fatal signal as it dies.
        for (task_struct* th : group_threads(t))
            if (th != t && !th->exited) {
                send_sig(SIGKILL_K, th);
                th->pf_signaled = true;
                clear_pending(th, SIGKILL_K);
                fault_notify_parent(th, SIGKILL_K, &th->regs);
                th->fatal_signal = (code & 0x7f) ? code & 0x7f : SIGKILL_K;
                do_exit(th, code);
            }
    }
    if (code & 0x7f) t->fatal_signal = code & 0x7f;
    do_exit(t, code);
}

int sys_kill(int pid, int sig) {
    if (sig < 0 || sig > 64) return -EINVAL;
    task_struct* t = find_task_by_pid(pid);
    if (!t || t->exited || t->kthread || !t->mm) return -ESRCH;
    const cred& me = current_task()->cr;
    constexpr int CAP_KILL = 5;
    if (!capable(CAP_KILL) && me.euid != t->cr.uid && me.uid != t->cr.uid) return -EPERM;
    if (!sig) return 0;
    // A process-wide signal goes to the group; the leader (or the first
    // live thread) takes it.
    task_struct* to = t;
    for (task_struct* th : group_threads(t))
        if (th->pid == t->tgid && !th->exited) { to = th; break; }
    send_sig(sig, to);
    // SIGKILL ends the whole group at once (complete_signal), unless it was
    // dropped or the task takes part in a live dump (it is only woken).
    if (sig == SIGKILL_K && !__atomic_load_n(&to->livedump, __ATOMIC_ACQUIRE) && (__atomic_load_n(&to->sigpending, __ATOMIC_ACQUIRE) & (u64(1) << (SIGKILL_K - 1))))
        do_signal(to);
    return 0;
}

namespace {
// One pass of wait over the children: the pid collected (and its status),
// 0 when some child may still be collected later, -ECHILD without any.
int wait_once(task_struct* me, int pid, int* status, int options) {
    std::vector<task_struct*> kids;
    {
        std::lock_guard<std::mutex> g(task_table_lock());
        for (auto& [p, t] : task_table())
            if (t->ppid == me->tgid && t->pid == t->tgid && t != me && !t->reaped_by_parent && (pid == -1 || p == pid))
                kids.push_back(t);
    }
    if (kids.empty()) return -ECHILD;
    for (task_struct* t : kids) {
        bool group_dead = is_exited(t) && (!t->signal || group_threads(t).empty());
        if (group_dead) {
            int st = t->fatal_signal ? (t->fatal_signal & 0x7f) | (t->exit_code & 0x80) : (t->exit_code & 0xff) << 8;
            if (status) *status = st;
            t->reaped_by_parent = true;
            return t->pid;
        }
        if (!t->signal) continue;
        std::lock_guard<std::mutex> g(task_table_lock());
        signal_struct* s = t->signal.get();
        if ((options & WUNTRACED_K) && s->stop_stopped && !s->stop_reported) {
            s->stop_reported = true;
            if (status) *status = (s->stop_signal & 0xff) << 8 | 0x7f;
            return t->pid;
        }
        if ((options & WCONTINUED_K) && s->stop_continued && !s->continued_reported) {
            s->continued_reported = true;
            if (status) *status = 0xffff;
            return t->pid;
        }
    }
    return 0;
}
}  // namespace

int sys_wait4(int pid, int* status, int options) {
    task_struct* me = current_task();
    int rc = 0;
    int err = wait_event_interruptible(child_wait_q(), (rc = wait_once(me, pid, status, options)) != 0 ||
                                                           (options & WNOHANG_K));
    return err ? err : rc;
}

long sys_ptrace(long request, int pid, uaddr_t, uaddr_t data) {
    task_struct* me = current_task();
    if (request == PTRACE_TRACEME_K) {
        if (me->tracer) return -EPERM;
        me->tracer = me->ppid;
        return 0;
    }
    task_struct* t = find_task_by_pid(pid);
    if (!t || is_exited(t) || t->kthread || !t->signal) return -ESRCH;
    if (request == PTRACE_LIVEDUMP) {
        lock_kernel();   // released while the request sleeps
        long rc = ptrace_livedump(t, data);
        unlock_kernel();
        return rc;
    }
    constexpr int CAP_SYS_PTRACE = 19;
    switch (request) {
    case PTRACE_ATTACH_K:
        if (t->tgid == me->tgid) return -EPERM;
        if (!capable(CAP_SYS_PTRACE) && (me->cr.uid != t->cr.uid || me->cr.gid != t->cr.gid)) return -EPERM;
        if (t->tracer) return -EPERM;
        t->tracer = me->tgid;
        send_sig(SIGSTOP_K, t);
        return 0;
    case PTRACE_DETACH_K:
        if (t->tracer != me->tgid) return -ESRCH;
        t->tracer = 0;
        if (data >= 1 && data <= 64) send_sig(int(data), t);
        return 0;
    default: return -EIO;   // no other request is served on the card
    }
}
