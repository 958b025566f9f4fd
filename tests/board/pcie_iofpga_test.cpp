// The I/O FPGA bring-up that boardctl's probe runs: the raw configuration
// writes per variant in order, the outbound windows, the completion
// time-outs, the error routing to the machine check, the configuration
// dump, and what a failed mapping or a repeated call does.
#include <string>
#include <vector>
#include "board/pyxl3.h"
#include "board/pyxl3_pci.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "pcie_env.h"

using namespace pcibring;

namespace {

constexpr u64 mpic_dest5 = 0x502B8, mpic_vpr5 = 0x502A0;

// Writes of the fix-up after the configuration cycles, the same on every
// variant (values as the registers hold them after boot).
std::vector<std::string> common_writes() {
    return {
        reg_text(pcie2 + 0xC40, 0x000F0000), reg_text(pcie2 + 0xC44, 0),
        reg_text(pcie2 + 0xC48, 0x00FC0000), reg_text(pcie2 + 0xC50, 0x80044013),
        reg_text(pcie2 + 0xC30, 0x80044022),
        // Window 0: closed, then the base and translation follow what reads back.
        reg_text(pcie2 + 0xC10, 0), reg_text(pcie2 + 0xC08, 0), reg_text(pcie2 + 0xC00, 0),
        // Completion time-out raised on controllers 1, 2 and 4.
        reg_text(pcie1 + 0x00C, 0x00FFFFFF), reg_text(pcie2 + 0x00C, 0x00FFFFFF),
        reg_text(pcie4 + 0x00C, 0x00FFFFFF),
        // Pending errors cleared (none), nothing disabled, time-outs enabled.
        reg_text(pcie2 + 0xE00, 0), reg_text(pcie2 + 0xE10, 0), reg_text(pcie2 + 0xE08, 0x00400000),
        reg_text(mpic_dest5, 2), reg_text(mpic_vpr5, 0x00800000),
    };
}

std::vector<std::string> expected_fixup(BoardVariant v) {
    std::vector<std::string> w;
    if (v != BoardVariant::unknown1) {
        w.push_back(cfg_text(6, 0, 0x20, 0xF00FF000));
        w.push_back(cfg_text(7, fpga_port(v), 0x20, 0xF00FF000));
        w.push_back(cfg_text(fpga_bus(v), 0, 0x10, 0xF000000D));
        for (unsigned d : hotplug_ports(v)) {
            if (is_quill(v)) {
                w.push_back(cfg_text(7, d, 0x80, 0x014013E8));
                continue;
            }
            w.push_back(cfg_text(7, d, 0x58, 0x01501038));
            // The spire ports' slot control enables the command-completed
            // interrupt: the hot-plug driver's handler (bound at boot)
            // clears the status bit (0x0010 at 0x5A) through the kernel's
            // accessor, the data register's upper half, little-endian.
            w.push_back(reg_text(pcie2 + 0x006, 0x00001000));
        }
    }
    for (const std::string& s : common_writes()) w.push_back(s);
    return w;
}

class PcieIofpga : public PcieCard, public ::testing::WithParamInterface<BoardVariant> {};

TEST_P(PcieIofpga, FixupWritesInOrder) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    ccsr()->clear_log();
    sw()->clear_log();
    pcie_iofpga()->clear_log();
    clear_log();
    pyxl3_fixup_iofpga();
    EXPECT_EQ(decode_writes(ccsr()->log()), expected_fixup(v));

    // Every switch write reached its function: the upstream port, the
    // FPGA's port and each hot-plug port, and nothing else.
    std::vector<u64> want_sw;
    if (v != BoardVariant::unknown1) {
        want_sw.push_back(u64(6) << 20 | 0x20);
        want_sw.push_back(u64(7) << 20 | u64(PCI_DEVFN(fpga_port(v), 0)) << 12 | 0x20);
        for (unsigned d : hotplug_ports(v)) {
            want_sw.push_back(u64(7) << 20 | u64(PCI_DEVFN(d, 0)) << 12 | (is_quill(v) ? 0x80 : 0x58));
            if (!is_quill(v)) want_sw.push_back(u64(7) << 20 | u64(PCI_DEVFN(d, 0)) << 12 | 0x5A);
        }
    }
    std::vector<u64> got_sw;
    for (const Access& a : sw()->writes()) got_sw.push_back(a.offset);
    EXPECT_EQ(got_sw, want_sw);
    if (v != BoardVariant::unknown1) {
        ASSERT_EQ(pcie_iofpga()->writes().size(), 1u);
        EXPECT_EQ(pcie_iofpga()->writes()[0].offset, u64(fpga_bus(v)) << 20 | 0x10);
        EXPECT_EQ(pcie_iofpga()->fn()->raw32(PCI_BASE_ADDRESS_0), 0xF0000000u) << "type bits are read-only";
        EXPECT_EQ(cfg(2, 7, fpga_port(v), PCI_MEMORY_BASE), 0xF000F000u);
        EXPECT_EQ(cfg(2, 6, 0, PCI_MEMORY_BASE), 0xF000F000u);
        for (unsigned d : hotplug_ports(v))
            EXPECT_EQ(cfg(2, 7, d, is_quill(v) ? 0x80 : 0x58) & 0xFFFF, is_quill(v) ? 0x13E8u : 0x1038u) << d;
    }
}

TEST_P(PcieIofpga, QuillPredicatesAreAskedFirst) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    clear_log();
    pyxl3_fixup_iofpga();
    // quill 400 answers first and stops the asking; the others hear both.
    bool asks_200 = v != BoardVariant::quill400;
    int code = v == BoardVariant::spire ? 0 : v == BoardVariant::quill400 ? 2 : v == BoardVariant::quill200 ? 3 : 1;
    char l400[64], l200[64];
    std::snprintf(l400, sizeof l400, "pyxl3_is_quill_400_pyxl pinvalue: 0x%x", code);
    std::snprintf(l200, sizeof l200, "pyxl3_is_quill_200_pyxl pinvalue: 0x%x", code);
    EXPECT_EQ(line_count(l400), 1);
    EXPECT_EQ(line_count(l200), asks_200 ? 1 : 0);
}

TEST_P(PcieIofpga, WindowsAndErrorRoutingAfterTheFixup) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    PcieController* c2 = ctrl(2);
    pyxl3_fixup_iofpga();
    u64 bus = 0;
    ASSERT_TRUE(c2->outbound(0xFC0000000ull, &bus));
    EXPECT_EQ(bus, 0xF0000000ull);
    ASSERT_TRUE(c2->outbound(0xFC00FFFFCull, &bus));
    EXPECT_EQ(bus, 0xF00FFFFCull);
    EXPECT_FALSE(c2->outbound(0xFC0100000ull, &bus)) << "window 2 is 1 MiB";
    // Window 1: the 32 GiB of the switch's tree, one to one.
    ASSERT_TRUE(c2->outbound(0x400000000ull, &bus));
    EXPECT_EQ(bus, 0x400000000ull);
    ASSERT_TRUE(c2->outbound(0xBFFFFFFFCull, &bus));
    EXPECT_EQ(bus, 0xBFFFFFFFCull);
    EXPECT_EQ(c2->reg(0xC10), 0u) << "window 0 closed";
    for (int n : {1, 2, 4}) EXPECT_EQ(ctrl(n)->reg(0x00C) & 0x00FFFFFF, 0x00FFFFFFu) << n;

    // A completion time-out interrupts; a detect bit that is not enabled does not.
    EXPECT_EQ(ccsr()->reg(mpic_dest5), 2u) << "machine check";
    EXPECT_EQ(ccsr()->reg(mpic_vpr5), 0x00800000u) << "unmasked";
    unsigned long irqs = c2->error_interrupts();
    // Counted at the controller; the machine check it raises (which resets
    // an active card) is not wanted here.
    c2->set_error_sink(nullptr);
    c2->detect_error(0x00000004);
    EXPECT_EQ(c2->error_interrupts(), irqs);
    c2->detect_error(0x00400000);
    EXPECT_EQ(c2->error_interrupts(), irqs + 1);
    // The next fix-up clears what is pending by writing it back.
    ccsr()->clear_log();
    pyxl3_fixup_iofpga();
    EXPECT_EQ(c2->reg(0xE00), 0u);
    bool wrote_back = false;
    for (const std::string& s : decode_writes(ccsr()->log())) wrote_back |= s == reg_text(pcie2 + 0xE00, 0x00400004);
    EXPECT_TRUE(wrote_back);
}

TEST_P(PcieIofpga, DumpPrintsWindowsAndHeaders) {
    BoardVariant v = GetParam();
    ASSERT_TRUE(boot(v));
    pyxl3_fixup_iofpga();
    PcieController* c2 = ctrl(2);
    char b[128];
    std::vector<std::string> want;
    const char* names[3] = {"", "1", "2"};
    for (int n = 0; n < 3; n++) {
        u32 w = 0xC00 + 0x20 * u32(n);
        std::snprintf(b, sizeof b, "POTAR%s:%08x POTEAR%s:%08x POWBAR%s:%08x POWAR%s:%08x", names[n], c2->reg(w),
                      names[n], c2->reg(w + 4), names[n], c2->reg(w + 8), names[n], c2->reg(w + 0x10));
        want.push_back(b);
    }
    // A header: a line break before dwords 0, 4, 8 and 12 and one after the last.
    auto header = [&](const std::string& title, unsigned bus, unsigned dev) {
        want.push_back(title);
        for (unsigned row = 0; row < 4; row++) {
            std::string line;
            for (unsigned i = 0; i < 4; i++) {
                std::snprintf(b, sizeof b, "%08x ", cfg(2, bus, dev, 16 * row + 4 * i));
                line += b;
            }
            want.push_back(line);
        }
    };
    want.push_back("Config space of upstream");
    header("", 6, 0);
    if (v == BoardVariant::spire) {
        header("7RU:Config space of downstream", 7, 17);
        header("7RU:Config space of endpoint", 0x18, 0);
    } else if (v != BoardVariant::unknown1) {
        header("3RU:Config space of downstream", 7, 9);
        header("3RU:Config space of endpoint", 0xE, 0);
    }
    want.push_back("");
    clear_log();
    dump_pci_config_space();
    EXPECT_EQ(texts_without_predicates(), want);
}

INSTANTIATE_TEST_SUITE_P(Variants, PcieIofpga,
                         ::testing::Values(BoardVariant::spire, BoardVariant::quill200, BoardVariant::quill400,
                                           BoardVariant::unknown1),
                         [](const auto& info) { return std::string(board_variant_name(info.param)); });

// ---- Mappings ------------------------------------------------------------------------------------

class PcieIofpgaMaps : public PcieCard {};

TEST_F(PcieIofpgaMaps, RepeatedFixupMapsAnewWithoutPilingUp) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    EXPECT_EQ(pcix_1, nullptr) << "nothing is mapped before boardctl's probe";
    pyxl3_fixup_iofpga();
    u8 __iomem* first = pcix_1;
    ASSERT_NE(first, nullptr);
    Inventory after_first = inventory_snapshot();
    pyxl3_fixup_iofpga();
    dump_pci_config_space();
    EXPECT_NE(pcix_1, nullptr);
    EXPECT_EQ(inventory_diff(after_first, inventory_snapshot()), "");
    EXPECT_EQ(inventory_diff(inventory_snapshot(), after_first), "");
    for (u8 __iomem* p : {pcix_0, pcix_1, pcix_3, mpic_regptr, dcfg_ccsr, iobrdg_regptr}) EXPECT_NE(p, nullptr);
    EXPECT_EQ(iomem_to_phys(pcix_0), 0xFFB240000ull);
    EXPECT_EQ(iomem_to_phys(pcix_1), 0xFFB250000ull);
    EXPECT_EQ(iomem_to_phys(pcix_3), 0xFFB270000ull);
    EXPECT_EQ(iomem_to_phys(mpic_regptr), 0xFFB040000ull);
    EXPECT_EQ(iomem_to_phys(dcfg_ccsr), 0xFFB0E0000ull);
    EXPECT_EQ(iomem_to_phys(iobrdg_regptr), 0xFFB01C000ull);
}

TEST_F(PcieIofpgaMaps, UnmappedSwitchControllerIsReportedAndLeftAlone) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    ccsr()->clear_log();
    clear_log();
    // The second mapping of the first call is controller 2's.
    fault_inject("ioremap", 2);
    pyxl3_fixup_iofpga();
    EXPECT_EQ(pcix_1, nullptr);
    EXPECT_NE(pcix_0, nullptr);
    EXPECT_TRUE(log_contains("setup_ccsr_pcix_1: cannot map the PCIe controller 2 registers"));
    EXPECT_TRUE(log_contains("pyxl3_fixup_iofpga: PCIe controller 2 is not mapped"));
    EXPECT_EQ(decode_writes(ccsr()->log()), std::vector<std::string>{});
    EXPECT_EQ(pex_config_read(6, 0, 0, 0), 0xFFFFFFFFu);
    // The retrain and the dump refuse too; the next probe maps and runs.
    pyxl3_pcie_link_retrain_im(0);
    EXPECT_EQ(decode_writes(ccsr()->log()), std::vector<std::string>{});
    pyxl3_fixup_iofpga();
    EXPECT_EQ(decode_writes(ccsr()->log()), expected_fixup(BoardVariant::quill200));
}

TEST_F(PcieIofpgaMaps, AFailedRemapKeepsTheWorkingMapping) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    pyxl3_fixup_iofpga();
    u8 __iomem* before = pcix_1;
    fault_inject("ioremap", 2);
    ccsr()->clear_log();
    pyxl3_fixup_iofpga();
    EXPECT_EQ(pcix_1, before);
    EXPECT_EQ(decode_writes(ccsr()->log()).size(), expected_fixup(BoardVariant::spire).size());
}

TEST_F(PcieIofpgaMaps, RawCycleAddressWords) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    setup_ccsr_pcix_1();
    EXPECT_EQ(pex_config_address(7, 18, 0, 0x20), 0x80079020u);
    EXPECT_EQ(pex_config_address(0x18, 0, 0, 0x104), 0x81180004u) << "extended register bits";
    EXPECT_EQ(pex_config_address(7, 0x3F, 9, 0x1FF), 0x8107F9FCu) << "fields are masked";
    EXPECT_EQ(pex_config_read(7, 18, 0, 0) & 0xFFFF, PcieSwitch::vendor_id);
    EXPECT_EQ(pex_config_read(0x18, 0, 0, 0), u32(PCI_DEVICE_ID_BOARD_IOFPGA) << 16 | PCI_VENDOR_ID_BOARD);
}

}  // namespace
