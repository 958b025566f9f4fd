// The board's Marvell PHY driver.
#pragma once
struct phy_device;
struct phy_driver;

// Writes the PHY's interrupt enable register (0x6400 or 0) and, under
// cpld_lock, clears (enabled) or sets (disabled) the PHY interrupt mask in
// CPLD register 0x28.  Returns the result of the PHY write.
int marvell_config_intr(phy_device* phydev);
phy_driver* marvell_phy_driver();
