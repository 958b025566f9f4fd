// carrierlink's module start and stop, the host FPGA's probe and remove,
// its two character devices, a load beside boardctl, and every failing
// call of the load.
#include <atomic>
#include <thread>
#include "carrierlink_env.h"
#include "fault_walk.h"
#include "hw/pcie.h"
#include "kern/irq.h"
#include "kern/memory.h"

namespace {
bool exists(const char* p) { return vfs_exists(p); }

std::vector<std::string> unit_lines() {
    std::vector<std::string> v;
    for (const LogLine& l : log_lines())
        if (l.text.rfind("FPGA_", 0) == 0 || l.text.rfind("TAMBER", 0) == 0) v.push_back(l.shown());
    return v;
}

TEST_F(CarrierEnv, LoadWithTheFunctionAndUnloadLeavesNothing) {
    ASSERT_TRUE(boot_card());
    InventoryGuard g;
    log_clear();
    ASSERT_EQ(0, load());
    EXPECT_EQ(unit_lines(), (Lines{
                                "<6>FPGA_PCIE: init_module enter",
                                "<6>TAMBER_IOMEM: fpga_iomem_init enter",
                                "<6>TAMBER_IOMEM: fpga_iomem_init exit",
                                "<6>FPGA_PCIE: fpga_pcie_probe enter",
                                "<6>FPGA_PCIE: fpga_pcie_probe exit",
                                "<6>FPGA_PCIE: tamber_pcie device created (init_module)",
                                "<6>FPGA_PCIE: init_module err:0 exit",
                            }));
    EXPECT_NE(nullptr, find_module("carrierlink"));
    EXPECT_TRUE(exists("/dev/tamber_pcie"));
    EXPECT_TRUE(exists("/dev/tamber_io"));
    pci_dev* d = host_dev();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->msi_enabled);
    EXPECT_EQ("fpga_msi", irq_name(d->irq));
    // The function is not enabled and its regions are not claimed.
    EXPECT_EQ("", d->region_name);
    log_clear();
    ASSERT_EQ(0, unload());
    EXPECT_EQ(unit_lines(), (Lines{
                                "<6>FPGA_PCIE: cleanup_module enter",
                                "<6>FPGA_PCIE: fpga_pcie_remove enter",
                                "<6>TAMBER_IOMEM: fpga_iomem_disable iomem destroyed",
                                "<6>FPGA_PCIE: fpga_pcie_remove exit",
                                "<6>TAMBER_IOMEM: fpga_iomem_cleanup exit",
                                "<6>FPGA_PCIE: cleanup_module exit",
                            }));
    EXPECT_FALSE(exists("/dev/tamber_pcie"));
    EXPECT_FALSE(exists("/dev/tamber_io"));
    EXPECT_FALSE(exists(dir));
    EXPECT_FALSE(d->msi_enabled);
    EXPECT_EQ("", irq_name(d->irq));
    EXPECT_EQ("", g.leftovers());
}

TEST_F(CarrierEnv, WindowMapsThroughTheFpgaDevice) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    fpga()->set_reg(0x0, 0xCAFE0001);
    int fd = open_dev("/dev/tamber_pcie");
    ASSERT_GE(fd, 3);
    log_clear();
    long a = map(fd, 0x20000);
    ASSERT_GT(a, 0);
    EXPECT_TRUE(log_contains("TAMBER mmap of physical addr:fe2000000"));
    EXPECT_EQ(0xCAFE0001u, be_word(peek(a, 4), 0));
    fpga()->set_reg(0x8, 0x12345678);   // a register, not RAM
    EXPECT_EQ(0x12345678u, be_word(peek(a + 8, 4), 0));
    EXPECT_EQ(0, unmap(a, 0x20000));
    EXPECT_EQ(-ENODEV, map(fd, 0x101000));   // one page past the window
    EXPECT_EQ(0, close_fd(fd));
}

// The poll reports the MSI once; reg_test_msi fakes one only when a
// function is bound.
TEST_F(CarrierEnv, MsiAndTestMsiWakeThePollerOnce) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    int fd = open_dev("/dev/tamber_pcie");
    ASSERT_GE(fd, 3);
    EXPECT_EQ(0, poll_now(fd));
    EXPECT_EQ("test msi interrupt\n", read("reg_test_msi"));
    EXPECT_EQ(POLLIN | POLLRDNORM, poll_now(fd));
    EXPECT_EQ(0, poll_now(fd));
    ASSERT_TRUE(pcie_host_fpga()->raise_msi());
    EXPECT_EQ(POLLIN | POLLRDNORM, poll_now(fd));

    // A poller asleep on the device: the fake MSI wakes it, once.
    vclock_set_autoadvance(false);
    std::atomic<bool> woke{false};
    short revents = 0;
    std::thread poller([&] {
        UserScope as(proc());
        pollfd_k p{fd, short(POLLIN | POLLRDNORM), 0};
        if (sys_poll(&p, 1, 10000) == 1) revents = p.revents;
        woke = true;
    });
    task_struct* other = uspace_create_task("msitest", true);
    {
        UserScope as(other);
        EXPECT_EQ("test msi interrupt\n", uspace_read_file(std::string(dir) + "/reg_test_msi"));
    }
    uspace_destroy_task(other);
    for (int i = 0; i < 1000 && !woke; i++) {   // its time-out, should the wake be lost
        vclock_advance(HZ / 10);
        std::this_thread::yield();
    }
    poller.join();
    vclock_set_autoadvance(true);
    EXPECT_EQ(POLLIN | POLLRDNORM, revents);
    EXPECT_EQ(0, poll_now(fd));
    EXPECT_EQ(0, close_fd(fd));
}

TEST_F(CarrierEnv, WithoutTheFunction) {
    ASSERT_TRUE(boot_card());
    pci_remove_bus_device(host_dev());
    ASSERT_EQ(nullptr, host_dev());
    InventoryGuard g;
    log_clear();
    ASSERT_EQ(0, load());
    EXPECT_FALSE(log_contains("fpga_pcie_probe"));
    EXPECT_TRUE(exists("/dev/tamber_pcie"));
    EXPECT_FALSE(exists("/dev/tamber_io"));
    // A poller sleeps before any probe ever ran, and nothing reports.
    int fd = open_dev("/dev/tamber_pcie");
    ASSERT_GE(fd, 3);
    {
        UserScope as(proc());
        pollfd_k p{fd, short(POLLIN | POLLRDNORM), 0};
        EXPECT_EQ(0, sys_poll(&p, 1, 50));
    }
    EXPECT_EQ("test msi interrupt\n", read("reg_test_msi"));
    EXPECT_EQ(0, poll_now(fd));
    long a = map(fd, 0x1000);
    ASSERT_GT(a, 0);
    EXPECT_EQ(0, unmap(a, 0x1000));
    EXPECT_EQ(0, close_fd(fd));
    // The power files work without the function.
    fpga()->set_word(0x1E, 0, 0x8B, 0x0200);
    EXPECT_EQ("3E8\n", read("reg_06"));
    drop_proc();
    ASSERT_EQ(0, unload());
    EXPECT_EQ("", g.leftovers());
}

// A remove takes both devices away; the function coming back brings them
// back, /dev/tamber_pcie included.
TEST_F(CarrierEnv, RemoveAndProbeAgain) {
    ASSERT_TRUE(boot_card());
    InventoryGuard g;
    ASSERT_EQ(0, load());
    pci_dev* d = host_dev();
    ASSERT_NE(d, nullptr);
    pci_bus* bus = d->bus;
    log_clear();
    pci_remove_bus_device(d);
    EXPECT_TRUE(log_contains("FPGA_PCIE: fpga_pcie_remove exit"));
    EXPECT_FALSE(exists("/dev/tamber_pcie"));
    EXPECT_FALSE(exists("/dev/tamber_io"));
    EXPECT_EQ("test msi interrupt\n", read("reg_test_msi"));   // nothing bound: nothing faked
    ASSERT_EQ(1u, pci_rescan_bus(bus));
    EXPECT_TRUE(exists("/dev/tamber_pcie"));
    EXPECT_TRUE(exists("/dev/tamber_io"));
    int fd = open_dev("/dev/tamber_pcie");
    ASSERT_GE(fd, 3);
    ASSERT_TRUE(pcie_host_fpga()->raise_msi());
    EXPECT_EQ(POLLIN | POLLRDNORM, poll_now(fd));
    EXPECT_EQ(0, close_fd(fd));
    drop_proc();
    ASSERT_EQ(0, unload());
    EXPECT_EQ("", g.leftovers());
}

// boardctl's and carrierlink's copies of the core keep their own devices,
// names and hand-off buffers.
TEST_F(CarrierEnv, BesideBoardctl) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, insmod("boardredund"));
    ASSERT_EQ(0, insmod("boardctl"));
    ASSERT_EQ(0, load());
    for (const char* p : {"/dev/cpldpcie", "/dev/pellow", "/dev/tamber_pcie", "/dev/tamber_io"}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(exists(p));
    }
    int pellow = open_dev("/dev/pellow"), tio = open_dev("/dev/tamber_io");
    ASSERT_GE(pellow, 3);
    ASSERT_GE(tio, 3);
    log_clear();
    long pa = map(pellow, 0x1000);
    long ta = map(tio, 0x2000);
    ASSERT_GT(pa, 0);
    ASSERT_GT(ta, 0);
    EXPECT_EQ(1, log_count("FPGA_IOMEM: iomem kmalloc success, size=4096"));
    EXPECT_EQ(1, log_count("TAMBER_IOMEM: iomem kmalloc success, size=8192"));
    std::vector<u8> pd = read_dev(pellow, 16), td = read_dev(tio, 16);
    ASSERT_EQ(16u, pd.size());
    ASSERT_EQ(16u, td.size());
    u32 pbus = be_word(pd, 8), tbus = be_word(td, 8);
    EXPECT_NE(0u, pbus);
    EXPECT_NE(0u, tbus);
    EXPECT_NE(pbus, tbus);
    // Each mapping carries its own module's buffer.
    EXPECT_EQ(pbus, be_word(peek(pa, 16), 8));
    EXPECT_EQ(tbus, be_word(peek(ta, 16), 8));
    EXPECT_EQ(0x11111111u, be_word(peek(ta + 0x1000, 16), 0));
    EXPECT_EQ(0, unmap(ta, 0x2000));
    EXPECT_EQ(0, close_fd(tio));
    ASSERT_EQ(0, unload());
    EXPECT_FALSE(exists("/dev/tamber_io"));
    EXPECT_TRUE(exists("/dev/pellow"));
    EXPECT_EQ(pd, read_dev(pellow, 16));
    EXPECT_EQ(0, unmap(pa, 0x1000));
    EXPECT_EQ(0, close_fd(pellow));
}

// A fork copies both maps: the child's copies reach the window and the
// hand-off buffer, and hold the module; the child's exit gives back only
// its own share, so the parent's buffer stays while the parent maps it.
TEST_F(CarrierEnv, ForkedMappingsGoWithTheChildOnly) {
    ASSERT_TRUE(boot_card());
    ASSERT_EQ(0, load());
    int win = open_dev("/dev/tamber_pcie"), tio = open_dev("/dev/tamber_io");
    ASSERT_GE(win, 3);
    ASSERT_GE(tio, 3);
    long wa = map(win, 0x1000);
    long ta = map(tio, 0x1000);
    ASSERT_GT(wa, 0);
    ASSERT_GT(ta, 0);
    u32 bus = be_word(read_dev(tio, 16), 8);
    const int uses = use_count("carrierlink");
    task_struct* child = fork_proc();
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(uses + 1, use_count("carrierlink")) << "the child's buffer mapping";
    fpga()->set_reg(0x8, 0x12345678);
    std::vector<u8> got(4);
    ASSERT_TRUE(uspace_peek(child, uaddr_t(wa) + 8, got.data(), 4));
    EXPECT_EQ(0x12345678u, be_word(got, 0));
    long tb = map(tio, 0x1000);   // the first buffer is retired, still mapped twice
    ASSERT_GT(tb, 0);
    uspace_destroy_task(child);
    EXPECT_EQ(uses + 1, use_count("carrierlink")) << "the parent's two buffer mappings";
    EXPECT_TRUE(dma_target_is_live(bus, 0x1000));
    EXPECT_EQ(bus, be_word(peek(ta, 16), 8));
    poke(ta + 0x20, {9, 8, 7, 6});
    EXPECT_EQ((std::vector<u8>{9, 8, 7, 6}), peek(ta + 0x20, 4));
    EXPECT_EQ(0, unmap(ta, 0x1000));
    EXPECT_FALSE(dma_target_is_live(bus, 0x1000));
    EXPECT_EQ(0, unmap(tb, 0x1000));
    EXPECT_EQ(0, unmap(wa, 0x1000));
    EXPECT_EQ(0, close_fd(tio));
    EXPECT_EQ(0, close_fd(win));
    EXPECT_EQ(0, unload());
    EXPECT_EQ(0, bug_count()) << log_text();
}

// Every fallible call of the load fails once in turn: the load reports
// what the step reports and gives everything back.
TEST_F(CarrierEnv, EveryFailingCallOfTheLoadGivesEverythingBack) {
    ASSERT_TRUE(boot_card());
    FaultWalkSpec spec;
    spec.run = [this] { return load(); };
    spec.undo = [this] { EXPECT_EQ(0, unload()); };
    spec.check = [](const FaultWalkStep& s) -> std::string {
        if (s.rc != 0 && module_is_loaded("carrierlink")) return "still listed as loaded";
        return "";
    };
    spec.table = {
        {"load_module", -ENOMEM},
        {"alloc_chrdev_region", -ENODEV, "FPGA_PCIE: alloc_chrdev_region failed", 1},
        // The hand-off device's number: the load carries on without it.
        {"alloc_chrdev_region", fault_carries_on, "TAMBER_IOMEM: alloc_chrdev_region failed", 2},
        {"pci_register_driver", -ENODEV, "pci_register_driver failed"},
        {"driver_register", -ENODEV, "pci_register_driver failed"},
        // The probe's hand-off device (first), then /dev/tamber_pcie.
        {"cdev_add", fault_carries_on, "fpga_create_devicefs(iomem) failed", 1},
        {"cdev_add", fault_any_error, "fpga_pci_create_device failed", 2},
        {"class_create", fault_either, "class_create error"},
        {"device_create", fault_either, "create_drvdata error"},
        // A probe that fails leaves the module loaded without the function.
        {"pci_enable_msi", fault_carries_on, "failed to enable MSI"},
        {"irq_alloc_virq", fault_carries_on},
        {"request_irq", fault_carries_on, "failed to request irq"},
        {"ioremap", -EFAULT, "FPGA_PCIE: ioremap error (init_module)"},
        {"platform_device_register", -ENOMEM},
        {"device_create_file", fault_carries_on},
        {"kmalloc", fault_either},
    };
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ(r.problems(), "");
    EXPECT_GT(r.failed_runs(), 0);
}

// A setting whose PAGE writes fail holds the bus lock for about 12 s: a
// reading waits for it and then succeeds, and an unload waits for the setter instead of freeing the
// lock under it.
class CarrierBusLock : public CarrierEnv {
protected:
    // Starts a setting that fails throughout on its own thread and returns
    // once it sleeps with the bus lock held.
    void start_setting() {
        done_ = false;
        size_t timers = timers_pending();
        setter_ = std::thread([this] {
            UserScope as(task_);
            set_rc_ = uspace_write_file(std::string(dir) + "/reg_20_oc_fault_limit", "1");
            done_ = true;
        });
        while (timers_pending() == timers) std::this_thread::yield();
    }
    // Runs the clock until `until` holds (the setter's sleeps are the only timers).
    void run_clock(const std::atomic<bool>& until) {
        for (long i = 0; i < 1000000 && !until; i++) {
            vclock_advance(HZ / 10);
            std::this_thread::yield();
        }
    }
    void SetUp() override {
        CarrierEnv::SetUp();
        ASSERT_TRUE(boot_card());
        ASSERT_EQ(0, load());
        fpga()->set_word(0x1C, 0, 0x8B, 0x0200);
        fpga()->set_fault(0x1D, false, -1);
        task_ = uspace_create_task("setter", true);
        vclock_set_autoadvance(false);
    }
    void TearDown() override {
        if (setter_.joinable()) setter_.join();
        vclock_set_autoadvance(true);
        uspace_destroy_task(task_);
        CarrierEnv::TearDown();
    }
    task_struct* task_ = nullptr;
    std::thread setter_;
    std::atomic<bool> done_{false};
    int set_rc_ = 0;
};

TEST_F(CarrierBusLock, ReaderWaitsForTheSetting) {
    start_setting();
    task_struct* reader = uspace_create_task("reader", true);
    std::atomic<bool> read_done{false};
    std::string shown;
    std::thread r([&] {
        UserScope as(reader);
        shown = uspace_read_file(std::string(dir) + "/reg_00");
        read_done = true;
    });
    run_clock(done_);
    run_clock(read_done);
    r.join();
    setter_.join();
    uspace_destroy_task(reader);
    EXPECT_EQ(1, set_rc_);
    EXPECT_EQ("3E8\n", shown);
    // The reading never interleaves with the setting's transfers.
    Lines bus = fpga()->bus_log();
    ASSERT_EQ(5u, bus.size());
    for (size_t i = 0; i < 3; i++) EXPECT_EQ("m0 1d", bus[i].substr(0, 5)) << i;
    EXPECT_EQ((Lines{"m0 1c W 00 00", "m0 1c R 8b -> 00 02"}), Lines(bus.begin() + 3, bus.end()));
}

TEST_F(CarrierBusLock, UnloadWaitsForTheSetting) {
    start_setting();
    task_struct* admin = uspace_create_task("admin", true);
    std::atomic<bool> unloaded{false};
    int unload_rc = 1;
    std::thread u([&] {
        UserScope as(admin);
        unload_rc = rmmod("carrierlink");
        unloaded = true;
    });
    run_clock(unloaded);
    u.join();
    setter_.join();
    uspace_destroy_task(admin);
    EXPECT_EQ(1, set_rc_);
    EXPECT_EQ(0, unload_rc);
    EXPECT_TRUE(log_contains("Failed to set oc_fault_limit for TPS40422 device 2 though page 0. tried 3 times"));
    EXPECT_EQ(3u, fpga()->bus_log().size());
}
}  // namespace
