// Fatal-signal notification: a supervising parent with fault_notify set
// gets SIGUSR1 before its child dies of a fatal signal.
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/printk.h"
#include "kern/signal.h"
#include "kern/types.h"

void print_user_stack(user_regs32* regs);

int prctl_set_fault_notify() {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    current_task()->fault_notify = 1;
    return 0;
}

void fault_notify_parent(task_struct* t, int sig, user_regs32* regs) {
    if (sig == SIGTERM_K || (t->signal && t->signal->group_exit_code == SIGTERM_K)) return;
    task_struct* parent = t->ppid ? find_task_by_pid(t->ppid) : nullptr;
    if (!parent || parent->exited || !parent->fault_notify) return;
    if (sig == SIGKILL_K && t->signal && t->signal->group_exit && t->signal->group_exit_code > 0x40) return;
    if (sig == SIGBUS_K) {
        printk("Process : %.20s (%d) encountered fatal signal %d \n", t->comm.c_str(), t->pid, sig);
        printk("Process : %.20s stack : ", t->comm.c_str());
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

u32 user_getsp32(u32 sp, bool first, bool record) {
    u32 frame[2];
    if (!access_ok(VERIFY_READ, sp, 8) || copy_from_user(frame, sp, 8)) return 0;
    u32 back = be32_load(&frame[0]), lr = be32_load(&frame[1]);
    if (!first && !record) print_user_nip(lr);
    return back;
}

void print_user_stack(user_regs32* regs) {
    if (!regs || !(regs->msr & MSR_PR_K)) return;
    print_user_nip(regs->nip);
    // The first frame is the faulting function's own; 32 callers follow at most.
    u32 sp = regs->gpr[1];
    for (int n = 0; sp && n <= 32; n++) sp = user_getsp32(sp, n == 0, false);
    printk("\n");
}
