// Link retrain of an interface-module slot: a port whose link is down is
// set to 2.5 GT/s and retrained, one whose link is up is only reported; the
// slot number goes through the variant's map, and a slot outside it, or a
// card of no known variant, gets no configuration cycle at all.
#include <string>
#include <vector>
#include "board/pyxl3_pci.h"
#include "pcie_env.h"

using namespace pcibring;

namespace {

struct SlotCase {
    BoardVariant variant;
    int slot;
    // Written out by hand from the map. Quill slots 0 to 5 are ports 4, 6, 8, 1, 5, 7, so slot 3
    // is port 1; spire counts up but skips port 9, so slot 8 is port 10.
    unsigned dev;   // the port on bus 7, from the slot map
};

class PcieRetrain : public PcieCard, public ::testing::WithParamInterface<SlotCase> {
protected:
    // A failed boot is a fatal failure here, so GoogleTest skips the test body and the bodies can
    // take a booted card as given. The fix-up leaves its own writes in the CCSR log, which is why
    // tests that compare cycles clear it first.
    void SetUp() override {
        PcieCard::SetUp();
        ASSERT_TRUE(boot(GetParam().variant));
        pyxl3_fixup_iofpga();   // boardctl's probe maps the blocks first
    }
    const char* tag() const { return is_quill(GetParam().variant) ? "quill" : "spire"; }
    // Offset of the dword holding link control in its low half and link status in its high half.
    // Link control 2 lies 0x20 above it on both families: 0x78 and 0x98, 0x50 and 0x70.
    unsigned link_ctl() const { return is_quill(GetParam().variant) ? 0x78 : 0x50; }
    unsigned link_ctl2() const { return is_quill(GetParam().variant) ? 0x98 : 0x70; }
};

TEST_P(PcieRetrain, DownLinkIsRetrainedAtGen1) {
    const SlotCase& c = GetParam();
    PciePort* port = sw()->port(c.dev);
    ASSERT_NE(port, nullptr);
    // Without this agreement the checks below would watch a different port from the one the slot
    // belongs to.
    ASSERT_EQ(sw()->slot_device(c.slot), int(c.dev)) << "the model's map agrees";
    ASSERT_FALSE(port->link_up()) << "an empty slot has no link";
    port->set_raw32(link_ctl2(), 0x00000003);   // trained to 8 GT/s before
    unsigned long retrains = port->retrains();
    // Sampled before the call because the retrain write carries the status back in its upper half:
    // a status of 0x0011 makes the expected value 0x00110020.
    u32 status = port->raw32(link_ctl()) >> 16;
    ccsr()->clear_log();
    clear_log();
    pyxl3_pcie_link_retrain_im(c.slot);

    EXPECT_EQ(port->retrains(), retrains + 1);
    EXPECT_EQ(port->raw16(link_ctl2()), 1) << "target speed 2.5 GT/s";
    u32 value = status << 16 | 0x0020;
    // The speed must be written before the retrain bit 0x0020, since the new training takes the
    // target speed in force at that moment.
    EXPECT_EQ(decode_writes(ccsr()->log()),
              (std::vector<std::string>{cfg_text(7, c.dev, link_ctl2(), 1), cfg_text(7, c.dev, link_ctl(), value)}));
    // Read the link status, then write speed, read again and retrain.
    EXPECT_EQ(cfg_cycles(ccsr()->log()),
              (std::vector<std::string>{"R 07:" + hex2(c.dev) + " " + hex3(link_ctl()),
                                        "W 07:" + hex2(c.dev) + " " + hex3(link_ctl2()),
                                        "R 07:" + hex2(c.dev) + " " + hex3(link_ctl()),
                                        "W 07:" + hex2(c.dev) + " " + hex3(link_ctl())}));
    char want[96];
    std::snprintf(want, sizeof want, "(%s) Retrain:value:%08x", tag(), value);
    // The predicate lines are filtered out because their number depends on the variant; what
    // remains must match exactly, so an extra message fails too.
    EXPECT_EQ(texts_without_predicates(),
              (std::vector<std::string>{"Retraining PCIe link for IM in slot:" + std::to_string(c.slot), want}));
    EXPECT_EQ(level_of("Retraining PCIe link"), 6);
    EXPECT_EQ(level_of(want), 6);
}

TEST_P(PcieRetrain, UpLinkIsOnlyReported) {
    const SlotCase& c = GetParam();
    sw()->insert_card(c.slot);
    PciePort* port = sw()->port(c.dev);
    ASSERT_TRUE(port->link_up());
    unsigned long retrains = port->retrains();
    u32 status = port->raw32(link_ctl()) >> 16;
    // Both bits are required: a status of 0x2000 alone would stop the test here.
    ASSERT_EQ(status & 0x2010, 0x2010u);
    ccsr()->clear_log();
    clear_log();
    pyxl3_pcie_link_retrain_im(c.slot);
    EXPECT_EQ(port->retrains(), retrains);
    EXPECT_EQ(decode_writes(ccsr()->log()), std::vector<std::string>{});
    char want[96];
    // The status is printed shifted down, so 0x2011 appears as 00002011, whereas the retrain line
    // shows the whole dword with the status on top.
    std::snprintf(want, sizeof want, "(%s) PCIe link in slot %d UP(%08x)", tag(), c.slot, status);
    EXPECT_EQ(texts_without_predicates(), std::vector<std::string>{want});
    EXPECT_EQ(level_of(want), 6);
}

// The card is present but its link is held down, so each call must retrain afresh, with no memory
// of the earlier attempt. Once the link is released, the third call leaves the count alone.
TEST_P(PcieRetrain, HeldDownLinkStaysDownAndIsRetrainedAgain) {
    const SlotCase& c = GetParam();
    sw()->insert_card(c.slot);
    PciePort* port = sw()->port(c.dev);
    port->force_link_down(true);
    unsigned long retrains = port->retrains();
    pyxl3_pcie_link_retrain_im(c.slot);
    pyxl3_pcie_link_retrain_im(c.slot);
    EXPECT_EQ(port->retrains(), retrains + 2);
    port->force_link_down(false);
    pyxl3_pcie_link_retrain_im(c.slot);
    EXPECT_EQ(port->retrains(), retrains + 2);
}

// The edge slots of each map, and the two the slot order makes surprising.
INSTANTIATE_TEST_SUITE_P(
    Slots, PcieRetrain,
    ::testing::Values(SlotCase{BoardVariant::quill200, 0, 4}, SlotCase{BoardVariant::quill400, 3, 1},
                      SlotCase{BoardVariant::quill200, 5, 7}, SlotCase{BoardVariant::spire, 0, 1},
                      SlotCase{BoardVariant::spire, 7, 8}, SlotCase{BoardVariant::spire, 8, 10},
                      SlotCase{BoardVariant::spire, 15, 17}),
    [](const auto& info) {
        // GoogleTest needs unique names of letters, digits and underscores, hence variant plus
        // slot.
        return std::string(board_variant_name(info.param.variant)) + "_slot" + std::to_string(info.param.slot);
    });

// ---- Slots outside the map -----------------------------------------------------------------------

struct BadSlot {
    BoardVariant variant;
    int slot;
};

class PcieRetrainRefused : public PcieCard, public ::testing::WithParamInterface<BadSlot> {};

// Reads count here as well as writes, so the slot has to be rejected before even the link status
// is fetched.
TEST_P(PcieRetrainRefused, NoCycleAndAnErrorLine) {
    const BadSlot& c = GetParam();
    ASSERT_TRUE(boot(c.variant));
    pyxl3_fixup_iofpga();
    ccsr()->clear_log();
    clear_log();
    pyxl3_pcie_link_retrain_im(c.slot);
    EXPECT_EQ(cfg_cycles(ccsr()->log()), std::vector<std::string>{});
    EXPECT_TRUE(log_contains("pyxl3_pcie_link_retrain_im: slot " + std::to_string(c.slot) +
                             " is not an interface-module slot of this card"));
    EXPECT_FALSE(log_contains("Retraining"));
}

// 6 and 16 are the first slots past each map, -1 lies just below it, and 0x7FFFFFFF is the largest
// int.
INSTANTIATE_TEST_SUITE_P(Slots, PcieRetrainRefused,
                         ::testing::Values(BadSlot{BoardVariant::quill200, 6}, BadSlot{BoardVariant::quill400, -1},
                                           BadSlot{BoardVariant::spire, 16}, BadSlot{BoardVariant::spire, -1},
                                           BadSlot{BoardVariant::spire, 0x7FFFFFFF}),
                         [](const auto& info) {
                             int s = info.param.slot;
                             // A minus sign is not allowed in a test name, so -1 becomes "minus1".
                             // Negating is fine for the values listed, but INT_MIN would overflow.
                             return std::string(board_variant_name(info.param.variant)) + "_slot" +
                                    (s < 0 ? "minus" + std::to_string(-s) : std::to_string(s));
                         });

class PcieRetrainUnknown : public PcieCard {};

TEST_F(PcieRetrainUnknown, NoKnownVariantDoesNothing) {
    ASSERT_TRUE(boot(BoardVariant::unknown1));
    pyxl3_fixup_iofpga();
    ccsr()->clear_log();
    clear_log();
    // Slots 0 and 3 exist on both known maps, 15 only on spire and 16 on neither. All are ignored
    // silently, without the error line a known variant logs for a bad slot.
    for (int slot : {0, 3, 15, 16}) pyxl3_pcie_link_retrain_im(slot);
    EXPECT_EQ(cfg_cycles(ccsr()->log()), std::vector<std::string>{});
    EXPECT_EQ(texts_without_predicates(), std::vector<std::string>{});
}

TEST_F(PcieRetrainUnknown, SpireAsksBothQuillPredicatesFirst) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    pyxl3_fixup_iofpga();
    // The fix-up asks the predicates too, so its lines must go before positions 0 to 2 can be
    // checked.
    clear_log();
    pyxl3_pcie_link_retrain_im(2);
    std::vector<std::string> t = texts();
    // Fatal, because the indexing below would run past the end of a shorter log.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "pyxl3_is_quill_400_pyxl pinvalue: 0x0");
    EXPECT_EQ(t[1], "pyxl3_is_quill_200_pyxl pinvalue: 0x0");
    EXPECT_EQ(t[2], "Retraining PCIe link for IM in slot:2");
}

}  // namespace
