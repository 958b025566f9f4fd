// The fast path's IPsec engine: policy containers, the SAs it holds, the
// outbound null transform with its records, the inbound road by SPI, and
// the control layer's start that wires the engine to the kernel.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include "kern/asf.h"
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/printk.h"

// Decides which IPv4 flows need IPsec and carries their packets through a transform that does no
// encryption. The control layer offloads policies as containers, and SAs are then taken for a held
// container only. Outbound packets find an SA by policy or by handle and end as records; inbound
// ones are matched by SPI, protocol and destination, stripped of their outer headers and passed to
// a completion function. All of this state sits in one engine behind one mutex, which is released
// before calling out to the control layer. asfctrl_init installs the hooks and asfctrl_exit takes
// them away.
asf_ipsec_get_flow4_t pIPsecGetFlow4fn = nullptr;
// Returns ASF_FAILURE with the packet untouched when the flow's container is not held. Null while
// the control layer is not started.
int (*pFFPIPSecOut)(u32, sk_buff*, ASFFFPIpsecInfo_t*) = nullptr;

namespace {

// rec is what asf_ipsec_sas hands out; the source address and the running sequence number stay
// inside the engine.
struct sa_entry {
    asf_sa_rec rec;
    xfrm_address_t saddr;
    u32 seq = 0;
};

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct engine {
    std::map<u32, int> containers;   // policy index -> direction
    std::vector<sa_entry> sas;
    u32 next_handle = 1;
    std::vector<asf_esp_out_rec> out_records;
    std::vector<asf_tunnel_l2> tunnels;
    unsigned long percpu_queues = 0;
    secfp_counters counts{};
    bool ctrl_started = false;   // the control layer is wired to the kernel
};
engine& E() {
    static auto* e = new engine;
    return *e;
}
std::mutex& engine_lock() {
    static auto* m = new std::mutex;
    return *m;
}

// The caller holds the engine lock. The pointer leads into a vector and is good only until an SA
// is added or removed.
sa_entry* sa_by_handle(u32 h) {
    for (sa_entry& s : E().sas)
        if (s.rec.handle == h) return &s;
    return nullptr;
}

// The first match wins, so of two outbound SAs for one policy the one taken earlier is used until
// it is removed. The caller holds the engine lock.
sa_entry* out_sa_of(u32 policy) {
    for (sa_entry& s : E().sas)
        if (s.rec.out && s.rec.policy == policy) return &s;
    return nullptr;
}

// The null transform: the packet is what would have been encrypted; its
// record stands for the ESP packet the engine would send.
void null_transform_send(sa_entry& sa, sk_buff* skb) {
    // data must be at the inner IPv4 header, whose addresses and protocol go into the record. The
    // engine lock must be held, since the sequence number and the record list change.
    iphdr_v ip{skb->data};
    // The number is raised before use, so an SA's first packet is recorded with 1.
    asf_esp_out_rec r{sa.rec.spi, ++sa.seq, sa.saddr.a4, sa.rec.daddr.a4, ip.saddr(), ip.daddr(), ip.protocol(), skb->len,
                      smp_processor_id()};
    E().out_records.push_back(r);
    consume_skb(skb);
}

int ipsec_get_flow4(u8* in, u8* out, ASFFFPIpsecInfo_t* info, net* n, const flowi* fl) {
    *in = *out = 0;
    *info = {};
    int err = 0;
    if (xfrm_policy* xp = xfrm_policy_lookup(n, fl, AF_INET, XFRM_POLICY_OUT, &err)) {
        // Only a policy that was offloaded counts; others leave the flag at 0. The index is read
        // before xfrm_pol_put gives up the reference.
        if (asf_ipsec_policy_held(xp->index)) {
            *out = 1;
            info->ulOutSPDContainerIndex = xp->index;
        }
        xfrm_pol_put(xp);
    }
    // The inbound policy describes what comes back from the peer, so the lookup swaps the
    // addresses: a flow from A to B is checked as B to A.
    flowi rev = *fl;
    rev.fl4_dst = fl->fl4_src;
    rev.fl4_src = fl->fl4_dst;
    if (xfrm_policy* xp = xfrm_policy_lookup(n, &rev, AF_INET, XFRM_POLICY_IN, &err)) {
        if (asf_ipsec_policy_held(xp->index)) {
            *in = 1;
            info->ulInSPDContainerIndex = xp->index;
        }
        xfrm_pol_put(xp);
    }
    return 0;
}

// An outbound flow's packet: its container's SA, or the missing-SA callback.
int ipsec_out(u32 vsg, sk_buff* skb, ASFFFPIpsecInfo_t* info) {
    {
        std::lock_guard<std::mutex> g(engine_lock());
        if (!E().containers.count(info->ulOutSPDContainerIndex)) return ASF_FAILURE;
        if (sa_entry* sa = out_sa_of(info->ulOutSPDContainerIndex)) {
            null_transform_send(*sa, skb);
            return 0;
        }
    }
    asfctrl_ipsec_fn_NoOutSA(vsg, skb);
    return 0;
}

int ctrl_notify_policy(xfrm_policy* xp, int dir, int event) {
    if (event == XFRM_MSG_NEWPOLICY) return asfctrl_xfrm_add_policy(xp, dir);
    if (event == XFRM_MSG_DELPOLICY) return asfctrl_xfrm_delete_policy(xp, dir);
    return 0;
}
xfrm_mgr asfctrl_km = {.id = "asfctrl", .notify_policy = ctrl_notify_policy};

void asf_ipsec_reset() {
    std::lock_guard<std::mutex> g(engine_lock());
    E() = {};
    pIPsecGetFlow4fn = nullptr;
    pFFPIPSecOut = nullptr;
}

// Decapsulates a null-transform ESP or AH packet in place: the inner
// IPv4 packet is left at data.  0, or -EINVAL for a malformed one.
int decap(sk_buff* skb, u8 proto) {
    iphdr_v ip{skb->data};
    unsigned hl = ip.ihl() * 4u;
    if (proto == IPPROTO_ESP) {
        // The least that can be valid is the outer header, 8 bytes of ESP header, 2 of trailer and
        // a 20-byte inner header: 50 when hl is 20. It also makes reading the pad length possible.
        if (skb->len < hl + 8 + 2 + 20) return -EINVAL;
        // The pad length is the last byte but one. It comes from the packet, so the total is
        // checked again with it before anything is cut.
        u8 padlen = skb->data[skb->len - 2];
        if (hl + 8 + padlen + 2 + 20 > skb->len) return -EINVAL;
        // For 74 bytes with hl 20 and padlen 4, the trim leaves 68 and the pull of 28 leaves the
        // 40-byte inner packet.
        skb_trim(skb, skb->len - padlen - 2);
        skb_pull(skb, hl + 8);
    } else {
        if (skb->len < hl + 12) return -EINVAL;
        // The AH length field counts 32-bit words less two, so a value of 4 means (4 + 2) * 4 = 24
        // bytes.
        unsigned ahlen = (skb->data[hl + 1] + 2u) * 4u;
        if (hl + ahlen + 20 > skb->len) return -EINVAL;
        skb_pull(skb, hl + ahlen);
    }
    skb_reset_network_header(skb);
    return 0;
}

// The inbound SA of the packet's SPI (outer header at data).
bool in_sa_known(const u8* p, unsigned len, u8* proto) {
    iphdr_v ip{const_cast<u8*>(p)};
    unsigned hl = ip.ihl() * 4u;
    if (len < hl + 8 || ip.version() != 4) return false;
    *proto = ip.protocol();
    if (*proto != IPPROTO_ESP && *proto != IPPROTO_AH) return false;
    __be32 spi = get_be32_raw(p + hl + (*proto == IPPROTO_ESP ? 0 : 4));
    std::lock_guard<std::mutex> g(engine_lock());
    for (sa_entry& s : E().sas)
        if (!s.rec.out && s.rec.spi == spi && s.rec.proto == *proto && s.rec.daddr.a4 == ip.daddr()) return true;
    return false;
}

}  // namespace

kernel_reset_hook(asf_ipsec_reset);

// ---- Policy containers ---------------------------------------------------------------------------
int asf_ipsec_policy_offload(xfrm_policy* xp, int dir) {
    if (xp->xfrm_nr < 1 || xp->xfrm_vec[0].mode != XFRM_MODE_TUNNEL) return -EINVAL;
    std::lock_guard<std::mutex> g(engine_lock());
    E().containers[xp->index] = dir;
    return 0;
}

void asf_ipsec_policy_remove(xfrm_policy* xp) {
    std::lock_guard<std::mutex> g(engine_lock());
    E().containers.erase(xp->index);
}

bool asf_ipsec_policy_held(u32 index) {
    std::lock_guard<std::mutex> g(engine_lock());
    return E().containers.count(index) != 0;
}

// ---- SAs -------------------------------------------------------------------------------------------
namespace {
int take_sa(xfrm_policy* xp, xfrm_state* x, bool out) {
    if (!xp || !x) return -EINVAL;
    std::lock_guard<std::mutex> g(engine_lock());
    if (!E().containers.count(xp->index)) return -EINVAL;
    if (x->asf_sa_handle) return 0;
    sa_entry s;
    s.rec = {E().next_handle++, x->id.spi, x->id.daddr, x->id.proto, xp->index, out};
    s.saddr = x->saddr;
    E().sas.push_back(s);
    x->asf_sa_handle = s.rec.handle;
    return 0;
}
}  // namespace

int asfctrl_xfrm_enc_hook(xfrm_policy* xp, xfrm_state* x, flowi*, unsigned long) { return take_sa(xp, x, true); }
int asfctrl_xfrm_dec_hook(xfrm_policy* xp, xfrm_state* x, unsigned long) { return take_sa(xp, x, false); }

std::vector<asf_sa_rec> asf_ipsec_sas() {
    std::lock_guard<std::mutex> g(engine_lock());
    std::vector<asf_sa_rec> v;
    for (const sa_entry& s : E().sas) v.push_back(s.rec);
    return v;
}

void asf_ipsec_sa_remove(u32 handle) {
    std::lock_guard<std::mutex> g(engine_lock());
    auto& v = E().sas;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const sa_entry& s) { return s.rec.handle == handle; }), v.end());
}

int asfctrl_xfrm_encrypt_n_send(sk_buff* skb, xfrm_state* x) {
    std::lock_guard<std::mutex> g(engine_lock());
    sa_entry* sa = x ? sa_by_handle(x->asf_sa_handle) : nullptr;
    if (!sa || !sa->rec.out) return -EINVAL;
    null_transform_send(*sa, skb);
    return 0;
}

std::vector<asf_esp_out_rec> asf_esp_out_records() {
    std::lock_guard<std::mutex> g(engine_lock());
    return E().out_records;
}

size_t asf_esp_out_record_count() {
    std::lock_guard<std::mutex> g(engine_lock());
    return E().out_records.size();
}

void asf_esp_out_records_clear() {
    std::lock_guard<std::mutex> g(engine_lock());
    E().out_records.clear();
}

void asf_ipsec_forward_to_linux(sk_buff* skb) {
    {
        std::lock_guard<std::mutex> g(engine_lock());
        E().counts.to_linux++;
    }
    kfree_skb(skb);
}

void asf_tunnel_l2_set(__be32 dst, net_device* dev) {
    std::lock_guard<std::mutex> g(engine_lock());
    E().tunnels.push_back({dst, dev ? dev->name : ""});
}

std::vector<asf_tunnel_l2> asf_tunnel_l2blobs() {
    std::lock_guard<std::mutex> g(engine_lock());
    return E().tunnels;
}

// ---- Inbound -------------------------------------------------------------------------------------
int secfp_in(sk_buff* skb) {
    u8 proto = 0;
    if (skb->len < 20 || !in_sa_known(skb->data, skb->len, &proto) || decap(skb, proto)) {
        {
            std::lock_guard<std::mutex> g(engine_lock());
            E().counts.in_no_sa++;
        }
        kfree_skb(skb);
        return -EINVAL;
    }
    {
        std::lock_guard<std::mutex> g(engine_lock());
        E().counts.in_decrypted++;
    }
    if (proto == IPPROTO_AH) secfp_inAHComplete(skb);
    else secfp_inComplete(skb);
    return 0;
}

// The frame form decapsulates in the frame's own buffer.
int secfp_in_fd(asf_fd* fd) {
    u8 proto = 0;
    auto& b = fd->bytes;
    bool ok = b.size() >= 20 && in_sa_known(b.data(), unsigned(b.size()), &proto) && proto == IPPROTO_ESP;
    if (ok) {
        unsigned hl = (b[0] & 15) * 4u;
        unsigned padlen = b[b.size() - 2];
        ok = b.size() >= hl + 8 + padlen + 2 + 20;
        if (ok) {
            b.resize(b.size() - padlen - 2);
            b.erase(b.begin(), b.begin() + hl + 8);
        }
    }
    {
        std::lock_guard<std::mutex> g(engine_lock());
        if (ok) E().counts.in_decrypted++;
        else E().counts.in_no_sa++;
    }
    if (!ok) {
        b.clear();
        return -EINVAL;
    }
    secfp_inCompleteFD(fd);
    return 0;
}

sk_buff* asf_fd_to_skb(asf_fd* fd) {
    // The extra 64 bytes are 32 of headroom, reserved below, and 32 left free at the end.
    sk_buff* skb = alloc_skb(unsigned(fd->bytes.size()) + 64, GFP_ATOMIC);
    if (skb) {
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(fd->bytes.size())), fd->bytes.data(), fd->bytes.size());
        skb->dev = fd->dev;
        skb->protocol = htons(ETH_P_IP);
        skb_reset_network_header(skb);
    }
    // The frame is emptied even when the allocation failed, so its data is then lost and the
    // caller gets null.
    fd->bytes.clear();
    return skb;
}

void asf_skb_leave_accounting(sk_buff*) {
    std::lock_guard<std::mutex> g(engine_lock());
    E().counts.leave_accounted++;
}

void secfp_forward(sk_buff* skb) {
    {
        std::lock_guard<std::mutex> g(engine_lock());
        E().counts.in_forwarded++;
    }
    kfree_skb(skb);
}

unsigned long secfp_percpu_queues() {
    std::lock_guard<std::mutex> g(engine_lock());
    return E().percpu_queues;
}

secfp_counters secfp_counts() {
    std::lock_guard<std::mutex> g(engine_lock());
    return E().counts;
}

// ---- The control layer ------------------------------------------------------------------------------
void asfctrl_config_changed() {
    ASFFFPConfigIdentity_t id = asf_vsg_config_identity(0);
    // Flows created earlier carry the old number, so they no longer match the VSG's identity.
    id.ulConfigMagicNumber++;
    ASFFFPUpdateConfigIdentity(0, id);
}

// The IPsec engine's queues follow the CPU map set by the core's start;
// then its hooks, the key-manager listener, the flow callbacks and last
// the multicast hooks.
int asfctrl_init() {
    {
        std::lock_guard<std::mutex> g(engine_lock());
        E().percpu_queues = asf_cpu_map;
    }
    pIPsecGetFlow4fn = ipsec_get_flow4;
    pFFPIPSecOut = ipsec_out;
    xfrm_register_km(&asfctrl_km);
    pFFPFlowValidatefn = [](u32 vsg, ASFFFPFlowInfo_t* info) { asfctrl_fnFlowValidate(vsg, info); };
    ASFFFPRegisterMultiCastFunctions(asfctrl_multicast_forward_flow_create, asfctrl_fnMultCastFlowValidate);
    E().ctrl_started = true;
    return 0;
}
device_initcall_seq(asfctrl_init, 51);

void asfctrl_exit() {
    if (!E().ctrl_started) return;
    ASFFFPRegisterMultiCastFunctions(nullptr, nullptr);
    pFFPFlowValidatefn = nullptr;
    xfrm_unregister_km(&asfctrl_km);
    pIPsecGetFlow4fn = nullptr;
    pFFPIPSecOut = nullptr;
    E().ctrl_started = false;
}
