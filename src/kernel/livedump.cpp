// Live process dump: a stopped copy of the target's thread group (the same
// pids, a private copy of its memory, every thread's registers) writes an
// ordinary core file and goes away; the target runs on.
//
// The copy is made by the target's own threads.  The request forces SIGKILL
// on the target's leader, whose signal delivery hands it to
// livedump_clone_leader (state 0): it clones itself into the copy's leader
// and sends SIGKILL to every other thread, which clones itself into a
// thread of the copy (state 1, nr_threads counts them down).  The last one
// forces SIGKILL on the copy's leader, whose delivery dumps (state 2): it
// gives the copy a private address space, lets the target run on
// (`cloned`), writes the core, reports (`dumped`) and ends the copy, which
// reaps itself.
#include <atomic>
#include <vector>
#include "kern/errno.h"
#include "kern/printk.h"
#include "kern/signal.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/wait.h"

namespace {

constexpr int CAP_SYS_PTRACE = 19, CAP_SYS_NICE = 23, CAP_SYS_RESOURCE = 24;
constexpr u64 sigbit(int sig) { return u64(1) << (sig - 1); }

}  // namespace

struct livedump_params {
    int nice = 19, ioprio = 7, oom_adj = 15;
    u32 core_limit = 0;   // 0: the target's own
};

struct livedump_ctx {
    std::atomic<int> refcount{1};
    task_struct* task = nullptr;          // the target's thread-group leader
    task_struct* clone_leader = nullptr;  // the copy's leader once it exists
    std::atomic<int> nr_threads{0};
    completion cloned, dumped, dumper_done;
    livedump_params params;
    int state = 0;    // 0 leader clones, 1 the other threads clone, 2 the copy dumps
    int result = 0;   // the first failure wins
};

namespace {

int load_state(const livedump_ctx* c) { return __atomic_load_n(&c->state, __ATOMIC_ACQUIRE); }
// Each write is a full barrier (smp_mb after the store).
void store_state(livedump_ctx* c, int v) { __atomic_store_n(&c->state, v, __ATOMIC_SEQ_CST); }
int load_result(const livedump_ctx* c) { return __atomic_load_n(&c->result, __ATOMIC_ACQUIRE); }
void store_result(livedump_ctx* c, int v) { __atomic_store_n(&c->result, v, __ATOMIC_SEQ_CST); }
// A failure is kept only when none is recorded yet.
void record_failure(livedump_ctx* c, int err) {
    int zero = 0;
    __atomic_compare_exchange_n(&c->result, &zero, err, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The blocked mask, which senders read from other threads: the old one.
u64 set_blocked(task_struct* t, u64 mask) { return __atomic_exchange_n(&t->sigblocked, mask, __ATOMIC_RELAXED); }

bool flag_set(const task_struct* t) { return __atomic_load_n(&t->livedump_in_progress, __ATOMIC_ACQUIRE); }

}  // namespace

void livedump_ref_done(livedump_ctx* ctx) { delete ctx; }

namespace {

void ctx_get(livedump_ctx* c) { c->refcount.fetch_add(1, std::memory_order_relaxed); }
void ctx_put(livedump_ctx* c) {
    if (c->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) livedump_ref_done(c);
}

// The task's record goes, and the reference it held with it.
void drop_own(task_struct* t) {
    livedump_ctx* c = __atomic_load_n(&t->livedump, __ATOMIC_ACQUIRE);
    if (!c) return;
    {
        std::lock_guard<std::mutex> g(task_table_lock());
        __atomic_store_n(&t->livedump, nullptr, __ATOMIC_RELEASE);
    }
    ctx_put(c);
}

// As PTRACE_ATTACH's access check: the same user and group, or CAP_SYS_PTRACE.
bool may_attach(const task_struct* t) {
    const cred& me = current_task()->cr;
    if (me.uid == t->cr.uid && me.euid == t->cr.euid && me.gid == t->cr.gid) return true;
    return capable(CAP_SYS_PTRACE);
}

int read_params(uaddr_t data, livedump_params* p) {
    if (!data) return 0;
    u8 b[16];
    if (copy_from_user(b, data, 16)) return -EFAULT;
    p->nice = int(be32_load(b));
    p->ioprio = int(be32_load(b + 4));
    p->oom_adj = int(be32_load(b + 8));
    p->core_limit = be32_load(b + 12);
    if (p->nice < -20 || p->nice > 19 || p->ioprio < 0 || p->ioprio > 7 || p->oom_adj < -17 || p->oom_adj > 15)
        return -EINVAL;
    if (p->nice < 0 && !capable(CAP_SYS_NICE)) return -EPERM;
    if (p->core_limit && !capable(CAP_SYS_RESOURCE)) return -EPERM;
    return 0;
}

}  // namespace

// The copy of the current task: the same pid, its user registers, created
// stopped, with the request's priorities and limit.
task_struct* livedump_clone(const livedump_params& params, unsigned long flags, int* err) {
    task_struct* cur = current_task();
    livedump_ctx* ctx = __atomic_load_n(&cur->livedump, __ATOMIC_ACQUIRE);
    user_regs32 regs = cur->regs;
    task_struct* c = copy_process(flags | CLONE_STOPPED_K | CLONE_LIVEDUMP_K, cur->pid, &regs, ctx->clone_leader, err);
    if (!c) return nullptr;
    __atomic_store_n(&c->stopped, true, __ATOMIC_RELEASE);
    c->nice = params.nice;
    c->ioprio = (cur->ioprio >> 13) << 13 | params.ioprio;
    __atomic_store_n(&c->signal->oom_adj, params.oom_adj, __ATOMIC_RELAXED);   // each copy thread sets it
    if (!(flags & CLONE_THREAD_K) && params.core_limit) c->signal->rlim_core = params.core_limit;
    c->utime = task_utime(cur);
    c->stime = task_stime(cur);
    if (flags & CLONE_THREAD_K) {
        ctx_get(ctx);
        __atomic_store_n(&c->livedump, ctx, __ATOMIC_RELEASE);
    }
    return c;
}

// State 0, in the target's leader.
void livedump_clone_leader() {
    task_struct* me = current_task();
    livedump_ctx* ctx = __atomic_load_n(&me->livedump, __ATOMIC_ACQUIRE);
    int err;
    task_struct* copy = livedump_clone(ctx->params, CLONE_PARENT_K, &err);
    if (!copy) {
        // The requester drops this task's reference once it sees cloned:
        // hold one of our own until the completion is done with.
        ctx_get(ctx);
        store_result(ctx, err);
        complete_all(&ctx->cloned);
        ctx_put(ctx);
        return;
    }
    ctx_get(ctx);
    __atomic_store_n(&copy->livedump, ctx, __ATOMIC_RELEASE);
    ctx->clone_leader = copy;
    std::vector<task_struct*> others;
    {
        std::lock_guard<std::mutex> g(task_table_lock());
        for (task_struct* th : me->signal->threads)
            if (th != me && !__atomic_load_n(&th->exited, __ATOMIC_ACQUIRE)) others.push_back(th);
        if (!others.empty()) {
            ctx->nr_threads.store(int(others.size()));
            for (task_struct* th : others) {
                ctx_get(ctx);
                __atomic_store_n(&th->livedump, ctx, __ATOMIC_RELEASE);
            }
            store_state(ctx, 1);
        } else {
            store_state(ctx, 2);
        }
    }
    if (others.empty()) force_sig_kick(SIGKILL_K, copy);
    for (task_struct* th : others) force_sig_kick(SIGKILL_K, th);
    wait_for_completion(&ctx->cloned);
    drop_own(me);
}

namespace {
// One target thread fewer to clone; the last one lets the copy dump.
void thread_done(livedump_ctx* ctx) {
    if (ctx->nr_threads.fetch_sub(1) == 1) {
        store_state(ctx, 2);
        force_sig_kick(SIGKILL_K, ctx->clone_leader);
    }
}
}  // namespace

// State 1, in every other thread of the target.
void livedump_clone_thread() {
    task_struct* me = current_task();
    livedump_ctx* ctx = __atomic_load_n(&me->livedump, __ATOMIC_ACQUIRE);
    int err;
    if (!livedump_clone(ctx->params, CLONE_THREAD_K | CLONE_SIGHAND_K, &err)) record_failure(ctx, err);
    thread_done(ctx);
    wait_for_completion(&ctx->cloned);
    drop_own(me);
}

// State 2, in the copy's leader: a private address space for the copy,
// the target released, the core written, the copy ended.
void livedump_perform_dump(user_regs32* regs) {
    task_struct* me = current_task();
    livedump_ctx* ctx = __atomic_load_n(&me->livedump, __ATOMIC_ACQUIRE);
    me->pf_signaled = true;
    bool released = false;
    int result = load_result(ctx);
    if (!result) {
        std::shared_ptr<mm_struct> mm = copy_mm_struct(me->mm.get());
        if (!mm) {
            result = -ENOMEM;
        } else {
            complete_all(&ctx->cloned);   // the target's threads run on from here
            released = true;
            std::vector<task_struct*> threads;
            {
                std::lock_guard<std::mutex> g(task_table_lock());
                threads = me->signal->threads;
            }
            for (task_struct* th : threads) {
                std::shared_ptr<mm_struct> old;
                {
                    std::lock_guard<task_lock_word> g(th->alloc_lock);
                    old.swap(th->mm);
                    th->mm = mm;
                }
                mm_release(old);
            }
            set_blocked(me, ~0ull);
            __atomic_store_n(&me->sigpending, 0, __ATOMIC_RELEASE);
            __atomic_store_n(&me->signal_pending, false, __ATOMIC_RELEASE);
            int rc = do_coredump(SIGKILL_K, SIGKILL_K, regs);
            result = rc == 1 ? 0 : rc == 0 ? -EIO : rc;
        }
    }
    store_result(ctx, result);
    if (!released) complete_all(&ctx->cloned);
    complete_all(&ctx->dumped);
    do_group_exit(me, SIGKILL_K);
}

// ---- The kernel's paths ------------------------------------------------------------------
bool livedump_intercept(task_struct* t, user_regs32* regs) {
    livedump_ctx* ctx = __atomic_load_n(&t->livedump, __ATOMIC_ACQUIRE);
    if (!ctx) return false;
    switch (load_state(ctx)) {
    case 0: livedump_clone_leader(); return true;
    case 1: livedump_clone_thread(); return true;
    default:
        if (leader_of(t) != t || ctx->clone_leader != t) return false;
        livedump_perform_dump(regs);
        return true;
    }
}

bool livedump_drop_signal(task_struct* t, int sig) {
    task_struct* leader = leader_of(t);
    if (!flag_set(leader)) return false;
    if (sig != SIGKILL_K) return true;
    if (t == leader) return false;
    livedump_ctx* ctx = __atomic_load_n(&t->livedump, __ATOMIC_ACQUIRE);
    return !(ctx && load_state(ctx) == 1);
}

void livedump_fork(task_struct* parent, task_struct* child, unsigned long flags) {
    if ((flags & CLONE_LIVEDUMP_K) || !(flags & CLONE_THREAD_K)) return;
    livedump_ctx* ctx;
    {
        std::lock_guard<std::mutex> g(task_table_lock());
        ctx = __atomic_load_n(&parent->livedump, __ATOMIC_ACQUIRE);
        if (!ctx || load_state(ctx) != 1) return;
        ctx_get(ctx);
        __atomic_store_n(&child->livedump, ctx, __ATOMIC_RELEASE);
        ctx->nr_threads.fetch_add(1);
    }
    force_sig_kick(SIGKILL_K, child);
}

void livedump_exit_wait(task_struct* t) {
    task_struct* leader = leader_of(t);
    if (!flag_set(leader)) return;
    u64 saved = set_blocked(t, ~sigbit(SIGKILL_K));
    while (flag_set(leader)) {
        schedule_timeout_interruptible(1);
        if (__atomic_load_n(&t->sigpending, __ATOMIC_ACQUIRE) & sigbit(SIGKILL_K)) do_signal(t);
    }
    set_blocked(t, saved);
}

void livedump_exit(task_struct* t) {
    livedump_ctx* ctx = __atomic_load_n(&t->livedump, __ATOMIC_ACQUIRE);
    if (!ctx) return;
    // A target thread that still had to clone itself will not any more.
    if (load_state(ctx) == 1 && t != ctx->task && leader_of(t) != ctx->clone_leader) thread_done(ctx);
    drop_own(t);
}

// ---- The request -----------------------------------------------------------------------------
int livedump_take(livedump_ctx* ctx) {
    store_result(ctx, 0);
    store_state(ctx, 0);
    init_completion(&ctx->dumped);
    init_completion(&ctx->cloned);
    task_struct* leader = ctx->task;
    ctx_get(ctx);
    {
        std::lock_guard<std::mutex> g(task_table_lock());
        __atomic_store_n(&leader->livedump, ctx, __ATOMIC_RELEASE);
    }
    force_sig_kick(SIGKILL_K, leader);
    wait_for_completion(&ctx->cloned);
    if (int r = load_result(ctx)) {
        if (!ctx->clone_leader) drop_own(leader);
        return r;
    }
    wait_for_completion(&ctx->dumped);
    return load_result(ctx);
}

int livedump_dumper_thread(void* data) {
    auto* ctx = static_cast<livedump_ctx*>(data);
    set_blocked(current_task(), ~0ull);
    livedump_take(ctx);
    complete(&ctx->dumper_done);
    return 0;
}

int ptrace_livedump(task_struct* task, uaddr_t data) {
    task_struct* leader = find_task_by_pid(task->tgid);
    if (!leader || __atomic_load_n(&leader->exited, __ATOMIC_ACQUIRE)) return -ESRCH;
    task_struct* me = current_task();
    if (!may_attach(leader)) return -EPERM;
    if (leader->tracer && leader->tracer == me->tgid && task_is_stopped(leader)) return -EPERM;
    {
        std::lock_guard<task_lock_word> g(leader->alloc_lock);
        signal_struct* s = leader->signal.get();
        if (leader->tracer || !leader->mm || __atomic_load_n(&leader->livedump, __ATOMIC_ACQUIRE) || leader->pf_signaled || !s || s->group_exit ||
            s->group_exit_task || task_is_stopped(leader) || group_stop_pending(leader))
            return -EINVAL;
        if (flag_set(leader)) return -EINPROGRESS;
        __atomic_store_n(&leader->livedump_in_progress, true, __ATOMIC_RELEASE);
    }
    auto finish = [&](int rc) {
        __atomic_store_n(&leader->livedump_in_progress, false, __ATOMIC_RELEASE);
        return rc;
    };
    auto* ctx = new livedump_ctx;
    if (int rc = read_params(data, &ctx->params)) {
        ctx_put(ctx);
        return finish(rc);
    }
    ctx->task = leader;
    int result;
    if (leader->tgid != me->tgid) {
        result = livedump_take(ctx);
    } else {
        // The caller is one of the target's threads: a daemon asks, and the
        // caller clones itself when its SIGKILL interrupts the wait.
        init_completion(&ctx->dumper_done);
        std::string comm = leader->comm;
        task_struct* dumper = kthread_run(livedump_dumper_thread, ctx, "%sd", comm.c_str());
        if (!dumper) {
            ctx_put(ctx);
            return finish(-ENOMEM);
        }
        u64 saved = set_blocked(me, ~sigbit(SIGKILL_K));
        while (wait_for_completion_interruptible(&ctx->dumper_done)) do_signal(me);
        set_blocked(me, saved);
        kthread_stop(dumper);
        result = load_result(ctx);
    }
    ctx_put(ctx);
    return finish(result);
}
