// The IPv4 route cache: the hash table, installing entries, redirects,
// flushing, garbage collection and the periodic expiry.  The card's route
// hooks are told of entries at the places the cache installs, walks past
// and releases them.
#include <algorithm>
#include <mutex>
#include <new>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/io.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/route.h"
#include "kern/workqueue.h"
#include "net/net_internal.h"

namespace {

// The buckets share a small array of locks, as the kernel's do.
constexpr unsigned RT_HASH_LOCK_SZ = 256;
spinlock_t rt_hash_locks[RT_HASH_LOCK_SZ];
struct rt_hash_bucket {
    dst_entry* chain = nullptr;
    spinlock_t* lock = nullptr;
};
// What a boot changes, at its boot values; the reset assigns a fresh one
// (and builds the one-bucket table the library loads with).
struct route_state {
    std::vector<rt_hash_bucket> rt_hash_table;
    // Entries unlinked from the table wait for a grace period before the
    // cache's reference goes: a reader may still be walking past them.
    std::vector<dst_entry*> rt_free_list;   // under rt_free_lock
};
route_state st;
// Atomics, so beside the state; the reset puts them back too.
std::atomic<int> rt_entries{0};           // ipv4_dst_ops.entries
std::atomic<unsigned long> last_gc{0};
std::atomic<unsigned long> expire_budget{0};
std::atomic<u32> genid_shuffle{0x5bd1e995u};

struct StatWords {
    std::atomic<u64> in_hit{0}, in_slow_tot{0}, in_hlist_search{0}, out_hit{0}, out_slow_tot{0},
        out_hlist_search{0}, gc_total{0}, gc_ignored{0}, gc_goal_miss{0}, gc_dst_overflow{0};
} stats;

spinlock_t rt_free_lock{"rt_free_lock"};
work_struct rt_free_work;
delayed_work expires_work;

dst_entry* chain_next(dst_entry* d) { return rcu_dereference(d->rt_next); }

// Changing a namespace's generation makes all its cached entries stale at once; they are unlinked
// later by whichever walk meets them.
bool rt_is_expired(const dst_entry* rth) { return rth->rt_genid != rt_genid(rth->rt_net); }

bool compare_keys(const flowi& a, const flowi& b) {
    // Each XOR is zero only for equal fields, so the OR is zero only when all six match: an oif of
    // 2 against 3 leaves 1 and the keys differ.
    return ((a.fl4_dst ^ b.fl4_dst) | (a.fl4_src ^ b.fl4_src) | (a.mark ^ b.mark) | u32(a.fl4_tos ^ b.fl4_tos) |
            u32(a.oif ^ b.oif) | u32(a.iif ^ b.iif)) == 0;
}

// Users beyond the cache's own reference.
int rt_users(const dst_entry* d) { return atomic_read(&d->refcnt) - 1; }

void rt_free_drain(work_struct* = nullptr) {
    std::vector<dst_entry*> gone;
    {
        SpinLockIrqSave hold(rt_free_lock);
        gone.swap(st.rt_free_list);
    }
    if (gone.empty()) return;
    synchronize_rcu();
    for (dst_entry* d : gone) dst_release(d);
}

// Unlinked: the delete hook is told, then the cache lets go of it.
void rt_free(dst_entry* rt) {
    _route_hook_del(rt);
    rt_entries.fetch_sub(1);
    {
        SpinLockIrqSave hold(rt_free_lock);
        st.rt_free_list.push_back(rt);
    }
    schedule_work(&rt_free_work);
}

bool rt_valuable(const dst_entry* rth) { return rth->expires != 0; }
bool rt_fast_clean(const dst_entry* rth) {
    return (rth->flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && rth->fl.iif && rth->rt_next;
}

bool rt_may_expire(const dst_entry* rth, unsigned long tmo1, unsigned long tmo2) {
    if (rt_users(rth)) return false;
    unsigned long now = jiffies;
    if (rth->expires && time_after_eq(now, rth->expires)) return true;
    unsigned long age = now - rth->lastuse.load();
    // With tmo1 100 and tmo2 200, an unused entry idle for 150 goes if ordinary and stays if
    // valuable; past 200 both go. An entry idle for 50 stays unless rt_fast_clean picks it and it
    // is not valuable.
    if ((age <= tmo1 && !rt_fast_clean(rth)) || (age <= tmo2 && rt_valuable(rth))) return false;
    return true;
}

// Older entries score lower; valuable ones and output or unicast input
// routes score higher (the candidate to evict is the lowest).
u32 rt_score(const dst_entry* rt) {
    u32 score = u32(jiffies - rt->lastuse.load());
    // Inverting makes a longer idle time score lower, and the two top bits are cleared for the
    // class. Idle 0 gives 0x3FFFFFFF and idle 100 gives 0x3FFFFF9B; bit 31 or 30 then outweighs
    // any age.
    score = ~score & ~(3u << 30);
    if (rt_valuable(rt)) score |= 1u << 31;
    if (!rt->fl.iif || !(rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL))) score |= 1u << 30;
    return score;
}

void rt_drop(dst_entry* rt) { dst_release(rt); }

void hand_over(dst_entry* rt, rtable** rp, sk_buff* skb) {
    // The caller's reference moves to one place: *rp if rp is given, otherwise the packet.
    if (rp) *rp = rt;
    else skb_dst_set(skb, rt);
}

void rt_emergency_hash_rebuild(net* n) {
    if (net_ratelimit()) printk(KERN_WARNING "Route hash chain too long!\n");
    rt_cache_invalidate(n);
}

// Walks every chain and unlinks what expire() picks: under the bucket
// lock, each unlinked entry is released in place.
template <typename Pick> void rt_unlink_each(Pick pick) {
    for (rt_hash_bucket& b : st.rt_hash_table) {
        if (!rcu_dereference(b.chain)) continue;
        SpinLockIrqSave hold(*b.lock);
        dst_entry** rthp = &b.chain;
        unsigned long tmo = ip_rt_gc_timeout;
        while (dst_entry* rth = *rthp) {
            if (pick(rth, tmo)) {
                rcu_assign_pointer(*rthp, rth->rt_next);
                rt_free(rth);
                continue;
            }
            tmo >>= 1;
            rthp = &rth->rt_next;
        }
    }
}

int rt_gc_run(int elasticity, unsigned long min_interval) {
    unsigned long now = jiffies;
    stats.gc_total++;
    int entries = rt_entries.load();
    // A recent run excuses this one only while the table is below its maximum size; a full table
    // is collected regardless.
    if (time_before(now, last_gc.load() + min_interval) && entries < ip_rt_max_size) {
        stats.gc_ignored++;
        return 0;
    }
    // Aim below the elasticity the table can carry; a goal not reached
    // leaves the rest to the next call.
    int goal = entries - (elasticity << rt_hash_log);
    // If rt_hash_log were 10 and elasticity 8, the table would carry 8192: 9000 entries give a
    // goal of 808, while 5000 fall short and are measured against the threshold. If that is not
    // positive either, no pass runs.
    if (goal <= 0) goal = entries - ipv4_dst_gc_thresh;
    // Each pass takes entries idle for longer than half the last pass
    // allowed; in softirq one pass must do.
    unsigned long expire = ip_rt_gc_timeout;
    while (goal > 0) {
        rt_unlink_each([&](dst_entry* rth, unsigned long tmo) {
            if (goal <= 0) return false;
            // Stale entries go even with users, whose own references keep them alive after the
            // unlinking. Current ones must be unused and idle long enough.
            if (!rt_is_expired(rth) && !rt_may_expire(rth, std::min(tmo, expire), expire)) return false;
            goal--;
            return true;
        });
        // The pass with expire at 0 is the last one, so the loop ends even if every remaining
        // entry is in use.
        if (goal <= 0 || in_softirq() || !expire) break;
        expire >>= 1;
    }
    if (goal > 0) stats.gc_goal_miss++;
    last_gc = now;
    // Missing the goal is no failure by itself; only a table still at its maximum size is, and
    // then rt_dst_alloc refuses a new route.
    if (rt_entries.load() < ip_rt_max_size) return 0;
    if (net_ratelimit()) printk(KERN_WARNING "dst cache overflow\n");
    stats.gc_dst_overflow++;
    return 1;
}

void rt_worker_func(work_struct*) {
    rt_check_expire();
    // Queues itself again only after the sweep is done, so the interval counts from the end of one
    // run.
    schedule_delayed_work(&expires_work, ip_rt_gc_interval);
}

}  // namespace

unsigned rt_hash(__be32 daddr, __be32 saddr, int idx, int genid) {
    u32 h = ntohl(daddr) * 0x9E3779B1u;
    h ^= (ntohl(saddr) * 0x85EBCA77u) >> 3;
    h ^= u32(idx) * 0xC2B2AE3Du;
    // With the generation in the hash, the same route lands in another bucket after an
    // invalidation, so a hash must be computed again once rt_genid has changed.
    h ^= u32(genid);
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    // Only the low bits survive the mask, so the shifts fold the high bits into them first.
    h ^= h >> 16;
    return h & rt_hash_mask;
}

void dst_use(dst_entry* d, unsigned long now) {
    // The reference taken here belongs to the caller, who must release it.
    atomic_inc(&d->refcnt);
    atomic_inc(&d->__use);
    d->lastuse = now;
}

int arp_bind_neighbour(dst_entry* d) {
    if (fault_should_fail("arp_bind_neighbour")) return -ENOBUFS;
    d->neigh_bound = true;
    return 0;
}

void rt_cache_set_rebuild_count(net* n, int count) { n->ipv4.sysctl_rt_cache_rebuild_count = count; }

void rt_cache_invalidate(net* n) {
    // Any step will do so long as no entry of the old generation matches.
    u32 s = genid_shuffle.fetch_add(0x6C078965u) * 2654435761u;
    n->ipv4.rt_genid.fetch_add(int(s | 1));
}

// Releases the namespace's expired entries: a run of them at the head of a
// chain after the bucket lock is dropped, the others under it.
static void rt_do_flush() {
    for (rt_hash_bucket& b : st.rt_hash_table) {
        dst_entry* rth;
        dst_entry* tail;
        if (!rcu_dereference(b.chain)) continue;
        {
            SpinLockIrqSave hold(*b.lock);
            rth = b.chain;
            for (tail = rth; tail; tail = tail->rt_next)
                if (!rt_is_expired(tail)) break;
            if (rth != tail) rcu_assign_pointer(b.chain, tail);
            dst_entry** prev = &b.chain;
            for (dst_entry* p = *prev; p;) {
                dst_entry* next = p->rt_next;
                if (!rt_is_expired(p)) {
                    prev = &p->rt_next;
                } else {
                    rcu_assign_pointer(*prev, next);
                    rt_free(p);
                }
                p = next;
            }
        }
        for (dst_entry* next; rth != tail; rth = next) {
            next = rth->rt_next;
            rt_free(rth);
        }
    }
}

void rt_cache_flush(net* n, int delay) {
    // Comes first, because rt_do_flush removes only entries of an old generation.
    rt_cache_invalidate(n);
    if (delay < 0) return;
    rt_do_flush();
    // The drain sleeps, so in softirq or interrupt context the release is left to the work that
    // rt_free scheduled.
    if (!in_softirq() && !in_interrupt()) rt_free_drain();
}

void rt_cache_flush(net* n) { rt_cache_flush(n, 0); }

int rt_intern_hash(unsigned hash, rtable* rt, rtable** rp, sk_buff* skb) {
    net* n = rt->rt_net;
    int attempts = !in_softirq();
restart:
    if (!rt_caching(n)) {
        // Not caching: the caller gets a single use of the route, which
        // goes once its users drop it.
        if (rt->type == RTN_UNICAST || rt->fl.iif == 0) {
            if (int err = arp_bind_neighbour(rt)) {
                if (net_ratelimit()) printk(KERN_WARNING "Neighbour table failure & not caching routes.\n");
                rt_drop(rt);
                return err;
            }
        }
        hand_over(rt, rp, skb);
        // Offered, then told gone at once: a mirror of the cache never
        // keeps an entry the cache does not hold.
        _route_hook_add(rt);
        _route_hook_del(rt);
        return 0;
    }

    rt_hash_bucket& b = st.rt_hash_table[hash];
    int chain_length = 0;
    u32 min_score = ~0u;
    dst_entry* cand = nullptr;
    dst_entry** candp = nullptr;
    unsigned long now = jiffies;
    {
        SpinLockIrqSave hold(*b.lock);
        dst_entry** rthp = &b.chain;
        while (dst_entry* rth = *rthp) {
            if (rt_is_expired(rth)) {
                rcu_assign_pointer(*rthp, rth->rt_next);
                rt_free(rth);
                continue;
            }
            if (compare_keys(rth->fl, rt->fl) && rth->rt_net == n) {
                // Put it first; the unlink is seen before the new head.
                rcu_assign_pointer(*rthp, rth->rt_next);
                rcu_assign_pointer(rth->rt_next, b.chain);
                rcu_assign_pointer(b.chain, rth);
                dst_use(rth, now);
                rt_drop(rt);
                hand_over(rth, rp, skb);
                return 0;
            }
            if (!rt_users(rth)) {
                u32 score = rt_score(rth);
                if (score <= min_score) {
                    cand = rth;
                    candp = rthp;
                    min_score = score;
                }
            }
            chain_length++;
            rthp = &rth->rt_next;
        }
        if (cand) {
            if (chain_length > ip_rt_gc_elasticity) {
                rcu_assign_pointer(*candp, cand->rt_next);
                rt_free(cand);
            }
        } else if (chain_length > rt_chain_length_max) {
            int num = ++n->ipv4.current_rt_cache_rebuild_count;
            if (!rt_caching(n))
                printk(KERN_WARNING "%s: %d rebuilds is over limit, route caching disabled\n", rt->dev->name, num);
            rt_emergency_hash_rebuild(n);
            hash = rt_hash(rt->fl.fl4_dst, rt->fl.fl4_src, rt->fl.iif ? rt->fl.iif : rt->fl.oif, rt_genid(n));
            goto restart;
        }
        if (rt->type == RTN_UNICAST || rt->fl.iif == 0) {
            int err = arp_bind_neighbour(rt);
            if (err) goto bind_failed;
        }
        rt->rt_next = b.chain;
        atomic_inc(&rt->refcnt);   // the cache's own
        rt_entries.fetch_add(1);
        rcu_assign_pointer(b.chain, rt);
    }
    hand_over(rt, rp, skb);
    _route_hook_add(rt);
    return 0;

bind_failed:
    // Neighbour tables full and nothing to release: shrink the cache once,
    // it most likely holds neighbours.
    if (attempts-- > 0) {
        rt_gc_run(1, 0);
        goto restart;
    }
    if (net_ratelimit()) printk(KERN_WARNING "Neighbour table overflow.\n");
    rt_drop(rt);
    return -ENOBUFS;
}

// The replaced entry and each expired one met on the way go.
static void rt_del(unsigned hash, dst_entry* rt) {
    rt_hash_bucket& b = st.rt_hash_table[hash];
    SpinLockIrqSave hold(*b.lock);
    dst_release(rt);   // the redirect's own hold
    dst_entry** rthp = &b.chain;
    while (dst_entry* aux = *rthp) {
        if (aux == rt || rt_is_expired(aux)) {
            rcu_assign_pointer(*rthp, aux->rt_next);
            rt_free(aux);
            continue;
        }
        rthp = &aux->rt_next;
    }
}

static bool inet_addr_onlink(in_device* in, __be32 a, __be32 b) {
    // Both addresses must lie in the subnet of one and the same interface address; a b of zero
    // leaves only a to be checked.
    for (const in_ifaddr& ifa : in->ifa_list)
        if ((a & ifa.ifa_mask) == (ifa.ifa_address & ifa.ifa_mask) && (!b || (b & ifa.ifa_mask) == (ifa.ifa_address & ifa.ifa_mask)))
            return true;
    return false;
}

void ip_rt_redirect(__be32 old_gw, __be32 daddr, __be32 new_gw, __be32 saddr, net_device* dev) {
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) return;
    net* n = dev_net(dev);
    const int ikeys[2] = {dev->ifindex, 0};
    const __be32 skeys[2] = {saddr, 0};
    if (new_gw == old_gw || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw) ||
        !inet_addr_onlink(in_dev, new_gw, old_gw)) {
        if (in_dev->cnf.log_martians && net_ratelimit())
            printk(KERN_INFO "Redirect from %pI4 on %s about %pI4 ignored.\n  Advised path = %pI4 -> %pI4\n", &old_gw,
                   dev->name, &new_gw, &saddr, &daddr);
        return;
    }
    for (__be32 skey : skeys) {
        for (int ikey : ikeys) {
            unsigned hash = rt_hash(daddr, skey, ikey, rt_genid(n));
            dst_entry* rth;
            rcu_read_lock();
            for (rth = rcu_dereference(st.rt_hash_table[hash].chain); rth; rth = chain_next(rth)) {
                if (rth->fl.fl4_dst != daddr || rth->fl.fl4_src != skey || rth->fl.oif != ikey || rth->fl.iif != 0 ||
                    rt_is_expired(rth) || rth->rt_net != n)
                    continue;
                if (rth->rt_dst != daddr || rth->rt_src != saddr || rth->error || rth->rt_gateway != old_gw ||
                    rth->dev != dev)
                    rth = nullptr;
                else
                    atomic_inc(&rth->refcnt);
                break;
            }
            rcu_read_unlock();
            if (!rth) continue;
            dst_entry* rt = dst_alloc();
            if (!rt) {
                dst_release(rth);
                return;
            }
            rt->dev = rth->dev;
            rt->input = rth->input;
            rt->output = rth->output;
            rt->type = rth->type;
            rt->flags = rth->flags;
            rt->rt_dst = rth->rt_dst;
            rt->rt_src = rth->rt_src;
            rt->rt_spec_dst = rth->rt_spec_dst;
            rt->rt_iif = rth->rt_iif;
            rt->fl = rth->fl;
            rt->rt_net = n;
            rt->rt_genid = rt_genid(n);
            rt->rt_gateway = new_gw;
            atomic_set(&rt->__use, 1);
            rt->lastuse = jiffies;
            u8 lladdr[ETH_ALEN];
            if (!neigh_lookup_k(dev, new_gw, lladdr)) {
                // Not resolved yet: ask, and keep the old route meanwhile.
                arp_send(ARPOP_REQUEST, ETH_P_ARP, new_gw, dev, inet_select_addr(dev, new_gw), nullptr, dev->dev_addr,
                         nullptr);
                dst_release(rth);
                rt_drop(rt);
                continue;
            }
            rt_del(hash, rth);
            rtable* got = nullptr;
            if (!rt_intern_hash(hash, rt, &got, nullptr)) dst_release(got);
        }
    }
}

int rt_garbage_collect() { return rt_gc_run(ip_rt_gc_elasticity, ip_rt_gc_min_interval); }

dst_entry* rt_dst_alloc() {
    // Collection starts only above the threshold, and the allocation fails only if the table is
    // still at its maximum size afterwards.
    if (rt_entries.load() > ipv4_dst_gc_thresh && rt_garbage_collect()) return nullptr;
    return dst_alloc();
}

void rt_check_expire() {
    rt_unlink_each([](dst_entry* rth, unsigned long tmo) {
        if (rt_is_expired(rth)) return true;
        // An entry with an expiry time is judged by that alone: before it the entry stays however
        // idle it is, and after it the entry goes once unused.
        if (rth->expires) return time_after_eq(jiffies, rth->expires) && !rt_users(rth);
        return rt_may_expire(rth, tmo, ip_rt_gc_timeout);
    });
    rt_free_drain();
}

int rt_hash_log = 0;
unsigned rt_hash_mask = 0;
int ipv4_dst_gc_thresh = 0;
int ip_rt_max_size = 0;

unsigned rt_hash_size_for(u64 lowmem_bytes, unsigned long ram_pages) {
    constexpr unsigned bucket_size = 4;   // a chain pointer on the card
    constexpr unsigned long limit = 512 * 1024;
    int scale = ram_pages >= 128 * 1024 ? 15 : 17;
    u64 entries = (lowmem_bytes + (1ull << 20) - 1) & ~((1ull << 20) - 1);   // whole MiB
    entries >>= scale;
    if (entries * bucket_size < PAGE_SIZE) entries = PAGE_SIZE / bucket_size;
    u64 pow = 1;
    while (pow < entries) pow <<= 1;
    return unsigned(std::min<u64>(pow, limit));
}

namespace {
// Until IPv4 starts (and after a reset) the table is a single bucket, so
// that nothing indexes past it.
void rt_hash_alloc(unsigned size) {
    rt_hash_log = __builtin_ctz(size);
    rt_hash_mask = size - 1;
    st.rt_hash_table.assign(size, {});
    st.rt_hash_table.shrink_to_fit();
    for (unsigned i = 0; i < size; i++) st.rt_hash_table[i].lock = &rt_hash_locks[i & (RT_HASH_LOCK_SZ - 1)];
    for (spinlock_t& l : rt_hash_locks) l.name = "rt_hash_lock";
    ipv4_dst_gc_thresh = int(size);
    ip_rt_max_size = int(size) * 16;
}
struct RtHashBoot {
    RtHashBoot() { rt_hash_alloc(1); }
} rt_hash_boot;

void ip_rt_init() { rt_hash_alloc(rt_hash_size_for(std::min<u64>(phys_ram_size(), LOWMEM_END), totalram_pages)); }
}  // namespace

void rt_cache_start_worker() {
    ip_rt_init();
    init_work_named(&rt_free_work, rt_free_drain, nullptr);
    init_delayed_work_named(&expires_work, rt_worker_func, nullptr);
    work_inventory_exempt(&rt_free_work);
    work_inventory_exempt(&expires_work.work);
    timer_inventory_exempt(&expires_work.timer);
    schedule_delayed_work(&expires_work, ip_rt_gc_interval);
}

rt_cache_stat rt_cache_stats() {
    return {stats.in_hit, stats.in_slow_tot, stats.in_hlist_search, stats.out_hit, stats.out_slow_tot,
            stats.out_hlist_search, stats.gc_total, stats.gc_ignored, stats.gc_goal_miss, stats.gc_dst_overflow};
}

void rt_cache_stat_inc(int which) {
    // which must be 0 to 5, as it is not checked: 0 to 2 are the input counters, 3 to 5 the output
    // ones.
    std::atomic<u64>* words[] = {&stats.in_hit, &stats.in_slow_tot, &stats.in_hlist_search,
                                 &stats.out_hit, &stats.out_slow_tot, &stats.out_hlist_search};
    words[which]->fetch_add(1, std::memory_order_relaxed);
}

int rt_cache_entries() { return rt_entries.load(); }

std::vector<rtable*> rt_cache_chain(unsigned hash) {
    std::vector<rtable*> v;
    rcu_read_lock();
    for (dst_entry* d = rcu_dereference(st.rt_hash_table[hash & rt_hash_mask].chain); d; d = chain_next(d)) v.push_back(d);
    rcu_read_unlock();
    return v;
}

void route_cache_reset() {
    for (rt_hash_bucket& b : st.rt_hash_table) {
        for (dst_entry* d = b.chain; d;) {
            dst_entry* next = d->rt_next;
            dst_release(d);
            d = next;
        }
        b.chain = nullptr;
    }
    {
        SpinLockIrqSave hold(rt_free_lock);
        for (dst_entry* d : st.rt_free_list) dst_release(d);
        st = {};
    }
    rt_hash_alloc(1);
    rt_entries = 0;
    last_gc = 0;
    expire_budget = 0;
    genid_shuffle = 0x5bd1e995u;
    for (std::atomic<u64>* w : {&stats.in_hit, &stats.in_slow_tot, &stats.in_hlist_search, &stats.out_hit,
                                &stats.out_slow_tot, &stats.out_hlist_search, &stats.gc_total, &stats.gc_ignored,
                                &stats.gc_goal_miss, &stats.gc_dst_overflow})
        *w = 0;
}
