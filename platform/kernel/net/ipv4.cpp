// IPv4: device configuration, the routing table, the input route lookup,
// header checks, local delivery with reassembly, forwarding, output,
// netfilter hooks and the IPsec policy check.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include "kern/errno.h"
#include "kern/printk.h"
#include "kern/route.h"
#include "kern/time.h"
#include "net/net_internal.h"

// ---- Device configuration ---------------------------------------------------------------------
in_device* inetdev_init(net_device* dev) {
    // Safe to repeat: a device that already has a configuration keeps it, settings and addresses
    // included. The notifier, inet_addr_add and inet_set_forwarding all rely on this.
    if (dev->ip_ptr) return dev->ip_ptr;
    in_device* in = new (std::nothrow) in_device;
    if (!in) return nullptr;
    in->dev = dev;
    // The new device starts from a copy of the namespace defaults; a later change to the defaults
    // does not reach it through this copy.
    in->cnf = dev_net(dev)->ipv4.devconf_dflt;
    // Published last, so an RCU reader that sees the pointer also sees the device and settings
    // filled in above.
    rcu_assign_pointer(dev->ip_ptr, in);
    return in;
}

void in_dev_destroy(net_device* dev) {
    in_device* in = dev->ip_ptr;
    if (!in) return;
    // Routes go first, so that lookups stop handing out this device before its configuration
    // disappears.
    fib_del_matching(dev_net(dev), [dev](const fib_route& r) { return r.dev == dev; });
    rcu_assign_pointer(dev->ip_ptr, nullptr);
    // Packet handlers may still hold the old pointer. Waiting for them between clearing ip_ptr and
    // the delete keeps them from reading freed memory.
    synchronize_net();
    delete in;
}

int inet_addr_add(net_device* dev, __be32 local, int prefixlen) {
    in_device* in = inetdev_init(dev);
    if (!in) return -ENOMEM;
    in_ifaddr ifa;
    ifa.ifa_local = ifa.ifa_address = local;
    ifa.ifa_prefixlen = u8(prefixlen);
    ifa.ifa_mask = inet_make_mask(prefixlen);
    // A /31 or /32 has no room for a broadcast address, so 0 is stored, and the block below then
    // adds no broadcast routes.
    ifa.ifa_broadcast = prefixlen < 31 ? (local | ~ifa.ifa_mask) : 0;
    in->ifa_list.push_back(ifa);
    net* n = dev_net(dev);
    // The local table's entries, then the connected prefix (fib_add_ifaddr).
    fib_add_route(n, {local, 32, RTN_LOCAL, dev, 0, local});
    if (ifa.ifa_broadcast) {
        fib_add_route(n, {ifa.ifa_broadcast, 32, RTN_BROADCAST, dev, 0, local});
        fib_add_route(n, {local & ifa.ifa_mask, 32, RTN_BROADCAST, dev, 0, local});
    }
    if (!(dev->flags & IFF_LOOPBACK) || prefixlen < 32)
        fib_add_route(n, {local & ifa.ifa_mask, prefixlen, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, dev, 0, local});
    // Each fib_add_route above retired one table. They are released together here, at the cost of
    // a single grace period.
    fib_release_retired(n);
    return 0;
}

// With a device, changes that device alone. With null, changes the namespace setting, the default
// that later devices copy, and each device already configured.
void inet_set_forwarding(net* n, net_device* dev, int on) {
    if (dev) {
        if (in_device* in = inetdev_init(dev)) in->cnf.forwarding = on;
        return;
    }
    n->ipv4.devconf_all.forwarding = on;
    n->ipv4.devconf_dflt.forwarding = on;
    for (net_device* d : net_devices(n))
        if (d->ip_ptr) d->ip_ptr->cnf.forwarding = on;
}

__be32 inet_select_addr(const net_device* dev, __be32 dst) {
    in_device* in = dev->ip_ptr;
    if (!in || in->ifa_list.empty()) return 0;
    // Prefers an address whose subnet holds dst, so the peer sees a source it can reach directly.
    // A dst of 0 matches at once and yields the first address.
    for (const in_ifaddr& a : in->ifa_list)
        if (!dst || (dst & a.ifa_mask) == (a.ifa_address & a.ifa_mask)) return a.ifa_local;
    // No subnet matched: the first address is used rather than none. A return of 0 means the
    // device has no address at all.
    return in->ifa_list.front().ifa_local;
}

bool inet_addr_is_local(net* n, __be32 a) {
    fib_route r;
    return fib_lookup(n, a, &r) == 0 && r.type == RTN_LOCAL;
}

rtn_type inet_addr_type(net* n, __be32 a) {
    // These ranges are classified by the address alone, before the table is asked, so no route can
    // change their type.
    if (ipv4_is_zeronet(a) || ipv4_is_lbcast(a)) return RTN_BROADCAST;
    if (ipv4_is_multicast(a)) return RTN_MULTICAST;
    fib_route r;
    if (fib_lookup(n, a, &r) == 0 && (r.type == RTN_LOCAL || r.type == RTN_BROADCAST)) return r.type;
    // Anything else, including an address with no route, counts as unicast; callers cannot tell an
    // unroutable address from this result.
    return RTN_UNICAST;
}

// ---- The routing table -------------------------------------------------------------------
// Readers walk the namespace's table under RCU without a lock; a writer
// (process context, fib_lock held) publishes a changed copy and frees the
// old one after a grace period.
namespace {
using fib_table = std::vector<fib_route>;
}  // namespace

int fib_add_route(net* n, const fib_route& r) {
    fib_route e = r;
    // The destination is stored with its host bits cleared. fib_lookup compares masked addresses
    // with it directly, so an entry with host bits left in would never match.
    e.dst &= inet_make_mask(r.prefixlen);
    SpinLockIrqSave hold(n->ipv4.fib_lock);
    auto* old = static_cast<fib_table*>(n->ipv4.fib_rcu);
    // The copy is made and extended before it is published, so a reader walks either the old table
    // or the complete new one.
    auto* next = new (std::nothrow) fib_table(old ? *old : fib_table{});
    if (!next) return -ENOMEM;
    next->push_back(e);
    rcu_assign_pointer(n->ipv4.fib_rcu, static_cast<void*>(next));
    // The old table cannot be freed here, since readers may be walking it and waiting is not
    // possible under a spinlock. It stays on the retired list until fib_release_retired runs. For
    // the first route old is null, which the later delete accepts.
    n->ipv4.fib_retired.push_back(old);
    // Cached routes may no longer be what the tables say: expired now,
    // released as the cache comes across them.
    rt_cache_invalidate(n);
    return 0;
}

int fib_del_route(net* n, __be32 dst, int prefixlen, rtn_type type) {
    // Entries are stored masked, so dst must be passed masked as well to be found.
    return fib_del_matching(n, [&](const fib_route& r) { return r.dst == dst && r.prefixlen == prefixlen && r.type == type; })
               ? 0 : -ESRCH;
}

// Returns true if at least one route was removed. False also covers a missing table and a failed
// allocation, and in both cases the published table is unchanged.
bool fib_del_matching(net* n, const std::function<bool(const fib_route&)>& match) {
    bool found = false;
    {
        SpinLockIrqSave hold(n->ipv4.fib_lock);
        auto* old = static_cast<fib_table*>(n->ipv4.fib_rcu);
        if (!old) return false;
        auto* next = new (std::nothrow) fib_table;
        if (!next) return false;
        for (const fib_route& r : *old) {
            if (match(r)) found = true;
            else next->push_back(r);
        }
        rcu_assign_pointer(n->ipv4.fib_rcu, static_cast<void*>(next));
        n->ipv4.fib_retired.push_back(old);
    }
    // Called after the lock is dropped, because it takes fib_lock itself and then waits for a
    // grace period.
    fib_release_retired(n);
    rt_cache_flush(n);
    return found;
}

// Frees replaced tables once no reader can hold them (process context).
void fib_release_retired(net* n) {
    std::vector<void*> retired;
    {
        SpinLockIrqSave hold(n->ipv4.fib_lock);
        // Swapping under the lock gives this call sole ownership of the batch. Tables retired
        // after the swap are left for the next call, as the grace period below would not cover
        // them.
        retired.swap(n->ipv4.fib_retired);
    }
    if (retired.empty()) return;
    synchronize_rcu();
    // The list holds void pointers; the cast back is needed for the vector's destructor to run.
    for (void* t : retired) delete static_cast<fib_table*>(t);
}

void fib_free_all(net* n) {
    rt_cache_flush(n);
    fib_release_retired(n);
    // Frees the live table without a grace period, so no reader may remain in this namespace when
    // this is called.
    delete static_cast<fib_table*>(n->ipv4.fib_rcu);
    n->ipv4.fib_rcu = nullptr;
}

// The local table first (local and broadcast host entries), then the main
// table by longest prefix.
int fib_lookup(net* n, __be32 daddr, fib_route* res) {
    rcu_read_lock();
    const auto* t = static_cast<const fib_table*>(rcu_dereference(n->ipv4.fib_rcu));
    const fib_route* best = nullptr;
    int rc = -ESRCH;
    if (t) {
        // Local and broadcast host entries win whatever else is in the table, so a packet for one
        // of our own addresses is not sent out through a unicast /32 for the same address.
        for (const fib_route& r : *t) {
            if ((r.type == RTN_LOCAL || r.type == RTN_BROADCAST) && r.prefixlen == 32 && r.dst == daddr) {
                best = &r;
                break;
            }
        }
        if (!best)
            for (const fib_route& r : *t) {
                // With prefixes /0, /16 and /24 that all contain daddr, best moves up to the /24.
                // The comparison is strict, so among equal lengths the route added first is kept.
                // A /0 has mask 0 and matches everything.
                if ((daddr & inet_make_mask(r.prefixlen)) != r.dst) continue;
                if (!best || r.prefixlen > best->prefixlen) best = &r;
            }
        if (best) {
            *res = *best;
            // The route is copied to the caller before the read section ends, because best points
            // into a table that may be freed afterwards.
            rc = 0;
        }
    }
    rcu_read_unlock();
    return rc;
}

// ---- Routes on packets ---------------------------------------------------------------------
namespace {
std::atomic<long> dst_live{0};
}

// Takes the result of an allocation as it is, null included, so callers test once. The new entry
// starts with one reference, owned by the caller.
dst_entry* dst_init(dst_entry* d) {
    if (!d) return nullptr;
    atomic_set(&d->refcnt, 1);
    dst_live.fetch_add(1);
    return d;
}

dst_entry* dst_alloc() { return dst_init(new (std::nothrow) dst_entry); }

void dst_release(dst_entry* d) {
    if (!d) return;
    // The last reference frees the entry, through its destroy hook if it has one. The live count
    // drops first, while the entry still exists.
    if (atomic_dec_and_test(&d->refcnt)) {
        dst_live.fetch_sub(1);
        if (d->destroy) d->destroy(d);
        else delete d;
    }
}

long dst_live_count() { return dst_live.load(); }

namespace {
// One token bucket: last is the jiffies value of its latest refill, and tokens are counted in
// jiffies.
struct RateState { unsigned long last = 0, tokens = 0; };

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct ipv4_state {
    // The kernel's message rate limit: a burst of 10 per 5 seconds; the
    // first call after a window that refused some reports how many.
    struct {
        unsigned long begin = 0;
        // Makes the first window start at the first call instead of at jiffies 0.
        bool started = false;
        int printed = 0, missed = 0;
    } net_rl;
    // One list per protocol family and hook point, kept in ascending priority by nf_register_hook.
    std::vector<nf_hook_ops*> nf_hooks[NFPROTO_NUMPROTO][8];
    int (*xfrm_check)(int, sk_buff*) = nullptr;
    const net_protocol* inet_protos[256] = {};
    // The unreachable routes' ICMP errors: the tokens of each route.
    std::map<std::pair<net*, u64>, RateState> error_rates;
};
ipv4_state st;
// Atomics, so beside the state; the reset puts them back too.
// How many hooks each list holds: a list with none is passed without its lock.
std::atomic<int> nf_hook_count[NFPROTO_NUMPROTO][8];
std::atomic<u16> ip_ident{1};   // the next packet's identification

std::mutex net_ratelimit_lock;
}  // namespace

bool net_ratelimit() {
    constexpr unsigned long interval = 5 * HZ;
    constexpr int burst = 10;
    int missed = 0;
    bool ok;
    {
        std::lock_guard<std::mutex> g(net_ratelimit_lock);
        if (!st.net_rl.started) {
            st.net_rl.begin = jiffies;
            st.net_rl.started = true;
        }
        // With 25 calls in one window, 10 return true and 15 are counted as missed. The first call
        // after the window resets the counts, reports the 15 and is itself allowed. time_after
        // keeps the comparison right when jiffies wraps.
        if (time_after(jiffies, st.net_rl.begin + interval)) {
            missed = st.net_rl.missed;
            st.net_rl.begin = jiffies;
            st.net_rl.printed = 0;
            st.net_rl.missed = 0;
        }
        ok = st.net_rl.printed < burst;
        if (ok) st.net_rl.printed++;
        else st.net_rl.missed++;
    }
    // Printed after the lock is released, so the mutex is not held during console output.
    if (missed) printk(KERN_WARNING "%s: %d callbacks suppressed\n", "net_ratelimit", missed);
    return ok;
}

namespace {
int ip_output(sk_buff* skb);

// The key of an input route, its namespace and generation.
void rt_set_input_key(dst_entry* rt, net* n, sk_buff* skb, __be32 daddr, __be32 saddr, u8 tos, net_device* dev) {
    // An input key carries the arriving device in iif. ip_route_output_key accepts only entries
    // with iif 0, and the input lookup only those with oif 0, so both kinds can share the cache's
    // chains.
    rt->fl.iif = dev->ifindex;
    rt->fl.fl4_dst = daddr;
    rt->fl.fl4_src = saddr;
    rt->fl.fl4_tos = tos;
    rt->fl.mark = skb->mark;
    rt->rt_net = n;
    // A lookup compares this with the namespace's current generation, so moving the generation on
    // makes older entries unmatched without touching them.
    rt->rt_genid = rt_genid(n);
    atomic_set(&rt->__use, 1);
    rt->lastuse = jiffies;
}

int rt_intern_input(dst_entry* rt, net* n, sk_buff* skb, __be32 daddr, __be32 saddr, u8 tos, net_device* dev) {
    rt_set_input_key(rt, n, skb, daddr, saddr, tos, dev);
    // The hash must be built from the same four values as in ip_route_input, or the entry would
    // land in a chain that lookup does not search. The route goes to the packet here, so skb is
    // passed and the result pointer is null.
    return rt_intern_hash(rt_hash(daddr, saddr, dev->ifindex, rt_genid(n)), rt, nullptr, skb);
}

// The input lookup of the kernel's slow path: what it builds joins the
// route cache.
int route_input_slow(sk_buff* skb, __be32 daddr, __be32 saddr, u8 tos, net_device* dev) {
    in_device* in_dev = __in_dev_get_rcu(dev);
    net* n = dev_net(dev);
    if (!in_dev) return -EINVAL;
    // The variables the labels share are declared up here because C++ does not let a goto jump
    // over an initialised variable in the same scope.
    fib_route res;
    int err = 0;
    unsigned flags = 0;
    rtn_type type;
    __be32 spec_dst = 0;
    net_device* out_dev = nullptr;
    __be32 gateway = 0;

    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) goto martian_source;
    // Tested before the zero-source check below, because a host without an address yet sends from
    // 0 to the broadcast address.
    if (daddr == 0xFFFFFFFFu || (saddr == 0 && daddr == 0)) goto brd_input;
    if (ipv4_is_zeronet(saddr)) goto martian_source;
    if (ipv4_is_lbcast(daddr) || ipv4_is_zeronet(daddr) || ipv4_is_loopback(daddr)) goto martian_destination;
    if ((err = fib_lookup(n, daddr, &res)) != 0) {
        // A host that does not forward returns an error and caches nothing. A router builds an
        // unreachable route instead, whose input, ip_error, tells the sender.
        if (!IN_DEV_FORWARD(in_dev)) goto e_hostunreach;
        goto no_route;
    }
    if (res.type == RTN_BROADCAST) goto brd_input;
    if (res.type == RTN_LOCAL) {
        // A packet from outside that claims one of our own addresses as its source is refused,
        // unless the device accepts local sources or is the loopback.
        if (inet_addr_is_local(n, saddr) && !in_dev->cnf.accept_local && !(dev->flags & IFF_LOOPBACK))
            goto martian_source;
        spec_dst = daddr;
        type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        goto local_input;
    }
    if (!IN_DEV_FORWARD(in_dev)) goto e_hostunreach;
    // Jumps past no_route, which would set err itself; the error is already chosen here.
    if (res.type == RTN_UNREACHABLE) { err = -ENETUNREACH; goto no_route_type; }
    if (res.type != RTN_UNICAST) goto martian_destination;
    out_dev = res.dev;
    gateway = res.gateway;
    {
        rt_cache_stat_inc(RT_STAT_IN_SLOW_TOT);
        dst_entry* rt = rt_dst_alloc();
        if (!rt) return -ENOBUFS;
        rt->dev = out_dev;
        rt->type = RTN_UNICAST;
        rt->input = ip_forward;
        rt->output = ip_output;
        rt->rt_dst = daddr;
        rt->rt_src = saddr;
        // A route without a gateway is directly connected, so the next hop to resolve is the
        // destination itself.
        rt->rt_gateway = gateway ? gateway : daddr;
        // The address of the receiving device that best suits the sender, not one of the outgoing
        // device.
        rt->rt_spec_dst = inet_select_addr(dev, saddr);
        rt->rt_iif = dev->ifindex;
        return rt_intern_input(rt, n, skb, daddr, saddr, tos, dev);
    }

brd_input:
    if (skb->protocol != htons(ETH_P_IP)) return -EINVAL;
    spec_dst = inet_select_addr(dev, 0);
    flags |= RTCF_BROADCAST | RTCF_LOCAL;
    type = RTN_BROADCAST;
    goto local_input;

no_route:
    err = -ENETUNREACH;
no_route_type:
    spec_dst = inet_select_addr(dev, 0);
    type = RTN_UNREACHABLE;
    flags |= RTCF_LOCAL;
local_input : {
    rt_cache_stat_inc(RT_STAT_IN_SLOW_TOT);
    dst_entry* rt = rt_dst_alloc();
    if (!rt) return -ENOBUFS;
    // Locally delivered routes name the loopback as their device; the real arrival device is kept
    // in rt_iif.
    rt->dev = n->loopback_dev ? n->loopback_dev : dev;
    rt->type = type;
    rt->flags = flags;
    rt->input = ip_local_deliver;
    rt->output = ip_output;
    rt->rt_dst = daddr;
    rt->rt_src = saddr;
    rt->rt_gateway = daddr;
    rt->rt_spec_dst = spec_dst;
    rt->rt_iif = dev->ifindex;
    // The unreachable case reuses the local setup and then overrides it. The error is stored
    // positive, since ip_error switches on positive codes: -ENETUNREACH becomes ENETUNREACH, which
    // is sent as ICMP_NET_UNREACH.
    if (type == RTN_UNREACHABLE) {
        rt->input = ip_error;
        rt->error = -err;
        rt->flags &= ~RTCF_LOCAL;
    }
    return rt_intern_input(rt, n, skb, daddr, saddr, tos, dev);
}

martian_destination:
    if (in_dev->cnf.log_martians && net_ratelimit())
        printk(KERN_WARNING "martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
// A martian destination falls through to here after its message, so it returns -EHOSTUNREACH,
// while a martian source returns -EINVAL.
e_hostunreach:
    return -EHOSTUNREACH;

martian_source:
    if (in_dev->cnf.log_martians && net_ratelimit())
        printk(KERN_WARNING "martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
    return -EINVAL;
}
}  // namespace

// The lookup hook first, then the cache's chain for the key (each entry
// walked past is offered to the add hook), then the slow path.  The hook
// and the cache are asked only while the namespace caches routes.
int ip_route_input(sk_buff* skb, __be32 daddr, __be32 saddr, u8 tos, net_device* dev) {
    net* n = dev_net(dev);
    int iif = dev->ifindex;
    // Reduced to the routing bits first, so packets that differ only in the other TOS bits share
    // one cached route.
    tos &= IPTOS_RT_MASK;
    if (rt_caching(n)) {
        if (rtable* rt = _route_hook_lookup(iif, 0, daddr, saddr, tos)) {
            dst_use(rt, jiffies);
            rt_cache_stat_inc(RT_STAT_IN_HIT);
            skb_dst_set(skb, rt);
            return 0;
        }
        unsigned hash = rt_hash(daddr, saddr, iif, rt_genid(n));
        rcu_read_lock();
        for (dst_entry* rth : rt_cache_chain(hash)) {
            // Each XOR is 0 only when the two fields are equal, and ORing them allows a single
            // test for all. oif goes in as it is, so it must be 0, which keeps output routes out.
            if (((rth->fl.fl4_dst ^ daddr) | (rth->fl.fl4_src ^ saddr) | u32(rth->fl.iif ^ iif) | u32(rth->fl.oif) |
                 u32(rth->fl.fl4_tos ^ tos)) == 0 &&
                rth->fl.mark == skb->mark && rth->rt_net == n && rth->rt_genid == rt_genid(n)) {
                // Marked as used inside the read section, since the entry may be released once
                // that section ends.
                dst_use(rth, jiffies);
                rt_cache_stat_inc(RT_STAT_IN_HIT);
                rcu_read_unlock();
                skb_dst_set(skb, rth);
                _route_hook_add(rth);
                return 0;
            }
            rt_cache_stat_inc(RT_STAT_IN_HLIST_SEARCH);
            _route_hook_add(rth);
        }
        rcu_read_unlock();
    }
    if (ipv4_is_multicast(daddr)) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        // Every device that is up has joined all-hosts.
        if (!in_dev || daddr != inet_addr(224, 0, 0, 1)) return -EINVAL;
        if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr) ||
            skb->protocol != htons(ETH_P_IP))
            return -EINVAL;
        dst_entry* rt = rt_dst_alloc();
        if (!rt) return -ENOBUFS;
        rt->dev = dev;
        rt->type = RTN_MULTICAST;
        rt->flags = RTCF_MULTICAST | RTCF_LOCAL;
        rt->input = ip_local_deliver;
        rt->rt_dst = daddr;
        rt->rt_src = saddr;
        rt->rt_spec_dst = inet_select_addr(dev, 0);
        rt->rt_iif = dev->ifindex;
        return rt_intern_input(rt, n, skb, daddr, saddr, tos, dev);
    }
    return route_input_slow(skb, daddr, saddr, tos, dev);
}

namespace {
int ip_output(sk_buff* skb);
}

int ip_route_output(net* n, __be32 daddr, __be32 saddr, rtable** rp) {
    // Only the addresses are set; device, mark and TOS keep the defaults of flowi.
    flowi fl;
    fl.fl4_dst = daddr;
    fl.fl4_src = saddr;
    return ip_route_output_key(n, rp, &fl);
}

int ip_route_output_key(net* n, rtable** rp, flowi* flp) {
    // The output interface takes the place that the input side gives to the arriving device. The
    // same hash value is used again when the new route is interned at the end.
    unsigned hash = rt_hash(flp->fl4_dst, flp->fl4_src, flp->oif, rt_genid(n));
    if (rt_caching(n)) {
        rcu_read_lock();
        for (dst_entry* rth : rt_cache_chain(hash)) {
            if (rth->fl.fl4_dst == flp->fl4_dst && rth->fl.fl4_src == flp->fl4_src && rth->fl.iif == 0 &&
                rth->fl.oif == flp->oif && rth->fl.mark == flp->mark &&
                !((rth->fl.fl4_tos ^ flp->fl4_tos) & IPTOS_RT_MASK) && rth->rt_net == n &&
                rth->rt_genid == rt_genid(n)) {
                dst_use(rth, jiffies);
                rt_cache_stat_inc(RT_STAT_OUT_HIT);
                rcu_read_unlock();
                *rp = rth;
                return 0;
            }
            rt_cache_stat_inc(RT_STAT_OUT_HLIST_SEARCH);
        }
        rcu_read_unlock();
    }
    rt_cache_stat_inc(RT_STAT_OUT_SLOW_TOT);
    fib_route res;
    __be32 daddr = flp->fl4_dst, saddr = flp->fl4_src;
    if (fib_lookup(n, daddr, &res) || res.type == RTN_UNREACHABLE) return -ENETUNREACH;
    dst_entry* rt = rt_dst_alloc();
    if (!rt) return -ENOBUFS;
    rt->type = res.type;
    rt->dev = res.dev;
    rt->output = ip_output;
    rt->rt_dst = daddr;
    // A source given by the caller wins, then the route's preferred source, then an address of the
    // outgoing device that suits the destination.
    rt->rt_src = saddr ? saddr : (res.prefsrc ? res.prefsrc : inet_select_addr(res.dev, daddr));
    rt->rt_gateway = res.gateway ? res.gateway : daddr;
    if (res.type == RTN_LOCAL) {
        rt->flags |= RTCF_LOCAL;
        // Traffic to our own addresses goes out through the loopback and so comes back in as
        // received packets, whichever device holds the address.
        if (n->loopback_dev) rt->dev = n->loopback_dev;
    }
    if (res.type == RTN_BROADCAST) rt->flags |= RTCF_BROADCAST;
    // The key is the caller's flow and not the source chosen above, so the next lookup with an
    // unset source finds this entry.
    rt->fl = *flp;
    rt->fl.iif = 0;
    rt->fl.fl4_tos &= IPTOS_RT_MASK;
    rt->rt_net = n;
    rt->rt_genid = rt_genid(n);
    atomic_set(&rt->__use, 1);
    rt->lastuse = jiffies;
    return rt_intern_hash(hash, rt, rp, nullptr);
}

// ---- Netfilter -------------------------------------------------------------------------------
namespace {
spinlock_t nf_hook_lock{"nf_hook_lock"};
}  // namespace

int nf_register_hook(nf_hook_ops* reg) {
    SpinLockIrqSave hold(nf_hook_lock);
    auto& v = st.nf_hooks[reg->pf][reg->hooknum];
    // Finds the first hook with a larger priority and inserts before it. Adding priority 0 to a
    // list of -100, 0, 50 puts it after the existing 0, so equal priorities run in order of
    // registration.
    auto it = std::find_if(v.begin(), v.end(), [&](nf_hook_ops* o) { return o->priority > reg->priority; });
    v.insert(it, reg);
    // Updated after the list, under the same lock. NF_HOOK reads this count without the lock and
    // passes the packet straight on while it is 0.
    nf_hook_count[reg->pf][reg->hooknum].store(int(v.size()), std::memory_order_release);
    return 0;
}

void nf_unregister_hook(nf_hook_ops* reg) {
    {
        SpinLockIrqSave hold(nf_hook_lock);
        auto& v = st.nf_hooks[reg->pf][reg->hooknum];
        v.erase(std::remove(v.begin(), v.end(), reg), v.end());
        nf_hook_count[reg->pf][reg->hooknum].store(int(v.size()), std::memory_order_release);
    }
    // Waits outside the lock for packets still being processed. The caller can release the hook
    // only after this returns.
    synchronize_net();
}

int NF_HOOK(int pf, unsigned hook, sk_buff* skb, net_device* in, net_device* out, int (*okfn)(sk_buff*)) {
    if (nf_hook_count[pf][hook].load(std::memory_order_acquire) == 0) return okfn(skb);
    std::vector<nf_hook_ops*> ops;
    {
        SpinLockIrqSave hold(nf_hook_lock);
        // The list is copied so that the hooks run with no lock held and interrupts as they were.
        if (!st.nf_hooks[pf][hook].empty()) ops = st.nf_hooks[pf][hook];
    }
    for (nf_hook_ops* o : ops) {
        unsigned verdict = o->hook(hook, skb, in, out, okfn);
        // Only the low 16 bits are the verdict; the rest may carry extra data. The continue in the
        // accept case goes on with the next hook of the loop.
        switch (verdict & 0xFFFF) {
        case NF_ACCEPT: continue;
        case NF_STOP: return okfn(skb);
        // The hook has taken over the packet, so it is neither freed nor passed on here.
        case NF_STOLEN: return 0;
        // Drop and any verdict not named above end here, so an unknown value cannot let a packet
        // through.
        default:
            kfree_skb(skb);
            return -EPERM;
        }
    }
    return okfn(skb);
}

int xfrm4_policy_check(void* sk, int dir, sk_buff* skb) {
    // Read once, so the pointer tested is the one called. With no check installed the answer is 1,
    // and callers treat 0 as refusal.
    auto fn = st.xfrm_check;
    return fn ? fn(dir, skb) : 1;
}

void xfrm4_set_policy_check(int (*fn)(int dir, sk_buff* skb)) { st.xfrm_check = fn; }

// ---- Protocols -------------------------------------------------------------------------------

int inet_add_protocol(const net_protocol* prot, u8 protocol) {
    // The first handler keeps the slot; a second registration fails and changes nothing.
    if (st.inet_protos[protocol]) return -1;
    rcu_assign_pointer(st.inet_protos[protocol], prot);
    return 0;
}

int inet_del_protocol(const net_protocol* prot, u8 protocol) {
    // Only the handler that is installed can be removed, so a failed registration cannot be undone
    // into removing someone else's. The wait below lets running receivers finish before the caller
    // reuses prot.
    if (st.inet_protos[protocol] != prot) return -1;
    rcu_assign_pointer(st.inet_protos[protocol], nullptr);
    synchronize_net();
    return 0;
}

const net_protocol* inet_protocol(u8 protocol) { return rcu_dereference(st.inet_protos[protocol]); }

int raw_local_deliver(sk_buff*, int) { return 0; }

// ---- Input ---------------------------------------------------------------------------------
int ip_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev) {
    net* n = dev_net(dev);
    auto& mib = n->mib.ip;
    unsigned len;
    // Frames meant for another station are dropped before the receive counter, so a promiscuous
    // device does not inflate InReceives.
    if (skb->pkt_type == PACKET_OTHERHOST) goto drop;
    mib.inc(IPSTATS_MIB_INRECEIVES);
    // The packet is trimmed and its control block cleared below, which must not be visible to
    // other holders, so a shared buffer is replaced by a clone.
    if (skb_shared(skb)) {
        sk_buff* c = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        skb = c;
        if (!skb) {
            mib.inc(IPSTATS_MIB_INDISCARDS);
            return NET_RX_DROP;
        }
    }
    // Twenty bytes must be readable before the header length can be trusted; a second pull then
    // brings in the options that length announces.
    if (!pskb_may_pull(skb, 20)) goto inhdr_error;
    {
        iphdr_v iph = ip_hdr(skb);
        if (iph.ihl() < 5 || iph.version() != 4) goto inhdr_error;
        if (!pskb_may_pull(skb, iph.ihl() * 4u)) goto inhdr_error;
    }
    {
        // The header view is taken again because the pull may have moved the data.
        iphdr_v iph = ip_hdr(skb);
        // Summing a header together with its own checksum gives 0 when it is intact.
        if (ip_fast_csum(iph.p, iph.ihl())) goto inhdr_error;
        len = iph.tot_len();
        if (skb->len < len) {
            mib.inc(IPSTATS_MIB_INTRUNCATEDPKTS);
            goto drop;
        } else if (len < iph.ihl() * 4u) {
            goto inhdr_error;
        }
    }
    // Cuts off link-layer padding. A 28-byte datagram in a minimum Ethernet frame arrives with 46
    // bytes of payload, and the last 18 are removed here.
    if (pskb_trim(skb, len)) {
        mib.inc(IPSTATS_MIB_INDISCARDS);
        goto drop;
    }
    // Lower layers may have left their own data in the control block, which IP code would
    // otherwise read as its own.
    std::memset(skb->cb, 0, sizeof skb->cb);
    return NF_HOOK(PF_INET, NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);
inhdr_error:
    mib.inc(IPSTATS_MIB_INHDRERRORS);
drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}

// Options are accepted as they are (no source routing here); an option
// field that runs past the header is a header error, and the sender is
// told with a parameter problem pointing at that option.
int ip_rcv_options(sk_buff* skb) {
    iphdr_v iph = ip_hdr(skb);
    unsigned optlen = iph.ihl() * 4u - 20;
    const u8* opt = iph.p + 20;
    for (unsigned i = 0; i < optlen;) {
        u8 t = opt[i];
        if (t == 0) break;
        if (t == 1) { i++; continue; }
        // An option needs a length byte inside the field, a length of at least 2 for its type and
        // length bytes, and an end within the field. The minimum also guarantees progress, as a
        // length of 0 would keep i in place. With optlen 4, an option at i = 1 with length 4 would
        // end at 5 and is refused.
        if (i + 1 >= optlen || opt[i + 1] < 2 || i + opt[i + 1] > optlen) {
            // The pointer sits in the top byte of the ICMP word and counts from the start of the
            // IP header, so an option at i = 1 is reported as 21.
            icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((20 + i) << 24));
            dev_net(skb->dev)->mib.ip.inc(IPSTATS_MIB_INHDRERRORS);
            return -EINVAL;
        }
        i += opt[i + 1];
    }
    return 0;
}

int ip_local_deliver(sk_buff* skb) {
    // Reassembly comes before the LOCAL_IN hook, so the hooks there see whole datagrams. A null
    // result means the fragment was queued or freed, and the packet is no longer ours.
    if (ip_is_fragment(ip_hdr(skb).p)) {
        skb = ip_defrag(skb, 0);
        if (!skb) return 0;
    }
    return NF_HOOK(PF_INET, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

// A first fragment has the more-fragments bit with offset 0, and the last one has an offset
// without the bit, so either part being set is enough. The don't-fragment bit is not tested.
bool ip_is_fragment(const u8* iph) { return be16_load(iph + 6) & (IP_MF | IP_OFFSET); }

// ---- Unreachable routes ---------------------------------------------------------------------
namespace {
// Tokens accrue one per jiffy and a message costs HZ of them, which allows one message a second
// after a burst of up to five.
constexpr unsigned long ip_rt_error_cost = HZ;
constexpr unsigned long ip_rt_error_burst = 5 * HZ;
std::mutex rate_lock;
}  // namespace

// The unreachable route's input: the ICMP error its code names, as often
// as the route's token bucket allows.
int ip_error(sk_buff* skb) {
    dst_entry* rt = skb_rtable(skb);
    net* n = dev_net(skb->dev);
    int code;
    switch (rt->error) {
    case EHOSTUNREACH: code = ICMP_HOST_UNREACH; break;
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        n->mib.ip.inc(IPSTATS_MIB_INNOROUTES);
        break;
    case EACCES: code = ICMP_PKT_FILTERED; break;
    // Other errors have no ICMP code here, so the packet is dropped without an answer.
    default: kfree_skb(skb); return 0;
    }
    bool send;
    {
        std::lock_guard<std::mutex> g(rate_lock);
        // The bucket is found by namespace, source and destination, with the source in the upper
        // 32 bits of the key. It therefore outlives the cached route. A missing entry is created
        // with both fields 0.
        RateState& r = st.error_rates[{n, u64(rt->rt_src) << 32 | rt->rt_dst}];
        unsigned long now = jiffies;
        // A full bucket of 5 * HZ pays for five messages at once and is then empty. Half a second
        // later it holds HZ / 2 and refuses; after a whole second it allows one more.
        r.tokens += now - r.last;
        if (r.tokens > ip_rt_error_burst) r.tokens = ip_rt_error_burst;
        r.last = now;
        send = r.tokens >= ip_rt_error_cost;
        if (send) r.tokens -= ip_rt_error_cost;
    }
    // Sent after the lock is released. icmp_send leaves the packet with the caller, so it is freed
    // below in either case.
    if (send) icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    kfree_skb(skb);
    return 0;
}

// ---- Forwarding and output -----------------------------------------------------------------
namespace {

int ip_finish_output(sk_buff* skb) {
    dst_entry* rt = skb_dst(skb);
    net_device* dev = rt->dev;
    // A forwarded packet still names the device it came in on; from here it belongs to the
    // outgoing one.
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    if (dev->flags & IFF_LOOPBACK) {
        // The loopback takes the datagram without a link-layer address.
        if (skb_headroom(skb) < ETH_HLEN && pskb_expand_head(skb, ETH_HLEN, 0, GFP_ATOMIC)) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        u8* eth = skb_push(skb, ETH_HLEN);
        // Clears both 6-byte addresses; the type follows in bytes 12 and 13.
        std::memset(eth, 0, 12);
        be16_store(eth + 12, ETH_P_IP);
        return dev_queue_xmit(skb);
    }
    u8 lladdr[ETH_ALEN];
    __be32 nexthop = rt->rt_gateway;
    if (rt->flags & RTCF_BROADCAST) {
        std::memset(lladdr, 0xFF, ETH_ALEN);
    } else if (dev->flags & IFF_NOARP) {
        // No resolution: the neighbour takes the device's own address.
        std::memcpy(lladdr, dev->dev_addr, ETH_ALEN);
    } else if (!neigh_lookup_k(dev, nexthop, lladdr)) {
        // Unresolved: ask, and drop the datagram (no queue of our own).
        arp_send(ARPOP_REQUEST, ETH_P_ARP, nexthop, dev, inet_select_addr(dev, nexthop), nullptr,
                 dev->dev_addr, nullptr);
        kfree_skb(skb);
        return -EHOSTUNREACH;
    }
    // skb_push needs 14 free bytes in front of the data, so the buffer is enlarged first when they
    // are missing.
    if (skb_headroom(skb) < ETH_HLEN && pskb_expand_head(skb, ETH_HLEN, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    u8* eth = skb_push(skb, ETH_HLEN);
    // The Ethernet header is laid out as destination in bytes 0 to 5, source in 6 to 11 and type
    // in 12 to 13.
    std::memcpy(eth, lladdr, ETH_ALEN);
    std::memcpy(eth + 6, dev->dev_addr, ETH_ALEN);
    be16_store(eth + 12, ETH_P_IP);
    skb_reset_mac_header(skb);
    return dev_queue_xmit(skb);
}

int ip_output(sk_buff* skb) {
    // The route must already be attached, as both the hook's outgoing device and the later
    // link-layer step are taken from it.
    return NF_HOOK(PF_INET, NF_INET_POST_ROUTING, skb, nullptr, skb_dst(skb)->dev, ip_finish_output);
}

int ip_forward_finish(sk_buff* skb) {
    dev_net(skb_dst(skb)->dev)->mib.ip.inc(IPSTATS_MIB_OUTFORWDATAGRAMS);
    return dst_output(skb);
}

}  // namespace

int ip_forward(sk_buff* skb) {
    net* n = dev_net(skb->dev);
    if (!xfrm4_policy_check(nullptr, 2, skb)) goto drop;
    // Only frames addressed to this host at link level are forwarded; forwarding a link broadcast
    // could multiply it.
    if (skb->pkt_type != PACKET_HOST) goto drop;
    // A TTL of 1 would become 0 on the way out, so the packet ends here and its sender is told.
    if (ip_hdr(skb).ttl() <= 1) {
        icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
        goto drop;
    }
    // The header is about to be changed, and a clone shares its data with others, so a private
    // copy is made first. The header view is taken after this because the data may have moved.
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) goto drop;
    {
        iphdr_v iph = ip_hdr(skb);
        iph.set_ttl(u8(iph.ttl() - 1));
        // The TTL is covered by the header checksum, which has to be computed again after the
        // change.
        ip_send_check(iph.p);
    }
    return NF_HOOK(PF_INET, NF_INET_FORWARD, skb, skb->dev, skb_dst(skb)->dev, ip_forward_finish);
drop:
    n->mib.ip.inc(IPSTATS_MIB_INDISCARDS);
    kfree_skb(skb);
    return NET_RX_DROP;
}

int ip_local_out(sk_buff* skb) {
    net* n = dev_net(skb_dst(skb)->dev);
    n->mib.ip.inc(IPSTATS_MIB_OUTREQUESTS);
    return NF_HOOK(PF_INET, NF_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip_build_and_send(net* n, sk_buff* skb, __be32 saddr, __be32 daddr, u8 proto, u8 tos, u8 ttl) {
    rtable* rt;
    // The route is looked up before the header is written because it supplies the source address
    // when the caller gives none. The buffer is consumed on failure too.
    if (int err = ip_route_output(n, daddr, saddr, &rt)) {
        n->mib.ip.inc(IPSTATS_MIB_OUTNOROUTES);
        kfree_skb(skb);
        return err;
    }
    skb_dst_set(skb, rt);
    u8* iph = skb_push(skb, 20);
    skb_reset_network_header(skb);
    // Version 4 with a header of 5 words, which are the 20 bytes pushed above.
    iph[0] = 0x45;
    iph[1] = tos;
    // The push has already added the header to skb->len, so this is the total length the field
    // calls for.
    be16_store(iph + 2, u16(skb->len));
    // The 16-bit counter wraps to 0 after 65535, and the atomic add gives concurrent senders
    // different values.
    be16_store(iph + 4, ip_ident.fetch_add(1));
    be16_store(iph + 6, IP_DF);
    iph[8] = ttl;
    iph[9] = proto;
    put_be32_raw(iph + 12, saddr ? saddr : rt->rt_src);
    put_be32_raw(iph + 16, daddr);
    // Computed last, since it covers all the fields written above.
    ip_send_check(iph);
    skb->protocol = htons(ETH_P_IP);
    return ip_local_out(skb);
}

// ---- Reassembly ------------------------------------------------------------------------------
struct ipq {
    net* n = nullptr;
    __be32 saddr = 0, daddr = 0;
    u16 id = 0;
    u8 protocol = 0;
    // Part of the queue's key, so that fragments handed in by different users of ip_defrag are not
    // mixed.
    u32 user = 0;
    struct frag { unsigned offset, end; sk_buff* skb; };
    std::vector<frag> frags;   // by offset (payload bytes offset..end)
    unsigned len = 0;          // total length once the last fragment came
    // Payload bytes received so far. Overlaps are refused, so the datagram has no gaps exactly
    // when this equals len.
    unsigned meat = 0;
    bool last_in = false, first_in = false;
    net_device* dev = nullptr;
    u32 mem = 0;               // what it adds to the namespace's frag_mem
    timer_list timer;
};

namespace {

void ipq_free(ipq* q) {
    // Frees the fragments still listed. A buffer that has been handed on must be taken off the
    // list beforehand, or it would be freed twice.
    for (auto& f : q->frags) kfree_skb(f.skb);
    delete q;
}

void ipq_unlink_only(ipq* q) {
    // Leaves the memory accounting alone, because ip_defrag uses this merely to move a queue to
    // the back of the list.
    auto& v = q->n->ipv4.frags;
    v.erase(std::remove(v.begin(), v.end(), q), v.end());
}

void ipq_unlink(ipq* q) {
    ipq_unlink_only(q);
    q->n->ipv4.frag_mem -= q->mem;
    // Zeroed so that a second unlink subtracts nothing. That happens when ipq_kill has unlinked a
    // queue whose expiry is already running and unlinks it again.
    q->mem = 0;
}

// A queue is done with: freed now (true), or by its expiry when that is
// already running (waiting for frag_lock, which the caller holds; it
// counts the queue itself).
bool ipq_kill(ipq* q) {
    ipq_unlink(q);
    if (!del_timer(&q->timer)) return false;
    ipq_free(q);
    return true;
}

// Over the high threshold the least recently fed queues go, each counted
// as a failed reassembly, until the low threshold is reached (caller holds
// frag_lock).
void ip_evictor(net* n) {
    if (n->ipv4.frag_mem <= n->ipv4.frag_high_thresh) return;
    // Two thresholds keep eviction from running for every fragment near the limit. Each pass
    // unlinks the front queue even when ipq_kill returns false, so the loop always advances.
    while (n->ipv4.frag_mem > n->ipv4.frag_low_thresh && !n->ipv4.frags.empty()) {
        if (ipq_kill(n->ipv4.frags.front())) n->mib.ip.inc(IPSTATS_MIB_REASMFAILS);
    }
}

// A queue that waited too long: counted, the sender told when its first
// fragment came, and freed.
void ip_expire(unsigned long data) {
    ipq* q = reinterpret_cast<ipq*>(data);
    net* n = q->n;
    sk_buff* head = nullptr;
    {
        SpinLockIrqSave hold(n->ipv4.frag_lock);
        ipq_unlink(q);
        n->mib.ip.inc(IPSTATS_MIB_REASMFAILS);
        n->mib.ip.inc(IPSTATS_MIB_REASMTIMEOUT);
        if (q->first_in && !q->frags.empty() && q->frags.front().offset == 0) {
            head = q->frags.front().skb;
            // Taken off the list so that ipq_free below does not free it too; it is freed here
            // once the message has been sent, outside the lock.
            q->frags.erase(q->frags.begin());
        }
    }
    if (head) {
        if (!skb_dst(head) || !head->dev) {}
        else icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
        kfree_skb(head);
    }
    ipq_free(q);
}

// Joins the fragments: the first keeps its header (with the whole length
// and no fragment bits; the header checksum is left as it was), the others
// hang on its frag_list without theirs.
sk_buff* ip_frag_reasm(ipq* q) {
    sk_buff* head = q->frags.front().skb;
    unsigned ihlen = ip_hdr(head).ihl() * 4u;
    // ip_defrag limits the payload end to 65535 but does not count the header. A payload of 65520
    // with a 20-byte header makes 65540, too much for the 16-bit length field.
    if (q->len + ihlen > 65535) {
        printk(KERN_INFO "Oversized IP packet from %pI4.\n", &q->saddr);
        // Until the fragments are linked below, a failure leaves them all on the queue, and the
        // caller frees them with it.
        return nullptr;
    }
    // The head's header and shared info are changed below, so it must not share its data with a
    // clone.
    if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC)) return nullptr;
    if (skb_is_nonlinear(head) && skb_linearize(head)) return nullptr;
    skb_shared_info* sh = skb_shinfo(head);
    sk_buff** tail = &sh->frag_list;
    while (*tail) tail = &(*tail)->next;
    for (size_t i = 1; i < q->frags.size(); i++) {
        sk_buff* fp = q->frags[i].skb;
        fp->next = nullptr;
        *tail = fp;
        tail = &fp->next;
        // With 20 + 1480 bytes in the head and fragments of 1480 and 520, len grows from 1500 to
        // 3500 and data_len by 2000, since those bytes lie outside the head's linear area.
        head->data_len += fp->len;
        head->len += fp->len;
        head->truesize += fp->truesize;
    }
    // The fragments now belong to head, so the queue must forget them before it is freed.
    q->frags.clear();
    iphdr_v iph = ip_hdr(head);
    be16_store(iph.p + 6, 0);
    iph.set_tot_len(u16(q->len + ihlen));
    return head;
}

}  // namespace

// Takes over skb and returns the whole datagram once its last missing piece arrives, otherwise
// null. Null covers a fragment kept for later as well as one refused and freed.
sk_buff* ip_defrag(sk_buff* skb, u32 user) {
    net* n = dev_net(skb->dev);
    n->mib.ip.inc(IPSTATS_MIB_REASMREQDS);
    iphdr_v iph = ip_hdr(skb);
    unsigned ihl = iph.ihl() * 4u;
    u16 fo = iph.frag_off();
    // The field counts units of 8 bytes: a value of 185 means offset 1480. With a total length of
    // 1500 and a 20-byte header, end is then 2960.
    unsigned offset = (fo & IP_OFFSET) << 3;
    unsigned end = offset + iph.tot_len() - ihl;
    bool more = fo & IP_MF;
    sk_buff* done = nullptr;
    ipq* finished = nullptr;
    SpinLockIrqSave hold(n->ipv4.frag_lock);
    // Runs before the search, so a queue found below cannot be evicted under this fragment.
    ip_evictor(n);
    ipq* q = nullptr;
    for (ipq* c : n->ipv4.frags)
        if (c->id == iph.id() && c->saddr == iph.saddr() && c->daddr == iph.daddr() &&
            c->protocol == iph.protocol() && c->user == user)
            q = c;
    if (!q) {
        q = new (std::nothrow) ipq;
        if (!q) goto fail_nofree;
        q->n = n;
        q->saddr = iph.saddr();
        q->daddr = iph.daddr();
        q->id = iph.id();
        q->protocol = iph.protocol();
        q->user = user;
        setup_timer(&q->timer, ip_expire, reinterpret_cast<unsigned long>(q));
        q->timer.name = "ip_expire";
        // Armed once, when the queue is created; later fragments do not extend it, so a slow
        // trickle cannot hold a queue forever.
        mod_timer(&q->timer, jiffies + u32(n->ipv4.frag_timeout));
        n->ipv4.frags.push_back(q);
        q->mem = u32(sizeof(ipq));
        n->ipv4.frag_mem += q->mem;
    }
    {
        // A fragment body that is not a multiple of 8 bytes can only be the last.
        if (end < offset || end > 65535) goto err_queue;
        if (!more) {
            if (end < q->meat || (q->last_in && end != q->len)) goto err_queue;
            q->last_in = true;
            // The last fragment fixes the total length. A second last fragment must agree with it,
            // or the queue is given up.
            q->len = end;
        } else {
            // Offsets count in 8 bytes, so a middle fragment is cut to a multiple of 8: an end of
            // 1483 becomes 1480, and the trim below removes the 3 bytes.
            if (end & 7) end &= ~7u;
            // Until the last fragment arrives, len follows the highest end seen. Data beyond a
            // known total length is an error.
            if (end > q->len) {
                if (q->last_in) goto err_queue;
                q->len = end;
            }
        }
        // An empty fragment, including one rounded down to nothing, would add no bytes and is
        // refused.
        if (end == offset) goto err_queue;
        // Overlapping fragments end the reassembly.
        for (auto& f : q->frags)
            if (offset < f.end && end > f.offset) goto err_queue;
        // Keep only the fragment's payload in the buffer (the first keeps its header).
        if (pskb_trim(skb, ihl + (end - offset))) goto err_queue;
        // Fragments other than the first lose their header, because ip_frag_reasm appends their
        // data directly behind the head's payload.
        if (offset) __skb_pull(skb, ihl);
        // Keeps the list sorted by offset whatever the order of arrival; reassembly and ip_expire
        // both take the front entry as the first fragment.
        auto pos = std::find_if(q->frags.begin(), q->frags.end(), [&](auto& f) { return f.offset > offset; });
        q->frags.insert(pos, {offset, end, skb});
        q->meat += end - offset;
        q->mem += skb->truesize;
        n->ipv4.frag_mem += skb->truesize;
        // The queue fed last is the last to be evicted.
        if (n->ipv4.frags.back() != q) {
            ipq_unlink_only(q);
            n->ipv4.frags.push_back(q);
        }
        if (offset == 0) {
            q->first_in = true;
            q->dev = skb->dev;
        }
        // Pieces of 1480, 1480 and 520 bytes give a meat of 3480. When the last one ended at 3480
        // too, nothing is missing.
        if (q->first_in && q->last_in && q->meat == q->len) {
            ipq_unlink(q);
            finished = q;
        }
    }
    if (finished) {
        del_timer(&finished->timer);
        done = ip_frag_reasm(finished);
        if (done) n->mib.ip.inc(IPSTATS_MIB_REASMOKS);
        else n->mib.ip.inc(IPSTATS_MIB_REASMFAILS);
        // After success the fragment list is empty and only the queue goes; after a failure the
        // fragments are freed with it.
        ipq_free(finished);
    }
    return done;
err_queue:
    n->mib.ip.inc(IPSTATS_MIB_REASMFAILS);
    // The jumps here all come before skb joins the list, so it is freed separately from the
    // queue's own fragments.
    kfree_skb(skb);
    ipq_kill(q);
    return nullptr;
fail_nofree:
    n->mib.ip.inc(IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return nullptr;
}

void ip_frag_expire_all(net* n) {
    std::vector<ipq*> all;
    {
        SpinLockIrqSave hold(n->ipv4.frag_lock);
        all = n->ipv4.frags;
    }
    for (ipq* q : all) {
        del_timer(&q->timer);
        ip_expire(reinterpret_cast<unsigned long>(q));
    }
}

// The namespace is going: its queues go without a word.
void ip_frags_free(net* n) {
    std::vector<ipq*> all;
    {
        SpinLockIrqSave hold(n->ipv4.frag_lock);
        // The list is taken over under the lock and the timers are stopped outside it, because
        // del_timer_sync may wait for an expiry that itself needs frag_lock.
        all.swap(n->ipv4.frags);
        n->ipv4.frag_mem = 0;
    }
    for (ipq* q : all)
        if (del_timer_sync(&q->timer)) ipq_free(q);   // else its expiry freed it
}

void inet_core_reset() {
    route_cache_reset();
    {
        // net_rl is guarded by the first mutex and error_rates by the second, so both are held
        // while the whole state is replaced.
        std::lock_guard<std::mutex> g(net_ratelimit_lock);
        std::lock_guard<std::mutex> r(rate_lock);
        st = {};
    }
    // The counts live outside the state and must match its now empty hook lists, so that packets
    // take the path without the lock again.
    for (auto& pf : nf_hook_count)
        for (auto& c : pf) c = 0;
    ip_ident = 1;
}
