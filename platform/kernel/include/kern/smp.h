// Secondary CPUs: the CPU maps read from the device tree, the SMP
// operations a platform installs, the bring-up that kicks each possible CPU
// and waits for it to call in, and the code at the kernel's secondary entry
// that a released core runs.  A core that calls in becomes an online CPU
// with a record of how it arrived; set_current_cpu() may then act as it.
#pragma once
#include "kern/sync.h"
#include "kern/types.h"

struct device_node;

// ---- CPU maps (from the /cpus nodes, in tree order) --------------------------------
// Logical CPU n is the n-th "cpu" node; its hardware index is the node's "reg".
extern int smp_hw_index[NR_CPUS];
inline int get_hard_smp_processor_id(int cpu) { return smp_hw_index[cpu]; }
// Reads the maps from the node tree (after unflatten; again after a reset).
void smp_setup_cpu_maps();
bool cpu_possible(int cpu);
int num_possible_cpus();
// The node of logical CPU `cpu` (its "reg" is the CPU's hardware index),
// with a reference taken; nullptr when the tree has none.  thread may be nullptr.
device_node* of_get_cpu_node(int cpu, unsigned* thread);

// ---- CPU features of the cores ------------------------------------------------------
constexpr unsigned long CPU_FTR_DBELL = 0x00000004;    // processor doorbells
constexpr unsigned long CPU_FTR_E500MC = 0x00000008;   // e500mc core
bool cpu_has_feature(unsigned long feature);
// The card's cores are e500mc with doorbells; tests may pretend otherwise.
void set_cpu_features(unsigned long features);

// ---- SMP operations ----------------------------------------------------------------------
struct smp_ops_t {
    void (*message_pass)(int target, int msg) = nullptr;
    int (*probe)() = nullptr;          // how many CPUs may be brought up
    void (*kick_cpu)(int nr) = nullptr;
};
extern smp_ops_t* smp_ops;

// Inter-processor messages.  target: a CPU, or one of the MSG_ALL forms.
constexpr int MSG_ALL = -1;
constexpr int MSG_ALL_BUT_SELF = -2;
constexpr int PPC_MSG_CALL_FUNCTION = 0;
constexpr int PPC_MSG_RESCHEDULE = 1;
void smp_mpic_message_pass(int target, int msg);   // through the MPIC's IPIs
int smp_mpic_probe();                               // the possible CPUs
void doorbell_message_pass(int target, int msg);   // through processor doorbells
// Messages each CPU received, and by which road (for tests).
unsigned long smp_mpic_messages(int cpu);
unsigned long smp_doorbell_messages(int cpu);

// Resets core `cpu` through the MPIC's processor initialisation register
// (set the core's bit, then clear it).
void mpic_reset_core(int cpu);
namespace mpic_greg {
constexpr u32 processor_init = 0x1090;   // one bit per core: 1 holds it in reset
}

// ---- Secondary entry -----------------------------------------------------------------------
// A core released to this physical address runs the kernel's secondary
// start: it takes its CPU number from its PIR, stores it into
// __secondary_hold_acknowledge and calls in.
constexpr phys_addr_t SECONDARY_ENTRY_PHYS = 0x24;
extern volatile int __secondary_hold_acknowledge;   // -1 while nobody is acknowledging
void secondary_entry(u32 r3, u32 pir);

// ---- Bring-up ------------------------------------------------------------------------------
// Kicks every possible CPU that is not online yet, in CPU order, and
// waits up to 5 s for each to call in: "Processor %u found." or
// "Processor %u is stuck.", then "Brought up %d CPUs".  The boot runs it at
// the secondary-CPU step.
void smp_init();
// One CPU: 0 once it called in (it is online then), -EINVAL without SMP
// operations or for a CPU that is not possible, -ENOENT when it is stuck.
int __cpu_up(int cpu);

struct cpu_record {
    bool called_in = false;
    u32 r3 = 0;       // as the core found them at its entry
    u32 pir = 0;
    int entries = 0;  // times a core entered the kernel as this CPU
};
cpu_record smp_cpu_record(int cpu);

// ---- Caches ----------------------------------------------------------------------------------
// Writes back the data cache over [start, stop) so a core that is not yet
// coherent sees the stores.  Counted for tests.
void flush_dcache_range(unsigned long start, unsigned long stop);
unsigned long dcache_flush_count();

// ---- Cross-CPU function calls -----------------------------------------------------------------
// A call for another CPU waits in that CPU's queue until the CPU takes its
// interrupt: smp_cpu_run(cpu) acts as that CPU, runs its queued calls in
// interrupt context with interrupts off and then its pending softirqs.  A
// call for the calling CPU runs at once with interrupts off.  wait: the
// call runs at once on the target (acting as it) before returning.
// 0, or -ENXIO when the CPU is not online (nothing is queued then).
int smp_call_function_single(int cpu, void (*func)(void* info), void* info, int wait);
// One online CPU of a single-word mask: the calling CPU when it is in the
// mask, else the lowest.  -ENXIO when no CPU of the mask is online.
int smp_call_function_any(unsigned long mask, void (*func)(void* info), void* info, int wait);
// Runs what waits for `cpu` (and the softirqs it raises); the calls run.
int smp_cpu_run(int cpu);
size_t smp_calls_pending(int cpu);
// ---- Cross-calls ---------------------------------------------------------------------------
// Runs func(info) on every online CPU, the caller's own included, each run
// as that CPU (smp_processor_id() is the target).  Returns 0.  The
// simulated call is synchronous whatever `wait` says.
int on_each_cpu(void (*func)(void* info), void* info, int wait);
