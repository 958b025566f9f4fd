// The Ethernet header operations a device may take for its header_ops.
#include "kern/netdevice.h"

// Pushes the 14-byte header: the destination (broadcast when none is
// given, as the kernel leaves it to the neighbour otherwise), the source
// (the device's own when none is given) and the type.
int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr, unsigned) {
    u8* eth = skb_push(skb, ETH_HLEN);
    be16_store(eth + 12, type);
    std::memcpy(eth + 6, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr) {
        std::memcpy(eth, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    std::memset(eth, 0, ETH_ALEN);
    return -ETH_HLEN;
}

// The source address of a received frame.
int eth_header_parse(const sk_buff* skb, unsigned char* haddr) {
    std::memcpy(haddr, skb_mac_header(skb) + 6, ETH_ALEN);
    return ETH_ALEN;
}
