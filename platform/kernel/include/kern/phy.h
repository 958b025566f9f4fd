// The Ethernet PHY layer: MDIO buses, PHY devices and their drivers,
// register access and interrupt set-up.  A bus that registers is scanned
// for PHYs (ID registers 2 and 3); each PHY found is bound to the first
// registered driver whose masked ID matches (else the generic driver) and
// probed with phy_probe.  phy_start, phy_stop and phy_probe are the board
// build's own (drivers/net/phy/).
#pragma once
#include <string>
#include "kern/sync.h"
#include "kern/types.h"

struct net_device;
struct phy_device;

// ---- MII registers ----------------------------------------------------------------------
constexpr u16 MII_BMCR = 0x00;
constexpr u16 MII_BMSR = 0x01;
constexpr u16 MII_PHYSID1 = 0x02;
constexpr u16 MII_PHYSID2 = 0x03;
constexpr u16 BMCR_PDOWN = 0x0800;     // power down
constexpr u16 BMCR_ANENABLE = 0x1000;

// ---- Feature masks (supported / advertised) ----------------------------------------------
constexpr u32 SUPPORTED_10baseT_Half = 1u << 0;
constexpr u32 SUPPORTED_10baseT_Full = 1u << 1;
constexpr u32 SUPPORTED_100baseT_Half = 1u << 2;
constexpr u32 SUPPORTED_100baseT_Full = 1u << 3;
constexpr u32 SUPPORTED_1000baseT_Half = 1u << 4;
constexpr u32 SUPPORTED_1000baseT_Full = 1u << 5;
constexpr u32 SUPPORTED_Autoneg = 1u << 6;
constexpr u32 SUPPORTED_TP = 1u << 7;
constexpr u32 SUPPORTED_MII = 1u << 9;
constexpr u32 PHY_BASIC_FEATURES = SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half |
                                   SUPPORTED_100baseT_Full | SUPPORTED_Autoneg | SUPPORTED_TP | SUPPORTED_MII;
constexpr u32 PHY_GBIT_FEATURES = PHY_BASIC_FEATURES | SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;

// ---- Devices and drivers ------------------------------------------------------------------
constexpr int PHY_MAX_ADDR = 32;
constexpr int PHY_POLL = -1;               // no interrupt line: polled
constexpr int PHY_IGNORE_INTERRUPT = -2;
constexpr u32 PHY_INTERRUPT_DISABLED = 0x0;
constexpr u32 PHY_INTERRUPT_ENABLED = 0x80000000;
constexpr u32 PHY_HAS_INTERRUPT = 0x00000001;   // driver flag

enum phy_state {
    PHY_DOWN = 0, PHY_STARTING, PHY_READY, PHY_PENDING, PHY_UP, PHY_AN, PHY_RUNNING,
    PHY_NOLINK, PHY_FORCING, PHY_CHANGELINK, PHY_HALTED, PHY_RESUMING,
};

struct phy_driver {
    u32 phy_id = 0;
    const char* name = "";
    u32 phy_id_mask = 0;
    u32 features = 0;
    u32 flags = 0;
    int (*probe)(phy_device* phydev) = nullptr;
    int (*config_init)(phy_device* phydev) = nullptr;
    int (*ack_interrupt)(phy_device* phydev) = nullptr;
    int (*config_intr)(phy_device* phydev) = nullptr;
    void (*remove)(phy_device* phydev) = nullptr;
};

struct mii_bus {
    std::string name;
    std::string id;
    void* priv = nullptr;
    int (*read)(mii_bus* bus, int addr, int regnum) = nullptr;          // value, or a negative errno
    int (*write)(mii_bus* bus, int addr, int regnum, u16 val) = nullptr;
    u32 phy_mask = 0;                 // addresses not scanned
    int irq[PHY_MAX_ADDR];            // interrupt per address, PHY_POLL by default
    phy_device* phy_map[PHY_MAX_ADDR] = {};
    struct mutex mdio_lock{"mdio_lock"};
    bool registered = false;
};

struct phy_device {
    phy_driver* drv = nullptr;
    mii_bus* bus = nullptr;
    int addr = 0;
    u32 phy_id = 0;
    phy_state state = PHY_DOWN;
    u32 supported = 0;
    u32 advertising = 0;
    int irq = PHY_POLL;
    u32 interrupts = PHY_INTERRUPT_DISABLED;
    net_device* attached_dev = nullptr;
    struct mutex lock{"phydev_lock"};
};

// Allocations are items of the inventory ("phy: ...").  mdiobus_alloc is
// fault-injectable as "mdiobus_alloc", mdiobus_register as "mdiobus_register".
mii_bus* mdiobus_alloc();
void mdiobus_free(mii_bus* bus);
int mdiobus_register(mii_bus* bus);      // scans and binds; 0 or a negative errno
void mdiobus_unregister(mii_bus* bus);   // removes its PHYs
// Register access under the bus's mdio_lock (might_sleep).
int mdiobus_read(mii_bus* bus, int addr, u16 regnum);
int mdiobus_write(mii_bus* bus, int addr, u16 regnum, u16 val);
int phy_read(phy_device* phydev, u16 regnum);
int phy_write(phy_device* phydev, u16 regnum, u16 val);

// Drivers are matched in registration order; -EEXIST for one already registered.
int phy_driver_register(phy_driver* drv);
void phy_driver_unregister(phy_driver* drv);
extern phy_driver genphy_driver;   // "Generic PHY", basic features

// Connects a PHY to a network device (no state change).
void phy_attach_direct(phy_device* phydev, net_device* dev);

// Interrupts: a PHY "has one" when its irq is neither PHY_POLL nor
// PHY_IGNORE_INTERRUPT.  config sets phydev->interrupts and calls the
// driver's config_intr; clear calls its ack_interrupt (0 without one).
bool phy_interrupt_is_valid(const phy_device* phydev);
int phy_config_interrupt(phy_device* phydev, u32 interrupts);
int phy_clear_interrupt(phy_device* phydev);
int phy_enable_interrupts(phy_device* phydev);    // clear, then enable
int phy_disable_interrupts(phy_device* phydev);   // disable, then clear

// ---- The board build's PHY layer changes -------------------------------------------------
void phy_start(phy_device* phydev);
void phy_stop(phy_device* phydev);
int phy_probe(phy_device* phydev);   // the bind calls it with phydev->drv set

// ---- Carrier of the attached network device ---------------------------------------------
// Kept here until a network core owns net_device: the state lives in a
// table keyed by the device (weak, so the network core's own replace them).
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
int netif_carrier_ok(const net_device* dev);
