// The IPv6 punt and the offers of the IPv6 receive paths, with real frames:
// one table of cases, each an injected pcap, the diverter's answer, what it
// was offered (code and where the data started), the counters that moved
// and what the card sent, judged by tshark.
#include <sstream>
#include "kern/ipv6.h"
#include "net_env.h"

namespace {

in6_addr A6(const char* s) {
    in6_addr a;
    EXPECT_TRUE(in6_pton(s, &a)) << s;
    return a;
}

class Net6Fixture : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        ASSERT_EQ(inet6_addr_add(eth0, A6("2001:db8:1::1"), 64), 0);
        ASSERT_EQ(inet6_addr_add(eth1, A6("2001:db8:2::1"), 64), 0);
        ndisc_neigh_update(eth0, A6("2001:db8:1::2"), PEER_MAC);
        ndisc_neigh_update(eth1, A6("2001:db8:2::5"), HOST5_MAC);
        rt6_route reject;
        reject.dst = A6("2001:db8:66::");
        reject.plen = 48;
        reject.type = RTN_UNREACHABLE;
        ASSERT_EQ(ip6_route_add(&init_net, reject), 0);
    }
    void TearDown() override {
        EXPECT_EQ(sock6_live_count(), 0) << "IPv6 sockets left";
        NetFixture::TearDown();
    }
    std::vector<int> codes() {
        std::vector<int> v;
        for (const Offer& o : rec_a().offers) v.push_back(o.proto);
        return v;
    }
    static u64 counter(const std::string& name) {
        if (name == "TcpInErrs") return init_net.mib.tcp.get(TCP_MIB_INERRS);
        if (name == "TcpOutRsts") return init_net.mib.tcp.get(TCP_MIB_OUTRSTS);
        return ipv6_mib_get(&init_net, name.c_str());
    }
};

// ---- The table -------------------------------------------------------------------------------
constexpr unsigned P = 1, F = 2;   // punt_enable on eth0; IPv6 forwarding on
constexpr int ALL = -1;            // the diverter takes whatever it is offered

struct Case {
    const char* pcap;
    unsigned flags;
    int take;               // 0: declines all, ALL, or the one code it takes
    const char* offers;     // "code@offset ..." (offset: packet data minus network header)
    const char* counters;   // "Name=delta ..." (snmp6 names, TcpInErrs, TcpOutRsts)
    const char* sent;       // "" nothing; "icmp:..." / "tcp:..." on eth0, "fwd:..." on eth1
};

// What tshark shows of the card's answers.
const std::vector<std::string> icmp_fields = {"eth.dst", "ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type",
                                              "icmpv6.code", "icmpv6.checksum.status", "icmpv6.pointer"};
const std::vector<std::string> tcp_fields = {"ipv6.src", "ipv6.dst", "tcp.srcport", "tcp.dstport", "tcp.flags",
                                             "tcp.seq_raw", "tcp.ack_raw", "tcp.checksum.status"};
const std::vector<std::string> fwd_fields = {"eth.dst", "ipv6.dst", "ipv6.hlim", "udp.dstport"};

#define TO_PEER "icmp:02:00:00:00:00:02\t2001:db8:1::1\t2001:db8:1::2\t"
const Case cases[] = {
    // The punt: no route (the null route) and reject routes.
    {"udp6_noroute", P, 255, "255@0", "Ip6InDelivers=1 Ip6InNoRoutes=0 Icmp6OutDestUnreachs=0", ""},
    {"udp6_noroute", P, 0, "255@0", "Ip6InDelivers=0 Ip6InNoRoutes=0 Icmp6OutDestUnreachs=0", ""},
    {"udp6_noroute", 0, ALL, "", "Ip6InNoRoutes=1 Icmp6OutDestUnreachs=1", TO_PEER "64\t1\t0\t1\t"},
    {"udp6_noroute", P | F, ALL, "255@0", "Ip6InDelivers=1 Ip6InNoRoutes=0", ""},
    {"udp6_noroute", F, 0, "", "Ip6InNoRoutes=1", TO_PEER "64\t1\t0\t1\t"},
    {"hbh_noroute", P, ALL, "255@0", "Ip6InDelivers=1", ""},
    {"udp6_reject", P, ALL, "255@0", "Ip6InDelivers=1 Ip6InNoRoutes=0", ""},
    {"udp6_reject", 0, ALL, "", "Ip6InNoRoutes=1", TO_PEER "64\t1\t0\t1\t"},
    // The unspecified destination has no route either, and counts as an address error.
    {"udp6_any", 0, 0, "", "Ip6InAddrErrors=1 Ip6InNoRoutes=0", TO_PEER "64\t1\t0\t1\t"},
    {"udp6_any", P, ALL, "255@0", "Ip6InDelivers=1 Ip6InAddrErrors=0", ""},
    // A foreign address has a route: forwarded, or dropped by forwarding, never punted.
    {"udp6_foreign", P, ALL, "", "Ip6InAddrErrors=1 Ip6OutForwDatagrams=0", ""},
    {"udp6_foreign", P | F, ALL, "", "Ip6OutForwDatagrams=1", "fwd:02:00:00:00:01:05\t2001:db8:2::5\t63\t9"},
    {"udp6_foreign_hlim1", P | F, ALL, "", "Ip6InHdrErrors=1 Ip6OutForwDatagrams=0", TO_PEER "64\t3\t0\t1\t"},
    // UDP without a socket: code 17 at the UDP header, wherever the extension headers left it.
    {"udp6_local", P, 17, "17@40", "Udp6NoPorts=0 Icmp6OutDestUnreachs=0", ""},
    {"udp6_local", 0, 0, "17@40", "Udp6NoPorts=1 Icmp6OutDestUnreachs=1", TO_PEER "64\t1\t4\t1\t"},
    {"udplite6_local", 0, 17, "17@40", "UdpLite6NoPorts=0", ""},
    {"hbh_udp", 0, 0, "17@48", "Udp6NoPorts=1", TO_PEER "64\t1\t4\t1\t"},
    {"frag6_atomic", 0, 0, "17@48", "Udp6NoPorts=1 Ip6ReasmOKs=1", TO_PEER "64\t1\t4\t1\t"},
    {"udp6_mcast", P, ALL, "", "Udp6NoPorts=0 Ip6InMcastPkts=1", ""},
    // Offered before the checksum is completed, then an error.
    {"udp6_badsum", 0, 0, "17@40", "Udp6InErrors=1 Udp6NoPorts=0", ""},
    // TCP without a socket, and port 179.
    {"tcp6_syn", 0, 0, "6@40", "TcpOutRsts=1",
     "tcp:2001:db8:1::1\t2001:db8:1::2\t80\t40000\t0x0014\t0\t1001\t1"},
    {"tcp6_syn", 0, 6, "6@40", "TcpOutRsts=0", ""},
    {"tcp6_ack", 0, 0, "6@40", "TcpOutRsts=1", "tcp:2001:db8:1::1\t2001:db8:1::2\t80\t40000\t0x0004\t7777\t0\t1"},
    {"tcp6_syn_179", 0, 0, "", "TcpOutRsts=0 TcpInErrs=0", ""},
    {"tcp6_from_179", 0, 0, "", "TcpOutRsts=0", ""},
    // Next headers nobody handles: code 255 at that header.
    {"proto6_253", 0, 0, "255@40", "Ip6InUnknownProtos=1 Ip6InDelivers=0", TO_PEER "64\t4\t1\t1\t6"},
    {"proto6_253", 0, 255, "255@40", "Ip6InUnknownProtos=0 Ip6InDelivers=1", ""},
    {"dst6_proto253", 0, 0, "255@48", "Ip6InUnknownProtos=1", TO_PEER "64\t4\t1\t1\t40"},
    // Every ICMPv6 message: code 58 at the body.
    {"icmp6_echo", 0, 0, "58@48", "Icmp6InMsgs=1 Icmp6InEchos=1 Icmp6OutEchoReplies=1", TO_PEER "64\t129\t0\t1\t"},
    {"icmp6_echo", 0, 58, "58@48", "Icmp6InEchos=1 Icmp6OutEchoReplies=0", ""},
    {"icmp6_echoreply", 0, 0, "58@48", "Icmp6InEchoReplies=1", ""},
    {"icmp6_frags", 0, 0, "58@48", "Ip6ReasmReqds=4 Ip6ReasmOKs=1 Icmp6OutEchoReplies=1", TO_PEER "64\t129\t0\t1\t"},
    {"icmp6_ns", 0, 0, "58@48", "Icmp6InNeighborSolicits=1 Icmp6OutNeighborAdvertisements=1", TO_PEER "255\t136\t0\t1\t"},
    {"icmp6_ns", 0, 58, "58@48", "Icmp6OutNeighborAdvertisements=0", ""},
    {"ns_bad_hlim", 0, 0, "58@48", "Icmp6OutNeighborAdvertisements=0", ""},
    {"ns_bad_optlen", 0, 0, "58@48", "Icmp6OutNeighborAdvertisements=0", ""},
    // An error about a closed UDP port: by ICMPv6, then by UDP at the quoted header.
    {"icmp6_unreach_udp", 0, 0, "58@48 255@48", "Icmp6InDestUnreachs=1 Icmp6InErrors=1", ""},
    {"icmp6_unreach_udp", 0, 58, "58@48", "Icmp6InErrors=0", ""},
    {"icmp6_unreach_udp", 0, 255, "58@48 255@48", "Icmp6InErrors=0", ""},
    {"icmp6_unreach_udp_ext", 0, 0, "58@48 255@48", "Icmp6InErrors=1", ""},
    // Malformed input: counted, never offered, answered only where the kernel answers.
    {"ip6_short", P, ALL, "", "Ip6InHdrErrors=1", ""},
    {"ip6_bad_version", P, ALL, "", "Ip6InHdrErrors=1", ""},
    {"ip6_len_past", P, ALL, "", "Ip6InTruncatedPkts=1", ""},
    {"hbh_len_past", P, ALL, "", "Ip6InHdrErrors=1", ""},
    {"hbh_tlv_past", P, ALL, "", "Ip6InHdrErrors=1", ""},
    {"hbh_tlv_lenbyte", P, ALL, "", "Ip6InHdrErrors=1", ""},
    {"hbh_opt_drop", P, ALL, "", "Ip6InHdrErrors=1 Icmp6OutParmProblems=0", ""},
    {"hbh_opt_icmp", P, ALL, "", "Ip6InHdrErrors=1 Icmp6OutParmProblems=1", TO_PEER "64\t4\t2\t1\t42"},
    {"hbh_jumbo_small", P, ALL, "", "Ip6InHdrErrors=2", TO_PEER "64\t4\t0\t1\t44"},
    {"dst_len_past", P, ALL, "", "Ip6InHdrErrors=1", ""},
    {"rthdr_segleft", P, ALL, "", "Ip6InHdrErrors=1", TO_PEER "64\t4\t0\t1\t42"},
    {"frag6_overlap", P, ALL, "", "Ip6ReasmFails=1 Ip6ReasmOKs=0", ""},
    {"frag6_odd_middle", P, ALL, "", "Ip6InHdrErrors=1", TO_PEER "64\t4\t0\t1\t4"},
    {"udp6_len_past", P, ALL, "", "Udp6InErrors=1", ""},
    {"udp6_len_short", P, ALL, "", "Udp6InErrors=1", ""},
    {"udp6_zerosum", P, ALL, "", "Udp6InErrors=1", ""},
    {"tcp6_bad_csum", P, ALL, "", "TcpInErrs=1", ""},
    {"tcp6_bad_doff", P, ALL, "", "TcpInErrs=1", ""},
    {"icmp6_bad_csum", P, ALL, "", "Icmp6InMsgs=1 Icmp6InErrors=1", ""},
};

class Punt6 : public Net6Fixture {};

TEST_F(Punt6, TableOfCases) {
    // Records every offer and takes what the case says.
    dualstack_diverter chooser{[](int proto, sk_buff* skb) {
                                   int take = rec_b().answer;
                                   record(rec_a(), proto, skb);
                                   return take == ALL || take == proto ? 0 : 1;
                               },
                               nullptr};
    ASSERT_EQ(register_dualstack_diverter(&chooser), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pcap) + " flags=" + std::to_string(c.flags) + " take=" + std::to_string(c.take));
        rec_a() = {};
        rec_b().answer = c.take == 0 ? -2 : c.take;
        eth0->punt_enable = c.flags & P;
        inet6_set_forwarding(&init_net, nullptr, (c.flags & F) ? 1 : 0);
        simnet_tx(eth0);
        simnet_tx(eth1);
        vclock_advance(10 * HZ);   // the ICMPv6 error limit refills
        std::map<std::string, u64> before;
        std::istringstream cs(c.counters);
        for (std::string t; cs >> t;) before[t.substr(0, t.find('='))] = counter(t.substr(0, t.find('=')));
        inject(eth0, c.pcap);
        std::string got;
        for (const Offer& o : rec_a().offers) {
            EXPECT_EQ(o.vrfid, 0);
            EXPECT_EQ(o.dev, "eth0");
            got += (got.empty() ? "" : " ") + std::to_string(o.proto) + "@" + std::to_string(o.data_off);
        }
        EXPECT_EQ(got, c.offers);
        std::istringstream cs2(c.counters);
        for (std::string t; cs2 >> t;) {
            std::string name = t.substr(0, t.find('='));
            EXPECT_EQ(counter(name) - before[name], std::stoull(t.substr(t.find('=') + 1))) << name;
        }
        auto out0 = simnet_tx(eth0), out1 = simnet_tx(eth1);
        std::string sent = c.sent;
        if (sent.empty()) {
            EXPECT_TRUE(out0.empty()) << out0.size();
            EXPECT_TRUE(out1.empty()) << out1.size();
            continue;
        }
        std::string kind = sent.substr(0, sent.find(':')), line = sent.substr(sent.find(':') + 1);
        const auto& out = kind == "fwd" ? out1 : out0;
        ASSERT_EQ(out.size(), 1u) << kind;
        auto l = tshark_fields(out, kind == "icmp" ? icmp_fields : kind == "tcp" ? tcp_fields : fwd_fields);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0], line);
    }
    EXPECT_EQ(deregister_dualstack_diverter(&chooser), 0);
}

// The LOCAL_IN rules of IPv6 see a punted packet first, its null route attached.
unsigned local_in_seen = 0;
bool local_in_null_route = false;
unsigned local_in_hook(unsigned, sk_buff* skb, const net_device*, const net_device*, int (*)(sk_buff*)) {
    local_in_seen++;
    local_in_null_route = skb_dst(skb) && skb_rt6(skb)->null_entry;
    return NF_ACCEPT;
}
unsigned drop_hook(unsigned, sk_buff*, const net_device*, const net_device*, int (*)(sk_buff*)) { return NF_DROP; }

TEST_F(Punt6, LocalInRulesSeePuntedPacketsFirst) {
    nf_hook_ops ops{local_in_hook, NFPROTO_IPV6, NF_INET_LOCAL_IN, 0};
    nf_register_hook(&ops);
    register_dualstack_diverter(&div_a);
    rec_a().answer = 0;
    eth0->punt_enable = 1;
    inject(eth0, "udp6_noroute");
    EXPECT_EQ(local_in_seen, 1u);
    EXPECT_TRUE(local_in_null_route);
    EXPECT_EQ(codes(), std::vector<int>{255});
    // A rule that drops it: the diverters never see it, nothing is counted.
    nf_hook_ops drop{drop_hook, NFPROTO_IPV6, NF_INET_LOCAL_IN, 10};
    nf_register_hook(&drop);
    rec_a() = {};
    u64 deliv = counter("Ip6InDelivers");
    inject(eth0, "udp6_noroute");
    EXPECT_TRUE(rec_a().offers.empty());
    EXPECT_EQ(counter("Ip6InDelivers"), deliv);
    nf_unregister_hook(&drop);
    nf_unregister_hook(&ops);
}

// A locally generated packet on a reject route takes the output item and
// the kernel's handling; it is never punted.
TEST_F(Punt6, LocalPacketOnRejectRouteIsNotPunted) {
    register_dualstack_diverter(&div_a);
    rec_a().answer = 0;
    eth0->punt_enable = 1;
    init_net.loopback_dev->punt_enable = 1;
    flowi fl;
    fl.fl6_dst = A6("2001:db8:66::7");
    dst_entry* dst = ip6_route_output(&init_net, nullptr, &fl);
    ASSERT_TRUE(dst);
    EXPECT_EQ(dst->error, -ENETUNREACH);
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 128);
    std::memset(skb_put(skb, 8), 0, 8);
    u64 outno = counter("Ip6OutNoRoutes"), inno = counter("Ip6InNoRoutes");
    EXPECT_EQ(ip6_xmit_k(skb, dst, A6("2001:db8:1::1"), fl.fl6_dst, 253, 64), 0);
    EXPECT_EQ(counter("Ip6OutNoRoutes") - outno, 1u);
    EXPECT_EQ(counter("Ip6InNoRoutes"), inno);
    for (const Offer& o : rec_a().offers) EXPECT_NE(o.proto, 255);
    // The same lookup through the sender's path fails instead.
    dst_entry* d2;
    EXPECT_EQ(ip6_dst_lookup_k(&init_net, &fl, &d2), -ENETUNREACH);
}

// A neighbour advertisement a diverter takes still updates the neighbour
// table; an unsolicited one for an unknown neighbour does not create one.
TEST_F(Punt6, AdvertisementTakenStillUpdatesNeighbours) {
    register_dualstack_diverter(&div_a);
    for (int take : {0, 1}) {
        SCOPED_TRACE(take);
        ndisc_neigh_update(eth0, A6("2001:db8:1::2"), PEER_MAC);
        rec_a() = {};
        rec_a().answer = take ? 0 : 1;
        inject(eth0, "icmp6_na");
        EXPECT_EQ(codes(), std::vector<int>{58});
        u8 ll[6];
        ASSERT_TRUE(ndisc_neigh_lookup(eth0, A6("2001:db8:1::2"), ll));
        EXPECT_EQ(Frame(ll, ll + 6), (Frame{2, 0, 0, 0, 0, 0x22}));
    }
    ndisc_neigh_flush_dev(eth0);
    inject(eth0, "icmp6_na");
    EXPECT_FALSE(ndisc_neigh_exists(eth0, A6("2001:db8:1::2")));
}

// A router advertisement makes a default route unless a diverter took it.
TEST_F(Punt6, RouterAdvertisementTakenIsNotProcessed) {
    register_dualstack_diverter(&div_a);
    rt6_route r;
    rec_a().answer = 0;
    inject(eth0, "icmp6_ra");
    EXPECT_EQ(codes(), std::vector<int>{58});
    EXPECT_NE(fib6_lookup(&init_net, A6("2001:db8:5::1"), 0, &r), 0);
    rec_a().answer = 1;
    inject(eth0, "icmp6_ra");
    ASSERT_EQ(fib6_lookup(&init_net, A6("2001:db8:5::1"), 0, &r), 0);
    EXPECT_EQ(r.plen, 0);
    EXPECT_TRUE(r.gateway == A6("fe80::2"));
    EXPECT_EQ(r.dev, eth0);
}

// A redirect a diverter takes is still followed.
TEST_F(Punt6, RedirectTakenIsStillFollowed) {
    rt6_route dflt;
    dflt.dev = eth0;
    dflt.gateway = A6("fe80::2");
    ASSERT_EQ(ip6_route_add(&init_net, dflt), 0);
    register_dualstack_diverter(&div_a);
    rec_a().answer = 0;
    inject(eth0, "icmp6_redirect");
    EXPECT_EQ(codes(), std::vector<int>{58});
    rt6_route r;
    ASSERT_EQ(fib6_lookup(&init_net, A6("2001:db8:77::5"), 0, &r), 0);
    EXPECT_EQ(r.plen, 128);
    EXPECT_TRUE(r.gateway == A6("fe80::3"));
    u8 ll[6];
    ASSERT_TRUE(ndisc_neigh_lookup(eth0, A6("fe80::3"), ll));
    EXPECT_EQ(ll[5], 3);
}

// A socket gets its datagram and the diverters nothing; an error about a
// datagram it sent reaches it.
TEST_F(Punt6, SocketsTakeWhatIsTheirs) {
    register_dualstack_diverter(&div_a);
    sock6* sk = udp6_sock_create(&init_net, IPPROTO_UDP, {}, 9);
    sock6* err_sk = udp6_sock_create(&init_net, IPPROTO_UDP, A6("2001:db8:1::1"), 7000);
    sock6* lst = tcp6_sock_create(&init_net, TCP_LISTEN_K, {}, 80);
    inject(eth0, "udp6_local");
    inject(eth0, "udp6_badsum");
    inject(eth0, "tcp6_syn");
    inject(eth0, "icmp6_unreach_udp");
    EXPECT_EQ(codes(), std::vector<int>{58});
    EXPECT_EQ(skb_queue_len(&sk->sk.receive_queue), 1u);
    EXPECT_EQ(counter("Udp6InDatagrams"), 1u);
    EXPECT_EQ(counter("Udp6InErrors"), 1u);
    EXPECT_EQ(skb_queue_len(&lst->sk.receive_queue), 1u);
    EXPECT_EQ(err_sk->sk.errors_seen, 1u);
    EXPECT_TRUE(simnet_tx(eth0).empty());
    for (sock6* s : {sk, err_sk, lst}) sock6_release(s);
}

// A reassembly that never completes: the sender hears of it when the first
// fragment came.
TEST_F(Punt6, ReassemblyTimeoutTellsTheSender) {
    inject(eth0, "frag6_first");
    EXPECT_TRUE(simnet_tx(eth0).empty());
    ip6_frag_expire_all(&init_net);
    EXPECT_EQ(counter("Ip6ReasmTimeout"), 1u);
    EXPECT_EQ(counter("Ip6ReasmFails"), 1u);
    auto l = tshark_fields(simnet_tx(eth0), icmp_fields);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "02:00:00:00:00:02\t2001:db8:1::1\t2001:db8:1::2\t64\t3\t1\t1\t");
}

// Over the memory bound the oldest queue goes before a fragment is queued.
TEST_F(Punt6, ReassemblyMemoryIsBounded) {
    net_ipv6(&init_net)->frag_high_thresh = 1;
    inject(eth0, "icmp6_frags");
    EXPECT_EQ(counter("Ip6ReasmOKs"), 0u);
    EXPECT_EQ(counter("Ip6ReasmFails"), 3u);   // each fragment evicts the queue of the one before
    EXPECT_LE(net_ipv6(&init_net)->frag_mem, 2000u);
    ip6_frag_expire_all(&init_net);
    EXPECT_EQ(net_ipv6(&init_net)->frag_mem, 0u);
}

// An unresolved next hop is solicited at its solicited-node group.
TEST_F(Punt6, UnresolvedNeighbourIsSolicited) {
    ndisc_neigh_flush_dev(eth0);
    inject(eth0, "icmp6_echo");
    auto out = simnet_tx(eth0);
    auto l = tshark_fields(out, {"eth.dst", "ipv6.dst", "ipv6.hlim", "icmpv6.type", "icmpv6.nd.ns.target_address",
                                 "icmpv6.opt.linkaddr", "icmpv6.checksum.status"});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "33:33:ff:00:00:02\tff02::1:ff00:2\t255\t135\t2001:db8:1::2\t02:00:00:00:00:01\t1");
    EXPECT_TRUE(ndisc_neigh_exists(eth0, A6("2001:db8:1::2")));
}

// Each VRF has its own table: a device of VRF 2 punts what VRF 2 cannot
// route, with VRF 2's id on the packet and VRF 2's counters.
TEST_F(Punt6, PuntInAVrfUsesItsTableAndId) {
    net* vrf2 = get_net_ns_by_vrfid(2);
    ASSERT_TRUE(vrf2);
    net_device* v2 = simnet_create(vrf2, "v2eth", CARD_MAC);
    ASSERT_TRUE(v2);
    ASSERT_EQ(inet6_addr_add(v2, A6("2001:db8:1::1"), 64), 0);
    v2->punt_enable = 1;
    register_dualstack_diverter(&div_a);
    rec_a().answer = 0;
    // init_net routes 2001:db8:2::/64; VRF 2 does not.
    inject(v2, "udp6_foreign");
    ASSERT_EQ(codes(), std::vector<int>{255});
    EXPECT_EQ(rec_a().offers[0].vrfid, 2);
    EXPECT_EQ(rec_a().offers[0].dev, "v2eth");
    EXPECT_EQ(ipv6_mib_get(vrf2, "Ip6InDelivers"), 1u);
    EXPECT_EQ(counter("Ip6InDelivers"), 0u);
    simnet_destroy(v2);
    put_net(vrf2);
}

// Input counters go to the namespace and to the IPv6 device of the route:
// the loopback's for the null route, the address's device for local delivery.
TEST_F(Punt6, DeviceCountersFollowTheRoute) {
    register_dualstack_diverter(&div_a);
    eth0->punt_enable = 1;
    inet6_dev* lo6 = __in6_dev_get(init_net.loopback_dev);
    inet6_dev* eth0_6 = __in6_dev_get(eth0);
    ASSERT_TRUE(lo6 && eth0_6);
    rec_a().answer = 0;
    inject(eth0, "udp6_noroute");
    EXPECT_EQ(lo6->stats.ip.get(IPSTATS_MIB_INDELIVERS), 1u);
    EXPECT_EQ(eth0_6->stats.ip.get(IPSTATS_MIB_INRECEIVES), 1u);
    rec_a().answer = 1;
    inject(eth0, "proto6_253");
    EXPECT_EQ(eth0_6->stats.ip.get(IPSTATS_MIB_INUNKNOWNPROTOS), 1u);
    inject(eth0, "icmp6_unreach_udp");
    EXPECT_EQ(eth0_6->stats.icmp.get(ICMP6_MIB_INERRORS), 1u);
    EXPECT_EQ(eth0_6->stats.icmp_in.get(ICMPV6_DEST_UNREACH), 1u);
    EXPECT_EQ(counter("Icmp6InErrors"), 1u);
}

TEST(In6Pton, TextualForms) {
    in6_addr a;
    EXPECT_TRUE(in6_pton("::", &a) && ipv6_addr_any(a));
    EXPECT_TRUE(in6_pton("2001:db8::1", &a));
    EXPECT_EQ(a.s6_addr[0], 0x20);
    EXPECT_EQ(a.s6_addr[3], 0xb8);
    EXPECT_EQ(a.s6_addr[15], 1);
    EXPECT_TRUE(in6_pton("1:2:3:4:5:6:7:8", &a));
    EXPECT_EQ(a.s6_addr[14], 0);
    EXPECT_EQ(a.s6_addr[15], 8);
    for (const char* bad : {"", ":", "1:", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "g::", "1:2:3:4:5:6:7", "1::2:3:4:5:6:7:8"})
        EXPECT_FALSE(in6_pton(bad, &a)) << bad;
}

}  // namespace
