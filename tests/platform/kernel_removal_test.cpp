// The synchronous removals of a callback (del_timer_sync, cancel_work_sync,
// free_irq, a notifier's unregistration) wait until a call running on another thread has returned.
#include "core_test_env.h"
#include <atomic>
#include "kern/irq.h"
#include "kern/notifier.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/workqueue.h"
#include "removal_gate.h"

namespace {

// Holds a callback in the middle of its run on one thread and checks that its synchronous removal
// on a second thread blocks until the callback is let go. Timer, work item, interrupt handler and
// notifier all end in one function that counts the call and stops at a shared gate. A table gives
// each kind its arm, fire and remove steps, and a single parameterized test runs them.
Gate* gate = nullptr;
std::atomic<int> calls{0};
void stop_here() {
    // Counted before the gate, so a call that is being held already shows in the count. With a
    // null gate the callback runs straight through.
    calls++;
    if (gate) gate->pass();
}

timer_list timer;
void timer_fn(unsigned long) { stop_here(); }
work_struct work;
void work_fn(work_struct*) { stop_here(); }
constexpr irq_hw_number_t hw_src = 9;
unsigned virq = 0;
int irq_cookie;
irqreturn_t irq_fn(int, void*) {
    stop_here();
    return IRQ_HANDLED;
}

atomic_notifier_head chain;
int notify_fn(notifier_block*, unsigned long, void*) {
    stop_here();
    return NOTIFY_DONE;
}
notifier_block block = {.notifier_call = notify_fn};

struct Callback {
    const char* name;
    void (*arm)();      // registers the callback
    void (*fire)();     // runs it (on the calling thread)
    void (*remove)();   // the synchronous removal
};

// Plain function pointers cannot carry captures, so the steps work on the globals above. The timer
// is due one tick ahead and its fire step advances two, which is sure to reach it. A fire step
// must also be harmless after the removal, because the test runs it again.
const Callback callbacks[] = {
    {"timer", [] { setup_timer(&timer, timer_fn, 0); mod_timer(&timer, jiffies + 1); },
     [] { vclock_advance(2); }, [] { del_timer_sync(&timer); }},
    {"work", [] { init_work_named(&work, work_fn, "removal"); schedule_work(&work); },
     [] { work_drain(); }, [] { cancel_work_sync(&work); }},
    {"irq",
     [] {
         virq = irq_create_mapping(irq_default_host(), hw_src);
         ASSERT_EQ(request_irq(virq, irq_fn, 0, "removal", &irq_cookie), 0);
     },
     [] { irq_hw_raise(hw_src); }, [] { free_irq(virq, &irq_cookie); }},
    {"notifier", [] { ASSERT_EQ(atomic_notifier_chain_register(&chain, &block), 0); },
     [] { atomic_notifier_call_chain(&chain, 0, nullptr); },
     [] { EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &block), 0); }},
};

void PrintTo(const Callback& c, std::ostream* os) { *os << c.name; }

class CoreRemoval : public CoreEnv, public ::testing::WithParamInterface<Callback> {
protected:
    void TearDown() override {
        // The gate is a local of the test, so a failed assertion there could leave this pointer
        // aimed at a dead object.
        gate = nullptr;
        CoreEnv::TearDown();
    }
};

TEST_P(CoreRemoval, WaitsForTheCallbackRunningElsewhere) {
    const Callback& c = GetParam();
    calls = 0;
    c.arm();
    Gate g;
    gate = &g;
    std::atomic<bool> removed{false};
    {
        TaskThread firer("firer", [&] { c.fire(); });
        ASSERT_TRUE(g.wait_entered()) << "the callback never ran";
        TaskThread remover("remover", [&] {
            c.remove();
            removed = true;
        });
        // The gate may open only after these two checks; opened earlier, the removal could finish
        // rightly and prove nothing.
        EXPECT_TRUE(remover.wait_blocked()) << "the removal returned while the callback still ran";
        EXPECT_FALSE(removed.load());
        g.open();
    }
    // Read after the block has ended, when both thread objects are gone.
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(calls.load(), 1);
    // Removed: firing again reaches nothing.
    gate = nullptr;
    // A callback that was still registered would raise the count to 2 here.
    c.fire();
    EXPECT_EQ(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, CoreRemoval, ::testing::ValuesIn(callbacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
