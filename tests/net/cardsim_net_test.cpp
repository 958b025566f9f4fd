// The network commands of cardsim, end to end, with the test diverter module.
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include "cardsim_run.h"

namespace {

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
    std::string l;
    if (FILE* p = popen(("tshark -n -r " + cap + " -T fields -e icmp.type -e icmp.checksum.status 2>/dev/null").c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) l += buf;
        pclose(p);
    }
    EXPECT_EQ(l, "0\t1\n");
    std::remove(cap.c_str());
}

}  // namespace
