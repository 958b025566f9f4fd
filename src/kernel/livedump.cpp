// Live process dump: a stopped copy of the target's thread group (the same
// pids, a private copy of its memory, every thread's registers) writes an
// ordinary core file and goes away; the target runs on.  The card's
// programs run one at a time, so the copy is made and dumped while the
// target's threads are between two of their steps: none can take a signal,
// exit or start a thread while the copy is being made.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>
#include "kern/errno.h"
#include "kern/signal.h"
#include "../../platform/kernel/fs/vfs_internal.h"

namespace {

constexpr int CAP_SYS_PTRACE = 19, CAP_SYS_NICE = 23, CAP_SYS_RESOURCE = 24;

struct livedump_params {
    int nice = 19, ioprio = 7, oom_adj = 15;
    u32 core_limit = 0;   // 0: the target's own
};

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

std::mutex& in_progress_lock() {
    static std::mutex m;
    return m;
}
std::vector<int>& in_progress() {
    static std::vector<int> v;
    return v;
}

// The copy: one task per target thread with its pid and registers, a
// thread group of their own (outside the task table: the target keeps its
// pids), a private copy of the memory.
struct LiveCopy {
    std::vector<std::unique_ptr<task_struct>> tasks;
};

int perform_dump(task_struct* leader, const livedump_params& p) {
    std::vector<task_struct*> threads;
    {
        // The dumping thread first: the copy of the leader.
        threads.push_back(leader);
        std::vector<task_struct*> all = leader->signal ? leader->signal->threads : std::vector<task_struct*>{};
        for (task_struct* th : all)
            if (th != leader) threads.push_back(th);
    }
    std::shared_ptr<mm_struct> mm = copy_mm_struct(leader->mm.get());
    if (!mm) return -ENOMEM;
    LiveCopy copy;
    auto sig = std::make_shared<signal_struct>();
    sig->leader = leader->tgid;
    sig->rlim_core = p.core_limit ? (p.core_limit == 0xFFFFFFFFu ? ~0ull : p.core_limit) : leader->signal->rlim_core;
    for (task_struct* th : threads) {
        auto c = std::make_unique<task_struct>();
        c->pid = th->pid;
        c->tgid = th->tgid;
        c->ppid = th->ppid;
        c->comm = th->comm;
        c->cr = th->cr;
        c->mm = mm;
        c->signal = sig;
        c->regs = th->regs;
        std::copy(std::begin(th->fpr), std::end(th->fpr), std::begin(c->fpr));
        c->fpscr = th->fpscr;
        c->utime = task_utime(th);
        c->stime = task_stime(th);
        c->pf_signaled = true;
        sig->threads.push_back(c.get());
        copy.tasks.push_back(std::move(c));
    }
    task_struct* cl = copy.tasks.front().get();
    int rc;
    {
        UserScope as(cl);
        rc = do_coredump(SIGKILL_K, SIGKILL_K, &cl->regs);
    }
    // The copy ends here: it reaps itself and nobody is told.
    for (auto& t : copy.tasks) vfs::mm_release(t->mm);
    vfs::mm_release(mm);   // the last user: its pages go
    if (rc == 1) return 0;
    return rc == 0 ? -EIO : rc;
}

}  // namespace

int ptrace_livedump(task_struct* task, uaddr_t data) {
    task_struct* leader = find_task_by_pid(task->tgid);
    if (!leader || leader->exited) return -ESRCH;
    if (!may_attach(leader)) return -EPERM;
    if (!leader->mm || leader->pf_signaled || !leader->signal || leader->signal->group_exit ||
        leader->signal->core_dumping)
        return -EINVAL;
    {
        std::lock_guard<std::mutex> g(in_progress_lock());
        for (int pid : in_progress())
            if (pid == leader->pid) return -EINPROGRESS;
        in_progress().push_back(leader->pid);
    }
    livedump_params p;
    int rc = read_params(data, &p);
    if (!rc) rc = perform_dump(leader, p);
    std::lock_guard<std::mutex> g(in_progress_lock());
    auto& v = in_progress();
    v.erase(std::remove(v.begin(), v.end(), leader->pid), v.end());
    return rc;
}
