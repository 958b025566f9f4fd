// The transports' sockets and what their receive functions lean on: UDP
// and UDP-Lite hash slots, checksums and queueing; TCP lookups, resets,
// TIME-WAIT processing.  (udp_rcv's __udp4_lib_rcv/__udp4_lib_err and
// tcp_v4_rcv are the card's.)
#include <new>
#include "kern/errno.h"
#include "kern/printk.h"
#include "kern/socket.h"
#include "net/net_internal.h"

namespace {
// A port's slot is port % 128, so ports 53 and 181 both land in slot 53. That is why every walk of
// a chain also compares num.
constexpr int UDP_HTABLE_SIZE = 128;
udp_hslot udp_table[UDP_HTABLE_SIZE];
udp_hslot udplite_table[UDP_HTABLE_SIZE];
// Taken for linking into and unlinking from the TCP list; the lookups take no lock and follow the
// pointers with rcu_dereference.
spinlock_t tcp_hash_lock{"tcp_hash_lock"};
// What a boot changes, at its boot values; the reset assigns a fresh one.
// (The UDP tables above carry their locks and are handed out by address:
// the reset puts back their heads.)
struct sock_state {
    // One unhashed list holds listeners, connections and TIME-WAIT entries alike, so the lookups
    // tell them apart by state.
    sock* tcp_socks = nullptr;
};
sock_state st;
std::atomic<long> socks_live{0};

udp_hslot* table_of(u8 protocol) { return protocol == IPPROTO_UDPLITE ? udplite_table : udp_table; }
}  // namespace

udp_hslot* udp_hashslot(u8 protocol, u16 port) { return &table_of(protocol)[port % UDP_HTABLE_SIZE]; }

// Stores the namespace without taking a reference and sets neither net_ref nor hashed;
// sock_release_k relies on that to choose its path. Returns null when allocation fails.
sock* udp_sock_create(net* n, u8 protocol, __be32 addr, u16 port) {
    auto* sk = new (std::nothrow) sock;
    if (!sk) return nullptr;
    sk->sk_net = n;
    sk->protocol = protocol;
    sk->rcv_saddr = addr;
    sk->num = port;
    udp_hslot* slot = udp_hashslot(protocol, port);
    spin_lock_bh(&slot->lock);
    sk->next = slot->head;
    // Published last: a reader that sees the new head must find next and the address fields
    // already filled in.
    rcu_assign_pointer(slot->head, sk);
    spin_unlock_bh(&slot->lock);
    socks_live.fetch_add(1);
    return sk;
}

sock* tcp_sock_create(net* n, int state, __be32 addr, u16 port, __be32 daddr, u16 dport, u32 rcv_nxt) {
    auto* sk = new (std::nothrow) sock;
    if (!sk) return nullptr;
    sk->sk_net = n;
    sk->protocol = IPPROTO_TCP;
    sk->state = state;
    sk->rcv_saddr = addr;
    sk->num = port;
    sk->daddr = daddr;
    sk->dport = dport;
    sk->tw_rcv_nxt = rcv_nxt;
    spin_lock_bh(&tcp_hash_lock);
    sk->next = st.tcp_socks;
    rcu_assign_pointer(st.tcp_socks, sk);
    spin_unlock_bh(&tcp_hash_lock);
    socks_live.fetch_add(1);
    return sk;
}

// Takes a namespace reference, recorded in net_ref so that release gives it back. The socket is in
// no table yet; a UDP one becomes findable through udp_sock_hash.
sock* sk_alloc(net* n, int family, int type, u8 protocol) {
    auto* sk = new (std::nothrow) sock;
    if (!sk) return nullptr;
    sk->sk_net = get_net(n);
    sk->net_ref = true;
    sk->sk_family = u16(family);
    sk->sk_type = u16(type);
    sk->protocol = protocol;
    socks_live.fetch_add(1);
    return sk;
}

// Takes over the caller's reference on n: none is acquired here, yet net_ref ends up true, so
// release will put it. The old namespace is put only if the socket held a reference on it, and
// only after the pointer has moved away.
void sk_change_net(sock* sk, net* n) {
    net* old = sk->sk_net;
    rcu_assign_pointer(sk->sk_net, n);
    if (sk->net_ref) put_net(old);
    sk->net_ref = true;
}

// Binds an allocated UDP socket: port 0 picks the first free port from
// 32768 on; a port held in the namespace by an overlapping address and
// device (sockets bound to different devices may share a port) without
// SO_REUSEADDR on both is -EADDRINUSE.
int udp_sock_hash(sock* sk, __be32 addr, u16 port) {
    auto clash = [&](u16 p) {
        for (sock* o = udp_hashslot(sk->protocol, p)->head; o; o = o->next)
            if (o->sk_net == sk->sk_net && o->num == p && (!o->rcv_saddr || !addr || o->rcv_saddr == addr) &&
                (!o->sk_bound_dev_if || !sk->sk_bound_dev_if || o->sk_bound_dev_if == sk->sk_bound_dev_if) &&
                !(o->sk_reuse && sk->sk_reuse))
                return true;
        return false;
    };
    // A second bind would overwrite next while the socket is still linked, corrupting the chain it
    // is in.
    if (sk->hashed) return -EINVAL;
    if (!port) {
        // Setting port ends the loop, so the lowest free port wins; 60999 is the last one tried.
        for (u32 p = 32768; p < 61000 && !port; p++)
            if (!clash(u16(p))) port = u16(p);
        if (!port) return -EADDRINUSE;
    } else if (clash(port)) {
        return -EADDRINUSE;
    }
    // Address and port are set before linking because lookups match on them, and sock_release_k
    // finds the slot again from num.
    sk->rcv_saddr = addr;
    sk->num = port;
    udp_hslot* slot = udp_hashslot(sk->protocol, port);
    spin_lock_bh(&slot->lock);
    sk->next = slot->head;
    rcu_assign_pointer(slot->head, sk);
    sk->hashed = true;
    spin_unlock_bh(&slot->lock);
    return 0;
}

// The limit itself is refused: with sk_rcvbuf 1000 and 600 already charged, a truesize of 399 is
// queued and 400 is dropped. On -ENOMEM the buffer still belongs to the caller, who must free it.
int sock_queue_rcv_skb(sock* sk, sk_buff* skb) {
    if (sk->sk_rmem_alloc.load() + int(skb->truesize) >= sk->sk_rcvbuf) {
        sk->sk_drops.fetch_add(1);
        return -ENOMEM;
    }
    // Records the drops so far, which sock_recv_ts_and_drops later reports to the reader along
    // with this packet.
    skb->dropcount = sk->sk_drops.load();
    // sys_recvmsg subtracts the same truesize on dequeue, so truesize must not change while the
    // buffer is queued.
    sk->sk_rmem_alloc.fetch_add(int(skb->truesize));
    skb_queue_tail(&sk->receive_queue, skb);
    return 0;
}

void sock_release_k(sock* sk) {
    if (!sk) return;
    // Testing hashed alone would not do: udp_sock_create and tcp_sock_create link their sockets
    // without setting it.
    if (sk->net_ref && !sk->hashed) {
        // Never hashed: nobody can find it.
        skb_queue_purge(&sk->receive_queue);
        put_net(sk->sk_net);
        delete sk;
        socks_live.fetch_sub(1);
        return;
    }
    spinlock_t* lock = sk->protocol == IPPROTO_TCP ? &tcp_hash_lock : &udp_hashslot(sk->protocol, sk->num)->lock;
    sock** head = sk->protocol == IPPROTO_TCP ? &st.tcp_socks : &udp_hashslot(sk->protocol, sk->num)->head;
    spin_lock_bh(lock);
    // Walking the address of each link lets the first entry be removed like any other. The removed
    // socket keeps its next, so a reader standing on it can still continue.
    for (sock** pp = head; *pp; pp = &(*pp)->next)
        if (*pp == sk) { *pp = sk->next; break; }
    spin_unlock_bh(lock);
    // Waits for readers that may have found the socket before it was unlinked; deleting it earlier
    // would free memory under them. It waits, so it must stay outside the spinlock.
    synchronize_net();
    skb_queue_purge(&sk->receive_queue);
    if (sk->net_ref) put_net(sk->sk_net);
    delete sk;
    socks_live.fetch_sub(1);
}

long sock_live_count() { return socks_live.load(); }

// ---- UDP ------------------------------------------------------------------------------------
sock* __udp4_lib_lookup(net* n, __be32 saddr, u16 sport, __be32 daddr, u16 dport, int dif, u8 protocol) {
    sock* best = nullptr;
    // Scores are 1 for a full wildcard, 3 for a match on address or device, and 5 for both.
    int best_score = -1;
    for (sock* sk = rcu_dereference(udp_hashslot(protocol, dport)->head); sk; sk = rcu_dereference(sk->next)) {
        if (sk->sk_net != n || sk->num != dport) continue;
        int score = 1;
        if (sk->rcv_saddr) {
            if (sk->rcv_saddr != daddr) continue;
            score += 2;
        }
        if (sk->sk_bound_dev_if) {
            if (sk->sk_bound_dev_if != dif) continue;
            score += 2;
        }
        // Strictly greater, so on a tie the first in the chain wins, which is the most recently
        // linked socket. The sender's address and port play no part.
        if (score > best_score) { best = sk; best_score = score; }
    }
    return best;
}

// Consumes the buffer either way: it is queued on 0 and freed on -1. A full receive buffer counts
// under both RCVBUFERRORS and INERRORS.
int udp_queue_rcv_skb(sock* sk, sk_buff* skb) {
    auto& mib = sk->protocol == IPPROTO_UDPLITE ? sk->sk_net->mib.udplite : sk->sk_net->mib.udp;
    if (udp_lib_checksum_complete(skb)) {
        mib.inc(UDP_MIB_INERRORS);
        kfree_skb(skb);
        return -1;
    }
    if (sock_queue_rcv_skb(sk, skb)) {
        mib.inc(UDP_MIB_RCVBUFERRORS);
        mib.inc(UDP_MIB_INERRORS);
        kfree_skb(skb);
        return -1;
    }
    mib.inc(UDP_MIB_INDATAGRAMS);
    return 0;
}

// The checksum state of a datagram (UDP-Lite: the coverage must hold).
int udp4_csum_init(sk_buff* skb, u8 proto) {
    udphdr_v uh{skb->data};
    if (proto == IPPROTO_UDPLITE) {
        if (uh.check() == 0) return -1;   // a zeroed checksum field is not allowed
        // UDP-Lite carries its checksum coverage in the length field, with 0 meaning the whole
        // datagram. For 100 bytes, 8 to 100 is accepted, while 7 or 101 is refused.
        unsigned cscov = uh.len();
        if (cscov == 0) cscov = skb->len;
        else if (cscov < 8 || cscov > skb->len) return -1;
        // cb[0] marks UDP-Lite and cb[2..3] hold the coverage; udp_lib_checksum_complete reads
        // both back, so nothing in between may reuse those bytes.
        skb->cb[0] = 1;
        be16_store(skb->cb + 2, u16(cscov));
        skb->ip_summed = CHECKSUM_NONE;
        return 0;
    }
    skb->cb[0] = 0;
    // In UDP over IPv4 a zero checksum means the sender computed none, so there is nothing to
    // verify.
    if (uh.check() == 0) skb->ip_summed = CHECKSUM_UNNECESSARY;
    return 0;
}

// Returns true when the checksum is wrong. A good result is stored in ip_summed, so a later call
// does not sum the data again.
bool udp_lib_checksum_complete(sk_buff* skb) {
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) return false;
    iphdr_v iph = ip_hdr(skb);
    unsigned cover = skb->cb[0] ? be16_load(skb->cb + 2) : skb->len;
    u8 proto = skb->cb[0] ? IPPROTO_UDPLITE : IPPROTO_UDP;
    __wsum sum = skb_checksum(skb, 0, int(cover), 0);
    // The pseudo-header takes the full length even when only part of the data is covered.
    bool bad = csum_tcpudp_magic(iph.saddr(), iph.daddr(), skb->len, proto, sum) != 0;
    if (!bad) skb->ip_summed = CHECKSUM_UNNECESSARY;
    return bad;
}

int udp_rcv(sk_buff* skb) { return __udp4_lib_rcv(skb, IPPROTO_UDP); }
int udplite_rcv(sk_buff* skb) { return __udp4_lib_rcv(skb, IPPROTO_UDPLITE); }
void udp_err(sk_buff* skb, u32 info) { __udp4_lib_err(skb, info, IPPROTO_UDP); }
void udplite_err(sk_buff* skb, u32 info) { __udp4_lib_err(skb, info, IPPROTO_UDPLITE); }

// ---- TCP ------------------------------------------------------------------------------------
sock* __inet_lookup_tcp(net* n, __be32 saddr, u16 sport, __be32 daddr, u16 dport) {
    for (sock* sk = rcu_dereference(st.tcp_socks); sk; sk = rcu_dereference(sk->next)) {
        // Listeners are left to the fallback below, so an established or TIME-WAIT entry takes
        // precedence over a listener on the same port.
        if (sk->sk_net != n || sk->state == TCP_LISTEN_K) continue;
        if (sk->num == dport && sk->dport == sport && sk->daddr == saddr && (!sk->rcv_saddr || sk->rcv_saddr == daddr))
            return sk;
    }
    return inet_lookup_listener(n, daddr, dport);
}

sock* inet_lookup_listener(net* n, __be32 daddr, u16 dport) {
    sock* best = nullptr;
    for (sock* sk = rcu_dereference(st.tcp_socks); sk; sk = rcu_dereference(sk->next)) {
        if (sk->sk_net != n || sk->state != TCP_LISTEN_K || sk->num != dport) continue;
        if (sk->rcv_saddr && sk->rcv_saddr != daddr) continue;
        // A wildcard listener is taken only while nothing else is found; one bound to the address
        // replaces it wherever it stands in the list.
        if (!best || sk->rcv_saddr) best = sk;
    }
    return best;
}

bool tcp_checksum_complete(sk_buff* skb) {
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) return false;
    iphdr_v iph = ip_hdr(skb);
    __wsum sum = skb_checksum(skb, 0, int(skb->len), 0);
    return csum_tcpudp_magic(iph.saddr(), iph.daddr(), skb->len, IPPROTO_TCP, sum) != 0;
}

namespace {
// A bare segment back to the sender of skb (the kernel's
// ip_send_reply): ports swapped, the given numbers and flags.
void tcp_send_bare(sk_buff* skb, u32 seq, u32 ack, u8 flags, u16 window) {
    net* n = dev_net(skb->dev);
    iphdr_v iph = ip_hdr(skb);
    tcphdr_v th{skb_transport_header(skb)};
    sk_buff* r = alloc_skb(NET_SKB_PAD + ETH_HLEN + 20 + 20, GFP_ATOMIC);
    if (!r) return;
    // Leaves headroom for the IP and link headers, which go in front of the TCP header.
    skb_reserve(r, int(NET_SKB_PAD + ETH_HLEN + 20));
    u8* h = skb_put(r, 20);
    std::memset(h, 0, 20);
    be16_store(h, th.dest());
    be16_store(h + 2, th.source());
    be32_store(h + 4, seq);
    be32_store(h + 8, ack);
    // The data offset counts 32-bit words in the high four bits: 5 words are the 20 bytes of a
    // header without options.
    h[12] = 5 << 4;
    h[13] = flags;
    be16_store(h + 14, window);
    __be32 saddr = iph.daddr(), daddr = iph.saddr();
    // Computed after all other fields are stored, with the checksum field still zero from the
    // memset; a later change to the header would invalidate it.
    be16_store(h + 16, csum_tcpudp_magic(saddr, daddr, 20, IPPROTO_TCP, csum_partial(h, 20, 0)));
    skb_reset_transport_header(r);
    n->mib.tcp.inc(TCP_MIB_OUTSEGS);
    if (flags & 0x04) n->mib.tcp.inc(TCP_MIB_OUTRSTS);
    ip_build_and_send(n, r, saddr, daddr, IPPROTO_TCP, iph.tos(), 64);
}
u32 seg_end_seq(sk_buff* skb) {
    tcphdr_v th{skb_transport_header(skb)};
    // SYN and FIN each take one sequence number. With seq 1000, a 20-byte header, 100 data bytes
    // and FIN, the result is 1000 + 1 + 120 - 20 = 1101.
    return th.seq() + th.syn() + th.fin() + skb->len - th.doff() * 4u;
}
}  // namespace

// A reset answers every segment but a reset, and never a broadcast or
// multicast (the route says which).
void tcp_v4_send_reset(sock*, sk_buff* skb) {
    tcphdr_v th{skb_transport_header(skb)};
    if (th.rst()) return;
    dst_entry* rt = skb_rtable(skb);
    if (!rt || rt->type != RTN_LOCAL) return;
    // With an ACK, the reset uses the number the peer expects next. Without one it acknowledges
    // the whole segment instead: a bare SYN with seq 5000 gets ack 5001.
    if (th.ack()) tcp_send_bare(skb, th.ack_seq(), 0, 0x04, 0);
    else tcp_send_bare(skb, 0, seg_end_seq(skb), 0x04 | 0x10, 0);
}

void tcp_v4_timewait_ack(sock* tw, sk_buff* skb) { tcp_send_bare(skb, 0, tw->tw_rcv_nxt, 0x10, 0); }

// TIME-WAIT (and its FIN-WAIT-2 substate) as the kernel decides: new data
// past what was received before the close asks for a reset, a new SYN may
// start a new connection, anything else is acknowledged.
tcp_tw_status tcp_timewait_state_process(sock* tw, sk_buff* skb) {
    tcphdr_v th{skb_transport_header(skb)};
    if (th.rst()) return TCP_TW_SUCCESS;
    if (th.syn() && !th.ack()) return TCP_TW_SYN;
    // The extra 1 leaves room for the peer's FIN: with tw_rcv_nxt 5000, an end of 5001 is
    // acknowledged and 5002 is reset. The signed difference keeps the comparison right when
    // sequence numbers wrap.
    if (s32(seg_end_seq(skb) - (tw->tw_rcv_nxt + 1)) > 0) return TCP_TW_RST;
    return TCP_TW_ACK;
}

int tcp_v4_do_rcv(sock* sk, sk_buff* skb) {
    skb_queue_tail(&sk->receive_queue, skb);
    return 0;
}

void sock_core_reset() {
    // Only the heads are cleared, since assigning whole slots would overwrite their locks as well.
    for (auto& s : udp_table) s.head = nullptr;
    for (auto& s : udplite_table) s.head = nullptr;
    st = {};
    socks_live = 0;
}
