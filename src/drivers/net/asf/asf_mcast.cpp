// The multicast fast path: packets handed in by an outside module are
// queued, drained by a NAPI context on lo4 of asf_net on a data-plane CPU,
// matched against multicast flows (made on a flow's first packet when VRF
// 4's IPsec policy protects it) and given to the IPsec output.
#include <cstring>
#include <new>
#include "kern/init.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/machdep.h"
#include "kern/smp.h"
#include "kern/printk.h"
#include "kern/time.h"
#include "kern/workqueue.h"
#include "net/asf_mcast.h"
#include "net/vrf.h"

asf_mcast_list_head asf_mcast_napi_skb_list_head;
DEFINE_SPINLOCK(asf_mcast_napi_skb_list_lock);
napi_struct asf_mcast_napi;
u32 mcast_napi_pool_id = ASF_INVALID_POOL_ID;
unsigned long asf_mcast_napi_cpu_mask;
int (*pMulticastFlowCreatefn)(sk_buff*) = nullptr;
void (*pMulticastFlowValidatefn)(u32, ASFFFPFlowInfo_t*) = nullptr;
EXPORT_SYMBOL(ASFFFPRegisterMultiCastFunctions);
EXPORT_SYMBOL(multicast_ct_refresh);
EXPORT_SYMBOL(asfctrl_multicast_forward_flow_delete);

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct asf_mcast_state {
    net_device* mcast_lo4 = nullptr;   // held while the NAPI context is attached to it
    unsigned long stranded_drops = 0;
};
asf_mcast_state st;

// Hook pointers are plain words, written without a lock and read in the
// packet path: relaxed atomics keep those lone reads defined.
template <typename T> T load_word(const T& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }
template <typename T> void store_word(T& w, T v) { __atomic_store_n(&w, v, __ATOMIC_RELAXED); }

// ---- The queue (under asf_mcast_napi_skb_list_lock) -----------------------------------------
void list_append(asf_mcast_napi_node* n) {
    auto& h = asf_mcast_napi_skb_list_head;
    n->next = nullptr;
    n->prev = h.prev;
    if (h.prev) h.prev->next = n;
    else h.next = n;
    h.prev = n;
}

void list_unlink(asf_mcast_napi_node* n) {
    auto& h = asf_mcast_napi_skb_list_head;
    if (n->prev) n->prev->next = n->next;
    else h.next = n->next;
    if (n->next) n->next->prev = n->prev;
    else h.prev = n->prev;
    n->next = n->prev = nullptr;
}

// The packet and heap flag are read out before the node goes back: once
// released, another CPU may take it and overwrite them.
sk_buff* node_take(asf_mcast_napi_node* n) {
    sk_buff* skb = n->skb;
    char heap = n->bHeap;
    asfReleaseNode(mcast_napi_pool_id, n, heap);
    return skb;
}

// ---- Flows --------------------------------------------------------------------------------------
struct mcast_match {
    ASFFFPFlowInfo_t info;
    ASFFFPConfigIdentity_t configIdentity;
    u8 bIPsecOut;
    ASFFFPIpsecInfo_t ipsecInfo;
};

ffp_flow* mcast_flow_find_locked(__be32 src, __be32 dst, u8 proto) {
    u32 hash = ASFFFPComputeFlowHash1(src, dst, 0, 0, 0);
    for (ffp_flow* f = ffp_bucket_first(hash); f; f = f->pNext)
        if (f->ulSrcIp == src && f->ulDestIp == dst && f->ucProtocol == proto && !f->usSrcPort && !f->usDestPort &&
            !f->ulVsgId && !f->ulZoneId)
            return f;
    return nullptr;
}

// Counts the packet on the flow it matches and copies out what the rest
// of the road needs: validation and the IPsec output run without the
// table lock, since they issue runtime commands of their own.
bool mcast_flow_match(__be32 src, __be32 dst, u8 proto, unsigned len, mcast_match* m) {
    FfpTableLock hold;
    ffp_flow* f = mcast_flow_find_locked(src, dst, proto);
    if (!f) return false;
    f->ulInPkts++;
    f->ulInBytes += len;
    f->ulLastPktInAt = jiffies;
    m->info = {};
    m->info.tuple.ulSrcIp[0] = f->ulSrcIp;
    m->info.tuple.ulDestIp[0] = f->ulDestIp;
    m->info.tuple.usSrcPort = f->usSrcPort;
    m->info.tuple.usDestPort = f->usDestPort;
    m->info.tuple.ucProtocol = f->ucProtocol;
    m->info.ulZoneId = f->ulZoneId;
    m->info.ulHashVal = f->ulHashVal;
    m->configIdentity = f->configIdentity;
    m->bIPsecOut = f->bIPsecOut;
    m->ipsecInfo = f->ipsecInfo;
    return true;
}

void mcast_flow_count_out(__be32 src, __be32 dst, u8 proto, unsigned len) {
    FfpTableLock hold;
    if (ffp_flow* f = mcast_flow_find_locked(src, dst, proto)) {
        f->ulOutPkts++;
        f->ulOutBytes += len;
    }
}

// The get-flow hook for (src, dst, proto) in the namespace of lo4.
// -ENODEV when lo4 is gone, else the hook's result.
int mcast_ipsec_flow(__be32 src, __be32 dst, u8 proto, u8* in, u8* out, ASFFFPIpsecInfo_t* info) {
    asf_ipsec_get_flow4_t hook = load_word(pIPsecGetFlow4fn);
    flowi fl;
    fl.fl4_dst = dst;
    fl.fl4_src = src;
    fl.fl4_tos = 0;
    fl.proto = proto;
    net_device* lo4 = dev_get_by_name(asf_net, "lo4");
    if (!lo4) return -ENODEV;
    int r = hook(in, out, info, dev_net(lo4), &fl);
    dev_put(lo4);
    return r;
}

void tuple_to_dir(ASFFFPFlowDir_t* d, __be32 src, __be32 dst, u8 proto) {
    d->tuple = {};
    d->tuple.ulSrcIp[0] = src;
    d->tuple.ulDestIp[0] = dst;
    d->tuple.ucProtocol = proto;
    d->ulZoneId = 0;
    d->ulInacTimeout = ASF_UDP_INAC_TMOUT;
}

struct mcast_delete_work {
    work_struct work;
    u8 info[ASF_MCAST_DELETE_COPY];
};

void asfctrl_multicast_forward_flow_delete_wq(work_struct* w) {
    auto* item = container_of(w, mcast_delete_work, work);
    ASFFFPFlowInfo_t info{};
    std::memcpy(&info, item->info, ASF_MCAST_DELETE_COPY);
    kfree(item);
    asfctrl_multicast_forward_flow_delete(&info);
}

void asf_mcast_reset() {
    st = {};
    asf_mcast_napi_skb_list_head = {};
    mcast_napi_pool_id = ASF_INVALID_POOL_ID;
    asf_mcast_napi_cpu_mask = 0;
    pMulticastFlowCreatefn = nullptr;
    pMulticastFlowValidatefn = nullptr;
    asf_mcast_napi.~napi_struct();
    new (&asf_mcast_napi) napi_struct;
}

}  // namespace

kernel_reset_hook(asf_mcast_reset);

// ---- CPU masks ------------------------------------------------------------------------------------
// The isolated CPUs of the command line, or every CPU online now.
unsigned long asf_dataplane_cpu_mask() { return cpu_isolated_map ? cpu_isolated_map : cpu_online_map; }

// ---- Scheduling -----------------------------------------------------------------------------------
void net_napi_backlog(void* arg) {
    auto* napi = static_cast<napi_struct*>(arg);
    if (napi_disable_pending(napi)) return;
    napi_schedule(napi);
}

int napi_schedule_cpu_any(napi_struct* napi) {
    return smp_call_function_any(asf_mcast_napi_cpu_mask, net_napi_backlog, napi, 0);
}

int asf_mcast_napi_send_packet(sk_buff* skb) {
    char heap = 0;
    auto* node = static_cast<asf_mcast_napi_node*>(asfGetNode(mcast_napi_pool_id, &heap));
    if (!node) {
        kfree_skb(skb);
        return 0;
    }
    node->skb = skb;
    node->bHeap = heap;
    spin_lock_bh(&asf_mcast_napi_skb_list_lock);
    list_append(node);
    spin_unlock_bh(&asf_mcast_napi_skb_list_lock);
    // With no data-plane CPU online nothing would ever poll the queue: the
    // packet is not left in it to wait for a CPU that may never come.
    if (napi_schedule_cpu_any(&asf_mcast_napi)) {
        spin_lock_bh(&asf_mcast_napi_skb_list_lock);
        list_unlink(node);
        spin_unlock_bh(&asf_mcast_napi_skb_list_lock);
        kfree_skb(node_take(node));
        __atomic_fetch_add(&st.stranded_drops, 1, __ATOMIC_RELAXED);
    }
    return 0;
}
EXPORT_SYMBOL(asf_mcast_napi_send_packet);

// A batch of at most `budget` packets is unlinked under the queue lock and
// processed after it is released, so the IPsec output and the hooks it
// calls never run under it (one of them queueing again would deadlock,
// and producers on other CPUs would spin through the whole batch).
int asf_mcast_napi_poll(napi_struct* napi, int budget) {
    sk_buff* batch = nullptr;
    sk_buff** tail = &batch;
    int taken = 0;
    spin_lock_bh(&asf_mcast_napi_skb_list_lock);
    while (taken < budget && asf_mcast_napi_skb_list_head.next) {
        asf_mcast_napi_node* n = asf_mcast_napi_skb_list_head.next;
        list_unlink(n);
        sk_buff* skb = node_take(n);
        skb->next = nullptr;
        *tail = skb;
        tail = &skb->next;
        taken++;
    }
    spin_unlock_bh(&asf_mcast_napi_skb_list_lock);
    int done = 0;
    while (sk_buff* skb = batch) {
        batch = skb->next;
        skb->next = nullptr;
        ASFProcessMcastPkts(skb);
        done++;
    }
    if (done < budget) {
        napi_complete(napi);
        // A packet queued after the batch was taken found the context
        // still scheduled and did not schedule it again.
        spin_lock_bh(&asf_mcast_napi_skb_list_lock);
        bool more = asf_mcast_napi_skb_list_head.next != nullptr;
        spin_unlock_bh(&asf_mcast_napi_skb_list_lock);
        if (more) napi_schedule(napi);
    }
    return done;
}

size_t asf_mcast_queue_len() {
    size_t n = 0;
    spin_lock_bh(&asf_mcast_napi_skb_list_lock);
    for (auto* p = asf_mcast_napi_skb_list_head.next; p; p = p->next) n++;
    spin_unlock_bh(&asf_mcast_napi_skb_list_lock);
    return n;
}

unsigned long asf_mcast_stranded_drops() { return __atomic_load_n(&st.stranded_drops, __ATOMIC_RELAXED); }

// ---- Processing --------------------------------------------------------------------------------------
int ASFProcessMcastPkts(sk_buff* skb) {
    asf_gstats_this_cpu()->ulInPkts++;
    asf_vsg_stats_this_cpu(0)->ulInPkts++;
    if (!load_word(ulMulticastSpdStatus_g)) {
        kfree_skb(skb);
        return -1;
    }
    // The outside module's packet is not trusted to hold a whole header.
    if (skb_headlen(skb) < 20 || skb->data[0] >> 4 != 4) {
        kfree_skb(skb);
        return -1;
    }
    skb_reset_network_header(skb);
    iphdr_v ip = ip_hdr(skb);
    __be32 src = ip.saddr(), dst = ip.daddr();
    u8 proto = ip.protocol();
    mcast_match m;
    if (!mcast_flow_match(src, dst, proto, skb->len, &m)) {
        auto create = load_word(pMulticastFlowCreatefn);
        if (!create || (create(skb) & 0xFFFF) || !mcast_flow_match(src, dst, proto, skb->len, &m)) {
            kfree_skb(skb);
            return -1;
        }
    }
    asf_gstats_this_cpu()->ulInPktFlowMatches++;
    asf_vsg_stats_this_cpu(0)->ulInPktFlowMatches++;
    ASFFFPConfigIdentity_t now = asf_vsg_config_identity(0);
    auto validate = load_word(pMulticastFlowValidatefn);
    if ((now.ulConfigMagicNumber != m.configIdentity.ulConfigMagicNumber ||
         now.l2blobMagicNumber != m.configIdentity.l2blobMagicNumber) &&
        load_word(pFFPFlowValidatefn) && validate)
        validate(0, &m.info);
    auto out = load_word(pFFPIPSecOut);
    if (m.bIPsecOut && out) {
        unsigned len = skb->len;
        if (out(0, skb, &m.ipsecInfo) == 0) {
            mcast_flow_count_out(src, dst, proto, len);
            for (ASFFFPGlobalStats_t* s : {asf_gstats_this_cpu(), asf_vsg_stats_this_cpu(0)}) {
                s->ulOutPkts++;
                s->ulOutBytes += len;
            }
            return 0;
        }
    }
    kfree_skb(skb);
    return -1;
}
EXPORT_SYMBOL(ASFProcessMcastPkts);

// ---- Flow creation, validation, deletion -------------------------------------------------------------
int asfctrl_multicast_forward_flow_create(sk_buff* skb) {
    skb_reset_network_header(skb);
    iphdr_v ip = ip_hdr(skb);
    __be32 src = ip.saddr(), dst = ip.daddr();
    u8 proto = ip.protocol();
    ASFFFPCreateFlowsInfo_t cmd{};
    tuple_to_dir(&cmd.flow1, src, dst, proto);
    tuple_to_dir(&cmd.flow2, dst, src, proto);
    cmd.configIdentity = asf_vsg_config_identity(0);
    if (!load_word(pIPsecGetFlow4fn)) return -1;
    u8 in = 0, out = 0;
    ASFFFPIpsecInfo_t info{};
    if (int r = mcast_ipsec_flow(src, dst, proto, &in, &out, &info)) return r;
    if (!out) return -1;
    cmd.flow1.bIPsecOut = 1;
    cmd.flow1.bIPsecIn = in;
    cmd.flow1.ipsecInfo = info;
    ASFFFPRuntime(0, ASF_FFP_CREATE_FLOWS, &cmd, sizeof cmd, nullptr, 0);
    return 0;
}

void asfctrl_fnMultCastFlowValidate(u32 ulVsgId, ASFFFPFlowInfo_t* info) {
    ASFFFPUpdateFlowParams_t mod{};
    mod.tuple = info->tuple;
    mod.tuple.bIPv6 = info->tuple.bIPv6;
    mod.ulZoneId = info->ulZoneId;
    mod.bFFPConfigIdentityUpdate = 1;
    mod.configIdentity = asf_vsg_config_identity(ulVsgId);
    if (ASFFFPRuntime(ulVsgId, ASF_FFP_MODIFY_FLOWS, &mod, sizeof mod, nullptr, 0) != ASF_SUCCESS)
        printk(KERN_ERR "\n %s-%d:ERROR:Flow modification failure", __func__, __LINE__);
    if (!load_word(pIPsecGetFlow4fn)) return;
    u8 in = 0, out = 0;
    ASFFFPIpsecInfo_t ipsec{};
    int r = mcast_ipsec_flow(info->tuple.ulSrcIp[0], info->tuple.ulDestIp[0], info->tuple.ucProtocol, &in, &out, &ipsec);
    if (r || !out) {
        ASFFFPFlowInfo_t del{};
        del.tuple.bIPv6 = info->tuple.bIPv6;
        del.tuple.ulSrcIp[0] = info->tuple.ulSrcIp[0];
        del.tuple.ulDestIp[0] = info->tuple.ulDestIp[0];
        del.tuple.ucProtocol = info->tuple.ucProtocol;
        multicast_ct_refresh(&del);
        return;
    }
    ASFFFPUpdateFlowParams_t sec{};
    sec.tuple = info->tuple;
    sec.ulZoneId = info->ulZoneId;
    sec.bIPsecConfigIdentityUpdate = 1;
    sec.bIPsecIn = in;
    sec.bIPsecOut = out;
    sec.ipsecInfo = ipsec;
    ASFFFPRuntime(ulVsgId, ASF_FFP_MODIFY_FLOWS, &sec, sizeof sec, nullptr, 0);
}

void ASFFFPRegisterMultiCastFunctions(int (*create)(sk_buff*), void (*validate)(u32, ASFFFPFlowInfo_t*)) {
    store_word(pMulticastFlowCreatefn, create);
    store_word(pMulticastFlowValidatefn, validate);
}

void multicast_ct_refresh(ASFFFPFlowInfo_t* info) {
    auto* item = static_cast<mcast_delete_work*>(kzalloc(sizeof(mcast_delete_work), GFP_ATOMIC));
    if (!item) return;
    std::memcpy(item->info, info, ASF_MCAST_DELETE_COPY);
    INIT_WORK(&item->work, asfctrl_multicast_forward_flow_delete_wq);
    schedule_work(&item->work);
}

void asfctrl_multicast_forward_flow_delete(ASFFFPFlowInfo_t* info) {
    ASFFFPDeleteFlowsInfo_t del{};
    del.tuple.ulSrcIp[0] = info->tuple.ulSrcIp[0];
    del.tuple.ulDestIp[0] = info->tuple.ulDestIp[0];
    del.tuple.ucProtocol = info->tuple.ucProtocol;
    del.ulZoneId = 0;
    ASFFFPRuntime(0, ASF_FFP_DELETE_FLOWS, &del, sizeof del, nullptr, 0);
}

// Multicast flows have no tracked connection: an idle one is deleted.
void asfctrl_fnFlowActivityRefresh(u32, ASFFFPFlowInfo_t* info) {
    const ASFFFPFlowTuple_t& t = info->tuple;
    if (!t.bIPv6 && (ipv4_is_multicast(t.ulDestIp[0]) || ipv4_is_multicast(t.ulSrcIp[0]))) {
        u32 timeout = t.ucProtocol == IPPROTO_TCP ? ASF_TCP_INAC_TMOUT : ASF_UDP_INAC_TMOUT;
        if (info->ulInactiveTime >= timeout) multicast_ct_refresh(info);
        return;
    }
    asf_ct_activity_refresh(info);
}

// ---- Start and stop ------------------------------------------------------------------------------------
int asf_mcast_napi_init() {
    st.mcast_lo4 = dev_get_by_name(asf_net, "lo4");
    if (!st.mcast_lo4) return -ENODEV;
    netif_napi_add(st.mcast_lo4, &asf_mcast_napi, asf_mcast_napi_poll, ASF_MCAST_NAPI_WEIGHT);
    napi_enable(&asf_mcast_napi);
    spin_lock_init(&asf_mcast_napi_skb_list_lock);
    if (asfCreatePool("ospf_napi_pool", ASF_MCAST_POOL_GLOBAL, ASF_MCAST_POOL_HEAP, ASF_MCAST_POOL_PER_CPU,
                      sizeof(asf_mcast_napi_node), &mcast_napi_pool_id))
        return -ENOMEM;
    asf_mcast_napi_cpu_mask = asf_dataplane_cpu_mask();
    return 0;
}

// Packets still queued are freed with their nodes before the pool goes,
// and the lo4 reference taken at the start is dropped.
void asf_mcast_napi_deinit() {
    if (!st.mcast_lo4) return;
    napi_disable(&asf_mcast_napi);
    netif_napi_del(&asf_mcast_napi);
    spin_lock_bh(&asf_mcast_napi_skb_list_lock);
    asf_mcast_napi_node* n = asf_mcast_napi_skb_list_head.next;
    asf_mcast_napi_skb_list_head = {};
    spin_unlock_bh(&asf_mcast_napi_skb_list_lock);
    while (n) {
        asf_mcast_napi_node* next = n->next;
        kfree_skb(node_take(n));
        n = next;
    }
    asfDestroyPool(mcast_napi_pool_id);
    mcast_napi_pool_id = ASF_INVALID_POOL_ID;
    dev_put(st.mcast_lo4);
    st.mcast_lo4 = nullptr;
}
