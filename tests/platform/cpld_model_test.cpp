// The CPLD model's register rules for the identity and debug registers and
// its access observer.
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
