// The CPLD model's register rules for the identity, debug, CP interrupt,
// interface-module detect and presence registers, and its access observer.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "hw/cpld.h"
#include "kern/machdep.h"

namespace {

class CpldModelRules : public ::testing::Test {
protected:
    void SetUp() override { kernel_reset(); }
    void TearDown() override { kernel_reset(); }
    CpldModel m;
};

TEST_F(CpldModelRules, VersionIsReadOnlyAndDebugInputsIgnoreWrites) {
    m.set_reg(0x000, 0x12345678);
    m.mmio_write(0x000, 4, 0);
    EXPECT_EQ(0x12345678u, m.reg(0x000));
    // Bits 0-2 are inputs: a write changes only the other bits.
    m.set_reg(0x018, 0x5);
    m.mmio_write(0x018, 4, 0x00000702);
    EXPECT_EQ(0x00000705u, m.reg(0x018));
    // The reset-reason word keeps a write (the I/O FPGA's scratch word).
    m.mmio_write(0x004, 4, 0xA5000000);
    EXPECT_EQ(0xA5000000u, m.reg(0x004));
}

// The CP interrupt status words and the interface-module detect words
// clear the bits written as 1; the presence words are inputs.
TEST_F(CpldModelRules, AcknowledgedStatusAndPresenceInputs) {
    for (u32 off : {0x408u, 0x608u, 0x430u, 0x8000u}) {
        SCOPED_TRACE(off);
        m.set_reg(off, 0x2C06);
        m.mmio_write(off, 4, 0x2);
        EXPECT_EQ(0x2C04u, m.reg(off));
        m.mmio_write(off, 4, 0);
        EXPECT_EQ(0x2C04u, m.reg(off));
    }
    for (u32 off : {0x43Cu, 0x800Cu}) {
        SCOPED_TRACE(off);
        m.set_reg(off, 0x10);
        m.mmio_write(off, 4, 0xFFFFFFFF);
        EXPECT_EQ(0x10u, m.reg(off));
    }
    // Their neighbours store what is written.
    m.mmio_write(0x434, 4, 0x3F);
    EXPECT_EQ(0x3Fu, m.reg(0x434));
}

TEST_F(CpldModelRules, ObserverSeesEachAccessBeforeTheWriteLands) {
    std::vector<std::string> seen;
    m.access_observer = [&](const Access& a) { seen.push_back(a.text() + " now " + std::to_string(m.reg(0x20))); };
    m.set_reg(0x20, 7);
    EXPECT_EQ(7u, m.mmio_read(0x20, 4));
    m.mmio_write(0x20, 4, 9);
    EXPECT_EQ((std::vector<std::string>{"R 0x00020 4 0x00000007 now 7", "W 0x00020 4 0x00000009 now 7"}), seen);
    EXPECT_EQ(9u, m.reg(0x20));
}

}  // namespace

namespace {

// A model polled for as long as a card runs keeps a bounded log: past its
// limit the older half goes, and the newest accesses stay in order.
TEST(ModelLog, PastItsLimitTheOlderHalfIsDropped) {
    kernel_reset();
    CpldModel m;
    const size_t limit = HwModel::log_limit;
    for (size_t i = 0; i < limit + 3; i++) m.mmio_write(0x010, 4, u32(i));
    ASSERT_EQ(m.log().size(), limit / 2 + 3);
    EXPECT_EQ(m.log().front().value, u64(limit / 2));
    EXPECT_EQ(m.log().back().value, u64(limit + 2));
    kernel_reset();
}

}  // namespace
