// The card's TCPv6 receive: segments without a socket are offered to the
// diverters, except those of port 179, which are dropped without a word.
#include "kern/errno.h"
#include "kern/ipv6.h"
#include "net/diverter.h"

namespace {
constexpr u16 BGP_PORT = 179;

// No socket (or a TIME-WAIT socket asking for a reset).
void tcp_v6_no_socket(net* n, sk_buff* skb) {
    tcphdr_v th{skb->data};
    if (th.source() == BGP_PORT || th.dest() == BGP_PORT) return;
    if (inet_dualstack_handler(IPPROTO_TCP, skb) == 0) return;
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) return;
    if (skb->len < th.doff() * 4u || tcp_v6_checksum_complete(skb)) {
        n->mib.tcp.inc(TCP_MIB_INERRS);
        return;
    }
    tcp_v6_send_reset(nullptr, skb);
}
}  // namespace

int tcp_v6_rcv(sk_buff* skb) {
    net* n = dev_net(skb->dev);
    sock6* sk;
    if (skb->pkt_type != PACKET_HOST) goto discard_it;
    n->mib.tcp.inc(TCP_MIB_INSEGS);
    if (!pskb_may_pull(skb, 20)) goto discard_it;
    if (tcphdr_v{skb->data}.doff() < 5) goto bad_packet;
    if (!pskb_may_pull(skb, tcphdr_v{skb->data}.doff() * 4u)) goto discard_it;
    // Short segments have their checksum checked at once, as the kernel's
    // checksum set-up does; longer ones only where it is needed.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->len <= 76) {
        if (tcp_v6_checksum_complete(skb)) goto bad_packet;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    {
        tcphdr_v th{skb->data};
        sk = __inet6_lookup_tcp(n, ipv6_hdr(skb).saddr(), th.source(), ipv6_hdr(skb).daddr(), th.dest());
    }
    if (!sk) goto no_tcp_socket;
    if (sk->sk.state == TCP_TIME_WAIT_K) goto do_time_wait;
    if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb)) goto discard_it;
    return tcp_v6_do_rcv(sk, skb);

no_tcp_socket:
    tcp_v6_no_socket(n, skb);
discard_it:
    kfree_skb(skb);
    return 0;
bad_packet:
    n->mib.tcp.inc(TCP_MIB_INERRS);
    goto discard_it;

do_time_wait:
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto discard_it;
    if (skb->len < tcphdr_v{skb->data}.doff() * 4u || tcp_v6_checksum_complete(skb)) goto bad_packet;
    switch (tcp_timewait_state_process(&sk->sk, skb)) {
    case TCP_TW_SYN:
        if (sock6* sk2 = inet6_lookup_listener(n, ipv6_hdr(skb).daddr(), tcphdr_v{skb->data}.dest()))
            return tcp_v6_do_rcv(sk2, skb);
        [[fallthrough]];
    case TCP_TW_ACK:
        tcp_v6_timewait_ack(sk, skb);
        break;
    case TCP_TW_RST:
        goto no_tcp_socket;
    case TCP_TW_SUCCESS:
        break;
    }
    goto discard_it;
}
