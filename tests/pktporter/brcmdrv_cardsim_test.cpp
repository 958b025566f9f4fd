// The switch driver's files and ioctls as a bring-up engineer reaches them:
// through cardsim's own commands, in a script.
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Command output of cardsim run on `script` (kernel log lines left out).
std::string run_script(const std::string& script, int* status) {
    std::string path = testing::TempDir() + "brcmdrv_cardsim.txt";
    std::ofstream(path) << script;
    // Standard input is /dev/null, so cardsim cannot wait on a terminal, and standard error joins
    // the captured text, so messages printed there are searched too.
    std::string cmd = std::string("'") + CARDSIM_PATH + "' --board spire --script '" + path + "' </dev/null 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // *status is left untouched here, so the caller's initial -1 stays and its check for 0 fails.
    if (!p) return out;
    char line[8192];
    // A line of more than 8191 characters would arrive in pieces, with the '<' test applied to
    // each piece; the longest record in the script is 2352 digits.
    while (std::fgets(line, sizeof line, p))
        if (line[0] != '<') out += line;
    *status = pclose(p);
    std::remove(path.c_str());
    return out;
}

TEST(BrcmDrvCardsim, EveryFileAndIoctlIsReachable) {
    // Two hex digits stand for a byte: 16 digits for unit 0 and ring 1, then 2336 zeros, make the
    // 2352 digits of a 1176-byte record.
    const std::string rx_rec = "00000000" "00000001" + std::string(2 * 1176 - 16, '0');
    const std::string tx_rec = std::string(2 * 1144, '0');
    const std::string intr_rec = std::string(2 * 52, '0');
    // The ioctl lines name descriptor 3, so the open must come before them and be the script's
    // first. Trace switch 1 is on while the test packet goes out; the later request with 4 and 0
    // turns the four switches off.
    const std::string script =
        "echo 1 > /sys/dev/char/npktdrv/npkt_start\n"
        "cat /sys/dev/char/npktdrv/npkt_start\n"
        "open /dev/brcmdrv rdwr\n"
        "ioctl 3 0x80044C2A in 0000000100000001\n"
        "echo 0a0b0c0d > /sys/dev/char/npktdrv/test_tx_asic1\n"
        "hw switch1 step 8\n"
        "hw switch1 egress\n"
        "ioctl 3 0x80044C2A in 0000000400000000\n"
        "echo 1 > /sys/dev/char/npktdrv/test_rx_asic0\n"
        "ioctl 3 0x40044C22 inout " + rx_rec + "\n"
        "ioctl 3 0xC0044C26 inout " + rx_rec + "\n"
        "ioctl 3 0xC0044C27 inout " + tx_rec + "\n"
        "ioctl 3 0xC0044C28 inout " + tx_rec + "\n"
        "ioctl 3 0xC0044C29 inout " + intr_rec + "\n"
        "ioctl 3 0x40044C25 out 128\n"
        "ioctl 3 0x20004C20\n"
        "cat /sys/dev/char/npktdrv/brcm_drv_show_stats\n"
        "cat /proc/bcm/knet/all\n";
    int status = -1;
    std::string out = run_script(script, &status);
    EXPECT_EQ(status, 0) << out.substr(0, 4000);
    EXPECT_EQ(out.find("error:"), std::string::npos) << out.substr(0, 4000);
    EXPECT_NE(out.find("BRCM packet driver initialized\n"), std::string::npos);
    EXPECT_NE(out.find("0a0b0c0d"), std::string::npos) << "the test packet left unit 1";
    // One write to test_tx gives one completion, and the line end in the pattern keeps a count
    // such as 10 from matching.
    EXPECT_NE(out.find("Packet notification = 1\n"), std::string::npos) << "its completion was counted";
    EXPECT_NE(out.find("KNET CPU DS(0)(0)\n"), std::string::npos);
    EXPECT_NE(out.find("CMICM_DEV_REV_IDr = 0x"), std::string::npos);
}

}  // namespace
