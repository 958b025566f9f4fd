// Sockets in VRFs: the options at SOL_SOCKET by number and privilege, the
// control messages of a received datagram, the task's VRF, the
// system-call table's last entries and setns through /proc/<pid>/ns.
#include <thread>
#include "kern/printk.h"
#include "kern/time.h"
#include "sock_env.h"

namespace {

class Sock : public SockFixture {
protected:
    // An IPv4/UDP frame from the peer to 10.0.0.1:dport (no UDP checksum).
    static Frame udp_frame(u16 dport, size_t payload = 4) {
        Frame f(14 + 20 + 8 + payload, 0);
        std::memcpy(&f[0], CARD_MAC, 6);
        std::memcpy(&f[6], PEER_MAC, 6);
        be16_store(&f[12], ETH_P_IP);
        u8* ip = &f[14];
        ip[0] = 0x45;
        be16_store(ip + 2, u16(20 + 8 + payload));
        ip[8] = 64;
        ip[9] = IPPROTO_UDP;
        __be32 s = inet_addr(10, 0, 0, 2), d = inet_addr(10, 0, 0, 1);
        std::memcpy(ip + 12, &s, 4);
        std::memcpy(ip + 16, &d, 4);
        u32 sum = 0;
        for (int i = 0; i < 20; i += 2) sum += be16_load(ip + i);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        be16_store(ip + 10, u16(~sum));
        be16_store(ip + 20, 4242);
        be16_store(ip + 22, dport);
        be16_store(ip + 24, u16(8 + payload));
        for (size_t i = 0; i < payload; i++) ip[28 + i] = u8('a' + i);
        return f;
    }
    int udp_bound(task_struct* t, u16 port) {
        int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
        u8 sin[16] = {};
        be16_store(sin, AF_INET_K);
        be16_store(sin + 2, port);
        poke(t, 0x40, sin, 16);
        UserScope as(t);
        EXPECT_EQ(sys_bind(fd, mem(t) + 0x40, 16), 0);
        return fd;
    }
    // A device request on socket fd: a 32-byte ifreq at 0x2000 naming dev,
    // value in its index field; *out is that field after the call.
    int sioc(task_struct* t, int fd, unsigned cmd, const char* dev, u32 value, u32* out = nullptr) {
        u8 req[32] = {};
        std::snprintf(reinterpret_cast<char*>(req), 16, "%s", dev);
        be32_store(req + 16, value);
        poke(t, 0x2000, req, sizeof req);
        int rc;
        {
            UserScope as(t);
            rc = int(sys_ioctl(fd, cmd, mem(t) + 0x2000));
        }
        if (out) *out = peek32(t, 0x2010);
        return rc;
    }
    static int vrf_count(int id) {
        net* n = get_net_ns_by_vrfid(id);
        int c = atomic_read(&n->count) - 1;
        put_net(n);
        return c;
    }
};

// Each row: the option, the value set, what set returns as root and as a
// user without capabilities, then what get returns and reads afterwards.
TEST_F(Sock, OptionsByNumberAndPrivilege) {
    struct Row { int opt, val, set_root, set_user, get; u32 got; };
    const Row rows[] = {
        {SO_VRF, 0, 0, 0, 0, 0},                        // its own VRF: nothing moves
        {SO_TASK_VRF, 0, 0, 0, -ENOPROTOOPT, 0},
        {37, 1, -ENOPROTOOPT, -ENOPROTOOPT, -ENOPROTOOPT, 0},
        {38, 1, 0, 0, 0, 1},                            // SO_TIMESTAMPNS
        {39, 0x55, 0, -EPERM, 0, 0x55},                 // SO_MARK needs CAP_NET_ADMIN
        {40, 0x18, 0, 0, 0, 0x18},                      // SO_TIMESTAMPING
        {40, 0x80, -EINVAL, -EINVAL, 0, 0},             // a bit past the mask
        {41, 1, -ENOPROTOOPT, -ENOPROTOOPT, 0, IPPROTO_UDP},   // SO_PROTOCOL
        {42, 1, -ENOPROTOOPT, -ENOPROTOOPT, 0, AF_INET_K},     // SO_DOMAIN
        {43, 1, 0, 0, 0, 1},                            // SO_RXQ_OVFL
        {44, 1, -ENOPROTOOPT, -ENOPROTOOPT, -ENOPROTOOPT, 0},
        {200, 1, -ENOPROTOOPT, -ENOPROTOOPT, -ENOPROTOOPT, 0},
        {SO_TIMESTAMP_K, 1, 0, 0, 0, 1},                // 29 keeps its number
        {SO_TYPE_K, 1, -ENOPROTOOPT, -ENOPROTOOPT, 0, SOCK_DGRAM_K},
        {SO_PRIORITY_K, 7, 0, -EPERM, 0, 7},
    };
    for (bool root : {true, false}) {
        task_struct* t = proc(root);
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << "option " << r.opt << (root ? " root" : " user"));
            // A fresh socket per row keeps one option's value from showing up in the next row's
            // get.
            int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
            ASSERT_GE(fd, 3);
            EXPECT_EQ(setopt(t, fd, SOL_SOCKET_K, r.opt, r.val), root ? r.set_root : r.set_user);
            u32 v;
            int len;
            EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, r.opt, &v, 4, &len), r.get);
            bool set_ok = (root ? r.set_root : r.set_user) == 0;
            if (r.get == 0) {
                EXPECT_EQ(len, 4);
                // After a refused set the get must read 0, except for the three options that
                // report what the socket is. SO_MARK set by a user fails with -EPERM and reads 0,
                // not 0x55; option 41 refuses the set too, yet still reads IPPROTO_UDP.
                EXPECT_EQ(v, set_ok || r.opt == 41 || r.opt == 42 || r.opt == SO_TYPE_K ? r.got : 0u);
            }
            UserScope as(t);
            sys_close(fd);
        }
    }
}

TEST_F(Sock, OptionLengthsAndLevels) {
    task_struct* t = proc();
    int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
    // A value shorter than an int is refused before the option is looked at.
    for (int opt : {SO_VRF, 37, 39, 43})
        for (int optlen : {0, 1, 3}) EXPECT_EQ(setopt(t, fd, SOL_SOCKET_K, opt, 1, optlen), -EINVAL) << opt;
    EXPECT_EQ(setopt(t, fd, SOL_SOCKET_K, 39, 0x11223344), 0);
    // A short get buffer receives the int's first bytes (big-endian) and its length.
    u32 v;
    int len;
    EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, 39, &v, 2, &len), 0);
    EXPECT_EQ(len, 2);
    // getopt fills the buffer with 0xAA first, so the two bytes copied give 0x1122 and the
    // untouched half still reads 0xAAAA.
    EXPECT_EQ(v, 0x1122AAAAu);
    // The length goes in as 0xFFFFFFFF and must be refused, not taken for a very large buffer.
    EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, 39, &v, -1), -EINVAL);
    // A get of 8 bytes still writes only the int.
    EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, 42, &v, 8, &len), 0);
    EXPECT_EQ(len, 4);
    // IP level: the packet filter's requests (64: a table replace and a
    // table's info, neither 4 bytes long); a number no one serves.
    EXPECT_EQ(setopt(t, fd, SOL_IP_K, 64, 1), -EINVAL);
    EXPECT_EQ(getopt(t, fd, SOL_IP_K, 64, &v), -EINVAL);
    EXPECT_EQ(setopt(t, fd, SOL_IP_K, 200, 1), -ENOPROTOOPT);
    EXPECT_EQ(setopt(t, fd, SOL_UDP_K, 1, 1), -ENOPROTOOPT);
    // Not a socket, not a descriptor.
    EXPECT_EQ(setopt(t, 99, SOL_SOCKET_K, 39, 1), -EBADF);
    UserScope as(t);
    sys_close(fd);
}

// The send and receive buffers: an unprivileged size is capped at the
// maximum (131071) as an unsigned number, every size is doubled modulo
// 2^32 and raised to the floor (2048 to send, 256 to receive) as a signed
// one; the FORCE variants skip the cap and need CAP_NET_ADMIN.
TEST_F(Sock, BufferSizesAtTheExtremes) {
    struct Row { int opt; u32 val; bool root; int rc; int read_opt; u32 got; };
    const Row rows[] = {
        {SO_SNDBUF_K, 0x80000000, false, 0, SO_SNDBUF_K, 262142},
        {SO_SNDBUF_K, 0xFFFFFFFF, false, 0, SO_SNDBUF_K, 262142},
        {SO_SNDBUF_K, 0x7FFFFFFF, false, 0, SO_SNDBUF_K, 262142},
        {SO_SNDBUF_K, 0, false, 0, SO_SNDBUF_K, 2048},
        {SO_SNDBUF_K, 1024, false, 0, SO_SNDBUF_K, 2048},
        {SO_SNDBUF_K, 1025, false, 0, SO_SNDBUF_K, 2050},
        {SO_RCVBUF_K, 0x80000000, false, 0, SO_RCVBUF_K, 262142},
        {SO_RCVBUF_K, 0xC0000000, true, 0, SO_RCVBUF_K, 262142},
        {SO_RCVBUF_K, 128, false, 0, SO_RCVBUF_K, 256},
        {SO_RCVBUF_K, 129, false, 0, SO_RCVBUF_K, 258},
        {SO_SNDBUFFORCE_K, 0x40000000, true, 0, SO_SNDBUF_K, 2048},        // doubles to 2^31
        {SO_SNDBUFFORCE_K, 0x7FFFFFFF, true, 0, SO_SNDBUF_K, 2048},
        {SO_SNDBUFFORCE_K, 0x80000000, true, 0, SO_SNDBUF_K, 2048},        // doubles to 0
        {SO_SNDBUFFORCE_K, 0x3FFFFFFF, true, 0, SO_SNDBUF_K, 0x7FFFFFFE},
        {SO_SNDBUFFORCE_K, 0xA0000000, true, 0, SO_SNDBUF_K, 0x40000000},  // wraps past 2^32
        {SO_SNDBUFFORCE_K, 0x40000000, false, -EPERM, SO_SNDBUF_K, 112640},
        {SO_RCVBUFFORCE_K, 0x40000000, true, 0, SO_RCVBUF_K, 256},
        {SO_RCVBUFFORCE_K, 0xFFFFFFFF, true, 0, SO_RCVBUF_K, 256},
        {SO_RCVBUFFORCE_K, 0x20000000, true, 0, SO_RCVBUF_K, 0x40000000},
        {SO_RCVBUFFORCE_K, 0x40000000, false, -EPERM, SO_RCVBUF_K, 112640},
    };
    task_struct* root = proc(true);
    task_struct* user = proc(false);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "option " << r.opt << " value 0x" << std::hex << r.val
                                        << (r.root ? " root" : " user"));
        task_struct* t = r.root ? root : user;
        int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(setopt(t, fd, SOL_SOCKET_K, r.opt, int(r.val)), r.rc);
        u32 v;
        EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, r.read_opt, &v), 0);
        EXPECT_EQ(v, r.got);
        EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, r.opt == SO_SNDBUFFORCE_K || r.opt == SO_RCVBUFFORCE_K ? r.opt : 37, &v),
                  -ENOPROTOOPT);
        UserScope as(t);
        sys_close(fd);
    }
}

// Linger, credentials, time-outs and low-water marks: the records as the
// card's 32-bit user space holds them (struct linger and struct timeval
// are two big-endian words, struct ucred three), with HZ 250.
TEST_F(Sock, StandardOptionsAsTheKernelKeepsThem) {
    struct Row {
        int opt;
        Frame set;      // empty: not set
        int set_rc;
        int get_rc;
        Frame got;      // the bytes get writes into a 16-byte buffer
    };
    const Frame none;
    auto words = [](std::initializer_list<u32> w) {
        Frame f;
        for (u32 x : w) for (int i = 3; i >= 0; i--) f.push_back(u8(x >> (8 * i)));
        return f;
    };
    const Row rows[] = {
        // Defaults.
        {SO_LINGER_K, none, 0, 0, words({0, 0})},
        {SO_RCVTIMEO_K, none, 0, 0, words({0, 0})},           // no limit reads as zero
        {SO_SNDTIMEO_K, none, 0, 0, words({0, 0})},
        {SO_RCVLOWAT_K, none, 0, 0, words({1})},
        {SO_SNDLOWAT_K, none, 0, 0, words({1})},
        {SO_PASSCRED_K, none, 0, 0, words({0})},
        {SO_PEERCRED_K, none, 0, 0, words({0, 0xFFFFFFFF, 0xFFFFFFFF})},
        {SO_BINDTODEVICE_K, none, 0, -ENOPROTOOPT, none},     // not readable in this kernel
        // Linger: seconds in jiffies; past LONG_MAX / HZ no limit.
        {SO_LINGER_K, words({1, 5}), 0, 0, words({1, 5})},
        {SO_LINGER_K, words({0, 5}), 0, 0, words({0, 0})},    // off: the time is not touched
        {SO_LINGER_K, words({7, 8589933}), 0, 0, words({1, 8589933})},
        {SO_LINGER_K, words({1, 8589934}), 0, 0, words({1, 8589934})},
        {SO_LINGER_K, words({1, 0xFFFFFFFF}), 0, 0, words({1, 8589934})},
        {SO_LINGER_K, words({1}), -EINVAL, 0, words({0, 0})},  // shorter than struct linger
        // Time-outs: rounded up to whole jiffies of 4 ms.
        {SO_RCVTIMEO_K, words({2, 500000}), 0, 0, words({2, 500000})},
        {SO_RCVTIMEO_K, words({0, 1}), 0, 0, words({0, 4000})},
        {SO_SNDTIMEO_K, words({0, 4001}), 0, 0, words({0, 8000})},
        {SO_SNDTIMEO_K, words({3, 0}), 0, 0, words({3, 0})},
        {SO_RCVTIMEO_K, words({0, 0}), 0, 0, words({0, 0})},
        {SO_RCVTIMEO_K, words({0x7FFFFFFF, 0}), 0, 0, words({0, 0})},   // beyond jiffies: no limit
        {SO_RCVTIMEO_K, words({8589932, 0}), 0, 0, words({8589932, 0})},
        {SO_RCVTIMEO_K, words({0xFFFFFFFF, 0}), 0, 0, words({0, 0})},   // negative: no wait at all
        {SO_RCVTIMEO_K, words({1, 1000000}), -EDOM, 0, words({0, 0})},
        {SO_SNDTIMEO_K, words({1, 0xFFFFFFFF}), -EDOM, 0, words({0, 0})},
        {SO_SNDTIMEO_K, words({1}), -EINVAL, 0, words({0, 0})},
        // Low-water marks: the receive mark at least 1, the send mark fixed.
        {SO_RCVLOWAT_K, words({100}), 0, 0, words({100})},
        {SO_RCVLOWAT_K, words({0}), 0, 0, words({1})},
        {SO_RCVLOWAT_K, words({0x80000000}), 0, 0, words({0x7FFFFFFF})},
        {SO_SNDLOWAT_K, words({100}), -ENOPROTOOPT, 0, words({1})},
        {SO_PASSCRED_K, words({5}), 0, 0, words({1})},
        {SO_PEERCRED_K, words({1, 2, 3}), -ENOPROTOOPT, 0, words({0, 0xFFFFFFFF, 0xFFFFFFFF})},
    };
    task_struct* t = proc(false);   // none of these needs a capability
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "option " << r.opt << " set " << r.set.size() << " bytes");
        int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
        ASSERT_GE(fd, 3);
        if (!r.set.empty()) {
            poke(t, 0x40, r.set.data(), r.set.size());
            UserScope as(t);
            EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET_K, r.opt, mem(t) + 0x40, int(r.set.size())), r.set_rc);
        }
        poke(t, 0x40, Frame(16, 0xAA).data(), 16);
        poke32(t, 8, 16);
        int rc;
        {
            UserScope as(t);
            rc = sys_getsockopt(fd, SOL_SOCKET_K, r.opt, mem(t) + 0x40, mem(t) + 8);
        }
        EXPECT_EQ(rc, r.get_rc);
        if (rc == 0) {
            EXPECT_EQ(peek32(t, 8), r.got.size());
            Frame want = r.got;
            want.resize(16, 0xAA);
            EXPECT_EQ(peek(t, 0x40, 16), want);
        }
        UserScope as(t);
        sys_close(fd);
    }
    // A short buffer takes the record's first bytes.
    int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
    u32 v;
    int len;
    EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, SO_PEERCRED_K, &v, 6, &len), 0);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(peek(t, 4, 2), (Frame{0xFF, 0xFF}));
    // The records are read from user memory whole.
    {
        UserScope as(t);
        EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET_K, SO_LINGER_K, 0xC0001000, 8), -EFAULT);
        EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET_K, SO_RCVTIMEO_K, mem(t) + 65536 - 4, 8), -EFAULT);
        sys_close(fd);
    }
    // A negative time-out is logged (and rate limited).
    EXPECT_NE(log_text().find("<6>sock_set_timeout: `nobody' (pid " + std::to_string(t->pid) +
                              ") tries to set negative timeout\n"),
              std::string::npos)
        << log_text();
}

// SO_BINDTODEVICE resolves the name from the socket's namespace through
// the group-wide lookup; a socket of a later namespace sees only its own
// devices.  A bound socket takes datagrams only from its device.
TEST_F(Sock, BindToDeviceByNameFromTheSocketsVrf) {
    task_struct* t = proc();
    auto bind_dev = [&](int fd, const std::string& name, int len = -1) {
        poke(t, 0x40, name.c_str(), name.size() + 1);
        UserScope as(t);
        return sys_setsockopt(fd, SOL_SOCKET_K, SO_BINDTODEVICE_K, mem(t) + 0x40, len < 0 ? int(name.size() + 1) : len);
    };
    net* v8 = get_net_ns_by_vrfid(8);
    const int lo8 = v8->loopback_dev->ifindex;
    put_net(v8);
    int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
    ASSERT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_VRF, 4), 0);
    auto bound = [&](int f) {
        UserScope as(t);
        SockRef ref(f);
        return ref.get() ? ref.get()->sk->sk_bound_dev_if : -1;
    };
    EXPECT_EQ(bind_dev(fd, "eth0"), 0);   // eth0 lives in init_net
    EXPECT_EQ(bound(fd), eth0->ifindex);
    EXPECT_EQ(bind_dev(fd, "lo8"), 0);
    EXPECT_EQ(bound(fd), lo8);
    EXPECT_EQ(bind_dev(fd, "nosuch"), -ENODEV);
    EXPECT_EQ(bound(fd), lo8);   // unchanged
    EXPECT_EQ(bind_dev(fd, ""), 0);       // the empty name unbinds
    EXPECT_EQ(bound(fd), 0);
    EXPECT_EQ(bind_dev(fd, "eth1"), 0);
    EXPECT_EQ(bind_dev(fd, "eth1", 0), 0);   // so does no name at all
    EXPECT_EQ(bound(fd), 0);
    EXPECT_EQ(bind_dev(fd, "eth0xxxxxxxxxxxxxxxx", 20), -ENODEV);   // read as its first 15 bytes
    EXPECT_EQ(bind_dev(fd, "eth1", 3), -ENODEV);                    // "eth"
    {
        UserScope as(t);
        EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET_K, SO_BINDTODEVICE_K, 0xC0001000, 5), -EFAULT);
    }
    // Binding, even unbinding, needs CAP_NET_RAW.
    task_struct* u = proc(false);
    int ufd = sock(u, AF_INET_K, SOCK_DGRAM_K);
    poke(u, 0x40, "eth0", 5);
    {
        UserScope as(u);
        EXPECT_EQ(sys_setsockopt(ufd, SOL_SOCKET_K, SO_BINDTODEVICE_K, mem(u) + 0x40, 5), -EPERM);
        EXPECT_EQ(sys_setsockopt(ufd, SOL_SOCKET_K, SO_BINDTODEVICE_K, mem(u) + 0x40, 0), -EPERM);
        sys_close(ufd);
    }
    // A socket of a namespace made later does not see the group's devices.
    task_struct* p = proc();
    ASSERT_EQ(call(p, NR_PPC_unshare, {CLONE_NEWNET}), 0);
    int pfd = sock(p, AF_INET_K, SOCK_DGRAM_K);
    poke(p, 0x40, "eth0", 5);
    poke(p, 0x48, "lo", 3);
    {
        UserScope as(p);
        EXPECT_EQ(sys_setsockopt(pfd, SOL_SOCKET_K, SO_BINDTODEVICE_K, mem(p) + 0x40, 5), -ENODEV);
        EXPECT_EQ(sys_setsockopt(pfd, SOL_SOCKET_K, SO_BINDTODEVICE_K, mem(p) + 0x48, 3), 0);
        sys_close(pfd);
    }
    task_set_net(p, &init_net);
    work_drain();
    UserScope as(t);
    sys_close(fd);
}

TEST_F(Sock, BoundSocketsTakeOnlyTheirDevicesDatagrams) {
    task_struct* t = proc();
    auto bound_udp = [&](const char* dev, u16 port) {
        int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
        poke(t, 0x40, dev, std::strlen(dev) + 1);
        u8 sin[16] = {};
        be16_store(sin, AF_INET_K);
        be16_store(sin + 2, port);
        poke(t, 0x60, sin, 16);
        UserScope as(t);
        EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET_K, SO_BINDTODEVICE_K, mem(t) + 0x40, int(std::strlen(dev) + 1)), 0);
        EXPECT_EQ(sys_bind(fd, mem(t) + 0x60, 16), 0) << dev;   // one port, two devices
        return fd;
    };
    int on1 = bound_udp("eth1", 5003);
    int on0 = bound_udp("eth0", 5003);
    u64 noports = init_net.mib.udp.get(UDP_MIB_NOPORTS);
    simnet_rx(eth0, udp_frame(5003));
    EXPECT_EQ(recv(t, on1).ret, -EAGAIN);
    EXPECT_EQ(recv(t, on0).ret, 4);
    // Without the socket bound to eth0, the one on eth1 does not take it.
    {
        UserScope as(t);
        sys_close(on0);
    }
    simnet_rx(eth0, udp_frame(5003));
    EXPECT_EQ(recv(t, on1).ret, -EAGAIN);
    EXPECT_EQ(init_net.mib.udp.get(UDP_MIB_NOPORTS), noports + 1);
    // A socket on the port bound to no device clashes with a bound one.
    int any = sock(t, AF_INET_K, SOCK_DGRAM_K);
    u8 sin[16] = {};
    be16_store(sin, AF_INET_K);
    be16_store(sin + 2, 5003);
    poke(t, 0x60, sin, 16);
    UserScope as(t);
    EXPECT_EQ(sys_bind(any, mem(t) + 0x60, 16), -EADDRINUSE);
    sys_close(any);
    sys_close(on1);
}

// bind takes only an address its socket's namespace has (or any, a
// broadcast or a multicast address).
TEST_F(Sock, BindNeedsAnAddressOfTheSocketsNamespace) {
    task_struct* t = proc();
    struct Row { __be32 addr; int vrf; int rc; };
    const Row rows[] = {
        {inet_addr(10, 0, 0, 1), 0, 0},
        {inet_addr(20, 0, 0, 1), 0, 0},
        {inet_addr(0, 0, 0, 0), 0, 0},
        {inet_addr(10, 0, 0, 255), 0, 0},       // the subnet's broadcast
        {inet_addr(255, 255, 255, 255), 0, 0},
        {inet_addr(224, 0, 0, 5), 0, 0},
        {inet_addr(10, 0, 0, 2), 0, -EADDRNOTAVAIL},   // the peer's
        {inet_addr(10, 0, 0, 7), 0, -EADDRNOTAVAIL},
        {inet_addr(10, 0, 0, 1), 4, -EADDRNOTAVAIL},   // eth0's address is not VRF 4's
        {inet_addr(0, 0, 0, 0), 4, 0},
    };
    u16 port = 6000;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << ntohl(r.addr) << " vrf " << std::dec << r.vrf);
        int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
        if (r.vrf) {
            ASSERT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_VRF, r.vrf), 0);
        }
        u8 sin[16] = {};
        be16_store(sin, AF_INET_K);
        be16_store(sin + 2, port++);
        std::memcpy(sin + 4, &r.addr, 4);
        poke(t, 0x60, sin, 16);
        UserScope as(t);
        EXPECT_EQ(sys_bind(fd, mem(t) + 0x60, 16), r.rc);
        sys_close(fd);
    }
}

// The device requests on a socket reach the device layer in the socket's
// namespace, whatever namespace the calling task is in.
TEST_F(Sock, DeviceIoctlsThroughASocket) {
    static int drv_cmd;
    static std::vector<int> vids;
    static net_device_ops ops;
    drv_cmd = 0;
    vids.clear();
    ops = *eth0->netdev_ops;
    ops.ndo_do_ioctl = [](net_device*, ifreq_k* ifr, int cmd) {
        drv_cmd = cmd;
        ifr->set_ifindex(0x5151);
        return 0;
    };
    ops.ndo_vlan_rx_add_vid = [](net_device*, unsigned short vid) { vids.push_back(vid); };
    ops.ndo_vlan_rx_kill_vid = [](net_device*, unsigned short vid) { vids.push_back(-int(vid)); };
    const net_device_ops* orig = eth0->netdev_ops;
    eth0->netdev_ops = &ops;

    task_struct* t = proc();
    task_struct* u = proc(false);
    struct Row { unsigned cmd; const char* dev; u32 value; bool root; int rc; u32 reply; };
    const Row rows[] = {
        {0x8928, "eth0", 9, true, 0, 0x5151},          // SIOCDEVDRVIOCTL: the driver's own
        {0x8939, "eth0", 7, true, 0, 7},               // SIOCSIFOPQINDEX
        {0x893d, "eth0", 0, true, 0, 7},               // SIOCGIFOPQINDEX
        {0x893a, "eth0", 0xA, true, 0, 0xA},           // SIOCSIFEXTA
        {0x893b, "eth0", 0xB, true, 0, 0xB},           // SIOCSIFEXTB
        {0x893f, "eth0", 1, true, 0, 1},               // SIOCSIFPUNT
        {0x893c, "lo4", 0, true, 0, 4},                // SIOCGIFVRFID
        {0x893c, "lo16", 0, true, 0, 16},
        {0x89c4, "eth0", 0x12345, true, 0, 0x12345},   // SIOCADDVLANVID: the low 16 bits
        {0x89c5, "eth0", 0x10007, true, 0, 0x10007},   // SIOCDELVLANVID
        {0x89c4, "eth1", 5, true, -EOPNOTSUPP, 5},     // eth1's driver has no VLAN filter
        {0x8928, "eth1", 5, true, -EOPNOTSUPP, 5},
        {0x893c, "nosuch", 0, true, -ENODEV, 0},
        {0x893f, "eth0", 0, false, -EPERM, 0},
        {0x893c, "lo4", 0, false, -EPERM, 0},
        {0x1234, "eth0", 3, true, -EINVAL, 3},         // not a device request
    };
    for (bool netlink : {false, true}) {   // any socket will do
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << std::hex << r.cmd << " " << r.dev << (netlink ? " netlink" : ""));
            task_struct* who = r.root ? t : u;
            int fd = netlink ? sock(who, AF_NETLINK_K, SOCK_RAW_K) : sock(who, AF_INET_K, SOCK_DGRAM_K);
            ASSERT_GE(fd, 3);
            u32 v;
            EXPECT_EQ(sioc(who, fd, r.cmd, r.dev, r.value, &v), r.rc);
            EXPECT_EQ(v, r.reply);
            UserScope as(who);
            sys_close(fd);
        }
    }
    EXPECT_EQ(drv_cmd, 0x8928);
    EXPECT_EQ(eth0->opqindex, 7u);
    EXPECT_EQ(eth0->ext_word_a, 0xAu);
    EXPECT_EQ(eth0->ext_word_b, 0xBu);
    EXPECT_EQ(eth0->punt_enable, 1u);
    EXPECT_EQ(vids, (std::vector<int>{0x2345, -7, 0x2345, -7}));

    int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
    // SIOCGIFEXTSTATS writes the record at the request's data pointer.
    eth0->stats.rx_bytes = 0x500000005ull;
    eth0->stats.tx_window_errors = 0x77;
    poke(t, 0x3000, Frame(144, 0xEE).data(), 144);
    EXPECT_EQ(sioc(t, fd, 0x893e, "eth0", u32(mem(t) + 0x3000)), 0);
    Frame rec = peek(t, 0x3000, 144);
    EXPECT_EQ(be64_load(&rec[16]), 0x500000005ull);
    EXPECT_EQ(be32_load(&rec[96]), 0x77u);
    EXPECT_EQ(be32_load(&rec[100]), 0x11043u);   // UP BROADCAST RUNNING MULTICAST LOWER_UP
    EXPECT_EQ(Frame(rec.begin() + 104, rec.end()), Frame(40, 0));
    // Bad pointers: the record's, and the request's own.
    EXPECT_EQ(sioc(t, fd, 0x893e, "eth0", 0xC0001000), -EFAULT);
    EXPECT_EQ(sioc(t, fd, 0x893e, "eth0", u32(mem(t) + 65536 - 100)), -EFAULT);   // runs off the end
    {
        UserScope as(t);
        for (unsigned cmd : {0x8928u, 0x8939u, 0x893au, 0x893bu, 0x893cu, 0x893du, 0x893eu, 0x893fu, 0x89c4u, 0x89c5u})
            EXPECT_EQ(sys_ioctl(fd, cmd, 0xC0001000), -EFAULT) << std::hex << cmd;
        EXPECT_EQ(sys_ioctl(fd, 0x893c, mem(t) + 65536 - 16), -EFAULT);   // half a request
    }

    // The socket's namespace decides, not the task's: a private namespace
    // sees only its own devices.
    task_struct* p = proc();
    int group_fd = sock(p, AF_INET_K, SOCK_DGRAM_K);
    ASSERT_EQ(call(p, NR_PPC_unshare, {CLONE_NEWNET}), 0);
    int priv_fd = sock(p, AF_INET_K, SOCK_DGRAM_K);
    u32 v;
    EXPECT_EQ(sioc(p, group_fd, 0x893c, "eth0", 0, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(sioc(p, priv_fd, 0x893c, "eth0", 0), -ENODEV);
    EXPECT_EQ(sioc(p, priv_fd, 0x893c, "lo", 0, &v), 0);
    EXPECT_EQ(v, 255u);
    task_set_net(p, &init_net);
    EXPECT_EQ(sioc(p, priv_fd, 0x893c, "eth0", 0), -ENODEV);
    // A socket moved to VRF 8 reaches eth0 (group-wide) and its own lo8.
    ASSERT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_VRF, 8), 0);
    EXPECT_EQ(sioc(t, fd, 0x893c, "eth0", 0, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(sioc(t, fd, 0x893c, "lo8", 0, &v), 0);
    EXPECT_EQ(v, 8u);
    {
        UserScope as(p);
        sys_close(group_fd);
        sys_close(priv_fd);
    }
    work_drain();
    {
        UserScope as(t);
        sys_close(fd);
    }
    eth0->netdev_ops = orig;
}

// SO_VRF drops the socket's last reference on a private namespace while a
// forked process asks about the socket's devices: each request runs in a
// namespace it holds, the old one (its lo is VRF 255) or the new one (init
// net's lo, VRF 0), never in a namespace already freed.
TEST_F(Sock, IoctlsRaceAMoveOutOfAPrivateNamespace) {
    task_struct* p = proc();
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(call(p, NR_PPC_unshare, {CLONE_NEWNET}), 0);
        int fd = sock(p, AF_INET_K, SOCK_DGRAM_K);
        ASSERT_GE(fd, 3);
        task_set_net(p, &init_net);   // the socket alone holds the namespace now
        task_struct* c;
        {
            UserScope as(p);
            c = do_fork(0);
        }
        ASSERT_TRUE(c);
        tasks_.push_back(c);
        scratch_[c] = scratch_[p];
        std::atomic<bool> moved{false};
        std::atomic<int> bad{0};
        std::thread asker([&] {
            bool seen_new = false;
            int after = 0;
            for (int i = 0; i < 20000 && after < 20; i++) {
                if (moved) after++;
                u32 v = 0xDEAD;
                int rc = sioc(c, fd, 0x893c, "lo", 0, &v);
                if (rc != 0 || (v != 255 && v != 0) || (seen_new && v == 255)) bad++;
                if (v == 0) seen_new = true;
            }
        });
        EXPECT_EQ(setopt(p, fd, SOL_SOCKET_K, SO_VRF, 0), 0);
        moved = true;
        work_drain();   // the namespace's clean-up runs while the asker may still be in it
        asker.join();
        EXPECT_EQ(bad, 0);
        for (task_struct* t : {p, c}) {
            UserScope as(t);
            sys_close(fd);
        }
        uspace_destroy_task(c);
        tasks_.pop_back();
    }
    work_drain();
}

// SO_PASSCRED on a netlink socket: each message carries its sender's
// credentials (the kernel's: all zero) as control message 2.
TEST_F(Sock, NetlinkPassesCredentials) {
    task_struct* t = proc();
    int fd = sock(t, AF_NETLINK_K, SOCK_RAW_K);
    ASSERT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_PASSCRED_K, 1), 0);
    // RTM_GETLINK for eth0.
    Frame req(32, 0);
    be32_store(&req[0], 32);
    be16_store(&req[4], RTM_GETLINK);
    be16_store(&req[6], NLM_F_REQUEST);
    be32_store(&req[20], u32(eth0->ifindex));
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(send(t, fd, req), 32);
        Received r = round ? recv(t, fd, 4096, 0) : recv(t, fd);
        ASSERT_GT(r.ret, 16);
        if (round == 0) {
            ASSERT_EQ(r.cmsgs.size(), 1u);
            EXPECT_EQ(r.cmsgs[0].level, SOL_SOCKET_K);
            EXPECT_EQ(r.cmsgs[0].type, 2);
            EXPECT_EQ(r.cmsgs[0].data, Frame(12, 0));
            EXPECT_EQ(r.flags, 0u);
        } else {
            EXPECT_EQ(r.flags, MSG_CTRUNC_K);   // no control area to put them in
        }
    }
    // A datagram socket has no sender credentials to pass.
    int ufd = udp_bound(t, 5004);
    ASSERT_EQ(setopt(t, ufd, SOL_SOCKET_K, SO_PASSCRED_K, 1), 0);
    simnet_rx(eth0, udp_frame(5004));
    Received r = recv(t, ufd);
    EXPECT_EQ(r.ret, 4);
    EXPECT_TRUE(r.cmsgs.empty());
    UserScope as(t);
    sys_close(fd);
    sys_close(ufd);
}

TEST_F(Sock, SocketVrfMovesTheSocketOnly) {
    task_struct* t = proc();
    task_struct* u = proc(false);
    int fd = sock(t, AF_INET_K, SOCK_DGRAM_K);
    int ufd = sock(u, AF_INET_K, SOCK_DGRAM_K);
    // Taken before the move, so the checks below measure a difference and other holders of VRF 4
    // don't matter.
    int base4 = vrf_count(4);
    EXPECT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_VRF, 7), -EINVAL);   // no such VRF
    u32 v;
    EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, SO_VRF, &v), 0);
    // The refused move has left the socket where it was.
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_VRF, 4), 0);
    EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, SO_VRF, &v), 0);
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(vrf_count(4), base4 + 1);   // the socket's reference
    EXPECT_EQ(current_net(), &init_net);
    // Without CAP_NET_ADMIN a socket stays in its VRF.
    EXPECT_EQ(setopt(u, ufd, SOL_SOCKET_K, SO_VRF, 4), -EPERM);
    // Naming the VRF the socket is already in moves nothing, so it succeeds without the
    // capability.
    EXPECT_EQ(setopt(u, ufd, SOL_SOCKET_K, SO_VRF, 0), 0);
    EXPECT_EQ(getopt(u, ufd, SOL_SOCKET_K, SO_VRF, &v), 0);
    EXPECT_EQ(v, 0u);
    // Back and forth: one reference per holder.
    EXPECT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_VRF, 16), 0);
    // The move to VRF 16 must give back the reference on VRF 4 that the earlier move took.
    EXPECT_EQ(vrf_count(4), base4);
    {
        UserScope as(t);
        sys_close(fd);
    }
    UserScope as(u);
    sys_close(ufd);
}

TEST_F(Sock, TaskVrfMovesTheCallingThread) {
    task_struct* t = proc();
    {
        UserScope as(t);
        ASSERT_EQ(sys_execve("vrfd"), 0);
    }
    // The scratch page from proc() belonged to the address space that execve replaced, so a new
    // one is needed before the next helper call.
    scratch_[t] = uspace_alloc(t, 65536);
    task_struct* th;
    {
        UserScope as(t);
        th = do_fork(CLONE_VM_K | CLONE_THREAD_K);
    }
    ASSERT_TRUE(th);
    // TearDown destroys tasks in list order; at the front, the thread goes before the task it was
    // forked from.
    tasks_.insert(tasks_.begin(), th);
    // CLONE_VM shares the memory, so the same scratch address serves both threads. They also share
    // its contents, so their calls must not overlap.
    scratch_[th] = scratch_[t];
    // Opened before the task moves: this socket must still report VRF 0 afterwards, while one
    // opened later starts in VRF 2.
    int before = sock(t, AF_INET_K, SOCK_DGRAM_K);
    EXPECT_EQ(setopt(t, before, SOL_SOCKET_K, SO_TASK_VRF, 9), -EINVAL);
    EXPECT_EQ(setopt(t, before, SOL_SOCKET_K, SO_TASK_VRF, 2), 0);
    EXPECT_EQ(task_net(t)->vrfid, 2);
    EXPECT_EQ(task_net(th)->vrfid, 0);   // the other thread stays
    int after = sock(t, AF_INET_K, SOCK_DGRAM_K);
    int other = sock(th, AF_INET_K, SOCK_DGRAM_K);
    u32 v;
    EXPECT_EQ(getopt(t, after, SOL_SOCKET_K, SO_VRF, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(getopt(t, before, SOL_SOCKET_K, SO_VRF, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(getopt(th, other, SOL_SOCKET_K, SO_VRF, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(setopt(t, before, SOL_SOCKET_K, SO_TASK_VRF, 2), 0);   // already there
    // A task without CAP_SYS_ADMIN keeps its namespace.
    task_struct* u = proc(false);
    int ufd = sock(u, AF_INET_K, SOCK_DGRAM_K);
    EXPECT_EQ(setopt(u, ufd, SOL_SOCKET_K, SO_TASK_VRF, 2), -EPERM);
    // Asking for the namespace the task already has is no move and needs no privilege.
    EXPECT_EQ(setopt(u, ufd, SOL_SOCKET_K, SO_TASK_VRF, 0), 0);
    EXPECT_EQ(task_net(u), &init_net);
    for (auto [task, fd] : {std::pair{t, before}, {t, after}, {th, other}, {u, ufd}}) {
        UserScope as(task);
        sys_close(fd);
    }
}

TEST_F(Sock, ControlMessagesCarryTheShiftedTypes) {
    task_struct* t = proc();
    // The option and the value that turns it on, then the type and data length of the control
    // message it must produce.
    struct Case { int opt, val; int type; size_t len; };
    const Case cases[] = {
        {SO_TIMESTAMP_K, 1, 29, 8},
        {38, 1, 38, 8},
        {40, int(SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE), 40, 24},
    };
    vclock_advance(123);
    // Read once for the three cases, so the virtual clock must not advance inside the loop.
    u64 now = vclock_ns();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opt);
        int fd = udp_bound(t, 5000);
        ASSERT_EQ(setopt(t, fd, SOL_SOCKET_K, c.opt, c.val), 0);
        simnet_rx(eth0, udp_frame(5000));
        Received r = recv(t, fd);
        ASSERT_EQ(r.ret, 4);
        EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "abcd");
        ASSERT_EQ(r.name.size(), 16u);
        // The sender's port, at offset 2 of the returned address, as udp_frame wrote it.
        EXPECT_EQ(be16_load(&r.name[2]), 4242);
        ASSERT_EQ(r.cmsgs.size(), 1u);
        EXPECT_EQ(r.cmsgs[0].level, SOL_SOCKET_K);
        EXPECT_EQ(r.cmsgs[0].type, c.type);
        ASSERT_EQ(r.cmsgs[0].data.size(), c.len);
        // Each stamp starts with a pair of 32-bit words, seconds and fraction. The 24-byte message
        // holds three such pairs, of which the first is checked.
        EXPECT_EQ(be32_load(&r.cmsgs[0].data[0]), u32(now / 1000000000));
        u32 frac = be32_load(&r.cmsgs[0].data[4]);
        // Type 29 counts microseconds, the others nanoseconds: a fraction of 123456789 ns must
        // read 123456 in the first case and 123456789 in the others.
        EXPECT_EQ(frac, c.type == 29 ? u32(now % 1000000000 / 1000) : u32(now % 1000000000));
        UserScope as(t);
        // Closing frees port 5000, which the next case binds again.
        sys_close(fd);
    }
}

TEST_F(Sock, OverflowCountTravelsAsMessage43) {
    task_struct* t = proc();
    int fd = udp_bound(t, 5001);
    ASSERT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_RXQ_OVFL_K, 1), 0);
    ASSERT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_RCVBUF_K, 1), 0);   // the floor: 256 bytes
    u32 v;
    EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, SO_RCVBUF_K, &v), 0);
    EXPECT_EQ(v, 256u);
    ASSERT_EQ(setopt(t, fd, SOL_SOCKET_K, SO_RCVBUFFORCE_K, 4096), 0);
    EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, SO_RCVBUF_K, &v), 0);
    // The size set is doubled: 4096 reads back as 8192.
    EXPECT_EQ(v, 8192u);
    // Datagrams until the buffer is full: the first that finds no room is
    // dropped and counted.
    u64 errs = init_net.mib.udp.get(UDP_MIB_RCVBUFERRORS);
    int queued = 0;
    // The limit of 100 ends the loop if the error counter never moves.
    while (init_net.mib.udp.get(UDP_MIB_RCVBUFERRORS) == errs && queued < 100) {
        simnet_rx(eth0, udp_frame(5001));
        queued++;
    }
    ASSERT_EQ(init_net.mib.udp.get(UDP_MIB_RCVBUFERRORS), errs + 1);
    Received r;
    // queued includes the dropped datagram, so one fewer is waiting: if the fifth found no room,
    // four are read here.
    for (int i = 0; i < queued - 1; i++) {
        r = recv(t, fd);
        ASSERT_EQ(r.ret, 4);
        EXPECT_TRUE(r.cmsgs.empty());   // queued before any drop
    }
    // The buffer has room again. The drop count belongs to the moment a datagram is queued, so
    // this is the first one to carry it, although the earlier ones were also read after the drop.
    simnet_rx(eth0, udp_frame(5001));
    r = recv(t, fd);
    ASSERT_EQ(r.cmsgs.size(), 1u);
    EXPECT_EQ(r.cmsgs[0].type, 43);
    ASSERT_EQ(r.cmsgs[0].data.size(), 4u);
    EXPECT_EQ(be32_load(&r.cmsgs[0].data[0]), 1u);
    // A control area too small for the message: truncated and flagged.
    ASSERT_EQ(setopt(t, fd, SOL_SOCKET_K, 38, 1), 0);
    simnet_rx(eth0, udp_frame(5001, 8));
    // Fourteen bytes of control area hold a 12-byte message header and 2 bytes of data. The
    // overflow count and the timestamp are both switched on, but the first message uses up the
    // area. The 8-byte datagram is likewise cut to 2.
    r = recv(t, fd, 2, 14);
    EXPECT_EQ(r.ret, 2);
    EXPECT_EQ(r.flags, MSG_TRUNC_K | MSG_CTRUNC_K);
    ASSERT_EQ(r.cmsgs.size(), 1u);
    EXPECT_EQ(r.cmsgs[0].data.size(), 2u);
    {
        UserScope as(t);
        // The cut-off part of the datagram is discarded, not kept for the next read, so the queue
        // is empty. This call reuses the message header that recv wrote at 0x100.
        EXPECT_EQ(sys_recvmsg(fd, mem(t) + 0x100, 0), -EAGAIN);
    }
    // recvmmsg (323): two queued datagrams in one call, each with its length.
    simnet_rx(eth0, udp_frame(5001, 3));
    simnet_rx(eth0, udp_frame(5001, 5));
    for (int i = 0; i < 3; i++) {
        // Each entry takes 32 bytes: seven words of message header, without name or control area,
        // and a last word at offset 28 where the call stores the datagram's length.
        u32 h[8] = {0, 0, u32(mem(t) + 0x200 + 8 * i), 1, 0, 0, 0, 0};
        for (int k = 0; k < 8; k++) poke32(t, 0x800 + 32 * i + 4 * k, h[k]);
        poke32(t, 0x200 + 8 * i, u32(mem(t) + 0x3000 + 0x100 * i));
        poke32(t, 0x204 + 8 * i, 64);
    }
    // Three entries are offered but two datagrams wait, so the call returns 2 instead of waiting
    // for a third. With none at all, the repeat below gives -EAGAIN.
    EXPECT_EQ(call(t, NR_PPC_recvmmsg, {kulong(fd), mem(t) + 0x800, 3, 0, 0}), 2);
    EXPECT_EQ(peek32(t, 0x800 + 28), 3u);
    EXPECT_EQ(peek32(t, 0x820 + 28), 5u);
    EXPECT_EQ(call(t, NR_PPC_recvmmsg, {kulong(fd), mem(t) + 0x800, 3, 0, 0}), -EAGAIN);
    UserScope as(t);
    sys_close(fd);
}

TEST_F(Sock, SocketFamiliesAndTypes) {
    task_struct* t = proc();
    // A want of 0 means the socket must be created; other values are the exact error. Type 5 is a
    // known type that the family doesn't offer, while 77 is no valid type at all, hence the
    // different errors.
    struct Row { int family, type, protocol, want; };
    const Row rows[] = {
        {AF_INET_K, SOCK_DGRAM_K, 0, 0},    {AF_INET_K, SOCK_DGRAM_K, IPPROTO_UDPLITE, 0},
        {AF_INET_K, SOCK_STREAM_K, 0, 0},   {AF_INET_K, SOCK_STREAM_K, IPPROTO_UDP, -EPROTONOSUPPORT},
        {AF_INET_K, 5, 0, -ESOCKTNOSUPPORT}, {AF_NETLINK_K, SOCK_RAW_K, 0, 0},
        {AF_NETLINK_K, SOCK_RAW_K, 9, -EPROTONOSUPPORT}, {99, SOCK_DGRAM_K, 0, -EAFNOSUPPORT},
        {AF_INET_K, 77, 0, -EINVAL},
    };
    for (const Row& r : rows) {
        int fd = sock(t, r.family, r.type, r.protocol);
        if (r.want) {
            EXPECT_EQ(fd, r.want) << r.family << " " << r.type;
            continue;
        }
        ASSERT_GE(fd, 3);
        u32 v;
        EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, SO_DOMAIN_K, &v), 0);
        EXPECT_EQ(v, u32(r.family));
        EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, SO_TYPE_K, &v), 0);
        EXPECT_EQ(v, u32(r.type));
        UserScope as(t);
        sys_close(fd);
    }
}

TEST_F(Sock, SystemCallTableEnds) {
    task_struct* t = proc();
    EXPECT_EQ(call(t, NR_PPC_setvrf), -ENOSYS);
    EXPECT_EQ(call(t, NR_PPC_getvrf), -ENOSYS);
    EXPECT_EQ(call(t, 327), -ENOSYS);
    EXPECT_EQ(call(t, 100000), -ENOSYS);
    EXPECT_EQ(call(t, NR_PPC_getpid), t->tgid);
    // socketcall's socket and setsockopt.
    u32 args[5] = {AF_INET_K, SOCK_DGRAM_K, 0, 0, 0};
    // socketcall takes an operation number and the address of an array of 32-bit arguments, laid
    // out here in scratch memory.
    for (int i = 0; i < 3; i++) poke32(t, 0x600 + 4 * i, args[i]);
    int fd = call(t, NR_PPC_socketcall, {1, mem(t) + 0x600});
    ASSERT_GE(fd, 3);
    // The option value, VRF 4, must be in memory before the call. The last 4 in the array below is
    // its length in bytes.
    poke32(t, 0, 4);
    u32 so[5] = {u32(fd), SOL_SOCKET_K, SO_VRF, u32(mem(t)), 4};
    for (int i = 0; i < 5; i++) poke32(t, 0x600 + 4 * i, so[i]);
    EXPECT_EQ(call(t, NR_PPC_socketcall, {14, mem(t) + 0x600}), 0);
    u32 v;
    EXPECT_EQ(getopt(t, fd, SOL_SOCKET_K, SO_VRF, &v), 0);
    EXPECT_EQ(v, 4u);
    UserScope as(t);
    sys_close(fd);
}

TEST_F(Sock, SetnsByKindName) {
    task_struct* p = proc();
    {
        UserScope as(p);
        ASSERT_EQ(sys_execve("inside8"), 0);
    }
    scratch_[p] = uspace_alloc(p, 4096);
    net* v8 = get_net_ns_by_vrfid(8);
    task_set_net(p, v8);
    // The task holds its own reference by now, so the one from the lookup can go.
    put_net(v8);
    const std::string dir = "/proc/" + std::to_string(p->pid) + "/ns/";
    ASSERT_TRUE(vfs_exists(dir + "net"));
    ASSERT_TRUE(vfs_exists(dir + "mnt"));
    // A kind is the file's name in ASCII in the upper three bytes: 6E 65 74 is "net", 6D 6E 74 is
    // "mnt". NEWNET is the clone flag's value, which must not pass for a kind.
    constexpr int NET = 0x6E657400, NET_FF = 0x6E6574FF, MNT = 0x6D6E7400, NEWNET = 0x40000000;
    // vrf_after is the caller's VRF after the call. Tasks start in VRF 0, so 0 stands for an
    // unmoved network namespace, also where a mount namespace was joined with success.
    struct Row { const char* file; int nstype; bool root; int want; int vrf_after; };
    const Row rows[] = {
        {"net", NET, true, 0, 8},
        {"net", NET_FF, true, 0, 8},      // the fourth byte is free
        {"net", 0, true, 0, 8},
        {"net", MNT, true, -EINVAL, 0},
        {"net", NEWNET, true, -EINVAL, 0},
        {"mnt", NET, true, -EINVAL, 0},
        {"mnt", NEWNET, true, -EINVAL, 0},
        {"mnt", MNT, true, 0, 0},
        {"mnt", 0, true, 0, 0},
        {"net", NET, false, -EPERM, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.file << " " << std::hex << r.nstype << (r.root ? " root" : " user"));
        task_struct* q = proc(r.root);
        int fd;
        {
            UserScope as(q);
            fd = sys_open(dir + r.file, O_RDONLY_K);
        }
        ASSERT_GE(fd, 3);
        // The kind goes first and the descriptor second.
        EXPECT_EQ(call(q, NR_PPC_setns, {kulong(u32(r.nstype)), kulong(fd)}), r.want);
        EXPECT_EQ(task_net(q)->vrfid, r.vrf_after);
        UserScope as(q);
        sys_close(fd);
        // Back to the initial namespace at once, as the task itself lives on until TearDown.
        task_set_net(q, &init_net);
    }
    task_struct* q = proc();
    EXPECT_EQ(call(q, NR_PPC_setns, {0, 55}), -EBADF);
    int fd;
    {
        UserScope as(q);
        fd = sys_open("/proc/net/vrfid", O_RDONLY_K);
    }
    EXPECT_EQ(call(q, NR_PPC_setns, {0, kulong(fd)}), -EINVAL);   // not a namespace file
    {
        UserScope as(q);
        sys_close(fd);
    }
    // unshare gives a private namespace; the set's references go with the task.
    EXPECT_EQ(call(q, NR_PPC_unshare, {CLONE_NEWNET | CLONE_NEWNS}), 0);
    EXPECT_EQ(task_net(q)->vrfid, VRFID_PRIVATE);
    // An absolute count, so the earlier rows must have left no other counted mount namespace
    // alive.
    EXPECT_EQ(mnt_ns_live_count(), 1);
    task_set_net(p, &init_net);
    uspace_destroy_task(q);
    // Without this, TearDown would destroy the same task a second time.
    tasks_.erase(std::find(tasks_.begin(), tasks_.end(), q));
    // Pending work runs before the count is read, so a release that was put off to it is finished
    // by then.
    work_drain();
    EXPECT_EQ(mnt_ns_live_count(), 0);
}

}  // namespace
