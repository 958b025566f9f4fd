// ICMP: errors and replies sent, the per-type handlers, the rate limit.
// (The receive function icmp_rcv and icmp_discard are the card's.)
#include <algorithm>
#include <map>
#include <mutex>
#include "kern/errno.h"
#include "kern/printk.h"
#include "kern/route.h"
#include "kern/time.h"
#include "net/net_internal.h"

namespace {

// Builds and sends ICMPv4 messages and handles received ones. The table near the end maps a type
// number to its handler: echo and timestamp requests are answered through icmp_reply, icmp_unreach
// passes an error on to the protocol of the quoted datagram, and icmp_redirect changes routes.
// icmp_send makes errors about a received packet. Both sending paths ask icmpv4_xrlim_allow first
// and meet in icmp_push_reply. The rate buckets are the only changing state kept here, and
// xrlim_lock guards them.
constexpr int XRLIM_BURST_FACTOR = 6;
struct Rate { unsigned long last = 0, tokens = 0; };
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct icmp_state {
    std::map<std::pair<net*, __be32>, Rate> xrlim;
};
icmp_state& S() {
    static icmp_state s;
    return s;
}
std::mutex xrlim_lock;

bool is_icmp_error_type(u8 type) {
    return type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_REDIRECT ||
           type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB;
}

void icmp_out_count(net* n, u8 type) {
    n->mib.icmp_out.inc(type);
    n->mib.icmp.inc(ICMP_MIB_OUTMSGS);
}

// Sends an ICMP message: header (type, code, 4 rest bytes) then body.
void icmp_push_reply(net* n, __be32 saddr, __be32 daddr, u8 tos, u8 type, u8 code, const u8 rest[4],
                     const u8* body, unsigned body_len) {
    sk_buff* skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + 20 + 8 + body_len, GFP_ATOMIC);
    if (!skb) {
        n->mib.icmp.inc(ICMP_MIB_OUTERRORS);
        return;
    }
    // Headroom for the link and IP headers, so the lower layers can push theirs without a copy.
    // The 20 leaves no space for IP options.
    skb_reserve(skb, int(NET_SKB_PAD + ETH_HLEN + 20));
    u8* h = skb_put(skb, 8 + body_len);
    h[0] = type;
    h[1] = code;
    // The checksum covers its own field, so the field must be zero while the sum is taken.
    be16_store(h + 2, 0);
    std::memcpy(h + 4, rest, 4);
    if (body_len) std::memcpy(h + 8, body, body_len);
    be16_store(h + 2, csum_fold(csum_partial(h, int(8 + body_len), 0)));
    skb_reset_transport_header(skb);
    icmp_out_count(n, type);
    ip_build_and_send(n, skb, saddr, daddr, IPPROTO_ICMP, tos, 64);
}

}  // namespace

bool icmpv4_xrlim_allow(net* n, dst_entry* dst, int type) {
    // Must come before the mask test, which shifts by type.
    if (type > NR_ICMP_TYPES) return true;
    if (dst && dst->dev && (dst->dev->flags & IFF_LOOPBACK)) return true;
    if (!((1 << type) & n->ipv4.sysctl_icmp_ratemask)) return true;
    unsigned long timeout = unsigned(n->ipv4.sysctl_icmp_ratelimit);
    std::lock_guard<std::mutex> g(xrlim_lock);
    // Without a dst the key is address 0, so such messages of one namespace share a single bucket.
    Rate& r = S().xrlim[{n, dst ? dst->rt_dst : 0}];
    unsigned long now = jiffies;
    // Tokens are elapsed jiffies. With a timeout of 1000 the bucket holds at most 6000, enough for
    // six messages at once; a seventh waits until 1000 more jiffies have passed. A timeout of 0
    // allows everything, since 0 >= 0.
    r.tokens += now - r.last;
    r.last = now;
    if (r.tokens > XRLIM_BURST_FACTOR * timeout) r.tokens = XRLIM_BURST_FACTOR * timeout;
    if (r.tokens >= timeout) {
        r.tokens -= timeout;
        return true;
    }
    return false;
}

// An error about skb_in to its sender, as the kernel's icmp_send decides:
// never about a broadcast or multicast, a packet not for this host, a
// later fragment or an ICMP error; the rate limit per destination.
void icmp_send(sk_buff* skb_in, int type, int code, __be32 info) {
    dst_entry* rt = skb_rtable(skb_in);
    if (!rt || !skb_in->dev) return;
    net* n = dev_net(skb_in->dev);
    u8* iph = skb_network_header(skb_in);
    if (iph < skb_in->head || iph + 20 > skb_tail_pointer(skb_in)) return;
    if (rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST)) return;
    if (skb_in->pkt_type != PACKET_HOST) return;
    if (be16_load(iph + 6) & IP_OFFSET) return;
    iphdr_v ih{iph};
    // An error about an ICMP packet is sent only if that packet's type can be read and is not
    // itself an error; otherwise two hosts could answer each other's errors without end.
    if (is_icmp_error_type(u8(type)) && ih.protocol() == IPPROTO_ICMP) {
        u8 inner_type;
        const u8* t = skb_header_pointer(skb_in, int(iph - skb_in->data) + ih.ihl() * 4, 1, &inner_type);
        if (!t || *t > NR_ICMP_TYPES || is_icmp_error_type(*t)) return;
    }
    __be32 saddr = ih.daddr();
    // A packet that was only passing through has a foreign destination, so an address of the
    // receiving device becomes the source.
    if (!(rt->flags & RTCF_LOCAL)) saddr = inet_select_addr(skb_in->dev, ih.saddr());
    rtable* out;
    // This route serves only to key the rate limit and to stop when the sender is unreachable. It
    // must stay held until the limit check has read it.
    if (ip_route_output(n, ih.saddr(), saddr, &out)) return;
    bool allow = icmpv4_xrlim_allow(n, out, type);
    dst_release(out);
    if (!allow) return;
    // The original header and as much of its datagram as fits in 576 bytes.
    unsigned room = 576 - 20 - 8;
    // Negative when the IP header is already pulled: with data 20 bytes past it and 40 bytes left,
    // off is -20 and avail is 60.
    int off = int(iph - skb_in->data);
    int avail = int(skb_in->len) - off;
    if (avail <= 0) return;
    // A 1500-byte datagram is quoted up to 548 bytes, a 60-byte one whole. tot_len keeps
    // link-layer padding out of the quote.
    unsigned len = std::min({room, unsigned(avail), unsigned(ih.tot_len())});
    std::vector<u8> body(len);
    if (skb_copy_bits(skb_in, off, body.data(), int(len))) return;
    u8 rest[4];
    put_be32_raw(rest, info);
    // Keeps the sender's type-of-service bits and sets the precedence to internetwork control:
    // 0x10 becomes 0xD0.
    icmp_push_reply(n, saddr, ih.saddr(), u8((ih.tos() & 0x1E) | 0xC0), u8(type), u8(code), rest, body.data(), len);
}

// Replies: the source is the address the request was sent to.
namespace {
void icmp_reply(sk_buff* skb, u8 type, const u8* body, unsigned len, const u8 rest[4]) {
    dst_entry* rt = skb_rtable(skb);
    net* n = dev_net(skb->dev);
    iphdr_v ih = ip_hdr(skb);
    __be32 saddr = rt->rt_spec_dst;
    if (!icmpv4_xrlim_allow(n, nullptr, type)) return;
    icmp_push_reply(n, saddr, ih.saddr(), ih.tos(), type, 0, rest, body, len);
}
}  // namespace

void icmp_echo(sk_buff* skb) {
    net* n = dev_net(skb->dev);
    if (n->ipv4.sysctl_icmp_echo_ignore_all) return;
    const u8* icmph = skb_transport_header(skb);
    // Copied because the request's data need not be contiguous. The identifier and sequence number
    // at icmph + 4 go back unchanged.
    std::vector<u8> body(skb->len);
    if (skb_copy_bits(skb, 0, body.data(), int(skb->len))) return;
    icmp_reply(skb, ICMP_ECHOREPLY, body.data(), unsigned(body.size()), icmph + 4);
}

void icmp_timestamp(sk_buff* skb) {
    if (skb->len < 4) {
        dev_net(skb->dev)->mib.icmp.inc(ICMP_MIB_INERRORS);
        return;
    }
    u8 times[12];
    // Milliseconds since midnight, as the timestamp format wants: 90000000 ms wraps to 3600000,
    // one o'clock.
    u32 ms = u32((vclock_ns() / 1000000) % 86400000);
    if (skb_copy_bits(skb, 0, times, 4)) return;
    be32_store(times + 4, ms);
    be32_store(times + 8, ms);
    icmp_reply(skb, ICMP_TIMESTAMPREPLY, times, 12, skb_transport_header(skb) + 4);
}

void icmp_address(sk_buff*) {}
void icmp_address_reply(sk_buff*) {}
// A redirect for a network or host (with or without tos) replaces the
// cached output routes through the sender.
void icmp_redirect(sk_buff* skb) {
    if (skb->len < 20 || !pskb_may_pull(skb, 20)) {
        dev_net(skb->dev)->mib.icmp.inc(ICMP_MIB_INERRORS);
        return;
    }
    // Taken only after the pull, which may move the buffer and leave older pointers stale.
    const u8* icmph = skb_transport_header(skb);
    iphdr_v iph{skb->data};
    if (icmph[1] > 3) return;
    ip_rt_redirect(ip_hdr(skb).saddr(), iph.daddr(), get_be32_raw(icmph + 4), iph.saddr(), skb->dev);
}

void icmp_unreach(sk_buff* skb) {
    net* n = dev_net(skb->dev);
    if (!pskb_may_pull(skb, 20)) {
        n->mib.icmp.inc(ICMP_MIB_INERRORS);
        return;
    }
    u8* icmph = skb_transport_header(skb);
    iphdr_v iph{skb->data};
    if (iph.ihl() < 5) {
        n->mib.icmp.inc(ICMP_MIB_INERRORS);
        return;
    }
    u32 info = 0;
    if (icmph[0] == ICMP_DEST_UNREACH && icmph[1] == ICMP_FRAG_NEEDED) info = be16_load(icmph + 6);
    else if (icmph[0] == ICMP_PARAMETERPROB) info = icmph[4];
    fib_route r;
    if (fib_lookup(n, iph.daddr(), &r) == 0 && r.type == RTN_BROADCAST) {
        if (net_ratelimit())
            printk(KERN_WARNING "%pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                   skb_network_header(skb) + 12, icmph[0], icmph[1], iph.p + 16, skb->dev->name);
        return;
    }
    // Handlers need the quoted header and 8 bytes after it, 28 for a header without options. The
    // pull may move the data, so icmp_deliver_err reads the header afresh.
    if (!pskb_may_pull(skb, iph.ihl() * 4u + 8)) return;
    icmp_deliver_err(skb, info);
}

void icmp_deliver_err(sk_buff* skb, u32 info) {
    iphdr_v iph{skb->data};
    u8 protocol = iph.protocol();
    raw_local_deliver(skb, -1);
    // Held across both the lookup and the call, so the handler entry cannot go away in between.
    rcu_read_lock();
    const net_protocol* ipprot = inet_protocol(protocol);
    if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, info);
    rcu_read_unlock();
}

// Indexed directly by message type, so the order of the rows matters and each number up to
// NR_ICMP_TYPES needs one.
const icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {icmp_discard, 0},        // ECHOREPLY
    {icmp_discard, 1},
    {icmp_discard, 1},
    {icmp_unreach, 1},        // DEST_UNREACH
    {icmp_unreach, 1},        // SOURCE_QUENCH
    {icmp_redirect, 1},       // REDIRECT
    {icmp_discard, 1},
    {icmp_discard, 1},
    {icmp_echo, 0},           // ECHO
    {icmp_discard, 1},
    {icmp_discard, 1},
    {icmp_unreach, 1},        // TIME_EXCEEDED
    {icmp_unreach, 1},        // PARAMETERPROB
    {icmp_timestamp, 0},      // TIMESTAMP
    {icmp_discard, 0},        // TIMESTAMPREPLY
    {icmp_discard, 0},        // INFO_REQUEST
    {icmp_discard, 0},        // INFO_REPLY
    {icmp_address, 0},        // ADDRESS
    {icmp_address_reply, 0},  // ADDRESSREPLY
};

void icmp_core_reset() {
    std::lock_guard<std::mutex> g(xrlim_lock);
    S() = {};
}
