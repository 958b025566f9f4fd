// Wait queues, completions, semaphores and kernel threads.  Kernel threads
// are host threads; they block on these and wake when another context
// wakes them or when virtual time reaches their deadline.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include "kern/types.h"

struct task_struct;

// A wake-up bumps the generation; only when someone sleeps on the queue or
// polls it does it take the lock (sleepers and pollers count themselves
// under the lock before they look at what they wait for).
struct wait_queue_head_t {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<unsigned long> generation{0};   // bumps at every wake-up
    std::list<std::function<void()>> pollers;   // poll-table callbacks (see poll.h), under m
    const char* name = "waitqueue";
    std::atomic<int> sleepers{0};               // threads blocked on it now
    std::atomic<int> npollers{0};               // entries of pollers
};
#define DECLARE_WAIT_QUEUE_HEAD(x) wait_queue_head_t x
void init_waitqueue_head(wait_queue_head_t* q);
void wake_up(wait_queue_head_t* q);
void wake_up_interruptible(wait_queue_head_t* q);
void wake_up_all(wait_queue_head_t* q);
bool waitqueue_active(wait_queue_head_t* q);
// The queue that `t` sleeps on now (it found its condition false and waits
// for a wake-up there), or nullptr while it runs.  A task slept on by two
// host threads at once reports the one that went to sleep last.  For tests
// and tools that must know a task has reached its wait before they act.
wait_queue_head_t* task_sleep_queue(task_struct* t);
bool task_sleeps_on(task_struct* t, wait_queue_head_t* q);

// Block until cond() holds or the queue is woken and cond() holds.  The
// condition is evaluated without the queue's lock held.  A timed wait on a
// thread that is not a kernel thread moves the clock itself when
// autoadvance is on (see time.h); a kernel thread waits for someone else to
// move it.  Sleeping drops the big kernel lock and retakes it after.
// Interruptible forms return -ERESTARTSYS when a signal is pending for the
// current task; timed forms take jiffies and return what was left (0 on
// timeout).  All of them might_sleep.
int __wait_event_interruptible(wait_queue_head_t* q, const std::function<bool()>& cond);
void __wait_event(wait_queue_head_t* q, const std::function<bool()>& cond);
long __wait_event_timeout(wait_queue_head_t* q, const std::function<bool()>& cond, long timeout);
long __wait_event_interruptible_timeout(wait_queue_head_t* q, const std::function<bool()>& cond, long timeout);
#define wait_event(q, cond) __wait_event(&(q), [&] { return bool(cond); })
#define wait_event_interruptible(q, cond) __wait_event_interruptible(&(q), [&] { return bool(cond); })
#define wait_event_timeout(q, cond, t) __wait_event_timeout(&(q), [&] { return bool(cond); }, (t))
#define wait_event_interruptible_timeout(q, cond, t) \
    __wait_event_interruptible_timeout(&(q), [&] { return bool(cond); }, (t))

struct completion {
    unsigned done = 0;
    wait_queue_head_t wait;
};
void init_completion(completion* c);
void complete(completion* c);
void complete_all(completion* c);
void wait_for_completion(completion* c);
unsigned long wait_for_completion_timeout(completion* c, unsigned long timeout);
int wait_for_completion_interruptible(completion* c);

struct semaphore {
    int count = 1;
    wait_queue_head_t wait;
    const char* name = "semaphore";
};
void sema_init(semaphore* s, int val);
void down(semaphore* s);
int down_interruptible(semaphore* s);   // 0 or -EINTR
int down_trylock(semaphore* s);          // 0 when taken
void up(semaphore* s);

// ---- Kernel threads -------------------------------------------------------------
// kthread_create makes a stopped thread, wake_up_process starts it,
// kthread_stop asks it to end (kthread_should_stop turns true, the thread
// is woken) and waits for its result.  Fault-injectable as "kthread_create".
// Live threads are items of the inventory.
task_struct* kthread_create(int (*fn)(void* data), void* data, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
task_struct* kthread_run(int (*fn)(void* data), void* data, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
// Wakes `t` from a sleep or a wait (whatever queue it sleeps on re-checks
// its condition).  Whoever marks a signal pending calls it next, so an
// interruptible wait sees the signal.
int wake_up_process(task_struct* t);
int kthread_stop(task_struct* t);
bool kthread_should_stop();
// Waits (in real time, at most max_real_ms) until every started kernel
// thread sleeps with no wake-up pending: what was set in motion has run.
// False when some thread was still busy at the limit.
bool kthreads_settle(unsigned max_real_ms);
void set_current_state(long state);
constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 1;
constexpr long TASK_UNINTERRUPTIBLE = 2;
