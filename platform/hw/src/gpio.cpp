// The SoC GPIO block model.
#include "hw/gpio.h"
#include "kern/irq.h"

using namespace gpio_hw;

// Turns pin level changes into latched events and sends an interrupt pulse when the first unmasked
// event appears. Pins change through drive, which soft_error and the text actions use; the CPU
// sees and clears the result through mmio_read and mmio_write. The mutex m_ guards all register
// state and is released before irq_hw_pulse, since the handler comes back into these methods.
// Further events bring no new pulse until software has cleared or masked the pending ones.
GpioBlockModel::GpioBlockModel(std::string name, u32 unit0_pin, u32 unit1_pin)
    : HwModel(std::move(name)), unit_pins_{unit0_pin, unit1_pin} {}

// The caller holds m_ and sends the pulse itself when this returns true. Pins set as outputs in
// dir_ keep their level and make no event.
bool GpioBlockModel::set_pins_locked(u32 levels) {
    u32 changed = (pins_ ^ levels) & ~dir_;
    u32 falling = changed & pins_;
    pins_ = (pins_ & dir_) | (levels & ~dir_);
    // A clear icr_ bit takes either edge, a set one just the falling edge. With icr_ 0x8, pin 0x8
    // going low gives event 0x8, going high gives none.
    u32 edges = (changed & ~icr_) | (falling & icr_);
    bool was = ier_ & imr_;
    ier_ |= edges;
    // True only on the step from nothing pending to something pending, which makes it one pulse
    // for a group of events.
    return !was && (ier_ & imr_);
}

u64 GpioBlockModel::mmio_read(u64 off, unsigned size) {
    u32 v = 0;
    std::lock_guard<std::mutex> g(m_);
    switch (off) {
    case gpdir: v = dir_; break;
    case gpodr: v = odr_; break;
    // Inputs show the pin level, outputs the value last written to the data register.
    case gpdat: v = (pins_ & ~dir_) | (latch_ & dir_); break;
    case gpier: v = ier_; break;
    case gpimr: v = imr_; break;
    case gpicr: v = icr_; break;
    default: break;
    }
    record('R', off, size, v);
    return v;
}

void GpioBlockModel::mmio_write(u64 off, unsigned size, u64 val) {
    bool pulse = false;
    {
        std::lock_guard<std::mutex> g(m_);
        record('W', off, size, val);
        u32 v = u32(val);
        switch (off) {
        case gpdir: dir_ = v; break;
        case gpodr: odr_ = v; break;
        case gpdat: latch_ = v; break;
        // Writing 1 clears an event, writing 0 leaves it.
        case gpier: ier_ &= ~v; break;
        case gpimr: {
            bool was = ier_ & imr_;
            imr_ = v;
            pulse = !was && (ier_ & imr_);   // a pending event unmasked
            break;
        }
        case gpicr: icr_ = v; break;
        default: break;
        }
        if (pulse) pulses_++;
    }
    // Outside the lock: the handler runs at once and reads the block.
    if (pulse) irq_hw_pulse(soc_source);
}

// Takes the lock itself, so it must not be called with m_ held. The new levels are worked out
// under the lock to keep other pins' changes.
void GpioBlockModel::drive(u32 mask, bool high) {
    bool pulse;
    {
        std::lock_guard<std::mutex> g(m_);
        pulse = set_pins_locked(high ? pins_ | mask : pins_ & ~mask);
        if (pulse) pulses_++;
    }
    if (pulse) irq_hw_pulse(soc_source);
}

// A pin of 0 means the card has no such unit. With hold the pin stays low, so another call makes
// no falling edge until something drives it high again.
bool GpioBlockModel::soft_error(unsigned unit, bool hold) {
    u32 pin = unit_pin(unit);
    if (!pin) return false;
    drive(pin, false);
    if (!hold) drive(pin, true);
    return true;
}

u32 GpioBlockModel::pins() const {
    std::lock_guard<std::mutex> g(m_);
    return pins_;
}

u32 GpioBlockModel::events() const {
    std::lock_guard<std::mutex> g(m_);
    return ier_;
}

unsigned long GpioBlockModel::interrupts() const {
    std::lock_guard<std::mutex> g(m_);
    return pulses_;
}

// Sets raw state and sends no pulse, even if an unmasked event results. The event register takes
// the value as given here instead of clearing bits.
bool GpioBlockModel::handle_set(u64 off, u64 value) {
    std::lock_guard<std::mutex> g(m_);
    u32 v = u32(value);
    switch (off) {
    case gpdir: dir_ = v; return true;
    case gpodr: odr_ = v; return true;
    case gpdat: pins_ = v; latch_ = v; return true;   // levels, no edges
    case gpier: ier_ = v; return true;
    case gpimr: imr_ = v; return true;
    case gpicr: icr_ = v; return true;
    default: return false;
    }
}

bool GpioBlockModel::handle_get(u64 off, u64* value) {
    std::lock_guard<std::mutex> g(m_);
    switch (off) {
    case gpdir: *value = dir_; return true;
    case gpodr: *value = odr_; return true;
    case gpdat: *value = (pins_ & ~dir_) | (latch_ & dir_); return true;
    case gpier: *value = ier_; return true;
    case gpimr: *value = imr_; return true;
    case gpicr: *value = icr_; return true;
    default: return false;
    }
}

bool GpioBlockModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs a(args, out);
    if (args.empty()) return a.fail("missing action");
    u64 v = 0, n = 0;
    size_t which = 0;
    if (args[0] == "kbp") {
        if (!a.fits("kbp UNIT [hold]") || !a.number(1, "UNIT", 1, &v)) return false;
        bool hold = args.size() == 3;
        if (hold && args[2] != "hold") return a.fail("expected hold, got " + args[2]);
        if (!soft_error(unsigned(v), hold)) return a.fail("no search processor " + args[1] + " on this card");
        *out = "kbp " + args[1] + " soft error";
        return true;
    }
    if (args[0] == "pins") {
        if (!a.fits("pins MASK LEVEL") || !a.number(1, "MASK", 0xFFFFFFFF, &v) ||
            !a.choice(2, "LEVEL", {"low", "high"}, &which))
            return false;
        drive(u32(v), which == 1);
        return true;
    }
    if (args[0] == "storm") {
        // A chattering input: COUNT falling edges, the pin ending high.
        if (!a.fits("storm MASK COUNT") || !a.number(1, "MASK", 0xFFFFFFFF, &v) ||
            !a.number(2, "COUNT", 1000000, &n))
            return false;
        // Every step is a separate drive, so the handler can run in between. If it leaves the
        // event pending, the rest of the storm adds no pulses.
        for (u64 i = 0; i < n; i++) { drive(u32(v), false); drive(u32(v), true); }
        return true;
    }
    return HwModel::handle_action(args, out);
}

std::vector<std::string> GpioBlockModel::handle_help() const {
    return {"kbp UNIT [hold]   search processor UNIT (0, 1) signals a soft error (its pin low, then high unless held)",
            "pins MASK low|high   drive the input pins of MASK",
            "storm MASK COUNT   COUNT falling edges on the pins of MASK"};
}
