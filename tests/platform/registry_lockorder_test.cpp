// No registry holds its own lock while it calls into a driver: for each
// one, the callback it runs takes a driver lock and calls back into the
// same registry, and user space takes the driver lock and calls the
// registry too.  The lock-order checker must see no inversion.
#include "fs_test_env.h"
#include "kern/chrdev.h"
#include "kern/device.h"
#include "kern/i2c.h"
#include "kern/kstring.h"
#include "kern/notifier.h"
#include "kern/proc_fs.h"
#include "kern/spi.h"
#include "kern/sync.h"
#include "kern/sysctl.h"

namespace {

// One lock serves all the registries' callbacks. It outlives a single test, so each test
// initialises it again after resetting the checker.
DEFINE_MUTEX(drv_lock);   // the driver's own lock

// Each registry's way back in: a call that takes the registry's lock.
void proc_back_in() {
    // The name differs from the "lockorder" entry, which is still registered while proc_show runs
    // this. Removing the directory again lets the same call succeed a second time from the test
    // body.
    ASSERT_NE(proc_mkdir("lockorder_sub", nullptr), nullptr);
    remove_proc_entry("lockorder_sub", nullptr);
}
int proc_show(seq_file* m, void*) {
    // Records the order driver lock, then registry lock. If the registry still held its own lock
    // around this callback, the opposite order would be recorded as well, and the checker would
    // report the pair. The other callbacks work the same way.
    MutexLock hold(drv_lock);
    proc_back_in();
    return seq_puts(m, "x\n");
}
int proc_open(inode*, file* f) { return single_open(f, proc_show, nullptr); }
const file_operations proc_fops = {.llseek = seq_lseek, .read = seq_read, .open = proc_open, .release = single_release};

int other_value;
// A separate tree from `root`, because it is registered while a write to `root`'s value is still
// in progress. The empty entry ends each table.
ctl_table other_leaf[] = {{0, "other", &other_value, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
ctl_table other_root[] = {{0, "lockorder_other", nullptr, 0, 0555, other_leaf}, {}};
void sysctl_back_in() {
    ctl_table_header* h = register_sysctl_table(other_root);
    ASSERT_NE(h, nullptr);
    unregister_sysctl_table(h);
}
int value;
// Goes back into the registry first and leaves the actual parsing and storing to proc_dointvec,
// whose result becomes the result of the write.
int sysctl_handler(ctl_table* t, int write, uaddr_t b, size_t* lenp, loff_t* ppos) {
    MutexLock hold(drv_lock);
    sysctl_back_in();
    return proc_dointvec(t, write, b, lenp, ppos);
}
ctl_table leaf[] = {{0, "value", &value, sizeof(int), 0644, nullptr, sysctl_handler}, {}};
ctl_table root[] = {{0, "lockorder", nullptr, 0, 0555, leaf}, {}};
ctl_table_header* header = nullptr;

void sysfs_back_in() {
    // Passes no show or store function, since this file is only created and removed, never read.
    ASSERT_EQ(sysfs_create_file_at("/sys/lockorder_other", 0444, nullptr, nullptr, nullptr), 0);
    sysfs_remove_file_at("/sys/lockorder_other");
}
ssize_t sysfs_show(void*, char* buf) {
    MutexLock hold(drv_lock);
    sysfs_back_in();
    return kscnprintf(buf, PAGE_SIZE, "x\n");
}

void chrdev_back_in() {
    kdev_t d;
    // Asks for one number chosen by the registry, so it can't collide with chr_dev, which is in
    // use while chr_open runs.
    ASSERT_EQ(alloc_chrdev_region(&d, 0, 1, "lockorder_other"), 0);
    unregister_chrdev_region(d, 1);
}
int chr_open(inode*, file*) {
    MutexLock hold(drv_lock);
    chrdev_back_in();
    return 0;
}
const file_operations chr_fops = {.open = chr_open};
kdev_t chr_dev;
cdev chr_cdev;

void platform_back_in() {
    // Static because the registry works on the caller's object, and the same device is registered
    // anew by probe, by remove and by the test body. Its name must not be that of plat_drv: a
    // match would enter plat_probe again with drv_lock already held.
    static platform_device child = {.name = "lockorder_child"};
    ASSERT_EQ(platform_device_register(&child), 0);
    platform_device_unregister(&child);
}
int plat_probe(platform_device*) {
    MutexLock hold(drv_lock);
    platform_back_in();
    return 0;
}
int plat_remove(platform_device* p) { return plat_probe(p); }   // the same way back in
platform_driver plat_drv = {.probe = plat_probe, .remove = plat_remove, .driver = {.name = "lockorder"}};
platform_device plat_dev = {.name = "lockorder"};

constexpr int spi_bus = 7;
// Completes a message at once with no data moved; the assignment doubles as the success return.
int spi_xfer(spi_master*, spi_message* m) {
    m->actual_length = 0;
    return m->status = 0;
}
spi_master spi_ctl;
// The controller is looked up (it is gone again when user space calls).
void spi_back_in() {
    // Only the lookup matters here, so the result is dropped: during probe the controller is
    // registered, in the user space half it no longer is.
    spi_busnum_to_master(spi_bus);
    u8 b = 0;
    EXPECT_EQ(spi_write(nullptr, &b, 1), -ESHUTDOWN);
}
int spi_probe(spi_device*) {
    MutexLock hold(drv_lock);
    spi_back_in();
    return 0;
}
int spi_remove(spi_device* s) { return spi_probe(s); }
const spi_device_id spi_ids[] = {{"lockorder"}, {nullptr}};
spi_driver spi_drv = {.id_table = spi_ids, .probe = spi_probe, .remove = spi_remove, .driver = {.name = "lockorder"}};

u32 i2c_func(i2c_adapter*) { return I2C_FUNC_I2C; }
const i2c_algorithm i2c_algo = {.functionality = i2c_func};
i2c_adapter* i2c_bus = nullptr;
// Reads the number through i2c_bus, so the pointer has to be set, and its adapter still exist,
// whenever this runs.
void i2c_back_in() { i2c_get_adapter(i2c_bus->nr); }
int i2c_probe(i2c_client*, const i2c_device_id*) {
    MutexLock hold(drv_lock);
    i2c_back_in();
    return 0;
}
int i2c_remove(i2c_client* c) { return i2c_probe(c, nullptr); }
const i2c_device_id i2c_ids[] = {{"lockorder"}, {nullptr}};
i2c_driver i2c_drv;

atomic_notifier_head chain;
int other_call(notifier_block*, unsigned long, void*) { return NOTIFY_DONE; }
notifier_block other_block = {.notifier_call = other_call};
void notifier_back_in() {
    // Changes the very chain that is being walked when notify calls this, so the walk has to cope
    // with a block coming and going.
    ASSERT_EQ(atomic_notifier_chain_register(&chain, &other_block), 0);
    atomic_notifier_chain_unregister(&chain, &other_block);
}
int notify(notifier_block*, unsigned long, void*) {
    MutexLock hold(drv_lock);
    notifier_back_in();
    return NOTIFY_DONE;
}
notifier_block block = {.notifier_call = notify};

// One row of the parameterised test. `run` goes first and drives the callbacks; `back_in` is then
// called on its own with the driver lock held.
struct Registry {
    const char* name;
    void (*run)(FsEnv& env);   // registers, makes the registry call back, removes
    void (*back_in)();         // the registry call user space makes under the driver lock
};

const Registry registries[] = {
    {"proc",
     [](FsEnv&) {
         // An ASSERT that fails in one of these lambdas leaves only the lambda; the test body
         // still carries on with its second half.
         ASSERT_NE(proc_create("lockorder", 0444, nullptr, &proc_fops), nullptr);
         EXPECT_EQ(uspace_read_file("/proc/lockorder"), "x\n");
         remove_proc_entry("lockorder", nullptr);
     },
     proc_back_in},
    {"sysctl",
     [](FsEnv&) {
         ASSERT_NE(header = register_sysctl_table(root), nullptr);
         // The handler runs inside this write; 2 is the length of "3\n", so the whole input was
         // consumed.
         EXPECT_EQ(uspace_write_file("/proc/sys/lockorder/value", "3\n"), 2);
         unregister_sysctl_table(header);
     },
     sysctl_back_in},
    {"sysfs",
     [](FsEnv&) {
         ASSERT_EQ(sysfs_create_file_at("/sys/lockorder", 0444, sysfs_show, nullptr, nullptr), 0);
         EXPECT_EQ(uspace_read_file("/sys/lockorder"), "x\n");
         sysfs_remove_file_at("/sys/lockorder");
     },
     sysfs_back_in},
    {"chrdev",
     [](FsEnv&) {
         ASSERT_EQ(alloc_chrdev_region(&chr_dev, 0, 1, "lockorder"), 0);
         cdev_init(&chr_cdev, &chr_fops);
         ASSERT_EQ(cdev_add(&chr_cdev, chr_dev, 1), 0);
         // The node ties the path to chr_dev, which is how the open below arrives at chr_open.
         ASSERT_EQ(vfs_add_node("/dev/lockorder", NodeKind::chrdev, 0600, nullptr, nullptr, chr_dev), 0);
         int fd = sys_open("/dev/lockorder", O_RDONLY_K);
         EXPECT_GE(fd, 3);
         sys_close(fd);
         vfs_remove_node("/dev/lockorder");
         cdev_del(&chr_cdev);
         unregister_chrdev_region(chr_dev, 1);
     },
     chrdev_back_in},
    {"platform",
     [](FsEnv&) {
         ASSERT_EQ(platform_driver_register(&plat_drv), 0);
         // The driver is already registered, so probe runs inside this call. Unregistering the
         // device before the driver makes remove run from the device side too.
         ASSERT_EQ(platform_device_register(&plat_dev), 0);   // probe
         platform_device_unregister(&plat_dev);                // remove
         platform_driver_unregister(&plat_drv);
     },
     platform_back_in},
    {"spi",
     [](FsEnv&) {
         spi_ctl = spi_master{};
         spi_ctl.bus_num = spi_bus;
         spi_ctl.transfer_one = spi_xfer;
         ASSERT_EQ(spi_register_master(&spi_ctl), 0);
         ASSERT_EQ(spi_register_driver(&spi_drv), 0);
         spi_board_info info;
         info.modalias = "lockorder";
         info.bus_num = spi_bus;
         ASSERT_NE(spi_new_device(&spi_ctl, &info), nullptr);   // probe
         // Here the driver goes first while its device still exists, so remove is reached through
         // driver unregistration, unlike the platform row.
         spi_unregister_driver(&spi_drv);                       // remove
         spi_unregister_master(&spi_ctl);
     },
     spi_back_in},
    {"i2c",
     [](FsEnv&) {
         // Static since i2c_back_in reads its number again after this lambda has returned.
         static i2c_adapter bus;
         i2c_bus = &bus;
         bus.algo = &i2c_algo;
         std::snprintf(bus.name, sizeof bus.name, "lockorder");
         ASSERT_EQ(i2c_add_adapter(&bus), 0);
         i2c_drv = i2c_driver{};
         i2c_drv.name = "lockorder";
         i2c_drv.probe = i2c_probe;
         i2c_drv.remove = i2c_remove;
         i2c_drv.id_table = i2c_ids;
         ASSERT_EQ(i2c_add_driver(&i2c_drv), 0);
         i2c_board_info info = i2c_board_info_of("lockorder", 0x50);
         ASSERT_NE(i2c_new_device(&bus, &info), nullptr);   // probe
         i2c_del_driver(&i2c_drv);                          // remove
         i2c_del_adapter(&bus);
     },
     i2c_back_in},
    {"notifier",
     [](FsEnv&) {
         ASSERT_EQ(atomic_notifier_chain_register(&chain, &block), 0);
         // Walks the chain once, which calls notify with the driver lock still free.
         atomic_notifier_call_chain(&chain, 0, nullptr);
         atomic_notifier_chain_unregister(&chain, &block);
     },
     notifier_back_in},
};

// googletest finds this by overload and prints the registry's name in messages instead of the raw
// bytes of the struct.
void PrintTo(const Registry& r, std::ostream* os) { *os << r.name; }

class RegistryLockOrder : public FsEnv, public ::testing::WithParamInterface<Registry> {
protected:
    void SetUp() override {
        FsEnv::SetUp();
        // Forgets the lock orders of earlier tests, so a report can be put down to the registry
        // under test.
        lockdep_reset();
        mutex_init(&drv_lock);
    }
};

// Both halves run in one thread, so nothing can actually deadlock. The checker compares the orders
// in which locks were taken, and a conflict shows even though the two never overlap in time.
TEST_P(RegistryLockOrder, ACallbackMayCallBackIntoItsRegistry) {
    GetParam().run(*this);
    {
        MutexLock hold(drv_lock);
        GetParam().back_in();
    }
    EXPECT_EQ(lockdep_reports(), 0) << "the registry held its lock while it called the driver";
    EXPECT_FALSE(log_contains("possible circular locking dependency"));
}

// The name becomes part of the test's name, so each row needs a unique one made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Registries, RegistryLockOrder, ::testing::ValuesIn(registries),
                         [](const auto& info) { return std::string(info.param.name); });

// The checker does see a registry lock held across a callback: the shape
// every row above must not have.
TEST_F(FsEnv, ARegistryLockHeldAcrossADriverIsReported) {
    // This test uses plain FsEnv, so it has to do the reset and the mutex set-up itself.
    lockdep_reset();
    mutex_init(&drv_lock);
    static registry_lock list_lock("lockorder_list_lock");
    {
        // First order: list_lock, then drv_lock. The second block takes them the other way round,
        // which closes the cycle and gives the one report expected below. Without this test, a
        // checker that saw nothing would let every row above pass.
        std::lock_guard<registry_lock> g(list_lock);   // a registry calling its driver
        MutexLock hold(drv_lock);
    }
    {
        MutexLock hold(drv_lock);                       // user space in the driver, calling the registry
        std::lock_guard<registry_lock> g(list_lock);
    }
    EXPECT_EQ(lockdep_reports(), 1);
}

}  // namespace
