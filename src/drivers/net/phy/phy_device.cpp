// Binding a PHY to its driver.  Only the PHY at MDIO address 1 may run at
// 10 or 100 Mb/s on this card; every other one is held to gigabit.
#include "kern/errno.h"
#include "kern/phy.h"
#include "kern/printk.h"
#include "kern/sync.h"

namespace {
constexpr int zenq_any_speed_addr = 1;
constexpr u32 zenq_slow_modes = SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half |
                                SUPPORTED_100baseT_Full;
}  // namespace

int phy_probe(phy_device* phydev) {
    phy_driver* drv = phydev->drv;
    if (!drv) return -ENODEV;
    // A driver without interrupt support polls its PHY.
    if (!(drv->flags & PHY_HAS_INTERRUPT)) phydev->irq = PHY_POLL;

    MutexLock hold(phydev->lock);
    phydev->supported = drv->features;
    phydev->advertising = drv->features;
    if (phydev->addr != zenq_any_speed_addr) {
        phydev->supported &= ~zenq_slow_modes;
        phydev->advertising &= ~zenq_slow_modes;
    }
    printk(KERN_INFO "ZENQ: phy %d feat %08x supported %08x advert %08x\n", phydev->addr, drv->features,
           phydev->supported, phydev->advertising);
    phydev->state = PHY_READY;
    return drv->probe ? drv->probe(phydev) : 0;
}
