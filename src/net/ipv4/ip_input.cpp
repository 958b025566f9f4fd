// The card's IPv4 input steps: the punt of packets whose input route
// lookup fails on a punt-enabled device, and the offer of packets of an IP
// protocol nobody handles.
#include "kern/errno.h"
#include "net/diverter.h"

int ip_rcv_finish(sk_buff* skb) {
    net* n = dev_net(skb->dev);
    if (!skb_dst(skb)) {
        iphdr_v iph = ip_hdr(skb);
        int err = ip_route_input(skb, iph.daddr(), iph.saddr(), iph.tos(), skb->dev);
        if (unlikely(err)) {
            if (skb->dev->punt_enable) {
                // No route here: the LOCAL_IN rules, then the diverters, see
                // the packet as it came, without a route and before options.
                if (err == -EHOSTUNREACH || err == -ENETUNREACH)
                    return NF_HOOK(PF_INET, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_punt);
                goto drop;
            }
            if (err == -EHOSTUNREACH) n->mib.ip.inc(IPSTATS_MIB_INADDRERRORS);
            else if (err == -ENETUNREACH) n->mib.ip.inc(IPSTATS_MIB_INNOROUTES);
            goto drop;
        }
    }
    if (ip_hdr(skb).ihl() > 5 && ip_rcv_options(skb)) goto drop;
    if (skb_rtable(skb)->type == RTN_MULTICAST) n->mib.ip.inc(IPSTATS_MIB_INMCASTPKTS);
    else if (skb_rtable(skb)->type == RTN_BROADCAST) n->mib.ip.inc(IPSTATS_MIB_INBCASTPKTS);
    return dst_input(skb);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}

int ip_local_deliver_finish(sk_buff* skb) {
    net* n = dev_net(skb->dev);
    __skb_pull(skb, ip_hdr(skb).ihl() * 4u);
    skb_reset_transport_header(skb);
    rcu_read_lock();
    int protocol = ip_hdr(skb).protocol();
    for (;;) {
        int raw = raw_local_deliver(skb, protocol);
        const net_protocol* ipprot = inet_protocol(u8(protocol));
        if (ipprot) {
            if (!ipprot->no_policy && !xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                kfree_skb(skb);
                break;
            }
            int ret = ipprot->handler(skb);
            if (ret < 0) {
                protocol = -ret;
                continue;
            }
            n->mib.ip.inc(IPSTATS_MIB_INDELIVERS);
        } else {
            if (!raw) {
                if (inet_dualstack_handler(IPPROTO_RAW, skb) == 0) {
                    n->mib.ip.inc(IPSTATS_MIB_INDELIVERS);
                } else if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                    n->mib.ip.inc(IPSTATS_MIB_INUNKNOWNPROTOS);
                    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
                }
            } else {
                n->mib.ip.inc(IPSTATS_MIB_INDELIVERS);
            }
            kfree_skb(skb);
        }
        break;
    }
    rcu_read_unlock();
    return 0;
}
