// The tovu device: a virtual Ethernet device in VRF 8 that joins the VRF 8
// stack with modules outside it.  Every frame the stack sends on it is
// offered to the diverters (UDP code); what a module injects through its
// inject operation enters the stack as an IPv4 packet received on it.
// No hardware, no queue, no link-layer resolution.
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/time.h"
#include "net/diverter.h"
#include "net/tovu.h"
#include "net/vrf.h"

net_device* tovu_dev = nullptr;

namespace {
constexpr unsigned IFF_MASTER_8023AD = 0x8;
}

netdev_tx_t tovu_xmit(sk_buff* skb, net_device* dev) {
    if (skb->destructor) skb->destructor(skb);
    skb->sk = nullptr;
    skb->destructor = nullptr;
    skb->protocol = eth_type_trans(skb, dev);
    skb->dev = dev;
    dev->last_rx = jiffies;
    if (inet_dualstack_handler(IPPROTO_UDP, skb) == 0) {
        dev->stats.tx_bytes += skb->len;
        dev->stats.tx_packets++;
    } else {
        dev->stats.tx_errors++;
    }
    consume_skb(skb);
    return NETDEV_TX_OK;
}

// The caller's packet starts at its IPv4 header, with 14 bytes of headroom
// at its MAC header position and the device already set.
int tovu_rcv(sk_buff* skb, net_device* dev) {
    u8* eth = skb_mac_header(skb);
    std::memset(eth, 0, 2 * ETH_ALEN);
    be16_store(eth + 12, ETH_P_IP);
    skb->protocol = htons(ETH_P_IP);
    skb->pkt_type = PACKET_HOST;
    dev->last_rx = jiffies;
    dev->stats.rx_bytes += skb->len;
    dev->stats.rx_packets++;
    local_bh_disable();
    netif_rx(skb);
    local_bh_enable();
    return 0;
}

namespace {
const net_device_ops tovu_ops = {.ndo_start_xmit = tovu_xmit, .ndo_inject = tovu_rcv};
const header_ops tovu_header_ops = {.create = eth_header, .parse = eth_header_parse};
}  // namespace

void tovu_setup(net_device* dev) {
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->tx_queue_len = 0;   // no queueing discipline queues for it
    dev->addr_len = ETH_ALEN;
    std::memset(dev->dev_addr, 0, sizeof dev->dev_addr);
    std::memset(dev->broadcast, 0xFF, ETH_ALEN);
    dev->header_ops_ = &tovu_header_ops;
    dev->netdev_ops = &tovu_ops;
    dev->flags = IFF_BROADCAST | IFF_DEBUG | IFF_NOARP | IFF_MULTICAST;
    dev->priv_flags |= IFF_MASTER_8023AD;
    dev->destructor = free_netdev;
}

int tovu_init() {
    net_device* dev = alloc_netdev(0, "tovu", tovu_setup);
    if (!dev) return -ENOMEM;
    // The device keeps the namespace reference the lookup took.
    net* vrf8 = get_net_ns_by_vrfid(8);
    if (vrf8) dev_net_set(dev, vrf8);
    int err = register_netdev(dev);
    if (err) {
        free_netdev(dev);
        if (vrf8) put_net(vrf8);
        tovu_dev = nullptr;
        return err;
    }
    tovu_dev = dev;
    return 0;
}
device_initcall(tovu_init);

void tovu_net_exit() {
    if (!tovu_dev) return;
    unregister_netdev(tovu_dev);
    tovu_dev = nullptr;
}

namespace {
void tovu_reset() { tovu_dev = nullptr; }
kernel_reset_hook(tovu_reset);
}  // namespace
