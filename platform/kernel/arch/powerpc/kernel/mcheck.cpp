// The machine-check interrupt of the CPUs.
#include "kern/mcheck.h"
#include <atomic>
#include "kern/ptrace.h"
#include "kern/smp.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/machdep.h"

namespace {
struct McheckSprs {
    u32 mcsr = 0;
    u32 last_write = 0;
    u64 mcar = 0;
};
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct mcheck_state {
    McheckSprs sprs[NR_CPUS] = {};
};
mcheck_state st;
// An atomic, so beside the state; the reset clears it too.
std::atomic<unsigned long> taken{0};

McheckSprs& mine() {
    int cpu = smp_processor_id();
    return st.sprs[cpu >= 0 && cpu < NR_CPUS ? cpu : 0];
}

bool runs_user_code(const task_struct* t) { return t && t->signal && !t->kthread && !t->exited; }

void mcheck_reset() {
    st = {};
    taken = 0;
}
}  // namespace
kernel_reset_hook(mcheck_reset);

u32 mfspr_mcsr() { return mine().mcsr; }
void mtspr_mcsr(u32 v) {
    McheckSprs& s = mine();
    s.last_write = v;
    s.mcsr &= ~v;
}
u64 mfspr_mcar() { return mine().mcar; }
u32 mcsr_last_write(int cpu) { return cpu >= 0 && cpu < NR_CPUS ? st.sprs[cpu].last_write : 0; }
void mcsr_set(int cpu, u32 v) {
    if (cpu >= 0 && cpu < NR_CPUS) st.sprs[cpu].mcsr = v;
}
u32 mcsr_peek(int cpu) { return cpu >= 0 && cpu < NR_CPUS ? st.sprs[cpu].mcsr : 0; }
unsigned long machine_checks_taken() { return taken; }

int cpu_machine_check(pt_regs*) { return 0; }

void machine_check_input(u32 mcsr_bits) {
    mine().mcsr |= mcsr_bits;
    taken++;
    task_struct* t = current_task();
    pt_regs regs;
    bool user = runs_user_code(t);
    if (user) {
        copy_regs(regs, t->regs);
        regs.msr |= MSR_PR_K;
    } else {
        regs.nip = MCHK_KERNEL_NIP;
        regs.msr = MCHK_KERNEL_MSR;
    }
    regs.trap = 0x200;
    // The exception runs with interrupts off on the CPU that took it.
    {
        LocalIrqSave off;
        machine_check_exception(&regs);
    }
    if (user && !t->exited) copy_regs(t->regs, regs);
}
