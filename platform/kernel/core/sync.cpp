// Execution contexts, spinlocks, mutexes, the big kernel lock, might_sleep
// and the lock-order checker.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "core_internal.h"
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"

namespace {

// MSR[EE]: what arch_local_irq_save hands back when interrupts were on.
constexpr unsigned long MSR_EE = 0x8000;

// Each thread has its own copy, so nothing here needs a lock. The counters nest: a state ends when
// its count is back at zero. irqs_off is a plain flag, so nested sections must carry the earlier
// value themselves.
struct Context {
    int id;
    int cpu = 0;
    int hardirq = 0;
    int softirq = 0;       // serving softirqs (timers)
    int bh_off = 0;        // local_bh_disable depth
    int preempt = 0;       // spinlocks held, preempt_disable
    bool irqs_off = false;
    int bkl_depth = 0;
    std::vector<std::pair<const char*, bool>> saved_irq;   // hardirq entries: irqs_off before
    // Holds checked classes only (see checked_class). A class can appear twice when two locks of
    // it are held.
    std::vector<std::string> held;                          // lock classes, in order taken
};

// Ids start at 1, so none equals the -1 that marks a spinlock or mutex as unowned.
std::atomic<int> next_context_id{1};
thread_local Context ctx{next_context_id++};

std::mutex& bkl() {
    static std::mutex m;
    return m;
}

// Irqs came back on (and softirqs may run): deliver what waited.
void irqs_back_on() {
    // Inside a hardirq, turning irqs on clears the flag but delivers nothing yet.
    if (ctx.irqs_off || ctx.hardirq) return;
    core_irq_replay();
    if (core_softirq_allowed()) core_run_due_timers();
}

// ---- Lock-order checker ------------------------------------------------------------
struct Lockdep {
    std::mutex m;
    std::map<std::string, std::set<std::string>> after;   // class -> classes taken inside it
    std::set<std::pair<std::string, std::string>> reported;
    int reports = 0;
};
Lockdep& LD() {
    static Lockdep d;
    return d;
}

// Locks with no name, or called plainly "spinlock" or "mutex", are left out. Unrelated locks would
// otherwise count as one class and give false inversions.
bool checked_class(const char* name) {
    return name && std::string(name) != "spinlock" && std::string(name) != "mutex";
}

// Depth-first search along the learned order; seen stops a class from being walked twice. The
// caller holds d.m.
bool reaches(Lockdep& d, const std::string& from, const std::string& to, std::set<std::string>& seen) {
    if (from == to) return true;
    if (!seen.insert(from).second) return false;
    auto it = d.after.find(from);
    if (it == d.after.end()) return false;
    for (const std::string& n : it->second)
        if (reaches(d, n, to, seen)) return true;
    return false;
}

// Example: taking B while holding A records A -> B. Taking A later while holding B finds that path
// from A to B, so the pair (B, A) is reported once and B -> A is not recorded. The blocking paths
// of spin_lock and mutex_take call this before they wait, so the report is out even if the wait
// never ends.
void lock_acquire(const char* name, bool trylock) {
    if (!checked_class(name)) return;
    std::string cls = name;
    std::vector<std::pair<std::string, std::string>> inversions;
    // A trylock cannot wait, so it teaches no order. It still joins the held list, and locks taken
    // inside it are ordered after it.
    if (!trylock) {
        Lockdep& d = LD();
        std::lock_guard<std::mutex> g(d.m);
        for (const std::string& h : ctx.held) {
            if (h == cls) continue;   // two locks of one class: not ordered by class
            if (d.after[h].count(cls)) continue;
            std::set<std::string> seen;
            if (reaches(d, cls, h, seen)) {
                if (d.reported.insert({h, cls}).second) {
                    d.reports++;
                    inversions.push_back({h, cls});
                }
                continue;   // keep the learned order acyclic
            }
            d.after[h].insert(cls);
        }
    }
    ctx.held.push_back(cls);
    // The checker's mutex was released at the end of the block above. Printing under it would
    // deadlock if printk took a checked lock.
    for (auto& [held, want] : inversions) {
        printk(KERN_WARNING "\n");
        printk(KERN_WARNING "=======================================================\n");
        printk(KERN_WARNING "[ INFO: possible circular locking dependency detected ]\n");
        printk(KERN_WARNING "-------------------------------------------------------\n");
        printk(KERN_WARNING "%s is trying to acquire lock:\n", current_task()->comm.c_str());
        printk(KERN_WARNING " (%s)\n", want.c_str());
        printk(KERN_WARNING "but task is already holding lock:\n");
        printk(KERN_WARNING " (%s)\n", held.c_str());
        printk(KERN_WARNING "which lock already depends on the new lock.\n");
    }
}

void lock_release(const char* name) {
    if (!checked_class(name)) return;
    // Searches from the newest entry, as locks may be released in another order than taken. For
    // {A, B, A}, releasing A erases the last entry; next(it).base() turns the reverse iterator
    // into a forward one at the same element.
    auto it = std::find(ctx.held.rbegin(), ctx.held.rend(), std::string(name));
    if (it != ctx.held.rend()) ctx.held.erase(std::next(it).base());
}

void lockdep_boot() {
    Lockdep& d = LD();
    std::lock_guard<std::mutex> g(d.m);
    d.after.clear();
    d.reported.clear();
    d.reports = 0;
}

}  // namespace

kernel_reset_hook(lockdep_boot);

int core_context_id() { return ctx.id; }
// The preempt count is not looked at here; spin_unlock tests it separately.
bool core_softirq_allowed() { return !ctx.hardirq && !ctx.softirq && !ctx.bh_off && !ctx.irqs_off; }
void core_softirq_enter() { ctx.softirq++; }
void core_softirq_exit() { ctx.softirq--; }
void core_hardirq_enter() {
    // Nested entries need the old flag: after false and then true are pushed, the inner exit
    // leaves irqs off and the outer one turns them on.
    ctx.saved_irq.push_back({nullptr, ctx.irqs_off});
    ctx.irqs_off = true;
    ctx.hardirq++;
}
void core_hardirq_exit() {
    ctx.hardirq--;
    ctx.irqs_off = ctx.saved_irq.back().second;
    ctx.saved_irq.pop_back();
}

// The lock is taken once however deep the nesting, so a depth of 3 needs one unlock. The returned
// 3 must go back to core_bkl_reacquire to restore the nesting.
int core_bkl_release() {
    int depth = ctx.bkl_depth;
    if (depth) {
        ctx.bkl_depth = 0;
        bkl().unlock();
    }
    return depth;
}

void core_bkl_reacquire(int depth) {
    if (!depth) return;
    bkl().lock();
    ctx.bkl_depth = depth;
}

// ---- Contexts ---------------------------------------------------------------------------
bool in_irq() { return ctx.hardirq > 0; }
bool in_softirq() { return ctx.softirq > 0 || ctx.bh_off > 0; }
bool in_interrupt() { return in_irq() || in_softirq(); }
bool in_atomic() { return in_interrupt() || ctx.preempt > 0; }
bool irqs_disabled() { return ctx.irqs_off; }

void local_irq_disable() { ctx.irqs_off = true; }
void local_irq_enable() {
    ctx.irqs_off = false;
    irqs_back_on();
}
unsigned long arch_local_irq_save() {
    // An outer save returns 0x8000 and a nested one 0. The inner restore therefore keeps irqs off,
    // and only the outer one turns them on.
    unsigned long flags = ctx.irqs_off ? 0 : MSR_EE;
    ctx.irqs_off = true;
    return flags;
}
void arch_local_irq_restore(unsigned long flags) {
    bool was_off = ctx.irqs_off;
    ctx.irqs_off = !(flags & MSR_EE);
    if (was_off && !ctx.irqs_off) irqs_back_on();
}
void preempt_disable() { ctx.preempt++; }
void preempt_enable() { ctx.preempt--; }
void irq_enter() { ctx.hardirq++; }
void irq_exit() {
    // The count must drop first, or core_softirq_allowed would still see the hardirq and the due
    // timers would not run.
    ctx.hardirq--;
    if (core_softirq_allowed()) core_run_due_timers();
}
void local_bh_disable() { ctx.bh_off++; }
void local_bh_enable() {
    ctx.bh_off--;
    if (core_softirq_allowed()) core_run_due_timers();
}

void __might_sleep(const char* file, int line) {
    if (!in_atomic() && !irqs_disabled()) return;
    printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%d\n", file, line);
    printk(KERN_ERR "in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n", in_atomic() ? 1 : 0,
           irqs_disabled() ? 1 : 0, current_task()->pid, current_task()->comm.c_str());
    bug_count_add();
}

int lockdep_reports() {
    Lockdep& d = LD();
    std::lock_guard<std::mutex> g(d.m);
    return d.reports;
}
void lockdep_reset() { lockdep_boot(); }
std::vector<std::string> lockdep_held() { return ctx.held; }

// ---- Spinlocks ----------------------------------------------------------------------------
void spin_lock_init_named(spinlock_t* l, const char* name) {
    l->name = name;
    l->owner_cpu = -1;
}

void spin_lock(spinlock_t* l) {
    ctx.preempt++;
    // A thread stores only its own id, so a match means this thread already holds the lock, and
    // waiting on it would never end.
    if (l->owner_cpu == ctx.id) {
        printk(KERN_EMERG "BUG: spinlock recursion on CPU#%d, %s\n", ctx.cpu, l->name);
        BUG();
    }
    lock_acquire(l->name, false);
    l->m.lock();
    l->owner_cpu = ctx.id;
}

void spin_unlock(spinlock_t* l) {
    if (l->owner_cpu != ctx.id) {
        printk(KERN_EMERG "BUG: spinlock wrong owner on CPU#%d, %s\n", ctx.cpu, l->name);
        BUG();
    }
    // Cleared while the mutex is still held. After the unlock another thread may have stored its
    // id, which a late -1 would wipe out.
    l->owner_cpu = -1;
    l->m.unlock();
    lock_release(l->name);
    ctx.preempt--;
    // Timers that came due under the lock run when the last spinlock goes. If irqs are still off,
    // they wait until irqs come back on.
    if (!ctx.preempt && core_softirq_allowed() && core_timers_due()) core_run_due_timers();
}

bool spin_trylock(spinlock_t* l) {
    ctx.preempt++;
    // The owner test comes first because try_lock on a std::mutex the thread already holds is
    // undefined.
    if (l->owner_cpu != ctx.id && l->m.try_lock()) {
        l->owner_cpu = ctx.id;
        lock_acquire(l->name, true);
        return true;
    }
    ctx.preempt--;
    return false;
}

bool spin_is_locked(spinlock_t* l) { return l->owner_cpu != -1; }

unsigned long _spin_lock_irqsave(spinlock_t* l) {
    unsigned long flags = arch_local_irq_save();
    spin_lock(l);
    return flags;
}
void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
    // The lock goes before irqs return: a handler replayed on this thread could want the same lock
    // and would hit the recursion check.
    spin_unlock(l);
    arch_local_irq_restore(flags);
}
void spin_lock_irq(spinlock_t* l) {
    local_irq_disable();
    spin_lock(l);
}
void spin_unlock_irq(spinlock_t* l) {
    spin_unlock(l);
    local_irq_enable();
}
void spin_lock_bh(spinlock_t* l) {
    local_bh_disable();
    spin_lock(l);
}
void spin_unlock_bh(spinlock_t* l) {
    spin_unlock(l);
    local_bh_enable();
}

// ---- Mutexes ------------------------------------------------------------------------------
void mutex_init_named(struct mutex* m, const char* name) {
    m->name = name;
    m->owner = -1;
}

namespace {
void mutex_take(struct mutex* m) {
    if (m->owner == ctx.id) {
        printk(KERN_WARNING "=============================================\n");
        printk(KERN_WARNING "[ INFO: possible recursive locking detected ]\n");
        printk(KERN_WARNING "%s is trying to acquire lock (%s) that it already holds\n",
               current_task()->comm.c_str(), m->name);
        BUG();
    }
    lock_acquire(m->name, false);
    // Trying first keeps the big kernel lock when there is no contention. On a real wait it is
    // dropped, since the mutex's holder may need it to get as far as unlocking.
    if (!m->m.try_lock()) {
        // Blocking: schedule drops the big kernel lock while we wait.
        int depth = core_bkl_release();
        m->m.lock();
        core_bkl_reacquire(depth);
    }
    m->owner = ctx.id;
}
}  // namespace

void mutex_lock(struct mutex* m) {
    might_sleep();
    mutex_take(m);
}

int mutex_lock_interruptible(struct mutex* m) {
    might_sleep();
    // An uncontended mutex is taken even with a signal pending; -EINTR is for the contended case
    // only.
    if (m->owner != ctx.id && m->m.try_lock()) {
        lock_acquire(m->name, false);
        m->owner = ctx.id;
        return 0;
    }
    // Contended: a pending signal ends the wait before it starts.
    if (signal_pending(current_task())) return -EINTR;
    mutex_take(m);
    return 0;
}

bool mutex_trylock(struct mutex* m) {
    if (m->owner == ctx.id || !m->m.try_lock()) return false;
    lock_acquire(m->name, true);
    m->owner = ctx.id;
    return true;
}

void mutex_unlock(struct mutex* m) {
    if (m->owner != ctx.id) {
        printk(KERN_EMERG "BUG: mutex %s unlocked by a task that does not hold it\n", m->name);
        BUG();
    }
    m->owner = -1;
    m->m.unlock();
    lock_release(m->name);
}

bool mutex_is_locked(struct mutex* m) { return m->owner != -1; }

// ---- The big kernel lock ------------------------------------------------------------------
// Recursive per thread; not atomic context (sleeping under it is allowed
// and releases it for the sleep).
void lock_kernel() {
    // Only the outermost call takes the lock; inner calls just count.
    if (ctx.bkl_depth++ == 0) bkl().lock();
}

void unlock_kernel() {
    if (ctx.bkl_depth <= 0) {
        printk(KERN_EMERG "BUG: unlock_kernel without the big kernel lock\n");
        BUG();
    }
    if (--ctx.bkl_depth == 0) bkl().unlock();
}

bool kernel_locked() { return ctx.bkl_depth > 0; }

// ---- CPUs ------------------------------------------------------------------------------------
int smp_processor_id() { return ctx.cpu; }
// The cpu number is only a label here. Lock ownership goes by ctx.id, so two threads set to the
// same cpu still exclude each other.
void set_current_cpu(int cpu) { ctx.cpu = cpu; }
