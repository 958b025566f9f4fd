// The loopback device, one per namespace: "lo" in init_net and in private
// namespaces, "lo<vrfid>" in the boot VRFs.
#include <cstdio>
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/printk.h"
#include "net/vrf.h"

namespace {

// Suffixes for a loopback whose name is taken, shared by every namespace.
std::atomic<int> lo_suffix{20};

netdev_tx_t loopback_xmit(sk_buff* skb, net_device* dev) {
    // The length is taken first: eth_type_trans pulls the 14-byte Ethernet header off the front,
    // and after netif_rx the buffer no longer belongs to this function. The counters therefore
    // include the header.
    unsigned len = skb->len;
    skb->protocol = eth_type_trans(skb, dev);
    if (netif_rx(skb) == NET_RX_SUCCESS) {
        dev->stats.tx_packets++;
        dev->stats.tx_bytes += len;
        dev->stats.rx_packets++;
        dev->stats.rx_bytes += len;
    }
    return NETDEV_TX_OK;
}

const net_device_ops loopback_ops = {.ndo_start_xmit = loopback_xmit};

void loopback_setup(net_device* dev) {
    dev->mtu = 16436;
    dev->hard_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFF_LOOPBACK;
    dev->features |= NETIF_F_NETNS_LOCAL;   // each namespace keeps its own
    dev->netdev_ops = &loopback_ops;
    dev->destructor = free_netdev;
}

int loopback_net_init(net* n) {
    char name[8];
    if (n->vrfid == 0 || n->vrfid == VRFID_PRIVATE) std::snprintf(name, sizeof name, "lo");
    else std::snprintf(name, sizeof name, "lo%d", n->vrfid);
    int err;
    net_device* dev;
    if (__dev_get_by_name(n, name)) {
        // The buffer holds seven characters and the terminator. The first suffix handed out is 21,
        // so VRF 12 gets "lo12_21", exactly seven, while VRF 123 would need eight for "lo123_21"
        // and fails with -EEXIST.
        int len = std::snprintf(name, sizeof name, "lo%d_%d", n->vrfid, ++lo_suffix);
        if (len > 7) {
            err = -EEXIST;
            goto out;
        }
    }
    err = -ENOMEM;
    dev = alloc_netdev(0, name, loopback_setup);
    if (!dev) goto out;
    dev_net_set(dev, n);
    rtnl_lock();
    err = register_netdevice(dev);
    rtnl_unlock();
    if (err) {
        free_netdev(dev);
        goto out;
    }
    // Set only once registration has succeeded, so a null pointer tells loopback_net_exit that
    // there is no device to unregister.
    n->loopback_dev = dev;
    return 0;
out:
    if (n == &init_net) {
        printk(KERN_EMERG "loopback: Failed to register netdevice: %d\n", err);
        machine_stop("panic", "loopback: Failed to register netdevice");
    }
    return err;
}

void loopback_net_exit(net* n) {
    net_device* dev = n->loopback_dev;
    if (!dev) return;
    n->loopback_dev = nullptr;
    // unregister_netdev takes the RTNL lock itself, and the destructor set in loopback_setup frees
    // the device, so neither is done here.
    unregister_netdev(dev);
}

void loopback_reset() { lo_suffix = 20; }
kernel_reset_hook(loopback_reset);

}  // namespace

pernet_operations loopback_net_ops = {.init = loopback_net_init, .exit = loopback_net_exit};
