// The SoC's register space.
#include "hw/soc.h"
#include "hw/pcie.h"

// Routes an access to the sub-block covering the offset, then to PCIe registers looked up by
// absolute address, and otherwise to the plain register block. The PCIe path logs here under the
// full offset; the sub-block path adds no entry to this log.
u64 CcsrModel::mmio_read(u64 off, unsigned size) {
    u64 sub = 0;
    if (MmioRegion* r = block_at(off, &sub)) return r->mmio_read(sub, size);
    if (MmioRegion* r = pcie_regs_at(base() + off, &sub)) {
        u64 v = r->mmio_read(sub, size);
        record('R', off, size, v);
        return v;
    }
    return RegBlockModel::mmio_read(off, size);
}

void CcsrModel::mmio_write(u64 off, unsigned size, u64 val) {
    u64 sub = 0;
    if (MmioRegion* r = block_at(off, &sub)) return r->mmio_write(sub, size, val);
    if (MmioRegion* r = pcie_regs_at(base() + off, &sub)) {
        record('W', off, size, val);
        r->mmio_write(sub, size, val);
        return;
    }
    RegBlockModel::mmio_write(off, size, val);
}

std::vector<std::string> CcsrModel::handle_help() const {
    return {"ccsr registers: 32-bit big-endian; gpio4 data at 0x133008 holds the board-variant bits"};
}
