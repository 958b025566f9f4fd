// The SPI bus: controllers (masters), the devices the board announces on
// them, SPI drivers bound by modalias, and messages whose transfers go out
// under one chip-select assertion.
#pragma once
#include <string>
#include <vector>
#include "kern/device.h"
#include "kern/types.h"

struct spi_master;
struct spi_message;

constexpr u8 SPI_CPHA = 0x01;
constexpr u8 SPI_CPOL = 0x02;
constexpr u8 SPI_CS_HIGH = 0x04;
constexpr u8 SPI_MODE_0 = 0;
constexpr u8 SPI_MODE_3 = SPI_CPOL | SPI_CPHA;
constexpr int SPI_NAME_SIZE = 32;

struct spi_device {
    device dev;
    spi_master* master = nullptr;
    u32 max_speed_hz = 0;
    u8 chip_select = 0;
    u8 mode = 0;
    u8 bits_per_word = 8;
    int irq = -1;
    std::string modalias;             // "framerctl": what drivers match on
};
inline void spi_set_drvdata(spi_device* s, void* p) { dev_set_drvdata(&s->dev, p); }
inline void* spi_get_drvdata(const spi_device* s) { return dev_get_drvdata(&s->dev); }
spi_device* to_spi_device(device* d);
// A reference on the device: its record stays until the last put.
spi_device* spi_dev_get(spi_device* s);
void spi_dev_put(spi_device* s);

// What the board declares for one chip select of one bus.
struct spi_board_info {
    std::string modalias;
    u32 max_speed_hz = 0;
    u16 bus_num = 0;
    u16 chip_select = 0;
    u8 mode = 0;
    int irq = -1;
};
// Remembered for a bus whose controller registers later, and added at once
// to one already registered.
int spi_register_board_info(const spi_board_info* info, unsigned n);
// A device on a registered controller (nullptr on failure).  fault: "spi_new_device"
spi_device* spi_new_device(spi_master* master, const spi_board_info* info);
void spi_unregister_device(spi_device* s);

// ---- Drivers -------------------------------------------------------------------------------
struct spi_device_id {
    const char* name;                 // nullptr ends the table
    kulong driver_data = 0;
};
struct spi_driver {
    const spi_device_id* id_table = nullptr;
    int (*probe)(spi_device*) = nullptr;
    int (*remove)(spi_device*) = nullptr;
    device_driver driver;
};
extern bus_type spi_bus_type;
// Binds every device whose modalias is in the id table (or is the
// driver's name).  fault: "spi_register_driver"
int spi_register_driver(spi_driver* drv);
void spi_unregister_driver(spi_driver* drv);   // remove runs for each bound device
const spi_device_id* spi_get_device_id(const spi_device* s);

// ---- Messages ------------------------------------------------------------------------------
// A transfer clocks len bytes: tx_buf out (zeros when null), rx_buf in
// (dropped when null).
struct spi_transfer {
    const void* tx_buf = nullptr;
    void* rx_buf = nullptr;
    unsigned len = 0;
};
// All transfers of one message go out under one chip-select assertion.
struct spi_message {
    std::vector<spi_transfer*> transfers;
    spi_device* spi = nullptr;
    int status = 0;
    unsigned actual_length = 0;
};
inline void spi_message_init(spi_message* m) { *m = spi_message{}; }
inline void spi_message_add_tail(spi_transfer* t, spi_message* m) { m->transfers.push_back(t); }
// Sends the message and waits for it: 0 or the controller's error; may
// sleep.  fault: "spi_sync"
int spi_sync(spi_device* s, spi_message* m);
// One message of a transfer out and, when n_rx, a second one in.
int spi_write_then_read(spi_device* s, const void* txbuf, unsigned n_tx, void* rxbuf, unsigned n_rx);
int spi_write(spi_device* s, const void* buf, size_t len);

// ---- Controllers -----------------------------------------------------------------------------
struct spi_master {
    device dev;
    s16 bus_num = 0;
    u16 num_chipselect = 1;
    // Runs one message (one chip-select assertion) to its end; sets
    // m->status and m->actual_length and returns the status.
    int (*transfer_one)(spi_master* master, spi_message* m) = nullptr;
    void* priv = nullptr;
    // Managed by the core.
    std::vector<spi_device*> devices;
    bool registered = false;
};
// fault: "spi_register_master".  Adds the board's devices for this bus.
int spi_register_master(spi_master* master);
// Removes its devices (their drivers' remove runs) and the controller.
void spi_unregister_master(spi_master* master);
spi_master* spi_busnum_to_master(u16 bus_num);

// ---- The pins of a bus -----------------------------------------------------------------------
// What a controller's shift register reaches on the board: one frame per
// chip-select assertion, mosi out and miso in, byte for byte.  The board's
// hardware attaches it; a controller finds it by its bus number.
class SpiWire {
public:
    virtual ~SpiWire() = default;
    // 0, or a negative errno when the controller could not complete it.
    virtual int spi_frame(unsigned chip_select, u32 speed_hz, u8 mode, const std::vector<u8>& mosi,
                          std::vector<u8>* miso) = 0;
};
void spi_wire_attach(int bus_num, SpiWire* wire);
void spi_wire_detach(int bus_num);
SpiWire* spi_wire_of(int bus_num);
