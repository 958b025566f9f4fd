// What the core services share among themselves (kernel/, kernel/time/ and
// mm/).  Only those sources include it.
#pragma once
#include <atomic>
#include "kern/time.h"
#include "kern/types.h"

struct task_struct;
struct wait_queue_head_t;

// Host address of physical 0 (the RAM backing).
u8* core_ram_base();

// memory.cpp: marks a kmalloc'd element resting in (or leaving) a mempool's
// reserve, poisoned while it rests there in a checked build.
void core_mem_pool_element(const void* p, bool in_reserve);

// memory.cpp: notes RAM written through the physical paths before mem_init
// (the boot monitor's areas), which a checked build leaves addressable.
void core_mem_boot_write(phys_addr_t pa, u64 len);

// printk.cpp: counts a BUG-class report for bug_count().
void bug_count_add();

// sync.cpp: the calling thread's context.
bool core_softirq_allowed();       // no irq/softirq/bh-off/irqs-off on this thread
void core_softirq_enter();
void core_softirq_exit();
void core_hardirq_enter();         // irqs off + hard-irq context, saves the state
void core_hardirq_exit();
// The BKL is dropped while a thread sleeps and retaken after, as schedule does.
int core_bkl_release();
void core_bkl_reacquire(int depth);
int core_context_id();

// irq.cpp: interrupts that arrived while this thread had them off, and
// whether there are any (read on every irq restore without a call).
void core_irq_replay();
extern thread_local bool core_irq_deferred __attribute__((tls_model("initial-exec")));

// time.cpp: runs the timers that are due, when this context may.
void core_run_due_timers();
bool core_timers_due();
// The first queued timer's expiry (jiffies_64 value, ~0 for none), kept
// with the queue: the unlock and irq-restore paths read only this.
extern std::atomic<u64> core_timer_first;
inline bool core_timers_maybe_due() { return core_timer_first.load(std::memory_order_acquire) <= jiffies_64; }

// wait.cpp: whether the calling thread is a kernel thread of ours, and the
// queue it sleeps on (so wake_up_process can reach it).
bool core_current_is_kthread();
// The thread that runs the boot's init calls says so for their length: its
// timed waits let the kernel threads run before they move the clock.
void core_boot_thread(bool on);
void core_sleep_begin(wait_queue_head_t* q);
void core_sleep_end();
// Wake-ups issued in a hard interrupt reach the woken threads when the
// interrupt ends (as the kernel reschedules at irq exit): a host thread
// woken in the middle of a handler would otherwise preempt it and find the
// handler's locks held.  The generation moves at once; only the notify waits.
extern thread_local bool core_wakes_deferred __attribute__((tls_model("initial-exec")));
void core_wake_flush();

// time.cpp: moves the clock to the next timer or to `target_j64`, running
// what falls due; true when the target was reached.
bool core_advance_step(u64 target_j64);
