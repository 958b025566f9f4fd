// The I/O FPGA's own registers: the identification and scratch words at the
// start of its BAR 0, ahead of the board CPLD that shares the BAR
// (board/cpld_regs.h).  32-bit little-endian words, unlike the CPLD's.
#pragma once
#include "kern/types.h"

namespace iofpga_reg {
constexpr u32 window = 32;        // bytes mapped for these words
constexpr u32 version = 0x0;      // read only
constexpr u32 scratch = 0x4;      // read and write
}  // namespace iofpga_reg
