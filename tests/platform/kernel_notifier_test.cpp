// Notifier chains: priority order, the stop bit, registration as inventory.
#include "core_test_env.h"
#include "kern/notifier.h"

namespace {

// Checks that callbacks on a notifier chain run from highest to lowest priority and that a stop
// bit in a return value ends the walk. The blocks share one callback that appends to a global
// list, so a test clears the list before a call and compares it afterwards. The blocks are locals,
// so they must be off the chain before the test returns.
class CoreNotifier : public CoreEnv {};

std::vector<int> order;
int note_prio(notifier_block* nb, unsigned long, void*) {
    order.push_back(nb->priority);
    // With priorities 9, 5, 1 and 0 the block at 5 runs second, so its stop bit keeps 1 and 0 from
    // being called.
    return nb->priority == 5 ? NOTIFY_OK | NOTIFY_STOP_MASK : NOTIFY_OK;
}

TEST_F(CoreNotifier, PriorityOrderAndStop) {
    order.clear();
    notifier_block a{note_prio, nullptr, 1}, b{note_prio, nullptr, 9}, c{note_prio, nullptr, 5}, d{note_prio, nullptr, 0};
    Inventory before = inventory_snapshot();
    for (notifier_block* nb : {&a, &b, &c, &d}) ASSERT_EQ(atomic_notifier_chain_register(&panic_notifier_list, nb), 0);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()).size() > 0, true);
    int r = atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
    EXPECT_EQ(order, (std::vector<int>{9, 5}));
    EXPECT_TRUE(r & NOTIFY_STOP_MASK);
    atomic_notifier_chain_unregister(&panic_notifier_list, &c);
    order.clear();
    atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
    EXPECT_EQ(order, (std::vector<int>{9, 1, 0}));
    for (notifier_block* nb : {&a, &b, &d}) atomic_notifier_chain_unregister(&panic_notifier_list, nb);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
}

TEST_F(CoreNotifier, RebootChain) {
    order.clear();
    notifier_block a{note_prio, nullptr, 2};
    // The fault hits the first registration; the second succeeds with the same block.
    fault_inject("register_reboot_notifier", 1);
    EXPECT_NE(register_reboot_notifier(&a), 0);
    ASSERT_EQ(register_reboot_notifier(&a), 0);
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_EQ(unregister_reboot_notifier(&a), 0);
    EXPECT_NE(unregister_reboot_notifier(&a), 0);
}

}  // namespace
