// Signals of user processes: the kernel's default actions, delivery when a
// task returns to user mode, group exit, SIGCHLD and wait, and the core
// dump path (pattern, limits, the ELF core writers).
#pragma once
#include <string>
#include <vector>
#include "kern/task.h"

constexpr int SIGHUP_K = 1, SIGINT_K = 2, SIGQUIT_K = 3, SIGILL_K = 4, SIGTRAP_K = 5, SIGABRT_K = 6;
constexpr int SIGFPE_K = 8, SIGUSR2_K = 12, SIGPIPE_K = 13, SIGALRM_K = 14;
constexpr int SIGSTKFLT_K = 16, SIGCHLD_K = 17, SIGCONT_K = 18, SIGSTOP_K = 19, SIGTSTP_K = 20;
constexpr int SIGTTIN_K = 21, SIGTTOU_K = 22, SIGURG_K = 23, SIGXCPU_K = 24, SIGXFSZ_K = 25;
constexpr int SIGVTALRM_K = 26, SIGPROF_K = 27, SIGWINCH_K = 28, SIGIO_K = 29, SIGPWR_K = 30, SIGSYS_K = 31;

// The signals whose default action dumps core (bit n-1 for signal n).
// SIGALRM (bit 13) dumps core on this card.
constexpr u64 SIG_KERNEL_COREDUMP_MASK = 0x418024FC;
// Default action ignore, and stop (job control: the whole group stops
// until SIGCONT).
constexpr u64 SIG_KERNEL_IGNORE_MASK = (1ull << (SIGCONT_K - 1)) | (1ull << (SIGCHLD_K - 1)) |
                                       (1ull << (SIGWINCH_K - 1)) | (1ull << (SIGURG_K - 1));
constexpr u64 SIG_KERNEL_STOP_MASK = (1ull << (SIGSTOP_K - 1)) | (1ull << (SIGTSTP_K - 1)) |
                                     (1ull << (SIGTTIN_K - 1)) | (1ull << (SIGTTOU_K - 1));
inline bool sig_kernel_coredump(int sig) { return sig >= 1 && sig <= 64 && (SIG_KERNEL_COREDUMP_MASK >> (sig - 1) & 1); }
// Default action terminates (with or without core); real-time signals too.
inline bool sig_fatal_default(int sig) {
    return sig >= 1 && sig <= 64 && !((SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK) >> (sig - 1) & 1);
}

inline bool sig_kernel_stop(int sig) { return sig >= 1 && sig <= 64 && (SIG_KERNEL_STOP_MASK >> (sig - 1) & 1); }

// Delivery on the way back to user mode: each pending, unblocked signal
// in order; a fatal default action notifies, dumps core (for the dumping
// signals) and ends the whole thread group; a stop signal stops the
// group (every thread takes part at its next delivery; the last one to
// stop completes the group stop).  true when t died.  It never waits in
// the stop: do_signal_stop_wait does, for a thread of its own.
bool do_signal(task_struct* t);
// do_signal when no other host thread runs t (1 died, 0 lives), -1 when
// one does: that one delivers at its next return to user mode.
int do_signal_nowait(task_struct* t);
// A task's own host thread in user mode: while t is stopped, sleeps until
// SIGCONT or SIGKILL, then delivers.  true when t died.
bool do_signal_stop_wait(task_struct* t);
// The thread ids of t's group, the leader first.
std::vector<int> thread_group_tids(task_struct* t);
// Job-control state (what ptrace's checks and ps look at).
bool task_is_stopped(const task_struct* t);
bool group_stop_pending(const task_struct* t);
// A signal from the kernel that the task cannot block (a fault): sent and
// delivered at once, as the return from the faulting access.
void force_sig(int sig, task_struct* t);
// A fault signal with its siginfo code and address (force_sig_info of an
// exception handler): recorded in t->fault_info, unblocked and made
// pending; it is delivered when the task returns to user mode.
constexpr int BUS_ADRALN_K = 1, BUS_ADRERR_K = 2, BUS_OBJERR_K = 3;
void force_sig_info(int sig, int code, u32 addr, task_struct* t);
// exit_group: every thread of t's group ends with `code` (the status
// shifted as the kernel does: exit(n) passes n << 8).
void do_group_exit(task_struct* t, int code);
// kill(2) from the current task: -ESRCH, -EPERM (another user's process
// without CAP_KILL), -EINVAL, or 0.  sig 0 only checks.
int sys_kill(int pid, int sig);
// wait4 of the current task for a child (pid, or -1 for any): its pid and
// status; without WNOHANG_K it sleeps until a child ends (-ERESTARTSYS when
// a signal comes first), with it 0 when none has; -ECHILD without
// children.  WUNTRACED_K also reports a child whose group stopped (status
// (sig << 8) | 0x7f), WCONTINUED_K one that continued (0xffff), each once.
constexpr int WNOHANG_K = 1, WUNTRACED_K = 2, WCONTINUED_K = 8;
int sys_wait4(int pid, int* status, int options);
// An exit, a group stop or a continue that a parent's wait may collect.
void wake_up_parent_waiters();
constexpr int PR_SET_FAULT_NOTIFY = 18;

// The card's pieces on the signal path.
// Before a task dies of a fatal signal: SIGUSR1 to a notifying parent.
void fault_notify_parent(task_struct* t, int sig, user_regs32* regs);
int prctl_set_fault_notify();
// The user-mode code position and call chain of the current task.
void print_user_stack(user_regs32* regs);
void print_user_nip(uaddr_t address);
// One user stack frame at sp: its back-chain word (0 when unreadable).
u32 user_getsp32(u32 sp, bool first, bool record);

// ptrace: the live dump (PTRACE_LIVEDUMP; data is a 16-byte big-endian
// record {nice, I/O priority, oom_adj, core limit} or 0), and the tracing
// state alone: TRACEME, ATTACH (the tracee is sent SIGSTOP) and DETACH
// (data: a signal to send, 0 for none).  Any other request: -EIO.
constexpr long PTRACE_TRACEME_K = 0, PTRACE_ATTACH_K = 16, PTRACE_DETACH_K = 17;
constexpr long PTRACE_LIVEDUMP = 0x4221;
long sys_ptrace(long request, int pid, uaddr_t addr, uaddr_t data);

// The live dump's points in the kernel's paths (kernel/livedump.cpp).
// copy_process: an ordinary thread made while its creator is being cloned
// clones itself too.
void livedump_fork(task_struct* parent, task_struct* child, unsigned long clone_flags);
// send_signal: true when the signal is dropped (reported as sent).
bool livedump_drop_signal(task_struct* t, int sig);
// get_signal_to_deliver, SIGKILL dequeued by a task with a record: true
// when the dump took it (nothing is delivered).
bool livedump_intercept(task_struct* t, user_regs32* regs);
// do_exit at entry (the task waits while its leader is being dumped,
// cloning itself when asked) and near the end (the record's count and
// reference).
void livedump_exit_wait(task_struct* t);
void livedump_exit(task_struct* t);
// The card's live dump of task's thread group (0 core written, -EIO none, or an error).
int ptrace_livedump(task_struct* task, uaddr_t data);

// ---- Core files ----------------------------------------------------------------
// The kernel's settings (kernel.core_pattern, core_uses_pid, core_pipe_limit)
// and the card's (core_dump_gzip, core_dump_shm).
extern char core_pattern[128];
extern int core_uses_pid;
extern unsigned core_pipe_limit;
extern int core_gzip;
extern int core_dump_shm;
// The host directory that holds the card's file system root for core files
// (a pattern's absolute path and a relative one both land below it).
void coredump_set_root(const std::string& host_dir);
const std::string& coredump_root();
// 1 core written, 0 none, negative: failed before the group stopped.
int do_coredump(long signr, int exit_code, user_regs32* regs);
// The core name for t as the pattern, pid and gzip settings make it (a
// pipe's starts with "|"), cut where a piece did not fit its 128 bytes.
std::string format_corename(task_struct* t, long signr);
// The bytes of a mapping a dump holds.
unsigned long vma_dump_size(const vm_area_struct* vma, unsigned long mm_flags);
