// carrierlink from cardsim: loaded at boot, its files read and written
// and the PMBus models driven by `hw hostfpga` actions from a script.
#include <gtest/gtest.h>
#include <string>
#include "cardsim_run.h"

namespace {

TEST(CarrierCardsim, ReadingsFaultsAndSettingsFromAScript) {
    const std::string d = "/sys/devices/platform/0002:10:00.0/";
    // The order matters: the first limit write meets the fault and must give up after three tries,
    // the second runs with it off. The value is shown before and after the store to tell the
    // volatile copy from the stored one, and dmesg comes last to catch the error line.
    auto [out, status] = cardsim_run_script(
        "lsmod\n"
        "hw hostfpga word 0x1c 0 0x8b 0x200\n"
        "cat " + d + "reg_00\n"
        "hw hostfpga busy 0 hold\n"
        "cat " + d + "reg_01\n"
        "hw hostfpga busy 0 off\n"
        "hw hostfpga monitor 0x0d 1\n"
        "hw hostfpga monitor 0xa2 8\n"
        "cat " + d + "reg_09\n"
        "hw hostfpga fault 0x1b error\n"
        "echo 1 > " + d + "reg_10_oc_fault_limit\n"
        "hw hostfpga fault 0x1b off\n"
        "echo 1 > " + d + "reg_10_oc_fault_limit\n"
        "cat " + d + "reg_10_oc_fault_limit\n"
        "hw hostfpga show 0x1b 0 0x46\n"
        "echo 1 > " + d + "reg_10_store_user_all\n"
        "hw hostfpga show 0x1b 0 0x46\n"
        "dmesg\n");
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("\ncarrierlink ")) << out;
    // The raw word 0x200, 512, is shown as 1000.
    EXPECT_TRUE(cardsim_has_line(out, "3E8")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "FFFFFFFF")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "8B9")) << out;
    // Writing 1 doesn't set a limit of 1: the word becomes 0xF864, in PMBus linear form exponent
    // -1 and mantissa 100, so 50.
    EXPECT_TRUE(cardsim_has_line(out, "F864")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "volatile 0xf864 stored 0x0000 page 0")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "volatile 0xf864 stored 0xf864 page 0")) << out;
    EXPECT_NE(std::string::npos,
              out.find("Failed to set oc_fault_limit for TPS40422 device 1 though page 0. tried 3 times"))
        << out;
}
}  // namespace
