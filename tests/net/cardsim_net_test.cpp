// The network commands of cardsim, end to end, with the test diverter module.
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <string>
#include <gtest/gtest.h>

namespace {

// What a command prints.
std::string run_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string run_cardsim(const std::string& script) {
    std::string path = "/tmp/netcore_script_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path) << script;
    std::string out = run_output(std::string(CARDSIM_PATH) + " --script " + path + " 2>&1");
    std::remove(path.c_str());
    return out;
}

std::string tshark_lines(const std::string& cap, const std::string& fields) {
    return run_output("tshark -n -r " + cap + " -T fields " + fields + " 2>/dev/null");
}

TEST(CardsimNet, DiverterModuleSeesPuntAndUdpOffers) {
    std::string pcap = std::string(CARD_SOURCE_DIR) + "/tests/net/pcap/";
    std::string cap = "/tmp/netcore_cap_" + std::to_string(::getpid()) + ".pcap";
    std::string out = run_cardsim(
        "net add eth0 0 02:00:00:00:00:01\n"
        "net addr eth0 10.0.0.1/24\n"
        "net neigh eth0 10.0.0.2 02:00:00:00:00:02\n"
        "net ioctl eth0 SIOCSIFPUNT 1\n"
        "net ioctl lo16 SIOCGIFVRFID\n"
        "insmod fx_diverter take=1\n"
        "net inject eth0 " + pcap + "udp_noroute.pcap\n"
        "net inject eth0 " + pcap + "udp_local.pcap\n"
        "cat /proc/fx_diverter\n"
        "rmmod fx_diverter\n"
        "net inject eth0 " + pcap + "icmp_echo.pcap\n"
        "net capture eth0 " + cap + "\n"
        "cat /proc/net/vrfid\n"
        "net ioctl nosuch SIOCGIFVRFID\n");
    EXPECT_NE(out.find("rc=0\nvalue=16\n"), std::string::npos) << out;
    EXPECT_NE(out.find("code=255 off=0 vrfid=0 len=46 dev=eth0\ncode=17 off=20 vrfid=0 len=26 dev=eth0\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("1 frame sent by eth0 written to " + cap), std::string::npos) << out;
    EXPECT_NE(out.find("\n0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=-19 ENODEV"), std::string::npos) << out;
    EXPECT_EQ(tshark_lines(cap, "-e icmp.type -e icmp.checksum.status"), "0\t1\n");
    std::remove(cap.c_str());
}

}  // namespace

namespace {

// IPv6 frames injected by hand, the punt and the ICMPv6 offer seen by the
// test diverter; tovu's transmit captured through the tap after an inject.
TEST(CardsimNet, Ipv6FramesAndTovuCapture) {
    std::string pcap = std::string(CARD_SOURCE_DIR) + "/tests/net/pcap/";
    std::string cap = "/tmp/netcore6_cap_" + std::to_string(::getpid()) + ".pcap";
    std::string tcap = "/tmp/netcore6_tovu_" + std::to_string(::getpid()) + ".pcap";
    std::string out = run_cardsim(
        "net add eth0 0 02:00:00:00:00:01\n"
        "net addr eth0 2001:db8:1::1/64\n"
        "net neigh eth0 2001:db8:1::2 02:00:00:00:00:02\n"
        "net ioctl eth0 SIOCSIFPUNT 1\n"
        "insmod fx_diverter\n"
        "net inject eth0 " + pcap + "udp6_noroute.pcap\n"
        "net inject eth0 " + pcap + "icmp6_echo.pcap\n"
        "cat /proc/fx_diverter\n"
        "net capture eth0 " + cap + "\n"
        "net addr tovu 10.8.0.1/24\n"
        "net up tovu\n"
        "net tap tovu\n"
        "net inject tovu " + pcap + "tovu_echo4.pcap\n"
        "net capture tovu " + tcap + "\n"
        "net ioctl tovu SIOCGIFVRFID\n"
        "cat /proc/fx_diverter\n"
        "net addr eth0 2001:db8::/129\n");
    EXPECT_NE(out.find("code=255 off=0 vrfid=0 len=66 dev=eth0\ncode=58 off=48 vrfid=0 len=18 dev=eth0\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("1 frame sent by tovu written to " + tcap), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0\nvalue=8\n"), std::string::npos) << out;
    // The echo request injected into tovu, then its answer leaving tovu.
    EXPECT_NE(out.find("code=1 off=28 vrfid=8 len=18 dev=tovu\ncode=17 off=0 vrfid=8 len=46 dev=tovu\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("usage: net addr"), std::string::npos) << out;
    EXPECT_EQ(tshark_lines(cap, "-e ipv6.dst -e icmpv6.type -e icmpv6.checksum.status"), "2001:db8:1::2\t129\t1\n");
    EXPECT_EQ(tshark_lines(tcap, "-e eth.dst -e ip.src -e icmp.type -e icmp.checksum.status"),
              "00:00:00:00:00:00\t10.8.0.1\t0\t1\n");
    std::remove(cap.c_str());
    std::remove(tcap.c_str());
}

}  // namespace
