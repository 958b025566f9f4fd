// The board CPLD inside the I/O FPGA: a 1 MiB window of 32-bit big-endian
// registers at physical 0xF_C000_0000.
//
// Register rules (CPU accesses; the test handle sets raw values):
//  - reset register 0x008: the guard word restarts the card (the stop takes
//    effect at the CPU's next cpu_relax);
//  - interrupt status registers 0x024 local, 0x02C chassis, 0x034 card and
//    0x8014 second chassis: write one to clear; a source bit stays set until
//    the CPU writes a 1 to it;
//  - duplexa register 0x03C: bits 0, 2-5 and 30 are interrupt sources
//    (write one to clear); this card owns bits 8-11 (link nibble), 24-25 (its
//    redundancy state), 27 and 28 (its backplane lock requests), which take
//    what the CPU writes; every other bit is the peer's or the CPLD's and
//    ignores CPU writes (a test scripts them);
//  - mask registers 0x028, 0x030, 0x038, 0x040 and 0x8040 (second chassis):
//    plain; a set bit masks its source;
//  - version 0x000: read-only, CPU writes are ignored (0x004, the reset reason,
//    is also the I/O FPGA's scratch word and keeps what is written);
//  - CP debug register 0x018: bits 0-2 are the debug inputs, which CPU writes
//    do not change (the outputs in bits 8-10 and the rest take the write);
//  - CP interrupt status of the carrier card 0x408 and of the forwarding
//    card 0x608 (bit 1 the CP interrupt, bits 10-13 the CP's link state),
//    and the interface-module interrupt detect registers 0x430 and 0x8000
//    (spire): acknowledged by writing the bits back (write one to clear);
//  - interface-module presence 0x43C (slots 0-5 in bits 1-6) and 0x800C
//    (spire, slots 6-15 in bits 0-9): the modules' presence inputs,
//    unchanged by CPU writes (a test sets them).
// Every other register stores what the CPU writes.
// Interrupt outputs: each of the four CPLD lines is asserted while its
// status holds a bit its mask does not mask (the chassis line: either
// chassis status word).  A line that becomes asserted raises its MPIC
// source and one that drops lowers it.  The three virtual lines (virtual
// CC and virtual FP share source 9, the TURV GPIO line is source 4) carry
// no status here: a test pulses them.
#pragma once
#include <functional>
#include "hw/regblock.h"

namespace cpld_map {
constexpr phys_addr_t base = 0xFC0000000ull;
constexpr u64 size = 0x100000;
}  // namespace cpld_map

// The CPLD's interrupt lines as the MPIC sees them (its source numbers).
enum class CpldLine : unsigned { local = 0, chassis = 5, card = 6, duplexa = 7, virtual_cc_fp = 9, turv_gpio = 4 };

namespace cpld_model_reg {
constexpr u32 reset = 0x008;                     // the restart register (also the magic cookie)
constexpr u32 reset_guard = 0x5A5AC3C3;          // the one word in it that restarts the card
constexpr u32 local_status = 0x024, local_mask = 0x028;
constexpr u32 chassis_status = 0x02C, chassis_mask = 0x030;
constexpr u32 card_status = 0x034, card_mask = 0x038;
constexpr u32 duplexa = 0x03C, duplexa_mask = 0x040;
constexpr u32 chassis2_status = 0x8014, chassis2_mask = 0x8040;
constexpr u32 cc_cp_int_status = 0x408, fp_cp_int_status = 0x608;
constexpr u32 im_int_detect = 0x430, spire_im_int_detect = 0x8000;
constexpr u32 im_presence = 0x43C, spire_im_presence = 0x800C;
constexpr u32 duplexa_sources = 0x4000003D;      // bits 0, 2-5, 30
constexpr u32 duplexa_own = 0x1B000F00;          // bits 8-11, 24-25, 27, 28
constexpr u32 duplexa_peer = ~(duplexa_sources | duplexa_own);
constexpr u32 version = 0x000;                         // read-only
constexpr u32 cp_debug = 0x018;
constexpr u32 cp_debug_inputs = 0x7;                   // bits 0-2
}  // namespace cpld_model_reg

class CpldModel : public RegBlockModel {
public:
    CpldModel() : RegBlockModel("cpld", cpld_map::base, cpld_map::size) {}
    std::vector<std::string> handle_help() const override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;

    // The hardware latching interrupt sources: sets bits in the status
    // register of a CPLD line (the duplexa line: its source bits only); the
    // line asserts when one of them is unmasked.
    void latch_status(CpldLine line, u32 bits, bool second_chassis_word = false);
    // One edge on a line's MPIC source, whatever the registers hold.
    void pulse(CpldLine line);
    // The peer's and the CPLD's own bits of the duplexa register: sets them
    // to `value` (masked to those bits), the card's and source bits kept.
    void set_duplexa_peer(u32 value);
    // Peer bits that the CPLD shows right after the CPU's next write of the
    // duplexa register (a peer's request that races the card's).
    void set_duplexa_peer_after_write(u32 bits) { peer_after_write_ = bits; }
    bool line_asserted(CpldLine line) const;
    // Outputs the card wires to other parts (the I2C muxes' reset inputs):
    // told of every CPU write after it is stored.
    std::function<void(u64 off, u32 value)> write_observer;
    // Every CPU access as it is made (a write before the register changes),
    // so a test can note the context the CPU made it in.
    std::function<void(const Access& a)> access_observer;

protected:
    void on_write(u64 off, u32 value) override;

private:
    void update_lines();
    bool asserted_[4] = {false, false, false, false};
    u32 peer_after_write_ = 0;
};
