// What the mask, board control and timing commands of /dev/cpld share:
// the card tests, the log levels, one register access under cpld_lock,
// and the copies of their records.
#pragma once
#include <array>
#include "board/pyxl3.h"
#include "cpld_core.h"
#include "kern/errno.h"
#include "kern/task.h"

namespace cpld_cmd {

inline bool rp_card() { return tolva_gbdtype == 16; }
inline bool spire() { return pyxl3_is_spire_pyxl() == 1; }
inline int& core_level() { return cpld_core::zenq_drv_log_level; }
inline int& board_level() { return cpld_pyxl::zenq_drv_log_level; }

constexpr u32 bit_if(bool on, unsigned bit) { return on ? 1u << bit : 0; }
constexpr u8 flag(u32 word, unsigned bit) { return u8((word >> bit) & 1); }

inline u32 read_locked(u32 reg) {
    SpinLockIrqSave hold(cpld_lock);
    return cpld_read(reg);
}
inline void write_locked(u32 reg, u32 value) {
    SpinLockIrqSave hold(cpld_lock);
    cpld_write(reg, value);
}

// Records are at most this long; bytes a command does not name stay 0.
constexpr size_t max_rec = 32;
using Rec = std::array<u8, max_rec>;

inline long put_rec(unsigned long arg, const Rec& r, size_t len) {
    return copy_to_user(uaddr_t(arg), r.data(), len) ? -EFAULT : 0;
}
inline long get_rec(unsigned long arg, Rec& r, size_t len) {
    r.fill(0);
    return copy_from_user(r.data(), uaddr_t(arg), len) ? -EFAULT : 0;
}

}  // namespace cpld_cmd
