// The hot-plug driver's data-link events: the interrupt's collected bits
// and their order, the link-up and link-down events of a surprise-capable
// slot powering it on and off, a slot without surprise capability, a port
// that stops answering, and the driver brought up by the boot on every
// variant, also when a port's interrupt cannot be set up.
#include <string>
#include <vector>
#include "../board/pcie_env.h"
#include "board/pyxl3_pci.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/irq.h"
#include "kern/machdep.h"
#include "kern/task.h"
#include "kern/workqueue.h"

using namespace pcibring;

namespace {

// Spire slot 0 is the switch's port 1 (bus 7), its module on bus 8.
constexpr int slot = 0;
constexpr unsigned port_dev = 1, im_bus = 8;
const std::string dev_name = "pciehp 0001:07:01.0:pcie04: ";
constexpr unsigned sltsta = 0x40 + 26;   // spire capability at 0x40
const char* const debug_param = "/sys/module/pciehp/parameters/pciehp_debug";

std::vector<std::string> shown() {
    std::vector<std::string> v;
    for (const LogLine& l : log_lines()) v.push_back(l.shown());
    return v;
}

// The hot-plug ports whose interrupt is the driver's.
std::vector<unsigned> bound_ports(BoardVariant v) {
    std::vector<unsigned> out;
    for (unsigned d : hotplug_ports(v)) {
        pci_dev* p = pci_get_bus_and_slot(7, PCI_DEVFN(d, 0));
        if (!p) continue;
        if (p->msi_enabled && irq_name(p->irq) == "pciehp") out.push_back(d);
        pci_dev_put(p);
    }
    return out;
}

class PciehpLink : public PcieCard {
protected:
    void SetUp() override {
        PcieCard::SetUp();
        ASSERT_TRUE(boot());
        pyxl3_fixup_iofpga();   // boardctl's probe arms the slots' interrupts
        work_drain();
    }
    // The driver is the boot's; its debug switch is a built-in parameter.
    void debug(bool on) {
        UserScope as(user());
        ASSERT_EQ(uspace_write_file(debug_param, on ? "1\n" : "0\n"), 2);
        clear_log();
    }
    PciePort* port() { return sw()->slot_port(slot); }
};

TEST_F(PciehpLink, LinkUpAndDownPowerTheSlotOnAndOff) {
    debug(true);
    sw()->insert_card(slot);   // presence, then the link comes up
    // (The command completed by the fix-up's slot control write was
    // handled then: only the presence change is collected.)
    EXPECT_EQ(shown(), (std::vector<std::string>{
                           "<7>" + dev_name + "pcie_isr: intr_loc 8",
                           "<6>PDC handled for - slot 0",
                           "<7>" + dev_name + "pcie_isr: intr_loc 100",
                           "<6>DLLSC handled for - slot 0",
                           "<7>" + dev_name + "Datalink layer state change",
                           "<6>" + dev_name + "(DLL)Card present on Slot(0)",
                       }));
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
}

TEST_F(PciehpLink, WithoutTheDebugSwitchOnlyTheInfoLines) {
    clear_log();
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
    // The driver reads the capability when the boot binds it.
    pcie_switch_next_without_surprise({slot});
    ASSERT_TRUE(boot());
    pyxl3_fixup_iofpga();
    work_drain();
    debug(true);
    sw()->insert_card(slot);
    clear_log();
    work_drain();
    EXPECT_TRUE(shown().empty()) << "the link-up event changes nothing";
    EXPECT_EQ(dev_at(im_bus, 0), nullptr);
}

TEST_F(PciehpLink, WithoutItsPowerWorkTheSlotStaysAsItIs) {
    debug(true);
    sw()->insert_card(slot);
    clear_log();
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
int fail_port_after_isr(pci_controller*, u8 bus, u8 devfn) {
    if (bus != 7 || devfn != PCI_DEVFN(port_dev, 0)) return 0;
    return ++port_accesses > 3;   // the isr: read, clear, read again
}

TEST_F(PciehpLink, AnUnreadablePortIsNotTakenForALinkUp) {
    debug(true);
    auto* saved = ppc_md.pci_exclude_device;
    port_accesses = 0;
    ppc_md.pci_exclude_device = fail_port_after_isr;
    port()->force_link_down(true);   // a module behind it, link held down
    sw()->insert_card(slot);
    port_accesses = 0;
    clear_log();
    port()->force_link_down(false);   // the link comes up: DLLSC alone
    std::vector<std::string> lines = shown();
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

// Bound by the boot on every variant: each hot-plug port's MSI is the
// driver's, and an interface module inserted into the first slot is seen
// and scanned without anything loaded.
class PciehpBoot : public PcieCard, public ::testing::WithParamInterface<BoardVariant> {};

TEST_P(PciehpBoot, BoundAtBootAndFollowsAModule) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    EXPECT_EQ(bound_ports(v), hotplug_ports(v));
    pyxl3_fixup_iofpga();
    work_drain();
    clear_log();
    sw()->insert_card(0);
    work_drain();
    std::vector<std::string> lines = shown();
    auto has = [&](const std::string& part) {
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("<6>DLLSC handled for - slot ")) << log_text();
    EXPECT_TRUE(has("(DLL)Card present on Slot("));
    EXPECT_TRUE(has("<6>PCIEHP:dlchange_event POWERON_STATE"));
    pci_dev* p = dev_at(7, slot_ports(v)[0]);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->subordinate, nullptr);
    EXPECT_FALSE(p->subordinate->devices.empty()) << "the module behind the port was scanned";
}

INSTANTIATE_TEST_SUITE_P(Variants, PciehpBoot,
                         ::testing::Values(BoardVariant::spire, BoardVariant::quill200, BoardVariant::quill400),
                         variant_param_name);

// A port whose MSI or interrupt cannot be set up at boot is reported and
// goes without hot-plug; the other ports are bound.
class PciehpBootFaults : public PcieCard {};

TEST_F(PciehpBootFaults, APortWithoutItsInterruptIsLeftOut) {
    struct Case { const char* service; const char* line; };
    const Case cases[] = {
        {"pci_enable_msi", "<3>pciehp 0001:07:01.0:pcie04: cannot enable the port's MSI (-12)"},
        {"request_irq", "<3>pciehp 0001:07:01.0:pcie04: Can't get irq "},
    };
    std::vector<unsigned> rest = hotplug_ports(BoardVariant::spire);
    rest.erase(rest.begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        shutdown();   // the card's teardown forgets the faults
        fault_inject(c.service, 1);
        ASSERT_TRUE(boot());
        bool reported = false;
        for (const std::string& l : shown()) reported |= l.rfind(c.line, 0) == 0;
        EXPECT_TRUE(reported) << log_text();
        EXPECT_EQ(bound_ports(BoardVariant::spire), rest);
        pci_dev* first = dev_at(7, port_dev);
        ASSERT_NE(first, nullptr);
        EXPECT_FALSE(first->msi_enabled) << "nothing kept for the port left out";
    }
}

}  // namespace
