// Fatal-signal notification: a supervising parent with fault_notify set
// gets SIGUSR1 before its child dies of a fatal signal.
#include <algorithm>
#include <cstdio>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/kstring.h"
#include "kern/proc_fs.h"
#include "kern/fs.h"
#include "kern/printk.h"
#include "kern/signal.h"
#include "kern/types.h"

// Signals a parent that opted in just before its child dies, and for SIGBUS also logs the child's
// user stack. Opting in sets a field on the parent's task, through prctl_set_fault_notify or the
// /proc fault_notify entry, and fault_notify_parent tests it. The stack print follows saved frame
// pointers through user memory and names each code address by its mapping. A second /proc entry
// reads and sets a task's CPU times with the same copy and lookup helpers.
void print_user_stack(user_regs32* regs);

int prctl_set_fault_notify() {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    // Marks the caller itself, as the parent to be told; writing 0 to its /proc entry clears the
    // mark.
    current_task()->fault_notify = 1;
    return 0;
}

void fault_notify_parent(task_struct* t, int sig, user_regs32* regs) {
    if (sig == SIGTERM_K || (t->signal && t->signal->group_exit_code == SIGTERM_K)) return;
    task_struct* parent = t->ppid ? find_task_by_pid(t->ppid) : nullptr;
    if (!parent || parent->exited || !parent->fault_notify) return;
    // Threads taken down by a group exit die of SIGKILL, so the group's code decides: 0x100
    // returns here, while 11 still notifies.
    if (sig == SIGKILL_K && t->signal && t->signal->group_exit && t->signal->group_exit_code > 0x40) return;
    if (sig == SIGBUS_K) {
        printk("Process : %.20s (%d) encountered fatal signal %d \n", t->comm.c_str(), t->pid, sig);
        printk("Process : %.20s stack : ", t->comm.c_str());
        // The walk reads user memory and current_task()'s mappings, so it runs inside t's scope,
        // which closes before the signal is sent.
        UserScope as(t);
        print_user_stack(regs);
        printk("\n");
    }
    // As an ordinary user signal from the dying task; then the parent runs.
    send_sig(SIGUSR1_K, parent);
}

// ---- The user stack print ------------------------------------------------------------
void print_user_nip(uaddr_t address) {
    task_struct* t = current_task();
    if (!address || !t->mm) return;
    const vm_area_struct* vma = nullptr;   // the first mapping that ends above it
    for (const auto& v : t->mm->vmas)
        if (v->vm_end > address && (!vma || v->vm_start < vma->vm_start)) vma = v.get();
    if (!vma) return;
    std::string name;
    if (vma->vm_file && vma->vm_file->path.size() < 256) {
        const std::string& path = vma->vm_file->path;
        // The slash stays in base, so "/lib" can match only at the start of the file name:
        // "/libfoo.so.1" gives from 4, end 7 and the name "foo".
        std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        size_t lib = base.find("/lib"), so = base.find(".so");
        if (lib != std::string::npos && so != std::string::npos) {
            size_t from = lib + 4;
            size_t end = base.find(".so", from);
            if (end != std::string::npos) name = base.substr(from, end - from);
        }
    }
    // The kernel's %p: eight hex digits, no 0x.
    printk(" %s:%08x+%x", name.c_str(), unsigned(vma->vm_start), unsigned(address - vma->vm_start));
}

// Reads one big-endian frame, back chain then saved LR, and returns the back chain; an unreadable
// frame returns 0, which ends the walk. The first frame's LR is not printed, because that slot is
// for a callee to fill.
u32 user_getsp32(u32 sp, bool first, bool record) {
    u32 frame[2];
    if (!access_ok(VERIFY_READ, sp, 8) || copy_from_user(frame, sp, 8)) return 0;
    u32 back = be32_load(&frame[0]), lr = be32_load(&frame[1]);
    if (!first && !record) print_user_nip(lr);
    return back;
}

void print_user_stack(user_regs32* regs) {
    // Registers saved in kernel mode hold no user stack pointer to follow.
    if (!regs || !(regs->msr & MSR_PR_K)) return;
    print_user_nip(regs->nip);
    // The first frame is the faulting function's own; 32 callers follow at most.
    u32 sp = regs->gpr[1];
    for (int n = 0; sp && n <= 32; n++) sp = user_getsp32(sp, n == 0, false);
    printk("\n");
}

// ---- /proc/<pid>/fault_notify and /proc/<pid>/times ----------------------------------
namespace {

constexpr size_t PID_WRITE_MAX = 12;

// At most 12 bytes into a zeroed 13-byte buffer.
bool copy_write(char (&kbuf)[PID_WRITE_MAX + 1], uaddr_t buffer, size_t n) {
    // The thirteenth byte stays zero, so the parsers find an end even after a full 12-byte copy.
    return copy_from_user(kbuf, buffer, std::min(n, PID_WRITE_MAX)) == 0;
}

task_struct* live_task(const file* f) {
    task_struct* t = find_task_by_pid(proc_pid_of(f));
    return t && !t->exited ? t : nullptr;
}

ssize_t fault_notify_write(file* f, uaddr_t buffer, size_t count, loff_t*) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    char kbuf[PID_WRITE_MAX + 1] = {};
    if (!copy_write(kbuf, buffer, count)) return -EFAULT;
    char* end = nullptr;
    klong v = simple_strtol(kbuf, &end, 0);
    // Steps over a minus sign so that a lone "-" does not count as a number.
    const char* digits = kbuf[0] == '-' ? kbuf + 1 : kbuf;
    bool parsed = end > digits;
    if (parsed && *end == '\n') end++;
    task_struct* t = live_task(f);
    if (!t) return -ESRCH;
    t->fault_notify = u8(parsed ? v : 0);
    // Returns the bytes consumed: "1\n" stores 1 and returns 2.
    return parsed ? end - kbuf : -EIO;
}

ssize_t fault_notify_read(file* f, uaddr_t buffer, size_t count, loff_t* ppos) {
    task_struct* t = live_task(f);
    if (!t) return -ESRCH;
    char kbuf[8];
    int len = std::snprintf(kbuf, sizeof kbuf, "%u\n", unsigned(t->fault_notify));
    // The file position moves on with each read, so a reader that loops reaches end of file.
    return simple_read_from_buffer(buffer, count, ppos, kbuf, size_t(len));
}

ssize_t times_write(file* f, uaddr_t buffer, size_t count, loff_t*) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    size_t n = std::min(count, PID_WRITE_MAX);
    char kbuf[PID_WRITE_MAX + 1] = {};
    if (!copy_write(kbuf, buffer, n)) return -EFAULT;
    long long user = 0, sys = 0;
    int got = std::sscanf(kbuf, "%lli %lli", &user, &sys);
    if (got < 1) return -EIO;
    task_struct* t = live_task(f);
    if (!t) return -ESRCH;
    __atomic_store_n(&t->utime, u64(user), __ATOMIC_RELAXED);
    // One number sets utime alone and leaves stime as it was.
    if (got == 2) __atomic_store_n(&t->stime, u64(sys), __ATOMIC_RELAXED);
    return ssize_t(n);
}

ssize_t times_read(file* f, uaddr_t buffer, size_t count, loff_t* ppos) {
    task_struct* t = live_task(f);
    if (!t) return -ESRCH;
    // Two 64-bit values take at most 20 digits each, so with the space and the final zero 42 bytes
    // suffice.
    char kbuf[50];
    int len = std::snprintf(kbuf, sizeof kbuf, "%llu %llu", static_cast<unsigned long long>(task_utime(t)),
                            static_cast<unsigned long long>(task_stime(t)));
    return simple_read_from_buffer(buffer, count, ppos, kbuf, size_t(len));
}

const file_operations proc_fault_notify_operations = {
    .read = fault_notify_read,
    .write = fault_notify_write,
};
const file_operations proc_times_operations = {
    .read = times_read,
    .write = times_write,
};

int proc_pid_fault_init() {
    // Mode 0600 limits who can open the entries; the write handlers also demand CAP_SYS_ADMIN.
    register_proc_pid_entry("fault_notify", 0600, &proc_fault_notify_operations);
    register_proc_pid_entry("times", 0600, &proc_times_operations);
    return 0;
}

}  // namespace
core_initcall(proc_pid_fault_init);
