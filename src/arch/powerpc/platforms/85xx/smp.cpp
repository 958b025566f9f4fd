// Secondary-core release (spin table) and the kexec CPU shutdown.
#include <array>
#include <vector>

#include "board/marlo.h"
#include "board/smp.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/reg_booke.h"
#include "kern/smp.h"
#include "kern/sync.h"
#include "kern/time.h"

namespace {

// Boot page: 0xFFFFF000 in the core's space, pointed at the kernel's copy
// of the spin table at physical 0x1C000 while a core is released.
constexpr u32 boot_page_addr = 0xFFFFF000;
constexpr u32 kernel_boot_page = 0x0001C000;
constexpr u32 kernel_spin_table = 0x0001C180;   // entry n at + 0x20 * n
constexpr u32 spin_entry_size = 0x20;
constexpr u32 kernel_spin_table_kaddr = PAGE_OFFSET + kernel_spin_table;

// ePAPR spin-table entry (big-endian words).
namespace spin_entry {
constexpr u32 addr_hi = 0x00;
constexpr u32 addr_lo = 0x04;   // 1 while the core waits
constexpr u32 pir = 0x14;
constexpr u32 waiting = 1;
}  // namespace spin_entry

// CCSR: boot-space translation and the boot release register.
namespace bootspace {
constexpr u32 high = 0x20;
constexpr u32 low = 0x24;
constexpr u32 attr = 0x28;
constexpr u32 attr_tgt_id = 0x0FF00000;     // bits 27-20, kept across the swap
constexpr u32 attr_enable_4k = 0x8000000B;  // enabled, 4 KiB
constexpr u32 brr = 0xE00E4;
}  // namespace bootspace

constexpr int max_release_cpus = 4;
constexpr int wait_polls = 1000;
constexpr unsigned wait_spin_us = 100;
constexpr unsigned wait_ack_ms = 1;
constexpr unsigned dcache_flush_bytes = 1024;

u32 bd_num_cpus() { return be32_load(__res + bdinfo::bi_num_cpus); }
u32 bd_spin_table_addr() { return be32_load(__res + bdinfo::bi_spin_table_addr); }

std::vector<u8> prop_string(const char* s) {
    std::vector<u8> v(s, s + __builtin_strlen(s));
    v.push_back(0);
    return v;
}

void add_if_missing(device_node* np, const char* name, const std::vector<u8>& value) {
    if (!of_get_property(np, name, nullptr)) prom_add_property(np, name, value);
}

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct smp_85xx_state {
    smp_ops_t smp_85xx_ops{};   // smp_ops points here once the board is set up
};
smp_85xx_state st;

}  // namespace

std::array<u64, max_release_cpus> epapr_tbl;
// Value cells of the "cpu-release-addr" properties of CPUs 1 to 3.
std::array<std::array<u8, 8>, 3> cpu_spin_addr;

void smp_e500mc_swap_bootpg(u32 regs[3]) {
    auto* ccsr = static_cast<u8 __iomem*>(ioremap(zenq_ccsrbar, 0x1000));
    if (!ccsr) return;
    u32 old[3] = {in_be32(ccsr + bootspace::high), in_be32(ccsr + bootspace::low), in_be32(ccsr + bootspace::attr)};
    // Attributes last: they turn the new translation on.
    out_be32(ccsr + bootspace::high, regs[0]);
    out_be32(ccsr + bootspace::low, regs[1]);
    out_be32(ccsr + bootspace::attr, regs[2]);
    for (int i = 0; i < 3; i++) regs[i] = old[i];
    iounmap(ccsr);
}

void smp_e500mc_kick_cpu(int nr) {
    // epapr_tbl has one entry per core of the card; a larger number is
    // warned about and left alone rather than written past the table.
    if (WARN_ON(nr > 3) || nr < 0) return;
    if (u32(nr) >= bd_num_cpus()) return;

    printk("%s: kick CPU #%d\n", "smp_e500mc_kick_cpu", nr);
    epapr_tbl[nr] = (kernel_spin_table + spin_entry_size * u32(nr)) | boot_page_addr;
    printk("cpu_release_addr=%08x, __spin_table=%08x, nr=%08x\n", u32(epapr_tbl[nr]), kernel_spin_table_kaddr,
           unsigned(nr));

    auto* bptr = static_cast<u8 __iomem*>(ioremap(epapr_tbl[nr], spin_entry_size));
    if (!bptr) return;

    u32 bootpg[3] = {0, kernel_boot_page, bootspace::attr_enable_4k};
    {
        auto* ccsr = static_cast<u8 __iomem*>(ioremap(zenq_ccsrbar, 0x1000));
        if (ccsr) {
            bootpg[2] |= in_be32(ccsr + bootspace::attr) & bootspace::attr_tgt_id;
            iounmap(ccsr);
        }
    }
    smp_e500mc_swap_bootpg(bootpg);

    // A core whose release bit is already set is running: only a reset
    // brings it back to the boot page.
    u32 bit = 1u << get_hard_smp_processor_id(nr);
    if (auto* brr = static_cast<u8 __iomem*>(ioremap(zenq_ccsrbar + bootspace::brr, 4))) {
        if (in_be32(brr) & bit) {
            mpic_reset_core(nr);
        } else {
            out_be32(brr, in_be32(brr) | bit);
            (void)in_be32(brr);
        }
        iounmap(brr);
    }

    // A core that never says it waits still gets its entry address.
    for (int i = 0; i < wait_polls && in_be32(bptr + spin_entry::addr_lo) != spin_entry::waiting; i++)
        udelay(wait_spin_us);

    unsigned long flags;
    local_irq_save(flags);
    out_be32(bptr + spin_entry::pir, u32(nr));
    out_be32(bptr + spin_entry::addr_lo, u32(SECONDARY_ENTRY_PHYS));
    flush_dcache_range(reinterpret_cast<unsigned long>(bptr), reinterpret_cast<unsigned long>(bptr) + dcache_flush_bytes);
    for (int i = 0; i < wait_polls && __secondary_hold_acknowledge != nr; i++) mdelay(wait_ack_ms);
    local_irq_restore(flags);

    __secondary_hold_acknowledge = -1;
    smp_e500mc_swap_bootpg(bootpg);
    iounmap(bptr);
}

void mpc85xx_smp_init() {
    epapr_tbl.fill(0);

    if (device_node* np = of_get_cpu_node(0, nullptr)) {
        add_if_missing(np, "status", prop_string("okay"));
        of_node_put(np);
    }

    // Nodes exist only for possible CPUs, so a count beyond NR_CPUS finds none.
    u32 num = bd_num_cpus();
    u64 spin = bd_spin_table_addr();
    for (u32 n = 1; n < num && n < u32(NR_CPUS); n++) {
        device_node* np = of_get_cpu_node(int(n), nullptr);
        if (!np) continue;
        add_if_missing(np, "status", prop_string("disabled"));
        add_if_missing(np, "enable-method", prop_string("spin-table"));
        if (n <= 3 && !of_get_property(np, "cpu-release-addr", nullptr)) {
            std::array<u8, 8>& cell = cpu_spin_addr[n - 1];
            be64_store(cell.data(), spin + u64(spin_entry_size) * n);
            prom_add_property(np, "cpu-release-addr", std::vector<u8>(cell.begin(), cell.end()));
        }
        of_node_put(np);
    }

    st.smp_85xx_ops = smp_ops_t{};
    if (device_node* pic = of_find_node_by_type(nullptr, "open-pic")) {
        st.smp_85xx_ops.probe = smp_mpic_probe;
        st.smp_85xx_ops.message_pass = smp_mpic_message_pass;
        of_node_put(pic);
    }
    if (cpu_has_feature(CPU_FTR_E500MC)) {
        st.smp_85xx_ops.message_pass = doorbell_message_pass;
        st.smp_85xx_ops.kick_cpu = smp_e500mc_kick_cpu;
    }
    smp_ops = &st.smp_85xx_ops;
}

static void smp_85xx_reset() {
    st = {};
    epapr_tbl.fill(0);
    for (auto& c : cpu_spin_addr) c.fill(0);
}
kernel_reset_hook(smp_85xx_reset);

// Stops the watchdog on each CPU on the way into the next kernel: the next
// kernel starts with no watchdog event pending and a time base at zero, so
// its own watchdog cannot fire before it sets one up.
void smp_kexec_cpu_down_wdt_disabled(int crash_shutdown, int secondary) {
    mtspr(SPRN_TSR, mfspr(SPRN_TSR) | TSR_ENW | TSR_WIS | TSR_WRS);
    mtspr(SPRN_TCR, mfspr(SPRN_TCR) & ~TCR_PERIOD);   // WP and WPEXT to 0: no period
    mtspr(SPRN_TBWL, 0);
    mtspr(SPRN_TBWU, 0);
    mtspr(SPRN_TBWL, 0);
    mtspr(SPRN_TSR, TSR_ENW | TSR_WIS);
    booke_smp_kexec_cpu_down(crash_shutdown, secondary);
}
