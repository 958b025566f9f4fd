// The device model seen from user space: platform devices and drivers,
// sysfs attribute files, classes, misc and char devices, and what the
// inventory holds while they exist.
#include "fs_test_env.h"
#include "kern/chrdev.h"
#include "kern/device.h"
#include "kern/kstring.h"
#include "kern/wait.h"
#include "kern/workqueue.h"
#include "removal_gate.h"
#include <atomic>
#include <thread>

namespace {

u32 reg_value = 0x1ff;
int stores = 0;
ssize_t reg_show(device*, device_attribute*, char* buf) { return kscnprintf(buf, PAGE_SIZE, "reg: %08X\n", reg_value); }
ssize_t reg_store(device*, device_attribute*, const char* buf, size_t count) {
    stores++;
    reg_value = simple_strtoul(buf, nullptr, 16);
    return ssize_t(count);
}
ssize_t big_show(device*, device_attribute*, char* buf) {
    std::memset(buf, 'B', PAGE_SIZE);
    return PAGE_SIZE;   // one byte too many: cut to PAGE_SIZE - 1
}
DEVICE_ATTR(reg_test, 0644, reg_show, reg_store);
DEVICE_ATTR(reg_ro, 0444, reg_show, nullptr);
DEVICE_ATTR(big, 0444, big_show, nullptr);

struct Probe {
    int probes = 0, removes = 0, rc = 0;
    platform_device* seen = nullptr;
} pr;
int t_probe(platform_device* p) {
    pr.probes++;
    pr.seen = p;
    if (pr.rc) return pr.rc;
    return device_create_file(&p->dev, &dev_attr_reg_test);
}
int t_remove(platform_device* p) {
    pr.removes++;
    device_remove_file(&p->dev, &dev_attr_reg_test);
    return 0;
}

class FsDevice : public FsEnv {
protected:
    void SetUp() override {
        FsEnv::SetUp();
        pr = Probe{};
        stores = 0;
        reg_value = 0x1ff;
        before_ = inventory_snapshot();
        pdev_ = platform_device{};
        pdev_.name = "fsboard";
        pdev_.id = -1;
        pdrv_ = platform_driver{};
        pdrv_.probe = t_probe;
        pdrv_.remove = t_remove;
        pdrv_.driver.name = "fsboard";
    }
    Inventory before_;
    platform_device pdev_;
    platform_driver pdrv_;
};

TEST_F(FsDevice, PlatformBusBindsAndSysfsFilesWork) {
    ASSERT_EQ(platform_device_register(&pdev_), 0);
    EXPECT_EQ(pdev_.dev.sysfs_path, "/sys/devices/platform/fsboard");
    EXPECT_TRUE(vfs_exists("/sys/devices/platform/fsboard"));
    ASSERT_EQ(platform_driver_register(&pdrv_), 0);
    EXPECT_EQ(pr.probes, 1);
    EXPECT_EQ(pr.seen, &pdev_);
    EXPECT_EQ(pdev_.dev.driver, &pdrv_.driver);

    const std::string f = "/sys/devices/platform/fsboard/reg_test";
    EXPECT_EQ(uspace_read_file(f), "reg: 000001FF\n");
    EXPECT_EQ(uspace_write_file(f, "abc\n"), 4);
    EXPECT_EQ(reg_value, 0xABCu);
    EXPECT_EQ(uspace_read_file(f), "reg: 00000ABC\n");
    EXPECT_EQ(uspace_write_file(f, "zz"), 2);   // no hex digit: 0
    EXPECT_EQ(reg_value, 0u);

    // Partial reads come from one show; a read at offset 0 shows again.
    int fd = sys_open(f, O_RDONLY_K);
    EXPECT_EQ(read_fd(fd, 5), "reg: ");
    reg_value = 0x12;
    EXPECT_EQ(read_fd(fd, 100), "00000000\n");
    EXPECT_EQ(read_fd(fd, 100), "");
    EXPECT_EQ(sys_lseek(fd, 0, 0), 0);
    EXPECT_EQ(read_fd(fd, 100), "reg: 00000012\n");
    sys_close(fd);

    platform_driver_unregister(&pdrv_);
    EXPECT_EQ(pr.removes, 1);
    EXPECT_FALSE(vfs_exists(f));
    platform_device_unregister(&pdev_);
    EXPECT_FALSE(vfs_exists("/sys/devices/platform/fsboard"));
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsDevice, AttributeModesAndPageLimit) {
    pdev_.id = 2;
    ASSERT_EQ(platform_device_register(&pdev_), 0);
    EXPECT_EQ(pdev_.dev.sysfs_path, "/sys/devices/platform/fsboard.2");
    ASSERT_EQ(device_create_file(&pdev_.dev, &dev_attr_reg_ro), 0);
    ASSERT_EQ(device_create_file(&pdev_.dev, &dev_attr_big), 0);
    EXPECT_EQ(device_create_file(&pdev_.dev, &dev_attr_big), -EEXIST);
    const std::string dir = pdev_.dev.sysfs_path;
    EXPECT_EQ(sys_open(dir + "/reg_ro", O_WRONLY_K), -EACCES);   // even for root
    EXPECT_EQ(uspace_read_file(dir + "/big").size(), PAGE_SIZE - 1);

    // A file removed under an open descriptor answers -ENODEV.
    int fd = sys_open(dir + "/reg_ro", O_RDONLY_K);
    device_remove_file(&pdev_.dev, &dev_attr_reg_ro);
    long rc = 0;
    read_fd(fd, 10, &rc);
    EXPECT_EQ(rc, -ENODEV);
    sys_close(fd);

    uspace_set_root(task_, false);
    ASSERT_EQ(device_create_file(&pdev_.dev, &dev_attr_reg_test), 0);
    EXPECT_EQ(sys_open(dir + "/reg_test", O_WRONLY_K), -EACCES);
    EXPECT_EQ(uspace_read_file(dir + "/reg_test"), "reg: 000001FF\n");
    uspace_set_root(task_, true);
    platform_device_unregister(&pdev_);   // takes the files left with it
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsDevice, ProbeFailureAndResourceConflict) {
    pr.rc = -ENODEV;
    ASSERT_EQ(platform_driver_register(&pdrv_), 0);
    ASSERT_EQ(platform_device_register(&pdev_), 0);   // probes at once, and fails quietly
    EXPECT_EQ(pr.probes, 1);
    EXPECT_EQ(pdev_.dev.driver, nullptr);
    platform_device_unregister(&pdev_);
    EXPECT_EQ(pr.removes, 0);
    platform_driver_unregister(&pdrv_);

    resource r1{0xF00000000ull, 0xF000FFFFFull, "fswin", IORESOURCE_MEM};
    resource r2{0xF00080000ull, 0xF0008FFFFull, "fswin2", IORESOURCE_MEM};
    platform_device a{"fswin", -1, {}, &r1, 1};
    platform_device b{"fswin2", -1, {}, &r2, 1};
    ASSERT_EQ(platform_device_register(&a), 0);
    EXPECT_EQ(platform_device_register(&b), -EBUSY);
    EXPECT_FALSE(vfs_exists("/sys/devices/platform/fswin2"));
    platform_device_unregister(&a);
    ASSERT_EQ(platform_device_register(&b), 0);   // the range was given back
    platform_device_unregister(&b);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsDevice, MiscMinorsAndNodes) {
    file_operations fops;
    miscdevice a{13, "fscpld", &fops};
    miscdevice b{13, "fsother", &fops};
    ASSERT_EQ(misc_register(&a), 0);
    EXPECT_EQ(misc_register(&b), -EBUSY);
    EXPECT_FALSE(vfs_exists("/dev/fsother"));
    EXPECT_TRUE(vfs_exists("/dev/fscpld"));
    EXPECT_TRUE(vfs_exists("/sys/class/misc/fscpld"));
    EXPECT_EQ(uspace_read_file("/sys/class/misc/fscpld/dev"), "10:13\n");
    EXPECT_EQ(chrdev_lookup(MKDEV(10, 13)), &fops);
    ASSERT_NE(a.this_device, nullptr);

    miscdevice d1{MISC_DYNAMIC_MINOR, "fsdyn1", &fops};
    miscdevice d2{MISC_DYNAMIC_MINOR, "fsdyn2", &fops};
    ASSERT_EQ(misc_register(&d1), 0);
    ASSERT_EQ(misc_register(&d2), 0);
    EXPECT_EQ(d1.minor, 63);
    EXPECT_EQ(d2.minor, 62);

    EXPECT_EQ(misc_deregister(&a), 0);
    EXPECT_EQ(misc_deregister(&a), -EINVAL);
    EXPECT_FALSE(vfs_exists("/dev/fscpld"));
    EXPECT_EQ(chrdev_lookup(MKDEV(10, 13)), nullptr);
    ASSERT_EQ(misc_register(&b), 0);   // the minor is free again
    misc_deregister(&b);
    misc_deregister(&d1);
    misc_deregister(&d2);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsDevice, ChrdevRegionsClassesAndCdevs) {
    file_operations fops;
    int m1 = register_chrdev(0, "fsa", &fops);
    int m2 = register_chrdev(0, "fsb", &fops);
    EXPECT_EQ(m1, 254);
    EXPECT_EQ(m2, 253);
    EXPECT_EQ(register_chrdev(122, "fskit", &fops), 0);
    EXPECT_EQ(register_chrdev(122, "fskit2", &fops), -EBUSY);
    EXPECT_EQ(chrdev_lookup(MKDEV(122, 7)), &fops);

    kdev_t dev = 0;
    ASSERT_EQ(alloc_chrdev_region(&dev, 0, 1, "fsnif"), 0);
    EXPECT_EQ(MAJOR(dev), 252u);
    EXPECT_EQ(register_chrdev_region(MKDEV(252, 0), 1, "dup"), -EBUSY);
    cdev c;
    file_operations cfops;
    cdev_init(&c, &cfops);
    ASSERT_EQ(cdev_add(&c, dev, 1), 0);
    EXPECT_EQ(chrdev_lookup(dev), &cfops);
    EXPECT_EQ(chrdev_lookup(dev + 1), nullptr);

    class_k* cls = class_create(nullptr, "fsnif");
    ASSERT_FALSE(IS_ERR(cls));
    EXPECT_EQ(PTR_ERR(class_create(nullptr, "fsnif")), -EEXIST);
    device* d = device_create(cls, nullptr, dev, nullptr, "%s", "fsnif");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_TRUE(vfs_exists("/dev/fsnif"));
    EXPECT_TRUE(vfs_exists("/sys/class/fsnif/fsnif"));
    int fd = sys_open("/dev/fsnif", O_RDONLY_K);
    EXPECT_GE(fd, 3);
    sys_close(fd);

    device_destroy(cls, dev);
    class_destroy(cls);
    cdev_del(&c);
    EXPECT_EQ(sys_open("/dev/fsnif", O_RDONLY_K), -ENOENT);
    unregister_chrdev_region(dev, 1);
    unregister_chrdev(122, "fskit");
    unregister_chrdev(unsigned(m1), "fsa");
    unregister_chrdev(unsigned(m2), "fsb");
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

// Each fallible step, made to fail, leaves nothing behind.
TEST_F(FsDevice, FaultInjectionLeavesNothing) {
    file_operations fops;
    struct Step { const char* service; std::function<bool()> attempt; };
    miscdevice m{20, "fsfault", &fops};
    kdev_t dev = 0;
    const Step steps[] = {
        {"platform_device_register", [&] { return platform_device_register(&pdev_) == 0; }},
        {"platform_driver_register", [&] { return platform_driver_register(&pdrv_) == 0; }},
        {"misc_register", [&] { return misc_register(&m) == 0; }},
        {"device_create", [&] { return misc_register(&m) == 0; }},
        {"register_chrdev", [&] { return register_chrdev(0, "fsf", &fops) >= 0; }},
        {"alloc_chrdev_region", [&] { return alloc_chrdev_region(&dev, 0, 1, "fsf") == 0; }},
        {"class_create", [&] { return !IS_ERR(class_create(nullptr, "fsf")); }},
        {"sysfs_create_file", [&] { return sysfs_create_file_at("/sys/fsf", 0444, nullptr, nullptr, nullptr) == 0; }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.service);
        fault_inject(s.service, 1);
        EXPECT_FALSE(s.attempt());
        EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
        fault_reset();
    }
    ASSERT_EQ(platform_device_register(&pdev_), 0);
    fault_inject("device_create_file", 1);
    EXPECT_EQ(device_create_file(&pdev_.dev, &dev_attr_reg_ro), -ENOMEM);
    EXPECT_FALSE(vfs_exists(pdev_.dev.sysfs_path + "/reg_ro"));
    platform_device_unregister(&pdev_);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

}  // namespace

// A removal waits for a store that is still running and turns away later
// calls on files opened before it, so an unloading owner's code is not
// entered once its files are gone.
struct SlowStore {
    completion entered, release;
    std::atomic<bool> removed{false};
    bool removed_while_inside = false;
} slow;
ssize_t slow_store(void*, const char*, size_t n) {
    complete(&slow.entered);
    wait_for_completion(&slow.release);
    slow.removed_while_inside = slow.removed.load();
    return ssize_t(n);
}
ssize_t slow_show(void*, char* buf) { return kscnprintf(buf, PAGE_SIZE, "slow\n"); }

TEST_F(FsDevice, RemovalWaitsForARunningStoreAndRefusesLaterCalls) {
    init_completion(&slow.entered);
    init_completion(&slow.release);
    slow.removed = false;
    ASSERT_EQ(sysfs_create_file_at("/sys/slow", 0644, slow_show, slow_store, nullptr), 0);
    int reader = sys_open("/sys/slow", O_RDONLY_K);
    ASSERT_GE(reader, 3);
    task_struct* writer_task = uspace_create_task("writer");
    long wrote = 0;
    std::thread writer([&] {
        UserScope as(writer_task);
        wrote = uspace_write_file("/sys/slow", "1");
    });
    wait_for_completion(&slow.entered);
    TaskThread remover("remover", [&] {
        sysfs_remove_file_at("/sys/slow");
        slow.removed = true;
    });
    EXPECT_TRUE(remover.wait_blocked()) << "the removal did not wait for the store";
    complete(&slow.release);
    writer.join();
    remover.join();
    uspace_destroy_task(writer_task);
    EXPECT_FALSE(slow.removed_while_inside) << "the removal returned while the store still ran";
    EXPECT_EQ(wrote, 1);
    long rc = 0;
    EXPECT_EQ(read_fd(reader, 16, &rc), "");
    EXPECT_EQ(rc, -ENODEV) << "a file opened before the removal reaches no show";
    sys_close(reader);
    EXPECT_FALSE(vfs_exists("/sys/slow"));
}

// A kobject attribute inside a larger record, as drivers keep them.
struct CountedAttr {
    kobj_attribute attr;
    int unit;
    std::string stored;
};
kobject* seen_kobj = nullptr;
ssize_t counted_show(kobject* k, kobj_attribute* a, char* buf) {
    seen_kobj = k;
    return kscnprintf(buf, PAGE_SIZE, "unit %d\n", container_of(a, CountedAttr, attr)->unit);
}
ssize_t counted_store(kobject* k, kobj_attribute* a, const char* buf, size_t n) {
    seen_kobj = k;
    container_of(a, CountedAttr, attr)->stored.assign(buf, n);
    return ssize_t(n);
}

TEST_F(FsDevice, KobjectAttributeFilesCallBackWithTheirKobjectAndRecord) {
    kobject* k = kobject_create_and_add("fskattr", sysfs_dev_char_kobj);
    ASSERT_NE(k, nullptr);
    CountedAttr rw{__ATTR(rw, 0644, counted_show, counted_store), 3, ""};
    CountedAttr wo{__ATTR(wo, 0200, nullptr, counted_store), 4, ""};
    ASSERT_EQ(sysfs_create_file(k, &rw.attr.attr), 0);
    ASSERT_EQ(sysfs_create_file(k, &wo.attr.attr), 0);
    EXPECT_EQ(sysfs_create_file(k, &rw.attr.attr), -EEXIST);
    stat_k st;
    ASSERT_EQ(vfs_stat("/sys/dev/char/fskattr/rw", &st), 0);
    EXPECT_EQ(st.mode & 07777, 0644u);
    ASSERT_EQ(vfs_stat("/sys/dev/char/fskattr/wo", &st), 0);
    EXPECT_EQ(st.mode & 07777, 0200u);
    EXPECT_EQ(vfs_kind("/sys/dev/char/fskattr/rw"), NodeKind::sysfs);

    EXPECT_EQ(uspace_read_file("/sys/dev/char/fskattr/rw"), "unit 3\n");
    EXPECT_EQ(seen_kobj, k);
    seen_kobj = nullptr;
    EXPECT_EQ(uspace_write_file("/sys/dev/char/fskattr/wo", "go"), 2);
    EXPECT_EQ(seen_kobj, k);
    EXPECT_EQ(wo.stored, "go");
    EXPECT_EQ(rw.stored, "");
    EXPECT_EQ(sys_open("/sys/dev/char/fskattr/wo", O_RDONLY_K), -EACCES) << "no show";

    fault_inject("sysfs_create_file", 1);
    CountedAttr failed{__ATTR(failed, 0444, counted_show, nullptr), 5, ""};
    EXPECT_EQ(sysfs_create_file(k, &failed.attr.attr), -ENOMEM);
    EXPECT_FALSE(vfs_exists("/sys/dev/char/fskattr/failed"));

    sysfs_remove_file(k, &rw.attr.attr);
    sysfs_remove_file(k, &wo.attr.attr);
    EXPECT_FALSE(vfs_exists("/sys/dev/char/fskattr/rw"));
    kobject_put(k);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsDevice, KobjectDirectoriesUnderDevChar) {
    kobject* k = kobject_create_and_add("fskobj", sysfs_dev_char_kobj);
    ASSERT_NE(k, nullptr);
    stat_k st;
    ASSERT_EQ(vfs_stat("/sys/dev/char/fskobj", &st), 0);
    EXPECT_EQ(st.mode & 07777, 0755u);
    EXPECT_EQ(vfs_kind("/sys/dev/char/fskobj"), NodeKind::dir);
    EXPECT_EQ(kobject_create_and_add("fskobj", sysfs_dev_char_kobj), nullptr);   // name taken
    kobject_put(k);
    EXPECT_FALSE(vfs_exists("/sys/dev/char/fskobj"));
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}
