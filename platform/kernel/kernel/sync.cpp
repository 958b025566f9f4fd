// Execution contexts, spinlocks, mutexes, the big kernel lock, might_sleep
// and the lock-order checker.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <type_traits>
#include <vector>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "kernel/core_internal.h"
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/softirq.h"
#include "kern/sync.h"
#include "kern/task.h"

namespace {

// MSR[EE]: what arch_local_irq_save hands back when interrupts were on.
constexpr unsigned long MSR_EE = 0x8000;

std::atomic<int> next_context_id{1};

// Plain data only, so the per-thread context needs no constructor or
// destructor: it stays usable while static destructors run at exit (after
// the main thread's thread_local objects are gone), and the kernel library
// being linked at start-up (never loaded later), the initial-exec model
// keeps every access a single TLS-relative load.
struct Context {
    int id_ = 0;
    int cpu = 0;
    int hardirq = 0;
    int softirq = 0;       // serving softirqs (timers)
    int bh_off = 0;        // local_bh_disable depth
    unsigned softirq_pending = 0;   // raised, not yet run (softirq.h)
    int preempt = 0;       // spinlocks held, preempt_disable
    bool irqs_off = false;
    int bkl_depth = 0;
    static constexpr int max_depth = 128;
    int nsaved = 0;
    bool saved_irq[max_depth] = {};     // hardirq entries: irqs_off before
    int nheld = 0;
    int held[max_depth] = {};           // lock class ids, in order taken
    // Lock-order checker caches (see lock_acquire).
    struct NameHit { const char* p = nullptr; int id = 0; };
    NameHit names[64] = {};             // lock name pointer -> class id (-1: unchecked)
    static constexpr int known_slots = 1024;
    u64 known[known_slots] = {};        // settled (held, taken) class pairs; 0 = free
    int nknown = 0;
    u64 known_gen = 0;

    int id() {
        if (!id_) id_ = next_context_id++;
        return id_;
    }
    bool is_known(u64 key) const {
        for (u32 i = u32(key * 0x9E3779B97F4A7C15ull >> 54);; i = (i + 1) % known_slots) {
            if (known[i] == key) return true;
            if (!known[i]) return false;
        }
    }
    void add_known(u64 key) {
        if (nknown >= known_slots * 3 / 4) forget_known();   // only a cache
        u32 i = u32(key * 0x9E3779B97F4A7C15ull >> 54);
        while (known[i] && known[i] != key) i = (i + 1) % known_slots;
        if (!known[i]) nknown++;
        known[i] = key;
    }
    void forget_known() {
        std::memset(known, 0, sizeof known);
        nknown = 0;
    }
};
static_assert(std::is_trivially_destructible_v<Context>);

constinit thread_local Context ctx __attribute__((tls_model("initial-exec")));

std::mutex& bkl() {
    static std::mutex m;
    return m;
}

// The exported entry points below call these, not each other: within the
// kernel library a call to an exported function goes through its PLT.
inline bool softirq_ok() { return !ctx.hardirq && !ctx.softirq && !ctx.bh_off && !ctx.irqs_off; }

// Softirqs may run again: run the timers that fell due, if any (one load
// when none did).
void run_pending_softirqs();
inline void softirq_point() {
    if (softirq_ok() && (ctx.softirq_pending | core_timers_maybe_due())) {
        if (ctx.softirq_pending) run_pending_softirqs();
        if (core_timers_maybe_due()) core_run_due_timers();
    }
}

// Irqs came back on (and softirqs may run): deliver what waited.
inline void irqs_back_on() {
    if (ctx.irqs_off || ctx.hardirq) return;
    if (core_irq_deferred) core_irq_replay();
    softirq_point();
}

// ---- Lock-order checker ------------------------------------------------------------
// Classes are interned by name into small ids (never forgotten: a name seen
// once keeps its id across resets, only the learned order is cleared).  The
// order graph lives under one lock; each context also remembers the
// (held, taken) pairs it has already settled (an edge already learned, or an
// inversion already reported: either way a later acquisition does nothing)
// so that the common acquisition takes no shared lock at all.  A reset moves
// the generation and so drops every context's memory.
constexpr int max_classes = 8192;

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct lockdep_state {
    std::vector<std::set<int>> after;           // class -> classes taken inside it
    std::set<std::pair<int, int>> reported;
    int reports = 0;
};
// The classes stay across a reset: a lock keeps its class for the life of
// the process.
struct Lockdep : lockdep_state {
    std::mutex m;
    std::unordered_map<std::string, int> ids;   // class name -> id
    const char* names[max_classes] = {};        // id -> name (owned copies, never freed)
    std::atomic<int> nclasses{0};
};
Lockdep& LD() {
    static Lockdep d;
    return d;
}

// The class id of a lock name, -1 for the unchecked default names.
int class_of(const char* name) {
    if (!name) return -1;
    Lockdep& d = LD();
    Context::NameHit& hit = ctx.names[(reinterpret_cast<uintptr_t>(name) >> 3) % std::size(ctx.names)];
    // A module's name can be unloaded and its address reused for another
    // string: the text is compared, not only the pointer.
    if (hit.p == name) {
        if (hit.id < 0) {
            if (!std::strcmp(name, "spinlock") || !std::strcmp(name, "mutex")) return -1;
        } else if (!std::strcmp(name, d.names[hit.id])) {
            return hit.id;
        }
    }
    int id = -1;
    if (std::strcmp(name, "spinlock") && std::strcmp(name, "mutex")) {
        std::lock_guard<std::mutex> g(d.m);
        auto [it, fresh] = d.ids.try_emplace(name, d.nclasses.load());
        if (fresh) {
            if (it->second >= max_classes) {
                printk(KERN_EMERG "BUG: too many lock classes (%s)\n", name);
                BUG();
            }
            d.names[it->second] = it->first.c_str();
            d.nclasses.store(it->second + 1);
        }
        id = it->second;
    }
    hit.p = name;
    hit.id = id;
    return id;
}

bool reaches(Lockdep& d, int from, int to, std::vector<char>& seen) {
    if (from == to) return true;
    if (seen[size_t(from)]) return false;
    seen[size_t(from)] = 1;
    if (size_t(from) >= d.after.size()) return false;
    for (int n : d.after[size_t(from)])
        if (reaches(d, n, to, seen)) return true;
    return false;
}

u64 pair_key(int held, int cls) { return u64(u32(held)) << 32 | u32(cls); }

// The learned order's generation, moved by every reset: a context's settled
// pairs are of one generation.
constinit std::atomic<u64> order_gen{1};

// The checker's generation, moved by every reset: a lock's cached class is
// looked up again after one.
constinit std::atomic<u32> class_gen{1};

// The class of a lock, from its cache while that is of this generation and
// of the name the lock carries now; interned by the name's text otherwise.
[[gnu::noinline]] int class_intern(lock_class_cache& c, const char* name) {
    int cls = class_of(name);
    c.name.store(name, std::memory_order_relaxed);
    c.key.store(u64(class_gen.load(std::memory_order_relaxed)) << 32 | u32(cls + 1), std::memory_order_relaxed);
    return cls;
}

inline int class_cached(lock_class_cache& c, const char* name) {
    u64 key = c.key.load(std::memory_order_relaxed);
    if (key && c.name.load(std::memory_order_relaxed) == name &&
        u32(key >> 32) == class_gen.load(std::memory_order_relaxed))
        return int(u32(key)) - 1;
    return class_intern(c, name);
}

void cache_clear(lock_class_cache& c) {
    c.key.store(0, std::memory_order_relaxed);
    c.name.store(nullptr, std::memory_order_relaxed);
}

[[gnu::noinline]] void lock_acquire(int cls, const char* name, bool trylock) {
    if (cls < 0) return;
    std::vector<std::pair<int, int>> inversions;
    if (!trylock && ctx.nheld) {
        Lockdep& d = LD();
        u64 gen = order_gen.load(std::memory_order_acquire);
        if (ctx.known_gen != gen) {
            ctx.forget_known();
            ctx.known_gen = gen;
        }
        bool settled = true;
        for (int i = 0; i < ctx.nheld && settled; i++)
            settled = ctx.held[i] == cls || ctx.is_known(pair_key(ctx.held[i], cls));
        if (!settled) {
            std::lock_guard<std::mutex> g(d.m);
            if (d.after.size() < size_t(d.nclasses.load())) d.after.resize(size_t(d.nclasses.load()));
            for (int i = 0; i < ctx.nheld; i++) {
                int h = ctx.held[i];
                if (h == cls) continue;   // two locks of one class: not ordered by class
                if (d.after[size_t(h)].count(cls)) {
                    ctx.add_known(pair_key(h, cls));
                    continue;
                }
                std::vector<char> seen(d.after.size(), 0);
                if (reaches(d, cls, h, seen)) {
                    if (d.reported.insert({h, cls}).second) {
                        d.reports++;
                        inversions.push_back({h, cls});
                    }
                    ctx.add_known(pair_key(h, cls));
                    continue;   // keep the learned order acyclic
                }
                d.after[size_t(h)].insert(cls);
                ctx.add_known(pair_key(h, cls));
            }
            // Settled under this generation only if no reset came in between.
            if (order_gen.load() != gen) ctx.forget_known();
        }
    }
    if (ctx.nheld == Context::max_depth) {
        printk(KERN_EMERG "BUG: more than %d locks held (%s)\n", Context::max_depth, name);
        BUG();
    }
    ctx.held[ctx.nheld++] = cls;
    for (auto& [held, want] : inversions) {
        Lockdep& d = LD();
        printk(KERN_WARNING "\n");
        printk(KERN_WARNING "=======================================================\n");
        printk(KERN_WARNING "[ INFO: possible circular locking dependency detected ]\n");
        printk(KERN_WARNING "-------------------------------------------------------\n");
        printk(KERN_WARNING "%s is trying to acquire lock:\n", current_task()->comm.c_str());
        printk(KERN_WARNING " (%s)\n", d.names[want]);
        printk(KERN_WARNING "but task is already holding lock:\n");
        printk(KERN_WARNING " (%s)\n", d.names[held]);
        printk(KERN_WARNING "which lock already depends on the new lock.\n");
    }
}

void drop_held(int i) {
    std::memmove(ctx.held + i, ctx.held + i + 1, sizeof(int) * size_t(ctx.nheld - i - 1));
    ctx.nheld--;
}

[[gnu::noinline]] void lock_release(int cls) {
    if (cls < 0) return;
    for (int i = ctx.nheld - 1; i >= 0; i--) {
        if (ctx.held[i] != cls) continue;
        if (i == ctx.nheld - 1)
            ctx.nheld--;
        else
            drop_held(i);
        return;
    }
}

// The common acquisition, inline: nothing held, or every (held, taken) pair
// already settled in this generation; anything else goes to lock_acquire.
inline void acquire_checked(int cls, const char* name) {
    if (cls < 0) return;
    int n = ctx.nheld;
    if (n && n < Context::max_depth && ctx.known_gen == order_gen.load(std::memory_order_acquire)) {
        bool settled = true;
        for (int i = 0; i < n && settled; i++)
            settled = ctx.held[i] == cls || ctx.is_known(pair_key(ctx.held[i], cls));
        if (settled) {
            ctx.held[ctx.nheld++] = cls;
            return;
        }
    } else if (!n) {
        ctx.held[0] = cls;
        ctx.nheld = 1;
        return;
    }
    lock_acquire(cls, name, false);
}

// The common release: the lock taken last.
inline void release_checked(int cls) {
    if (cls < 0) return;
    if (ctx.nheld && ctx.held[ctx.nheld - 1] == cls) {
        ctx.nheld--;
        return;
    }
    lock_release(cls);
}

void lockdep_boot() {
    Lockdep& d = LD();
    std::lock_guard<std::mutex> g(d.m);
    static_cast<lockdep_state&>(d) = {};
    order_gen.fetch_add(1);
    class_gen.fetch_add(1);
}

}  // namespace

kernel_reset_hook(lockdep_boot);

int core_context_id() { return ctx.id(); }

// ---- Soft interrupts (softirq.h) ---------------------------------------------------------
namespace {
std::atomic<void (*)()> softirq_vec[NR_SOFTIRQS];
std::atomic<unsigned long> softirq_count{0};
// A raise while they run is served by the same call, as __do_softirq
// restarts while something is pending.
void run_pending_softirqs() {
    ctx.softirq++;
    while (unsigned pending = ctx.softirq_pending) {
        ctx.softirq_pending = 0;
        for (int nr = 0; nr < NR_SOFTIRQS; nr++) {
            if (!(pending & (1u << nr))) continue;
            if (auto fn = softirq_vec[nr].load(std::memory_order_acquire)) fn();
            softirq_count.fetch_add(1, std::memory_order_relaxed);
        }
    }
    ctx.softirq--;
}
}  // namespace

void open_softirq(int nr, void (*action)()) { softirq_vec[nr].store(action, std::memory_order_release); }
void raise_softirq(int nr) { ctx.softirq_pending |= 1u << nr; }
void do_softirq() { softirq_point(); }
unsigned long softirqs_run() { return softirq_count.load(std::memory_order_relaxed); }
bool core_softirq_allowed() { return softirq_ok(); }
void core_softirq_enter() { ctx.softirq++; }
void core_softirq_exit() { ctx.softirq--; }
void core_hardirq_enter() {
    if (ctx.nsaved == Context::max_depth) {
        printk(KERN_EMERG "BUG: hard interrupts nested more than %d deep\n", Context::max_depth);
        BUG();
    }
    ctx.saved_irq[ctx.nsaved++] = ctx.irqs_off;
    ctx.irqs_off = true;
    ctx.hardirq++;
}
void core_hardirq_exit() {
    ctx.hardirq--;
    ctx.irqs_off = ctx.saved_irq[--ctx.nsaved];
    if (!ctx.hardirq && core_wakes_deferred) core_wake_flush();
}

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

namespace {
inline void irq_enable() {
    ctx.irqs_off = false;
    irqs_back_on();
}
inline unsigned long irq_save() {
    unsigned long flags = ctx.irqs_off ? 0 : MSR_EE;
    ctx.irqs_off = true;
    return flags;
}
inline void irq_restore(unsigned long flags) {
    bool was_off = ctx.irqs_off;
    ctx.irqs_off = !(flags & MSR_EE);
    if (was_off && !ctx.irqs_off) irqs_back_on();
}
inline void bh_enable() {
    ctx.bh_off--;
    softirq_point();
}
}  // namespace

void local_irq_disable() { ctx.irqs_off = true; }
void local_irq_enable() { irq_enable(); }
unsigned long arch_local_irq_save() { return irq_save(); }
void arch_local_irq_restore(unsigned long flags) { irq_restore(flags); }
void preempt_disable() { ctx.preempt++; }
void preempt_enable() { ctx.preempt--; }
void irq_enter() { ctx.hardirq++; }
void irq_exit() {
    ctx.hardirq--;
    if (!ctx.hardirq && core_wakes_deferred) core_wake_flush();
    softirq_point();
}
void local_bh_disable() { ctx.bh_off++; }
void local_bh_enable() { bh_enable(); }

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
std::vector<std::string> lockdep_held() {
    std::vector<std::string> out;
    for (int i = 0; i < ctx.nheld; i++) out.push_back(LD().names[ctx.held[i]]);
    return out;
}

// ---- Spinlocks ----------------------------------------------------------------------------
namespace {
// A spinlock's holder mostly keeps it for a short, non-sleeping stretch:
// spin on it a little, as the card's CPUs do, before the host thread blocks
// (a futex sleep and wake costs far more than a short critical section; a
// long one, an interrupt walking a whole burst, is better slept through).
// Between tries it only reads the owner, so a waiter does not keep pulling
// the lock's line away from its holder.
bool try_take(spinlock_t* l, int me) {
    int free = -1;
    return l->owner_cpu.compare_exchange_strong(free, me, std::memory_order_acquire, std::memory_order_relaxed);
}

long futex(std::atomic<int>* word, int op, int val) {
    return syscall(SYS_futex, reinterpret_cast<int*>(word), op, val, nullptr, nullptr, 0);
}

// On a host that gives us one CPU the holder cannot run while we spin:
// sleep at once.  Read once, while the library loads, from the affinity the
// process started with (a thread that later keeps itself to one core of
// several still has holders running beside it).
const int host_spin_tries = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1 ? 0 : 256;
}();
int spin_tries() { return host_spin_tries; }

// The process-wide barrier a sleeping spinlock waiter issues, registered
// while the library loads; false where the host lacks it.
long membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

const bool unlock_unfenced = [] {
    long cmds = membarrier(MEMBARRIER_CMD_QUERY);
    return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
           membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}();

// A forked child starts unregistered: it registers on its first need.
void unlockers_fence() {
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
        membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return;
    printk(KERN_EMERG "BUG: process-wide barrier failed\n");
    BUG();
}

[[gnu::noinline]] void take_spinning(spinlock_t* l, int me) {
    if (try_take(l, me)) return;
    for (int i = 0, n = spin_tries(); i < n; i++) {
        if (l->owner_cpu.load(std::memory_order_relaxed) == -1 && try_take(l, me)) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Counted before the owner is read again, and the count made visible
    // to every unlock that could miss it (see give_back); the futex sleeps
    // only while the owner is the one read.
    l->waiters.fetch_add(1);
    if (unlock_unfenced) unlockers_fence();
    for (;;) {
        int owner = l->owner_cpu.load(std::memory_order_relaxed);
        if (owner == -1) {
            if (try_take(l, me)) break;
            continue;
        }
        futex(&l->owner_cpu, FUTEX_WAIT_PRIVATE, owner);
    }
    l->waiters.fetch_sub(1, std::memory_order_relaxed);
}

[[gnu::noinline]] void wake_waiter(spinlock_t* l) { futex(&l->owner_cpu, FUTEX_WAKE_PRIVATE, 1); }

// Release and the waiter check: the release is a plain store and the check
// a plain load, which the CPU may perform before the store is visible.  A
// waiter that counted itself makes that harmless: its process-wide barrier
// (unlockers_fence) runs a full barrier on every thread of the process, so
// any unlock either had its store seen by the waiter's next read of the
// owner or reads the waiter's count after that barrier.  Without the
// barrier call on this host, the release is an exchange (a full barrier of
// its own).
[[gnu::always_inline]] inline void give_back(spinlock_t* l) {
    if (unlock_unfenced) {
        l->owner_cpu.store(-1, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (l->waiters.load(std::memory_order_relaxed)) wake_waiter(l);
        return;
    }
    l->owner_cpu.exchange(-1);
    if (l->waiters.load()) wake_waiter(l);
}
}  // namespace

void spin_lock_init_named(spinlock_t* l, const char* name) {
    l->name = name;
    l->owner_cpu = -1;
    l->waiters = 0;
    cache_clear(l->cls);
}

namespace {
[[gnu::always_inline]] inline void lock_spin(spinlock_t* l) {
    ctx.preempt++;
    if (l->owner_cpu.load(std::memory_order_relaxed) == ctx.id()) {
        printk(KERN_EMERG "BUG: spinlock recursion on CPU#%d, %s\n", ctx.cpu, l->name);
        BUG();
    }
    acquire_checked(class_cached(l->cls, l->name), l->name);
    if (!try_take(l, ctx.id())) take_spinning(l, ctx.id());
}

[[gnu::always_inline]] inline void unlock_spin(spinlock_t* l) {
    if (l->owner_cpu.load(std::memory_order_relaxed) != ctx.id()) {
        printk(KERN_EMERG "BUG: spinlock wrong owner on CPU#%d, %s\n", ctx.cpu, l->name);
        BUG();
    }
    give_back(l);
    release_checked(class_cached(l->cls, l->name));
    ctx.preempt--;
    if (!ctx.preempt) softirq_point();
}

}  // namespace

void spin_lock(spinlock_t* l) { lock_spin(l); }
void spin_unlock(spinlock_t* l) { unlock_spin(l); }

bool spin_trylock(spinlock_t* l) {
    ctx.preempt++;
    if (l->owner_cpu.load(std::memory_order_relaxed) != ctx.id() && try_take(l, ctx.id())) {
        lock_acquire(class_cached(l->cls, l->name), l->name, true);
        return true;
    }
    ctx.preempt--;
    return false;
}

bool spin_is_locked(spinlock_t* l) { return l->owner_cpu != -1; }

unsigned long _spin_lock_irqsave(spinlock_t* l) {
    unsigned long flags = irq_save();
    lock_spin(l);
    return flags;
}
void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
    unlock_spin(l);
    irq_restore(flags);
}
void spin_lock_irq(spinlock_t* l) {
    ctx.irqs_off = true;
    lock_spin(l);
}
void spin_unlock_irq(spinlock_t* l) {
    unlock_spin(l);
    irq_enable();
}
void spin_lock_bh(spinlock_t* l) {
    ctx.bh_off++;
    lock_spin(l);
}
void spin_unlock_bh(spinlock_t* l) {
    unlock_spin(l);
    bh_enable();
}

// ---- Mutexes ------------------------------------------------------------------------------
void mutex_init_named(struct mutex* m, const char* name) {
    m->name = name;
    m->owner = -1;
    cache_clear(m->cls);
}

namespace {
void mutex_take(struct mutex* m) {
    if (m->owner == ctx.id()) {
        printk(KERN_WARNING "=============================================\n");
        printk(KERN_WARNING "[ INFO: possible recursive locking detected ]\n");
        printk(KERN_WARNING "%s is trying to acquire lock (%s) that it already holds\n",
               current_task()->comm.c_str(), m->name);
        BUG();
    }
    lock_acquire(class_cached(m->cls, m->name), m->name, false);
    if (!m->m.try_lock()) {
        // Blocking: schedule drops the big kernel lock while we wait.
        int depth = core_bkl_release();
        m->m.lock();
        core_bkl_reacquire(depth);
    }
    m->owner = ctx.id();
}
}  // namespace

void mutex_lock(struct mutex* m) {
    might_sleep();
    mutex_take(m);
}

int mutex_lock_interruptible(struct mutex* m) {
    might_sleep();
    if (m->owner != ctx.id() && m->m.try_lock()) {
        lock_acquire(class_cached(m->cls, m->name), m->name, false);
        m->owner = ctx.id();
        return 0;
    }
    // Contended: a pending signal ends the wait, before it starts or
    // while it lasts.
    if (signal_pending(current_task())) return -EINTR;
    if (m->owner == ctx.id()) mutex_take(m);   // reports the recursion
    lock_acquire(class_cached(m->cls, m->name), m->name, false);
    int depth = core_bkl_release();
    while (!m->m.try_lock()) {
        if (signal_pending(current_task())) {
            core_bkl_reacquire(depth);
            lock_release(class_cached(m->cls, m->name));
            return -EINTR;
        }
        usleep(50);
    }
    core_bkl_reacquire(depth);
    m->owner = ctx.id();
    return 0;
}

bool mutex_trylock(struct mutex* m) {
    if (m->owner == ctx.id() || !m->m.try_lock()) return false;
    lock_acquire(class_cached(m->cls, m->name), m->name, true);
    m->owner = ctx.id();
    return true;
}

void mutex_unlock(struct mutex* m) {
    if (m->owner != ctx.id()) {
        printk(KERN_EMERG "BUG: mutex %s unlocked by a task that does not hold it\n", m->name);
        BUG();
    }
    m->owner = -1;
    m->m.unlock();
    lock_release(class_cached(m->cls, m->name));
}

bool mutex_is_locked(struct mutex* m) { return m->owner != -1; }

// ---- Registry locks -----------------------------------------------------------------------
void registry_lock::lock() {
    if (owner_.load(std::memory_order_relaxed) == ctx.id()) {
        m_.lock();
        depth_++;
        return;
    }
    lock_acquire(class_cached(cls_, name_), name_, false);
    m_.lock();
    owner_.store(ctx.id(), std::memory_order_relaxed);
    depth_ = 1;
}

bool registry_lock::try_lock() {
    if (!m_.try_lock()) return false;
    if (depth_++ == 0) {
        owner_.store(ctx.id(), std::memory_order_relaxed);
        lock_acquire(class_cached(cls_, name_), name_, true);
    }
    return true;
}

void registry_lock::unlock() {
    if (--depth_ == 0) {
        owner_.store(-1, std::memory_order_relaxed);
        m_.unlock();
        lock_release(class_cached(cls_, name_));
        return;
    }
    m_.unlock();
}

// ---- The big kernel lock ------------------------------------------------------------------
// Recursive per thread; not atomic context (sleeping under it is allowed
// and releases it for the sleep).
void lock_kernel() {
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
void set_current_cpu(int cpu) { ctx.cpu = cpu; }
