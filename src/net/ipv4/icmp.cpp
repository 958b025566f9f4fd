// The card's ICMP receive: every message of a known type is offered to the
// diverters before its handler runs; the discarding types are offered
// again by their handler.
#include "kern/errno.h"
#include "net/diverter.h"

int icmp_rcv(sk_buff* skb) {
    rtable* rt = skb_rtable(skb);
    net* n = dev_net(skb->dev);
    u8 type;
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto drop;
    n->mib.icmp.inc(ICMP_MIB_INMSGS);
    if (skb->ip_summed != CHECKSUM_UNNECESSARY) {
        if (csum_fold(skb_checksum(skb, 0, int(skb->len), 0))) goto error;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    if (!pskb_may_pull(skb, 8)) goto error;
    type = skb->data[0];
    __skb_pull(skb, 8);
    n->mib.icmp_in.inc(type);
    if (type > NR_ICMP_TYPES) goto error;
    if (rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        if ((type == ICMP_ECHO || type == ICMP_TIMESTAMP) && n->ipv4.sysctl_icmp_echo_ignore_broadcasts) goto error;
        if (type != ICMP_ECHO && type != ICMP_TIMESTAMP && type != ICMP_ADDRESS && type != ICMP_ADDRESSREPLY) goto error;
    }
    // Reassembly leaves the header's checksum as the first fragment had it:
    // the diverters get a valid one.
    if (skb_is_nonlinear(skb)) {
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) goto drop;
        ip_send_check(skb_network_header(skb));
    }
    if (inet_dualstack_handler(IPPROTO_ICMP, skb) != 0) icmp_pointers[type].handler(skb);
drop:
    kfree_skb(skb);
    return 0;
error:
    n->mib.icmp.inc(ICMP_MIB_INERRORS);
    goto drop;
}

void icmp_discard(sk_buff* skb) { inet_dualstack_handler(IPPROTO_ICMP, skb); }
