// Removing a file's entry while a call runs in it: the removal waits until
// the call has returned (never for the remover's own call), and a file
// opened before the removal gets the kernel's error afterwards.  One row
// per registry of files.
#include <thread>
#include "fs_test_env.h"
#include "kern/device.h"
#include "kern/kstring.h"
#include "kern/proc_fs.h"
#include "kern/sysctl.h"
#include "removal_gate.h"

namespace {

Gate* gate = nullptr;   // the callbacks stop here while it is set
void stop_here() {
    if (gate) gate->pass();
}

int seq_show(seq_file* m, void*) {
    stop_here();
    return seq_printf(m, "in flight\n");
}
int seq_entry_open(inode*, file* f) { return single_open(f, seq_show, nullptr); }
const file_operations seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_entry_open,
    .release = single_release,
};

int legacy_read(char* page, char**, loff_t off, int, int* eof, void*) {
    *eof = 1;
    if (off) return 0;
    stop_here();
    std::memcpy(page, "in flight\n", 10);
    return 10;
}

int sysctl_value = 5;
int gated_handler(ctl_table* t, int write, uaddr_t buf, size_t* lenp, loff_t* ppos) {
    stop_here();
    return proc_dointvec(t, write, buf, lenp, ppos);
}
ctl_table rm_leaf[] = {{0, "value", &sysctl_value, sizeof(int), 0644, nullptr, gated_handler}, {}};
ctl_table rm_root[] = {{0, "fsrm", nullptr, 0, 0555, rm_leaf}, {}};
ctl_table_header* rm_header = nullptr;

ssize_t sysfs_show(void*, char* buf) {
    stop_here();
    return kscnprintf(buf, PAGE_SIZE, "in flight\n");
}

kobject* rm_kobj = nullptr;
ssize_t kobj_show(kobject*, kobj_attribute*, char* buf) { return sysfs_show(nullptr, buf); }
kobj_attribute rm_kattr = __ATTR(value, 0444, kobj_show, nullptr);

struct Registry {
    const char* name;
    const char* path;
    void (*add)();
    void (*remove)();
    const char* text;    // what the call in flight reads
    long gone;           // a call on a file opened before the removal, after it
};

const Registry registries[] = {
    {"proc seq_file", "/proc/fsrm",
     [] { ASSERT_NE(proc_create("fsrm", 0444, nullptr, &seq_fops), nullptr); },
     [] { remove_proc_entry("fsrm", nullptr); }, "in flight\n", -EIO},
    {"proc read_proc", "/proc/fsrm",
     [] {
         proc_dir_entry* e = create_proc_entry("fsrm", 0444, nullptr);
         ASSERT_NE(e, nullptr);
         e->read_proc = legacy_read;
     },
     [] { remove_proc_entry("fsrm", nullptr); }, "in flight\n", -EIO},
    {"sysctl", "/proc/sys/fsrm/value",
     [] { ASSERT_NE(rm_header = register_sysctl_table(rm_root), nullptr); },
     [] { unregister_sysctl_table(rm_header); }, "5\n", -EIO},
    {"sysfs", "/sys/fsrm",
     [] { ASSERT_EQ(sysfs_create_file_at("/sys/fsrm", 0444, sysfs_show, nullptr, nullptr), 0); },
     [] { sysfs_remove_file_at("/sys/fsrm"); }, "in flight\n", -ENODEV},
    {"sysfs kobject", "/sys/dev/char/fsrm/value",
     [] {
         ASSERT_NE(rm_kobj = kobject_create_and_add("fsrm", sysfs_dev_char_kobj), nullptr);
         ASSERT_EQ(sysfs_create_file(rm_kobj, &rm_kattr.attr), 0);
     },
     [] {
         sysfs_remove_file(rm_kobj, &rm_kattr.attr);
         kobject_put(rm_kobj);
     }, "in flight\n", -ENODEV},
};

void PrintTo(const Registry& r, std::ostream* os) { *os << r.name; }

class FsRemoval : public FsEnv, public ::testing::WithParamInterface<Registry> {
protected:
    void TearDown() override {
        gate = nullptr;
        FsEnv::TearDown();
    }
};

TEST_P(FsRemoval, WaitsForTheCallInFlightThenRefusesOpenFiles) {
    const Registry& r = GetParam();
    Inventory before = inventory_snapshot();
    r.add();
    int early = sys_open(r.path, O_RDONLY_K);
    ASSERT_GE(early, 3);
    Gate g;
    gate = &g;
    std::string got;
    std::atomic<bool> removed{false};
    {
        TaskThread reader("reader", [&] { got = uspace_read_file(r.path); });
        ASSERT_TRUE(g.wait_entered());
        TaskThread remover("remover", [&] {
            r.remove();
            removed = true;
        });
        EXPECT_TRUE(remover.wait_blocked()) << "the removal returned while a call still ran in the entry";
        EXPECT_FALSE(removed.load());
        g.open();
    }
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(got, r.text);
    long rc = 0;
    EXPECT_EQ(read_fd(early, 16, &rc), "");
    EXPECT_EQ(rc, r.gone);
    EXPECT_EQ(sys_close(early), 0);
    EXPECT_FALSE(vfs_exists(r.path));
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
}

INSTANTIATE_TEST_SUITE_P(Registries, FsRemoval, ::testing::ValuesIn(registries),
                         [](const auto& info) {
                             std::string n;
                             for (const char* c = info.param.name; *c; c++)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                             return n;
                         });

// ---- A close's release still running when the entry goes -------------------------------------
int gated_release(inode* i, file* f) {
    stop_here();
    return single_release(i, f);
}
const file_operations release_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_entry_open,
    .release = gated_release,
};

using FsRemovalRelease = FsEnv;

TEST_F(FsRemovalRelease, TheRemovalWaitsForAReleaseUnderWay) {
    ASSERT_NE(proc_create("fsrel", 0444, nullptr, &release_fops), nullptr);
    Gate g;
    gate = &g;
    TaskThread closer("closer", [&] {
        int fd = sys_open("/proc/fsrel", O_RDONLY_K);
        EXPECT_GE(fd, 3);
        sys_close(fd);
    });
    ASSERT_TRUE(g.wait_entered());
    std::atomic<bool> removed{false};
    TaskThread remover("remover", [&] {
        remove_proc_entry("fsrel", nullptr);
        removed = true;
    });
    EXPECT_TRUE(remover.wait_blocked()) << "the removal returned while a release still ran";
    EXPECT_FALSE(removed.load());
    g.open();
    closer.join();
    remover.join();
    gate = nullptr;
    EXPECT_TRUE(removed.load());
}

// ---- A removal from inside the entry's own call ------------------------------------------------
int self_removals = 0;
int remove_self(file*, uaddr_t, unsigned long count, void*) {
    remove_proc_entry("fsself", nullptr);
    self_removals++;
    return int(count);
}

TEST_F(FsRemovalRelease, AWriteThatRemovesItsOwnEntryDoesNotWaitForItself) {
    proc_dir_entry* e = create_proc_entry("fsself", 0644, nullptr);
    ASSERT_NE(e, nullptr);
    e->write_proc = remove_self;
    long wrote = 0;
    TaskThread writer("writer", [&] { wrote = uspace_write_file("/proc/fsself", "x"); });
    writer.join();
    EXPECT_EQ(wrote, 1);
    EXPECT_EQ(self_removals, 1);
    EXPECT_FALSE(vfs_exists("/proc/fsself"));
}

}  // namespace

// ---- An open that passed the entry's open while the removal ran ------------------------------
// The removal lets every open file go itself; an open that had left the
// entry's open but not yet joined the openers must be let go by it too,
// never by a close after the removal returned (the owner may be gone).
std::atomic<bool> entry_gone{false};
std::atomic<int> late_releases{0};
int counted_release(inode* i, file* f) {
    if (entry_gone.load()) late_releases++;
    return single_release(i, f);
}
const file_operations counted_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_entry_open,
    .release = counted_release,
};

TEST_F(FsRemovalRelease, NoReleaseRunsAfterTheRemovalReturned) {
    constexpr int rounds = 400;
    for (int round = 0; round < rounds && !late_releases.load(); round++) {
        entry_gone = false;
        ASSERT_NE(proc_create("fsopen", 0444, nullptr, &counted_fops), nullptr);
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<TaskThread>> openers;
        for (int t = 0; t < 3; t++)
            openers.push_back(std::make_unique<TaskThread>("opener", [&] {
                while (!stop.load()) {
                    int fd = sys_open("/proc/fsopen", O_RDONLY_K);
                    if (fd >= 0) sys_close(fd);
                }
            }));
        std::this_thread::yield();
        remove_proc_entry("fsopen", nullptr);
        entry_gone = true;
        stop = true;
        openers.clear();
    }
    EXPECT_EQ(late_releases.load(), 0) << "a release ran after remove_proc_entry returned";
}
