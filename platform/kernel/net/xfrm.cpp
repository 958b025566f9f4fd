// The IPsec policy and state tables, per namespace, and the key managers.
#include "kern/xfrm.h"
#include <algorithm>
#include <map>
#include <mutex>
#include "kern/errno.h"
#include "kern/machdep.h"
#include <cstring>

namespace {

// The tables of one namespace. Each entry owns one reference on its object, taken at insert and
// given back at delete or reset. Lists stay in insertion order, which decides which of several
// matches a lookup returns.
struct xfrm_tables {
    std::vector<xfrm_policy*> policies[XFRM_POLICY_MAX];
    std::vector<xfrm_state*> states;
};

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct xfrm_core_state {
    std::map<net*, xfrm_tables> per_net;
    xfrm_mgr* kms = nullptr;
    u32 next_index = 1;
    std::vector<km_expire_rec> expired;
};
// The state with its lock beside it.
struct xfrm_core : xfrm_core_state {
    // Sits outside the base struct so that the reset can assign fresh state while holding it.
    std::mutex m;                       // the tables; never held across a key-manager call
};
xfrm_core& X() {
    static auto* x = new xfrm_core;
    return *x;
}
// Policies and states allocated and not yet freed, counted together; it is atomic because the last
// put may come without the lock.
std::atomic<long> live{0};

bool prefix_match(__be32 a, __be32 b, int len) { return ((a ^ b) & inet_make_mask(len)) == 0; }

// Call it without the lock: it takes the lock itself to read the list head and drops it before the
// callbacks, so a key manager may call back into these tables without deadlock.
void notify_policy(xfrm_policy* xp, int dir, int event) {
    xfrm_mgr* km;
    {
        std::lock_guard<std::mutex> g(X().m);
        km = X().kms;
    }
    for (; km; km = km->next_)
        if (km->notify_policy) km->notify_policy(xp, dir, event);
}

void xfrm_reset() {
    xfrm_core& x = X();
    std::vector<xfrm_policy*> pols;
    std::vector<xfrm_state*> sts;
    {
        std::lock_guard<std::mutex> g(x.m);
        // Collects the pointers before the tables are cleared; the references they stand for are
        // dropped after the lock is released. An object that someone else still holds outlives the
        // reset.
        for (auto& [n, t] : x.per_net) {
            for (auto& v : t.policies) pols.insert(pols.end(), v.begin(), v.end());
            sts.insert(sts.end(), t.states.begin(), t.states.end());
        }
        static_cast<xfrm_core_state&>(x) = {};
    }
    for (xfrm_policy* p : pols) xfrm_pol_put(p);
    for (xfrm_state* s : sts) xfrm_state_put(s);
}

}  // namespace

kernel_reset_hook(xfrm_reset);

int xfrm_register_km(xfrm_mgr* km) {
    std::lock_guard<std::mutex> g(X().m);
    // New managers go to the front, so the latest registered is notified first.
    km->next_ = X().kms;
    X().kms = km;
    return 0;
}

int xfrm_unregister_km(xfrm_mgr* km) {
    std::lock_guard<std::mutex> g(X().m);
    // Walks the links rather than the nodes, so removing the head needs no special case.
    for (xfrm_mgr** pp = &X().kms; *pp; pp = &(*pp)->next_)
        if (*pp == km) {
            *pp = km->next_;
            return 0;
        }
    return -ENOENT;
}

void km_state_expired(xfrm_state* x, int hard, u32) {
    std::lock_guard<std::mutex> g(X().m);
    X().expired.push_back({x->xs_net, x->id.spi, x->id.proto, hard});
}

// Returns a copy and leaves the records in place, so a second call sees them again.
std::vector<km_expire_rec> km_expired_events() {
    std::lock_guard<std::mutex> g(X().m);
    return X().expired;
}

// ---- Policies ------------------------------------------------------------------------------
xfrm_policy* xfrm_policy_alloc(net* n) {
    // The first reference belongs to the caller and is separate from the one the table takes at
    // insert.
    auto* xp = new xfrm_policy;
    atomic_set(&xp->refcnt, 1);
    xp->xp_net = n;
    live++;
    return xp;
}

void xfrm_pol_hold(xfrm_policy* xp) { atomic_inc(&xp->refcnt); }
void xfrm_pol_put(xfrm_policy* xp) {
    if (xp && atomic_dec_and_test(&xp->refcnt)) {
        delete xp;
        live--;
    }
}

int xfrm_policy_insert(int dir, xfrm_policy* xp) {
    if (dir < 0 || dir >= XFRM_POLICY_MAX) return -EINVAL;
    {
        std::lock_guard<std::mutex> g(X().m);
        xp->dir = dir;
        // Indexes start at 1, rise across all namespaces and directions, and start over after a
        // reset.
        xp->index = X().next_index++;
        // The table's own reference: the caller still has to put the one it got from the
        // allocation.
        xfrm_pol_hold(xp);
        X().per_net[xp->xp_net].policies[dir].push_back(xp);
    }
    notify_policy(xp, dir, XFRM_MSG_NEWPOLICY);
    return 0;
}

int xfrm_policy_delete(xfrm_policy* xp, int dir) {
    {
        std::lock_guard<std::mutex> g(X().m);
        auto& v = X().per_net[xp->xp_net].policies[dir];
        auto it = std::find(v.begin(), v.end(), xp);
        // A policy that is no longer listed stops here, so a repeated delete cannot drop the
        // table's reference twice.
        if (it == v.end()) return -ENOENT;
        v.erase(it);
        xp->dead = true;
    }
    notify_policy(xp, dir, XFRM_MSG_DELPOLICY);
    // Comes after the notification, so that the table's reference keeps the policy alive while the
    // key managers look at it. The caller's own reference is untouched.
    xfrm_pol_put(xp);
    return 0;
}

// Only IPv4 flows can match. Both address prefixes have to fit, and a selector protocol of 0
// accepts any protocol.
bool xfrm_selector_match(const xfrm_selector& sel, const flowi* fl, u16 family) {
    if (sel.family != family || family != AF_INET) return false;
    return prefix_match(sel.daddr.a4, fl->fl4_dst, sel.prefixlen_d) &&
           prefix_match(sel.saddr.a4, fl->fl4_src, sel.prefixlen_s) && (!sel.proto || sel.proto == fl->proto);
}

// The first match in insertion order is returned with a reference the caller must put. Finding no
// policy is not an error: the result is null and err stays 0.
xfrm_policy* xfrm_policy_lookup(net* n, const flowi* fl, u16 family, int dir, int* err) {
    if (err) *err = 0;
    if (dir < 0 || dir >= XFRM_POLICY_MAX) return nullptr;
    std::lock_guard<std::mutex> g(X().m);
    auto t = X().per_net.find(n);
    if (t == X().per_net.end()) return nullptr;
    for (xfrm_policy* xp : t->second.policies[dir])
        if (xfrm_selector_match(xp->selector, fl, family)) {
            // Taken under the lock, since a delete right after the unlock could otherwise free the
            // policy before the caller uses it.
            xfrm_pol_hold(xp);
            return xp;
        }
    return nullptr;
}

std::vector<xfrm_policy*> xfrm_policies(net* n, int dir) {
    std::lock_guard<std::mutex> g(X().m);
    auto t = X().per_net.find(n);
    return t == X().per_net.end() ? std::vector<xfrm_policy*>{} : t->second.policies[dir];
}

// ---- States --------------------------------------------------------------------------------
xfrm_state* xfrm_state_alloc(net* n) {
    auto* x = new xfrm_state;
    atomic_set(&x->refcnt, 1);
    x->xs_net = n;
    live++;
    return x;
}

void xfrm_state_hold(xfrm_state* x) { atomic_inc(&x->refcnt); }
void xfrm_state_put(xfrm_state* x) {
    if (x && atomic_dec_and_test(&x->refcnt)) {
        delete x;
        live--;
    }
}

namespace {
bool addr_eq(const xfrm_address_t& a, const xfrm_address_t& b, u16 family) {
    if (family == AF_INET) return a.a4 == b.a4;
    return !std::memcmp(a.a6, b.a6, sizeof a.a6);
}
}  // namespace

int xfrm_state_add(xfrm_state* x) {
    std::lock_guard<std::mutex> g(X().m);
    auto& v = X().per_net[x->xs_net].states;
    // Within a namespace a state is identified by SPI, protocol and destination address; a second
    // one with the same three is refused and no reference is taken.
    for (xfrm_state* o : v)
        if (o->id.spi == x->id.spi && o->id.proto == x->id.proto && addr_eq(o->id.daddr, x->id.daddr, x->family))
            return -EEXIST;
    xfrm_state_hold(x);
    v.push_back(x);
    return 0;
}

int xfrm_state_delete(xfrm_state* x) {
    {
        std::lock_guard<std::mutex> g(X().m);
        auto& v = X().per_net[x->xs_net].states;
        auto it = std::find(v.begin(), v.end(), x);
        if (it == v.end()) return -ESRCH;
        v.erase(it);
        x->dead = true;
    }
    xfrm_state_put(x);
    return 0;
}

xfrm_state* xfrm_state_lookup(net* n, const xfrm_address_t* daddr, __be32 spi, u8 proto, u16 family) {
    std::lock_guard<std::mutex> g(X().m);
    auto t = X().per_net.find(n);
    if (t == X().per_net.end()) return nullptr;
    for (xfrm_state* x : t->second.states)
        if (x->id.spi == spi && x->id.proto == proto && x->family == family && addr_eq(x->id.daddr, *daddr, family)) {
            xfrm_state_hold(x);
            return x;
        }
    return nullptr;
}

// Picks a state for a template in the policy's namespace. Family, protocol, mode and both
// addresses must agree. The state comes back with a reference; otherwise the result is null with
// -EAGAIN.
xfrm_state* xfrm_state_find(const xfrm_address_t* daddr, const xfrm_address_t* saddr, const flowi*,
                            const xfrm_tmpl* tmpl, xfrm_policy* pol, int* err, u16 family) {
    *err = 0;
    std::lock_guard<std::mutex> g(X().m);
    auto t = X().per_net.find(pol->xp_net);
    if (t != X().per_net.end()) {
        for (xfrm_state* x : t->second.states) {
            if (x->family != family || x->id.proto != tmpl->id.proto || x->mode != tmpl->mode) continue;
            // A template SPI of 0 accepts any SPI.
            if (tmpl->id.spi && x->id.spi != tmpl->id.spi) continue;
            if (!addr_eq(x->id.daddr, *daddr, family) || !addr_eq(x->saddr, *saddr, family)) continue;
            xfrm_state_hold(x);
            return x;
        }
    }
    *err = -EAGAIN;   // the kernel would ask the key manager to negotiate one
    return nullptr;
}

int xfrm_get_saddr(net* n, xfrm_address_t* saddr, const xfrm_address_t* daddr, u16 family) {
    if (family != AF_INET) return -EAFNOSUPPORT;
    rtable* rt = nullptr;
    if (ip_route_output(n, daddr->a4, 0, &rt)) return -EHOSTUNREACH;
    // The address is copied out before the release, which may free the route.
    saddr->a4 = rt->rt_src;
    dst_release(rt);
    // A route without a source address leaves 0 here and is reported as a failure.
    return saddr->a4 ? 0 : -EADDRNOTAVAIL;
}

long xfrm_live_count() { return live.load(); }
