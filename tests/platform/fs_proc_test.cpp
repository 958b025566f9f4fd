// procfs entries: seq_file reads in pieces and at positions, single_open,
// the legacy read_proc/write_proc pair, and removal under open files.
#include "fs_test_env.h"
#include "kern/proc_fs.h"

namespace {

// Three records "rec0\n".."rec2\n" through start/next/stop.
int nrec = 3;
// The cookie is the position plus one, because a null pointer means the end: position 0 gives 1,
// position 2 gives 3, and position 3 gives null when nrec is 3.
void* s_start(seq_file*, loff_t* pos) { return *pos < nrec ? reinterpret_cast<void*>(*pos + 1) : nullptr; }
void* s_next(seq_file*, void*, loff_t* pos) {
    // The position moves on even when no record follows, so a later start at that position also
    // finds the end.
    ++*pos;
    return *pos < nrec ? reinterpret_cast<void*>(*pos + 1) : nullptr;
}
void s_stop(seq_file*, void*) {}
// Takes the one off again, so cookie 3 prints "rec2".
int s_show(seq_file* m, void* v) { return seq_printf(m, "rec%ld\n", reinterpret_cast<long>(v) - 1); }
// The initializers go by member order, in which stop comes before next.
const seq_operations recs_ops = {s_start, s_stop, s_next, s_show};
int recs_open(inode*, file* f) { return seq_open(f, &recs_ops); }

int releases = 0;
// Counts the call and then hands over to seq_release, which frees what seq_open set up.
int counting_release(inode* i, file* f) {
    releases++;
    return seq_release(i, f);
}
file_operations recs_fops() {
    file_operations o;
    o.open = recs_open;
    o.read = seq_read;
    o.llseek = seq_lseek;
    o.release = counting_release;
    return o;
}

// A record larger than one page makes seq_read retry with a bigger buffer.
int big_show(seq_file* m, void*) {
    std::string s(5000, 'x');
    seq_puts(m, s.c_str());   // the overflow shows in the buffer, not in the result
    return 0;
}
int big_open(inode*, file* f) { return single_open(f, big_show, nullptr); }
// The second record fails to show.
int failing_show(seq_file* m, void* v) {
    long i = reinterpret_cast<long>(v) - 1;
    return i == 1 ? -EIO : seq_printf(m, "rec%ld\n", i);
}
const seq_operations failing_ops = {s_start, s_stop, s_next, failing_show};
int failing_open(inode*, file* f) { return seq_open(f, &failing_ops); }
int single_show(seq_file* m, void*) { return seq_printf(m, "value=%d\n", *static_cast<int*>(m->private_)); }
int single_fops_open(inode* i, file* f) { return single_open(f, single_show, PDE_data(i)); }

// Legacy: the whole text each time, the kernel cuts it at the offset.
const char legacy_text[] = "alpha beta gamma\n";
int legacy_read(char* page, char**, loff_t, int, int* eof, void*) {
    *eof = 1;
    // Ignores the offset and copies all 17 characters without the terminator. For a read at offset
    // 6 the caller of this function skips "alpha " and delivers the remaining 11.
    std::memcpy(page, legacy_text, sizeof legacy_text - 1);
    return int(sizeof legacy_text - 1);
}
std::string written;
// data is the pointer stored in the entry, here an int that counts successful writes; a failed
// copy returns before it is raised.
int legacy_write(file*, uaddr_t buf, unsigned long count, void* data) {
    written.assign(count, '\0');
    if (copy_from_user(written.data(), buf, count)) return -EFAULT;
    *static_cast<int*>(data) += 1;
    return int(count);
}
// Legacy with *start inside the page: one 4-byte word per call.
int chunk_read(char* page, char** start, loff_t off, int count, int* eof, void*) {
    const std::string all = "0123456789AB";
    // Offsets 0, 4 and 8 each return a word; at 12 the text is used up and the end is reported
    // with zero bytes.
    if (off >= loff_t(all.size())) {
        *eof = 1;
        return 0;
    }
    // Placing the word 100 bytes into the page shows that the reader follows *start and does not
    // assume the page's beginning. The offset must be a multiple of 4, or the copy would run past
    // the text.
    std::memcpy(page + 100, all.data() + off, 4);
    *start = page + 100;
    return 4;
}

class FsProc : public FsEnv {
protected:
    void SetUp() override {
        FsEnv::SetUp();
        // Both globals are changed by tests, so they are set again for each one.
        releases = 0;
        nrec = 3;
        before_ = inventory_snapshot();
    }
    Inventory before_;
};

TEST_F(FsProc, SeqFileReadsInPiecesAndAtPositions) {
    file_operations fops = recs_fops();
    ASSERT_NE(proc_create("fsrecs", 0444, nullptr, &fops), nullptr);
    EXPECT_EQ(uspace_read_file("/proc/fsrecs"), "rec0\nrec1\nrec2\n");

    int fd = sys_open("/proc/fsrecs", O_RDONLY_K);
    std::string got;
    for (;;) {   // one byte at a time
        std::string c = read_fd(fd, 1);
        if (c.empty()) break;
        got += c;
    }
    EXPECT_EQ(got, "rec0\nrec1\nrec2\n");
    // Position 7 is the "c" of the second record, so the read has to begin in the middle of a
    // record and run into the next.
    EXPECT_EQ(sys_lseek(fd, 7, 0), 7);
    EXPECT_EQ(read_fd(fd, 6), "c1\nrec");
    // The last read ended at 13, and 3 more is 16, one past the 15 bytes of text, so the read
    // below returns nothing.
    EXPECT_EQ(sys_lseek(fd, 3, 1), 16);
    EXPECT_EQ(read_fd(fd, 6), "");
    EXPECT_EQ(sys_lseek(fd, 0, 0), 0);
    nrec = 4;   // a new walk from the start sees the new record
    EXPECT_EQ(read_fd(fd, 100), "rec0\nrec1\nrec2\nrec3\n");
    sys_close(fd);
    // One release from uspace_read_file at the top, one from the close just above.
    EXPECT_EQ(releases, 2);
    remove_proc_entry("fsrecs", nullptr);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsProc, SingleOpenAndLargeRecords) {
    // The entry keeps a pointer to this variable, so it must stay valid until the entry is
    // removed.
    int value = 42;
    file_operations sfops;
    sfops.open = single_fops_open;
    sfops.read = seq_read;
    sfops.llseek = seq_lseek;
    sfops.release = single_release;
    proc_dir_entry* dir = proc_mkdir("fsdir", nullptr);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(proc_create_data("value", 0444, dir, &sfops, &value), nullptr);
    EXPECT_EQ(uspace_read_file("/proc/fsdir/value"), "value=42\n");
    value = -1;
    EXPECT_EQ(uspace_read_file("/proc/fsdir/value"), "value=-1\n");

    // Only open differs. The copied single_release still fits, since big_open also uses
    // single_open.
    file_operations bfops = sfops;
    bfops.open = big_open;
    ASSERT_NE(proc_create("big", 0444, dir, &bfops), nullptr);
    EXPECT_EQ(uspace_read_file("/proc/fsdir/big"), std::string(5000, 'x'));

    // The entries go before the directory that holds them.
    remove_proc_entry("value", dir);
    remove_proc_entry("big", dir);
    remove_proc_entry("fsdir", nullptr);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsProc, LegacyReadProcAndWriteProc) {
    int writes = 0;
    proc_dir_entry* e = create_proc_entry("fslegacy", 0644, nullptr);
    ASSERT_NE(e, nullptr);
    // The entry is created empty and gets its callbacks and data afterwards, before anything opens
    // it.
    e->read_proc = legacy_read;
    e->write_proc = legacy_write;
    e->data = &writes;
    EXPECT_EQ(uspace_read_file("/proc/fslegacy"), legacy_text);
    int fd = sys_open("/proc/fslegacy", O_RDWR_K);
    EXPECT_EQ(read_fd(fd, 6), "alpha ");
    EXPECT_EQ(read_fd(fd, 100), "beta gamma\n");
    EXPECT_EQ(read_fd(fd, 100), "");
    EXPECT_EQ(write_fd(fd, "1\n"), 2);
    EXPECT_EQ(written, "1\n");
    EXPECT_EQ(writes, 1);
    sys_close(fd);

    proc_dir_entry* c = create_proc_entry("fschunks", 0, nullptr);   // mode 0: 0444
    c->read_proc = chunk_read;
    stat_k st;
    ASSERT_EQ(sys_stat("/proc/fschunks", &st), 0);
    EXPECT_EQ(st.mode, 0100444);
    // Twelve bytes put together from three calls of four, then one that reports the end.
    EXPECT_EQ(uspace_read_file("/proc/fschunks"), "0123456789AB");
    // No write_proc: -EIO.
    fd = sys_open("/proc/fschunks", O_WRONLY_K);
    EXPECT_EQ(write_fd(fd, "x"), -EIO);
    sys_close(fd);

    // A second entry of the same name is refused with null, as is one below a directory that does
    // not exist.
    EXPECT_EQ(create_proc_entry("fslegacy", 0644, nullptr), nullptr);   // taken
    EXPECT_EQ(create_proc_entry("nodir/x", 0644, nullptr), nullptr);
    remove_proc_entry("fslegacy", nullptr);
    remove_proc_entry("fschunks", nullptr);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsProc, RemovalReleasesOpenersAndLaterCallsFail) {
    file_operations fops = recs_fops();
    ASSERT_NE(proc_create("fsgone", 0444, nullptr, &fops), nullptr);
    int fd = sys_open("/proc/fsgone", O_RDONLY_K);
    EXPECT_EQ(read_fd(fd, 4), "rec0");
    // The descriptor is still open at this point, so the removal itself has to call the driver's
    // release.
    remove_proc_entry("fsgone", nullptr);
    EXPECT_EQ(releases, 1);   // released by the removal
    long rc = 0;
    read_fd(fd, 4, &rc);
    EXPECT_EQ(rc, -EIO);
    // The descriptor stays valid after the removal and still has to be closed, but the driver is
    // no longer called.
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(releases, 1);   // not twice
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

// A read that fails returns its error only when it handed nothing over;
// one that fails on what an earlier read left over takes none of it.
TEST_F(FsProc, SeqReadFailuresLoseNothing) {
    file_operations fops = recs_fops();
    ASSERT_NE(proc_create("fsrecs", 0444, nullptr, &fops), nullptr);
    const uaddr_t nowhere = 0x10;   // no mapping: the copy to it faults
    int fd = sys_open("/proc/fsrecs", O_RDONLY_K);
    ASSERT_GE(fd, 0);
    long rc = 0;
    fault_inject("kmalloc", 1);   // the buffer of the first read
    EXPECT_EQ(read_fd(fd, 100, &rc), "");
    EXPECT_EQ(rc, -ENOMEM);
    EXPECT_EQ(read_fd(fd, 2), "re");
    EXPECT_EQ(sys_read(fd, nowhere, 100), -EFAULT);   // what the last read left over
    EXPECT_EQ(read_fd(fd, 100), "c0\nrec1\nrec2\n");
    EXPECT_EQ(sys_lseek(fd, 0, 0), 0);
    EXPECT_EQ(sys_read(fd, nowhere, 100), -EFAULT);   // the records shown at a new position
    sys_close(fd);

    file_operations ffops = fops;
    ffops.open = failing_open;
    ASSERT_NE(proc_create("fsfailing", 0444, nullptr, &ffops), nullptr);
    fd = sys_open("/proc/fsfailing", O_RDONLY_K);
    EXPECT_EQ(read_fd(fd, 100), "rec0\n");
    EXPECT_EQ(read_fd(fd, 100, &rc), "");
    EXPECT_EQ(rc, -EIO);
    sys_close(fd);

    // A record larger than the first buffer, and no memory for a larger one.
    file_operations bfops = fops;
    bfops.open = big_open;
    bfops.release = single_release;
    ASSERT_NE(proc_create("fsbig", 0444, nullptr, &bfops), nullptr);
    fd = sys_open("/proc/fsbig", O_RDONLY_K);
    fault_inject("kmalloc", 2);
    EXPECT_EQ(read_fd(fd, 100, &rc), "");
    EXPECT_EQ(rc, -ENOMEM);
    sys_close(fd);

    remove_proc_entry("fsrecs", nullptr);
    remove_proc_entry("fsfailing", nullptr);
    remove_proc_entry("fsbig", nullptr);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

TEST_F(FsProc, CreateFailsUnderFaultInjection) {
    // proc_mkdir is subject to the same injection point as create_proc_entry. The failure strikes
    // once, so the second attempt below succeeds.
    fault_inject("create_proc_entry", 1);
    EXPECT_EQ(proc_mkdir("fsfail", nullptr), nullptr);
    EXPECT_FALSE(vfs_exists("/proc/fsfail"));
    EXPECT_NE(proc_mkdir("fsfail", nullptr), nullptr);
    proc_dir_entry* e = create_proc_entry("driver/fsdrv", 0444, nullptr);   // a path below /proc/driver
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, "/proc/driver/fsdrv");
    remove_proc_entry("driver/fsdrv", nullptr);
    remove_proc_entry("fsfail", nullptr);
    EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
}

}  // namespace
