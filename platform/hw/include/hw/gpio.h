// One of the SoC's GPIO blocks (the third, at CCSR 0x132000): 32 pins
// whose data register reads the pin levels of inputs and the latch of
// outputs, an event register set by pin edges (write one to clear), an
// interrupt mask and a control register that chooses the edge (1 falling
// only, 0 any change).  The block's output is one SoC interrupt source;
// the MPIC takes it as an edge, so the model pulses the source each time
// a masked event appears while none was pending.
//
// On this card two of the block's inputs carry the search processors'
// soft-error signals, active low and pulled up at rest.  Which pin a unit
// drives depends on the board variant (the card wires it).
#pragma once
#include <mutex>
#include <string>
#include "hw/model.h"

namespace gpio_hw {
constexpr u64 block_off = 0x132000;   // within CCSR
constexpr u64 block_size = 0x1000;
constexpr u64 gpdir = 0x00;           // 1 = output
constexpr u64 gpodr = 0x04;
constexpr u64 gpdat = 0x08;
constexpr u64 gpier = 0x0C;           // events, write one to clear
constexpr u64 gpimr = 0x10;           // 1 = the pin's event interrupts
constexpr u64 gpicr = 0x14;           // 1 = falling edge only, 0 = any change
constexpr unsigned long soc_source = 86;
}  // namespace gpio_hw

class GpioBlockModel : public HwModel, public MmioRegion {
public:
    // unit_pins[u]: the data bit the search processor u pulls low (0: none).
    GpioBlockModel(std::string name, u32 unit0_pin, u32 unit1_pin);
    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;
    std::string mmio_name() const override { return name(); }
    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;

    // Drives the input pins of `mask` low or high (edges set events).
    void drive(u32 mask, bool high);
    // A soft error of search processor `unit`: its pin goes low and, unless
    // held, back high (the rising edge is no event with falling-edge control).
    bool soft_error(unsigned unit, bool hold = false);
    u32 unit_pin(unsigned unit) const { return unit < 2 ? unit_pins_[unit] : 0; }
    u32 pins() const;
    u32 events() const;
    unsigned long interrupts() const;   // pulses of the SoC source so far

private:
    // Returns true when the source must be pulsed (called under m_).
    bool set_pins_locked(u32 levels);
    mutable std::mutex m_;
    u32 unit_pins_[2];
    u32 pins_ = 0xFFFFFFFF;   // pulled up
    u32 dir_ = 0, odr_ = 0, latch_ = 0, ier_ = 0, imr_ = 0, icr_ = 0;
    unsigned long pulses_ = 0;
};
