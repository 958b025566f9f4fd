// /proc/oom_stats from cardsim: a program takes half a gigabyte, then the
// cardsim process asks for as much again and memory runs out on the way.
#include <unistd.h>
#include <sstream>
#include "cardsim_run.h"

namespace {

// The pid `ps` shows for the process named `comm` ("" when none).
std::string pid_of(const std::string& ps, const std::string& comm) {
    std::istringstream in(ps);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string pid, tgid, ppid, ut, st, slot, name;
        if (w >> pid >> tgid >> ppid >> ut >> st >> slot >> name && name == comm) return pid;
    }
    return "";
}

TEST(OomCardsim, ScriptedExhaustionKillsTheLargestProcess) {
    std::string empty = testing::TempDir() + "oom_hog_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(empty) << "";
    // The boot is the same every time: a first run learns the pids.
    auto [ps, st] = cardsim_run_script("run hog " + empty + "\nps\n");
    ASSERT_EQ(0, st) << ps;
    std::string pid = pid_of(ps, "hog"), home = pid_of(ps, "cardsim");
    ASSERT_FALSE(pid.empty() || home.empty()) << ps;
    // In 64 MiB steps, each one command well inside cardsim's time limit
    // for a command (sanitizer builds are slow).
    std::string chunks;
    for (int i = 0; i < 16; i++) chunks += "alloc 0x4000000\n";
    auto [out, status] = cardsim_run_script("run hog " + empty + "\nas pid " + pid + "\n" + chunks + "as pid " + home +
                                            "\n" + chunks + "cat /proc/oom_stats\ndmesg\n");
    std::remove(empty.c_str());
    EXPECT_EQ(0, status) << out;
    auto padded = [&](size_t w) { return std::string(w - pid.size(), ' ') + pid; };
    // 0x40000000 bytes are 262144 pages; exec left the program its stack
    // page and the syspage.  The two GiB of RAM cannot hold two of them.
    EXPECT_TRUE(cardsim_has_line(out, "<3>Killed process " + pid + " (hog) vsz:1048584kB, anon-rss:1048580kB, file-rss:4kB"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("OOM events: 1\n"
                       "  pid          name             memory\n"
                       "=========================================\n"
                       " " + padded(5) + "                hog       1048584\n"
                       "=========================================\n"
                       "Top task sizes at 1st OOM event:\n"
                       "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n"
                       "[" + padded(5) + "]     0 " + padded(5) + "   262146   262146   0       0 hog\n"))
        << out;
}

}  // namespace
