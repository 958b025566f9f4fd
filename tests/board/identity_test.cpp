// Board identity: the variant predicates, the revision line and the GPIO
// mapping they depend on.
#include <gtest/gtest.h>
#include "board/marlo.h"
#include "board/pyxl3.h"
#include "card_fixture.h"
#include "hw/soc.h"
#include "kern/fault.h"
#include "kern/machine.h"
#include "kern/printk.h"

namespace {

// Checks that the card's identity follows from two GPIO bits, taken as a code from 0 to 3 of which
// code 1 satisfies no predicate. The parameterised test boots each variant and compares the three
// predicates and their log lines with one row of the table. The single tests change the bits on a
// running card, look at what boot printed and left in the globals, and boot with the GPIO mapping
// failing. Checks on the predicates' own lines clear the log after boot, which prints lines of its
// own.
struct VariantCase {
    BoardVariant v;
    int code;
    int spire, q200, q400;
};

class IdentityTest : public CardFixture, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(IdentityTest, PredicatesAnswerFromTheGpioBits) {
    const VariantCase& c = GetParam();
    ASSERT_TRUE(boot(c.v));
    clear_log();
    EXPECT_EQ(pyxl3_is_spire_pyxl(), c.spire);
    EXPECT_EQ(log_lines().size(), 0u) << "the spire predicate prints nothing";
    EXPECT_EQ(pyxl3_is_quill_200_pyxl(), c.q200);
    EXPECT_EQ(pyxl3_is_quill_400_pyxl(), c.q400);
    // Both Quill predicates print one line per call whatever they answer, so the order of the
    // calls above fixes the order of these two lines.
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << log_text();
    char want[64];
    snprintf(want, sizeof(want), "pyxl3_is_quill_200_pyxl pinvalue: 0x%x", c.code);
    EXPECT_EQ(lines[0].text, want);
    EXPECT_EQ(lines[0].level, 6);
    snprintf(want, sizeof(want), "pyxl3_is_quill_400_pyxl pinvalue: 0x%x", c.code);
    EXPECT_EQ(lines[1].text, want);
    EXPECT_EQ(lines[1].level, 6);
}

INSTANTIATE_TEST_SUITE_P(Variants, IdentityTest,
                         ::testing::Values(VariantCase{BoardVariant::spire, 0, 1, 0, 0},
                                           VariantCase{BoardVariant::unknown1, 1, 0, 0, 0},
                                           VariantCase{BoardVariant::quill400, 2, 0, 0, 1},
                                           VariantCase{BoardVariant::quill200, 3, 0, 1, 0}),
                         [](const auto& info) { return std::string(board_variant_name(info.param.v)); });

class BoardIdentity : public CardFixture {};

TEST_F(BoardIdentity, PredicatesReadTheHardwareAtEveryCall) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    EXPECT_EQ(pyxl3_is_spire_pyxl(), 1);
    u32 d = ccsr()->reg(ccsr_map::gpio4_data);
    // Setting both bits moves the code from 0 (spire) to 3 (quill200) on the running card; an
    // answer remembered from boot would still be spire.
    ccsr()->set_reg(ccsr_map::gpio4_data, d | ccsr_map::gpio_variant_bit0 | ccsr_map::gpio_variant_bit1);
    EXPECT_EQ(pyxl3_is_spire_pyxl(), 0);
    EXPECT_EQ(pyxl3_is_quill_200_pyxl(), 1);
}

TEST_F(BoardIdentity, RevisionIsPrintedOnceFromBits27To24) {
    ASSERT_TRUE(boot(BoardVariant::quill400));
    EXPECT_EQ(log_count("Marlo Board Rev from GPIO: 2"), 1) << log_text();
    // The count above already demands one match, so this loop cannot pass by finding no line.
    for (const LogLine& l : log_lines()) {
        if (l.text == "Marlo Board Rev from GPIO: 2") {
            EXPECT_EQ(l.level, 1);
        }
    }
}

TEST_F(BoardIdentity, BoardGlobalsStartAtTheirDefaults) {
    ASSERT_TRUE(boot());
    EXPECT_EQ(tolva_gbdtype, 0x10);
    EXPECT_EQ(tolva_bdtype, 0x10);
    EXPECT_EQ(tolva_subtype, 0x13);
    EXPECT_EQ(tolva_fp_subtype, 0);
    EXPECT_EQ(zenq_ccsrbar, 0xFFB000000ull);
    EXPECT_EQ(__res, bd_info);
    ASSERT_NE(tolva_cpldp, nullptr);
    for (unsigned i = 0; i < DUMMY_TOLVA_CPLD_SIZE / 4; i++) EXPECT_EQ(tolva_cpldp[i], 0u);
    EXPECT_NE(tolva_svr, 0u);
}

// Without the GPIO mapping no predicate claims the board and none prints;
// the spire-only IDT configuration is then not started either.
TEST_F(BoardIdentity, WithoutTheGpioMappingNoPredicateAnswers) {
    // The condition selects the failure that leaves the CCSR base mapped and the GPIO pointer
    // null.
    ASSERT_NE(boot_failing("ioremap", [] { return g_ccsrbp && !gccsr_gpio; }), 0);
    ASSERT_EQ(machine_stopped(), nullptr);
    // Losing the GPIO mapping neither stops the boot nor keeps the device configuration block from
    // being mapped.
    EXPECT_NE(tolva_guts, nullptr);
    EXPECT_EQ(log_count("Marlo Board Rev from GPIO"), 0);
    clear_log();
    EXPECT_EQ(pyxl3_is_spire_pyxl(), 0);
    EXPECT_EQ(pyxl3_is_quill_200_pyxl(), 0);
    EXPECT_EQ(pyxl3_is_quill_400_pyxl(), 0);
    EXPECT_EQ(log_count("pinvalue"), 0);
    EXPECT_EQ(pyxl3_idt_switch_fixup_calls(), 0u);
}

}  // namespace
