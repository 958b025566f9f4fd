// PCA954x I2C multiplexers: one numbered virtual adapter per channel.
// Every transfer on a virtual adapter first steers its mux to that
// channel; a mux that stops answering has its reset line pulsed in the
// CPLD before the next try.  The virtual buses are numbered in blocks so
// that user space and other drivers can name a device by a fixed bus
// number (the RTC sits on bus 10).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
#include "board/cpld_regs.h"
#include "board/pyxl3.h"
#include "kern/errno.h"
#include "kern/i2c.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/time.h"
#include "kern/wait.h"

namespace {
// kind is the number that chipkind carries into the probe. nchans bounds the loop that fills the
// virtual adapters, so it must not exceed max_chans.
struct pca954x_chip {
    int kind;
    const char* name;
    int nchans;
    u8 enable;       // 0: one bit per channel; else channel number ORed with it
};
}  // namespace

// Kinds 1 to 8 line up with the indexes of the per-chip force lists in i2c_pca954x_init; keep the
// two in step.
const pca954x_chip i2c_pca954x_chips[8] = {
    {1, "pca9540", 2, 0x04}, {2, "pca9542", 2, 0x04}, {3, "pca9543", 2, 0}, {4, "pca9544", 4, 0x04},
    {5, "pca9545", 4, 0},    {6, "pca9546", 4, 0},    {7, "pca9547", 8, 0x08}, {8, "pca9548", 8, 0},
};

namespace {
constexpr int max_chans = 8;
constexpr u32 func_byte_rw = I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE;   // 0x00060000
constexpr long thread_wait_jiffies = 2500;

// One record per mux, created in the probe and freed in the remove. The adapters are embedded, so
// they must be unregistered before the record goes. The lock covers last_chan and the whole of a
// select plus its transfer.
struct pca954x_state {
    i2c_client* client = nullptr;
    const pca954x_chip* chip = nullptr;
    // The channel known to be open, or -1 when that is unknown, which makes the next select write
    // to the chip.
    int last_chan = -1;
    // Bus number of channel 0; a transfer finds its channel as the adapter's number minus this.
    int base = 0;
    struct mutex lock;
    i2c_adapter virt[max_chans];
    bool virt_set[max_chans] = {};   // the back-pointer of adapter c is set
};

// Mux reset lines: (register, bit) per parent bus.
struct reset_line { u32 reg; u32 bit; };
using namespace cpld_reg;
constexpr reset_line spire_reset[4] = {{rp_control_3, mux_reset_bus0},
                                      {misc_ctrl, mux_reset_spire_bus1},
                                      {misc_ctrl, mux_reset_spire_bus2},
                                      {misc_ctrl, mux_reset_spire_bus3}};
constexpr reset_line quill_reset[2] = {{rp_control_3, mux_reset_bus0}, {rp_control_3, mux_reset_quill_bus1}};
}  // namespace

int chipkind = 8;   // the kind the next probe uses: declared muxes probe as PCA9548
int pca954x_instance = 0;
int allow_parallel = 0;
int virt_bus_blocksize = 10;
// Set by an adapter thread, read by the driver start on the boot thread.
static std::atomic<bool> thread_done;
static DECLARE_WAIT_QUEUE_HEAD(thread_wq);
static u32 i2c_pca954x_func_placeholder(i2c_adapter*);

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct pca954x_driver_state {
    i2c_algorithm i2c_pca954x_algo{};
    u8 __iomem* pca954x_cpld = nullptr;
    u32 (*parent_functionality)(i2c_adapter*) = i2c_pca954x_func_placeholder;
    std::vector<unsigned short> force_lists[9];
};
pca954x_driver_state drv;
}  // namespace

// The kernel's I2C address lists: "bus,addr[,bus,addr...]".
static char* ignore;
static char* probe;
static char* force;
static char* force_pca9540;
static char* force_pca9542;
static char* force_pca9543;
static char* force_pca9544;
static char* force_pca9545;
static char* force_pca9546;
static char* force_pca9547;
static char* force_pca9548;
builtin_module_param("i2c_pca954x", ignore, 0);
builtin_module_param("i2c_pca954x", probe, 0);
builtin_module_param("i2c_pca954x", force, 0);
builtin_module_param("i2c_pca954x", force_pca9540, 0);
builtin_module_param("i2c_pca954x", force_pca9542, 0);
builtin_module_param("i2c_pca954x", force_pca9543, 0);
builtin_module_param("i2c_pca954x", force_pca9544, 0);
builtin_module_param("i2c_pca954x", force_pca9545, 0);
builtin_module_param("i2c_pca954x", force_pca9546, 0);
builtin_module_param("i2c_pca954x", force_pca9547, 0);
builtin_module_param("i2c_pca954x", force_pca9548, 0);
builtin_module_param("i2c_pca954x", allow_parallel, 0);
builtin_module_param("i2c_pca954x", virt_bus_blocksize, 0);

static const unsigned short normal_i2c[] = {0x77, I2C_CLIENT_END};
static const unsigned short* force_ptrs[10];

namespace {
// Turns the text into pairs. Numbers may be decimal, hex or octal, and a negative one stands for
// any bus. With "1,0x70,-1,0x71,2" the odd last value is dropped, which leaves 1, 0x70,
// ANY_I2C_BUS, 0x71 and the end marks.
void parse_list(const char* text, std::vector<unsigned short>* out) {
    out->clear();
    const char* p = text;
    while (p && *p) {
        char* end = nullptr;
        long v = strtol(p, &end, 0);
        // Text that is not a number ends the list, but the values read so far are kept.
        if (end == p) break;
        out->push_back(v < 0 ? ANY_I2C_BUS : (unsigned short)v);
        p = *end == ',' ? end + 1 : end;
        if (*end != ',') break;
    }
    if (out->size() % 2) out->pop_back();
    // Two end marks fill a whole pair. They are added even for null text, so the list has valid
    // data to point to.
    out->push_back(I2C_CLIENT_END);
    out->push_back(I2C_CLIENT_END);
}

const pca954x_chip* chip_of(int kind) {
    for (const pca954x_chip& c : i2c_pca954x_chips)
        if (c.kind == kind) return &c;
    return nullptr;
}

const char* drv_name(i2c_client* c) { return c->driver ? c->driver->name : "pca954x"; }
}  // namespace

void tessel_pca954x_reset(i2c_client* client) {
    if (!drv.pca954x_cpld) {
        drv.pca954x_cpld = static_cast<u8 __iomem*>(ioremap(cpld_window::phys, cpld_window::size));
        if (!drv.pca954x_cpld) {
            printk("CPLD reset ioremap error\n");
            return;
        }
    }
    if (i2c_smbus_read_byte(client) >= 0) return;
    // The mux's parent bus is its adapter's number; the device name
    // ("<bus>-<addr>") only tells single-digit buses apart.
    int bus = client->adapter->nr;
    bool spire = pyxl3_is_spire_pyxl() == 1;
    const reset_line* line = nullptr;
    if (spire && bus >= 0 && bus < 4) line = &spire_reset[bus];
    if (!spire && bus >= 0 && bus < 2) line = &quill_reset[bus];
    if (!line) {
        printk("CPLD reset invalid bus no:%d\n", bus);
        return;
    }
    SpinLockIrqSave hold(cpld_lock);
    u32 v = in_be32(drv.pca954x_cpld + line->reg);
    out_be32(drv.pca954x_cpld + line->reg, v | line->bit);
    udelay(10);
    out_be32(drv.pca954x_cpld + line->reg, v & ~line->bit);
    udelay(10);
}

// The caller must hold st->lock. Returns 0 once the channel is open, or the negative error of the
// last try.
int i2c_pca954x_select_chan(i2c_client* client, int c) {
    pca954x_state* st = static_cast<pca954x_state*>(i2c_get_clientdata(client));
    // Channel 3 gives 3 | 0x08 = 0x0B on a PCA9547 and 1 << 3 = 0x08 on a PCA9548.
    u8 regval = st->chip->enable ? u8((c | st->chip->enable) & 0xFF) : u8(1u << c);
    // This shortcut relies on last_chan matching the chip, so code that writes the mux register
    // elsewhere must set it to -1, as the SMBus path does.
    if (c == st->last_chan) return 0;
    // Deselect first, so two muxes' channels are never open together.
    if (i2c_smbus_write_byte(client, 0) < 0) {
        tessel_pca954x_reset(client);
        if (i2c_smbus_write_byte(client, 0) < 0) tessel_pca954x_reset(client);
    }
    int rc = 0;
    // Up to three writes, with a reset attempt before the second and third. last_chan changes only
    // when a write has succeeded.
    for (int tries = 0; tries < 3; tries++) {
        if (tries) tessel_pca954x_reset(client);
        rc = i2c_smbus_write_byte(client, regval);
        if (rc >= 0) {
            st->last_chan = c;
            return 0;
        }
    }
    printk("<3>%s %s: select channel: cannot write to %s device at address %04X channel 0x%x pre channel 0x%x "
           "regval 0x%x\n",
           drv_name(client), dev_name(&client->dev), st->chip->name, client->addr, c, st->last_chan, regval);
    // After the failures the mux's setting is unknown; forgetting the channel forces a full select
    // next time. The message above prints the old value, so this comes after it.
    st->last_chan = -1;
    return rc;
}

int i2c_pca954x_master_xfer(i2c_adapter* adap, i2c_msg* msgs, int num) {
    pca954x_state* st = static_cast<pca954x_state*>(i2c_get_adapdata(adap));
    // Held until the transfer is done; otherwise another user of this mux could switch the channel
    // between the select and the transfer.
    MutexLock hold(st->lock);
    // With base 10, adapter 13 is channel 3.
    int rc = i2c_pca954x_select_chan(st->client, adap->nr - st->base);
    if (rc) return rc;
    return i2c_transfer(st->client->adapter, msgs, num);
}

int i2c_pca954x_smbus_xfer(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command, int size,
                           i2c_smbus_data* data) {
    pca954x_state* st = static_cast<pca954x_state*>(i2c_get_adapdata(adap));
    MutexLock hold(st->lock);
    int rc = i2c_pca954x_select_chan(st->client, adap->nr - st->base);
    if (rc) return rc;
    rc = i2c_smbus_xfer(st->client->adapter, addr, flags, read_write, command, size, data);
    // Closing the channel costs one more write per transfer. last_chan is dropped even if that
    // write fails, and the failure is then returned in place of the transfer's own result.
    if (allow_parallel) {
        // Let the other muxes' channels be used while this one rests.
        int d = i2c_smbus_write_byte(st->client, 0);
        st->last_chan = -1;
        if (d < 0) {
            printk("<3>%s %s: deselect all channels: cannot write to %s device at address %04X\n",
                   drv_name(st->client), dev_name(&st->client->dev), st->chip->name, st->client->addr);
            return d;
        }
    }
    return rc;
}

// Stands in for a parent without a functionality hook: it reports no abilities and spares the
// caller a null check.
static u32 i2c_pca954x_func_placeholder(i2c_adapter*) { return 0; }

namespace {
u32 virt_functionality(i2c_adapter* adap) {
    pca954x_state* st = static_cast<pca954x_state*>(i2c_get_adapdata(adap));
    return drv.parent_functionality(st->client->adapter);
}

int add_virtual_adapter_helper(void* data) {
    pca954x_state* st = static_cast<pca954x_state*>(data);
    for (int c = 0; c < st->chip->nchans; c++) {
        i2c_adapter& a = st->virt[c];
        i2c_set_adapdata(&a, st);
        st->virt_set[c] = true;
        a.owner = nullptr;
        a.class_ = 1;
        a.algo = &drv.i2c_pca954x_algo;
        a.dev.parent = &st->client->dev;
        a.nr = st->base + c;
        snprintf(a.name, sizeof(a.name), "PCA954X virtual I2C adapter");
        if (i2c_add_numbered_adapter(&a)) {
            i2c_set_adapdata(&a, nullptr);
            st->virt_set[c] = false;
        }
    }
    thread_done = true;
    wake_up(&thread_wq);
    return 0;
}
}  // namespace

// The kind reaches the probe through the global chipkind, which keeps its value until another
// detect changes it.
int i2c_pca954x_detect(i2c_client* client, int kind, i2c_board_info* info) {
    snprintf(info->type, sizeof(info->type), "pca954x");
    chipkind = kind;
    return 0;
}

int i2c_pca954x_probe(i2c_client* client, const i2c_device_id* id) {
    i2c_adapter* parent = client->adapter;
    if (!i2c_check_functionality(parent, func_byte_rw)) {
        printk("<3>%s %s: i2c bus does not support byte read/write\n", drv_name(client), dev_name(&client->dev));
        return -ENODEV;
    }
    const pca954x_chip* chip = chip_of(chipkind);
    if (!chip) {
        printk("<3>%s %s: unknown chip type (%s)\n", drv_name(client), dev_name(&client->dev), client->name);
        return -ENODEV;
    }
    void* mem = kzalloc(sizeof(pca954x_state), GFP_KERNEL);
    if (!mem) {
        printk("<3>%s %s: cannot allocate client device data\n", drv_name(client), dev_name(&client->dev));
        return -ENOMEM;
    }
    pca954x_state* st = new (mem) pca954x_state();
    static lock_class_key pca954x_lock_key;
    __mutex_init(&st->lock, "pca954x_lock", &pca954x_lock_key);
    st->client = client;
    st->chip = chip;
    st->last_chan = -1;
    i2c_set_clientdata(client, st);
    if (virt_bus_blocksize) {
        printk("i2c_pca954x: virtual bus blocksize override, instance %d\n", pca954x_instance);
        st->base = (pca954x_instance + 1) * virt_bus_blocksize;
        pca954x_instance++;
    } else if (const char* comma = strchr(client->name, ',')) {
        st->base = int(strtol(comma + 1, nullptr, 0));
    } else {
        st->base = parent->nr + 1;
    }
    // One table serves every mux: a later mux's probe may run while an
    // earlier one's buses are in use, so an entry already right is left
    // alone rather than stored again under their readers.
    auto set = [](auto& field, auto value) {
        if (field != value) field = value;
    };
    set(drv.parent_functionality,
        parent->algo->functionality ? parent->algo->functionality : i2c_pca954x_func_placeholder);
    set(drv.i2c_pca954x_algo.functionality, virt_functionality);
    if (parent->algo->master_xfer) set(drv.i2c_pca954x_algo.master_xfer, i2c_pca954x_master_xfer);
    if (parent->algo->smbus_xfer) set(drv.i2c_pca954x_algo.smbus_xfer, i2c_pca954x_smbus_xfer);
    kthread_run(add_virtual_adapter_helper, st, "i2c_pca954x_add_virtual_adapter_helper");
    return 0;
}

int i2c_pca954x_remove(i2c_client* client) {
    pca954x_state* st = static_cast<pca954x_state*>(i2c_get_clientdata(client));
    // The adapters go first, since their transfers reach the mux through st, which is freed below.
    for (int c = 0; c < max_chans; c++) {
        if (!st->virt_set[c]) continue;
        if (i2c_del_adapter(&st->virt[c]))
            printk("<3>%s %s: cannot destroy adapter %i\n", drv_name(client), dev_name(&client->dev), c);
    }
    i2c_set_clientdata(client, nullptr);
    st->~pca954x_state();
    kfree(st);
    return 0;
}

static const i2c_device_id pca954x_id[] = {{"pca954x", 0}, {nullptr, 0}};

i2c_driver i2c_pca954x_driver = [] {
    i2c_driver d;
    d.name = "pca954x";
    d.class_ = 0;
    d.probe = i2c_pca954x_probe;
    d.remove = i2c_pca954x_remove;
    d.detect = i2c_pca954x_detect;
    d.id_table = pca954x_id;
    d.address_list = normal_i2c;
    d.forces = force_ptrs;
    return d;
}();

int i2c_pca954x_init() {
    char* const* lists[9] = {&force, &force_pca9540, &force_pca9542, &force_pca9543, &force_pca9544,
                             &force_pca9545, &force_pca9546, &force_pca9547, &force_pca9548};
    for (int k = 0; k < 9; k++) {
        parse_list(*lists[k], &drv.force_lists[k]);
        force_ptrs[k] = drv.force_lists[k].data();
    }
    force_ptrs[9] = nullptr;
    thread_done = false;
    int rc = i2c_add_driver(&i2c_pca954x_driver);
    if (!thread_done) wait_event_timeout(thread_wq, thread_done.load(), thread_wait_jiffies);
    return rc;
}
// After the SoC's I2C driver has registered buses 0 to 3.
device_initcall_seq(i2c_pca954x_init, 20);

// The driver is built in and never removed: nothing calls its exit, which
// the card's driver has all the same.
void i2c_pca954x_exit() { i2c_del_driver(&i2c_pca954x_driver); }

static void i2c_pca954x_reset_state() {
    drv = {};
    chipkind = 8;
    pca954x_instance = 0;
    allow_parallel = 0;
    virt_bus_blocksize = 10;
    thread_done = false;
    for (auto& p : force_ptrs) p = nullptr;
    for (char** p : {&ignore, &probe, &force, &force_pca9540, &force_pca9542, &force_pca9543, &force_pca9544,
                     &force_pca9545, &force_pca9546, &force_pca9547, &force_pca9548})
        *p = nullptr;
}
kernel_reset_hook(i2c_pca954x_reset_state);
