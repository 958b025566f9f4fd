// Interrupts: domain numbering, request/free rules, delivery in hard-irq
// context at once or when the CPU turns interrupts back on, MSI.
#include "core_test_env.h"
#include <atomic>
#include <chrono>
#include <thread>
#include "kern/irq.h"
#include "kern/task.h"
#include "kern/wait.h"
#include "kern/workqueue.h"

namespace {

class CoreIrq : public CoreEnv {};

struct Seen {
    int calls = 0;
    bool in_hardirq = false;
    bool irqs_off = false;
    int irq = -1;
};

irqreturn_t record(int irq, void* dev) {
    auto* s = static_cast<Seen*>(dev);
    s->calls++;
    s->in_hardirq = in_irq();
    s->irqs_off = irqs_disabled();
    s->irq = irq;
    return IRQ_HANDLED;
}

TEST_F(CoreIrq, VirtualNumbersFrom16InMappingOrder) {
    irq_host* h = irq_default_host();
    for (unsigned src = 0; src < 10; src++) EXPECT_EQ(irq_create_mapping(h, src), 16 + src);
    EXPECT_EQ(irq_create_mapping(h, 0x10), 26u);
    EXPECT_EQ(irq_create_mapping(h, 0x56), 27u);
    EXPECT_EQ(irq_create_mapping(h, 0x10), 26u);   // already mapped
    EXPECT_EQ(irq_find_mapping(h, 0x56), 27u);
    EXPECT_EQ(irq_find_mapping(h, 0x57), NO_IRQ);
    EXPECT_EQ(virq_to_hw(27), 0x56u);
    EXPECT_EQ(set_irq_type(26, IRQ_TYPE_LEVEL_HIGH), 0);
    EXPECT_EQ(get_irq_type(26), IRQ_TYPE_LEVEL_HIGH);
    EXPECT_EQ(set_irq_type(99, IRQ_TYPE_LEVEL_HIGH), -EINVAL);
    fault_inject("irq_create_mapping", 1);
    EXPECT_EQ(irq_create_mapping(h, 0x20), NO_IRQ);
    EXPECT_EQ(irq_create_mapping(h, 0x20), 28u);
}

TEST_F(CoreIrq, RequestRules) {
    unsigned v = irq_create_mapping(irq_default_host(), 3);
    Seen a, b, c;
    EXPECT_EQ(request_irq(200, record, 0, "nomap", &a), -EINVAL);
    EXPECT_EQ(request_irq(v, record, IRQF_SHARED, "noid", nullptr), -EINVAL);
    ASSERT_EQ(request_irq(v, record, IRQF_SHARED, "first", &a), 0);
    EXPECT_EQ(request_irq(v, record, 0, "exclusive", &c), -EBUSY);
    ASSERT_EQ(request_irq(v, record, IRQF_SHARED, "second", &b), 0);
    EXPECT_EQ(irq_name(v), "first");
    irq_hw_pulse(3);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(irq_count(v), 2u);
    Inventory inv = inventory_snapshot();
    EXPECT_TRUE(inv.count("irq: " + std::to_string(v) + " first"));
    free_irq(v, &a);
    irq_hw_pulse(3);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 2);
    free_irq(v, &b);
    EXPECT_EQ(irq_name(v), "");
    free_irq(v, &b);   // already free: a warning
    EXPECT_TRUE(log_contains("Trying to free already-free IRQ"));
    bug_count_reset();
    fault_inject("request_irq", 1);
    EXPECT_EQ(request_irq(v, record, 0, "faulted", &a), -ENOMEM);
    EXPECT_EQ(irq_name(v), "");
}

TEST_F(CoreIrq, DeliveryAtOnceInHardIrqContext) {
    unsigned v = irq_create_mapping(irq_default_host(), 5);
    Seen s;
    ASSERT_EQ(request_irq(v, record, 0, "now", &s), 0);
    irq_hw_pulse(5);
    EXPECT_EQ(s.calls, 1);
    EXPECT_TRUE(s.in_hardirq);
    EXPECT_TRUE(s.irqs_off);
    EXPECT_EQ(s.irq, int(v));
    EXPECT_FALSE(in_irq());
    EXPECT_FALSE(irqs_disabled());
    free_irq(v, &s);
}

TEST_F(CoreIrq, DeferredWhileTheCpuHasInterruptsOff) {
    unsigned v = irq_create_mapping(irq_default_host(), 6);
    Seen s;
    ASSERT_EQ(request_irq(v, record, 0, "later", &s), 0);
    DEFINE_SPINLOCK(core_irq_lock);
    unsigned long flags;
    spin_lock_irqsave(&core_irq_lock, flags);
    irq_hw_pulse(6);
    EXPECT_EQ(s.calls, 0);
    spin_unlock_irqrestore(&core_irq_lock, flags);
    EXPECT_EQ(s.calls, 1);

    local_irq_disable();
    irq_hw_pulse(6);
    irq_hw_pulse(6);
    EXPECT_EQ(s.calls, 1);
    local_irq_enable();
    EXPECT_EQ(s.calls, 3);
    free_irq(v, &s);
}

TEST_F(CoreIrq, MaskedSourcesKeepWhatArrived) {
    irq_host* h = irq_default_host();
    unsigned edge = irq_create_mapping(h, 7);
    unsigned level = irq_create_mapping(h, 8);
    set_irq_type(level, IRQ_TYPE_LEVEL_HIGH);
    Seen e, l;
    irq_hw_pulse(7);      // before anyone asked: latched
    irq_hw_raise(8);
    irq_hw_lower(8);      // a level gone before unmask is not delivered
    ASSERT_EQ(request_irq(edge, record, 0, "edge", &e), 0);
    ASSERT_EQ(request_irq(level, record, 0, "level", &l), 0);
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(l.calls, 0);

    disable_irq(level);
    irq_hw_raise(8);
    EXPECT_EQ(l.calls, 0);
    enable_irq(level);    // still asserted: delivered now
    EXPECT_EQ(l.calls, 1);
    irq_hw_raise(8);      // once per raise
    EXPECT_EQ(l.calls, 2);
    irq_hw_lower(8);
    enable_irq(level);    // unbalanced
    EXPECT_TRUE(log_contains("Unbalanced enable for IRQ"));
    bug_count_reset();
    free_irq(edge, &e);
    free_irq(level, &l);
}

irqreturn_t wake_thread(int, void*) { return IRQ_WAKE_THREAD; }
int thread_runs;
irqreturn_t thread_fn(int, void*) {
    thread_runs++;
    EXPECT_FALSE(in_interrupt());
    return IRQ_HANDLED;
}

TEST_F(CoreIrq, MsiAndThreadedHandlers) {
    irq_create_mapping(irq_default_host(), 1);
    unsigned a = irq_alloc_virq("msi-a");
    unsigned b = irq_alloc_virq("msi-b");
    EXPECT_EQ(a, 17u);
    EXPECT_EQ(b, 18u);
    EXPECT_TRUE(inventory_snapshot().count("virq: 17 msi-a"));
    thread_runs = 0;
    int cookie;
    ASSERT_EQ(request_threaded_irq(a, wake_thread, thread_fn, 0, "threaded", &cookie), 0);
    irq_deliver_virq(a);
    EXPECT_EQ(thread_runs, 0);
    EXPECT_EQ(work_drain(), 1);
    EXPECT_EQ(thread_runs, 1);
    free_irq(a, &cookie);
    irq_free_virq(a);
    irq_free_virq(b);
    EXPECT_FALSE(inventory_snapshot().count("virq: 17 msi-a"));
}

// A kernel thread woken from a handler runs once the interrupt is over, as
// the kernel reschedules at irq exit: the handler finishes (and drops its
// locks) before the woken thread can look at what it set up.
struct Handoff {
    wait_queue_head_t q;
    std::atomic<bool> kicked{false}, handler_done{false}, saw_done{false}, woke{false};
    std::atomic<bool> asleep_in_handler{false};
    task_struct* task = nullptr;
    completion started;
    // A second thread, woken from outside the interrupt while the handler
    // runs: once it has run and slept again, the first had the same chance.
    task_struct* witness = nullptr;
    wait_queue_head_t witness_q;
    std::atomic<bool> witness_kicked{false}, witness_ran{false};
    completion witness_started;
};
int handoff_fn(void* data) {
    auto* h = static_cast<Handoff*>(data);
    complete(&h->started);
    while (!kthread_should_stop()) {
        wait_event_interruptible(h->q, h->kicked.load() || kthread_should_stop());
        if (h->kicked.exchange(false)) {
            h->saw_done = h->handler_done.load();
            h->woke = true;
        }
    }
    return 0;
}
int witness_fn(void* data) {
    auto* h = static_cast<Handoff*>(data);
    complete(&h->witness_started);
    wait_event_interruptible(h->witness_q, h->witness_kicked.load() || kthread_should_stop());
    h->witness_ran = h->witness_kicked.load();
    while (!kthread_should_stop()) wait_event_interruptible(h->witness_q, kthread_should_stop());
    return 0;
}
irqreturn_t kick_then_linger(int, void* dev) {
    auto* h = static_cast<Handoff*>(dev);
    h->kicked = true;
    wake_up(&h->q);
    // Held back until the interrupt is over, the thread has not run and is
    // still asleep on its queue when a thread woken after it, from outside
    // the interrupt, has run and gone back to sleep.
    std::thread([h] {
        h->witness_kicked = true;
        wake_up(&h->witness_q);
    }).join();
    auto witness_done = [h] { return h->witness_ran && task_sleeps_on(h->witness, &h->witness_q); };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!witness_done() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    h->asleep_in_handler = witness_done() && !h->woke && task_sleeps_on(h->task, &h->q);
    h->handler_done = true;
    return IRQ_HANDLED;
}

TEST_F(CoreIrq, AThreadWokenInAHandlerRunsAfterTheHandler) {
    unsigned v = irq_alloc_virq("handoff");
    Handoff h;
    init_waitqueue_head(&h.q);
    init_completion(&h.started);
    init_waitqueue_head(&h.witness_q);
    init_completion(&h.witness_started);
    task_struct* t = kthread_run(handoff_fn, &h, "core_handoff");
    ASSERT_FALSE(IS_ERR(t));
    h.task = t;
    task_struct* w = kthread_run(witness_fn, &h, "core_witness");
    ASSERT_FALSE(IS_ERR(w));
    h.witness = w;
    wait_for_completion(&h.started);
    wait_for_completion(&h.witness_started);
    ASSERT_TRUE(kthreads_settle(5000));
    ASSERT_TRUE(task_sleeps_on(t, &h.q));
    ASSERT_EQ(request_irq(v, kick_then_linger, 0, "handoff", &h), 0);
    irq_deliver_virq(v);
    ASSERT_TRUE(kthreads_settle(5000));
    EXPECT_TRUE(h.asleep_in_handler.load());   // not run inside the handler
    EXPECT_TRUE(h.woke.load());                // the wake-up was not lost
    EXPECT_TRUE(h.saw_done.load());            // and came after the handler
    free_irq(v, &h);
    irq_free_virq(v);
    kthread_stop(t);
    kthread_stop(w);
}

}  // namespace
