// Device words and their ioctls, the statistics record, /proc/net/dev, the
// receive hook, the diverter chain.
#include <atomic>
#include <sstream>
#include <thread>
#include "net_env.h"

namespace {

// Both helpers lay the request out by hand in user memory: the device name in bytes 0 to 15 and a
// big-endian 32-bit word at offset 16. For the word ioctls that word is the value itself; for the
// statistics ioctl it is the user address the record is written to.
class DevExt : public NetFixture {
protected:
    // Runs a device ioctl as the fixture's user task, with a 32-byte ifreq
    // naming dev and carrying value; the reply's value comes back in *out.
    int ifioctl(unsigned cmd, const char* dev, u32 value, u32* out = nullptr, net* n = &init_net) {
        task_struct* t = user();
        UserScope as(t);
        uaddr_t a = uspace_alloc(t, 4096);
        u8 req[32] = {};
        std::snprintf(reinterpret_cast<char*>(req), 16, "%s", dev);
        be32_store(req + 16, value);
        uspace_poke(t, a, req, sizeof req);
        int rc = dev_ioctl(n, cmd, a);
        // The reply is read back whatever rc is, so after a call that wrote nothing *out is simply
        // the value that was sent.
        if (out) {
            uspace_peek(t, a, req, sizeof req);
            *out = be32_load(req + 16);
        }
        return rc;
    }
    // SIOCGIFEXTSTATS on eth0 into rec (the record at `to` when given).
    int ext_stats(u8 rec[144], uaddr_t to = 0) {
        task_struct* t = user();
        UserScope as(t);
        uaddr_t a = uspace_alloc(t, 4096);
        u8 req[32] = {};
        std::memcpy(req, "eth0", 4);
        // The record goes into the same 4096-byte page as the request: bytes 256 to 399, clear of
        // the 32 bytes the request occupies.
        be32_store(req + 16, to ? to : a + 256);
        uspace_poke(t, a, req, 32);
        int rc = dev_ioctl(&init_net, 0x893e, a);
        // This reads the default place even when `to` was given, so a caller passing its own
        // address can rely on the return code but not on rec.
        uspace_peek(t, a + 256, rec, 144);
        return rc;
    }
};

// One call with its expected return code; root says whether the task holds privilege during the
// call. The rows run in order on the same devices, and the values stored by the first three are
// checked after the loop.
struct IoctlCase {
    unsigned cmd;
    const char* dev;
    u32 value;
    bool root;
    int rc;
};
const IoctlCase ioctl_cases[] = {
    {0x893a, "eth0", 5, true, 0},                  // SIOCSIFEXTA
    {0x893b, "eth0", 6, true, 0},                  // SIOCSIFEXTB
    {0x893f, "eth0", 1, true, 0},                  // SIOCSIFPUNT
    {0x893d, "eth0", 0, true, 0},                  // SIOCGIFOPQINDEX
    {0x893c, "lo4", 0, true, 0},                   // SIOCGIFVRFID
    {0x893c, "nosuch", 0, true, -ENODEV},
    {0x893f, "eth0", 1, false, -EPERM},
    {0x8939, "eth0", 1, false, -EPERM},
    {0x89c4, "eth0", 10, true, -EOPNOTSUPP},       // no VLAN filter in this driver
    {0x89c5, "eth0", 10, true, -EOPNOTSUPP},
    {0x8928, "eth0", 0, true, -EOPNOTSUPP},        // SIOCDEVDRVIOCTL without ndo_do_ioctl
};

TEST_F(DevExt, IoctlsByNumberAndPrivilege) {
    for (const IoctlCase& c : ioctl_cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + " " + c.dev);
        uspace_set_root(user(), c.root);
        EXPECT_EQ(ifioctl(c.cmd, c.dev, c.value), c.rc);
        // Privilege comes back after each row, so an unprivileged row cannot colour the next one
        // or the calls after the loop.
        uspace_set_root(user(), true);
    }
    EXPECT_EQ(eth0->ext_word_a, 5u);
    EXPECT_EQ(eth0->ext_word_b, 6u);
    EXPECT_EQ(eth0->punt_enable, 1u);
    u32 v = 0;
    EXPECT_EQ(ifioctl(0x893c, "lo4", 0, &v), 0);
    EXPECT_EQ(v, 4u);
    // From any group member the name reaches the device.
    net* v8 = get_net_ns_by_vrfid(8);
    // The answer follows the device, not the namespace the call came through: asked by way of VRF
    // 8, eth0 still reports 0.
    EXPECT_EQ(ifioctl(0x893c, "eth0", 0, &v, v8), 0);
    EXPECT_EQ(v, 0u);
    put_net(v8);
}

// Two devices get the same index through the same ioctl and differ in namespace, so the multicast
// entry on d2 alone must come from its being in VRF 2. The shared index 7 then shows how the
// lookup settles duplicates.
TEST_F(DevExt, OpaqueIndexJoinsZelpOnlyInVrf2) {
    net* v2 = get_net_ns_by_vrfid(2);
    net* v4 = get_net_ns_by_vrfid(4);
    net_device* d2 = simnet_create(v2, "eth2", HOST5_MAC);
    net_device* d4 = simnet_create(v4, "eth4", HOST5_MAC);
    ASSERT_TRUE(d2 && d4);
    EXPECT_EQ(ifioctl(0x8939, "eth2", 7, nullptr), 0);
    ASSERT_EQ(d2->mc_list.size(), 1u);
    EXPECT_EQ(d2->mc_list[0], (Frame{0x01, 0x1B, 0x7C, 0x00, 0x00, 0x5A}));
    EXPECT_EQ(ifioctl(0x8939, "eth4", 7, nullptr), 0);
    EXPECT_TRUE(d4->mc_list.empty());
    u32 v;
    EXPECT_EQ(ifioctl(0x893d, "eth2", 0, &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(dev_get_by_opqindex(7), d2);   // VRF 2 comes before VRF 4
    ifioctl(0x8939, "eth0", 7, nullptr);
    EXPECT_EQ(dev_get_by_opqindex(7), eth0); // init_net first
    // Index 0: the first device of init_net never given an index.
    EXPECT_EQ(dev_get_by_opqindex(0), init_net.loopback_dev);
    // A later namespace's device is never returned.
    UserScope as(user());
    ASSERT_EQ(sys_unshare(CLONE_NEWNET), 0);
    net_device* priv = simnet_create(current_net(), "eth9", HOST5_MAC);
    ASSERT_NE(priv, nullptr);
    // The index is written straight into the device, and 99 is used nowhere else here, so a null
    // result means the lookup did not visit this namespace.
    priv->opqindex = 99;
    EXPECT_EQ(dev_get_by_opqindex(99), nullptr);
    // The task still sits in the unshared namespace at this point and has to go back to init_net.
    task_set_net(user(), &init_net);
    simnet_destroy(d2);
    simnet_destroy(d4);
    put_net(v2);
    put_net(v4);
}

// The record is four 64-bit counters in bytes 0 to 31, seventeen 32-bit counters in 32 to 99, the
// flags word at 100, and forty bytes for the driver from 104, which stay zero when it supplies
// none.
TEST_F(DevExt, StatisticsRecordByteForByte) {
    net_device_stats& s = eth0->stats;
    s.rx_packets = 0x100000001ull;
    s.tx_packets = 0x200000002ull;
    s.rx_bytes = 0x500000005ull;   // past 2^32
    s.tx_bytes = 0x600000006ull;
    // Walks the 32-bit counters as an array, which relies on nineteen of them lying side by side
    // from rx_errors on. Each gets its own multiple of 0x11, so two swapped fields would show.
    u32* small = &s.rx_errors;
    for (int i = 0; i < 19; i++) small[i] = u32(0x11 * (i + 1));
    u8 rec[144];
    ASSERT_EQ(ext_stats(rec), 0);
    EXPECT_EQ(be64_load(rec + 0), 0x100000001ull);
    EXPECT_EQ(be64_load(rec + 8), 0x200000002ull);
    EXPECT_EQ(be64_load(rec + 16), 0x500000005ull);
    EXPECT_EQ(be64_load(rec + 24), 0x600000006ull);
    // This record has room for seventeen of the nineteen counters: the last one starts at 32 + 4 *
    // 16 = 96, and the flags follow at 100.
    for (int i = 0; i < 17; i++) EXPECT_EQ(be32_load(rec + 32 + 4 * i), u32(0x11 * (i + 1))) << i;
    EXPECT_EQ(be32_load(rec + 100), 0x11043u);   // UP BROADCAST RUNNING MULTICAST LOWER_UP
    for (int i = 104; i < 144; i++) EXPECT_EQ(rec[i], 0) << i;
    // A bad pointer.
    EXPECT_EQ(ext_stats(rec, 0xC0001000), -EFAULT);
    // IFLA_STATS: the same layout over 112 bytes.
    u8 ifla[112];
    // Here the nineteen counters fit: they end at 32 + 4 * 19 = 108, and one zero word brings the
    // length to 112.
    rtnl_link_stats_fill(&s, ifla);
    EXPECT_EQ(be64_load(ifla + 16), 0x500000005ull);
    for (int i = 0; i < 19; i++) EXPECT_EQ(be32_load(ifla + 32 + 4 * i), u32(0x11 * (i + 1))) << i;
    EXPECT_EQ(be32_load(ifla + 108), 0u);
    // 0x500000005 is 5 * 2^32 + 5, so a counter cut to 32 bits would print 5.
    EXPECT_EQ(read_file("/sys/class/net/eth0/statistics/rx_bytes"), "21474836485\n");
    EXPECT_EQ(read_file("/sys/class/net/eth0/statistics/tx_window_errors"), std::to_string(0x11 * 17) + "\n");
}

TEST_F(DevExt, DriverWordsFillTheLastForty) {
    // Static because eth0 keeps a pointer to the table. The bytes 1 to 40 differ from one another,
    // so a shifted copy would be noticed.
    static const ethtool_ops ops = {.get_ext_stats = [](net_device*, u8* w) {
        for (int i = 0; i < 40; i++) w[i] = u8(i + 1);
    }};
    eth0->ethtool_ops_ = &ops;
    u8 rec[144];
    ASSERT_EQ(ext_stats(rec), 0);
    for (int i = 0; i < 40; i++) EXPECT_EQ(rec[104 + i], i + 1);
    eth0->ethtool_ops_ = nullptr;
}

// The receive drop column is a sum: rx_dropped 1 plus rx_missed_errors 2 prints as 3. The last
// four columns are the VRF number, the two device words in decimal (0xA as 10, 0xB as 11) and the
// needed headroom.
TEST_F(DevExt, ProcNetDevRows) {
    eth0->stats.rx_bytes = 0x500000005ull;
    eth0->stats.rx_packets = 3;
    eth0->stats.rx_dropped = 1;
    eth0->stats.rx_missed_errors = 2;
    eth0->ext_word_a = 0xA;
    eth0->ext_word_b = 0xB;
    eth0->needed_headroom = 64;
    std::string all = read_file("/proc/net/dev");
    EXPECT_EQ(all.substr(0, all.find('\n')), "Inter-|   Receive                                                |  Transmit");
    EXPECT_NE(all.find("  eth0:21474836485       3    0    3    0     0          0         0        0       0    0    0    0     0       0          0   0       10       11       64\n"),
              std::string::npos)
        << all;
    net* v8 = get_net_ns_by_vrfid(8);
    // The rows depend on the reading task's namespace, so the task moves to VRF 8 for this one
    // read.
    task_set_net(user(), v8);
    std::string r8 = read_file("/proc/net/dev");
    task_set_net(user(), &init_net);
    put_net(v8);
    EXPECT_NE(r8.find("   lo8:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0   8        0        0        0\n"),
              std::string::npos)
        << r8;
    EXPECT_EQ(r8.find("eth0"), std::string::npos);   // rows are per namespace
}

// ---- Receive hook ------------------------------------------------------------------------
int taps_seen[2];
int tap0(sk_buff* skb, net_device*, packet_type*, net_device*) { taps_seen[0]++; kfree_skb(skb); return 0; }
int tap1(sk_buff* skb, net_device*, packet_type*, net_device*) { taps_seen[1]++; kfree_skb(skb); return 0; }

// With a hook that returns 1 the taps still see the frame, but the IP receive counter stays put
// and no reply leaves. The same frame without the hook raises the counter by one, which shows the
// frame itself was acceptable.
TEST_F(DevExt, ReceiveHookStopsProtocolDelivery) {
    static net_device_ops hooked;
    // A copy of the whole table keeps the driver's other operations in place while only the hook
    // changes.
    hooked = *eth0->netdev_ops;
    hooked.ndo_rx_hook = [](sk_buff*) { return 1; };
    const net_device_ops* orig = eth0->netdev_ops;
    eth0->netdev_ops = &hooked;
    packet_type t0{.type = htons(ETH_P_ALL), .func = tap0}, t1{.type = htons(ETH_P_ALL), .func = tap1};
    dev_add_pack(&t0);
    dev_add_pack(&t1);
    taps_seen[0] = taps_seen[1] = 0;
    u64 in = ip_mib(IPSTATS_MIB_INRECEIVES);
    inject(eth0, "icmp_echo");
    EXPECT_EQ(taps_seen[0], 1);
    EXPECT_EQ(taps_seen[1], 1);
    EXPECT_EQ(ip_mib(IPSTATS_MIB_INRECEIVES), in);
    EXPECT_TRUE(simnet_tx(eth0).empty());
    eth0->netdev_ops = orig;
    inject(eth0, "icmp_echo");
    EXPECT_EQ(ip_mib(IPSTATS_MIB_INRECEIVES), in + 1);
    // t0 and t1 live on this stack frame, so they must be off the tap list before the test
    // returns.
    dev_remove_pack(&t0);
    dev_remove_pack(&t1);
}

// ---- The chain -----------------------------------------------------------------------------
TEST_F(DevExt, ChainOrderAndRemoval) {
    // The ZELP packet type is registered with the first diverter and goes with the last one, not
    // with each in turn.
    EXPECT_FALSE(dev_pack_registered(&zelp_packet_type));
    ASSERT_EQ(register_dualstack_diverter(&div_a), 0);
    EXPECT_TRUE(dev_pack_registered(&zelp_packet_type));
    ASSERT_EQ(register_dualstack_diverter(&div_b), 0);
    EXPECT_EQ(register_dualstack_diverter(&div_b), -EEXIST);   // would make the chain a loop
    // The newest diverter is asked first, and its answer decides whether the walk goes on. With 0
    // the packet stops at div_b; with 1 it also reaches div_a, leaving the counts at two and one.
    rec_b().answer = 0;
    inject(eth0, "udp_local");
    EXPECT_EQ(rec_b().offers.size(), 1u);
    EXPECT_TRUE(rec_a().offers.empty());
    rec_b().answer = 1;
    inject(eth0, "udp_local");
    EXPECT_EQ(rec_b().offers.size(), 2u);
    EXPECT_EQ(rec_a().offers.size(), 1u);
    dualstack_diverter stranger{handler_b, nullptr};
    EXPECT_EQ(deregister_dualstack_diverter(&stranger), -ENOENT);
    unsigned long gp = rcu_grace_periods();
    EXPECT_EQ(deregister_dualstack_diverter(&div_b), 0);
    EXPECT_GT(rcu_grace_periods(), gp);
    EXPECT_TRUE(dev_pack_registered(&zelp_packet_type));
    // Clears the offer left from the UDP frame, so the next count covers the ZELP capture alone.
    rec_a() = {};
    inject(eth0, "zelp");
    EXPECT_EQ(rec_a().offers.size(), 1u);   // one frame of nine matches
    gp = rcu_grace_periods();
    EXPECT_EQ(deregister_dualstack_diverter(&div_a), 0);
    EXPECT_GT(rcu_grace_periods(), gp);
    EXPECT_FALSE(dev_pack_registered(&zelp_packet_type));
    simnet_tx(eth0);
}

// A fresh buffer has no device. The chain then returns 1, the same answer as a handler that passes
// the packet on, and the buffer remains the caller's to free.
TEST_F(DevExt, HandlerWithoutDeviceIsNotAsked) {
    register_dualstack_diverter(&div_a);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    EXPECT_EQ(inet_dualstack_handler(255, skb), 1);
    EXPECT_TRUE(rec_a().offers.empty());
    kfree_skb(skb);
}

// Removal waits for a walker still inside the handler.
std::atomic<int> walker_state{0};
// Sets walker_state to 1 on entry and stays until the test sets 2, so the test decides how long
// the walker remains inside the chain.
int slow_handler(int, sk_buff*) {
    walker_state = 1;
    while (walker_state != 2) std::this_thread::yield();
    return 1;
}

TEST_F(DevExt, RemovalWaitsForAGracePeriod) {
    dualstack_diverter slow{slow_handler, nullptr};
    register_dualstack_diverter(&slow);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    // Without a device the handler would not be asked, and the wait for state 1 below would never
    // end.
    skb->dev = eth0;
    walker_state = 0;
    std::thread walker([&] {
        local_bh_disable();
        inet_dualstack_handler(255, skb);
        local_bh_enable();
    });
    while (walker_state != 1) std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_EQ(deregister_dualstack_diverter(&slow), 0);
        removed = true;
    });
    while (rcu_sync_waiting() == 0) std::this_thread::yield();
    // The remover is known to be waiting for its grace period by now, so a false flag cannot just
    // mean that its thread has not started.
    EXPECT_FALSE(removed);
    walker_state = 2;
    walker.join();
    remover.join();
    EXPECT_TRUE(removed);
    kfree_skb(skb);
}

}  // namespace
