// An MDIO bus with PHYs on it: 16-bit MII registers per address, one
// ordered access log for the bus (offset = address << 5 | register).
// Addresses without a PHY read 0xFFFF.  The interrupt status register
// (0x13) clears when read.  attach() gives the kernel an mii_bus whose
// read and write go to this bus, as the SoC's MDIO controller would.
#pragma once
#include <array>
#include <map>
#include "hw/model.h"

struct mii_bus;

namespace mdio_reg {
constexpr int bmcr = 0x00;
constexpr int bmsr = 0x01;
constexpr int physid1 = 0x02;
constexpr int physid2 = 0x03;
constexpr int int_enable = 0x12;
constexpr int int_status = 0x13;
constexpr u16 bmcr_pdown = 0x0800;
constexpr u16 bmcr_reset_value = 0x1140;   // autonegotiation on, full duplex, 1000 Mb/s
constexpr u16 bmsr_reset_value = 0x7949;
}  // namespace mdio_reg

class MdioBusModel : public HwModel {
public:
    explicit MdioBusModel(std::string name = "mdio");
    ~MdioBusModel() override;

    void add_phy(int addr, u32 phy_id);
    bool has_phy(int addr) const;
    u16 reg(int addr, int regnum) const;
    void set_reg(int addr, int regnum, u16 v);
    bool powered_down(int addr) const { return reg(addr, mdio_reg::bmcr) & mdio_reg::bmcr_pdown; }
    // Bus accesses (logged).
    int mdio_read(int addr, int regnum);
    void mdio_write(int addr, int regnum, u16 v);

    // A kernel bus (from mdiobus_alloc, not registered) that reaches this model.
    mii_bus* attach(const std::string& id);

    // Test handle: offset = address << 5 | register.
    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    std::vector<std::string> handle_help() const override;
    unsigned handle_width(u64 off) const override;

private:
    std::map<int, std::array<u16, 32>> phys_;
};
