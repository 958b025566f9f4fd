// IPv6: addresses, the device configuration and its counters, the routing
// table with the namespace's null route, input, forwarding and output, the
// next-header table, the per-namespace state and /proc/net/snmp6.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <new>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/ipv6.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "net/ipv6_internal.h"

// ---- Addresses ---------------------------------------------------------------------------
// Groups of up to four hex digits, eight of them or fewer around one "::".
bool in6_pton(const char* s, in6_addr* a) {
    // Groups before the "::" collect in head and those after it in tail, since the width of the
    // gap is unknown until the end of the string.
    u16 head[8], tail[8];
    int nh = 0, nt = 0;
    bool gap = false;
    const char* p = s;
    if (p[0] == ':' && p[1] == ':') {
        gap = true;
        p += 2;
    }
    while (*p) {
        unsigned v = 0;
        int digits = 0;
        // The limit of five lets one digit too many be read, so that "12345" is rejected below by
        // its digit count instead of being split into two groups.
        while (std::isxdigit(u8(*p)) && digits < 5) {
            v = v * 16 + unsigned(std::isdigit(u8(*p)) ? *p - '0' : (std::tolower(u8(*p)) - 'a' + 10));
            p++;
            digits++;
        }
        // The check on nh + nt comes before the store and keeps both arrays in bounds: a ninth
        // group is refused here.
        if (digits == 0 || digits > 4 || nh + nt >= 8) return false;
        (gap ? tail[nt++] : head[nh++]) = u16(v);
        if (!*p) break;
        if (*p != ':') return false;
        p++;
        if (*p == ':') {
            if (gap) return false;
            gap = true;
            // The loop ends normally if nothing follows the gap, so "fe80::" is valid with an
            // empty tail, while a single trailing colon as in "1:" is refused in the next branch.
            p++;
        } else if (!*p) {
            return false;
        }
    }
    // A gap must stand for at least one zero group, so with it at most seven groups may be
    // written.
    if (gap ? nh + nt > 7 : nh != 8) return false;
    *a = in6_addr{};
    for (int i = 0; i < nh; i++) be16_store(a->s6_addr + 2 * i, head[i]);
    // The tail is aligned to the end of the address. For "fe80::1:2", nt is 2, so the groups go to
    // offsets 12 and 14 and bytes 2 to 11 stay zero.
    for (int i = 0; i < nt; i++) be16_store(a->s6_addr + 16 - 2 * (nt - i), tail[i]);
    return true;
}

// Classifies by leading bits and returns a set of flags, so callers test the scopes with a mask.
// IPV6_ADDR_ANY, IPV6_ADDR_MAPPED, IPV6_ADDR_MULTICAST and IPV6_ADDR_RESERVED come back alone,
// without the unicast flag.
int ipv6_addr_type(const in6_addr& a) {
    const u8* b = a.s6_addr;
    if (b[0] == 0xFF) return IPV6_ADDR_MULTICAST;
    // Top three bits other than 000 and 111 mean ordinary unicast: 2001:: starts with 0x20 and
    // leaves here. What remains starts with 000 or 111 and needs the finer tests below.
    if ((b[0] & 0xE0) != 0 && (b[0] & 0xE0) != 0xE0) return IPV6_ADDR_UNICAST;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST;
    // The unique local range fc00::/7 counts as plain unicast, with no scope flag.
    if ((b[0] & 0xFE) == 0xFC) return IPV6_ADDR_UNICAST;
    static const u8 zero[10] = {};
    if (!std::memcmp(b, zero, 8)) {
        if (!std::memcmp(b + 8, zero, 4)) {
            if (!std::memcmp(b + 12, zero, 3)) {
                if (b[15] == 0) return IPV6_ADDR_ANY;
                if (b[15] == 1) return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST;
            }
            // Twelve zero bytes followed by anything but :: and ::1 are an embedded IPv4 address,
            // so ::2 also lands here.
            return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST;
        }
        if (b[8] == 0 && b[9] == 0 && b[10] == 0xFF && b[11] == 0xFF) return IPV6_ADDR_MAPPED;
    }
    // Whatever no test claimed, such as 64:ff9b::1, whose first byte is zero but whose first eight
    // bytes are not.
    return IPV6_ADDR_RESERVED;
}

// Compares the first plen bits; plen must lie in 0 to 128. Whole bytes go through memcmp, then the
// leftover bits through a mask: plen 10 gives one byte and two bits, mask 0xC0. A plen of 0
// matches everything.
bool ipv6_prefix_equal(const in6_addr& a, const in6_addr& b, int plen) {
    int bytes = plen / 8, bits = plen % 8;
    if (std::memcmp(a.s6_addr, b.s6_addr, size_t(bytes))) return false;
    // Needed as well as quick: with plen 128, bytes is 16 and the masked compare would read past
    // the address.
    if (!bits) return true;
    u8 mask = u8(0xFF << (8 - bits));
    return (a.s6_addr[bytes] & mask) == (b.s6_addr[bytes] & mask);
}

// Builds the solicited-node group ff02::1:ffXX:XXXX from the low 24 bits of a. An address ending
// in 12:3456 gives ff02::1:ff12:3456, so addresses that share those bits share the group.
in6_addr addrconf_addr_solict_mult(const in6_addr& a) {
    in6_addr m;
    m.s6_addr[0] = 0xFF;
    m.s6_addr[1] = 0x02;
    m.s6_addr[11] = 0x01;
    m.s6_addr[12] = 0xFF;
    std::memcpy(m.s6_addr + 13, a.s6_addr + 13, 3);
    return m;
}

namespace {
in6_addr linklocal_group(u8 last) {
    in6_addr m;
    m.s6_addr[0] = 0xFF;
    m.s6_addr[1] = 0x02;
    m.s6_addr[15] = last;
    return m;
}
}  // namespace
in6_addr in6addr_linklocal_allnodes() { return linklocal_group(1); }
in6_addr in6addr_linklocal_allrouters() { return linklocal_group(2); }

// Ethernet multicast address for an IPv6 group: 33:33 and the low 32 bits of the group, so ff02::1
// becomes 33:33:00:00:00:01.
void ipv6_eth_mc_map(const in6_addr& a, u8 mac[6]) {
    mac[0] = mac[1] = 0x33;
    std::memcpy(mac + 2, a.s6_addr + 12, 4);
}

// Adds the pseudo-header to sum, the partial checksum of the upper-layer data, and folds the
// total. Its layout is both addresses, a 32-bit length at 32, three zero bytes and the next header
// at 39.
__sum16 csum_ipv6_magic(const in6_addr& saddr, const in6_addr& daddr, u32 len, u8 proto, __wsum sum) {
    u8 ph[40] = {};
    in6_store(ph, saddr);
    in6_store(ph + 16, daddr);
    be32_store(ph + 32, len);
    ph[39] = proto;
    return csum_fold(csum_partial(ph, 40, sum));
}

// ---- Counters -------------------------------------------------------------------------------
netns_ipv6* net_ipv6(const net* n) { return n ? rcu_dereference(const_cast<net*>(n)->ipv6) : nullptr; }

// An event is counted on the device and again in the namespace, and a side that is missing is
// skipped. Error paths can therefore pass a null idev and still reach the namespace total.
void IP6_INC_STATS(net* n, inet6_dev* idev, int field) {
    if (idev) idev->stats.ip.inc(field);
    if (netns_ipv6* v6 = net_ipv6(n)) v6->mib.ip.inc(field);
}
void ICMP6_INC_STATS(net* n, inet6_dev* idev, int field) {
    if (idev) idev->stats.icmp.inc(field);
    if (netns_ipv6* v6 = net_ipv6(n)) v6->mib.icmp.inc(field);
}
void ICMP6MSGIN_INC_STATS(net* n, inet6_dev* idev, u8 type) {
    if (idev) idev->stats.icmp_in.inc(type);
    if (netns_ipv6* v6 = net_ipv6(n)) v6->mib.icmp_in.inc(type);
}
void ICMP6MSGOUT_INC_STATS(net* n, inet6_dev* idev, u8 type) {
    if (idev) idev->stats.icmp_out.inc(type);
    if (netns_ipv6* v6 = net_ipv6(n)) v6->mib.icmp_out.inc(type);
}

// ---- The routing table -------------------------------------------------------------------
int ip6_route_add(net* n, const rt6_route& r) {
    netns_ipv6* v6 = net_ipv6(n);
    if (!v6) return -ENODEV;
    rt6_route e = r;
    // Host bits of the prefix are not part of the key.
    for (int i = 0; i < 16; i++) {
        int bits = std::clamp(r.plen - i * 8, 0, 8);
        // Builds the mask for one byte by shifting and truncating. For plen 10, byte 0 keeps 8
        // bits (0xFF), byte 1 keeps 2 (0x3FC0 cut to 0xC0), and from byte 2 on the clamp gives 0
        // bits and the byte is cleared.
        e.dst.s6_addr[i] &= u8(0xFF00 >> bits);
    }
    SpinLockIrqSave hold(v6->fib6_lock);
    v6->fib6.push_back(e);
    return 0;
}

// Removes the first entry with this prefix, length and type. Device and gateway are not part of
// the match, and dst may carry host bits because just plen bits are compared.
int ip6_route_del(net* n, const in6_addr& dst, int plen, rtn_type type) {
    netns_ipv6* v6 = net_ipv6(n);
    if (!v6) return -ESRCH;
    SpinLockIrqSave hold(v6->fib6_lock);
    auto it = std::find_if(v6->fib6.begin(), v6->fib6.end(), [&](const rt6_route& r) {
        return r.plen == plen && r.type == type && ipv6_prefix_equal(r.dst, dst, plen);
    });
    if (it == v6->fib6.end()) return -ESRCH;
    v6->fib6.erase(it);
    return 0;
}

namespace {
void fib6_del_dev(net* n, net_device* dev) {
    netns_ipv6* v6 = net_ipv6(n);
    if (!v6) return;
    SpinLockIrqSave hold(v6->fib6_lock);
    // Takes out local addresses and prefixes alike, so no lookup can hand out dev from the table
    // afterwards.
    std::erase_if(v6->fib6, [dev](const rt6_route& r) { return r.dev == dev; });
}
}  // namespace

// The local addresses first (whatever their device), then the longest
// prefix among the routes (of oif when given).
int fib6_lookup(net* n, const in6_addr& daddr, int oif, rt6_route* res) {
    netns_ipv6* v6 = net_ipv6(n);
    if (!v6) return -ESRCH;
    SpinLockIrqSave hold(v6->fib6_lock);
    const rt6_route* best = nullptr;
    for (const rt6_route& r : v6->fib6)
        if (r.type == RTN_LOCAL && r.dst == daddr) {
            *res = r;
            return 0;
        }
    for (const rt6_route& r : v6->fib6) {
        if (r.type == RTN_LOCAL || !ipv6_prefix_equal(r.dst, daddr, r.plen)) continue;
        // An oif of 0 means any device, and a route without a device suits every oif.
        if (oif && r.dev && r.dev->ifindex != oif) continue;
        // The strict comparison makes the earliest added route win among equal prefix lengths. A
        // default route has length 0 and is taken when nothing longer matches.
        if (!best || r.plen > best->plen) best = &r;
    }
    if (!best) return -ESRCH;
    *res = *best;
    return 0;
}

// Tells whether a is one of our own addresses. With no dev, any device will do; with one, an
// address held by another device still counts unless it is scoped or the caller asked for strict.
bool ipv6_chk_addr(net* n, const in6_addr& a, const net_device* dev, bool strict) {
    rt6_route r;
    // The lookup tries local addresses first, so any other route type in the result means that a
    // is not ours.
    if (fib6_lookup(n, a, 0, &r) || r.type != RTN_LOCAL) return false;
    // Link-local and loopback addresses have meaning on their own device alone, so they must not
    // match through another one.
    bool scoped = ipv6_addr_type(a) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
    return !dev || r.dev == dev || (!scoped && !strict);
}

// Group membership is derived, not stored: all-nodes always holds, all-routers follows the
// forwarding switch, and solicited-node groups follow from the local routes of dev.
bool ipv6_chk_mcast_addr(const net_device* dev, const in6_addr& group) {
    if (group == in6addr_linklocal_allnodes()) return true;
    inet6_dev* idev = __in6_dev_get(dev);
    if (group == in6addr_linklocal_allrouters()) return idev && idev->cnf.forwarding;
    // The solicited-node group of any of the device's addresses.
    netns_ipv6* v6 = net_ipv6(dev_net(dev));
    if (!v6) return false;
    SpinLockIrqSave hold(v6->fib6_lock);
    for (const rt6_route& r : v6->fib6)
        if (r.type == RTN_LOCAL && r.dev == dev && addrconf_addr_solict_mult(r.dst) == group) return true;
    return false;
}

// An address of the same scope on dev first, then any of dev, then any
// of the namespace but the loopback's.
int ipv6_dev_get_saddr(net* n, const net_device* dev, const in6_addr& daddr, in6_addr* saddr) {
    netns_ipv6* v6 = net_ipv6(n);
    if (!v6) return -EADDRNOTAVAIL;
    // A link-local source is wanted for a link-local destination and for multicast whose scope
    // nibble is at most 2, which does not leave the link: ff02::1 has scope 2, ff05::2 has scope
    // 5.
    bool want_ll = ipv6_addr_type(daddr) & IPV6_ADDR_LINKLOCAL ||
                   (ipv6_addr_is_multicast(daddr) && (daddr.s6_addr[1] & 0x0F) <= 2);
    // These point into the table, so the chosen address has to be copied out before the lock is
    // released.
    const rt6_route *same = nullptr, *ondev = nullptr, *any = nullptr;
    SpinLockIrqSave hold(v6->fib6_lock);
    for (const rt6_route& r : v6->fib6) {
        if (r.type != RTN_LOCAL) continue;
        bool ll = ipv6_addr_type(r.dst) & IPV6_ADDR_LINKLOCAL;
        if (r.dev == dev) {
            if (!same && ll == want_ll) same = &r;
            if (!ondev) ondev = &r;
        }
        // An address borrowed from another device must not be link-local, since it would be
        // meaningless on the link the packet leaves by.
        if (!any && r.dev && !(r.dev->flags & IFF_LOOPBACK) && !ll) any = &r;
    }
    // The device outranks the scope: if dev has nothing but fe80::1 and the destination is global,
    // fe80::1 is picked even when another device has a global address.
    const rt6_route* pick = same ? same : ondev ? ondev : any;
    if (!pick) return -EADDRNOTAVAIL;
    *saddr = pick->dst;
    return 0;
}

// ---- Device configuration ---------------------------------------------------------------------
int inet6_addr_add(net_device* dev, const in6_addr& addr, int plen) {
    if (plen < 0 || plen > 128) return -EINVAL;
    if (!__in6_dev_get(dev)) return -ENODEV;
    net* n = dev_net(dev);
    rt6_route local;
    local.dst = addr;
    local.plen = 128;
    local.type = RTN_LOCAL;
    local.dev = dev;
    if (int err = ip6_route_add(n, local)) return err;
    // A /128 covers no neighbours and the loopback has none, so neither gets a prefix route.
    if (plen == 128 || (dev->flags & IFF_LOOPBACK)) return 0;
    rt6_route prefix;
    prefix.dst = addr;
    prefix.plen = plen;
    prefix.dev = dev;
    return ip6_route_add(n, prefix);
}

// With a device, changes that device alone. Without one, changes the namespace's two settings and
// every present device; later devices copy devconf_dflt in ipv6_add_dev.
void inet6_set_forwarding(net* n, net_device* dev, int on) {
    if (dev) {
        if (inet6_dev* idev = __in6_dev_get(dev)) idev->cnf.forwarding = on;
        return;
    }
    if (netns_ipv6* v6 = net_ipv6(n)) {
        v6->devconf_all.forwarding = on;
        v6->devconf_dflt.forwarding = on;
    }
    for (net_device* d : net_devices(n))
        if (inet6_dev* idev = __in6_dev_get(d)) idev->cnf.forwarding = on;
}


namespace {
inet6_dev* ipv6_add_dev(net_device* dev) {
    // Makes a second call harmless. inet6_init registers the notifier before it walks the existing
    // devices, so both may present the same device.
    if (dev->ip6_ptr) return dev->ip6_ptr;
    auto* idev = new (std::nothrow) inet6_dev;
    if (!idev) return nullptr;
    idev->dev = dev;
    if (netns_ipv6* v6 = net_ipv6(dev_net(dev))) idev->cnf = v6->devconf_dflt;
    // Must precede the address setup below, because inet6_addr_add refuses a device that has no
    // inet6_dev.
    rcu_assign_pointer(dev->ip6_ptr, idev);
    if (dev->flags & IFF_LOOPBACK) {
        in6_addr lo;
        lo.s6_addr[15] = 1;
        inet6_addr_add(dev, lo, 128);
    } else {
        // Every Ethernet device reaches its link-local neighbours.
        rt6_route ll;
        ll.dst.s6_addr[0] = 0xFE;
        ll.dst.s6_addr[1] = 0x80;
        ll.plen = 64;
        ll.dev = dev;
        ip6_route_add(dev_net(dev), ll);
    }
    return idev;
}

// Tears down in order: routes first, so that no new lookup finds the device, then its neighbours,
// then the pointer. The object is freed after synchronize_net, when readers that had picked up the
// old pointer are done.
void ipv6_del_dev(net_device* dev) {
    inet6_dev* idev = dev->ip6_ptr;
    if (!idev) return;
    fib6_del_dev(dev_net(dev), dev);
    ndisc_neigh_flush_dev(dev);
    rcu_assign_pointer(dev->ip6_ptr, nullptr);
    synchronize_net();
    delete idev;
}

int addrconf_notify(notifier_block*, unsigned long event, void* ptr) {
    auto* dev = static_cast<net_device*>(ptr);
    if (event == NETDEV_REGISTER) ipv6_add_dev(dev);
    else if (event == NETDEV_UNREGISTER) ipv6_del_dev(dev);
    // The result of ipv6_add_dev is not passed on, so failing to allocate IPv6 state does not stop
    // a device from registering.
    return NOTIFY_DONE;
}
notifier_block ipv6_dev_notf = {.notifier_call = addrconf_notify};
}  // namespace

// ---- Routes on packets ---------------------------------------------------------------------
namespace {
int dst_discard(sk_buff* skb) {
    kfree_skb(skb);
    return 0;
}

// Both directions start as dst_discard, so a route that sets just one of them, like multicast
// output, drops packets in the other.
rt6_info* rt6_alloc() {
    auto* rt = new (std::nothrow) rt6_info;
    if (!rt) return nullptr;
    // The reference count works on dst_entry, so the entry carries its own deleter, which casts
    // back to rt6_info before deleting.
    rt->destroy = [](dst_entry* d) { delete static_cast<rt6_info*>(d); };
    rt->input = dst_discard;
    rt->output = dst_discard;
    dst_init(rt);
    return rt;
}

// The null route (no route matched) and reject routes: the drop routine
// on input and on output, error -ENETUNREACH, on the loopback.
void rt6_make_reject(rt6_info* rt, net* n, net_device* fallback, bool null_entry) {
    rt->dev = n->loopback_dev ? n->loopback_dev : fallback;
    rt->type = RTN_UNREACHABLE;
    rt->input = ip6_pkt_discard;
    rt->output = ip6_pkt_discard_out;
    rt->error = -ENETUNREACH;
    rt->null_entry = null_entry;
}

// Fills rt for daddr from the table; local routes deliver (input) or loop
// back (output).
void rt6_fill(rt6_info* rt, net* n, const in6_addr& daddr, int oif, net_device* in_dev) {
    rt->rt6i_dst = daddr;
    // The next hop defaults to the destination itself, which is right for on-link prefixes. A
    // unicast route with a gateway replaces it below, and ip6_finish_output resolves whichever is
    // set.
    rt->rt6i_gateway = daddr;
    rt6_route r;
    if (fib6_lookup(n, daddr, oif, &r)) {
        rt6_make_reject(rt, n, in_dev, true);
        return;
    }
    rt->rt6i_plen = r.plen;
    switch (r.type) {
    case RTN_LOCAL:
        rt->type = RTN_LOCAL;
        rt->flags = RTCF_LOCAL;
        // A non-null in_dev marks the input side, where the address keeps its own device. On
        // output the packet goes through the loopback, so traffic to ourselves never reaches the
        // wire.
        rt->dev = in_dev ? r.dev : (n->loopback_dev ? n->loopback_dev : r.dev);
        rt->input = ip6_input;
        rt->output = ip6_output;
        break;
    case RTN_UNICAST:
        rt->type = RTN_UNICAST;
        rt->dev = r.dev;
        if (!ipv6_addr_any(r.gateway)) rt->rt6i_gateway = r.gateway;
        rt->input = ip6_forward;
        rt->output = ip6_output;
        break;
    default:
        rt6_make_reject(rt, n, in_dev, false);
        break;
    }
}
}  // namespace

void ip6_route_input(sk_buff* skb) {
    net_device* dev = skb->dev;
    net* n = dev_net(dev);
    in6_addr daddr = ipv6_hdr(skb).daddr();
    rt6_info* rt = rt6_alloc();
    // The packet stays without a route if memory runs out, and ip6_rcv_finish drops it for that
    // reason.
    if (!rt) return;
    rt->rt_iif = dev->ifindex;
    if (ipv6_addr_is_multicast(daddr)) {
        rt->rt6i_dst = rt->rt6i_gateway = daddr;
        rt->dev = dev;
        rt->type = RTN_MULTICAST;
        rt->flags = RTCF_MULTICAST | RTCF_LOCAL;
        rt->input = ip6_mc_input;
        rt->output = ip6_output;
    } else {
        // Every Ethernet device has the same fe80::/64 route, so a link-local destination must be
        // tied to the arriving device or the first one in the table would win.
        int oif = (ipv6_addr_type(daddr) & IPV6_ADDR_LINKLOCAL) ? dev->ifindex : 0;
        rt6_fill(rt, n, daddr, oif, dev);
    }
    skb_dst_set(skb, rt);
}

// The caller owns the returned entry and must check its error field: an unroutable destination
// gives a reject entry, and null means out of memory.
dst_entry* ip6_route_output(net* n, sock*, flowi* fl) {
    rt6_info* rt = rt6_alloc();
    if (!rt) return nullptr;
    net_device* odev = fl->oif ? netdev_index_lookup_one(n, fl->oif) : nullptr;
    if (ipv6_addr_is_multicast(fl->fl6_dst)) {
        rt->rt6i_dst = rt->rt6i_gateway = fl->fl6_dst;
        // Multicast has no table entry to name a device, so without a valid oif there is nowhere
        // to send it.
        if (!odev) {
            rt6_make_reject(rt, n, nullptr, true);
            return rt;
        }
        rt->dev = odev;
        rt->type = RTN_MULTICAST;
        rt->flags = RTCF_MULTICAST;
        rt->output = ip6_output;
        return rt;
    }
    rt6_fill(rt, n, fl->fl6_dst, fl->oif, nullptr);
    // The reject route has no device when the namespace has no loopback, and then the requested
    // one stands in.
    if (!rt->dev) rt->dev = odev;
    return rt;
}

// ---- Netfilter and IPsec ---------------------------------------------------------------------
namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct ipv6_state {
    int (*xfrm6_check)(int, sk_buff*) = nullptr;
    const inet6_protocol* inet6_protos[256] = {};   // the next-header handlers
};
ipv6_state st;
}
// Nonzero lets the packet pass, which is also the answer when no check is installed. ip6_forward
// asks with dir 2.
int xfrm6_policy_check(void*, int dir, sk_buff* skb) {
    auto fn = st.xfrm6_check;
    return fn ? fn(dir, skb) : 1;
}
void xfrm6_set_policy_check(int (*fn)(int dir, sk_buff* skb)) { st.xfrm6_check = fn; }

// ---- Next headers ----------------------------------------------------------------------------
int inet6_add_protocol(const inet6_protocol* prot, u8 protocol) {
    if (st.inet6_protos[protocol]) return -1;
    rcu_assign_pointer(st.inet6_protos[protocol], prot);
    return 0;
}
// The caller must name the handler it installed, so nobody removes another's. After
// synchronize_net no receiver is still using prot, and its owner may free it.
int inet6_del_protocol(const inet6_protocol* prot, u8 protocol) {
    if (st.inet6_protos[protocol] != prot) return -1;
    rcu_assign_pointer(st.inet6_protos[protocol], nullptr);
    synchronize_net();
    return 0;
}
const inet6_protocol* inet6_protocol_get(u8 protocol) { return rcu_dereference(st.inet6_protos[protocol]); }
int raw6_local_deliver(sk_buff*, int) { return 0; }

// ---- Input ---------------------------------------------------------------------------------
int ipv6_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*) {
    net* n = dev_net(dev);
    inet6_dev* idev = __in6_dev_get(dev);
    unsigned pkt_len;
    // Frames for other hosts, seen in promiscuous mode, leave before the receive counter and so do
    // not appear in the statistics.
    if (skb->pkt_type == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    IP6_INC_STATS(n, idev, IPSTATS_MIB_INRECEIVES);
    // The code below writes to the skb's control block and offsets, so a shared one is swapped for
    // a private clone. If cloning fails, skb is null and the next test handles it.
    if (skb_shared(skb)) {
        sk_buff* c = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        skb = c;
    }
    if (!skb || !idev) {
        IP6_INC_STATS(n, idev, IPSTATS_MIB_INDISCARDS);
        if (skb) kfree_skb(skb);
        return NET_RX_DROP;
    }
    // Clears what a lower layer left in the control block; it must happen before the fields below
    // and the option parser use it.
    std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->iif = dev->ifindex;
    // The 40 header bytes must be in the linear area before any field is read.
    if (!pskb_may_pull(skb, IPV6_HDRLEN)) goto err;
    if (ipv6_hdr(skb).version() != 6) goto err;
    skb->transport_header = skb->network_header + IPV6_HDRLEN;
    // Offset of the next-header byte inside the fixed header, which names the first header after
    // it.
    IP6CB(skb)->nhoff = 6;
    pkt_len = ipv6_hdr(skb).payload_len();
    // A zero length may be a jumbo payload: the hop-by-hop option says.
    if (pkt_len || ipv6_hdr(skb).nexthdr() != NEXTHDR_HOP) {
        if (pkt_len + IPV6_HDRLEN > skb->len) {
            IP6_INC_STATS(n, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
            goto drop;
        }
        // Cuts link-layer padding. A 4-byte payload makes 44 bytes, but the shortest Ethernet
        // frame carries 46, so 2 bytes go; left in, they would look like data.
        if (pskb_trim(skb, pkt_len + IPV6_HDRLEN)) {
            IP6_INC_STATS(n, idev, IPSTATS_MIB_INHDRERRORS);
            goto drop;
        }
    }
    if (ipv6_hdr(skb).nexthdr() == NEXTHDR_HOP) {
        if (ipv6_parse_hopopts(skb) < 0) {
            IP6_INC_STATS(n, idev, IPSTATS_MIB_INHDRERRORS);
            return 0;
        }
    }
    return NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, skb, dev, nullptr, ip6_rcv_finish);
err:
    IP6_INC_STATS(n, idev, IPSTATS_MIB_INHDRERRORS);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}

int ip6_rcv_finish(sk_buff* skb) {
    // A hook may already have attached a route, which is then kept.
    if (!skb_dst(skb)) ip6_route_input(skb);
    if (!skb_dst(skb)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    // Jumps to the input routine set at routing time: ip6_input for local addresses, ip6_mc_input
    // for multicast, ip6_forward for unicast routes, or ip6_pkt_discard for rejects.
    return dst_input(skb);
}

int ip6_input(sk_buff* skb) {
    return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip6_input_finish);
}

int ip6_mc_input(sk_buff* skb) {
    // Counted before the membership test, so groups we have not joined are included.
    IP6_INC_STATS(dev_net(skb->dev), __in6_dev_get(skb->dev), IPSTATS_MIB_INMCASTPKTS);
    if (ipv6_chk_mcast_addr(skb->dev, ipv6_hdr(skb).daddr())) return ip6_input(skb);
    kfree_skb(skb);
    return 0;
}

// ---- Forwarding ---------------------------------------------------------------------------
namespace {
int ip6_forward_finish(sk_buff* skb) { return dst_output(skb); }
}

// Checks run from policy to size, and the header is changed only after all have passed, so an
// ICMPv6 error quotes the packet as it arrived. Most counters are charged to the output device,
// though the forwarding switch is read from the input device.
int ip6_forward(sk_buff* skb) {
    dst_entry* dst = skb_dst(skb);
    net* n = dev_net(dst->dev);
    inet6_dev* in_idev = __in6_dev_get(skb->dev);
    // Has no initialiser here because C++ does not let a goto jump over an initialised
    // declaration.
    int addrtype;
    if (!in_idev || !in_idev->cnf.forwarding) goto error;
    if (!xfrm6_policy_check(nullptr, 2, skb)) {
        IP6_INC_STATS(n, ip6_dst_idev(dst), IPSTATS_MIB_INDISCARDS);
        goto drop;
    }
    // A frame that came by link-layer broadcast or multicast is not forwarded; otherwise each
    // router on the link could send on its own copy.
    if (skb->pkt_type != PACKET_HOST) goto drop;
    // A limit of 1 would leave here as 0, so such a packet ends at this hop. A limit of 2 goes out
    // as 1.
    if (ipv6_hdr(skb).hop_limit() <= 1) {
        // The output device's address is the source of the error.
        skb->dev = dst->dev;
        icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0, skb->dev);
        IP6_INC_STATS(n, ip6_dst_idev(dst), IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -ETIMEDOUT;
    }
    addrtype = ipv6_addr_type(ipv6_hdr(skb).saddr());
    if (addrtype == IPV6_ADDR_ANY || (addrtype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK))) goto error;
    // A link-local source cannot be answered from beyond its link, so the sender is told that the
    // destination is out of its scope.
    if (addrtype & IPV6_ADDR_LINKLOCAL) {
        icmpv6_send(skb, ICMPV6_DEST_UNREACH, 2 /* not a neighbour */, 0, skb->dev);
        goto error;
    }
    // IPv6 routers do not fragment. With an MTU of 1500, a 1500-byte packet passes, and a
    // 1501-byte one is refused with the MTU reported so that the sender can shrink its packets.
    if (skb->len > dst->dev->mtu) {
        skb->dev = dst->dev;
        icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, dst->dev->mtu, skb->dev);
        IP6_INC_STATS(n, ip6_dst_idev(dst), IPSTATS_MIB_INTOOBIGERRORS);
        IP6_INC_STATS(n, ip6_dst_idev(dst), IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    // A clone shares its data with other holders, who must not see the hop limit change, so the
    // data is copied first. The header is fetched again afterwards because the copy may lie
    // elsewhere.
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        IP6_INC_STATS(n, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
        goto drop;
    }
    // Byte 7 is the hop limit. IPv6 has no header checksum, so nothing else needs updating.
    ipv6_hdr(skb).p[7]--;
    IP6_INC_STATS(n, ip6_dst_idev(dst), IPSTATS_MIB_OUTFORWDATAGRAMS);
    return NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, skb, skb->dev, dst->dev, ip6_forward_finish);
error:
    // Address errors are counted and then fall through to the common drop.
    IP6_INC_STATS(n, ip6_dst_idev(dst), IPSTATS_MIB_INADDRERRORS);
drop:
    kfree_skb(skb);
    return -EINVAL;
}

// ---- Output ----------------------------------------------------------------------------------
namespace {
// Last step of output: finds the link-layer address of the next hop, puts the Ethernet header in
// front and hands the packet to the device. The packet is consumed on failure too.
int ip6_finish_output(sk_buff* skb) {
    auto* rt = static_cast<rt6_info*>(skb_dst(skb));
    net_device* dev = rt->dev;
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IPV6);
    // Stays all zero for the loopback, which needs no destination address.
    u8 lladdr[ETH_ALEN] = {};
    if (dev->flags & IFF_LOOPBACK) {
        // The loopback takes the datagram without a link-layer address.
    } else if (ipv6_addr_is_multicast(rt->rt6i_gateway)) {
        ipv6_eth_mc_map(rt->rt6i_gateway, lladdr);
    } else if (dev->flags & IFF_NOARP) {
        // A device without address resolution gets its own address as the destination.
        std::memcpy(lladdr, dev->dev_addr, ETH_ALEN);
    } else if (!ndisc_neigh_lookup(dev, rt->rt6i_gateway, lladdr)) {
        // Unresolved: solicit, and drop the datagram (no queue of our own).
        ndisc_send_ns(dev, rt->rt6i_gateway);
        kfree_skb(skb);
        return -EHOSTUNREACH;
    }
    // Forwarded packets may come with too little room in front, and skb_push must not run past the
    // start of the buffer.
    if (skb_headroom(skb) < ETH_HLEN && pskb_expand_head(skb, ETH_HLEN, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    u8* eth = skb_push(skb, ETH_HLEN);
    // Ethernet header: destination in bytes 0 to 5, source in 6 to 11, type in 12 and 13.
    std::memcpy(eth, lladdr, ETH_ALEN);
    std::memcpy(eth + 6, dev->dev_addr, ETH_ALEN);
    be16_store(eth + 12, ETH_P_IPV6);
    skb_reset_mac_header(skb);
    return dev_queue_xmit(skb);
}
}  // namespace

int ip6_output(sk_buff* skb) {
    dst_entry* dst = skb_dst(skb);
    if (ipv6_addr_is_multicast(ipv6_hdr(skb).daddr()))
        IP6_INC_STATS(dev_net(dst->dev), ip6_dst_idev(dst), IPSTATS_MIB_OUTMCASTPKTS);
    return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, skb, nullptr, dst->dev, ip6_finish_output);
}

// Entry for datagrams made on this host; the route must already be attached. After the hook,
// dst_output calls the route's output routine, which is ip6_output or, for rejects,
// ip6_pkt_discard_out.
int ip6_local_out(sk_buff* skb) {
    dst_entry* dst = skb_dst(skb);
    IP6_INC_STATS(dev_net(dst->dev), ip6_dst_idev(dst), IPSTATS_MIB_OUTREQUESTS);
    return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, skb, nullptr, dst->dev, dst_output);
}

// On success the caller gets a reference in dstp and, if it gave no source address, one filled
// into fl. On failure dstp is null and no reference is left to release.
int ip6_dst_lookup_k(net* n, flowi* fl, dst_entry** dstp) {
    *dstp = nullptr;
    dst_entry* dst = ip6_route_output(n, nullptr, fl);
    if (!dst) return -ENOMEM;
    if (dst->error) {
        // Read before the release, which may free the entry.
        int err = dst->error;
        dst_release(dst);
        return err;
    }
    if (ipv6_addr_any(fl->fl6_src) && ipv6_dev_get_saddr(n, dst->dev, fl->fl6_dst, &fl->fl6_src)) {
        dst_release(dst);
        return -EADDRNOTAVAIL;
    }
    *dstp = dst;
    return 0;
}

// Puts the IPv6 header in front of skb, which on entry holds just the upper-layer data, and sends
// it. The dst reference passes to the skb, so the caller must not release it.
int ip6_xmit_k(sk_buff* skb, dst_entry* dst, const in6_addr& saddr, const in6_addr& daddr, u8 proto, int hlim) {
    skb_dst_set(skb, dst);
    // Reserves 40 + 14 = 54 bytes at once, so ip6_finish_output need not reallocate for the
    // Ethernet header.
    if (skb_headroom(skb) < IPV6_HDRLEN + ETH_HLEN && pskb_expand_head(skb, IPV6_HDRLEN + ETH_HLEN, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    // Taken before the push, because the length field leaves out the fixed header. It is 16 bits
    // wide, so the payload must fit in that.
    unsigned payload = skb->len;
    u8* h = skb_push(skb, IPV6_HDRLEN);
    skb_reset_network_header(skb);
    std::memset(h, 0, IPV6_HDRLEN);
    // Version 6 in the upper four bits; traffic class and flow label stay zero.
    h[0] = 0x60;
    be16_store(h + 4, u16(payload));
    h[6] = proto;
    h[7] = u8(hlim);
    in6_store(h + 8, saddr);
    in6_store(h + 24, daddr);
    skb->protocol = htons(ETH_P_IPV6);
    return ip6_local_out(skb);
}

// ---- Per namespace and /proc/net/snmp6 --------------------------------------------------------
namespace {
enum Group { G_IP, G_ICMP, G_ICMP_IN, G_ICMP_OUT, G_UDP, G_UDPLITE };
// For G_ICMP_IN and G_ICMP_OUT, field is the ICMPv6 type number itself, such as 135 for a
// neighbour solicitation; in the other groups it is a MIB index.
struct Snmp6Item { const char* name; Group g; int field; };
// The order here is the order of lines in snmp6, and ipv6_mib_get looks up the same names, so both
// report the same values.
const Snmp6Item snmp6_items[] = {
    {"Ip6InReceives", G_IP, IPSTATS_MIB_INRECEIVES}, {"Ip6InHdrErrors", G_IP, IPSTATS_MIB_INHDRERRORS},
    {"Ip6InTooBigErrors", G_IP, IPSTATS_MIB_INTOOBIGERRORS}, {"Ip6InNoRoutes", G_IP, IPSTATS_MIB_INNOROUTES},
    {"Ip6InAddrErrors", G_IP, IPSTATS_MIB_INADDRERRORS}, {"Ip6InUnknownProtos", G_IP, IPSTATS_MIB_INUNKNOWNPROTOS},
    {"Ip6InTruncatedPkts", G_IP, IPSTATS_MIB_INTRUNCATEDPKTS}, {"Ip6InDiscards", G_IP, IPSTATS_MIB_INDISCARDS},
    {"Ip6InDelivers", G_IP, IPSTATS_MIB_INDELIVERS}, {"Ip6OutForwDatagrams", G_IP, IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"Ip6OutRequests", G_IP, IPSTATS_MIB_OUTREQUESTS}, {"Ip6OutDiscards", G_IP, IPSTATS_MIB_OUTDISCARDS},
    {"Ip6OutNoRoutes", G_IP, IPSTATS_MIB_OUTNOROUTES}, {"Ip6ReasmTimeout", G_IP, IPSTATS_MIB_REASMTIMEOUT},
    {"Ip6ReasmReqds", G_IP, IPSTATS_MIB_REASMREQDS}, {"Ip6ReasmOKs", G_IP, IPSTATS_MIB_REASMOKS},
    {"Ip6ReasmFails", G_IP, IPSTATS_MIB_REASMFAILS}, {"Ip6FragOKs", G_IP, IPSTATS_MIB_FRAGOKS},
    {"Ip6FragFails", G_IP, IPSTATS_MIB_FRAGFAILS}, {"Ip6FragCreates", G_IP, IPSTATS_MIB_FRAGCREATES},
    {"Ip6InMcastPkts", G_IP, IPSTATS_MIB_INMCASTPKTS}, {"Ip6OutMcastPkts", G_IP, IPSTATS_MIB_OUTMCASTPKTS},
    {"Icmp6InMsgs", G_ICMP, ICMP6_MIB_INMSGS}, {"Icmp6InErrors", G_ICMP, ICMP6_MIB_INERRORS},
    {"Icmp6OutMsgs", G_ICMP, ICMP6_MIB_OUTMSGS},
    {"Icmp6InDestUnreachs", G_ICMP_IN, 1}, {"Icmp6InPktTooBigs", G_ICMP_IN, 2}, {"Icmp6InTimeExcds", G_ICMP_IN, 3},
    {"Icmp6InParmProblems", G_ICMP_IN, 4}, {"Icmp6InEchos", G_ICMP_IN, 128}, {"Icmp6InEchoReplies", G_ICMP_IN, 129},
    {"Icmp6InGroupMembQueries", G_ICMP_IN, 130}, {"Icmp6InGroupMembResponses", G_ICMP_IN, 131},
    {"Icmp6InGroupMembReductions", G_ICMP_IN, 132}, {"Icmp6InRouterSolicits", G_ICMP_IN, 133},
    {"Icmp6InRouterAdvertisements", G_ICMP_IN, 134}, {"Icmp6InNeighborSolicits", G_ICMP_IN, 135},
    {"Icmp6InNeighborAdvertisements", G_ICMP_IN, 136}, {"Icmp6InRedirects", G_ICMP_IN, 137},
    {"Icmp6InMLDv2Reports", G_ICMP_IN, 143},
    {"Icmp6OutDestUnreachs", G_ICMP_OUT, 1}, {"Icmp6OutPktTooBigs", G_ICMP_OUT, 2}, {"Icmp6OutTimeExcds", G_ICMP_OUT, 3},
    {"Icmp6OutParmProblems", G_ICMP_OUT, 4}, {"Icmp6OutEchos", G_ICMP_OUT, 128}, {"Icmp6OutEchoReplies", G_ICMP_OUT, 129},
    {"Icmp6OutGroupMembQueries", G_ICMP_OUT, 130}, {"Icmp6OutGroupMembResponses", G_ICMP_OUT, 131},
    {"Icmp6OutGroupMembReductions", G_ICMP_OUT, 132}, {"Icmp6OutRouterSolicits", G_ICMP_OUT, 133},
    {"Icmp6OutRouterAdvertisements", G_ICMP_OUT, 134}, {"Icmp6OutNeighborSolicits", G_ICMP_OUT, 135},
    {"Icmp6OutNeighborAdvertisements", G_ICMP_OUT, 136}, {"Icmp6OutRedirects", G_ICMP_OUT, 137},
    {"Icmp6OutMLDv2Reports", G_ICMP_OUT, 143},
    {"Udp6InDatagrams", G_UDP, UDP_MIB_INDATAGRAMS}, {"Udp6NoPorts", G_UDP, UDP_MIB_NOPORTS},
    {"Udp6InErrors", G_UDP, UDP_MIB_INERRORS}, {"Udp6OutDatagrams", G_UDP, UDP_MIB_OUTDATAGRAMS},
    {"UdpLite6InDatagrams", G_UDPLITE, UDP_MIB_INDATAGRAMS}, {"UdpLite6NoPorts", G_UDPLITE, UDP_MIB_NOPORTS},
    {"UdpLite6InErrors", G_UDPLITE, UDP_MIB_INERRORS}, {"UdpLite6OutDatagrams", G_UDPLITE, UDP_MIB_OUTDATAGRAMS},
};

u64 item_value(const netns_ipv6* v6, const Snmp6Item& it) {
    switch (it.g) {
    case G_IP: return v6->mib.ip.get(it.field);
    case G_ICMP: return v6->mib.icmp.get(it.field);
    case G_ICMP_IN: return v6->mib.icmp_in.get(it.field);
    case G_ICMP_OUT: return v6->mib.icmp_out.get(it.field);
    case G_UDP: return v6->udp6.get(it.field);
    case G_UDPLITE: return v6->udplite6.get(it.field);
    }
    return 0;
}

int snmp6_seq_show(seq_file* m, void*) {
    const netns_ipv6* v6 = net_ipv6(static_cast<net*>(m->private_));
    if (!v6) return 0;
    for (const Snmp6Item& it : snmp6_items) {
        seq_printf(m, "%-32s\t%llu\n", it.name, (unsigned long long)item_value(v6, it));
        // The per-type lines belong between the ICMPv6 and UDP blocks, so they are printed right
        // after the last ICMPv6 item. The string must match that table entry or they vanish.
        if (std::strcmp(it.name, "Icmp6OutMLDv2Reports") == 0) {
            // Types with a zero count are left out. The widths keep the columns level:
            // "Icmp6InType" has 11 characters plus 21, "Icmp6OutType" 12 plus 20, both 32 like the
            // names above.
            for (int t = 0; t < 256; t++)
                if (u64 v = v6->mib.icmp_in.get(t)) seq_printf(m, "Icmp6InType%-21d\t%llu\n", t, (unsigned long long)v);
            for (int t = 0; t < 256; t++)
                if (u64 v = v6->mib.icmp_out.get(t)) seq_printf(m, "Icmp6OutType%-20d\t%llu\n", t, (unsigned long long)v);
        }
    }
    return 0;
}
int snmp6_open(inode*, file* f) { return single_open(f, snmp6_seq_show, proc_net_open_net()); }
const file_operations snmp6_fops = {.llseek = seq_lseek, .read = seq_read, .open = snmp6_open, .release = single_release};


int ipv6_net_init(net* n) {
    auto* v6 = new (std::nothrow) netns_ipv6;
    if (!v6) return -ENOMEM;
    // The file exists before the state is published; a read in between finds no state and prints
    // nothing. If creation fails, v6 can be deleted at once because nobody has seen it.
    if (proc_net_create(n, "snmp6", 0444, &snmp6_fops)) {
        delete v6;
        return -ENOMEM;
    }
    rcu_assign_pointer(n->ipv6, v6);
    return 0;
}

// Removes the proc file and the fragments while the state is still in place, then unpublishes it
// and waits for readers before the delete.
void ipv6_net_exit(net* n) {
    proc_net_remove(n, "snmp6");
    ip6_frags_free(n);
    netns_ipv6* v6 = n->ipv6;
    rcu_assign_pointer(n->ipv6, nullptr);
    synchronize_net();
    delete v6;
}
pernet_operations ipv6_net_ops = {.init = ipv6_net_init, .exit = ipv6_net_exit};
}  // namespace

// Reads a namespace counter by its snmp6 name. An unknown name and a missing state both give 0,
// the same as a counter that has not moved.
u64 ipv6_mib_get(net* n, const char* name) {
    const netns_ipv6* v6 = net_ipv6(n);
    if (!v6) return 0;
    for (const Snmp6Item& it : snmp6_items)
        if (!std::strcmp(it.name, name)) return item_value(v6, it);
    return 0;
}

// ---- Bringing IPv6 up ----------------------------------------------------------------------

namespace {
packet_type ipv6_packet_type = {.type = htons(ETH_P_IPV6), .func = ipv6_rcv};

// The namespace state comes first, since ipv6_add_dev copies defaults from it and adds routes to
// it. The packet type comes last, so no packet arrives before the protocol parts are initialised.
int inet6_init() {
    if (int err = register_pernet_subsys(&ipv6_net_ops)) return err;
    // Registered before the walk below so that a device appearing in between is not missed.
    register_netdevice_notifier(&ipv6_dev_notf);
    rtnl_lock();
    for_each_net(n)
        for (net_device* dev : net_devices(n)) ipv6_add_dev(dev);
    rtnl_unlock();
    ipv6_exthdrs_init();
    icmpv6_init();
    ipv6_sock_init();
    dev_add_pack(&ipv6_packet_type);
    return 0;
}
fs_initcall(inet6_init);

// Clears the policy check and the next-header table by assigning a fresh state, then lets the
// ICMPv6 and socket parts reset theirs. Namespace and device state is not touched in this
// function.
void ipv6_reset() {
    st = {};
    icmpv6_reset();
    ipv6_sock_reset();
}
kernel_reset_hook(ipv6_reset);
}  // namespace
