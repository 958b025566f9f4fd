// The oops report: die, with the registers; every oops panics on this card
// (panic_on_oops is 1 from boot) after the crash hook has run.
#include <cstdio>
#include <cstring>
#include "kern/console.h"
#include "kern/crash.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/mcheck.h"
#include "kern/ptrace.h"
#include "kern/signal.h"
#include "board/zenq_mchk.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"

bool kexec_should_crash_current();

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct die_state {
    int die_counter = 0;
    int tainted = 0;
};
die_state st;
// The die lock with its owner, so a nested oops on the same CPU goes on.
// An atomic, so beside the state; the reset frees it too.
std::atomic<int> die_lock_owner{-1};
constexpr int TAINT_DIE = 1 << 7;

void die_reset() {
    st = {};
    die_lock_owner = -1;
}
}  // namespace
kernel_reset_hook(die_reset);

void show_regs(const pt_regs* regs) {
    task_struct* t = current_task();
    printk("NIP: %08x LR: %08x CTR: %08x\n", regs->nip, regs->link, regs->ctr);
    printk("REGS: %08x TRAP: %04x   %s  (2.6.32)\n", 0xC0000000u, regs->trap, st.tainted ? "Tainted: G      D" : "Not tainted");
    printk("MSR: %08x  CR: %08x  XER: %08x\n", regs->msr, regs->ccr, regs->xer);
    printk("DEAR: %08x, ESR: %08x\n", regs->dar, regs->dsisr);
    printk("TASK = %08x[%d] '%s' CPU: %d\n", 0xC0000000u, t->pid, t->comm.c_str(), smp_processor_id());
    for (int i = 0; i < 32; i += 8)
        printk("GPR%02d: %08x %08x %08x %08x %08x %08x %08x %08x\n", i, regs->gpr[i], regs->gpr[i + 1],
               regs->gpr[i + 2], regs->gpr[i + 3], regs->gpr[i + 4], regs->gpr[i + 5], regs->gpr[i + 6],
               regs->gpr[i + 7]);
    printk("NIP [%08x]\n", regs->nip);
    printk("LR [%08x]\n", regs->link);
}

// The stack of the current task; its lines reach the crash console.
static void show_stack() {
    printk("Call Trace:\n");
    printk("[%08x] [%08x] dump_stack\n", 0xC0000000u, 0xC0000000u);
}

void dump_stack() {
    dump_stack_in_progress = 1;
    show_stack();
    dump_stack_in_progress = 0;
}

int die(const char* str, pt_regs* regs, long err) {
    int me = smp_processor_id();
    int expected = -1;
    // A second CPU waits for the first oops text; a nested oops on this CPU goes on.
    while (!die_lock_owner.compare_exchange_weak(expected, me) && expected != me) {
        expected = -1;
        cpu_relax();
    }
    bool nested = expected == me;
    console_verbose();
    ++oops_in_progress;   // bust_spinlocks(1): the crash console gets every line
    printk("Oops: %s, sig: %ld [#%d]\n", str, err, ++st.die_counter);
    printk("SMP NR_CPUS=%d ", NR_CPUS);
    printk("%s\n", ppc_md.name ? ppc_md.name : "");
    std::string mods;
    for (const auto& m : lsmod()) mods += " " + m.name;
    printk("Modules linked in:%s\n", mods.c_str());
    show_regs(regs);
    if (oops_in_progress) --oops_in_progress;
    st.tainted |= TAINT_DIE;
    if (!nested) die_lock_owner = -1;

    if (kexec_should_crash_current()) crash_kexec(regs);
    crash_kexec_secondary(regs);
    if (in_interrupt()) panic("Fatal exception in interrupt");
    if (panic_on_oops) {
        printk("Kolvex. panic on oops.\n");
        panic("Fatal exception");
    }
    do_exit(current_task(), int(err));
    return 0;
}

void bad_page_fault(pt_regs* regs, u32 address, int sig) {
    printk(KERN_ALERT "Unable to handle kernel paging request for data at address 0x%08x\n", address);
    printk(KERN_ALERT "Faulting instruction address: 0x%08x\n", regs->nip);
    die("Kernel access of bad area", regs, sig);
}

// ---- Machine check ----------------------------------------------------------------------
int (*zenq_mchk)(struct pt_regs* regs, unsigned int reason) = nullptr;
EXPORT_SYMBOL(zenq_mchk);

static bool user_mode(const pt_regs* regs) { return regs->msr & MSR_PR_K; }

void _exception(int signr, pt_regs* regs, int code, u32 addr) {
    if (!user_mode(regs)) {
        die("Exception in kernel mode", regs, signr);
        return;
    }
    task_struct* t = current_task();
    // Delivery builds the signal frame and any core from the saved registers.
    copy_regs(t->regs, *regs);
    force_sig_info(signr, code, addr, t);
}

void machine_check_exception(pt_regs* regs) {
    // The outside module's look comes first; what it answers does not
    // change the handling below.
    if (zenq_mchk) zenq_mchk(regs, ZENQ_MCHK_REASON_MCHECK);
    int recover = ppc_md.machine_check_exception ? ppc_md.machine_check_exception(regs) : cpu_machine_check(regs);
    if (recover > 0) return;
    if (user_mode(regs)) {
        _exception(SIGBUS_K, regs, BUS_ADRERR_K, regs->nip);
        return;
    }
    printk("MCAR 0x%016llx MCHKRET 0x%x MCSR 0x%lx MSR 0x%lx \n", 0ull, 0u, 0ul, static_cast<unsigned long>(regs->msr));
    die("Machine check", regs, SIGBUS_K);
}
EXPORT_SYMBOL(machine_check_exception);
