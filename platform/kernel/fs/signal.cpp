// Signal delivery with the kernel's default actions, group exit, kill and
// wait.  No process of the card installs handlers, so every delivered
// signal takes its default action: ignore, or end the group (with a core
// for the dumping signals).
#include <mutex>
#include <vector>
#include "kern/errno.h"
#include "kern/signal.h"
#include "vfs_internal.h"

namespace {

std::vector<task_struct*> group_threads(task_struct* t) {
    std::lock_guard<std::mutex> g(vfs::task_table_lock());
    return t->signal ? t->signal->threads : std::vector<task_struct*>{t};
}

int next_signal(const task_struct* t) {
    u64 ready = __atomic_load_n(&t->sigpending, __ATOMIC_ACQUIRE) & ~t->sigblocked;
    // SIGKILL and SIGSTOP cannot be blocked.
    ready |= __atomic_load_n(&t->sigpending, __ATOMIC_ACQUIRE) & ((1ull << (SIGKILL_K - 1)) | (1ull << (SIGSTOP_K - 1)));
    return ready ? __builtin_ctzll(ready) + 1 : 0;
}

void clear_pending(task_struct* t, int sig) {
    u64 left = __atomic_and_fetch(&t->sigpending, ~(u64(1) << (sig - 1)), __ATOMIC_ACQ_REL);
    if (!left) __atomic_store_n(&t->signal_pending, false, __ATOMIC_RELEASE);
}

}  // namespace

// The card's fatal-signal notification of a supervising parent; the
// default does nothing when the card's code is not linked in.
__attribute__((weak)) void fault_notify_parent(task_struct*, int, user_regs32*) {}

bool do_signal(task_struct* t) {
    if (!t || t->exited) return t && t->exited;
    UserScope as(t);   // delivery runs in the task itself
    while (int sig = next_signal(t)) {
        clear_pending(t, sig);
        if (sig != SIGKILL_K && sig != SIGSTOP_K && (t->sigcaught >> (sig - 1) & 1)) {
            t->sighandled |= u64(1) << (sig - 1);
            continue;
        }
        if (!sig_fatal_default(sig)) continue;   // ignored (a stop is not modelled)
        t->pf_signaled = true;
        fault_notify_parent(t, sig, &t->regs);
        if (t->exited) return true;
        if (sig_kernel_coredump(sig)) do_coredump(sig, sig, &t->regs);
        t->fatal_signal = sig;
        do_group_exit(t, sig);
        return true;
    }
    return false;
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
        if (t->signal->group_exit) code = t->signal->group_exit_code;
        else {
            t->signal->group_exit = true;
            t->signal->group_exit_code = code;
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
    // SIGKILL ends the whole group at once (complete_signal).
    if (sig == SIGKILL_K) do_signal(to);
    return 0;
}

int sys_wait4(int pid, int* status, int options) {
    task_struct* me = current_task();
    std::vector<task_struct*> kids;
    {
        std::lock_guard<std::mutex> g(vfs::task_table_lock());
        for (auto& [p, t] : vfs::task_table())
            if (t->ppid == me->tgid && t->pid == t->tgid && t != me && !t->reaped_by_parent && (pid == -1 || p == pid))
                kids.push_back(t);
    }
    if (kids.empty()) return -ECHILD;
    for (task_struct* t : kids) {
        bool group_dead = t->exited && (!t->signal || group_threads(t).empty());
        if (!group_dead) continue;
        int st = t->fatal_signal ? (t->fatal_signal & 0x7f) | (t->exit_code & 0x80) : (t->exit_code & 0xff) << 8;
        if (status) *status = st;
        t->reaped_by_parent = true;
        return t->pid;
    }
    // The card's programs never sleep in wait: nothing has ended yet.
    (void)options;
    return 0;
}

__attribute__((weak)) int ptrace_livedump(task_struct*, uaddr_t) { return -EIO; }

long sys_ptrace(long request, int pid, uaddr_t, uaddr_t data) {
    task_struct* t = find_task_by_pid(pid);
    if (!t || t->exited) return -ESRCH;
    if (request == PTRACE_LIVEDUMP) return ptrace_livedump(t, data);
    return -EIO;   // no other request is served on the card
}
