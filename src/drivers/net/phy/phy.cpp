// PHY state changes: the card powers a PHY down while its interface is
// stopped and up again when it starts.
#include "kern/phy.h"
#include "kern/sync.h"

void phy_start(phy_device* phydev) {
    MutexLock hold(phydev->lock);
    switch (phydev->state) {
    case PHY_STARTING: phydev->state = PHY_PENDING; break;
    case PHY_READY: phydev->state = PHY_UP; break;
    case PHY_HALTED: phydev->state = PHY_RESUMING; break;
    default: break;
    }
    // Whatever the state, the PHY leaves power-down.
    int bmcr = phy_read(phydev, MII_BMCR);
    if (bmcr >= 0) phy_write(phydev, MII_BMCR, u16(bmcr & ~BMCR_PDOWN));
}

void phy_stop(phy_device* phydev) {
    MutexLock hold(phydev->lock);
    if (phydev->state == PHY_HALTED) return;
    int bmcr = phy_read(phydev, MII_BMCR);
    if (bmcr >= 0) phy_write(phydev, MII_BMCR, u16(bmcr | BMCR_PDOWN));
    if (phydev->attached_dev) netif_carrier_off(phydev->attached_dev);
    if (phy_interrupt_is_valid(phydev)) {
        phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
        phy_clear_interrupt(phydev);
    }
    phydev->state = PHY_HALTED;
}
