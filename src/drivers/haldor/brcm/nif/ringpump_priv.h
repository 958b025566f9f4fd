// ringpump's own state, shared by its source files.
#pragma once
#include <atomic>
#include "bde/linux_kernel_bde.h"
#include "brcm/ringpump.h"
#include "kern/io.h"
#include "kern/sync.h"
#include "kern/time.h"
#include "kern/types.h"
#include "kit/gmodule.h"

struct device;

namespace cmicm {
constexpr u32 DEV_REV_ID = 0x10224;
constexpr u32 DMA_CTRL = 0x31140;        // + 4 * ch
constexpr u32 DMA_STAT = 0x31150;
constexpr u32 DMA_DESC0 = 0x31158;       // + 4 * ch
constexpr u32 DMA_STAT_CLR = 0x311A4;
constexpr u32 IRQ_STAT = 0x31400;
constexpr u32 IRQ_MASK = 0x31414;
constexpr u32 CTRL_DIR = 1u << 0, CTRL_START = 1u << 1, CTRL_ABORT = 1u << 2;
constexpr u32 chain_done(int ch) { return 1u << ch; }
constexpr u32 desc_done(int ch) { return 1u << (4 + ch); }
constexpr u32 active(int ch) { return 1u << (8 + ch); }
constexpr u32 IRQ_TX_CHAIN_DONE = 0x8000;                                // channel 0 chain done
constexpr u32 irq_desc_done(int ch) { return 0x4000u >> (2 * ch); }      // 0x1000, 0x0400, 0x0100
constexpr u32 irq_both(int ch) { return 0xC000u >> (2 * ch); }
constexpr u32 IRQ_OWNED = 0xFF00;                                        // bits 8-15 are ours
}  // namespace cmicm

// Descriptor `bkn_dcb`: 16 big-endian words in coherent memory.
namespace dcb {
constexpr u32 C_COUNT = 0xFFFF, C_CHAIN = 1u << 16, C_SG = 1u << 17, C_RELOAD = 1u << 18, C_HIGIG = 1u << 19,
              C_RSVD = 1u << 20, C_PAUSE = 1u << 21, C_PURGE = 1u << 22;
constexpr u32 S_COUNT = 0xFFFF, S_END = 1u << 16, S_START = 1u << 17, S_ERROR = 1u << 18,
              S_DATA_ECC = 1u << 19, S_HDR_ECC = 1u << 20, S_DONE = 1u << 31;
inline u8* at(u8* ring, int i) { return ring + i * ringpump::DCB_BYTES; }
inline u32 get(u8* ring, int i, int w) { return be32_load(at(ring, i) + 4 * w); }
inline void put(u8* ring, int i, int w, u32 v) { be32_store(at(ring, i) + 4 * w, v); }
inline void set_bits(u8* ring, int i, int w, u32 b) { put(ring, i, w, get(ring, i, w) | b); }
inline void clr_bits(u8* ring, int i, int w, u32 b) { put(ring, i, w, get(ring, i, w) & ~b); }
}  // namespace dcb

// A count the unit lock guards that callers also test once without the
// lock, as a quick refusal decided again under it: its loads and stores are
// relaxed atomics (the lock orders everything else; writers hold it), and it
// copies, so a ring record is still reset by assignment.
class peek_count {
public:
    peek_count(int v = 0) : v_(v) {}
    peek_count(const peek_count& o) : v_(int(o)) {}
    peek_count& operator=(const peek_count& o) { return *this = int(o); }
    peek_count& operator=(int v) {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    operator int() const { return v_.load(std::memory_order_relaxed); }
    peek_count& operator+=(int d) { return *this = int(*this) + d; }
    peek_count& operator-=(int d) { return *this = int(*this) - d; }
private:
    std::atomic<int> v_;
};

struct bkn_tx_ring {
    u8* ring = nullptr;
    dma_addr_t dma = 0;
    peek_count free = 0;
    int last = 0, next = 0, packets = 0;
    u64 restart_addr = 0, base_addr = 0;
    void* cookie[ringpump::RING_ALLOC_DESCS] = {};
    int chain_complete = 0;
    int maxretry = 0;
};

struct bkn_rx_ring {
    u8* ring = nullptr;
    dma_addr_t dma = 0;
    peek_count free = 0;
    int last = 0, recv_start = 0, recv_end = 0;
    int running = 0, all_done = 0, chain_complete = 0;
    peek_count packets = 0;
    u64 restart_addr = 0, base_addr = 0;
    void* cookie[ringpump::RING_ALLOC_DESCS] = {};
    int MOP = 0;
    int dcb_occupied = 0;
    int maxretry = 0;
    int open = 0;   // completed descriptors since the last packet boundary
};

struct bkn_sinfo {
    bkn_sinfo* next = nullptr;    // _sinfo_list links
    bkn_sinfo* prev = nullptr;
    void __iomem* cmic_base = nullptr;
    device* dma_dev = nullptr;
    timer_list timer;
    int timer_queued = 0;
    int timer_runs = 0;
    timer_list timer_spare;       // never armed
    spinlock_t lock;
    int unit = 0;
    u32 irq_mask = 0;
    bool isr_connected = false;
    std::atomic<bool> rings_ok{false};   // every ring allocated and set up (tested without the lock too)
    bkn_tx_ring tx;
    bkn_rx_ring rx[ringpump::RX_RINGS];
};

extern int debug;
extern bkn_sinfo* _sinfo_list;
bkn_sinfo* bkn_sinfo_from_unit(int unit);
u32 cmic_read(bkn_sinfo* s, u32 off);
void cmic_write(bkn_sinfo* s, u32 off, u32 v);

// /proc/bcm/knet/all (ringpump_diag.cpp).
int bkn_proc_init();
void bkn_proc_cleanup();

// Exported operations, declared through the API's types so that the check
// values match what the client imports.
bkn_set_function_ptr_t bkn_set_function_ptr;
bkn_dma_op_init_t bkn_dma_op_init;
bkn_rx_op_add_buffers_t bkn_rx_op_add_buffers;
bkn_rx_op_start_t bkn_rx_op_start;
bkn_rx_op_get_packet_t bkn_rx_op_get_packet;
bkn_tx_op_send_pkt_t bkn_tx_op_send_pkt;
bkn_get_intr_info_t bkn_get_intr_info;
bkn_get_tx_stats_t bkn_get_tx_stats;
bkn_get_rx_stats_t bkn_get_rx_stats;
bkn_get_tx_ring_stats_t bkn_get_tx_ring_stats;
bkn_get_rx_ring_stats_t bkn_get_rx_ring_stats;
