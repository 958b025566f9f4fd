// An MDIO bus with its PHYs.
#include "hw/mdio_phy.h"

#include "kern/phy.h"

MdioBusModel::MdioBusModel(std::string name) : HwModel(std::move(name)) {}
MdioBusModel::~MdioBusModel() = default;

// Registers not set here start at 0, and adding a PHY at a used address replaces it. The ID is
// split high half first: 0x12345678 gives 0x1234 and 0x5678.
void MdioBusModel::add_phy(int addr, u32 phy_id) {
    std::array<u16, 32> r{};
    r[mdio_reg::bmcr] = mdio_reg::bmcr_reset_value;
    r[mdio_reg::bmsr] = mdio_reg::bmsr_reset_value;
    r[mdio_reg::physid1] = u16(phy_id >> 16);
    r[mdio_reg::physid2] = u16(phy_id);
    phys_[addr & 31] = r;
}

bool MdioBusModel::has_phy(int addr) const { return phys_.count(addr) != 0; }

u16 MdioBusModel::reg(int addr, int regnum) const {
    auto it = phys_.find(addr);
    // An absent PHY reads as all ones, like an undriven MDIO line.
    return it == phys_.end() ? 0xFFFF : it->second[regnum & 31];
}

void MdioBusModel::set_reg(int addr, int regnum, u16 v) {
    auto it = phys_.find(addr);
    if (it != phys_.end()) it->second[regnum & 31] = v;
}

int MdioBusModel::mdio_read(int addr, int regnum) {
    u16 v = reg(addr, regnum);
    // The logged offset matches the one handle_get() takes: address 1, register 2 is 0x22.
    record('R', u64(addr & 31) << 5 | (regnum & 31), 2, v);
    // Interrupt status clears on a bus read, after its value was taken. Reads through reg() or
    // handle_get() leave it set.
    if (regnum == mdio_reg::int_status) set_reg(addr, regnum, 0);
    return v;
}

void MdioBusModel::mdio_write(int addr, int regnum, u16 v) {
    record('W', u64(addr & 31) << 5 | (regnum & 31), 2, v);
    // The ID registers are read-only.
    if (regnum != mdio_reg::physid1 && regnum != mdio_reg::physid2) set_reg(addr, regnum, v);
}

namespace {
int model_read(mii_bus* bus, int addr, int regnum) {
    return static_cast<MdioBusModel*>(bus->priv)->mdio_read(addr, regnum);
}
int model_write(mii_bus* bus, int addr, int regnum, u16 val) {
    static_cast<MdioBusModel*>(bus->priv)->mdio_write(addr, regnum, val);
    return 0;
}
}  // namespace

mii_bus* MdioBusModel::attach(const std::string& id) {
    mii_bus* bus = mdiobus_alloc();
    if (!bus) return nullptr;
    bus->name = name();
    bus->id = id;
    // The callbacks get back to the model through this raw pointer, so the model must outlive the
    // bus.
    bus->priv = this;
    bus->read = model_read;
    bus->write = model_write;
    return bus;
}

bool MdioBusModel::handle_set(u64 off, u64 value) {
    int addr = int(off >> 5), regnum = int(off & 31);
    // 32 addresses of 32 registers make 1024 offsets. Unlike mdio_write(), this can also change
    // the ID registers.
    if (off >= 1024 || !has_phy(addr)) return false;
    set_reg(addr, regnum, u16(value));
    return true;
}

bool MdioBusModel::handle_get(u64 off, u64* value) {
    if (off >= 1024) return false;
    *value = reg(int(off >> 5), int(off & 31));
    return true;
}

unsigned MdioBusModel::handle_width(u64) const { return 16; }

std::vector<std::string> MdioBusModel::handle_help() const {
    return {name() + ": MII registers at address << 5 | register (16-bit)"};
}
