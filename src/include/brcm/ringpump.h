// ringpump's ring API: what its client (pktporter) compiles against.
//
// ringpump exports its operations as versioned module symbols.  This header
// declares only their TYPES: a client imports each one with
//   MODULE_IMPORT_FN(bkn_rx_op_start, bkn_rx_op_start_t);
// which defines a pointer of that very name, so the exported names must not
// be declared here as functions.
//
// Units are the kernel BDE's device numbers; receive rings 0, 1, 2 run on DMA
// channels 1, 2, 3 and the transmit ring on channel 0.  Buffers travel as
// 32-bit bus addresses (physical + pci_dram_offset), never copied.
#pragma once
#include "kern/types.h"

namespace ringpump {
constexpr int RING_DESCS = 256;           // descriptors that carry buffers
constexpr int RING_ALLOC_DESCS = 257;     // plus the reload descriptor
constexpr int DCB_BYTES = 64;             // one descriptor: 16 big-endian words
constexpr int RING_BYTES = RING_ALLOC_DESCS * DCB_BYTES;   // 16448
constexpr int RX_RINGS = 3;
constexpr int MAX_PKT_DESCS = 256;        // arrays given to bkn_rx_op_get_packet hold this many
constexpr int INTR_INFO_WORDS = 12;       // bkn_get_intr_info's register snapshot

// Error flags ORed into *errflags by bkn_rx_op_get_packet (from the status
// word of a packet's second to last descriptors).
constexpr u32 RX_ERR_CELL = 1;            // status bit 18
constexpr u32 RX_ERR_HDR_ECC = 2;         // status bit 20
constexpr u32 RX_ERR_DATA_ECC = 4;        // status bit 19
}  // namespace ringpump

// ---- Hooks ---------------------------------------------------------------------
// Both run with ringpump's unit lock held and local interrupts off: they must
// not sleep and must not call any ring operation.  An unset hook is not called.
using bkn_rx_cb_t = void(int unit, int ring);        // a packet on `ring` (0..2) is complete
using bkn_tx_cb_t = void(int unit, void* cookie);    // the packet given with `cookie` is sent
// The record given to bkn_set_function_ptr: {receive hook, transmit hook}.
struct bkn_fn_ptrs {
    bkn_rx_cb_t* rx_packet_callback;
    bkn_tx_cb_t* tx_packet_callback;
};

// ---- Ring operations (exported by ringpump) ---------------------------------------
// Stores both hooks for every unit (a record of nullptrs takes them away).
using bkn_set_function_ptr_t = void(const bkn_fn_ptrs* fns);
// Allocates and sets up the unit's four rings and starts its 1-jiffy timer.
// 0; -1 no such unit.
using bkn_dma_op_init_t = int(int unit);
// Loads `count` buffers at the end of receive ring `ring`, each with `cookie`.
// 0; -1 no such unit or fewer than count free descriptors (nothing loaded).
using bkn_rx_op_add_buffers_t = int(int unit, int ring, int count, const u32 addr[], const u32 len[],
                                    void* cookie);
// Starts the ring's channel at its restart address.
using bkn_rx_op_start_t = void(int unit, int ring);
// Takes the oldest complete packet: *n descriptors (0: none; not written for
// an unknown unit), their buffer addresses and received byte counts, the last
// descriptor's cookie, words 2 and 3 of the first descriptor, error flags
// ORed into *errflags.  addr and len hold ringpump::MAX_PKT_DESCS entries.
using bkn_rx_op_get_packet_t = void(int unit, int ring, int* n, u32 addr[], u32 len[], void** cookie,
                                    u32 meta[2], u32* errflags);
// Queues one packet of n fragments on the transmit ring and starts or
// restarts channel 0 (completions are collected even when the add fails).
// 0; -1 no such unit or fewer than n free descriptors (nothing loaded).
using bkn_tx_op_send_pkt_t = int(int unit, int n, const u32 addr[], const u32 len[], void* cookie);

// ---- Diagnostics (exported by ringpump) -------------------------------------------
// Records are big-endian byte images as the /dev/brcmdrv ioctls copy them;
// fields at the offsets below.  "in" fields are set by the caller, fields the
// call does not fill are returned as they were passed.
struct brcm_tx_stats_rec { u8 bytes[1144]; };
struct brcm_rx_stats_rec { u8 bytes[1176]; };
namespace brcm_tx_stats {
constexpr unsigned unit = 0, index = 4, pkts_sent = 8 /* u64 */, free = 20, last = 24, next = 28,
                   packets = 32, restart_addr = 36, base_addr = 40, cookie = 44 /* [256] */,
                   chain_complete = 1068, maxretry = 1072, dcb = 1076 /* 64 bytes */;
}
namespace brcm_rx_stats {
constexpr unsigned unit = 0, ring = 4, index = 8, pkts_recv = 16 /* u64 */, zero = 24, errors = 28,
                   free = 36, last = 40, recv_start = 44, recv_end = 48, running = 52, all_done = 56,
                   chain_complete = 60, packets = 64, restart_addr = 68, cookie = 76 /* [256] */,
                   mop = 1100, dcb_occupied = 1104, maxretry = 1108, dcb = 1112 /* 64 bytes */;
}
// Register snapshot (CTRL[0..3], DESC0[0..3], STAT, STAT_CLR, IRQ_STAT,
// IRQ_MASK); then writes 0x3F00 to the chip's IRQ mask.  0; -14 no such unit.
using bkn_get_intr_info_t = int(int unit, u32 out[12]);
using bkn_get_tx_stats_t = int(int unit, brcm_tx_stats_rec* rec);             // 0; -14
using bkn_get_rx_stats_t = int(int unit, int ring, brcm_rx_stats_rec* rec);   // 0; -14
using bkn_get_tx_ring_stats_t = int(int unit, int index, brcm_tx_stats_rec* rec);             // 0; -14
using bkn_get_rx_ring_stats_t = int(int unit, int ring, int index, brcm_rx_stats_rec* rec);   // 0; -14
