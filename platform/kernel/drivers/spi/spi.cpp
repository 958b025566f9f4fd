// The SPI core: controllers, the board's device declarations, drivers
// bound by modalias, and synchronous messages.
#include "kern/spi.h"
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/sync.h"

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct SpiState {
    // Kept after use, so that a controller registered later still gets the devices declared for
    // its bus.
    std::vector<spi_board_info> board_info;
    // Masters and drivers belong to their callers; the lists only point to them. The spi_device
    // records, in contrast, are allocated here.
    std::vector<spi_master*> masters;
    std::vector<spi_driver*> drivers;
};
SpiState& S() {
    static SpiState s;
    return s;
}
// The buses' wires: the host attaches them, and they stay across a reset.
std::map<int, SpiWire*>& wires() {
    static std::map<int, SpiWire*> w;
    return w;
}
// Guards the lists only: it is never held while a driver's probe or
// remove runs, nor across a message, so a driver may wait in its remove
// for a user who is in the middle of a transfer.
registry_lock& spi_lock() {
    static registry_lock m("spi_lock");
    return m;
}

// Finds the spi_driver whose embedded driver this is, by address. The lock is released on return,
// so the probe and remove wrappers below call the driver without it.
spi_driver* driver_of(device_driver* drv) {
    std::lock_guard<registry_lock> g(spi_lock());
    for (spi_driver* d : S().drivers)
        if (&d->driver == drv) return d;
    return nullptr;
}

// The table ends at an entry with a null name. A null table simply matches nothing.
const spi_device_id* match_id(const spi_device_id* id, const spi_device* s) {
    for (; id && id->name; id++)
        if (s->modalias == id->name) return id;
    return nullptr;
}

int spi_match(device* dev, device_driver* drv) {
    spi_device* s = to_spi_device(dev);
    spi_driver* sd = driver_of(drv);
    if (!s || !sd) return 0;
    // A driver with an id table is matched by the table alone; its name counts only when there is
    // no table.
    if (sd->id_table) return match_id(sd->id_table, s) != nullptr;
    return drv->name && s->modalias == drv->name;
}

int spi_drv_probe(device* dev) {
    spi_driver* sd = driver_of(dev->driver);
    // A driver without a probe binds successfully, just as one without a remove unbinds
    // successfully.
    return sd && sd->probe ? sd->probe(to_spi_device(dev)) : 0;
}

int spi_drv_remove(device* dev) {
    spi_driver* sd = driver_of(dev->driver);
    return sd && sd->remove ? sd->remove(to_spi_device(dev)) : 0;
}

// Runs when the last reference is dropped. Once a device is initialised, normal paths therefore
// let go of it with put_device or device_unregister and do not delete it.
void spidev_release(device* dev) { delete to_spi_device(dev); }

void spi_inventory(Inventory& inv) {
    std::lock_guard<registry_lock> g(spi_lock());
    for (spi_master* m : S().masters) {
        inv.insert("spi: master " + std::to_string(m->bus_num));
        for (spi_device* d : m->devices) inv.insert("spi: device " + std::string(dev_name(&d->dev)));
    }
    for (spi_driver* d : S().drivers) inv.insert(std::string("spi: driver ") + (d->driver.name ? d->driver.name : "?"));
}

void spi_reset() {
    std::lock_guard<registry_lock> g(spi_lock());
    // The device model forgets its devices at reset; the records made
    // here are ours to free.
    for (spi_master* m : S().masters) {
        for (spi_device* d : m->devices) delete d;
        // The master objects are not freed here, so they must not keep pointers to the deleted
        // devices.
        m->devices.clear();
        m->registered = false;
    }
    S() = {};
}

// The constructor of this static object registers the inventory source during static
// initialisation, before any init call.
struct SpiBoot {
    SpiBoot() { inventory_register_source("spi", spi_inventory); }
} spi_boot;
}  // namespace
kernel_reset_hook(spi_reset);

// The device model reaches the functions above through this table. Its address also marks a device
// as an SPI one, which to_spi_device relies on.
bus_type spi_bus_type = {"spi", spi_match, spi_drv_probe, spi_drv_remove};

spi_device* to_spi_device(device* d) {
    // The test must come first: stepping back by the member's offset is valid only for a device
    // embedded in an spi_device.
    if (!d || d->bus != &spi_bus_type) return nullptr;
    return reinterpret_cast<spi_device*>(reinterpret_cast<char*>(d) - offsetof(spi_device, dev));
}

spi_device* spi_dev_get(spi_device* s) {
    if (s) get_device(&s->dev);
    return s;
}

void spi_dev_put(spi_device* s) {
    if (s) put_device(&s->dev);
}

// ---- Devices ---------------------------------------------------------------------------------
spi_device* spi_new_device(spi_master* master, const spi_board_info* info) {
    if (fault_should_fail("spi_new_device")) return nullptr;
    // A unique_lock, because it has to be released before device_add: matching and probing take
    // the same lock through driver_of.
    std::unique_lock<registry_lock> g(spi_lock());
    // Chip selects run from 0 to num_chipselect - 1, so with four of them, 4 is refused.
    if (!master || info->chip_select >= master->num_chipselect) {
        printk(KERN_ERR "spi%d: cs%d >= max %d\n", master ? master->bus_num : -1, info->chip_select,
               master ? master->num_chipselect : 0);
        return nullptr;
    }
    for (spi_device* d : master->devices) {
        if (d->chip_select == info->chip_select) {
            printk(KERN_ERR "spi%d.%u: chipselect %u already in use\n", master->bus_num, info->chip_select,
                   info->chip_select);
            return nullptr;
        }
    }
    auto* s = new spi_device;
    s->master = master;
    s->modalias = info->modalias;
    s->max_speed_hz = info->max_speed_hz;
    s->chip_select = u8(info->chip_select);
    s->mode = info->mode;
    s->irq = info->irq;
    s->dev.parent = &master->dev;
    s->dev.bus = &spi_bus_type;
    s->dev.release = spidev_release;
    dev_set_name(&s->dev, "spi%d.%u", master->bus_num, info->chip_select);
    // Listed while the lock is still held, so a second call for the same chip select finds it in
    // use even before this device is added.
    master->devices.push_back(s);
    g.unlock();
    // Binding runs the matching driver's probe.
    device_initialize(&s->dev);
    if (int rc = device_add(&s->dev)) {
        printk(KERN_ERR "spi%d: can't add %s, status %d\n", master->bus_num, dev_name(&s->dev), rc);
        g.lock();
        auto& v = master->devices;
        // Takes the failed device off the list, which frees its chip select for another try.
        v.erase(std::remove(v.begin(), v.end(), s), v.end());
        g.unlock();
        put_device(&s->dev);   // the release frees it
        return nullptr;
    }
    return s;
}

void spi_unregister_device(spi_device* s) {
    if (!s) return;
    {
        // Unlisting comes first and under the lock; the unregistering follows without it, since
        // the driver's remove may run there. The caller must not use the device afterwards unless
        // it holds its own reference.
        std::lock_guard<registry_lock> g(spi_lock());
        auto& v = s->master->devices;
        v.erase(std::remove(v.begin(), v.end(), s), v.end());
    }
    device_unregister(&s->dev);
}

int spi_register_board_info(const spi_board_info* info, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        {
            std::lock_guard<registry_lock> g(spi_lock());
            // Recorded for controllers still to come; if the bus already exists, the device is
            // also created at once. Declarations and controllers can thus arrive in either order.
            // A device that cannot be created does not change the result.
            S().board_info.push_back(info[i]);
        }
        if (spi_master* m = spi_busnum_to_master(info[i].bus_num)) spi_new_device(m, &info[i]);
    }
    return 0;
}

// ---- Drivers -----------------------------------------------------------------------------------
int spi_register_driver(spi_driver* drv) {
    if (fault_should_fail("spi_register_driver")) return -ENOMEM;
    drv->driver.bus = &spi_bus_type;
    {
        std::lock_guard<registry_lock> g(spi_lock());
        // Must be listed before driver_register: the matching it triggers looks the driver up here
        // and would otherwise find nothing.
        S().drivers.push_back(drv);
    }
    int rc = driver_register(&drv->driver);   // probes the matching devices
    if (rc) {
        // A driver that failed to register is taken off again, so no pointer to it stays behind.
        std::lock_guard<registry_lock> g(spi_lock());
        auto& v = S().drivers;
        v.erase(std::remove(v.begin(), v.end(), drv), v.end());
    }
    return rc;
}

// The driver stays on the list until its removes have run: they find it
// there through the bus.
void spi_unregister_driver(spi_driver* drv) {
    {
        std::lock_guard<registry_lock> g(spi_lock());
        auto& v = S().drivers;
        // A driver that is not listed is ignored, which makes a second unregister harmless.
        if (std::find(v.begin(), v.end(), drv) == v.end()) return;
    }
    driver_unregister(&drv->driver);
    std::lock_guard<registry_lock> g(spi_lock());
    auto& v = S().drivers;
    v.erase(std::remove(v.begin(), v.end(), drv), v.end());
}

// Repeats the table search to find the entry that matched. The result is null for an unbound
// device and for a driver matched by name, which has no table.
const spi_device_id* spi_get_device_id(const spi_device* s) {
    if (!s || !s->dev.driver) return nullptr;
    spi_driver* sd = driver_of(s->dev.driver);
    return sd ? match_id(sd->id_table, s) : nullptr;
}

// ---- Messages ------------------------------------------------------------------------------------
int spi_sync(spi_device* s, spi_message* m) {
    might_sleep();
    if (fault_should_fail("spi_sync")) return -EIO;
    // A device without a working controller gives -ESHUTDOWN, and the message is left untouched.
    if (!s || !s->master || !s->master->transfer_one) return -ESHUTDOWN;
    m->spi = s;
    // Clears the results of an earlier use, so a message can be sent again and a failed one does
    // not report an old length.
    m->status = 0;
    m->actual_length = 0;
    // The controller's function runs in the caller's context and its result is returned directly;
    // there is no queue in between.
    return s->master->transfer_one(s->master, m);
}

// Builds one message of up to two transfers, so the controller sees write and read as a unit. Both
// live on the stack, which works because spi_sync has finished with them when it returns. With
// n_rx at 0 the read is left out and rxbuf may be null.
int spi_write_then_read(spi_device* s, const void* txbuf, unsigned n_tx, void* rxbuf, unsigned n_rx) {
    spi_transfer t[2];
    spi_message m;
    t[0].tx_buf = txbuf;
    t[0].len = n_tx;
    spi_message_add_tail(&t[0], &m);
    if (n_rx) {
        t[1].rx_buf = rxbuf;
        t[1].len = n_rx;
        spi_message_add_tail(&t[1], &m);
    }
    return spi_sync(s, &m);
}

int spi_write(spi_device* s, const void* buf, size_t len) { return spi_write_then_read(s, buf, unsigned(len), nullptr, 0); }

// ---- Controllers ---------------------------------------------------------------------------------
int spi_register_master(spi_master* master) {
    if (fault_should_fail("spi_register_master")) return -ENOMEM;
    std::vector<spi_board_info> board;
    {
        std::lock_guard<registry_lock> g(spi_lock());
        if (spi_busnum_to_master(u16(master->bus_num))) return -EBUSY;
        dev_set_name(&master->dev, "spi%d", master->bus_num);
        if (int rc = device_register(&master->dev)) return rc;
        master->registered = true;
        S().masters.push_back(master);
        // A copy, so that the loop below can create devices, and run their probes, without the
        // lock.
        board = S().board_info;
    }
    // A declaration that fails is only logged by spi_new_device; the controller stays registered.
    for (const spi_board_info& bi : board)
        if (bi.bus_num == u16(master->bus_num)) spi_new_device(master, &bi);
    return 0;
}

void spi_unregister_master(spi_master* master) {
    {
        std::lock_guard<registry_lock> g(spi_lock());
        auto& v = S().masters;
        if (std::find(v.begin(), v.end(), master) == v.end()) return;
    }
    // Each round looks at the list afresh, because it can change while the lock is released for a
    // driver's remove. The loop ends because spi_unregister_device takes the device off this list.
    for (;;) {
        spi_device* d;
        {
            std::lock_guard<registry_lock> g(spi_lock());
            if (master->devices.empty()) break;
            d = master->devices.back();
        }
        spi_unregister_device(d);
    }
    {
        std::lock_guard<registry_lock> g(spi_lock());
        auto& v = S().masters;
        // Only now, with its devices gone, does the master leave the list; until then
        // spi_busnum_to_master still finds it.
        v.erase(std::remove(v.begin(), v.end(), master), v.end());
    }
    device_unregister(&master->dev);
    master->registered = false;
}

spi_master* spi_busnum_to_master(u16 bus_num) {
    std::lock_guard<registry_lock> g(spi_lock());
    for (spi_master* m : S().masters)
        if (u16(m->bus_num) == bus_num) return m;
    return nullptr;
}

// ---- Pins ------------------------------------------------------------------------------------------
void spi_wire_attach(int bus_num, SpiWire* wire) {
    std::lock_guard<registry_lock> g(spi_lock());
    // Attaching to a number already in use replaces its wire. The map does not own the wires.
    wires()[bus_num] = wire;
}

void spi_wire_detach(int bus_num) {
    std::lock_guard<registry_lock> g(spi_lock());
    wires().erase(bus_num);
}

// Null when nothing is attached. The caller uses the pointer after the lock is released, so a wire
// has to outlive any message in progress, even once detached.
SpiWire* spi_wire_of(int bus_num) {
    std::lock_guard<registry_lock> g(spi_lock());
    auto it = wires().find(bus_num);
    return it == wires().end() ? nullptr : it->second;
}
