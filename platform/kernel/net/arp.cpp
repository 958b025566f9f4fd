// ARP: the receive function's checks, the kernel's processing (replies,
// proxy answers with their delay queue, table updates), sending, and the
// neighbour table.  (arp_process, which offers each packet first, is the
// card's.)
#include <array>
#include <map>
#include <mutex>
#include "kern/errno.h"
#include "kern/printk.h"
#include "kern/time.h"
#include "net/net_internal.h"

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct arp_state {
    std::map<std::pair<net_device*, __be32>, std::array<u8, ETH_ALEN>> neigh_table;
    std::vector<std::pair<net*, __be32>> pneigh_table;
};
arp_state& S() {
    static arp_state s;
    return s;
}
std::mutex neigh_lock;

// Proxy requests wait here for the proxy timer, which hands them to
// arp_process again.
constexpr u32 proxy_delay = (8 * HZ) / 10;
sk_buff_head proxy_queue;
timer_list proxy_timer;
void proxy_timer_fn(unsigned long);
constexpr char LOCALLY_ENQUEUED = 1;   // the flag in the control block

bool pneigh_lookup_k(net* n, __be32 ip) {
    std::lock_guard<std::mutex> g(neigh_lock);
    for (auto& [pn, a] : S().pneigh_table)
        if (pn == n && a == ip) return true;
    return false;
}

}  // namespace

void neigh_update_k(net_device* dev, __be32 ip, const u8* lladdr) {
    std::lock_guard<std::mutex> g(neigh_lock);
    std::array<u8, ETH_ALEN> a;
    std::memcpy(a.data(), lladdr, ETH_ALEN);
    S().neigh_table[{dev, ip}] = a;
}

bool neigh_lookup_k(net_device* dev, __be32 ip, u8* lladdr) {
    std::lock_guard<std::mutex> g(neigh_lock);
    auto it = S().neigh_table.find({dev, ip});
    if (it == S().neigh_table.end()) return false;
    std::memcpy(lladdr, it->second.data(), ETH_ALEN);
    return true;
}

void neigh_flush_dev(net_device* dev) {
    std::lock_guard<std::mutex> g(neigh_lock);
    auto& t = S().neigh_table;
    for (auto it = t.begin(); it != t.end();) it = it->first.first == dev ? t.erase(it) : std::next(it);
}

void pneigh_add_k(net* n, __be32 ip, net_device*) {
    std::lock_guard<std::mutex> g(neigh_lock);
    S().pneigh_table.push_back({n, ip});
}

// ---- Sending -----------------------------------------------------------------------------
void arp_send(int type, int ptype, __be32 dest_ip, net_device* dev, __be32 src_ip, const u8* dest_hw,
              const u8* src_hw, const u8* target_hw) {
    if (dev->flags & IFF_NOARP) return;
    // 14 bytes of Ethernet header, 28 of ARP and 18 of padding make 60, the value of ETH_ZLEN.
    sk_buff* skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + 28 + 18, GFP_ATOMIC);
    if (!skb) return;
    skb_reserve(skb, int(NET_SKB_PAD));
    u8* eth = skb_put(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    u8* arp = skb_put(skb, 28);
    skb_set_network_header(skb, ETH_HLEN);
    // A null source means the device's own address, in the frame and in the ARP body alike; a null
    // destination means broadcast.
    if (!src_hw) src_hw = dev->dev_addr;
    if (!dest_hw) dest_hw = dev->broadcast;
    std::memcpy(eth, dest_hw, ETH_ALEN);
    std::memcpy(eth + 6, src_hw, ETH_ALEN);
    be16_store(eth + 12, u16(ptype));
    be16_store(arp, ARPHRD_ETHER);
    be16_store(arp + 2, ETH_P_IP);
    arp[4] = ETH_ALEN;
    arp[5] = 4;
    be16_store(arp + 6, u16(type));
    std::memcpy(arp + 8, src_hw, ETH_ALEN);
    put_be32_raw(arp + 14, src_ip);
    // In the 28-byte body the sender's hardware and IP addresses sit at 8 and 14, the target's at
    // 18 and 24. When the target's hardware address is not known, its six bytes are zero.
    if (target_hw) std::memcpy(arp + 18, target_hw, ETH_ALEN);
    else std::memset(arp + 18, 0, ETH_ALEN);
    put_be32_raw(arp + 24, dest_ip);
    // Short frames are padded to the Ethernet minimum, as drivers do.
    std::memset(skb_put(skb, ETH_ZLEN - ETH_HLEN - 28), 0, ETH_ZLEN - ETH_HLEN - 28);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_ARP);
    NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, skb, nullptr, dev, dev_queue_xmit);
}

// ---- Receiving -----------------------------------------------------------------------------
int arp_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*) {
    // A fixed part of 8 bytes and two pairs of hardware and IP address: with addr_len 6 that is 8
    // + 2 * 10 = 28. They must be pulled into the linear area before the header is read through
    // skb->data.
    unsigned need = 8 + 2 * (dev->addr_len + 4u);
    if (!pskb_may_pull(skb, need)) goto freeskb;
    {
        arphdr_v arp{skb->data};
        if (arp.ar_hln() != dev->addr_len || (dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST ||
            skb->pkt_type == PACKET_LOOPBACK || arp.ar_pln() != 4)
            goto freeskb;
    }
    // The control block is written below, which other holders of a shared skb would see, so this
    // path takes a clone. Its reference to the original is dropped even when cloning fails.
    if (skb_shared(skb)) {
        sk_buff* c = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!c) return 0;
        skb = c;
    }
    // Cleared so that a leftover byte cannot pass for LOCALLY_ENQUEUED. The proxy timer calls
    // arp_process directly, so its flag is not wiped here.
    std::memset(skb->cb, 0, sizeof skb->cb);
    return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, skb, dev, nullptr, arp_process);
freeskb:
    kfree_skb(skb);
    return 0;
}

// Takes over skb: a path through here ends in consume_skb or leaves the packet in proxy_queue,
// which then owns it.
int arp_process_kernel(sk_buff* skb) {
    net_device* dev = skb->dev;
    in_device* in_dev = __in_dev_get_rcu(dev);
    net* n = dev_net(dev);
    if (!in_dev) goto out;
    {
        arphdr_v arp{skb_network_header(skb)};
        if (arp.ar_pro() != ETH_P_IP || arp.ar_hrd() != dev->type) goto out;
        if (arp.ar_op() != ARPOP_REPLY && arp.ar_op() != ARPOP_REQUEST) goto out;
        const u8* sha = arp.p + 8;
        __be32 sip = get_be32_raw(arp.p + 8 + dev->addr_len);
        // With addr_len 6, sip is read at offset 14 and tip at 24.
        __be32 tip = get_be32_raw(arp.p + 8 + 2 * dev->addr_len + 4);
        if (ipv4_is_loopback(tip) || ipv4_is_multicast(tip)) goto out;
        if (sip == 0) {
            // Duplicate address detection (RFC 2131).
            if (arp.ar_op() == ARPOP_REQUEST && inet_addr_is_local(n, tip))
                arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
            // A zero sender address must not enter the table, so a probe leaves here without
            // reaching update.
            goto out;
        }
        if (arp.ar_op() == ARPOP_REQUEST) {
            // The lookup may have run once already (a request processed anew).
            if (!skb_dst(skb) && ip_route_input(skb, tip, sip, 0, dev) != 0) goto update;
            dst_entry* rt = skb_rtable(skb);
            if (!rt) goto update;
            if (rt->type == RTN_LOCAL) {
                neigh_update_k(dev, sip, sha);
                arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                goto out;
            } else if (IN_DEV_FORWARD(in_dev)) {
                // A proxy answer needs forwarding on the device, a unicast route to the target,
                // and either proxy_arp or an entry from pneigh_add_k.
                if (rt->type == RTN_UNICAST && (in_dev->cnf.proxy_arp || pneigh_lookup_k(n, tip))) {
                    neigh_update_k(dev, sip, sha);
                    // Answers at once when the request has already waited in the queue or was
                    // addressed to this host's hardware address; others, such as broadcasts, wait.
                    if ((skb->cb[0] & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST || proxy_delay == 0) {
                        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                    } else {
                        skb_queue_tail(&proxy_queue, skb);
                        // A pending timer is left alone, so later requests do not push it back and
                        // wait less than the full delay. With HZ at 1000 the delay is 800 jiffies.
                        if (!timer_pending(&proxy_timer)) mod_timer(&proxy_timer, jiffies + proxy_delay);
                        return 0;
                    }
                    goto out;
                }
            }
        }
    update:
        // Our table learns replies, and senders of requests we have an entry for.
        u8 old[ETH_ALEN];
        if (arp.ar_op() == ARPOP_REPLY || neigh_lookup_k(dev, sip, old)) neigh_update_k(dev, sip, sha);
    }
out:
    consume_skb(skb);
    return 0;
}

namespace {
void proxy_timer_fn(unsigned long) {
    sk_buff_head q;
    {
        SpinLockIrqSave hold(proxy_queue.lock);
        // The whole list moves to q under the lock. Processing then runs without it, and requests
        // that arrive meanwhile wait for the next run.
        q.next = proxy_queue.next;
        q.prev = proxy_queue.prev;
        q.qlen = proxy_queue.qlen;
        proxy_queue.next = proxy_queue.prev = nullptr;
        proxy_queue.qlen = 0;
    }
    while (sk_buff* skb = __skb_dequeue(&q)) {
        // Without the flag, arp_process_kernel would queue a broadcast request again, and it would
        // circle without an answer.
        skb->cb[0] |= LOCALLY_ENQUEUED;
        if (skb->dev && netif_device_present(skb->dev)) arp_process(skb);
        else kfree_skb(skb);
    }
}
struct ProxyTimerInit {
    ProxyTimerInit() {
        // Done in a static constructor so that the timer is set up before the first mod_timer.
        setup_timer(&proxy_timer, proxy_timer_fn, 0);
        proxy_timer.name = "neigh_proxy_process";
    }
} proxy_timer_init;
}  // namespace

void arp_proxy_queue_run() {
    // Stopped first, since the direct call below does the timer's work and empties the queue.
    del_timer(&proxy_timer);
    proxy_timer_fn(0);
}
size_t arp_proxy_queue_len() { return proxy_queue.qlen; }

void arp_core_reset() {
    {
        std::lock_guard<std::mutex> g(neigh_lock);
        S() = {};
    }
    del_timer(&proxy_timer);
    while (sk_buff* skb = __skb_dequeue(&proxy_queue)) kfree_skb(skb);
}
