// Machine descriptions and the boot of the kernel.
#pragma once
#include <string>
#include <vector>
#include "kern/memory.h"
#include "kern/types.h"

struct pt_regs;
struct pci_controller;
struct pci_dev;
struct seq_file;
struct rtc_time;
struct mpic;

// The machine description the probe chose (ppc_md) and the hooks it carries.
struct machdep_calls {
    const char* name = nullptr;
    int (*probe)() = nullptr;
    void (*setup_arch)() = nullptr;
    void (*init_early)() = nullptr;
    void (*init_IRQ)() = nullptr;
    unsigned (*get_irq)() = nullptr;
    void (*show_cpuinfo)(seq_file* m) = nullptr;
    void (*restart)(char* cmd) = nullptr;
    void (*power_off)() = nullptr;
    void (*halt)() = nullptr;
    void (*calibrate_decr)() = nullptr;
    void (*pci_irq_fixup)(pci_dev* dev) = nullptr;
    void (*pcibios_fixup_resources)(pci_dev* dev) = nullptr;
    void (*pcibios_fixup_bus)(void* bus) = nullptr;
    int (*pci_exclude_device)(pci_controller* hose, u8 bus, u8 devfn) = nullptr;
    int (*machine_check_exception)(pt_regs* regs) = nullptr;
    int (*get_rtc_time)(rtc_time* tm) = nullptr;
    int (*set_rtc_time)(rtc_time* tm) = nullptr;
    void (*machine_kexec)(void* image) = nullptr;
    void (*kexec_cpu_down)(int crash_shutdown, int secondary) = nullptr;
    void (*idle)() = nullptr;
};
extern machdep_calls ppc_md;
// define_machine(mach_t104x_qds) = { ... }: registered in definition order;
// the boot copies the first whose probe answers non-zero into ppc_md.
struct machine_registrar { machine_registrar(machdep_calls* md, const char* name); };
#define define_machine(mach) \
    extern machdep_calls mach; static machine_registrar __mach_##mach(&mach, #mach); machdep_calls mach
// The description that was chosen, by its definition name
// ("mach_t104x_qds"; "" before the probe).
std::string machine_name_chosen();
// The probe: true when a description answered (it is in ppc_md then).
// Prints "Using <name> machine description".
bool probe_machine();

// ---- Boot ----------------------------------------------------------------------------
// Hooks of the kernel's boot that the board's own code fills; the boot
// calls each when set (all nullptr by default).  They follow the card's
// boot order (see start_kernel).
struct boot_hooks {
    // /chosen scan: after the kernel's own handling of bootargs and the
    // memory-limit and crash-kernel properties.
    void (*early_init_dt_scan_chosen_board)(unsigned long node) = nullptr;
    // early_init_devtree reservations, after the kernel's own (image,
    // crash kernel, blob, initrd, reservation map).  A region that belongs
    // at the end of the 64-bit reservation-map walk is skipped when
    // early_reserve_map_was_legacy() says the walk ended early.
    void (*early_reserve_board)() = nullptr;
    // show_cpuinfo summary block, last line.
    void (*cpuinfo_summary_tail)(seq_file* m) = nullptr;
    // start_kernel's last steps before rest_init (syspage, punt regions...).
    void (*late_start_kernel)() = nullptr;
    // Release of the secondary CPUs (smp_init).
    void (*smp_release_cpus)() = nullptr;
    // Console registration (console_init).
    void (*console_init)() = nullptr;
};
extern boot_hooks board_boot_hooks;

// start_kernel(dt_phys): boots from the device tree at that physical
// address, as the boot monitor hands it over in r3.  A blob outside the
// kernel's memory (or not a tree) is reported and stops the machine.  In
// order: the early device-tree scan (/chosen with its board hook, the
// root's cell sizes, memory; cmd_line is copied to boot_command_line and
// the early parameters are parsed; reservations: kernel image, crash
// kernel, blob, initrd, reservation map, board), the machine probe (none
// answering stops the machine), setup_arch (unflatten, since the board's
// set-up walks the node tree; init_early; ppc_md.setup_arch),
// saved_command_line, the normal parameters, mem_init, init_IRQ, console
// init (console init calls, then the board hook), proc_root_init with
// /proc/cpuinfo, /proc/cmdline and /proc/modules, the late board steps,
// the secondary CPUs, the built-in parameters' sysfs files, then the
// init-call levels in order.  Returns when the boot is complete (user
// space may start) or throws MachineStop.
void start_kernel(phys_addr_t dt_phys);
bool kernel_booted();
// Tear down everything the boot made (tests run several boots in one
// process): every module is unloaded, every service reset.
void kernel_reset();
// Reset hooks for services that keep state across boots.  kernel_reset
// unloads every module first, then runs the hooks in ascending order
// (registration order among equals).
struct reset_registrar { reset_registrar(void (*fn)(), int order = 0); };
#define kernel_reset_hook(fn) static reset_registrar __reset_##fn(fn)

// ---- What the early boot found --------------------------------------------------------------
extern resource crashk_res;              // "linux,crashkernel-base/-size", then as reserved
extern u64 memory_limit;                 // "linux,memory-limit" (0: none)
extern kulong initrd_start, initrd_end;  // kernel addresses ("linux,initrd-start/-end")
// The /memory ranges as the tree gives them (before the memory limit).
std::vector<LmbRegion> lmb_memory_regions();
// True when the reservation map was in the legacy 32-bit pair form.
bool early_reserve_map_was_legacy();
// The boot CPU node's "timebase-frequency" and "clock-frequency".
extern kulong ppc_tb_freq, ppc_proc_freq;
// Online CPUs (the boot CPU from start_kernel; the others as they are released).
extern unsigned long cpu_online_map;
void set_cpu_online(int cpu, bool online);
bool cpu_online(int cpu);
int num_online_cpus();
