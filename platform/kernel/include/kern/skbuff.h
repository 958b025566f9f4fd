// Packet buffers.  A sk_buff is a header over data it may share with its
// clones: one kmalloc block [head .. end) followed by the skb_shared_info
// that counts the headers using it and holds the page fragments and the
// chain of further buffers (frag_list, as reassembly leaves it).  Offsets
// (tail, end, the header offsets) count from head.  Protocol numbers and
// addresses are kept as the wire has them (__be16/__be32: network byte
// order in memory), as on the big-endian card.
#pragma once
#include "kern/memory.h"
#include "kern/sync.h"
#include "kern/types.h"

using __be16 = u16;
using __be32 = u32;
using __sum16 = u16;
using __wsum = u32;
// Host order <-> network order (no-ops on the card).
constexpr u16 htons(u16 v) { return __builtin_bswap16(v); }
constexpr u16 ntohs(u16 v) { return __builtin_bswap16(v); }
constexpr u32 htonl(u32 v) { return __builtin_bswap32(v); }
constexpr u32 ntohl(u32 v) { return __builtin_bswap32(v); }
// A __be16/__be32 as it lies in packet bytes.
inline __be16 get_be16_raw(const void* p) { __be16 v; std::memcpy(&v, p, 2); return v; }
inline __be32 get_be32_raw(const void* p) { __be32 v; std::memcpy(&v, p, 4); return v; }
inline void put_be16_raw(void* p, __be16 v) { std::memcpy(p, &v, 2); }
inline void put_be32_raw(void* p, __be32 v) { std::memcpy(p, &v, 4); }

struct net_device;
struct sock;
struct dst_entry;

constexpr int MAX_SKB_FRAGS = 18;
// A fragment: bytes of a page outside the linear area.
struct skb_frag_t {
    page* pg = nullptr;
    u32 page_offset = 0;
    u32 size = 0;
};
struct sk_buff;
struct skb_shared_info {
    atomic_t dataref;          // headers sharing this data (and a header living in the block)
    void* block = nullptr;     // the kmalloc block to free with the last reference
    u16 nr_frags = 0;
    sk_buff* frag_list = nullptr;
    skb_frag_t frags[MAX_SKB_FRAGS];
};

// pkt_type
constexpr u8 PACKET_HOST = 0, PACKET_BROADCAST = 1, PACKET_MULTICAST = 2, PACKET_OTHERHOST = 3,
             PACKET_OUTGOING = 4, PACKET_LOOPBACK = 5;
// ip_summed
constexpr u8 CHECKSUM_NONE = 0, CHECKSUM_UNNECESSARY = 1, CHECKSUM_COMPLETE = 2, CHECKSUM_PARTIAL = 3;

struct sk_buff {
    sk_buff* next = nullptr;
    sk_buff* prev = nullptr;
    net_device* dev = nullptr;
    sock* sk = nullptr;
    dst_entry* dst_ = nullptr;        // skb_dst / skb_dst_set
    u64 tstamp = 0;
    u32 dropcount = 0;                // the socket's drops when it was queued
    char cb[48] = {};                 // the current layer's private area
    unsigned len = 0;                 // all bytes: linear + data_len
    unsigned data_len = 0;            // bytes in frags and frag_list
    u16 mac_len = 0;
    __be16 protocol = 0;
    u8 pkt_type = PACKET_HOST;
    u8 ip_summed = CHECKSUM_NONE;
    u8 cloned = 0;
    u8 local_df = 0;
    int iif = 0;
    u32 priority = 0;
    u32 mark = 0;
    u16 queue_mapping = 0;
    u16 vlan_tci = 0;
    // The card's three bytes; __copy_skb_header copies them.
    u8 vrfid = 0;
    u8 ext_byte1 = 0;
    u8 ext_byte2 = 0;
    u32 transport_header = 0;         // offsets from head
    u32 network_header = 0;
    u32 mac_header = ~0u;
    u32 tail = 0;
    u32 end = 0;
    u8* head = nullptr;
    u8* data = nullptr;
    u32 truesize = 0;
    atomic_t users;
    void (*destructor)(sk_buff*) = nullptr;
    // alloc_skb places the header in front of its data, in one block: the
    // header holds a reference on that block until it is freed, wherever
    // its data moved since.  nullptr for a header of its own (clones).
    skb_shared_info* hdr_home = nullptr;
};

struct sk_buff_head {
    sk_buff* next = nullptr;          // a plain FIFO: next is the first, prev the last
    sk_buff* prev = nullptr;
    u32 qlen = 0;
    spinlock_t lock{"sk_buff_head"};
};

// ---- Allocation and freeing -----------------------------------------------------------
// fault: "alloc_skb" (and every kmalloc it makes).
sk_buff* alloc_skb(unsigned size, gfp_t gfp);
sk_buff* dev_alloc_skb(unsigned length);          // GFP_ATOMIC, NET_SKB_PAD headroom reserved
constexpr unsigned NET_SKB_PAD = 32;
constexpr unsigned NET_IP_ALIGN = 2;
void kfree_skb(sk_buff* skb);
void consume_skb(sk_buff* skb);
void dev_kfree_skb_any(sk_buff* skb);
#define dev_kfree_skb(skb) kfree_skb(skb)
sk_buff* skb_get(sk_buff* skb);
sk_buff* skb_clone(sk_buff* skb, gfp_t gfp);       // shares the data
sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp);  // a private linear copy
sk_buff* pskb_copy(sk_buff* skb, gfp_t gfp);       // private header area, shared frags
int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp);
void __copy_skb_header(sk_buff* to, const sk_buff* from);
// Stamps the buffer with the time it arrived: the clock's nanoseconds
// since boot, which the sockets report as the receive time.
void __net_timestamp(sk_buff* skb);
// Buffers alive now (headers not freed): tests show that none is left.
long skb_live_count();
long skb_alloc_count();    // alloc_skb/clone/copy calls that gave a buffer

// ---- Data -----------------------------------------------------------------------------------
inline skb_shared_info* skb_shinfo(const sk_buff* skb) {
    return reinterpret_cast<skb_shared_info*>(skb->head + skb->end);
}
inline u8* skb_tail_pointer(const sk_buff* skb) { return skb->head + skb->tail; }
inline u8* skb_end_pointer(const sk_buff* skb) { return skb->head + skb->end; }
inline unsigned skb_headlen(const sk_buff* skb) { return skb->len - skb->data_len; }
inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
inline unsigned skb_headroom(const sk_buff* skb) { return unsigned(skb->data - skb->head); }
inline int skb_tailroom(const sk_buff* skb) { return skb_is_nonlinear(skb) ? 0 : int(skb->end - skb->tail); }
inline bool skb_cloned(const sk_buff* skb) { return skb->cloned && atomic_read(&skb_shinfo(skb)->dataref) != 1; }
inline bool skb_shared(const sk_buff* skb) { return atomic_read(&skb->users) != 1; }
void skb_reserve(sk_buff* skb, int len);
u8* skb_put(sk_buff* skb, unsigned len);       // BUG past the end
u8* skb_push(sk_buff* skb, unsigned len);      // BUG before head
u8* skb_pull(sk_buff* skb, unsigned len);      // nullptr when len > headlen
u8* __skb_pull(sk_buff* skb, unsigned len);
void skb_trim(sk_buff* skb, unsigned len);
int pskb_trim(sk_buff* skb, unsigned len);     // nonlinear too; 0 or -ENOMEM
// Makes the first len bytes linear; false when the buffer has fewer.
bool pskb_may_pull(sk_buff* skb, unsigned len);
u8* __pskb_pull_tail(sk_buff* skb, int delta);
int skb_linearize(sk_buff* skb);
// Copies len bytes from offset (linear, frags and frag_list alike): 0 or -EFAULT.
int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len);
// A pointer to len bytes at offset: inside the linear area, or copied to buffer.
const u8* skb_header_pointer(const sk_buff* skb, int offset, int len, void* buffer);
// Adds a page fragment (the buffer takes the page reference).
void skb_fill_page_desc(sk_buff* skb, int i, page* pg, int off, int size);

// Header offsets.
inline u8* skb_network_header(const sk_buff* skb) { return skb->head + skb->network_header; }
inline u8* skb_transport_header(const sk_buff* skb) { return skb->head + skb->transport_header; }
inline u8* skb_mac_header(const sk_buff* skb) { return skb->head + skb->mac_header; }
inline bool skb_mac_header_was_set(const sk_buff* skb) { return skb->mac_header != ~0u; }
inline void skb_reset_network_header(sk_buff* skb) { skb->network_header = u32(skb->data - skb->head); }
inline void skb_reset_transport_header(sk_buff* skb) { skb->transport_header = u32(skb->data - skb->head); }
inline void skb_reset_mac_header(sk_buff* skb) { skb->mac_header = u32(skb->data - skb->head); }
inline void skb_set_network_header(sk_buff* skb, int off) { skb->network_header = u32(skb->data - skb->head + off); }
inline void skb_set_transport_header(sk_buff* skb, int off) { skb->transport_header = u32(skb->data - skb->head + off); }
inline void skb_set_mac_header(sk_buff* skb, int off) { skb->mac_header = u32(skb->data - skb->head + off); }
inline int skb_network_offset(const sk_buff* skb) { return int(skb->network_header) - int(skb->data - skb->head); }
inline int skb_transport_offset(const sk_buff* skb) { return int(skb->transport_header) - int(skb->data - skb->head); }

// The route.
inline dst_entry* skb_dst(const sk_buff* skb) { return skb->dst_; }
void skb_dst_set(sk_buff* skb, dst_entry* dst);   // takes over the caller's reference
void skb_dst_drop(sk_buff* skb);

// ---- Queues ------------------------------------------------------------------------------
void skb_queue_head_init(sk_buff_head* list);
void __skb_queue_tail(sk_buff_head* list, sk_buff* skb);
sk_buff* __skb_dequeue(sk_buff_head* list);
void skb_queue_tail(sk_buff_head* list, sk_buff* skb);   // under the queue's lock
sk_buff* skb_dequeue(sk_buff_head* list);
void skb_queue_purge(sk_buff_head* list);
inline u32 skb_queue_len(const sk_buff_head* list) { return list->qlen; }

// ---- Checksums ---------------------------------------------------------------------------
// The Internet checksum over bytes (the one's-complement sum, folded).
__wsum csum_partial(const void* buf, int len, __wsum sum);
__sum16 csum_fold(__wsum sum);             // ~folded, in network order as stored
__wsum skb_checksum(const sk_buff* skb, int offset, int len, __wsum csum);
__sum16 ip_fast_csum(const void* iph, unsigned ihl);   // 0 when the header checks
__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, unsigned len, u8 proto, __wsum sum);
__sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, unsigned len, u8 proto, __wsum sum);
