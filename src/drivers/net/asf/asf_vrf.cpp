// Where the fast path meets the Linux stack it works in VRF 4: devices,
// routes and SAs are looked up in asf_net, dummy packets enter through
// lo4.  Only the ICMP errors the fast path makes itself are routed in
// init_net.
#include <cstring>
#include "kern/asf.h"
#include "kern/module.h"
#include "net/vrf.h"

namespace {

// lo4 of asf_net with a reference (nullptr when user space renamed it).
net_device* asf_lo4_get() { return dev_get_by_name(asf_net, "lo4"); }

bool iface_matches(const net_device* dev, const ASFInterfaceInfo_t* info) {
    if (info->ucDevIdentifierType == ASF_IFACE_DEV_MAC)
        return dev->addr_len == info->ulDevIdentiferInPktLen &&
               !std::memcmp(dev->dev_addr, info->ucDevIdentifierInPkt, info->ulDevIdentiferInPktLen);
    return !std::strncmp(dev->name, reinterpret_cast<const char*>(info->ucDevIdentifierInPkt), info->ulDevIdentiferInPktLen);
}

// Routes a dummy packet of the tuple as if it had arrived on lo4 of
// asf_net; the lo4 reference is dropped as soon as the lookup is over.
// 0 with the route attached, or the lookup's error (the packet is then
// still the caller's).  IPv6 always attaches a route (the null route when
// none matches): the learning judges it.
int asf_route_dummy_in(sk_buff* skb, const ASFFFPFlowTuple_t* tuple) {
    net_device* lo4 = asf_lo4_get();
    if (!lo4) return -ENODEV;
    skb->dev = lo4;
    int err = 0;
    if (tuple->bIPv6) ip6_route_input(skb);
    else err = ip_route_input(skb, tuple->ulDestIp[0], tuple->ulSrcIp[0], 0, lo4);
    if (!err && (!skb_dst(skb) || skb_dst(skb)->error)) err = -ENETUNREACH;
    skb->dev = nullptr;
    dev_put(lo4);
    return err;
}

int xmit_l2blob_dummy(u32 ulVsgId, u32 ulZoneId, const ASFFFPFlowTuple_t* tuple, u32 ulHashVal) {
    sk_buff* skb = asf_l2blob_dummy_alloc(tuple, 0);
    if (!skb) return ASF_FAILURE;
    if (asf_route_dummy_in(skb, tuple)) {
        kfree_skb(skb);
        return ASF_FAILURE;
    }
    return asf_l2blob_catch(skb, ulVsgId, ulZoneId, ulHashVal);
}

flowi v4_key(const ASFFFPFlowTuple_t& t) {
    flowi fl;
    fl.fl4_dst = t.ulDestIp[0];
    fl.fl4_src = t.ulSrcIp[0];
    fl.proto = t.ucProtocol;
    fl.fl_ip_sport = t.usSrcPort;
    fl.fl_ip_dport = t.usDestPort;
    return fl;
}

xfrm_state* asf_sa_lookup(__be32 daddr, __be32 spi, u8 proto) {
    xfrm_address_t d{};
    d.a4 = daddr;
    return xfrm_state_lookup(asf_net, &d, spi, proto, AF_INET);
}

}  // namespace

int ASFMapInterface(u32 ulCommonInterfaceId, ASFInterfaceInfo_t* info) {
    if (!info || info->ulDevType != ASF_IFACE_TYPE_ETHER || !info->ucDevIdentifierInPkt) return ASF_FAILURE;
    net_device* found = nullptr;
    local_bh_disable();
    read_lock(&dev_base_lock);
    for (net_device* dev : net_devices(asf_net)) {
        if (dev->type != ARPHRD_ETHER || !iface_matches(dev, info)) continue;
        found = dev;
        dev_hold(found);
        break;
    }
    read_unlock(&dev_base_lock);
    local_bh_enable();
    if (!found) return ASF_FAILURE;
    if (asf_iface_set(ulCommonInterfaceId, found) != ASF_SUCCESS) {
        dev_put(found);
        return ASF_FAILURE;
    }
    return ASF_SUCCESS;
}

int asf_linux_XmitL2blobDummyPkt(u32 ulVsgId, u32 ulZoneId, const ASFFFPFlowTuple_t* tuple, u32 ulHashVal) {
    ASFFFPFlowTuple_t t = *tuple;
    t.bIPv6 = 0;
    return xmit_l2blob_dummy(ulVsgId, ulZoneId, &t, ulHashVal);
}

int asf_linux_IPv6XmitL2blobDummyPkt(u32 ulVsgId, u32 ulZoneId, const ASFFFPFlowTuple_t* tuple, u32 ulHashVal) {
    ASFFFPFlowTuple_t t = *tuple;
    t.bIPv6 = 1;
    return xmit_l2blob_dummy(ulVsgId, ulZoneId, &t, ulHashVal);
}

// A flow whose route is gone from VRF 4 is deleted; one that still routes
// takes the current configuration identity.
int asfctrl_fnFlowValidate(u32 ulVsgId, ASFFFPFlowInfo_t* info) {
    sk_buff* skb = asf_l2blob_dummy_alloc(&info->tuple, 0);
    if (!skb) return ASF_FAILURE;
    int err = asf_route_dummy_in(skb, &info->tuple);
    kfree_skb(skb);
    if (err) {
        ASFFFPDeleteFlowsInfo_t del{info->tuple, info->ulZoneId};
        ASFFFPRuntime(ulVsgId, ASF_FFP_DELETE_FLOWS, &del, sizeof del, nullptr, 0);
        return ASF_FAILURE;
    }
    ASFFFPUpdateFlowParams_t mod{};
    mod.tuple = info->tuple;
    mod.ulZoneId = info->ulZoneId;
    mod.bFFPConfigIdentityUpdate = 1;
    mod.configIdentity = asf_vsg_config_identity(ulVsgId);
    ASFFFPRuntime(ulVsgId, ASF_FFP_MODIFY_FLOWS, &mod, sizeof mod, nullptr, 0);
    return ASF_SUCCESS;
}

// Both directions ask the IPsec get-flow hook in asf_net; the pair is
// created with what it said.
int asfctrl_offload_session(const asf_conn* ct) {
    ASFFFPCreateFlowsInfo_t cmd{};
    ASFFFPFlowDir_t* dirs[2] = {&cmd.flow1, &cmd.flow2};
    const ASFFFPFlowTuple_t* tuples[2] = {&ct->orig, &ct->reply};
    for (int i = 0; i < 2; i++) {
        dirs[i]->tuple = *tuples[i];
        dirs[i]->ulInacTimeout = tuples[i]->ucProtocol == IPPROTO_TCP ? ASF_TCP_INAC_TMOUT : ASF_UDP_INAC_TMOUT;
        if (auto hook = pIPsecGetFlow4fn) {
            flowi fl = v4_key(*tuples[i]);
            if (hook(&dirs[i]->bIPsecIn, &dirs[i]->bIPsecOut, &dirs[i]->ipsecInfo, asf_net, &fl)) return ASF_FAILURE;
        }
    }
    cmd.configIdentity = asf_vsg_config_identity(0);
    return ASFFFPRuntime(0, ASF_FFP_CREATE_FLOWS, &cmd, sizeof cmd, nullptr, 0);
}

void asfctrl_ipsec_fn_SeqNoOverFlow(u32, __be32 daddr, __be32 spi, u8 proto) {
    xfrm_state* x = asf_sa_lookup(daddr, spi, proto);
    if (!x) return;
    km_state_expired(x, 1, 0);
    xfrm_state_put(x);
}

void asfctrl_ipsec_fn_SAExpired(u32, __be32 daddr, __be32 spi, u8 proto, int hard) {
    xfrm_state* x = asf_sa_lookup(daddr, spi, proto);
    if (!x) return;
    km_state_expired(x, hard, 0);
    xfrm_state_put(x);
}

int asfctrl_ipsec_fn_RefreshL2Blob(u32, __be32 tunnel_dst, __be32 tunnel_src) {
    flowi fl;
    fl.fl4_dst = tunnel_dst;
    fl.fl4_src = tunnel_src;
    rtable* rt = nullptr;
    if (ip_route_output_key(asf_net, &rt, &fl)) return ASF_FAILURE;
    asf_tunnel_l2_set(tunnel_dst, rt->dev);
    dst_release(rt);
    return ASF_SUCCESS;
}

int asfctrl_ipsec_fn_RefreshL2Blob(u32, const in6_addr& tunnel_dst, const in6_addr& tunnel_src) {
    flowi fl;
    fl.fl6_dst = tunnel_dst;
    fl.fl6_src = tunnel_src;
    dst_entry* rt = ip6_route_output(asf_net, nullptr, &fl);
    if (!rt) return ASF_FAILURE;
    int rc = ASF_FAILURE;
    if (!rt->error && rt->dev) {
        asf_tunnel_l2_set(0, rt->dev);
        rc = ASF_SUCCESS;
    }
    dst_release(rt);
    return rc;
}

// The SAs of the policy leave the fast path, then the policy itself.
int asfctrl_xfrm_delete_policy(xfrm_policy* xp, int) {
    for (const asf_sa_rec& sa : asf_ipsec_sas()) {
        if (sa.policy != xp->index) continue;
        if (xfrm_state* x = asf_sa_lookup(sa.daddr.a4, sa.spi, sa.proto)) {
            x->asf_sa_handle = 0;
            xfrm_state_put(x);
        }
        asf_ipsec_sa_remove(sa.handle);
    }
    asf_ipsec_policy_remove(xp);
    return 0;
}

// An ICMP error about a packet the fast path holds: type, code, then the
// offending header and 8 bytes, routed back to its source in init_net.
void ASFSendIcmpErrMsg(sk_buff* skb, u8 type, u8 code) {
    iphdr_v in{skb->data};
    flowi fl;
    fl.fl4_dst = in.saddr();
    rtable* rt = nullptr;
    if (skb->len < 20 || ip_route_output_key(&init_net, &rt, &fl)) {
        kfree_skb(skb);
        return;
    }
    unsigned quote = std::min(skb->len, in.ihl() * 4u + 8u);
    sk_buff* err = alloc_skb(64 + 20 + 8 + quote, GFP_ATOMIC);
    if (!err) {
        dst_release(rt);
        kfree_skb(skb);
        return;
    }
    skb_reserve(err, 64);
    u8* ip = skb_put(err, 20 + 8 + quote);
    std::memset(ip, 0, 28);
    ip[0] = 0x45;
    be16_store(ip + 2, u16(28 + quote));
    ip[8] = 64;
    ip[9] = IPPROTO_ICMP;
    put_be32_raw(ip + 12, rt->rt_src);
    put_be32_raw(ip + 16, in.saddr());
    ip_send_check(ip);
    ip[20] = type;
    ip[21] = code;
    std::memcpy(ip + 28, skb->data, quote);
    u32 sum = 0;
    for (unsigned i = 20; i < 28 + quote; i += 2) sum += u32(ip[i]) << 8 | (i + 1 < 28 + quote ? ip[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    be16_store(ip + 22, u16(~sum));
    kfree_skb(skb);
    skb_reset_network_header(err);
    skb_dst_set(err, rt);
    ip_local_out(err);
}
