// /proc/<pid>/times and /proc/<pid>/fault_notify.
#include "cores_env.h"
#include "kern/errno.h"

namespace {

// Checks two per-process /proc files by writing text to them as a task and comparing the return
// code and the value left behind. A successful write returns the number of characters used, and an
// unprivileged user is refused at both files.
class ProcPid : public CoreFixture {};

TEST_F(ProcPid, TimesReadsAndSetsTheTickCounters) {
    task_struct* p = spawn("timed");
    const std::string f = "/proc/" + std::to_string(p->pid) + "/times";
    burn(p, 3, cpu_mode::user);
    burn(p, 2, cpu_mode::system);
    EXPECT_EQ(read_as(p, f), "3 2");
    struct Case { std::string text; long rc; std::string after; } cases[] = {
        {"5", 1, "5 2"},
        {"5 7", 3, "5 7"},
        {"0x10 010\n", 9, "16 8"},
        {"abc", -EIO, "16 8"},
        {"1234567890123 9", 12, "123456789012 8"},   // 12 bytes at most, parsed alone
    };
    // The cases build on each other: "5" replaces only the first counter, and the refused "abc"
    // leaves the 16 and 8 that the row before read from hex 0x10 and octal 010.
    for (const Case& c : cases) {
        EXPECT_EQ(write_once(p, f, c.text), c.rc) << c.text;
        EXPECT_EQ(read_as(p, f), c.after) << c.text;
    }
    task_struct* user = spawn("nobody", false);
    // 0600 and the root process's: an unprivileged user cannot open it.
    EXPECT_EQ(write_once(user, f, "1 1"), -EACCES);
    EXPECT_EQ(read_as(p, f), "123456789012 8");
}

TEST_F(ProcPid, FaultNotifyWriterFollowsTheWritersConventions) {
    task_struct* p = spawn("notified");
    const std::string f = "/proc/" + std::to_string(p->pid) + "/fault_notify";
    EXPECT_EQ(read_as(p, f), "0\n");
    struct Case { std::string text; long rc; u8 after; } cases[] = {
        {"1\n", 2, 1}, {"0x102", 5, 2}, {"-1", 2, 255}, {"letters", -EIO, 0}, {"7 and more", 1, 7},
    };
    // Only the low byte is kept: 0x102 is 258 and stores 2, -1 stores 255. Unlike in times, a
    // refused text still changes the value: "letters" returns -EIO and leaves 0.
    for (const Case& c : cases) {
        EXPECT_EQ(write_once(p, f, c.text), c.rc) << c.text;
        EXPECT_EQ(p->fault_notify, c.after) << c.text;
    }
    EXPECT_EQ(read_as(p, f), "7\n");
    task_struct* user = spawn("nobody", false);
    EXPECT_EQ(write_once(user, f, "0"), -EACCES);
    EXPECT_EQ(p->fault_notify, 7);
    // The directory goes with the process.
    {
        UserScope as(p);
        do_exit(p, 0);
    }
    int err = 0;
    read_as(user, f, &err);
    EXPECT_EQ(err, -ENOENT);
}

}  // namespace
