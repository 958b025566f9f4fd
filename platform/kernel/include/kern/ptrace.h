// The registers of an interrupted context, as the 32-bit PowerPC kernel
// saves them on an exception.
#pragma once
#include "kern/types.h"

struct pt_regs {
    u32 gpr[32] = {};
    u32 nip = 0, msr = 0, orig_gpr3 = 0, ctr = 0, link = 0, xer = 0, ccr = 0, mq = 0;
    u32 trap = 0, dar = 0, dsisr = 0, result = 0;
};

// Copies between the saved exception registers and a task's user register
// set (user_regs32), which carry the same words in the same order.
template <typename To, typename From> void copy_regs(To& to, const From& from) {
    for (int i = 0; i < 32; i++) to.gpr[i] = from.gpr[i];
    to.nip = from.nip; to.msr = from.msr; to.orig_gpr3 = from.orig_gpr3; to.ctr = from.ctr;
    to.link = from.link; to.xer = from.xer; to.ccr = from.ccr; to.mq = from.mq;
    to.trap = from.trap; to.dar = from.dar; to.dsisr = from.dsisr; to.result = from.result;
}
