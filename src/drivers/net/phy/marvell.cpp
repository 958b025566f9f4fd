// Marvell PHYs.  The PHY's interrupt output reaches the CPU through the
// board CPLD, which masks it with a bit of its own.
#include "board/cpld_regs.h"
#include "board/marvell_phy.h"
#include "board/pyxl3.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/phy.h"
#include "kern/sync.h"

namespace {

// Interrupt enable and status registers of the PHY.
constexpr u16 marvell_ienable = 0x12;
constexpr u16 marvell_ienable_init = 0x6400;   // link, speed and duplex changes
constexpr u16 marvell_ienable_clear = 0x0000;
constexpr u16 marvell_istatus = 0x13;

// The CPLD's local interrupt mask: 1 in its PHY bit masks the interrupt.
constexpr u32 cpld_phy_int_reg = cpld_reg::rp_locint_mask;
constexpr u32 cpld_phy_int_mask = cpld_reg::phy_int_mask;

int marvell_ack_interrupt(phy_device* phydev) {
    int err = phy_read(phydev, marvell_istatus);
    return err < 0 ? err : 0;
}

phy_driver marvell_driver = {
    .phy_id = 0x01410c00,
    .name = "Marvell PHY",
    .phy_id_mask = 0xfffffc00,
    .features = PHY_GBIT_FEATURES,
    .flags = PHY_HAS_INTERRUPT,
    .ack_interrupt = marvell_ack_interrupt,
    .config_intr = marvell_config_intr,
};

int marvell_init() { return phy_driver_register(&marvell_driver); }

}  // namespace

device_initcall(marvell_init);

phy_driver* marvell_phy_driver() { return &marvell_driver; }

int marvell_config_intr(phy_device* phydev) {
    bool enable = phydev->interrupts == PHY_INTERRUPT_ENABLED;
    int err = phy_write(phydev, marvell_ienable, enable ? marvell_ienable_init : marvell_ienable_clear);

    // Until boardctl maps the CPLD this lands in the RAM placeholder.
    u32 __iomem* reg = tolva_cpldp + cpld_phy_int_reg / 4;
    SpinLockIrqSave hold(cpld_lock);
    u32 v = in_be32(reg);
    out_be32(reg, enable ? (v & ~cpld_phy_int_mask) : (v | cpld_phy_int_mask));
    return err;
}
