// Entering the next kernel and restarting: the next kernel gets the boot
// device tree in r3 and the board-info record in r4; every restart prints
// a stack trace first.
#include <cstdio>
#include "board/pyxl3.h"
#include "kern/crash.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/printk.h"
#include "kern/smp.h"
#include "kern/sync.h"

struct kimage;
u32 kimage_entry(const kimage* image);

void smp_send_stop() {
    int me = smp_processor_id();
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu != me) set_cpu_online(cpu, false);
}

void machine_shutdown() {}

// The card's lowmem addresses are its physical ones plus 0xC0000000.
static u32 lowmem_phys(const void* p) { return p ? u32(virt_to_phys(p)) : 0; }

void relocate_new_kernel(u32, u32, u32 entry, u32 arg4) {
    u32 regs[8] = {};
    regs[0] = lowmem_phys(crash_boot_params);   // r3
    regs[1] = lowmem_phys(crash_bd_info);       // r4
    regs[3] = arg4;                             // r6
    char why[64];
    std::snprintf(why, sizeof why, "next kernel at 0x%08x", entry);
    machine_stop_handover(why, entry, regs);
}

void machine_kexec(kimage* image) {
    if (ppc_md.machine_kexec) ppc_md.machine_kexec(image);
    int cpu = smp_processor_id();
    relocate_new_kernel(0, 0, kimage_entry(image), u32(get_hard_smp_processor_id(cpu)));
}

void machine_restart(char* cmd) {
    dump_stack();
    machine_shutdown();
    if (ppc_md.restart) ppc_md.restart(cmd);
    smp_send_stop();
    printk(KERN_EMERG "System Halted, OK to turn off power\n");
    LocalIrqSave irqs_off;
    machine_stop("halt", "System Halted, OK to turn off power");
}
