// The fast path's multicast road in VRF 4: the queue that data-plane CPUs
// drain in their receive softirq, the multicast flows, the gate that opens
// with the first multicast IPsec policy and the receiver of decrypted
// multicast.
#pragma once
#include "kern/asf.h"

// ---- The multicast queue ------------------------------------------------------------------
// One queue node (16 bytes on the card), from the pool "ospf_napi_pool".
struct asf_mcast_napi_node {
    sk_buff* skb;
    char bHeap;                       // given from the pool's heap reserve
    asf_mcast_napi_node* next;
    asf_mcast_napi_node* prev;
};
struct asf_mcast_list_head {
    asf_mcast_napi_node* next = nullptr;   // oldest
    asf_mcast_napi_node* prev = nullptr;   // newest
};
extern asf_mcast_list_head asf_mcast_napi_skb_list_head;
extern spinlock_t asf_mcast_napi_skb_list_lock;
extern napi_struct asf_mcast_napi;
extern u32 mcast_napi_pool_id;
extern unsigned long asf_mcast_napi_cpu_mask;
constexpr int ASF_MCAST_NAPI_WEIGHT = 32;
constexpr u32 ASF_MCAST_POOL_GLOBAL = 200, ASF_MCAST_POOL_HEAP = 200, ASF_MCAST_POOL_PER_CPU = 100;

int asf_mcast_napi_send_packet(sk_buff* skb);
int ASFProcessMcastPkts(sk_buff* skb);
int asf_mcast_napi_poll(napi_struct* napi, int budget);
int napi_schedule_cpu_any(napi_struct* napi);
void net_napi_backlog(void* napi);
size_t asf_mcast_queue_len();
// Packets the queue gave up because no data-plane CPU was online to serve them.
unsigned long asf_mcast_stranded_drops();

// ---- Multicast flows ------------------------------------------------------------------------
extern int (*pMulticastFlowCreatefn)(sk_buff* skb);
extern void (*pMulticastFlowValidatefn)(u32 ulVsgId, ASFFFPFlowInfo_t* info);
void multicast_ct_refresh(ASFFFPFlowInfo_t* info);
void asfctrl_multicast_forward_flow_delete(ASFFFPFlowInfo_t* info);
constexpr unsigned ASF_MCAST_DELETE_COPY = 44;   // bytes of the flow information the delete work keeps

// ---- IPsec ------------------------------------------------------------------------------------
extern u32 ulMulticastSpdStatus_g;
extern int imcast_receive_cpuid;
extern void (*pMcastProtocolReceiveFn)(sk_buff* skb);
int ASFRegisterMulticastReceive(int cpu, void (*fn)(sk_buff* skb));
void ASFIPsecMcastComplete(sk_buff* skb);
void asfctrl_ipsec_fn_Multicast_NoOutSA(ASFFFPFlowTuple_t* tuple, sk_buff* skb);
