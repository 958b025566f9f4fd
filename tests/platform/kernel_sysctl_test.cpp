// sysctl tables under /proc/sys and the proc_do* handlers as the kernel's.
#include "fs_test_env.h"
#include "kern/sysctl.h"

namespace {

// Registers a small tree under /proc/sys/fstest/inner and uses its files to check the handlers for
// integers, bounded integers, unsigned values and strings. Three tables are linked through their
// child pointers, and the leaf entries point at these globals, so a write to a file shows up in a
// variable. The fixture resets the written globals and registers the tree before a test, then
// unregisters it and checks that nothing stays behind.
int vec[3] = {1, -2, 3};
int one = 5;
int lo = 0, hi = 10;
int bounded = 4;
unsigned uval = 7;
char text[8] = "abc";

// "one" and "ro" expose the same variable under different modes, which lets the mode test tell
// permission from data. The empty entry ends the table.
ctl_table leaf_table[] = {
    {0, "vec", vec, sizeof vec, 0644, nullptr, proc_dointvec},
    {0, "one", &one, sizeof one, 0644, nullptr, proc_dointvec},
    {0, "ro", &one, sizeof one, 0444, nullptr, proc_dointvec},
    {0, "bounded", &bounded, sizeof bounded, 0644, nullptr, proc_dointvec_minmax, &lo, &hi},
    {0, "uval", &uval, sizeof uval, 0644, nullptr, proc_douintvec},
    {0, "text", text, sizeof text, 0644, nullptr, proc_dostring},
    {},
};
ctl_table mid_table[] = {{0, "inner", nullptr, 0, 0555, leaf_table}, {}};
ctl_table root_table[] = {{0, "fstest", nullptr, 0, 0555, mid_table}, {}};

class FsSysctl : public FsEnv {
protected:
    void SetUp() override {
        FsEnv::SetUp();
        vec[0] = 1, vec[1] = -2, vec[2] = 3;
        one = 5;
        bounded = 4;
        uval = 7;
        std::strcpy(text, "abc");
        // Taken before the registration; a later snapshot would count the tree as part of the
        // starting state, and the comparison in TearDown would fail.
        before_ = inventory_snapshot();
        hdr_ = register_sysctl_table(root_table);
        ASSERT_NE(hdr_, nullptr);
    }
    void TearDown() override {
        unregister_sysctl_table(hdr_);
        EXPECT_EQ(inventory_diff(before_, inventory_snapshot()), "");
        EXPECT_FALSE(vfs_exists("/proc/sys/fstest"));
        FsEnv::TearDown();
    }
    static std::string path(const char* n) { return std::string("/proc/sys/fstest/inner/") + n; }
    Inventory before_;
    ctl_table_header* hdr_ = nullptr;
};

TEST_F(FsSysctl, ReadsTabSeparatedOnceAtOffsetZero) {
    EXPECT_EQ(uspace_read_file(path("vec")), "1\t-2\t3\n");
    EXPECT_EQ(uspace_read_file(path("one")), "5\n");
    int fd = sys_open(path("vec"), O_RDONLY_K);
    // The full text is 7 bytes. After 3 of them the offset is no longer 0, so the remaining
    // "2\t3\n" is not delivered.
    EXPECT_EQ(read_fd(fd, 3), "1\t-");   // cut to the buffer
    EXPECT_EQ(read_fd(fd, 100), "");     // a read past offset 0 ends the file
    sys_close(fd);
}

TEST_F(FsSysctl, WritesParseNumbersAsTheKernel) {
    // rc is the number of bytes taken or a negative error, and v0 to v2 are the whole vector
    // afterwards, so untouched elements are checked too.
    struct Case { const char* in; long rc; int v0, v1, v2; };
    // The return value shows where parsing stopped: "1 2 3 4" gives 6, the three numbers with the
    // blank after each, and "5 x" gives 2. An error comes back only when the first value is
    // already bad, and then nothing is stored.
    const Case cases[] = {
        {"7 -8 9\n", 7, 7, -8, 9},
        {"  42\n", 5, 42, -2, 3},           // leading blanks; one value changes only the first
        {"0x10\t010", 8, 16, 8, 3},         // base 0: hex and octal
        {"1 2 3 4", 6, 1, 2, 3},            // more values than the vector: the rest is left
        {"12abc", -EINVAL, 1, -2, 3},       // junk after the digits
        {"-", -EINVAL, 1, -2, 3},
        {"abc", -EINVAL, 1, -2, 3},
        {"   \n", -EINVAL, 1, -2, 3},       // nothing at all
        {"5 x", 2, 5, -2, 3},               // stops at the first bad value, keeps the good one
        {"4294967295", 10, -1, -2, 3},      // wraps as the card's 32-bit long
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        vec[0] = 1, vec[1] = -2, vec[2] = 3;
        int fd = sys_open(path("vec"), O_WRONLY_K);
        EXPECT_EQ(write_fd(fd, c.in), c.rc);
        sys_close(fd);
        EXPECT_EQ(vec[0], c.v0);
        EXPECT_EQ(vec[1], c.v1);
        EXPECT_EQ(vec[2], c.v2);
    }
}

TEST_F(FsSysctl, MinMaxUnsignedAndString) {
    // Both bounds belong to the range: 10 equals hi and is accepted, while 11 and -1 are refused
    // and leave 10 in place.
    EXPECT_EQ(uspace_write_file(path("bounded"), "10"), 2);
    EXPECT_EQ(bounded, 10);
    EXPECT_EQ(uspace_write_file(path("bounded"), "11"), -EINVAL);
    EXPECT_EQ(uspace_write_file(path("bounded"), "-1"), -EINVAL);
    EXPECT_EQ(bounded, 10);

    EXPECT_EQ(uspace_read_file(path("uval")), "7\n");
    // 4000000000 is above 2147483647, the top of a signed int, so it comes back right only if the
    // handler parses and prints it as unsigned.
    EXPECT_EQ(uspace_write_file(path("uval"), "4000000000"), 10);
    EXPECT_EQ(uval, 4000000000u);
    EXPECT_EQ(uspace_read_file(path("uval")), "4000000000\n");
    EXPECT_EQ(uspace_write_file(path("uval"), "-3"), -EINVAL);

    EXPECT_EQ(uspace_read_file(path("text")), "abc\n");
    // The result is all 18 bytes of the input although just 7 characters and the terminator fit,
    // so the writer sees no short write.
    EXPECT_EQ(uspace_write_file(path("text"), "longer than eight\n"), 18);
    EXPECT_STREQ(text, "longer ");   // cut to maxlen - 1
    // The newline ends the string; "cd" is counted in the 5 but not stored.
    EXPECT_EQ(uspace_write_file(path("text"), "ab\ncd"), 5);
    EXPECT_STREQ(text, "ab");
    int fd = sys_open(path("text"), O_RDONLY_K);
    EXPECT_EQ(read_fd(fd, 1), "a");
    // Unlike the integer handler, the string handler goes on from the file offset.
    EXPECT_EQ(read_fd(fd, 10), "b\n");
    sys_close(fd);
}

TEST_F(FsSysctl, ModesBindRootToo) {
    // Mode 0444 has no write bit, and root gets no exception from that here.
    EXPECT_EQ(sys_open(path("ro"), O_WRONLY_K), -EACCES);
    EXPECT_EQ(uspace_read_file(path("ro")), "5\n");
    uspace_set_root(task_, false);
    EXPECT_EQ(sys_open(path("one"), O_WRONLY_K), -EACCES);
    EXPECT_EQ(uspace_read_file(path("one")), "5\n");
    uspace_set_root(task_, true);
}

TEST_F(FsSysctl, SharedDirectoriesAndConflicts) {
    // A second table in the same directory; the directory stays until both go.
    int other = 9;
    // These tables and their variable are locals, so the tree has to be unregistered before the
    // test ends.
    ctl_table leaf2[] = {{0, "other", &other, sizeof other, 0644, nullptr, proc_dointvec}, {}};
    ctl_table mid2[] = {{0, "inner", nullptr, 0, 0555, leaf2}, {}};
    ctl_table root2[] = {{0, "fstest", nullptr, 0, 0555, mid2}, {}};
    ctl_table_header* h2 = register_sysctl_table(root2);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(uspace_read_file(path("other")), "9\n");
    // Directories may be shared between tables, but a leaf name may not exist twice.
    EXPECT_EQ(register_sysctl_table(root2), nullptr);   // "other" exists
    unregister_sysctl_table(h2);
    EXPECT_FALSE(vfs_exists(path("other")));
    EXPECT_TRUE(vfs_exists(path("vec")));

    // With the second table gone the same tree could be registered again, so the failure below
    // comes from the fault alone.
    fault_inject("register_sysctl_table", 1);
    EXPECT_EQ(register_sysctl_table(root2), nullptr);
    EXPECT_FALSE(vfs_exists(path("other")));
}

}  // namespace
