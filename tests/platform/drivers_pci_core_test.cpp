// The PCI core over the card's PCIe models: host bridges from device-tree
// nodes, the scan with its bus numbering and the machine's fix-ups, BAR
// assignment, driver binding, enable/regions/master/MSI, hot removal,
// lookups, sysfs and the inventory.
#include <gtest/gtest.h>
#include <algorithm>
#include "hw/cpld.h"
#include "hw/pcie.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/of.h"
#include "kern/pci.h"
#include "kern/printk.h"
#include "kern/task.h"

namespace {

// Runs the PCI core against modelled controllers, a switch and an FPGA, then compares what the
// kernel recorded with what the models hold. boot attaches the models, builds three bridge nodes
// whose properties are packed here as big-endian 32-bit cells, adds the bridges and lets
// pcibios_init scan them. Hooks that should see the scan must be installed before it, and a test
// that needs cards or drivers in place beforehand passes false and scans later itself. Callbacks
// report through globals, and inventory snapshots taken around an operation show whether it gave
// back what it took.
std::vector<u8> cells(std::initializer_list<u32> v) {
    std::vector<u8> b(v.size() * 4);
    size_t i = 0;
    for (u32 c : v) be32_store(&b[4 * i++], c);
    return b;
}

int g_header_fixups;
void count_iofpga_header(pci_dev*) { g_header_fixups++; }
// Registered at namespace scope, so it is in force for the other tests here too; SetUp zeroes just
// the counter.
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_BOARD, PCI_DEVICE_ID_BOARD_IOFPGA, count_iofpga_header);

std::vector<std::string> g_fixup_order;
std::vector<std::string> g_irq_fixups;
// The hooks receive nothing but the device, so the names are gathered in globals that SetUp
// clears.
void record_fixup(pci_dev* d) { g_fixup_order.push_back(d->name); }
void record_irq_fixup(pci_dev* d) { g_irq_fixups.push_back(d->name); }

// Booting is kept out of SetUp so that a test can choose the board and change ppc_md first. Some
// tests call TearDown and SetUp themselves to boot several boards, so both must work repeatedly on
// one object.
class PciCore : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_reset();
        fault_reset();
        phys_set_ram_size(64ull << 20);
        mem_init();
        // ppc_md is global and tests overwrite its hooks; this copy lets TearDown put them back
        // for the next test.
        saved_md_ = ppc_md;
        g_fixup_order.clear();
        g_irq_fixups.clear();
        g_header_fixups = 0;
        task_ = uspace_create_task("pcitest");
        scope_ = std::make_unique<UserScope>(task_);
    }
    void TearDown() override {
        if (task_) {
            // The scope was built on the task, so it goes first. Clearing task_ afterwards keeps a
            // repeated TearDown from destroying the same task twice.
            scope_.reset();
            uspace_destroy_task(task_);
            task_ = nullptr;
        }
        // The kernel is reset while the models are still attached and the CPLD is still mapped,
        // the reverse of the order in boot.
        kernel_reset();
        ppc_md = saved_md_;
        pcie_models_detach();
        // cpld_ stays null until boot runs, so a test that did not boot has no mapping to undo.
        if (cpld_) phys_unmap_mmio(cpld_map::base);
        fault_reset();
    }
    // The three host bridges as the card's device tree gives them, scanned.
    void boot(BoardVariant v, bool scan = true) {
        pcie_models_attach(v);
        cpld_ = std::make_unique<CpldModel>();
        // The mapping is given a bare pointer while the fixture owns the model. A second boot
        // replaces the model, so TearDown must have removed the old mapping before that.
        phys_map_mmio(cpld_map::base, cpld_map::size, cpld_.get());
        root_.name = "";
        root_.full_name = "/";
        // These counts tell how a child's reg is split: two cells of address, then two of size.
        root_.properties = {{"#address-cells", cells({2})}, {"#size-cells", cells({2})}};
        const u32 regs[3] = {0xFB240000, 0xFB250000, 0xFB270000};
        // An entry is seven cells: three for the PCI address, led by its space flags, two for the
        // CPU address and two for the size. The second bridge has two entries: bus 0x4_0000_0000
        // at the same CPU address for 32 GiB, and bus 0xF000_0000 at CPU 0xF_C000_0000 for 32 MiB.
        const std::vector<u8> ranges[3] = {
            cells({0x02000000, 0, 0xE0000000, 0xF, 0xE0000000, 0, 0x02000000}),
            cells({0x43000000, 0x4, 0, 0x4, 0, 0x8, 0, 0x02000000, 0, 0xF0000000, 0xF, 0xC0000000, 0, 0x02000000}),
            cells({0x02000000, 0, 0xE2000000, 0xF, 0xE2000000, 0, 0x02000000}),
        };
        for (int i = 0; i < 3; i++) {
            auto& n = nodes_[i];
            n.name = "pcie";
            n.full_name = "/pcie@f" + std::to_string(i);
            n.parent = &root_;
            // For the first bridge the cells 0xF, 0xFB240000, 0, 0x10000 read as base
            // 0xF_FB24_0000 and length 64 KiB.
            n.properties = {{"reg", cells({0xF, regs[i], 0, 0x10000})},
                            {"bus-range", cells({0, 0xFF})},
                            {"ranges", ranges[i]}};
            // The order of these calls gives the domains that the tests expect, names starting
            // with 0000, 0001 and 0002. A failed assertion returns from boot before the scan, but
            // not from the calling test.
            ASSERT_EQ(fsl_add_bridge(&n, 0), 0);
        }
        if (scan) pcibios_init();
    }
    // Drops the lookup's reference at once, so the result is borrowed: it adds nothing to the
    // inventory and is good only while the device stays on its bus. Callers also probe for absent
    // devices, so the put must accept null. The bus number alone is enough here because numbering
    // runs on across the host bridges.
    pci_dev* dev_at(unsigned bus, unsigned dev) {
        pci_dev* d = pci_get_bus_and_slot(bus, PCI_DEVFN(dev, 0));
        pci_dev_put(d);
        return d;
    }
    std::string read(const std::string& path, int* err = nullptr) { return uspace_read_file(path, err); }

    machdep_calls saved_md_;
    device_node root_, nodes_[3];
    std::unique_ptr<CpldModel> cpld_;
    task_struct* task_ = nullptr;
    std::unique_ptr<UserScope> scope_;
};

TEST_F(PciCore, ScanNumbersBusesAcrossHostBridges) {
    // fpga_port is a device number on bus 7 and ports is how many devices sit there; fpga_bus and
    // c4_root are bus numbers.
    struct Case { BoardVariant v; unsigned fpga_port, fpga_bus, c4_root, ports; };
    for (Case c : {Case{BoardVariant::spire, 18, 0x18, 25, 17}, Case{BoardVariant::quill200, 9, 0xE, 15, 7}}) {
        SCOPED_TRACE(board_variant_name(c.v));
        // gtest has already run SetUp, so each round undoes that one and starts afresh; the last
        // round is left for gtest to tear down.
        TearDown();
        SetUp();
        boot(c.v);
        // Controller 1: 0:0, 1:0, 2:1, 2:2; controller 2 from bus 5.
        for (auto [b, d] : {std::pair{0u, 0u}, {1u, 0u}, {2u, 1u}, {2u, 2u}, {5u, 0u}, {6u, 0u}})
            EXPECT_NE(dev_at(b, d), nullptr) << b << ":" << d;
        pci_dev* fpga = dev_at(c.fpga_bus, 0);
        ASSERT_NE(fpga, nullptr);
        EXPECT_EQ(fpga->vendor, PCI_VENDOR_ID_BOARD);
        EXPECT_EQ(fpga->device, PCI_DEVICE_ID_BOARD_IOFPGA);
        EXPECT_EQ(pci_domain_nr(fpga->bus), 1);
        EXPECT_EQ(dev_at(7, c.fpga_port)->subordinate->number, c.fpga_bus);
        // The third bridge takes the next number after the FPGA's bus: 0x18 + 1 is 25 on the
        // spire, 0xE + 1 is 15 on the quill200. Its endpoint is one bus further on.
        EXPECT_EQ(dev_at(c.c4_root, 0)->subordinate->number, c.c4_root + 1);
        pci_dev* host = dev_at(c.c4_root + 1, 0);
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(host->vendor, 0x10EE);
        EXPECT_EQ(host->device, 0x7011);
        int ports = 0;
        for (pci_dev* d : pci_all_devices()) ports += d->bus->number == 7;
        EXPECT_EQ(ports, int(c.ports));
        // The bridges hold the numbers, so a raw cycle reaches the FPGA.
        EXPECT_EQ(pcie_switch()->iofpga_port()->secondary(), c.fpga_bus);
    }
    // The quill200 from the last round is still booted. Names print the bus in hex, so bus 16
    // appears as 10.
    EXPECT_EQ(dev_at(0xE, 0)->name, "0001:0e:00.0");
    EXPECT_EQ(dev_at(16, 0)->name, "0002:10:00.0");
}

TEST_F(PciCore, MachineFixupsRunForEveryDeviceInScanOrder) {
    // Both hooks must be in place before boot, since the scan is what calls them.
    ppc_md.pcibios_fixup_resources = record_fixup;
    ppc_md.pci_irq_fixup = record_irq_fixup;
    boot(BoardVariant::quill400);
    std::vector<std::string> names;
    for (pci_dev* d : pci_all_devices()) names.push_back(d->name);
    EXPECT_EQ(g_fixup_order, names);
    // The interrupt fix-up is held to covering the same devices once each, not to an order, so
    // both lists are sorted before the comparison.
    std::vector<std::string> irq_sorted = g_irq_fixups, names_sorted = names;
    std::sort(irq_sorted.begin(), irq_sorted.end());
    std::sort(names_sorted.begin(), names_sorted.end());
    EXPECT_EQ(irq_sorted, names_sorted);
    EXPECT_EQ(g_header_fixups, 1) << "only the I/O FPGA matches by id";
    ASSERT_GE(g_fixup_order.size(), 2u);
    EXPECT_EQ(g_fixup_order[0], "0000:00:00.0");
}

// A bridge window the way the board's fix-up programs one: the FPGA's
// port forwards 0xF_C000_0000 - 0xF_C00F_FFFF prefetchable, the FPGA's
// memory BAR is marked prefetchable.
void iofpga_window(pci_dev* d) {
    if (d->bus->number == 7 && d->devfn == PCI_DEVFN(18, 0)) {
        // The end address is inclusive: 0xF_C00F_FFFF - 0xF_C000_0000 + 1 is 0x100000, or 1 MiB.
        // Emptying the plain memory window next leaves the prefetchable one as the port's memory
        // window.
        d->resource[PCI_BRIDGE_RESOURCES + 2] = {0xFC0000000ull, 0xFC00FFFFFull, "pref", IORESOURCE_MEM | IORESOURCE_PREFETCH};
        d->resource[PCI_BRIDGE_RESOURCES + 1] = {};
    }
    // With the plain window emptied, the BAR has to count as prefetchable to be placed behind the
    // port. Testing the memory flag leaves I/O and unused entries as they are.
    if (d->bus->number == 0x18)
        for (int i = 0; i < 6; i++)
            if (d->resource[i].flags & IORESOURCE_MEM) d->resource[i].flags |= IORESOURCE_PREFETCH;
}

TEST_F(PciCore, BarsAreAssignedInsideTheBridgeWindowsAndWrittenAsBusAddresses) {
    ppc_md.pcibios_fixup_resources = iofpga_window;
    boot(BoardVariant::spire, false);
    // The card goes in before the scan so that it is found and sized with the rest; slot 0 of this
    // board turns up on bus 8.
    pcie_switch()->insert_card(0);
    pcibios_init();
    pci_dev* fpga = dev_at(0x18, 0);
    ASSERT_NE(fpga, nullptr);
    EXPECT_EQ(pci_resource_start(fpga, 0), 0xFC0000000ull);
    EXPECT_EQ(pci_resource_len(fpga, 0), 0x100000ull);
    EXPECT_TRUE(pci_resource_flags(fpga, 0) & IORESOURCE_MEM);
    EXPECT_TRUE(pci_resource_flags(fpga, 0) & IORESOURCE_PREFETCH);
    // Outbound range: CPU 0xF_C000_0000 is bus 0xF000_0000.
    EXPECT_EQ(pcie_iofpga()->fn()->raw32(PCI_BASE_ADDRESS_0), 0xF0000000u);
    // The interface module's 64-bit BAR lands in the 32 GiB range (identity).
    pci_dev* im = dev_at(8, 0);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(pci_resource_len(im, 0), 16ull << 20);
    EXPECT_TRUE(pci_resource_flags(im, 0) & IORESOURCE_MEM_64);
    EXPECT_GE(pci_resource_start(im, 0), 0x400000000ull);
    // A 64-bit BAR takes two registers, and the one at +4 holds the upper half: an address of
    // 0x4_0000_0000 would put 4 there.
    EXPECT_EQ(pcie_switch()->card(0)->raw32(PCI_BASE_ADDRESS_0 + 4), u32(pci_resource_start(im, 0) >> 32));
    // The outbound windows follow the ranges: window 1 the 32 GiB range, window 2 the 32 MiB one.
    PcieController* c = pcie_controller(2);
    // The low bits give the window size as a power of two, less one in the exponent: 0x22 is 34,
    // so 2^35 or 32 GiB. In the second window 0x18 is 24, so 2^25 or 32 MiB.
    EXPECT_EQ(c->reg(0xC20 + pex_reg::powar), 0x80044022u);
    // Window addresses are kept in 4 KiB units: 0xF_C000_0000 >> 12 is 0xFC0000 for the CPU side,
    // and 0xF000_0000 >> 12 is 0xF0000 for the bus side.
    EXPECT_EQ(c->reg(0xC40 + pex_reg::powbar), 0x00FC0000u);
    EXPECT_EQ(c->reg(0xC40 + pex_reg::potar), 0x000F0000u);
    EXPECT_EQ(c->reg(0xC40 + pex_reg::powar), 0x80044018u);
}

TEST_F(PciCore, ConfigAccessHoldsPciLock) {
    // Static, because the lambda below captures nothing; being static it outlives the test, hence
    // the explicit reset.
    static bool held;
    held = false;
    ppc_md.pci_exclude_device = [](pci_controller*, u8, u8) {
        // Runs within a config access, so it sees the lock as the accessor holds it. Each call
        // overwrites held, which ends up with the state at the last one; answering 0 lets the
        // access go ahead.
        held = spin_is_locked(&pci_lock);
        return 0;
    };
    boot(BoardVariant::spire);
    EXPECT_TRUE(held);
    EXPECT_FALSE(spin_is_locked(&pci_lock));
    pci_dev* fpga = dev_at(0x18, 0);
    u16 w = 0;
    // A word must start on an even offset, so offset 1 is refused.
    EXPECT_EQ(pci_read_config_word(fpga, 1, &w), PCIBIOS_BAD_REGISTER_NUMBER);
    u32 v = 0;
    EXPECT_EQ(pci_read_config_dword(fpga, 0, &v), PCIBIOS_SUCCESSFUL);
    // The vendor is in the low half and the device in the high half, so the value reads
    // 0x005F1F2E.
    EXPECT_EQ(v, u32(PCI_DEVICE_ID_BOARD_IOFPGA) << 16 | PCI_VENDOR_ID_BOARD);
    u8 b = 0;
    // Config space is little-endian: the byte at +1 is the high half of device id 0x005F, and the
    // byte at +0 is 0x5F.
    pci_read_config_byte(fpga, PCI_DEVICE_ID + 1, &b);
    EXPECT_EQ(b, 0x00);
    pci_read_config_byte(fpga, PCI_DEVICE_ID, &b);
    EXPECT_EQ(b, 0x5F);
}

TEST_F(PciCore, CapabilitiesOfThePorts) {
    // The two boards place the PCI Express capability at different offsets, so code must look it
    // up and add register offsets to the result, as the slot capability read does.
    for (auto [v, cap] : {std::pair{BoardVariant::spire, 0x40}, {BoardVariant::quill400, 0x68}}) {
        TearDown();
        SetUp();
        boot(v);
        pci_dev* port = dev_at(7, 1);
        EXPECT_EQ(pci_find_capability(port, PCI_CAP_ID_EXP), cap);
        EXPECT_EQ(port->pcie_cap, cap);
        EXPECT_EQ(port->pcie_type, PCI_EXP_TYPE_DOWNSTREAM);
        EXPECT_NE(pci_find_capability(port, PCI_CAP_ID_MSI), 0);
        // A capability that is not in the list gives 0, which cannot be a real offset because the
        // config header is there.
        EXPECT_EQ(pci_find_capability(port, 0x09), 0);
        u16 sltcap = 0;
        pci_read_config_word(port, cap + PCI_EXP_SLTCAP, &sltcap);
        EXPECT_TRUE(sltcap & PCI_EXP_SLTCAP_HPS);
    }
}

// Shared by the probe, the remove and the interrupt handler. With claim false the probe succeeds
// without taking anything, so the remove must then release nothing.
struct Probed {
    int probes = 0, removes = 0, msis = 0;
    pci_dev* dev = nullptr;
    bool claim = true;
} g_probed;

irqreturn_t fpga_msi(int, void* id) {
    static_cast<Probed*>(id)->msis++;
    return IRQ_HANDLED;
}

// Takes enable, regions, bus mastering, MSI and the interrupt in that order. A failing step
// releases what the earlier ones took, newest first, and passes the error on, because the core
// does not call remove for a failed probe.
int fpga_probe(pci_dev* dev, const pci_device_id*) {
    g_probed.probes++;
    g_probed.dev = dev;
    if (!g_probed.claim) return 0;
    int rc = pci_enable_device(dev);
    if (rc) return rc;
    if ((rc = pci_request_regions(dev, "cpldpcie"))) {
        pci_disable_device(dev);
        return rc;
    }
    pci_set_master(dev);
    if ((rc = pci_enable_msi(dev))) {
        pci_release_regions(dev);
        pci_disable_device(dev);
        return rc;
    }
    // Requested after MSI is enabled, because that call changes dev->irq to the MSI's number. The
    // last argument is what the handler receives, and free_irq needs the same pointer.
    if ((rc = request_irq(dev->irq, fpga_msi, IRQF_SHARED, "fpga_msi", &g_probed))) {
        pci_disable_msi(dev);
        pci_release_regions(dev);
        pci_disable_device(dev);
        return rc;
    }
    return 0;
}

void fpga_remove(pci_dev* dev) {
    g_probed.removes++;
    if (!g_probed.claim) return;
    // The handler is freed first, while dev->irq still names the MSI it was requested on.
    free_irq(dev->irq, &g_probed);
    pci_disable_msi(dev);
    pci_release_regions(dev);
    pci_disable_device(dev);
}

// The zero entry ends the table.
const pci_device_id fpga_ids[] = {{PCI_DEVICE(PCI_VENDOR_ID_BOARD, PCI_DEVICE_ID_BOARD_IOFPGA)}, {0, 0}};

// The core refers to drv_ by address once it is registered, so a test must unregister it before
// the fixture goes away.
class PciDriver : public PciCore {
protected:
    void SetUp() override {
        PciCore::SetUp();
        g_probed = Probed{};
        drv_ = pci_driver{};
        drv_.name = "cpldpcie";
        drv_.id_table = fpga_ids;
        drv_.probe = fpga_probe;
        drv_.remove = fpga_remove;
    }
    pci_driver drv_;
};

TEST_F(PciDriver, ProbeClaimsEnablesAndTheModelsMsiReachesTheHandler) {
    boot(BoardVariant::spire);
    // Taken after the boot, so the differences below come from the driver alone.
    Inventory before = inventory_snapshot();
    ASSERT_EQ(pci_register_driver(&drv_), 0);
    ASSERT_EQ(g_probed.probes, 1);
    pci_dev* dev = g_probed.dev;
    EXPECT_EQ(dev, dev_at(0x18, 0));
    EXPECT_EQ(dev->driver, &drv_);
    u16 cmd = 0;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    // The three bits come from different steps: memory from enabling the device, master from
    // pci_set_master and the INTx disable from enabling MSI.
    EXPECT_EQ(cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER | PCI_COMMAND_INTX_DISABLE),
              PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER | PCI_COMMAND_INTX_DISABLE);
    EXPECT_NE(dev->irq, 0u);
    EXPECT_TRUE(pcie_iofpga()->fn()->msi_enabled());
    std::string why;
    EXPECT_TRUE(pcie_iofpga()->raise_msi(&why)) << why;
    EXPECT_TRUE(pcie_iofpga()->raise_msi(&why)) << why;
    EXPECT_EQ(g_probed.msis, 2);
    // The region is taken: a second claim of the same BAR fails.
    EXPECT_EQ(request_mem_region(pci_resource_start(dev, 0), 0x1000, "other"), nullptr);
    std::string diff = inventory_diff(before, inventory_snapshot());
    EXPECT_NE(diff.find("pci: 0001:18:00.0 bound to cpldpcie"), std::string::npos) << diff;
    EXPECT_NE(diff.find("pci: 0001:18:00.0 region 0 cpldpcie"), std::string::npos) << diff;
    EXPECT_NE(diff.find("pci: 0001:18:00.0 msi virq"), std::string::npos) << diff;
    // Through sysfs.
    EXPECT_EQ(read("/sys/bus/pci/devices/0001:18:00.0/vendor"), "0x1f2e\n");
    EXPECT_EQ(read("/sys/bus/pci/devices/0001:18:00.0/device"), "0x005f\n");
    EXPECT_EQ(read("/sys/bus/pci/devices/0001:18:00.0/irq"), std::to_string(dev->irq) + "\n");
    std::string cfg = read("/sys/bus/pci/devices/0001:18:00.0/config");
    ASSERT_GE(cfg.size(), 64u);
    EXPECT_EQ(le32_load(cfg.data()), u32(PCI_DEVICE_ID_BOARD_IOFPGA) << 16 | PCI_VENDOR_ID_BOARD);
    std::string res = read("/sys/bus/pci/devices/0001:18:00.0/resource");
    // Two fields of 18 characters, each followed by a space, make 38: the start and the inclusive
    // end of BAR 0.
    EXPECT_EQ(res.substr(0, 38), "0x0000000fc0000000 0x0000000fc00fffff ") << res;

    pci_unregister_driver(&drv_);
    EXPECT_EQ(g_probed.removes, 1);
    EXPECT_EQ(dev->driver, nullptr);
    EXPECT_FALSE(pcie_iofpga()->fn()->msi_enabled());
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
}

TEST_F(PciDriver, DriverRegisteredBeforeTheScanBindsWhenTheDeviceIsAdded) {
    // The probe just counts here, so the test is about when binding happens and not about claiming
    // the device.
    g_probed.claim = false;
    boot(BoardVariant::quill200, false);
    ASSERT_EQ(pci_register_driver(&drv_), 0);
    EXPECT_EQ(g_probed.probes, 0);
    pcibios_init();
    EXPECT_EQ(g_probed.probes, 1);
    EXPECT_EQ(g_probed.dev->name, "0001:0e:00.0");
    pci_unregister_driver(&drv_);
}

TEST_F(PciDriver, FailuresLeaveNothingBehind) {
    boot(BoardVariant::spire);
    Inventory before = inventory_snapshot();
    struct Case { const char* service; int rc; };
    // The cases fail progressively later: at registration, then at three steps inside the probe,
    // so each goes through a different cleanup path. A failed MSI, for example, has to give back
    // both the regions and the enable.
    for (Case c : {Case{"pci_register_driver", -ENOMEM}, Case{"pci_enable_device", -EIO},
                   Case{"pci_request_regions", -EBUSY}, Case{"pci_enable_msi", -ENOMEM}}) {
        SCOPED_TRACE(c.service);
        fault_inject(c.service, 1);
        int rc = pci_register_driver(&drv_);
        // A failed registration leaves nothing to unregister, whereas a failed probe does not make
        // the registration fail.
        if (std::string(c.service) == "pci_register_driver") {
            EXPECT_EQ(rc, c.rc);
        } else {
            // The probe failed: the driver stays registered, the device unbound.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(g_probed.dev->driver, nullptr);
            pci_unregister_driver(&drv_);
        }
        // Checked after the unregister too: a device whose probe failed is not bound, so its
        // remove must not run.
        EXPECT_EQ(g_probed.removes, 0);
        EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
        fault_reset();
    }
}

TEST_F(PciDriver, RequestRegionsOnATakenBarClaimsNothing) {
    boot(BoardVariant::spire);
    pci_dev* dev = dev_at(0x18, 0);
    // Takes 4 KiB starting 4 KiB into the BAR; a partial overlap is enough to make the whole claim
    // fail.
    resource* other = request_mem_region(pci_resource_start(dev, 0) + 0x1000, 0x1000, "other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(pci_request_regions(dev, "cpldpcie"), -EBUSY);
    // No BAR may stay marked as claimed after the failure, or a later release would give back
    // regions that the device does not own.
    EXPECT_EQ(dev->region_mask, 0u);
    release_mem_region(pci_resource_start(dev, 0) + 0x1000, 0x1000);
    EXPECT_EQ(pci_request_regions(dev, "cpldpcie"), 0);
    pci_release_regions(dev);
}

int g_im_probes, g_im_removes;
std::vector<int> g_assign_buses;
const pci_device_id im_ids[] = {{PCI_DEVICE(PCI_VENDOR_ID_BOARD, PcieSwitch::im_device_id)}, {0, 0}};

TEST_F(PciCore, HotRemovalRunsTheDriversRemoveAndARescanFindsTheNewCard) {
    g_im_probes = g_im_removes = 0;
    g_assign_buses.clear();
    // Records the bus numbers the hook is called for, and is set before the scan so that bus 8 of
    // the first card is seen.
    pcibios_assign_resource_hook = [](pci_dev*, pci_bus* b) { g_assign_buses.push_back(b->number); };
    boot(BoardVariant::quill200, false);
    pcie_switch()->insert_card(3);   // quill slot 3: port 1, bus 8
    pcibios_init();
    pci_driver im{};
    im.name = "imdrv";
    im.id_table = im_ids;
    im.probe = [](pci_dev*, const pci_device_id*) { g_im_probes++; return 0; };
    im.remove = [](pci_dev*) { g_im_removes++; };
    ASSERT_EQ(pci_register_driver(&im), 0);
    EXPECT_EQ(g_im_probes, 1);
    EXPECT_NE(std::find(g_assign_buses.begin(), g_assign_buses.end(), 8), g_assign_buses.end());
    pci_dev* card = dev_at(8, 0);
    ASSERT_NE(card, nullptr);
    // dev_at returned a borrowed pointer, so this reference is what keeps the device readable
    // after its removal below.
    pci_dev* held = pci_dev_get(card);
    int err = 0;
    read("/sys/bus/pci/devices/0001:08:00.0/vendor", &err);
    EXPECT_EQ(err, 0);

    // The card leaves the model before the kernel is told, so the driver's remove runs with the
    // hardware already gone.
    pcie_switch()->remove_card(3);
    pci_remove_bus_device(card);
    EXPECT_EQ(g_im_removes, 1);
    EXPECT_EQ(dev_at(8, 0), nullptr);
    read("/sys/bus/pci/devices/0001:08:00.0/vendor", &err);
    EXPECT_NE(err, 0);
    // A held reference outlives the removal and shows until it is put.
    u32 v = 0;
    pci_read_config_dword(held, 0, &v);
    EXPECT_EQ(v, 0xFFFFFFFFu) << "the card is gone: nothing answers";
    Inventory inv = inventory_snapshot();
    EXPECT_EQ(inv.count("pci: reference to 0001:08:00.0"), 1u);
    pci_dev_put(held);
    EXPECT_EQ(inventory_snapshot().count("pci: reference to 0001:08:00.0"), 0u);

    // Bus 8 belongs to the port above it and outlives the card, which is what makes a rescan
    // possible.
    pci_bus* bus8 = pci_find_bus(1, 8);
    ASSERT_NE(bus8, nullptr);
    // The result counts the devices added: 0 for the empty slot, then 1 once a card is back.
    EXPECT_EQ(pci_rescan_bus(bus8), 0u);
    pcie_switch()->insert_card(3);
    g_assign_buses.clear();
    EXPECT_EQ(pci_rescan_bus(bus8), 1u);
    // The driver stayed registered throughout, so the rescan binds the new card and the count goes
    // from 1 to 2.
    EXPECT_EQ(g_im_probes, 2);
    EXPECT_FALSE(g_assign_buses.empty());
    pci_unregister_driver(&im);
    EXPECT_EQ(g_im_removes, 2);
}

TEST_F(PciCore, RemovingABridgeRemovesItsSubtreeFirst) {
    boot(BoardVariant::spire);
    pci_dev* port = dev_at(7, 18);
    ASSERT_NE(dev_at(0x18, 0), nullptr);
    // Port 18 leads to bus 0x18. Removing the port takes the FPGA and the bus itself, unlike
    // removing an endpoint, which leaves its bus.
    pci_remove_bus_device(port);
    EXPECT_EQ(dev_at(7, 18), nullptr);
    EXPECT_EQ(dev_at(0x18, 0), nullptr);
    EXPECT_EQ(pci_find_bus(1, 0x18), nullptr);
}

TEST_F(PciCore, LookupsTakeReferences) {
    boot(BoardVariant::spire);
    Inventory before = inventory_snapshot();
    int ports = 0;
    // The loop starts from null; each call puts the device passed in and takes a reference on the
    // next match, so running to the end leaves none held.
    pci_dev* d = nullptr;
    while ((d = pci_get_device(PcieSwitch::vendor_id, PCI_ANY_ID, d))) ports++;
    EXPECT_EQ(ports, 18) << "upstream port and 17 downstream ports";
    pci_dev* f = pci_get_device(PCI_VENDOR_ID_BOARD, PCI_DEVICE_ID_BOARD_IOFPGA, nullptr);
    ASSERT_NE(f, nullptr);
    // The single lookup still holds its reference here, so the inventory must differ until the
    // put.
    EXPECT_NE(inventory_diff(before, inventory_snapshot()), "");
    pci_dev_put(f);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
    EXPECT_EQ(pci_get_device(0x1234, 0x5678, nullptr), nullptr);
}

}  // namespace
