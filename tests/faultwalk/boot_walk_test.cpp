// The boot over every fallible service, on each variant: every call the
// boot makes fails once in turn.  The boot must end cleanly: stopped with
// its reason printed, or booted with the failure reported, or booted
// without a word where the kernel and the board code carry on silently.
// Either way no BUG, no more held than by a boot without faults, and
// nothing left once the card is gone.
#include <set>
#include <gtest/gtest.h>

#include "card_fixture.h"
#include "fault_walk.h"
#include "kern/machine.h"
#include "kern/printk.h"

namespace {

// The services the boot calls.  A row marked silent may fail without a
// log line; the others must report, or stop the machine.
struct BootRow {
    const char* service;
    bool silent;
    const char* message = "";   // what the failure prints, where the board code says
    int nth = 0;                // only this call (0: every call)
};
const BootRow boot_rows[] = {
    // A host bridge that cannot be set up is left out; the scan goes on
    // with the others (their buses renumbered).
    {"pcibios_alloc_controller", true},
    // The bridges' windows and the spin-table, boot-page and release
    // registers of the secondary CPUs carry on without the mapping
    // (a CPU that cannot be released reports itself stuck); the
    // device-configuration block leaves tolva_guts NULL.  CCSR stops
    // the machine, the variant GPIO block and the flash are reported.
    {"ioremap", true},
    // Each board interrupt that cannot be mapped is reported: sources 0
    // to 9, then the DDR error source, then GPIO block 3, in that order.
    {"irq_create_mapping", false, "Failed to register Marlo interrupt"},
    {"irq_create_mapping", false, "Cannot register DDR_DRAM_2627 irq", 11},
    {"irq_create_mapping", false, "Cannot register GPIO3 irq", 12},
    // /proc/cpuinfo, /proc/cmdline and /proc/modules are left out
    // silently, as the kernel does; /proc/mtd is reported.  A namespace
    // whose /proc/net/snmp6 cannot be made fails IPv6's init call, which
    // leaves the card without IPv6 and without a word.
    {"create_proc_entry", true},
    {"register_chrdev", false, "Can't allocate major number 90 for Memory Technology Devices."},
    // A hose's root device is left out silently; a PCI function is reported.
    {"device_register", true},
    // The PCI functions' sysfs attributes: each is optional.
    {"device_create_file", true},
    {"request_mem_region", false, "physmap-flash: could not reserve memory region"},
    // A partition the flash layer cannot add is left out, as the kernel does.
    {"add_mtd_device", true},
    // A built-in PHY driver that cannot register leaves its PHYs to the
    // generic driver; the card's kernel reports no init-call result.
    {"driver_register", true},
    // The syspage: without its page the boot says so and carries on
    // without one.
    {"alloc_pages", false, "syspage init failed", 1},
    // The tarnbus regions: without the active block none is attempted;
    // a missing standby or APP block is reported and the others go on.
    {"alloc_pages", false, "tarnbus_region_init failed (insufficient memory)", 2},
    {"alloc_pages", false, "tarnbus_region_init failed to get stby tarnbus memory)", 3},
    {"alloc_pages", false, "tarnbus_region_init failed to get APP region 0 tarnbus memory)", 4},
    {"alloc_pages", false, "tarnbus_region_init failed to get APP region 1 tarnbus memory)", 5},
    {"alloc_pages", false, "tarnbus_region_init failed to get APP region 2 tarnbus memory)", 6},
    // The vm and kernel sysctl tables are left out silently.
    {"register_sysctl_table", true},
    // The 8250 driver's tty registration, platform device and platform
    // driver: the init call unwinds and returns its code, which the
    // kernel does not report; the polled console stays.
    {"cdev_add", true},
    {"platform_device_register", true},
    {"platform_driver_register", true},
    // A tty line whose device cannot be registered is reported and has no
    // /dev node; the serial core goes on with the others.
    {"device_create", false, "Cannot register tty device on line"},
    // The eSPI controller and the device its node declares: the card
    // boots without them, the loss reported.
    {"spi_register_master", false, "fsl_espi: cannot register the controller"},
    {"spi_new_device", false, "cannot add the SPI device"},
    // The network namespaces of the earliest init level: no degraded
    // mode, each failure panics with its reason (the namespace cache, the
    // netns workqueue, a namespace or its generic array, init_net's
    // loopback).  A later VRF's loopback that cannot be made fails the
    // device layer's init call, which the kernel does not report.
    {"kmem_cache_create", false},
    {"create_workqueue", false},
    {"kmalloc", true},
    // A loopback, or tovu, that cannot be allocated is left out.
    {"alloc_netdev", true},
    // A network device's statistics files in sysfs are optional.
    {"sysfs_create_file", true},
    // The switch chips' interrupt lines (the hardware models, not the
    // boot); for a hot-plug port's MSI, the port goes without hot-plug
    // and the driver says so (below).
    {"irq_alloc_virq", true},
    // PCIe hot-plug: a port whose MSI or interrupt cannot be set up is
    // reported and left without hot-plug; without its work queue the
    // driver binds no port, and the init-call result is not reported
    // (the create_workqueue rows above and below).
    {"pci_enable_msi", false, "cannot enable the port's MSI"},
    {"request_irq", false, "Can't get irq"},
    // I2C: a board device that cannot be declared is missing, as is a
    // client the core cannot create or name in sysfs; the mux driver's
    // registration result is not reported.  A SoC bus that cannot be
    // added is reported by its driver; a virtual bus leaves that channel
    // out silently and the mux's other channels follow.
    {"i2c_register_board_info", true},
    {"i2c_new_device", true},
    {"sysfs_create_file", true},
    {"i2c_register_driver", true},
    {"i2c_add_adapter", false, "i2c-mpc: failed to add adapter 0", 1},
    {"i2c_add_adapter", true},
    // A mux whose state cannot be allocated says so and is left unbound.
    {"kmalloc", false, "cannot allocate client device data"},
    // Without its adapter thread a mux gets no virtual buses; the driver
    // start waits out its 2500 jiffies and the boot goes on.
    {"kthread_create", true},
    // Without the RTC device the boot keeps system time 0 and says so;
    // without the RTC work queue, writes asked for from the clock-sync
    // timer are dropped.
    {"rtc_device_register", false, "hctosys: unable to open rtc device (rtc0)"},
    {"create_workqueue", true},
    // The fast path: a failed IPv6 part is reported and ends its start
    // before the multicast context; a multicast queue without its node
    // pool frees every packet handed to it, and nobody is told.
    {"asf_ipv6_init", false, "IPV6 initialization failed"},
    {"asfCreatePool", true},
    // /dev/watchdog: without it the watchdog can never start, and the boot says so.
    {"misc_register", false, "Cannot register miscdev on minor=130"},
    // (Its device comes after the four tty lines'.)
    {"device_create", false, "Cannot register miscdev on minor=130", 5},
};

class BootWalk : public CardFixture, public ::testing::WithParamInterface<BoardVariant> {};

TEST_P(BootWalk, EveryFailingCallEndsCleanly) {
    std::set<std::string> clean_log;
    std::map<std::string, int> clean_kinds;
    std::set<std::string> silent;
    int stops = 0, reported = 0;

    FaultWalkSpec spec;
    spec.run = [&] { return boot(GetParam()) ? 0 : -1; };
    spec.cleanup = [&] { shutdown(); };
    spec.check = [&](const FaultWalkStep& s) -> std::string {
        std::string out;
        if (bug_count()) out += "a BUG was reported; ";
        if (s.service.empty()) {
            for (const LogLine& l : log_lines()) clean_log.insert(l.text);
            clean_kinds = inventory_kinds();
            return out;
        }
        if (std::string grown = kinds_grown(clean_kinds, inventory_kinds()); !grown.empty())
            out += "holds more than a boot without faults: " + grown;
        bool new_line = false;
        for (const LogLine& l : log_lines()) new_line |= !clean_log.count(l.text);
        if (const MachineStop* m = machine_stopped()) {
            stops++;
            if (s.rc == 0) out += "stopped but reported booted; ";
            if (m->how.empty() || m->why.empty()) out += "stopped without a reason; ";
            else if (!log_contains(m->why)) out += "stopped without printing why (" + m->why + "); ";
        } else if (s.rc != 0) {
            out += "failed without a machine stop; ";
        } else if (new_line) {
            reported++;
        } else if (!silent.count(s.service)) {
            out += "failed without a word; ";
        }
        return out;
    };
    for (const BootRow& r : boot_rows) {
        spec.table.push_back({r.service, fault_either, r.message, r.nth});
        if (r.silent) silent.insert(r.service);
    }
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ(r.problems(), "");
    // The CCSR mapping, and the network namespaces' panics.
    // Every stop printed its reason (checked above): the CCSR mapping, the
    // namespace cache, the netns workqueue and init_net's pieces.
    EXPECT_GE(stops, 1 + r.calls_of("kmem_cache_create") + r.calls_of("create_workqueue") + 1)
        << "the CCSR mapping and the boot namespaces are needed to boot at all";
    EXPECT_GT(reported, 10);
    EXPECT_EQ(r.calls_of("irq_create_mapping"), 12);
    // The hot-plug driver binds every hot-plug port of the switch.
    EXPECT_EQ(r.calls_of("pci_enable_msi"), GetParam() == BoardVariant::spire ? 16 : 6);
}

INSTANTIATE_TEST_SUITE_P(Variants, BootWalk, ::testing::ValuesIn(card_variants), variant_param_name);

}  // namespace
