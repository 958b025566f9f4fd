// cardsim's side-by-side scripts (bg, join), and the races a user plays
// with them: a program still reading a module's /proc file while the module
// is unloaded and loaded again.
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>
#include "cardsim_run.h"

namespace {

// A script file for bg; removed with the object.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& text) {
        static int n = 0;
        path_ = testing::TempDir() + "cardsim_bg_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".txt";
        std::ofstream(path_) << text;
    }
    ~ScriptFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
private:
    std::string path_;
};

std::string repeat(const std::string& lines, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += lines;
    return out;
}

int count_of(const std::string& out, const std::string& line) {
    int n = 0;
    for (size_t at = 0; (at = ("\n" + out).find("\n" + line + "\n", at)) != std::string::npos; at++) n++;
    return n;
}

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> v;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) v.push_back(l);
    return v;
}

// The pid of the first "pid N" line, or "".
std::string first_pid(const std::string& out) {
    for (const std::string& l : lines_of(out))
        if (l.rfind("pid ", 0) == 0 && l.find_first_not_of("0123456789", 4) == std::string::npos) return l.substr(4);
    return "";
}

// ps shows the program: its pid first, its name last.
bool ps_lists(const std::string& out, const std::string& pid, const std::string& name) {
    for (const std::string& l : lines_of(out)) {
        std::stringstream ss(l);
        std::string first, word, last;
        ss >> first;
        while (ss >> word) last = word;
        if (first == pid && last == name) return true;
    }
    return false;
}

// cardsim under a host time limit (status 124 when it runs out): a hang
// fails the test instead of stalling CI.
std::pair<std::string, int> run_bounded(const std::string& script) {
    ScriptFile main(script);
    int status = -1;
    std::string out = run_output("timeout -k 5 120 '" + std::string(CARDSIM_PATH) + "' --script '" + main.path() +
                                     "' </dev/null 2>/dev/null",
                                 &status);
    return {out, status};
}

TEST(CardsimBg, RunsBesideTheMainScriptAndJoins) {
    // The program blocks reading a serial line that receives nothing, until
    // its own watchdog interrupts it 2 s later; the main script's commands
    // run meanwhile, and join waits for the program's script to end.
    ScriptFile reader("open /dev/ttyS1 rdonly\nread 3 1\nclock\n");
    auto [out, status] = run_bounded("bg reader " + reader.path() + "\n"
                                     "cat /proc/cmdline\n"
                                     "dmesg\n"
                                     "join reader\n"
                                     "ps\n");
    EXPECT_EQ(status, 1) << out;   // the interrupted read is a failed command
    std::string pid = first_pid(out);
    ASSERT_NE(pid, "") << out;
    size_t cmdline = out.find("isolcpus=2-3\n"), interrupted = out.find("\nrc=-512 ERESTARTSYS\n");
    ASSERT_NE(cmdline, std::string::npos) << out;
    ASSERT_NE(interrupted, std::string::npos) << out;
    EXPECT_LT(cmdline, interrupted) << out;
    // The script goes on after the interrupted command; join itself is
    // never taken for a blocked command.
    EXPECT_NE(out.find("\njiffies=0x", interrupted), std::string::npos) << out;
    EXPECT_TRUE(cardsim_has_line(out, "pid " + pid + " failed")) << out;
    EXPECT_EQ(count_of(out, "error: the command was blocked with nothing to wake it: interrupted after 2 s"), 1)
        << out;
    // The program lives on after its script, as run's does.
    EXPECT_TRUE(ps_lists(out, pid, "reader")) << out;
}

TEST(CardsimBg, FailuresAndMisuse) {
    ScriptFile failing("cat /proc/no_such_file\n");
    ScriptFile quiet("clock\n");
    struct Case {
        const char* name;
        std::string script;
        int status;
        std::vector<std::string> lines;   // each must be in the output
    };
    const Case cases[] = {
        {"a failed command fails the join and cardsim",
         "bg f " + failing.path() + "\njoin f\n",
         1,
         {"error: cat /proc/no_such_file: rc=-2 ENOENT"}},
        {"join of a name that runs nothing", "join nobody\n", 1, {"error: join: no script nobody is running"}},
        {"an unreadable script", "bg x /nonexistent/script\n", 1, {"error: bg: cannot read script /nonexistent/script"}},
        {"the usage", "bg onlyname\n", 1, {"error: usage: bg NAME SCRIPT"}},
        {"a script never joined is waited for at the end",
         "bg f " + failing.path() + "\n",
         1,
         {"error: cat /proc/no_such_file: rc=-2 ENOENT"}},
        {"a name is free again once joined",
         "bg q " + quiet.path() + "\njoin q\nbg q " + quiet.path() + "\njoin q\n",
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, status] = run_bounded(c.script);
        EXPECT_EQ(status, c.status) << out;
        for (const std::string& l : c.lines) EXPECT_TRUE(cardsim_has_line(out, l)) << l << "\n" << out;
    }
}

TEST(CardsimBg, ANameRunsOnceAtATime) {
    // The first program blocks on the serial line (2 s until its watchdog
    // interrupts it), so the second bg of the same name finds it running.
    ScriptFile reader("open /dev/ttyS1 rdonly\nread 3 1\n");
    auto [out, status] = run_bounded("bg reader " + reader.path() + "\nbg reader " + reader.path() + "\njoin reader\n");
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(cardsim_has_line(out, "error: reader is still running (join reader waits for it)")) << out;
    EXPECT_EQ(count_of(out, "rc=-512 ERESTARTSYS"), 1) << out;
}

// A manager reading /proc/driver/framerctl while an upgrade unloads and
// reloads framerctl: 200 unload-load rounds against 5000 reads.  Neither
// side may hang (cardsim gives up with status 4 on a wait nothing can
// end), and the module must load and answer afterwards.
TEST(CardsimBg, FramerctlProcReadDuringRmmod) {
    ScriptFile reader(repeat("cat /proc/driver/framerctl\n", 5000));
    auto [out, status] = run_bounded("bg reader " + reader.path() + "\n" +
                                     repeat("rmmod framerctl\ninsmod framerctl\n", 200) +
                                     "join reader\nlsmod\ncat /proc/driver/framerctl\n");
    ASSERT_NE(status, 4) << "a command stayed blocked:\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    // The reads that found the file gone fail: ENOENT when it was gone at
    // the open, EIO when it went while open, as the kernel's /proc answers.
    // Nothing else may fail.
    EXPECT_TRUE(status == 0 || status == 1) << status;
    EXPECT_EQ(out.find("BUG"), std::string::npos) << out;
    EXPECT_EQ(out.find("giving up"), std::string::npos) << out;
    std::string pid = first_pid(out);
    EXPECT_TRUE(cardsim_has_line(out, "pid " + pid + " done") || cardsim_has_line(out, "pid " + pid + " failed"))
        << out;
    std::string tail = out.substr(out.rfind("\nModule "));
    EXPECT_NE(tail.find("\nframerctl "), std::string::npos) << tail;
    EXPECT_NE(tail.find("\nMode: T1\n"), std::string::npos) << tail;
    for (const std::string& l : lines_of(out))
        if (l.rfind("error: ", 0) == 0) {
            EXPECT_TRUE(l == "error: cat /proc/driver/framerctl: rc=-2 ENOENT" ||
                        l == "error: cat /proc/driver/framerctl: rc=-5 EIO")
                << l;
        }
}

}  // namespace
