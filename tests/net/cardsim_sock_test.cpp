// cardsim's socket, netlink and system-call commands end to end.
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include "cardsim_run.h"

namespace {

// The lines of `out` from the first that starts with `from`.
std::string from(const std::string& out, const std::string& start) {
    // The leading newline ties the match to the start of a line, so the very first line of the
    // output is not found. The + 1 drops that newline again. Without a match the result is empty,
    // which fails the checks built on it.
    size_t at = out.find("\n" + start);
    return at == std::string::npos ? "" : out.substr(at + 1);
}

TEST(CardsimSock, SocketsNetlinkAndSystemCalls) {
    // Descriptors are fixed by order: the first socket is 3, the second 4. Option 38 is set on
    // socket 4 before the frame is injected, so that the received packet carries a time stamp.
    std::string out = run_cardsim(
        "net add eth0 0 02:00:00:00:00:01\n"
        "net addr eth0 10.0.0.1/24\n"
        "socket inet dgram\n"
        "setsockopt 3 socket 35 4\n"
        "getsockopt 3 socket 35\n"
        "getsockopt 3 socket 36\n"
        "setsockopt 3 socket 37 1\n"
        "getsockopt 3 socket 42 2\n"
        "setsockopt 3 socket 39 7 3\n"
        "setsockopt 3 ip 64 1\n"
        "socket inet dgram\n"
        "bind 4 0.0.0.0:5000\n"
        "setsockopt 4 socket 38 1\n"
        "net inject eth0 02000000000102000000000208004500002000000000401166cb0a0000020a00000110921388000c000061626364\n"
        "recvmsg 4\n"
        "netlink link set eth0 vrf 4 alias uplink mtu 1400\n"
        "netlink link show eth0\n"
        "netlink link set eth0 netns 1\n"
        "netlink link set eth0 vrf 0\n"
        "syscall 325\n"
        "syscall 327\n"
        "as user\n"
        "setsockopt 4 socket 36 2\n"
        "netlink link set eth0 vrf 4\n"
        "syscall 324 0 3\n");
    std::string want =
        "fd=3\n"
        "rc=0\n"
        "rc=0\nvalue=00000004 len=4\n"
        "rc=-92 ENOPROTOOPT\n"
        "rc=-92 ENOPROTOOPT\n"
        "rc=0\nvalue=0000 len=2\n"
        "rc=-22 EINVAL\n"
        "rc=-22 EINVAL\n"   // the packet filter's table replace, one byte long
        "fd=4\n"
        "rc=0\n"
        "rc=0\n"
        "injected 1 frame into eth0\n"
        "rc=4\ndata 61626364\nflags=0x0\n";
    // The replies are compared as one block, so an extra, missing or reordered line fails too.
    EXPECT_EQ(from(out, "fd=3").substr(0, want.size()), want) << out;
    // The time stamp travels as control message 38.
    EXPECT_NE(out.find("cmsg level=1 type=38 "), std::string::npos);
    std::string link = from(out, "error=0\nlink index=");
    EXPECT_NE(link.find("attr 4 mtu 1400\n"), std::string::npos) << out;
    EXPECT_NE(link.find("attr 21 ifalias \"uplink\"\n"), std::string::npos);
    EXPECT_EQ(link.find("attr 20 "), std::string::npos);
    std::string tail = from(out, "attr 7 stats");
    // These answer, in order, the move to netns 1, the return to vrf 0, and system calls 325 and
    // 327. Netlink replies print "error=", the other commands "rc=".
    EXPECT_NE(tail.find("error=-17 EEXIST\nerror=0\nrc=-38 ENOSYS\nrc=-38 ENOSYS\n"), std::string::npos) << out;
    // After "as user" the socket option, the link change and system call 324 are each refused with
    // EPERM.
    EXPECT_NE(tail.find("rc=-1 EPERM\nerror=-1 EPERM\nrc=-1 EPERM\n"), std::string::npos) << out;
}

// Device requests on a socket through cardsim's ioctl, and option values
// given as text or raw bytes.
TEST(CardsimSock, SocketIoctlsAndOptionRecords) {
    const std::string ifreq_lo4 = "6c6f3400" + std::string(56, '0');
    const std::string ifreq_eth0_5 = "65746830" + std::string(24, '0') + "00000005" + std::string(24, '0');
    std::string out = run_cardsim(
        "net add eth0 0 02:00:00:00:00:01\n"
        "socket inet dgram\n"
        "setsockopt 3 socket 35 4\n"
        "setsockopt 3 socket 25 \"eth0\"\n"
        "setsockopt 3 socket 25 \"nosuch\"\n"
        "setsockopt 3 socket 25 \"\"\n"
        "setsockopt 3 socket 13 hex:0000000100000005\n"
        "getsockopt 3 socket 13 8\n"
        "getsockopt 3 socket 21 16\n"
        "setsockopt 3 socket 18 hex:00000002\n"
        "setsockopt 3 socket 18 hex:0000000200000001\n"
        "getsockopt 3 socket 18 8\n"
        "ioctl 3 0x893c inout " + ifreq_lo4 + "\n"
        "ioctl 3 0x893c ptr 0\n"
        "ioctl 3 0x893a inout " + ifreq_eth0_5 + "\n"
        "net ioctl eth0 SIOCGIFVRFID\n"
        "as user\n"
        "ioctl 3 0x893a inout " + ifreq_eth0_5 + "\n"
        "setsockopt 3 socket 25 \"eth0\"\n");
    std::string want =
        "fd=3\n"
        "rc=0\n"                                   // into VRF 4
        "rc=0\n"                                   // bound to eth0 of init_net
        "rc=-19 ENODEV\n"
        "rc=0\n"                                   // unbound
        "rc=0\n"
        "rc=0\nvalue=0000000100000005 len=8\n"     // lingering 5 s
        "rc=0\nvalue=00000000ffffffffffffffff len=12\n"
        "rc=-22 EINVAL\n"                          // half a timeval
        "rc=0\n"
        "rc=0\nvalue=0000000200000fa0 len=8\n"     // 1 us rounds up to a 4 ms jiffy
        "rc=0\n6c6f3400" + std::string(24, '0') + "00000004" + std::string(24, '0') + "\n"
        "rc=-14 EFAULT\n"
        "rc=0\n" + ifreq_eth0_5 + "\n"
        "rc=0\nvalue=0\n"
        "rc=-1 EPERM\n" + ifreq_eth0_5 + "\n"
        "rc=-1 EPERM\n";
    EXPECT_EQ(from(out, "fd=3"), want) << out;
}

}  // namespace
