// boardctl's I/O FPGA PCI unit: probe and remove, board detection and the
// board globals, the sysfs files of the FPGA's PCI device, and the
// failure paths of the unit's start and of every probe step.
#include "fpga_env.h"
#include "board/pyxl3.h"
#include "hw/soc.h"
#include "inventory_check.h"
#include "kern/fault.h"
#include "kern/irq.h"
#include "kern/io.h"
#include "kern/printk.h"

namespace {
// Loads and unloads the FPGA module under good and failing conditions and checks what user space,
// the PCI device and the kernel's board globals show afterwards. A snapshot of the globals taken
// before a load is compared with one taken after it, since a failed or absent probe must leave
// them alone. An InventoryGuard started at the same point reports what the load and unload left
// behind. The module's load returns 0 even when the unit fails to start or its probe fails, so the
// tests look at fx_iofpga_init_rc, the device nodes and the log instead.
struct Globals {
    int subtype, gbdtype, bdtype;
    u32* cpldp;
    bool operator==(const Globals&) const = default;
};
Globals globals() { return {tolva_subtype, tolva_gbdtype, tolva_bdtype, tolva_cpldp}; }
// Seeds the three type globals only; tolva_cpldp keeps whatever an earlier load published.
void set_types(int sub, int gbd, int bd) {
    tolva_subtype = sub;
    tolva_gbdtype = gbd;
    tolva_bdtype = bd;
}
// The order matters: null and pointers that are not ioremap cookies are turned away before
// iomem_to_phys is asked about them.
bool maps_bar0(const void* p) { return p && is_ioremap_cookie(p) && iomem_to_phys(p) == kBar0; }

TEST_F(FpgaEnv, FpgaProbeCreatesBothDevicesAndPublishesTheWindow) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    EXPECT_EQ(0, *sym<int>("fx_iofpga_init_rc"));
    EXPECT_TRUE(vfs_exists("/dev/cpldpcie"));
    EXPECT_TRUE(vfs_exists("/dev/pellow"));
    EXPECT_TRUE(maps_bar0(tolva_cpldp));
    // The driver's own pointer and the published global must be one mapping, not two mappings of
    // the same BAR.
    EXPECT_EQ(static_cast<void*>(tolva_cpldp), static_cast<void*>(*sym<u8*>("cpld_iomem")));
    pci_dev* d = iofpga_dev();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->msi_enabled);
    EXPECT_EQ("fpga_msi", irq_name(d->irq));
    EXPECT_EQ("cpldpcie", d->region_name);
    EXPECT_TRUE(log_contains("FPGA_PCIE: fpga_pcie_init_module err:0 exit"));
    // The kernel's fix-up ran: the CPU reaches the FPGA through window 2.
    EXPECT_TRUE(log_contains("POTAR2:"));
    u32* published = tolva_cpldp;
    ASSERT_EQ(0, unload());
    EXPECT_FALSE(vfs_exists("/dev/cpldpcie"));
    EXPECT_FALSE(vfs_exists("/dev/pellow"));
    // d is still valid here: unloading the driver unbinds it from the PCI device but does not
    // remove the device.
    EXPECT_FALSE(d->msi_enabled);
    EXPECT_EQ("", irq_name(d->irq));
    // The kernel keeps using the window after the unload.
    EXPECT_EQ(published, tolva_cpldp);
    EXPECT_TRUE(maps_bar0(tolva_cpldp));
    // A reload takes the published mapping over instead of making another.
    InventoryGuard g;
    // The guard started with the window already mapped, so a second ioremap of BAR 0 would show as
    // a leftover; that is why the list is compared unfiltered below.
    ASSERT_EQ(0, load());
    EXPECT_EQ(published, tolva_cpldp);
    ASSERT_EQ(0, unload());
    EXPECT_EQ("", g.leftovers());
}

// The unit's own lines of a load and an unload, with their levels, in order.
TEST_F(FpgaEnv, FpgaTracesOfLoadAndUnload) {
    ASSERT_TRUE(boot_card());
    // Set before the load because the probe logs word 0.
    cpld()->set_reg(0x0, 0x12345678);
    auto unit_lines = [] {
        std::vector<std::string> v;
        // Keeps only lines that begin with FPGA_, so kernel messages and the probe's MSI and irq
        // lines, which have no such prefix, do not disturb the comparison.
        for (const LogLine& l : log_lines())
            if (l.text.rfind("FPGA_", 0) == 0) v.push_back(l.shown());
        return v;
    };
    log_clear();
    ASSERT_EQ(0, load());
    EXPECT_EQ(unit_lines(), (std::vector<std::string>{
                                "<6>FPGA_IOMEM: fpga_iomem_init enter",
                                "<6>FPGA_IOMEM: fpga_iomem_init exit",
                                "<3>FPGA_PCIE: fpga word 0: 78563412",   // the FPGA's words are little-endian
                                "<6>FPGA_PCIE: fpga_pcie_probe exit",
                                "<6>FPGA_PCIE: fpga_pcie_init_module err:0 exit",
                            }));
    log_clear();
    ASSERT_EQ(0, unload());
    // The order shows the nesting: remove runs inside the module exit, and the iomem side is
    // cleaned up only after remove has finished, the reverse of the load.
    EXPECT_EQ(unit_lines(), (std::vector<std::string>{
                                "<6>FPGA_PCIE: fpga_pcie_exit_module enter",
                                "<6>FPGA_PCIE: fpga_pcie_remove enter",
                                "<6>FPGA_IOMEM: fpga_iomem_disable iomem destroyed",
                                "<6>FPGA_PCIE: fpga_pcie_remove exit",
                                "<6>FPGA_IOMEM: fpga_iomem_cleanup exit",
                                "<6>FPGA_PCIE: fpga_pcie_exit_module exit",
                            }));
}

struct DetectCase {
    const char* name;
    BoardVariant v;
    u32 word;   // CPLD register 0x80
    int subtype, gbdtype, bdtype;
};
class FpgaBoardDetect : public FpgaEnv, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(FpgaBoardDetect, PublishesTheBoardTypes) {
    const DetectCase& c = GetParam();
    ASSERT_TRUE(boot_card(c.v));
    cpld()->set_reg(0x80, c.word);
    // The absent_word row expects exactly these values after the load. The other rows expect a
    // different subtype, so a probe that wrote nothing would fail them; the quill and spire types
    // of 16 equal the 0x10 seeded here.
    set_types(0x13, 0x10, 0x10);
    // Forgets accesses made up to here, so the check of register 0x80 below sees only what the
    // load reads.
    cpld()->clear_log();
    ASSERT_EQ(0, load());
    EXPECT_EQ(c.subtype, tolva_subtype);
    EXPECT_EQ(c.gbdtype, tolva_gbdtype);
    EXPECT_EQ(c.bdtype, tolva_bdtype);
    EXPECT_TRUE(maps_bar0(tolva_cpldp));
    // Register 0x80 is read only when no predicate names the card.
    bool read80 = !cpld()->log_in(0x80, 4).empty();
    EXPECT_EQ(c.v == BoardVariant::unknown1, read80);
    // Written once: removing the FPGA and unloading leave them.
    pci_remove_bus_device(iofpga_dev());
    // The device is already gone, so this unload has nothing left to unbind; the globals must
    // survive both steps.
    ASSERT_EQ(0, unload());
    EXPECT_EQ(c.subtype, tolva_subtype);
    EXPECT_EQ(c.bdtype, tolva_bdtype);
}

// The unknown1 rows show how register 0x80 maps to the types. For 0x12345678 the subtype 0x128 is
// the top byte 0x12 followed by the low nibble 8, and both types are 0x70, the low byte 0x78
// without its low nibble. 0xAB000025 gives 0xAB5 and 0x20 the same way, while 0xBADDACE5 leaves
// the seeded values. Row names become test name suffixes, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    FpgaVariants, FpgaBoardDetect,
    ::testing::Values(DetectCase{"quill400", BoardVariant::quill400, 0x12345678, 35, 16, 16},
                      DetectCase{"quill200", BoardVariant::quill200, 0x12345678, 31, 16, 16},
                      DetectCase{"spire", BoardVariant::spire, 0x12345678, 36, 16, 16},
                      DetectCase{"other", BoardVariant::unknown1, 0x12345678, 0x128, 0x70, 0x70},
                      DetectCase{"other_fp", BoardVariant::unknown1, 0xAB000025, 0xAB5, 0x20, 0x20},
                      DetectCase{"absent_word", BoardVariant::unknown1, 0xBADDACE5, 0x13, 0x10, 0x10}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(FpgaEnv, FpgaSysfsFiles) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    // Kept in a string because the same paths are checked again after the unload.
    std::string dir = sysfs_dir();
    stat_k st;
    for (auto [name, mode] : {std::pair{"reg_version", 0444}, {"reg_scratch", 0644}, {"reg_test_msi", 0400}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(0, vfs_stat(dir + "/" + name, &st));
        // The mask drops the file type bits, leaving the octal permissions to compare.
        EXPECT_EQ(unsigned(mode), st.mode & 0777u);
    }
    // Word 0 read little-endian: bytes 12 34 56 78 show as 78563412.
    cpld()->set_reg(0x0, 0x12345678);
    // The register changed after the load, so this also shows that the file reads the hardware and
    // not a value saved by the probe.
    EXPECT_EQ("fpga version: 78563412\n", sysfs_read("reg_version"));
    {
        UserScope as(proc());
        // The text is taken as hexadecimal without a 0x prefix, and the result 2 is the number of
        // characters written.
        EXPECT_EQ(2, uspace_write_file(dir + "/reg_scratch", "a5"));
    }
    // Stored little-endian: bytes A5 00 00 00 at BAR offset 4.
    EXPECT_EQ(0xA5000000u, cpld()->reg(0x4));
    EXPECT_EQ("scratch: 000000A5\n", sysfs_read("reg_scratch"));
    ASSERT_EQ(0, unload());
    EXPECT_FALSE(vfs_exists(dir + "/reg_version"));
    EXPECT_FALSE(vfs_exists(dir + "/reg_test_msi"));
}

TEST_F(FpgaEnv, FpgaWithoutTheDeviceTheUnitStillStarts) {
    ASSERT_TRUE(boot_card());
    // Removed before the snapshot and the guard, so the removal itself is not counted as a change.
    pci_remove_bus_device(iofpga_dev());
    Globals before = globals();
    InventoryGuard g;
    ASSERT_EQ(0, load());
    // Registering a PCI driver that matches no device is a success, so the unit reports 0 although
    // no probe ran.
    EXPECT_EQ(0, *sym<int>("fx_iofpga_init_rc"));
    EXPECT_FALSE(vfs_exists("/dev/cpldpcie"));
    EXPECT_FALSE(vfs_exists("/dev/pellow"));
    EXPECT_EQ(before, globals());
    ASSERT_EQ(0, unload());
    EXPECT_EQ("", g.leftovers());
}

TEST_F(FpgaEnv, FpgaStartFailures) {
    ASSERT_TRUE(boot_card());
    for (const char* service : {"alloc_chrdev_region", "pci_register_driver"}) {
        SCOPED_TRACE(service);
        Globals before = globals();
        InventoryGuard g;
        // Clears the previous round's fault so that only this service fails.
        fault_reset();
        fault_inject(service, 1);
        ASSERT_EQ(0, load());   // the module's load goes on
        // The unit reports -ENODEV whatever the cause; the real error, -12, appears only in the
        // log lines checked after the loop.
        EXPECT_EQ(-ENODEV, *sym<int>("fx_iofpga_init_rc"));
        EXPECT_FALSE(vfs_exists("/dev/cpldpcie"));
        EXPECT_EQ(before, globals());
        ASSERT_EQ(0, unload());
        EXPECT_EQ("", g.leftovers());
    }
    EXPECT_TRUE(log_contains("FPGA_PCIE: alloc_chrdev_region failed -12 (fpga_pcie_init_module)"));
    EXPECT_TRUE(log_contains("FPGA_PCIE: pci_register_driver failed -12 (fpga_pcie_init_module)"));
}

// Every fallible call of the load fails once in turn: a failed probe leaves
// no device, gives everything back and leaves the board globals alone.
TEST_F(FpgaEnv, FpgaProbeFaultWalk) {
    // An unknown card makes the probe read register 0x80 as well, so the walk covers that path
    // too.
    ASSERT_TRUE(boot_card(BoardVariant::unknown1));
    cpld()->set_reg(0x80, 0x12345678);
    int failed_probes = 0;
    auto run = [&] {
        // Run again for each step, because an earlier load that got through has already changed
        // the types.
        set_types(0x13, 0x10, 0x10);
        Globals before = globals();
        int rc = load();
        // A failed probe shows as a load that returned 0 without a device node; a load that itself
        // failed is not counted.
        if (rc == 0 && !vfs_exists("/dev/cpldpcie")) {
            failed_probes++;
            EXPECT_EQ(before, globals());
            EXPECT_FALSE(vfs_exists("/dev/pellow"));
        }
        return rc;
    };
    FaultWalkResult r = walk_load_faults(run, [&] { unload(); });
    EXPECT_EQ(0, r.clean_rc);
    std::string problems;
    for (const FaultStep& s : r.steps) {
        // Filtered, since the walk may include loads that succeed and rightly leave the published
        // window mapped.
        std::string left = unexpected_leftovers(s.leftovers);
        if (!left.empty()) problems += s.service + " call " + std::to_string(s.nth) + " left: " + left;
    }
    EXPECT_EQ("", problems);
    // Guards against a walk that passes because hardly any fault reached the probe.
    EXPECT_GT(failed_probes, 5);
    EXPECT_FALSE(module_is_loaded("fx_iofpga"));
}

// Each probe step on a fresh card (nothing published yet), its messages,
// and what the failure gives back.
struct ProbeFault {
    const char* name;
    const char* service;
    int nth;
    const char* message;
};
// Unlike the walk, each row here boots its own card, fails one chosen call and checks the exact
// message; nth picks which call of the service fails.
class FpgaProbeStep : public FpgaEnv, public ::testing::WithParamInterface<ProbeFault> {};

TEST_P(FpgaProbeStep, FailsCleanly) {
    const ProbeFault& c = GetParam();
    ASSERT_TRUE(boot_card());
    Globals before = globals();
    InventoryGuard g;
    fault_inject(c.service, c.nth);
    ASSERT_EQ(0, load());
    EXPECT_TRUE(log_contains(c.message)) << log_text();
    // Failures of the unit are alerts (the MSI and irq lines follow a line break).
    if (std::string(c.message).rfind("FPGA_", 0) == 0) {
        EXPECT_NE(log_text().find("<1>" + std::string(c.message)), std::string::npos) << log_text();
    }
    EXPECT_FALSE(vfs_exists("/dev/cpldpcie"));
    EXPECT_FALSE(vfs_exists("/dev/pellow"));
    EXPECT_EQ(before, globals());
    pci_dev* d = iofpga_dev();
    // Enabling, regions and MSI must all be undone, whichever step failed; for the earliest rows
    // they were never acquired.
    EXPECT_EQ(0, d->enable_cnt);
    EXPECT_EQ(0u, d->region_mask);
    EXPECT_FALSE(d->msi_enabled);
    ASSERT_EQ(0, unload());
    EXPECT_EQ("", unexpected_leftovers(g.leftovers()));
    // Nothing of the window stays mapped when it was never published.
    EXPECT_EQ(std::string::npos, g.leftovers().find("ioremap: 0xfc0000000"));
}

// The probe creates cpldpcie before pellow, so call 1 of cdev_add belongs to the first device and
// call 2 of cdev_add or device_create to the second. A later row therefore also checks that the
// first device is taken down again.
INSTANTIATE_TEST_SUITE_P(
    FpgaSteps, FpgaProbeStep,
    ::testing::Values(
        ProbeFault{"enable", "pci_enable_device", 1, "FPGA_PCIE: pci_enable_device failed -5 (fpga_pcie_probe)"},
        ProbeFault{"regions", "pci_request_regions", 1, "FPGA_PCIE: pci_request_regions failed -16 (fpga_pcie_probe)"},
        ProbeFault{"regs_map", "ioremap", 1, "FPGA_PCIE: ioremap error (fpga_pcie_probe)"},
        ProbeFault{"cdev", "cdev_add", 1, "FPGA_PCIE(cpldpcie): fpga_create_devicefs(pci) failed: -12 (fpga_pcie_probe)"},
        ProbeFault{"iomem_cdev", "cdev_add", 2, "FPGA_PCIE(pellow): fpga_create_devicefs(iomem) failed: -12 (fpga_pcie_probe)"},
        ProbeFault{"class", "class_create", 1, "FPGA_CDEV(cpldpcie): class_create error -12 (fpga_create_devicefs)"},
        ProbeFault{"node", "device_create", 2, "FPGA_CDEV(pellow): create_drvdata error -12 (fpga_create_devicefs)"},
        ProbeFault{"msi", "pci_enable_msi", 1, "fpga_pcie_probe: (-12) failed to enable MSI"},
        ProbeFault{"irq", "request_irq", 1, "fpga_pcie_probe: failed to request irq"}),
    [](const auto& i) { return std::string(i.param.name); });
}  // namespace
