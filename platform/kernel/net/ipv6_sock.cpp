// The UDPv6, UDP-Lite and TCPv6 sockets and what their receive functions
// lean on: lookups, checksums, queueing, multicast delivery, resets and
// TIME-WAIT answers.  (__udp6_lib_rcv, __udp6_lib_err and tcp_v6_rcv are
// the card's.)
#include <new>
#include "kern/errno.h"
#include "kern/printk.h"
#include "net/ipv6_internal.h"

namespace {
// Keeps IPv6 sockets on two linked lists, one for UDP and UDP-Lite and one for TCP, and gives the
// receive functions their steps. Writers and multicast delivery take sock6_lock, while the unicast
// lookups walk the lists by RCU and take no reference, so a caller stays in its read section while
// it uses the result. For UDP, udp6_csum_init has to run before a packet is queued, because it
// leaves the checksum coverage in skb->cb for udp6_checksum_complete. TCP replies are built from
// the received segment alone, without a socket's send state.
spinlock_t sock6_lock{"sock6_hash"};
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct sock6_state {
    sock6* udp6_socks = nullptr;
    sock6* tcp6_socks = nullptr;
};
sock6_state st;
// Kept outside sock6_state because an atomic cannot be assigned, and the reset assigns the whole
// struct.
std::atomic<long> socks6_live{0};

sock6* sock6_new(net* n, u8 protocol, const in6_addr& addr, u16 port, sock6** head) {
    auto* s = new (std::nothrow) sock6;
    if (!s) return nullptr;
    s->sk.sk_net = n;
    s->sk.protocol = protocol;
    s->sk.num = port;
    s->rcv_saddr = addr;
    spin_lock_bh(&sock6_lock);
    // The new socket points at the old head before it is published, so a reader without the lock
    // sees either the old list or the complete new one.
    s->next = *head;
    rcu_assign_pointer(*head, s);
    spin_unlock_bh(&sock6_lock);
    socks6_live.fetch_add(1);
    return s;
}

mib_counters<__UDP_MIB_MAX>& udp6_mib(net* n, u8 proto) {
    netns_ipv6* v6 = net_ipv6(n);
    return proto == IPPROTO_UDPLITE ? v6->udplite6 : v6->udp6;
}
}  // namespace

sock6* udp6_sock_create(net* n, u8 protocol, const in6_addr& addr, u16 port) {
    return sock6_new(n, protocol, addr, port, &st.udp6_socks);
}

sock6* tcp6_sock_create(net* n, int state, const in6_addr& addr, u16 port, const in6_addr& daddr, u16 dport,
                        u32 rcv_nxt) {
    sock6* s = sock6_new(n, IPPROTO_TCP, addr, port, &st.tcp6_socks);
    if (!s) return nullptr;
    s->sk.state = state;
    s->daddr = daddr;
    s->sk.dport = dport;
    s->sk.tw_rcv_nxt = rcv_nxt;
    return s;
}

void sock6_release(sock6* s) {
    if (!s) return;
    // The protocol picks the list, so it must not change after creation.
    sock6** head = s->sk.protocol == IPPROTO_TCP ? &st.tcp6_socks : &st.udp6_socks;
    spin_lock_bh(&sock6_lock);
    for (sock6** pp = head; *pp; pp = &(*pp)->next)
        if (*pp == s) {
            *pp = s->next;
            break;
        }
    spin_unlock_bh(&sock6_lock);
    // A lookup may have found the socket just before it was unlinked. Waiting for those readers
    // comes before the purge and the delete, and it happens outside the spinlock because the wait
    // can sleep.
    synchronize_net();
    skb_queue_purge(&s->sk.receive_queue);
    delete s;
    socks6_live.fetch_sub(1);
}

long sock6_live_count() { return socks6_live.load(); }

// ---- UDP ------------------------------------------------------------------------------------
sock6* __udp6_lib_lookup(net* n, const in6_addr&, u16, const in6_addr& daddr, u16 dport, u8 protocol) {
    // A socket bound to the destination address scores 3 and a wildcard one scores 1, so the exact
    // binding wins wherever it stands in the list. On equal scores the first one met stays, which
    // is the newest, since sockets are added at the head.
    sock6* best = nullptr;
    int best_score = -1;
    for (sock6* s = rcu_dereference(st.udp6_socks); s; s = rcu_dereference(s->next)) {
        if (s->sk.sk_net != n || s->sk.protocol != protocol || s->sk.num != dport) continue;
        int score = 1;
        if (!ipv6_addr_any(s->rcv_saddr)) {
            if (s->rcv_saddr != daddr) continue;
            score += 2;
        }
        if (score > best_score) {
            best = s;
            best_score = score;
        }
    }
    return best;
}

// Expects skb->data at the UDP header. A return of -1 means the packet is to be dropped, but the
// skb is not freed here and stays with the caller.
int udp6_csum_init(sk_buff* skb, u8 proto) {
    udphdr_v uh{skb->data};
    if (proto == IPPROTO_UDPLITE) {
        if (uh.check() == 0) {
            if (net_ratelimit()) printk(KERN_DEBUG "UDPLITE: zeroed checksum field\n");
            return -1;
        }
        // UDP-Lite uses the length field as checksum coverage. Zero means the whole packet, and
        // anything else must reach past the 8-byte header without exceeding the packet: with
        // skb->len 100, 20 is accepted, while 5 and 101 are refused.
        unsigned cscov = uh.len();
        if (cscov == 0) {
            cscov = skb->len;
        } else if (cscov < 8 || cscov > skb->len) {
            if (net_ratelimit()) printk(KERN_DEBUG "UDPLITE: bad csum coverage %u/%u\n", cscov, skb->len);
            return -1;
        }
        skb->cb[40] = 1;
        be16_store(reinterpret_cast<u8*>(skb->cb) + 42, u16(cscov));
        // Clears any earlier verdict, so that udp6_checksum_complete really sums the covered
        // bytes.
        skb->ip_summed = CHECKSUM_NONE;
        return 0;
    }
    skb->cb[40] = 0;
    // A zero checksum is not allowed over IPv6.
    if (uh.check() == 0) {
        if (net_ratelimit()) printk(KERN_INFO "IPv6: udp checksum is 0\n");
        return -1;
    }
    return 0;
}

// Returns true when the checksum is bad. An intact packet, summed with its own checksum field and
// the pseudo-header, folds to zero.
bool udp6_checksum_complete(sk_buff* skb) {
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) return false;
    ipv6hdr_v h = ipv6_hdr(skb);
    bool lite = skb->cb[40];
    unsigned cover = lite ? be16_load(reinterpret_cast<u8*>(skb->cb) + 42) : skb->len;
    __wsum sum = skb_checksum(skb, 0, int(cover), 0);
    // The pseudo-header takes the full packet length even when UDP-Lite covers less: with coverage
    // 20 of 100 bytes, 20 are summed but 100 goes in here.
    bool bad = csum_ipv6_magic(h.saddr(), h.daddr(), skb->len, lite ? IPPROTO_UDPLITE : IPPROTO_UDP, sum) != 0;
    // Remembers a good result, so a second call on this buffer returns at once.
    if (!bad) skb->ip_summed = CHECKSUM_UNNECESSARY;
    return bad;
}

// Takes over skb in both outcomes: it is freed on a bad checksum and otherwise belongs to the
// receive queue.
int udp6_queue_rcv_skb(sock6* s, sk_buff* skb) {
    auto& mib = udp6_mib(s->sk.sk_net, s->sk.protocol);
    if (udp6_checksum_complete(skb)) {
        mib.inc(UDP_MIB_INERRORS);
        kfree_skb(skb);
        return -1;
    }
    mib.inc(UDP_MIB_INDATAGRAMS);
    skb_queue_tail(&s->sk.receive_queue, skb);
    return 0;
}

// Consumes skb whether or not a socket matches. Matches are gathered under the lock first, so that
// checksumming and queueing run after it is dropped.
int __udp6_lib_mcast_deliver(net* n, sk_buff* skb, u8 proto) {
    in6_addr daddr = ipv6_hdr(skb).daddr();
    u16 dport = udphdr_v{skb->data}.dest();
    sock6* stack[64];
    unsigned count = 0;
    spin_lock(&sock6_lock);
    for (sock6* s = st.udp6_socks; s && count < ARRAY_SIZE(stack); s = s->next)
        if (s->sk.sk_net == n && s->sk.protocol == proto && s->sk.num == dport &&
            (ipv6_addr_any(s->rcv_saddr) || s->rcv_saddr == daddr))
            stack[count++] = s;
    spin_unlock(&sock6_lock);
    if (!count) {
        kfree_skb(skb);
        return 0;
    }
    for (unsigned i = 0; i < count; i++) {
        // The last socket gets the original and the others get clones, so three matches cost two
        // clones. If a clone fails, only that socket misses the packet.
        sk_buff* c = i == count - 1 ? skb : skb_clone(skb, GFP_ATOMIC);
        if (c) udp6_queue_rcv_skb(stack[i], c);
    }
    return 0;
}

namespace {
// A protocol handler receives no protocol number, so these thin wrappers supply it to the shared
// code.
int udpv6_rcv(sk_buff* skb) { return __udp6_lib_rcv(skb, IPPROTO_UDP); }
int udplitev6_rcv(sk_buff* skb) { return __udp6_lib_rcv(skb, IPPROTO_UDPLITE); }
void udpv6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, __be32 info) {
    __udp6_lib_err(skb, opt, type, code, offset, info, IPPROTO_UDP);
}
void udplitev6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, __be32 info) {
    __udp6_lib_err(skb, opt, type, code, offset, info, IPPROTO_UDPLITE);
}
}  // namespace

// ---- TCP ------------------------------------------------------------------------------------
sock6* __inet6_lookup_tcp(net* n, const in6_addr& saddr, u16 sport, const in6_addr& daddr, u16 dport) {
    // The address and port arguments are seen from the sender, so saddr and sport are compared
    // with the socket's peer fields. Every state but listening can match here, TIME-WAIT included,
    // so the caller has to check the state. Listeners are tried only when no connection fits.
    for (sock6* s = rcu_dereference(st.tcp6_socks); s; s = rcu_dereference(s->next)) {
        if (s->sk.sk_net != n || s->sk.state == TCP_LISTEN_K) continue;
        if (s->sk.num == dport && s->sk.dport == sport && s->daddr == saddr &&
            (ipv6_addr_any(s->rcv_saddr) || s->rcv_saddr == daddr))
            return s;
    }
    return inet6_lookup_listener(n, daddr, dport);
}

sock6* inet6_lookup_listener(net* n, const in6_addr& daddr, u16 dport) {
    sock6* best = nullptr;
    for (sock6* s = rcu_dereference(st.tcp6_socks); s; s = rcu_dereference(s->next)) {
        if (s->sk.sk_net != n || s->sk.state != TCP_LISTEN_K || s->sk.num != dport) continue;
        if (!ipv6_addr_any(s->rcv_saddr) && s->rcv_saddr != daddr) continue;
        // An exact binding replaces whatever was found, while a wildcard is taken only if nothing
        // was found yet.
        if (!best || !ipv6_addr_any(s->rcv_saddr)) best = s;
    }
    return best;
}

bool tcp_v6_checksum_complete(sk_buff* skb) {
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) return false;
    ipv6hdr_v h = ipv6_hdr(skb);
    __wsum sum = skb_checksum(skb, 0, int(skb->len), 0);
    return csum_ipv6_magic(h.saddr(), h.daddr(), skb->len, IPPROTO_TCP, sum) != 0;
}

namespace {
// A bare segment back to the sender of skb: ports swapped, the given
// numbers and flags, out of the device it came in on for link-local peers.
void tcp_v6_send_bare(sk_buff* skb, u32 seq, u32 ack, u8 flags) {
    net* n = dev_net(skb->dev);
    ipv6hdr_v h = ipv6_hdr(skb);
    tcphdr_v th{skb_transport_header(skb)};
    flowi fl;
    // The reply goes the other way, so the received source becomes the destination.
    fl.fl6_dst = h.saddr();
    fl.fl6_src = h.daddr();
    fl.proto = IPPROTO_TCP;
    if (ipv6_addr_type(fl.fl6_dst) & IPV6_ADDR_LINKLOCAL) fl.oif = skb->dev->ifindex;
    dst_entry* dst;
    if (ip6_dst_lookup_k(n, &fl, &dst)) return;
    sk_buff* r = alloc_skb(NET_SKB_PAD + ETH_HLEN + IPV6_HDRLEN + 20, GFP_ATOMIC);
    if (!r) {
        dst_release(dst);
        return;
    }
    // Leaves headroom for the IPv6 and Ethernet headers, which go in front of the TCP header
    // later.
    skb_reserve(r, int(NET_SKB_PAD + ETH_HLEN + IPV6_HDRLEN));
    u8* t = skb_put(r, 20);
    std::memset(t, 0, 20);
    be16_store(t, th.dest());
    be16_store(t + 2, th.source());
    be32_store(t + 4, seq);
    be32_store(t + 8, ack);
    // The header length is in 32-bit words in the upper four bits: 5 words are 20 bytes, with no
    // options.
    t[12] = 5 << 4;
    t[13] = flags;
    // Has to come after the other fields are stored, and it relies on the memset having left the
    // checksum field zero.
    be16_store(t + 16, csum_ipv6_magic(fl.fl6_src, fl.fl6_dst, 20, IPPROTO_TCP, csum_partial(t, 20, 0)));
    skb_reset_transport_header(r);
    n->mib.tcp.inc(TCP_MIB_OUTSEGS);
    if (flags & 0x04) n->mib.tcp.inc(TCP_MIB_OUTRSTS);
    ip6_xmit_k(r, dst, fl.fl6_src, fl.fl6_dst, IPPROTO_TCP, 64);
}
// The sequence number just past the segment, where SYN and FIN count as one each. A segment with
// seq 1000, a 20-byte header and skb->len 120 ends at 1100, and a bare SYN with seq 1000 ends at
// 1001. It needs skb->len to count from the TCP header.
u32 seg_end_seq(sk_buff* skb) {
    tcphdr_v th{skb_transport_header(skb)};
    return th.seq() + th.syn() + th.fin() + skb->len - th.doff() * 4u;
}
}  // namespace

// A reset answers every segment but a reset, and never one sent to a
// multicast address.
void tcp_v6_send_reset(sock6*, sk_buff* skb) {
    tcphdr_v th{skb_transport_header(skb)};
    if (th.rst()) return;
    if (ipv6_addr_is_multicast(ipv6_hdr(skb).daddr())) return;
    // With an ACK, the reset uses the sequence number the peer said it expects next. Without one
    // there is no such number, so the reset carries sequence 0 and acknowledges the whole segment,
    // which lets the peer tie it to what it sent.
    if (th.ack()) tcp_v6_send_bare(skb, th.ack_seq(), 0, 0x04);
    else tcp_v6_send_bare(skb, 0, seg_end_seq(skb), 0x04 | 0x10);
}

// Acknowledges the number stored in the socket by tcp6_sock_create, whatever skb itself carries.
void tcp_v6_timewait_ack(sock6* tw, sk_buff* skb) { tcp_v6_send_bare(skb, 0, tw->sk.tw_rcv_nxt, 0x10); }

// Hands skb to the socket's receive queue, so the caller must not free it afterwards.
int tcp_v6_do_rcv(sock6* s, sk_buff* skb) {
    skb_queue_tail(&s->sk.receive_queue, skb);
    return 0;
}

namespace {
// Registered by address, so these tables have static lifetime. TCP sets no err_handler, which
// leaves it null.
const inet6_protocol udpv6_protocol = {.handler = udpv6_rcv, .err_handler = udpv6_err,
                                       .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
const inet6_protocol udplitev6_protocol = {.handler = udplitev6_rcv, .err_handler = udplitev6_err,
                                           .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
const inet6_protocol tcpv6_protocol = {.handler = tcp_v6_rcv, .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
}  // namespace

void ipv6_sock_init() {
    inet6_add_protocol(&udpv6_protocol, IPPROTO_UDP);
    inet6_add_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
    inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

// Sets only the list heads and the count, without taking sock6_lock, so nothing else may be using
// the lists at this point.
void ipv6_sock_reset() {
    st = {};
    socks6_live = 0;
}
