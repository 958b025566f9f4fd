// ICMPv6: errors and echo replies sent (with the rate limit), the kernel's
// processing of each message type, error notification to the next
// header's handler, and neighbour discovery with its neighbour table.
// (The receive function icmpv6_rcv is the card's.)
#include <algorithm>
#include <map>
#include <mutex>
#include "kern/errno.h"
#include "kern/printk.h"
#include "net/ipv6_internal.h"

namespace {

// Sends ICMPv6 errors, echo replies and neighbour discovery messages, and processes the received
// ones. icmpv6_process picks the action by type: echo requests are answered, errors go to the
// handler of the quoted next header, and discovery messages go to ndisc_rcv, which checks them and
// hands them to one function per type. Those functions fill the neighbour table and change routes.
// Everything sent from here leaves through icmp6_send_msg, where only errors made by icmpv6_send
// ask for the rate limit. The rate buckets and the neighbour table are shared state, each under
// its own lock.
constexpr int XRLIM_BURST_FACTOR = 6;
constexpr u8 ND_OPT_SOURCE_LL_ADDR = 1, ND_OPT_TARGET_LL_ADDR = 2, ND_OPT_REDIRECT_HDR = 4, ND_OPT_MTU = 5;

// tokens counts jiffies saved up and last is when they were last added to. A new bucket has last
// at 0, so its first use credits the whole of jiffies, up to the cap.
struct Rate { unsigned long last = 0, tokens = 0; };
// ll means something only while valid is true. An entry that is not valid stands for an address
// still being asked for.
struct NeighEntry { u8 ll[ETH_ALEN]; bool valid; };

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct icmpv6_state {
    std::map<std::pair<net*, in6_addr>, Rate> xrlim;          // under xrlim_lock
    std::map<std::pair<net_device*, in6_addr>, NeighEntry> nd_tbl;   // under nd_lock
};
// Hands out the state without locking; the caller must hold the lock of the map it touches.
icmpv6_state& S() {
    static icmpv6_state s;
    return s;
}
std::mutex xrlim_lock;

// Errors are limited per destination, the more for shorter prefixes;
// informational messages, too-big errors and the loopback are not.
bool icmpv6_xrlim_allow(net* n, u8 type, const in6_addr& daddr, const dst_entry* dst) {
    if (type & ICMPV6_INFOMSG_MASK || type == ICMPV6_PKT_TOOBIG) return true;
    if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) return true;
    unsigned long tmo = unsigned(net_ipv6(n)->icmpv6_time);
    // The cast relies on dst being the base of an rt6_info, so only IPv6 routes may be passed in.
    int plen = static_cast<const rt6_info*>(dst)->rt6i_plen;
    // Every full 32 bits missing from the prefix halve the cost of a message. For a /64, (128 -
    // 64) >> 5 is 2, so 1000 becomes 250; a /128 pays the full 1000, and so does a /100, since 28
    // >> 5 is 0.
    if (plen < 128) tmo >>= (128 - plen) >> 5;
    std::lock_guard<std::mutex> g(xrlim_lock);
    Rate& r = S().xrlim[{n, daddr}];
    unsigned long now = jiffies;
    r.tokens += now - r.last;
    r.last = now;
    // The cap bounds a burst after a long silence to six messages. A refused message costs
    // nothing, so the tokens go on growing towards the next one.
    if (r.tokens > XRLIM_BURST_FACTOR * tmo) r.tokens = XRLIM_BURST_FACTOR * tmo;
    if (r.tokens >= tmo) {
        r.tokens -= tmo;
        return true;
    }
    return false;
}

// Sends one ICMPv6 message (header, then body) from saddr (:: chooses) to
// daddr, with the rate limit when asked.
void icmp6_send_msg(net* n, int oif, const in6_addr& saddr, const in6_addr& daddr, u8 type, u8 code,
                    const u8 rest[4], const u8* body, unsigned body_len, int hlim, bool limited) {
    // Must stay first: the rate limit below reads its setting from this IPv6 state.
    if (!net_ipv6(n)) return;
    flowi fl;
    fl.oif = oif;
    fl.fl6_dst = daddr;
    fl.fl6_src = saddr;
    fl.proto = IPPROTO_ICMPV6;
    dst_entry* dst;
    // The lookup can fill in fl.fl6_src when saddr is ::, so the code below uses fl.fl6_src and
    // not saddr.
    if (ip6_dst_lookup_k(n, &fl, &dst)) return;
    // From here on dst is held, and each early return has to release it.
    if (limited && !icmpv6_xrlim_allow(n, type, daddr, dst)) {
        dst_release(dst);
        return;
    }
    sk_buff* skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + IPV6_HDRLEN + 8 + body_len, GFP_ATOMIC);
    if (!skb) {
        dst_release(dst);
        return;
    }
    skb_reserve(skb, int(NET_SKB_PAD + ETH_HLEN + IPV6_HDRLEN));
    u8* h = skb_put(skb, 8 + body_len);
    h[0] = type;
    h[1] = code;
    be16_store(h + 2, 0);
    std::memcpy(h + 4, rest, 4);
    if (body_len) std::memcpy(h + 8, body, body_len);
    // Unlike ICMPv4, the sum includes both addresses, the length and the protocol. It must
    // therefore use the final source address, and the checksum field must still be zero.
    be16_store(h + 2, csum_ipv6_magic(fl.fl6_src, daddr, 8 + body_len, IPPROTO_ICMPV6, csum_partial(h, int(8 + body_len), 0)));
    skb_reset_transport_header(skb);
    inet6_dev* idev = ip6_dst_idev(dst);
    ICMP6MSGOUT_INC_STATS(n, idev, type);
    ICMP6_INC_STATS(n, idev, ICMP6_MIB_OUTMSGS);
    ip6_xmit_k(skb, dst, fl.fl6_src, daddr, IPPROTO_ICMPV6, hlim);
}

// An ICMPv6 error or an unparsable packet is never answered with an error.
bool is_ineligible(const sk_buff* skb) {
    // Offset of the first byte after the fixed IPv6 header, counted from skb->data; it is negative
    // when data has been pulled further than that.
    int ptr = int(skb_network_header(skb) + IPV6_HDRLEN - skb->data);
    int len = int(skb->len) - ptr;
    u8 nexthdr = ipv6_hdr(skb).nexthdr();
    if (len < 0) return true;
    ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr);
    // A header chain that cannot be walked does not block the error; only a packet shorter than
    // its fixed header or one carrying an ICMPv6 error does.
    if (ptr < 0) return false;
    if (nexthdr == IPPROTO_ICMPV6) {
        u8 t;
        const u8* tp = skb_header_pointer(skb, ptr, 1, &t);
        // Informational types have the top bit set, so a clear bit means an error. A type byte
        // that cannot be read counts as one too.
        if (!tp || !(*tp & ICMPV6_INFOMSG_MASK)) return true;
    }
    return false;
}

// The option a parameter problem points at asks for an error even to a
// multicast destination.
bool opt_unrec(const sk_buff* skb, u32 offset) {
    u8 v;
    const u8* op = skb_header_pointer(skb, int(offset) + skb_network_offset(skb), 1, &v);
    // The top two bits of an option type say what to do when it is unknown; binary 10 means
    // discard and report even for multicast. An unreadable byte counts as such an option.
    return !op || (*op & 0xC0) == 0x80;
}

int ipv6_hop_limit(const net_device* dev) {
    inet6_dev* idev = __in6_dev_get(dev);
    return idev ? idev->cnf.hop_limit : 64;
}

}  // namespace

void icmpv6_send(sk_buff* skb, u8 type, u8 code, u32 info, net_device* dev) {
    if (!dev) return;
    net* n = dev_net(dev);
    u8* hdr = skb_network_header(skb);
    // The whole fixed header must lie inside the buffer, because its addresses are read directly
    // below.
    if (hdr < skb->head || skb->network_header + IPV6_HDRLEN > skb->tail) return;
    ipv6hdr_v h{hdr};
    in6_addr saddr;
    int addr_type = ipv6_addr_type(h.daddr());
    // The packet's destination may serve as the source of the error only if it is an address of
    // this host.
    if (ipv6_chk_addr(n, h.daddr(), dev)) saddr = h.daddr();
    if ((addr_type & IPV6_ADDR_MULTICAST) || skb->pkt_type != PACKET_HOST) {
        // For multicast only two errors pass: too big, which path MTU discovery needs, and an
        // unknown option that asks for a report. A multicast address cannot be a source, so saddr
        // is then cleared for the route lookup to choose.
        if (type != ICMPV6_PKT_TOOBIG && !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
            return;
        saddr = {};
    }
    addr_type = ipv6_addr_type(h.saddr());
    int iif = 0;
    // A link-local address is unique only on its link, so the answer must leave by the same
    // device. For other addresses 0 leaves the choice to routing.
    if (addr_type & IPV6_ADDR_LINKLOCAL) iif = dev->ifindex;
    // Neither address names a single host to which an error could go.
    if (addr_type == IPV6_ADDR_ANY || (addr_type & IPV6_ADDR_MULTICAST)) {
        if (net_ratelimit()) printk(KERN_DEBUG "icmpv6_send: addr_any/mcast source\n");
        return;
    }
    if (is_ineligible(skb)) {
        if (net_ratelimit()) printk(KERN_DEBUG "icmpv6_send: no reply to icmp error\n");
        return;
    }
    // The offending packet from its IPv6 header, as much as fits in the
    // minimum MTU.
    int off = skb_network_offset(skb);
    int avail = int(skb->len) - off;
    if (avail <= 0) return;
    // 1280 - 40 - 8 leaves 1232 bytes for the quote, so the error itself never needs fragmenting.
    unsigned len = std::min(unsigned(avail), IPV6_MIN_MTU - IPV6_HDRLEN - 8);
    std::vector<u8> body(len);
    if (skb_copy_bits(skb, off, body.data(), int(len))) return;
    u8 rest[4];
    // info is in host order here and is converted, whereas icmp_send for IPv4 takes it already in
    // network order.
    be32_store(rest, info);
    icmp6_send_msg(n, iif, saddr, h.saddr(), type, code, rest, body.data(), len, ipv6_hop_limit(dev), true);
}

// Consumes skb: the caller must not use it after this call. pos counts from the start of the IPv6
// header.
void icmpv6_param_prob(sk_buff* skb, u8 code, int pos) {
    icmpv6_send(skb, ICMPV6_PARAMPROB, code, u32(pos), skb->dev);
    kfree_skb(skb);
}

namespace {

void icmpv6_echo_reply(sk_buff* skb) {
    net* n = dev_net(skb->dev);
    ipv6hdr_v h = ipv6_hdr(skb);
    in6_addr saddr = h.daddr();
    // A reply cannot come from a group address, so the route lookup chooses the source.
    if (ipv6_addr_is_multicast(saddr)) saddr = {};
    std::vector<u8> body(skb->len);
    if (skb_copy_bits(skb, 0, body.data(), int(skb->len))) return;
    icmp6_send_msg(n, skb->dev->ifindex, saddr, h.saddr(), ICMPV6_ECHO_REPLY, 0, skb_transport_header(skb) + 4,
                   body.data(), unsigned(body.size()), ipv6_hop_limit(skb->dev), false);
}

// Tells the quoted datagram's next header about the error; data starts at
// the quoted IPv6 header.
void icmpv6_notify(sk_buff* skb, u8 type, u8 code, __be32 info) {
    if (!pskb_may_pull(skb, IPV6_HDRLEN)) return;
    u8 nexthdr = skb->data[6];
    // Where the quoted transport header starts. Without extension headers this is 40, so 48 bytes
    // of the quote must be present; with them the walk moves it further and updates nexthdr.
    int inner_offset = int(IPV6_HDRLEN);
    if (ipv6_ext_hdr(nexthdr)) {
        inner_offset = ipv6_skip_exthdr(skb, int(IPV6_HDRLEN), &nexthdr);
        if (inner_offset < 0) return;
    }
    // The quoted header and 8 bytes of what it carried.
    if (!pskb_may_pull(skb, unsigned(inner_offset + 8))) return;
    rcu_read_lock();
    const inet6_protocol* ipprot = inet6_protocol_get(nexthdr);
    if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
    rcu_read_unlock();
}

// ---- The neighbour table -------------------------------------------------------------------
constexpr size_t ND_TBL_MAX = 1024;   // the kernel's hard limit of the table (gc_thresh3)
// Guards nd_tbl. The ndisc_neigh functions take it themselves, so they must not be called with it
// held.
spinlock_t nd_lock{"nd_tbl"};

// Both point at the type byte of an option inside the packet, or are null when it is absent. They
// hold only as long as the packet data is not moved.
struct NdOpts {
    const u8* src_lladdr = nullptr;
    const u8* tgt_lladdr = nullptr;
};

// The options after a message: each names its length in 8-byte units;
// one of length 0 or past the end makes them all invalid.
bool ndisc_parse_options(const u8* opt, int len, NdOpts* o) {
    // An empty option area is valid and leaves both pointers null.
    while (len) {
        if (len < 2) return false;
        int l = opt[1] << 3;
        // A length of 0 would never advance the loop, and one beyond len would read past the
        // message.
        if (l == 0 || l > len) return false;
        switch (opt[0]) {
        case ND_OPT_SOURCE_LL_ADDR:
            // The first option of a kind wins; a repeated one is only logged.
            if (o->src_lladdr) { if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NDISC: duplicated ND6 option found: type=%d\n", opt[0]); }
            else o->src_lladdr = opt;
            break;
        case ND_OPT_TARGET_LL_ADDR:
            if (o->tgt_lladdr) { if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NDISC: duplicated ND6 option found: type=%d\n", opt[0]); }
            else o->tgt_lladdr = opt;
            break;
        // Other options are stepped over by their length, so newer kinds do not spoil the message.
        default:
            break;
        }
        opt += l;
        len -= l;
    }
    return true;
}

// The link-layer address of an option: exactly one 8-byte unit on Ethernet.
const u8* ndisc_opt_addr_data(const u8* opt, const net_device* dev) {
    // Two bytes of type and length plus the address, rounded up to 8: for a 6-byte address this is
    // 8, so the length byte must be 1.
    if ((opt[1] << 3) != ((dev->addr_len + 2 + 7) & ~7)) return nullptr;
    return opt + 2;
}

// The hop limit of 255 is what ndisc_rcv demands of the messages it receives; a lower one would be
// dropped by the other side.
void nd_msg_send(net_device* dev, const in6_addr& saddr, const in6_addr& daddr, u8 type, const u8 rest[4],
                 const std::vector<u8>& body) {
    icmp6_send_msg(dev_net(dev), dev->ifindex, saddr, daddr, type, 0, rest, body.data(), unsigned(body.size()), 255, false);
}

void ndisc_send_na(net_device* dev, const in6_addr& daddr, const in6_addr& target, bool router, bool solicited,
                   bool override, bool inc_opt) {
    in6_addr src = target;
    // Only addresses of this device are advertised, since the target is also the source of the
    // message.
    if (!ipv6_chk_addr(dev_net(dev), target, dev, true)) return;
    // Router, solicited and override flags in the top three bits: solicited with override gives
    // 0x60.
    u8 rest[4] = {u8((router ? 0x80 : 0) | (solicited ? 0x40 : 0) | (override ? 0x20 : 0)), 0, 0, 0};
    std::vector<u8> body(16);
    in6_store(body.data(), target);
    // The option is 8 bytes, type, length 1 and the address, which brings the body from 16 to 24
    // bytes.
    if (inc_opt) {
        body.push_back(ND_OPT_TARGET_LL_ADDR);
        body.push_back(1);
        body.insert(body.end(), dev->dev_addr, dev->dev_addr + ETH_ALEN);
    }
    nd_msg_send(dev, src, daddr, NDISC_NEIGHBOUR_ADVERTISEMENT, rest, body);
}

// Messages start at their ICMPv6 header here (skb->data, skb->len).
void ndisc_recv_ns(sk_buff* skb) {
    net_device* dev = skb->dev;
    const u8* msg = skb->data;
    // 8 header bytes and the 16-byte target; this also keeps the option length below from going
    // negative.
    if (skb->len < 24) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NS: packet too short\n");
        return;
    }
    in6_addr target = in6_load(msg + 8);
    in6_addr saddr = ipv6_hdr(skb).saddr(), daddr = ipv6_hdr(skb).daddr();
    // An unspecified source means that the sender is still testing whether the target address is
    // free.
    bool dad = ipv6_addr_any(saddr);
    if (ipv6_addr_is_multicast(target)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NS: multicast target address");
        return;
    }
    if (dad && !(daddr.s6_addr[0] == 0xFF && daddr.s6_addr[1] == 0x02 && daddr.s6_addr[11] == 0x01 && daddr.s6_addr[12] == 0xFF)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NS: bad DAD packet (wrong destination)\n");
        return;
    }
    NdOpts o;
    if (!ndisc_parse_options(msg + 24, int(skb->len) - 24, &o)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NS: invalid ND options\n");
        return;
    }
    const u8* lladdr = nullptr;
    if (o.src_lladdr) {
        lladdr = ndisc_opt_addr_data(o.src_lladdr, dev);
        if (!lladdr) {
            if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NS: invalid link-layer address length\n");
            return;
        }
        if (dad) {
            if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NS: bad DAD packet (link-layer address option)\n");
            return;
        }
    }
    // A host asking by multicast does not know our link-layer address yet, so the answer must
    // carry it. One asking by unicast already has it.
    bool inc = ipv6_addr_is_multicast(daddr);
    if (!ipv6_chk_addr(dev_net(dev), target, dev, true)) return;
    inet6_dev* idev = __in6_dev_get(dev);
    bool is_router = idev && idev->cnf.forwarding;
    if (dad) {
        // The asker has no address to answer to, so all nodes are told, and the solicited flag
        // stays clear.
        ndisc_send_na(dev, in6addr_linklocal_allnodes(), target, is_router, false, true, true);
        return;
    }
    // Learns the asker's address. A unicast question without the option passes null, which makes
    // an entry if there is none and leaves a known address alone.
    if (lladdr || !inc) ndisc_neigh_update(dev, saddr, lladdr);
    ndisc_send_na(dev, saddr, target, is_router, true, inc, inc);
}

void ndisc_recv_na(sk_buff* skb) {
    net_device* dev = skb->dev;
    const u8* msg = skb->data;
    if (skb->len < 24) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NA: packet too short\n");
        return;
    }
    in6_addr target = in6_load(msg + 8);
    bool solicited = msg[4] & 0x40;
    if (ipv6_addr_is_multicast(target)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NA: target address is multicast.\n");
        return;
    }
    if (ipv6_addr_is_multicast(ipv6_hdr(skb).daddr()) && solicited) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NA: solicited NA is multicasted.\n");
        return;
    }
    NdOpts o;
    if (!ndisc_parse_options(msg + 24, int(skb->len) - 24, &o)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NS: invalid ND option\n");
        return;
    }
    const u8* lladdr = nullptr;
    if (o.tgt_lladdr) {
        lladdr = ndisc_opt_addr_data(o.tgt_lladdr, dev);
        if (!lladdr) {
            if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NA: invalid link-layer address length\n");
            return;
        }
    }
    // Our own address is never learned from the network. Copies looped back to us are dropped
    // without the warning.
    if (ipv6_chk_addr(dev_net(dev), target, dev, true)) {
        if (skb->pkt_type != PACKET_LOOPBACK && net_ratelimit())
            printk(KERN_WARNING "ICMPv6 NA: someone advertises our address on %s!\n", dev->name);
        return;
    }
    // Only an entry the table already has learns from an advertisement.
    if (lladdr && ndisc_neigh_exists(dev, target)) ndisc_neigh_update(dev, target, lladdr);
}

void ndisc_recv_rs(sk_buff* skb) {
    net_device* dev = skb->dev;
    if (skb->len < 8) return;
    inet6_dev* idev = __in6_dev_get(dev);
    // Only a forwarding device listens to router solicitations. The sender's address is recorded
    // and no advertisement is sent from here.
    if (!idev || !idev->cnf.forwarding) return;
    in6_addr saddr = ipv6_hdr(skb).saddr();
    if (ipv6_addr_any(saddr)) return;
    NdOpts o;
    if (!ndisc_parse_options(skb->data + 8, int(skb->len) - 8, &o)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NDISC: invalid ND option, ignored\n");
        return;
    }
    const u8* lladdr = o.src_lladdr ? ndisc_opt_addr_data(o.src_lladdr, dev) : nullptr;
    if (o.src_lladdr && !lladdr) return;
    ndisc_neigh_update(dev, saddr, lladdr);
}

// A router advertisement makes (lifetime non-zero) or removes (zero) the
// default route through its sender.
void ndisc_router_discovery(sk_buff* skb) {
    net_device* dev = skb->dev;
    in6_addr saddr = ipv6_hdr(skb).saddr();
    // Options follow 16 fixed bytes. The value is tested before it is used, as a short packet
    // makes it negative.
    int optlen = int(skb->len) - 16;
    if (!(ipv6_addr_type(saddr) & IPV6_ADDR_LINKLOCAL)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 RA: source address is not link-local.\n");
        return;
    }
    if (optlen < 0) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 RA: packet too short\n");
        return;
    }
    inet6_dev* idev = __in6_dev_get(dev);
    // Advertisements are for hosts: a device that forwards, or has accept_ra off, ignores them.
    if (!idev || idev->cnf.forwarding || !idev->cnf.accept_ra) return;
    NdOpts o;
    if (!ndisc_parse_options(skb->data + 16, optlen, &o)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMP6 RA: invalid ND options\n");
        return;
    }
    net* n = dev_net(dev);
    u16 lifetime = be16_load(skb->data + 6);
    rt6_route r;
    bool have = false;
    {
        netns_ipv6* v6 = net_ipv6(n);
        // The scan has its own block so that fib6_lock is dropped before the route calls below.
        SpinLockIrqSave hold(v6->fib6_lock);
        for (const rt6_route& e : v6->fib6)
            if (e.plen == 0 && e.dev == dev && e.gateway == saddr) have = true;
    }
    if (have && lifetime == 0) ip6_route_del(n, in6_addr{}, 0, RTN_UNICAST);
    // A router repeats its advertisements, so a route already there is left alone and not added
    // again.
    if (!have && lifetime) {
        r.plen = 0;
        r.dev = dev;
        r.gateway = saddr;
        r.dynamic = true;
        ip6_route_add(n, r);
    }
    const u8* lladdr = o.src_lladdr ? ndisc_opt_addr_data(o.src_lladdr, dev) : nullptr;
    if (lladdr) ndisc_neigh_update(dev, saddr, lladdr);
}

// A redirect from the current first hop for its destination: a host route
// through the better hop (or on-link), and what it says of that hop.
void ndisc_redirect_rcv(sk_buff* skb) {
    net_device* dev = skb->dev;
    net* n = dev_net(dev);
    in6_addr saddr = ipv6_hdr(skb).saddr();
    if (!(ipv6_addr_type(saddr) & IPV6_ADDR_LINKLOCAL)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 Redirect: source address is not link-local.\n");
        return;
    }
    // 8 header bytes, then the target at 8 and the destination at 24, 16 bytes each; options start
    // at 40.
    int optlen = int(skb->len) - 8 - 32;
    if (optlen < 0) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 Redirect: packet too short\n");
        return;
    }
    in6_addr target = in6_load(skb->data + 8), dest = in6_load(skb->data + 24);
    bool on_link = false;
    if (ipv6_addr_is_multicast(dest)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 Redirect: destination address is multicast.\n");
        return;
    }
    // Equal addresses mean that the destination is a neighbour itself. Otherwise the target must
    // be a router, named by its link-local address.
    if (dest == target) {
        on_link = true;
    } else if (ipv6_addr_type(target) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 Redirect: target address is not link-local unicast.\n");
        return;
    }
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev || idev->cnf.forwarding || !idev->cnf.accept_redirects) return;
    NdOpts o;
    if (!ndisc_parse_options(skb->data + 40, optlen, &o)) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 Redirect: invalid ND options\n");
        return;
    }
    const u8* lladdr = nullptr;
    if (o.tgt_lladdr) {
        lladdr = ndisc_opt_addr_data(o.tgt_lladdr, dev);
        if (!lladdr) {
            if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 Redirect: invalid link-layer address length\n");
            return;
        }
    }
    rt6_route cur;
    // Only the gateway now in use for dest may redirect it, so the current route is looked up and
    // compared with the sender.
    if (fib6_lookup(n, dest, 0, &cur) || cur.type != RTN_UNICAST || cur.dev != dev || cur.gateway != saddr) {
        if (net_ratelimit()) printk(KERN_DEBUG "rt6_redirect: source isn't a valid nexthop for redirect target\n");
        return;
    }
    // Without a target option lladdr is null, and the new hop gets an entry that waits for its
    // address.
    ndisc_neigh_update(dev, target, lladdr);
    rt6_route r;
    r.dst = dest;
    r.plen = 128;
    r.dev = dev;
    if (!on_link) r.gateway = target;
    r.dynamic = true;
    // Removes an earlier host route first, so that a second redirect replaces it.
    ip6_route_del(n, dest, 128, RTN_UNICAST);
    ip6_route_add(n, r);
}

}  // namespace

void ndisc_neigh_update(net_device* dev, const in6_addr& a, const u8* lladdr) {
    SpinLockIrqSave hold(nd_lock);
    auto& tbl = S().nd_tbl;
    // The limit concerns new keys only; an entry already there can be updated even when the table
    // is full.
    if (tbl.size() >= ND_TBL_MAX && !tbl.count({dev, a})) {
        // Full: entries still waiting for an answer go first.
        std::erase_if(tbl, [](const auto& e) { return !e.second.valid; });
        if (tbl.size() >= ND_TBL_MAX) return;
    }
    NeighEntry& e = tbl[{dev, a}];
    // Null creates or keeps an entry without touching its address. A new one starts with valid
    // false.
    if (lladdr) {
        std::memcpy(e.ll, lladdr, ETH_ALEN);
        e.valid = true;
    }
}

// Fails for an unknown and for a waiting entry alike, leaving lladdr as it was. The buffer must
// hold ETH_ALEN bytes.
bool ndisc_neigh_lookup(net_device* dev, const in6_addr& a, u8* lladdr) {
    SpinLockIrqSave hold(nd_lock);
    auto it = S().nd_tbl.find({dev, a});
    if (it == S().nd_tbl.end() || !it->second.valid) return false;
    std::memcpy(lladdr, it->second.ll, ETH_ALEN);
    return true;
}

// Counts waiting entries too, which is what lets ndisc_recv_na accept the first answer to a
// solicitation.
bool ndisc_neigh_exists(net_device* dev, const in6_addr& a) {
    SpinLockIrqSave hold(nd_lock);
    return S().nd_tbl.count({dev, a}) != 0;
}

void ndisc_neigh_flush_dev(net_device* dev) {
    SpinLockIrqSave hold(nd_lock);
    std::erase_if(S().nd_tbl, [dev](const auto& e) { return e.first.first == dev; });
}

// Asks the target's solicited-node group, from an address of dev; the
// entry waits for the answer.
void ndisc_send_ns(net_device* dev, const in6_addr& target) {
    net* n = dev_net(dev);
    in6_addr saddr;
    if (ipv6_dev_get_saddr(n, dev, target, &saddr)) return;
    // Must precede the send: an advertisement is learned only for an address that already has an
    // entry.
    ndisc_neigh_update(dev, target, nullptr);
    u8 rest[4] = {};
    std::vector<u8> body(16);
    in6_store(body.data(), target);
    body.push_back(ND_OPT_SOURCE_LL_ADDR);
    body.push_back(1);
    body.insert(body.end(), dev->dev_addr, dev->dev_addr + ETH_ALEN);
    nd_msg_send(dev, saddr, addrconf_addr_solict_mult(target), NDISC_NEIGHBOUR_SOLICITATION, rest, body);
}

int ndisc_rcv(sk_buff* skb) {
    // Makes the whole message contiguous, since the functions below read it and its options
    // through plain pointers.
    if (!pskb_may_pull(skb, skb->len)) return 0;
    // From here the message starts at its ICMPv6 header.
    skb_push(skb, unsigned(skb->data - skb_transport_header(skb)));
    if (skb->len < 8) return 0;
    // Routers lower the hop limit, so 255 on arrival shows that the packet came from this link and
    // was not forwarded.
    if (ipv6_hdr(skb).hop_limit() != 255) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NDISC: invalid hop-limit: %d\n", ipv6_hdr(skb).hop_limit());
        return 0;
    }
    if (skb->data[1] != 0) {
        if (net_ratelimit()) printk(KERN_WARNING "ICMPv6 NDISC: invalid ICMPv6 code: %d\n", skb->data[1]);
        return 0;
    }
    switch (skb->data[0]) {
    case NDISC_NEIGHBOUR_SOLICITATION: ndisc_recv_ns(skb); break;
    case NDISC_NEIGHBOUR_ADVERTISEMENT: ndisc_recv_na(skb); break;
    case NDISC_ROUTER_SOLICITATION: ndisc_recv_rs(skb); break;
    case NDISC_ROUTER_ADVERTISEMENT: ndisc_router_discovery(skb); break;
    case NDISC_REDIRECT: ndisc_redirect_rcv(skb); break;
    }
    return 0;
}

// Data at the message body (the 8-byte header pulled, the transport
// header at it).
bool icmpv6_process(sk_buff* skb, u8 type) {
    const u8* hdr = skb_transport_header(skb);
    // info and code are read out now because the pulls further down may move the buffer and leave
    // hdr stale.
    __be32 info = get_be32_raw(hdr + 4);
    u8 code = hdr[1];
    switch (type) {
    case ICMPV6_ECHO_REQUEST:
        icmpv6_echo_reply(skb);
        break;
    case ICMPV6_ECHO_REPLY:
        break;
    case ICMPV6_PKT_TOOBIG:
        // The one case that returns false: the quoted IPv6 header is not complete.
        if (!pskb_may_pull(skb, IPV6_HDRLEN)) return false;
        [[fallthrough]];
    case ICMPV6_DEST_UNREACH:
    case ICMPV6_TIME_EXCEED:
    case ICMPV6_PARAMPROB:
        icmpv6_notify(skb, type, code, info);
        break;
    case NDISC_ROUTER_SOLICITATION:
    case NDISC_ROUTER_ADVERTISEMENT:
    case NDISC_NEIGHBOUR_SOLICITATION:
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
    case NDISC_REDIRECT:
        ndisc_rcv(skb);
        break;
    case ICMPV6_MGM_QUERY:
    case ICMPV6_MGM_REPORT:
    case ICMPV6_MGM_REDUCTION:
    case ICMPV6_MLD2_REPORT:
        break;   // no multicast listener state here
    default:
        if (net_ratelimit()) printk(KERN_DEBUG "icmpv6: msg of unknown type\n");
        // Unknown informational messages are dropped; those with the top bit clear are errors and
        // are passed on.
        if (type & ICMPV6_INFOMSG_MASK) break;
        // An error of an unknown type goes to the quoted next header.
        icmpv6_notify(skb, type, code, info);
    }
    return true;
}

namespace {
const inet6_protocol icmpv6_protocol = {.handler = icmpv6_rcv, .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
}

void icmpv6_init() { inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6); }

// Takes both locks, xrlim_lock first, because the assignment replaces both maps at once. Code that
// needs both must keep this order.
void icmpv6_reset() {
    std::lock_guard<std::mutex> g(xrlim_lock);
    SpinLockIrqSave hold(nd_lock);
    S() = {};
}
