// The card's IPv6 local delivery: the next headers in turn, and the offer
// of a packet whose next header nobody handles.
#include "kern/errno.h"
#include "kern/ipv6.h"
#include "net/diverter.h"

// Walks a packet's next headers under the RCU read lock, handing it to the registered handler for
// each one and going round again while a handler returns a positive number. Raw sockets get their
// look first on each round. The diverters are offered the packet when it has neither a handler nor
// a raw socket; if they decline and policy allows, the sender gets a parameter problem pointing at
// nhoff.
int ip6_input_finish(sk_buff* skb) {
    net* n = dev_net(skb_dst(skb)->dev);
    inet6_dev* idev;
    unsigned nhoff;
    int nexthdr, raw;
    const inet6_protocol* ipprot;
    rcu_read_lock();
resubmit:
    idev = ip6_dst_idev(skb_dst(skb));
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)))) goto discard;
    __skb_pull(skb, unsigned(skb_transport_offset(skb)));
    nhoff = IP6CB(skb)->nhoff;
    nexthdr = skb_network_header(skb)[nhoff];
    raw = raw6_local_deliver(skb, nexthdr);
    if ((ipprot = inet6_protocol_get(u8(nexthdr))) != nullptr) {
        if (!(ipprot->flags & INET6_PROTO_NOPOLICY) && !xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto discard;
        int ret = ipprot->handler(skb);
        // A positive return leaves the packet with us, so its offsets are read afresh; otherwise
        // it is not touched again.
        if (ret > 0) goto resubmit;
        if (ret == 0) IP6_INC_STATS(n, idev, IPSTATS_MIB_INDELIVERS);
    } else {
        if (!raw) {
            if (inet_dualstack_handler(IPPROTO_RAW, skb) == 0) {
                IP6_INC_STATS(n, idev, IPSTATS_MIB_INDELIVERS);
            } else if (xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                IP6_INC_STATS(n, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
                icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, nhoff, skb->dev);
            }
        } else {
            IP6_INC_STATS(n, idev, IPSTATS_MIB_INDELIVERS);
        }
        kfree_skb(skb);
    }
    rcu_read_unlock();
    return 0;
discard:
    IP6_INC_STATS(n, idev, IPSTATS_MIB_INDISCARDS);
    rcu_read_unlock();
    kfree_skb(skb);
    return 0;
}
