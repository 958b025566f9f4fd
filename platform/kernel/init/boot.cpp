// The boot of the kernel: start_kernel in the card's order, the early
// device-tree scan and reservations, setup_arch, /proc/cpuinfo and
// /proc/cmdline, and the reset that lets one process boot many cards.
#include <libfdt.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/task.h"
#include "kern/machine.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/sync.h"
#include "kern/time.h"
#include "kernel/core_internal.h"
#include "kernel/mod_internal.h"

u64 memory_limit;
kulong initrd_start, initrd_end;
kulong ppc_tb_freq, ppc_proc_freq;
unsigned long cpu_online_map;

namespace {

// Where a crash kernel goes when the tree gives a size but no base.
constexpr phys_addr_t kdump_kernelbase = 0x02000000;
// Root defaults when the tree does not say (as the card's kernel has them).
constexpr u32 root_addr_cells_default = 1;
constexpr u32 root_size_cells_default = 1;
// The boot CPU: an e500mc core, revision 2.0.
constexpr u32 boot_cpu_pvr = 0x80230020;
constexpr const char* boot_cpu_name = "e500mc";

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct boot_state {
    u32 root_addr_cells = root_addr_cells_default;
    u32 root_size_cells = root_size_cells_default;
    std::vector<LmbRegion> memory;     // /memory ranges, before the limit
    bool rsvmap_legacy = false;
    bool booted = false;
};
boot_state& B() {
    static auto* b = new boot_state;
    return *b;
}

// ---- Flat tree helpers --------------------------------------------------------------------
// A property read as one number of as many cells as it has (1 or 2).
bool flat_number(unsigned long node, const char* name, u64* out) {
    unsigned long len = 0;
    const u8* p = static_cast<const u8*>(of_get_flat_dt_prop(node, name, &len));
    if (!p || len < 4) return false;
    *out = len >= 8 ? be64_load(p) : be32_load(p);
    return true;
}

u64 next_cells(const u8*& p, u32 cells) {
    u64 v = 0;
    for (u32 i = 0; i < cells; i++, p += 4) v = v << 32 | be32_load(p);
    return v;
}

// ---- The early scans ----------------------------------------------------------------------
int early_init_dt_scan_chosen(unsigned long node, const char* uname, int depth, void*) {
    if (depth != 1 || (strcmp(uname, "chosen") != 0 && strcmp(uname, "chosen@0") != 0)) return 0;
    u64 v = 0;
    if (flat_number(node, "linux,memory-limit", &v)) memory_limit = v;
    if (flat_number(node, "linux,crashkernel-base", &v)) crashk_res.start = v;
    if (flat_number(node, "linux,crashkernel-size", &v)) crashk_res.end = crashk_res.start + v - 1;

    // The initrd bounds are physical in the tree, kernel addresses after.
    u64 rd_start = 0, rd_end = 0;
    if (flat_number(node, "linux,initrd-start", &rd_start)) {
        if (flat_number(node, "linux,initrd-end", &rd_end)) {
            initrd_start = kulong(rd_start) + PAGE_OFFSET;
            initrd_end = kulong(rd_end) + PAGE_OFFSET;
        } else {
            initrd_start = 0;
        }
    }

    unsigned long len = 0;
    const char* args = static_cast<const char*>(of_get_flat_dt_prop(node, "bootargs", &len));
    if (args && len > 0) strlcpy(cmd_line, args, std::min<unsigned long>(len, COMMAND_LINE_SIZE));

    if (board_boot_hooks.early_init_dt_scan_chosen_board) board_boot_hooks.early_init_dt_scan_chosen_board(node);
    return 1;
}

int early_init_dt_scan_root(unsigned long node, const char*, int depth, void*) {
    if (depth != 0) return 0;
    u64 v = 0;
    B().root_size_cells = flat_number(node, "#size-cells", &v) ? u32(v) : root_size_cells_default;
    B().root_addr_cells = flat_number(node, "#address-cells", &v) ? u32(v) : root_addr_cells_default;
    return 1;
}

int early_init_dt_scan_memory(unsigned long node, const char* uname, int depth, void*) {
    unsigned long len = 0;
    const char* type = static_cast<const char*>(of_get_flat_dt_prop(node, "device_type", &len));
    if (!type) {
        if (depth != 1 || strcmp(uname, "memory@0") != 0) return 0;
    } else if (strncmp(type, "memory", len) != 0 || strnlen(type, len) != 6) {
        return 0;
    }
    const u8* reg = static_cast<const u8*>(of_get_flat_dt_prop(node, "linux,usable-memory", &len));
    if (!reg) reg = static_cast<const u8*>(of_get_flat_dt_prop(node, "reg", &len));
    if (!reg) return 0;
    u32 ac = B().root_addr_cells, sc = B().root_size_cells;
    if (ac + sc == 0 || ac > 2 || sc > 2) return 0;
    const u8* end = reg + (len / 4) * 4;
    while (size_t(end - reg) >= (ac + sc) * 4) {
        u64 base = next_cells(reg, ac);
        u64 size = next_cells(reg, sc);
        if (size) B().memory.push_back({base, size});
    }
    return 0;
}

u64 memory_found() {
    u64 total = 0;
    for (const LmbRegion& r : B().memory) total += r.size;
    return total;
}

// ---- Reservations -------------------------------------------------------------------------
bool overlaps(phys_addr_t a, u64 alen, phys_addr_t b, u64 blen) { return a < b + blen && b < a + alen; }

void reserve_crashkernel() {
    // Nothing asked for (or a base without a size).
    if (crashk_res.end <= crashk_res.start) {
        crashk_res.start = crashk_res.end = 0;
        return;
    }
    u64 size = crashk_res.end - crashk_res.start + 1;
    if (!crashk_res.start) crashk_res.start = kdump_kernelbase;
    phys_addr_t base = (crashk_res.start + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    if (base != crashk_res.start) {
        printk("Crash kernel base must be aligned to 0x%x\n", unsigned(PAGE_SIZE));
        crashk_res.start = base;
    }
    size = (size + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    crashk_res.end = crashk_res.start + size - 1;
    if (overlaps(crashk_res.start, size, KERNEL_IMAGE_BASE, KERNEL_IMAGE_SIZE)) {
        printk(KERN_WARNING "Crash kernel can not overlap current kernel\n");
        crashk_res.start = crashk_res.end = 0;
        return;
    }
    if (memory_limit && memory_limit <= crashk_res.end) {
        memory_limit = crashk_res.end + 1;
        printk("Adjusted memory limit for crashkernel, now 0x%llx\n", (unsigned long long)memory_limit);
    }
    printk(KERN_INFO "Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n", long(size >> 20),
           long(crashk_res.start >> 20), long(memory_found() >> 20));
    lmb_reserve(crashk_res.start, size);
}

// The blob itself, the initrd, then the blob's reservation map.  A first
// entry whose base does not fit 32 bits means a map of 32-bit pairs (old
// kexec tools); that walk skips the entry for the blob and ends early, so
// anything reserved at the end of the 64-bit walk is not reserved then.
// The walk never reads past the blob.
void early_reserve_mem() {
    const u8* fdt = static_cast<const u8*>(initial_boot_params);
    u32 total = fdt_totalsize(initial_boot_params);
    phys_addr_t self_base = virt_to_phys(initial_boot_params);
    lmb_reserve(self_base, total);
    if (initrd_start && initrd_end > initrd_start) lmb_reserve(initrd_start - PAGE_OFFSET, initrd_end - initrd_start);

    u32 off = fdt_off_mem_rsvmap(initial_boot_params);
    B().rsvmap_legacy = false;
    if (off + 8 <= total && be64_load(fdt + off) > 0xFFFFFFFFull) {
        B().rsvmap_legacy = true;
        for (; off + 8 <= total; off += 8) {
            u32 base = be32_load(fdt + off), size = be32_load(fdt + off + 4);
            if (size == 0) break;
            if (base == self_base && size == total) continue;
            lmb_reserve(base, size);
        }
        return;
    }
    for (; off + 16 <= total; off += 16) {
        u64 base = be64_load(fdt + off), size = be64_load(fdt + off + 8);
        if (size == 0) break;
        lmb_reserve(base, size);
    }
}

// Memory beyond the limit is not the kernel's; without a limit the total
// is cut to whole pages.
void add_memory() {
    u64 limit = memory_limit;
    if (!limit && (memory_found() & PAGE_MASK) != memory_found()) limit = memory_found() & ~u64(PAGE_SIZE - 1);
    u64 taken = 0;
    for (const LmbRegion& r : B().memory) {
        u64 size = r.size;
        if (limit) {
            if (taken >= limit) break;
            size = std::min(size, limit - taken);
        }
        lmb_add(r.base, size);
        taken += size;
    }
    total_memory = lmb_phys_mem_size();
}

void early_init_devtree() {
    of_scan_flat_dt(early_init_dt_scan_chosen, nullptr);
    of_scan_flat_dt(early_init_dt_scan_root, nullptr);
    of_scan_flat_dt(early_init_dt_scan_memory, nullptr);

    strlcpy(boot_command_line, cmd_line, COMMAND_LINE_SIZE);
    parse_early_param();

    lmb_reserve(KERNEL_IMAGE_BASE, KERNEL_IMAGE_SIZE);
    reserve_crashkernel();
    early_reserve_mem();
    if (board_boot_hooks.early_reserve_board) board_boot_hooks.early_reserve_board();
    add_memory();
}

// ---- setup_arch ---------------------------------------------------------------------------
// The boot CPU's frequencies (its node in /cpus).
void read_cpu_frequencies() {
    device_node* cpu = of_find_node_by_type(nullptr, "cpu");
    if (!cpu) return;
    int len = 0;
    if (const void* p = of_get_property(cpu, "timebase-frequency", &len); p && len >= 4) ppc_tb_freq = be32_load(p);
    if (const void* p = of_get_property(cpu, "clock-frequency", &len); p && len >= 4) ppc_proc_freq = be32_load(p);
    of_node_put(cpu);
}

// The node tree comes first: the board's set-up walks it.
void setup_arch() {
    unflatten_device_tree();
    read_cpu_frequencies();
    if (ppc_md.init_early) ppc_md.init_early();
    if (ppc_md.setup_arch) ppc_md.setup_arch();
}

// ---- /proc/cpuinfo and /proc/cmdline --------------------------------------------------------
// e500 cores count one loop per timebase tick.
kulong loops_per_jiffy() { return ppc_tb_freq / HZ; }

void show_bogomips(seq_file* m, const char* label, kulong lpj) {
    seq_printf(m, "%s: %u.%02u\n", label, lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100);
}

void show_cpu(seq_file* m, int cpu) {
    seq_printf(m, "processor\t: %d\n", cpu);
    seq_printf(m, "cpu\t\t: %s\n", boot_cpu_name);
    if (ppc_proc_freq) seq_printf(m, "clock\t\t: %u.%06uMHz\n", ppc_proc_freq / 1000000, ppc_proc_freq % 1000000);
    seq_printf(m, "revision\t: %u.%u (pvr %04x %04x)\n", (boot_cpu_pvr >> 4) & 0xF, boot_cpu_pvr & 0xF,
               boot_cpu_pvr >> 16, boot_cpu_pvr & 0xFFFF);
    show_bogomips(m, "bogomips\t", loops_per_jiffy());
    seq_printf(m, "\n");
}

int show_cpuinfo(seq_file* m, void*) {
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_online(cpu)) show_cpu(m, cpu);
    show_bogomips(m, "total bogomips\t", kulong(loops_per_jiffy() * unsigned(num_online_cpus())));
    seq_printf(m, "timebase\t: %u\n", ppc_tb_freq);
    if (ppc_md.name) seq_printf(m, "platform\t: %s\n", ppc_md.name);
    if (device_node* root = of_find_node_by_path("/")) {
        int len = 0;
        const char* model = static_cast<const char*>(of_get_property(root, "model", &len));
        if (model && len > 0) seq_printf(m, "model\t\t: %.*s\n", int(strnlen(model, size_t(len))), model);
        of_node_put(root);
    }
    if (ppc_md.show_cpuinfo) ppc_md.show_cpuinfo(m);
    if (board_boot_hooks.cpuinfo_summary_tail) board_boot_hooks.cpuinfo_summary_tail(m);
    return 0;
}

int show_cmdline(seq_file* m, void*) {
    seq_printf(m, "%s\n", saved_command_line);
    return 0;
}

void proc_boot_files() {
    proc_create("cpuinfo", 0, nullptr, kmod::single_show_fops<show_cpuinfo>());
    proc_create("cmdline", 0, nullptr, kmod::single_show_fops<show_cmdline>());
    kmod::create_proc_modules();
}

// ---- Boot checks ----------------------------------------------------------------------------
// The blob must sit in the kernel's linear map and be a tree.
bool check_blob(phys_addr_t dt_phys) {
    bool in_ram = dt_phys < LOWMEM_END && phys_is_ram(dt_phys, sizeof(fdt_header));
    if (in_ram) {
        const void* fdt = phys_to_virt(dt_phys);
        if (fdt_magic(fdt) != FDT_MAGIC || fdt_check_header(fdt) != 0) {
            printk(KERN_EMERG "Invalid device tree blob at 0x%09" PRIx64 "\n", dt_phys);
            return false;
        }
        u64 total = fdt_totalsize(fdt);
        in_ram = dt_phys + total <= LOWMEM_END && phys_is_ram(dt_phys, total);
    }
    if (!in_ram) printk(KERN_EMERG "Device tree blob at 0x%09" PRIx64 " is outside the kernel's memory\n", dt_phys);
    return in_ram;
}

// ---- Reset ------------------------------------------------------------------------------------
struct reset_entry {
    void (*fn)();
    int order;
    int seq;
};
std::vector<reset_entry>& reset_hooks() {
    static auto* v = new std::vector<reset_entry>;
    return *v;
}

void boot_reset() {
    B() = {};
    memory_limit = 0;
    initrd_start = initrd_end = 0;
    ppc_tb_freq = ppc_proc_freq = 0;
    cpu_online_map = 0;
    kmod::builtin_params_unpublish();
    kmod::module_loader_reset();
}

}  // namespace

kernel_reset_hook(boot_reset);

bool early_reserve_map_was_legacy() { return B().rsvmap_legacy; }

std::vector<LmbRegion> lmb_memory_regions() { return B().memory; }

void set_cpu_online(int cpu, bool online) {
    if (cpu < 0 || cpu >= NR_CPUS) return;
    if (online) cpu_online_map |= 1ul << cpu;
    else cpu_online_map &= ~(1ul << cpu);
}
bool cpu_online(int cpu) { return cpu >= 0 && cpu < NR_CPUS && (cpu_online_map >> cpu & 1); }
int num_online_cpus() { return __builtin_popcountl(cpu_online_map); }

void start_kernel(phys_addr_t dt_phys) {
    boot_state& b = B();
    if (b.booted) {
        printk(KERN_ERR "start_kernel: the kernel is already running\n");
        return;
    }
    if (!check_blob(dt_phys)) machine_stop("halt", "device tree blob not usable");
    initial_boot_params = phys_to_virt(dt_phys);
    set_cpu_online(0, true);

    early_init_devtree();
    if (!probe_machine()) {
        printk(KERN_EMERG "No suitable machine description found\n");
        machine_stop("halt", "no machine description matches the device tree");
    }
    setup_arch();
    strlcpy(saved_command_line, boot_command_line, COMMAND_LINE_SIZE);
    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    parse_early_param();
    parse_setup_params();
    mem_init();
    if (ppc_md.init_IRQ) ppc_md.init_IRQ();
    do_console_initcalls();
    if (board_boot_hooks.console_init) board_boot_hooks.console_init();
    proc_root_init();
    proc_syspage_init();
    proc_boot_files();
    syspage_init();
    tarnbus_region_init();
    if (board_boot_hooks.late_start_kernel) board_boot_hooks.late_start_kernel();

    // rest_init: the secondary CPUs, then the init calls level by level.
    if (board_boot_hooks.smp_release_cpus) board_boot_hooks.smp_release_cpus();
    kmod::builtin_params_publish();
    {
        struct BootThread {   // also when a machine stop unwinds the init calls
            BootThread() { core_boot_thread(true); }
            ~BootThread() { core_boot_thread(false); }
        } mark;
        for (int level = INITCALL_EARLY; level < INITCALL_NR; level++) do_initcall_level(initcall_level(level));
    }
    b.booted = true;
}

bool kernel_booted() { return B().booted; }

reset_registrar::reset_registrar(void (*fn)(), int order) {
    auto& v = reset_hooks();
    v.push_back({fn, order, int(v.size())});
}

// Modules go first (their exits still find every service), then every
// service returns to its boot state, lowest order first; objects that had
// to be forced out are closed last.
void kernel_reset() {
    rmmod_all();
    std::vector<reset_entry> v = reset_hooks();
    std::stable_sort(v.begin(), v.end(), [](const reset_entry& a, const reset_entry& c) { return a.order < c.order; });
    for (const reset_entry& e : v) e.fn();
    kmod::module_close_forced();
}
