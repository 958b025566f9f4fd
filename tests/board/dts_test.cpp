// The built-in device trees, judged by dtc: they compile cleanly and hold
// what the boot reads; the tree the card leaves in RAM carries /chosen.
#include <cstdio>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "kern/io.h"

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

int count(const std::string& s, const std::string& needle) {
    int n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) n++;
    return n;
}

// The stream is a temporary that is destroyed at the end of its statement, which flushes and
// closes the file before dtc opens it. Error output is merged into the result, so a dtc complaint
// appears in the text that a failed check prints.
std::string decompile(const void* blob, size_t size, const std::string& name) {
    std::string path = ::testing::TempDir() + "/board-" + name + ".dtb";
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(blob), std::streamsize(size));
    return run("dtc -q -I dtb -O dts -o - " + path + " 2>&1");
}

struct TreeCase {
    BoardVariant v;
    int i2c_buses;
};

class BuiltInTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(BuiltInTree, CompilesCleanlyAndHoldsWhatTheBootReads) {
    const TreeCase& c = GetParam();
    std::string name = board_variant_name(c.v);
    // /memory has no unit address on purpose: the board looks it up by that path.
    std::string src = std::string(CARD_SOURCE_DIR) + "/platform/hw/dts/" + name + ".dts";
    // The compiled blob is thrown away, so what remains is dtc's messages, and a single warning
    // makes the string non-empty.
    EXPECT_EQ(run("dtc -W no-unit_address_vs_reg -I dts -O dtb -o /dev/null " + src + " 2>&1"), "");

    size_t size = 0;
    const unsigned char* blob = card_dtb(c.v, &size);
    std::string dts = decompile(blob, size, name);
    EXPECT_NE(dts.find("compatible = \"fsl,T1040QDS\";"), std::string::npos) << dts;
    EXPECT_EQ(count(dts, "compatible = \"fsl,e500mc\";"), 4);
    EXPECT_EQ(count(dts, "device_type = \"cpu\";"), 4);
    EXPECT_NE(dts.find("\tmemory {"), std::string::npos);
    EXPECT_NE(dts.find("\tchosen {"), std::string::npos);
    EXPECT_NE(dts.find("device_type = \"open-pic\";"), std::string::npos);
    // The closing quote is left out on purpose so that a longer compatible string with a suffix
    // still counts.
    EXPECT_EQ(count(dts, "compatible = \"fsl,t1040-pcie"), 3);
    EXPECT_EQ(count(dts, "device_type = \"pci\";"), 3);
    EXPECT_EQ(count(dts, "compatible = \"fsl-i2c\";"), c.i2c_buses);
    // Buses are numbered from 0 without gaps: four buses need cell-index 0x00 to 0x03. The text is
    // searched for and not counted, because other nodes may carry the same property.
    for (int b = 0; b < c.i2c_buses; b++)
        EXPECT_NE(dts.find("cell-index = <0x0" + std::to_string(b) + ">;"), std::string::npos) << b;
}

INSTANTIATE_TEST_SUITE_P(Variants, BuiltInTree,
                         ::testing::Values(TreeCase{BoardVariant::spire, 4}, TreeCase{BoardVariant::quill200, 2},
                                           TreeCase{BoardVariant::quill400, 2}),
                         [](const auto& info) { return std::string(board_variant_name(info.param.v)); });

class PlacedTree : public CardFixture {};

TEST_F(PlacedTree, CarriesBootargsRecordAndMemory) {
    BootMonitorConfig cfg;
    // This and the RAM size below differ from the 115200 console and 2 GiB seen on a default boot,
    // so finding them shows that the tree was filled in from the configuration.
    cfg.bootargs = "console=ttyS0,9600";
    cfg.ram_size = 0x40000000;
    ASSERT_TRUE(boot(BoardVariant::quill200, cfg));
    // The size is not known in advance. The first 8 bytes of the header are enough, as the
    // big-endian total size sits at offset 4; the second read then takes the whole tree.
    std::vector<u8> head(8);
    ASSERT_TRUE(phys_read(card().dt_phys(), head.data(), head.size()));
    u32 total = be32_load(head.data() + 4);
    std::vector<u8> blob(total);
    ASSERT_TRUE(phys_read(card().dt_phys(), blob.data(), blob.size()));
    std::string dts = decompile(blob.data(), blob.size(), "placed");
    EXPECT_NE(dts.find("bootargs = \"console=ttyS0,9600\";"), std::string::npos) << dts;
    char rec[64];
    snprintf(rec, sizeof(rec), "linux,bdinfo = <0x%x>;", unsigned(card().bdinfo_phys()));
    EXPECT_NE(dts.find(rec), std::string::npos) << dts;
    // Two address cells and two size cells: base 0, then size 0x40000000, which is the 1 GiB
    // configured above.
    EXPECT_NE(dts.find("reg = <0x00 0x00 0x00 0x40000000>;"), std::string::npos) << dts;
}

}  // namespace
