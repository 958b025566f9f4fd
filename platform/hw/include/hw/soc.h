// The SoC's register space (CCSR): one region of 16 MiB with one ordered
// access log, so a test sees the exact sequence of the board's set-up
// across the blocks (local access windows, QMan portal configuration, USB
// controllers and PHY, IFC, GPIO, device configuration).
#pragma once
#include "hw/regblock.h"

namespace ccsr_map {
constexpr phys_addr_t base = 0xFFB000000ull;
constexpr u64 size = 0x1000000;
constexpr u64 law = 0xC00;                // LAW n: +0x10*n (high, low, attribute)
constexpr u64 guts = 0xE0000;             // device configuration
constexpr u64 ifc = 0x124000;
constexpr u64 gpio4 = 0x133000;
constexpr u64 gpio4_data = gpio4 + 0x8;   // board-variant bits, revision in 27-24
constexpr u64 qman_portal_cfg = 0x319000;
constexpr u64 qman = 0x318000;
constexpr u64 usb1 = 0x210000;
constexpr u64 usb2 = 0x211000;
constexpr u64 usb_phy = 0x214000;
constexpr u64 duart1 = 0x11C500;         // UART 0 at +0, UART 1 at +0x100
constexpr u64 uart_size = 0x100;
// Reset control: writing the hard-reset request takes the card down.
constexpr u64 guts_rstcr = guts + 0xB0;
constexpr u32 rstcr_hreset_req = 0x00000002;
// MPIC internal source 5 (the PCIe controllers' error interrupt): vector
// and priority (bit 31 masks it) and destination (bit 1 routes it to the
// CPU's machine-check input instead of an interrupt).
constexpr u64 mpic_iivpr5 = 0x40000 + 0x102A0;
constexpr u64 mpic_iidr5 = 0x40000 + 0x102B8;
constexpr u32 mpic_ivpr_mask = 0x80000000;
constexpr u32 mpic_idr_machine_check = 0x00000002;
constexpr unsigned long duart1_irq = 36;  // MPIC source of both UARTs
constexpr u32 gpio_variant_bit0 = 0x00020000;
constexpr u32 gpio_variant_bit1 = 0x00080000;
}  // namespace ccsr_map

// The PCIe controller blocks inside it belong to the PCIe models: their
// accesses are logged here too, then forwarded (see hw/pcie.h).
class CcsrModel : public RegBlockModel {
public:
    CcsrModel() : RegBlockModel("ccsr", ccsr_map::base, ccsr_map::size) {}
    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;
    std::vector<std::string> handle_help() const override;
    // A block with a model of its own (the UARTs): accesses to
    // [off, off + size) go to it and are logged there, not here.
    void attach(u64 off, u64 size, MmioRegion* r) { blocks_.push_back({off, size, r}); }
    void detach_all() { blocks_.clear(); }

private:
    struct Block { u64 off, size; MmioRegion* r; };
    MmioRegion* block_at(u64 off, u64* sub) const {
        for (const Block& b : blocks_)
            if (off >= b.off && off < b.off + b.size) { *sub = off - b.off; return b.r; }
        return nullptr;
    }
    std::vector<Block> blocks_;
};
