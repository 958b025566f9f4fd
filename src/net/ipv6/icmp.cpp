// The card's ICMPv6 receive: every message is offered to the diverters
// once counted and its header pulled; one a diverter takes still teaches
// the neighbour table (advertisements) and the routes (redirects).
#include "kern/errno.h"
#include "kern/ipv6.h"
#include "kern/printk.h"
#include "net/diverter.h"

int icmpv6_rcv(sk_buff* skb) {
    net_device* dev = skb->dev;
    net* n = dev_net(dev);
    inet6_dev* idev = __in6_dev_get(dev);
    u8 type;
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto drop_no_count;
    ICMP6_INC_STATS(n, idev, ICMP6_MIB_INMSGS);
    if (skb->ip_summed != CHECKSUM_UNNECESSARY) {
        ipv6hdr_v h = ipv6_hdr(skb);
        if (csum_ipv6_magic(h.saddr(), h.daddr(), skb->len, IPPROTO_ICMPV6, skb_checksum(skb, 0, int(skb->len), 0))) {
            if (net_ratelimit()) {
                in6_addr s = h.saddr(), d = h.daddr();
                printk(KERN_DEBUG "ICMPv6 checksum failed [%pI6 > %pI6]\n", s.s6_addr, d.s6_addr);
            }
            goto discard_it;
        }
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    if (!pskb_may_pull(skb, 8)) goto discard_it;
    type = skb->data[0];
    __skb_pull(skb, 8);
    ICMP6MSGIN_INC_STATS(n, idev, type);
    if (inet_dualstack_handler(IPPROTO_ICMPV6, skb) == 0) {
        if (type == NDISC_NEIGHBOUR_ADVERTISEMENT || type == NDISC_REDIRECT) ndisc_rcv(skb);
    } else if (!icmpv6_process(skb, type)) {
        goto discard_it;
    }
    kfree_skb(skb);
    return 0;
discard_it:
    ICMP6_INC_STATS(n, idev, ICMP6_MIB_INERRORS);
drop_no_count:
    kfree_skb(skb);
    return 0;
}
