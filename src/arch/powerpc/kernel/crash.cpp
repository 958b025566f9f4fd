// The crash shutdown: the crashing CPU waits only briefly for the other
// CPUs to enter on soft reset, then stops them in hardware.
#include <atomic>
#include "board/pyxl3.h"
#include "kern/crash.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/sync.h"
#include "kern/time.h"

int soft_reset_retry_cnt = 0;
int crashing_cpu = -1;
unsigned long cpus_in_crash = 0;
unsigned long cpus_in_sr = 0;             // CPUs in the soft-reset set
std::atomic<int> enter_on_soft_reset{0};  // CPUs that entered on soft reset

struct kimage;
void machine_kexec(kimage* image);
kimage* kexec_crash_image_ptr();

namespace guts_reg {
constexpr u32 cpu_stop = 0x70;   // bit n stops CPU n
}

namespace {
constexpr int soft_reset_polls = 1000;

void crash_reset() {
    soft_reset_retry_cnt = 0;
    crashing_cpu = -1;
    cpus_in_crash = cpus_in_sr = 0;
    enter_on_soft_reset = 0;
}
}  // namespace
kernel_reset_hook(crash_reset);

void machine_crash_shutdown(pt_regs*) {
    crashing_cpu = smp_processor_id();
    cpus_in_crash |= 1ul << crashing_cpu;
}

void crash_kexec_secondary(pt_regs*) {
    LocalIrqSave irqs_off;
    for (int i = 0; i < 5 && crashing_cpu < 0; i++) udelay(1000);
    int me = smp_processor_id();
    if (crashing_cpu < 0) {
        cpus_in_sr &= ~(1ul << me);
        return;
    }
    if (crashing_cpu != me) return;   // the kernel's crash IPI callback: this CPU stops
    int others = 0;
    for (int cpu = 0; cpu < 4; cpu++) others += cpu_online(cpu);
    others -= 1;
    cpus_in_sr &= ~(1ul << me);
    int left = soft_reset_polls;
    while (enter_on_soft_reset.load() != others && left > 0) left--;
    if (enter_on_soft_reset.load() == others) {
        soft_reset_retry_cnt = left;
    } else {
        soft_reset_retry_cnt = 0;
        u32 stop = 0xF & ~(1u << me);
        if (tolva_guts) out_be32(tolva_guts + guts_reg::cpu_stop, in_be32(tolva_guts + guts_reg::cpu_stop) | stop);
        cpus_in_crash |= stop;
    }
    cpus_in_crash |= 1ul << me;
    if (ppc_md.kexec_cpu_down) ppc_md.kexec_cpu_down(1, 0);
    machine_kexec(kexec_crash_image_ptr());
}
