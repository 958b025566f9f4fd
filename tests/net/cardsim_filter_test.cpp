// cardsim's filter and route commands end to end: a rule table loaded from
// a hand-written hex file, packets through it, its counters, the ACL lines
// in dmesg, refused requests, and the route cache's flush and switch.
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include "cardsim_run.h"

namespace {

TEST(CardsimFilter, RuleTableFromAFileCountsAndLogs) {
    std::string src = std::string(CARD_SOURCE_DIR) + "/tests/net/";
    std::string out = run_cardsim(
        "net add eth0 0 02:00:00:00:00:01\n"
        "net addr eth0 10.0.0.1/24\n"
        "net neigh eth0 10.0.0.2 02:00:00:00:00:02\n"
        "filter show ipv4\n"
        "net inject eth0 " + src + "pcap/udp_local.pcap\n"
        "filter replace ipv4 " + src + "rules/drop_peer_ipv4.hex\n"
        "dmesg -c\n"
        "net inject eth0 " + src + "pcap/udp_local.pcap\n"
        "net inject eth0 " + src + "pcap/udp_local.pcap\n"
        "dmesg\n"
        "filter show ipv4\n"
        // 3 records of 16 bytes: 88 bytes, refused.
        "filter setopt ipv4 add-counters 66696c7465720000000000000000000000000000000000000000000000000000"
        "0000000300000000" + std::string(96, '0') + "\n"
        "route stat\n"
        "route cache off\n"
        "route stat\n"
        "route cache on\n"
        "route flush\n"
        "route stat\n");
    EXPECT_NE(out.find("table filter: valid_hooks=0xe entries=4 size=728 hooks 0/0 0/0 176/176 352/352 0/0"),
              std::string::npos) << out;
    EXPECT_NE(out.find("rc=0\nold rule 0: pcnt=1 bcnt=46\nold rule 1: pcnt=0 bcnt=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<4>ACL DENIED  10.0.0.2 --> 10.0.0.1\n<4>ACL DENIED  10.0.0.2 --> 10.0.0.1\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("rule 0 at 0: pcnt=2 bcnt=92 acl_log=1\n  0a0000020a000001ffffffffffffffff\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("rule 1 at 176: pcnt=0 bcnt=0 acl_log=0"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=-22 EINVAL"), std::string::npos) << out;
    EXPECT_NE(out.find("route cache of VRF 0 off\n"), std::string::npos) << out;
    EXPECT_NE(out.find("caching=off"), std::string::npos) << out;
    EXPECT_NE(out.find("route cache of VRF 0 on\nflushed: "), std::string::npos) << out;
    EXPECT_EQ(out.find("error:"), std::string::npos) << out;
}

size_t count(const std::string& out, const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
    return n;
}

// The section of the output between two markers echoed by the script.
std::string between(const std::string& out, const std::string& a, const std::string& b) {
    size_t s = out.find(a), e = out.find(b);
    return s == std::string::npos || e == std::string::npos ? "" : out.substr(s, e - s);
}

TEST(CardsimFilter, RouteHooksAcrossHitFlushAndAnUncachedNamespace) {
    std::string pcap = std::string(CARD_SOURCE_DIR) + "/tests/net/pcap/udp_local.pcap";
    const std::string in = "iif=8 oif=0 dst=10.0.0.1 src=10.0.0.2 tos=0";
    std::string out = run_cardsim(
        "net add eth0 0 02:00:00:00:00:01\n"
        "net addr eth0 10.0.0.1/24\n"
        "net neigh eth0 10.0.0.2 02:00:00:00:00:02\n"
        "net ioctl eth0 SIOCGIFINDEX\n"
        "insmod fx_routehook\n"
        "net inject eth0 " + pcap + "\n"
        "net inject eth0 " + pcap + "\n"
        "cat /proc/fx_routehook\n"
        "echo x > /proc/fx_routehook\n"
        "route flush\n"
        "cat /proc/fx_routehook\n"
        "echo x > /proc/fx_routehook\n"
        "route cache off\n"
        "net inject eth0 " + pcap + "\n"
        "cat /proc/fx_routehook\n"
        "rmmod fx_routehook\n");
    ASSERT_NE(out.find("rc=0\nvalue=8\n"), std::string::npos) << out;   // eth0's index after the loopbacks and tovu
    std::string hit = between(out, "lookup iif=8", "flushed:");
    // Two lookups asked first; the first misses and its new entry is
    // offered, the second hits it and offers it again.
    EXPECT_EQ(count(hit, "lookup " + in), 2u) << out;
    EXPECT_EQ(count(hit, "add " + in), 2u) << out;
    EXPECT_EQ(count(hit, "del "), 0u) << out;
    std::string flush = between(out, "flushed:", "route cache of VRF 0 off");
    EXPECT_EQ(count(flush, "del " + in), 1u) << out;
    std::string off = out.substr(out.find("route cache of VRF 0 off"));
    EXPECT_EQ(count(off, "lookup "), 0u) << out;
    EXPECT_NE(off.find("add " + in + "\ndel " + in + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("error:"), std::string::npos) << out;
}

}  // namespace
