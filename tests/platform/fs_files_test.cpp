// Open files and file-operation dispatch through the system calls, and
// the regular files of /tmp with their modes and owners.
#include "fs_test_env.h"
#include "kern/chrdev.h"
#include "kern/module.h"
#include "kern/sync.h"

namespace {

// Exercises the open, read, write, ioctl, lseek, stat and rename system calls and checks both what
// reaches a driver and what the caller gets back. The driver callbacks store their counts and
// arguments in one global record, which the FsFiles fixture resets before each test, so a test
// makes a system call and then inspects that record. Those tests register a misc device over a
// table they own and deregister it before the table goes out of scope. The FsTmp tests need no
// driver: they work on regular files and switch the acting task to compare what owners, other
// users and the kernel may do.
struct Calls {
    int opens = 0, releases = 0, reads = 0, writes = 0;
    int legacy = 0, unlocked = 0, compat = 0;
    // Each flag starts at the opposite of the expected value, so a handler that never ran cannot
    // satisfy the lock checks.
    bool bkl_in_legacy = false, bkl_in_compat = true;
    unsigned cmd = 0;
    kulong arg = 0;
    std::string written;
    int open_rc = 0;
};
Calls calls;

// The count goes up before open_rc is returned, so refused opens are counted too. A negative
// open_rc makes sys_open fail with that code.
int d_open(inode*, file* f) {
    calls.opens++;
    f->private_data = &calls;
    return calls.open_rc;
}
int d_release(inode*, file*) { calls.releases++; return 0; }
// Serves the six bytes from *pos on and advances *pos: a read of 4 yields "reco" and leaves *pos
// at 4, so a read of 100 then yields only "rd".
ssize_t d_read(file*, uaddr_t buf, size_t n, loff_t* pos) {
    calls.reads++;
    return simple_read_from_buffer(buf, n, pos, "record", 6);
}
ssize_t d_write(file*, uaddr_t buf, size_t n, loff_t*) {
    calls.writes++;
    std::string s(n, '\0');
    // copy_from_user returns the number of bytes it could not copy, so any nonzero result is a
    // failure, and calls.written keeps its old value.
    if (copy_from_user(s.data(), buf, n)) return -EFAULT;
    calls.written = s;
    return ssize_t(n);
}
int d_ioctl(inode*, file*, unsigned cmd, kulong arg) {
    calls.legacy++;
    calls.bkl_in_legacy = kernel_locked();
    calls.cmd = cmd;
    calls.arg = arg;
    // A value other than 0 and other than the 7 of d_compat shows that this handler's own result
    // came back to the caller.
    return 5;
}
long d_unlocked(file*, unsigned, kulong) { calls.unlocked++; return -ENOIOCTLCMD; }
long d_compat(file*, unsigned cmd, kulong) {
    calls.compat++;
    calls.bkl_in_compat = kernel_locked();
    calls.cmd = cmd;
    return 7;
}

// Leaves unlocked_ioctl unset, which is what lets sys_ioctl reach d_ioctl. The table is returned
// by value so that a test can change its own copy.
file_operations legacy_fops() {
    file_operations o;
    o.open = d_open;
    o.release = d_release;
    o.read = d_read;
    o.write = d_write;
    o.ioctl = d_ioctl;
    o.compat_ioctl = d_compat;
    return o;
}

class FsFiles : public FsEnv {
protected:
    void SetUp() override {
        FsEnv::SetUp();
        // The record is global, so without this reset the counts of one test would carry over into
        // the next.
        calls = Calls{};
    }
    // Stores only the pointer to the table, so the caller's file_operations must outlive the
    // registration. Clearing misc_ first lets one test register a second device after
    // deregistering the first.
    void add_misc(const file_operations* fops, int minor = 200, const char* name = "fsdev") {
        misc_ = miscdevice{};
        misc_.minor = minor;
        misc_.name = name;
        misc_.fops = fops;
        ASSERT_EQ(misc_register(&misc_), 0);
    }
    miscdevice misc_;
};

TEST_F(FsFiles, LegacyIoctlRunsUnderBigKernelLockCompatWithout) {
    file_operations fops = legacy_fops();
    add_misc(&fops);
    int fd = sys_open("/dev/fsdev", O_RDWR_K);
    ASSERT_EQ(fd, 3);
    EXPECT_EQ(calls.opens, 1);
    EXPECT_EQ(sys_ioctl(fd, 0x40047A01, 0x1234), 5);
    EXPECT_TRUE(calls.bkl_in_legacy);
    EXPECT_EQ(calls.cmd, 0x40047A01u);
    EXPECT_EQ(calls.arg, 0x1234u);
    // The lock is held only around the legacy handler and must be dropped again by the time
    // sys_ioctl returns.
    EXPECT_FALSE(kernel_locked());
    EXPECT_EQ(sys_compat_ioctl(fd, 0x40047A02, 0), 7);
    EXPECT_FALSE(calls.bkl_in_compat);
    EXPECT_EQ(calls.cmd, 0x40047A02u);

    EXPECT_EQ(read_fd(fd, 4), "reco");
    EXPECT_EQ(read_fd(fd, 100), "rd");   // the position moved
    EXPECT_EQ(write_fd(fd, "abc"), 3);
    EXPECT_EQ(calls.written, "abc");
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(calls.releases, 1);
    // The first close freed the slot, so the second finds no file.
    EXPECT_EQ(sys_close(fd), -EBADF);
    misc_deregister(&misc_);
}

TEST_F(FsFiles, IoctlEntriesAndTheirAbsence) {
    file_operations none;
    add_misc(&none);
    int fd = sys_open("/dev/fsdev", O_RDWR_K);
    // The open succeeds although the table has no open entry.
    ASSERT_GE(fd, 3);
    EXPECT_EQ(sys_ioctl(fd, 1, 0), -ENOTTY);
    EXPECT_EQ(sys_compat_ioctl(fd, 1, 0), -ENOTTY);
    EXPECT_EQ(sys_read(fd, ubuf(), 1), -EINVAL);   // no read entry
    sys_close(fd);
    misc_deregister(&misc_);

    // unlocked_ioctl wins over the legacy entry; -ENOIOCTLCMD becomes -EINVAL.
    file_operations both = legacy_fops();
    both.unlocked_ioctl = d_unlocked;
    add_misc(&both);
    fd = sys_open("/dev/fsdev", O_RDWR_K);
    EXPECT_EQ(sys_ioctl(fd, 1, 0), -EINVAL);
    EXPECT_EQ(calls.unlocked, 1);
    // The refusal from the unlocked handler is final: it does not fall back to the legacy entry,
    // though that is set as well.
    EXPECT_EQ(calls.legacy, 0);
    sys_close(fd);
    misc_deregister(&misc_);
}

TEST_F(FsFiles, DescriptorsLowestFreeFromThree) {
    file_operations fops = legacy_fops();
    add_misc(&fops);
    int a = sys_open("/dev/fsdev", O_RDONLY_K);
    int b = sys_open("/dev/fsdev", O_RDONLY_K);
    int c = sys_open("/dev/fsdev", O_RDONLY_K);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(c, 5);
    // Leaves a hole at 4 between two open descriptors; the next open must fill it instead of
    // taking 6.
    sys_close(b);
    EXPECT_EQ(sys_open("/dev/fsdev", O_RDONLY_K), 4);
    EXPECT_EQ(sys_open("/dev/nosuch", O_RDONLY_K), -ENOENT);
    for (int fd : {3, 4, 5}) sys_close(fd);
    misc_deregister(&misc_);
}

TEST_F(FsFiles, AccessModeAndBufferChecks) {
    file_operations fops = legacy_fops();
    add_misc(&fops);
    int wr = sys_open("/dev/fsdev", O_WRONLY_K);
    int rd = sys_open("/dev/fsdev", O_RDONLY_K);
    // The access mode given at open is checked before the driver is called, which the zero read
    // count below confirms.
    EXPECT_EQ(sys_read(wr, ubuf(), 4), -EBADF);
    EXPECT_EQ(sys_write(rd, ubuf(), 4), -EBADF);
    EXPECT_EQ(sys_read(rd, 0xC0000000u, 4), -EFAULT);
    EXPECT_EQ(sys_read(99, ubuf(), 4), -EBADF);
    EXPECT_EQ(sys_ioctl(99, 0, 0), -EBADF);
    EXPECT_EQ(calls.reads, 0);
    sys_close(wr);
    sys_close(rd);
    misc_deregister(&misc_);
}

TEST_F(FsFiles, ModuleOwnerPinnedWhileOpen) {
    // The table points to this module through its owner field, so it has to stay alive until the
    // last descriptor is closed.
    module fake;
    fake.name = "fsfake";
    fake.state = module::live;
    file_operations fops = legacy_fops();
    fops.owner = &fake;
    add_misc(&fops);
    int fd = sys_open("/dev/fsdev", O_RDONLY_K);
    ASSERT_GE(fd, 3);
    // Each open holds one reference, so two descriptors on the same device make 2, and closing
    // both brings it back to 0.
    EXPECT_EQ(module_refcount(&fake), 1);
    int fd2 = sys_open("/dev/fsdev", O_RDONLY_K);
    EXPECT_EQ(module_refcount(&fake), 2);
    sys_close(fd);
    sys_close(fd2);
    EXPECT_EQ(module_refcount(&fake), 0);

    // A refused open gives its reference back and takes no descriptor.
    calls.open_rc = -EIO;
    EXPECT_EQ(sys_open("/dev/fsdev", O_RDONLY_K), -EIO);
    EXPECT_EQ(module_refcount(&fake), 0);
    // Still the two closes from above: release is not called for an open that the driver refused.
    EXPECT_EQ(calls.releases, 2);

    // A module on its way out cannot be pinned.
    calls.open_rc = 0;
    fake.state = module::going;
    EXPECT_EQ(sys_open("/dev/fsdev", O_RDONLY_K), -ENODEV);
    misc_deregister(&misc_);
}

TEST_F(FsFiles, ChrdevWithoutDriverAndDevNodeMode) {
    // The node exists but no driver is registered for its device number, so the open fails with
    // -ENXIO and not with -ENOENT.
    ASSERT_EQ(vfs_add_node("/dev/orphan", NodeKind::chrdev, 0666, nullptr, nullptr, MKDEV(77, 0)), 0);
    EXPECT_EQ(sys_open("/dev/orphan", O_RDONLY_K), -ENXIO);
    vfs_remove_node("/dev/orphan");

    file_operations fops = legacy_fops();
    add_misc(&fops);
    stat_k st;
    ASSERT_EQ(sys_stat("/dev/fsdev", &st), 0);
    // 0020000 marks a character device and 0600 is the permission part. Those permissions are why
    // the open below fails once the task is no longer root.
    EXPECT_EQ(st.mode, 0020600);
    EXPECT_EQ(st.rdev, MKDEV(10, 200));
    uspace_set_root(task_, false);
    EXPECT_EQ(sys_open("/dev/fsdev", O_RDONLY_K), -EACCES);
    uspace_set_root(task_, true);
    misc_deregister(&misc_);
}

// ---- /tmp ---------------------------------------------------------------------------------
class FsTmp : public FsEnv {
protected:
    // Uses one number for uid, euid and gid. The caller must end the task with
    // uspace_destroy_task.
    task_struct* user(unsigned uid) {
        task_struct* t = uspace_create_task("u" + std::to_string(uid), false);
        t->cr.uid = t->cr.euid = t->cr.gid = uid;
        return t;
    }
};

TEST_F(FsTmp, FilesOwnedByCreatorInStickyTmp) {
    stat_k st;
    ASSERT_EQ(sys_stat("/tmp", &st), 0);
    // 040000 for a directory, 01000 for the sticky bit and 0777 for the permissions.
    EXPECT_EQ(st.mode, 041777);

    task_struct* a = user(1001);
    task_struct* b = user(1002);
    {
        UserScope as(a);
        int fd = sys_open("/tmp/a.txt", O_WRONLY_K | O_CREAT_K, 0666);
        ASSERT_GE(fd, 3);
        // The write runs as a, so its buffer has to come from a's address space.
        uaddr_t buf = uspace_alloc(a, 16);
        uspace_poke(a, buf, "hello", 5);
        EXPECT_EQ(sys_write(fd, buf, 5), 5);
        sys_close(fd);
        fd = sys_open("/tmp/secret", O_WRONLY_K | O_CREAT_K, 0600);
        ASSERT_GE(fd, 3);
        sys_close(fd);
    }
    ASSERT_EQ(sys_stat("/tmp/a.txt", &st), 0);
    EXPECT_EQ(st.uid, 1001u);
    // 0666 with the bits of 022 cleared is 0644, and 0100000 marks a regular file.
    EXPECT_EQ(st.mode, 0100644);   // umask 022
    EXPECT_EQ(st.size, 5);
    {
        UserScope as(b);
        EXPECT_EQ(sys_open("/tmp/secret", O_RDONLY_K), -EACCES);
        // Mode 0644 gives other users read access only, so this fails while the read-only open
        // below succeeds.
        EXPECT_EQ(sys_open("/tmp/a.txt", O_WRONLY_K), -EACCES);
        EXPECT_EQ(sys_open("/tmp/a.txt", O_RDONLY_K), 3);
        sys_close(3);
        // The sticky bit keeps others from removing or replacing a's files.
        EXPECT_EQ(sys_unlink("/tmp/a.txt"), -EPERM);
        EXPECT_EQ(sys_rename("/tmp/a.txt", "/tmp/mine"), -EPERM);
        ASSERT_EQ(sys_open("/tmp/b.txt", O_WRONLY_K | O_CREAT_K, 0644), 3);
        sys_close(3);
        // b owns the source here, so the refusal can only come from the target: the rename would
        // replace a's file.
        EXPECT_EQ(sys_rename("/tmp/b.txt", "/tmp/a.txt"), -EPERM);
    }
    {
        UserScope as(a);
        EXPECT_EQ(sys_unlink("/tmp/a.txt"), 0);
    }
    EXPECT_EQ(sys_unlink("/tmp/secret"), 0);   // root may
    EXPECT_EQ(sys_stat("/tmp/a.txt", &st), -ENOENT);
    uspace_destroy_task(a);
    uspace_destroy_task(b);
}

TEST_F(FsTmp, KernelOpenCreateExclusiveAndLinks) {
    // Errors come back encoded in the pointer, so the result is tested with IS_ERR and not against
    // null.
    file* f = filp_open("/tmp/lock", O_RDWR_K | O_CREAT_K | O_EXCL_K, 0600);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 0;
    EXPECT_EQ(kernel_write_file(f, "12345", 5, &pos), 5);
    char back[8] = {};
    // Starting at 1 in a five-byte file leaves four bytes, although 8 are asked for. The zeroed
    // buffer keeps the result terminated for the string comparison.
    pos = 1;
    EXPECT_EQ(kernel_read_file(f, back, 8, &pos), 4);
    EXPECT_STREQ(back, "2345");
    filp_close(f, nullptr);
    EXPECT_EQ(PTR_ERR(filp_open("/tmp/lock", O_RDWR_K | O_CREAT_K | O_EXCL_K, 0600)), -EEXIST);

    // A name planted by a user as a link is refused by exclusive and
    // no-follow opens, and followed by a plain one.
    task_struct* u = user(1003);
    {
        UserScope as(u);
        EXPECT_EQ(sys_symlink("/tmp/lock", "/tmp/trap"), 0);
    }
    // With O_EXCL the link itself counts as an existing name, whatever it points to.
    EXPECT_EQ(PTR_ERR(filp_open("/tmp/trap", O_RDWR_K | O_CREAT_K | O_EXCL_K, 0600)), -EEXIST);
    EXPECT_EQ(PTR_ERR(filp_open("/tmp/trap", O_RDWR_K | O_NOFOLLOW_K, 0)), -ELOOP);
    f = filp_open("/tmp/trap", O_RDONLY_K, 0);
    ASSERT_FALSE(IS_ERR(f));
    // The open file carries the path of the target, not the name of the link.
    EXPECT_EQ(f->path, "/tmp/lock");
    filp_close(f, nullptr);
    uspace_destroy_task(u);

    fault_inject("filp_open", 1);
    EXPECT_EQ(PTR_ERR(filp_open("/tmp/other", O_RDWR_K | O_CREAT_K, 0600)), -ENOMEM);
    // A failed create must not leave the new name behind.
    EXPECT_FALSE(vfs_exists("/tmp/other"));
}

TEST_F(FsTmp, CreateOnlyWhereFilesMayBeMade) {
    // A missing parent directory gives -ENOENT, while /proc exists but takes no new files from
    // open, hence -EACCES below.
    EXPECT_EQ(sys_open("/tmp/nodir/x", O_WRONLY_K | O_CREAT_K), -ENOENT);
    EXPECT_EQ(sys_open("/proc/newfile", O_WRONLY_K | O_CREAT_K), -EACCES);
    EXPECT_EQ(sys_open("/tmp", O_WRONLY_K), -EISDIR);
    int fd = sys_open("/tmp", O_RDONLY_K);
    ASSERT_GE(fd, 3);
    long rc;
    // read_fd returns the data as a string, so the error code has to be fetched through the extra
    // argument.
    read_fd(fd, 10, &rc);
    EXPECT_EQ(rc, -EISDIR);
    sys_close(fd);
}

TEST_F(FsTmp, SeekTruncateAppend) {
    EXPECT_EQ(uspace_write_file("/tmp/f", "0123456789"), 10);
    int fd = sys_open("/tmp/f", O_RDWR_K);
    EXPECT_EQ(sys_lseek(fd, 4, 0), 4);
    EXPECT_EQ(read_fd(fd, 3), "456");
    // Two back from the end of ten bytes is 8. From there -20 would give -12, which is refused,
    // and so is the unknown origin 3.
    EXPECT_EQ(sys_lseek(fd, -2, 2), 8);
    EXPECT_EQ(sys_lseek(fd, -20, 1), -EINVAL);
    EXPECT_EQ(sys_lseek(fd, 0, 3), -EINVAL);
    sys_close(fd);
    // A fresh descriptor would otherwise write at offset 0 and replace "01"; append mode puts the
    // bytes after the ten already there.
    fd = sys_open("/tmp/f", O_WRONLY_K | O_APPEND_K);
    EXPECT_EQ(write_fd(fd, "ab"), 2);
    sys_close(fd);
    EXPECT_EQ(uspace_read_file("/tmp/f"), "0123456789ab");
    EXPECT_EQ(uspace_write_file("/tmp/f", "x"), 1);   // truncates
    EXPECT_EQ(uspace_read_file("/tmp/f"), "x");
    int err = 0;
    // A missing file reads as an empty string, so only err tells it from a file that is really
    // empty.
    EXPECT_EQ(uspace_read_file("/tmp/none", &err), "");
    EXPECT_EQ(err, -ENOENT);
}

TEST_F(FsFiles, NonseekableOpenRefusesSeek) {
    file_operations fops = legacy_fops();
    fops.open = nonseekable_open;
    add_misc(&fops);
    int fd = sys_open("/dev/fsdev", O_RDONLY_K);
    // Even a seek to the current position 0 is refused.
    EXPECT_EQ(sys_lseek(fd, 0, 0), -ESPIPE);
    sys_close(fd);
    misc_deregister(&misc_);
}

}  // namespace
