// The checking tools themselves: a deadlock must stand out from a failed
// command, both in cardsim's exit status and in the script fuzzer's
// findings, and a command busy in virtual time is not a blocked one.
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include "cardsim_run.h"

namespace {

std::string temp_script(const std::string& name, const std::string& text) {
    std::string path = testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path) << text;
    return path;
}

// fx_stuck's /proc file waits for good, uninterruptibly: the watchdog's
// signal cannot end the read.
const char* const planted_deadlock =
    "# cardsim fuzz script (board spire)\n"
    "insmod fx_stuck\n"
    "cat /proc/fx_stuck\n"
    "rmmod fx_stuck\n";

TEST(CardsimExitStatus, AnUninterruptibleWaitIsNotAFailedCommand) {
    int status = -1;
    std::string out = run_cardsim(planted_deadlock, &status);
    EXPECT_EQ(status, 4) << out;
    EXPECT_NE(out.find("\nerror: a command is blocked and cannot be interrupted; giving up\n"), std::string::npos)
        << out;
    // An ordinary failed command still exits 1.
    run_cardsim("cat /proc/no_such_file\n", &status);
    EXPECT_EQ(status, 1);
}

TEST(ScriptFuzzer, FlagsAPlantedDeadlock) {
    std::string script = temp_script("planted_deadlock", planted_deadlock);
    std::string out_dir = testing::TempDir() + "fuzz_findings_" + std::to_string(::getpid());
    int status = -1;
    std::string out = run_output("python3 '" + std::string(CARD_SOURCE_DIR) + "/fuzz/cardsim_scripts.py' --cardsim '" +
                                     CARDSIM_PATH + "' --out '" + out_dir + "' --replay '" + script + "' 2>&1",
                                 &status);
    std::remove(script.c_str());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(": deadlock: a command is blocked and cannot be interrupted; giving up\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("replayed 1 scripts, 1 findings"), std::string::npos) << out;
}

// A console draining through a stuck UART, with the watchdog printing its
// expiries, moves the virtual clock for seconds of real time: the command
// is working, and cardsim must neither interrupt it nor give up on it.
TEST(CardsimBlockWatchdog, ACommandBusyInVirtualTimeIsNotBlocked) {
#if defined(__SANITIZE_THREAD__)
    // Under the thread checker a loaded host can starve the command's thread
    // for longer than the watchdog's interval, which no clock check can tell
    // from a block; the normal and address-checked builds show the rule.
    GTEST_SKIP() << "the virtual clock's pace under the thread checker follows the host's load";
#endif
    std::ifstream kept(std::string(CARD_SOURCE_DIR) + "/fuzz/repro/stuck-uart-open-watchdog.txt");
    std::string script((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    ASSERT_NE(script.find("sleep 10000"), std::string::npos);
    auto [out, status] = cardsim_run_script(script);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("\nerror: "), std::string::npos) << out;
    // The expiries went on printing well past the sleep's 10 s.
    EXPECT_NE(out.find("<6>PowerPC Book-E Watchdog TIMEHOG event"), std::string::npos) << out;
    EXPECT_NE(out.find("\njiffies="), std::string::npos) << out;
}

}  // namespace
