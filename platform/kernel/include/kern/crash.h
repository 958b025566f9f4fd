// The kernel's crash path: oops, panic, the crash kernel and restart.
// Paths that never return end the simulated machine (kern/machine.h).
#pragma once
#include "kern/ptrace.h"
#include "kern/types.h"

extern int panic_on_oops;     // kernel.panic_on_oops
extern int panic_timeout;     // kernel.panic, seconds
extern void (*set_duplexa_state_non_participant)(void);
extern int soft_reset_retry_cnt;
extern char sysrq_crash_buf[1024];

// The oops report; returns 1 only when a debugger hook takes the trap.
int die(const char* str, pt_regs* regs, long err);
[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void crash_kexec(pt_regs* regs);
void crash_kexec_secondary(pt_regs* regs);
void dump_stack();
void show_regs(const pt_regs* regs);
[[noreturn]] void machine_restart(char* cmd);
[[noreturn]] void emergency_restart();
void smp_send_stop();
// A kernel access that faulted at `address` (a store to 0, say).
void bad_page_fault(pt_regs* regs, u32 address, int sig);

// kexec: a loaded image is a stand-in for the next kernel: its entry is
// recorded, not run.  0 or -EBUSY/-EPERM/-EINVAL.
constexpr unsigned long KEXEC_ON_CRASH = 0x00000001;
int sys_kexec_load(u32 entry, unsigned long flags);
bool kexec_crash_loaded();
// The ordinary kexec reboot into the loaded (non-crash) image.
[[noreturn]] void kernel_kexec();
// The trampoline's entry into the next kernel: r3 the boot device tree's
// physical address, r4 the board-info record's, r6 the fourth argument.
[[noreturn]] void relocate_new_kernel(u32 page_list, u32 control_page_phys, u32 entry, u32 arg4);
