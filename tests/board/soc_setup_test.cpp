// The CoreNet address map, the early SoC set-up, the device-configuration
// block, the USB PHY reset and the restart, seen at the register level.
#include <string>
#include <utility>
#include <vector>
#include <libfdt.h>
#include <gtest/gtest.h>
#include "board/marlo.h"
#include "board/pyxl3.h"
#include "card_fixture.h"
#include "hw/cpld.h"
#include "hw/soc.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/reg_booke.h"
#include "kern/time.h"

namespace {

using Writes = std::vector<std::pair<u64, u32>>;

// Reduces an access log to offset and value so that it compares directly with a hand-written list.
// The size is dropped from the result, so it is checked here: a register written with anything but
// a 32-bit access fails the test.
Writes pairs(const std::vector<Access>& log) {
    Writes w;
    for (const Access& a : log) {
        EXPECT_EQ(a.size, 4u) << a.text();
        w.push_back({a.offset, u32(a.value)});
    }
    return w;
}

class SocSetup : public CardFixture {};

TEST_F(SocSetup, LocalAccessWindowsAreWrittenInOrder) {
    ASSERT_TRUE(boot());
    // Window 0 is set first, then windows 1 to 5 are cleared, and only then are 1 to 10
    // programmed, each as base high, base low, attributes. For n = 7 the last loop adds 0xC70 =
    // 0x4, 0xC74 = 0 and 0xC78 = 0x80100020. That makes 1 + 5 + 10 = 16 windows and 48 writes.
    Writes want = {{0xC00, 0}, {0xC04, 0}, {0xC08, 0x81000020}};
    for (u64 n = 1; n <= 5; n++)
        for (u64 r = 0; r < 12; r += 4) want.push_back({0xC00 + 0x10 * n + r, 0});
    const u32 attrs[] = {0x80100018, 0x80000018, 0x80300018, 0x81800018, 0x83C00018,
                         0x81F00019, 0x80100020, 0x80100020, 0x80100020, 0x80100020};
    // Bases of LAWs 1-10: high word then low word.
    const std::pair<u32, u32> bases[] = {{0xF, 0xC0000000}, {0xF, 0xE0000000}, {0xF, 0xE2000000}, {0xF, 0xF4000000},
                                         {0xF, 0xF6000000}, {0xF, 0xFC000000}, {0x4, 0},          {0x6, 0},
                                         {0x8, 0},          {0xA, 0}};
    for (u64 n = 1; n <= 10; n++) {
        u64 law = 0xC00 + 0x10 * n;
        want.push_back({law, bases[n - 1].first});
        want.push_back({law + 4, bases[n - 1].second});
        want.push_back({law + 8, attrs[n - 1]});
    }
    // Boot writes many other registers, so the log is narrowed to the window block here. The
    // direct call below is compared with the whole log, which shows that marlo_setup_law writes
    // nothing else.
    EXPECT_EQ(pairs(ccsr()->writes_in(0xC00, 0x400)), want);
    EXPECT_NE(g_ccsrbp, nullptr);

    // Again by hand: the same writes, with an isync after each of the 16 windows.
    ccsr()->clear_log();
    unsigned long barriers = barrier_count();
    marlo_setup_law(1);
    EXPECT_EQ(barrier_count() - barriers, 16u);
    EXPECT_EQ(pairs(ccsr()->writes()), want);
}

TEST_F(SocSetup, SetupLawZeroTouchesNothing) {
    ASSERT_TRUE(boot());
    u8* before = g_ccsrbp;
    ccsr()->clear_log();
    // An unchanged count of live resources shows that no new mapping is left behind, in addition
    // to the unchanged base pointer.
    size_t maps = inventory_snapshot().size();
    marlo_setup_law(0);
    EXPECT_EQ(g_ccsrbp, before);
    EXPECT_TRUE(ccsr()->log().empty());
    EXPECT_EQ(inventory_snapshot().size(), maps);
}

TEST_F(SocSetup, QmanUsbAndIfcAreProgrammedInOrder) {
    // One CPU, so no secondary release writes the boot release register.
    BootMonitorConfig one_cpu;
    one_cpu.num_cpus = 1;
    ASSERT_TRUE(boot(BoardVariant::spire, one_cpu));
    // Offsets are relative to the CCSR base, and the sequence matters as much as the values. The
    // two USB controllers, at 0x210000 and 0x211000, get the same seven values in different
    // orders: controller 1 starts with 0x1A8 and controller 2 with 0x400, and their last three
    // writes differ in order as well.
    Writes want = {
        {0x319000, 0x0001B}, {0x319010, 0x0001C}, {0x319020, 0x1001D}, {0x319030, 0x1001E}, {0x319040, 0x2001F},
        {0x319050, 0x20020}, {0x319060, 0x30021}, {0x319070, 0x30022}, {0x319080, 0x00023}, {0x319090, 0x00024},
        {0x318C84, 0xF6000000}, {0x318C80, 0xF},
        // Both controllers off, then the PHY block.
        {0x210500, 0}, {0x211500, 0},
        {0x214060, 1}, {0x214064, 0x00162053}, {0x214064, 0x00362053}, {0x214004, 0x87},
        {0x21400C, 3}, {0x214008, 3}, {0x214088, 3}, {0x214080, 1}, {0x214084, 2},
        // Controller 1.
        {0x2101A8, 3}, {0x210400, 0x1E}, {0x210404, 0x8000001E}, {0x210500, 0x204},
        {0x21040C, 0xC}, {0x210408, 0x40}, {0x210410, 1},
        // Controller 2.
        {0x211400, 0x1E}, {0x2111A8, 3}, {0x211404, 0x8000001E}, {0x211500, 0x204},
        {0x211410, 1}, {0x21140C, 0xC}, {0x211408, 0x40},
        // IFC chip-select 0 extended address, then the device configuration.
        {0x12400C, 0xF},
        {0xE0098, 0xC0000000},
    };
    Writes got;
    // Offsets below 0x1000 hold the address windows, which have their own test; 0x240000 to
    // 0x27FFFF is left out as well.
    for (const Access& a : ccsr()->writes())
        if (a.offset >= 0x1000 && (a.offset < 0x240000 || a.offset >= 0x280000))   // PCIe blocks aside
            got.push_back({a.offset, u32(a.value)});
    EXPECT_EQ(got, want);
    EXPECT_TRUE(log_contains("USB1 phy clock valid:0x00000000"));
    EXPECT_TRUE(log_contains("USB2 phy clock valid:0x00000000"));

    // Four waits in the PHY bring-up and one after enabling each
    // controller, 10 ms each.
    u64 t0 = vclock_ns();
    marlo_early_init();
    // Six waits of 10 ms make 60 ms. The comparison is exact because it runs on the virtual clock,
    // so an added or dropped delay shows up at once.
    EXPECT_EQ(vclock_ns() - t0, 60ull * 1000 * 1000);
}

TEST_F(SocSetup, DeviceConfigurationAndSvr) {
    ASSERT_TRUE(boot());
    ASSERT_NE(tolva_guts, nullptr);
    // The mask looks at the top two bits alone, so other bits of the register may hold anything.
    EXPECT_EQ(ccsr()->reg(ccsr_map::guts + 0x98) & 0xC0000000, 0xC0000000u);
    EXPECT_EQ(tolva_svr, mfspr_svr());
    EXPECT_EQ(ppc_md.machine_check_exception, handle_platform_exception);
    EXPECT_EQ(machine_name_chosen(), "mach_t104x_qds");
    EXPECT_TRUE(log_contains("T104x QDS board from Freescale Semiconductor"));
}

TEST_F(SocSetup, FailedDeviceConfigurationMappingLeavesGutsNull) {
    // The condition picks the failure after the GPIO block is mapped but with tolva_guts still
    // null. Unlike a failed CCSR mapping, this one must not stop the machine.
    ASSERT_NE(boot_failing("ioremap", [] { return gccsr_gpio && !tolva_guts; }), 0);
    ASSERT_EQ(machine_stopped(), nullptr);
    ASSERT_NE(g_ccsrbp, nullptr);
    // Only the secondary-CPU release, which maps its boot release register itself.
    for (const Access& a : ccsr()->log_in(ccsr_map::guts, 0x1000)) EXPECT_EQ(a.offset, 0xE00E4u) << a.text();
}

TEST_F(SocSetup, FailedCcsrMappingStopsTheBoot) {
    ASSERT_NE(boot_failing("ioremap", [] { return log_contains("ZENQ: cannot map CCSR"); }), 0);
    ASSERT_NE(machine_stopped(), nullptr);
    EXPECT_EQ(machine_stopped()->how, "panic");
    // The panic has to come before any register below 0x240000 is written, since there is no base
    // to write through.
    EXPECT_TRUE(ccsr()->writes_in(0, 0x240000).empty());
}

TEST_F(SocSetup, UsbPhyResetPulsesTheCpldBit) {
    ASSERT_TRUE(boot());
    // Bit 2 is set along with bit 0 to show that the pulse is a read-modify-write: 5 goes to 4 and
    // back to 5, with bit 2 kept throughout.
    cpld()->set_reg(0x802C, 0x5);
    cpld()->clear_log();
    Inventory before = inventory_snapshot();
    u64 t0 = vclock_ns();
    setup_usb_phy_reset();
    // The delay is a lower bound of one second of virtual time, not an exact figure.
    EXPECT_GE(vclock_ns() - t0, 1000ull * 1000 * 1000);
    std::vector<std::string> got;
    for (const Access& a : cpld()->log()) got.push_back(a.text());
    EXPECT_EQ(got, (std::vector<std::string>{"R 0x0802c 4 0x00000005", "W 0x0802c 4 0x00000004",
                                             "R 0x0802c 4 0x00000004", "W 0x0802c 4 0x00000005"}));
    EXPECT_TRUE(log_contains("Resetting the USB PHY"));
    // An empty difference means the reset gave back whatever it mapped for the CPLD.
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
}

TEST_F(SocSetup, RestartWritesTheCpldThenStops) {
    ASSERT_TRUE(boot());
    cpld()->set_reg(0x3C, 0x1F00ABCD);
    cpld()->clear_log();
    ASSERT_NE(ppc_md.restart, nullptr);
    // On this machine a restart ends in a MachineStop exception and never returns, so the checks
    // that follow depend on catching it here.
    EXPECT_THROW(ppc_md.restart(nullptr), MachineStop);
    ASSERT_NE(machine_stopped(), nullptr);
    EXPECT_EQ(machine_stopped()->how, "restart");
    std::vector<std::string> got;
    for (const Access& a : cpld()->log()) got.push_back(a.text());
    char guard[40];
    snprintf(guard, sizeof(guard), "W 0x00008 4 0x%08x", 0x5A5AC3C3u);
    // The register is read first, the fixed word goes to offset 8, and the changed value is
    // written back last. From 0x1F00ABCD, bits 28 and 27 are cleared to give 0x0700ABCD, while the
    // low half comes through unchanged.
    EXPECT_EQ(got, (std::vector<std::string>{"R 0x0003c 4 0x1f00abcd", guard, "W 0x0003c 4 0x0700abcd"}));
}

TEST_F(SocSetup, OtherWritesToTheResetRegisterDoNotRestart) {
    ASSERT_TRUE(boot());
    // This physical address is the base given to window 1 in the table above, high word 0xF and
    // low word 0xC0000000.
    void* m = ioremap(0xFC0000000ull, 0x1000);
    ASSERT_NE(m, nullptr);
    // Offset 8 is where the restart puts 0x5A5AC3C3; a different word there must leave the machine
    // running.
    out_be32(static_cast<u8*>(m) + 8, 0x12345678);
    cpu_relax();
    EXPECT_EQ(machine_stopped(), nullptr);
    iounmap(m);
}

// ---- Machine description ----------------------------------------------------------------
// A flat tree with nothing but a root "compatible".
std::vector<u8> root_only_tree(const char* compatible) {
    // The vector owns the blob, so a caller must keep it alive for as long as initial_boot_params
    // points into it.
    std::vector<u8> buf(1024);
    void* fdt = buf.data();
    EXPECT_EQ(fdt_create(fdt, int(buf.size())), 0);
    // libfdt's sequential writer wants the reserve map closed before the first node, even when it
    // is empty.
    fdt_finish_reservemap(fdt);
    fdt_begin_node(fdt, "");
    fdt_property_string(fdt, "compatible", compatible);
    fdt_end_node(fdt);
    // Until fdt_finish succeeds the buffer is not a valid tree that a reader would accept.
    EXPECT_EQ(fdt_finish(fdt), 0);
    return buf;
}

struct ProbeCase {
    const char* name;
    const char* compatible;
    const char* machine;   // nullptr: no description matches
    const char* md_name;
};

class MachineProbe : public CardFixture, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(MachineProbe, RootCompatibleChoosesTheDescription) {
    const ProbeCase& c = GetParam();
    ASSERT_TRUE(boot());
    std::vector<u8> tree = root_only_tree(c.compatible);
    void* saved = initial_boot_params;
    initial_boot_params = tree.data();
    ppc_md = machdep_calls{};
    bool found = probe_machine();
    initial_boot_params = saved;
    ASSERT_EQ(found, c.machine != nullptr);
    if (!found) {
        EXPECT_EQ(ppc_md.name, nullptr);
        return;
    }
    EXPECT_EQ(machine_name_chosen(), c.machine);
    EXPECT_STREQ(ppc_md.name, c.md_name);
    // Both carry the board's restart and PCI fix-ups.
    EXPECT_EQ(ppc_md.restart, marlo_restart);
    EXPECT_EQ(ppc_md.pci_irq_fixup, marlo_pci_irq_fixup);
    EXPECT_EQ(ppc_md.pcibios_fixup_resources, marlo_pcibios_fixup_resources);
    EXPECT_NE(ppc_md.setup_arch, nullptr);
    // The crash path's CPU shutdown: the platform's own on the T104x, the
    // watchdog-stopping one on the P2020.
    EXPECT_EQ(ppc_md.kexec_cpu_down, std::string(c.machine) == "mach_p2020_ds" ? smp_kexec_cpu_down_wdt_disabled
                                                                               : booke_smp_kexec_cpu_down);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, MachineProbe,
    ::testing::Values(ProbeCase{"T1040QDS", "fsl,T1040QDS", "mach_t104x_qds", "T104x QDS"},
                      ProbeCase{"T1042QDS", "fsl,T1042QDS", "mach_t104x_qds", "T104x QDS"},
                      ProbeCase{"P2020DS", "fsl,P2020DS", "mach_p2020_ds", "P2020 DS"},
                      ProbeCase{"other", "fsl,T1040RDB", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The P2020 description's set-up: the board's set-up first, then
// marlo_setup_law(0), which programs no window; every PCI device is scanned.
TEST_F(SocSetup, P2020SetupProgramsNoWindow) {
    ASSERT_TRUE(boot());
    std::vector<u8> tree = root_only_tree("fsl,P2020DS");
    void* saved = initial_boot_params;
    initial_boot_params = tree.data();
    bool found = probe_machine();
    initial_boot_params = saved;
    ASSERT_TRUE(found);
    EXPECT_EQ(ppc_md.kexec_cpu_down, smp_kexec_cpu_down_wdt_disabled);
    u8* ccsrbp = g_ccsrbp;
    ccsr()->clear_log();
    clear_log();
    // Runs the set-up a second time on a card that is already up, with both logs cleared, so every
    // line and write seen below comes from this call.
    ppc_md.setup_arch();
    EXPECT_EQ(g_ccsrbp, ccsrbp);
    EXPECT_TRUE(ccsr()->writes_in(0xC00, 0x400).empty());
    // The device configuration write is the only CCSR write left; none of the QMan, USB or IFC
    // writes of the early set-up recur here.
    EXPECT_EQ(pairs(ccsr()->writes()), (Writes{{0xE0098, 0xC0000000}}));
    EXPECT_EQ(log_count("Marlo Board Rev from GPIO: 2"), 1) << log_text();
    ASSERT_NE(ppc_md.pci_exclude_device, nullptr);
    // devfn holds the device number in its upper five bits and the function in the lower three, so
    // these are 0.0, 1.0 and 31.7; a result of 0 means the device is not excluded.
    for (u8 devfn : {u8(0), u8(0x08), u8(0xFF)}) EXPECT_EQ(ppc_md.pci_exclude_device(nullptr, 0, devfn), 0);
}

}  // namespace
