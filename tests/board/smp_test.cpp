// Secondary CPU release: spin-table properties, the release of each core
// through the kernel's boot page, and the cores as online CPUs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/marlo.h"
#include "board/smp.h"
#include "card_fixture.h"
#include "hw/cpus.h"
#include "hw/soc.h"
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/smp.h"
#include "kern/sync.h"
#include "kern/time.h"

namespace {

using State = SecondaryCpus::State;

constexpr u64 kBstrh = 0x20, kBstrl = 0x24, kBstar = 0x28, kBrr = 0xE00E4, kMpicPir = 0x41090;
constexpr phys_addr_t kKernelSpin = 0x1C180;   // the kernel's copy, entry n at + 0x20 * n

std::string prop_str(int cpu, const char* name) {
    device_node* np = of_get_cpu_node(cpu, nullptr);
    if (!np) return "<no node>";
    int len = 0;
    const char* p = static_cast<const char*>(of_get_property(np, name, &len));
    std::string s = p ? std::string(p, len > 0 ? size_t(len) - 1 : 0) : "<none>";
    of_node_put(np);
    return s;
}

std::vector<u8> prop_bytes(int cpu, const char* name) {
    device_node* np = of_get_cpu_node(cpu, nullptr);
    if (!np) return {};
    int len = 0;
    const u8* p = static_cast<const u8*>(of_get_property(np, name, &len));
    std::vector<u8> v = p ? std::vector<u8>(p, p + len) : std::vector<u8>{};
    of_node_put(np);
    return v;
}

std::vector<u8> be64_bytes(u64 v) {
    std::vector<u8> b(8);
    be64_store(b.data(), v);
    return b;
}

class Smp : public CardFixture {
protected:
    BootMonitorConfig cpus(u32 n) {
        BootMonitorConfig c;
        c.num_cpus = n;
        return c;
    }
    SecondaryCpus* cores() { return card().model<SecondaryCpus>("cpus"); }
    u32 record_word(u32 off) { return u32(phys_read_val(card().bdinfo_phys() + off, 4)); }
    u32 kernel_entry(int n, u32 field) { return u32(phys_read_val(kKernelSpin + 0x20 * n + field, 4)); }
    std::vector<std::string> ccsr_writes(u64 off) {
        std::vector<std::string> v;
        for (const Access& a : ccsr()->writes_in(off, 4)) v.push_back(a.text());
        return v;
    }
};

TEST_F(Smp, DefaultCardReleasesAllThreeSecondaries) {
    ASSERT_TRUE(boot());
    EXPECT_EQ(num_online_cpus(), 4);
    for (int n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(cpu_online(n));
        EXPECT_EQ(cores()->state(n), State::entered);
        EXPECT_EQ(cores()->jumped_to(n), 0x24u);
        // The core found the kernel's entry, PIR = its number.
        EXPECT_EQ(kernel_entry(n, 0x04), 0x24u);
        EXPECT_EQ(kernel_entry(n, 0x14), u32(n));
        EXPECT_EQ(cores()->entry_phys(n), kKernelSpin + 0x20 * n);
        cpu_record r = smp_cpu_record(n);
        EXPECT_TRUE(r.called_in);
        EXPECT_EQ(r.pir, u32(n));
        EXPECT_EQ(r.entries, 1);
        EXPECT_EQ(epapr_tbl[n], 0xFFFFF180u + 0x20u * n);
    }
    EXPECT_TRUE(log_contains("smp_e500mc_kick_cpu: kick CPU #1"));
    EXPECT_TRUE(log_contains("cpu_release_addr=fffff1a0, __spin_table=c001c180, nr=00000001"));
    EXPECT_TRUE(log_contains("cpu_release_addr=fffff1e0, __spin_table=c001c180, nr=00000003"));
    EXPECT_TRUE(log_contains("Brought up 4 CPUs"));
    EXPECT_EQ(__secondary_hold_acknowledge, -1);
    // Each release redirected the boot page only for its own time.
    EXPECT_EQ(ccsr()->reg(kBstar), 0u);
    EXPECT_EQ(ccsr()->reg(kBrr), 0xEu);
    std::string info = read_file("/proc/cpuinfo");
    EXPECT_NE(info.find("processor\t: 3\n"), std::string::npos) << info;
}

TEST_F(Smp, PropertiesOnEveryCpuNode) {
    ASSERT_TRUE(boot());
    u32 spin = record_word(0xAC);
    ASSERT_NE(spin, 0u);
    EXPECT_EQ(prop_str(0, "status"), "okay");
    EXPECT_EQ(prop_str(0, "enable-method"), "<none>");
    EXPECT_TRUE(prop_bytes(0, "cpu-release-addr").empty());
    for (int n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(prop_str(n, "status"), "disabled");
        EXPECT_EQ(prop_str(n, "enable-method"), "spin-table");
        EXPECT_EQ(prop_bytes(n, "cpu-release-addr"), be64_bytes(u64(spin) + 0x20u * n));
    }
}

TEST_F(Smp, ReleaseAddressIsSixtyFourBitArithmetic) {
    BootMonitorConfig c;
    c.record_words = {{0xAC, 0xFFFFFFF0}};   // a table near the top of 32 bits
    ASSERT_TRUE(boot(BoardVariant::spire, c));
    EXPECT_EQ(prop_bytes(1, "cpu-release-addr"), be64_bytes(0x100000010ull));
    EXPECT_EQ(prop_bytes(3, "cpu-release-addr"), be64_bytes(0x100000050ull));
}

// The record's CPU count decides which nodes get properties and which
// cores are released; the tree decides which CPUs the kernel tries.
TEST_F(Smp, CpuCountTable) {
    struct Case { u32 count; bool record; int online; };
    const Case cases[] = {{0, true, 1}, {1, true, 1}, {2, true, 2}, {3, true, 3}, {4, true, 4}, {6, true, 4},
                          {4, false, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE("count " + std::to_string(k.count) + (k.record ? "" : " without a record"));
        BootMonitorConfig c = cpus(k.count);
        c.bdinfo_property = k.record;
        ASSERT_TRUE(boot(BoardVariant::spire, c));
        EXPECT_EQ(num_online_cpus(), k.online);
        EXPECT_EQ(prop_str(0, "status"), "okay");
        for (int n = 1; n <= 3; n++) {
            SCOPED_TRACE(n);
            bool released = n < k.online;
            EXPECT_EQ(cpu_online(n), released);
            EXPECT_EQ(cores()->state(n), released ? State::entered : State::held);
            EXPECT_EQ(prop_str(n, "enable-method"), released ? "spin-table" : "<none>");
            EXPECT_EQ(prop_str(n, "status"), released ? "disabled" : "<none>");
            EXPECT_EQ(prop_bytes(n, "cpu-release-addr").size(), released ? 8u : 0u);
            EXPECT_EQ(log_contains("kick CPU #" + std::to_string(n)), released);
            EXPECT_EQ(log_contains("Processor " + std::to_string(n) + " is stuck."), !released);
        }
        EXPECT_EQ(ccsr()->writes_in(kBrr, 4).size(), size_t(k.online - 1));
        EXPECT_FALSE(log_contains("kick CPU #4"));
    }
}

TEST_F(Smp, OneReleaseInOrderOnTheSoc) {
    ASSERT_TRUE(boot(BoardVariant::spire, cpus(2)));
    be32_store(__res + 0xB0, 4);        // the record now admits CPU 2
    ccsr()->set_reg(kBstar, 0x0AB00015);   // boot monitor's target id, other junk bits
    ccsr()->set_reg(kBstrl, 0x7FFFF000);
    ccsr()->clear_log();
    cores()->clear_log();

    EXPECT_EQ(__cpu_up(2), 0);
    EXPECT_TRUE(cpu_online(2));
    EXPECT_EQ(cores()->state(2), State::entered);
    // high 0, low 0x1C000, enabled 4 KiB with the old target id; back after.
    EXPECT_EQ(ccsr_writes(kBstrh), (std::vector<std::string>{"W 0x00020 4 0x00000000", "W 0x00020 4 0x00000000"}));
    EXPECT_EQ(ccsr_writes(kBstrl), (std::vector<std::string>{"W 0x00024 4 0x0001c000", "W 0x00024 4 0x7ffff000"}));
    EXPECT_EQ(ccsr_writes(kBstar), (std::vector<std::string>{"W 0x00028 4 0x8ab0000b", "W 0x00028 4 0x0ab00015"}));
    EXPECT_EQ(ccsr_writes(kBrr), (std::vector<std::string>{"W 0xe00e4 4 0x00000006"}));
    EXPECT_TRUE(ccsr()->writes_in(kMpicPir, 4).empty());
    // Through the boot page: PIR, then the address word (entry 2 at 0x1C0).
    std::vector<std::string> w;
    for (const Access& a : cores()->writes()) w.push_back(a.text());
    EXPECT_EQ(w, (std::vector<std::string>{"W 0x001d4 4 0x00000002", "W 0x001c4 4 0x00000024"}));
    EXPECT_GE(dcache_flush_count(), 1u);
}

TEST_F(Smp, RunningCoreIsResetInsteadOfReleased) {
    ASSERT_TRUE(boot(BoardVariant::spire, cpus(3)));
    be32_store(__res + 0xB0, 4);
    cores()->set_running(3);
    ccsr()->clear_log();

    EXPECT_EQ(__cpu_up(3), 0);
    EXPECT_TRUE(cpu_online(3));
    EXPECT_EQ(cores()->resets(3), 1);
    EXPECT_EQ(cores()->state(3), State::entered);
    EXPECT_TRUE(ccsr()->writes_in(kBrr, 4).empty());
    std::vector<std::string> pir = ccsr_writes(kMpicPir);
    EXPECT_EQ(pir, (std::vector<std::string>{"W 0x41090 4 0x00000008", "W 0x41090 4 0x00000000"}));
}

TEST_F(Smp, CoreThatNeverWaitsStillGetsItsEntry) {
    ASSERT_TRUE(boot(BoardVariant::spire, cpus(2)));
    be32_store(__res + 0xB0, 4);
    cores()->set_silent(2, true);
    u64 t0 = vclock_ns();
    clear_log();

    EXPECT_EQ(__cpu_up(2), -ENOENT);
    EXPECT_FALSE(cpu_online(2));
    EXPECT_TRUE(log_contains("Processor 2 is stuck."));
    EXPECT_EQ(kernel_entry(2, 0x14), 2u);
    EXPECT_EQ(kernel_entry(2, 0x04), 0x24u);
    // 1000 polls of 100 us, 1000 of 1 ms, then the bring-up's own 5 s.
    EXPECT_GE(vclock_ns() - t0, 6100000000ull);
    EXPECT_EQ(__secondary_hold_acknowledge, -1);
    EXPECT_EQ(ccsr()->reg(kBstar), 0u);
}

TEST_F(Smp, CoreThatNeverAcknowledgesIsLeftToTheBringUp) {
    ASSERT_TRUE(boot(BoardVariant::spire, cpus(3)));
    be32_store(__res + 0xB0, 4);
    cores()->set_no_ack(3, true);
    EXPECT_EQ(__cpu_up(3), -ENOENT);
    EXPECT_EQ(cores()->state(3), State::lost);
    EXPECT_FALSE(cpu_online(3));
    EXPECT_EQ(__secondary_hold_acknowledge, -1);
}

TEST_F(Smp, CpuNumberAboveThreeWarnsAndTouchesNothing) {
    BootMonitorConfig c = cpus(8);
    ASSERT_TRUE(boot(BoardVariant::spire, c));
    ccsr()->clear_log();
    clear_log();
    smp_e500mc_kick_cpu(4);
    EXPECT_EQ(bug_count(), 1);
    EXPECT_TRUE(log_contains("WARNING: at"));
    EXPECT_FALSE(log_contains("kick CPU #4"));
    EXPECT_TRUE(ccsr()->writes().empty());
    bug_count_reset();
}

TEST_F(Smp, ExistingPropertiesKeepTheirValues) {
    ASSERT_TRUE(boot());
    device_node* np = of_get_cpu_node(1, nullptr);
    ASSERT_NE(np, nullptr);
    ASSERT_EQ(prom_update_property(np, "cpu-release-addr", be64_bytes(0x12345678)), 0);
    ASSERT_EQ(prom_update_property(np, "status", {'f', 'a', 'i', 'l', 0}), 0);
    of_node_put(np);
    be32_store(__res + 0xAC, 0x00400000);
    mpc85xx_smp_init();
    EXPECT_EQ(prop_bytes(1, "cpu-release-addr"), be64_bytes(0x12345678));
    EXPECT_EQ(prop_str(1, "status"), "fail");
    EXPECT_EQ(prop_bytes(2, "cpu-release-addr").size(), 8u);
    EXPECT_EQ(epapr_tbl[1], 0u);   // zeroed again
}

TEST_F(Smp, OperationsFollowTheCoreFeatures) {
    ASSERT_TRUE(boot());
    ASSERT_NE(smp_ops, nullptr);
    EXPECT_EQ(smp_ops->kick_cpu, &smp_e500mc_kick_cpu);
    EXPECT_EQ(smp_ops->message_pass, &doorbell_message_pass);
    EXPECT_EQ(smp_ops->probe, &smp_mpic_probe);
    smp_ops->message_pass(MSG_ALL_BUT_SELF, PPC_MSG_RESCHEDULE);
    EXPECT_EQ(smp_doorbell_messages(0), 0u);
    EXPECT_EQ(smp_doorbell_messages(2), 1u);

    set_cpu_features(0);   // a core without e500mc doorbells
    mpc85xx_smp_init();
    EXPECT_EQ(smp_ops->message_pass, &smp_mpic_message_pass);
    EXPECT_EQ(smp_ops->kick_cpu, nullptr);
}

TEST_F(Smp, ReleasedCpuCanBeTheCurrentCpu) {
    ASSERT_TRUE(boot());
    set_current_cpu(2);
    EXPECT_EQ(smp_processor_id(), 2);
    EXPECT_TRUE(cpu_online(smp_processor_id()));
    set_current_cpu(0);
}

TEST_F(Smp, BootMonitorTableHoldsWaitingEntries) {
    ASSERT_TRUE(boot());
    u32 spin = record_word(0xAC);
    for (u32 n = 1; n < 4; n++) {
        EXPECT_EQ(phys_read_val(spin + 0x20 * n + 4, 4), 1u);
        EXPECT_EQ(phys_read_val(spin + 0x20 * n + 0x14, 4), n);
    }
}

}  // namespace
