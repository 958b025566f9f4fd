// Execution contexts and locks.  Every host thread is a CPU context of the
// card: it knows whether it runs in process, soft-interrupt or
// hard-interrupt context and whether its interrupts are off.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include "kern/types.h"

// ---- Contexts ------------------------------------------------------------
bool in_irq();
bool in_softirq();
bool in_interrupt();       // either of the two
bool in_atomic();          // interrupt context, a spinlock held, or preemption off
bool irqs_disabled();
void local_irq_disable();
void local_irq_enable();    // delivers interrupts that arrived while off
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
void preempt_disable();
void preempt_enable();
// Entered by the interrupt and softirq machinery; tests may use them to run
// code "as if" in that context.
void irq_enter();
void irq_exit();
void local_bh_disable();
void local_bh_enable();

// Reports "BUG: sleeping function called from invalid context at FILE:LINE"
// (counted by bug_count()) when the caller may not sleep.
void __might_sleep(const char* file, int line);
#define might_sleep() __might_sleep(__FILE__, __LINE__)

// ---- Lock-order checker ------------------------------------------------------
// Each lock belongs to a class named where it is defined (DEFINE_SPINLOCK,
// spin_lock_init, mutex_init: the name given there).  Locks left with the
// default names "spinlock" and "mutex" are not checked.  The checker
// learns which classes nest inside which and prints
// "possible circular locking dependency" the first time an inversion
// happens (counted by lockdep_reports()).
struct lock_class_key { const char* name; };
// What a lock caches of its class: the name it was interned by and the
// checker's generation with the id (interned by the name's text, so a name
// unloaded with its module and its address reused is interned anew: the
// lock is initialised again with it, which clears the cache).
struct lock_class_cache {
    std::atomic<const char*> name{nullptr};
    std::atomic<u64> key{0};   // generation << 32 | (class id + 1); 0: none
};
int lockdep_reports();
void lockdep_reset();
// Checked lock classes the calling context holds now, in the order taken.
std::vector<std::string> lockdep_held();

// ---- Spinlocks -----------------------------------------------------------
// The lock word is owner_cpu itself (-1 free, else the holder's context
// id), taken by compare-and-swap; a waiter that spun long enough sleeps on
// it (counted in waiters, beside the word: an unlock reads both).  `m` is
// not used by the spinlock functions.
struct spinlock_t {
    std::mutex m;
    const char* name = "spinlock";
    std::atomic<int> owner_cpu{-1};
    std::atomic<int> waiters{0};
    lock_class_cache cls;
    spinlock_t() = default;
    explicit spinlock_t(const char* n) : name(n) {}
};
#define DEFINE_SPINLOCK(x) spinlock_t x(#x)
void spin_lock_init_named(spinlock_t* l, const char* name);
#define spin_lock_init(l) spin_lock_init_named((l), #l)
void spin_lock(spinlock_t* l);
void spin_unlock(spinlock_t* l);
bool spin_trylock(spinlock_t* l);
bool spin_is_locked(spinlock_t* l);
unsigned long _spin_lock_irqsave(spinlock_t* l);
void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags);
#define spin_lock_irqsave(l, flags) ((flags) = _spin_lock_irqsave(l))
void spin_lock_irq(spinlock_t* l);
void spin_unlock_irq(spinlock_t* l);
void spin_lock_bh(spinlock_t* l);
void spin_unlock_bh(spinlock_t* l);

// Scope guards.
// Local interrupts off for a scope (restored on the way out, also when a
// machine stop unwinds through it).
class LocalIrqSave {
public:
    LocalIrqSave() { local_irq_save(flags_); }
    ~LocalIrqSave() { local_irq_restore(flags_); }
    LocalIrqSave(const LocalIrqSave&) = delete;
    LocalIrqSave& operator=(const LocalIrqSave&) = delete;
private:
    unsigned long flags_ = 0;
};
class SpinLockIrqSave {
public:
    explicit SpinLockIrqSave(spinlock_t& l) : l_(l) { spin_lock_irqsave(&l_, flags_); }
    ~SpinLockIrqSave() { spin_unlock_irqrestore(&l_, flags_); }
    SpinLockIrqSave(const SpinLockIrqSave&) = delete;
    SpinLockIrqSave& operator=(const SpinLockIrqSave&) = delete;
private:
    spinlock_t& l_;
    unsigned long flags_ = 0;
};
class SpinLock {
public:
    explicit SpinLock(spinlock_t& l) : l_(l) { spin_lock(&l_); }
    ~SpinLock() { spin_unlock(&l_); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
private:
    spinlock_t& l_;
};

// ---- Sleeping locks --------------------------------------------------------
struct mutex {
    std::mutex m;
    const char* name = "mutex";
    std::atomic<int> owner{-1};   // context id of the holder
    lock_class_cache cls;
    mutex() = default;
    explicit mutex(const char* n) : name(n) {}
};
#define DEFINE_MUTEX(x) struct mutex x(#x)
void mutex_init_named(struct mutex* m, const char* name);
#define mutex_init(m) mutex_init_named((m), #m)
// The explicit form: the lock joins the class of `name` (classes are
// interned by their names, so the key only stands beside it).
inline void __mutex_init(struct mutex* m, const char* name, lock_class_key*) { mutex_init_named(m, name); }
void mutex_lock(struct mutex* m);                  // might_sleep
int mutex_lock_interruptible(struct mutex* m);     // 0 or -EINTR
bool mutex_trylock(struct mutex* m);
void mutex_unlock(struct mutex* m);
bool mutex_is_locked(struct mutex* m);
class MutexLock {
public:
    explicit MutexLock(struct mutex& m) : m_(m) { mutex_lock(&m_); }
    ~MutexLock() { mutex_unlock(&m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
private:
    struct mutex& m_;
};

struct semaphore;   // counting, with interruptible down (see wait.h)

// ---- The platform's own list locks ---------------------------------------------
// What a registry (the device model, a bus core, the notifier chains, the
// proc and sysctl tables) guards its lists with.  Known to the lock-order
// checker under its name, so that a registry that held it while calling a
// driver would show as an inversion.  A thread may take it again; only its
// first acquisition counts.  Never held across a call into a driver.
class registry_lock {
public:
    explicit registry_lock(const char* name) : name_(name) {}
    void lock();
    void unlock();
    bool try_lock();
    registry_lock(const registry_lock&) = delete;
    registry_lock& operator=(const registry_lock&) = delete;
private:
    std::recursive_mutex m_;
    const char* name_;
    lock_class_cache cls_;
    std::atomic<int> owner_{-1};
    int depth_ = 0;
};

// ---- The big kernel lock ----------------------------------------------------
void lock_kernel();
void unlock_kernel();
bool kernel_locked();   // held by the calling thread

// ---- Atomics -------------------------------------------------------------------
struct atomic_t { std::atomic<int> counter{0}; };
inline int atomic_read(const atomic_t* a) { return a->counter.load(); }
inline void atomic_set(atomic_t* a, int v) { a->counter.store(v); }
inline void atomic_inc(atomic_t* a) { a->counter.fetch_add(1); }
inline void atomic_dec(atomic_t* a) { a->counter.fetch_sub(1); }
inline int atomic_inc_return(atomic_t* a) { return a->counter.fetch_add(1) + 1; }
inline int atomic_dec_return(atomic_t* a) { return a->counter.fetch_sub(1) - 1; }
inline bool atomic_dec_and_test(atomic_t* a) { return atomic_dec_return(a) == 0; }
inline void atomic_add(int i, atomic_t* a) { a->counter.fetch_add(i); }
inline void atomic_sub(int i, atomic_t* a) { a->counter.fetch_sub(i); }

// ---- CPUs ------------------------------------------------------------------------
constexpr int NR_CPUS = 8;
int smp_processor_id();          // the calling thread's CPU (0 for the boot thread)
void set_current_cpu(int cpu);   // simulated CPUs and tests
