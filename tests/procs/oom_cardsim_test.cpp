// /proc/oom_stats from cardsim: a program takes half a gigabyte, then the
// cardsim process asks for as much again and memory runs out.
#include <unistd.h>
#include "cardsim_run.h"

namespace {

TEST(OomCardsim, ScriptedExhaustionKillsTheLargestProcess) {
    std::string hog = testing::TempDir() + "oom_hog_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(hog) << "alloc 0x20000000\n";
    auto [out, status] = cardsim_run_script(
        "run hog " + hog + "\n"
        "alloc 0x20000000\n"
        "cat /proc/oom_stats\n"
        "dmesg\n");
    std::remove(hog.c_str());
    EXPECT_EQ(0, status) << out;
    size_t at = out.find("\npid ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string pid = out.substr(at + 5, out.find('\n', at + 1) - at - 5);
    auto r = [&](std::string text) {
        for (size_t i; (i = text.find("PID")) != std::string::npos;) text.replace(i, 3, pid);
        return text;
    };
    auto padded = [&](size_t w) { return std::string(w - pid.size(), ' ') + pid; };
    // 0x20000000 bytes are 131072 pages; exec left the program its stack
    // page and the syspage.
    EXPECT_TRUE(cardsim_has_line(out, r("<3>Killed process PID (hog) vsz:524296kB, anon-rss:524292kB, file-rss:4kB")))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("OOM events: 1\n"
                       "  pid          name             memory\n"
                       "=========================================\n"
                       " " + padded(5) + "                hog        524296\n"
                       "=========================================\n"
                       "Top task sizes at 1st OOM event:\n"
                       "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n"
                       "[" + padded(5) + "]     0 " + padded(5) + "   131074   131074   0       0 hog\n"))
        << out;
}

}  // namespace
