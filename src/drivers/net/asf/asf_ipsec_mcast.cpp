// The IPsec side of the multicast fast path: the gate that opens with the
// first multicast policy, the multicast flow whose outbound SA is missing,
// and decrypted multicast handed to an outside module's receiver on the
// CPU it chose.  Everything is looked up in VRF 4.
#include <cstring>
#include "kern/module.h"
#include "kern/machdep.h"
#include "kern/smp.h"
#include "net/asf_mcast.h"
#include "net/vrf.h"

u32 ulMulticastSpdStatus_g = 0;
int imcast_receive_cpuid = 0;
void (*pMcastProtocolReceiveFn)(sk_buff*) = nullptr;
EXPORT_SYMBOL(ulMulticastSpdStatus_g);
EXPORT_SYMBOL(ASFRegisterMulticastReceive);

namespace {

void mcast_ipsec_reset() {
    ulMulticastSpdStatus_g = 0;
    imcast_receive_cpuid = 0;
    pMcastProtocolReceiveFn = nullptr;
}

// The receiver rides in the packet's control block to the target CPU, so
// the function read before the CPU is the one that runs there.
void mcast_receive_on_cpu(void* arg) {
    auto* skb = static_cast<sk_buff*>(arg);
    void (*fn)(sk_buff*);
    std::memcpy(&fn, skb->cb, sizeof fn);
    std::memset(skb->cb, 0, sizeof fn);
    fn(skb);
}

void drop_and_forget(ASFFFPFlowTuple_t* tuple, sk_buff* skb) {
    ASFFFPFlowInfo_t info{};
    info.tuple = *tuple;
    multicast_ct_refresh(&info);
    kfree_skb(skb);
}

// The remote and local ends of the policy's first template; the local end
// left unspecified is the address the kernel would use to reach the remote.
bool tunnel_ends(net* n, const xfrm_policy* xp, xfrm_address_t* remote, xfrm_address_t* local) {
    if (xp->xfrm_nr < 1) return false;
    const xfrm_tmpl& t = xp->xfrm_vec[0];
    *remote = t.id.daddr;
    *local = t.saddr;
    if (xfrm_addr_any(*local, t.encap_family)) return xfrm_get_saddr(n, local, remote, t.encap_family) == 0;
    return true;
}

}  // namespace

kernel_reset_hook(mcast_ipsec_reset);

// The fast path's policy handling, then the gate: the first accepted
// policy whose IPv4 selector names a multicast destination opens it.
int asfctrl_xfrm_add_policy(xfrm_policy* xp, int dir) {
    if (asf_ipsec_policy_offload(xp, dir)) return -EINVAL;
    if (xp->selector.family == AF_INET && ipv4_is_multicast(xp->selector.daddr.a4))
        __atomic_store_n(&ulMulticastSpdStatus_g, 1u, __ATOMIC_RELAXED);
    return 0;
}

void asfctrl_ipsec_fn_NoOutSA(u32, sk_buff* skb) {
    const u8* ip = skb->data;
    if (skb->len >= 20 && ip[0] >> 4 == 4 && ipv4_is_multicast(get_be32_raw(ip + 16))) {
        ASFFFPFlowTuple_t tuple{};
        tuple.ulSrcIp[0] = get_be32_raw(ip + 12);
        tuple.ulDestIp[0] = get_be32_raw(ip + 16);
        tuple.ucProtocol = ip[9];
        asfctrl_ipsec_fn_Multicast_NoOutSA(&tuple, skb);
        return;
    }
    asf_ipsec_forward_to_linux(skb);
}

void asfctrl_ipsec_fn_Multicast_NoOutSA(ASFFFPFlowTuple_t* tuple, sk_buff* skb) {
    flowi fl;
    fl.fl4_dst = tuple->ulDestIp[0];
    fl.fl4_src = tuple->ulSrcIp[0];
    fl.fl4_tos = 0;
    fl.proto = tuple->ucProtocol;
    net_device* lo4 = dev_get_by_name(asf_net, "lo4");
    if (!lo4) {
        drop_and_forget(tuple, skb);
        return;
    }
    net* n = dev_net(lo4);
    int err = 0;
    xfrm_policy* xp = xfrm_policy_lookup(n, &fl, AF_INET, XFRM_POLICY_OUT, &err);
    xfrm_state* x = nullptr;
    xfrm_address_t remote{}, local{};
    if (xp && !err && tunnel_ends(n, xp, &remote, &local))
        x = xfrm_state_find(&remote, &local, &fl, &xp->xfrm_vec[0], xp, &err, AF_INET);
    dev_put(lo4);
    bool sent = false;
    if (x && !x->asf_sa_handle && asfctrl_xfrm_enc_hook(xp, x, &fl, skb->dev ? skb->dev->ifindex : 0) == 0)
        sent = asfctrl_xfrm_encrypt_n_send(skb, x) == 0;
    if (x) xfrm_state_put(x);
    if (xp) xfrm_pol_put(xp);
    if (!sent) drop_and_forget(tuple, skb);
}

int ASFRegisterMulticastReceive(int cpu, void (*fn)(sk_buff*)) {
    __atomic_store_n(&imcast_receive_cpuid, cpu, __ATOMIC_RELAXED);
    __atomic_store_n(&pMcastProtocolReceiveFn, fn, __ATOMIC_RELAXED);
    return 0;
}

void ASFIPsecMcastComplete(sk_buff* skb) {
    skb_reset_network_header(skb);
    auto fn = __atomic_load_n(&pMcastProtocolReceiveFn, __ATOMIC_RELAXED);
    int cpu = __atomic_load_n(&imcast_receive_cpuid, __ATOMIC_RELAXED);
    if (!fn) {
        kfree_skb(skb);
        return;
    }
    std::memcpy(skb->cb, &fn, sizeof fn);
    if (smp_call_function_single(cpu, mcast_receive_on_cpu, skb, 0)) kfree_skb(skb);
}

// ---- Inbound completions -------------------------------------------------------------------------
// Where a decrypted IPv4 packet would go to the fast path's forwarding,
// one for a multicast group goes to the receiver instead.
namespace {
bool inner_is_multicast(const sk_buff* skb) {
    return skb->len >= 20 && skb->data[0] >> 4 == 4 && ipv4_is_multicast(get_be32_raw(skb->data + 16));
}

// The packet-buffer completions: a multicast packet leaves the fast
// path's buffer accounting before it goes.
void deliver_decrypted(sk_buff* skb) {
    if (inner_is_multicast(skb)) {
        asf_skb_leave_accounting(skb);
        ASFIPsecMcastComplete(skb);
        return;
    }
    secfp_forward(skb);
}
}  // namespace

void secfp_inComplete(sk_buff* skb) { deliver_decrypted(skb); }
void secfp_inAHComplete(sk_buff* skb) { deliver_decrypted(skb); }

void secfp_inCompleteFD(asf_fd* fd) {
    sk_buff* skb = asf_fd_to_skb(fd);
    if (!skb) return;
    if (inner_is_multicast(skb)) ASFIPsecMcastComplete(skb);
    else secfp_forward(skb);
}
