// The machine check from cardsim: a named program runs while the card
// takes a PCIe error (active: the board resets) or a machine check from
// another source (the program is signalled by its kind).
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include "cardsim_run.h"

namespace {

std::string program(const std::string& name, const std::string& body) {
    std::string path = testing::TempDir() + "mchk_" + name + "_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path) << body;
    return path;
}

// The pid that the nth "pid N" line (run's report) names.
std::string pid_after_run(const std::string& out, size_t nth) {
    std::istringstream in(out);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("pid ", 0) != 0 || line.size() == 4) continue;
        if (line.find_first_not_of("0123456789", 4) != std::string::npos) continue;
        if (n++ == nth) return line.substr(4);
    }
    return "";
}

TEST(MchkCardsim, MachineCheckSignalsTheProgramByItsKind) {
    std::string body = program("prog", "reg nip 0x10000abc\nhw mcheck raise\n");
    auto [out, status] = cardsim_run_script("run kurbd " + body + "\nrun snmpd " + body + "\n");
    std::remove(body.c_str());
    EXPECT_EQ(0, status) << out;
    std::string daemon = pid_after_run(out, 0), other = pid_after_run(out, 1);
    ASSERT_FALSE(daemon.empty() || other.empty()) << out;
    EXPECT_TRUE(cardsim_has_line(
        out, "<6>handle_platform_exception: Calling SIGTERM exception for pcie_bus_error: MSR: 0xd032 NIP: 0x10000abc"))
        << out;
    EXPECT_TRUE(cardsim_has_line(out, "pid " + daemon + ": signal 15 code 2 at 0x10000abc")) << out;
    EXPECT_TRUE(cardsim_has_line(out, "pid " + daemon + " killed by signal 15")) << out;
    // Any other program: its user stack, then SIGBUS.
    EXPECT_NE(out.find("pid " + other + "\n<4> :"), std::string::npos) << out;
    EXPECT_TRUE(cardsim_has_line(out, "pid " + other + ": signal 7 code 2 at 0x10000abc")) << out;
    EXPECT_NE(out.find("pid " + other + " killed by signal 7"), std::string::npos) << out;
}

TEST(MchkCardsim, PcieErrorOnTheActiveCardResetsIt) {
    std::string body = program("reset", "hw pcie2 error 0x00400000\necho after > /dev/null\n");
    auto [out, status] = cardsim_run_script("run kurbd " + body + "\n");
    std::remove(body.c_str());
    EXPECT_EQ(3, status) << "a stopped machine" << out;
    EXPECT_NE(out.find("<2>PEX_ERR_DR = 0x00400000\n<2>PEX_ERR_EN = 0x00400000\n<2>PEX_OTB_CPL_TOR = 0x00ffffff\n"
                       "<4>Resetting the board\nmachine stopped: reset: RSTCR: hard reset requested\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("SIGTERM"), std::string::npos) << "no signal: the card goes down";
}

}  // namespace

namespace {

// The hot-plug driver is the boot's: an interface module inserted into
// slot 0 is scanned in, and removed again, with nothing loaded first.
TEST(MchkCardsim, HotPlugDriverFollowsAModuleInsertedAndRemoved) {
    auto [out, status] = cardsim_run_script(
        "hw pcie_switch insert 0\nls /sys/bus/pci/devices/0001:08:00.0\n"
        "hw pcie_switch remove 0\nls /sys/bus/pci/devices/0001:08:00.0\n"
        "hw pcie_switch insert 0\nhw pcie_switch link 0 down\nls /sys/bus/pci/devices/0001:08:00.0\n");
    EXPECT_EQ(1, status) << "the later ls fail: the module is gone" << out;
    EXPECT_NE(out.find("<6>PDC handled for - slot 0\n<6>DLLSC handled for - slot 0\n"
                       "<6>pciehp 0001:07:01.0:pcie04: (DLL)Card present on Slot(0)\nslot 0 holds 0x00601f2e\n"
                       "<6>PCIEHP:dlchange_event POWERON_STATE\n"
                       "<6>marlo_pcibios_fixup_resources vendor:1f2e device:60\n"
                       "<6>Setting prefetch type for bus:8\nclass\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<6>PDC handled for - slot 0\n<6>DLLSC handled for - slot 0\n"
                       "<6>pciehp 0001:07:01.0:pcie04: (DLL)Card not present on Slot(0)\nslot 0 empty\n"
                       "<6>PCIEHP:dlchange_event POWEROFF_STATE\n"
                       "error: ls /sys/bus/pci/devices/0001:08:00.0: rc=-2 ENOENT\n"),
              std::string::npos)
        << out;
    // A link that goes down with the module still in takes it away too.
    EXPECT_EQ(2, [&] {
        int n = 0;
        for (size_t at = out.find("(DLL)Card not present on Slot(0)"); at != std::string::npos;
             at = out.find("(DLL)Card not present on Slot(0)", at + 1))
            n++;
        return n;
    }()) << out;
    EXPECT_EQ(out.find("insmod"), std::string::npos);
}

}  // namespace

namespace {

// The route processor's LED-on command makes the card standby (bit 1) or
// active (bit 0): a PCIe error while a program runs is then silenced, and
// after the card is made active again the next one resets it.
TEST(MchkCardsim, StandbySilencesAPcieErrorAndActiveResetsAgain) {
    std::string body = program("standby", "hw pcie2 error 0x00400000\n");
    auto [out, status] = cardsim_run_script("open /dev/cpld rdwr\nioctl 3 0x20007AB8 value 2\nrun kurbd " + body +
                                            "\nioctl 3 0x20007AB8 value 1\nrun kurbd " + body + "\n");
    std::remove(body.c_str());
    EXPECT_EQ(3, status) << "the second error stops the machine" << out;
    // The standby card runs on to the second LED-on (its rc=0 is the
    // script's second), and only the error after it resets the card.
    size_t second_led = out.find("\nrc=0\n", out.find("\nrc=0\n") + 1);
    size_t reset = out.find("<4>Resetting the board");
    ASSERT_NE(second_led, std::string::npos) << "the standby card ran on" << out;
    ASSERT_NE(reset, std::string::npos) << out;
    EXPECT_LT(second_led, reset) << "no reset while standby" << out;
    EXPECT_EQ(out.find("<4>Resetting the board", reset + 1), std::string::npos) << out;
    EXPECT_NE(out.find("machine stopped: reset: RSTCR: hard reset requested"), std::string::npos) << out;
}

}  // namespace
