// Book-E core registers on the calling CPU, the cross-call that runs a
// function on every CPU, and the critical watchdog exception entry.
#include "kern/reg_booke.h"

#include <atomic>
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/ptrace.h"
#include "kern/smp.h"
#include "kern/sync.h"

namespace {
std::atomic<BookeSprBackend*> spr_backend{nullptr};

// Runs as `cpu` for a scope, the calling CPU restored on the way out.
class AsCpu {
public:
    explicit AsCpu(int cpu) : prev_(smp_processor_id()) { set_current_cpu(cpu); }
    ~AsCpu() { set_current_cpu(prev_); }
    AsCpu(const AsCpu&) = delete;
    AsCpu& operator=(const AsCpu&) = delete;
private:
    int prev_;
};

std::atomic<int> kexec_cpu_downs{0};

void booke_kexec_reset() { kexec_cpu_downs = 0; }
}  // namespace
kernel_reset_hook(booke_kexec_reset);

void booke_smp_kexec_cpu_down(int, int) {
    local_irq_disable();
    kexec_cpu_downs++;
}
int booke_kexec_cpu_downs() { return kexec_cpu_downs; }

void booke_spr_attach(BookeSprBackend* b) { spr_backend = b; }

u32 mfspr(int spr) {
    BookeSprBackend* b = spr_backend;
    int cpu = smp_processor_id();
    if (!b || cpu < 0 || cpu >= b->cores()) return 0;
    return b->spr_read(cpu, spr);
}

void mtspr(int spr, u32 value) {
    BookeSprBackend* b = spr_backend;
    int cpu = smp_processor_id();
    if (!b || cpu < 0 || cpu >= b->cores()) return;
    b->spr_write(cpu, spr, value);
}

int on_each_cpu(void (*func)(void* info), void* info, int) {
    int self = smp_processor_id();
    // The caller's CPU runs it too, with interrupts off as a cross-call
    // handler would be.
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_online(cpu) && cpu != self) continue;
        AsCpu as(cpu);
        LocalIrqSave off;
        func(info);
    }
    return 0;
}

void WatchdogException(pt_regs* regs) { WatchdogHandler(regs); }

void booke_watchdog_exception(int core) {
    AsCpu as(core);
    // A critical exception: taken whatever the external-interrupt enable
    // says, in interrupt context.
    pt_regs regs;
    regs.trap = 0x1020;   // watchdog vector
    regs.msr = 0x00029000;
    irq_enter();
    try {
        WatchdogException(&regs);
    } catch (...) {
        irq_exit();
        throw;
    }
    irq_exit();
}
