// The PHY layer: MDIO buses, the scan and driver binding, register access,
// interrupt set-up and the generic driver.
#include <algorithm>
#include <cinttypes>
#include <map>
#include <mutex>
#include <vector>

#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/init.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/phy.h"
#include "kern/printk.h"

phy_driver genphy_driver = {
    .phy_id = 0xffffffff,
    .name = "Generic PHY",
    .phy_id_mask = 0xffffffff,
    .features = PHY_BASIC_FEATURES,
};

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct phy_state_tbl {
    std::vector<phy_driver*> drivers;
    std::vector<mii_bus*> buses;          // allocated, not yet freed
    std::map<const net_device*, bool> carrier;
};
phy_state_tbl& S() {
    static auto* s = new phy_state_tbl;
    return *s;
}
std::mutex& phy_lock() {
    static auto* m = new std::mutex;
    return *m;
}

// An ID of all ones in its 29 significant bits means nobody answered.
constexpr u32 no_phy_id = 0x1fffffff;

phy_driver* match_driver(u32 id) {
    std::lock_guard<std::mutex> g(phy_lock());
    for (phy_driver* d : S().drivers)
        if ((id & d->phy_id_mask) == (d->phy_id & d->phy_id_mask)) return d;
    return &genphy_driver;
}

void phy_reset_all() {
    phy_state_tbl& s = S();
    std::vector<mii_bus*> buses;
    {
        std::lock_guard<std::mutex> g(phy_lock());
        buses = s.buses;
        s = {};
    }
    for (mii_bus* b : buses) {
        if (b->registered) mdiobus_unregister(b);
        mdiobus_free(b);
    }
}

void phy_inventory(Inventory& inv) {
    std::lock_guard<std::mutex> g(phy_lock());
    for (mii_bus* b : S().buses) {
        inv.insert("phy: mii bus " + b->id);
        for (phy_device* p : b->phy_map)
            if (p) inv.insert("phy: device " + b->id + ":" + std::to_string(p->addr));
    }
}

struct phy_registrar {
    phy_registrar() { inventory_register_source("phy", phy_inventory); }
} phy_registrar_;

}  // namespace

kernel_reset_hook(phy_reset_all);

mii_bus* mdiobus_alloc() {
    if (fault_should_fail("mdiobus_alloc")) return nullptr;
    auto* bus = new mii_bus;
    std::fill(std::begin(bus->irq), std::end(bus->irq), PHY_POLL);
    std::lock_guard<std::mutex> g(phy_lock());
    S().buses.push_back(bus);
    return bus;
}

void mdiobus_free(mii_bus* bus) {
    if (!bus) return;
    {
        std::lock_guard<std::mutex> g(phy_lock());
        auto& v = S().buses;
        v.erase(std::remove(v.begin(), v.end(), bus), v.end());
    }
    delete bus;
}

int mdiobus_read(mii_bus* bus, int addr, u16 regnum) {
    MutexLock hold(bus->mdio_lock);
    return bus->read ? bus->read(bus, addr, regnum) : -EIO;
}

int mdiobus_write(mii_bus* bus, int addr, u16 regnum, u16 val) {
    MutexLock hold(bus->mdio_lock);
    return bus->write ? bus->write(bus, addr, regnum, val) : -EIO;
}

int phy_read(phy_device* phydev, u16 regnum) { return mdiobus_read(phydev->bus, phydev->addr, regnum); }
int phy_write(phy_device* phydev, u16 regnum, u16 val) {
    return mdiobus_write(phydev->bus, phydev->addr, regnum, val);
}

int mdiobus_register(mii_bus* bus) {
    if (!bus || !bus->read || !bus->write) return -EINVAL;
    if (fault_should_fail("mdiobus_register")) return -ENOMEM;
    bus->registered = true;
    for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
        if (bus->phy_mask & (1u << addr)) continue;
        int hi = mdiobus_read(bus, addr, MII_PHYSID1);
        int lo = mdiobus_read(bus, addr, MII_PHYSID2);
        if (hi < 0 || lo < 0) continue;
        u32 id = u32(hi & 0xffff) << 16 | u32(lo & 0xffff);
        if ((id & no_phy_id) == no_phy_id) continue;
        auto* phydev = new phy_device;
        phydev->bus = bus;
        phydev->addr = addr;
        phydev->phy_id = id;
        phydev->irq = bus->irq[addr];
        phydev->drv = match_driver(id);
        bus->phy_map[addr] = phydev;
        int err = phy_probe(phydev);
        if (err) printk(KERN_ERR "phy %s:%02x: probe failed (%d)\n", bus->id.c_str(), addr, err);
    }
    return 0;
}

void mdiobus_unregister(mii_bus* bus) {
    if (!bus) return;
    for (phy_device*& p : bus->phy_map) {
        if (!p) continue;
        if (p->drv && p->drv->remove) p->drv->remove(p);
        delete p;
        p = nullptr;
    }
    bus->registered = false;
}

int phy_driver_register(phy_driver* drv) {
    // The driver core's registration underneath can fail.
    if (fault_should_fail("driver_register")) return -ENOMEM;
    std::lock_guard<std::mutex> g(phy_lock());
    auto& v = S().drivers;
    if (std::find(v.begin(), v.end(), drv) != v.end()) return -EEXIST;
    v.push_back(drv);
    return 0;
}

void phy_driver_unregister(phy_driver* drv) {
    std::lock_guard<std::mutex> g(phy_lock());
    auto& v = S().drivers;
    v.erase(std::remove(v.begin(), v.end(), drv), v.end());
}

void phy_attach_direct(phy_device* phydev, net_device* dev) { phydev->attached_dev = dev; }

bool phy_interrupt_is_valid(const phy_device* phydev) {
    return phydev->irq != PHY_POLL && phydev->irq != PHY_IGNORE_INTERRUPT;
}

int phy_config_interrupt(phy_device* phydev, u32 interrupts) {
    phydev->interrupts = interrupts;
    return (phydev->drv && phydev->drv->config_intr) ? phydev->drv->config_intr(phydev) : 0;
}

int phy_clear_interrupt(phy_device* phydev) {
    return (phydev->drv && phydev->drv->ack_interrupt) ? phydev->drv->ack_interrupt(phydev) : 0;
}

int phy_enable_interrupts(phy_device* phydev) {
    int err = phy_clear_interrupt(phydev);
    if (err < 0) return err;
    return phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
}

int phy_disable_interrupts(phy_device* phydev) {
    int err = phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
    if (err < 0) return err;
    return phy_clear_interrupt(phydev);
}

__attribute__((weak)) void netif_carrier_on(net_device* dev) {
    std::lock_guard<std::mutex> g(phy_lock());
    S().carrier[dev] = true;
}

__attribute__((weak)) void netif_carrier_off(net_device* dev) {
    if (!dev) return;
    std::lock_guard<std::mutex> g(phy_lock());
    S().carrier[dev] = false;
}

__attribute__((weak)) int netif_carrier_ok(const net_device* dev) {
    std::lock_guard<std::mutex> g(phy_lock());
    auto it = S().carrier.find(dev);
    return it != S().carrier.end() && it->second;
}
