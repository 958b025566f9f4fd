// The fast-path commands: IPsec policies and SAs in a VRF (4 by default),
// multicast packets handed to the fast path's queue, and what the fast
// path made of them (flows, the gate, the null-transform records, the
// per-CPU counters).
#include <cstdio>
#include <map>
#include "cardsim.h"
#include "kern/errno.h"
#include "kern/smp.h"
#include "net/asf_mcast.h"
#include "net/vrf.h"

namespace cardsim {

namespace {

using Words = std::vector<std::string>;

std::string ip_text(__be32 a) {
    u32 h = ntohl(a);
    char b[16];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", h >> 24, h >> 16 & 255, h >> 8 & 255, h & 255);
    return b;
}

// The VRF named by an optional trailing word (4 when absent); nullptr and
// an error when there is no such VRF.  The caller puts the reference.
net* vrf_arg(Session& s, const Words& w, size_t at) {
    // Stays 4 when the word is absent; a given number may be at most 255.
    u64 id = 4;
    if (w.size() > at && !parse_number(w[at], &id, 255)) {
        s.error("bad VRF id %s", w[at].c_str());
        return nullptr;
    }
    net* n = get_net_ns_by_vrfid(int(id));
    if (!n) s.error("no VRF %lu", id);
    return n;
}

// All words are parsed and the VRF is found before anything is allocated, so the early returns
// have nothing to release.
void asf_policy(Session& s, const Words& w) {
    static const std::map<std::string, int> dirs = {{"in", XFRM_POLICY_IN}, {"out", XFRM_POLICY_OUT}, {"fwd", XFRM_POLICY_FWD}};
    if (w.size() < 7 || w[2] != "add")
        return s.error("usage: asf policy add in|out|fwd SRC/LEN DST/LEN REMOTE LOCAL|any [VRFID]");
    auto dir = dirs.find(w[3]);
    __be32 src, dst, remote, local = 0;
    int slen, dlen;
    if (dir == dirs.end()) return s.error("bad direction %s", w[3].c_str());
    if (!parse_ipv4(w[4], &src, &slen) || !parse_ipv4(w[5], &dst, &dlen)) return s.error("bad selector %s %s", w[4].c_str(), w[5].c_str());
    if (!parse_ipv4(w[6], &remote, nullptr)) return s.error("bad tunnel end %s", w[6].c_str());
    // LOCAL may be left out or given as "any", and both leave the address 0. The VRF is read from
    // the word after it, so naming a VRF requires "any" or an address here.
    if (w.size() > 7 && w[7] != "any" && !parse_ipv4(w[7], &local, nullptr)) return s.error("bad tunnel end %s", w[7].c_str());
    net* n = vrf_arg(s, w, 8);
    if (!n) return;
    xfrm_policy* xp = xfrm_policy_alloc(n);
    xp->selector.saddr.a4 = src;
    xp->selector.prefixlen_s = u8(slen);
    xp->selector.daddr.a4 = dst;
    xp->selector.prefixlen_d = u8(dlen);
    xp->xfrm_nr = 1;
    xp->xfrm_vec[0].id.daddr.a4 = remote;
    xp->xfrm_vec[0].saddr.a4 = local;
    xfrm_policy_insert(dir->second, xp);
    // A refusal by the fast path is only reported and doesn't fail the command. The line reads xp
    // and n, so both references are dropped after it.
    std::printf("policy %u in vrf %d, %s\n", xp->index, n->vrfid,
                asf_ipsec_policy_held(xp->index) ? "held by the fast path" : "refused by the fast path");
    xfrm_pol_put(xp);
    put_net(n);
}

void asf_sa(Session& s, const Words& w) {
    if (w.size() < 6 || w[2] != "add") return s.error("usage: asf sa add SPI REMOTE LOCAL esp|ah [VRFID]");
    u64 spi;
    __be32 remote, local;
    if (!parse_number(w[3], &spi, 0xFFFFFFFFu)) return s.error("bad SPI %s", w[3].c_str());
    if (!parse_ipv4(w[4], &remote, nullptr) || !parse_ipv4(w[5], &local, nullptr)) return s.error("bad address");
    // ESP is the default, but a VRF can be named only after an explicit esp or ah, since its word
    // is the one that follows.
    u8 proto = IPPROTO_ESP;
    if (w.size() > 6 && w[6] == "ah") proto = IPPROTO_AH;
    else if (w.size() > 6 && w[6] != "esp") return s.error("bad protocol %s", w[6].c_str());
    net* n = vrf_arg(s, w, 7);
    if (!n) return;
    xfrm_state* x = xfrm_state_alloc(n);
    // The number was parsed in host order and the SA keeps its SPI in network order. The limit
    // given to parse_number makes the cast to 32 bits lossless.
    x->id.spi = htonl(u32(spi));
    x->id.daddr.a4 = remote;
    x->id.proto = proto;
    x->saddr.a4 = local;
    int rc = xfrm_state_add(x);
    // Both references are dropped before rc is looked at, so the failure path releases them too.
    xfrm_state_put(x);
    put_net(n);
    if (rc) return s.error("SA not added (%s)", errno_name(-rc));
    // Prints the VRF as it was typed, so 0x4 stays 0x4.
    std::printf("sa 0x%08lx in vrf %s\n", spi, w.size() > 7 ? w[7].c_str() : "4");
}

// Packets handed in as the outside module does (on CPU 0), then every
// CPU takes its interrupts: the data-plane CPU chosen drains the queue.
void asf_mcast(Session& s, const Words& w) {
    if (w.size() < 5 || w[2] != "send") return s.error("usage: asf mcast send SRC GROUP [COUNT]");
    __be32 src, grp;
    u64 count = 1;
    if (!parse_ipv4(w[3], &src, nullptr) || !parse_ipv4(w[4], &grp, nullptr)) return s.error("bad address");
    // parse_number checks only the upper limit, so a count of 0 is refused separately.
    if (w.size() > 5 && (!parse_number(w[5], &count, 1000) || !count)) return s.error("bad COUNT %s (1 to 1000)", w[5].c_str());
    // Clears older records so that the polls printed below belong to this command.
    napi_poll_trace_clear();
    for (unsigned long i = 0; i < count; i++) {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        if (!skb) return s.error("no packet buffer");
        // Leaves 64 bytes of headroom in front of the packet; with its 28 bytes, 36 of the 128
        // remain behind it.
        skb_reserve(skb, 64);
        // 20 bytes of IPv4 header and 8 of UDP header without payload; the UDP fields stay zero.
        u8* ip = skb_put(skb, 28);
        std::memset(ip, 0, 28);
        // Version 4 and a header of 5 words, which is 20 bytes without options.
        ip[0] = 0x45;
        be16_store(ip + 2, 28);
        ip[8] = 1;
        ip[9] = IPPROTO_UDP;
        // Both addresses are already in network order from parse_ipv4, so they are stored without
        // a swap.
        put_be32_raw(ip + 12, src);
        put_be32_raw(ip + 16, grp);
        // Must follow all the other header fields, because the checksum covers them.
        ip_send_check(ip);
        asf_mcast_napi_send_packet(skb);
    }
    // Runs only after the whole batch has been handed over, so the polls find all the packets
    // waiting.
    for (int cpu = 0; cpu < NR_CPUS; cpu++) smp_cpu_run(cpu);
    std::printf("sent %lu", count);
    for (const napi_poll_rec& r : napi_poll_trace()) std::printf(", poll on cpu %d -> %d", r.cpu, r.result);
    std::printf("\n");
}

void asf_flows(Session&, const Words&) {
    auto flows = ffp_flows();
    for (const ffp_flow& f : flows)
        std::printf("flow %s -> %s proto %u%s in %llu pkts out %llu pkts idle-timeout %u\n", ip_text(f.ulSrcIp).c_str(),
                    ip_text(f.ulDestIp).c_str(), f.ucProtocol, f.bIPsecOut ? " ipsec-out" : "",
                    (unsigned long long)f.ulInPkts, (unsigned long long)f.ulOutPkts, f.ulInacTime);
    std::printf("%zu flow%s\n", flows.size(), flows.size() == 1 ? "" : "s");
}

void asf_gate(Session&, const Words&) { std::printf("ulMulticastSpdStatus_g=%u\n", ulMulticastSpdStatus_g); }

void asf_esp(Session&, const Words&) {
    for (const asf_esp_out_rec& r : asf_esp_out_records())
        std::printf("esp spi 0x%08x seq %u %s -> %s inner %s -> %s proto %u len %u cpu %d\n", ntohl(r.spi), r.seq,
                    ip_text(r.outer_src).c_str(), ip_text(r.outer_dst).c_str(), ip_text(r.inner_src).c_str(),
                    ip_text(r.inner_dst).c_str(), r.inner_proto, r.inner_len, r.cpu);
}

// The fast path's interface ID for a device of VRF 4, named as the fast
// path's own walk finds it.
void asf_map(Session& s, const Words& w) {
    u64 id;
    // The word count must match exactly, and the highest ID accepted is one below ASF_MAX_IFACES.
    if (w.size() != 4 || !parse_number(w[2], &id, ASF_MAX_IFACES - 1)) return s.error("usage: asf map ID DEV (ID below %u)", ASF_MAX_IFACES);
    ASFInterfaceInfo_t info;
    info.ucDevIdentifierType = ASF_IFACE_DEV_NAME;
    // Points into the command's own words, which stay valid for the duration of the call.
    info.ucDevIdentifierInPkt = reinterpret_cast<const u8*>(w[3].c_str());
    // The length counts the terminating zero, so "eth0" is passed as 5.
    info.ulDevIdentiferInPktLen = u32(w[3].size() + 1);
    if (ASFMapInterface(u32(id), &info) != ASF_SUCCESS)
        return s.error("%s not mapped (no such Ethernet device in VRF 4, or interface %lu taken)", w[3].c_str(), id);
    std::printf("interface %lu is %s\n", id, w[3].c_str());
}

void asf_stats(Session&, const Words&) {
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu)) continue;
        ASFFFPGlobalStats_t g = asf_gstats_cpu(cpu);
        // The shift binds tighter than the &, so this tests the CPU's own bit: a map of 0x2 marks
        // only CPU 1.
        std::printf("cpu %d%s in %llu matches %llu out %llu bytes %llu\n", cpu, asf_cpu_map >> cpu & 1 ? " (data plane)" : "",
                    (unsigned long long)g.ulInPkts, (unsigned long long)g.ulInPktFlowMatches,
                    (unsigned long long)g.ulOutPkts, (unsigned long long)g.ulOutBytes);
    }
    asf_pool_stats p = asf_pool_state(mcast_napi_pool_id);
    std::printf("ospf_napi_pool in use %u (heap %u), queued %zu\n", p.in_use, p.heap_in_use, asf_mcast_queue_len());
}

}  // namespace

void cmd_asf(Session& s, const Words& w) {
    if (w.size() < 2) return s.error("usage: asf policy|sa|map|mcast|flows|gate|esp|stats ...");
    static const std::map<std::string, void (*)(Session&, const Words&)> subs = {
        {"policy", asf_policy}, {"sa", asf_sa},   {"mcast", asf_mcast}, {"flows", asf_flows},
        {"gate", asf_gate},     {"esp", asf_esp}, {"stats", asf_stats}, {"map", asf_map},
    };
    auto it = subs.find(w[1]);
    if (it == subs.end()) return s.error("unknown asf command %s", w[1].c_str());
    // The handler gets the whole line, so its own arguments start at w[2] and its size checks
    // count "asf" and the subcommand.
    it->second(s, w);
}

}  // namespace cardsim
