// pktporter's nif half and the switch half meet here: particles and their
// chains, the nif rings, the handler records the two halves exchange, the
// ravel manager device state, the threads and the counters.
#pragma once
#include <atomic>
#include "kern/chrdev.h"
#include "kern/device.h"
#include "kern/sync.h"
#include "kern/types.h"
#include "kern/wait.h"
#include "tarnbus/tarnbus.h"

namespace nif {
constexpr int PARTICLE_SIZE = 512;
constexpr int NUM_PARTICLES = 16384;
constexpr int RX_HEADROOM = 192;              // the switch writes from here, 320 bytes at most
constexpr u32 RX_BUF_LEN = PARTICLE_SIZE - RX_HEADROOM;
constexpr u32 PF_FIRST = 4, PF_LAST = 2;       // particle flags
constexpr int NUM_QIDS = 33;
constexpr int RING_MAX = 2048;
constexpr int RECORD_MAX = 255;                // nif_fixup_record
constexpr int RECORD_HDR = 32;
constexpr int HEAD_BYTES = 112;                // section 4 carries at most this much of the head
constexpr int SEQ_MAX = 7000;
constexpr int STATS_BYTES = 200;
constexpr int TX_MAX_FRAGS = 128;
constexpr int MAX_CHAIN_TX = 256;              // what ringpump's transmit ring can hold
constexpr int LOW_BUFS = 100;                  // fewer free tarnbus buffers: drop and reload
constexpr int NO_NUM_FREEBUFS = 8192;          // tarnbus did not say
constexpr int STATUS_LOW_BUFS = 9999;          // the packet handler dropped a packet
}  // namespace nif

// Record word 1 (big-endian) of a record and a verdict.
namespace nif_word1 {
constexpr int qid_shift = 27;      // bits 27-31
constexpr u32 qid_mask = 0x1F;
constexpr int unit_shift = 25;     // bits 25-26, verdicts only
constexpr u32 unit_mask = 0x3;
constexpr int src_shift = 21;      // bits 21-24
constexpr u32 src_mask = 0xF;
constexpr u32 drop = 1u << 20;
}  // namespace nif_word1

// Sections of records and verdicts.
namespace nif_sect {
constexpr u32 new_head32 = 0x1;    // verdict: 32-byte new head
constexpr u32 punt_hdr = 0x2;      // record: punt header; verdict: prepend
constexpr u32 pkt_head = 0x4;      // record: first bytes of the head; verdict: skipped
constexpr u32 replace = 0x8;       // verdict: replace the first old bytes by new ones
constexpr u32 new_head = 0x10;     // verdict: new head of n bytes
}  // namespace nif_sect

enum nif_msgsrc : int {
    NIF_MSGSRC_QUELLD = 0,
    NIF_MSGSRC_SWITCH = 1,
    NIF_MSGSRC_PTP = 2,
    NIF_MSGSRC_LINUX = 3,
    NIF_MSGSRC_BRISD = 4,
    NIF_MSGSRC_TESSELMGR = 5,
    NIF_MSGSRC_EMPTY = 6,
};
constexpr int NIF_KIND_RX = 0, NIF_KIND_TX = 2;

struct nif_buffer_ops {
    void* (*getbuf)(int size, int instance);
    void (*freebuf)(void* buffer, int instance);
};

// One buffer descriptor (36 bytes of 32-bit fields on the card; host
// pointers here, and it never leaves pktporter).
struct nif_particle {
    u8* lp_buf;
    const nif_buffer_ops* ops;
    u8* handle;
    u32 length;
    u32 flags;
    std::atomic<int> ref_count;
    u32 q_id;
    u32 unit_select;
    nif_particle* next;
};

using nif_callback_t = void(nif_particle* chain, int dest);
struct nif_ring_entry {
    nif_particle* chain;
    nif_callback_t* callback;
    int msgsrc;
    int kind;
};
struct nif_ring {
    nif_ring_entry entries[nif::RING_MAX];
    const char* name;
    // Changed under the lock; read without it for the empty test.
    std::atomic<int> head, tail;
    int size;   // under the lock, the full test's reading too
    u32 put_count, get_count;
    spinlock_t lock{"nif_ring_lock"};
};

// Handler records of the two halves: each fills its own slots, the
// exchange (nif_npkt_rxfn_init / nif_npkt_txfn_init) copies the other's.
struct npkt_rx_handler_t {
    nif_particle* (*packet_handler)(int* status);   // switch half
    void (*indication)();                           // nif half
    void (*free_rx)(nif_particle* chain, int q_id); // nif half
    nif_particle* (*get_rx)(int count, int q_id);   // nif half
    int headroom;                                   // switch half
};
struct npkt_tx_handler_t {
    int (*transmit)(nif_particle* chain, int q_id, int unit_select);   // switch half
    void (*free_tx)(nif_particle* chain);                               // nif half
    void* stats_source;                                                 // never filled
    int headroom;                                                       // switch half
};

// Counters of nif_stats.  Order of the per-daemon arrays as the record has it.
enum nif_stat_peer { NS_QUELLD = 0, NS_PTP, NS_BRISD, NS_LINUX, NS_SWITCH, NS_TESSELMGR, NS_PEERS };
struct nif_counters {
    std::atomic<u32> double_frees, particle_frees, particle_gets;
    std::atomic<u32> pkts_to[NS_PEERS];
    std::atomic<u32> rx_drops;
    std::atomic<u32> pkts_from[NS_PEERS];
    std::atomic<u32> npd_errors, tx_drops, to_nm_drops, nm_drops;
};
extern nif_counters nif_stats;
inline void nif_count(std::atomic<u32>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// The ravel manager devices.
struct npkt_cdev {
    char name[10];
    kdev_t devno;
    const file_operations* fops;
    cdev cdev_;
    class_k* cls;
    device* dev;
    bool created;
    nif_ring* to_ring;
    nif_ring* from_ring;
    wait_queue_head_t wq;
    std::atomic<bool> data_ready;
    std::atomic<int> open_count;
    int rx;              // 1 on /dev/nif
    std::atomic<int> seq;
    bool region;         // character-device region allocated
    // Stored last, with release, once the rings and the wait queue are set:
    // the node is open to callers from its creation on, and an open takes
    // the device only after it reads this set.
    std::atomic<bool> ready;
};

// Trace switches (set through /dev/brcmdrv).
extern int npkt_trace, npkt_trace_rx, npkt_trace_tx, npkt_trace_err;

// ---- nif half: particles, rings, delivery (nif_npkt_api.cpp) --------------------------------
extern int ravel_queue_mapping[nif::NUM_QIDS];
extern nif_ring nif_rx_to_ravel_mgr, nif_rx_from_ravel_mgr, nif_tx_to_ravel_mgr, nif_tx_from_ravel_mgr;
extern nif_buffer_ops tarnbus_rx_buffer_ft, tarnbus_tx_buffer_ft;
inline int nif_qid_instance(u32 q_id) { return q_id < u32(nif::NUM_QIDS) ? ravel_queue_mapping[q_id] : 0; }

nif_particle* nif_getbuf(u32 q_id, u32 offset, const nif_buffer_ops* ops);
nif_particle* nif_npkt_getbuf(int count, u32 q_id, u32 offset, const nif_buffer_ops* ops);
nif_particle* nif_get_rx_buf(int count, int q_id);
void nif_freebuf(nif_particle* p);
void nif_npkt_freebuf(nif_particle* chain);
void nif_free_rx_buf(nif_particle* chain, int q_id);
void nif_free_tx_buf(nif_particle* chain);
int nif_ring_put(nif_particle* chain, nif_callback_t* cb, int msgsrc, int kind, nif_ring* ring);
int nif_ring_get(nif_ring_entry* out, nif_ring* ring);
void nif_ring_purge(nif_ring* ring);
bool nif_ring_full(nif_ring* ring);
bool nif_ring_empty(nif_ring* ring);
void post_fixup_callback(nif_particle* chain, int dest);
void nif_npkt_rx_pkt_indication();
void wake_up_congested_thread();
void nif_do_rx_processing();
void nif_update_stats(u8 out[nif::STATS_BYTES]);
void nif_zero_stats();
int nif_print(char* buf, int size);
int nif_init();
void nif_exit();
void tarnbus_rx_freebuf(void* buffer, int instance);
void* tarnbus_rx_getbuf(int size, int instance);
void tarnbus_tx_freebuf(void* buffer, int instance);
int tarnbus_num_rx_freebufs(int instance);
u32 nif_chain_length(const nif_particle* chain);   // packet bytes
int nif_chain_count(const nif_particle* chain);    // particles

// ---- Ravel manager devices (nif_dev.cpp) ------------------------------------------------------
void wake_up_ravel_mgr(npkt_cdev* d);
int nif_is_open(int n);
npkt_cdev* nif_get_cdev(int n);
int nif_nm_init(nif_ring* rx_to, nif_ring* rx_from, nif_ring* tx_to, nif_ring* tx_from);
void nif_nm_release();
npkt_cdev* npkt_create_cdev(npkt_cdev* d, const char* name, unsigned major, const file_operations* fops);
void npkt_destroy_devicefs(npkt_cdev* d);
extern std::atomic<int> nif_opened;

// ---- Threads (nif_threads.cpp) --------------------------------------------------------------------
void wakeup_nif_thread(int n);
int nif_start_threads();
void nif_stop_threads();

// ---- sysfs (nif_sys.cpp) -------------------------------------------------------------------------
int nif_sysfs_init();
void nif_sysfs_delete();

// ---- Switch half (brcm_drv.cpp) ---------------------------------------------------------------------
void nif_npkt_rxfn_init(npkt_rx_handler_t* nif_side);
void nif_npkt_txfn_init(npkt_tx_handler_t* nif_side);
bool npkt_dma_running();                // ready and started
void brcm_drv_fill_rx_ring(int instance);
int npkt_sysfs_init(device* parent);    // the npktdrv files
void npkt_sysfs_delete();

#define NPKT_TRACE_ENTRY()                                                              \
    do {                                                                                \
        if (npkt_trace) printk("NPKT: %s[%d] Entering %s\n", __FILE__, __LINE__, __func__); \
    } while (0)
