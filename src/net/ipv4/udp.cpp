// The card's UDP and UDP-Lite receive: datagrams without a socket and ICMP
// errors about them are offered to the diverters.
#include "kern/errno.h"
#include "kern/printk.h"
#include "net/diverter.h"

namespace {

bool udp_mcast_match(const sock* sk, net* n, u16 dport, __be32 daddr, int dif) {
    return sk->sk_net == n && sk->num == dport && (!sk->rcv_saddr || sk->rcv_saddr == daddr) &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// Broadcast and multicast: every matching socket of the port's slot gets a
// copy; with none, the diverters are offered the datagram under the
// slot's lock, and it is consumed whatever they answer.
int __udp4_lib_mcast_deliver(net* n, sk_buff* skb, u16 dport, __be32 daddr, u8 proto) {
    sock* stack[64];
    unsigned count = 0;
    udp_hslot* hslot = udp_hashslot(proto, dport);
    spin_lock(&hslot->lock);
    for (sock* sk = hslot->head; sk && count < ARRAY_SIZE(stack); sk = sk->next)
        if (sk->protocol == proto && udp_mcast_match(sk, n, dport, daddr, skb->dev->ifindex)) stack[count++] = sk;
    if (count == 0) inet_dualstack_handler(IPPROTO_UDP, skb);
    spin_unlock(&hslot->lock);
    if (!count) {
        kfree_skb(skb);
        return 0;
    }
    for (unsigned i = 0; i < count; i++) {
        sk_buff* s = i == count - 1 ? skb : skb_clone(skb, GFP_ATOMIC);
        if (s) udp_queue_rcv_skb(stack[i], s);
    }
    return 0;
}

}  // namespace

int __udp4_lib_rcv(sk_buff* skb, u8 proto) {
    rtable* rt = skb_rtable(skb);
    net* n = dev_net(skb->dev);
    auto& mib = proto == IPPROTO_UDPLITE ? n->mib.udplite : n->mib.udp;
    // Read before any check, so the log lines below name real addresses.
    __be32 saddr = ip_hdr(skb).saddr(), daddr = ip_hdr(skb).daddr();
    const char* lite = proto == IPPROTO_UDPLITE ? "-Lite" : "";
    unsigned ulen;
    sock* sk;
    if (!pskb_may_pull(skb, 8)) goto drop;
    ulen = udphdr_v{skb->data}.len();
    if (ulen > skb->len) goto short_packet;
    if (proto == IPPROTO_UDP) {
        if (ulen < 8 || pskb_trim(skb, ulen)) goto short_packet;
    }
    if (udp4_csum_init(skb, proto)) goto csum_error;
    if (rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return __udp4_lib_mcast_deliver(n, skb, udphdr_v{skb->data}.dest(), daddr, proto);
    {
        udphdr_v uh{skb->data};
        sk = __udp4_lib_lookup(n, saddr, uh.source(), daddr, uh.dest(), rt->rt_iif, proto);
    }
    if (sk) {
        udp_queue_rcv_skb(sk, skb);
        return 0;
    }
    if (inet_dualstack_handler(IPPROTO_UDP, skb) == 0) {
        kfree_skb(skb);
        return 0;
    }
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto drop;
    if (udp_lib_checksum_complete(skb)) goto csum_error;
    mib.inc(UDP_MIB_NOPORTS);
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
short_packet:
    if (net_ratelimit())
        printk(KERN_DEBUG "UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n", lite, &saddr,
               udphdr_v{skb->data}.source(), int(ulen), int(skb->len), &daddr, udphdr_v{skb->data}.dest());
    goto drop;
csum_error:
    if (net_ratelimit())
        printk(KERN_DEBUG "UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n", lite, &saddr,
               udphdr_v{skb->data}.source(), &daddr, udphdr_v{skb->data}.dest(), int(ulen));
drop:
    mib.inc(UDP_MIB_INERRORS);
    kfree_skb(skb);
    return 0;
}

// An ICMP error quoting a datagram: data starts at the quoted IPv4 header.
void __udp4_lib_err(sk_buff* skb, u32 info, u8 proto) {
    net* n = dev_net(skb->dev);
    iphdr_v iph{skb->data};
    udphdr_v uh{skb->data + iph.ihl() * 4u};
    sock* sk = __udp4_lib_lookup(n, iph.daddr(), uh.dest(), iph.saddr(), uh.source(), skb->dev->ifindex, proto);
    if (!sk) {
        if (inet_dualstack_handler(IPPROTO_RAW, skb) == 0) return;
        n->mib.icmp.inc(ICMP_MIB_INERRORS);
        return;
    }
    sk->errors_seen++;
}
