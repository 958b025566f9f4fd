// /proc/oom_stats from cardsim: a program takes a quarter of a gigabyte,
// seven others a little less each, then the cardsim process asks for more
// and memory runs out on the way.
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
    const std::string fillers[] = {"filla", "fillb", "fillc", "filld", "fille", "fillf", "fillg"};
    std::string runs = "run hog " + empty + "\n";
    for (const std::string& f : fillers) runs += "run " + f + " " + empty + "\n";
    auto [ps, st] = cardsim_run_script(runs + "ps\n");
    ASSERT_EQ(0, st) << ps;
    std::string pid = pid_of(ps, "hog"), home = pid_of(ps, "cardsim");
    ASSERT_FALSE(pid.empty() || home.empty()) << ps;
    // In 32 MiB steps, each one command well inside cardsim's time limit
    // for a command (sanitizer builds are slow); the victim holds no more
    // than 256 MiB, so the kill, which frees it within one command, stays
    // inside that limit too.
    std::string chunks;   // 256 MiB
    for (int i = 0; i < 8; i++) chunks += "alloc 0x2000000\n";
    std::string less;     // 224 MiB
    for (int i = 0; i < 7; i++) less += "alloc 0x2000000\n";
    std::string script = runs + "as pid " + pid + "\n" + chunks;
    for (const std::string& f : fillers) {
        std::string fp = pid_of(ps, f);
        ASSERT_FALSE(fp.empty()) << ps;
        script += "as pid " + fp + "\n" + less;
    }
    auto [out, status] = cardsim_run_script(script + "as pid " + home + "\n" + chunks + "cat /proc/oom_stats\ndmesg\n");
    std::remove(empty.c_str());
    EXPECT_EQ(0, status) << out;
    auto padded = [&](size_t w) { return std::string(w - pid.size(), ' ') + pid; };
    // 0x10000000 bytes are 65536 pages; exec left the program its stack
    // page and the syspage.  7 x 224 MiB beside it leave the cardsim
    // process less than 256 MiB of the two GiB.
    EXPECT_TRUE(cardsim_has_line(out, "<3>Killed process " + pid + " (hog) vsz:262152kB, anon-rss:262148kB, file-rss:4kB"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("OOM events: 1\n"
                       "  pid          name             memory\n"
                       "=========================================\n"
                       " " + padded(5) + "                hog        262152\n"
                       "=========================================\n"
                       "Top task sizes at 1st OOM event:\n"
                       "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n"
                       "[" + padded(5) + "]     0 " + padded(5) + "    65538    65538   0       0 hog\n"))
        << out;
}

}  // namespace
