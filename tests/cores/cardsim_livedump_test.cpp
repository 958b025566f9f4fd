// cardsim end to end: a program with three threads, two of them running
// their own scripts, is dumped live from a script through the ptrace
// system call; gdb-multiarch judges the core.  Also init, which no signal
// kills, and a cardsim whose own process was killed.
#include <sstream>
#include <vector>
#include "cores_env.h"

namespace {

class CardsimLiveDump : public CoreFixture {
protected:
    std::string run_script(const std::string& text, int* rc) {
        { std::ofstream(path("main.txt")) << text; }
        return sh(std::string(CARDSIM_PATH) + " --root '" + root_ + "' --script '" + path("main.txt") + "'", rc);
    }
    // The pids a fresh card gives the programs a script starts ("pid N"
    // lines; kernel threads come first, so a first boot tells).
    static std::vector<std::string> pids(const std::string& out) {
        std::vector<std::string> v;
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("pid ", 0) == 0 && l.find(' ', 4) == std::string::npos) v.push_back(l.substr(4));
        return v;
    }
};

TEST_F(CardsimLiveDump, ThreadsRunningScriptsAreInTheLiveCore) {
    // Each thread starts with its creator's registers: r3 tells them apart.
    {
        std::ofstream(path("server.txt")) << "alloc 4096\nstore 0x40000000 6c69766500\n"
                                          << "reg r3 0xd00d0002\nthread " << path("t2.txt") << "\n"
                                          << "reg r3 0xd00d0003\nthread " << path("t3.txt") << "\n"
                                          << "reg r3 0xd00d0001\n";
    }
    { std::ofstream(path("t2.txt")) << "spin 50\nstore 0x40000008 0202\nspin 50\n"; }
    { std::ofstream(path("t3.txt")) << "spin 50\nspin 50\n"; }
    const std::string start = "echo 0 > /proc/sys/kernel/core_dump_gzip\n"
                              "echo 1 > /proc/sys/kernel/core_uses_pid\n"
                              "run server " + path("server.txt") + "\n";
    int rc;
    std::vector<std::string> p = pids(run_script(start, &rc));
    ASSERT_EQ(p.size(), 1u);
    const std::string& pid = p[0];
    std::string out = run_script(start + "threads " + pid + "\nptrace " + pid + " 0x4221\nthreads " + pid +
                                     "\nwait nohang\ncores\n",
                                 &rc);
    EXPECT_EQ(rc, 0) << out;
    // The request succeeded, the program and its threads run on, its
    // parent (cardsim) saw no child end.
    EXPECT_EQ(count(out, "rc=0\n"), 2u) << out;          // ptrace, then wait nohang: none ended
    EXPECT_EQ(count(out, "      " + pid + "     R server"), 6u) << out;   // three threads before and after
    EXPECT_NE(out.find("core." + pid + " "), std::string::npos) << out;
    const std::string core = path("core." + pid);
    std::string g = sh("gdb-multiarch -batch -nx -ex 'set architecture powerpc:common' -ex 'core-file " + core +
                       "' -ex 'info threads' -ex 'thread apply all p/x $r3' -ex 'x/s 0x40000000'");
    EXPECT_EQ(count(g, "Thread "), 3u) << g;   // "thread apply all" names each thread once
    for (const char* r3 : {"0xd00d0001", "0xd00d0002", "0xd00d0003"}) EXPECT_NE(g.find(r3), std::string::npos) << g;
    EXPECT_NE(g.find("\"live\""), std::string::npos) << g;
    EXPECT_NE(g.find("SIGKILL"), std::string::npos) << g;
    EXPECT_EQ(count(sh("readelf -n '" + core + "'"), "NT_PRSTATUS"), 3u);
}

TEST_F(CardsimLiveDump, RequestRecordsAndRequestsRefused) {
    int rc;
    { std::ofstream(path("none.txt")) << "\n"; }
    std::vector<std::string> p = pids(run_script("run idler " + path("none.txt") + "\n", &rc));
    ASSERT_EQ(p.size(), 1u);
    // nice 20 is out of range; nice -5 needs CAP_SYS_NICE, which "as user" drops.
    std::string out = run_script("run idler " + path("none.txt") + "\nptrace " + p[0] +
                                     " 0x4221 0 in 00000014000000070000000f00000000\nas user\nptrace " + p[0] +
                                     " 0x4221 0 in fffffffb000000070000000f00000000\nas root\nptrace 99999 0x4221\n"
                                     "ptrace " + p[0] + " 3\n",
                                 &rc);
    EXPECT_NE(out.find("rc=-22 EINVAL\nrc=-1 EPERM\nrc=-3 ESRCH\nrc=-5 EIO"), std::string::npos) << out;
}

// A stopped program (every thread) is refused a live dump; continued, it is dumped.
TEST_F(CardsimLiveDump, StoppedProgramIsRefusedUntilContinued) {
    int rc;
    { std::ofstream(path("two.txt")) << "thread " << path("none.txt") << "\n"; }
    { std::ofstream(path("none.txt")) << "\n"; }
    std::vector<std::string> p = pids(run_script("run two " + path("two.txt") + "\n", &rc));
    ASSERT_EQ(p.size(), 1u);
    const std::string& pid = p[0];
    std::string out = run_script("run two " + path("two.txt") + "\nkill " + pid + " 19\nthreads " + pid +
                                     "\nptrace " + pid + " 0x4221\nwait " + pid + " untraced nohang\nkill " + pid +
                                     " 18\nwait " + pid + " continued nohang\nptrace " + pid + " 0x4221\n",
                                 &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("pid " + pid + " stopped by signal 19\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "     T two"), 2u) << out;
    EXPECT_NE(out.find("rc=-22 EINVAL\npid " + pid + " status 0x137f\nrc=0\npid " + pid + " status 0xffff\nrc=0\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(exists("core.gz"));   // core_dump_gzip is 1 at boot
}

// init lives through kill(1, 9); a cardsim whose own process a program
// killed refuses to act as it, with a clear error, and exits 1.
TEST_F(CardsimLiveDump, InitLivesAndADeadActingTaskIsRefused) {
    int rc;
    { std::ofstream(path("none.txt")) << "\n"; }
    std::string first = run_script("ps\n", &rc);
    // cardsim's own pid: the ps row named cardsim.
    std::string home;
    {
        std::istringstream lines(first);
        for (std::string l; std::getline(lines, l);) {
            std::istringstream f(l);
            std::string pid, tgid, ppid, ut, st, slot, comm;
            if (f >> pid >> tgid >> ppid >> ut >> st >> slot >> comm && comm == "cardsim") home = pid;
        }
    }
    ASSERT_FALSE(home.empty()) << first;
    { std::ofstream(path("k.txt")) << "kill " << home << " 9\n"; }
    std::string out = run_script("kill 1 9\nps\nrun killer " + path("k.txt") + "\nprctl 17\nalloc 4096\nps\n", &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(count(out, "     1      1      0"), 2u) << out;   // init in both lists
    EXPECT_NE(out.find("error: prctl: the acting task, pid " + home + " (cardsim), has exited"), std::string::npos)
        << out;
    EXPECT_NE(out.find("error: alloc: the acting task, pid " + home + " (cardsim), has exited"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("out of memory"), std::string::npos) << out;
    EXPECT_EQ(out.find("rc=1\n"), std::string::npos) << out;   // no slot was claimed
}

}  // namespace
