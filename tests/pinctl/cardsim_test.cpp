// pinctl from cardsim: loaded at boot, soft errors raised with `hw gpio`
// and seen through poll on /dev/gpio and kbp_unit.
#include <unistd.h>
#include "cardsim_run.h"

namespace {

TEST(PinctlCardsim, SoftErrorsReachThePoller) {
    auto [out, status] = cardsim_run_script(
        "open /dev/gpio\n"
        "poll 3 0\n"
        "hw gpio kbp 1\n"
        "hw gpio kbp 0\n"
        "poll 3 0\n"
        "poll 3 0\n"
        "cat /sys/class/misc/gpio/kbp_unit\n"
        "hw gpio kbp 1\n"
        "cat /sys/class/misc/gpio/kbp_unit\n"
        "poll 3 0\n");
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("GPIO module loaded")) << out;
    // Before any soft error, after two (one event), then nothing more.
    size_t a = out.find("revents=0x0000");
    size_t b = out.find("revents=0x0041", a);
    size_t c = out.find("revents=0x0000", b);
    size_t d = out.find("revents=0x0041", c);
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && d != std::string::npos)
        << out;
    size_t zero = out.find("\n0\n", c);
    EXPECT_TRUE(zero != std::string::npos && zero < d) << out;
    EXPECT_NE(std::string::npos, out.find("\n1\n", zero)) << out;
}

}  // namespace
