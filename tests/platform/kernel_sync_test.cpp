// Contexts and locks: atomic context, might_sleep reports, the lock-order
// checker and the big kernel lock.
#include <atomic>
#include <chrono>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>
#include <vector>
#include "core_test_env.h"
#include "kern/wait.h"

namespace {

class CoreSync : public CoreEnv {};

DEFINE_SPINLOCK(core_lock_a);
DEFINE_SPINLOCK(core_lock_b);
DEFINE_SPINLOCK(core_lock_c);
DEFINE_MUTEX(core_mutex);

TEST_F(CoreSync, ContextsFollowLocksAndIrqState) {
    EXPECT_FALSE(in_atomic());
    EXPECT_FALSE(irqs_disabled());
    unsigned long flags;
    spin_lock_irqsave(&core_lock_a, flags);
    EXPECT_TRUE(in_atomic());
    EXPECT_TRUE(irqs_disabled());
    EXPECT_TRUE(spin_is_locked(&core_lock_a));
    EXPECT_FALSE(spin_trylock(&core_lock_a));
    spin_unlock_irqrestore(&core_lock_a, flags);
    EXPECT_FALSE(in_atomic());
    EXPECT_FALSE(irqs_disabled());
    // Nested saves restore the outer state.
    unsigned long f1, f2;
    local_irq_save(f1);
    local_irq_save(f2);
    local_irq_restore(f2);
    EXPECT_TRUE(irqs_disabled());
    local_irq_restore(f1);
    EXPECT_FALSE(irqs_disabled());
    spin_lock_bh(&core_lock_b);
    EXPECT_TRUE(in_softirq());
    spin_unlock_bh(&core_lock_b);
    EXPECT_FALSE(in_interrupt());
}

TEST_F(CoreSync, SleepingInAtomicContextIsReported) {
    {
        SpinLockIrqSave hold(core_lock_a);
        void* p = kmalloc(32, GFP_KERNEL);   // may sleep: wrong here
        kfree(p);
    }
    EXPECT_EQ(bug_count(), 1);
    EXPECT_TRUE(log_contains("BUG: sleeping function called from invalid context at"));
    {
        SpinLock hold(core_lock_a);
        void* p = kmalloc(32, GFP_ATOMIC);   // fine
        kfree(p);
    }
    EXPECT_EQ(bug_count(), 1);
    lock_kernel();   // the big kernel lock is not atomic context
    mutex_lock(&core_mutex);
    mutex_unlock(&core_mutex);
    unlock_kernel();
    EXPECT_EQ(bug_count(), 1);
    bug_count_reset();
}

TEST_F(CoreSync, LockOrderInversionIsReportedOnce) {
    {
        SpinLock a(core_lock_a);
        SpinLock b(core_lock_b);
    }
    EXPECT_EQ(lockdep_reports(), 0);
    for (int i = 0; i < 2; i++) {
        SpinLock b(core_lock_b);
        SpinLock a(core_lock_a);
    }
    EXPECT_EQ(lockdep_reports(), 1);
    EXPECT_EQ(log_count("possible circular locking dependency"), 1);
}

// A lock initialised with a name of its own belongs to that name's class,
// whatever key comes with it: two such locks are one class to the checker.
TEST_F(CoreSync, ExplicitlyNamedMutexesJoinTheClassOfTheirName) {
    static lock_class_key key_a, key_b;
    struct mutex first, second;
    __mutex_init(&first, "core_named->lock", &key_a);
    __mutex_init(&second, "core_named->lock", &key_b);
    {
        MutexLock a(first);
        EXPECT_EQ(lockdep_held(), std::vector<std::string>{"core_named->lock"});
        MutexLock m(core_mutex);
    }
    EXPECT_EQ(lockdep_reports(), 0);
    {
        MutexLock m(core_mutex);
        MutexLock b(second);
    }
    EXPECT_EQ(lockdep_reports(), 1);
    EXPECT_TRUE(log_contains(" (core_named->lock)")) << "the report names the class";
}

TEST_F(CoreSync, TransitiveInversionAcrossThreads) {
    std::thread([] {
        SpinLock a(core_lock_a);
        SpinLock b(core_lock_b);
    }).join();
    {
        MutexLock m(core_mutex);   // mutex, then a spinlock inside: fine
        SpinLock b(core_lock_b);
        SpinLock c(core_lock_c);
    }
    EXPECT_EQ(lockdep_reports(), 0);
    {
        SpinLock c(core_lock_c);
        SpinLock a(core_lock_a);   // a -> b -> c learned; c -> a closes the cycle
    }
    EXPECT_EQ(lockdep_reports(), 1);
}

TEST_F(CoreSync, BigKernelLockIsRecursiveAndDroppedWhileSleeping) {
    lock_kernel();
    lock_kernel();
    EXPECT_TRUE(kernel_locked());
    unlock_kernel();
    EXPECT_TRUE(kernel_locked());

    // Another thread needs the lock to complete what we wait for.
    completion done;
    init_completion(&done);
    std::thread t([&] {
        lock_kernel();
        EXPECT_TRUE(kernel_locked());
        unlock_kernel();
        complete(&done);
    });
    wait_for_completion(&done);
    EXPECT_TRUE(kernel_locked());
    unlock_kernel();
    EXPECT_FALSE(kernel_locked());
    t.join();
}

TEST_F(CoreSync, MutexAcrossThreadsAndRecursionBug) {
    mutex_lock(&core_mutex);
    EXPECT_TRUE(mutex_is_locked(&core_mutex));
    bool other_got_it = true;
    std::thread([&] { other_got_it = mutex_trylock(&core_mutex); }).join();
    EXPECT_FALSE(other_got_it);
    EXPECT_EQ(stop_of([] { mutex_lock(&core_mutex); }), "panic");
    mutex_unlock(&core_mutex);
    bug_count_reset();
}

// Plain data under each kind of lock, from several host threads at once:
// every update is kept, and the race detector build sees each lock's
// release and acquire order the data (a holder that keeps the spinlock over
// a few yields sends its waiters through the futex sleep).
TEST_F(CoreSync, LocksOrderPlainDataAcrossThreads) {
    constexpr int threads = 4, rounds = 2000;
    long under_spin = 0, under_irqsave = 0, under_trylock = 0, under_mutex = 0;
    std::vector<std::thread> ts;
    for (int n = 0; n < threads; n++) {
        ts.emplace_back([&, n] {
            for (int i = 0; i < rounds; i++) {
                spin_lock(&core_lock_a);
                under_spin++;
                if ((i + n) % 64 == 0)
                    for (int y = 0; y < 8; y++) std::this_thread::yield();
                spin_unlock(&core_lock_a);
                unsigned long flags;
                spin_lock_irqsave(&core_lock_b, flags);
                under_irqsave++;
                spin_unlock_irqrestore(&core_lock_b, flags);
                while (!spin_trylock(&core_lock_c)) std::this_thread::yield();
                under_trylock++;
                spin_unlock(&core_lock_c);
                mutex_lock(&core_mutex);
                under_mutex++;
                mutex_unlock(&core_mutex);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(under_spin, long(threads) * rounds);
    EXPECT_EQ(under_irqsave, long(threads) * rounds);
    EXPECT_EQ(under_trylock, long(threads) * rounds);
    EXPECT_EQ(under_mutex, long(threads) * rounds);
}

// Hand-overs to waiters that went to sleep on the lock, racing with its
// release: holds of every length around the waiters' spin, so that unlocks
// land just before, during and after a waiter counts itself and sleeps.  A
// release that misses a sleeper leaves it asleep on a free lock: the run
// then stops at its deadline, and a wake-up on the lock word itself frees
// whoever slept through, so the threads still end.
TEST_F(CoreSync, SpinlockReleaseWakesEverySleeper) {
    constexpr int threads = 3, rounds = 20000;
    long under = 0;
    std::atomic<int> finished{0};
    std::atomic<bool> give_up{false};
    std::vector<std::thread> ts;
    for (int n = 0; n < threads; n++) {
        ts.emplace_back([&, n] {
            unsigned x = 2463534242u + unsigned(n);
            for (int i = 0; i < rounds && !give_up.load(); i++) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                spin_lock(&core_lock_a);
                under++;
                // Holds of any length up to well past the waiters' spin.
                std::atomic<unsigned> k{0};
                for (unsigned hold = (x & 3) ? x % 400 : x % 100000; k.load(std::memory_order_relaxed) < hold;)
                    k.store(k.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                spin_unlock(&core_lock_a);
            }
            finished++;
        });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished.load() < threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool hung = finished.load() < threads;
    give_up = true;
    while (finished.load() < threads) {
        syscall(SYS_futex, reinterpret_cast<int*>(&core_lock_a.owner_cpu), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : ts) t.join();
    EXPECT_FALSE(hung) << "a waiter slept through the release of a free spinlock";
    if (!hung) {
        EXPECT_EQ(under, long(threads) * rounds);
    }
}

TEST_F(CoreSync, CpuIdsArePerThread) {
    EXPECT_EQ(smp_processor_id(), 0);
    int seen = -1;
    std::thread([&] {
        set_current_cpu(2);
        seen = smp_processor_id();
    }).join();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(smp_processor_id(), 0);
}

}  // namespace
