// The machine-check hook for a module outside the kernel: asked first by
// the machine-check entry (reason 0) and by the watchdog on its second
// expiry without a ping (reason 0x80000000).  NULL until such a module
// sets it; its answer changes nothing, since the board's platform handler
// always reports the exception handled.
#pragma once
#include "kern/types.h"

struct pt_regs;
extern int (*zenq_mchk)(struct pt_regs* regs, unsigned int reason);
constexpr unsigned int ZENQ_MCHK_REASON_MCHECK = 0;
constexpr unsigned int ZENQ_MCHK_REASON_WATCHDOG = 0x80000000;

// Raises a fault signal on the current task for an exception taken in
// user mode; in kernel mode it is an oops.
void _exception(int signr, pt_regs* regs, int code, u32 addr);
