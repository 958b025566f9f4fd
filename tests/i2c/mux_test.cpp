// The board's I2C tree: the SoC buses, the muxes' virtual buses per
// variant, channel selection on the wire, the mux reset through the CPLD,
// and the sysfs names.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/cpld.h"
#include "hw/i2c.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/i2c.h"
#include "kern/printk.h"
#include "kern/wait.h"

namespace {
std::vector<std::string> block(int from, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back("i2c-" + std::to_string(from + i));
    return out;
}
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class I2cTree : public CardFixture {
protected:
    I2cControllerModel* bus(int b) { return card().model<I2cControllerModel>("i2c" + std::to_string(b)); }
    I2cMux* mux(int b) { return bus(b)->bus().lookup(0x77, -1)->as_mux(); }
    static std::vector<std::string> adapters() {
        std::vector<std::string> out;
        for (const std::string& n : vfs_list("/sys/bus/i2c/devices"))
            if (n.rfind("i2c-", 0) == 0) out.push_back(n);
        std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
            return std::stoi(a.substr(4)) < std::stoi(b.substr(4));
        });
        return out;
    }
    std::vector<std::string> cpld_writes_at(u64 off) {
        std::vector<std::string> out;
        for (const Access& a : cpld()->writes())
            if (a.offset == off) out.push_back(a.text());
        return out;
    }
    // An SMBus byte read through a virtual bus.
    static s32 read_byte_data(int nr, u16 addr, u8 reg) {
        i2c_smbus_data d{};
        i2c_adapter* a = i2c_get_adapter(nr);
        if (!a) return -ENODEV;
        s32 rc = i2c_smbus_xfer(a, addr, 0, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &d);
        return rc < 0 ? rc : d.byte;
    }
};

struct TreeCase {
    BoardVariant variant;
    std::vector<std::string> adapters;
};

class I2cTreeVariants : public I2cTree, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(I2cTreeVariants, BusesAndVirtualBlocksPerVariant) {
    ASSERT_TRUE(boot(GetParam().variant));
    EXPECT_EQ(GetParam().adapters, adapters());
    EXPECT_EQ("pca954x\n", read_file("/sys/bus/i2c/devices/0-0077/name"));
    EXPECT_EQ("pca954x\n", read_file("/sys/bus/i2c/devices/1-0077/name"));
    EXPECT_EQ("ds1307\n", read_file("/sys/bus/i2c/devices/10-0068/name"));
    EXPECT_EQ("PCA954X virtual I2C adapter\n", read_file("/sys/bus/i2c/devices/i2c-17/name"));
    EXPECT_EQ(GetParam().variant == BoardVariant::spire, vfs_exists("/sys/bus/i2c/devices/3-0077"));
    EXPECT_TRUE(log_contains("i2c_pca954x: virtual bus blocksize override, instance 1"));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, I2cTreeVariants,
    ::testing::Values(
        TreeCase{BoardVariant::spire,
                 concat({block(0, 4), block(10, 8), block(20, 8), block(30, 8), block(40, 8)})},
        TreeCase{BoardVariant::quill400, concat({block(0, 2), block(10, 8), block(20, 8)})},
        TreeCase{BoardVariant::quill200, concat({block(0, 2), block(10, 8), block(20, 8)})}),
    [](const ::testing::TestParamInfo<TreeCase>& i) { return std::string(board_variant_name(i.param.variant)); });

TEST_F(I2cTree, RepeatedTransfersOnOneChannelWriteTheMuxOnce) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    ASSERT_GE(read_byte_data(13, 0x20, 0), 0);   // away from the clock's channel
    bus(0)->clear_transactions();
    ASSERT_GE(read_byte_data(10, 0x68, 0), 0);
    ASSERT_GE(read_byte_data(10, 0x68, 1), 0);
    EXPECT_EQ((std::vector<std::string>{"W 0x77 ack: 00", "W 0x77 ack: 01", "W 0x68 ack: 00 (no stop)",
                                        "R 0x68 ack: 00(nack)", "W 0x68 ack: 01 (no stop)", "R 0x68 ack: 00(nack)"}),
              [&] {
                  std::vector<std::string> t = bus(0)->transcript();
                  // The clock's bytes depend on the time; keep the shape.
                  for (std::string& l : t)
                      if (l.rfind("R 0x68", 0) == 0) l = "R 0x68 ack: 00(nack)";
                  return t;
              }());
    // Another channel: deselect, then select it.
    bus(0)->clear_transactions();
    EXPECT_GE(read_byte_data(13, 0x20, 0), 0);
    std::vector<std::string> t = bus(0)->transcript();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ("W 0x77 ack: 00", t[0]);
    EXPECT_EQ("W 0x77 ack: 08", t[1]);
}

struct ResetCase {
    BoardVariant variant;
    u64 reg;
    u32 bit;
    int vbus;      // a virtual bus of bus 1's mux with a module behind it
    u8 regval;
};
class I2cMuxReset : public I2cTree, public ::testing::WithParamInterface<ResetCase> {};

// A hung mux on bus 1: the deselect is not acknowledged, the mux does not
// answer a read either, so its CPLD reset bit is pulsed; then it is
// selected again and the transfer goes through.
TEST_P(I2cMuxReset, HungMuxIsResetThroughTheCpldAndReselected) {
    ASSERT_TRUE(boot(GetParam().variant));
    mux(1)->hung = true;
    cpld()->clear_log();
    bus(1)->clear_transactions();
    unsigned resets = mux(1)->resets();
    EXPECT_GE(read_byte_data(GetParam().vbus, 0x70, 1), 0);
    EXPECT_EQ(resets + 1, mux(1)->resets());
    char set[48], clear[48];
    snprintf(set, sizeof(set), "W 0x%05llx 4 0x%08x", (unsigned long long)GetParam().reg, GetParam().bit);
    snprintf(clear, sizeof(clear), "W 0x%05llx 4 0x00000000", (unsigned long long)GetParam().reg);
    EXPECT_EQ((std::vector<std::string>{set, clear}), cpld_writes_at(GetParam().reg));
    std::vector<std::string> t = bus(1)->transcript();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ("W 0x77 nack:", t[0]);            // deselect
    EXPECT_EQ("R 0x77 nack:", t[1]);            // the reset's probe read
    EXPECT_EQ("W 0x77 ack: 00", t[2]);          // deselect again, after the pulse
    char sel[32];
    snprintf(sel, sizeof(sel), "W 0x77 ack: %02x", GetParam().regval);
    EXPECT_EQ(sel, t[3]);                       // the channel selected
    EXPECT_EQ(GetParam().regval, mux(1)->control());
}

INSTANTIATE_TEST_SUITE_P(Variants, I2cMuxReset,
                         ::testing::Values(ResetCase{BoardVariant::spire, 0x8054, 0x8, 20, 0x01},
                                           ResetCase{BoardVariant::quill400, 0xB8, 0x00200000, 27, 0x80}),
                         [](const ::testing::TestParamInfo<ResetCase>& i) {
                             return std::string(board_variant_name(i.param.variant));
                         });

// A mux that never answers: two resets around the deselect, two more
// between the three selection writes, then the error line and the bus
// error; the next transfer starts with a fresh selection.
TEST_F(I2cTree, DeadMuxEndsInTheSelectErrorAndForgetsItsChannel) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    bus(1)->bus().lookup(0x77, -1)->dead = true;
    cpld()->clear_log();
    log_clear();
    EXPECT_EQ(-ENXIO, read_byte_data(27, 0x70, 1));
    EXPECT_EQ(8u, cpld_writes_at(0xB8).size());   // four pulses
    EXPECT_TRUE(log_contains("pca954x 1-0077: select channel: cannot write to pca9548 device at address 0077 "
                             "channel 0x7 pre channel 0xffffffff regval 0x80"));
    bus(1)->clear_transactions();
    EXPECT_EQ(-ENXIO, read_byte_data(27, 0x70, 1));
    EXPECT_EQ("W 0x77 nack:", bus(1)->transcript().at(0));
}

// A failed selection forgets the channel that was selected before: once the
// mux answers again, a transfer on that old channel selects it afresh
// instead of taking the mux (reset meanwhile) for still pointing at it.
TEST_F(I2cTree, FailedSelectForgetsThePreviousChannel) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    ASSERT_GE(read_byte_data(13, 0x20, 0), 0);   // channel 3 selected
    I2cDevice* m = bus(0)->bus().lookup(0x77, -1);
    m->dead = true;
    log_clear();
    EXPECT_EQ(-ENXIO, read_byte_data(14, 0x20, 0));
    EXPECT_TRUE(log_contains("pca954x 0-0077: select channel: cannot write to pca9548 device at address 0077 "
                             "channel 0x4 pre channel 0x3 regval 0x10"));
    m->dead = false;
    bus(0)->clear_transactions();
    EXPECT_GE(read_byte_data(13, 0x20, 0), 0);
    std::vector<std::string> t = bus(0)->transcript();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ("W 0x77 ack: 00", t[0]);
    EXPECT_EQ("W 0x77 ack: 08", t[1]);
    EXPECT_EQ("W 0x20 ack: 00 (no stop)", t[2]);
    EXPECT_EQ(0x08, mux(0)->control());
}

// A parent bus with an SMBus transfer of its own (the SoC's buses have
// only raw transfers, whose SMBus the core emulates): a mux declared on it
// gets the SMBus path, the one that deselects with allow_parallel.
struct SmbusParent {
    static inline std::vector<std::string> seen;
    static inline int mux_writes = 0, fail_mux_write = 0;
    static int smbus_xfer(i2c_adapter*, u16 addr, unsigned short, char rw, u8 command, int size,
                          i2c_smbus_data* data) {
        char line[32];
        std::snprintf(line, sizeof line, "%c %02x %02x", rw == I2C_SMBUS_READ ? 'R' : 'W', addr, command);
        seen.push_back(line);
        if (addr == 0x77 && rw == I2C_SMBUS_WRITE && size == I2C_SMBUS_BYTE && ++mux_writes == fail_mux_write)
            return -EIO;
        if (rw == I2C_SMBUS_READ && data) data->byte = 0x5A;
        return 0;
    }
    static int master_xfer(i2c_adapter*, i2c_msg*, int num) {
        seen.push_back("raw");
        return num;
    }
    static u32 functionality(i2c_adapter*) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL; }
    static inline const i2c_algorithm algo = {.master_xfer = master_xfer, .smbus_xfer = smbus_xfer,
                                              .functionality = functionality};
};

class I2cAllowParallel : public I2cTree {
protected:
    void SetUp() override {
        I2cTree::SetUp();
        BootMonitorConfig cfg;
        cfg.bootargs += " i2c_pca954x.allow_parallel=1";
        ASSERT_TRUE(boot(BoardVariant::quill200, cfg));
        parent_.algo = &SmbusParent::algo;
        parent_.nr = 9;
        snprintf(parent_.name, sizeof parent_.name, "smbus parent");
        ASSERT_EQ(0, i2c_add_numbered_adapter(&parent_));
        i2c_board_info info = i2c_board_info_of("pca954x", 0x77);
        ASSERT_NE(nullptr, i2c_new_device(&parent_, &info));
        kthreads_settle(2000);
        ASSERT_NE(nullptr, i2c_get_adapter(33)) << "the third mux's channel 3";
        SmbusParent::seen.clear();
        SmbusParent::mux_writes = SmbusParent::fail_mux_write = 0;
    }
    i2c_adapter parent_;
};

TEST_F(I2cAllowParallel, SmbusTransferDeselectsAfterwards) {
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        SmbusParent::seen.clear();
        EXPECT_EQ(0x5A, read_byte_data(33, 0x20, 0x04));
        // The channel is forgotten: each transfer selects it again.
        EXPECT_EQ((std::vector<std::string>{"W 77 00", "W 77 08", "R 20 04", "W 77 00"}), SmbusParent::seen);
    }
    // A raw transfer keeps its channel.
    SmbusParent::seen.clear();
    u8 reg = 0;
    i2c_msg msg{0x20, 0, 1, &reg};
    EXPECT_EQ(1, i2c_transfer(i2c_get_adapter(33), &msg, 1));
    EXPECT_EQ((std::vector<std::string>{"W 77 00", "W 77 08", "raw"}), SmbusParent::seen);
}

// A deselect that fails is reported and answered with its error; the
// channel is forgotten anyway.
TEST_F(I2cAllowParallel, FailedDeselectIsReportedAndReturned) {
    SmbusParent::fail_mux_write = 3;   // deselect, select, then the deselect after the transfer
    log_clear();
    EXPECT_EQ(-EIO, read_byte_data(34, 0x20, 0x01));
    EXPECT_EQ((std::vector<std::string>{"W 77 00", "W 77 10", "R 20 01", "W 77 00"}), SmbusParent::seen);
    EXPECT_TRUE(log_contains("pca954x 9-0077: deselect all channels: cannot write to pca9548 device at address 0077"))
        << log_text();
    SmbusParent::seen.clear();
    EXPECT_EQ(0x5A, read_byte_data(34, 0x20, 0x01));
    EXPECT_EQ((std::vector<std::string>{"W 77 00", "W 77 10", "R 20 01", "W 77 00"}), SmbusParent::seen);
}

// A mux declared on a virtual bus: its reset names its parent bus (10),
// for which the card has no reset line, instead of bus 1.
TEST_F(I2cTree, NestedMuxResetNamesItsOwnBus) {
    BootMonitorConfig cfg;
    cfg.bootargs += " i2c_pca954x.force_pca9544=10,0x71";
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    ASSERT_NE(nullptr, i2c_find_client("10-0071"));
    ASSERT_NE(nullptr, i2c_get_adapter(50));   // the fifth instance
    EXPECT_EQ(nullptr, i2c_get_adapter(54));   // a PCA9544 has four channels
    cpld()->clear_log();
    log_clear();
    EXPECT_LT(read_byte_data(53, 0x20, 0), 0);   // nothing answers at 0x71
    EXPECT_TRUE(log_contains("CPLD reset invalid bus no:10"));
    EXPECT_TRUE(cpld_writes_at(0x8054).empty());
    // Channel 3 of a PCA9544 is selected with 0x07.
    EXPECT_TRUE(log_contains("regval 0x7"));
}
}  // namespace
