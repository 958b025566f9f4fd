// The tovu device of VRF 8: its properties, its transmit that offers every
// frame to the diverters with the UDP code, and its inject that delivers
// IPv4 into VRF 8.
#include "net_env.h"

namespace {

class Tovu : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        ASSERT_TRUE(tovu_dev);
        vrf8 = dev_net(tovu_dev);
        rtnl_lock();
        dev_open(tovu_dev);
        rtnl_unlock();
        ASSERT_EQ(inet_addr_add(tovu_dev, inet_addr(10, 8, 0, 1), 24), 0);
    }
    void TearDown() override {
        rt_cache_flush(vrf8);   // tovu stays: its cached local route goes
        NetFixture::TearDown();
    }
    // A module's inject: data at the IPv4 header, 14 bytes of headroom at
    // the MAC header position, the device set.
    void inject_ipv4(const Frame& frame) {
        sk_buff* skb = alloc_skb(unsigned(frame.size()) + 64, GFP_ATOMIC);
        ASSERT_TRUE(skb);
        skb_reserve(skb, 32 + ETH_HLEN);
        std::memcpy(skb_put(skb, unsigned(frame.size() - ETH_HLEN)), frame.data() + ETH_HLEN, frame.size() - ETH_HLEN);
        skb_reset_network_header(skb);
        skb_set_mac_header(skb, -ETH_HLEN);
        skb->dev = tovu_dev;
        EXPECT_EQ(tovu_dev->netdev_ops->ndo_inject(skb, tovu_dev), 0);
    }
    // A frame handed to tovu as the stack hands it (Ethernet header on).
    sk_buff* frame_skb(const Frame& f) {
        sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_ATOMIC);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, ETH_HLEN);
        skb->dev = tovu_dev;
        return skb;
    }
    net* vrf8 = nullptr;
};

TEST_F(Tovu, IsAnEthernetDeviceOfVrf8WithoutResolution) {
    EXPECT_STREQ(tovu_dev->name, "tovu");
    EXPECT_EQ(vrf8->vrfid, 8);
    EXPECT_EQ(tovu_dev->type, ARPHRD_ETHER);
    EXPECT_EQ(tovu_dev->hard_header_len, 14);
    EXPECT_EQ(tovu_dev->mtu, 1500u);
    EXPECT_EQ(tovu_dev->tx_queue_len, 0u);   // no queueing discipline queues for it
    EXPECT_EQ(tovu_dev->addr_len, 6);
    EXPECT_EQ(Frame(tovu_dev->dev_addr, tovu_dev->dev_addr + 6), Frame(6, 0));
    EXPECT_EQ(Frame(tovu_dev->broadcast, tovu_dev->broadcast + 6), Frame(6, 0xFF));
    EXPECT_EQ(tovu_dev->flags & ~unsigned(IFF_UP | IFF_RUNNING), 0x1086u);
    EXPECT_TRUE(tovu_dev->priv_flags & 0x8);
    EXPECT_EQ(tovu_dev->tx_queues.size(), 1u);
    EXPECT_EQ(tovu_dev->header_ops_->create, eth_header);
    EXPECT_EQ(tovu_dev->header_ops_->parse, eth_header_parse);
}

int destructor_calls = 0;
void count_destructor(sk_buff*) { destructor_calls++; }

TEST_F(Tovu, TransmitOffersEveryFrameWithUdpCode) {
    Frame f = load_pcap("tovu_udp4")[0];
    // No diverter: each frame is a transmit error and is released.
    for (int i = 0; i < 3; i++) EXPECT_EQ(dev_queue_xmit(frame_skb(f)), NETDEV_TX_OK);
    EXPECT_EQ(tovu_dev->stats.tx_errors, 3u);
    EXPECT_EQ(tovu_dev->stats.tx_packets, 0u);
    register_dualstack_diverter(&div_a);
    for (int take : {1, 0}) {
        SCOPED_TRACE(take);
        rec_a() = {};
        rec_a().answer = take ? 0 : 1;
        auto before = tovu_dev->stats;
        destructor_calls = 0;
        sk_buff* skb = frame_skb(f);
        skb->destructor = count_destructor;
        vclock_advance(7);
        EXPECT_EQ(tovu_xmit(skb, tovu_dev), NETDEV_TX_OK);
        EXPECT_EQ(destructor_calls, 1);   // detached once, before the offer
        ASSERT_EQ(rec_a().offers.size(), 1u);
        const Offer& o = rec_a().offers[0];
        EXPECT_EQ(o.proto, 17);
        EXPECT_EQ(o.vrfid, 8);
        EXPECT_EQ(o.dev, "tovu");
        EXPECT_EQ(o.data_off, 0);                     // the Ethernet header is stripped
        EXPECT_EQ(o.data.size(), f.size() - ETH_HLEN);
        EXPECT_EQ(tovu_dev->last_rx, jiffies);
        EXPECT_EQ(tovu_dev->stats.tx_packets - before.tx_packets, take ? 1u : 0u);
        EXPECT_EQ(tovu_dev->stats.tx_bytes - before.tx_bytes, take ? u64(f.size() - ETH_HLEN) : 0u);
        EXPECT_EQ(tovu_dev->stats.tx_errors - before.tx_errors, take ? 0u : 1u);
    }
}

TEST_F(Tovu, InjectDeliversIntoVrf8) {
    sock* sk = udp_sock_create(vrf8, IPPROTO_UDP, 0, 9);
    sock* other = udp_sock_create(&init_net, IPPROTO_UDP, 0, 9);
    Frame f = load_pcap("tovu_udp4")[0];
    vclock_advance(3);
    inject_ipv4(f);
    EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1u);
    EXPECT_EQ(skb_queue_len(&other->receive_queue), 0u);
    EXPECT_EQ(vrf8->mib.udp.get(UDP_MIB_INDATAGRAMS), 1u);
    EXPECT_EQ(tovu_dev->stats.rx_packets, 1u);
    EXPECT_EQ(tovu_dev->stats.rx_bytes, u64(f.size() - ETH_HLEN));
    EXPECT_EQ(tovu_dev->last_rx, jiffies);
    // The header written in front: all-zero addresses, IPv4.
    sk_buff* got = sk->receive_queue.next;
    ASSERT_TRUE(got);
    EXPECT_EQ(Frame(skb_mac_header(got), skb_mac_header(got) + 14), (Frame{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0}));
    sock_release_k(sk);
    sock_release_k(other);
}

// An echo request injected is answered by VRF 8 out of tovu: the answer is
// offered with the UDP code, its destination the all-zero address.
TEST_F(Tovu, AnswersLeaveThroughTheDiverters) {
    Frame seen;
    static Frame* out = nullptr;
    out = &seen;
    dualstack_diverter grab{[](int proto, sk_buff* skb) {
                                if (proto != 17) return 1;
                                out->assign(skb_mac_header(skb), skb_mac_header(skb) + ETH_HLEN);
                                Frame rest(skb->len);
                                skb_copy_bits(skb, 0, rest.data(), int(skb->len));
                                out->insert(out->end(), rest.begin(), rest.end());
                                return 0;
                            },
                            nullptr};
    register_dualstack_diverter(&grab);
    inject_ipv4(load_pcap("tovu_echo4")[0]);
    deregister_dualstack_diverter(&grab);
    ASSERT_FALSE(seen.empty());
    auto l = tshark_fields({seen}, {"eth.dst", "ip.src", "ip.dst", "ip.checksum.status", "icmp.type", "icmp.checksum.status"});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "00:00:00:00:00:00\t10.8.0.1\t10.8.0.2\t1\t0\t1");
    EXPECT_EQ(tovu_dev->stats.tx_packets, 1u);
    EXPECT_EQ(vrf8->mib.icmp_out.get(ICMP_ECHOREPLY), 1u);
}

}  // namespace
