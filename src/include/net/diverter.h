// The diverter chain: modules outside the stack are offered every packet
// the stack would drop, answer with an error or handle by itself.
#pragma once
#include "kern/inet.h"

struct dualstack_diverter {
    int (*handler)(int proto, sk_buff* skb);   // 0: taken
    dualstack_diverter* next;                   // older record; the kernel's to write
};
int register_dualstack_diverter(dualstack_diverter* d);     // 0, or -EEXIST when already on the chain
int deregister_dualstack_diverter(dualstack_diverter* d);   // 0 or -ENOENT
// 0 when a diverter took skb, 1 when none did or it has no device.  Never
// frees or keeps skb.
int inet_dualstack_handler(int proto, sk_buff* skb);
int ip_punt(sk_buff* skb);
int ip6_punt(sk_buff* skb);   // the IPv6 punt's end, after the LOCAL_IN rules
int zelp_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);

// The zelp discovery protocol's settings: the LLC/SNAP header that marks
// its frames and its multicast address.
extern const u8 zelp_snap_id[8];
extern const u8 zelp_multi_mac[6];
extern packet_type zelp_packet_type;
