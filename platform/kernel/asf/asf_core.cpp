// The fast path's core: flows, runtime commands, node pools, statistics,
// interfaces, layer-2 learning and its start.
#include <array>
#include <cstring>
#include <mutex>
#include "kern/asf.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/time.h"

// Keeps the fast path's shared tables: flows hashed into buckets, configuration identities per
// VSG, counters per CPU, node pools, mapped devices and learned layer-2 headers. Flows are made
// and freed in pairs through ASFFFPRuntime, one flow for each direction, joined by pOther. A timer
// started by asf_init copies the table under the flow lock, then reports each flow's idle time to
// the control layer once the lock is dropped. Pools and learned headers have locks of their own.
// The start must run before the timer is touched, which the started flag records for exit and
// reset.
unsigned long asf_cpu_map;
DEFINE_SPINLOCK(ffp_table_lock);
// Null until asfctrl_init sets it, and null again after asfctrl_exit or a reset, so a caller has
// to test it first.
void (*pFFPFlowValidatefn)(u32, ASFFFPFlowInfo_t*) = nullptr;

namespace {

// ---- Pools ---------------------------------------------------------------------------------
struct asf_pool {
    bool exists = false;
    std::string name;
    u32 elem_size = 0, max_heap = 0, per_core = 0;
    std::vector<void*> global_free;                  // preallocated, not in a CPU cache
    std::array<std::vector<void*>, NR_CPUS> cpu_free;
    std::vector<void*> all;                          // every preallocated element
    u32 in_use = 0, heap_in_use = 0, failures = 0;
};
constexpr u32 max_pools = 8;
// Each pool's lock, beside the state.
struct asf_pool_lock {
    spinlock_t lock{"asf_pool"};
};
std::array<asf_pool_lock, max_pools> pool_locks;

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct asf_core_state {
    // Flows.
    std::array<ffp_flow*, ASF_FFP_BUCKETS> buckets{};
    std::array<ASFFFPConfigIdentity_t, ASF_MAX_VSGS> vsg_identity{};
    // Statistics.
    std::array<ASFFFPGlobalStats_t, NR_CPUS> gstats{};
    std::array<std::array<ASFFFPGlobalStats_t, NR_CPUS>, ASF_MAX_VSGS> vstats{};
    std::array<asf_pool, max_pools> pools{};
    // Interfaces: the devices go with their namespaces.
    std::array<net_device*, ASF_MAX_IFACES> ifaces{};
    // Layer-2 headers, under l2_lock.
    std::vector<asf_l2blob> l2blobs;
    // The activity timer runs.
    bool started = false;
};
asf_core_state st;
std::mutex l2_lock;
timer_list activity_timer;

// ---- Flows -------------------------------------------------------------------------------------

bool same_key(const ffp_flow* f, u32 vsg, const ASFFFPFlowTuple_t& t, u32 zone) {
    return f->ulVsgId == vsg && f->ulZoneId == zone && f->ulSrcIp == t.ulSrcIp[0] && f->ulDestIp == t.ulDestIp[0] &&
           f->usSrcPort == t.usSrcPort && f->usDestPort == t.usDestPort && f->ucProtocol == t.ucProtocol;
}

// The ports are packed into one word: 0x03E8 and 0x0050 give 0x03E80050. The protocol is not
// hashed, so two flows that differ only in it share a bucket and same_key tells them apart.
u32 tuple_hash(u32 vsg, const ASFFFPFlowTuple_t& t, u32 zone) {
    return ASFFFPComputeFlowHash1(t.ulSrcIp[0], t.ulDestIp[0], u32(t.usSrcPort) << 16 | t.usDestPort, vsg, zone);
}

// Under ffp_table_lock.
ffp_flow* find_locked(u32 vsg, const ASFFFPFlowTuple_t& t, u32 zone, ffp_flow*** link = nullptr) {
    ffp_flow** pp = &st.buckets[tuple_hash(vsg, t, zone) & (ASF_FFP_BUCKETS - 1)];
    for (; *pp; pp = &(*pp)->pNext)
        if (same_key(*pp, vsg, t, zone)) {
            if (link) *link = pp;
            return *pp;
        }
    return nullptr;
}

// Builds a flow that is in no bucket yet; the caller sets pOther and links it. Returns null when
// memory runs out.
ffp_flow* new_flow(u32 vsg, const ASFFFPFlowDir_t& d, const ASFFFPConfigIdentity_t& id) {
    auto* f = new (std::nothrow) ffp_flow;
    if (!f) return nullptr;
    f->ulVsgId = vsg;
    f->ulZoneId = d.ulZoneId;
    f->ulSrcIp = d.tuple.ulSrcIp[0];
    f->ulDestIp = d.tuple.ulDestIp[0];
    f->usSrcPort = d.tuple.usSrcPort;
    f->usDestPort = d.tuple.usDestPort;
    f->ucProtocol = d.tuple.ucProtocol;
    // Kept so that linking and unlinking reach the same bucket without hashing again. The key
    // fields must therefore not change while the flow is linked.
    f->ulHashVal = tuple_hash(vsg, d.tuple, d.ulZoneId);
    f->ulInacTime = d.ulInacTimeout;
    // The idle clock starts at creation, so a flow that never sees a packet still ages.
    f->ulLastPktInAt = jiffies;
    f->configIdentity = id;
    f->bIPsecIn = d.bIPsecIn;
    f->bIPsecOut = d.bIPsecOut;
    f->ipsecInfo = d.ipsecInfo;
    return f;
}

void link_flow(ffp_flow* f) {
    ffp_flow*& head = st.buckets[f->ulHashVal & (ASF_FFP_BUCKETS - 1)];
    f->pNext = head;
    head = f;
}

void unlink_flow(ffp_flow* f) {
    for (ffp_flow** pp = &st.buckets[f->ulHashVal & (ASF_FFP_BUCKETS - 1)]; *pp; pp = &(*pp)->pNext)
        if (*pp == f) {
            *pp = f->pNext;
            return;
        }
}

// Both flows are allocated before either is linked, so a failure leaves the table as it was. The
// lock covers the search and the insert together, or two callers could both find the key free.
int create_flows(u32 vsg, const ASFFFPCreateFlowsInfo_t* c) {
    FfpTableLock hold;
    if (find_locked(vsg, c->flow1.tuple, c->flow1.ulZoneId) || find_locked(vsg, c->flow2.tuple, c->flow2.ulZoneId))
        return ASF_FAILURE;
    ffp_flow* a = new_flow(vsg, c->flow1, c->configIdentity);
    ffp_flow* b = a ? new_flow(vsg, c->flow2, c->configIdentity) : nullptr;
    if (!b) {
        // a may be null here, which delete accepts.
        delete a;
        return ASF_FAILURE;
    }
    // The partners are joined before they enter the buckets, so a flow found in the table already
    // has its pOther.
    a->pOther = b;
    b->pOther = a;
    link_flow(a);
    link_flow(b);
    return ASF_SUCCESS;
}

// A pair goes together: deleting either direction deletes both.
int delete_flows(u32 vsg, const ASFFFPDeleteFlowsInfo_t* d) {
    FfpTableLock hold;
    ffp_flow* f = find_locked(vsg, d->tuple, d->ulZoneId);
    if (!f) return ASF_FAILURE;
    // Read before f is freed. Both flows are unlinked before either delete, so no chain leads to
    // freed memory.
    ffp_flow* o = f->pOther;
    unlink_flow(f);
    if (o) unlink_flow(o);
    delete f;
    delete o;
    return ASF_SUCCESS;
}

// Changes only the direction that matches the tuple; the partner needs its own command. Each flag
// selects one group of fields, and a group whose flag is clear keeps its values.
int modify_flow(u32 vsg, const ASFFFPUpdateFlowParams_t* m) {
    FfpTableLock hold;
    ffp_flow* f = find_locked(vsg, m->tuple, m->ulZoneId);
    if (!f) return ASF_FAILURE;
    if (m->bFFPConfigIdentityUpdate) f->configIdentity = m->configIdentity;
    if (m->bIPsecConfigIdentityUpdate) {
        f->bIPsecIn = m->bIPsecIn;
        f->bIPsecOut = m->bIPsecOut;
        f->ipsecInfo = m->ipsecInfo;
    }
    return ASF_SUCCESS;
}

void free_all_flows() {
    FfpTableLock hold;
    for (ffp_flow*& head : st.buckets) {
        while (ffp_flow* f = head) {
            head = f->pNext;
            delete f;
        }
    }
}

// ---- The activity timer ----------------------------------------------------------------------
void activity_timer_fn(unsigned long) {
    asf_ffp_activity_scan();
    mod_timer(&activity_timer, jiffies + ASF_ACTIVITY_PERIOD);
}

void asf_core_reset() {
    if (st.started) del_timer(&activity_timer);
    free_all_flows();
    for (u32 i = 0; i < max_pools; i++)
        if (st.pools[i].exists) asfDestroyPool(i);
    {
        std::lock_guard<std::mutex> g(l2_lock);
        st = {};
    }
    asf_cpu_map = 0;
    pFFPFlowValidatefn = nullptr;
}

}  // namespace

kernel_reset_hook(asf_core_reset);

// ---- Flow table API ------------------------------------------------------------------------------
u32 ASFFFPComputeFlowHash1(__be32 src, __be32 dst, u32 ports, u32 vsg, u32 zone) {
    // The VSG goes into the top byte of c: VSG 2 adds 0x02000000. Source and destination enter in
    // different ways, so the two directions of a connection generally get different hashes.
    u32 a = src ^ 0x9E3779B9u, b = dst + 0x7F4A7C15u, c = ports ^ (vsg << 24) ^ zone;
    // Each shift pair is a rotation, here left by 4, and the u32 sums wrap. The steps feed one
    // another, so their order is part of the result.
    a -= c; a ^= (c << 4) | (c >> 28); c += b;
    b -= a; b ^= (a << 6) | (a >> 26); a += c;
    c -= b; c ^= (b << 8) | (b >> 24); b += a;
    a -= c; a ^= (c << 16) | (c >> 16); c += b;
    b -= a; b ^= (a << 19) | (a >> 13); a += c;
    c -= b; c ^= (b << 4) | (b >> 28);
    return c;
}

ffp_flow* ffp_bucket_first(u32 hash) { return st.buckets[hash & (ASF_FFP_BUCKETS - 1)]; }

std::vector<ffp_flow> ffp_flows() {
    std::vector<ffp_flow> v;
    FfpTableLock hold;
    for (ffp_flow* head : st.buckets)
        for (ffp_flow* f = head; f; f = f->pNext) v.push_back(*f);
    return v;
}

size_t ffp_flow_count() {
    size_t n = 0;
    FfpTableLock hold;
    for (ffp_flow* head : st.buckets)
        for (ffp_flow* f = head; f; f = f->pNext) n++;
    return n;
}

ASFFFPConfigIdentity_t asf_vsg_config_identity(u32 vsg) { return vsg < ASF_MAX_VSGS ? st.vsg_identity[vsg] : ASFFFPConfigIdentity_t{}; }
void ASFFFPUpdateConfigIdentity(u32 vsg, ASFFFPConfigIdentity_t id) {
    if (vsg < ASF_MAX_VSGS) st.vsg_identity[vsg] = id;
}

int ASFFFPRuntime(u32 vsg, u32 cmd, void* args, u32 len, void*, u32) {
    // args is cast to the command's structure below, so each case first checks that len covers it.
    // A longer buffer is accepted.
    if (vsg >= ASF_MAX_VSGS || !args) return ASF_FAILURE;
    switch (cmd) {
    case ASF_FFP_CREATE_FLOWS:
        return len >= sizeof(ASFFFPCreateFlowsInfo_t) ? create_flows(vsg, static_cast<ASFFFPCreateFlowsInfo_t*>(args)) : ASF_FAILURE;
    case ASF_FFP_DELETE_FLOWS:
        return len >= sizeof(ASFFFPDeleteFlowsInfo_t) ? delete_flows(vsg, static_cast<ASFFFPDeleteFlowsInfo_t*>(args)) : ASF_FAILURE;
    case ASF_FFP_MODIFY_FLOWS:
        return len >= sizeof(ASFFFPUpdateFlowParams_t) ? modify_flow(vsg, static_cast<ASFFFPUpdateFlowParams_t*>(args)) : ASF_FAILURE;
    default:
        return ASF_FAILURE;
    }
}

// Reports taken outside the table lock: the callback issues runtime commands.
void asf_ffp_activity_scan() {
    std::vector<ASFFFPFlowInfo_t> infos;
    std::vector<u32> vsgs;
    {
        FfpTableLock hold;
        for (ffp_flow* head : st.buckets)
            for (ffp_flow* f = head; f; f = f->pNext) {
                ASFFFPFlowInfo_t i{};
                i.tuple.ulSrcIp[0] = f->ulSrcIp;
                i.tuple.ulDestIp[0] = f->ulDestIp;
                i.tuple.usSrcPort = f->usSrcPort;
                i.tuple.usDestPort = f->usDestPort;
                i.tuple.ucProtocol = f->ucProtocol;
                i.ulZoneId = f->ulZoneId;
                i.ulHashVal = f->ulHashVal;
                i.ulInactiveTime = (jiffies - f->ulLastPktInAt) / HZ;
                infos.push_back(i);
                vsgs.push_back(f->ulVsgId);
            }
    }
    for (size_t k = 0; k < infos.size(); k++) asfctrl_fnFlowActivityRefresh(vsgs[k], &infos[k]);
}

void asf_ct_activity_refresh(ASFFFPFlowInfo_t*) {}

// ---- Statistics -------------------------------------------------------------------------------
ASFFFPGlobalStats_t* asf_gstats_this_cpu() { return &st.gstats[smp_processor_id() % NR_CPUS]; }
ASFFFPGlobalStats_t* asf_vsg_stats_this_cpu(u32 vsg) { return &st.vstats[vsg % ASF_MAX_VSGS][smp_processor_id() % NR_CPUS]; }
ASFFFPGlobalStats_t asf_gstats_cpu(int cpu) { return st.gstats[cpu % NR_CPUS]; }
ASFFFPGlobalStats_t asf_vsg_stats_cpu(u32 vsg, int cpu) { return st.vstats[vsg % ASF_MAX_VSGS][cpu % NR_CPUS]; }

// ---- Pools --------------------------------------------------------------------------------------
int asfCreatePool(const char* name, u32 n_global, u32 max_heap, u32 per_core, u32 elem_size, u32* id) {
    *id = ASF_INVALID_POOL_ID;
    if (fault_should_fail("asfCreatePool")) return 1;
    u32 i = 0;
    while (i < max_pools && st.pools[i].exists) i++;
    if (i == max_pools || !elem_size) return 1;
    asf_pool& p = st.pools[i];
    p.name = name;
    p.elem_size = elem_size;
    p.max_heap = max_heap;
    p.per_core = per_core;
    for (u32 k = 0; k < n_global; k++) {
        void* e = kzalloc(elem_size, GFP_KERNEL);
        if (!e) {
            for (void* x : p.all) kfree(x);
            p.all.clear();
            return 1;
        }
        p.all.push_back(e);
    }
    p.global_free = p.all;
    p.exists = true;
    *id = i;
    return 0;
}

int asfDestroyPool(u32 id) {
    if (id >= max_pools || !st.pools[id].exists) return 1;
    asf_pool& p = st.pools[id];
    for (void* x : p.all) kfree(x);
    p.all.clear();
    p.global_free.clear();
    for (auto& c : p.cpu_free) c.clear();
    p.in_use = p.heap_in_use = p.failures = 0;
    p.exists = false;
    return 0;
}

// The CPU's cache first; an empty cache refills with up to half its size
// from the global list; then the heap reserve.
void* asfGetNode(u32 id, char* bHeap) {
    *bHeap = 0;
    if (id >= max_pools) return nullptr;
    asf_pool& p = st.pools[id];
    unsigned long flags;
    spin_lock_irqsave(&pool_locks[id].lock, flags);
    if (!p.exists) {
        spin_unlock_irqrestore(&pool_locks[id].lock, flags);
        return nullptr;
    }
    auto& cache = p.cpu_free[smp_processor_id() % NR_CPUS];
    if (cache.empty()) {
        u32 take = std::max<u32>(1, p.per_core / 2);
        while (take-- && !p.global_free.empty()) {
            cache.push_back(p.global_free.back());
            p.global_free.pop_back();
        }
    }
    void* e = nullptr;
    if (!cache.empty()) {
        e = cache.back();
        cache.pop_back();
    } else if (p.heap_in_use < p.max_heap) {
        spin_unlock_irqrestore(&pool_locks[id].lock, flags);
        e = kzalloc(p.elem_size, GFP_ATOMIC);
        spin_lock_irqsave(&pool_locks[id].lock, flags);
        if (e) {
            p.heap_in_use++;
            *bHeap = 1;
        }
    }
    if (e) p.in_use++;
    else p.failures++;
    spin_unlock_irqrestore(&pool_locks[id].lock, flags);
    return e;
}

void asfReleaseNode(u32 id, void* node, char bHeap) {
    if (id >= max_pools || !node) return;
    asf_pool& p = st.pools[id];
    SpinLockIrqSave hold(pool_locks[id].lock);
    p.in_use--;
    if (bHeap) {
        p.heap_in_use--;
        kfree(node);
        return;
    }
    auto& cache = p.cpu_free[smp_processor_id() % NR_CPUS];
    if (cache.size() < p.per_core) cache.push_back(node);
    else p.global_free.push_back(node);
}

asf_pool_stats asf_pool_state(u32 id) {
    asf_pool_stats s;
    if (id >= max_pools) return s;
    asf_pool& p = st.pools[id];
    SpinLockIrqSave hold(pool_locks[id].lock);
    s.exists = p.exists;
    s.in_use = p.in_use;
    s.heap_in_use = p.heap_in_use;
    s.failures = p.failures;
    for (auto& c : p.cpu_free) s.per_cpu_cached += u32(c.size());
    return s;
}

u32 asf_pool_count() {
    u32 n = 0;
    for (auto& p : st.pools) n += p.exists;
    return n;
}

// ---- Interfaces ----------------------------------------------------------------------------------
// The table is read by the receive hook in softirq: its words are
// published whole.
int asf_iface_set(u32 id, net_device* dev) {
    if (id >= ASF_MAX_IFACES || __atomic_load_n(&st.ifaces[id], __ATOMIC_ACQUIRE)) return ASF_FAILURE;
    __atomic_store_n(&st.ifaces[id], dev, __ATOMIC_RELEASE);
    return ASF_SUCCESS;
}

net_device* asf_iface_dev(u32 id) { return id < ASF_MAX_IFACES ? __atomic_load_n(&st.ifaces[id], __ATOMIC_ACQUIRE) : nullptr; }

int ASFUnMapInterface(u32 id) {
    net_device* dev = asf_iface_dev(id);
    if (!dev) return ASF_FAILURE;
    __atomic_store_n(&st.ifaces[id], nullptr, __ATOMIC_RELEASE);
    synchronize_net();   // a receive hook still comparing against it is done
    dev_put(dev);
    return ASF_SUCCESS;
}

namespace {
bool asf_iface_mapped(const net_device* dev) {
    for (u32 id = 0; id < ASF_MAX_IFACES; id++)
        if (__atomic_load_n(&st.ifaces[id], __ATOMIC_ACQUIRE) == dev) return true;
    return false;
}
}  // namespace

// Only frames of mapped devices, and only on the data-plane CPUs: the fast
// path counts what it sees and, with no forwarding of its own in this
// build, leaves every packet to Linux.
int asf_ffp_devfp_rx(sk_buff* skb, net_device* dev) {
    int cpu = smp_processor_id();
    if (cpu < 0 || cpu >= NR_CPUS || !(asf_cpu_map >> cpu & 1)) return 0;
    if (!dev || !asf_iface_mapped(dev)) return 0;
    asf_gstats_this_cpu()->ulInPkts++;
    (void)skb;
    return 0;
}

// ---- Layer-2 learning ----------------------------------------------------------------------------
sk_buff* asf_l2blob_dummy_alloc(const ASFFFPFlowTuple_t* t, u8 tos) {
    // 128 bytes less the 32 reserved leave 96, enough for the longer header of 40.
    sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve(skb, 32);
    if (t->bIPv6) {
        u8* ip = skb_put(skb, 40);
        std::memset(ip, 0, 40);
        // The version and the upper half of tos share this byte, and the lower half starts the
        // next: tos 0xB8 gives 0x6B and 0x80.
        ip[0] = u8(0x60 | tos >> 4);
        ip[1] = u8(tos << 4);
        ip[6] = t->ucProtocol;
        ip[7] = 64;
        std::memcpy(ip + 8, t->ulSrcIp, 16);
        std::memcpy(ip + 24, t->ulDestIp, 16);
        skb->protocol = htons(ETH_P_IPV6);
    } else {
        u8* ip = skb_put(skb, 20);
        std::memset(ip, 0, 20);
        // Version 4 and a header of five 32-bit words, the 20 bytes that are also the total
        // length, as there is no payload.
        ip[0] = 0x45;
        ip[1] = tos;
        be16_store(ip + 2, 20);
        ip[8] = 64;
        ip[9] = t->ucProtocol;
        put_be32_raw(ip + 12, t->ulSrcIp[0]);
        put_be32_raw(ip + 16, t->ulDestIp[0]);
        // Comes last because the checksum covers every field set above.
        ip_send_check(ip);
        skb->protocol = htons(ETH_P_IP);
    }
    skb_reset_network_header(skb);
    skb->pkt_type = PACKET_HOST;
    return skb;
}

// Only a forwarding route has a layer-2 header to learn.
int asf_l2blob_catch(sk_buff* skb, u32, u32, u32) {
    dst_entry* rt = skb_dst(skb);
    if (!rt || !rt->dev || rt->error || rt->type != RTN_UNICAST) {
        kfree_skb(skb);
        return ASF_FAILURE;
    }
    const u8* ip = skb_network_header(skb);
    asf_l2blob b{};
    b.dev = rt->dev->name;
    std::memcpy(b.src_mac, rt->dev->dev_addr, 6);
    if (skb->protocol == htons(ETH_P_IPV6)) {
        b.tuple.bIPv6 = 1;
        std::memcpy(b.tuple.ulSrcIp, ip + 8, 16);
        std::memcpy(b.tuple.ulDestIp, ip + 24, 16);
        b.tuple.ucProtocol = ip[6];
        b.resolved = ndisc_neigh_lookup(rt->dev, static_cast<rt6_info*>(rt)->rt6i_gateway, b.dst_mac);
    } else {
        b.tuple.ulSrcIp[0] = get_be32_raw(ip + 12);
        b.tuple.ulDestIp[0] = get_be32_raw(ip + 16);
        b.tuple.ucProtocol = ip[9];
        b.resolved = neigh_lookup_k(rt->dev, rt->rt_gateway ? rt->rt_gateway : b.tuple.ulDestIp[0], b.dst_mac);
    }
    kfree_skb(skb);
    std::lock_guard<std::mutex> g(l2_lock);
    st.l2blobs.push_back(b);
    return ASF_SUCCESS;
}

std::vector<asf_l2blob> asf_l2blobs() {
    std::lock_guard<std::mutex> g(l2_lock);
    return st.l2blobs;
}

// ---- Start ----------------------------------------------------------------------------------------
// The flow table is static; then the CPU map, the IPv6 part and last the
// multicast context, whose result the initcall does not use.
int asf_init() {
    asf_cpu_map = asf_dataplane_cpu_mask();
    if (fault_should_fail("asf_ipv6_init")) {
        printk(KERN_INFO "IPV6 initialization failed\n");
        return -ENOMEM;
    }
    asf_mcast_napi_init();
    devfp_register_rx_hook(asf_ffp_devfp_rx);
    setup_timer(&activity_timer, activity_timer_fn, 0);
    mod_timer(&activity_timer, jiffies + ASF_ACTIVITY_PERIOD);
    st.started = true;
    return 0;
}
device_initcall_seq(asf_init, 50);

void asf_exit() {
    if (st.started) del_timer_sync(&activity_timer);
    st.started = false;
    free_all_flows();
    asf_mcast_napi_deinit();
}
