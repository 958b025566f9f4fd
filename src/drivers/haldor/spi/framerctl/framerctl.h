// framerctl: the T1/E1/J1 timing framer behind the SoC's eSPI.  Three
// units, each with its own log level: the device layer (/dev/framerctl,
// /proc/driver/framerctl, /proc/sys/framerctl), the SPI transport and the
// chip programming.
#pragma once
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/spi.h"
#include "kern/sync.h"
#include "kern/sysctl.h"
#include "kern/types.h"
#include "kern/wait.h"

// Below 0 nothing prints, 0 errors, above 1 information.  Only the device
// layer's copy is a load parameter; /proc/sys/framerctl/debug sets it too.
namespace framerctl_driver_unit { extern int zenq_drv_log_level; }
namespace framerctl_spi_unit { extern int zenq_drv_log_level; }
namespace framerctl_framer_unit { extern int zenq_drv_log_level; }

#define FRAMERCTL_ERR(lvl, fmt, ...)                                                                      \
    do {                                                                                                  \
        if ((lvl) >= 0) printk(KERN_ERR "%s:%s (line %d): " fmt, __FILE__, __func__, __LINE__, ##__VA_ARGS__); \
    } while (0)
#define FRAMERCTL_INFO_ABOVE(lvl, min, fmt, ...)                              \
    do {                                                                      \
        if ((lvl) > (min)) printk(KERN_INFO "%s: " fmt, __func__, ##__VA_ARGS__); \
    } while (0)
#define FRAMERCTL_INFO(lvl, fmt, ...) FRAMERCTL_INFO_ABOVE(lvl, 1, fmt, ##__VA_ARGS__)

constexpr int FRAMERCTL_MINOR = 236;

// The SPI side of the chip: one record, filled at probe.
struct framerctl_spidata {
    spi_device* spi = nullptr;       // referenced from probe to remove
    unsigned addr_bytes = 1;
    unsigned size = 256;
    struct mutex lock{"&spidata->lock"};   // held across each SPI message
};

// The device layer's record.
struct framerctl_data_t {
    semaphore sem;                           // serialises every chip operation
    framerctl_spidata* spidata = nullptr;    // set once the misc device is up
    proc_dir_entry* proc = nullptr;
    ctl_table_header* sysctl = nullptr;
};
extern framerctl_data_t framerctl_data;

// ---- SPI transport (framerctl_spi) ----------------------------------------------------------
// 0 when one byte moved, else the transfer's error (*value is then 0).
int framerctl_write_reg(framerctl_spidata* sd, u8 addr, u8 value);
int framerctl_read_reg(framerctl_spidata* sd, u8 addr, u8* value);

// ---- Device layer (framerctl_driver) ----------------------------------------------------------
int framerctl_register_miscdev(framerctl_spidata* sd);
void framerctl_unregister_miscdev();

// ---- Chip programming (framerctl_framer) ------------------------------------------------------
namespace framer_reg {
constexpr u8 reset = 0x00;
constexpr u8 line_mode = 0x08;        // low 4 bits: the line mode
constexpr u8 mode_mask = 0x0F;
constexpr u8 ident = 0x10;
constexpr u8 int_info = 0x13;         // low 5 bits
constexpr u8 int_info_mask = 0x1F;
constexpr u8 status0 = 0x14;          // status n at 0x14 + 2n
constexpr u8 mask0 = 0x15;            // interrupt mask n at 0x15 + 2n
constexpr u8 status_regs = 5;
constexpr u8 alarms = 0x16;           // status 1: write the bit, read back what persists
constexpr u8 e1_ctl = 0x1E;
constexpr u8 t1_ssm_ctl = 0x1F;
constexpr u8 loopback = 0x20;
constexpr u8 lloop = 0x08;            // bit 3: local loopback
constexpr u8 line_if = 0x30;
constexpr u8 tx_on = 0x01;            // bit 0: transmitter on
constexpr u8 imp_bit = 0x20;          // set with the third impedance
constexpr u8 impedance = 0x33;
constexpr u8 e1_ssm_tx = 0x45;
constexpr u8 e1_ssm_ctl = 0x4A;
constexpr u8 e1_ssm_tx_en = 0x10;     // bit 4
constexpr u8 t1_ssm_rx = 0x50;        // low 6 bits
constexpr u8 t1_ssm_tx = 0x51;
constexpr u8 e1_ssm_rx = 0x5B;        // low 4 bits
}  // namespace framer_reg

// What framerctl_mode answers.
constexpr int FRAMERCTL_MODE_T1 = 1;
constexpr int FRAMERCTL_MODE_E1 = 2;
constexpr int FRAMERCTL_MODE_CC = 4;
constexpr int FRAMERCTL_MODE_J1 = 5;

void framerctl_wr(u8 address, u8 value);
u8 framerctl_rd(u8 address);
int framerctl_mode();
const char* framerctl_get_mode_str();
int framerctl_t1_defaults();
int framerctl_e1_defaults();
int framerctl_framing(int code);
int framerctl_coding(int code);
int framerctl_bertpattern(int pattern);
int framerctl_lbo(int code);
int framerctl_impedance_config(int code);
void framerctl_tx_on_off(bool on);
void framerctl_lloopback_on_off(bool on);
void framerctl_ssm_tx_on_off(bool on);
void framerctl_ssm_rx_on_off(bool on);
void framerctl_ssm_write(u8 value);
u8 framerctl_ssm_read();
u8 framerctl_get_alarms();
int framerctl_2048_clk_mode_on_off(int value);
int framerctl_e1_unframed(int value);
