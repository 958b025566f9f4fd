// Network devices: allocation, names and indexes, registration under
// RTNL, the notifiers, packet types, the per-CPU backlog and transmit.
#include <algorithm>
#include <cstdio>
#include <new>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/softirq.h"
#include "kern/time.h"
#include "kern/net_namespace.h"
#include "net/net_internal.h"

// Keeps a namespace's devices in a list and two hash tables, by name and by index, and moves
// packets between devices and the stack. Configuration runs under the RTNL mutex and is announced
// through a notifier chain; lookups walk the hashes under RCU, so an entry is filled in before it
// is linked. Received packets go from netif_rx to a per-CPU queue and, in the NET_RX softirq, on
// to netif_receive_skb; the same softirq then polls the scheduled NAPI contexts. Transmit gives
// clones to the packet taps before the driver gets the packet.
rwlock_t dev_base_lock;

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct dev_state {
    packet_type* ptype_all = nullptr;        // newest first, as the kernel's list_add_rcu
    packet_type* ptype_base[16] = {};
    std::vector<napi_poll_rec> napi_trace;
};
dev_state st;
}  // namespace

// ---- RTNL ---------------------------------------------------------------------------------
namespace {
DEFINE_MUTEX(rtnl_mutex);
blocking_notifier_head netdev_chain;
std::mutex netdev_chain_lock;
}  // namespace

void rtnl_lock() { mutex_lock(&rtnl_mutex); }
void rtnl_unlock() { mutex_unlock(&rtnl_mutex); }
bool rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }
// Logs and goes on, without stopping the caller. It tells that the mutex is held, not by whom.
void ASSERT_RTNL() {
    if (!rtnl_is_locked()) printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__);
}

// The chain stays sorted by falling priority, and equal priorities keep their order of
// registration: a new block of priority 0 goes behind the 0s already there and ahead of a -1.
int register_netdevice_notifier(notifier_block* nb) {
    std::lock_guard<std::mutex> g(netdev_chain_lock);
    notifier_block** pp = &netdev_chain.head;
    while (*pp && (*pp)->priority >= nb->priority) pp = &(*pp)->next;
    nb->next = *pp;
    *pp = nb;
    return 0;
}

int unregister_netdevice_notifier(notifier_block* nb) {
    std::lock_guard<std::mutex> g(netdev_chain_lock);
    for (notifier_block** pp = &netdev_chain.head; *pp; pp = &(*pp)->next)
        if (*pp == nb) { *pp = nb->next; return 0; }
    return -ENOENT;
}

int call_netdevice_notifiers(unsigned long val, net_device* dev) {
    return blocking_notifier_call_chain(&netdev_chain, val, dev);
}

// ---- Allocation ----------------------------------------------------------------------------
net_device* alloc_netdev_mq(int sizeof_priv, const char* name, void (*setup)(net_device*), unsigned queue_count) {
    if (fault_should_fail("alloc_netdev")) return nullptr;
    void* mem = kzalloc(sizeof(net_device), GFP_KERNEL);
    if (!mem) return nullptr;
    // The object is built in place on kzalloc memory, which is why free_netdev runs the destructor
    // by hand before kfree; a plain delete would not match.
    net_device* dev = new (mem) net_device;
    dev->priv_area.resize(size_t(sizeof_priv));
    // priv_ points into the vector's storage, so priv_area must not be resized once this is set.
    dev->priv_ = sizeof_priv ? dev->priv_area.data() : nullptr;
    // A queue count of 0 still gives one queue, because dev_queue_xmit counts its drops on queue
    // 0.
    dev->tx_queues.resize(queue_count ? queue_count : 1);
    for (auto& q : dev->tx_queues) q.dev = dev;
    dev->nd_net = &init_net;
    // Copied through "%s" so that a pattern such as eth%d arrives unexpanded; register_netdevice
    // picks the number later.
    std::snprintf(dev->name, IFNAMSIZ, "%s", name);
    if (setup) setup(dev);
    return dev;
}

void ether_setup(net_device* dev) {
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    std::memset(dev->broadcast, 0xFF, ETH_ALEN);
}

net_device* alloc_etherdev(int sizeof_priv) { return alloc_netdev(sizeof_priv, "eth%d", ether_setup); }

void free_netdev(net_device* dev) {
    if (!dev) return;
    dev->~net_device();
    kfree(dev);
}

void dev_net_set(net_device* dev, net* n) { dev->nd_net = n; }

// ---- Names and indexes ----------------------------------------------------------------------
namespace {
// Stops at IFNAMSIZ characters, the same bound the lookup's strncmp uses, so names that compare
// equal share a bucket. "lo" gives 108 * 31 + 111 = 3459 before the modulo.
unsigned name_hash(const char* name) {
    unsigned h = 0;
    for (int i = 0; i < IFNAMSIZ && name[i]; i++) h = h * 31 + u8(name[i]);
    return h % NETDEV_HASHENTRIES;
}
unsigned index_hash(int ifindex) { return unsigned(ifindex) % NETDEV_HASHENTRIES; }
}  // namespace

// Takes no reference: the result stays good just as long as the caller's own RCU section or lock
// does.
net_device* netdev_name_lookup_one(net* n, const char* name) {
    for (net_device* d = n->dev_name_head[name_hash(name)]; d; d = d->hash_name_next)
        if (!std::strncmp(d->name, name, IFNAMSIZ)) return d;
    return nullptr;
}

net_device* netdev_index_lookup_one(net* n, int ifindex) {
    for (net_device* d = n->dev_index_head[index_hash(ifindex)]; d; d = d->hash_index_next)
        if (d->ifindex == ifindex) return d;
    return nullptr;
}

// The name and index must be final before this call, since they choose the buckets.
void netdev_hash_add(net_device* dev) {
    net* n = dev_net(dev);
    write_lock_bh(&dev_base_lock);
    n->dev_base.push_back(dev);
    unsigned h = name_hash(dev->name);
    dev->hash_name_next = n->dev_name_head[h];
    // The device's own next link is set before the head points at it, so a reader that meets the
    // new device can always walk on to the rest of the bucket.
    rcu_assign_pointer(n->dev_name_head[h], dev);
    unsigned i = index_hash(dev->ifindex);
    dev->hash_index_next = n->dev_index_head[i];
    rcu_assign_pointer(n->dev_index_head[i], dev);
    write_unlock_bh(&dev_base_lock);
}

// Finds the buckets from the current name and index, so both must still be those the device was
// added with. The device's own next links are left alone for readers standing on it.
void netdev_hash_del(net_device* dev) {
    net* n = dev_net(dev);
    write_lock_bh(&dev_base_lock);
    n->dev_base.erase(std::remove(n->dev_base.begin(), n->dev_base.end(), dev), n->dev_base.end());
    for (net_device** pp = &n->dev_name_head[name_hash(dev->name)]; *pp; pp = &(*pp)->hash_name_next)
        if (*pp == dev) { *pp = dev->hash_name_next; break; }
    for (net_device** pp = &n->dev_index_head[index_hash(dev->ifindex)]; *pp; pp = &(*pp)->hash_index_next)
        if (*pp == dev) { *pp = dev->hash_index_next; break; }
    write_unlock_bh(&dev_base_lock);
}

// Returns a copy, so the caller can walk it without the lock and may sleep or change the list
// meanwhile. The pointers in it carry no references.
std::vector<net_device*> net_devices(net* n) {
    read_lock(&dev_base_lock);
    std::vector<net_device*> v = n->dev_base;
    read_unlock(&dev_base_lock);
    return v;
}

net_device* dev_get_by_name(net* n, const char* name) {
    rcu_read_lock();
    net_device* d = dev_get_by_name_rcu(n, name);
    // The reference is taken inside the RCU section, before the device could finish unregistering.
    // The caller owes a dev_put.
    if (d) dev_hold(d);
    rcu_read_unlock();
    return d;
}

net_device* dev_get_by_index(net* n, int ifindex) {
    rcu_read_lock();
    net_device* d = dev_get_by_index_rcu(n, ifindex);
    if (d) dev_hold(d);
    rcu_read_unlock();
    return d;
}

// A '%' is let through, so patterns pass too. The length test leaves room for the closing NUL in a
// name of IFNAMSIZ bytes.
bool dev_valid_name(const char* name) {
    if (!*name) return false;
    if (std::strlen(name) >= IFNAMSIZ) return false;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) return false;
    for (const char* p = name; *p; p++)
        if (*p == '/' || *p == ':' || *p == ' ') return false;
    return true;
}

// "%d" takes the lowest number no device of that pattern holds (the
// lookup decides, so the VRF group shares the numbers).
int dev_alloc_name(net_device* dev, const char* name) {
    const char* p = std::strchr(name, '%');
    if (!p) {
        if (__dev_get_by_name(dev_net(dev), name)) return -EEXIST;
        std::snprintf(dev->name, IFNAMSIZ, "%s", name);
        return 0;
    }
    // Requires the first '%' to begin "%d" and allows no second one, because the name is used as
    // the snprintf format below. With a lone '%' at the end p[1] is the NUL, and p + 2 is not
    // read.
    if (p[1] != 'd' || std::strchr(p + 2, '%')) return -EINVAL;
    char buf[IFNAMSIZ];
    // With eth0 and eth2 taken, the third pass is never reached: eth1 is free, gets copied to
    // dev->name, and 1 is returned. After 32768 taken numbers the answer is -ENFILE.
    for (int i = 0; i < 32768; i++) {
        std::snprintf(buf, sizeof buf, name, i);
        if (!__dev_get_by_name(dev_net(dev), buf)) {
            std::memcpy(dev->name, buf, IFNAMSIZ);
            return i;
        }
    }
    return -ENFILE;
}

namespace {
// The counter moves on from the last index given out instead of searching from 1, so a freed index
// is not handed out again at once. Indexes in use are skipped, and a counter that is not positive
// restarts at 1.
int dev_new_index(net* n) {
    for (;;) {
        if (++n->ifindex <= 0) n->ifindex = 1;
        if (!__dev_get_by_index(n, n->ifindex)) return n->ifindex;
    }
}
}  // namespace

// ---- Registration -------------------------------------------------------------------------
int register_netdevice(net_device* dev) {
    might_sleep();
    ASSERT_RTNL();
    net* n = dev_net(dev);
    if (!dev_valid_name(dev->name)) return -EINVAL;
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        int ret = dev->netdev_ops->ndo_init(dev);
        // A positive result from the driver would look like success to callers that test for err <
        // 0, so it becomes -EIO.
        if (ret) return ret > 0 ? -EIO : ret;
    }
    // From here on ndo_init has succeeded, so a failure has to leave through the labels below that
    // call ndo_uninit.
    if (std::strchr(dev->name, '%')) {
        char pattern[IFNAMSIZ];
        // The pattern is copied out because dev_alloc_name writes the finished name into
        // dev->name.
        std::memcpy(pattern, dev->name, IFNAMSIZ);
        int ret = dev_alloc_name(dev, pattern);
        if (ret < 0) goto err_uninit;
    } else if (__dev_get_by_name(n, dev->name)) {
        goto err_exist;
    }
    // Index and state are set before netdev_hash_add, since a lookup can find the device as soon
    // as it is hashed.
    dev->ifindex = dev_new_index(n);
    dev->state |= __LINK_STATE_PRESENT;
    dev->reg_state = NETREG_REGISTERED;
    // The registration's own reference; unregister_netdevice drops it.
    dev_hold(dev);
    netdev_hash_add(dev);
    netdev_sysfs_add(dev);
    // The result is not looked at, so a notifier cannot veto the registration.
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    return 0;
err_exist:
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    return -EEXIST;
err_uninit:
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    return -EEXIST;
}

void unregister_netdevice(net_device* dev) {
    ASSERT_RTNL();
    // A second call, or one for a device that was never registered, does nothing.
    if (dev->reg_state != NETREG_REGISTERED) return;
    // Closed while still hashed, so NETDEV_DOWN handlers can still look the device up by name or
    // index.
    if (dev->flags & IFF_UP) dev_close(dev);
    dev->reg_state = NETREG_UNREGISTERING;
    // Unhashed before the notifiers run: NETDEV_UNREGISTER handlers get the device by pointer and
    // no longer find it by lookup.
    netdev_hash_del(dev);
    netdev_sysfs_del(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    in_dev_destroy(dev);
    neigh_flush_dev(dev);
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    // Readers that found the device in a hash may still hold it.
    synchronize_net();
    dev->reg_state = NETREG_UNREGISTERED;
    // Dropped after the grace period, when readers that found the device before it was unhashed
    // have either left or taken references of their own.
    dev_put(dev);
    if (atomic_read(&dev->refcnt) != 0)
        printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
               atomic_read(&dev->refcnt));
    // Must stay the last use of dev, since a destructor may free it.
    if (dev->destructor) dev->destructor(dev);
}

// Takes RTNL itself, so a caller already holding it must use register_netdevice; the mutex does
// not nest.
int register_netdev(net_device* dev) {
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unregister_netdev(net_device* dev) {
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

int dev_open(net_device* dev) {
    if (dev->flags & IFF_UP) return 0;
    if (!netif_device_present(dev)) return -ENODEV;
    if (dev->netdev_ops && dev->netdev_ops->ndo_open) {
        int ret = dev->netdev_ops->ndo_open(dev);
        if (ret) return ret;
    }
    // The flag is set after ndo_open succeeds, so a failed open leaves the device down and sends
    // no NETDEV_UP.
    dev->flags |= IFF_UP;
    call_netdevice_notifiers(NETDEV_UP, dev);
    return 0;
}

// The result of ndo_stop is ignored: closing cannot fail, and the callers here rely on that. A
// device already down returns early and sends no second NETDEV_DOWN.
int dev_close(net_device* dev) {
    if (!(dev->flags & IFF_UP)) return 0;
    if (dev->netdev_ops && dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
    dev->flags &= ~IFF_UP;
    call_netdevice_notifiers(NETDEV_DOWN, dev);
    return 0;
}

int dev_change_name(net_device* dev, const char* newname) {
    ASSERT_RTNL();
    if (!dev_valid_name(newname)) return -EINVAL;
    if (!std::strncmp(newname, dev->name, IFNAMSIZ)) return 0;
    if (dev->flags & IFF_UP) return -EBUSY;
    if (__dev_get_by_name(dev_net(dev), newname)) return -EEXIST;
    // The device leaves the hash under its old name and comes back under the new one. Changing the
    // name in place would leave it in the old name's bucket, where neither lookup nor removal
    // would find it.
    netdev_hash_del(dev);
    std::snprintf(dev->name, IFNAMSIZ, "%s", newname);
    netdev_hash_add(dev);
    call_netdevice_notifiers(NETDEV_CHANGENAME, dev);
    return 0;
}

// Builds the flags shown to users: promiscuous mode comes from the counter, running and lower-up
// from the device being present and up. Stored copies of those bits are masked out first, so stale
// ones do not show.
unsigned dev_get_flags(const net_device* dev) {
    unsigned flags = dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT);
    if (dev->promiscuity) flags |= IFF_PROMISC;
    if (netif_device_present(dev) && (dev->flags & IFF_UP)) flags |= IFF_RUNNING | IFF_LOWER_UP;
    return flags;
}

int dev_change_flags(net_device* dev, unsigned flags) {
    // The XOR leaves the bits that differ, and IFF_UP alone is acted on. A request that changes
    // other flags returns 0 and changes nothing.
    if ((flags ^ dev->flags) & IFF_UP) return (flags & IFF_UP) ? dev_open(dev) : dev_close(dev);
    return 0;
}

// The device's statistics, with the transmit queues folded in when the
// driver keeps none of its own.
const net_device_stats* dev_get_stats(net_device* dev) {
    if (dev->netdev_ops && dev->netdev_ops->ndo_get_stats) return dev->netdev_ops->ndo_get_stats(dev);
    unsigned long tx_bytes = 0, tx_packets = 0, tx_dropped = 0;
    for (const netdev_queue& q : dev->tx_queues) {
        tx_bytes += q.tx_bytes;
        tx_packets += q.tx_packets;
        tx_dropped += q.tx_dropped;
    }
    // When the queues counted nothing, dev->stats is left as it is, so a driver that counts there
    // directly keeps its numbers. With 64-bit longs a total of 4294967396 is reported as 100.
    if (tx_bytes || tx_packets || tx_dropped) {
        // The queues count in the card's 32-bit longs.
        dev->stats.tx_bytes = u32(tx_bytes);
        dev->stats.tx_packets = u32(tx_packets);
        dev->stats.tx_dropped = u32(tx_dropped);
    }
    return &dev->stats;
}

int dev_mc_add(net_device* dev, const void* addr, int alen, int glbl) {
    if (!netif_device_present(dev)) return -ENODEV;
    std::vector<u8> a(static_cast<const u8*>(addr), static_cast<const u8*>(addr) + alen);
    // An address is listed once however often it is added, with no count kept, so a single
    // dev_mc_delete removes it.
    if (std::find(dev->mc_list.begin(), dev->mc_list.end(), a) == dev->mc_list.end()) dev->mc_list.push_back(a);
    if (dev->netdev_ops && dev->netdev_ops->ndo_set_multicast_list) dev->netdev_ops->ndo_set_multicast_list(dev);
    return 0;
}

int dev_mc_delete(net_device* dev, const void* addr, int alen, int glbl) {
    std::vector<u8> a(static_cast<const u8*>(addr), static_cast<const u8*>(addr) + alen);
    // Addresses match on length and bytes together, so alen must be the one used when adding.
    auto it = std::find(dev->mc_list.begin(), dev->mc_list.end(), a);
    if (it == dev->mc_list.end()) return -ENOENT;
    dev->mc_list.erase(it);
    return 0;
}

// ---- Namespace moves and link attributes -----------------------------------------------------
void list_netdevice(net_device* dev) { netdev_hash_add(dev); }
int dev_new_ifindex(net* n) { return dev_new_index(n); }
void unlist_netdevice(net_device* dev) { netdev_hash_del(dev); }
void dev_addr_discard(net_device* dev) { dev->mc_list.clear(); }

// Settles the new name before touching the device, so every error return leaves it as it was. From
// dev_close on no step fails.
int dev_change_net_namespace(net_device* dev, net* n, const char* pattern) {
    ASSERT_RTNL();
    if (dev->features & NETIF_F_NETNS_LOCAL) return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED) return -EINVAL;
    if (dev_net(dev) == n) return 0;
    char newname[IFNAMSIZ];
    std::memcpy(newname, dev->name, IFNAMSIZ);
    if (__dev_get_by_name(n, dev->name)) {
        // The device's own name is taken there: the pattern names it anew.
        if (!pattern || !dev_valid_name(pattern)) return -EEXIST;
        if (std::strchr(pattern, '%')) {
            // A stand-alone device that carries the target namespace: dev_alloc_name searches
            // there and writes the name into the probe, while the live device keeps its own name
            // until it is unhashed.
            net_device probe;
            probe.nd_net = n;
            if (dev_alloc_name(&probe, pattern) < 0) return -EEXIST;
            std::memcpy(newname, probe.name, IFNAMSIZ);
        } else {
            if (__dev_get_by_name(n, pattern)) return -EEXIST;
            std::snprintf(newname, IFNAMSIZ, "%s", pattern);
        }
    }
    dev_close(dev);
    // Must come before the namespace, name and index change, because removal finds the list and
    // buckets through them. The grace period then lets readers of the old namespace finish.
    unlist_netdevice(dev);
    synchronize_net();
    // No queueing disciplines to shut down here.
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    dev_addr_discard(dev);
    netdev_sysfs_del(dev);
    dev_net_set(dev, n);
    std::memcpy(dev->name, newname, IFNAMSIZ);
    if (__dev_get_by_index(n, dev->ifindex)) {
        // An iflink equal to the index means the device is its own lower link, and it must follow
        // a new index: 5 and 5 become 9 and 9 when 5 is taken and 9 is next.
        bool self_link = dev->iflink == dev->ifindex;
        dev->ifindex = dev_new_index(n);
        if (self_link) dev->iflink = dev->ifindex;
    }
    netdev_sysfs_add(dev);
    list_netdevice(dev);
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    synchronize_net();
    return 0;
}

int dev_set_mtu(net_device* dev, int new_mtu) {
    if (unsigned(new_mtu) == dev->mtu) return 0;
    if (new_mtu < 0) return -EINVAL;
    if (!netif_device_present(dev)) return -ENODEV;
    int err = 0;
    // A driver with ndo_change_mtu has to store dev->mtu itself; the plain assignment is for
    // drivers without one.
    if (dev->netdev_ops && dev->netdev_ops->ndo_change_mtu) err = dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
    else dev->mtu = unsigned(new_mtu);
    if (!err && (dev->flags & IFF_UP)) call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
    return err;
}

// The alias is the string up to its first NUL within len bytes; len 0
// removes it.  Returns len.
int dev_set_alias(net_device* dev, const char* alias, size_t len) {
    ASSERT_RTNL();
    if (len >= size_t(IFALIASZ)) return -EINVAL;
    if (!len) {
        dev->ifalias.clear();
        dev->has_ifalias = false;
        return 0;
    }
    // The stored text can be shorter than the returned len: 8 bytes holding "up" and then NULs
    // store 2 characters and return 8.
    dev->ifalias.assign(alias, strnlen(alias, len));
    dev->has_ifalias = true;
    return int(len);
}

// ---- Transmit -------------------------------------------------------------------------------
int dev_queue_xmit(sk_buff* skb) {
    // Consumes skb when the device is down or cannot send; otherwise the driver takes it over, so
    // callers must not touch it afterwards.
    net_device* dev = skb->dev;
    local_bh_disable();
    int rc = NETDEV_TX_OK;
    if (!(dev->flags & IFF_UP) || !dev->netdev_ops || !dev->netdev_ops->ndo_start_xmit) {
        netdev_get_tx_queue(dev, 0)->tx_dropped++;
        kfree_skb(skb);
        rc = -ENETDOWN;
    } else {
        // Packet taps see what leaves (as the kernel's dev_queue_xmit_nit).
        packet_type* last = nullptr;
        rcu_read_lock();
        // Delivery runs one tap behind the walk: a tap is called when the next match turns up, and
        // the final one after the loop. A tap without a device sees all devices. A failed clone
        // costs that tap the packet but does not stop the send.
        for (packet_type* pt = ptype_all_head(); pt; pt = rcu_dereference(pt->next_)) {
            if (pt->dev && pt->dev != dev) continue;
            if (last) {
                if (sk_buff* c = skb_clone(skb, GFP_ATOMIC)) {
                    c->pkt_type = PACKET_OUTGOING;
                    skb_reset_mac_header(c);
                    last->func(c, dev, last, dev);
                }
            }
            last = pt;
        }
        if (last) {
            if (sk_buff* c = skb_clone(skb, GFP_ATOMIC)) {
                c->pkt_type = PACKET_OUTGOING;
                skb_reset_mac_header(c);
                last->func(c, dev, last, dev);
            }
        }
        rcu_read_unlock();
        // Comes after the taps, since the driver may free the packet before it returns.
        rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
    }
    local_bh_enable();
    return rc;
}

// ---- Packet types ---------------------------------------------------------------------------
namespace {
spinlock_t ptype_lock{"ptype_lock"};

packet_type** ptype_head(const packet_type* pt) {
    if (pt->type == htons(ETH_P_ALL)) return &st.ptype_all;
    return &st.ptype_base[ntohs(pt->type) & 15];
}
}  // namespace

// A packet type must not be added twice. If it is already at the head, its next link would point
// to itself and walks would not end.
void dev_add_pack(packet_type* pt) {
    SpinLockIrqSave hold(ptype_lock);
    packet_type** head = ptype_head(pt);
    pt->next_ = *head;
    rcu_assign_pointer(*head, pt);
}

// Unlinks without waiting, and leaves pt's next link for readers standing on it. The memory must
// not be freed or reused until a grace period has passed.
void __dev_remove_pack(packet_type* pt) {
    SpinLockIrqSave hold(ptype_lock);
    for (packet_type** pp = ptype_head(pt); *pp; pp = &(*pp)->next_) {
        if (*pp == pt) {
            rcu_assign_pointer(*pp, pt->next_);
            return;
        }
    }
    printk(KERN_WARNING "dev_remove_pack: %p not found.\n", static_cast<void*>(pt));
}

// Waits for readers, so it may sleep and must not be called inside an RCU read section.
void dev_remove_pack(packet_type* pt) {
    __dev_remove_pack(pt);
    synchronize_net();
}

bool dev_pack_registered(const packet_type* pt) {
    SpinLockIrqSave hold(ptype_lock);
    for (packet_type* p = *ptype_head(pt); p; p = p->next_)
        if (p == pt) return true;
    return false;
}

packet_type* ptype_all_head() { return rcu_dereference(st.ptype_all); }
packet_type* ptype_base_head(__be16 type) { return rcu_dereference(st.ptype_base[ntohs(type) & 15]); }

// ---- The backlog ------------------------------------------------------------------------------
namespace {
// One CPU's receive state. The lock covers the packet queue, the drop count and the poll list
// alike, since other CPUs can reach them through napi_complete.
struct softnet_data {
    spinlock_t lock{"softnet_backlog"};
    sk_buff_head input_pkt_queue;
    unsigned long dropped = 0;
    napi_struct* poll_list = nullptr;   // scheduled NAPI contexts, oldest first (under lock)
};
softnet_data softnet[NR_CPUS];

std::mutex napi_trace_lock;

void napi_list_append(softnet_data& sd, napi_struct* n) {
    napi_struct** pp = &sd.poll_list;
    while (*pp) pp = &(*pp)->poll_next;
    n->poll_next = nullptr;
    *pp = n;
}

// Does nothing when the context is not on the list. The caller holds the lock.
void napi_list_remove(softnet_data& sd, napi_struct* n) {
    for (napi_struct** pp = &sd.poll_list; *pp; pp = &(*pp)->poll_next) {
        if (*pp == n) {
            *pp = n->poll_next;
            n->poll_next = nullptr;
            return;
        }
    }
}

// The CPU's scheduled contexts, each polled with its weight; one that used
// its weight goes to the tail and is polled again while the budget lasts.
// What is left when the budget runs out raises the softirq once more.
void net_rx_poll(softnet_data& sd, int cpu) {
    int budget = netdev_budget;
    for (;;) {
        napi_struct* n;
        {
            SpinLockIrqSave hold(sd.lock);
            n = sd.poll_list;
            if (!n) return;
            if (budget <= 0) {
                raise_softirq(NET_RX_SOFTIRQ);
                return;
            }
        }
        int work = n->poll(n, n->weight);
        {
            std::lock_guard<std::mutex> g(napi_trace_lock);
            st.napi_trace.push_back({cpu, work, n});
        }
        budget -= work;
        if (work == n->weight) {
            SpinLockIrqSave hold(sd.lock);
            napi_list_remove(sd, n);
            napi_list_append(sd, n);
        }
    }
}

}  // namespace

devfp_hook_t devfp_rx_hook = nullptr;

int devfp_register_rx_hook(devfp_hook_t hook) {
    __atomic_store_n(&devfp_rx_hook, hook, __ATOMIC_RELEASE);
    return 0;
}

namespace {
// Takes the whole backlog at once; packets queued meanwhile raise the
// softirq again and are served by the same softirq run.
void net_rx_action() {
    softnet_data& sd = softnet[smp_processor_id() % NR_CPUS];
    sk_buff* list;
    {
        SpinLockIrqSave hold(sd.lock);
        list = sd.input_pkt_queue.next;
        sd.input_pkt_queue.next = sd.input_pkt_queue.prev = nullptr;
        sd.input_pkt_queue.qlen = 0;
    }
    while (list) {
        sk_buff* skb = list;
        list = skb->next;
        skb->next = skb->prev = nullptr;
        if (devfp_hook_t fp = __atomic_load_n(&devfp_rx_hook, __ATOMIC_ACQUIRE)) {
            rcu_read_lock();
            int stolen = fp(skb, skb->dev);
            rcu_read_unlock();
            if (stolen) continue;
        }
        netif_receive_skb(skb);
    }
    net_rx_poll(sd, smp_processor_id() % NR_CPUS);
}
}  // namespace

// ---- NAPI -----------------------------------------------------------------------------------
void netif_napi_add(net_device* dev, napi_struct* n, int (*poll)(napi_struct*, int), int weight) {
    n->dev = dev;
    n->poll = poll;
    n->weight = weight;
    n->listed = true;
    // Starts out marked as scheduled, so napi_schedule_prep refuses it until napi_enable clears
    // the bit.
    n->state.store(1ul << NAPI_STATE_SCHED);
}

// Leaves the poll list alone, so the context must be disabled first.
void netif_napi_del(napi_struct* n) {
    n->listed = false;
    n->dev = nullptr;
}

void napi_enable(napi_struct* n) { n->state.fetch_and(~(1ul << NAPI_STATE_SCHED)); }

// Sets the disable bit first so no new scheduling starts, then waits for a running poll to
// complete and takes the scheduled bit itself. That bit stays set on return and keeps the context
// off until napi_enable; a second disable without an enable would wait forever.
void napi_disable(napi_struct* n) {
    n->state.fetch_or(1ul << NAPI_STATE_DISABLE);
    while (n->state.fetch_or(1ul << NAPI_STATE_SCHED) & (1ul << NAPI_STATE_SCHED)) msleep(1);
    n->state.fetch_and(~(1ul << NAPI_STATE_DISABLE));
}

// The atomic fetch_or lets one of several racing callers win. The winner gets true and must go on
// to __napi_schedule.
bool napi_schedule_prep(napi_struct* n) {
    if (napi_disable_pending(n)) return false;
    return !(n->state.fetch_or(1ul << NAPI_STATE_SCHED) & (1ul << NAPI_STATE_SCHED));
}

void __napi_schedule(napi_struct* n) {
    int cpu = smp_processor_id() % NR_CPUS;
    softnet_data& sd = softnet[cpu];
    SpinLockIrqSave hold(sd.lock);
    // Remembered so that napi_complete, whichever CPU it runs on, takes the context off the right
    // list.
    n->cpu = cpu;
    napi_list_append(sd, n);
    raise_softirq(NET_RX_SOFTIRQ);
}

// Unlinks before clearing the scheduled bit: once the bit is clear another CPU may schedule the
// context and rewrite its poll_next.
void napi_complete(napi_struct* n) {
    if (n->cpu >= 0) {
        softnet_data& sd = softnet[n->cpu];
        SpinLockIrqSave hold(sd.lock);
        napi_list_remove(sd, n);
        n->cpu = -1;
    }
    n->state.fetch_and(~(1ul << NAPI_STATE_SCHED));
}

std::vector<napi_poll_rec> napi_poll_trace() {
    std::lock_guard<std::mutex> g(napi_trace_lock);
    return st.napi_trace;
}

void napi_poll_trace_clear() {
    std::lock_guard<std::mutex> g(napi_trace_lock);
    st.napi_trace.clear();
}

int netif_rx(sk_buff* skb) {
    if (!skb->tstamp) __net_timestamp(skb);
    softnet_data& sd = softnet[smp_processor_id() % NR_CPUS];
    {
        SpinLockIrqSave hold(sd.lock);
        if (sd.input_pkt_queue.qlen > netdev_max_backlog) {
            sd.dropped++;
            kfree_skb(skb);
            return NET_RX_DROP;
        }
        __skb_queue_tail(&sd.input_pkt_queue, skb);
        raise_softirq(NET_RX_SOFTIRQ);
    }
    return NET_RX_SUCCESS;
}

// For process context, where no interrupt exit follows to run the raised softirq, so it is run
// here.
int netif_rx_ni(sk_buff* skb) {
    preempt_disable();
    int err = netif_rx(skb);
    preempt_enable();
    do_softirq();
    return err;
}

void netdev_rx_stats(sk_buff* skb) {
    skb->dev->stats.rx_packets++;
    skb->dev->stats.rx_bytes += skb->len;
}

// Makes the bonding master the receiving device and returns the original one, which the caller
// needs to know the port the packet came in on.
net_device* skb_bond_substitute(sk_buff* skb) {
    net_device* orig = skb->dev;
    if (orig->master) skb->dev = orig->master;
    return orig;
}

// ---- Ethernet -----------------------------------------------------------------------------
bool is_multicast_ether_addr(const u8* a) { return a[0] & 1; }
// The AND of six bytes is 0xFF just when each of them is 0xFF.
bool is_broadcast_ether_addr(const u8* a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xFF; }
bool compare_ether_addr_eq(const u8* a, const u8* b) { return !std::memcmp(a, b, ETH_ALEN); }

// Sets the packet type from the destination and the protocol from the
// type/length field: 802.3 lengths carry an LLC header (ETH_P_802_2),
// unless the raw 0xFFFF marks Novell's 802.3 (ETH_P_802_3).
__be16 eth_type_trans(sk_buff* skb, net_device* dev) {
    skb->dev = dev;
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    const u8* eth = skb_mac_header(skb);
    // Broadcast is tested inside this branch because ff:ff:ff:ff:ff:ff has the multicast bit set
    // too. A frame for the device's own address keeps the packet type it came with.
    if (is_multicast_ether_addr(eth)) {
        skb->pkt_type = is_broadcast_ether_addr(eth) ? PACKET_BROADCAST : PACKET_MULTICAST;
    } else if (!compare_ether_addr_eq(eth, dev->dev_addr)) {
        skb->pkt_type = PACKET_OTHERHOST;
    }
    u16 proto = be16_load(eth + 12);
    // Values from 1536 (0x600) up are protocol types and smaller ones are lengths: 2048 is
    // returned as IPv4, while 60 goes on to the 802.3 tests.
    if (proto >= 1536) return htons(proto);
    if (skb->len >= 2 && be16_load(skb->data) == 0xFFFF) return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

void dev_core_reset() {
    devfp_rx_hook = nullptr;
    for (auto& sd : softnet) {
        while (sk_buff* skb = __skb_dequeue(&sd.input_pkt_queue)) kfree_skb(skb);
        sd.dropped = 0;
        sd.poll_list = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(napi_trace_lock);
        st = {};
    }
    netdev_chain.head = nullptr;
    netdev_sysfs_reset();
}

void net_core_init_softirq() { open_softirq(NET_RX_SOFTIRQ, net_rx_action); }
