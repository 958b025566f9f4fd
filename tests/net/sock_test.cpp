// Sockets in VRFs: the options at SOL_SOCKET by number and privilege, the
// control messages of a received datagram, the task's VRF, the
// system-call table's last entries and setns through /proc/<pid>/ns.
#include "kern/time.h"
#include "sock_env.h"

namespace {

// Makes socket system calls as simulated root and unprivileged processes and compares the results
// with expected values, often held in tables of rows. Arguments and results travel through a
// process's scratch page, and a UserScope makes that process the caller until the scope ends.
// Datagrams enter as raw frames through simnet_rx on eth0, reach a socket bound by udp_bound, and
// come back through recv or recvmmsg. The VRF tests set task_net, SO_VRF and the count from
// vrf_count side by side, which tells a moved socket from a moved task.
class Sock : public SockFixture {
protected:
    // An IPv4/UDP frame from the peer to 10.0.0.1:dport (no UDP checksum).
    static Frame udp_frame(u16 dport, size_t payload = 4) {
        // Ethernet, IPv4 and UDP headers, then the payload: 46 bytes by default. The zero fill
        // matters, because the fields not written below, the UDP checksum among them, must be
        // zero.
        Frame f(14 + 20 + 8 + payload, 0);
        std::memcpy(&f[0], CARD_MAC, 6);
        std::memcpy(&f[6], PEER_MAC, 6);
        be16_store(&f[12], ETH_P_IP);
        u8* ip = &f[14];
        // Version 4 with a header of five 32-bit words, so UDP starts at ip + 20 and the payload
        // at ip + 28.
        ip[0] = 0x45;
        be16_store(ip + 2, u16(20 + 8 + payload));
        ip[8] = 64;
        ip[9] = IPPROTO_UDP;
        __be32 s = inet_addr(10, 0, 0, 2), d = inet_addr(10, 0, 0, 1);
        std::memcpy(ip + 12, &s, 4);
        std::memcpy(ip + 16, &d, 4);
        // The header checksum comes after the other IP fields are written and while its own field
        // is still zero. With the default payload the 16-bit words add up to 0x9934, there is no
        // carry to fold, and 0x66CB is stored.
        u32 sum = 0;
        for (int i = 0; i < 20; i += 2) sum += be16_load(ip + i);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        be16_store(ip + 10, u16(~sum));
        be16_store(ip + 20, 4242);
        be16_store(ip + 22, dport);
        be16_store(ip + 24, u16(8 + payload));
        // The payload counts up from 'a', so four bytes read "abcd".
        for (size_t i = 0; i < payload; i++) ip[28 + i] = u8('a' + i);
        return f;
    }
    // Binds to the port on the zero (any) address and returns the descriptor, which the caller
    // must close. A failed bind is reported, but the descriptor is still returned.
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
    // References on a VRF, less the one this lookup itself takes and gives back. The id must name
    // an existing VRF, as the result is used without a check.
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
