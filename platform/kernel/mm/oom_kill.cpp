// The out-of-memory killer's kill step: the victim by the kernel's
// badness, the two lines, SIGKILL.  The whole choice runs with the task
// table held (the kernel's tasklist lock), so no task leaves under it.
#include <mutex>
#include <string>
#include "kern/oom.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "fs/vfs_internal.h"

namespace {

// A task's short lock guards its mm while an exit drops it or an exec
// replaces it.
mm_counters task_counters(task_struct* t, bool* has_mm) {
    std::lock_guard<task_lock_word> g(t->alloc_lock);
    *has_mm = t->mm != nullptr;
    return get_mm_counters(t->mm.get());
}

// Which address space the task has now (only compared, never entered).
const mm_struct* task_mm(task_struct* t) {
    std::lock_guard<task_lock_word> g(t->alloc_lock);
    return t->mm.get();
}

// The name, which an exec sets under the same lock.
std::string task_comm(task_struct* t) {
    std::lock_guard<task_lock_word> g(t->alloc_lock);
    return t->comm;
}

bool is_leader(const task_struct* t) { return t->signal && t->pid == t->tgid; }

// The kernel's rule, less the CPU-time and run-time softening (tasks here
// carry no start time): the size of the address space, half the size of
// each child with one of its own, a quarter for each of the two
// privileges, then the group's oom_adj as a power of two.
unsigned long badness(task_struct* p) {
    bool has_mm = false;
    mm_counters c = task_counters(p, &has_mm);
    if (!has_mm) return 0;
    unsigned long points = c.total_vm;
    for (auto& [pid, child] : task_table()) {
        if (child->ppid != p->tgid || child == p || !is_leader(child) || child->exited) continue;
        bool child_mm = false;
        mm_counters cc = task_counters(child, &child_mm);
        if (child_mm && task_mm(child) != task_mm(p)) points += cc.total_vm / 2 + 1;
    }
    if (p->cr.cap_effective >> CAP_SYS_ADMIN & 1) points /= 4;
    if (p->cr.cap_effective >> CAP_SYS_RAWIO & 1) points /= 4;
    int adj = p->signal->oom_adj;
    if (adj) {
        if (adj > 0) points = points ? points << adj : 1;
        else points >>= -adj;
    }
    return points;
}

// A victim that has SIGKILL pending and has not exited yet is still dying.
bool dying(const task_struct* t) { return !t->exited && (__atomic_load_n(&t->sigpending, __ATOMIC_RELAXED) >> (SIGKILL_K - 1) & 1); }

enum class Pick { none, chosen, wait };

Pick select_bad_process(task_struct** victim, unsigned long* points) {
    *victim = nullptr;
    *points = 0;
    for (auto& [pid, p] : task_table()) {
        if (!is_leader(p) || p->exited || p->kthread) continue;
        if (!task_mm(p)) continue;
        if (dying(p)) return Pick::wait;
        if (p->signal->oom_adj == OOM_DISABLE) continue;
        unsigned long s = badness(p);
        if (!*victim || s > *points) {
            *victim = p;
            *points = s;
        }
    }
    return *victim ? Pick::chosen : Pick::none;
}

// What the victim's print shows, under its task lock (then released).
bool oom_kill_task(task_struct* p) {
    bool has_mm = false;
    mm_counters c;
    {
        std::lock_guard<task_lock_word> g(p->alloc_lock);
        has_mm = p->mm != nullptr;
        c = get_mm_counters(p->mm.get());
        if (has_mm)
            printk(KERN_ERR "Killed process %d (%s) vsz:%lukB, anon-rss:%lukB, file-rss:%lukB\n", p->pid,
                   p->comm.c_str(), c.total_vm * 4, c.anon_rss * 4, c.file_rss * 4);
    }
    if (!has_mm || p->signal->oom_adj == OOM_DISABLE) return false;
    oom_stats_record(p);
    return true;
}

task_struct* oom_kill_process(task_struct* p, unsigned long points, const char* message) {
    printk(KERN_ERR "%s: Kill process %d (%s) score %lu or sacrifice child\n", message, p->pid, task_comm(p).c_str(),
           points);
    // A child with its own address space goes first, if one will die.
    for (auto& [pid, c] : task_table()) {
        if (c->ppid != p->tgid || c == p || !is_leader(c) || c->exited) continue;
        const mm_struct* cm = task_mm(c);
        if (!cm || cm == task_mm(p)) continue;
        if (oom_kill_task(c)) return c;
    }
    return oom_kill_task(p) ? p : nullptr;
}

}  // namespace

mm_counters get_mm_counters(const mm_struct* mm) {
    mm_counters c;
    if (!mm) return c;
    c.total_vm = mm->total_vm.load(std::memory_order_relaxed);
    c.anon_rss = mm->anon_rss.load(std::memory_order_relaxed);
    c.file_rss = mm->file_rss.load(std::memory_order_relaxed);
    return c;
}

void for_each_thread_oom_locked(const std::function<bool(task_struct*)>& fn) {
    task_struct* init = find_task_by_pid(1);
    if (init && !fn(init)) return;
    for (auto& [pid, p] : task_table()) {
        if (!is_leader(p) || p == init) continue;
        for (task_struct* t : p->signal->threads)
            if (!fn(t)) return;
    }
}

bool out_of_memory(gfp_t gfp, int order, const mm_struct* faulting) {
    std::vector<task_struct*> threads;
    bool now = false;
    {
        std::lock_guard<std::mutex> g(task_table_lock());
        task_struct* p = nullptr;
        unsigned long points = 0;
        if (select_bad_process(&p, &points) != Pick::chosen) return false;
        task_struct* victim = oom_kill_process(p, points, "Out of memory");
        if (!victim) return false;
        threads = victim->signal->threads;
        // The process the allocation is for cannot be torn down under it:
        // it dies on its way back to user space.
        now = task_mm(victim) != faulting && victim->tgid != current_task()->tgid;
        for (task_struct* t : threads) {
            t->fatal_signal = SIGKILL_K;
            send_sig(SIGKILL_K, t);
        }
    }
    if (now)
        for (task_struct* t : threads) force_sig_fatal(SIGKILL_K, t);
    (void)gfp;
    (void)order;
    return now;
}
