// The board's MPIC interrupts and the once-per-boot IDT switch set-up.
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "board/marlo.h"
#include "card_fixture.h"
#include "kern/fault.h"
#include "kern/irq.h"
#include "kern/printk.h"

namespace {

class BoardInterrupts : public CardFixture {};

TEST_F(BoardInterrupts, SourcesAreMappedAndPrinted) {
    // One CPU: no secondary-release line continues the open last line.
    BootMonitorConfig one_cpu;
    one_cpu.num_cpus = 1;
    ASSERT_TRUE(boot(BoardVariant::quill200, one_cpu));
    irq_host* host = irq_default_host();
    for (unsigned src = 0; src < 10; src++) {
        unsigned virq = irq_find_mapping(host, src);
        ASSERT_NE(virq, NO_IRQ) << src;
        std::string line = "ext irq: " + std::to_string(src) + " virq: " + std::to_string(virq);
        bool found = false;
        for (const LogLine& l : log_lines())
            if (l.text == line) found = l.level == 1;
        EXPECT_TRUE(found) << line << "\n" << log_text();
    }
    unsigned ddr = irq_find_mapping(host, 0x10), gpio3 = irq_find_mapping(host, 0x56);
    ASSERT_NE(ddr, NO_IRQ);
    ASSERT_NE(gpio3, NO_IRQ);
    EXPECT_EQ(get_irq_type(ddr), IRQ_TYPE_LEVEL_HIGH);
    EXPECT_EQ(get_irq_type(gpio3), IRQ_TYPE_EDGE_FALLING);
    EXPECT_EQ(log_count("Failed to register Marlo interrupt"), 0);
}

// "<1>\next irq: %d virq: %d" opens with a line break and ends without one:
// each call closes the line left open before it, prints an empty level-1
// line, and leaves its own line open for whatever is printed next.
TEST_F(BoardInterrupts, ExtIrqLinesOpenWithABreakAndStayOpen) {
    ASSERT_TRUE(boot(BoardVariant::quill400));
    irq_host* host = irq_default_host();
    mpic m{host, "again"};
    clear_log();
    marlo_register_interrupts(&m);
    printk("tail\n");
    std::vector<std::string> want;
    for (unsigned src = 0; src < 10; src++) {
        unsigned virq = irq_find_mapping(host, src);
        ASSERT_NE(virq, NO_IRQ) << src;
        want.push_back("<1>");
        want.push_back("<1>ext irq: " + std::to_string(src) + " virq: " + std::to_string(virq) +
                       (src == 9 ? "tail" : ""));
    }
    std::vector<std::string> got;
    for (const LogLine& l : log_lines()) got.push_back(l.shown());
    EXPECT_EQ(got, want);
}

// A failed mapping is reported and the remaining sources are still mapped.
struct MapFailCase {
    const char* name;
    int nth;              // which irq_create_mapping call fails
    const char* message;
    int level;
};

class MappingFailure : public CardFixture, public ::testing::WithParamInterface<MapFailCase> {};

TEST_P(MappingFailure, IsReportedAndTheRestGoOn) {
    const MapFailCase& c = GetParam();
    ASSERT_TRUE(boot(BoardVariant::quill400));
    clear_log();
    mpic m{irq_default_host(), "test"};
    int calls = fault_calls("irq_create_mapping");
    fault_inject("irq_create_mapping", c.nth);
    marlo_register_interrupts(&m);
    EXPECT_EQ(fault_calls("irq_create_mapping") - calls, 12);
    EXPECT_EQ(log_count(c.message), 1) << log_text();
    bool level_ok = false;
    for (const LogLine& l : log_lines())
        if (l.text.find(c.message) != std::string::npos) level_ok = l.level == c.level;
    EXPECT_TRUE(level_ok) << log_text();
    if (c.nth <= 10) {
        EXPECT_EQ(log_count("ext irq: " + std::to_string(c.nth - 1) + " virq: 0"), 1) << log_text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MappingFailure,
    ::testing::Values(MapFailCase{"source3", 4, "Failed to register Marlo interrupt 3", 6},
                      // No level of its own: it continues the open "ext irq: 9" line.
                      MapFailCase{"ddr", 11, "Cannot register DDR_DRAM_2627 irq", 1},
                      MapFailCase{"gpio3", 12, "Cannot register GPIO3 irq", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardInterrupts, IdtFixupRunsOncePerBootOnSpireOnly) {
    mpic m{irq_default_host(), "again"};
    ASSERT_TRUE(boot(BoardVariant::spire));
    EXPECT_EQ(pyxl3_idt_switch_fixup_calls(), 1u);
    marlo_register_interrupts(&m);
    EXPECT_EQ(pyxl3_idt_switch_fixup_calls(), 1u);

    // A new boot runs it again.
    ASSERT_TRUE(boot(BoardVariant::spire));
    EXPECT_EQ(pyxl3_idt_switch_fixup_calls(), 1u);

    for (BoardVariant v : {BoardVariant::quill200, BoardVariant::quill400}) {
        ASSERT_TRUE(boot(v));
        m.irqhost = irq_default_host();
        marlo_register_interrupts(&m);
        EXPECT_EQ(pyxl3_idt_switch_fixup_calls(), 0u) << board_variant_name(v);
    }
}

}  // namespace
