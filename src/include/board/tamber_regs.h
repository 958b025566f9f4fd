// The host FPGA's (tamber's) registers: 32-bit big-endian words in a
// window at a fixed CPU physical address, not a BAR of its PCI function.
// Two polled I2C/PMBus masters sit in it, each a data-in, data-out and
// command/status word.
#pragma once
#include "kern/types.h"

namespace tamber_reg {
constexpr u64 window_phys = 0xFE2000000ull;
constexpr u32 window_len = 0x100000;   // 1 MiB

constexpr u32 version = 0x00000;   // read only
constexpr u32 scratch = 0x00008;
constexpr u32 master0 = 0x16000;   // the regulators' master
constexpr u32 master1 = 0x1600C;   // the voltage monitor's master
// A master's words, from its base.
constexpr u32 data_in = 0x0, data_out = 0x4, cmd_status = 0x8;

// data-in: a byte in bits 7-0, its index in the transfer in bits 15-8, and
// the strobe set with every byte.  data-out: written with an index in bits
// 15-8, then reads that received byte in bits 7-0.
constexpr u32 byte_mask = 0xFF;
constexpr unsigned index_shift = 8;
constexpr u32 strobe = 1u << 16;
// command/status, read: busy while a transfer runs, error bits when it failed.
constexpr u32 busy = 1u << 14;
constexpr u32 error = 7u << 29;
}  // namespace tamber_reg

// command/status, written: the command word that starts a transfer.  Byte
// count in bits 4-0, the 7-bit device address in bits 11-5, the flags, and
// the number of command bytes from bit 20 up.
namespace pmbus_word {
constexpr u32 addr_shift = 5;
constexpr u32 read = 1u << 12;
constexpr u32 start = 1u << 13;
constexpr u32 cmd_phase = 1u << 16;
constexpr u32 cmd_bytes_shift = 20;
// A read after cmd_bytes command bytes.
constexpr u32 read_form(u32 count, u8 addr, u32 cmd_bytes) {
    return count | u32(addr) << addr_shift | read | start | cmd_phase | cmd_bytes << cmd_bytes_shift;
}
// A write with the command-phase bits.
constexpr u32 cmd_phase_write_form(u32 count, u8 addr) {
    return count | u32(addr) << addr_shift | start | cmd_phase | 1u << cmd_bytes_shift;
}
constexpr u32 plain_write_form(u32 count, u8 addr) { return count | u32(addr) << addr_shift | start; }
}  // namespace pmbus_word
