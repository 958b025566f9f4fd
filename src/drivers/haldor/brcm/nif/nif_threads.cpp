// The nif half's two kernel threads: nif-rx (woken for every packet ringpump
// reports and every refill request) and nif-fixup (nothing wakes it).
// Start and stop hand-shake through a semaphore under the big kernel lock.
#include "kern/errno.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/wait.h"
#include "nif_npkt.h"

namespace {

struct nif_thread {
    task_struct* task;      // while the thread runs
    task_struct* reap;      // for kthread_stop, until stopped
    semaphore sem;
    std::atomic<bool> stop;
    wait_queue_head_t wq;
    const char* name;
    void (*body)();
    std::atomic<bool> wake;
};

void nif_fixup_body() {}

nif_thread threads[2];

int nif_thread_wrapper(void* data) {
    auto t = static_cast<nif_thread*>(data);
    lock_kernel();
    t->task = current_task();
    t->stop.store(false);
    unlock_kernel();
    up(&t->sem);
    for (;;) {
        int r = wait_event_interruptible(t->wq, t->wake.load() || t->stop.load() || kthread_should_stop());
        if (r) {
            printk("NIF Thread %s sysrestart\n", t->name);
            break;
        }
        t->wake.store(false);
        if (t->stop.load() || kthread_should_stop()) {
            printk(KERN_DEBUG "%s: thread terminated\n", t->name);
            break;
        }
        t->body();
    }
    lock_kernel();
    t->task = nullptr;
    unlock_kernel();
    up(&t->sem);
    return 0;
}

}  // namespace

void wakeup_nif_thread(int n) {
    if (n < 0 || n > 1) return;
    // A wake already pending will run the body again: no second wake-up.
    // Read after the caller's full barrier (the hook's ring flag): a thread that
    // cleared the flag before it looked at the rings is seen here.
    if (!threads[n].wake.load() && !threads[n].wake.exchange(true))
        wake_up_interruptible(&threads[n].wq);
}

int nif_start_threads() {
    threads[0].name = "nif-rx";
    threads[0].body = nif_do_rx_processing;
    threads[1].name = "nif-fixup";
    threads[1].body = nif_fixup_body;
    for (auto& t : threads) {
        t.task = t.reap = nullptr;
        t.wake.store(false);
        t.stop.store(false);
        init_waitqueue_head(&t.wq);
        sema_init(&t.sem, 0);
        task_struct* k = kthread_run(nif_thread_wrapper, &t, "%s", t.name);
        if (IS_ERR_OR_NULL(k)) continue;
        t.reap = k;
        down(&t.sem);   // until the thread has set itself up
    }
    return 0;
}

void nif_stop_threads() {
    for (auto& t : threads) {
        if (!t.task) printk(KERN_DEBUG "%s: killing non existing thread!\n", "nif_kill_thread");
        if (!t.reap) continue;
        {
            lock_kernel();
            t.stop.store(true);
            unlock_kernel();
        }
        wake_up_interruptible(&t.wq);
        kthread_stop(t.reap);
        t.reap = nullptr;
        t.task = nullptr;
    }
}
