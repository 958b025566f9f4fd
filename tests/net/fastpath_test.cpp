// The fast path in VRF 4: devices, routes and SAs found in asf_net only,
// the multicast queue drained by NAPI on the data-plane CPUs, the
// multicast flows and their IPsec road, the gate, and decrypted multicast
// handed to a receiver on its CPU.
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/smp.h"
#include "kern/time.h"
#include "net/asf_mcast.h"
#include "net_env.h"

namespace {

constexpr u8 ETH4_MAC[6] = {0x02, 0, 0, 0, 0x04, 0x01};
const __be32 SRC = inet_addr(40, 0, 0, 2), GROUP = inet_addr(224, 0, 0, 5), GROUP6 = inet_addr(224, 0, 0, 6);
// LOCAL_END becomes eth4's address with a 24-bit prefix in SetUp, which puts REMOTE_END on the
// same link and makes it reachable in VRF 4 without a further route.
const __be32 LOCAL_END = inet_addr(50, 0, 0, 1), REMOTE_END = inet_addr(50, 0, 0, 2);
constexpr __be32 SPI_OUT = htonl(0x1001), SPI_IN = htonl(0x2002);

// Builds a bare IPv4 packet with a zeroed payload and 64 bytes of headroom for headers added in
// front. By default it is 20 + 8 = 28 bytes, the length the byte counters are checked against
// later. The addresses are already in network order and are stored unswapped.
sk_buff* ipv4_packet(__be32 src, __be32 dst, u8 proto = IPPROTO_UDP, unsigned payload = 8) {
    sk_buff* skb = alloc_skb(128 + payload, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8* ip = skb_put(skb, 20 + payload);
    std::memset(ip, 0, 20 + payload);
    ip[0] = 0x45;
    be16_store(ip + 2, u16(20 + payload));
    ip[8] = 1;
    ip[9] = proto;
    put_be32_raw(ip + 12, src);
    put_be32_raw(ip + 16, dst);
    // The checksum comes last because it covers the fields written above.
    ip_send_check(ip);
    return skb;
}

// The null-transform ESP (or AH) form of an inner packet, outer header first.
std::vector<u8> encapsulated(u8 proto, __be32 spi, __be32 inner_dst) {
    std::vector<u8> inner(28, 0);
    inner[0] = 0x45;
    be16_store(inner.data() + 2, 28);
    inner[8] = 1;
    inner[9] = IPPROTO_UDP;
    put_be32_raw(inner.data() + 12, REMOTE_END);
    put_be32_raw(inner.data() + 16, inner_dst);
    std::vector<u8> hdr;
    // The ESP header is the SPI followed by sequence number 1. In the AH header the first 4 names
    // IPv4 as the next protocol, the second 4 is the length field worked out below, and the
    // sequence number 1 ends at byte 11.
    if (proto == IPPROTO_ESP) hdr = {0, 0, 0, 0, 0, 0, 0, 1};
    else hdr = {4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};   // 24 bytes: (4 + 2) * 4
    // The SPI opens an ESP header but sits at offset 4 in AH, after the next-header, length and
    // reserved fields.
    put_be32_raw(hdr.data() + (proto == IPPROTO_ESP ? 0 : 4), spi);
    std::vector<u8> p(20, 0);
    p[0] = 0x45;
    p[8] = 64;
    p[9] = proto;
    put_be32_raw(p.data() + 12, REMOTE_END);
    put_be32_raw(p.data() + 16, LOCAL_END);
    p.insert(p.end(), hdr.begin(), hdr.end());
    p.insert(p.end(), inner.begin(), inner.end());
    if (proto == IPPROTO_ESP) p.insert(p.end(), {0, 4});   // pad length 0, next header IPv4
    // The total length can be set only once everything is appended: 20 + 8 + 28 + 2 = 58 bytes for
    // ESP, 20 + 24 + 28 = 72 for AH. The header checksum has to follow it.
    be16_store(p.data() + 2, u16(p.size()));
    ip_send_check(p.data());
    return p;
}

sk_buff* to_skb(const std::vector<u8>& bytes) {
    sk_buff* skb = alloc_skb(unsigned(bytes.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
    return skb;
}

struct Received { int cpu; bool in_irq; __be32 dst; };
std::vector<Received>& received() {
    static std::vector<Received> r;
    return r;
}
// Owns the buffer it is handed, so it takes the destination address out before freeing it. The CPU
// and interrupt state are recorded here because they are only true during the call.
void receiver(sk_buff* skb) {
    received().push_back({smp_processor_id(), in_irq(), get_be32_raw(skb_network_header(skb) + 16)});
    kfree_skb(skb);
}

// Gives each test an eth4 in asf_net and helpers for policies, SAs and packets. Sending only
// queues; nothing is processed until the CPUs are run. TearDown removes what the test configured
// and then checks that no packet, pool node, policy, SA or cross-CPU call is left, so each test
// also serves as a leak check.
class Fastpath : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        received().clear();
        napi_poll_trace_clear();
        eth4 = simnet_create(asf_net, "eth4", ETH4_MAC);
        ASSERT_NE(eth4, nullptr);
        inet_addr_add(eth4, LOCAL_END, 24);
    }
    void TearDown() override {
        // Pending interrupts run first, so queued packets are processed while the device, policies
        // and SAs they may need still exist.
        for (int cpu = 0; cpu < NR_CPUS; cpu++) smp_cpu_run(cpu);
        ASFRegisterMulticastReceive(0, nullptr);
        for (u32 id = 0; id < ASF_MAX_IFACES; id++) ASFUnMapInterface(id);
        for (net* n : {&init_net, asf_net})
            for (int dir = 0; dir < XFRM_POLICY_MAX; dir++)
                for (xfrm_policy* xp : xfrm_policies(n, dir)) xfrm_policy_delete(xp, dir);
        for (xfrm_state* x : states) xfrm_state_delete(x);
        // Runs deferred work before the remaining flows are listed, so deletions already queued
        // are finished by then.
        work_drain();
        for (const ffp_flow& f : ffp_flows()) {
            ASFFFPDeleteFlowsInfo_t d{};
            d.tuple.ulSrcIp[0] = f.ulSrcIp;
            d.tuple.ulDestIp[0] = f.ulDestIp;
            d.tuple.ucProtocol = f.ucProtocol;
            ASFFFPRuntime(0, ASF_FFP_DELETE_FLOWS, &d, sizeof d, nullptr, 0);
        }
        EXPECT_EQ(xfrm_live_count(), 0) << "policies or SAs left";
        EXPECT_EQ(asf_mcast_queue_len(), 0u) << "queued multicast left";
        EXPECT_EQ(asf_pool_state(mcast_napi_pool_id).in_use, 0u) << "queue nodes not back in their pool";
        EXPECT_EQ(asf_pool_state(mcast_napi_pool_id).heap_in_use, 0u);
        for (int cpu = 0; cpu < NR_CPUS; cpu++) EXPECT_EQ(smp_calls_pending(cpu), 0u) << "cpu " << cpu;
        // eth4 goes after the interfaces are unmapped, since a mapping holds a reference on its
        // device. The null check covers a SetUp that failed to create it.
        if (eth4) simnet_destroy(eth4);
        NetFixture::TearDown();
    }

    // Inserts a policy matching exactly SRC to dst, with a template whose far end is REMOTE_END. A
    // template count of 0 leaves the template filled in but not in use, which makes a policy the
    // fast path refuses.
    xfrm_policy* add_policy(net* n, int dir, __be32 dst, __be32 tmpl_src = LOCAL_END, u16 family = AF_INET,
                            int templates = 1) {
        xfrm_policy* xp = xfrm_policy_alloc(n);
        xp->selector.family = family;
        xp->selector.daddr.a4 = dst;
        xp->selector.prefixlen_d = 32;
        xp->selector.saddr.a4 = SRC;
        xp->selector.prefixlen_s = 32;
        xp->xfrm_nr = templates;
        xp->xfrm_vec[0].id.daddr.a4 = REMOTE_END;
        xp->xfrm_vec[0].saddr.a4 = tmpl_src;
        xfrm_policy_insert(dir, xp);
        // Drops the creator's reference; the returned pointer is good only while the policy stays
        // inserted.
        xfrm_pol_put(xp);
        return xp;
    }
    // Adds an SA whose defaults describe the outbound direction, LOCAL_END to REMOTE_END; inbound
    // callers swap the two addresses. As with policies, the table's reference keeps the returned
    // pointer valid, and TearDown deletes what is recorded in states.
    xfrm_state* add_sa(net* n, __be32 spi, __be32 daddr = REMOTE_END, __be32 saddr = LOCAL_END, u8 proto = IPPROTO_ESP) {
        xfrm_state* x = xfrm_state_alloc(n);
        x->id.proto = proto;
        x->id.daddr.a4 = daddr;
        x->id.spi = spi;
        x->saddr.a4 = saddr;
        EXPECT_EQ(xfrm_state_add(x), 0);
        xfrm_state_put(x);
        states.push_back(x);
        return x;
    }
    // The outside module hands packets in on CPU 0; the data-plane CPUs
    // then take their interrupts.
    void send_and_run(int count, __be32 dst = GROUP) {
        for (int i = 0; i < count; i++) asf_mcast_napi_send_packet(ipv4_packet(SRC, dst));
        run_cpus();
    }
    void run_cpus() {
        for (int cpu = 0; cpu < NR_CPUS; cpu++) smp_cpu_run(cpu);
    }
    // Returns the flows of both directions, so a complete pair counts as two.
    std::vector<ffp_flow> flows_of(__be32 src, __be32 dst) {
        std::vector<ffp_flow> v;
        for (const ffp_flow& f : ffp_flows())
            if ((f.ulSrcIp == src && f.ulDestIp == dst) || (f.ulSrcIp == dst && f.ulDestIp == src)) v.push_back(f);
        return v;
    }
    u64 in_pkts(int cpu) { return asf_gstats_cpu(cpu).ulInPkts; }

    net_device* eth4 = nullptr;
    std::vector<xfrm_state*> states;
};

// ---- Start -------------------------------------------------------------------------------------

TEST_F(Fastpath, StartsOnTheIsolatedCpusWithItsQueueOnLo4) {
    // 0xC is binary 1100, CPUs 2 and 3. The data-plane map, the multicast NAPI mask and the
    // per-CPU IPsec queues must agree on it.
    EXPECT_EQ(cpu_isolated_map, 0xCul) << "isolcpus=2-3 from the board's command line";
    EXPECT_EQ(asf_cpu_map, 0xCul);
    EXPECT_EQ(asf_mcast_napi_cpu_mask, 0xCul);
    EXPECT_EQ(secfp_percpu_queues(), 0xCul);
    ASSERT_NE(asf_mcast_napi.dev, nullptr);
    EXPECT_STREQ(asf_mcast_napi.dev->name, "lo4");
    EXPECT_EQ(dev_net(asf_mcast_napi.dev), asf_net);
    EXPECT_EQ(asf_mcast_napi.weight, 32);
    EXPECT_TRUE(asf_pool_state(mcast_napi_pool_id).exists);
    EXPECT_EQ(ulMulticastSpdStatus_g, 0u);
    EXPECT_EQ(pMulticastFlowCreatefn, asfctrl_multicast_forward_flow_create);
    EXPECT_EQ(pMulticastFlowValidatefn, asfctrl_fnMultCastFlowValidate);
}

TEST_F(Fastpath, WithoutIsolatedCpusEveryCpuOnlineThenQualifies) {
    unsigned long saved = cpu_isolated_map;
    cpu_isolated_map = 0;
    // With no isolated CPU the mask follows the online CPUs: 0x7 while CPU 3 is down, 0xF once it
    // is back. Restoring the isolated map brings 0xC again.
    set_cpu_online(3, false);
    EXPECT_EQ(asf_dataplane_cpu_mask(), 0x7ul);
    set_cpu_online(3, true);
    EXPECT_EQ(asf_dataplane_cpu_mask(), 0xFul);
    cpu_isolated_map = saved;
    EXPECT_EQ(asf_dataplane_cpu_mask(), 0xCul);
}

// A frame received on a mapped device reaches the fast path's hook only on
// a data-plane CPU; the hook leaves it to Linux, which answers it either
// way.  Frames of an unmapped device never reach it.
TEST_F(Fastpath, ReceiveHookServesOnlyDataPlaneCpusOfMappedDevices) {
    ASFInterfaceInfo_t info;
    info.ucDevIdentifierType = ASF_IFACE_DEV_MAC;
    info.ucDevIdentifierInPkt = ETH4_MAC;
    info.ulDevIdentiferInPktLen = 6;
    ASSERT_EQ(ASFMapInterface(7, &info), ASF_SUCCESS);
    neigh_update_k(eth4, REMOTE_END, PEER_MAC);
    std::vector<u8> echo = {0x08, 0, 0xF7, 0xFF, 0, 0, 0, 0};   // an echo request, its checksum
    std::vector<u8> ip(20);
    ip[0] = 0x45;
    be16_store(ip.data() + 2, u16(20 + echo.size()));
    ip[8] = 64;
    ip[9] = IPPROTO_ICMP;
    put_be32_raw(ip.data() + 12, REMOTE_END);
    put_be32_raw(ip.data() + 16, LOCAL_END);
    ip_send_check(ip.data());
    Frame to_eth4(ETH4_MAC, ETH4_MAC + 6), to_eth0(CARD_MAC, CARD_MAC + 6);
    for (Frame* f : {&to_eth4, &to_eth0}) {
        f->insert(f->end(), PEER_MAC, PEER_MAC + 6);
        f->insert(f->end(), {0x08, 0x00});
        f->insert(f->end(), ip.begin(), ip.end());
        f->insert(f->end(), echo.begin(), echo.end());
    }
    for (int cpu = 0; cpu < 4; cpu++) {
        SCOPED_TRACE(cpu);
        u64 before = in_pkts(cpu);
        set_current_cpu(cpu);
        simnet_rx(eth4, to_eth4);
        simnet_rx(eth0, to_eth0);   // not mapped
        set_current_cpu(0);
        EXPECT_EQ(in_pkts(cpu) - before, cpu >= 2 ? 1u : 0u);
        EXPECT_EQ(simnet_tx(eth4).size(), 1u) << "the echo is answered by Linux";
        simnet_tx(eth0);
    }
    // Unmapped, the device's frames no longer reach the hook.
    ASSERT_EQ(ASFUnMapInterface(7), ASF_SUCCESS);
    u64 before = in_pkts(2);
    set_current_cpu(2);
    simnet_rx(eth4, to_eth4);
    set_current_cpu(0);
    EXPECT_EQ(in_pkts(2), before);
    simnet_tx(eth4);
}

// ---- Binding to VRF 4 ------------------------------------------------------------------------

TEST_F(Fastpath, InterfacesMapOnlyFromVrf4) {
    // A row with a null dev expects no mapping. The others point at the fixture's device pointer
    // and expect that device under the id.
    struct Case { const char* what; u8 type; const u8* id; u32 len; int rc; net_device** dev; };
    const u8* eth0_name = reinterpret_cast<const u8*>("eth0");
    const u8* eth4_name = reinterpret_cast<const u8*>("eth4");
    // Passed with length 3, so just "eth" is compared and the X never matters. It finds eth4, not
    // eth0, because the search stays in VRF 4.
    const u8* eth_prefix = reinterpret_cast<const u8*>("ethX");
    const u8* lo4_name = reinterpret_cast<const u8*>("lo4");
    const Case cases[] = {
        {"init_net device by MAC", ASF_IFACE_DEV_MAC, CARD_MAC, 6, ASF_FAILURE, nullptr},
        {"init_net device by name", ASF_IFACE_DEV_NAME, eth0_name, 4, ASF_FAILURE, nullptr},
        {"VRF 4 device by MAC", ASF_IFACE_DEV_MAC, ETH4_MAC, 6, ASF_SUCCESS, &eth4},
        {"VRF 4 device by name", ASF_IFACE_DEV_NAME, eth4_name, 4, ASF_SUCCESS, &eth4},
        {"name compared over the given length", ASF_IFACE_DEV_NAME, eth_prefix, 3, ASF_SUCCESS, &eth4},
        {"MAC of another length", ASF_IFACE_DEV_MAC, ETH4_MAC, 5, ASF_FAILURE, nullptr},
        {"lo4 is not Ethernet", ASF_IFACE_DEV_NAME, lo4_name, 3, ASF_FAILURE, nullptr},
    };
    u32 id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken afresh for each row: a refused mapping must leave the count alone, and a
        // successful one must give its reference back when unmapped.
        int before = atomic_read(&eth4->refcnt);
        ASFInterfaceInfo_t info;
        info.ucDevIdentifierType = c.type;
        info.ucDevIdentifierInPkt = c.id;
        info.ulDevIdentiferInPktLen = c.len;
        EXPECT_EQ(ASFMapInterface(id, &info), c.rc);
        EXPECT_EQ(asf_iface_dev(id), c.dev ? *c.dev : nullptr);
        if (c.dev) {
            EXPECT_EQ(atomic_read(&eth4->refcnt), before + 1) << "the mapping holds the device";
            EXPECT_EQ(ASFUnMapInterface(id), ASF_SUCCESS);
        }
        EXPECT_EQ(atomic_read(&eth4->refcnt), before);
        id++;
    }
}

// A mapping the interface table refuses (an ID in use, or out of range)
// keeps no reference on the device it found.
TEST_F(Fastpath, RefusedMappingKeepsNoDeviceReference) {
    ASFInterfaceInfo_t info;
    info.ucDevIdentifierType = ASF_IFACE_DEV_MAC;
    info.ucDevIdentifierInPkt = ETH4_MAC;
    info.ulDevIdentiferInPktLen = 6;
    int before = atomic_read(&eth4->refcnt);
    ASSERT_EQ(ASFMapInterface(3, &info), ASF_SUCCESS);
    EXPECT_EQ(ASFMapInterface(3, &info), ASF_FAILURE);
    EXPECT_EQ(ASFMapInterface(ASF_MAX_IFACES, &info), ASF_FAILURE);
    EXPECT_EQ(atomic_read(&eth4->refcnt), before + 1);
    EXPECT_EQ(ASFUnMapInterface(3), ASF_SUCCESS);
    EXPECT_EQ(atomic_read(&eth4->refcnt), before);
}

TEST_F(Fastpath, DummyPacketsRouteThroughLo4InVrf4) {
    ASFFFPFlowTuple_t t{};
    t.ulSrcIp[0] = inet_addr(60, 0, 0, 2);
    t.ulDestIp[0] = inet_addr(70, 0, 0, 9);
    t.ucProtocol = IPPROTO_UDP;
    // Forwarding is on in both namespaces, so the first failure below comes from where the route
    // lives and not from a forwarding switch.
    inet_set_forwarding(&init_net, nullptr, 1);
    inet_set_forwarding(asf_net, nullptr, 1);
    fib_route r;
    r.dst = inet_addr(70, 0, 0, 0);
    r.prefixlen = 24;
    r.dev = eth0;
    r.gateway = inet_addr(10, 0, 0, 2);
    ASSERT_EQ(fib_add_route(&init_net, r), 0);
    EXPECT_EQ(asf_linux_XmitL2blobDummyPkt(0, 0, &t, 0), ASF_FAILURE) << "a route of init_net is not seen";
    EXPECT_TRUE(asf_l2blobs().empty());

    r.dev = eth4;
    r.gateway = REMOTE_END;
    // The gateway's MAC is known before the packet is sent, so the blob is resolved at once and
    // can be compared with HOST5_MAC.
    neigh_update_k(eth4, REMOTE_END, HOST5_MAC);
    ASSERT_EQ(fib_add_route(asf_net, r), 0);
    EXPECT_EQ(asf_linux_XmitL2blobDummyPkt(0, 0, &t, 0), ASF_SUCCESS);
    ASSERT_EQ(asf_l2blobs().size(), 1u);
    asf_l2blob b = asf_l2blobs()[0];
    EXPECT_EQ(b.dev, "eth4");
    EXPECT_TRUE(b.resolved);
    EXPECT_EQ(0, std::memcmp(b.dst_mac, HOST5_MAC, 6));
    EXPECT_EQ(0, std::memcmp(b.src_mac, ETH4_MAC, 6));

    // Validation routes the same way; the flow survives with the route.
    ASFFFPFlowInfo_t info{};
    info.tuple = t;
    EXPECT_EQ(asfctrl_fnFlowValidate(0, &info), ASF_SUCCESS);

    // lo4 renamed by user space: the lookup fails like a missing route.
    rtnl_lock();
    ASSERT_EQ(dev_change_name(asf_net->loopback_dev, "lo4x"), 0);
    rtnl_unlock();
    EXPECT_EQ(asf_linux_XmitL2blobDummyPkt(0, 0, &t, 0), ASF_FAILURE);
    EXPECT_EQ(asfctrl_fnFlowValidate(0, &info), ASF_FAILURE);
    rtnl_lock();
    // asf_net's loopback device is not made by this test, so it must get back the name the lookups
    // and other tests rely on.
    ASSERT_EQ(dev_change_name(asf_net->loopback_dev, "lo4"), 0);
    rtnl_unlock();
    fib_del_route(asf_net, r.dst, 24, RTN_UNICAST);
    fib_del_route(&init_net, r.dst, 24, RTN_UNICAST);
    inet_set_forwarding(&init_net, nullptr, 0);
    inet_set_forwarding(asf_net, nullptr, 0);
}

// The IPv4 sequence again with IPv6 calls: the same route fails in init_net and works once added
// to asf_net. The tunnel's far end, 2001:db8:70::1, falls under the same /64, so one route serves
// both the dummy packet and the tunnel refresh.
TEST_F(Fastpath, Ipv6DummyPacketsAndTunnelsRouteInVrf4) {
    in6_addr src, dst, gw, tun;
    ASSERT_TRUE(in6_pton("2001:db8:40::2", &src) && in6_pton("2001:db8:70::9", &dst) && in6_pton("fe80::5", &gw) &&
                in6_pton("2001:db8:70::1", &tun));
    ASFFFPFlowTuple_t t{};
    std::memcpy(t.ulSrcIp, src.s6_addr, 16);
    std::memcpy(t.ulDestIp, dst.s6_addr, 16);
    t.ucProtocol = IPPROTO_UDP;
    rt6_route r;
    ASSERT_TRUE(in6_pton("2001:db8:70::", &r.dst));
    r.plen = 64;
    r.dev = eth0;
    r.gateway = gw;
    ASSERT_EQ(ip6_route_add(&init_net, r), 0);
    EXPECT_EQ(asf_linux_IPv6XmitL2blobDummyPkt(0, 0, &t, 0), ASF_FAILURE) << "a route of init_net is not seen";
    EXPECT_EQ(asfctrl_ipsec_fn_RefreshL2Blob(0, tun, in6_addr{}), ASF_FAILURE);
    r.dev = eth4;
    ASSERT_EQ(ip6_route_add(asf_net, r), 0);
    ndisc_neigh_update(eth4, gw, HOST5_MAC);
    EXPECT_EQ(asf_linux_IPv6XmitL2blobDummyPkt(0, 0, &t, 0), ASF_SUCCESS);
    ASSERT_EQ(asf_l2blobs().size(), 1u);
    asf_l2blob b = asf_l2blobs()[0];
    // The tuple passed in never had bIPv6 set; the IPv6 transmit call marks the blob itself. Flow
    // validation serves both families, so there the flag has to be set by hand.
    EXPECT_EQ(b.tuple.bIPv6, 1);
    EXPECT_EQ(b.dev, "eth4");
    EXPECT_TRUE(b.resolved);
    EXPECT_EQ(0, std::memcmp(b.dst_mac, HOST5_MAC, 6));
    ASFFFPFlowInfo_t info{};
    info.tuple = t;
    info.tuple.bIPv6 = 1;
    EXPECT_EQ(asfctrl_fnFlowValidate(0, &info), ASF_SUCCESS);
    EXPECT_EQ(asfctrl_ipsec_fn_RefreshL2Blob(0, tun, in6_addr{}), ASF_SUCCESS);
    ASSERT_EQ(asf_tunnel_l2blobs().size(), 1u);
    EXPECT_EQ(asf_tunnel_l2blobs()[0].dev, "eth4");
    ip6_route_del(asf_net, r.dst, 64, RTN_UNICAST);
    ip6_route_del(&init_net, r.dst, 64, RTN_UNICAST);
}

// The two SAs share SPI, address and protocol and differ only in namespace, so the events that
// appear after the second add must belong to asf_net.
TEST_F(Fastpath, SaEventsFindOnlyVrf4States) {
    add_sa(&init_net, SPI_OUT);
    asfctrl_ipsec_fn_SAExpired(0, REMOTE_END, SPI_OUT, IPPROTO_ESP, 1);
    asfctrl_ipsec_fn_SeqNoOverFlow(0, REMOTE_END, SPI_OUT, IPPROTO_ESP);
    EXPECT_TRUE(km_expired_events().empty()) << "an SA of init_net is absent";

    add_sa(asf_net, SPI_OUT);
    asfctrl_ipsec_fn_SAExpired(0, REMOTE_END, SPI_OUT, IPPROTO_ESP, 0);
    asfctrl_ipsec_fn_SeqNoOverFlow(0, REMOTE_END, SPI_OUT, IPPROTO_ESP);
    auto ev = km_expired_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].n, asf_net);
    EXPECT_EQ(ev[0].hard, 0);
    // A sequence overflow is reported as a hard expiry, while the expiry before it carries the 0
    // it was called with.
    EXPECT_EQ(ev[1].hard, 1);
    EXPECT_EQ(ev[1].spi, SPI_OUT);
}

TEST_F(Fastpath, TunnelRoutesInVrf4AndIcmpErrorsInInitNet) {
    EXPECT_EQ(asfctrl_ipsec_fn_RefreshL2Blob(0, inet_addr(10, 0, 0, 2), 0), ASF_FAILURE) << "init_net's route";
    EXPECT_EQ(asfctrl_ipsec_fn_RefreshL2Blob(0, REMOTE_END, 0), ASF_SUCCESS);
    ASSERT_EQ(asf_tunnel_l2blobs().size(), 1u);
    EXPECT_EQ(asf_tunnel_l2blobs()[0].dev, "eth4");

    // An error about a packet from 10.0.0.2 leaves init_net's eth0 even
    // though VRF 4 has no route back.
    size_t sent = simnet_tx(eth0, false).size();
    ASFSendIcmpErrMsg(ipv4_packet(inet_addr(10, 0, 0, 2), inet_addr(70, 0, 0, 9)), ICMP_DEST_UNREACH, ICMP_HOST_UNREACH);
    auto out = simnet_tx(eth0, false);
    ASSERT_EQ(out.size(), sent + 1);
    auto f = tshark_fields({out.back()}, {"ip.src", "ip.dst", "icmp.type", "icmp.code", "icmp.checksum.status"});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], "10.0.0.1\t10.0.0.2\t3\t1\t1");
}

TEST_F(Fastpath, OffloadAsksTheIpsecHookInVrf4) {
    asf_conn ct{};
    ct.orig.ulSrcIp[0] = SRC;
    ct.orig.ulDestIp[0] = inet_addr(80, 0, 0, 1);
    ct.orig.ucProtocol = IPPROTO_UDP;
    ct.reply = ct.orig;
    // The reply tuple is the original with its addresses swapped, so one session yields two flows.
    std::swap(ct.reply.ulSrcIp[0], ct.reply.ulDestIp[0]);
    add_policy(&init_net, XFRM_POLICY_OUT, ct.orig.ulDestIp[0]);
    ASSERT_EQ(asfctrl_offload_session(&ct), ASF_SUCCESS);
    auto flows = flows_of(SRC, ct.orig.ulDestIp[0]);
    ASSERT_EQ(flows.size(), 2u);
    for (const ffp_flow& f : flows) EXPECT_FALSE(f.bIPsecOut) << "a policy of init_net protects nothing";
    for (const ffp_flow& f : flows) {
        ASFFFPDeleteFlowsInfo_t d{};
        d.tuple = ct.orig;
        ASFFFPRuntime(0, ASF_FFP_DELETE_FLOWS, &d, sizeof d, nullptr, 0);
        (void)f;
    }
    // The same policy, now in asf_net, protects one direction: it is outbound from SRC, so the
    // reply flow stays in the clear.
    add_policy(asf_net, XFRM_POLICY_OUT, ct.orig.ulDestIp[0]);
    ASSERT_EQ(asfctrl_offload_session(&ct), ASF_SUCCESS);
    int protected_dirs = 0;
    for (const ffp_flow& f : flows_of(SRC, ct.orig.ulDestIp[0])) protected_dirs += f.bIPsecOut && f.ulSrcIp == SRC;
    EXPECT_EQ(protected_dirs, 1);
}

// ---- The gate ---------------------------------------------------------------------------------------

TEST_F(Fastpath, GateOpensWithTheFirstAcceptedMulticastPolicyAndStaysOpen) {
    // The rows build on one another because the gate does not close again. The three that must
    // leave it at 0 come first, and the last one, though inbound, opens it.
    struct Case { const char* what; int dir; __be32 dst; u16 family; int templates; u32 gate; };
    const Case cases[] = {
        {"an IPv6 selector", XFRM_POLICY_OUT, GROUP, AF_INET6, 1, 0},
        {"a unicast destination", XFRM_POLICY_OUT, inet_addr(80, 0, 0, 1), AF_INET, 1, 0},
        {"a policy the fast path refuses", XFRM_POLICY_OUT, GROUP, AF_INET, 0, 0},
        {"an inbound multicast policy", XFRM_POLICY_IN, GROUP, AF_INET, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        add_policy(asf_net, c.dir, c.dst, LOCAL_END, c.family, c.templates);
        EXPECT_EQ(ulMulticastSpdStatus_g, c.gate);
    }
    // This policy has no template and is never inserted. The hook must refuse it and keep no hold
    // on it, so the single put below is enough to let it go.
    xfrm_policy* refused = xfrm_policy_alloc(asf_net);
    refused->selector.daddr.a4 = GROUP6;
    EXPECT_EQ(asfctrl_xfrm_add_policy(refused, XFRM_POLICY_OUT), -EINVAL);
    EXPECT_FALSE(asf_ipsec_policy_held(refused->index));
    xfrm_pol_put(refused);
    for (xfrm_policy* xp : xfrm_policies(asf_net, XFRM_POLICY_IN)) xfrm_policy_delete(xp, XFRM_POLICY_IN);
    EXPECT_EQ(ulMulticastSpdStatus_g, 1u) << "never closed";
}

// ---- The multicast road ---------------------------------------------------------------------------

TEST_F(Fastpath, PacketsBeforeTheGateAreFreedOnADataPlaneCpu) {
    // Three sends from CPU 0 lead to one poll of three packets on CPU 2. The packets are counted
    // as received before the closed gate discards them, which is how the test sees where they
    // ended up.
    send_and_run(3);
    EXPECT_EQ(in_pkts(2) + in_pkts(3), 3u);
    EXPECT_EQ(in_pkts(0) + in_pkts(1), 0u);
    EXPECT_TRUE(ffp_flows().empty());
    auto trace = napi_poll_trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].cpu, 2);
    EXPECT_EQ(trace[0].result, 3);
}

TEST_F(Fastpath, ProtectedGroupCreatesAFlowPairAndLeavesThroughIpsec) {
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP, 0);   // local end chosen by the route to the remote
    xfrm_state* sa = add_sa(asf_net, SPI_OUT);
    // The first packet creates the flow pair and also leaves through it, so it already counts on
    // the forward flow and takes sequence number 1.
    send_and_run(1);
    auto flows = flows_of(SRC, GROUP);
    ASSERT_EQ(flows.size(), 2u);
    for (const ffp_flow& f : flows) {
        bool fwd = f.ulSrcIp == SRC;
        EXPECT_EQ(f.bIPsecOut, fwd ? 1 : 0);
        // Joined with OR, the sum of bits is zero only if both ports, the VSG and the zone are
        // each zero.
        EXPECT_EQ(f.usSrcPort | f.usDestPort | f.ulVsgId | f.ulZoneId, 0u);
        EXPECT_EQ(f.ulInacTime, ASF_UDP_INAC_TMOUT);
        EXPECT_EQ(f.ucProtocol, IPPROTO_UDP);
        EXPECT_EQ(f.ulInPkts, fwd ? 1u : 0u);
    }
    EXPECT_NE(sa->asf_sa_handle, 0u) << "the SA found through the VRF 4 policy is now the fast path's";
    send_and_run(1);
    auto recs = asf_esp_out_records();
    ASSERT_EQ(recs.size(), 2u);
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(recs[i].spi, SPI_OUT);
        EXPECT_EQ(recs[i].seq, i + 1);
        EXPECT_EQ(recs[i].outer_src, LOCAL_END);
        EXPECT_EQ(recs[i].outer_dst, REMOTE_END);
        EXPECT_EQ(recs[i].inner_src, SRC);
        EXPECT_EQ(recs[i].inner_dst, GROUP);
        EXPECT_EQ(recs[i].inner_len, 28u);
        EXPECT_EQ(recs[i].cpu, 2);
    }
    // The per-CPU totals and those of VSG 0 must move together. Bytes are counted on the inner
    // packet: 2 * 28 = 56, without the ESP overhead.
    ASFFFPGlobalStats_t g = asf_gstats_cpu(2), v = asf_vsg_stats_cpu(0, 2);
    for (const ASFFFPGlobalStats_t& s : {g, v}) {
        EXPECT_EQ(s.ulInPkts, 2u);
        EXPECT_EQ(s.ulInPktFlowMatches, 2u);
        EXPECT_EQ(s.ulOutPkts, 2u);
        EXPECT_EQ(s.ulOutBytes, 56u);
    }
    for (const ffp_flow& f : flows_of(SRC, GROUP)) {
        if (f.ulSrcIp == SRC) { EXPECT_EQ(f.ulOutPkts, 2u); }
    }
    // The policy deleted in VRF 4 takes its SA out of the fast path.
    for (xfrm_policy* xp : xfrm_policies(asf_net, XFRM_POLICY_OUT)) xfrm_policy_delete(xp, XFRM_POLICY_OUT);
    // The SA itself still exists in VRF 4, so its pointer can be read; what it has lost is its
    // fast-path handle.
    EXPECT_EQ(sa->asf_sa_handle, 0u);
    EXPECT_TRUE(asf_ipsec_sas().empty());
}

TEST_F(Fastpath, SentOnADataPlaneCpuThePollRunsThere) {
    set_current_cpu(3);
    asf_mcast_napi_send_packet(ipv4_packet(SRC, GROUP));
    // The send was made as CPU 3, and back on CPU 0 the poll still has to happen there. Sent from
    // CPU 0, the same packet would be polled on CPU 2.
    set_current_cpu(0);
    run_cpus();
    auto trace = napi_poll_trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].cpu, 3);
    EXPECT_EQ(in_pkts(3), 1u);
}

TEST_F(Fastpath, MissingSaInVrf4DropsThePacketAndTheFlow) {
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP);
    add_sa(&init_net, SPI_OUT);   // the right SA, in the wrong namespace
    send_and_run(1);
    EXPECT_TRUE(asf_esp_out_records().empty());
    // The flow pair is made before the missing SA is noticed, so both flows are still there right
    // after the drop and go once the deferred work runs.
    EXPECT_EQ(flows_of(SRC, GROUP).size(), 2u);
    work_drain();
    EXPECT_TRUE(flows_of(SRC, GROUP).empty()) << "the flow's deletion was queued";
}

TEST_F(Fastpath, UnprotectedGroupMakesNoFlow) {
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP);   // opens the gate
    // The gate is open, but no policy covers GROUP6, so these packets are turned away at flow
    // creation and not by the gate.
    send_and_run(2, GROUP6);
    EXPECT_TRUE(ffp_flows().empty());
    EXPECT_EQ(asf_gstats_cpu(2).ulInPktFlowMatches, 0u);
}

TEST_F(Fastpath, PollProcessesItsWeightThenCompletes) {
    struct Case { int queued; std::vector<int> polls; };
    // A poll that uses its full weight of 32 may not complete and must be called again, even if
    // the queue is empty by then. So 32 packets give polls of 32 and 0, 33 give 32 and 1, and 31
    // finish in a single poll.
    for (const Case& c : {Case{32, {32, 0}}, Case{33, {32, 1}}, Case{31, {31}}}) {
        SCOPED_TRACE(c.queued);
        napi_poll_trace_clear();
        send_and_run(c.queued);
        std::vector<int> got;
        for (const napi_poll_rec& r : napi_poll_trace()) {
            got.push_back(r.result);
            EXPECT_TRUE(r.cpu == 2 || r.cpu == 3);
            EXPECT_EQ(r.napi, &asf_mcast_napi);
        }
        EXPECT_EQ(got, c.polls);
        EXPECT_FALSE(asf_mcast_napi.state.load() & 1ul << NAPI_STATE_SCHED) << "completed";
    }
}

TEST_F(Fastpath, ConfigurationChangeRevalidatesAndRemovedPolicyDeletes) {
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP);
    add_sa(asf_net, SPI_OUT);
    send_and_run(1);
    // A configuration change does not touch the flow at once. The next packet finds its stored
    // identity out of date, has it validated again, and the flow then carries the current number.
    asfctrl_config_changed();
    send_and_run(1);
    for (const ffp_flow& f : flows_of(SRC, GROUP)) {
        if (f.ulSrcIp == SRC) { EXPECT_EQ(f.configIdentity.ulConfigMagicNumber, asf_vsg_config_identity(0).ulConfigMagicNumber); }
    }
    // With the policy gone, the validation set off by the next packet fails, and the flow's
    // deletion is left to deferred work.
    for (xfrm_policy* xp : xfrm_policies(asf_net, XFRM_POLICY_OUT)) xfrm_policy_delete(xp, XFRM_POLICY_OUT);
    asfctrl_config_changed();
    send_and_run(1);
    work_drain();
    EXPECT_TRUE(flows_of(SRC, GROUP).empty());
}

// Only the layer-2 identity changes (a neighbour or route change): that
// is a configuration change too, and the next packet revalidates its flow.
TEST_F(Fastpath, Layer2IdentityChangeAloneRevalidates) {
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP);
    add_sa(asf_net, SPI_OUT);
    send_and_run(1);
    ASFFFPConfigIdentity_t id = asf_vsg_config_identity(0);
    id.l2blobMagicNumber += 1;
    ASFFFPUpdateConfigIdentity(0, id);
    send_and_run(1);
    bool seen = false;
    for (const ffp_flow& f : flows_of(SRC, GROUP)) {
        if (f.ulSrcIp != SRC) continue;
        seen = true;
        EXPECT_EQ(f.configIdentity.l2blobMagicNumber, id.l2blobMagicNumber) << "the flow took the new identity";
        EXPECT_EQ(f.configIdentity.ulConfigMagicNumber, id.ulConfigMagicNumber);
        EXPECT_EQ(f.ulInPkts, 2u);
    }
    EXPECT_TRUE(seen);
}

// The flow counts what came in: packets and their bytes.
TEST_F(Fastpath, FlowCountsIncomingPacketsAndBytes) {
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP);
    add_sa(asf_net, SPI_OUT);
    send_and_run(1);
    asf_mcast_napi_send_packet(ipv4_packet(SRC, GROUP, IPPROTO_UDP, 100));
    run_cpus();
    bool seen = false;
    for (const ffp_flow& f : flows_of(SRC, GROUP)) {
        if (f.ulSrcIp != SRC) continue;
        seen = true;
        EXPECT_EQ(f.ulInPkts, 2u);
        EXPECT_EQ(f.ulInBytes, 28u + 120u);
        EXPECT_EQ(f.ulOutBytes, 28u + 120u);
    }
    EXPECT_TRUE(seen);
}

TEST_F(Fastpath, IdleFlowIsDeletedAndRecreated) {
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP);
    add_sa(asf_net, SPI_OUT);
    send_and_run(1);
    vclock_advance(ASF_UDP_INAC_TMOUT * HZ / 2);
    work_drain();
    EXPECT_EQ(flows_of(SRC, GROUP).size(), 2u) << "not idle long enough";
    // The two halves add up to the idle limit, and the extra ASF_ACTIVITY_PERIOD carries the clock
    // past it. No packet is sent in between, since one would start the idle time anew.
    vclock_advance(ASF_UDP_INAC_TMOUT * HZ / 2 + ASF_ACTIVITY_PERIOD);
    work_drain();
    EXPECT_TRUE(flows_of(SRC, GROUP).empty());
    send_and_run(1);
    EXPECT_EQ(flows_of(SRC, GROUP).size(), 2u);
}

// ---- Faults --------------------------------------------------------------------------------------

TEST_F(Fastpath, NoDataPlaneCpuOnlineLeavesNothingQueued) {
    // With CPUs 2 and 3 both down there is nobody to poll the queue, so the packet is discarded
    // and counted at the send. Left queued, it would hold its pool node with no one to release it.
    set_cpu_online(2, false);
    set_cpu_online(3, false);
    asf_mcast_napi_send_packet(ipv4_packet(SRC, GROUP));
    set_cpu_online(2, true);
    set_cpu_online(3, true);
    EXPECT_EQ(asf_mcast_queue_len(), 0u);
    EXPECT_EQ(asf_mcast_stranded_drops(), 1u);
}

TEST_F(Fastpath, ExhaustedPoolFreesThePacketAndHeapNodesGoBack) {
    // One packet more than the preallocated and heap nodes together can carry. The last one finds
    // no node and is freed, while the others stay queued until the CPUs run.
    for (u32 i = 0; i < ASF_MCAST_POOL_GLOBAL + ASF_MCAST_POOL_HEAP + 1; i++)
        asf_mcast_napi_send_packet(ipv4_packet(SRC, GROUP));
    EXPECT_EQ(asf_mcast_queue_len(), size_t(ASF_MCAST_POOL_GLOBAL + ASF_MCAST_POOL_HEAP));
    EXPECT_EQ(asf_pool_state(mcast_napi_pool_id).heap_in_use, ASF_MCAST_POOL_HEAP);
    EXPECT_GE(asf_pool_state(mcast_napi_pool_id).failures, 1u);
    run_cpus();
    // A single pass over the CPUs empties the queue, although it takes many polls of 32. TearDown
    // then confirms that the heap nodes and the pool's own nodes went back.
    EXPECT_EQ(in_pkts(2), u64(ASF_MCAST_POOL_GLOBAL + ASF_MCAST_POOL_HEAP));
}

// 20 bytes are a whole IPv4 header and make a flow; 19 are not and are
// freed (the byte past them is there in the buffer, but not the packet's).
TEST_F(Fastpath, TwentyBytesAreTheLeastThatMakesAFlow) {
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP);
    add_sa(asf_net, SPI_OUT);
    sk_buff* short_one = ipv4_packet(SRC, GROUP, IPPROTO_UDP, 0);
    skb_trim(short_one, 19);
    asf_mcast_napi_send_packet(short_one);
    run_cpus();
    EXPECT_TRUE(ffp_flows().empty());
    EXPECT_TRUE(asf_esp_out_records().empty());
    asf_mcast_napi_send_packet(ipv4_packet(SRC, GROUP, IPPROTO_UDP, 0));
    run_cpus();
    EXPECT_EQ(flows_of(SRC, GROUP).size(), 2u);
    ASSERT_EQ(asf_esp_out_records().size(), 1u);
    EXPECT_EQ(asf_esp_out_records()[0].inner_len, 20u);
    EXPECT_EQ(in_pkts(2), 2u);
}

TEST_F(Fastpath, PacketShorterThanAnIpv4HeaderIsFreed) {
    // Opens the gate, so the two packets are dropped for their form and not for want of a
    // multicast policy.
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    // The first byte, 0x45, looks like a proper IPv4 header, so the length of 10 is the only thing
    // to reject this packet for. The second packet has the opposite trouble: full length, but
    // version 6.
    std::memset(skb_put(skb, 10), 0x45, 10);
    asf_mcast_napi_send_packet(skb);
    sk_buff* v6 = ipv4_packet(SRC, GROUP);
    v6->data[0] = 0x60;
    asf_mcast_napi_send_packet(v6);
    run_cpus();
    EXPECT_EQ(in_pkts(2), 2u);
    EXPECT_TRUE(ffp_flows().empty());
}

// A hook on the processing road that queues again must not deadlock on
// the queue lock; what it queued is served by the same CPU.
int requeue_once(sk_buff* skb) {
    static int calls = 0;
    // Only the first call queues, or each copy could queue another without end. It sends a copy
    // because the original still belongs to the caller, and allocates atomically because it runs
    // inside the poll.
    if (calls++ == 0) asf_mcast_napi_send_packet(skb_copy(skb, GFP_ATOMIC));
    return -1;
}

TEST_F(Fastpath, ProcessingMayQueueAgain) {
    add_policy(asf_net, XFRM_POLICY_OUT, GROUP);
    ASFFFPRegisterMultiCastFunctions(requeue_once, asfctrl_fnMultCastFlowValidate);
    send_and_run(1);
    // The registered functions are global, so the real flow creator has to be put back for
    // whatever runs next.
    ASFFFPRegisterMultiCastFunctions(asfctrl_multicast_forward_flow_create, asfctrl_fnMultCastFlowValidate);
    // The original and its copy were both processed on CPU 2 in the one run.
    EXPECT_EQ(in_pkts(2), 2u);
    EXPECT_EQ(asf_mcast_queue_len(), 0u);
}

// ---- Decrypted multicast ---------------------------------------------------------------------------

TEST_F(Fastpath, DecryptedMulticastReachesTheReceiverOnItsCpu) {
    xfrm_policy* in = add_policy(asf_net, XFRM_POLICY_IN, GROUP6);
    // An inbound SA, so the addresses are swapped: the packets come from REMOTE_END to LOCAL_END.
    xfrm_state* x = add_sa(asf_net, SPI_IN, LOCAL_END, REMOTE_END);
    // Same SPI and addresses as the ESP one; the protocol alone keeps the two SAs apart.
    xfrm_state* ah = add_sa(asf_net, SPI_IN, LOCAL_END, REMOTE_END, IPPROTO_AH);
    // Hands the policy and SA to the fast path, which must know them before an encapsulated packet
    // arrives.
    ASSERT_EQ(asfctrl_xfrm_dec_hook(in, x, 0), 0);
    ASSERT_EQ(asfctrl_xfrm_dec_hook(in, ah, 0), 0);
    ASFRegisterMulticastReceive(3, receiver);
    struct Case { const char* what; u8 proto; bool fd; };
    for (const Case& c : {Case{"ESP", IPPROTO_ESP, false}, Case{"AH", IPPROTO_AH, false}, Case{"ESP frame", IPPROTO_ESP, true}}) {
        SCOPED_TRACE(c.what);
        received().clear();
        std::vector<u8> bytes = encapsulated(c.proto, SPI_IN, GROUP6);
        // The frame form is given the bytes and the device directly; the other form wraps the same
        // bytes in a buffer first. Both must end in the same delivery.
        if (c.fd) {
            asf_fd fd{bytes, eth4};
            EXPECT_EQ(secfp_in_fd(&fd), 0);
        } else {
            EXPECT_EQ(secfp_in(to_skb(bytes)), 0);
        }
        EXPECT_TRUE(received().empty()) << "runs when CPU 3 takes its interrupt";
        // Exactly one call was waiting for CPU 3, the one carrying this packet.
        EXPECT_EQ(smp_cpu_run(3), 1);
        ASSERT_EQ(received().size(), 1u);
        EXPECT_EQ(received()[0].cpu, 3);
        EXPECT_TRUE(received()[0].in_irq);
        EXPECT_EQ(received()[0].dst, GROUP6);
    }
    received().clear();
    u64 fwd = secfp_counts().in_forwarded;
    secfp_in(to_skb(encapsulated(IPPROTO_ESP, SPI_IN, inet_addr(80, 0, 0, 1))));
    EXPECT_EQ(secfp_counts().in_forwarded, fwd + 1) << "unicast keeps the fast path's forwarding";
    // An offline receiver CPU, then no receiver: freed.
    set_cpu_online(3, false);
    secfp_in(to_skb(encapsulated(IPPROTO_ESP, SPI_IN, GROUP6)));
    set_cpu_online(3, true);
    ASFRegisterMulticastReceive(3, nullptr);
    secfp_in(to_skb(encapsulated(IPPROTO_ESP, SPI_IN, GROUP6)));
    // Runs the CPUs after both sends, with CPU 3 online again, so a packet merely held back would
    // turn up now. An empty list means neither was kept.
    run_cpus();
    EXPECT_TRUE(received().empty());
}

}  // namespace
