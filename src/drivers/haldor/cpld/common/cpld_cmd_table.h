// The shape most /dev/cpld commands share: trace, card check, copy in,
// one register access under cpld_lock, copy out.  A command of that shape
// is one row: a CPLD_*_CMD line that defines its handler from the
// register and the list of its bits, in the order the record or the
// argument lists them.  Commands that do more write their handler by hand
// from the helpers at the end.
//
//   CPLD_STATUS_CMD(handler, log, card, reg, len, fields...)
//       read reg once under cpld_lock, build a len-byte cpld_flag_rec,
//       one byte per field (bytes past the fields are 0), copy it out.
//   CPLD_BITS_CMD(handler, log, card, reg, op, map)
//       one read-modify-write of reg under cpld_lock: for each row of map
//       whose argument bit is set, in map order, the row's register field
//       is set (op set), cleared (op clear) or given the row's value (op
//       assign); the register is written back whatever the argument.
//   CPLD_FIELD_CMD(handler, log, card, reg, lsb, width)
//       the same read-modify-write with the field := arg & (2^width - 1).
//   CPLD_WRITE_CMD(handler, log, card, reg)
//       reg := arg, one write under cpld_lock, no read.
//   CPLD_WORD_CMD(handler, log, card, reg)
//       read reg once under cpld_lock and store it as a u32 at the user
//       address arg (-EFAULT when those 4 bytes are not the caller's).
//
// The trace is the handler's command row's (cpld_ioctl_cmds.h); log picks
// the unit whose log level gates it; card is the card check.
//   CPLD_BITS_STEP(handler, trace, log, card, reg, op, map)
//       CPLD_BITS_CMD for a step of a command that is no command itself,
//       with its own trace.
#pragma once
#include <array>
#include <cstddef>
#include "cpld_ioctl_cmds.h"
#include "kern/types.h"

// Whose copy of zenq_drv_log_level a command's trace follows.
enum class cpld_log : u8 { core, board };

// The card a command runs on: any, only the route processor
// (`tolva_gbdtype` 16), or only a card that is not the route processor.
// A refused command returns -EINVAL and touches nothing.
enum class cpld_card : u8 { any, rp, not_rp };

// What every command names; `fn` is the handler's name for its trace.
struct cpld_cmd {
    const char* fn;
    const char* trace;
    cpld_log log;
    cpld_card card;
    u32 reg;
};

// ---- Reply records -----------------------------------------------------------------
// One reply byte of a cpld_flag_rec.
struct cpld_flag_bit {
    enum kind_t : u8 { zero, bits, absent_on_rp, link_row };
    kind_t kind;
    u8 bit;     // lowest register bit of the field
    u8 width;   // bits in the field (link_row: the byte of the link_state_tbl row)
};
// Byte = register bit `bit`, or the `width`-bit field from `bit` up (0 to 2^width - 1).
constexpr cpld_flag_bit F(u8 bit, u8 width = 1) { return {cpld_flag_bit::bits, bit, width}; }
// A byte that is always 0.
constexpr cpld_flag_bit F0 = {cpld_flag_bit::zero, 0, 0};
// Register bit `bit`, or 0xFF on the route processor, where the bit does not exist.
constexpr cpld_flag_bit F_NOT_RP(u8 bit) { return {cpld_flag_bit::absent_on_rp, bit, 1}; }
// Byte `k` of the link_state_tbl row the 4-bit nibble from `bit` up selects.
constexpr cpld_flag_bit F_LINK(u8 bit, u8 k) { return {cpld_flag_bit::link_row, bit, k}; }

constexpr size_t cpld_rec_max = 32;
using cpld_rec = std::array<u8, cpld_rec_max>;

// ---- Argument bit maps -------------------------------------------------------------
// One row: argument bit -> register field.  `value` is used by op assign;
// `not_on_rp` rows act only on a card that is not the route processor;
// `call`, when set, runs with cpld_lock held when the row acts, before the
// register is written.
struct cpld_arg_bit {
    u8 arg_bit;
    u8 reg_bit;
    u8 width = 1;
    u32 value = 0;
    bool not_on_rp = false;
    void (*call)(void) = nullptr;
};
enum class cpld_op : u8 { set, clear, assign };

// ---- The shapes --------------------------------------------------------------------
long cpld_cmd_status(const cpld_cmd& c, const cpld_flag_bit* rec, size_t n, size_t len, unsigned long arg);
long cpld_cmd_bits(const cpld_cmd& c, const cpld_arg_bit* map, size_t n, cpld_op op, unsigned long arg);
long cpld_cmd_field(const cpld_cmd& c, unsigned lsb, unsigned width, unsigned long arg);
long cpld_cmd_write(const cpld_cmd& c, unsigned long arg);
long cpld_cmd_word(const cpld_cmd& c, unsigned long arg);

#define CPLD_STATUS_CMD(handler, log, card, reg, len, ...)                                                  \
    long handler(unsigned long arg) {                                                                       \
        static constexpr cpld_flag_bit rec_[] = {__VA_ARGS__};                                              \
        static_assert((len) <= cpld_rec_max && sizeof(rec_) / sizeof(rec_[0]) <= (len));                    \
        return cpld_cmd_status({#handler, cpld_cmd_trace(#handler), cpld_log::log, cpld_card::card, reg},    \
                               rec_, sizeof(rec_) / sizeof(rec_[0]), len, arg);                             \
    }
#define CPLD_BITS_STEP(handler, trace, log, card, reg, op, map)                                             \
    long handler(unsigned long arg) {                                                                       \
        return cpld_cmd_bits({#handler, trace, cpld_log::log, cpld_card::card, reg}, map,                    \
                             sizeof(map) / sizeof((map)[0]), cpld_op::op, arg);                             \
    }
#define CPLD_BITS_CMD(handler, log, card, reg, op, map) \
    CPLD_BITS_STEP(handler, cpld_cmd_trace(#handler), log, card, reg, op, map)
#define CPLD_FIELD_CMD(handler, log, card, reg, lsb, width)                                                 \
    long handler(unsigned long arg) {                                                                       \
        return cpld_cmd_field({#handler, cpld_cmd_trace(#handler), cpld_log::log, cpld_card::card, reg},     \
                              lsb, width, arg);                                                             \
    }
#define CPLD_WRITE_CMD(handler, log, card, reg)                                                             \
    long handler(unsigned long arg) {                                                                       \
        return cpld_cmd_write({#handler, cpld_cmd_trace(#handler), cpld_log::log, cpld_card::card, reg},     \
                              arg);                                                                         \
    }
#define CPLD_WORD_CMD(handler, log, card, reg)                                                              \
    long handler(unsigned long arg) {                                                                       \
        return cpld_cmd_word({#handler, cpld_cmd_trace(#handler), cpld_log::log, cpld_card::card, reg}, arg); \
    }

// ---- Helpers for the hand-written commands -----------------------------------------
bool cpld_is_rp_card(void);
bool cpld_is_spire_card(void);   // asks the board-variant inputs at each call
int& cpld_cmd_log_level(cpld_log log);
// The trace line and the card check: 0, or -EINVAL when the card is refused.
long cpld_cmd_begin(const cpld_cmd& c);
// The record of `word` by the fields, bytes past them 0.
void cpld_flags_encode(cpld_rec& r, const cpld_flag_bit* rec, size_t n, u32 word);
u32 cpld_read_locked(u32 reg);
void cpld_write_locked(u32 reg, u32 value);
// What a read-modify-write of `reg` writes back for the word `v` it built:
// interrupt status bits that a written 1 acknowledges are written 0, so a
// source latched but not yet taken by its interrupt handler survives.
u32 cpld_write_back(u32 reg, u32 v);
// One read-modify-write under cpld_lock: the bits of `mask` := `bits`.
void cpld_rmw_locked(u32 reg, u32 mask, u32 bits);
// Copies out / in; -EFAULT when the copy fails (a failed copy-in leaves dst zeroed).
long cpld_copy_out(unsigned long arg, const void* src, size_t len);
long cpld_copy_in(void* dst, unsigned long arg, size_t len);
