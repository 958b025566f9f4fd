// Fuzz target: one raw Ethernet frame received on a punt-enabled device of
// a booted card, through the whole receive path (taps, the receive hook,
// IPv4, ARP, ICMP, UDP, TCP, reassembly, the diverters, zelp, IPv6 with
// its extension headers, reassembly, ICMPv6 and neighbour discovery, and
// every answer the stack sends).  After each frame the reassembly queues and the
// proxy queue are flushed, and every packet buffer must be back: a leak, a
// BUG or a crash is a finding.
//
// libFuzzer drives it; the stack is built with g++, so instead of the
// compiler's edge coverage the target feeds libFuzzer "extra counters"
// derived from what the frame did: which SNMP counters moved, which offer
// codes the diverter saw, how many frames were sent.
#include <cstdint>
#include <cstdio>
#include "fuzz_checks.h"
#include "hw/card.h"
#include "kern/inet.h"
#include "kern/ipv6.h"
#include "kern/printk.h"
#include "kern/simnet.h"
#include "kern/time.h"
#include "kern/workqueue.h"
#include "net/diverter.h"

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t fuzz_features[4096];

namespace {

Card* card;   // never torn down: the process ends with the card running
net_device* eth0;
net_device* eth1;
unsigned offers_by_code[256];
unsigned offer_places[64];   // by code and where the data starts
int take_next;

int fuzz_diverter(int proto, sk_buff* skb) {
    offers_by_code[proto & 0xFF]++;
    offer_places[(unsigned(proto) * 7 + unsigned(skb->data - skb_network_header(skb))) % 64]++;
    // Read what a diverter may read: the whole packet.
    std::vector<u8> copy(skb->len);
    if (skb_copy_bits(skb, 0, copy.data(), int(skb->len))) __builtin_trap();
    return take_next ? 0 : 1;
}
dualstack_diverter fuzz_div = {fuzz_diverter, nullptr};

struct Snapshot {
    u64 ip[__IPSTATS_MIB_MAX], icmp[__ICMP_MIB_MAX], tcp[__TCP_MIB_MAX], udp[__UDP_MIB_MAX], udplite[__UDP_MIB_MAX];
    u64 icmp_in[256], icmp_out[256];
    u64 ip6[__IPSTATS_MIB_MAX], icmp6[__ICMP6_MIB_MAX], icmp6_in[256], udp6[__UDP_MIB_MAX];
};
Snapshot snap() {
    Snapshot s;
    auto& m = init_net.mib;
    for (int i = 0; i < __IPSTATS_MIB_MAX; i++) s.ip[i] = m.ip.get(i);
    for (int i = 0; i < __ICMP_MIB_MAX; i++) s.icmp[i] = m.icmp.get(i);
    for (int i = 0; i < __TCP_MIB_MAX; i++) s.tcp[i] = m.tcp.get(i);
    for (int i = 0; i < __UDP_MIB_MAX; i++) s.udp[i] = m.udp.get(i);
    for (int i = 0; i < __UDP_MIB_MAX; i++) s.udplite[i] = m.udplite.get(i);
    for (int i = 0; i < 256; i++) s.icmp_in[i] = m.icmp_in.get(i);
    for (int i = 0; i < 256; i++) s.icmp_out[i] = m.icmp_out.get(i);
    const netns_ipv6* v6 = net_ipv6(&init_net);
    for (int i = 0; i < __IPSTATS_MIB_MAX; i++) s.ip6[i] = v6->mib.ip.get(i);
    for (int i = 0; i < __ICMP6_MIB_MAX; i++) s.icmp6[i] = v6->mib.icmp.get(i);
    for (int i = 0; i < 256; i++) s.icmp6_in[i] = v6->mib.icmp_in.get(i);
    for (int i = 0; i < __UDP_MIB_MAX; i++) s.udp6[i] = v6->udp6.get(i);
    return s;
}
void feature(unsigned group, unsigned index) { fuzz_features[(group * 131 + index) % sizeof fuzz_features]++; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_console(nullptr);
    card = new Card(BoardVariant::spire);
    if (!card->boot()) __builtin_trap();
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x01}, peer[6] = {0x02, 0, 0, 0, 0, 0x02};
    eth0 = simnet_create(&init_net, "eth0", mac);
    eth1 = simnet_create(&init_net, "eth1", peer);
    if (!eth0 || !eth1) __builtin_trap();
    inet_addr_add(eth0, inet_addr(10, 0, 0, 1), 24);
    inet_addr_add(eth1, inet_addr(20, 0, 0, 1), 24);
    neigh_update_k(eth0, inet_addr(10, 0, 0, 2), peer);
    eth0->punt_enable = 1;
    udp_sock_create(&init_net, IPPROTO_UDP, 0, 53);
    tcp_sock_create(&init_net, TCP_LISTEN_K, 0, 22);
    tcp_sock_create(&init_net, TCP_TIME_WAIT_K, inet_addr(10, 0, 0, 1), 80, inet_addr(10, 0, 0, 2), 40001, 1500);
    pneigh_add_k(&init_net, inet_addr(20, 0, 0, 9), nullptr);
    // IPv6 as the fixture frames expect it: a reject route, a default
    // route through a link-local router, sockets.
    in6_addr a;
    in6_pton("2001:db8:1::1", &a);
    inet6_addr_add(eth0, a, 64);
    in6_pton("2001:db8:2::1", &a);
    inet6_addr_add(eth1, a, 64);
    in6_pton("2001:db8:1::2", &a);
    ndisc_neigh_update(eth0, a, peer);
    rt6_route r;
    in6_pton("2001:db8:66::", &r.dst);
    r.plen = 48;
    r.type = RTN_UNREACHABLE;
    ip6_route_add(&init_net, r);
    rt6_route dflt;
    dflt.dev = eth0;
    in6_pton("fe80::2", &dflt.gateway);
    ip6_route_add(&init_net, dflt);
    udp6_sock_create(&init_net, IPPROTO_UDP, {}, 53);
    tcp6_sock_create(&init_net, TCP_LISTEN_K, {}, 22);
    register_dualstack_diverter(&fuzz_div);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 9216) return 0;
    long live = skb_live_count();
    Snapshot before = snap();
    for (auto& c : offers_by_code) c = 0;
    for (auto& c : offer_places) c = 0;
    // The last byte chooses the diverter's answer and the forwarding switch.
    u8 knobs = size ? data[size - 1] : 0;
    take_next = knobs & 1;
    inet_set_forwarding(&init_net, nullptr, (knobs >> 1) & 1);
    inet6_set_forwarding(&init_net, nullptr, (knobs >> 2) & 1);
    simnet_rx(eth0, std::vector<u8>(data, data + size));
    ip_frag_expire_all(&init_net);
    ip6_frag_expire_all(&init_net);
    arp_proxy_queue_run();
    vclock_advance(HZ);   // rate limits refill
    auto out0 = simnet_tx(eth0), out1 = simnet_tx(eth1);
    size_t sent = out0.size() + out1.size();
    // What was sent: the link type, then the ARP opcode or the IP protocol
    // with the ICMP type and code or the TCP flags.
    // (Forwarded frames on eth1 carry the input's own bytes: they count once.)
    if (!out1.empty()) feature(8, 1);
    for (const auto* out : {&out0})
        for (const auto& f : *out) {
            if (f.size() < 14 + 8) continue;
            unsigned key = unsigned(f[12]) << 8 | f[13];
            if (key == ETH_P_ARP) key = key * 3 + f[21];
            else if (key == ETH_P_IP && f.size() >= 14 + 20 + 14 && get_be32_raw(&f[26]) != inet_addr(10, 0, 0, 1))
                key = key * 7;   // forwarded back out: the input's own bytes
            else if (key == ETH_P_IP && f.size() >= 14 + 20 + 14) {
                u8 proto = f[14 + 9];
                key = key * 7 + proto;
                if (proto == IPPROTO_ICMP) key = key * 31 + unsigned(f[34]) * 16 + f[35];
                if (proto == IPPROTO_TCP) key = key * 31 + f[47];
            } else if (key == ETH_P_IPV6 && f.size() >= 14 + 40 + 4) {
                u8 nh = f[14 + 6];
                key = key * 7 + nh;
                if (nh == IPPROTO_ICMPV6) key = key * 31 + unsigned(f[54]) * 16 + f[55];
            }
            feature(8, key);
        }
    // What the frame did, as features.
    Snapshot after = snap();
    for (int i = 0; i < __IPSTATS_MIB_MAX; i++) if (after.ip[i] != before.ip[i]) feature(1, unsigned(i));
    for (int i = 0; i < __ICMP_MIB_MAX; i++) if (after.icmp[i] != before.icmp[i]) feature(2, unsigned(i));
    for (int i = 0; i < __TCP_MIB_MAX; i++) if (after.tcp[i] != before.tcp[i]) feature(3, unsigned(i));
    for (int i = 0; i < __UDP_MIB_MAX; i++) if (after.udp[i] != before.udp[i]) feature(4, unsigned(i));
    for (int i = 0; i < __UDP_MIB_MAX; i++) if (after.udplite[i] != before.udplite[i]) feature(5, unsigned(i));
    for (int c = 0; c < 256; c++) if (offers_by_code[c]) feature(6, unsigned(c) * 4 + std::min(offers_by_code[c], 3u));
    for (int c = 0; c < 64; c++) if (offer_places[c]) feature(9, unsigned(c));
    for (int t = 0; t < 256; t++) if (after.icmp_in[t] != before.icmp_in[t]) feature(10, unsigned(t));
    for (int t = 0; t < 256; t++) if (after.icmp_out[t] != before.icmp_out[t]) feature(11, unsigned(t));
    for (int i = 0; i < __IPSTATS_MIB_MAX; i++) if (after.ip6[i] != before.ip6[i]) feature(12, unsigned(i));
    for (int i = 0; i < __ICMP6_MIB_MAX; i++) if (after.icmp6[i] != before.icmp6[i]) feature(13, unsigned(i));
    for (int t = 0; t < 256; t++) if (after.icmp6_in[t] != before.icmp6_in[t]) feature(14, unsigned(t));
    for (int i = 0; i < __UDP_MIB_MAX; i++) if (after.udp6[i] != before.udp6[i]) feature(15, unsigned(i));
    feature(7, unsigned(std::min<size_t>(sent, 8)));
    fuzz_check_after_input(live);
    return 0;
}
