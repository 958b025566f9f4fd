// The table-driven /dev/cpld commands (see cpld_cmd_table.h).  Register
// accesses hold cpld_lock with interrupts saved; no lock is held across a
// user copy, and a failed copy-in changes nothing.
#include "cpld_cmd_table.h"
#include <cstring>
#include "board/pyxl3.h"
#include "cpld_core.h"
#include "cpld_core_intr.h"
#include "kern/errno.h"
#include "kern/task.h"

namespace {

// Interrupt sources of the duplexa register: a written 1 acknowledges one.
constexpr u32 duplexa_sources = 0x4000003D;   // bits 0, 2-5 and 30

// A width of 32 or more returns all ones whatever lsb is, since shifting a 32-bit value by 32 is
// undefined. Otherwise lsb 24 with width 2 gives 0x03000000.
u32 field_mask(unsigned lsb, unsigned width) {
    return width >= 32 ? ~0u : ((1u << width) - 1) << lsb;
}

}  // namespace

bool cpld_is_rp_card(void) { return tolva_gbdtype == 16; }
bool cpld_is_spire_card(void) { return pyxl3_is_spire_pyxl() == 1; }

int& cpld_cmd_log_level(cpld_log log) {
    return log == cpld_log::core ? cpld_core::zenq_drv_log_level : cpld_pyxl::zenq_drv_log_level;
}

// The trace comes before the card check, so a command refused on this card still shows in the log.
// A null trace logs nothing.
long cpld_cmd_begin(const cpld_cmd& c) {
    if (c.trace && cpld_cmd_log_level(c.log) > 1) printk(KERN_INFO "%s: %s\n", c.fn, c.trace);
    const bool rp = cpld_is_rp_card();
    if ((c.card == cpld_card::rp && !rp) || (c.card == cpld_card::not_rp && rp)) return -EINVAL;
    return 0;
}

// Clearing the record first makes zero entries and bytes past n read as 0.
void cpld_flags_encode(cpld_rec& r, const cpld_flag_bit* rec, size_t n, u32 word) {
    r.fill(0);
    for (size_t i = 0; i < n; i++) {
        const cpld_flag_bit& f = rec[i];
        switch (f.kind) {
        case cpld_flag_bit::zero: break;
        // The cast keeps only the low 8 bits of a wider field.
        case cpld_flag_bit::bits: r[i] = u8((word & field_mask(f.bit, f.width)) >> f.bit); break;
        case cpld_flag_bit::absent_on_rp: r[i] = cpld_is_rp_card() ? 0xFF : u8((word >> f.bit) & 1); break;
        // Here width holds the column of link_state_tbl, not a bit count; the nibble at f.bit
        // picks the row.
        case cpld_flag_bit::link_row: r[i] = link_state_tbl[(word >> f.bit) & 15][f.width]; break;
        }
    }
}

u32 cpld_read_locked(u32 reg) {
    SpinLockIrqSave hold(cpld_lock);
    return cpld_read(reg);
}

void cpld_write_locked(u32 reg, u32 value) {
    SpinLockIrqSave hold(cpld_lock);
    cpld_write(reg, value);
}

u32 cpld_write_back(u32 reg, u32 v) {
    return reg == cpld_reg::rp_duplexaint_status ? v & ~duplexa_sources : v;
}

// Takes cpld_lock itself, so the caller must not hold it. Bits outside mask are dropped, so an
// oversized value can't spill into neighbouring fields.
void cpld_rmw_locked(u32 reg, u32 mask, u32 bits) {
    SpinLockIrqSave hold(cpld_lock);
    cpld_write(reg, cpld_write_back(reg, (cpld_read(reg) & ~mask) | (bits & mask)));
}

long cpld_copy_out(unsigned long arg, const void* src, size_t len) {
    return copy_to_user(uaddr_t(arg), src, len) ? -EFAULT : 0;
}

long cpld_copy_in(void* dst, unsigned long arg, size_t len) {
    if (!copy_from_user(dst, uaddr_t(arg), len)) return 0;
    // The caller's buffer is zeroed on failure, so it never holds a partial copy.
    std::memset(dst, 0, len);
    return -EFAULT;
}

// ---- The shapes ------------------------------------------------------------------------
long cpld_cmd_status(const cpld_cmd& c, const cpld_flag_bit* rec, size_t n, size_t len, unsigned long arg) {
    if (long rc = cpld_cmd_begin(c)) return rc;
    // One read feeds all fields, so the record is a single snapshot.
    const u32 word = cpld_read_locked(c.reg);
    cpld_rec r;
    cpld_flags_encode(r, rec, n, word);
    return cpld_copy_out(arg, r.data(), len);
}

long cpld_cmd_bits(const cpld_cmd& c, const cpld_arg_bit* map, size_t n, cpld_op op, unsigned long arg) {
    if (long rc = cpld_cmd_begin(c)) return rc;
    const u32 a = u32(arg);
    const bool rp = cpld_is_rp_card();
    SpinLockIrqSave hold(cpld_lock);
    u32 v = cpld_read(c.reg);
    for (size_t i = 0; i < n; i++) {
        const cpld_arg_bit& b = map[i];
        if (!(a & (1u << b.arg_bit)) || (b.not_on_rp && rp)) continue;
        // Runs under the spinlock with interrupts off, so it must not sleep or take cpld_lock.
        if (b.call) b.call();
        const u32 m = field_mask(b.reg_bit, b.width);
        // Set and clear ignore value and act on the full width; assign with reg_bit 2, width 2,
        // value 2 gives 0x8 under mask 0xC.
        const u32 to = op == cpld_op::set ? m : op == cpld_op::clear ? 0 : (b.value << b.reg_bit) & m;
        v = (v & ~m) | to;
    }
    cpld_write(c.reg, cpld_write_back(c.reg, v));
    return 0;
}

long cpld_cmd_field(const cpld_cmd& c, unsigned lsb, unsigned width, unsigned long arg) {
    if (long rc = cpld_cmd_begin(c)) return rc;
    // Excess argument bits are cut: lsb 2, width 4 and argument 0x13 store 3.
    cpld_rmw_locked(c.reg, field_mask(lsb, width), u32(arg) << lsb);
    return 0;
}

long cpld_cmd_write(const cpld_cmd& c, unsigned long arg) {
    if (long rc = cpld_cmd_begin(c)) return rc;
    // Replaces the whole register without cpld_write_back, so ones are written exactly as passed.
    cpld_write_locked(c.reg, u32(arg));
    return 0;
}

long cpld_cmd_word(const cpld_cmd& c, unsigned long arg) {
    if (long rc = cpld_cmd_begin(c)) return rc;
    return put_user(cpld_read_locked(c.reg), uaddr_t(arg)) ? -EFAULT : 0;
}
