// The tarnbus regions taken at boot: five 8 MiB blocks published through
// the kernel's symbol table, and the boot's answer when some are missing.
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "kern/fault.h"
#include "kern/io.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"

namespace {

struct Regions {
    void* r[5];   // active, standby, APP 0..2
};

Regions regions() {
    Regions g{};
    g.r[0] = *static_cast<void**>(ksym_lookup("tarnbus_region_start"));
    g.r[1] = *static_cast<void**>(ksym_lookup("tarnbus_region_start_stby"));
    auto* app = static_cast<void**>(ksym_lookup("tarnbus_region_start_app"));
    for (int i = 0; i < 3; i++) g.r[2 + i] = app[i];
    return g;
}

std::vector<std::string> region_lines() {
    std::vector<std::string> v;
    for (const LogLine& l : log_lines())
        if (l.text.rfind("tarnbus_region_init", 0) == 0) v.push_back(l.shown());
    return v;
}

using TarnbusRegions = CardFixture;

TEST_F(TarnbusRegions, FiveAlignedBlocksWithTheirFirst1613PagesReserved) {
    ASSERT_TRUE(boot());
    Regions g = regions();
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(g.r[i], nullptr);
        phys_addr_t pa = virt_to_phys(g.r[i]);
        EXPECT_EQ(pa % 0x800000, 0u);
        page* head = virt_to_page(g.r[i]);
        unsigned reserved = 0;
        for (unsigned p = 0; p < 2048; p++) reserved += PageReserved(head + p);
        EXPECT_EQ(reserved, 1613u);
        EXPECT_TRUE(PageReserved(head + 1612));
        EXPECT_FALSE(PageReserved(head + 1613));
        // One compound block: every extra reference lands on its head.
        EXPECT_EQ(page_count(head + 2047), 1 + 1613);
    }
    for (int i = 0; i < 5; i++)
        for (int j = i + 1; j < 5; j++) EXPECT_NE(g.r[i], g.r[j]);
    EXPECT_TRUE(region_lines().empty());
}

// The syspage takes the first page allocation of the boot; the regions the
// next five, in the order active, standby, APP 0, 1, 2.
struct FailCase {
    int nth;
    std::vector<bool> present;
    std::vector<std::string> lines;
};
const FailCase fail_cases[] = {
    {2, {false, false, false, false, false}, {"<3>tarnbus_region_init failed (insufficient memory)"}},
    {3, {true, false, true, true, true}, {"<3>tarnbus_region_init failed to get stby tarnbus memory)"}},
    {4, {true, true, false, true, true}, {"<3>tarnbus_region_init failed to get APP region 0 tarnbus memory)"}},
    {5, {true, true, true, false, true}, {"<3>tarnbus_region_init failed to get APP region 1 tarnbus memory)"}},
    {6, {true, true, true, true, false}, {"<3>tarnbus_region_init failed to get APP region 2 tarnbus memory)"}},
};

TEST_F(TarnbusRegions, AFailedBlockIsReportedAndTheBootGoesOn) {
    for (const FailCase& c : fail_cases) {
        SCOPED_TRACE(c.nth);
        fault_reset();
        fault_inject("alloc_pages", c.nth);
        ASSERT_TRUE(boot());
        Regions g = regions();
        for (int i = 0; i < 5; i++) EXPECT_EQ(g.r[i] != nullptr, c.present[size_t(i)]) << "region " << i;
        EXPECT_EQ(region_lines(), c.lines);
        shutdown();
        fault_reset();
    }
}

}  // namespace
