// Secondary CPUs: maps from the tree, SMP operations, the bring-up at the
// boot's secondary-CPU step and the secondary entry a released core runs.
#include "kern/smp.h"

#include <array>
#include <mutex>
#include <vector>

#include "kern/errno.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/time.h"

int smp_hw_index[NR_CPUS];
smp_ops_t* smp_ops = nullptr;
volatile int __secondary_hold_acknowledge = -1;

namespace {

constexpr unsigned long card_cpu_features = CPU_FTR_DBELL | CPU_FTR_E500MC;
// The kernel waits this long for a kicked CPU: 50000 polls, 100 us apart.
constexpr int callin_polls = 50000;
constexpr unsigned callin_poll_us = 100;

struct cpu_call { void (*func)(void*); void* info; };

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct smp_state {
    bool maps_read = false;
    int possible = 1;
    unsigned long features = card_cpu_features;
    std::array<cpu_record, NR_CPUS> records{};
    std::array<unsigned long, NR_CPUS> mpic_msgs{};
    std::array<unsigned long, NR_CPUS> dbell_msgs{};
    unsigned long flushes = 0;
    // The cross-calls queued for each CPU, run when it next runs.
    std::array<std::vector<cpu_call>, NR_CPUS> calls{};
};
smp_state& S() {
    static auto* s = new smp_state;
    return *s;
}
// The maps, the features, the records and the counters.
std::mutex& smp_lock() {
    static auto* m = new std::mutex;
    return *m;
}
// The cross-call queues.
std::mutex& call_lock() {
    static auto* m = new std::mutex;
    return *m;
}

u32 cells_value(const u8* p, int cells) {
    u64 v = 0;
    for (int i = 0; i < cells; i++) v = v << 32 | be32_load(p + 4 * i);
    return u32(v);
}

int node_cells(const device_node* np, const char* name, int dflt) {
    int len = 0;
    const u8* p = static_cast<const u8*>(of_get_property(np, name, &len));
    return (p && len >= 4) ? int(be32_load(p)) : dflt;
}

// The physical base of a node's first "reg" entry, through its parents'
// "ranges" (a missing or empty "ranges" maps one to one).
bool node_phys_base(const device_node* np, phys_addr_t* out) {
    const device_node* parent = np->parent;
    if (!parent) return false;
    int ac = node_cells(parent, "#address-cells", 1);
    int len = 0;
    const u8* reg = static_cast<const u8*>(of_get_property(np, "reg", &len));
    if (!reg || len < 4 * ac) return false;
    u64 addr = 0;
    for (int i = 0; i < ac; i++) addr = addr << 32 | be32_load(reg + 4 * i);
    for (const device_node* bus = parent; bus->parent; bus = bus->parent) {
        int rlen = 0;
        const u8* r = static_cast<const u8*>(of_get_property(bus, "ranges", &rlen));
        if (!r || rlen == 0) continue;
        int cac = node_cells(bus, "#address-cells", 1);
        int csc = node_cells(bus, "#size-cells", 1);
        int pac = node_cells(bus->parent, "#address-cells", 1);
        int entry = 4 * (cac + pac + csc);
        bool hit = false;
        for (int off = 0; off + entry <= rlen; off += entry) {
            u64 child = 0, par = 0, size = 0;
            for (int i = 0; i < cac; i++) child = child << 32 | be32_load(r + off + 4 * i);
            for (int i = 0; i < pac; i++) par = par << 32 | be32_load(r + off + 4 * (cac + i));
            for (int i = 0; i < csc; i++) size = size << 32 | be32_load(r + off + 4 * (cac + pac + i));
            if (addr >= child && addr - child < size) {
                addr = par + (addr - child);
                hit = true;
                break;
            }
        }
        if (!hit) return false;
    }
    *out = addr;
    return true;
}

void read_cpu_maps_locked(smp_state& s) {
    for (int i = 0; i < NR_CPUS; i++) smp_hw_index[i] = i;
    s.possible = 1;
    device_node* cpus = of_find_node_by_path("/cpus");
    if (cpus) {
        int n = 0;
        for (device_node* np = of_get_next_child(cpus, nullptr); np; np = of_get_next_child(cpus, np)) {
            if (np->type != "cpu" || n >= NR_CPUS) continue;
            int len = 0;
            const u8* reg = static_cast<const u8*>(of_get_property(np, "reg", &len));
            smp_hw_index[n] = (reg && len >= 4) ? int(cells_value(reg, 1)) : n;
            n++;
        }
        of_node_put(cpus);
        if (n > 0) s.possible = n;
    }
    s.maps_read = true;
}

void ensure_maps() {
    smp_state& s = S();
    std::lock_guard<std::mutex> g(smp_lock());
    if (!s.maps_read && of_root()) read_cpu_maps_locked(s);
}

void count_message(std::array<unsigned long, NR_CPUS>& to, int target) {
    int self = smp_processor_id();
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_online(cpu)) continue;
        bool hit = target == MSG_ALL || (target == MSG_ALL_BUT_SELF && cpu != self) || target == cpu;
        if (hit) to[cpu]++;
    }
}

void smp_reset() {
    {
        std::lock_guard<std::mutex> g(smp_lock());
        std::lock_guard<std::mutex> q(call_lock());
        S() = {};
    }
    for (int i = 0; i < NR_CPUS; i++) smp_hw_index[i] = i;
    smp_ops = nullptr;
    __secondary_hold_acknowledge = -1;
}

// The bring-up belongs to the boot's secondary-CPU step.
struct smp_boot_installer {
    smp_boot_installer() {
        for (int i = 0; i < NR_CPUS; i++) smp_hw_index[i] = i;
        board_boot_hooks.smp_release_cpus = smp_init;
    }
} smp_boot_installer_;

}  // namespace

kernel_reset_hook(smp_reset);

void smp_setup_cpu_maps() {
    smp_state& s = S();
    std::lock_guard<std::mutex> g(smp_lock());
    read_cpu_maps_locked(s);
}

bool cpu_possible(int cpu) {
    ensure_maps();
    return cpu >= 0 && cpu < S().possible;
}

int num_possible_cpus() {
    ensure_maps();
    return S().possible;
}

device_node* of_get_cpu_node(int cpu, unsigned* thread) {
    if (cpu < 0 || cpu >= NR_CPUS) return nullptr;
    ensure_maps();
    int hw = get_hard_smp_processor_id(cpu);
    device_node* cpus = of_find_node_by_path("/cpus");
    if (!cpus) return nullptr;
    device_node* found = nullptr;
    for (device_node* np = of_get_next_child(cpus, nullptr); np; np = of_get_next_child(cpus, np)) {
        if (np->type != "cpu") continue;
        int len = 0;
        const u8* reg = static_cast<const u8*>(of_get_property(np, "reg", &len));
        if (reg && len >= 4 && int(cells_value(reg, 1)) == hw) {
            found = of_node_get(np);
            of_node_put(np);
            break;
        }
    }
    of_node_put(cpus);
    if (found && thread) *thread = 0;
    return found;
}

bool cpu_has_feature(unsigned long feature) { return (S().features & feature) == feature; }
void set_cpu_features(unsigned long features) { S().features = features; }

void smp_mpic_message_pass(int target, int msg) {
    std::lock_guard<std::mutex> g(smp_lock());
    count_message(S().mpic_msgs, target);
}

int smp_mpic_probe() { return num_possible_cpus(); }

void doorbell_message_pass(int target, int msg) {
    std::lock_guard<std::mutex> g(smp_lock());
    count_message(S().dbell_msgs, target);
}

unsigned long smp_mpic_messages(int cpu) { return cpu >= 0 && cpu < NR_CPUS ? S().mpic_msgs[cpu] : 0; }
unsigned long smp_doorbell_messages(int cpu) { return cpu >= 0 && cpu < NR_CPUS ? S().dbell_msgs[cpu] : 0; }

void mpic_reset_core(int cpu) {
    if (cpu < 0 || cpu >= NR_CPUS) return;
    device_node* np = of_find_node_by_type(nullptr, "open-pic");
    phys_addr_t base = 0;
    bool found = np && node_phys_base(np, &base);
    of_node_put(np);
    if (!found) {
        printk(KERN_ERR "mpic: no controller to reset CPU %d\n", cpu);
        return;
    }
    auto* pir = static_cast<u8 __iomem*>(ioremap(base + mpic_greg::processor_init, 4));
    if (!pir) return;
    u32 bit = 1u << get_hard_smp_processor_id(cpu);
    // The core sits in reset while its bit is set; the read-backs make
    // sure each edge reached the controller.
    out_be32(pir, in_be32(pir) | bit);
    for (int i = 0; i < 1000 && !(in_be32(pir) & bit); i++) udelay(1);
    out_be32(pir, in_be32(pir) & ~bit);
    for (int i = 0; i < 1000 && (in_be32(pir) & bit); i++) udelay(1);
    iounmap(pir);
}

void secondary_entry(u32 r3, u32 pir) {
    int cpu = int(pir);
    __secondary_hold_acknowledge = cpu;
    if (cpu <= 0 || cpu >= NR_CPUS) return;
    smp_state& s = S();
    std::lock_guard<std::mutex> g(smp_lock());
    cpu_record& r = s.records[cpu];
    r.called_in = true;
    r.r3 = r3;
    r.pir = pir;
    r.entries++;
}

cpu_record smp_cpu_record(int cpu) {
    if (cpu < 0 || cpu >= NR_CPUS) return {};
    std::lock_guard<std::mutex> g(smp_lock());
    return S().records[cpu];
}

int __cpu_up(int cpu) {
    if (!smp_ops || !smp_ops->kick_cpu || !cpu_possible(cpu)) return -EINVAL;
    {
        std::lock_guard<std::mutex> g(smp_lock());
        S().records[cpu].called_in = false;
    }
    smp_ops->kick_cpu(cpu);
    for (int c = callin_polls; c > 0 && !smp_cpu_record(cpu).called_in; c--) udelay(callin_poll_us);
    if (!smp_cpu_record(cpu).called_in) {
        printk(KERN_ERR "Processor %u is stuck.\n", unsigned(cpu));
        return -ENOENT;
    }
    printk(KERN_DEBUG "Processor %u found.\n", unsigned(cpu));
    set_cpu_online(cpu, true);
    return 0;
}

void smp_init() {
    ensure_maps();
    int max = num_possible_cpus();
    if (smp_ops && smp_ops->probe) max = std::min(max, smp_ops->probe());
    for (int cpu = 1; cpu < max && cpu < NR_CPUS; cpu++)
        if (!cpu_online(cpu)) __cpu_up(cpu);
    printk(KERN_INFO "Brought up %d CPUs\n", num_online_cpus());
}

void flush_dcache_range(unsigned long start, unsigned long stop) {
    std::lock_guard<std::mutex> g(smp_lock());
    S().flushes++;
}

unsigned long dcache_flush_count() {
    std::lock_guard<std::mutex> g(smp_lock());
    return S().flushes;
}

// ---- Cross-CPU function calls -----------------------------------------------------------------
namespace {

void run_as_cpu(int cpu, const std::vector<cpu_call>& calls) {
    int me = smp_processor_id();
    set_current_cpu(cpu);
    local_irq_disable();
    irq_enter();
    for (const cpu_call& c : calls) c.func(c.info);
    irq_exit();
    local_irq_enable();   // the softirqs the calls raised run here, on `cpu`
    set_current_cpu(me);
}
}  // namespace

int smp_call_function_single(int cpu, void (*func)(void*), void* info, int wait) {
    if (cpu < 0 || cpu >= NR_CPUS || !cpu_online(cpu)) return -ENXIO;
    if (cpu == smp_processor_id()) {
        LocalIrqSave off;
        func(info);
        return 0;
    }
    if (wait) {
        run_as_cpu(cpu, {{func, info}});
        return 0;
    }
    std::lock_guard<std::mutex> g(call_lock());
    S().calls[cpu].push_back({func, info});
    return 0;
}

int smp_call_function_any(unsigned long mask, void (*func)(void*), void* info, int wait) {
    int me = smp_processor_id();
    if (me >= 0 && me < NR_CPUS && (mask >> me & 1) && cpu_online(me)) return smp_call_function_single(me, func, info, wait);
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        if ((mask >> cpu & 1) && cpu_online(cpu)) return smp_call_function_single(cpu, func, info, wait);
    return -ENXIO;
}

int smp_cpu_run(int cpu) {
    if (cpu < 0 || cpu >= NR_CPUS) return 0;
    std::vector<cpu_call> calls;
    {
        std::lock_guard<std::mutex> g(call_lock());
        calls.swap(S().calls[cpu]);
    }
    run_as_cpu(cpu, calls);
    return int(calls.size());
}

size_t smp_calls_pending(int cpu) {
    if (cpu < 0 || cpu >= NR_CPUS) return 0;
    std::lock_guard<std::mutex> g(call_lock());
    return S().calls[cpu].size();
}

