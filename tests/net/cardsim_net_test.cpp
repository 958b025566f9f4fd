// The network commands of cardsim, end to end, with the test diverter module.
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include "cardsim_run.h"

namespace {

// The module is unloaded before the ping goes in, so its list is read with the two UDP frames
// only. The static neighbour entry lets the echo reply leave without an ARP request, which would
// be a second frame in the capture.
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
    // The punt (code 255) is offered the whole packet from offset 0. The UDP offer (17) starts
    // behind the 20-byte IPv4 header: 20 + 26 = 46, the same full length.
    EXPECT_NE(out.find("code=255 off=0 vrfid=0 len=46 dev=eth0\ncode=17 off=20 vrfid=0 len=26 dev=eth0\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("1 frame sent by eth0 written to " + cap), std::string::npos) << out;
    // The newlines on both sides demand a line holding nothing but 0, so the zeros in "off=0" or
    // "vrfid=0" cannot match.
    EXPECT_NE(out.find("\n0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=-19 ENODEV"), std::string::npos) << out;
    // ICMP type 0 is the echo reply, and checksum status 1 is how tshark reports a good checksum.
    EXPECT_EQ(tshark_lines(cap, "-e icmp.type -e icmp.checksum.status"), "0\t1\n");
    std::remove(cap.c_str());
}

}  // namespace

namespace {

// Two packets go out before a policy exists and 33 after the policy and its SA are in place, so
// the later counters can tell plain traffic from protected traffic. The gate is read both times
// and has to turn from 0 to 1.
TEST(CardsimNet, FastPathMulticastThroughIpsecInVrf4) {
    std::string out = run_cardsim(
        "asf mcast send 40.0.0.2 224.0.0.5 2\n"
        "asf gate\n"
        "net add eth4 4 02:00:00:00:04:01\n"
        "net addr eth4 50.0.0.1/24\n"
        "asf policy add out 40.0.0.2/32 224.0.0.5/32 50.0.0.2 any\n"
        "asf sa add 0x1001 50.0.0.2 50.0.0.1 esp\n"
        "asf gate\n"
        "asf mcast send 40.0.0.2 224.0.0.5 33\n"
        "asf flows\n"
        "asf esp\n"
        "asf stats\n");
    EXPECT_NE(out.find("sent 2, poll on cpu 2 -> 2\nulMulticastSpdStatus_g=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("policy 1 in vrf 4, held by the fast path\n"), std::string::npos) << out;
    // 33 is one more than a single poll handles: the first poll takes 32 packets and a second one
    // takes the last.
    EXPECT_NE(out.find("ulMulticastSpdStatus_g=1\nsent 33, poll on cpu 2 -> 32, poll on cpu 2 -> 1\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("flow 40.0.0.2 -> 224.0.0.5 proto 17 ipsec-out in 33 pkts out 33 pkts idle-timeout 180\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("flow 224.0.0.5 -> 40.0.0.2 proto 17 in 0 pkts out 0 pkts idle-timeout 180\n"), std::string::npos)
        << out;
    // The sequence number has reached 33, one for each packet sent under the policy.
    EXPECT_NE(out.find("esp spi 0x00001001 seq 33 50.0.0.1 -> 50.0.0.2 inner 40.0.0.2 -> 224.0.0.5 proto 17 len 28 cpu 2\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("cpu 0 in 0 matches 0 out 0 bytes 0\n"), std::string::npos) << out;
    // All 2 + 33 = 35 packets came in on cpu 2, but only the 33 sent under the policy match it.
    // They make 33 * 28 = 924 bytes.
    EXPECT_NE(out.find("cpu 2 (data plane) in 35 matches 33 out 33 bytes 924\n"), std::string::npos) << out;
    // Nothing in use or queued means that each buffer went back to the pool.
    EXPECT_NE(out.find("ospf_napi_pool in use 0 (heap 0), queued 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("error:"), std::string::npos) << out;
}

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
    // The ICMPv6 offer starts at 48, which is 8 bytes beyond the fixed 40-byte IPv6 header, and 48
    // + 18 = 66 is again the full length.
    EXPECT_NE(out.find("code=255 off=0 vrfid=0 len=66 dev=eth0\ncode=58 off=48 vrfid=0 len=18 dev=eth0\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("1 frame sent by tovu written to " + tcap), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0\nvalue=8\n"), std::string::npos) << out;
    // The echo request injected into tovu, then its answer leaving tovu.
    EXPECT_NE(out.find("code=1 off=28 vrfid=8 len=18 dev=tovu\ncode=17 off=0 vrfid=8 len=46 dev=tovu\n"),
              std::string::npos) << out;
    // An IPv6 prefix has at most 128 bits, so the script's last command, with /129, gets the usage
    // text.
    EXPECT_NE(out.find("usage: net addr"), std::string::npos) << out;
    // Type 129 is the ICMPv6 echo reply. It is sent although the diverter is still loaded, here
    // without take=1.
    EXPECT_EQ(tshark_lines(cap, "-e ipv6.dst -e icmpv6.type -e icmpv6.checksum.status"), "2001:db8:1::2\t129\t1\n");
    EXPECT_EQ(tshark_lines(tcap, "-e eth.dst -e ip.src -e icmp.type -e icmp.checksum.status"),
              "00:00:00:00:00:00\t10.8.0.1\t0\t1\n");
    std::remove(cap.c_str());
    std::remove(tcap.c_str());
}

}  // namespace

namespace {

// The card stops with private namespaces in every state: one held by a
// socket moved into it, one by a program still running in it (with a
// device moved there), one whose last holder left (dying, its clean-up
// still queued) and one the script's own process is in; a fragment waits
// for the rest of its datagram.  Each namespace is freed once, and the
// sanitizer build finds nothing left.
TEST(CardsimNet, ShutdownWithNamespacesInEveryState) {
    std::string prog = testing::TempDir() + "netns_prog_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(prog) << "syscall 310 0x40000000\ncat /proc/net/vrfid\n";
    int status = -1;
    std::string out = run_cardsim(
        "net add eth0 0 02:00:00:00:00:01\n"
        "net addr eth0 10.0.0.1/24\n"
        "net inject eth0 02000000000102000000000208004500002400072000401146c00a0000020a0000015a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a\n"
        "socket inet dgram\n"
        "syscall 310 0x40000000\n"
        "setsockopt 3 socket 35 255\n"
        "getsockopt 3 socket 35\n"
        "syscall 310 0x40000000\n"
        "run prog " + prog + "\n"
        "netlink link set eth0 netns 9\n"
        "syscall 310 0x40000000\n"
        "syscall 310 0x40000000\n"
        "cat /proc/net/vrfid\n", &status);
    std::remove(prog.c_str());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rc=0\nvalue=000000ff len=4\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("double free"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

}  // namespace

namespace {

// The tap on tovu keeps what tovu sends, not the datagram it received: a
// UDP datagram to a closed port injected into tovu gives one frame, the
// port unreachable that left through it.
TEST(CardsimNet, TovuTapKeepsOnlySentFrames) {
    std::string cap = "/tmp/netcore_tovu_tap_" + std::to_string(::getpid()) + ".pcap";
    std::string out = run_cardsim(
        "net addr tovu 10.8.0.1/24\n"
        "net up tovu\n"
        "net tap tovu\n"
        "net inject tovu 00000000000000000000000008004500002000010000401166ba0a0800020a08000110920009000c000061626364\n"
        "net capture tovu " + cap + "\n"
        "netlink link show tovu\n");
    EXPECT_NE(out.find("1 frame sent by tovu written to " + cap), std::string::npos) << out;
    EXPECT_NE(out.find("attr 13 txqlen 0\n"), std::string::npos) << out;
    EXPECT_EQ(tshark_lines(cap, "-e ip.src -e ip.dst -e icmp.type -e icmp.code"), "10.8.0.1,10.8.0.2\t10.8.0.2,10.8.0.1\t3\t3\n");   // with the quoted header
    std::remove(cap.c_str());
}

}  // namespace

namespace {

// A frame received on a device mapped into the fast path reaches its
// receive hook when a data-plane CPU (2 or 3) takes it, and goes straight
// to the stack on another CPU; the stack answers both.
TEST(CardsimNet, FastPathReceiveHookOnDataPlaneCpusOnly) {
    const std::string echo =
        "02000000040102000000040208004500001c00010000400116de32000002320000010800f7bc00420001";
    std::string cap = "/tmp/netcore_fp_rx_" + std::to_string(::getpid()) + ".pcap";
    std::string out = run_cardsim(
        "net add eth4 4 02:00:00:00:04:01\n"
        "net addr eth4 50.0.0.1/24\n"
        "net neigh eth4 50.0.0.2 02:00:00:00:04:02\n"
        "asf map 7 eth4\n"
        "net inject eth4 " + echo + " cpu 2\n"
        "net inject eth4 " + echo + " cpu 0\n"
        "asf stats\n"
        "net capture eth4 " + cap + "\n");
    EXPECT_NE(out.find("interface 7 is eth4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cpu 0 in 0 matches 0 out 0 bytes 0\n"
                       "cpu 1 in 0 matches 0 out 0 bytes 0\n"
                       "cpu 2 (data plane) in 1 matches 0 out 0 bytes 0\n"
                       "cpu 3 (data plane) in 0 matches 0 out 0 bytes 0\n"),
              std::string::npos) << out;
    EXPECT_EQ(tshark_lines(cap, "-e ip.src -e ip.dst -e icmp.type"), "50.0.0.1\t50.0.0.2\t0\n50.0.0.1\t50.0.0.2\t0\n");
    std::remove(cap.c_str());
}

}  // namespace
