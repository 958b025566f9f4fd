// The card's null and reject routes: a received packet without a route on a
// punt-enabled device goes through the LOCAL_IN rules to the diverters
// instead of being answered with an unreachable.
#include "kern/errno.h"
#include "kern/ipv6.h"
#include "net/diverter.h"

namespace {

int ip6_pkt_drop(sk_buff* skb, u8 code, int ipstats_mib_noroutes) {
    dst_entry* dst = skb_dst(skb);
    if (ipstats_mib_noroutes == IPSTATS_MIB_INNOROUTES && skb->dev && skb->dev->punt_enable)
        return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip6_punt);
    net* n = dev_net(dst->dev);
    if (ipstats_mib_noroutes == IPSTATS_MIB_INNOROUTES) {
        int type = ipv6_addr_type(ipv6_hdr(skb).daddr());
        if (type == IPV6_ADDR_ANY || type == IPV6_ADDR_RESERVED)
            IP6_INC_STATS(n, ip6_dst_idev(dst), IPSTATS_MIB_INADDRERRORS);
        else
            IP6_INC_STATS(n, ip6_dst_idev(dst), IPSTATS_MIB_INNOROUTES);
    } else {
        IP6_INC_STATS(n, ip6_dst_idev(dst), ipstats_mib_noroutes);
    }
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0, skb->dev);
    kfree_skb(skb);
    return 0;
}

}  // namespace

int ip6_pkt_discard(sk_buff* skb) { return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES); }

int ip6_pkt_discard_out(sk_buff* skb) {
    skb->dev = skb_dst(skb)->dev;
    return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_OUTNOROUTES);
}

// The punt keeps the null or reject route on the packet; what a diverter
// takes counts as delivered on that route's device.
int ip6_punt(sk_buff* skb) {
    dst_entry* dst = skb_dst(skb);
    if (inet_dualstack_handler(IPPROTO_RAW, skb) == 0 && dst && dst->dev)
        IP6_INC_STATS(dev_net(dst->dev), ip6_dst_idev(dst), IPSTATS_MIB_INDELIVERS);
    kfree_skb(skb);
    return 0;
}
