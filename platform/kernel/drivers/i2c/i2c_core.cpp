// The I2C core.
#include "kern/i2c.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/time.h"

namespace {
constexpr const char* devices_dir = "/sys/bus/i2c/devices";

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct Core {
    std::map<int, i2c_adapter*> adapters;
    std::vector<i2c_client*> clients;
    std::vector<i2c_driver*> drivers;
    std::vector<std::pair<int, i2c_board_info>> board_info;
    int first_dynamic = 0;
};
struct CoreLocks {
    // Lists only: never held across a transfer, nor while a driver's
    // probe, remove or detect runs.
    registry_lock m{"i2c_core_lock"};
    // Held across each probe, remove and detect walk, and nothing else (the
    // kernel's core_lock around binding): an unregistration waits for a
    // probe already running, and this bus's drivers, which keep state
    // shared between their instances, never see two probes at once.  Not a
    // list lock: a user's transfer or lookup never waits for it.
    std::recursive_mutex binding;
};
Core& C() {
    static Core c;
    return c;
}
CoreLocks& L() {
    static CoreLocks l;
    return l;
}
registry_lock& core_lock() { return L().m; }
std::recursive_mutex& binding_lock() { return L().binding; }

ssize_t show_name(void* priv, char* buf) {
    return snprintf(buf, 4096, "%s\n", static_cast<const char*>(priv));
}

// /sys/bus/i2c/devices/<dir>/name
int sysfs_add_dir(const std::string& dir, const char* name) {
    std::string d = std::string(devices_dir) + "/" + dir;
    int rc = vfs_mkdir_p(d);
    if (rc && rc != -EEXIST) return rc;
    rc = sysfs_create_file_at(d + "/name", 0444, show_name, nullptr, const_cast<char*>(name));
    if (rc) vfs_remove_node(d);
    return rc;
}
void sysfs_del_dir(const std::string& dir) {
    std::string d = std::string(devices_dir) + "/" + dir;
    sysfs_remove_file_at(d + "/name");
    vfs_remove_node(d);
}

const i2c_device_id* match_id(const i2c_driver* drv, const i2c_client* c) {
    if (!drv->id_table) return nullptr;
    for (const i2c_device_id* id = drv->id_table; id->name; id++)
        if (!strcmp(id->name, c->name)) return id;
    return nullptr;
}

bool listed(i2c_client* c, i2c_driver* drv) {
    Core& core = C();
    std::lock_guard<registry_lock> g(core_lock());
    return std::find(core.clients.begin(), core.clients.end(), c) != core.clients.end() &&
           std::find(core.drivers.begin(), core.drivers.end(), drv) != core.drivers.end();
}

// The client and the driver are checked again under the binding lock: an
// unregistration of either that came first has the last word (and c may
// be gone: it is not touched before).
void try_bind(i2c_client* c, i2c_driver* drv) {
    std::lock_guard<std::recursive_mutex> hold(binding_lock());
    if (!listed(c, drv) || c->driver || !drv->probe) return;
    const i2c_device_id* id = match_id(drv, c);
    if (!id) return;
    c->driver = drv;
    c->dev.driver = nullptr;
    if (drv->probe(c, id) != 0) c->driver = nullptr;
}

// Runs the remove of c's driver (of `only` that driver, when given).
void unbind(i2c_client* c, i2c_driver* only = nullptr) {
    std::lock_guard<std::recursive_mutex> hold(binding_lock());
    if (!c->driver || (only && c->driver != only)) return;
    if (c->driver->remove) c->driver->remove(c);
    c->driver = nullptr;
}

bool addr_busy(i2c_adapter* a, unsigned short addr) {
    std::lock_guard<registry_lock> g(core_lock());
    for (i2c_client* c : C().clients)
        if (c->adapter == a && c->addr == addr) return true;
    return false;
}

// The driver's forced (bus, address) pairs on this adapter: detect fills
// in the type, then the device is created like a declared one.
void detect_forced(i2c_driver* drv, i2c_adapter* a) {
    if (!drv->forces || !drv->detect) return;
    // What detect finds is probed before another detect runs.
    std::lock_guard<std::recursive_mutex> hold(binding_lock());
    {
        std::lock_guard<registry_lock> g(core_lock());
        if (std::find(C().drivers.begin(), C().drivers.end(), drv) == C().drivers.end()) return;
    }
    for (int kind = 0; drv->forces[kind]; kind++) {
        for (const unsigned short* p = drv->forces[kind]; p[0] != I2C_CLIENT_END && p[1] != I2C_CLIENT_END; p += 2) {
            if (p[0] != ANY_I2C_BUS && p[0] != a->nr) continue;
            if (addr_busy(a, p[1])) continue;
            i2c_client probe_client;
            probe_client.adapter = a;
            probe_client.addr = p[1];
            i2c_board_info info;
            info.addr = p[1];
            if (drv->detect(&probe_client, kind, &info) != 0 || !info.type[0]) continue;
            i2c_new_device(a, &info);
        }
    }
}

// With `dynamic`, the adapter takes the first free number from the first
// one the board leaves to dynamic buses.
int register_adapter(i2c_adapter* a, bool dynamic) {
    Core& c = C();
    std::vector<std::pair<int, i2c_board_info>> board;
    std::vector<i2c_driver*> drivers;
    {
        std::lock_guard<registry_lock> g(core_lock());
        if (dynamic) {
            a->nr = c.first_dynamic;
            while (c.adapters.count(a->nr)) a->nr++;
        } else if (c.adapters.count(a->nr)) {
            return -EBUSY;
        }
        // A virtual bus behind a mux locks inside its parent's transfer, so it
        // belongs to a lock class of its own.
        bool behind_mux = false;
        for (i2c_client* cl : c.clients)
            if (a->dev.parent == &cl->dev) behind_mux = true;
        mutex_init_named(&a->bus_lock, behind_mux ? "i2c_mux_bus_lock" : "i2c_bus_lock");
        if (!a->timeout) a->timeout = int(HZ);
        char devname[16];
        snprintf(devname, sizeof(devname), "i2c-%d", a->nr);
        a->dev.init_name = devname;
        int rc = sysfs_add_dir(devname, a->name);
        if (rc) return rc;
        c.adapters[a->nr] = a;
        a->registered = true;
        printk(KERN_DEBUG "i2c-core: adapter [%s] registered\n", a->name);
        board = c.board_info;
        drivers = c.drivers;
    }
    std::lock_guard<std::recursive_mutex> hold(binding_lock());
    for (const auto& [bus, info] : board)
        if (bus == a->nr) i2c_new_device(a, &info);
    for (i2c_driver* d : drivers) detect_forced(d, a);
    return 0;
}
}  // namespace

i2c_board_info i2c_board_info_of(const char* type, unsigned short addr) {
    i2c_board_info b;
    snprintf(b.type, sizeof(b.type), "%s", type);
    b.addr = addr;
    return b;
}

int i2c_register_board_info(int busnum, const i2c_board_info* info, unsigned n) {
    if (fault_should_fail("i2c_register_board_info")) return -ENOMEM;
    Core& c = C();
    std::lock_guard<registry_lock> g(core_lock());
    c.first_dynamic = std::max(c.first_dynamic, busnum + 1);
    for (unsigned i = 0; i < n; i++) c.board_info.push_back({busnum, info[i]});
    return 0;
}

int i2c_add_adapter(i2c_adapter* a) {
    if (fault_should_fail("i2c_add_adapter")) return -ENOMEM;
    return register_adapter(a, true);
}

int i2c_add_numbered_adapter(i2c_adapter* a) {
    if (a->nr < 0) return i2c_add_adapter(a);
    if (fault_should_fail("i2c_add_adapter")) return -ENOMEM;
    return register_adapter(a, false);
}

int i2c_del_adapter(i2c_adapter* a) {
    Core& c = C();
    std::vector<i2c_client*> clients;
    {
        std::lock_guard<registry_lock> g(core_lock());
        auto it = c.adapters.find(a->nr);
        if (it == c.adapters.end() || it->second != a) return -EINVAL;
        clients = c.clients;
    }
    for (i2c_client* cl : clients)
        if (cl->adapter == a) i2c_unregister_device(cl);
    {
        std::lock_guard<registry_lock> g(core_lock());
        c.adapters.erase(a->nr);
    }
    sysfs_del_dir("i2c-" + std::to_string(a->nr));
    a->registered = false;
    return 0;
}

i2c_adapter* i2c_get_adapter(int nr) {
    Core& c = C();
    std::lock_guard<registry_lock> g(core_lock());
    auto it = c.adapters.find(nr);
    return it == c.adapters.end() ? nullptr : it->second;
}
void i2c_put_adapter(i2c_adapter*) {}

i2c_client* i2c_new_device(i2c_adapter* a, const i2c_board_info* info) {
    if (fault_should_fail("i2c_new_device")) return nullptr;
    Core& c = C();
    std::unique_lock<registry_lock> g(core_lock());
    if (addr_busy(a, info->addr)) {
        printk(KERN_ERR "i2c-core: Failed to register i2c client %s at 0x%02x (%d)\n", info->type, info->addr,
               -EBUSY);
        return nullptr;
    }
    auto* cl = new i2c_client;
    cl->adapter = a;
    cl->addr = info->addr;
    cl->flags = info->flags;
    cl->irq = info->irq;
    cl->dev.platform_data = info->platform_data;
    cl->dev.parent = &a->dev;
    snprintf(cl->name, sizeof(cl->name), "%s", info->type);
    char devname[24];
    snprintf(devname, sizeof(devname), "%d-%04x", a->nr, info->addr);
    cl->dev.init_name = devname;
    if (sysfs_add_dir(devname, cl->name)) {
        delete cl;
        return nullptr;
    }
    c.clients.push_back(cl);
    std::vector<i2c_driver*> drivers = c.drivers;
    g.unlock();
    for (i2c_driver* d : drivers) try_bind(cl, d);
    return cl;
}

// The client leaves the list first, so no driver binds it meanwhile.
void i2c_unregister_device(i2c_client* cl) {
    if (!cl) return;
    Core& c = C();
    {
        std::lock_guard<registry_lock> g(core_lock());
        auto it = std::find(c.clients.begin(), c.clients.end(), cl);
        if (it == c.clients.end()) return;
        c.clients.erase(it);
    }
    unbind(cl);
    sysfs_del_dir(cl->dev.init_name);
    delete cl;
}

int i2c_add_driver(i2c_driver* drv) {
    if (fault_should_fail("i2c_register_driver")) return -ENOMEM;
    Core& c = C();
    std::vector<i2c_client*> clients;
    std::map<int, i2c_adapter*> adapters;
    {
        std::lock_guard<registry_lock> g(core_lock());
        c.drivers.push_back(drv);
        drv->registered = true;
        clients = c.clients;
        adapters = c.adapters;
    }
    // One walk over the clients and the adapters, as the kernel's under its
    // core lock: what the driver finds is numbered in this order, and the
    // buses its probes add wait for the walk's end.
    std::lock_guard<std::recursive_mutex> hold(binding_lock());
    for (i2c_client* cl : clients) try_bind(cl, drv);
    for (const auto& [nr, a] : adapters) detect_forced(drv, a);
    return 0;
}

// The driver leaves the list first, so no client binds it meanwhile; a
// probe already running is waited for by its client's bind lock.
void i2c_del_driver(i2c_driver* drv) {
    Core& c = C();
    std::vector<i2c_client*> clients;
    {
        std::lock_guard<registry_lock> g(core_lock());
        c.drivers.erase(std::remove(c.drivers.begin(), c.drivers.end(), drv), c.drivers.end());
        drv->registered = false;
        clients = c.clients;
    }
    // A driver's remove may take down other clients (a mux's buses): only
    // those still there are looked at.
    std::lock_guard<std::recursive_mutex> hold(binding_lock());
    for (i2c_client* cl : clients) {
        bool there;
        {
            std::lock_guard<registry_lock> g(core_lock());
            there = std::find(c.clients.begin(), c.clients.end(), cl) != c.clients.end();
        }
        if (there) unbind(cl, drv);
    }
}

i2c_client* i2c_find_client(const std::string& name) {
    Core& c = C();
    std::lock_guard<registry_lock> g(core_lock());
    for (i2c_client* cl : c.clients)
        if (cl->dev.init_name == name) return cl;
    return nullptr;
}

u32 i2c_get_functionality(i2c_adapter* a) {
    return a && a->algo && a->algo->functionality ? a->algo->functionality(a) : 0;
}

// ---- Transfers ---------------------------------------------------------------------------
int i2c_transfer(i2c_adapter* a, i2c_msg* msgs, int num) {
    if (!a->algo || !a->algo->master_xfer) return -EOPNOTSUPP;
    MutexLock hold(a->bus_lock);
    int rc = 0;
    for (int tries = 0; tries <= a->retries; tries++) {
        rc = a->algo->master_xfer(a, msgs, num);
        if (rc != -EAGAIN) break;
    }
    return rc;
}

int i2c_master_send(i2c_client* c, const char* buf, int count) {
    i2c_msg m = {c->addr, 0, u16(count), reinterpret_cast<u8*>(const_cast<char*>(buf))};
    int rc = i2c_transfer(c->adapter, &m, 1);
    return rc == 1 ? count : rc;
}

int i2c_master_recv(i2c_client* c, char* buf, int count) {
    i2c_msg m = {c->addr, I2C_M_RD, u16(count), reinterpret_cast<u8*>(buf)};
    int rc = i2c_transfer(c->adapter, &m, 1);
    return rc == 1 ? count : rc;
}

namespace {
// SMBus commands as raw messages: a write of the command (and data), then
// for reads a second message after a repeated START.
s32 smbus_emulated(i2c_adapter* a, u16 addr, unsigned short flags, char rw, u8 cmd, int size, i2c_smbus_data* data) {
    u8 out[I2C_SMBUS_BLOCK_MAX + 2] = {cmd};
    u8 in[I2C_SMBUS_BLOCK_MAX + 2] = {};
    i2c_msg msgs[2] = {{addr, u16(flags & ~I2C_M_RD), 1, out}, {addr, u16((flags & ~I2C_M_RD) | I2C_M_RD), 0, in}};
    int num = rw == I2C_SMBUS_READ ? 2 : 1;
    switch (size) {
    case I2C_SMBUS_BYTE:
        if (rw == I2C_SMBUS_READ) {
            msgs[0] = msgs[1];
            msgs[0].len = 1;
            num = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (rw == I2C_SMBUS_READ) msgs[1].len = 1;
        else { msgs[0].len = 2; out[1] = data->byte; }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (rw == I2C_SMBUS_READ) msgs[1].len = 2;
        else { msgs[0].len = 3; out[1] = u8(data->word); out[2] = u8(data->word >> 8); }
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
        if (rw == I2C_SMBUS_READ) msgs[1].len = data->block[0];
        else { msgs[0].len = u16(data->block[0] + 1); memcpy(out + 1, data->block + 1, data->block[0]); }
        break;
    default: return -EOPNOTSUPP;
    }
    int rc = i2c_transfer(a, msgs, num);
    if (rc < 0) return rc;
    if (rc != num) return -EIO;
    if (rw != I2C_SMBUS_READ) return 0;
    switch (size) {
    case I2C_SMBUS_BYTE: data->byte = in[0]; break;
    case I2C_SMBUS_BYTE_DATA: data->byte = in[0]; break;
    case I2C_SMBUS_WORD_DATA: data->word = u16(in[0] | in[1] << 8); break;
    case I2C_SMBUS_I2C_BLOCK_DATA: memcpy(data->block + 1, in, data->block[0]); break;
    default: break;
    }
    return 0;
}
}  // namespace

s32 i2c_smbus_xfer(i2c_adapter* a, u16 addr, unsigned short flags, char rw, u8 cmd, int size, i2c_smbus_data* data) {
    if (a->algo && a->algo->smbus_xfer) {
        MutexLock hold(a->bus_lock);
        s32 rc = 0;
        for (int tries = 0; tries <= a->retries; tries++) {
            rc = a->algo->smbus_xfer(a, addr, flags, rw, cmd, size, data);
            if (rc != -EAGAIN) break;
        }
        return rc;
    }
    return smbus_emulated(a, addr, flags, rw, cmd, size, data);
}

s32 i2c_smbus_read_byte(i2c_client* c) {
    i2c_smbus_data d{};
    s32 rc = i2c_smbus_xfer(c->adapter, c->addr, c->flags, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d);
    return rc < 0 ? rc : d.byte;
}
s32 i2c_smbus_write_byte(i2c_client* c, u8 value) {
    return i2c_smbus_xfer(c->adapter, c->addr, c->flags, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, nullptr);
}
s32 i2c_smbus_read_byte_data(i2c_client* c, u8 cmd) {
    i2c_smbus_data d{};
    s32 rc = i2c_smbus_xfer(c->adapter, c->addr, c->flags, I2C_SMBUS_READ, cmd, I2C_SMBUS_BYTE_DATA, &d);
    return rc < 0 ? rc : d.byte;
}
s32 i2c_smbus_write_byte_data(i2c_client* c, u8 cmd, u8 value) {
    i2c_smbus_data d{};
    d.byte = value;
    return i2c_smbus_xfer(c->adapter, c->addr, c->flags, I2C_SMBUS_WRITE, cmd, I2C_SMBUS_BYTE_DATA, &d);
}
s32 i2c_smbus_read_i2c_block_data(i2c_client* c, u8 cmd, u8 length, u8* values) {
    i2c_smbus_data d{};
    d.block[0] = std::min<u8>(length, I2C_SMBUS_BLOCK_MAX);
    s32 rc = i2c_smbus_xfer(c->adapter, c->addr, c->flags, I2C_SMBUS_READ, cmd, I2C_SMBUS_I2C_BLOCK_DATA, &d);
    if (rc < 0) return rc;
    memcpy(values, d.block + 1, d.block[0]);
    return d.block[0];
}
s32 i2c_smbus_write_i2c_block_data(i2c_client* c, u8 cmd, u8 length, const u8* values) {
    i2c_smbus_data d{};
    d.block[0] = std::min<u8>(length, I2C_SMBUS_BLOCK_MAX);
    memcpy(d.block + 1, values, d.block[0]);
    return i2c_smbus_xfer(c->adapter, c->addr, c->flags, I2C_SMBUS_WRITE, cmd, I2C_SMBUS_I2C_BLOCK_DATA, &d);
}

static void i2c_core_reset() {
    Core& c = C();
    std::lock_guard<registry_lock> g(core_lock());
    for (i2c_client* cl : c.clients) delete cl;
    for (auto& [nr, a] : c.adapters) a->registered = false;
    for (i2c_driver* d : c.drivers) d->registered = false;
    c = {};
}
kernel_reset_hook(i2c_core_reset);
