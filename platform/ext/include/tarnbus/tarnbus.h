// The punt module tarnbus as pktporter meets it: two handler records, one
// per direction, and the two calls that register them.  tarnbus owns every
// packet buffer (512 bytes, in DMA-capable card RAM) and lends them out.
//
// tarnbus exports the calls below as module symbols; a client imports them
// by name with MODULE_IMPORT_FN(name, name_t), so only their types are
// declared here.
#pragma once
#include <cstddef>
#include "kern/io.h"
#include "kern/types.h"

constexpr int TARNBUS_BUF_SIZE = 512;
constexpr int TARNBUS_INST_QUELLD = 0;
constexpr int TARNBUS_INST_PTP = 2;
constexpr int TARNBUS_INST_TESSELMGR = 3;
constexpr int TARNBUS_INST_BRISD = 4;
constexpr int TARNBUS_MAX_INST = 5;   // instances are numbered 0..4 (1 is unused)

// ---- The transmit pak --------------------------------------------------------------
// A big-endian image as the card lays it out: u32 fragment count (at most
// 128), u32 second word, then count fragments of {u32 buffer address, u32
// length, u32 third word}.  The buffer address is the card's kernel address
// of the fragment's buffer (physical + PAGE_OFFSET).  A pak is always given
// with room for the largest fragment count.
constexpr u32 TARNBUS_PAK_MAX_FRAGS = 128;
constexpr unsigned TARNBUS_PAK_HDR = 8;
constexpr unsigned TARNBUS_PAK_FRAG = 12;
struct tarnbus_pak { u8 bytes[TARNBUS_PAK_HDR + TARNBUS_PAK_FRAG * TARNBUS_PAK_MAX_FRAGS]; };
inline u8* tarnbus_pak_frag(tarnbus_pak* p, u32 i) { return p->bytes + TARNBUS_PAK_HDR + TARNBUS_PAK_FRAG * i; }
inline const u8* tarnbus_pak_frag(const tarnbus_pak* p, u32 i) {
    return p->bytes + TARNBUS_PAK_HDR + TARNBUS_PAK_FRAG * i;
}
// Card kernel address <-> CPU pointer of a buffer in low memory (0 <-> nullptr).
inline u32 tarnbus_buf_kaddr(const void* buf) { return buf ? virt_to_kaddr(buf) : 0; }
inline void* tarnbus_kaddr_buf(u32 kaddr) {
    return kaddr >= PAGE_OFFSET ? phys_to_virt(phys_addr_t(kaddr - PAGE_OFFSET)) : nullptr;
}

// ---- Handler records -----------------------------------------------------------------
// Owned by pktporter; each side fills its own slots.  On the card each slot
// is one 4-byte pointer, so slot k sits at byte 4·k: tarnbus_rx is 28 bytes
// (seven slots), tarnbus_tx 24 bytes (six slots, of which 1, 3 and 5 are spare).
struct tarnbus_rx {
    int (*rx)(void** buffer, int* length, int* flags, int* q_id, int instance);  // 0: pktporter
    void (*indication)(int instance);                                              // 4: tarnbus
    void (*freebuf)(void* buffer, int instance);                                   // 8: tarnbus
    void* (*getbuf)(int size, int instance);                                       // 12: tarnbus
    void (*fb)(int instance);                                                      // 16: pktporter
    int (*get_num_rx_freebufs)(int instance);                                      // 20: tarnbus
    void* spare;                                                                   // 24
};
struct tarnbus_tx {
    int (*tx_pak)(tarnbus_pak* pak, int q_id, int instance);   // 0: pktporter; 1 taken, -22 refused
    void* spare1;                                              // 4
    void (*freebuf)(void* buffer, int instance);               // 8: tarnbus
    void* spare3;                                              // 12
    int (*stat)(u32 out[2], int instance);                     // 16: pktporter
    void* spare5;                                              // 20
};
constexpr int TARNBUS_RX_SLOTS = 7, TARNBUS_TX_SLOTS = 6;
static_assert(sizeof(tarnbus_rx) == TARNBUS_RX_SLOTS * sizeof(void*));
static_assert(sizeof(tarnbus_tx) == TARNBUS_TX_SLOTS * sizeof(void*));
static_assert(offsetof(tarnbus_rx, fb) == 4 * sizeof(void*));
static_assert(offsetof(tarnbus_tx, stat) == 4 * sizeof(void*));

// Registration: tarnbus fills its slots during the call when pktporter's
// are filled; a record whose pktporter slots are all empty is forgotten
// (pktporter's unload).  The result is 0 and pktporter ignores it.
using tarnbus_register_ht_rx_pkt_handler_t = int(tarnbus_rx* rec);
using tarnbus_register_ht_tx_pkt_handler_t = int(tarnbus_tx* rec);

// ---- The stand-in's test handle (exported for tests and cardsim) ------------------------
// Tests reach these through ksym_lookup with the types below.
struct tarnbus_counts {
    int pool;              // buffers of the instance's pool
    int free;              // in the pool, ready to lend
    int lent_rx;           // lent through getbuf and not back
    int lent_tx;           // handed over by an accepted tx_pak and not back
    int held;              // taken out of the pool by the test
    long getbufs;          // successful getbuf calls
    long getbuf_fails;     // getbuf with an empty pool (or an injected fault)
    long freebufs;         // buffers given back through a freebuf slot
    long delivered_bufs;   // buffers that came back through rx
    long delivered_pkts;   // whole packets pulled through rx
    long bad_returns;      // a buffer given back that was not lent (twice, or foreign)
    long instance_mismatch;// a buffer given back under another instance than its pool
    long tx_accepted;      // tx_pak calls answered 1
    long tx_refused;       // tx_pak calls answered -22
    long indications;
    long refills;          // fb calls made
};
struct tarnbus_delivery {  // one packet pulled through rx
    int instance;
    int q_id;              // what rx reported (always 1)
    int bufs;
    bool well_formed;      // first buffer flagged 4, last 2, nothing in between
    std::size_t len;
    const u8* data;        // valid until the next tarnbus_test_reset_record
};
// Counters of instance 0..4 (all zero for one without a pool).
using tarnbus_test_counts_t = tarnbus_counts(int instance);
// Sends one packet: each fragment (bytes, length) is copied into a fresh
// buffer of the instance's pool and handed to pktporter's tx_pak with q_id.
// The result of tx_pak, or -12 when the pool is short, -19 without pktporter.
// With nfrags above 128 the pak carries that count and no fragments.
using tarnbus_test_transmit_t = int(int instance, int q_id, int nfrags, const u8* const* frag, const int* len);
// Takes n buffers out of the pool (or gives n back); the number moved.
using tarnbus_test_hold_t = int(int instance, int n);
using tarnbus_test_unhold_t = int(int instance, int n);
// Pull mode: true (the default) pulls every packet in the indication itself;
// false only counts indications until tarnbus_test_pull.
using tarnbus_test_set_autopull_t = void(bool on);
using tarnbus_test_pull_t = int(int instance);   // packets pulled
// Keep delivered packets' bytes (default on); off keeps only the counters.
using tarnbus_test_set_keep_t = void(bool on);
using tarnbus_test_deliveries_t = int();                          // packets kept
using tarnbus_test_delivery_t = bool(int k, tarnbus_delivery* out);
using tarnbus_test_reset_record_t = void();
// Calls pktporter's refill request fb(instance); false without one.
using tarnbus_test_refill_t = bool(int instance);
// Buffer lookups: the pool a CPU address lies in (-1 for none).
using tarnbus_test_owner_t = int(const void* p);
// Module parameters of the stand-in: pool_bufs (buffers per instance,
// default 1024) and fill_slots (which of its slots tarnbus fills at
// registration: bit 0 indication, 1 rx freebuf, 2 getbuf, 3
// get_num_rx_freebufs, 4 tx freebuf; default 0x1F).
