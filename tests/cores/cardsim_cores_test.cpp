// cardsim end to end: a crashing program and a killed one leave their
// cores in the --root directory under the pattern's names.
#include <sstream>
#include <vector>
#include "cores_env.h"

namespace {

class CardsimCores : public CoreFixture {};

TEST_F(CardsimCores, CrashAndKillLeaveCoresThatTheToolsAccept) {
    { std::ofstream(path("crash.txt")) << "reg r3 0x1234abcd\nstore 0xBFFFE000 00\n"; }
    { std::ofstream(path("idle.txt")) << "\n"; }
    // The pids a fresh card gives the two programs (kernel threads come
    // first, so they depend on what the boot starts): a first boot tells.
    auto run_script = [&](const std::string& text, int* rc) {
        { std::ofstream(path("main.txt")) << text; }
        return sh(std::string(CARDSIM_PATH) + " --root '" + root_ + "' --script '" + path("main.txt") + "'", rc);
    };
    const std::string start = "echo 1 > /proc/sys/kernel/core_uses_pid\n"
                              "run crasher " + path("crash.txt") + "\n"
                              "wait\n"
                              "run idler " + path("idle.txt") + "\n";
    int rc;
    std::vector<std::string> pids;
    {
        std::istringstream lines(run_script(start, &rc));
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("pid ", 0) == 0 && l.find(' ', 4) == std::string::npos) pids.push_back(l.substr(4));
    }
    ASSERT_EQ(pids.size(), 2u);
    const std::string& crasher = pids[0];
    const std::string& idler = pids[1];
    std::string out = run_script(start + "kill " + idler + " 14\nkill " + idler + " 15\ncores\n", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("pid " + crasher + " killed by signal 11 (core dumped)"), std::string::npos) << out;
    EXPECT_NE(out.find("pid " + crasher + " status 0x8b"), std::string::npos) << out;
    EXPECT_NE(out.find("pid " + idler + " killed by signal 14 (core dumped)"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=-3 ESRCH"), std::string::npos) << out;   // already gone
    EXPECT_NE(out.find("core." + crasher + ".gz "), std::string::npos) << out;
    EXPECT_NE(out.find("core." + idler + ".gz "), std::string::npos) << out;
    sh("gzip -t '" + path("core." + crasher + ".gz") + "' '" + path("core." + idler + ".gz") + "'", &rc);
    EXPECT_EQ(rc, 0);
    sh("zcat '" + path("core." + crasher + ".gz") + "' > '" + path("core5") + "'");
    std::string g = sh("gdb-multiarch -batch -nx -ex 'set architecture powerpc:common' -ex 'core-file " + path("core5") +
                       "' -ex 'info registers r3'");
    EXPECT_NE(g.find("SIGSEGV"), std::string::npos) << g;
    EXPECT_NE(g.find("0x1234abcd"), std::string::npos) << g;
}

// A pattern that climbs out of the --root directory is refused: the crash
// leaves no core anywhere, and the kernel says which name it could not make.
TEST_F(CardsimCores, CorePatternCannotLeaveTheRoot) {
    const std::string card = path("card");
    ASSERT_EQ(::mkdir(card.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(root_.c_str(), (card + "/up").c_str()), 0);
    { std::ofstream(path("crash.txt")) << "store 0xBFFFE000 00\n"; }
    { std::ofstream(path("main.txt")) << "echo ../escaped > /proc/sys/kernel/core_pattern\n"
                                         "run crasher " << path("crash.txt") << "\n"
                                         "echo up/escaped2 > /proc/sys/kernel/core_pattern\n"
                                         "run crasher " << path("crash.txt") << "\n"
                                         "echo /kept > /proc/sys/kernel/core_pattern\n"
                                         "run crasher " << path("crash.txt") << "\n"
                                         "cores\n"; }
    int rc;
    std::string out = sh(std::string(CARDSIM_PATH) + " --root '" + card + "' --script '" + path("main.txt") + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Failed to create core file ../escaped.gz.TEMP_IN_PROGRESS"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to create core file up/escaped2.gz.TEMP_IN_PROGRESS"), std::string::npos) << out;
    EXPECT_NE(out.find("kept.gz "), std::string::npos) << out;
    EXPECT_EQ(sh("ls -A '" + root_ + "'"), "card\ncrash.txt\nmain.txt\n");
    EXPECT_EQ(sh("ls -A '" + card + "'"), "kept.gz\nup\n");
}

}  // namespace
