// The PCIe controller nodes of the built-in trees, read back with fdtget:
// the register blocks inside CCSR at 0xF_FB00_0000, and controller 2's
// ranges that put CPU 0xF_C000_0000 at PCI 0xF000_0000 beside the 32 GiB
// of the switch's tree; the boot finds the three host bridges there.
#include <cstdio>
#include <fstream>
#include <string>
#include "pcie_env.h"

using namespace pcibring;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class PcieDeviceTree : public PcieCard, public ::testing::WithParamInterface<BoardVariant> {};

TEST_P(PcieDeviceTree, ControllersSitInCcsr) {
    std::string name = board_variant_name(GetParam());
    size_t size = 0;
    const unsigned char* blob = card_dtb(GetParam(), &size);
    std::string path = ::testing::TempDir() + "/pcibring-" + name + ".dtb";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(blob), std::streamsize(size));
    auto prop = [&](const std::string& node, const std::string& p) {
        return run("fdtget -t x " + path + " " + node + " " + p + " 2>&1");
    };
    EXPECT_EQ(prop("/pcie@ffb240000", "reg"), "f fb240000 0 10000\n");
    EXPECT_EQ(prop("/pcie@ffb250000", "reg"), "f fb250000 0 10000\n");
    EXPECT_EQ(prop("/pcie@ffb270000", "reg"), "f fb270000 0 10000\n");
    EXPECT_EQ(prop("/pcie@ffb250000", "ranges"),
              "43000000 4 0 4 0 8 0 2000000 0 f0000000 f c0000000 0 2000000\n");
    EXPECT_EQ(prop("/pcie@ffb240000", "ranges"), "2000000 0 e0000000 f e0000000 0 2000000\n");
    EXPECT_EQ(prop("/pcie@ffb270000", "ranges"), "2000000 0 e2000000 f e2000000 0 2000000\n");
    EXPECT_EQ(run("fdtget " + path + " /aliases pci1 2>&1"), "/pcie@ffb250000\n");

    ASSERT_TRUE(boot(GetParam()));
    for (const char* at : {"0x0000000ffb240000", "0x0000000ffb250000", "0x0000000ffb270000"})
        EXPECT_TRUE(log_contains(std::string("Found FSL PCI host bridge at ") + at)) << at;
    // The kernel's view of controller 2: CPU 0xF_C000_0000 is PCI 0xF000_0000.
    const auto& hoses = pci_hoses();
    ASSERT_EQ(hoses.size(), 3u);
    EXPECT_EQ(pcibios_cpu_to_bus(hoses[1], 0xFC0000000ull), 0xF0000000ull);
    EXPECT_EQ(pcibios_cpu_to_bus(hoses[1], 0x500000000ull), 0x500000000ull);
    EXPECT_EQ(pcibios_bus_to_cpu(hoses[0], 0xE0000000ull), 0xFE0000000ull);
}

INSTANTIATE_TEST_SUITE_P(Variants, PcieDeviceTree,
                         ::testing::Values(BoardVariant::spire, BoardVariant::quill200, BoardVariant::quill400),
                         [](const auto& info) { return std::string(board_variant_name(info.param)); });

}  // namespace
