// cardsim as a supervisor and a serial user would drive it: /dev/watchdog
// through its timeout, its expiries and its reset, and a serial line whose
// modem lines go through the CPLD.
#include <gtest/gtest.h>
#include "cardsim_run.h"

namespace {

TEST(CardsimWatchdog, TimeoutExpiriesAndClose) {
    auto [out, rc] = cardsim_run_script(
        "open /dev/watchdog wronly\n"
        "open /dev/watchdog wronly\n"
        "ioctl 3 0xC0045706 inout 0000000a\n"   // 10 s: period 35
        "ioctl 3 0x40045707 out 4\n"
        "hw coretimers show\n"
        "dmesg -c\n"
        "sleep 16000\n"                         // two periods of 7.16 s: one expiry a core
        "write 3 00\n"
        "sleep 30000\n"                         // four: two expiries without a ping
        "close 3\n"
        "hw coretimers show\n");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(cardsim_has_line(out, "rc=-16 EBUSY")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "00000023")) << "the period number, not seconds\n" << out;
    EXPECT_NE(out.find("\ncore 0: TCR=0x580e0000 TSR=0x00000000 selector=29 tb="), std::string::npos)
        << out;
    EXPECT_TRUE(cardsim_has_line(out, "<6>PowerPC Book-E Watchdog is in monitored mode")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "<6>PowerPC Book-E Watchdog TIMEHOG event")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "<0>PowerPC Book-E Watchdog exception handler invoking core dumper")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "<6>PowerPC Book-E Watchdog Timer Disabled")) << out;
    // After the TIMEHOG: reset mode (selector 29, no interrupt); the close
    // then took reset control and the selector's low bit away.
    EXPECT_NE(out.find("core 3: TCR=0x000e0000"), std::string::npos) << out;
}

TEST(CardsimWatchdog, TwoExpiriesWithoutAPingThenTheCardResets) {
    auto [out, rc] = cardsim_run_script(
        "open /dev/watchdog wronly\n"
        "sleep 60000\n"
        "hw coretimers show\n");
    EXPECT_EQ(rc, 3) << out;
    EXPECT_TRUE(cardsim_has_line(out, "machine stopped: reset: watchdog reset by core 0")) << out;
    EXPECT_EQ(out.find("core 0: TCR"), std::string::npos) << "nothing runs after the reset";
}

TEST(CardsimSerial, ModemLinesThroughTheCpld) {
    auto [out, rc] = cardsim_run_script(
        "serial cpld-uart\n"
        "open /dev/ttyS2 rdwr nonblock\n"
        "hw cpld get 0x58\n"
        "hw uart4500 modem 0x90\n"
        "hw cpld set 0x24 0x03000000\n"
        "ioctl 3 0x5415 out 4\n"
        "ioctl 3 0x5417 in 00000002\n"          // TIOCMBIC DTR
        "hw cpld get 0x58\n"
        "write 3 6869\n"
        "hw uart4500 output\n"
        "hw uart4500 rx abc\n"
        "sleep 40\n"
        "read 3 16\n"
        "close 3\n"
        "serial cpld-uart\n");
    EXPECT_EQ(rc, 1) << "the second fitting fails\n" << out;
    EXPECT_TRUE(cardsim_has_line(out, "line 2 (/dev/ttyS2, model uart4500, polled)")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "0x00000100")) << "the open raised DTR in the CPLD\n" << out;
    EXPECT_TRUE(cardsim_has_line(out, "000001e6")) << "DTR RTS CTS CAR RNG DSR\n" << out;
    EXPECT_TRUE(cardsim_has_line(out, "0x00000000")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "hi")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "616263")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "error: the CPLD-wired UART is already fitted")) << out;
}

}  // namespace
