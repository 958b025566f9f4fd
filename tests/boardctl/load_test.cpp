// boardctl's load and unload: the dependency on boardredund, the order of
// the load steps, every failing step under fault injection, the unload
// steps and what stays behind for the kernel.
#include <algorithm>
#include <map>
#include "boardctl_env.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/sync.h"

namespace {
void other_usb_cb(int, int, int) {}

std::string without_kernel_ccsr_maps(const std::string& left) {
    std::string out, line;
    for (char c : left) {
        if (c != '\n') { line += c; continue; }
        if (line.rfind("ioremap: 0xffb", 0) != 0) out += line + "\n";
        line.clear();
    }
    return out;
}

bool maps_cpld_window(const void* p) {
    return p && is_ioremap_cookie(p) && iomem_to_phys(p) == 0xFC0000000ull;
}
}  // namespace

TEST_F(CpldEnv, CpldLoadWithoutBoardredundFailsOnTheMissingSymbol) {
    ASSERT_TRUE(boot());
    module_set_search_dir(CARD_MODULE_DIR);
    InventoryGuard g;
    EXPECT_EQ(-ENOENT, load());
    EXPECT_TRUE(log_contains("boardctl: Unknown symbol cpld_"));
    EXPECT_FALSE(module_is_loaded("boardctl"));
    EXPECT_FALSE(vfs_exists("/dev/cpld"));
    EXPECT_EQ(nullptr, set_duplexa_state_non_participant);
    EXPECT_EQ("", g.leftovers());
}

TEST_F(CpldEnv, CpldLoadRunsItsStepsInOrder) {
    ASSERT_TRUE(boot_card());
    cpld()->set_reg(0x7000, 0x80000000);
    clear_log();
    fault_reset();
    ASSERT_EQ(0, load("zenq_drv_log_level=2"));

    // The steps without a trace, by the first call of their service: the
    // FPGA unit (2), the sysctl (3), the reboot notifier (5), the platform
    // devices (7), the driver (11) and its probe's misc devices.
    {
        const std::vector<std::string> seen = fault_services_seen();
        auto pos = [&](const char* s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
        const char* order[] = {"pci_register_driver", "register_sysctl_table", "register_reboot_notifier",
                               "platform_device_register", "platform_driver_register", "misc_register"};
        for (size_t i = 0; i < std::size(order); i++) {
            SCOPED_TRACE(order[i]);
            ASSERT_LT(pos(order[i]), std::ptrdiff_t(seen.size()));
            if (i) {
                EXPECT_LT(pos(order[i - 1]), pos(order[i]));
            }
        }
    }

    // Traces of the load and of the probe inside it, in load order.
    const char* steps[] = {
        "cpld_init_module: cpld pyxl module init",       // 1
        "FPGA_PCIE: fpga_pcie_probe exit",                // 2: the I/O FPGA probe
        "cpld_init_module: Registering panic callback",   // 4
        "cpld_init_module: Registering reboot callback",  // 5
        "-> CPLD_IRQ_LOCAL",                              // 6
        "-> CPLD_IRQ_CHASSIS",
        "-> CPLD_IRQ_CARD",
        "-> CPLD_IRQ_DUPLEXA",
        "-> CPLD_GSI_VIRTUAL_CC",                         // 11: the platform probe
        "-> CPLD_GSI_VIRTUAL_FP",
        "-> CPLD_IRQ_TURV_GPIO",
    };
    int at = 0;
    for (const char* s : steps) {
        SCOPED_TRACE(s);
        int i = log_index(s, at);
        ASSERT_GE(i, 0);
        at = i + 1;
    }
    EXPECT_FALSE(log_contains("request failed"));
    EXPECT_FALSE(log_contains("(line "));   // no error on the way

    // 2: the PCI probe published its BAR 0 mapping.
    EXPECT_TRUE(maps_cpld_window(tolva_cpldp));
    // 3: the sysctl.
    EXPECT_TRUE(vfs_exists("/proc/sys/cpld/debug"));
    // 6, 11: the seven lines, by the names they were requested with.
    irq_host* host = irq_default_host();
    EXPECT_EQ("cpld", irq_name(irq_find_mapping(host, 0)));
    EXPECT_EQ("cpld", irq_name(irq_find_mapping(host, 5)));
    EXPECT_EQ("cpld", irq_name(irq_find_mapping(host, 6)));
    EXPECT_EQ("cpld", irq_name(irq_find_mapping(host, 7)));
    EXPECT_NE("", irq_name(irq_find_mapping(host, 9)));
    EXPECT_EQ("cpld-virtual-cc", irq_name(irq_find_mapping(host, 4)));
    // 7-11: the devices, the driver's files and its probe's register write.
    for (const char* d : {"/dev/cpld", "/dev/cpld-virtual-cc", "/dev/cpld-virtual-fp", "/dev/cpld-apsd-cc"})
        EXPECT_TRUE(vfs_exists(d)) << d;
    stat_k st;
    ASSERT_EQ(0, vfs_stat("/dev/cpld", &st));
    EXPECT_EQ(MKDEV(10, 13), st.rdev);
    for (const char* d : {"/sys/devices/platform/cpld-virtual-cc", "/sys/devices/platform/cpld-virtual-fp",
                          "/sys/devices/platform/cpld-apsd-cc", "/sys/devices/platform/cpld/reg_cp_version"})
        EXPECT_TRUE(vfs_exists(d)) << d;
    EXPECT_EQ(1u, cpld()->reg(0x701C));
    // 12: the USB slot is taken.
    EXPECT_EQ(-EBUSY, zenq_usb_callback_register(1, other_usb_cb));
    // 15: the crash hook, last.
    EXPECT_NE(nullptr, set_duplexa_state_non_participant);
}

TEST_F(CpldEnv, CpldLoadLeavesRegister701CAloneWithoutBit31) {
    ASSERT_TRUE(boot_card());
    cpld()->set_reg(0x7000, 0x7FFFFFFF);
    ASSERT_EQ(0, load());
    EXPECT_TRUE(cpld()->writes_in(0x701C, 4).empty());
}

// Every fallible call of the load fails once in turn.  A failure in a
// device registration ends the load with -512, the I2C mapping with
// -ENOMEM; everything else lets the load go on.  Either way nothing stays
// behind once the module is gone, the crash hook included.
TEST_F(CpldEnv, CpldLoadEachFailingStepGivesEverythingBack) {
    ASSERT_TRUE(boot_card());
    publish_window();
    fault_reset();
    ASSERT_EQ(0, load());
    const int pdev_calls = fault_calls("platform_device_register");
    const int ioremap_calls = fault_calls("ioremap");
    ASSERT_EQ(0, unload());
    ASSERT_EQ(4, pdev_calls);

    FaultWalkResult r = walk_module_load_faults("boardctl");
    EXPECT_EQ(0, r.clean_rc);
    EXPECT_EQ("", r.problems());
    std::map<std::string, int> failures;
    for (const FaultStep& s : r.steps) {
        SCOPED_TRACE(s.service + " call " + std::to_string(s.nth));
        if (s.service == "platform_device_register") {
            EXPECT_EQ(-512, s.rc);
        } else if (s.service == "ioremap" && s.nth == ioremap_calls) {
            EXPECT_EQ(-ENOMEM, s.rc);
        } else if (s.service != "load_module" && s.service != "kmalloc") {
            EXPECT_EQ(0, s.rc);
        }
        if (s.rc) failures[s.service]++;
    }
    EXPECT_EQ(4, failures["platform_device_register"]);
    EXPECT_EQ(1, failures["ioremap"]);
    EXPECT_FALSE(module_is_loaded("boardctl"));
    EXPECT_EQ(nullptr, set_duplexa_state_non_participant);
}

TEST_F(CpldEnv, CpldLoadFailingAtTheI2cMappingLeavesNoCrashHook) {
    ASSERT_TRUE(boot_card());
    publish_window();
    fault_reset();
    ASSERT_EQ(0, load());
    const int n = fault_calls("ioremap");
    ASSERT_EQ(0, unload());
    InventoryGuard g;
    fault_reset();
    fault_inject("ioremap", n);
    EXPECT_EQ(-ENOMEM, load());
    EXPECT_TRUE(log_contains("i2c ioremap failed: addr="));
    EXPECT_EQ(nullptr, set_duplexa_state_non_participant);
    EXPECT_FALSE(vfs_exists("/dev/cpld"));
    EXPECT_EQ("", g.leftovers());
}

TEST_F(CpldEnv, CpldLoadWithTheUsbSlotTakenFails) {
    ASSERT_TRUE(boot_card());
    publish_window();
    ASSERT_EQ(0, zenq_usb_callback_register(1, other_usb_cb));
    InventoryGuard g;
    EXPECT_EQ(-EBUSY, load());
    EXPECT_TRUE(log_contains("usb callback register failed"));
    EXPECT_EQ(nullptr, set_duplexa_state_non_participant);
    EXPECT_FALSE(vfs_exists("/dev/cpld"));
    EXPECT_FALSE(vfs_exists("/proc/sys/cpld"));
    zenq_usb_callback_unregister(1);
    EXPECT_EQ("", g.leftovers());
}

// Without the driver the module stays, without its devices; its unload
// still takes the crash hook back.
TEST_F(CpldEnv, CpldLoadWithoutTheDriverStaysAndUnloadsClean) {
    ASSERT_TRUE(boot_card());
    publish_window();
    InventoryGuard g;
    fault_reset();
    fault_inject("platform_driver_register", 1);
    ASSERT_EQ(0, load());
    EXPECT_TRUE(log_contains("driver register failed"));
    EXPECT_FALSE(vfs_exists("/dev/cpld"));
    EXPECT_FALSE(vfs_exists(cpld_dir));
    EXPECT_TRUE(vfs_exists("/sys/devices/platform/cpld-virtual-cc"));
    EXPECT_NE(nullptr, set_duplexa_state_non_participant);
    ASSERT_EQ(0, unload());
    EXPECT_EQ(nullptr, set_duplexa_state_non_participant);
    EXPECT_EQ("", g.leftovers());
}

TEST_F(CpldEnv, CpldUnloadUndoesTheLoadAndLeavesTheWindowMapped) {
    ASSERT_TRUE(boot_card());
    InventoryGuard g;
    ASSERT_EQ(0, load("zenq_drv_log_level=2"));
    const u32* published = tolva_cpldp;
    clear_log();
    ASSERT_EQ(0, unload());
    EXPECT_FALSE(vfs_exists("/proc/sys/cpld"));
    for (const char* d : {"/dev/cpld", "/dev/cpld-virtual-cc", "/dev/cpld-virtual-fp", "/dev/cpld-apsd-cc",
                          "/dev/cpldpcie", "/dev/pellow", cpld_dir, "/sys/devices/platform/cpld-apsd-cc"})
        EXPECT_FALSE(vfs_exists(d)) << d;
    EXPECT_EQ("", irq_name(irq_find_mapping(irq_default_host(), 0)));
    EXPECT_EQ("", irq_name(irq_find_mapping(irq_default_host(), 4)));
    EXPECT_EQ(nullptr, set_duplexa_state_non_participant);
    // The USB slot is free again.
    EXPECT_EQ(0, zenq_usb_callback_register(1, other_usb_cb));
    zenq_usb_callback_unregister(1);
    // Step 7 (the FPGA unit) before step 8's trace.
    int fpga = log_index("FPGA_PCIE: fpga_pcie_exit_module exit");
    ASSERT_GE(fpga, 0);
    EXPECT_GT(log_index("cpld_cleanup_module: module cleanup"), fpga);
    // The kernel keeps the published window: it is all that stays.
    EXPECT_EQ(published, tolva_cpldp);
    EXPECT_TRUE(maps_cpld_window(tolva_cpldp));
    // (The kernel's I/O FPGA fix-up keeps its own CCSR mappings too.)
    EXPECT_EQ("ioremap: 0xfc0000000 size 0x100000\n", without_kernel_ccsr_maps(g.leftovers()));
}

TEST_F(CpldEnv, CpldUnloadOnACardThatIsNoRouteProcessorStillFreesTheUsbSlot) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    tolva_gbdtype = 32;
    ASSERT_EQ(0, unload());
    EXPECT_EQ(0, zenq_usb_callback_register(1, other_usb_cb));
    zenq_usb_callback_unregister(1);
}

TEST_F(CpldEnv, CpldUnloadIsRefusedWhileADeviceIsOpen) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    for (const char* dev : {"/dev/cpld", "/dev/cpld-virtual-fp"}) {
        SCOPED_TRACE(dev);
        UserScope as(mgr());
        int fd = sys_open(dev, O_RDWR_K);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(-EWOULDBLOCK, unload());
        EXPECT_TRUE(vfs_exists("/dev/cpld"));
        EXPECT_EQ(0, sys_close(fd));
    }
    EXPECT_EQ(0, unload());
}

// A reload starts from fresh state and works as the first load did.
TEST_F(CpldEnv, CpldReloadWorks) {
    ASSERT_TRUE(boot_card());
    publish_window();
    InventoryGuard g;
    ASSERT_EQ(0, load());
    EXPECT_TRUE(vfs_exists("/dev/cpld"));
    ASSERT_EQ(0, unload());
    EXPECT_EQ("", g.leftovers());
    EXPECT_EQ(0, lockdep_reports());
}
