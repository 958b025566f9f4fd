// Link changes over routing netlink: the link attribute policy with the
// VRF attributes, the moves by process and by VRF id that come first in a
// request, and the VRF move that keeps a device's name and index.
#include <cstdio>
#include "kern/crash.h"
#include "kern/errno.h"
#include "kern/net_namespace.h"
#include "kern/printk.h"
#include "kern/rtnetlink.h"
#include "net/vrf.h"

const nla_policy ifla_policy[IFLA_MAX + 1] = {
    /* IFLA_UNSPEC */ {},
    /* IFLA_ADDRESS */ {NLA_BINARY, 32},
    /* IFLA_BROADCAST */ {NLA_BINARY, 32},
    /* IFLA_IFNAME */ {NLA_STRING, IFNAMSIZ - 1},
    /* IFLA_MTU */ {NLA_U32, 0},
    /* IFLA_LINK */ {NLA_U32, 0},
    /* IFLA_QDISC */ {},
    /* IFLA_STATS */ {},
    /* IFLA_COST */ {},
    /* IFLA_PRIORITY */ {},
    /* IFLA_MASTER */ {},
    /* IFLA_WIRELESS */ {},
    /* IFLA_PROTINFO */ {},
    /* IFLA_TXQLEN */ {NLA_U32, 0},
    /* IFLA_MAP */ {NLA_UNSPEC, RTNL_LINK_IFMAP_LEN},
    /* IFLA_WEIGHT */ {NLA_U32, 0},
    /* IFLA_OPERSTATE */ {NLA_U8, 0},
    /* IFLA_LINKMODE */ {NLA_U8, 0},
    /* IFLA_LINKINFO */ {NLA_NESTED, 0},
    /* IFLA_NET_NS_PID */ {NLA_U32, 0},
    /* IFLA_VRF */ {NLA_U32, 0},
    /* IFLA_IFALIAS */ {NLA_STRING, IFALIASZ - 1},
    /* 22: reserved */ {},
    /* IFLA_NS_PID_SKIP: presence only */ {},
    /* IFLA_NUM_VF */ {},
    /* IFLA_VFINFO_LIST */ {NLA_NESTED, 0},
};

int dev_change_net_namespace_nosysfs(net_device* dev, net* n) {
    if (!rtnl_is_locked()) {
        printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__);
        dump_stack();
    }
    if (dev->features & NETIF_F_NETNS_LOCAL) return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED) return -EINVAL;
    if (dev_net(dev) == n) return 0;
    // Within the VRF group names and indexes are unique already, so a move
    // between members keeps both and the sysfs entry stays as it is.  A
    // private namespace on either side has names and indexes of its own:
    // a name taken there refuses the move, a taken index is replaced.
    net_device* same = __dev_get_by_name(n, dev->name);
    if (same && same != dev) return -EEXIST;
    net_device* idx = __dev_get_by_index(n, dev->ifindex);
    bool new_index = idx && idx != dev;
    dev_close(dev);
    unlist_netdevice(dev);
    synchronize_net();
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    dev_addr_discard(dev);
    dev_net_set(dev, n);
    if (new_index) dev->ifindex = dev_new_ifindex(n);
    list_netdevice(dev);
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    synchronize_net();
    return 0;
}

namespace {
void set_operstate(net_device* dev, u8 transition) {
    u8 operstate = dev->operstate;
    if (transition == IF_OPER_UP) {
        if (operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) operstate = IF_OPER_UP;
    } else if (transition == IF_OPER_DORMANT) {
        if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN) operstate = IF_OPER_DORMANT;
    }
    if (dev->operstate != operstate) {
        write_lock_bh(&dev_base_lock);
        dev->operstate = operstate;
        write_unlock_bh(&dev_base_lock);
        call_netdevice_notifiers(NETDEV_CHANGE, dev);
    }
}

// The first namespace on the list with that id that is not being torn
// down, with a reference.  The list is stable under RTNL.
net* vrf_walk_get(int vrfid) {
    for (net* n = net_namespace_list; n; n = n->list_next) {
        if (n->vrfid != vrfid) continue;
        return maybe_get_net(n);
    }
    return nullptr;
}
}  // namespace

int do_setlink(net_device* dev, const ifinfomsg_k& ifm, const u8* tb[], const char* ifname, int modified) {
    const net_device_ops* ops = dev->netdev_ops;
    bool send_addr_notify = false;
    int err = 0;

    if (tb[IFLA_NET_NS_PID] && !tb[IFLA_NS_PID_SKIP]) {
        net* n = get_net_ns_by_pid(nla_get_u32(tb[IFLA_NET_NS_PID]));
        if (IS_ERR(n)) {
            err = int(PTR_ERR(n));
            goto errout;
        }
        err = dev_change_net_namespace(dev, n, ifname);
        put_net(n);
        if (err) goto errout;
        modified = 1;
    }
    if (tb[IFLA_VRF]) {
        // An id no namespace has (or one going away) leaves the device where it is.
        if (net* n = vrf_walk_get(int(nla_get_u32(tb[IFLA_VRF])))) {
            err = dev_change_net_namespace_nosysfs(dev, n);
            put_net(n);
            if (err < 0) goto errout;
            modified = 1;
        }
    }
    if (tb[IFLA_MAP]) {
        // No device here takes a new I/O configuration.
        err = -EOPNOTSUPP;
        goto errout;
    }
    if (tb[IFLA_ADDRESS]) {
        if (!ops || !ops->ndo_set_mac_address) {
            err = -EOPNOTSUPP;
            goto errout;
        }
        if (!netif_device_present(dev)) {
            err = -ENODEV;
            goto errout;
        }
        u8 sa[2 + 32] = {};
        be16_store(sa, dev->type);
        std::memcpy(sa + 2, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = ops->ndo_set_mac_address(dev, sa);
        if (err) goto errout;
        send_addr_notify = true;
        modified = 1;
    }
    if (tb[IFLA_MTU]) {
        err = dev_set_mtu(dev, int(nla_get_u32(tb[IFLA_MTU])));
        if (err < 0) goto errout;
        modified = 1;
    }
    // A device chosen by index with a name given: the name changes.
    if (ifm.index > 0 && ifname[0]) {
        err = dev_change_name(dev, ifname);
        if (err < 0) goto errout;
        modified = 1;
    }
    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, reinterpret_cast<const char*>(nla_data(tb[IFLA_IFALIAS])),
                            size_t(nla_len(tb[IFLA_IFALIAS])));
        if (err < 0) goto errout;
        modified = 1;
    }
    if (tb[IFLA_BROADCAST]) {
        std::memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
        send_addr_notify = true;
    }
    if (ifm.flags || ifm.change) {
        unsigned flags = ifm.flags;
        if (ifm.change) flags = (flags & ifm.change) | (dev->flags & ~ifm.change);
        dev_change_flags(dev, flags);
    }
    if (tb[IFLA_TXQLEN]) dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE]) set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE]) {
        write_lock_bh(&dev_base_lock);
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
        write_unlock_bh(&dev_base_lock);
    }
    err = 0;

errout:
    if (err < 0 && modified)
        printk(KERN_WARNING "A link change request failed with some changes comitted already. Interface %s may "
                            "have been left with an inconsistent configuration, please check.\n",
               dev->name);
    if (send_addr_notify) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}
