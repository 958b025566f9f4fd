// The board CPLD's register window: reset guard, write-one-to-clear
// interrupt status, the duplexa register's owners and the four interrupt
// outputs (see hw/cpld.h for the rules).
#include "hw/cpld.h"
#include <cstdio>
#include <cstdlib>
#include "kern/irq.h"
#include "kern/machine.h"

namespace {

using namespace cpld_model_reg;

// Applies each register's write rules on top of a plain register store and turns latched status
// bits into interrupt levels. A CPU write enters mmio_write: the base class stores the value and
// runs on_write, the special registers are then put right from their earlier value, and
// update_lines passes changed levels to the interrupt layer. latch_status sets status bits from
// the hardware side and ends in the same update_lines, while pulse goes past status and mask
// altogether. handle_action drives these same paths from text commands.
struct LineRegs { CpldLine line; u32 status; u32 mask; };
// update_lines uses the position here as the index into asserted_, so table and array must stay in
// step. The virtual and turv lines have no entry: line_asserted gives false for them and
// latch_status changes no register.
constexpr LineRegs lines[4] = {{CpldLine::local, local_status, local_mask},
                               {CpldLine::chassis, chassis_status, chassis_mask},
                               {CpldLine::card, card_status, card_mask},
                               {CpldLine::duplexa, duplexa, duplexa_mask}};

bool is_w1c_status(u64 off) {
    return off == local_status || off == chassis_status || off == card_status || off == chassis2_status ||
           off == cc_cp_int_status || off == fp_cp_int_status || off == im_int_detect || off == spire_im_int_detect;
}

// mmio_write undoes CPU writes to these, so they keep the value the model gave them.
bool is_input(u64 off) { return off == im_presence || off == spire_im_presence; }

bool parse_line(const std::string& s, CpldLine* l) {
    static const std::pair<const char*, CpldLine> names[] = {
        {"local", CpldLine::local},     {"chassis", CpldLine::chassis},
        {"card", CpldLine::card},       {"duplexa", CpldLine::duplexa},
        {"virtual", CpldLine::virtual_cc_fp}, {"turv", CpldLine::turv_gpio}};
    for (auto& [n, v] : names)
        if (s == n) { *l = v; return true; }
    return false;
}

std::string hex32(u32 v) {
    char b[16];
    snprintf(b, sizeof(b), "0x%08x", v);
    return b;
}

}  // namespace

u64 CpldModel::mmio_read(u64 off, unsigned size) {
    u64 v = RegBlockModel::mmio_read(off, size);
    if (access_observer) access_observer(Access{'R', off, size, v});
    return v;
}

void CpldModel::mmio_write(u64 off, unsigned size, u64 val) {
    if (access_observer) access_observer(Access{'W', off, size, val});
    // The rules below work on whole 32-bit registers: an access at 0x3E belongs to register 0x3C.
    u64 reg_off = off & ~3ull;
    u32 before = reg(reg_off);
    RegBlockModel::mmio_write(off, size, val);   // logs, stores, runs on_write
    u32 written = reg(reg_off);
    if (reg_off == version || is_input(reg_off)) {
        // The base class has already stored the value, so a read-only register needs its old one
        // put back.
        set_reg(reg_off, before);
    } else if (reg_off == cp_debug) {
        set_reg(reg_off, (written & ~cp_debug_inputs) | (before & cp_debug_inputs));
    } else if (is_w1c_status(reg_off)) {
        // A written 1 clears and a written 0 keeps: before 0x5, written 0x4 leaves 0x1.
        set_reg(reg_off, before & ~written);
    } else if (reg_off == duplexa) {
        // Three owners share this register: source bits clear where a 1 is written, the CPU's own
        // bits take the written value, and the peer's bits stay as they were.
        u32 now = (before & ~written & duplexa_sources) | (written & duplexa_own) | (before & duplexa_peer);
        // Armed peer bits show up as set straight after this write, as if the peer had answered.
        // Zeroing the field makes that happen once per arming.
        now = (now & ~peer_after_write_) | (peer_after_write_ & duplexa_peer);
        peer_after_write_ = 0;
        set_reg(reg_off, now);
    }
    update_lines();
}

void CpldModel::on_write(u64 off, u32 value) {
    if (write_observer) write_observer(off, value);
    // Only the exact guard word asks for a restart; other values are just stored. This runs inside
    // the base class write, before mmio_write adjusts the register.
    if (off == reset && value == reset_guard) {
        char why[64];
        snprintf(why, sizeof(why), "CPLD reset register 0x%02x written 0x%08x", unsigned(off), value);
        machine_request_stop("restart", why);
    }
}

// A set mask bit silences its source: status 0x6 with mask 0x2 leaves 0x4 pending. Duplexa is cut
// down to its source bits because own and peer bits share that register, and the chassis line is
// the OR of two status and mask pairs.
bool CpldModel::line_asserted(CpldLine line) const {
    for (const LineRegs& l : lines) {
        if (l.line != line) continue;
        u32 pending = reg(l.status) & ~reg(l.mask);
        if (l.line == CpldLine::duplexa) pending &= duplexa_sources;
        if (l.line == CpldLine::chassis) pending |= reg(chassis2_status) & ~reg(chassis2_mask);
        return pending != 0;
    }
    return false;
}

// Raises or lowers the MPIC sources whose level changed.  Called after
// every register change, so a handler's unmask of a still-pending source
// raises the line again (delivered once the handler's CPU turns its
// interrupts back on).
void CpldModel::update_lines() {
    for (int i = 0; i < 4; i++) {
        bool now = line_asserted(lines[i].line);
        if (now == asserted_[i]) continue;
        // Stored before the call, because a handler may run at once and write a register, which
        // enters update_lines again and must find the new level here.
        asserted_[i] = now;
        if (now) irq_hw_raise(irq_hw_number_t(lines[i].line));
        else irq_hw_lower(irq_hw_number_t(lines[i].line));
    }
}

// Bits are ORed in, so those still pending survive a second event. A masked bit is latched too and
// raises the line once it is unmasked.
void CpldModel::latch_status(CpldLine line, u32 bits, bool second_chassis_word) {
    for (const LineRegs& l : lines) {
        if (l.line != line) continue;
        u32 off = (line == CpldLine::chassis && second_chassis_word) ? chassis2_status : l.status;
        if (line == CpldLine::duplexa) bits &= duplexa_sources;
        set_reg(off, reg(off) | bits);
    }
    update_lines();
}

void CpldModel::pulse(CpldLine line) { irq_hw_pulse(irq_hw_number_t(line)); }

// No update_lines is needed for the peer's bits, as line_asserted counts just duplexa_sources.
void CpldModel::set_duplexa_peer(u32 value) {
    set_reg(duplexa, (reg(duplexa) & ~duplexa_peer) | (value & duplexa_peer));
}

std::vector<std::string> CpldModel::handle_help() const {
    return {"cpld registers: 32-bit big-endian; the guard word in register 0x08 restarts the card",
            "cpld raise local|chassis|card|duplexa|virtual|turv   one edge on that interrupt line",
            "cpld status local|chassis|chassis2|card|duplexa BITS latch interrupt status bits",
            "cpld peer VALUE                  set the peer's bits of the duplexa register 0x3C",
            "cpld peer-after-write BITS       peer bits shown right after the next CPU write of 0x3C"};
}

bool CpldModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs a(args, out);
    CpldLine line;
    u64 v = 0;
    const std::string what = args.empty() ? "" : args[0];
    if (what == "raise") {
        if (!a.fits("raise LINE")) return false;
        if (!parse_line(args[1], &line)) return a.fail("no such line " + args[1]);
        pulse(line);
        *out = "cpld " + args[1] + " line pulsed";
        return true;
    }
    if (what == "status") {
        if (!a.fits("status LINE BITS")) return false;
        // chassis2 is not a line of its own but the second status word of the chassis line, so
        // parse_line does not know it and it is mapped here.
        bool second = args[1] == "chassis2";
        if (!second && !parse_line(args[1], &line)) return a.fail("no such line " + args[1]);
        if (second) line = CpldLine::chassis;
        if (line == CpldLine::virtual_cc_fp || line == CpldLine::turv_gpio)
            return a.fail("the virtual lines have no status register");
        if (!a.number(2, "BITS", 0xFFFFFFFFull, &v)) return false;
        latch_status(line, u32(v), second);
        // The handler may have run and acknowledged the bits already.
        *out = std::string("cpld ") + args[1] + " status latched, line " + (line_asserted(line) ? "still asserted" : "idle");
        return true;
    }
    if (what == "peer") {
        if (!a.fits("peer VALUE") || !a.number(1, "VALUE", 0xFFFFFFFFull, &v)) return false;
        set_duplexa_peer(u32(v));
        *out = "duplexa = " + hex32(reg(duplexa));
        return true;
    }
    if (what == "peer-after-write") {
        if (!a.fits("peer-after-write BITS") || !a.number(1, "BITS", 0xFFFFFFFFull, &v)) return false;
        set_duplexa_peer_after_write(u32(v));
        *out = "armed";
        return true;
    }
    return HwModel::handle_action(args, out);
}
