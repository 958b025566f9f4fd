// The spire card's IDT switch set-up over the polled SoC I2C: the log
// lines, the switch registers written, and that a missing acknowledge, a
// lost arbitration or a stuck bus ends in the message, never a hang.
#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "board/marlo.h"
#include "card_fixture.h"
#include "hw/i2c.h"
#include "kern/printk.h"
#include "kern/time.h"

// The polled primitives (the board's own, not exported).
int p40xx_i2c_select_slave(u8 __iomem* i2c, u8 address, int direction, u8 repeated_start);
int p40xx_i2c_read_bytes(u8 __iomem* i2c, u8* buf, int len);
int pes34h16_write_config(u8 __iomem* i2c, u8 address, u16 reg, u32 value);
int pes34h16_read_config(u8 __iomem* i2c, u8 address, u16 reg, u32* value);

namespace {
class IdtSetup : public CardFixture {
protected:
    I2cControllerModel* bus0() { return card().model<I2cControllerModel>("i2c0"); }
    // The kernel's drivers have moved bus 0's mux since the set-up ran;
    // direct calls need the switch's channel again.
    void steer_to_switch() { bus0()->bus().lookup(0x77, -1)->as_mux()->write(0x20); }
    IdtSmbusSlave* idt() { return static_cast<IdtSmbusSlave*>(bus0()->bus().lookup(0x76, 5)); }
    u8 __iomem* iic() { return g_ccsrbp + 0x118000; }
    std::vector<u8> control_writes() {
        std::vector<u8> out;
        for (const Access& a : bus0()->writes())
            if (a.offset == i2c_hw::cr) out.push_back(u8(a.value));
        return out;
    }
    static std::vector<std::string> lines_with(const std::string& what) {
        std::vector<std::string> out;
        for (const LogLine& l : log_lines())
            if (l.text.find(what) != std::string::npos) out.push_back(l.shown());
        return out;
    }
};

TEST_F(IdtSetup, SpireBootWritesTheSwitchRegistersInOrderAndLogsTheReads) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    const std::vector<std::pair<u16, u32>> want = {
        {0xF800, 0x00110008}, {0xF8D0, 0x4801}, {0xF900, 0x2801}, {0xF908, 0x2C01}, {0xF910, 0x3001},
        {0xF918, 0x3401},     {0xF920, 0x3801}, {0xF928, 0x3C01}, {0xF930, 0x4001}, {0xF938, 0x4401},
        {0xF800, 0x00110000}};
    EXPECT_EQ(want, idt()->writes());
    EXPECT_EQ((std::vector<std::string>{"<1>MUX channel select (before):0"}), lines_with("(before)"));
    EXPECT_EQ((std::vector<std::string>{"<1>MUX channel select (after):20"}), lines_with("(after)"));
    EXPECT_EQ((std::vector<std::string>{"<1>Read IDT switch ctrldata:00110008"}), lines_with("ctrldata"));
    EXPECT_EQ(6u, lines_with("IDT:slot:").size());
    EXPECT_TRUE(log_contains("IDT:slot:1:Register 0x76:00000000"));
    EXPECT_FALSE(log_contains("recovery"));
    EXPECT_FALSE(log_contains("Returning I2C_ERR"));
    std::vector<std::string> t = bus0()->transcript();
    EXPECT_NE(std::find(t.begin(), t.end(), "W 0x77 ack: 20"), t.end());
}

TEST_F(IdtSetup, QuillCardsNeverTalkToTheSwitch) {
    for (BoardVariant v : {BoardVariant::quill200, BoardVariant::quill400}) {
        ASSERT_TRUE(boot(v));
        for (const I2cTransaction& t : bus0()->transactions()) EXPECT_NE(0x76, t.addr) << board_variant_name(v);
        EXPECT_FALSE(log_contains("MUX channel select")) << board_variant_name(v);
    }
}

TEST_F(IdtSetup, RegisterReadRunsSixTransactionsAndJoinsBothHalves) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    steer_to_switch();
    idt()->set_config(0x0816, 0xA1B2C3D4);   // port 1, offset 0x58
    bus0()->clear_transactions();
    u32 v = 0;
    EXPECT_EQ(0, pes34h16_read_config(iic(), 0x76, 0x0816, &v));
    EXPECT_EQ(0xA1B2C3D4u, v);
    const std::vector<std::string> want = {
        "W 0x76 ack: 22 1f 16", "W 0x76 ack: 01 08",
        "W 0x76 ack: 22 (no stop)", "R 0x76 ack: 22 16(nack)",
        "W 0x76 ack: 00 (no stop)", "R 0x76 ack: 08(nack)",
        "W 0x76 ack: 20 (no stop)", "R 0x76 ack: d4 c3(nack)",
        "W 0x76 ack: 21 (no stop)", "R 0x76 ack: b2 a1(nack)"};
    EXPECT_EQ(want, bus0()->transcript());
}

TEST_F(IdtSetup, PolledPrimitivesKeepTheirControlSequences) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    steer_to_switch();
    bus0()->clear_log();
    // A direction other than read or write touches nothing.
    EXPECT_EQ(-1, p40xx_i2c_select_slave(iic(), 0x77, 2, 0));
    EXPECT_TRUE(bus0()->log().empty());
    // A one-byte read: no acknowledge from the start, STOP before the byte.
    ASSERT_EQ(0, p40xx_i2c_select_slave(iic(), 0x77, 1, 0));
    u8 b = 0xEE;
    EXPECT_EQ(1, p40xx_i2c_read_bytes(iic(), &b, 1));
    EXPECT_EQ(0x20, b);   // the mux still on the switch's channel
    EXPECT_EQ((std::vector<u8>{0xB0, 0xA8, 0x88}), control_writes());
}

// Ports 0 and 1, byte offsets 0x40, 0x54 and 0x58 of each: dword
// addresses (offset + 0x2000 x port) / 4; the third line keeps its 0x76 label.
TEST_F(IdtSetup, SetUpReadsBackThreeRegistersOfPortsZeroAndOne) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    const std::pair<u16, u32> regs[] = {{0x0010, 0x11110040}, {0x0015, 0x11110054}, {0x0016, 0x11110058},
                                        {0x0810, 0x22220040}, {0x0815, 0x22220054}, {0x0816, 0x22220058}};
    for (const auto& [dword, value] : regs) idt()->set_config(dword, value);
    log_clear();
    pyxl3_idt_switch_fixup();
    EXPECT_EQ((std::vector<std::string>{
                  "<1>IDT:slot:0:Register 0x40:11110040", "<1>IDT:slot:0:Register 0x54:11110054",
                  "<1>IDT:slot:0:Register 0x76:11110058", "<1>IDT:slot:1:Register 0x40:22220040",
                  "<1>IDT:slot:1:Register 0x54:22220054", "<1>IDT:slot:1:Register 0x76:22220058"}),
              lines_with("IDT:slot:"));
}

TEST_F(IdtSetup, LostArbitrationEndsTheWriteWithItsLines) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    log_clear();
    bus0()->lose_arbitration_once();
    EXPECT_EQ(0, pes34h16_write_config(iic(), 0x76, 0xF800, 0x1));
    EXPECT_TRUE(log_contains("Returning I2C_ERR_ARB_LOST"));
    EXPECT_TRUE(log_contains("IDT Switch SMBUS I2C init failure! device(76), offset(f800) data(1)"));
}

TEST_F(IdtSetup, MissingSwitchLeavesATrailOfMessages) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    idt()->dead = true;
    log_clear();
    pyxl3_idt_switch_fixup();
    EXPECT_EQ(11, log_count("IDT Switch SMBUS I2C init failure! device(76)"));
    EXPECT_EQ(99, log_count("IDT Switch SMBUS write of 1 bytes failed ! device(76)"));
    // Seven register reads of ten selects each; the undriven bus reads all ones.
    EXPECT_EQ(70, log_count("i2c_select_slave:"));
    EXPECT_EQ(7, log_count("i2c_select_slave:10 error: -5"));
    EXPECT_TRUE(log_contains("Read IDT switch ctrldata:ffffffff"));
}

struct FailCase {
    const char* name;
    void (*inject)(I2cControllerModel* bus);
    std::vector<std::string> lines;   // in order, among the set-up's lines
    size_t idt_writes;                // register writes that reached the switch
};

class IdtFailures : public IdtSetup, public ::testing::WithParamInterface<FailCase> {};

// The set-up is run a second time after boot with the fault in place:
// every step still runs and each failure leaves its line.
TEST_P(IdtFailures, EveryStepRunsAndLeavesItsLine) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    GetParam().inject(bus0());
    log_clear();
    size_t writes_before = idt()->writes().size();
    u64 t0 = vclock_ns();
    pyxl3_idt_switch_fixup();
    std::vector<std::string> got;
    for (const LogLine& l : log_lines()) got.push_back(l.shown());
    size_t at = 0;
    for (const std::string& want : GetParam().lines) {
        auto it = std::find(got.begin() + long(at), got.end(), want);
        ASSERT_NE(it, got.end()) << want;
        at = size_t(it - got.begin()) + 1;
    }
    EXPECT_EQ(GetParam().idt_writes, idt()->writes().size() - writes_before);
    // Bounded: even the stuck bus costs at most its polls.
    EXPECT_LT(vclock_ns() - t0, 2000000000ull);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdtFailures,
    ::testing::Values(
        FailCase{"DeadMux",
                 [](I2cControllerModel* b) {
                     I2cMux* m = b->bus().lookup(0x77, -1)->as_mux();
                     m->write(0x20);   // still on the switch's channel, as at boot
                     m->dead = true;
                 },
                 {"<1>I2C Bus busy, please check the Wendle/DIP IDPROM", "<1>MUX channel select (before):0",
                  "<3>I2C Bus busy, please reset to attempt recovery 1", "<1>MUX channel select (after):0",
                  "<1>Read IDT switch ctrldata:00110008"},
                 // The channel the mux kept open still reaches the switch: every write is attempted.
                 11},
        FailCase{"StuckBus", [](I2cControllerModel* b) { b->bus().lookup(0x76, 5)->stuck = true; },
                 {"<1>[pes34h16_write_config]: I2C Bus busy", "<1>[pes34h16_read_config]: I2C Bus busy",
                  "<1>Read IDT switch ctrldata:00000000"},
                 0}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });
}  // namespace
