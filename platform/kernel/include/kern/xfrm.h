// The kernel's IPsec policy and state tables (xfrm), one set per network
// namespace, and the key-manager events that report changes to listeners.
// Only what the fast path's control layer uses: IPv4 and IPv6 selectors,
// one tunnel template per policy, SAs found by SPI or by template.
#pragma once
#include <vector>
#include "kern/inet.h"
#include "kern/ipv6.h"   // flowi, the route key of both families

// The host's socket headers may define these already, with the same values.
#ifndef AF_INET
constexpr u16 AF_INET = 2;
#endif
#ifndef AF_INET6
constexpr u16 AF_INET6 = 10;
#endif
#ifndef IPPROTO_ESP
constexpr u8 IPPROTO_ESP = 50;
#endif
#ifndef IPPROTO_AH
constexpr u8 IPPROTO_AH = 51;
#endif
constexpr int XFRM_POLICY_OUT = 1, XFRM_POLICY_FWD = 2, XFRM_POLICY_MAX = 3;
constexpr u8 XFRM_MODE_TRANSPORT = 0, XFRM_MODE_TUNNEL = 1;

// An address of either family: an IPv4 address is a4 (network order).
union xfrm_address_t {
    __be32 a4;
    __be32 a6[4];
};
inline bool xfrm_addr_any(const xfrm_address_t& a, u16 family) {
    if (family == AF_INET) return a.a4 == 0;
    return !(a.a6[0] | a.a6[1] | a.a6[2] | a.a6[3]);
}

struct xfrm_selector {
    xfrm_address_t daddr{}, saddr{};
    __be16 dport = 0, sport = 0;
    u16 family = AF_INET;
    u8 prefixlen_d = 0, prefixlen_s = 0;
    u8 proto = 0;                     // 0: any
};
struct xfrm_id { xfrm_address_t daddr{}; __be32 spi = 0; u8 proto = IPPROTO_ESP; };
struct xfrm_tmpl {
    xfrm_id id;
    xfrm_address_t saddr{};
    u16 encap_family = AF_INET;
    u8 mode = XFRM_MODE_TUNNEL;
};
struct xfrm_policy {
    atomic_t refcnt;
    net* xp_net = nullptr;
    u32 index = 0;                    // given at insertion
    int dir = 0;
    xfrm_selector selector;
    int xfrm_nr = 0;                  // templates used (0 or 1)
    xfrm_tmpl xfrm_vec[1];
    bool dead = false;
};
struct xfrm_state {
    atomic_t refcnt;
    net* xs_net = nullptr;
    xfrm_id id;
    xfrm_address_t saddr{};           // the tunnel's local end
    u16 family = AF_INET;
    u8 mode = XFRM_MODE_TUNNEL;
    u32 reqid = 0;
    u32 asf_sa_handle = 0;            // the fast path's handle; 0: not offloaded
    bool dead = false;
};

// Key-manager listeners (as pfkey and netlink are): policy and state events.
constexpr int XFRM_MSG_NEWPOLICY = 19, XFRM_MSG_DELPOLICY = 20, XFRM_MSG_EXPIRE = 24;
struct xfrm_mgr {
    const char* id = "";
    // A new or deleted policy (the result is not used, as the kernel's
    // notification has none).
    int (*notify_policy)(xfrm_policy* xp, int dir, int event) = nullptr;
    xfrm_mgr* next_ = nullptr;
};
int xfrm_register_km(xfrm_mgr* km);
int xfrm_unregister_km(xfrm_mgr* km);
// An SA reached a lifetime: the key managers hear it; the records stay for tests.
struct km_expire_rec { net* n; __be32 spi; u8 proto; int hard; };
void km_state_expired(xfrm_state* x, int hard, u32 pid);
std::vector<km_expire_rec> km_expired_events();

// ---- Policies (process context) ---------------------------------------------------------------
xfrm_policy* xfrm_policy_alloc(net* n);   // refcount 1
// Inserts (taking a reference) and tells the key managers; 0 or -EINVAL.
int xfrm_policy_insert(int dir, xfrm_policy* xp);
// Removes it, tells the key managers and drops the table's reference.
int xfrm_policy_delete(xfrm_policy* xp, int dir);
void xfrm_pol_hold(xfrm_policy* xp);
void xfrm_pol_put(xfrm_policy* xp);
// The flow-cache lookup: the first policy of the direction whose selector
// matches the key, with a reference; nullptr when none.  *err stays 0.
xfrm_policy* xfrm_policy_lookup(net* n, const flowi* fl, u16 family, int dir, int* err);
bool xfrm_selector_match(const xfrm_selector& sel, const flowi* fl, u16 family);
std::vector<xfrm_policy*> xfrm_policies(net* n, int dir);   // no references taken

// ---- States (SAs) ---------------------------------------------------------------------------
xfrm_state* xfrm_state_alloc(net* n);     // refcount 1
int xfrm_state_add(xfrm_state* x);        // takes a reference; -EEXIST for a taken (daddr, spi, proto)
int xfrm_state_delete(xfrm_state* x);
void xfrm_state_hold(xfrm_state* x);
void xfrm_state_put(xfrm_state* x);
// By destination, SPI and protocol in one namespace, with a reference.
xfrm_state* xfrm_state_lookup(net* n, const xfrm_address_t* daddr, __be32 spi, u8 proto, u16 family);
// The SA for a policy's template between remote and local (the state
// lookup of the output path), with a reference; nullptr and *err when none.
xfrm_state* xfrm_state_find(const xfrm_address_t* daddr, const xfrm_address_t* saddr, const flowi* fl,
                            const xfrm_tmpl* tmpl, xfrm_policy* pol, int* err, u16 family);
// The local address the kernel chooses to reach daddr in the namespace.
int xfrm_get_saddr(net* n, xfrm_address_t* saddr, const xfrm_address_t* daddr, u16 family);
long xfrm_live_count();   // policies and states not yet freed
