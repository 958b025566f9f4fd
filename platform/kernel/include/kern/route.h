// The IPv4 route cache: one hash table of routes keyed by their flow
// (destination, source, interface, tos, mark), shared by every namespace.
// An entry belongs to its namespace's generation: bumping the generation
// (a flush) expires every entry of that namespace at once; expired entries
// are unlinked as the chains are walked, by the flush, the garbage
// collector and the periodic expiry work.  Readers walk the chains under
// RCU; writers hold the bucket's lock.
#pragma once
#include "kern/inet.h"

// The table is sized at boot from the card's low memory, as the kernel's
// large system hashes are (ip_rt_init): one bucket per 32 KiB of it (per
// 128 KiB on a card with less than 512 MiB of RAM), a power of two, at
// least a page of buckets and at most 512 Ki of them.  32768 buckets on a
// 2 GiB card.
extern int rt_hash_log;
extern unsigned rt_hash_mask;
unsigned rt_hash_size_for(u64 lowmem_bytes, unsigned long ram_pages);
constexpr u8 IPTOS_RT_MASK = 0x1C;
// Tunables as the kernel sets them; the two last follow the table's size.
constexpr int ip_rt_gc_elasticity = 8;
constexpr int rt_chain_length_max = 20;
constexpr unsigned long ip_rt_gc_timeout = 300 * HZ;
constexpr unsigned long ip_rt_gc_interval = 60 * HZ;
constexpr unsigned long ip_rt_gc_min_interval = HZ / 2;
extern int ipv4_dst_gc_thresh;   // the bucket count
extern int ip_rt_max_size;       // 16 entries a bucket

// The chain an entry of this key and generation hangs on.
unsigned rt_hash(__be32 daddr, __be32 saddr, int idx, int genid);
inline int rt_genid(const net* n) { return n->ipv4.rt_genid.load(); }
// Caching is on while the emergency rebuilds stay within the sysctl.
inline bool rt_caching(const net* n) {
    return n->ipv4.current_rt_cache_rebuild_count.load() <= n->ipv4.sysctl_rt_cache_rebuild_count.load();
}
// Writing rt_cache_rebuild_count: a value below the rebuilds so far turns
// caching off, a higher one on again.
void rt_cache_set_rebuild_count(net* n, int count);
// A new generation: every entry of n is expired from now on.
void rt_cache_invalidate(net* n);
// Invalidates, then (delay >= 0) releases n's expired entries at once.
void rt_cache_flush(net* n, int delay);

// Installs rt (caller's reference) under hash: the entry is handed to the
// packet (skb) or to the caller (*rp), an equal entry already cached in its
// place.  0, or the neighbour binding's error (rt dropped).
int rt_intern_hash(unsigned hash, rtable* rt, rtable** rp, sk_buff* skb);
// An ICMP redirect from old_gw: the matching cached routes are replaced by
// copies through new_gw.
void ip_rt_redirect(__be32 old_gw, __be32 daddr, __be32 new_gw, __be32 saddr, net_device* dev);
// The garbage collector (the route allocator runs it over the threshold):
// 0, or 1 when the cache is still over its maximum size.
int rt_garbage_collect();
// A new route: nullptr when the garbage collector cannot bring the cache
// under its maximum, or memory is short.
dst_entry* rt_dst_alloc();
// The periodic expiry (every ip_rt_gc_interval on the events queue).
void rt_check_expire();
void rt_cache_start_worker();   // the boot schedules it

struct rt_cache_stat {
    u64 in_hit, in_slow_tot, in_hlist_search, out_hit, out_slow_tot, out_hlist_search, gc_total, gc_ignored,
        gc_goal_miss, gc_dst_overflow;
};
rt_cache_stat rt_cache_stats();
enum { RT_STAT_IN_HIT, RT_STAT_IN_SLOW_TOT, RT_STAT_IN_HLIST_SEARCH, RT_STAT_OUT_HIT, RT_STAT_OUT_SLOW_TOT,
       RT_STAT_OUT_HLIST_SEARCH };
void rt_cache_stat_inc(int which);
int rt_cache_entries();            // entries linked in the table, all namespaces
// Entries linked now for n, chain by chain (tests and cardsim).
std::vector<rtable*> rt_cache_chain(unsigned hash);
// Marks a route used now (dst_use): a reference, its use count and time.
void dst_use(dst_entry* d, unsigned long now);
// The neighbour binding unicast and output routes need; fault:
// "arp_bind_neighbour" (-ENOBUFS, the table is full).
int arp_bind_neighbour(dst_entry* d);

// ---- The card's route hooks (net/ipv4/route.cpp) -------------------------------------
using route_hook_add_fn = int (*)(short iif, short oif, __be32 daddr, __be32 saddr, u8 tos, rtable* rt);
using route_hook_del_fn = void (*)(short iif, short oif, __be32 daddr, __be32 saddr, u8 tos);
using route_hook_lookup_fn = rtable* (*)(short iif, short oif, __be32 daddr, __be32 saddr, u8 tos);
extern route_hook_add_fn route_hook_add;
extern route_hook_del_fn route_hook_del;
extern route_hook_lookup_fn route_hook_lookup;
void route_hook_register(route_hook_add_fn add, route_hook_del_fn del, route_hook_lookup_fn lookup);
void route_hook_unregister();
rtable* route_hook_lookup_dummy(short iif, short oif, __be32 daddr, __be32 saddr, u8 tos);
// The cache's call sites: the entry is offered, told gone, or the lookup
// hook asked first.
void _route_hook_add(rtable* rt);
void _route_hook_del(rtable* rt);
rtable* _route_hook_lookup(int iif, int oif, __be32 daddr, __be32 saddr, u8 tos);
