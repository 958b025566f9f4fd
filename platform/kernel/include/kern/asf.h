// The SoC vendor's fast path, as built into the card's kernel: interface
// mapping, the flow table and its runtime commands, node pools, layer-2
// learning by dummy packets, the IPsec engine with its SA table and null
// transform, per-CPU statistics.  A small stand-in: only what the card's
// changes to it (drivers/net/asf) pass and rely on.  The functions marked
// "the card's" are defined there; the fast path calls them by name.
#pragma once
#include <vector>
#include "kern/netdevice.h"
#include "kern/xfrm.h"

constexpr int ASF_SUCCESS = 0;
constexpr int ASF_FAILURE = -1;
constexpr u32 ASF_MAX_VSGS = 4;
constexpr u32 ASF_MAX_IFACES = 64;
constexpr u32 ASF_FFP_BUCKETS = 1024;     // a power of two: hashes are masked with ASF_FFP_BUCKETS - 1
constexpr u32 ASF_UDP_INAC_TMOUT = 180;   // seconds
constexpr u32 ASF_TCP_INAC_TMOUT = 3600;

// Data-plane CPUs, set by the fast path's initialisation: its receive
// hook serves only these, its IPsec engine has a queue for each.
extern unsigned long asf_cpu_map;

// ---- Flow identity -----------------------------------------------------------------------------
// The first 44 bytes of the fast path's flow-information record; IPv4
// addresses sit in word 0, in network order.
struct ASFFFPFlowTuple_t {
    u8 bIPv6;
    u8 pad0[3];
    u32 ulSrcIp[4];      // byte 4
    u32 ulDestIp[4];     // byte 20
    u16 usSrcPort;       // byte 36
    u16 usDestPort;      // byte 38
    u8 ucProtocol;       // byte 40
    u8 pad1[3];
};
static_assert(sizeof(ASFFFPFlowTuple_t) == 44);
struct ASFFFPFlowInfo_t {
    ASFFFPFlowTuple_t tuple;
    u32 ulZoneId;
    u32 ulHashVal;
    u32 ulInactiveTime;   // seconds, in activity reports
};
struct ASFFFPConfigIdentity_t {
    u32 ulConfigMagicNumber;
    u32 l2blobMagicNumber;
};
// IPsec information of one flow direction: the fast path's policy
// containers (the kernel policy's index; 0: none).
struct ASFFFPIpsecInfo_t {
    u32 ulOutSPDContainerIndex;
    u32 ulInSPDContainerIndex;
};

// ---- Runtime commands (ASFFFPRuntime) --------------------------------------------------------
constexpr u32 ASF_FFP_CREATE_FLOWS = 1, ASF_FFP_DELETE_FLOWS = 2, ASF_FFP_MODIFY_FLOWS = 3;
struct ASFFFPFlowDir_t {
    ASFFFPFlowTuple_t tuple;
    u32 ulZoneId;
    u32 ulInacTimeout;   // seconds
    u8 bIPsecIn;
    u8 bIPsecOut;
    ASFFFPIpsecInfo_t ipsecInfo;
};
struct ASFFFPCreateFlowsInfo_t {
    ASFFFPFlowDir_t flow1, flow2;   // forward, reverse
    ASFFFPConfigIdentity_t configIdentity;
};
struct ASFFFPDeleteFlowsInfo_t {
    ASFFFPFlowTuple_t tuple;
    u32 ulZoneId;
};
struct ASFFFPUpdateFlowParams_t {
    ASFFFPFlowTuple_t tuple;
    u32 ulZoneId;
    u8 bFFPConfigIdentityUpdate;
    u8 bIPsecConfigIdentityUpdate;
    ASFFFPConfigIdentity_t configIdentity;   // with bFFPConfigIdentityUpdate
    u8 bIPsecIn, bIPsecOut;                  // with bIPsecConfigIdentityUpdate
    ASFFFPIpsecInfo_t ipsecInfo;
};
// ASF_SUCCESS or ASF_FAILURE; no response buffer is written.
int ASFFFPRuntime(u32 ulVSGId, u32 cmd, void* args, u32 ulArgslen, void* pReqIdentifier, u32 ulReqIdentifierlen);

// ---- The flow table ------------------------------------------------------------------------
struct ffp_flow {
    ffp_flow* pNext = nullptr;    // bucket chain
    ffp_flow* pOther = nullptr;   // the other direction
    u32 ulVsgId = 0, ulZoneId = 0;
    __be32 ulSrcIp = 0, ulDestIp = 0;
    u16 usSrcPort = 0, usDestPort = 0;
    u8 ucProtocol = 0;
    u32 ulHashVal = 0;
    u32 ulInacTime = 0;           // seconds
    u32 ulLastPktInAt = 0;        // jiffies
    u64 ulInPkts = 0, ulInBytes = 0, ulOutPkts = 0, ulOutBytes = 0;
    ASFFFPConfigIdentity_t configIdentity{};
    u8 bIPsecIn = 0, bIPsecOut = 0;
    ASFFFPIpsecInfo_t ipsecInfo{};
};
u32 ASFFFPComputeFlowHash1(__be32 ulSrcIp, __be32 ulDestIp, u32 ulPorts, u32 ulVsgId, u32 ulZoneId);
// The table lock: walk a bucket and use its flows only under it.  Taken
// with bottom halves off, since the packet path and the activity timer
// take it in softirq context.
extern spinlock_t ffp_table_lock;
class FfpTableLock {
public:
    FfpTableLock() { spin_lock_bh(&ffp_table_lock); }
    ~FfpTableLock() { spin_unlock_bh(&ffp_table_lock); }
    FfpTableLock(const FfpTableLock&) = delete;
    FfpTableLock& operator=(const FfpTableLock&) = delete;
};
ffp_flow* ffp_bucket_first(u32 hash);   // the bucket of hash & (ASF_FFP_BUCKETS - 1)
std::vector<ffp_flow> ffp_flows();      // copies, for tests and cardsim
size_t ffp_flow_count();                 // without copying them
// The VSG's current configuration identity; a change makes flows stale.
ASFFFPConfigIdentity_t asf_vsg_config_identity(u32 ulVsgId);
void ASFFFPUpdateConfigIdentity(u32 ulVsgId, ASFFFPConfigIdentity_t id);
// The control layer's flow-validate callback, registered at its start.
extern void (*pFFPFlowValidatefn)(u32 ulVsgId, ASFFFPFlowInfo_t* info);
// Runs the periodic activity check now: every flow is reported to the
// control layer's activity callback with its idle time (the fast path's
// timer does this every ASF_ACTIVITY_PERIOD jiffies).
constexpr u32 ASF_ACTIVITY_PERIOD = 5 * 250;
void asf_ffp_activity_scan();

// ---- Statistics ----------------------------------------------------------------------------
struct ASFFFPGlobalStats_t {
    u64 ulInPkts = 0;
    u64 ulInPktFlowMatches = 0;
    u64 ulOutPkts = 0;
    u64 ulOutBytes = 0;
};
// The calling CPU's counters, and a CPU's own for reading.
ASFFFPGlobalStats_t* asf_gstats_this_cpu();
ASFFFPGlobalStats_t* asf_vsg_stats_this_cpu(u32 ulVsgId);
ASFFFPGlobalStats_t asf_gstats_cpu(int cpu);
ASFFFPGlobalStats_t asf_vsg_stats_cpu(u32 ulVsgId, int cpu);

// ---- Node pools ------------------------------------------------------------------------------
// Preallocated elements with a per-CPU cache of up to ulNumPerCoreEntries,
// and a heap reserve of up to ulNumMaxHeapEntries elements allocated on
// demand when the preallocated ones are out (released with bHeap set).
int asfCreatePool(const char* name, u32 ulNumGlobalPoolEntries, u32 ulNumMaxHeapEntries, u32 ulNumPerCoreEntries,
                  u32 ulDataElemSize, u32* pulPoolId);   // 0, or 1 when it cannot be created
int asfDestroyPool(u32 ulPoolId);
void* asfGetNode(u32 ulPoolId, char* bHeap);             // nullptr when none can be had
void asfReleaseNode(u32 ulPoolId, void* node, char bHeap);
constexpr u32 ASF_INVALID_POOL_ID = ~0u;
struct asf_pool_stats {
    bool exists = false;
    u32 in_use = 0, heap_in_use = 0, per_cpu_cached = 0, failures = 0;
};
asf_pool_stats asf_pool_state(u32 ulPoolId);
u32 asf_pool_count();   // pools not yet destroyed

// ---- Interfaces --------------------------------------------------------------------------
constexpr u32 ASF_IFACE_TYPE_ETHER = 0;
constexpr u8 ASF_IFACE_DEV_MAC = 0, ASF_IFACE_DEV_NAME = 1;
struct ASFInterfaceInfo_t {
    u32 ulDevType = ASF_IFACE_TYPE_ETHER;
    u8 ucDevIdentifierType = ASF_IFACE_DEV_MAC;
    const u8* ucDevIdentifierInPkt = nullptr;
    u32 ulDevIdentiferInPktLen = 0;
};
int ASFMapInterface(u32 ulCommonInterfaceId, ASFInterfaceInfo_t* info);   // the card's
// Records the device (its reference taken by the caller) for the interface.
int asf_iface_set(u32 ulCommonInterfaceId, net_device* dev);
net_device* asf_iface_dev(u32 ulCommonInterfaceId);
int ASFUnMapInterface(u32 ulCommonInterfaceId);   // drops the device reference
// The fast path's receive hook of a mapped device (the SoC Ethernet driver
// calls it first): 1 when it took the packet, 0 to leave it to Linux.
int asf_ffp_devfp_rx(sk_buff* skb, net_device* dev);

// ---- Layer-2 learning --------------------------------------------------------------------------
// A dummy packet of a flow: built for the tuple (an IPv4 or, with bIPv6,
// an IPv6 header), its network header set.
sk_buff* asf_l2blob_dummy_alloc(const ASFFFPFlowTuple_t* tuple, u8 tos);
// The routed dummy packet caught on output: the layer-2 header is
// recorded for the flow and the packet freed.
int asf_l2blob_catch(sk_buff* skb, u32 ulVsgId, u32 ulZoneId, u32 ulHashVal);
struct asf_l2blob {
    ASFFFPFlowTuple_t tuple;
    std::string dev;
    u8 dst_mac[6], src_mac[6];
    bool resolved;
};
std::vector<asf_l2blob> asf_l2blobs();
int asf_linux_XmitL2blobDummyPkt(u32 ulVsgId, u32 ulZoneId, const ASFFFPFlowTuple_t* tuple, u32 ulHashVal);  // the card's
int asf_linux_IPv6XmitL2blobDummyPkt(u32 ulVsgId, u32 ulZoneId, const ASFFFPFlowTuple_t* tuple, u32 ulHashVal);  // the card's
// Routes the dummy packet of a flow to validate it: 0 when a route exists.
int asfctrl_fnFlowValidate(u32 ulVsgId, ASFFFPFlowInfo_t* info);   // the card's

// ---- Connection offload ------------------------------------------------------------------------
// A tracked connection as the control layer sees it: both directions.
struct asf_conn {
    ASFFFPFlowTuple_t orig, reply;
};
int asfctrl_offload_session(const asf_conn* ct);   // the card's

// ---- IPsec -----------------------------------------------------------------------------------
// The IPsec module's IPv4 get-flow hook: whether the flow (in the given
// namespace) is IPsec-inbound and -outbound, and its policy containers.
using asf_ipsec_get_flow4_t = int (*)(u8* bIPsecIn, u8* bIPsecOut, ASFFFPIpsecInfo_t* info, net* n, const flowi* fl);
extern asf_ipsec_get_flow4_t pIPsecGetFlow4fn;
// The IPsec output hook for an IPsec-outbound flow: 0 when it took the
// packet (sent, or handed to the missing-SA callback), else the packet is
// still the caller's.
extern int (*pFFPIPSecOut)(u32 ulVsgId, sk_buff* skb, ASFFFPIpsecInfo_t* info);
// The fast path's policy handling behind the key-manager policy events:
// -EINVAL for a policy it refuses (no tunnel template).
int asf_ipsec_policy_offload(xfrm_policy* xp, int dir);
void asf_ipsec_policy_remove(xfrm_policy* xp);
bool asf_ipsec_policy_held(u32 index);
int asfctrl_xfrm_add_policy(xfrm_policy* xp, int dir);      // the card's
int asfctrl_xfrm_delete_policy(xfrm_policy* xp, int dir);   // the card's
// SAs: the outbound SA hook gives the SA a handle and ties it to its policy's container.
int asfctrl_xfrm_enc_hook(xfrm_policy* xp, xfrm_state* x, flowi* fl, unsigned long ulInDevId);
int asfctrl_xfrm_dec_hook(xfrm_policy* xp, xfrm_state* x, unsigned long ulInDevId);
// The SAs the fast path holds: (handle, SPI, daddr, protocol, policy index, outbound).
struct asf_sa_rec { u32 handle; __be32 spi; xfrm_address_t daddr; u8 proto; u32 policy; bool out; };
std::vector<asf_sa_rec> asf_ipsec_sas();
void asf_ipsec_sa_remove(u32 handle);
// Encrypts with the SA (a null transform) and sends: 0, or an error with
// the packet still the caller's.
int asfctrl_xfrm_encrypt_n_send(sk_buff* skb, xfrm_state* x);
// What the null transform would have encrypted, in order.
struct asf_esp_out_rec {
    __be32 spi;
    u32 seq;
    __be32 outer_src, outer_dst;
    __be32 inner_src, inner_dst;
    u8 inner_proto;
    u32 inner_len;
    int cpu;
};
std::vector<asf_esp_out_rec> asf_esp_out_records();
size_t asf_esp_out_record_count();     // without copying them
void asf_esp_out_records_clear();      // forgets them (long runs)
// The missing-SA callback (the card's) and the fast path's own handling
// of a packet it leaves to Linux (routed as received, forwarded by the stack).
void asfctrl_ipsec_fn_NoOutSA(u32 ulVsgId, sk_buff* skb);
void asf_ipsec_forward_to_linux(sk_buff* skb);
// SA lifetime and sequence events of the engine (the card's).
void asfctrl_ipsec_fn_SeqNoOverFlow(u32 ulVsgId, __be32 daddr, __be32 spi, u8 proto);
void asfctrl_ipsec_fn_SAExpired(u32 ulVsgId, __be32 daddr, __be32 spi, u8 proto, int hard);
int asfctrl_ipsec_fn_RefreshL2Blob(u32 ulVsgId, __be32 tunnel_dst, __be32 tunnel_src);
int asfctrl_ipsec_fn_RefreshL2Blob(u32 ulVsgId, const in6_addr& tunnel_dst, const in6_addr& tunnel_src);
void ASFSendIcmpErrMsg(sk_buff* skb, u8 type, u8 code);   // the card's
// The engine's tunnel layer-2 header, set by a refresh.
struct asf_tunnel_l2 { __be32 dst; std::string dev; };   // dst 0: an IPv6 tunnel
void asf_tunnel_l2_set(__be32 dst, net_device* dev);
std::vector<asf_tunnel_l2> asf_tunnel_l2blobs();

// Inbound: an ESP or AH packet for an SA the fast path holds (by SPI),
// outer IPv4 header at data.  The null transform leaves the inner packet;
// the completion hands it on (the card's completions below).
int secfp_in(sk_buff* skb);
// A frame of the queue manager: the engine's descriptor form of a packet.
struct asf_fd { std::vector<u8> bytes; net_device* dev = nullptr; };
int secfp_in_fd(asf_fd* fd);
void secfp_inComplete(sk_buff* skb);        // the card's
void secfp_inCompleteFD(asf_fd* fd);        // the card's
void secfp_inAHComplete(sk_buff* skb);      // the card's
sk_buff* asf_fd_to_skb(asf_fd* fd);         // the frame becomes a packet buffer; the frame is consumed
void asf_skb_leave_accounting(sk_buff* skb);   // a buffer leaves the fast path's recycling
void secfp_forward(sk_buff* skb);            // the fast path's own forwarding of a decrypted packet
// Per-CPU queues of the engine: a bit per CPU that has one.
unsigned long secfp_percpu_queues();
struct secfp_counters { u64 in_decrypted = 0, in_forwarded = 0, in_no_sa = 0, to_linux = 0, leave_accounted = 0; };
secfp_counters secfp_counts();

// ---- Start and stop ------------------------------------------------------------------------
// The fast path's own initcall (device level) and the control layer's
// after it; the exits run only when the fast path is unloaded.
int asf_init();
void asf_exit();
int asfctrl_init();
void asfctrl_exit();
// A configuration change (routes flushed, filters changed): the control
// layer moves VSG 0 to a new configuration identity.
void asfctrl_config_changed();
// The card's parts of the start: the data-plane CPU mask and the
// multicast context.
unsigned long asf_dataplane_cpu_mask();
int asf_mcast_napi_init();
void asf_mcast_napi_deinit();
// The card's multicast hooks, registered by the control layer.
int asfctrl_multicast_forward_flow_create(sk_buff* skb);
void asfctrl_fnMultCastFlowValidate(u32 ulVsgId, ASFFFPFlowInfo_t* info);
void ASFFFPRegisterMultiCastFunctions(int (*create)(sk_buff*), void (*validate)(u32, ASFFFPFlowInfo_t*));
void asfctrl_fnFlowActivityRefresh(u32 ulVsgId, ASFFFPFlowInfo_t* info);   // the card's
void asf_ct_activity_refresh(ASFFFPFlowInfo_t* info);   // the fast path's own: refreshes the tracked connection
