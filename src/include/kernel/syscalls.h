// The card's system-call numbers (PowerPC) and the table's entry point.
#pragma once
#include "kern/types.h"

constexpr unsigned NR_PPC_close = 6, NR_PPC_getpid = 20, NR_PPC_ptrace = 26, NR_PPC_socketcall = 102, NR_PPC_prctl = 171,
                   NR_PPC_gettid = 207, NR_PPC_unshare = 310, NR_PPC_recvmmsg = 323, NR_PPC_setns = 324,
                   NR_PPC_setvrf = 325, NR_PPC_getvrf = 326;
constexpr unsigned NR_syscalls = 327;   // the table ends at getvrf

// Calls entry nr of the system-call table as the current task with six
// argument registers; a number past the table, or an entry this card's
// platform does not carry, is -ENOSYS.
long ppc_system_call(unsigned nr, const kulong args[6]);

// setns(nstype, fd): joins the namespace of a /proc/<pid>/ns file.
int sys_setns(int nstype, int fd);
