// The route-cache hooks: what the add, delete and lookup hooks are told
// across cache hits and misses, flushes, the garbage collector and the
// expiry work, redirects and a cache that no longer caches.
#include <set>
#include "kern/fault.h"
#include "kern/printk.h"
#include "kern/route.h"
#include "net_env.h"

namespace {

struct HookCall {
    char kind;   // 'a' add, 'd' del, 'l' lookup
    int iif, oif;
    __be32 daddr, saddr;
    unsigned tos;
    rtable* rt;
    bool linked;   // add: the entry hangs on its chain already
};
std::vector<HookCall>& calls() {
    static std::vector<HookCall> v;
    return v;
}
int add_result = 0;
rtable* lookup_answer = nullptr;

bool on_chain(rtable* rt) {
    for (rtable* e : rt_cache_chain(rt_hash(rt->fl.fl4_dst, rt->fl.fl4_src, rt->fl.iif ? rt->fl.iif : rt->fl.oif,
                                            rt->rt_genid)))
        if (e == rt) return true;
    return false;
}
int rec_add(short iif, short oif, __be32 d, __be32 s, u8 tos, rtable* rt) {
    calls().push_back({'a', iif, oif, d, s, tos, rt, on_chain(rt)});
    return add_result;
}
void rec_del(short iif, short oif, __be32 d, __be32 s, u8 tos) {
    calls().push_back({'d', iif, oif, d, s, tos, nullptr, false});
}
rtable* rec_lookup(short iif, short oif, __be32 d, __be32 s, u8 tos) {
    calls().push_back({'l', iif, oif, d, s, tos, nullptr, false});
    return lookup_answer;
}

std::string kinds() {
    std::string k;
    for (const HookCall& c : calls()) k += c.kind;
    return k;
}

const __be32 LOCAL = inet_addr(10, 0, 0, 1), PEER = inet_addr(10, 0, 0, 2);

class RouteHook : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        calls().clear();
        add_result = 0;
        lookup_answer = nullptr;
    }
    void TearDown() override {
        route_hook_unregister();
        for (sk_buff* s : held) kfree_skb(s);
        held.clear();
        NetFixture::TearDown();
    }
    // An IPv4 packet as received on dev, not yet routed.
    sk_buff* packet(net_device* dev, __be32 saddr, __be32 daddr, u8 tos = 0) {
        sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
        skb_reserve(skb, 16);
        u8* iph = skb_put(skb, 28);
        std::memset(iph, 0, 28);
        iph[0] = 0x45;
        iph[1] = tos;
        be16_store(iph + 2, 28);
        iph[8] = 64;
        iph[9] = IPPROTO_UDP;
        put_be32_raw(iph + 12, saddr);
        put_be32_raw(iph + 16, daddr);
        skb_reset_network_header(skb);
        skb->protocol = htons(ETH_P_IP);
        skb->dev = dev;
        return skb;
    }
    // Routes a packet and keeps it (and so its route) until the test ends.
    rtable* route_held(__be32 saddr, __be32 daddr = LOCAL, u8 tos = 0, net_device* dev = nullptr) {
        sk_buff* skb = packet(dev ? dev : eth0, saddr, daddr, tos);
        EXPECT_EQ(ip_route_input(skb, daddr, saddr, tos, skb->dev), 0);
        held.push_back(skb);
        return skb_rtable(skb);
    }
    int route_once(__be32 saddr, __be32 daddr = LOCAL, u8 tos = 0) {
        sk_buff* skb = packet(eth0, saddr, daddr, tos);
        int rc = ip_route_input(skb, daddr, saddr, tos, eth0);
        kfree_skb(skb);
        return rc;
    }
    // n sources whose input routes from eth0 to LOCAL share one chain now.
    std::vector<__be32> colliding_sources(size_t n, u32 base = 0x0A010000) {
        std::vector<__be32> v;
        unsigned want = rt_hash(LOCAL, htonl(base), eth0->ifindex, rt_genid(&init_net));
        for (u32 s = base; v.size() < n; s++)
            if (rt_hash(LOCAL, htonl(s), eth0->ifindex, rt_genid(&init_net)) == want) v.push_back(htonl(s));
        return v;
    }
    std::vector<sk_buff*> held;
};

TEST_F(RouteHook, WithoutRegistrationNothingIsCalledAndLookupsGoOn) {
    EXPECT_EQ(route_hook_lookup, &route_hook_lookup_dummy);
    EXPECT_EQ(route_hook_add, nullptr);
    EXPECT_EQ(route_hook_del, nullptr);
    EXPECT_EQ(route_once(PEER), 0);
    EXPECT_EQ(route_once(PEER), 0);
    rt_cache_flush(&init_net);
    EXPECT_TRUE(calls().empty());
    // A NULL lookup is the dummy.
    route_hook_register(rec_add, rec_del, nullptr);
    EXPECT_EQ(route_hook_lookup, &route_hook_lookup_dummy);
    EXPECT_EQ(route_once(PEER), 0);
    EXPECT_EQ(kinds(), "a");
}

TEST_F(RouteHook, NewInputRouteIsOfferedOnceAfterItIsLinkedThenOnEveryHit) {
    route_hook_register(rec_add, rec_del, rec_lookup);
    u64 hits = rt_cache_stats().in_hit;
    // tos 0xFF reaches the hooks masked with 0x1C.
    rtable* rt = route_held(PEER, LOCAL, 0xFF);
    ASSERT_EQ(kinds(), "la");
    EXPECT_EQ(calls()[0].iif, eth0->ifindex);
    EXPECT_EQ(calls()[0].oif, 0);
    EXPECT_EQ(calls()[0].daddr, LOCAL);
    EXPECT_EQ(calls()[0].saddr, PEER);
    EXPECT_EQ(calls()[0].tos, 0x1Cu);
    EXPECT_EQ(calls()[1].rt, rt);
    EXPECT_TRUE(calls()[1].linked);
    EXPECT_EQ(calls()[1].tos, 0x1Cu);
    EXPECT_EQ(rt_cache_stats().in_hit, hits);
    calls().clear();
    // The hit: asked first, then the matching entry offered once attached.
    rtable* again = route_held(PEER, LOCAL, 0xFF);
    EXPECT_EQ(again, rt);
    EXPECT_EQ(kinds(), "la");
    EXPECT_EQ(calls()[1].rt, rt);
    EXPECT_EQ(rt_cache_stats().in_hit, hits + 1);
}

TEST_F(RouteHook, WalkOffersTheEntriesBeforeTheMatchingThird) {
    std::vector<__be32> src = colliding_sources(3);
    // Each new entry goes to the head: the chain reads src[2], src[1], src[0].
    rtable* r0 = route_held(src[0]);
    rtable* r1 = route_held(src[1]);
    rtable* r2 = route_held(src[2]);
    route_hook_register(rec_add, rec_del, rec_lookup);
    EXPECT_EQ(route_held(src[0]), r0);
    ASSERT_EQ(kinds(), "laaa");
    EXPECT_EQ(calls()[1].rt, r2);
    EXPECT_EQ(calls()[2].rt, r1);
    EXPECT_EQ(calls()[3].rt, r0);
    EXPECT_EQ(calls()[3].saddr, src[0]);
    // A miss offers the whole chain before the slow path builds the new
    // entry, which is then offered once more.
    calls().clear();
    std::vector<__be32> more = colliding_sources(4);
    rtable* r3 = route_held(more[3]);
    ASSERT_EQ(kinds(), "laaaa");
    EXPECT_EQ(calls()[1].rt, r2);   // a hit leaves the chain's order
    EXPECT_EQ(calls()[4].rt, r3);
}

TEST_F(RouteHook, LookupHookAnswerIsUsedWithAReferenceAndAHit) {
    rtable* mine = dst_alloc();
    lookup_answer = mine;
    route_hook_register(rec_add, rec_del, rec_lookup);
    u64 hits = rt_cache_stats().in_hit;
    sk_buff* skb = packet(eth0, PEER, LOCAL);
    ASSERT_EQ(ip_route_input(skb, LOCAL, PEER, 0, eth0), 0);
    EXPECT_EQ(skb_rtable(skb), mine);
    EXPECT_EQ(atomic_read(&mine->refcnt), 2);
    EXPECT_EQ(atomic_read(&mine->__use), 1);
    EXPECT_EQ(rt_cache_stats().in_hit, hits + 1);
    EXPECT_EQ(mine->lastuse.load(), jiffies);
    EXPECT_EQ(kinds(), "l");
    EXPECT_EQ(rt_cache_entries(), 0);
    kfree_skb(skb);
    dst_release(mine);
}

TEST_F(RouteHook, OutputRouteIsOfferedOnceAndOutputHitsCallNothing) {
    route_hook_register(rec_add, rec_del, rec_lookup);
    rtable* rt = nullptr;
    ASSERT_EQ(ip_route_output(&init_net, PEER, 0, &rt), 0);
    ASSERT_EQ(kinds(), "a");
    EXPECT_EQ(calls()[0].iif, 0);
    EXPECT_EQ(calls()[0].oif, 0);
    EXPECT_EQ(calls()[0].daddr, PEER);
    EXPECT_EQ(calls()[0].saddr, 0u);
    EXPECT_TRUE(calls()[0].linked);
    rtable* again = nullptr;
    ASSERT_EQ(ip_route_output(&init_net, PEER, 0, &again), 0);
    EXPECT_EQ(again, rt);
    EXPECT_EQ(kinds(), "a");
    dst_release(rt);
    dst_release(again);
}

TEST_F(RouteHook, FlushTellsTheDeleteHookOfEveryReleasedEntry) {
    std::vector<__be32> src = colliding_sources(3);
    route_once(src[0]);
    route_once(src[1]);
    route_once(PEER);
    rtable* out = nullptr;
    ASSERT_EQ(ip_route_output(&init_net, PEER, 0, &out), 0);
    dst_release(out);
    int entries = rt_cache_entries();
    route_hook_register(rec_add, rec_del, rec_lookup);
    // A routing change flushes.
    fib_add_route(&init_net, {inet_addr(30, 0, 0, 0), 24, RTN_UNICAST, eth0, PEER, 0});
    fib_del_route(&init_net, inet_addr(30, 0, 0, 0), 24, RTN_UNICAST);
    ASSERT_EQ(kinds(), "dddd");
    std::multiset<std::pair<int, __be32>> told, want = {{eth0->ifindex, src[0]}, {eth0->ifindex, src[1]},
                                                         {eth0->ifindex, PEER}, {0, 0}};
    for (const HookCall& c : calls()) told.insert({c.iif, c.saddr});
    EXPECT_EQ(told, want);
    EXPECT_EQ(rt_cache_entries(), entries - 4);
}

TEST_F(RouteHook, ExpiryWorkAndGarbageCollectorTellTheDeleteHook) {
    route_once(PEER);
    rtable* busy = route_held(inet_addr(10, 0, 0, 3));
    route_hook_register(rec_add, rec_del, rec_lookup);
    // Unused for longer than the timeout, the idle entry goes at the next
    // run of the expiry work; the one a packet still holds stays.
    vclock_advance(ip_rt_gc_timeout + ip_rt_gc_interval + HZ);
    work_drain();
    ASSERT_EQ(kinds(), "d");
    EXPECT_EQ(calls()[0].saddr, PEER);
    EXPECT_TRUE(on_chain(busy));
    // Over the threshold the collector evicts idle entries on allocation,
    // the oldest first.
    for (u32 i = 0; i < u32(ipv4_dst_gc_thresh); i++) route_once(htonl(0x0A020000 + i));
    vclock_advance(2 * HZ);
    calls().clear();
    for (u32 i = 0; i < 4; i++) route_once(htonl(0x0A030000 + i));
    int dels = 0;
    for (const HookCall& c : calls()) dels += c.kind == 'd';
    EXPECT_GT(dels, 0);
    EXPECT_GT(rt_cache_stats().gc_total, 0u);
}

// The cache is sized from low memory as the kernel sizes it: the 2 GiB
// card's 768 MiB of it give 32768 buckets, so thousands of flows stay
// cached and a mirror is told of no evictions.
TEST_F(RouteHook, CacheIsSizedFromLowMemory) {
    EXPECT_EQ(rt_hash_mask + 1, 32768u);
    EXPECT_EQ(rt_hash_log, 15);
    EXPECT_EQ(ipv4_dst_gc_thresh, 32768);
    EXPECT_EQ(ip_rt_max_size, 32768 * 16);
    struct Case { u64 lowmem; unsigned long pages; unsigned buckets; };
    const Case cases[] = {
        {768ull << 20, 512 * 1024, 32768},    // 2 GiB card: a bucket per 32 KiB
        {256ull << 20, 64 * 1024, 2048},      // under 512 MiB of RAM: per 128 KiB
        {(100ull << 20) + 1, 128 * 1024, 4096},   // rounded up to a MiB, then to a power of two
        {16ull << 20, 4096, 1024},            // at least a page of buckets
        {64ull << 30, 16ul << 20, 512 * 1024},   // at most 512 Ki
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lowmem);
        EXPECT_EQ(rt_hash_size_for(c.lowmem, c.pages), c.buckets);
    }
    route_hook_register(rec_add, rec_del, rec_lookup);
    for (u32 i = 0; i < 5000; i++) route_once(htonl(0x0A020000 + i));
    int dels = 0;
    for (const HookCall& h : calls()) dels += h.kind == 'd';
    EXPECT_EQ(dels, 0);
    EXPECT_EQ(rt_cache_stats().gc_total, 0u);
}

TEST_F(RouteHook, DisabledCacheSkipsTheLookupAndTellsEachEntryAddedThenGone) {
    route_hook_register(rec_add, rec_del, rec_lookup);
    rt_cache_set_rebuild_count(&init_net, -1);
    EXPECT_FALSE(rt_caching(&init_net));
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        calls().clear();
        rtable* rt = route_held(PEER);
        ASSERT_EQ(kinds(), "ad");
        EXPECT_EQ(calls()[0].rt, rt);
        EXPECT_FALSE(calls()[0].linked);
        EXPECT_EQ(calls()[1].iif, eth0->ifindex);
        EXPECT_EQ(calls()[1].saddr, PEER);
    }
    EXPECT_EQ(rt_cache_entries(), 0);
    // Switched on again: asked first, cached.
    calls().clear();
    rt_cache_set_rebuild_count(&init_net, 4);
    route_once(PEER);
    EXPECT_EQ(kinds(), "la");
}

TEST_F(RouteHook, TooManyEmergencyRebuildsTurnCachingOff) {
    // Every entry of the chain busy and the chain over its maximum: the
    // generation is renewed; the fifth time caching stops.
    for (int round = 1; round <= 5; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(rt_caching(&init_net));
        for (__be32 s : colliding_sources(rt_chain_length_max + 2, 0x0A010000 + u32(round) * 0x10000)) route_held(s);
        EXPECT_EQ(init_net.ipv4.current_rt_cache_rebuild_count.load(), round);
    }
    EXPECT_FALSE(rt_caching(&init_net));
    EXPECT_TRUE(log_contains("Route hash chain too long!"));
    // The device named is the route's: local input goes through the loopback.
    EXPECT_EQ(log_count("lo: 5 rebuilds is over limit, route caching disabled"), 1);
    route_hook_register(rec_add, rec_del, rec_lookup);
    route_once(PEER);
    EXPECT_EQ(kinds(), "ad");
}

TEST_F(RouteHook, FailingAddHookPrintsItsDebugLineAndTheEntryStays) {
    add_result = -1;
    route_hook_register(rec_add, rec_del, rec_lookup);
    log_clear();
    rtable* rt = route_held(PEER);
    char want[96];
    std::snprintf(want, sizeof want, "<7>_route_hook_add: add fail: %d 0 167772161 167772162 0", eth0->ifindex);
    std::vector<LogLine> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].shown(), want);
    EXPECT_TRUE(on_chain(rt));
    calls().clear();
    EXPECT_EQ(route_held(PEER), rt);
}

TEST_F(RouteHook, NeighbourFailureCallsNoHook) {
    inet_set_forwarding(&init_net, nullptr, 1);
    route_hook_register(rec_add, rec_del, rec_lookup);
    // Refused twice: once, then again after the collector's retry.
    fault_inject("arp_bind_neighbour", 1, 2);
    EXPECT_EQ(route_once(PEER, inet_addr(20, 0, 0, 5)), -ENOBUFS);
    EXPECT_EQ(kinds(), "l");
    EXPECT_TRUE(log_contains("Neighbour table overflow."));
}

TEST_F(RouteHook, RedirectReplacesTheCachedOutputRoute) {
    const __be32 far = inet_addr(30, 0, 0, 5), gw2 = inet_addr(10, 0, 0, 3);
    const u8 gw2_mac[6] = {0x02, 0, 0, 0, 0, 0x03};
    fib_add_route(&init_net, {inet_addr(30, 0, 0, 0), 24, RTN_UNICAST, eth0, PEER, 0});
    neigh_update_k(eth0, gw2, gw2_mac);
    rtable* old = nullptr;
    ASSERT_EQ(ip_route_output(&init_net, far, 0, &old), 0);
    __be32 src = old->rt_src;
    dst_release(old);
    route_hook_register(rec_add, rec_del, rec_lookup);
    ip_rt_redirect(PEER, far, gw2, src, eth0);
    ASSERT_EQ(kinds(), "da");
    EXPECT_EQ(calls()[0].daddr, far);
    EXPECT_EQ(calls()[1].daddr, far);
    EXPECT_EQ(calls()[1].rt->rt_gateway, gw2);
    rtable* now = nullptr;
    ASSERT_EQ(ip_route_output(&init_net, far, 0, &now), 0);
    EXPECT_EQ(now->rt_gateway, gw2);
    dst_release(now);
}

TEST_F(RouteHook, AnAddedRouteExpiresWhatTheCacheHeld) {
    inet_set_forwarding(&init_net, nullptr, 1);
    const __be32 far = inet_addr(30, 0, 0, 5);
    rtable* before = route_held(PEER, far);
    EXPECT_EQ(before->type, RTN_UNREACHABLE);
    fib_add_route(&init_net, {inet_addr(30, 0, 0, 0), 24, RTN_UNICAST, eth1, inet_addr(20, 0, 0, 5), 0});
    route_hook_register(rec_add, rec_del, rec_lookup);
    rtable* after = route_held(PEER, far);
    EXPECT_EQ(after->type, RTN_UNICAST);
    EXPECT_EQ(after->dev, eth1);
    // The expired entry goes as the new one is installed on its chain, or
    // stays for a flush when the chains differ.
    rt_cache_flush(&init_net);
    int dels = 0;
    for (const HookCall& c : calls()) dels += c.kind == 'd' && c.daddr == far;
    EXPECT_EQ(dels, 2);   // the expired one, then the new one the flush released
}

// The hooks take indexes as shorts: one up to 65535 reaches them
// sign-extended, which loses nothing; one above would name another device
// to the mirror, so its entries stay with the kernel's cache.
TEST_F(RouteHook, IndexesBeyondSixteenBitsStayWithTheKernel) {
    struct Case { int index; bool shown; short seen; };
    const Case cases[] = {{32767, true, 32767}, {32768, true, -32768}, {65535, true, -1},
                          {65536, false, 0}, {65538, false, 0}};
    const u8 mac[6] = {0x02, 0, 0, 0, 0x02, 0x01};
    route_hook_register(rec_add, rec_del, rec_lookup);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        calls().clear();
        init_net.ifindex = c.index - 1;
        net_device* wide = simnet_create(&init_net, "eth9", mac);
        ASSERT_NE(wide, nullptr);
        ASSERT_EQ(wide->ifindex, c.index);
        inet_addr_add(wide, inet_addr(40, 0, 0, 1), 24);
        u64 hits = rt_cache_stats().in_hit;
        for (int i = 0; i < 2; i++) route_held(inet_addr(40, 0, 0, 2), inet_addr(40, 0, 0, 1), 0, wide);
        EXPECT_EQ(rt_cache_stats().in_hit, hits + 1);
        EXPECT_EQ(kinds(), c.shown ? "lala" : "");
        for (const HookCall& h : calls()) EXPECT_EQ(h.iif, c.seen);
        for (sk_buff* s : held) kfree_skb(s);
        held.clear();
        simnet_destroy(wide);
        work_drain();
        EXPECT_EQ(kinds(), c.shown ? "lalad" : "");
    }
}

TEST_F(RouteHook, UnregisterWaitsForAGracePeriodAndRestoresTheDummy) {
    route_hook_register(rec_add, rec_del, rec_lookup);
    unsigned long gp = rcu_grace_periods();
    route_hook_unregister();
    EXPECT_GT(rcu_grace_periods(), gp);
    EXPECT_EQ(route_hook_lookup, &route_hook_lookup_dummy);
    route_once(PEER);
    rt_cache_flush(&init_net);
    EXPECT_TRUE(calls().empty());
}

}  // namespace
