// The I2C core: adapters (fixed and dynamic numbers), clients named
// "<bus>-<4-digit hex address>", drivers bound by their id table, board
// information for buses that do not exist yet, SMBus and raw transfers
// under each adapter's lock, and /sys/bus/i2c/devices with name files.
#pragma once
#include <string>
#include "kern/device.h"
#include "kern/sync.h"
#include "kern/types.h"

struct module;
struct i2c_adapter;
struct i2c_client;

constexpr u16 I2C_M_RD = 0x0001;
struct i2c_msg {
    u16 addr;
    u16 flags;
    u16 len;
    u8* buf;
};

constexpr char I2C_SMBUS_WRITE = 0, I2C_SMBUS_READ = 1;
constexpr int I2C_SMBUS_QUICK = 0, I2C_SMBUS_BYTE = 1, I2C_SMBUS_BYTE_DATA = 2, I2C_SMBUS_WORD_DATA = 3,
              I2C_SMBUS_I2C_BLOCK_DATA = 8;
constexpr unsigned I2C_SMBUS_BLOCK_MAX = 32;
union i2c_smbus_data {
    u8 byte;
    u16 word;
    u8 block[I2C_SMBUS_BLOCK_MAX + 2];   // block[0] is the length
};

constexpr u32 I2C_FUNC_I2C = 0x00000001;
constexpr u32 I2C_FUNC_SMBUS_QUICK = 0x00010000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE = 0x00020000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE = 0x00040000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x00080000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE_DATA = 0x00100000;
constexpr u32 I2C_FUNC_SMBUS_READ_WORD_DATA = 0x00200000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_WORD_DATA = 0x00400000;
constexpr u32 I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_I2C_BLOCK = 0x08000000;
constexpr u32 I2C_FUNC_SMBUS_EMUL = 0x0C7E0000;   // what the core emulates over raw transfers

struct i2c_algorithm {
    int (*master_xfer)(i2c_adapter* adap, i2c_msg* msgs, int num) = nullptr;
    int (*smbus_xfer)(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command, int size,
                      i2c_smbus_data* data) = nullptr;
    u32 (*functionality)(i2c_adapter* adap) = nullptr;
};

struct i2c_adapter {
    module* owner = nullptr;
    unsigned class_ = 0;
    const i2c_algorithm* algo = nullptr;
    void* algo_data = nullptr;
    struct mutex bus_lock;
    int timeout = 0;      // jiffies
    int retries = 0;
    device dev;           // dev.parent: the controller, or the mux client of a virtual bus
    int nr = -1;
    char name[48] = {};
    // Managed by the core.
    bool registered = false;
};
inline void* i2c_get_adapdata(const i2c_adapter* a) { return a->dev.driver_data; }
inline void i2c_set_adapdata(i2c_adapter* a, void* p) { a->dev.driver_data = p; }

struct i2c_driver;
struct i2c_client {
    unsigned short flags = 0;
    unsigned short addr = 0;
    char name[20] = {};            // the device type ("ds1307")
    i2c_adapter* adapter = nullptr;
    i2c_driver* driver = nullptr;  // bound driver
    device dev;                    // dev_name: "0-0077"
    int irq = 0;
};
inline void* i2c_get_clientdata(const i2c_client* c) { return c->dev.driver_data; }
inline void i2c_set_clientdata(i2c_client* c, void* p) { c->dev.driver_data = p; }

struct i2c_device_id {
    const char* name;
    kulong driver_data;
};

struct i2c_board_info {
    char type[20] = {};
    unsigned short flags = 0;
    unsigned short addr = 0;
    void* platform_data = nullptr;
    int irq = 0;
};
i2c_board_info i2c_board_info_of(const char* type, unsigned short addr);

constexpr unsigned short I2C_CLIENT_END = 0xFFFE;
constexpr unsigned short ANY_I2C_BUS = 0xFFFF;

struct i2c_driver {
    const char* name = nullptr;
    module* owner = nullptr;
    unsigned class_ = 0;
    int (*probe)(i2c_client* client, const i2c_device_id* id) = nullptr;
    int (*remove)(i2c_client* client) = nullptr;
    // Called for each forced address: fills info->type; kind is the force list's index.
    int (*detect)(i2c_client* client, int kind, i2c_board_info* info) = nullptr;
    const i2c_device_id* id_table = nullptr;   // ends with a null name
    const unsigned short* address_list = nullptr;
    // Force lists by kind (index 0: any kind): (bus, address) pairs ending
    // with I2C_CLIENT_END; the array ends with a null pointer.
    const unsigned short* const* forces = nullptr;
    // Managed by the core.
    bool registered = false;
};

// ---- Registration ------------------------------------------------------------------
// Board information, kept until the bus appears.  fault: "i2c_register_board_info"
int i2c_register_board_info(int busnum, const i2c_board_info* info, unsigned n);
// A dynamic number (above every bus named in board information).  fault: "i2c_add_adapter"
int i2c_add_adapter(i2c_adapter* adap);
// The number in adap->nr; -EBUSY when taken.  fault: "i2c_add_adapter"
int i2c_add_numbered_adapter(i2c_adapter* adap);
int i2c_del_adapter(i2c_adapter* adap);
i2c_adapter* i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_adapter* adap);
// fault: "i2c_new_device"; nullptr on failure (address taken, fault).
i2c_client* i2c_new_device(i2c_adapter* adap, const i2c_board_info* info);
void i2c_unregister_device(i2c_client* client);
// fault: "i2c_register_driver"
int i2c_add_driver(i2c_driver* drv);
void i2c_del_driver(i2c_driver* drv);
// The client registered under a device name ("10-0068"), or nullptr.
i2c_client* i2c_find_client(const std::string& dev_name);
u32 i2c_get_functionality(i2c_adapter* adap);
inline bool i2c_check_functionality(i2c_adapter* adap, u32 func) { return (i2c_get_functionality(adap) & func) == func; }

// ---- Transfers ---------------------------------------------------------------------------
// Raw messages under the adapter's lock; the number of messages done or a negative errno.
int i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num);
int i2c_master_send(i2c_client* client, const char* buf, int count);
int i2c_master_recv(i2c_client* client, char* buf, int count);
// SMBus: the adapter's own SMBus transfer, or emulated over raw messages.
s32 i2c_smbus_xfer(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command, int size,
                   i2c_smbus_data* data);
s32 i2c_smbus_read_byte(i2c_client* client);
s32 i2c_smbus_write_byte(i2c_client* client, u8 value);
s32 i2c_smbus_read_byte_data(i2c_client* client, u8 command);
s32 i2c_smbus_write_byte_data(i2c_client* client, u8 command, u8 value);
s32 i2c_smbus_read_i2c_block_data(i2c_client* client, u8 command, u8 length, u8* values);
s32 i2c_smbus_write_i2c_block_data(i2c_client* client, u8 command, u8 length, const u8* values);
