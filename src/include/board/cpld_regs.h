// The board CPLD's register window as the kernel itself uses it (boardctl
// owns the rest).  32-bit big-endian registers.
#pragma once
#include "kern/types.h"

namespace pyxl3_cpld {
constexpr u64 window_phys = 0xFC0000000ull;   // behind PCIe controller 2
constexpr u32 window_size = 0x100000;         // 1 MiB

constexpr u32 reset = 0x008;             // writing reset_guard restarts the card
constexpr u32 rp_locint_status = 0x024;   // bit 25: a UART's DSR, bit 24: its RI
constexpr u32 rp_control_0 = 0x058;       // bit 8: that UART's DTR
constexpr u32 uart_dsr = 0x02000000;
constexpr u32 uart_ri = 0x01000000;
constexpr u32 uart_dtr = 0x00000100;
constexpr u32 duplexa = 0x03C;           // redundancy state, peer locks, link nibble
constexpr u32 duplexa_state = 0x18000000;   // this card's two redundancy-state bits (27, 28)
constexpr u32 usb_phy_ctrl = 0x802C;
constexpr u32 usb_phy_reset_n = 0x1;     // 0 holds the USB PHY in reset

// Only this exact word in the reset register restarts the card, so a stray
// write cannot.
constexpr u32 reset_guard = 0x5A5AC3C3;
}  // namespace pyxl3_cpld
