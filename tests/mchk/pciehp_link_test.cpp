// The hot-plug driver's data-link events: the interrupt's collected bits
// and their order, the link-up and link-down events of a surprise-capable
// slot powering it on and off, a slot without surprise capability, a port
// that stops answering, and the driver's load under faults.
#include <string>
#include <vector>
#include "../pcibring/pcie_env.h"
#include "board/pyxl3_pci.h"
#include "fault_walk.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/workqueue.h"

using namespace pcibring;

namespace {

// Spire slot 0 is the switch's port 1 (bus 7), its module on bus 8.
constexpr int slot = 0;
constexpr unsigned port_dev = 1, im_bus = 8;
const std::string dev_name = "pciehp 0001:07:01.0:pcie04: ";
// Slot Status sits at offset 26 of the PCI Express capability, so with the capability at 0x40 the
// register is read at 0x5A.
constexpr unsigned sltsta = 0x40 + 26;   // spire capability at 0x40

class PciehpLink : public PcieCard {
protected:
    void SetUp() override {
        PcieCard::SetUp();
        ASSERT_TRUE(boot());
        pyxl3_fixup_iofpga();   // boardctl's probe arms the slots' interrupts
        // insmod is given the bare name "pciehp", so the search directory has to be set before a
        // test loads the driver.
        module_set_search_dir(CARD_MODULE_DIR);
    }
    // Draining before clearing keeps work queued by the load itself out of the log, so a test can
    // compare the whole log with its own events. An empty params string leaves the debug lines
    // off.
    void load(const std::string& params = "pciehp_debug=1") {
        ASSERT_EQ(insmod("pciehp", params), 0);
        work_drain();
        clear_log();
    }
    std::vector<std::string> shown() {
        std::vector<std::string> v;
        for (const LogLine& l : log_lines()) v.push_back(l.shown());
        return v;
    }
    PciePort* port() { return sw()->slot_port(slot); }
};

// Interrupt lines are logged by the time insert_card returns, those of the event work and the
// power thread only in work_drain, so the two halves are compared apart. intr_loc is hexadecimal:
// 18 is 0x08 (presence changed) plus 0x10 (command completed), and 100 is the link state change.
TEST_F(PciehpLink, LinkUpAndDownPowerTheSlotOnAndOff) {
    load();
    sw()->insert_card(slot);   // presence, then the link comes up
    EXPECT_EQ(shown(), (std::vector<std::string>{
                           "<7>" + dev_name + "pcie_isr: intr_loc 18",
                           "<6>PDC handled for - slot 0",
                           "<7>" + dev_name + "pcie_isr: intr_loc 100",
                           "<6>DLLSC handled for - slot 0",
                           "<7>" + dev_name + "Datalink layer state change",
                           "<6>" + dev_name + "(DLL)Card present on Slot(0)",
                       }));
    // The mask is 0x100 plus the five low bits, 0x1F. Bits 5 to 7 are left out because they report
    // present state, such as an occupied slot, and stay set after the events are cleared.
    EXPECT_EQ(port()->raw16(sltsta) & 0x11F, 0u) << "every collected bit cleared";
    EXPECT_EQ(dev_at(im_bus, 0), nullptr) << "nothing before the event work";
    clear_log();
    work_drain();
    EXPECT_EQ(shown(), (std::vector<std::string>{
                           "<7>" + dev_name + "Surprise Removal datalink down",
                           "<6>PCIEHP:dlchange_event POWERON_STATE",
                           "<6>marlo_pcibios_fixup_resources vendor:1f2e device:60",
                           "<6>Setting prefetch type for bus:8",
                       }));
    pci_dev* im = dev_at(im_bus, 0);
    ASSERT_NE(im, nullptr) << "the power thread scanned the slot";
    EXPECT_NE(im->resource[0].start, 0u);

    clear_log();
    // The module stays in the slot, so only the link bit is raised and no presence line is
    // expected. With no clear before the drain, interrupt and work lines form one list.
    port()->force_link_down(true);
    work_drain();
    EXPECT_EQ(shown(), (std::vector<std::string>{
                           "<7>" + dev_name + "pcie_isr: intr_loc 100",
                           "<6>DLLSC handled for - slot 0",
                           "<7>" + dev_name + "Datalink layer state change",
                           "<6>" + dev_name + "(DLL)Card not present on Slot(0)",
                           "<7>" + dev_name + "Surprise Removal datalink down",
                           "<6>PCIEHP:dlchange_event POWEROFF_STATE",
                       }));
    EXPECT_EQ(dev_at(im_bus, 0), nullptr) << "removed";
    EXPECT_EQ(rmmod("pciehp"), 0);
}

TEST_F(PciehpLink, WithoutTheDebugSwitchOnlyTheInfoLines) {
    load("");
    sw()->insert_card(slot);
    work_drain();
    EXPECT_EQ(shown(), (std::vector<std::string>{
                           "<6>PDC handled for - slot 0",
                           "<6>DLLSC handled for - slot 0",
                           "<6>" + dev_name + "(DLL)Card present on Slot(0)",
                           "<6>PCIEHP:dlchange_event POWERON_STATE",
                           "<6>marlo_pcibios_fixup_resources vendor:1f2e device:60",
                           "<6>Setting prefetch type for bus:8",
                       }));
}

TEST_F(PciehpLink, SlotWithoutSurpriseCapabilityIgnoresLinkEvents) {
    // Set before the load, so the slot already lacks the capability when the driver probes the
    // port.
    port()->set_hot_plug_surprise(false);
    load();
    sw()->insert_card(slot);
    clear_log();
    work_drain();
    EXPECT_TRUE(shown().empty()) << "the link-up event changes nothing";
    EXPECT_EQ(dev_at(im_bus, 0), nullptr);
}

TEST_F(PciehpLink, WithoutItsPowerWorkTheSlotStaysAsItIs) {
    load();
    sw()->insert_card(slot);
    clear_log();
    // Armed only after insert_card, so that no allocation on the interrupt side can use up the
    // fault.
    fault_inject("kmalloc", 1);   // the event work's power item
    work_drain();
    EXPECT_EQ(shown(), (std::vector<std::string>{
                           "<7>" + dev_name + "Surprise Removal datalink down",
                           "<3>" + dev_name + "handle_surprise_dlchange_event: Cannot allocate memory",
                       }));
    EXPECT_EQ(dev_at(im_bus, 0), nullptr);
}

// The port answers the interrupt's own accesses, then no more.
int port_accesses = 0;
// A non-zero result makes the config access fail. Accesses 1 to 3 to the port return 0, the fourth
// and later ones 1, and accesses to other devices are not counted. The count runs on until a test
// sets port_accesses back to 0.
int fail_port_after_isr(pci_controller*, u8 bus, u8 devfn) {
    if (bus != 7 || devfn != PCI_DEVFN(port_dev, 0)) return 0;
    return ++port_accesses > 3;   // the isr: read, clear, read again
}

TEST_F(PciehpLink, AnUnreadablePortIsNotTakenForALinkUp) {
    load();
    auto* saved = ppc_md.pci_exclude_device;
    port_accesses = 0;
    ppc_md.pci_exclude_device = fail_port_after_isr;
    port()->force_link_down(true);   // a module behind it, link held down
    sw()->insert_card(slot);
    // The insertion's own interrupt has used up accesses. Counting from zero again gives the link
    // interrupt its three, so the link status read that follows is the fourth and fails.
    port_accesses = 0;
    clear_log();
    port()->force_link_down(false);   // the link comes up: DLLSC alone
    std::vector<std::string> lines = shown();
    // ppc_md is global, so the hook is put back before the checks and whatever touches the port
    // next.
    ppc_md.pci_exclude_device = saved;
    const std::string err = "<3>" + dev_name + "pciehp_get_datalink_status: Cannot read SLOTSTATUS register";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "<7>" + dev_name + "pcie_isr: intr_loc 100",
                         "<6>DLLSC handled for - slot 0",
                         "<7>" + dev_name + "Datalink layer state change",
                         err,
                         "<6>" + dev_name + "(DLL)Card not present on Slot(0)",
                     }));
}

// insmod is called directly because load() asserts success, while here a failing load is often the
// expected result. Rows with an error expect the load to fail; fault_carries_on rows expect it to
// succeed and name the message logged instead.
TEST_F(PciehpLink, LoadUnderFaults) {
    FaultWalkSpec spec;
    spec.run = [] { return insmod("pciehp"); };
    spec.undo = [] { EXPECT_EQ(rmmod("pciehp"), 0); };
    // A port whose interrupt cannot be set up goes without hot-plug.
    spec.table = {{"load_module", fault_any_error},
                  {"sysfs_create_file", -ENOMEM},   // the parameter's file
                  {"create_workqueue", -ENOMEM},
                  {"pci_enable_msi", fault_carries_on, "cannot enable the port's MSI"},
                  {"irq_alloc_virq", fault_carries_on, "cannot enable the port's MSI"},
                  {"request_irq", fault_carries_on, "Can't get irq"}};
    spec.max_per_service = 2;
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ(r.problems(), "");
    EXPECT_EQ(r.calls_of("request_irq"), 16) << "one per hot-plug port";
}

}  // namespace
