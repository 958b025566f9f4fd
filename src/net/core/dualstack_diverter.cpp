// The diverter chain and the zelp frame handler that lives while any
// diverter is registered.
#include "kern/errno.h"
#include "kern/inet.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/net_namespace.h"
#include "net/diverter.h"

// The zelp protocol's LLC/SNAP header: SNAP, then its organisation code
// and its protocol id; and its multicast address.
const u8 zelp_snap_id[8] = {0xAA, 0xAA, 0x03, 0x00, 0x1B, 0x7C, 0x88, 0xB5};
const u8 zelp_multi_mac[6] = {0x01, 0x1B, 0x7C, 0x00, 0x00, 0x5A};

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct diverter_state {
    dualstack_diverter* ds_dv_hndler_list = nullptr;
};
diverter_state st;
DEFINE_MUTEX(ds_dv_hndler_mutex);
}  // namespace

packet_type zelp_packet_type = {.type = htons(ETH_P_802_2), .dev = nullptr, .func = zelp_rcv};

// A record already on the chain would link the chain into a loop: refused.
int register_dualstack_diverter(dualstack_diverter* d) {
    MutexLock hold(ds_dv_hndler_mutex);
    for (dualstack_diverter* p = st.ds_dv_hndler_list; p; p = p->next)
        if (p == d) return -EEXIST;
    bool was_empty = !st.ds_dv_hndler_list;
    d->next = st.ds_dv_hndler_list;
    smp_wmb();   // a walker that sees d sees its link
    rcu_assign_pointer(st.ds_dv_hndler_list, d);
    if (was_empty) dev_add_pack(&zelp_packet_type);
    return 0;
}
EXPORT_SYMBOL(register_dualstack_diverter);

int deregister_dualstack_diverter(dualstack_diverter* d) {
    MutexLock hold(ds_dv_hndler_mutex);
    dualstack_diverter** pp = &st.ds_dv_hndler_list;
    while (*pp && *pp != d) pp = &(*pp)->next;
    if (!*pp) return -ENOENT;
    rcu_assign_pointer(*pp, d->next);
    // Either way a grace period passes before d may go: dev_remove_pack
    // waits for one itself.
    if (!st.ds_dv_hndler_list) dev_remove_pack(&zelp_packet_type);
    else synchronize_net();
    return 0;
}
EXPORT_SYMBOL(deregister_dualstack_diverter);

int inet_dualstack_handler(int proto, sk_buff* skb) {
    if (!skb->dev) return 1;
    skb->vrfid = u8(dev_net(skb->dev)->vrfid);
    int ret = 1;
    rcu_read_lock();
    for (dualstack_diverter* d = rcu_dereference(st.ds_dv_hndler_list); d; d = rcu_dereference(d->next)) {
        if (d->handler(proto, skb) == 0) {
            ret = 0;
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(inet_dualstack_handler);

// Every 802.2 frame of every device: a zelp frame is offered, and every
// frame is freed here.
int zelp_rcv(sk_buff* skb, net_device*, packet_type*, net_device*) {
    if (skb->len >= 8 && pskb_may_pull(skb, 8) && !std::memcmp(skb->data, zelp_snap_id, 8))
        inet_dualstack_handler(IPPROTO_RAW, skb);
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

int ip_punt(sk_buff* skb) {
    if (inet_dualstack_handler(IPPROTO_RAW, skb) == 0) dev_net(skb->dev)->mib.ip.inc(IPSTATS_MIB_INDELIVERS);
    kfree_skb(skb);
    return 0;
}

namespace {
void diverter_reset() { st = {}; }
kernel_reset_hook(diverter_reset);
}  // namespace
