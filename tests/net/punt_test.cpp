// The IPv4 punt and the offers of the receive paths, with real frames.
#include <unistd.h>
#include "net_env.h"

namespace {

// ---- The punt table ----------------------------------------------------------------------------
struct PuntCase {
    const char* pcap;
    // punt sets eth0's punt_enable, forwarding is switched for init_net, and take becomes the
    // recorder's answer.
    bool punt, forwarding, take;
    bool offered;               // with code 255 at the IPv4 header
    // Increases caused by this one case, not totals, because the card isn't booted again between
    // rows.
    int in_delivers, in_addr_errors, in_no_routes;
    const char* sent;           // what eth0/eth1 sent: "" none, "icmp 3/0" net unreachable, "fwd" forwarded
};

// With punting on and forwarding off, a packet for another host or without a route is offered:
// taking it counts one delivery, while declining it counts nothing and sends nothing. Forwarding
// turns the punt off for both kinds, but a martian destination is still offered.
const PuntCase punt_cases[] = {
    // foreign: a route to another host
    {"udp_foreign", true, false, true, true, 1, 0, 0, ""},
    {"udp_foreign", true, false, false, true, 0, 0, 0, ""},
    {"udp_foreign", false, false, true, false, 0, 1, 0, ""},
    {"udp_foreign", true, true, true, false, 0, 0, 0, "fwd"},
    {"udp_foreign", false, true, true, false, 0, 0, 0, "fwd"},
    // no route at all
    {"udp_noroute", true, false, true, true, 1, 0, 0, ""},
    {"udp_noroute", true, false, false, true, 0, 0, 0, ""},
    {"udp_noroute", false, false, true, false, 0, 1, 0, ""},
    {"udp_noroute", true, true, true, false, 0, 0, 1, "icmp 3/0"},
    {"udp_noroute", false, true, false, false, 0, 0, 1, "icmp 3/0"},
    // martian destination: forwarding or not
    {"udp_martian", true, false, true, true, 1, 0, 0, ""},
    {"udp_martian", true, true, true, true, 1, 0, 0, ""},
    {"udp_martian", true, true, false, true, 0, 0, 0, ""},
    {"udp_martian", false, true, true, false, 0, 1, 0, ""},
    // local: never a punt (the UDP place offers it, code 17)
    {"udp_local", true, false, true, false, 1, 0, 0, ""},
    {"udp_local", false, true, false, false, 1, 0, 0, "icmp 3/3"},
};

class Punt : public NetFixture {};

TEST_F(Punt, TableOfCases) {
    for (const PuntCase& c : punt_cases) {
        SCOPED_TRACE(std::string(c.pcap) + " punt=" + std::to_string(c.punt) + " fwd=" + std::to_string(c.forwarding) +
                     " take=" + std::to_string(c.take));
        // Registering and deregistering inside the loop checks both return values for each row. If
        // an ASSERT leaves the loop early, TearDown removes the diverter.
        ASSERT_EQ(register_dualstack_diverter(&div_a), 0);
        rec_a() = {};
        // The recorder's answer is inverted from the table's flag: take true gives 0, take false
        // gives 1.
        rec_a().answer = c.take ? 0 : 1;
        eth0->punt_enable = c.punt;
        inet_set_forwarding(&init_net, nullptr, c.forwarding);
        u64 deliv = ip_mib(IPSTATS_MIB_INDELIVERS), addr = ip_mib(IPSTATS_MIB_INADDRERRORS),
            noroute = ip_mib(IPSTATS_MIB_INNOROUTES);
        // Reading a device's sent frames also empties its list, so these two calls discard
        // leftovers that would otherwise be counted for this row.
        simnet_tx(eth0);
        simnet_tx(eth1);
        vclock_advance(10 * HZ);   // the unreachable route's tokens are full again
        inject(eth0, c.pcap);
        int punts = 0;
        for (const Offer& o : rec_a().offers) {
            // A local datagram is offered too, but by UDP with code 17. Skipping it keeps punts at
            // 0 for the udp_local rows.
            if (o.proto != 255) continue;
            punts++;
            EXPECT_EQ(o.data_off, 0);             // the IPv4 header
            // Version 4 and a header length of five 32-bit words, so the data starts at an IPv4
            // header without options.
            EXPECT_EQ(o.data[0], 0x45);
            EXPECT_EQ(o.vrfid, 0);
            EXPECT_EQ(o.dev, "eth0");
        }
        EXPECT_EQ(punts, c.offered ? 1 : 0);
        EXPECT_EQ(ip_mib(IPSTATS_MIB_INDELIVERS) - deliv, u64(c.in_delivers));
        EXPECT_EQ(ip_mib(IPSTATS_MIB_INADDRERRORS) - addr, u64(c.in_addr_errors));
        EXPECT_EQ(ip_mib(IPSTATS_MIB_INNOROUTES) - noroute, u64(c.in_no_routes));
        auto out0 = simnet_tx(eth0), out1 = simnet_tx(eth1);
        std::string sent = c.sent;
        if (sent.empty()) {
            EXPECT_TRUE(out0.empty() && out1.empty());
        } else if (sent == "fwd") {
            ASSERT_EQ(out1.size(), 1u);
            // Forwarding lowers the TTL, which also changes the header checksum, so the two are
            // checked together. The destination MAC has to be the one SetUp entered for 20.0.0.5.
            auto l = tshark_fields(out1, {"eth.dst", "ip.dst", "ip.ttl", "ip.checksum.status", "udp.dstport"});
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0], "02:00:00:00:01:05\t20.0.0.5\t63\t1\t9");
        } else {
            ASSERT_EQ(out0.size(), 1u);
            auto l = tshark_fields(out0, {"ip.src", "ip.dst", "ip.checksum.status", "icmp.type", "icmp.code",
                                          "icmp.checksum.status", "udp.dstport"});
            ASSERT_EQ(l.size(), 1u);
            // Skips the five characters of "icmp ", so "icmp 3/3" leaves "3/3", which splits at
            // the slash into type 3 and code 3.
            std::string tc = sent.substr(5);
            std::string type = tc.substr(0, tc.find('/')), code = tc.substr(tc.find('/') + 1);
            // The addresses come from the outer header, from the card to the sender. Port 9 comes
            // from the datagram quoted inside the error, which shows that the right packet was
            // quoted.
            EXPECT_EQ(l[0], "10.0.0.1\t10.0.0.2\t1\t" + type + "\t" + code + "\t1\t9");
        }
        EXPECT_EQ(deregister_dualstack_diverter(&div_a), 0);
    }
}

// The LOCAL_IN rules see a punted packet before the diverters, without a route.
unsigned local_in_seen = 0;
// A global because the hook is a plain function with nowhere else to leave its result.
bool local_in_had_route = false;
unsigned local_in_hook(unsigned, sk_buff* skb, const net_device*, const net_device*, int (*)(sk_buff*)) {
    local_in_seen++;
    local_in_had_route = skb_dst(skb) != nullptr;
    // Accepting lets the packet go on to the diverters, which the test needs for its check on the
    // offers.
    return NF_ACCEPT;
}

TEST_F(Punt, LocalInRulesSeePuntedPacketsFirst) {
    nf_hook_ops ops{local_in_hook, PF_INET, NF_INET_LOCAL_IN, 0};
    nf_register_hook(&ops);
    register_dualstack_diverter(&div_a);
    rec_a().answer = 0;
    eth0->punt_enable = 1;
    // The counter outlives a single test, so it starts from zero here.
    local_in_seen = 0;
    inject(eth0, "udp_foreign");
    // This check gives the next one its meaning: local_in_had_route is false from the start, so it
    // would also pass if the hook had never run.
    EXPECT_EQ(local_in_seen, 1u);
    EXPECT_FALSE(local_in_had_route);
    EXPECT_EQ(rec_a().offers.size(), 1u);
    // ops is on the stack and must be unregistered before the function returns. The checks above
    // are EXPECTs so that a failure can't skip this line.
    nf_unregister_hook(&ops);
}

// ---- Transport places ---------------------------------------------------------------------------
// A card booted again after a reset sends as a fresh card does: its first
// packet carries the IP identification the first card's did.
TEST_F(Punt, IpIdentificationStartsAgainAfterAReset) {
    auto reply_ident = [&] {
        inject(eth0, "icmp_echo");
        std::vector<Frame> tx = simnet_tx(eth0);
        return tx.size() == 1 && tx[0].size() >= 34 ? int(be16_load(&tx[0][14 + 4])) : -1;
    };
    int first = reply_ident();
    ASSERT_GE(first, 0);
    EXPECT_NE(reply_ident(), first);   // each packet takes the next
    // The fixture's reset, then its boot again.
    TearDown();
    SetUp();
    EXPECT_EQ(reply_ident(), first);
}

// ---- Transport places ---------------------------------------------------------------------------
class Offers : public NetFixture {
protected:
    // The base SetUp comes first because it boots the card and clears the recorder. From then on
    // div_a declines whatever it is offered until a test sets its answer to 0.
    void SetUp() override {
        NetFixture::SetUp();
        register_dualstack_diverter(&div_a);
    }
    // Codes stay in the order of the offers, repeats included, so comparing the list checks
    // number, order and kind at once.
    std::vector<int> codes() {
        std::vector<int> v;
        for (const Offer& o : rec_a().offers) v.push_back(o.proto);
        return v;
    }
};

TEST_F(Offers, TcpSynDeclinedIsResetTakenIsNot) {
    rec_a().answer = 1;
    inject(eth0, "tcp_syn");
    ASSERT_EQ(codes(), std::vector<int>{6});
    EXPECT_EQ(rec_a().offers[0].data_off, 20);   // the TCP header
    auto out = simnet_tx(eth0);
    ASSERT_EQ(out.size(), 1u);
    // The expected flags 0x0014 are RST (0x04) plus ACK (0x10). The SYN carries no acknowledgement
    // to take a sequence number from, so the reset uses 0 and acknowledges 1001, as a SYN takes up
    // one sequence number.
    auto l = tshark_fields(out, {"ip.src", "ip.dst", "ip.checksum.status", "tcp.srcport", "tcp.dstport", "tcp.flags",
                                 "tcp.seq_raw", "tcp.ack_raw", "tcp.window_size_value", "tcp.checksum.status"});
    ASSERT_EQ(l.size(), 1u);
    // RST+ACK acknowledging the SYN (seq 1000 + 1).
    EXPECT_EQ(l[0], "10.0.0.1\t10.0.0.2\t1\t80\t40000\t0x0014\t0\t1001\t0\t1");
    EXPECT_EQ(init_net.mib.tcp.get(TCP_MIB_OUTRSTS), 1u);

    rec_a() = {};
    rec_a().answer = 0;
    inject(eth0, "tcp_syn");
    EXPECT_EQ(codes(), std::vector<int>{6});
    EXPECT_TRUE(simnet_tx(eth0).empty());
    // Still the 1 from the first half: the segment that was taken added no reset.
    EXPECT_EQ(init_net.mib.tcp.get(TCP_MIB_OUTRSTS), 1u);
}

TEST_F(Offers, TcpAckGetsResetWithItsAckNumber) {
    inject(eth0, "tcp_ack");
    auto l = tshark_fields(simnet_tx(eth0), {"tcp.flags", "tcp.seq_raw", "tcp.checksum.status"});
    ASSERT_EQ(l.size(), 1u);
    // A segment that carries an ACK is answered by a bare RST (0x04) whose sequence number is the
    // acknowledgement it received, here 7777.
    EXPECT_EQ(l[0], "0x0004\t7777\t1");
}

TEST_F(Offers, Port179IsNeitherOfferedNorAnswered) {
    // One segment goes to port 179 and the other comes from it. The recorder is left declining, so
    // the missing reset can't be explained by a diverter having taken the segment.
    for (const char* p : {"tcp_syn_179", "tcp_from_179"}) {
        SCOPED_TRACE(p);
        u64 errs = init_net.mib.tcp.get(TCP_MIB_INERRS);
        inject(eth0, p);
        EXPECT_TRUE(rec_a().offers.empty());
        EXPECT_TRUE(simnet_tx(eth0).empty());
        EXPECT_EQ(init_net.mib.tcp.get(TCP_MIB_INERRS), errs);
    }
}

TEST_F(Offers, TimeWaitNewDataAsksForReset) {
    // The addresses and ports have to match those of the injected segment, so that the lookup
    // finds this time-wait socket and not an empty port.
    sock* tw = tcp_sock_create(&init_net, TCP_TIME_WAIT_K, inet_addr(10, 0, 0, 1), 80, inet_addr(10, 0, 0, 2), 40001, 1500);
    inject(eth0, "tcp_data_tw");
    // Released before the first ASSERT, so a failure below doesn't also leave a socket for
    // TearDown to report.
    sock_release_k(tw);
    EXPECT_EQ(codes(), std::vector<int>{6});
    auto l = tshark_fields(simnet_tx(eth0), {"tcp.flags", "tcp.seq_raw", "tcp.checksum.status"});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "0x0004\t1\t1");
}

TEST_F(Offers, UdpWithoutSocket) {
    for (int take : {0, 1}) {
        SCOPED_TRACE(take);
        rec_a() = {};
        rec_a().answer = take ? 0 : 1;
        // Read afresh in each pass, because the declined pass raises the counter by one before the
        // second pass starts.
        u64 noports = init_net.mib.udp.get(UDP_MIB_NOPORTS);
        inject(eth0, "udp_local");
        ASSERT_EQ(codes(), std::vector<int>{17});
        EXPECT_EQ(rec_a().offers[0].data_off, 20);
        EXPECT_EQ(rec_a().offers[0].data.size(), 8u + 18u);   // trimmed to the UDP length
        auto out = simnet_tx(eth0);
        if (take) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(init_net.mib.udp.get(UDP_MIB_NOPORTS), noports);
            // A taken datagram ends here: the port unreachable checks below apply only to the
            // declined one.
            continue;
        }
        EXPECT_EQ(init_net.mib.udp.get(UDP_MIB_NOPORTS), noports + 1);
        auto l = tshark_fields(out, {"ip.src", "ip.dst", "ip.ttl", "ip.checksum.status", "icmp.type", "icmp.code",
                                     "icmp.checksum.status", "udp.srcport", "udp.dstport"});
        ASSERT_EQ(l.size(), 1u);
        // Type 3 code 3 is port unreachable. TTL 64 belongs to the card's own header, while ports
        // 5000 and 9 are read from the quoted datagram.
        EXPECT_EQ(l[0], "10.0.0.1\t10.0.0.2\t64\t1\t3\t3\t1\t5000\t9");
    }
}

TEST_F(Offers, UdpSocketGetsTheDatagramNotTheDiverters) {
    // Bound to address 0, so the socket accepts port 9 on any local address. The lookup finds it
    // first and the datagram is queued without reaching the diverters.
    sock* sk = udp_sock_create(&init_net, IPPROTO_UDP, 0, 9);
    inject(eth0, "udp_local");
    EXPECT_TRUE(rec_a().offers.empty());
    EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1u);
    EXPECT_EQ(init_net.mib.udp.get(UDP_MIB_INDATAGRAMS), 1u);
    // TearDown expects no live sockets and no extra packet buffers, so the socket and the datagram
    // still in its queue must be gone by then.
    sock_release_k(sk);
}

TEST_F(Offers, UdpLiteIsOfferedAsUdp) {
    rec_a().answer = 0;
    inject(eth0, "udplite_local");
    // UDP-Lite has protocol number 136 of its own, yet the diverter sees 17 and can't tell the two
    // apart by the code.
    EXPECT_EQ(codes(), std::vector<int>{17});
}

// The freeing is checked by TearDown, whose packet buffer count would be off if either pass kept
// one.
TEST_F(Offers, BroadcastUdpIsOfferedAndFreedEitherWay) {
    for (int take : {0, 1}) {
        rec_a() = {};
        rec_a().answer = take ? 0 : 1;
        inject(eth0, "udp_bcast");
        EXPECT_EQ(codes(), std::vector<int>{17});
        EXPECT_TRUE(simnet_tx(eth0).empty());
    }
    // A total over both passes: even a declined broadcast is neither counted as a missing port nor
    // answered with an ICMP error.
    EXPECT_EQ(init_net.mib.udp.get(UDP_MIB_NOPORTS), 0u);
}

TEST_F(Offers, EchoRequestTakenIsNotAnswered) {
    rec_a().answer = 0;
    inject(eth0, "icmp_echo");
    ASSERT_EQ(codes(), std::vector<int>{1});
    EXPECT_EQ(rec_a().offers[0].data_off, 28);   // the body, the ICMP header pulled
    EXPECT_TRUE(simnet_tx(eth0).empty());
    // The message is counted by ICMP, in total and by type, even though the diverter took it. Only
    // the reply is missing.
    EXPECT_EQ(init_net.mib.icmp.get(ICMP_MIB_INMSGS), 1u);
    EXPECT_EQ(init_net.mib.icmp_in.get(ICMP_ECHO), 1u);
}

TEST_F(Offers, EchoRequestDeclinedIsAnswered) {
    inject(eth0, "icmp_echo");
    auto l = tshark_fields(simnet_tx(eth0), {"eth.dst", "ip.src", "ip.dst", "ip.checksum.status", "icmp.type",
                                             "icmp.code", "icmp.ident", "icmp.seq", "icmp.checksum.status", "data.len"});
    ASSERT_EQ(l.size(), 1u);
    // The reply gives back the identifier 4660, the sequence number 1 and 18 bytes of data, with
    // type 0 in place of the request's 8.
    EXPECT_EQ(l[0], "02:00:00:00:00:02\t10.0.0.1\t10.0.0.2\t1\t0\t0\t4660\t1\t1\t18");
    EXPECT_EQ(init_net.mib.icmp_out.get(ICMP_ECHOREPLY), 1u);
}

TEST_F(Offers, EchoReplyIsOfferedTwice) {
    inject(eth0, "icmp_echoreply");
    // One injected reply that is declined yields two offers with the same code and offset, so a
    // diverter that counts packets would count it twice.
    ASSERT_EQ(codes(), (std::vector<int>{1, 1}));
    EXPECT_EQ(rec_a().offers[0].data_off, rec_a().offers[1].data_off);
}

TEST_F(Offers, UnknownIcmpTypeIsAnErrorWithoutOffer) {
    inject(eth0, "icmp_type19");
    EXPECT_TRUE(rec_a().offers.empty());
    EXPECT_EQ(init_net.mib.icmp.get(ICMP_MIB_INERRORS), 1u);
}

TEST_F(Offers, IcmpErrorAboutUdpIsOfferedByIcmpThenUdp) {
    inject(eth0, "icmp_unreach_udp");
    // ICMP offers the error first with code 1. Once that is declined, UDP finds no socket for the
    // quoted datagram and offers it with code 255, not 17. Both offers start at the quoted IPv4
    // header, 20 + 8 = 28 bytes in.
    ASSERT_EQ(codes(), (std::vector<int>{1, 255}));
    EXPECT_EQ(rec_a().offers[0].data[0], 0x45);   // the quoted header
    EXPECT_EQ(rec_a().offers[1].data[0], 0x45);
    EXPECT_EQ(rec_a().offers[1].data_off, 28);
    EXPECT_EQ(init_net.mib.icmp.get(ICMP_MIB_INERRORS), 1u);
    rec_a() = {};
    rec_a().answer = 0;
    inject(eth0, "icmp_unreach_udp");
    EXPECT_EQ(codes(), std::vector<int>{1});
    // Taking the first offer ends the handling: UDP makes no second offer and the error count
    // stays at 1.
    EXPECT_EQ(init_net.mib.icmp.get(ICMP_MIB_INERRORS), 1u);
}

TEST_F(Offers, UnknownProtocolIsOfferedAtItsTransportHeader) {
    for (int take : {0, 1}) {
        rec_a() = {};
        rec_a().answer = take ? 0 : 1;
        u64 unknown = ip_mib(IPSTATS_MIB_INUNKNOWNPROTOS), deliv = ip_mib(IPSTATS_MIB_INDELIVERS);
        inject(eth0, "proto253");
        ASSERT_EQ(codes(), std::vector<int>{255});
        // The code is 255 as for a punt, so only the offset tells them apart: 20 here, 0 for a
        // punted packet.
        EXPECT_EQ(rec_a().offers[0].data_off, 20);
        auto out = simnet_tx(eth0);
        // Each packet is counted in exactly one place: as delivered when taken, as an unknown
        // protocol when declined.
        EXPECT_EQ(ip_mib(IPSTATS_MIB_INDELIVERS) - deliv, take ? 1u : 0u);
        EXPECT_EQ(ip_mib(IPSTATS_MIB_INUNKNOWNPROTOS) - unknown, take ? 0u : 1u);
        if (take) {
            EXPECT_TRUE(out.empty());
        } else {
            auto l = tshark_fields(out, {"icmp.type", "icmp.code", "icmp.checksum.status"});
            ASSERT_EQ(l.size(), 1u);
            // Type 3 code 2 is protocol unreachable.
            EXPECT_EQ(l[0], "3\t2\t1");
        }
    }
}

TEST_F(Offers, ArpIsAnsweredWhetherTakenOrNot) {
    for (int take : {0, 1}) {
        SCOPED_TRACE(take);
        rec_a() = {};
        rec_a().answer = take ? 0 : 1;
        inject(eth0, "arp_request");
        ASSERT_EQ(codes(), std::vector<int>{255});
        // An ARP packet has no IP header before it, so its data starts right at the network
        // header.
        EXPECT_EQ(rec_a().offers[0].data_off, 0);
        EXPECT_EQ(be16_load(rec_a().offers[0].data.data()), 1);   // ARP hardware type
        auto l = tshark_fields(simnet_tx(eth0), {"eth.dst", "eth.src", "arp.opcode", "arp.src.hw_mac",
                                                 "arp.src.proto_ipv4", "arp.dst.hw_mac", "arp.dst.proto_ipv4"});
        ASSERT_EQ(l.size(), 1u);
        // Opcode 2 is a reply, sent to the asker and giving eth0's MAC for 10.0.0.1. It is
        // expected in both passes, so taking an ARP request doesn't suppress the answer.
        EXPECT_EQ(l[0], "02:00:00:00:00:02\t02:00:00:00:00:01\t2\t02:00:00:00:00:01\t10.0.0.1\t02:00:00:00:00:02\t10.0.0.2");
    }
}

TEST_F(Offers, ProxyArpRequestIsOfferedAgainWhenProcessedAnew) {
    inet_set_forwarding(&init_net, nullptr, 1);
    pneigh_add_k(&init_net, inet_addr(20, 0, 0, 9), nullptr);
    inject(eth0, "arp_proxy");
    EXPECT_EQ(codes(), std::vector<int>{255});
    // The request waits in the proxy queue, so no reply may have left yet.
    EXPECT_EQ(arp_proxy_queue_len(), 1u);
    EXPECT_TRUE(simnet_tx(eth0).empty());
    // One second of virtual time runs the queue. The request then goes through ARP processing
    // again, which brings the second offer as well as the reply.
    vclock_advance(HZ);
    EXPECT_EQ(codes(), (std::vector<int>{255, 255}));
    auto l = tshark_fields(simnet_tx(eth0), {"arp.opcode", "arp.src.proto_ipv4", "arp.src.hw_mac"});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "2\t20.0.0.9\t02:00:00:00:00:01");
}

TEST_F(Offers, ReassembledIcmpCarriesAValidHeaderChecksum) {
    rec_a().answer = 0;
    inject(eth0, "icmp_frags");
    ASSERT_EQ(codes(), std::vector<int>{1});
    EXPECT_EQ(ip_mib(IPSTATS_MIB_REASMOKS), 1u);
    const Offer& o = rec_a().offers[0];
    // The reassembled body without its 8-byte ICMP header. With that and the 20-byte IPv4 header
    // the packet is 328 bytes long.
    EXPECT_EQ(o.data.size(), 300u);
    EXPECT_EQ(o.data_off, 28);
    // The header the diverter saw, checked by tshark.
    rec_b() = {};
    dualstack_diverter grab{[](int p, sk_buff* skb) {
                                Offer x{p, 0, 0, Frame(skb->len + 28), ""};
                                // The negative offset reaches back over the pulled ICMP header and
                                // the IPv4 header, 8 + 20 = 28 bytes, which is why the buffer is
                                // that much larger than skb->len.
                                skb_copy_bits(skb, -28, x.data.data(), int(skb->len) + 28);
                                rec_b().offers.push_back(x);
                                // Returning 1 declines, so this diverter only looks at the packet.
                                return 1;
                            },
                            nullptr};
    register_dualstack_diverter(&grab);
    inject(eth0, "icmp_frags");
    // grab is a local object, so it is deregistered before the ASSERT below can return from the
    // test.
    deregister_dualstack_diverter(&grab);
    ASSERT_FALSE(rec_b().offers.empty());
    // tshark reads Ethernet frames, so the captured packet gets a header made up here:
    // destination, source and type 0x0800 for IPv4.
    Frame f(CARD_MAC, CARD_MAC + 6);
    f.insert(f.end(), PEER_MAC, PEER_MAC + 6);
    f.push_back(0x08);
    f.push_back(0x00);
    f.insert(f.end(), rec_b().offers[0].data.begin(), rec_b().offers[0].data.end());
    // Reassembly changes the total length and clears the fragment fields, so the header checksum
    // holds only if it was computed anew. The expected length is 328, with both fragment fields 0.
    auto l = tshark_fields({f}, {"ip.len", "ip.flags.mf", "ip.frag_offset", "ip.checksum.status", "icmp.checksum.status"});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "328\t0\t0\t1\t1");
}

// zelp: only frames whose 8-byte LLC/SNAP header matches are offered.
TEST_F(Offers, ZelpFramesBySnapByte) {
    std::vector<Frame> frames = load_pcap("zelp");
    // Guards the loop: with a missing or empty capture it would check nothing and still pass.
    ASSERT_EQ(frames.size(), 9u);
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        rec_a() = {};
        // Frames go in one at a time, not through inject, so that an offer can be tied to its
        // frame. Only the first one may produce an offer.
        simnet_rx(eth0, frames[i]);
        if (i == 0) {
            ASSERT_EQ(codes(), std::vector<int>{255});
            EXPECT_EQ(Frame(rec_a().offers[0].data.begin(), rec_a().offers[0].data.begin() + 8),
                      (Frame{0xAA, 0xAA, 0x03, 0x00, 0x1B, 0x7C, 0x88, 0xB5}));
        } else {
            EXPECT_TRUE(rec_a().offers.empty());
        }
    }
    rec_a() = {};
    inject(eth0, "llc_short");
    EXPECT_TRUE(rec_a().offers.empty());
}

// ---- Malformed frames ------------------------------------------------------------------------
enum Mib { IP, UDP, TCP, ICMP, NONE };
// counter is an index within the group that mib selects. The ARP row has no counter, so it checks
// only that nothing is offered or sent.
struct BadCase { const char* pcap; Mib mib; int counter; u64 count; };
const BadCase bad_cases[] = {
    {"ip_short", IP, IPSTATS_MIB_INHDRERRORS, 1},
    {"ip_bad_ihl", IP, IPSTATS_MIB_INHDRERRORS, 1},
    {"ip_len_past", IP, IPSTATS_MIB_INTRUNCATEDPKTS, 1},
    {"ip_bad_csum", IP, IPSTATS_MIB_INHDRERRORS, 1},
    {"ip_frag_overlap", IP, IPSTATS_MIB_REASMFAILS, 1},
    {"udp_len_past", UDP, UDP_MIB_INERRORS, 1},
    {"udp_len_short", UDP, UDP_MIB_INERRORS, 1},
    {"tcp_bad_csum", TCP, TCP_MIB_INERRS, 1},   // short segments are checked before the lookup
    {"tcp_bad_doff", TCP, TCP_MIB_INERRS, 1},
    {"icmp_bad_csum", ICMP, ICMP_MIB_INERRORS, 1},
    {"arp_bad_hln", NONE, 0, 0},
};

TEST_F(Offers, MalformedHeadersAreDroppedAndCounted) {
    // Punting is on, so a broken packet that slipped past the header checks could reach the
    // diverters and be noticed.
    eth0->punt_enable = 1;
    auto read = [](Mib m, int c) -> u64 {
        auto& mib = init_net.mib;
        switch (m) {
        case IP: return mib.ip.get(c);
        case UDP: return mib.udp.get(c);
        case TCP: return mib.tcp.get(c);
        case ICMP: return mib.icmp.get(c);
        default: return 0;
        }
    };
    for (const BadCase& c : bad_cases) {
        SCOPED_TRACE(c.pcap);
        rec_a() = {};
        u64 before = read(c.mib, c.counter);
        inject(eth0, c.pcap);
        EXPECT_EQ(read(c.mib, c.counter) - before, c.count);
        EXPECT_TRUE(rec_a().offers.empty());
        EXPECT_TRUE(simnet_tx(eth0).empty());
    }
    // The loop has already raised this counter through the two bad UDP length cases, so the check
    // below works from a fresh reading.
    u64 errs = init_net.mib.udp.get(UDP_MIB_INERRORS);
    rec_a().answer = 1;
    inject(eth0, "udp_badsum");
    // Offered before the checksum is completed, then dropped as an error.
    EXPECT_EQ(codes(), std::vector<int>{17});
    EXPECT_EQ(init_net.mib.udp.get(UDP_MIB_INERRORS), errs + 1);
    EXPECT_TRUE(simnet_tx(eth0).empty());
}

}  // namespace

namespace {

// The unreachable route answers at most a burst of five, then one a second.
TEST_F(Punt, UnreachableRouteIsRateLimited) {
    // Without forwarding a packet that has no route isn't answered at all, as the punt table
    // shows, and there would be no limit to observe.
    inet_set_forwarding(&init_net, nullptr, 1);
    for (int i = 0; i < 8; i++) inject(eth0, "udp_noroute");
    EXPECT_EQ(simnet_tx(eth0).size(), 5u);
    // The limit holds back only the answers: all eight packets are counted although five errors
    // were sent.
    EXPECT_EQ(ip_mib(IPSTATS_MIB_INNOROUTES), 8u);
    vclock_advance(HZ);
    inject(eth0, "udp_noroute");
    inject(eth0, "udp_noroute");
    // One second of virtual time earns one more answer, so of these two packets only the first
    // gets one.
    EXPECT_EQ(simnet_tx(eth0).size(), 1u);
}

}  // namespace

namespace {

// ---- Reassembly bound --------------------------------------------------------------------------
// A fragment of a UDP datagram from 10.0.0.2 to the card: `payload` bytes at
// byte `offset`, more to come or not.
Frame ip_fragment(u16 id, unsigned offset, unsigned payload, bool more) {
    Frame f(CARD_MAC, CARD_MAC + 6);
    f.insert(f.end(), PEER_MAC, PEER_MAC + 6);
    f.insert(f.end(), {0x08, 0x00});
    Frame ip(20 + payload, 0x5A);
    std::memset(ip.data(), 0, 20);
    ip[0] = 0x45;
    be16_store(ip.data() + 2, u16(20 + payload));
    be16_store(ip.data() + 4, id);
    be16_store(ip.data() + 6, u16((more ? 0x2000 : 0) | (offset / 8)));
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    put_be32_raw(ip.data() + 12, inet_addr(10, 0, 0, 2));
    put_be32_raw(ip.data() + 16, inet_addr(10, 0, 0, 1));
    ip_send_check(ip.data());
    f.insert(f.end(), ip.begin(), ip.end());
    return f;
}

// A flood of first fragments is bounded: past the high threshold the queues
// fed longest ago go, each counted in ReasmFails; the newest stay and can
// still complete.
TEST_F(Punt, ReassemblyFloodEvictsTheOldestQueues) {
    constexpr int flood = 3000;
    for (int id = 0; id < flood; id++) simnet_rx(eth0, ip_fragment(u16(id), 0, 1000, true));
    u64 fails = ip_mib(IPSTATS_MIB_REASMFAILS);
    EXPECT_GT(fails, 0u);
    EXPECT_LT(fails, u64(flood));
    EXPECT_LE(init_net.ipv4.frag_mem, init_net.ipv4.frag_high_thresh + 4096);
    EXPECT_EQ(init_net.ipv4.frags.size(), size_t(flood - fails));
    // The oldest is gone (its last fragment starts a queue of its own), the
    // newest completes.
    simnet_rx(eth0, ip_fragment(0, 1000, 8, false));
    EXPECT_EQ(ip_mib(IPSTATS_MIB_REASMOKS), 0u);
    simnet_rx(eth0, ip_fragment(flood - 1, 1000, 8, false));
    EXPECT_EQ(ip_mib(IPSTATS_MIB_REASMOKS), 1u);
    // A queue fed again moves behind the others: the oldest that was
    // refreshed outlives the flood that follows.
    u16 kept = u16(flood - init_net.ipv4.frags.size() + 1);
    simnet_rx(eth0, ip_fragment(kept, 1000, 8, true));
    for (int id = flood; id < flood + 100; id++) simnet_rx(eth0, ip_fragment(u16(id), 0, 1000, true));
    u64 oks = ip_mib(IPSTATS_MIB_REASMOKS);
    simnet_rx(eth0, ip_fragment(kept, 1008, 8, false));
    EXPECT_EQ(ip_mib(IPSTATS_MIB_REASMOKS), oks + 1);
    ip_frag_expire_all(&init_net);
    simnet_tx(eth0);
}

}  // namespace

// A fragment still waiting when the card stops is dropped with its queue.
class Reassembly : public CardFixture {};

TEST_F(Reassembly, PendingQueueIsDroppedAtReset) {
    long before = skb_live_count();
    long routes = dst_live_count();
    ASSERT_TRUE(boot());
    net_device* dev = simnet_create(&init_net, "eth0", CARD_MAC);
    ASSERT_NE(dev, nullptr);
    inet_addr_add(dev, inet_addr(10, 0, 0, 1), 24);
    simnet_rx(dev, ip_fragment(7, 0, 64, true));
    EXPECT_EQ(init_net.ipv4.frags.size(), 1u);
    shutdown();
    EXPECT_EQ(skb_live_count(), before);
    EXPECT_EQ(dst_live_count(), routes);
}

namespace {

Frame from_hex(const std::string& hex) {
    Frame f;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) f.push_back(u8(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return f;
}

// An option that runs past the header is answered with a parameter
// problem that points at it, and counted as a header error.
TEST_F(Punt, MalformedOptionGetsAParameterProblem) {
    struct Case { const char* what; const char* frame; const char* pointer; };
    const Case cases[] = {
        {"record route longer than the options",
         "0200000000010200000000020800460000240077000040115a470a0000020a0000010709040010920009000c000061626364", "20"},
        {"time stamp of length 1 after a no-op",
         "020000000001020000000002080046000024007700004011630c0a0000020a0000010144010010920009000c000061626364", "21"},
        {"an option type in the last byte",
         "02000000000102000000000208004600002400770000401163480a0000020a0000010101010710920009000c000061626364", "23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vclock_advance(HZ);   // past the ICMP rate limit
        u64 errs = ip_mib(IPSTATS_MIB_INHDRERRORS);
        simnet_rx(eth0, from_hex(c.frame));
        EXPECT_EQ(ip_mib(IPSTATS_MIB_INHDRERRORS), errs + 1);
        auto l = tshark_fields(simnet_tx(eth0), {"ip.src", "ip.dst", "icmp.type", "icmp.code", "icmp.pointer"});
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0], std::string("10.0.0.1\t10.0.0.2\t12\t0\t") + c.pointer);
    }
}

}  // namespace
