// The card's ARP processing: every ARP packet of a device with an IPv4
// configuration is offered to the diverters first; ARP goes on unchanged
// whatever they answer.
#include "net/diverter.h"

int arp_process(sk_buff* skb) {
    if (__in_dev_get_rcu(skb->dev)) inet_dualstack_handler(IPPROTO_RAW, skb);
    return arp_process_kernel(skb);
}
