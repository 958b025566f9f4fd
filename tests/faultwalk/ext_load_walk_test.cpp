// The outside modules' stand-ins: every fallible call of each load fails
// once in turn; a failed load prints what its module prints, gives
// everything back and leaves none of its symbols behind.
#include <gtest/gtest.h>

#include "card_fixture.h"
#include "fault_walk.h"
#include "kern/errno.h"
#include "kern/module.h"

namespace {

struct ExtLoad {
    const char* module;
    const char* params;
    const char* symbol;   // one of its exports (nullptr: it exports none)
    std::vector<FaultCase> table;
};

class ExtLoadWalk : public CardFixture, public ::testing::WithParamInterface<ExtLoad> {};

TEST_P(ExtLoadWalk, EveryFailingCallGivesEverythingBack) {
    const ExtLoad& c = GetParam();
    ASSERT_TRUE(boot());
    module_set_search_dir(CARD_MODULE_DIR);
    FaultWalkSpec spec;
    spec.run = [&] { return insmod(c.module, c.params); };
    spec.undo = [&] { EXPECT_EQ(rmmod(c.module), 0); };
    spec.check = [&](const FaultWalkStep& s) -> std::string {
        if (s.rc == 0) return "";
        if (module_is_loaded(c.module)) return "still listed as loaded";
        if (c.symbol && ksym_lookup(c.symbol)) return std::string(c.symbol) + " still exported";
        return "";
    };
    spec.table = c.table;
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ(r.problems(), "");
    EXPECT_GT(r.failed_runs(), 0);
}

// The loader's own call fails every load the same way.
const FaultCase loader = {"load_module", -ENOMEM};

INSTANTIATE_TEST_SUITE_P(
    StandIns, ExtLoadWalk,
    ::testing::Values(
        // One register window per switch slot; a window that cannot be
        // mapped ends the load and unmaps the ones before it.
        ExtLoad{"linux_kernel_bde", "", "linux_bde_create",
                {loader, {"ioremap", -ENOMEM, "linux-kernel-bde: cannot map device"}}},
        // Four pools, each of coherent buffer memory and two host tables.
        ExtLoad{"tarnbus", "pool_bufs=64", "tarnbus_register_ht_rx_pkt_handler",
                {loader, {"sysfs_create_file", -ENOMEM}, {"dma_alloc_coherent", -ENOMEM}, {"kmalloc", -ENOMEM}}},
        // A record only: nothing of its own can fail.
        ExtLoad{"boardredund", "", "cpld_softirq_fastswitch", {loader}},
        // The filter tables' match and target: registrations that cannot fail.
        ExtLoad{"xt_udp", "", nullptr, {loader}},
        ExtLoad{"xt_MARK", "", nullptr, {loader}}),
    [](const ::testing::TestParamInfo<ExtLoad>& i) { return std::string(i.param.module); });

}  // namespace
