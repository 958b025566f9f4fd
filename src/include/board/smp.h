// Secondary-core release through the spin table (e500mc cores).
#pragma once
#include <array>
#include "kern/types.h"

// Per core: the spin-table entry address used to release it (the boot
// page view, 0xFFFFF180 + 0x20 * n); zeroed by mpc85xx_smp_init.
extern std::array<u64, 4> epapr_tbl;
// Value cells of the "cpu-release-addr" properties of CPUs 1 to 3 (8 bytes, big-endian).
extern std::array<std::array<u8, 8>, 3> cpu_spin_addr;

// Releases CPU nr (the SMP operation mpc85xx_smp_init installs).
void smp_e500mc_kick_cpu(int nr);
// Writes the boot-space translation words (high, low, attributes) and
// hands the previous ones back in regs.
void smp_e500mc_swap_bootpg(u32 regs[3]);
