// The SPI bus under the framer: the device the board's tree declares,
// drivers bound by modalias, board declarations made later, and messages
// that go out as one chip-select frame.
#include <string>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/framer.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/printk.h"
#include "kern/spi.h"

namespace {

// These tests boot a modelled card and drive the kernel's SPI layer on bus 0, then compare what
// the caller gets back with the frames and registers the framer model recorded. Driver callbacks
// are plain functions with no test object, so they report through these file-level variables.
// SetUp boots first and zeroes them afterwards, so a test counts just the probes it causes itself.
int probes = 0, removes = 0;
spi_device* probed = nullptr;
int fx_probe(spi_device* s) {
    probes++;
    probed = s;
    return 0;
}
int fx_remove(spi_device*) {
    removes++;
    return 0;
}

class SpiBus : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
        probes = removes = 0;
        probed = nullptr;
        // Looked up after boot(), which is what brings the bus up; the tests index its device list
        // directly.
        master = spi_busnum_to_master(0);
        ASSERT_NE(nullptr, master);
    }
    FramerModel* framer() { return card().model<FramerModel>("framer"); }
    spi_master* master = nullptr;
};

TEST_F(SpiBus, TheTreeDeclaresTheFramerOnChipSelect0) {
    ASSERT_EQ(1u, master->devices.size());
    spi_device* s = master->devices[0];
    EXPECT_EQ("framerctl", s->modalias);   // "Dallas,framerctl" without the maker
    EXPECT_EQ(0, s->chip_select);
    EXPECT_EQ(4000000u, s->max_speed_hz);
    EXPECT_EQ(SPI_MODE_0, s->mode);
    EXPECT_TRUE(vfs_exists("/sys/devices/spi0/spi0.0"));
}

TEST_F(SpiBus, DriversBindByTheirIdTable) {
    const spi_device_id other_ids[] = {{"other"}, {nullptr}};
    // Named exactly like the device's modalias on purpose: a match by name would raise probes to
    // 1.
    spi_driver other = {.id_table = other_ids, .probe = fx_probe, .remove = fx_remove, .driver = {.name = "framerctl"}};
    ASSERT_EQ(0, spi_register_driver(&other));
    EXPECT_EQ(0, probes) << "the id table decides, not the driver's name";
    spi_unregister_driver(&other);

    const spi_device_id ids[] = {{"framerctl"}, {nullptr}};
    spi_driver drv = {.id_table = ids, .probe = fx_probe, .remove = fx_remove, .driver = {.name = "fx"}};
    // The device already exists, so registering the driver is enough to run its probe.
    ASSERT_EQ(0, spi_register_driver(&drv));
    EXPECT_EQ(1, probes);
    EXPECT_EQ(master->devices[0], probed);
    EXPECT_STREQ("framerctl", spi_get_device_id(probed)->name);
    spi_unregister_driver(&drv);
    EXPECT_EQ(1, removes);
}

TEST_F(SpiBus, BoardDeclarationsOnARegisteredBus) {
    spi_board_info info[3];
    info[0].modalias = "fxdev";
    info[0].chip_select = 1;
    info[1].modalias = "again";
    info[1].chip_select = 0;
    info[2].modalias = "toofar";
    info[2].chip_select = 4;
    clear_log();
    // Returns 0 although two of three entries are refused: chip select 1 is free, 0 belongs to the
    // framer and 4 is past the last one, 3. Refusals show only in the log, and the list grows from
    // one device to two.
    EXPECT_EQ(0, spi_register_board_info(info, 3));
    ASSERT_EQ(2u, master->devices.size());
    EXPECT_EQ("fxdev", master->devices[1]->modalias);
    EXPECT_TRUE(vfs_exists("/sys/devices/spi0/spi0.1"));
    EXPECT_TRUE(log_contains("spi0.0: chipselect 0 already in use"));
    EXPECT_TRUE(log_contains("spi0: cs4 >= max 4"));
    spi_unregister_device(master->devices[1]);
    EXPECT_FALSE(vfs_exists("/sys/devices/spi0/spi0.1"));
}

TEST_F(SpiBus, AMessageIsOneFrame) {
    spi_device* s = master->devices[0];
    framer()->clear_frames();
    const u8 tx[2] = {0x80, 0x20};
    u8 rx = 0;
    ASSERT_EQ(0, spi_write_then_read(s, tx, 2, &rx, 1));
    EXPECT_EQ(0xB2, rx);
    ASSERT_EQ(1u, framer()->frames().size());
    // Two command bytes plus one zero byte clocked out to fetch the answer. A single frame shows
    // chip select stayed asserted between the write and the read.
    EXPECT_EQ("80 20 00 -> ff ff b2", framer()->frames()[0].text());

    // Nothing drives MISO on a chip select without a chip.
    spi_board_info info;
    info.modalias = "nobody";
    info.chip_select = 2;
    spi_device* empty = spi_new_device(master, &info);
    ASSERT_NE(nullptr, empty);
    // Cleared so that the 0xFF below must come from this transfer, not the 0xB2 read earlier.
    rx = 0;
    ASSERT_EQ(0, spi_write_then_read(empty, tx, 2, &rx, 1));
    EXPECT_EQ(0xFF, rx);
    // Still the earlier frame alone: the framer saw nothing of chip select 2.
    EXPECT_EQ(1u, framer()->frames().size());
    spi_unregister_device(empty);
}

TEST_F(SpiBus, FailedTransfers) {
    spi_device* s = master->devices[0];
    const u8 tx[3] = {0x00, 0x02, 0x55};
    card().model<EspiModel>("espi")->set_failing(true);
    EXPECT_EQ(-ETIMEDOUT, spi_write(s, tx, 3));
    card().model<EspiModel>("espi")->set_failing(false);
    EXPECT_EQ(0, spi_write(s, tx, 3));
    // The second byte carries the register number shifted left by one: 0x02 >> 1 = 0x01.
    EXPECT_EQ(0x55, framer()->reg(0x01));
    // Without the pins the controller's transfer never completes.
    SpiWire* wire = spi_wire_of(0);
    spi_wire_detach(0);
    EXPECT_EQ(-ETIMEDOUT, spi_write(s, tx, 3));
    spi_wire_attach(0, wire);
}

TEST_F(SpiBus, StatusLatchesClearOnlyWhenTheConditionIsGone) {
    spi_device* s = master->devices[0];
    framer()->set_alarm(framer_hw::alarm_ais, true);
    // 0x2C >> 1 = register 0x16, and 0x04 is the bit to clear. With the alarm on, the bit survives
    // this write; dropping the alarm alone leaves it set, and only the second write brings it to
    // 0.
    const u8 clear_ais[3] = {0x00, 0x2C, 0x04};
    ASSERT_EQ(0, spi_write(s, clear_ais, 3));
    EXPECT_EQ(0x04, framer()->reg(0x16));
    framer()->set_alarm(framer_hw::alarm_ais, false);
    EXPECT_EQ(0x04, framer()->reg(0x16)) << "latched";
    ASSERT_EQ(0, spi_write(s, clear_ais, 3));
    EXPECT_EQ(0x00, framer()->reg(0x16));
}

}  // namespace
