// The boot-time scan of the card's PCIe tree with the board's fix-ups:
// fixed prefetchable windows on every listed bridge (resources and
// headers), prefetchable BARs on buses 3 to 26, memory decoding on buses
// 13 and 14, the board device 0x005E and tolva_subtype, the root port's
// interrupt, and what /sys/bus/pci/devices shows.
#include <map>
#include <string>
#include <vector>
#include "board/marlo.h"
#include "board/pyxl3.h"
#include "kern/fs.h"
#include "kern/irq.h"
#include "pcie_env.h"

using namespace pcibring;

namespace {

struct Row {
    unsigned bus, dev;
    u64 start, end;
};

// The bridge windows of each variant, in table order.
std::vector<Row> expected_rows(BoardVariant v) {
    std::vector<Row> rows = {
        {0, 0, 0xFE0000000ull, 0xFE0FFFFFFull}, {1, 0, 0xFE0000000ull, 0xFE0FFFFFFull},
        {2, 1, 0xFE0000000ull, 0xFE07FFFFFull}, {2, 2, 0xFE0800000ull, 0xFE0FFFFFFull},
        {5, 0, 0x400000000ull, 0xFFFFFFFFFull}, {6, 0, 0x400000000ull, 0xFFFFFFFFFull},
    };
    u64 k = 0;
    for (unsigned d : hotplug_ports(v)) {
        rows.push_back({7, d, 0x400000000ull + k * 0x80000000ull, 0x400000000ull + (k + 1) * 0x80000000ull - 1});
        k++;
    }
    rows.push_back({7, fpga_port(v), 0xFC0000000ull, 0xFC00FFFFFull});
    rows.push_back({c4_root_bus(v), 0, 0xFE2000000ull, 0xFE20FFFFFull});
    return rows;
}

int ctrl_of(BoardVariant v, unsigned bus) {
    if (bus <= 4) return 1;
    return bus < c4_root_bus(v) ? 2 : 4;
}

u32 window_word(u64 start, u64 end) { return u32((start >> 16) & 0xFFF0) | u32(end & 0xFFF00000); }

class PcieScan : public PcieCard, public ::testing::WithParamInterface<BoardVariant> {};

TEST_P(PcieScan, ListedBridgesForwardOnePrefetchableWindow) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    std::vector<Row> rows = expected_rows(v);
    EXPECT_EQ(rows.size(), is_quill(v) ? 14u : 24u);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.bus) + ":" + std::to_string(r.dev));
        pci_dev* d = dev_at(r.bus, r.dev);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->resource[PCI_BRIDGE_RESOURCES].flags, 0u) << "no I/O window";
        EXPECT_EQ(d->resource[PCI_BRIDGE_RESOURCES + 1].flags, 0u) << "no memory window";
        const resource& pf = d->resource[PCI_BRIDGE_RESOURCES + 2];
        EXPECT_EQ(pf.start, r.start);
        EXPECT_EQ(pf.end, r.end);
        EXPECT_TRUE(pf.flags & IORESOURCE_PREFETCH);
        // The header as the bridge holds it (read-only bits: the 64-bit
        // capability of the prefetchable window, 16-bit I/O decoding).
        int c = ctrl_of(v, r.bus);
        EXPECT_EQ(cfg(c, r.bus, r.dev, PCI_IO_BASE) & 0xFFFF, 0x00F0u) << "I/O window closed";
        EXPECT_EQ(cfg(c, r.bus, r.dev, PCI_IO_BASE_UPPER16), 0x0000FFFFu);
        EXPECT_EQ(cfg(c, r.bus, r.dev, PCI_MEMORY_BASE), 0x0000FFF0u) << "memory window closed";
        EXPECT_EQ(cfg(c, r.bus, r.dev, PCI_PREF_MEMORY_BASE), window_word(r.start, r.end) | 0x00010001u);
        EXPECT_EQ(cfg(c, r.bus, r.dev, PCI_PREF_BASE_UPPER32), u32(r.start >> 32));
        EXPECT_EQ(cfg(c, r.bus, r.dev, PCI_PREF_LIMIT_UPPER32), u32(r.end >> 32));
    }
}

TEST_P(PcieScan, EndpointBarsAreAssignedPrefetchableInsideTheWindows) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    // The I/O FPGA: 1 MiB BAR 0 inside its port's window, at PCI 0xF000_0000.
    pci_dev* fpga = dev_at(fpga_bus(v), 0);
    ASSERT_NE(fpga, nullptr);
    EXPECT_EQ(fpga->vendor, PCI_VENDOR_ID_BOARD);
    EXPECT_EQ(fpga->device, PCI_DEVICE_ID_BOARD_IOFPGA);
    EXPECT_TRUE(fpga->resource[0].flags & IORESOURCE_MEM);
    EXPECT_TRUE(fpga->resource[0].flags & IORESOURCE_PREFETCH);
    EXPECT_EQ(fpga->resource[0].start, 0xFC0000000ull);
    EXPECT_EQ(fpga->resource[0].end, 0xFC00FFFFFull);
    EXPECT_EQ(pcie_iofpga()->fn()->raw32(PCI_BASE_ADDRESS_0), 0xF0000000u);
    // The host FPGA behind controller 4 (bus 26 on spire, 16 on quill).
    pci_dev* host = dev_at(c4_root_bus(v) + 1, 0);
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->resource[0].flags & IORESOURCE_PREFETCH);
    EXPECT_EQ(host->resource[0].start, 0xFE2000000ull);
    EXPECT_EQ(pcie_host_fpga()->fn()->raw32(PCI_BASE_ADDRESS_0), 0xE2000000u);
    for (unsigned bus : {fpga_bus(v), c4_root_bus(v) + 1})
        EXPECT_EQ(line_count("Setting prefetch type for bus:" + std::to_string(bus)), 1) << bus;
    // Nothing on buses 0 to 2 is marked.
    for (unsigned bus : {0u, 1u, 2u}) EXPECT_EQ(line_count("Setting prefetch type for bus:" + std::to_string(bus)), 0);
}

TEST_P(PcieScan, InterfaceModuleLandsInItsPortsWindow) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    // The k-th hot-plug port in device order owns 0x4_0000_0000 + k * 2 GiB.
    int slot = is_quill(v) ? 3 : 8;   // quill slot 3 is port 1 (k 0), spire slot 8 port 10 (k 8)
    u64 k = is_quill(v) ? 0 : 8;
    unsigned dev = slot_ports(v)[size_t(slot)];
    pci_dev* port = dev_at(7, dev);
    ASSERT_NE(port, nullptr);
    ASSERT_NE(port->subordinate, nullptr);
    sw()->insert_card(slot);
    EXPECT_EQ(pci_rescan_bus(port->subordinate), 1u);
    pci_dev* im = dev_at(port->subordinate->number, 0);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->resource[0].start, 0x400000000ull + k * 0x80000000ull);
    EXPECT_TRUE(im->resource[0].flags & IORESOURCE_PREFETCH);
    PcieFunction* card = sw()->card(slot);
    u64 bar = u64(card->raw32(PCI_BASE_ADDRESS_0 + 4)) << 32 | (card->raw32(PCI_BASE_ADDRESS_0) & ~0xFu);
    EXPECT_EQ(bar, 0x400000000ull + k * 0x80000000ull);
}

TEST_P(PcieScan, RootPortOfTheSwitchTakesMpicSource2LevelLow) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    unsigned virq = irq_find_mapping(irq_default_host(), 2);
    ASSERT_NE(virq, NO_IRQ);
    pci_dev* root = dev_at(5, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->irq, virq);
    EXPECT_EQ(get_irq_type(virq), IRQ_TYPE_LEVEL_LOW);
    EXPECT_EQ(cfg(2, 5, 0, PCI_INTERRUPT_LINE) & 0xFF, virq & 0xFF);
    // No other device is routed to it.
    for (pci_dev* d : pci_all_devices())
        if (d != root) {
            EXPECT_NE(d->irq, virq) << pci_name(d);
        }
}

TEST_P(PcieScan, SysfsListsEveryDevice) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    std::vector<std::string> want = {"0000:00:00.0", "0000:01:00.0", "0000:02:01.0", "0000:02:02.0",
                                     "0001:05:00.0", "0001:06:00.0"};
    char b[32];
    for (unsigned d : hotplug_ports(v)) {
        std::snprintf(b, sizeof b, "0001:07:%02x.0", d);
        want.push_back(b);
    }
    std::snprintf(b, sizeof b, "0001:07:%02x.0", fpga_port(v));
    want.push_back(b);
    std::snprintf(b, sizeof b, "0001:%02x:00.0", fpga_bus(v));
    want.push_back(b);
    std::snprintf(b, sizeof b, "0002:%02x:00.0", c4_root_bus(v));
    want.push_back(b);
    std::snprintf(b, sizeof b, "0002:%02x:00.0", c4_root_bus(v) + 1);
    want.push_back(b);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(vfs_list("/sys/bus/pci/devices"), want);
    std::snprintf(b, sizeof b, "0001:%02x:00.0", fpga_bus(v));
    EXPECT_EQ(read_file(std::string("/sys/bus/pci/devices/") + b + "/device"), "0x005f\n");
    // Every device went through the board's hook once.
    EXPECT_EQ(log_count("marlo_pcibios_fixup_resources vendor:"), int(want.size()));
}

INSTANTIATE_TEST_SUITE_P(Variants, PcieScan,
                         ::testing::Values(BoardVariant::spire, BoardVariant::quill200, BoardVariant::quill400),
                         [](const auto& info) { return std::string(board_variant_name(info.param)); });

// ---- Memory decoding on buses 13 and 14, the board device 0x005E ----------------------------------

class PcieBoardDevice : public PcieCard {};

TEST_F(PcieBoardDevice, QuillIoFpgaOnBus14GetsMemoryDecoding) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    EXPECT_TRUE(pcie_iofpga()->fn()->raw16(PCI_COMMAND) & PCI_COMMAND_MEMORY);
    EXPECT_TRUE(log_contains("Enabling MEM space for bus:14 and 1F2E:005F"));
    EXPECT_EQ(tolva_subtype, 0x13) << "the I/O FPGA is not the 0x005E device";
    // Spire: the I/O FPGA sits on bus 0x18 and is left to its driver.
    ASSERT_TRUE(boot(BoardVariant::spire));
    EXPECT_FALSE(pcie_iofpga()->fn()->raw16(PCI_COMMAND) & PCI_COMMAND_MEMORY);
    EXPECT_FALSE(log_contains("Enabling MEM space"));
}

TEST_F(PcieBoardDevice, ScanLinesCarryTheirLevels) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    EXPECT_EQ(level_of("marlo_pcibios_fixup_resources vendor:1f2e device:5f"), 6);
    EXPECT_EQ(level_of("Enabling MEM space for bus:14"), 6);
    EXPECT_EQ(level_of("Setting prefetch type for bus:14"), 6);
    ASSERT_TRUE(boot(BoardVariant::unknown1));
    EXPECT_EQ(level_of("PCIfixup, invalid boardtype exiting"), 6);
    pci_dev dev;
    dev.vendor = PCI_VENDOR_ID_BOARD;
    dev.device = PCI_DEVICE_ID_BOARD_VORPAL;
    clear_log();
    marlo_pcibios_fixup_resources(&dev);
    EXPECT_EQ(level_of("vorpal found!!"), 1);
}

TEST_F(PcieBoardDevice, Device005EOnBus14SetsTheSubtype) {
    ASSERT_TRUE(boot(BoardVariant::quill400));
    // The FPGA on bus 14 answers as the board's device 0x005E: found again by a rescan.
    pci_dev* old = dev_at(14, 0);
    ASSERT_NE(old, nullptr);
    pci_bus* bus = old->bus;
    pci_remove_bus_device(old);
    pcie_iofpga()->handle_set(PCI_VENDOR_ID, u32(PCI_DEVICE_ID_BOARD_VORPAL) << 16 | PCI_VENDOR_ID_BOARD);
    clear_log();
    EXPECT_EQ(pci_rescan_bus(bus), 1u);
    EXPECT_TRUE(log_contains("vorpal found!!"));
    EXPECT_EQ(tolva_subtype, 0x14);
    EXPECT_TRUE(log_contains("Enabling MEM space for bus:14 and 1F2E:005E"));
}

TEST_F(PcieBoardDevice, Device005EOnBus13LeavesTheSubtype) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    // Quill slot 2 is port 8, whose bus is 13.
    pci_dev* port = dev_at(7, 8);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->subordinate->number, 13);
    sw()->insert_card(2, PCI_VENDOR_ID_BOARD, PCI_DEVICE_ID_BOARD_VORPAL);
    clear_log();
    EXPECT_EQ(pci_rescan_bus(port->subordinate), 1u);
    EXPECT_TRUE(log_contains("vorpal found!!"));
    EXPECT_EQ(tolva_subtype, 0x13);
    EXPECT_TRUE(log_contains("Enabling MEM space for bus:13 and 1F2E:005E"));
    EXPECT_TRUE(sw()->card(2)->raw16(PCI_COMMAND) & PCI_COMMAND_MEMORY);
}

// ---- The hook on devices the card does not carry ------------------------------------------------

// A bus of its own with a header in memory, so the hook can be shown any
// bus number and BAR type.
struct FakeBus {
    pci_bus bus;
    std::map<int, u8> space;
    static FakeBus* self;
    static int read(pci_bus*, unsigned, int where, int size, u32* val) {
        *val = 0;
        for (int i = 0; i < size; i++) *val |= u32(self->space[where + i]) << (8 * i);
        return PCIBIOS_SUCCESSFUL;
    }
    static int write(pci_bus*, unsigned, int where, int size, u32 val) {
        for (int i = 0; i < size; i++) self->space[where + i] = u8(val >> (8 * i));
        return PCIBIOS_SUCCESSFUL;
    }
    pci_ops ops{read, write};
    explicit FakeBus(unsigned number) {
        bus.number = u8(number);
        bus.ops = &ops;
        self = this;
    }
};
FakeBus* FakeBus::self = nullptr;

struct BarCase {
    BoardVariant variant;
    unsigned bus;
    unsigned long bar_type;   // IORESOURCE_MEM or IORESOURCE_IO
    bool prefetch;            // marked by the hook
};

class PcieBarTypes : public PcieCard, public ::testing::WithParamInterface<BarCase> {};

TEST_P(PcieBarTypes, MemoryBarsOnBuses3To26WithoutARowArePrefetchable) {
    const BarCase& c = GetParam();
    ASSERT_TRUE(boot(c.variant));
    FakeBus fb(c.bus);
    pci_dev dev;
    dev.bus = &fb.bus;
    dev.devfn = PCI_DEVFN(0, 0);
    dev.vendor = 0x1234;
    dev.device = 0x5678;
    dev.resource[0] = {0x10000000, 0x100FFFFF, "bar0", c.bar_type};
    dev.resource[2] = {0x20000000, 0x2000FFFF, "bar2", c.bar_type};
    clear_log();
    marlo_pcibios_fixup_resources(&dev);
    for (int i : {0, 2}) EXPECT_EQ(bool(dev.resource[i].flags & IORESOURCE_PREFETCH), c.prefetch) << i;
    EXPECT_EQ(dev.resource[1].flags, 0u) << "an empty BAR is not touched";
    EXPECT_EQ(line_count("Setting prefetch type for bus:" + std::to_string(c.bus)), c.prefetch ? 2 : 0);
    EXPECT_EQ(fb.space.count(PCI_PREF_MEMORY_BASE), 0u) << "no bridge row, no window written";
}

INSTANTIATE_TEST_SUITE_P(
    Buses, PcieBarTypes,
    ::testing::Values(BarCase{BoardVariant::spire, 2, IORESOURCE_MEM, false},
                      BarCase{BoardVariant::spire, 3, IORESOURCE_MEM, true},
                      BarCase{BoardVariant::spire, 26, IORESOURCE_MEM, true},
                      BarCase{BoardVariant::spire, 27, IORESOURCE_MEM, false},
                      BarCase{BoardVariant::quill400, 26, IORESOURCE_MEM, true},
                      BarCase{BoardVariant::quill200, 27, IORESOURCE_MEM, false},
                      BarCase{BoardVariant::spire, 10, IORESOURCE_IO, false}),
    [](const auto& info) {
        return std::string(board_variant_name(info.param.variant)) + "_bus" + std::to_string(info.param.bus) +
               (info.param.bar_type == IORESOURCE_IO ? "_io" : "_mem");
    });

TEST_F(PcieBarTypes, SpirePortRowsAreNotQuillRows) {
    // Port 9 of bus 7 has a row only on quill; on spire it is no bridge of
    // the table, so its memory BARs are marked instead.
    ASSERT_TRUE(boot(BoardVariant::spire));
    FakeBus fb(7);
    pci_dev dev;
    dev.bus = &fb.bus;
    dev.devfn = PCI_DEVFN(9, 0);
    dev.resource[0] = {0x10000000, 0x10000FFF, "bar0", IORESOURCE_MEM};
    marlo_pcibios_fixup_resources(&dev);
    EXPECT_TRUE(dev.resource[0].flags & IORESOURCE_PREFETCH);
    EXPECT_EQ(dev.resource[PCI_BRIDGE_RESOURCES + 2].flags, 0u);

    // On quill the same bridge gets the I/O FPGA port's window.
    ASSERT_TRUE(boot(BoardVariant::quill200));
    FakeBus fq(7);
    pci_dev q;
    q.bus = &fq.bus;
    q.devfn = PCI_DEVFN(9, 0);
    marlo_pcibios_fixup_resources(&q);
    EXPECT_EQ(q.resource[PCI_BRIDGE_RESOURCES + 2].start, 0xFC0000000ull);
    EXPECT_EQ(fq.space[PCI_PREF_BASE_UPPER32], 0xF);
}

TEST_F(PcieBarTypes, UnknownBoardChangesNothing) {
    ASSERT_TRUE(boot(BoardVariant::unknown1));
    int devices = int(pci_all_devices().size());
    ASSERT_GT(devices, 0);
    EXPECT_EQ(log_count("PCIfixup, invalid boardtype exiting"), devices);
    EXPECT_EQ(log_count("Setting prefetch type"), 0);
    // The root port of controller 2 keeps the window the kernel read (none).
    pci_dev* root = dev_at(5, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->resource[PCI_BRIDGE_RESOURCES + 2].start, 0x400000000ull);
    EXPECT_EQ(cfg(2, 5, 0, PCI_PREF_BASE_UPPER32), 0u);
}

TEST_F(PcieBarTypes, DeviceWithoutABusStopsAfterTheTable) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    pci_dev dev;
    dev.vendor = PCI_VENDOR_ID_BOARD;
    dev.device = PCI_DEVICE_ID_BOARD_VORPAL;
    dev.resource[0] = {0x10000000, 0x10000FFF, "bar0", IORESOURCE_MEM};
    clear_log();
    marlo_pcibios_fixup_resources(&dev);
    EXPECT_TRUE(log_contains("vorpal found!!"));
    EXPECT_EQ(tolva_subtype, 0x13);
    EXPECT_EQ(dev.resource[0].flags, IORESOURCE_MEM);
}

}  // namespace
