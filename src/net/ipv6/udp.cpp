// The card's UDPv6 and UDP-Lite receive: unicast datagrams without a socket
// and ICMPv6 errors about them are offered to the diverters; multicast
// datagrams without a socket are not.
#include "kern/errno.h"
#include "kern/ipv6.h"
#include "kern/printk.h"
#include "net/diverter.h"

int __udp6_lib_rcv(sk_buff* skb, u8 proto) {
    net* n = dev_net(skb->dev);
    netns_ipv6* v6 = net_ipv6(n);
    auto& mib = proto == IPPROTO_UDPLITE ? v6->udplite6 : v6->udp6;
    unsigned ulen = 0;
    sock6* sk;
    if (!pskb_may_pull(skb, 8)) goto short_packet;
    ulen = udphdr_v{skb->data}.len();
    if (ulen > skb->len) goto short_packet;
    if (proto == IPPROTO_UDP) {
        if (ulen == 0) ulen = skb->len;   // a jumbo payload
        if (ulen < 8) goto short_packet;
        if (ulen < skb->len && pskb_trim(skb, ulen)) goto short_packet;
    }
    if (udp6_csum_init(skb, proto)) goto discard;
    if (ipv6_addr_is_multicast(ipv6_hdr(skb).daddr())) return __udp6_lib_mcast_deliver(n, skb, proto);
    {
        udphdr_v uh{skb->data};
        sk = __udp6_lib_lookup(n, ipv6_hdr(skb).saddr(), uh.source(), ipv6_hdr(skb).daddr(), uh.dest(), proto);
    }
    if (sk) {
        udp6_queue_rcv_skb(sk, skb);
        return 0;
    }
    if (inet_dualstack_handler(IPPROTO_UDP, skb) == 0) {
        kfree_skb(skb);
        return 0;
    }
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto discard;
    if (udp6_checksum_complete(skb)) goto discard;
    mib.inc(UDP_MIB_NOPORTS);
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, skb->dev);
    kfree_skb(skb);
    return 0;
short_packet:
    if (net_ratelimit())
        printk(KERN_DEBUG "UDP%sv6: short packet: %d/%u\n", proto == IPPROTO_UDPLITE ? "-Lite" : "", int(ulen), skb->len);
discard:
    mib.inc(UDP_MIB_INERRORS);
    kfree_skb(skb);
    return 0;
}

// Data starts at the quoted IPv6 header; the UDP header is at offset.
void __udp6_lib_err(sk_buff* skb, inet6_skb_parm*, u8, u8, int offset, __be32, u8 proto) {
    net* n = dev_net(skb->dev);
    ipv6hdr_v h{skb->data};
    udphdr_v uh{skb->data + offset};
    sock6* sk = __udp6_lib_lookup(n, h.daddr(), uh.dest(), h.saddr(), uh.source(), proto);
    if (!sk) {
        if (inet_dualstack_handler(IPPROTO_RAW, skb) == 0) return;
        ICMP6_INC_STATS(n, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
        return;
    }
    sk->sk.errors_seen++;
}
