// The interface-module device record filled by the kernel's BAR
// assignment, the BAR restore of a slot, and the configuration lock pair.
#include <thread>
#include "../board/pcie_env.h"
#include "board/marlo_pci.h"
#include "kern/sync.h"

using namespace pcibring;

namespace {

class ImRestore : public PcieCard {
protected:
    // Spire slot 0 is port 1, whose secondary bus is 8: record index 2.
    static constexpr int slot = 0, bus = 8, index = 2;
    pci_dev* insert_im() {
        pci_dev* port = dev_at(7, 1);
        EXPECT_NE(port, nullptr);
        if (!port || !port->subordinate || port->subordinate->number != bus) return nullptr;
        sw()->insert_card(slot);
        EXPECT_EQ(pci_rescan_bus(port->subordinate), 1u);
        return dev_at(bus, 0);
    }
};

TEST_F(ImRestore, BarAssignmentRecordsTheDeviceOfItsBus) {
    ASSERT_TRUE(boot());
    EXPECT_EQ(marlopciarray[index], nullptr);
    pci_dev* im = insert_im();
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(marlopciarray[index], im);
    for (int i = 0; i < 6; i++) {
        if (i == index || !marlopciarray[i]) continue;
        EXPECT_EQ(marlopciarray[i]->bus->number, 6 + i) << i;
    }
}

TEST_F(ImRestore, RestorePutsBarsBackAndTurnsDecodingOn) {
    ASSERT_TRUE(boot());
    pci_dev* im = insert_im();
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(pci_enable_device(im), 0);   // a driver has it
    PcieFunction* card = sw()->card(slot);
    const u32 bar_lo = card->raw32(0x10), bar_hi = card->raw32(0x14);
    // The module lost its configuration (a reset of its own); the type bits are wired.
    card->set_raw32(0x10, bar_lo & 0xF);
    card->set_raw32(0x14, 0);
    card->set_raw16(0x04, 0);
    sw()->clear_log();
    clear_log();
    marlo_pci_restore_bars(index);
    EXPECT_EQ(card->raw32(0x10), bar_lo);
    EXPECT_EQ(card->raw32(0x14), bar_hi);
    EXPECT_EQ(u64(bar_hi) << 32 | (bar_lo & ~0xFu), im->resource[0].start);
    EXPECT_EQ(card->raw32(0x04) & 0xFFFF, 0x0406u);
    EXPECT_EQ(im->enable_cnt, 1) << "disabled and enabled again";
    // COMMAND is cleared before the BARs are written.
    const u64 cmd_off = u64(bus) << 20 | 0x04;
    std::vector<u64> cmd_writes;
    bool bar_before_clear = false;
    for (const Access& a : sw()->writes()) {
        if (a.offset == cmd_off) cmd_writes.push_back(a.value & 0xFFFF);
        if ((a.offset == (u64(bus) << 20 | 0x10)) && cmd_writes.empty()) bar_before_clear = true;
    }
    ASSERT_FALSE(cmd_writes.empty());
    EXPECT_EQ(cmd_writes.front(), 0u);
    EXPECT_EQ(cmd_writes.back(), 0x0406u);
    EXPECT_FALSE(bar_before_clear);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ImRestore, AbsentOrUnknownSlotsAreLeftAlone) {
    ASSERT_TRUE(boot());
    pci_dev* im = insert_im();
    ASSERT_NE(im, nullptr);
    sw()->remove_card(slot);   // pulled without the kernel knowing: reads all ones
    sw()->clear_log();
    clear_log();
    marlo_pci_restore_bars(index);
    EXPECT_EQ(line_count("Kernel:IM in slot 2 is not accessible"), 1);
    // No record yet for bus 11; slots outside 0 to 5 index nothing.
    marlo_pci_restore_bars(5);
    marlo_pci_restore_bars(6);
    marlo_pci_restore_bars(-1);
    EXPECT_TRUE(sw()->writes().empty());
    EXPECT_EQ(level_of("marlo_pci_restore_bars: slot 6 is not an interface-module slot"), 3);
    EXPECT_EQ(level_of("marlo_pci_restore_bars: slot -1 is not an interface-module slot"), 3);

    // Removed by the kernel (hot-plug): the record is forgotten, not touched.
    pci_remove_bus_device(im);
    marlo_pci_restore_bars(index);
    EXPECT_EQ(marlopciarray[index], nullptr);
    EXPECT_TRUE(sw()->writes().empty());
}

TEST_F(ImRestore, LockPairExcludesConfigurationAccess) {
    ASSERT_TRUE(boot());
    unsigned long flags = lock_globle_pci();
    EXPECT_TRUE(spin_is_locked(&pci_lock));
    EXPECT_TRUE(irqs_disabled());
    EXPECT_FALSE(spin_trylock(&pci_lock)) << "the kernel's accessors would wait";
    unlock_globle_pci(flags);
    EXPECT_FALSE(spin_is_locked(&pci_lock));
    EXPECT_FALSE(irqs_disabled());
}

}  // namespace
