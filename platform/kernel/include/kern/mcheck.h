// The CPU's machine-check interrupt: its syndrome and address registers
// (one set per CPU) and the input a hardware model raises, as the MPIC
// does when an interrupt source is routed to the machine check.
#pragma once
#include "kern/types.h"

struct pt_regs;
struct task_struct;

// Machine-check syndrome bits that the card's sources set.
constexpr u32 MCSR_MCP = 0x80000000;   // machine-check input pin (the MPIC)

// mfspr/mtspr of the calling CPU's MCSR (write one to clear) and MCAR.
u32 mfspr_mcsr();
void mtspr_mcsr(u32 v);
u64 mfspr_mcar();
// The last value written to the calling CPU's MCSR (tests), and a test's
// own setting of the syndrome.
u32 mcsr_last_write(int cpu);
void mcsr_set(int cpu, u32 v);
u32 mcsr_peek(int cpu);

// The machine-check input of the calling CPU.  The syndrome gains
// `mcsr_bits`, then the CPU saves the interrupted context and enters the
// kernel's machine_check_exception.  The interrupted context is the
// current task: a user process runs its own code (user mode, its user
// registers, MSR with PR); a kernel thread and the boot/idle context are
// in kernel mode.  Back in a user process its registers keep what the
// handler changed; a signal raised on the way is delivered when the task
// returns to user mode (do_signal), not here.
void machine_check_input(u32 mcsr_bits = MCSR_MCP);
// The kernel-mode context a machine check interrupts (NIP inside the
// kernel's text, MSR with CE, EE and ME).
constexpr u32 MCHK_KERNEL_NIP = 0xC0012340, MCHK_KERNEL_MSR = 0x00029000;
// How many machine checks the calling thread's CPUs took (tests).
unsigned long machine_checks_taken();

// The kernel's machine-check entry (traps), which the input calls.
void machine_check_exception(pt_regs* regs);
// The CPU's own machine-check handling, used while no platform handler is
// installed: 1 when it recovered, 0 otherwise.  The card's core recovers
// from none of the errors its sources raise.
int cpu_machine_check(pt_regs* regs);
