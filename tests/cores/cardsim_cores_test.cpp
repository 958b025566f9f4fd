// cardsim end to end: a crashing program and a killed one leave their
// cores in the --root directory under the pattern's names.
#include "cores_env.h"

namespace {

class CardsimCores : public CoreFixture {};

TEST_F(CardsimCores, CrashAndKillLeaveCoresThatTheToolsAccept) {
    { std::ofstream(path("crash.txt")) << "reg r3 0x1234abcd\nstore 0xBFFFE000 00\n"; }
    { std::ofstream(path("idle.txt")) << "\n"; }
    { std::ofstream(path("main.txt")) << "echo 1 > /proc/sys/kernel/core_uses_pid\n"
                                          "run crasher " << path("crash.txt") << "\n"
                                          "wait\n"
                                          "run idler " << path("idle.txt") << "\n"
                                          "kill 6 14\n"
                                          "kill 6 15\n"
                                          "cores\n"; }
    int rc;
    std::string out = sh(std::string(CARDSIM_PATH) + " --root '" + root_ + "' --script '" + path("main.txt") + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("pid 5 killed by signal 11 (core dumped)"), std::string::npos) << out;
    EXPECT_NE(out.find("pid 5 status 0x8b"), std::string::npos) << out;
    EXPECT_NE(out.find("pid 6 killed by signal 14 (core dumped)"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=-3 ESRCH"), std::string::npos) << out;   // already gone
    EXPECT_NE(out.find("core.5.gz "), std::string::npos) << out;
    EXPECT_NE(out.find("core.6.gz "), std::string::npos) << out;
    sh("gzip -t '" + path("core.5.gz") + "' '" + path("core.6.gz") + "'", &rc);
    EXPECT_EQ(rc, 0);
    sh("zcat '" + path("core.5.gz") + "' > '" + path("core5") + "'");
    std::string g = sh("gdb-multiarch -batch -nx -ex 'set architecture powerpc:common' -ex 'core-file " + path("core5") +
                       "' -ex 'info registers r3'");
    EXPECT_NE(g.find("SIGSEGV"), std::string::npos) << g;
    EXPECT_NE(g.find("0x1234abcd"), std::string::npos) << g;
}

}  // namespace
