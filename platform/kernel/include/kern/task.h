// Tasks, credentials and the user address space.  The simulated user
// space is a task with a 32-bit address space below TASK_SIZE whose pages
// map card RAM frames (or MMIO frames after remap_pfn_range).
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "kern/mm.h"
#include "kern/types.h"

constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_NET_RAW = 13;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;

struct cred {
    unsigned uid = 0, euid = 0, gid = 0;
    unsigned suid = 0, fsuid = 0;   // saved set-user-id; the file-system id follows euid
    u64 cap_effective = ~0ull;   // root: everything
    u64 cap_permitted = ~0ull;
};

struct file;
struct page;
// A user page: a physical frame and its protection.
struct user_pte { u64 pfn; bool writable; };
// The page table is changed only through mm_set_pte/mm_clear_ptes (and the
// mapping calls that use them): user copies keep the last translations
// they made, valid until any page table changes.
struct mm_struct {
    std::map<uaddr_t, user_pte> ptes;                 // page-aligned user address -> frame
    std::vector<std::unique_ptr<vm_area_struct>> vmas;
    uaddr_t mmap_base = 0x40000000;                   // next free address for mmap
    // The kernel's mm counters in pages, kept by the owner as areas and
    // entries come and go, so others (the OOM killer) read them any time.
    std::atomic<unsigned long> total_vm{0}, anon_rss{0}, file_rss{0};
    // The coredump filter (/proc/<pid>/coredump_filter bits: anonymous
    // private, anonymous shared, mapped private, mapped shared, ELF
    // headers, huge private, huge shared); inherited by fork and exec.
    unsigned long dump_filter = 0x3;
    // What exec left on the stack: the argument strings (NUL-separated) and
    // the environment's, and the auxiliary vector up to its AT_NULL pair.
    uaddr_t arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
    std::vector<u32> saved_auxv;
    // get_dumpable: 0 no core, 1 a core as the process, 2 a core private to
    // root (the setuid-dump mode).  Exec and credential changes set it.
    int dumpable = 1;
    mm_struct() = default;
    mm_struct(const mm_struct&) = delete;
    mm_struct& operator=(const mm_struct&) = delete;
    ~mm_struct();
};
void mm_set_pte(mm_struct* mm, uaddr_t page, user_pte pte);
// Drops the entries of [start, end).
void mm_clear_ptes(mm_struct* mm, uaddr_t start, uaddr_t end);

// A short lock of a task's own (its descriptor table): taken for a few
// loads or stores, so a waiter only yields.  Copying a task copies no lock.
struct task_lock_word {
    std::atomic<bool> held{false};
    task_lock_word() = default;
    task_lock_word(const task_lock_word&) {}
    task_lock_word& operator=(const task_lock_word&) { return *this; }
    void lock();
    void unlock() { held.store(false, std::memory_order_release); }
};

struct task_struct;
// What the threads of one group share: the live threads, and the CPU
// ticks of the threads that have exited (added when each one exits).
struct signal_struct {
    int leader = 0;                    // the group's id (its first thread's pid)
    std::vector<task_struct*> threads; // live threads (under the task table's lock)
    u64 utime = 0, stime = 0;          // ticks of dead threads
    int oom_adj = 0;                   // the OOM killer's bias (kern/oom.h)
    // Group exit (exit_group, a fatal signal): the flag and the code every
    // thread exits with; SIGNAL_GROUP_EXIT in the kernel.
    bool group_exit = false;
    int group_exit_code = 0;
    bool core_dumping = false;         // a core dump of this group runs (mm->core_state)
    u64 rlim_core = ~0ull;             // RLIMIT_CORE in bytes; ~0 is RLIM_INFINITY
    // Job control, as the kernel keeps it (under the task table's lock):
    // the threads that still have to stop for a group stop in progress, the
    // stop signal, and the group's state for wait (stopped, continued) with
    // whether the parent has collected it (WUNTRACED, WCONTINUED).
    int group_stop_count = 0;
    int group_exit_task = 0;           // a thread that runs exit_group (pid), 0 for none
    bool stop_stopped = false, stop_continued = false;
    bool stop_reported = true, continued_reported = true;
    int stop_signal = 0;
};

// The user register set of a 32-bit PowerPC thread, in the order of the
// ELF general register set (48 words; the last four stay zero).
struct user_regs32 {
    u32 gpr[32] = {};
    u32 nip = 0, msr = 0, orig_gpr3 = 0, ctr = 0, link = 0, xer = 0, ccr = 0, mq = 0;
    u32 trap = 0, dar = 0, dsisr = 0, result = 0;
};
constexpr u32 MSR_PR_K = 0x4000;       // problem state: the registers of user mode
constexpr u32 MSR_USER32_K = 0xd032;   // EE, PR, ME, IR, DR, RI

struct task_struct {
    int pid = 0;                       // the thread's id
    int tgid = 0;                      // the thread group's id
    int ppid = 0;                      // who forked it
    std::string comm;                  // at most 15 characters
    cred cr;
    std::shared_ptr<mm_struct> mm;     // null for kernel threads
    std::shared_ptr<signal_struct> signal;   // null for kernel threads and the init task
    bool kthread = false;
    bool signal_pending = false;
    u64 sigpending = 0;                // bit n-1 for signal n (send_sig)
    std::vector<file*> files;          // fd -> file; nullptr when free (under alloc_lock)
    // The task lock: guards files, the mm pointer and comm.
    task_lock_word alloc_lock;
    void* kthread_data = nullptr;      // used by the kthread service
    // CPU ticks charged by the timer tick (task_utime/task_stime read them).
    u64 utime = 0, stime = 0;
    s16 ustime_index = 0;              // syspage CPU-time slot, 1..127, 0 for none
    // Exit: the code passed to do_exit and the fatal signal that caused it.
    bool exited = false;
    int exit_code = 0;
    int fatal_signal = 0;
    int cpu = 0;                       // the CPU it last ran on
    // Signals: the blocked mask (bit n-1 for signal n), the user registers
    // saved on entry to the kernel, PF_SIGNALED and PF_DUMPCORE.
    u64 sigblocked = 0;
    u64 sigcaught = 0;                 // signals with a handler: delivery runs it, the task lives
    u64 sighandled = 0;                // the handled signals, for the programs to look at
    user_regs32 regs;
    bool pf_signaled = false, pf_dumpcore = false;
    bool reaped_by_parent = false;     // wait collected its status
    u8 fault_notify = 0;               // SIGUSR1 to this task when a child dies of a fatal signal
    // Job control: stopped (TASK_STOPPED) until SIGCONT or SIGKILL; the
    // group's part is in signal_struct.  Read and written with atomics.
    bool stopped = false;
    // The live dump (kernel/livedump.cpp): the record of a dump this task
    // takes part in (each holder owns a reference), and the request's flag on
    // a target's group leader.  Neither is inherited.
    struct livedump_ctx* livedump = nullptr;
    bool livedump_in_progress = false;
    // -1: the task reaps itself at exit and nobody is told (SIGCHLD otherwise).
    int exit_signal = 17;
    task_struct* group_leader = nullptr;   // nullptr: the task leads its group
    int tracer = 0;                    // the tracer's pid (PTRACE_ATTACH), 0 when not traced
    int nice = 0;                      // -20..19
    int ioprio = 0;                    // class << 13 | level
    // Host threads that run the task now (TaskRunScope), and whether a
    // signal that the task must take at once came while none did.
    int run_depth = 0;
    unsigned long run_owner = 0;
    bool run_kick = false;
    // The last signal the kernel raised on the task for a fault, as its
    // siginfo carries it (si_signo, si_code, si_addr); seq counts them.
    struct { int signo = 0, code = 0; u32 addr = 0; unsigned long seq = 0; } fault_info;
    double fpr[32] = {};               // the floating-point registers and FPSCR
    u32 fpscr = 0;
};

inline task_struct* leader_of(task_struct* t) { return t->group_leader ? t->group_leader : t; }

// The task the calling thread runs as (the boot thread is the init task;
// each kernel thread is its own task).
task_struct* current_task();
void set_current_task(task_struct* t);
// A fresh pid for a new task (kernel threads and user processes alike).
int task_alloc_pid();
// The task with that pid among the live user tasks and the init task, or nullptr.
task_struct* find_task_by_pid(int pid);
bool capable(int cap);
bool signal_pending(const task_struct* t);

// ---- Processes --------------------------------------------------------------
// The card's signal numbers (the host's <signal.h> names are macros).
constexpr int SIGBUS_K = 7, SIGKILL_K = 9, SIGUSR1_K = 10, SIGSEGV_K = 11, SIGTERM_K = 15;
constexpr unsigned long CLONE_VM_K = 0x00000100, CLONE_FILES_K = 0x00000400, CLONE_THREAD_K = 0x00010000;
// A copy of the calling task (its credentials, descriptors and address
// space: shared with CLONE_VM_K, copied otherwise; the same thread group
// with CLONE_THREAD_K).  The child starts without CPU time, pending signals
// or a syspage slot.  Then the fork hooks run.  nullptr when out of memory.
task_struct* do_fork(unsigned long clone_flags);
// A private copy of an address space (private memory gets fresh pages with
// the same bytes; shared, I/O and special mappings keep their frames), or
// nullptr when out of memory.
std::shared_ptr<mm_struct> copy_mm_struct(mm_struct* from);
// The lock of the live user tasks' table: held to walk a thread group's
// threads or to change who is in it.
std::mutex& task_table_lock();
// Drops this user of the address space; the last one unmaps everything.
void mm_release(std::shared_ptr<mm_struct>& mm);
// The bytes of a user page at this moment (a fork's copy, a core dump),
// while the process's other threads, or the kernel (the syspage), may be
// storing into it.  false on a bus error.
bool read_user_page(u64 pfn, u8* buf);
// The live dump's clone flag: only the kernel's own copy sets it; do_fork,
// the clone system call's path, drops it.
constexpr unsigned long CLONE_LIVEDUMP_K = 0x00001000;
constexpr unsigned long CLONE_SIGHAND_K = 0x00000800, CLONE_PARENT_K = 0x00008000;
constexpr unsigned long CLONE_STOPPED_K = 0x02000000;
// The kernel's process creation as the live dump calls it (copy_process):
// with CLONE_LIVEDUMP_K the task takes the pid number `pid` and the
// register set `regs` and stays out of the task table (its pid is the
// target's); with CLONE_THREAD_K it joins `group` (the copy's leader): its
// thread group, signal structure, handlers and address space; without, it
// gets a copy of the current address space and, with CLONE_PARENT_K, the
// current task's parent, exit signal 0.  CLONE_STOPPED_K: it is created
// stopped.  nullptr and *err on failure ("copy_process" can be made to fail).
// A task with exit signal -1 reaps itself: its record goes at the next
// signal_kicks_settle that finds no host thread left that could run it.
task_struct* copy_process(unsigned long clone_flags, int pid, const user_regs32* regs, task_struct* group, int* err);
// The exit steps, in the kernel's order: the exit hooks and the syspage
// slot release, the group's tick totals, memory, files.  The record stays
// (exited, exit_code) until uspace_destroy_task reaps it.
void do_exit(task_struct* t, int code);
// Hooks run for every fork (parent, child) and every exit (before the
// task's signal, memory and file state goes), in registration order.
using task_fork_hook = void (*)(task_struct* parent, task_struct* child);
using task_exit_hook = void (*)(task_struct* t);
void register_task_fork_hook(task_fork_hook fn);
void register_task_exit_hook(task_exit_hook fn);
// Queues signal `sig` on t (send_signal): marks it pending and wakes t,
// so interruptible waits end.  SIGCONT resumes a stopped group and
// discards its pending stop signals, a stop signal discards a pending
// SIGCONT; a default-action signal to init is dropped, and so is what the
// live dump's rule drops.  A dropped signal counts as sent.
void send_sig(int sig, task_struct* t);
// A signal the kernel forces on t that it takes at once (the live dump's
// SIGKILL): queued as send_sig does, then, when no host thread runs t, one
// is started that takes t's signals on its way back to user mode.
void force_sig_kick(int sig, task_struct* t);
// A fault the task cannot survive until signal delivery exists: the
// signal is recorded as the task's fatal signal and the task exits.
void force_sig_fatal(int sig, task_struct* t);
// The thread group's ticks: the live threads' plus the dead threads'.
u64 task_utime(const task_struct* t);
u64 task_stime(const task_struct* t);
u64 thread_group_utime(const task_struct* t);
u64 thread_group_stime(const task_struct* t);

// The CPU's mode on this thread: what the tick interrupts.  A user program
// burning CPU runs in user mode, the kernel in system mode (the default),
// a task asleep in a wait that moves the clock is idle (nobody is charged).
enum class cpu_mode { system, user, idle };
cpu_mode current_cpu_mode();
class CpuModeScope {
public:
    explicit CpuModeScope(cpu_mode m);
    ~CpuModeScope();
    CpuModeScope(const CpuModeScope&) = delete;
    CpuModeScope& operator=(const CpuModeScope&) = delete;
private:
    cpu_mode prev_;
};
// The timer tick, `ticks` jiffies at once (the clock calls it on the
// thread that moved jiffies): do_timer, then update_process_times for the
// task this thread runs.
void timer_tick(u64 ticks);

// /proc/<pid>: made when a group leader execs, gone when it exits; each
// registered entry appears in it with the pid as its data (PDE_data).
// Registering a name again replaces its entry.
struct file_operations;
void register_proc_pid_entry(const char* name, umode_t mode, const file_operations* fops);
int proc_pid_of(const file* f);   // the pid whose directory holds f

// The card's own process code (mm/syspage.cpp) that these paths call.
void syspage_init();                               // start_kernel, before rest_init
void tarnbus_region_init();                        // start_kernel, right after syspage_init (mm/tarnbus_region.cpp)
void proc_syspage_init();                          // after proc_root_init: bay files, vm sysctls
void map_syspage(task_struct* t);                 // exec, for a group leader
int start_export_task_ustime();                    // prctl 17
void stop_export_task_ustime(task_struct* t);      // do_exit
void syspage_update_clock();                       // do_timer
void syspage_update_ustime(task_struct* t);        // update_process_times

// ---- User address space ---------------------------------------------------
// access_ok as the 32-bit kernel has it: the whole range below TASK_SIZE,
// computed without overflow.
constexpr int VERIFY_READ = 0, VERIFY_WRITE = 1;
bool access_ok(int type, uaddr_t addr, unsigned long size);
// Bytes not copied (0 on success); an unmapped or read-only page stops the copy.
unsigned long copy_to_user(uaddr_t to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, uaddr_t from, unsigned long n);
unsigned long clear_user(uaddr_t to, unsigned long n);
long strncpy_from_user(char* dst, uaddr_t src, long count);
// get_user/put_user of 1, 2 or 4 bytes, big-endian in user memory: 0 or -EFAULT.
int get_user_u8(u8* v, uaddr_t a);
int get_user_u16(u16* v, uaddr_t a);
int get_user_u32(u32* v, uaddr_t a);
int put_user_u8(u8 v, uaddr_t a);
int put_user_u16(u16 v, uaddr_t a);
int put_user_u32(u32 v, uaddr_t a);
#define get_user(x, a) get_user_sized(&(x), (a))
#define put_user(x, a) put_user_sized((x), (a))
template <typename T> int get_user_sized(T* x, uaddr_t a) {
    if constexpr (sizeof(T) == 1) { u8 v; int r = get_user_u8(&v, a); *x = T(v); return r; }
    else if constexpr (sizeof(T) == 2) { u16 v; int r = get_user_u16(&v, a); *x = T(v); return r; }
    else { static_assert(sizeof(T) == 4); u32 v; int r = get_user_u32(&v, a); *x = T(v); return r; }
}
template <typename T> int put_user_sized(T x, uaddr_t a) {
    if constexpr (sizeof(T) == 1) return put_user_u8(u8(x), a);
    else if constexpr (sizeof(T) == 2) return put_user_u16(u16(x), a);
    else { static_assert(sizeof(T) == 4); return put_user_u32(u32(x), a); }
}

// ---- The user-space side (tests, cardsim) ------------------------------------
// A user process with its own address space; becomes current for the
// calling thread while a UserScope is alive.
task_struct* uspace_create_task(const std::string& comm, bool root = true);
void uspace_destroy_task(task_struct* t);   // closes its files, drops its mappings
void uspace_set_root(task_struct* t, bool root);   // root keeps every capability; a user has none
// Anonymous user memory (zeroed RAM frames), page-aligned; 0 on failure.
uaddr_t uspace_alloc(task_struct* t, unsigned long len);
// Copies through the task's page tables (what the process itself would see).
bool uspace_peek(task_struct* t, uaddr_t a, void* buf, unsigned long n);
bool uspace_poke(task_struct* t, uaddr_t a, const void* buf, unsigned long n);

// A host thread runs the task: its program's commands, a thread's own
// script, a delivery of its signals.  One host thread at a time; the same
// one may nest.  A signal forced on the task while it ran is taken when
// the last scope ends.
class TaskRunScope {
public:
    explicit TaskRunScope(task_struct* t);
    ~TaskRunScope();
    TaskRunScope(const TaskRunScope&) = delete;
    TaskRunScope& operator=(const TaskRunScope&) = delete;
private:
    task_struct* t_;
};
// Waits (in real time, at most max_real_ms) until every host thread that
// force_sig_kick started has ended.  False at the limit.
bool signal_kicks_settle(unsigned max_real_ms);

class UserScope {
public:
    explicit UserScope(task_struct* t) : prev_(current_task()) { set_current_task(t); }
    ~UserScope() { set_current_task(prev_); }
    UserScope(const UserScope&) = delete;
    UserScope& operator=(const UserScope&) = delete;
private:
    task_struct* prev_;
};

// The process's own loads and stores (a user program's memory accesses):
// 0, or the signal the access raises (SIGSEGV_K: no area, or a store to an
// area without VM_WRITE; SIGBUS_K: a special mapping without its page).
// The signal is not delivered here.
int uspace_load(task_struct* t, uaddr_t a, void* buf, unsigned long n);
int uspace_store(task_struct* t, uaddr_t a, const void* buf, unsigned long n);

// Exec: a fresh 32-bit address space with the argument stack in the page
// (or pages) that end at STACK_TOP, then (for a thread-group leader) the
// syspage.  The stack holds the file name, the arguments and the
// auxiliary vector as the kernel's ELF loader leaves them for a static
// program; r1 points at argc.  The one-argument form passes argv {name}.
// -E2BIG for an argument longer than 128 KiB or a stack over 2 MiB.
constexpr uaddr_t STACK_TOP = 0xBFFFE000u;
int sys_execve(const std::string& name);
int sys_execve(const std::string& name, const std::vector<std::string>& argv);
// Maps `pages` (nullptr-terminated; an empty list leaves the area without
// pages, and an access then raises SIGBUS) at addr.  Without VM_WRITE the
// user can never write it.
int install_special_mapping(mm_struct* mm, uaddr_t addr, unsigned long len, unsigned long vm_flags, page** pages);
// fs.suid_dumpable: what `dumpable` becomes for a process whose
// credentials changed (a set-id exec, setresuid): 0, 1 or 2.
extern int suid_dumpable;
// setresuid(2): -1 leaves an id; without CAP_SETUID each new id must be
// one of the current real, effective and saved ids.  The file-system id
// follows the effective id, the capabilities follow the ids as the
// kernel's capability rules have them, and a changed effective id makes
// the address space's `dumpable` suid_dumpable.
int sys_setresuid(int ruid, int euid, int suid);
constexpr int PR_EXPORT_TASK_USTIME = 17;
int sys_prctl(int option, kulong arg2, kulong arg3, kulong arg4, kulong arg5);
int sys_getpid();   // the thread group's id
int sys_gettid();

// ---- System calls of the current task ---------------------------------------
// Return a non-negative result or a negative errno, as the kernel's do.
// File descriptors start at 3 and the lowest free one is used first.
// Faults: "get_empty_filp" (a file for an open, also filp_open's),
// "vm_area_alloc" (the area of an mmap).
int sys_open(const std::string& path, unsigned flags, umode_t mode = 0644);
int sys_close(int fd);
long sys_read(int fd, uaddr_t buf, size_t count);
long sys_write(int fd, uaddr_t buf, size_t count);
loff_t sys_lseek(int fd, loff_t off, int whence);
long sys_ioctl(int fd, unsigned cmd, kulong arg);          // legacy or unlocked entry
long sys_compat_ioctl(int fd, unsigned cmd, kulong arg);   // the compat entry
struct pollfd_k { int fd; short events; short revents; };
int sys_poll(pollfd_k* fds, unsigned nfds, int timeout_ms);
long sys_mmap(uaddr_t addr, unsigned long len, unsigned prot, unsigned flags, int fd, unsigned long pgoff);
int sys_munmap(uaddr_t addr, unsigned long len);
file* fget(int fd);   // the current task's open file, or nullptr
// The same with a reference held until fput (the file outlives a close meanwhile).
file* fget_ref(int fd);
void fput(file* f);
int sys_unlink(const std::string& path);
int sys_rename(const std::string& from, const std::string& to);
int sys_symlink(const std::string& target, const std::string& linkpath);
int sys_mkdir(const std::string& path, umode_t mode);
int sys_stat(const std::string& path, struct stat_k* st);
// The mode mask applied to created files (022 at boot).
unsigned sys_umask(unsigned mask);

// Convenience for tests and cardsim: whole-file read and write through the
// syscalls with a scratch user buffer.  read returns the bytes or a
// negative errno in `err`.
std::string uspace_read_file(const std::string& path, int* err = nullptr);
int uspace_write_file(const std::string& path, const std::string& text);
