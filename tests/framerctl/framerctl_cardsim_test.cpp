// The framer driven from cardsim's command line: the module is loaded at
// boot, and the ioctls, the /proc file and the framer's actions work from a
// script.
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <gtest/gtest.h>
#include "cardsim_run.h"

namespace {

bool has_line(const std::string& out, const std::string& line) {
    return out.find("\n" + line + "\n") != std::string::npos;
}

TEST(FramerctlCardsim, IoctlsProcAndFramerActionsFromAScript) {
    int status = -1;
    std::string out = run_cardsim(
        "lsmod\n"
        "open /dev/framerctl rdwr\n"
        "ioctl 3 0x80046401 in 00000002\n"
        "hw framer alarm AIS on\n"
        "ioctl 3 0x40046406 out 1\n"
        "hw framer status 2 0x5a\n"
        "ioctl 3 0x4002640F inout 0200\n"
        "cat /proc/driver/framerctl\n"
        "hw framer get 0x08\n"
        "as user\n"
        "ioctl 3 0x80046401 in 00000001\n",
        &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("\nframerctl ")) << out;
    EXPECT_TRUE(has_line(out, "04")) << out;
    EXPECT_TRUE(has_line(out, "025A") || has_line(out, "025a")) << out;
    EXPECT_TRUE(has_line(out, "Mode: E1")) << out;
    EXPECT_TRUE(has_line(out, "Alarms: LOF=Off; LOS=Off; AIS=On; YEL=Off")) << out;
    EXPECT_NE(std::string::npos, out.find("rc=-1 EPERM")) << out;
}

}  // namespace
