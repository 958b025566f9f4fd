// Fault injection by service and call number; the inventory and its diff.
#include "core_test_env.h"

namespace {

class CoreFault : public CoreEnv {};

TEST_F(CoreFault, NthCallCountedFromNow) {
    // An ordinary call that does not fail, but it is counted: the injection below starts from
    // here, not from zero.
    EXPECT_FALSE(fault_should_fail("core_svc"));
    fault_inject("core_svc", 2, 2);   // calls 3 and 4 overall
    std::vector<bool> got;
    for (int i = 0; i < 4; i++) got.push_back(fault_should_fail("core_svc"));
    EXPECT_EQ(got, (std::vector<bool>{false, true, true, false}));
    // One call before the injection and four after it; arming a fault does not restart the
    // counter.
    EXPECT_EQ(fault_calls("core_svc"), 5);
    EXPECT_FALSE(fault_should_fail("core_other"));
    auto seen = fault_services_seen();
    // Listed in the order first seen, not by name.
    EXPECT_EQ(seen, (std::vector<std::string>{"core_svc", "core_other"}));
    fault_reset();
    EXPECT_EQ(fault_calls("core_svc"), 0);
    EXPECT_TRUE(fault_services_seen().empty());
}

TEST_F(CoreFault, InventoryDiffIsAMultiset) {
    // Static so that the source's lambda can read it without a capture.
    static Inventory items;
    items = {"core: a", "core: a", "core: b"};
    inventory_register_source("core_test", [](Inventory& inv) { inv.insert(items.begin(), items.end()); });
    Inventory before = inventory_snapshot();
    items.insert("core: a");
    items.insert("core: c");
    // Two copies of "core: a" before and three after leave one in the diff.
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "core: a\ncore: c\n");
    items.erase(items.find("core: b"));
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "core: a\ncore: c\n");   // only what is new
    items = {};
    // Later snapshots get nothing from this name.
    inventory_register_source("core_test", [](Inventory&) {});
}

}  // namespace
