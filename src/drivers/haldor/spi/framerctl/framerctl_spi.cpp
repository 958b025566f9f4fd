// framerctl's SPI transport: one register per frame, and the SPI driver
// whose probe brings up the device layer.
#include <array>
#include "kern/errno.h"
#include "kern/module.h"
#include "framerctl.h"

namespace framerctl_spi_unit { int zenq_drv_log_level = 0; }
// The trace level this file follows.
static constexpr int& log_level = framerctl_spi_unit::zenq_drv_log_level;

namespace {
// Byte 0: the read flag and address bit 7; byte 1: address bits 6-0 and
// the burst flag, always clear (one register per frame).
constexpr u8 spi_read_flag = 0x80;
u8 frame_hi(u8 addr) { return (addr >> 7) & 1; }
u8 frame_lo(u8 addr) { return u8(addr << 1) & 0xFE; }

framerctl_spidata framerctl_spi_record;
}  // namespace

int framerctl_write_reg(framerctl_spidata* sd, u8 addr, u8 value) {
    if (!sd || !sd->spi) return -ENODEV;
    std::array<u8, 3> tx = {frame_hi(addr), frame_lo(addr), value};
    spi_transfer t;
    t.tx_buf = tx.data();
    t.len = tx.size();
    spi_message m;
    spi_message_add_tail(&t, &m);
    int rc;
    {
        MutexLock hold(sd->lock);
        rc = spi_sync(sd->spi, &m);
    }
    if (rc) return rc;
    return m.actual_length == tx.size() ? 0 : -EIO;
}

int framerctl_read_reg(framerctl_spidata* sd, u8 addr, u8* value) {
    *value = 0;
    if (!sd || !sd->spi) return -ENODEV;
    std::array<u8, 2> tx = {u8(spi_read_flag + frame_hi(addr)), frame_lo(addr)};
    u8 rx = 0;
    // The data byte comes in a second transfer under the same chip select.
    spi_transfer t[2];
    t[0].tx_buf = tx.data();
    t[0].len = tx.size();
    t[1].rx_buf = &rx;
    t[1].len = 1;
    spi_message m;
    spi_message_add_tail(&t[0], &m);
    spi_message_add_tail(&t[1], &m);
    int rc;
    {
        MutexLock hold(sd->lock);
        rc = spi_sync(sd->spi, &m);
    }
    *value = rc ? 0 : rx;
    if (rc) return rc;
    return m.actual_length == tx.size() + 1 ? 0 : -EIO;
}

namespace {
int framerctl_probe(spi_device* spi) {
    // Identification only: whatever it answers, the probe goes on.
    const u8 id_cmd[] = {u8(spi_read_flag + frame_hi(framer_reg::ident)), frame_lo(framer_reg::ident)};
    u8 id = 0;
    int rc = spi_write_then_read(spi, id_cmd, sizeof id_cmd, &id, 1);
    if (rc)
        FRAMERCTL_INFO_ABOVE(log_level, 0, "%s: reading ID register failed, rc = %d", dev_name(&spi->dev), rc);
    else
        FRAMERCTL_INFO_ABOVE(log_level, 0, "%s: reading ID register returned 0x%02x\n", dev_name(&spi->dev), id);

    Unwind undo;  // runs the pushed steps in reverse unless released
    framerctl_spidata* sd = &framerctl_spi_record;
    sd->spi = spi_dev_get(spi);
    undo.push([sd] {
        spi_dev_put(sd->spi);
        sd->spi = nullptr;
    });
    sd->addr_bytes = 1;
    sd->size = 256;
    static lock_class_key spidata_lock_key;
    __mutex_init(&sd->lock, "&spidata->lock", &spidata_lock_key);
    spi_set_drvdata(spi, sd);
    undo.push([spi] { spi_set_drvdata(spi, nullptr); });

    rc = framerctl_register_miscdev(sd);
    if (rc) {
        FRAMERCTL_ERR(log_level, "registering miscdev failed!");
        return rc;
    }
    undo.release();
    return 0;
}

int framerctl_remove(spi_device* spi) {
    auto* sd = static_cast<framerctl_spidata*>(spi_get_drvdata(spi));
    framerctl_unregister_miscdev();
    spi_set_drvdata(spi, nullptr);
    if (sd) {
        spi_dev_put(sd->spi);
        sd->spi = nullptr;
    }
    return 0;
}

// Matched by the board's modalias; the device tree names the chip
// "Dallas,framerctl", which the controller reduces to "framerctl".
const spi_device_id framerctl_id[] = {{"framerctl"}, {nullptr}};

spi_driver framerctl_spi_driver = {
    .id_table = framerctl_id,
    .probe = framerctl_probe,
    .remove = framerctl_remove,
    .driver = {.name = "framerctl", .owner = THIS_MODULE},
};

int framerctl_init_module() { return spi_register_driver(&framerctl_spi_driver); }

void framerctl_exit_module() { spi_unregister_driver(&framerctl_spi_driver); }
}  // namespace

MODULE_DESC("framerctl", framerctl_init_module, framerctl_exit_module);
MODULE_LICENSE("GPL");
