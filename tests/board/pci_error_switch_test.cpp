// The active/standby switch of PCIe error reporting: the register writes
// each direction makes, in order, and what a repeated or early call does.
#include <string>
#include <vector>
#include "board/pyxl3_pci.h"
#include "pcie_env.h"

using namespace pcibring;

namespace {

constexpr u64 mpic_vpr5 = 0x502A0, mpic_dest5 = 0x502B8;   // CCSR offsets of MPIC source 5

class PciErrorSwitch : public PcieCard {
protected:
    std::vector<std::string> writes_of(void (*fn)()) {
        ccsr()->clear_log();
        fn();
        return decode_writes(ccsr()->log());
    }
};

TEST_F(PciErrorSwitch, StandbyThenActiveWritesEachRegisterOnce) {
    ASSERT_TRUE(boot());
    pyxl3_fixup_iofpga();
    EXPECT_EQ(is_active_pyxl, 1);
    // Active from boot: enabling changes nothing.
    EXPECT_TRUE(writes_of(enable_pci_error_interrupts).empty());

    // A completion time-out left pending: each switch clears it by writing it back.
    ctrl(2)->handle_set(0xE00, 0x00400000);
    EXPECT_EQ(writes_of(disable_pci_error_interrupts),
              (std::vector<std::string>{reg_text(pcie2 + 0xE00, 0x00400000), reg_text(pcie2 + 0xE10, 0x80FFFFF0),
                                        reg_text(pcie2 + 0xE08, 0), reg_text(mpic_vpr5, 0x80800000)}));
    EXPECT_EQ(is_active_pyxl, 0);
    EXPECT_EQ(ctrl(2)->reg(0xE00), 0u);
    EXPECT_TRUE(writes_of(disable_pci_error_interrupts).empty()) << "already standby";

    // Nothing is detected while disabled, so nothing is pending to clear.
    ctrl(2)->detect_error(0x00400000);
    EXPECT_EQ(writes_of(enable_pci_error_interrupts),
              (std::vector<std::string>{reg_text(pcie2 + 0xE00, 0), reg_text(pcie2 + 0xE10, 0),
                                        reg_text(pcie2 + 0xE08, 0x00400000), reg_text(mpic_dest5, 2),
                                        reg_text(mpic_vpr5, 0x00800000)}));
    EXPECT_EQ(is_active_pyxl, 1);
}

TEST_F(PciErrorSwitch, BeforeTheRegistersAreMappedOnlyTheStateChanges) {
    ASSERT_TRUE(boot());
    ASSERT_EQ(pcix_1, nullptr);
    clear_log();
    EXPECT_TRUE(writes_of(disable_pci_error_interrupts).empty());
    EXPECT_EQ(is_active_pyxl, 0);
    EXPECT_TRUE(writes_of(enable_pci_error_interrupts).empty());
    EXPECT_EQ(is_active_pyxl, 1);
    EXPECT_EQ(level_of("disable_pci_error_interrupts: PCIe error registers not mapped"), 3);
    EXPECT_EQ(level_of("enable_pci_error_interrupts: PCIe error registers not mapped"), 3);
}

}  // namespace
