// The card's changes to the device layer: the receive hook in
// netif_receive_skb, the device words and their ioctls, the 144-byte
// statistics record, /proc/net/dev's columns, the lookup by opaque index.
#include <cstdio>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/task.h"
#include "kern/time.h"
#include "net/diverter.h"
#include "net/vrf.h"

// ---- Receive ---------------------------------------------------------------------------------
int netif_receive_skb(sk_buff* skb) {
    int ret = NET_RX_DROP;
    if (!skb->tstamp) __net_timestamp(skb);
    if (!skb->iif) skb->iif = skb->dev->ifindex;
    net_device* null_or_orig = nullptr;
    net_device* orig_dev = skb->dev;
    if (orig_dev->master) skb->dev = orig_dev->master;
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb->mac_len = u16(skb->network_header - skb->mac_header);

    packet_type* pt_prev = nullptr;
    rcu_read_lock();
    for (packet_type* pt = ptype_all_head(); pt; pt = rcu_dereference(pt->next_)) {
        if (pt->dev == null_or_orig || pt->dev == skb->dev || pt->dev == orig_dev) {
            if (pt_prev) ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = pt;
        }
    }
    // The device's receive hook sees the packet after the taps; when it
    // has dealt with it, only the pending tap still gets it.
    const net_device_ops* ops = skb->dev->netdev_ops;
    if (ops && ops->ndo_rx_hook && ops->ndo_rx_hook(skb)) {
        if (pt_prev) ret = deliver_skb(skb, pt_prev, orig_dev);
        kfree_skb(skb);
        rcu_read_unlock();
        return ret;
    }
    __be16 type = skb->protocol;
    for (packet_type* pt = ptype_base_head(type); pt; pt = rcu_dereference(pt->next_)) {
        if (pt->type == type && (pt->dev == null_or_orig || pt->dev == skb->dev || pt->dev == orig_dev)) {
            if (pt_prev) ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = pt;
        }
    }
    if (pt_prev) {
        ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    } else {
        kfree_skb(skb);
        ret = NET_RX_DROP;
    }
    rcu_read_unlock();
    return ret;
}

// ---- Lookup by opaque index --------------------------------------------------------------
// No reference is taken: callers must not rely on the device staying.
net_device* dev_get_by_opqindex(u32 index) {
    net_device* found = nullptr;
    read_lock(&dev_base_lock);
    for_each_net(n) {
        // Private namespaces are outside the VRF group and their devices are not found by this
        // lookup. If several devices carry the same index, the first in list order wins.
        if (n->vrfid == VRFID_PRIVATE) continue;
        for (net_device* dev : n->dev_base) {
            if (dev->opqindex == index) {
                found = dev;
                break;
            }
        }
        if (found) break;
    }
    read_unlock(&dev_base_lock);
    return found;
}
EXPORT_SYMBOL(dev_get_by_opqindex);

void dev_promisc_mf(net_device* dev, int value) { dev->uc_promisc = value; }
EXPORT_SYMBOL(dev_promisc_mf);

// ---- Statistics records ------------------------------------------------------------------
namespace {
// The nineteen 32-bit counters in the kernel's order.
u32 stats_u32(const net_device_stats* st, int i) {
    // The order fixes the byte layout of both records built from it, and i must stay within 0 to
    // 18. The two compressed counters come last so that the shorter record can stop after 17.
    const u32 v[] = {st->rx_errors, st->tx_errors, st->rx_dropped, st->tx_dropped, st->multicast,
                     st->collisions, st->rx_length_errors, st->rx_over_errors, st->rx_crc_errors,
                     st->rx_frame_errors, st->rx_fifo_errors, st->rx_missed_errors, st->tx_aborted_errors,
                     st->tx_carrier_errors, st->tx_fifo_errors, st->tx_heartbeat_errors, st->tx_window_errors,
                     st->rx_compressed, st->tx_compressed};
    return v[i];
}
void store_totals(const net_device_stats* st, u8* out) {
    be64_store(out, st->rx_packets);
    be64_store(out + 8, st->tx_packets);
    be64_store(out + 16, st->rx_bytes);
    be64_store(out + 24, st->tx_bytes);
}
}  // namespace

// Layout: totals at 0 to 31, 17 counters at 32 to 99 (32 + 4 * 17 = 100), flags at 100, and the
// driver's extended statistics from 104 to the end.
int haldor_dev_get_stats(net_device* dev, uaddr_t to) {
    const net_device_stats* st = dev_get_stats(dev);
    if (!st) return -EINVAL;
    // Zeroing gives a device without extended statistics zeros in that part, and keeps stack
    // contents from reaching user space.
    u8 rec[HALDOR_DEV_STATS_LEN] = {};
    store_totals(st, rec);
    for (int i = 0; i < 17; i++) be32_store(rec + 32 + 4 * i, stats_u32(st, i));
    if (dev->ethtool_ops_ && dev->ethtool_ops_->get_ext_stats && netif_device_present(dev))
        dev->ethtool_ops_->get_ext_stats(dev, rec + 104);
    be32_store(rec + 100, dev_get_flags(dev));
    return copy_to_user(to, rec, sizeof rec) ? -EFAULT : 0;
}

void rtnl_link_stats_fill(const net_device_stats* st, u8 out[112]) {
    // The counters end at 32 + 4 * 19 = 108, so the last four bytes keep the zeros written here.
    std::memset(out, 0, 112);
    store_totals(st, out);
    for (int i = 0; i < 19; i++) be32_store(out + 32 + 4 * i, stats_u32(st, i));
}

// ---- /proc/net/dev ---------------------------------------------------------------------------
namespace {
int dev_seq_show(seq_file* seq, void*) {
    net* n = static_cast<net*>(seq->private_);
    seq_puts(seq, "Inter-|   Receive                            "
                  "                    |  Transmit\n"
                  " face |bytes    packets errs drop fifo frame "
                  "compressed multicast|bytes    packets errs "
                  "drop fifo colls carrier compressed\n");
    // Some columns are sums: drop includes missed packets, and frame adds length, overrun, CRC and
    // frame errors. Each row ends with four values the header doesn't name: the VRF id, the two
    // extension words and the needed headroom.
    for (net_device* dev : net_devices(n)) {
        const net_device_stats* st = dev_get_stats(dev);
        // The card's unsigned long is 32 bits: the sums wrap there.
        seq_printf(seq,
                   "%6s:%8llu %7llu %4lu %4lu %4lu %5lu %10lu %9lu %8llu %7llu %4lu %4lu %4lu %5lu %7lu %10lu %3u %8u %8u %8u\n",
                   dev->name, (unsigned long long)st->rx_bytes, (unsigned long long)st->rx_packets,
                   (unsigned long)st->rx_errors, (unsigned long)u32(st->rx_dropped + st->rx_missed_errors),
                   (unsigned long)st->rx_fifo_errors,
                   (unsigned long)u32(st->rx_length_errors + st->rx_over_errors + st->rx_crc_errors + st->rx_frame_errors),
                   (unsigned long)st->rx_compressed, (unsigned long)st->multicast, (unsigned long long)st->tx_bytes,
                   (unsigned long long)st->tx_packets, (unsigned long)st->tx_errors, (unsigned long)st->tx_dropped,
                   (unsigned long)st->tx_fifo_errors, (unsigned long)st->collisions,
                   (unsigned long)u32(st->tx_carrier_errors + st->tx_aborted_errors + st->tx_window_errors +
                                      st->tx_heartbeat_errors),
                   (unsigned long)st->tx_compressed, unsigned(dev_net(dev)->vrfid), dev->ext_word_a, dev->ext_word_b,
                   unsigned(dev->needed_headroom));
    }
    return 0;
}
// The namespace is chosen at open time and handed to dev_seq_show as the private pointer.
int dev_seq_open(inode*, file* f) { return single_open(f, dev_seq_show, proc_net_open_net()); }
const file_operations dev_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = dev_seq_open, .release = single_release};
int dev_proc_net_init(net* n) { return proc_net_create(n, "dev", 0444, &dev_seq_fops) ? -ENOMEM : 0; }
void dev_proc_net_exit(net* n) { proc_net_remove(n, "dev"); }
pernet_operations dev_proc_ops = {.init = dev_proc_net_init, .exit = dev_proc_net_exit};
int dev_proc_init() { return register_pernet_subsys(&dev_proc_ops); }
subsys_initcall(dev_proc_init);
}  // namespace

// ---- Device ioctls -------------------------------------------------------------------------
namespace {
// Runs under the RTNL lock, taken by dev_ioctl after its capability check. Results go into ifr,
// which dev_ioctl copies back when this returns 0.
int dev_ifsioc(net* n, ifreq_k* ifr, unsigned cmd) {
    // The name is searched across the whole VRF group unless n is private, so the device may
    // belong to another VRF than the caller's. Later cases therefore ask dev_net(dev), not n, for
    // the VRF id.
    net_device* dev = __dev_get_by_name(n, ifr->name());
    if (!dev) return -ENODEV;
    const net_device_ops* ops = dev->netdev_ops;
    switch (cmd) {
    case SIOCSIFFLAGS:
        return dev_change_flags(dev, ifr->flags());
    case SIOCDEVDRVIOCTL:
        if (!ops || !ops->ndo_do_ioctl) return -EOPNOTSUPP;
        if (!netif_device_present(dev)) return -ENODEV;
        return ops->ndo_do_ioctl(dev, ifr, int(cmd));
    case SIOCSIFOPQINDEX:
        // The request's ifindex field serves as a plain 32-bit argument here and in the cases
        // below; the device's real ifindex is untouched.
        dev->opqindex = u32(ifr->ifindex());
        // In VRF 2 the device also listens to the zelp multicast address.
        if (dev_net(dev)->vrfid == 2) return dev_mc_add(dev, zelp_multi_mac, ETH_ALEN, 1);
        return 0;
    case SIOCSIFEXTA:
        dev->ext_word_a = u32(ifr->ifindex());
        return 0;
    case SIOCSIFEXTB:
        dev->ext_word_b = u32(ifr->ifindex());
        return 0;
    case SIOCGIFVRFID:
        ifr->set_ifindex(dev_net(dev)->vrfid);
        return 0;
    case SIOCGIFOPQINDEX:
        ifr->set_ifindex(s32(dev->opqindex));
        return 0;
    case SIOCGIFEXTSTATS:
        // The record goes straight to the user pointer held in the request, separately from the
        // request's own copy back.
        return haldor_dev_get_stats(dev, ifr->data());
    case SIOCSIFPUNT:
        dev->punt_enable = u32(ifr->ifindex());
        return 0;
    case SIOCADDVLANVID:
        if (!ops || !ops->ndo_vlan_rx_add_vid) return -EOPNOTSUPP;
        // Only the low 16 bits of the argument are used: 0x10064 selects VLAN 100.
        ops->ndo_vlan_rx_add_vid(dev, u16(ifr->ifindex()));
        return 0;
    case SIOCDELVLANVID:
        if (!ops || !ops->ndo_vlan_rx_kill_vid) return -EOPNOTSUPP;
        ops->ndo_vlan_rx_kill_vid(dev, u16(ifr->ifindex()));
        return 0;
    }
    // Reached only if a command is listed in dev_ioctl but has no case here; a new command needs
    // both.
    return -EINVAL;
}
}  // namespace

int dev_ioctl(net* n, unsigned cmd, uaddr_t arg) {
    ifreq_k ifr;
    if (copy_from_user(ifr.b, arg, sizeof ifr.b)) return -EFAULT;
    ifr.b[IFNAMSIZ - 1] = 0;
    switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFINDEX: {
        rcu_read_lock();
        net_device* dev = dev_get_by_name_rcu(n, ifr.name());
        int ret = dev ? 0 : -ENODEV;
        if (dev && cmd == SIOCGIFFLAGS) ifr.set_flags(u16(dev_get_flags(dev)));
        if (dev && cmd == SIOCGIFINDEX) ifr.set_ifindex(dev->ifindex);
        rcu_read_unlock();
        if (!ret && copy_to_user(arg, ifr.b, sizeof ifr.b)) ret = -EFAULT;
        return ret;
    }
    case SIOCSIFFLAGS:
    case SIOCDEVDRVIOCTL:
    case SIOCSIFOPQINDEX:
    case SIOCSIFEXTA:
    case SIOCSIFEXTB:
    case SIOCGIFVRFID:
    case SIOCGIFOPQINDEX:
    case SIOCGIFEXTSTATS:
    case SIOCSIFPUNT:
    case SIOCADDVLANVID:
    case SIOCDELVLANVID: {
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        rtnl_lock();
        int ret = dev_ifsioc(n, &ifr, cmd);
        rtnl_unlock();
        if (!ret && copy_to_user(arg, ifr.b, sizeof ifr.b)) ret = -EFAULT;
        return ret;
    }
    }
    return -EINVAL;   // not a device request
}
