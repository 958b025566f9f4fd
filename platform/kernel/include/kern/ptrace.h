// The registers of an interrupted context, as the 32-bit PowerPC kernel
// saves them on an exception.
#pragma once
#include "kern/types.h"

struct pt_regs {
    u32 gpr[32] = {};
    u32 nip = 0, msr = 0, orig_gpr3 = 0, ctr = 0, link = 0, xer = 0, ccr = 0, mq = 0;
    u32 trap = 0, dar = 0, dsisr = 0, result = 0;
};
