// ringpump: the packet DMA rings of the switch chips.
//
// Channel 0 of each unit's CMICm DMA block is the transmit ring, channels
// 1..3 are receive rings 0..2.  ringpump owns the descriptor rings, never
// the buffers: its client loads buffer bus addresses and is told through
// two hooks when a received packet is complete and when a sent one is done.
// The interrupt handler and a 1-jiffy timer walk the rings under the unit's
// spinlock; both hooks run inside it with interrupts off.
#include <algorithm>
#include <new>
#include "kern/device.h"
#include "kern/errno.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "ringpump_priv.h"

using namespace cmicm;
using ringpump::RING_DESCS;
using ringpump::RING_BYTES;

MODULE_LICENSE("GPL");

// ---- Module parameters ---------------------------------------------------------------
int debug = 0x1000;
// Bounds the busy polling in the two descriptor walks: with 100, a walk that finds nothing done
// reads the status 101 times before it gives up. The polling runs under the unit lock with
// interrupts off, so a larger value lengthens that time.
static int rxtx_sync_retry = 100;
static int use_proxy = 1;
static int napi_weight = 16;
static int use_napi = 0;
static int check_rcpu_signature = 0;
static int num_rx_prio = 1;
static int default_mtu = 1500;
static int rx_buffer_size = 9216;
static char* mac_addr = nullptr;
module_param(debug, int, 0);
MODULE_PARM_DESC(debug, "Debug level (default 0)");
module_param(rxtx_sync_retry, int, 0);
MODULE_PARM_DESC(rxtx_sync_retry, "Retries if chain is incomplete on interrupt (default 25)");
module_param(use_proxy, int, 0);
MODULE_PARM_DESC(use_proxy, "Use Linux User/Kernel proxy (default 1)");
module_param(napi_weight, int, 0);
MODULE_PARM_DESC(napi_weight, "Weight of NAPI interfaces (default 16)");
module_param(use_napi, int, 0);
MODULE_PARM_DESC(use_napi, "Use NAPI interface (default 0)");
module_param(check_rcpu_signature, int, 0);
MODULE_PARM_DESC(check_rcpu_signature, "Check RCPU Signature for Tx packets from RCPU interfaces");
module_param(num_rx_prio, int, 0);
MODULE_PARM_DESC(num_rx_prio, "Number of filter priorities per Rx DMA channel");
module_param(default_mtu, int, 0);
MODULE_PARM_DESC(default_mtu, "Default MTU for KNET network interfaces (default 1500)");
module_param(rx_buffer_size, int, 0);
MODULE_PARM_DESC(rx_buffer_size, "Size of RX packet buffers (default 9216)");
module_param(mac_addr, charp, 0);
MODULE_PARM_DESC(mac_addr, "Ethernet MAC address (default 02:10:18:xx:xx:xx)");

// ---- The kernel BDE ---------------------------------------------------------------------
MODULE_IMPORT_FN(linux_bde_create, linux_bde_create_t);
MODULE_IMPORT_FN(lkbde_get_dev_virt, lkbde_get_dev_virt_t);
MODULE_IMPORT_FN(lkbde_get_hw_dev, lkbde_get_hw_dev_t);
MODULE_IMPORT_FN(lkbde_irq_mask_set, lkbde_irq_mask_set_t);

// Filled in by _init and needed until the last unit is released, because unit_release disconnects
// the interrupt through it.
static ibde_t* kernel_bde;
// Linked in rising device order by _init, which appends at the tail.
bkn_sinfo* _sinfo_list;
static bkn_rx_cb_t* rx_packet_callback;
static bkn_tx_cb_t* tx_packet_callback;

static const char* const banner = "Broadcom BCM DNX KNET Linux Network Driver\n";

// ---- Registers ------------------------------------------------------------------------
u32 cmic_read(bkn_sinfo* s, u32 off) { return in_be32(static_cast<u8 __iomem*>(s->cmic_base) + off); }
void cmic_write(bkn_sinfo* s, u32 off, u32 v) {
    // The barrier keeps this register write ahead of whatever the caller does next, such as
    // polling the status after raising the abort bit.
    out_be32(static_cast<u8 __iomem*>(s->cmic_base) + off, v);
    mb();
}

bkn_sinfo* bkn_sinfo_from_unit(int unit) {
    // Unit -1 matches the first entry, so it selects the lowest-numbered switch unit; an empty
    // list gives null.
    for (bkn_sinfo* s = _sinfo_list; s; s = s->next)
        if (unit == -1 || s->unit == unit) return s;
    return nullptr;
}

static bkn_sinfo* find_unit(int unit) {
    bkn_sinfo* s = bkn_sinfo_from_unit(unit);
    if (!s && (debug & 0x1000)) gprintk("Invalid sinfo \n");
    return s;
}

// The engine's mask bits 8-15 follow the copy; the others are not ours.
static void irq_mask_write(bkn_sinfo* s) {
    lkbde_irq_mask_set(s->unit | LKBDE_ISR2_DEV, IRQ_MASK, s->irq_mask, IRQ_OWNED);
}

// ---- Channel primitives (unit lock held, except at set-up) -------------------------------
static void bkn_dma_chan_clear(bkn_sinfo* s, int ch);

// Raises the abort bit and polls until the channel is no longer active. Returns the number of
// polls used, from 1 up, or -1 when the channel stays active. After a failure the abort bit is
// still set and the channel has not been cleared, which is why bkn_unit_stop drops both control
// bits itself.
static int bkn_dma_abort(bkn_sinfo* s, int ch, int polls) {
    u32 ctrl = cmic_read(s, DMA_CTRL + 4 * ch);
    cmic_write(s, DMA_CTRL + 4 * ch, ctrl | CTRL_ABORT);
    for (int i = 1; i <= polls; ++i) {
        if (!(cmic_read(s, DMA_STAT) & active(ch))) {
            cmic_write(s, DMA_CTRL + 4 * ch, ctrl & ~CTRL_ABORT);
            bkn_dma_chan_clear(s, ch);
            return i;
        }
    }
    if (debug & 0x1000) gprintk("DMA channel %d abort failed\n", ch);
    return -1;
}

// Puts a channel into the state bkn_dma_chan_start expects: inactive, start bit low, old status
// acknowledged. It and bkn_dma_abort call each other, but the abort comes back here only after it
// has seen the active bit clear.
static void bkn_dma_chan_clear(bkn_sinfo* s, int ch) {
    if (cmic_read(s, DMA_STAT) & active(ch)) {
        if (debug & 0x1000) gprintk("\nError active channel(%d) on device(%d)is stopped\n", ch, s->unit);
        bkn_dma_abort(s, ch, 50);
    }
    cmic_write(s, DMA_CTRL + 4 * ch, cmic_read(s, DMA_CTRL + 4 * ch) & ~CTRL_START);
    cmic_write(s, DMA_STAT_CLR, 1u << ch);
}

// The address is cut to 32 bits, which loses nothing because set_dma_mask_32 limits the device to
// that range. A channel that is still active is logged, not refused, so callers clear it first.
static void bkn_dma_chan_start(bkn_sinfo* s, int ch, u64 addr) {
    if ((cmic_read(s, DMA_STAT) & active(ch)) && (debug & 0x1000))
        gprintk("\nError active channel(%d) on device(%d)is started\n", ch, s->unit);
    cmic_write(s, DMA_DESC0 + 4 * ch, u32(addr));
    cmic_write(s, DMA_CTRL + 4 * ch, cmic_read(s, DMA_CTRL + 4 * ch) | CTRL_START);
}

static void bkn_dma_chan_irq_disable(bkn_sinfo* s, int ch) {
    // The transmit channel has only its chain-done bit dropped, while a receive channel loses both
    // of its bits. The change is made in the copy first and then written out, so the copy stays
    // the one source for the mask.
    s->irq_mask &= ch == 0 ? ~IRQ_TX_CHAIN_DONE : ~irq_both(ch);
    irq_mask_write(s);
}

// ---- Rings ---------------------------------------------------------------------------------
static void setup_reload(u8* ring, dma_addr_t base) {
    // The extra descriptor at index RING_DESCS points back to the ring's base, which closes the
    // ring for the engine. It never holds a buffer, so every index calculation here wraps at
    // RING_DESCS and skips it.
    dcb::put(ring, RING_DESCS, 0, u32(base));
    dcb::put(ring, RING_DESCS, 1, dcb::C_CHAIN | dcb::C_RELOAD);
}

static void bkn_rx_hook(bkn_sinfo* s, int r) {
    // The unit lock is held here. The client's hook must therefore not call the ring operations
    // that take the same lock; it can only note the event and leave the work to another context.
    if (rx_packet_callback) rx_packet_callback(s->unit, r);
}

// Index 0 steps back to RING_DESCS - 1, the last buffer descriptor, and not to the reload
// descriptor behind it.
static int prev_index(int i) { return i == 0 ? RING_DESCS - 1 : i - 1; }

// One complete packet more on ring r.
static void rx_packet_done(bkn_sinfo* s, int r) {
    s->rx[r].packets += 1;
    // Zero here means no descriptor belongs to an open packet any more; rx_frame tests it before
    // it closes one by force.
    s->rx[r].open = 0;
    bkn_rx_hook(s, r);
}

// Closes the open packet at the descriptor before `idx` (bkn_mark_prev_desc_err).
static void bkn_mark_prev_desc_err(bkn_sinfo* s, int r, int idx) {
    // The end bit is what bkn_rx_op_get_packet stops at, so writing it into the earlier descriptor
    // separates the cut-off packet from the new one.
    dcb::set_bits(s->rx[r].ring, prev_index(idx), 15, dcb::S_END | dcb::S_ERROR);
    s->rx[r].MOP = 0;
    rx_packet_done(s, r);
}

// Acts on the start and end bits of the completed descriptor idx.  A start
// while a packet is open closes the open packet and then begins the new one;
// an end with no packet open closes the headless fragment at idx itself.
// Either way every end bit the walk leaves behind is a counted packet, so
// taking packets off the ring stays in step with the count.
static void rx_frame(bkn_sinfo* s, int r, int idx, u32 st) {
    // MOP tells that a start was seen without its end, and open counts the descriptors since then.
    // Take three descriptors marked start, nothing, start and end: the first sets open to 1, the
    // second makes it 2, and the third marks the second as end with error, counts that packet,
    // then counts itself. Two packets result, of two descriptors and one.
    bkn_rx_ring& R = s->rx[r];
    bool start = st & dcb::S_START, end = st & dcb::S_END;
    if (start) {
        // The test of open matters after bkn_rx_desc_done_retry has closed a packet at the last
        // loaded buffer: MOP is still 1 then, but open is 0. Without it the next start would count
        // a packet that was already counted.
        if (R.MOP && R.open > 0) bkn_mark_prev_desc_err(s, r, idx);
        if (end) {
            R.MOP = 0;
            rx_packet_done(s, r);
        } else {
            R.MOP = 1;
            R.open = 1;
        }
    } else if (end) {
        if (!R.MOP) dcb::set_bits(R.ring, idx, 15, dcb::S_ERROR);
        R.MOP = 0;
        rx_packet_done(s, r);
    } else {
        R.open += 1;
    }
}

// Walks completed descriptors from recv_end on, and after running dry keeps polling for a while in
// case the engine is just finishing another. The counter i holds consecutive fruitless polls and
// restarts when a descriptor is found. Once chain_complete is set nothing is consumed, so callers
// walk first and set it afterwards. The unit lock must be held.
static void bkn_rx_desc_done_retry(bkn_sinfo* s, int r) {
    bkn_rx_ring& R = s->rx[r];
    int i = 0;
    for (;;) {
        if (debug & 0x40) gprintk("Rx desc done \n");
        if (!(dcb::get(R.ring, R.recv_end, 15) & dcb::S_DONE) || R.chain_complete) {
            i += 1;
        } else {
            i = 0;
            for (;;) {
                int idx = R.recv_end;
                u32 st = dcb::get(R.ring, idx, 15);
                // Rises when a descriptor is walked, whereas free rises only when the client takes
                // the packet. The difference between the two is therefore the number of
                // descriptors walked but not yet taken.
                R.dcb_occupied += 1;
                rx_frame(s, r, idx, st);
                // Without this, the walk would take the old done bit for a new completion when it
                // comes round the ring again. The end and error bits stay, since
                // bkn_rx_op_get_packet still needs them.
                dcb::clr_bits(R.ring, idx, 15, dcb::S_DONE);
                R.recv_end = (R.recv_end + 1) % RING_DESCS;
                // Follows the walk so that a stopped channel resumes at the first descriptor not
                // yet consumed.
                R.restart_addr = R.base_addr + u64(ringpump::DCB_BYTES) * R.recv_end;
                // The walk steps from RING_DESCS - 1 straight to 0, so the reload descriptor's
                // done bit has to be cleared separately at the wrap.
                if (R.recv_end == 0) dcb::clr_bits(R.ring, RING_DESCS, 15, dcb::S_DONE);
                // A missing chain bit marks the last buffer loaded so far. Nothing after it can
                // complete, so the walk returns at once instead of using up its retries.
                if (!(dcb::get(R.ring, idx, 1) & dcb::C_CHAIN)) {
                    // The last loaded buffer: a packet still open ends here.
                    if (!(st & dcb::S_END)) {
                        dcb::set_bits(R.ring, idx, 15, dcb::S_END | dcb::S_ERROR);
                        rx_packet_done(s, r);
                    }
                    return;
                }
                if ((dcb::get(R.ring, R.recv_end, 15) & dcb::S_DONE) && !R.chain_complete) continue;
                i = 1;
                break;
            }
        }
        R.maxretry = std::max(R.maxretry, i);
        if (i > rxtx_sync_retry) return;
    }
}

// The same polling walk as on the receive side, but finished descriptors become free immediately,
// as nothing has to be read back from them. The unit lock must be held.
static void bkn_tx_desc_done_retry(bkn_sinfo* s) {
    bkn_tx_ring& T = s->tx;
    int i = 0;
    for (;;) {
        if (debug & 0x40) gprintk("Tx desc done \n");
        if (!(dcb::get(T.ring, T.next, 15) & dcb::S_DONE) || T.chain_complete) {
            i += 1;
        } else {
            i = 0;
            for (;;) {
                int idx = T.next;
                T.free += 1;
                // Only the last descriptor of a packet carries a cookie. A packet of three
                // descriptors thus frees three slots but lowers packets and calls the hook once,
                // when its third descriptor is done.
                if (T.cookie[idx]) {
                    void* cookie = T.cookie[idx];
                    // The slot is emptied before the hook runs, so the cookie cannot be reported a
                    // second time on a later pass over this index.
                    T.cookie[idx] = nullptr;
                    T.packets -= 1;
                    if (tx_packet_callback) tx_packet_callback(s->unit, cookie);
                }
                dcb::clr_bits(T.ring, idx, 15, dcb::S_DONE);
                T.next = (T.next + 1) % RING_DESCS;
                T.restart_addr = T.base_addr + u64(ringpump::DCB_BYTES) * T.next;
                if (T.next == 0) dcb::clr_bits(T.ring, RING_DESCS, 15, dcb::S_DONE);
                if (!(dcb::get(T.ring, idx, 1) & dcb::C_CHAIN)) return;
                if ((dcb::get(T.ring, T.next, 15) & dcb::S_DONE) && !T.chain_complete) continue;
                i = 1;
                break;
            }
        }
        T.maxretry = std::max(T.maxretry, i);
        if (i > rxtx_sync_retry) return;
    }
}

static void bkn_tx_chain_done(bkn_sinfo* s) {
    if (debug & 0x40) gprintk("Tx chain done \n");
    // The walk must come before the flag is set: with chain_complete at 1 it would skip
    // descriptors that are already done, and their cookies would not be handed back.
    bkn_tx_desc_done_retry(s);
    s->tx.chain_complete = 1;
}

static void bkn_tx_restart(bkn_sinfo* s) {
    bkn_tx_ring& T = s->tx;
    // Goes on only if the channel has halted and descriptors are still loaded. A free count of
    // RING_DESCS means nothing is left to send, and a running channel reaches new packets through
    // the chain bit.
    if (!T.chain_complete || T.free == RING_DESCS) return;
    // The chain-done interrupt is off while the channel is cleared, and comes back on only after
    // the old status has been acknowledged, so the finished chain does not interrupt again for the
    // new one.
    bkn_dma_chan_irq_disable(s, 0);
    bkn_dma_chan_clear(s, 0);
    s->irq_mask |= IRQ_TX_CHAIN_DONE;
    irq_mask_write(s);
    bkn_dma_chan_start(s, 0, T.restart_addr);
    T.chain_complete = 0;
}

// ---- Interrupt and timer ---------------------------------------------------------------------
static void bkn_isr(void* data) {
    auto* s = static_cast<bkn_sinfo*>(data);
    SpinLockIrqSave hold(s->lock);
    u32 irq = cmic_read(s, IRQ_STAT);
    // An interrupt with none of the bits this unit has enabled is left alone, without touching the
    // mask or the rings.
    if (!(irq & s->irq_mask)) return;
    // Zeroes the owned mask bits in the engine while s->irq_mask keeps the wanted value. The write
    // at the end of the handler restores them, with the changes the transmit steps made in
    // between.
    lkbde_irq_mask_set(s->unit | LKBDE_ISR2_DEV, IRQ_MASK, 0, IRQ_OWNED);
    if (debug & 0x40) gprintk("Got interrupt on device %d (0x%08x)\n", s->unit, irq);
    if (s->rings_ok) {
        u32 stat = cmic_read(s, DMA_STAT);
        for (int ch = 1; ch <= 3; ++ch) {
            if (stat & desc_done(ch)) {
                // Acknowledged before the walk, so that a descriptor finishing during the walk can
                // raise the status again and is not wiped out unseen.
                cmic_write(s, DMA_STAT_CLR, 1u << ch);
                bkn_rx_desc_done_retry(s, ch - 1);
            }
        }
        // Only the transmit chain's end is handled here. A receive chain's end is left to the
        // timer, which also decides when that channel may start again.
        if (stat & chain_done(0)) {
            bkn_tx_chain_done(s);
            bkn_dma_chan_irq_disable(s, 0);
            bkn_dma_chan_clear(s, 0);
        }
        bkn_tx_restart(s);
    }
    irq_mask_write(s);
}

static void bkn_timer(unsigned long data) {
    auto* s = reinterpret_cast<bkn_sinfo*>(data);
    SpinLockIrqSave hold(s->lock);
    s->timer_runs += 1;
    if (s->rings_ok) {
        u32 stat = cmic_read(s, DMA_STAT);
        for (int r = 0; r < ringpump::RX_RINGS; ++r) {
            int ch = r + 1;
            bkn_rx_ring& R = s->rx[r];
            if (stat & desc_done(ch)) {
                cmic_write(s, DMA_STAT_CLR, 1u << ch);
                bkn_rx_desc_done_retry(s, r);
            }
            // One more walk collects what completed before the chain ended; once chain_complete is
            // set the walk takes nothing more.
            if (stat & chain_done(ch)) {
                bkn_rx_desc_done_retry(s, r);
                R.chain_complete = 1;
            }
            // A halted receive channel waits until the client has taken its packets. With three
            // waiting, each timer run calls the hook again until the count is 0. Only then, and
            // only if buffers are loaded (free below RING_DESCS), does the channel restart at
            // restart_addr. A client that is slow to refill is therefore picked up by a later run.
            if (R.chain_complete) {
                if (R.packets > 0) {
                    bkn_rx_hook(s, r);
                } else if (R.free < RING_DESCS) {
                    if (cmic_read(s, DMA_STAT) & active(ch)) {
                        if (debug & 0x1000) gprintk("\nError active channel(%d) on device(%d)is stopped\n", ch, s->unit);
                        bkn_dma_abort(s, ch, 50);
                    }
                    cmic_write(s, DMA_CTRL + 4 * ch, cmic_read(s, DMA_CTRL + 4 * ch) & ~CTRL_START);
                    s->irq_mask |= irq_desc_done(ch);
                    irq_mask_write(s);
                    bkn_dma_chan_start(s, ch, R.restart_addr);
                    R.chain_complete = 0;
                }
            }
        }
        // This driver never unmasks the transmit descriptor-done interrupt, so sent packets in a
        // chain that is still running are found here or on the next send.
        if (stat & desc_done(0)) bkn_tx_desc_done_retry(s);
        if (stat & chain_done(0)) bkn_tx_chain_done(s);
        bkn_tx_restart(s);
    }
    // The timer queues itself again even while rings_ok is false, which is why bkn_dma_init has to
    // queue it only once.
    s->timer.expires = jiffies + 1;
    add_timer(&s->timer);
}

// ---- DMA set-up ----------------------------------------------------------------------------
static void free_rings(bkn_sinfo* s) {
    // Pointers are set to null as they are freed, so this works on a partly allocated set and does
    // no harm when repeated.
    if (s->tx.ring) dma_free_coherent(s->dma_dev, RING_BYTES, s->tx.ring, s->tx.dma);
    s->tx.ring = nullptr;
    for (auto& R : s->rx) {
        if (R.ring) dma_free_coherent(s->dma_dev, RING_BYTES, R.ring, R.dma);
        R.ring = nullptr;
    }
    s->rings_ok = false;
}

// Rings as set-up leaves them: every descriptor empty, the reload
// descriptors in place, the transmit channel waiting for its first packet.
static void bkn_rings_reset(bkn_sinfo* s) {
    bkn_tx_ring& T = s->tx;
    // Only the ring's memory and its bus address carry over. Cookies go back to their initial
    // values without a call to the hook, so the client must account for unsent buffers itself.
    T = bkn_tx_ring{T.ring, T.dma};
    memset(T.ring, 0, RING_BYTES);
    T.free = RING_DESCS;
    // With -1 the first descriptor used is index 0, and the add functions know there is no earlier
    // descriptor to link from.
    T.last = -1;
    T.next = 0;
    T.packets = 0;
    // Marks the channel as halted, which lets bkn_tx_restart start it for the first packet in the
    // same way as after a finished chain.
    T.chain_complete = 1;
    T.restart_addr = T.base_addr = T.dma;
    setup_reload(T.ring, T.dma);
    for (auto& R : s->rx) {
        R = bkn_rx_ring{R.ring, R.dma};
        memset(R.ring, 0, RING_BYTES);
        R.free = RING_DESCS;
        R.last = -1;
        R.recv_start = R.recv_end = 0;
        R.packets = 0;
        // Begins equal to free, because no descriptor is walked and waiting yet.
        R.dcb_occupied = RING_DESCS;
        R.restart_addr = R.base_addr = R.dma;
        setup_reload(R.ring, R.dma);
    }
}

static int bkn_dma_init(bkn_sinfo* s) {
    for (int ch = 0; ch < 4; ++ch) {
        u32 v = cmic_read(s, DMA_CTRL + 4 * ch);
        // Channel 0 gets the direction bit because it transmits; the three receive channels have
        // it cleared.
        v = ch == 0 ? v | CTRL_DIR : v & ~CTRL_DIR;
        cmic_write(s, DMA_CTRL + 4 * ch, v);
        if (debug & 0x1) gprintk("channel init(%d) expected=%x actual=%x \n", ch, v, cmic_read(s, DMA_CTRL + 4 * ch));
    }
    // Memory is allocated once per ring; a second set-up keeps the rings
    // (they may be running) and only makes sure the timer runs.
    if (!s->tx.ring) {
        bool ok = true;
        s->tx.ring = static_cast<u8*>(dma_alloc_coherent(s->dma_dev, RING_BYTES, &s->tx.dma, GFP_ATOMIC));
        if (!s->tx.ring) {
            gprintk("DCB memory allocation for TX Chain (%d bytes) failed.\n", RING_BYTES);
            ok = false;
        }
        for (auto& R : s->rx) {
            if (!ok) break;
            R.ring = static_cast<u8*>(dma_alloc_coherent(s->dma_dev, RING_BYTES, &R.dma, GFP_ATOMIC));
            if (!R.ring) {
                gprintk("DCB memory allocation for RX Chain (%d bytes) failed.\n", RING_BYTES);
                ok = false;
            }
        }
        // The unit's rings are not used: none is left half set up.
        if (!ok) free_rings(s);
    }
    // Fresh rings, or rings a departed client left stopped and empty.
    if (s->tx.ring && !s->rings_ok) {
        SpinLockIrqSave hold(s->lock);
        bkn_rings_reset(s);
        s->rings_ok = true;
        if (debug & 0x1)
            gprintk("\n base and DMA %llx %llx\n", (unsigned long long)s->tx.restart_addr,
                    (unsigned long long)s->tx.base_addr);
    }
    // The timer re-arms itself, so adding it again on a second set-up would queue one that is
    // already pending.
    if (!s->timer_queued) {
        s->timer_queued = 1;
        add_timer(&s->timer);
    }
    // A failed allocation also ends in 0. The client sees it as -1 from bkn_rx_op_add_buffers and
    // bkn_tx_op_send_pkt, which refuse while rings_ok is false.
    return 0;
}

// Channels stopped, their interrupts masked; from here the interrupt
// handler and the timer leave the rings alone (unit lock held).  A channel
// whose abort did not take is stopped by clearing its start bit.
static void bkn_unit_stop(bkn_sinfo* s) {
    // Cleared first, so that whoever takes the lock next sees the rings as out of use. It stays
    // false until bkn_dma_init resets or keeps the memory and sets it again.
    s->rings_ok = false;
    s->irq_mask = 0;
    irq_mask_write(s);
    for (int ch = 0; ch < 4; ++ch) {
        bkn_dma_chan_irq_disable(s, ch);
        if (bkn_dma_abort(s, ch, 10000) < 0)
            cmic_write(s, DMA_CTRL + 4 * ch, cmic_read(s, DMA_CTRL + 4 * ch) & ~(CTRL_START | CTRL_ABORT));
    }
}

// ---- Exported ring operations ------------------------------------------------------------------
// A stopped unit's transmit packets that never completed, handed to the
// departing client's transmit hook in ring order: the cookie is how the
// client finds the buffers of the packet, and they are its own again.
static void bkn_tx_return_cookies(bkn_sinfo* s, bkn_tx_cb_t* hook) {
    bkn_tx_ring& T = s->tx;
    for (int i = 0; i < RING_DESCS; i++) {
        int idx = (T.next + i) % RING_DESCS;
        void* cookie = T.cookie[idx];
        if (!cookie) continue;
        T.cookie[idx] = nullptr;
        T.packets -= 1;
        if (hook) hook(s->unit, cookie);
    }
}

// Empty hooks mean the client is going: its buffers are about to go back to
// their owner, so every set-up unit stops its channels and forgets them (no
// descriptor keeps pointing at one) until a client sets the unit up again.
// The packets still queued for transmit go back through the old transmit
// hook once their unit has stopped, so every one is reported once.  Taking
// each unit lock also waits out a hook call still running; the hooks are
// cleared only when no unit runs any more.
void bkn_set_function_ptr(const bkn_fn_ptrs* fns) {
    bkn_rx_cb_t* rx = fns ? fns->rx_packet_callback : nullptr;
    bkn_tx_cb_t* tx = fns ? fns->tx_packet_callback : nullptr;
    if (rx || tx) {
        rx_packet_callback = rx;
        tx_packet_callback = tx;
        return;
    }
    for (bkn_sinfo* s = _sinfo_list; s; s = s->next) {
        SpinLockIrqSave hold(s->lock);
        if (!s->rings_ok) continue;
        bkn_unit_stop(s);
        bkn_tx_return_cookies(s, tx_packet_callback);
        bkn_rings_reset(s);
    }
    rx_packet_callback = nullptr;
    tx_packet_callback = nullptr;
}

int bkn_dma_op_init(int unit) {
    bkn_sinfo* s = find_unit(unit);
    if (!s) return -1;
    return bkn_dma_init(s);
}

static bool rx_ring_ok(bkn_sinfo* s, int ring) { return s->rings_ok && ring >= 0 && ring < ringpump::RX_RINGS; }

int bkn_rx_op_add_buffers(int unit, int ring, int count, const u32 addr[], const u32 len[], void* cookie) {
    bkn_sinfo* s = find_unit(unit);
    if (!s || !rx_ring_ok(s, ring) || count < 1 || !addr || !len) return -1;
    bkn_rx_ring& R = s->rx[ring];
    auto refuse = [&] {
        if (debug & 0x2)
            gprintk("Not enough free DCBs (%d available) in the RX Channel %d for the packet (%d requested).\n",
                    int(R.free), ring, count);
        return -1;
    };
    // This first test runs without the lock and just turns away hopeless requests early. The one
    // under the lock decides.
    if (R.free < count) return refuse();
    SpinLockIrqSave hold(s->lock);
    if (R.free < count) return refuse();
    // Remembered so the old end can be linked last, when the new descriptors are complete. With
    // last at 4 and three buffers, 5 to 7 are filled, 7 loses its chain bit, and only then does 4
    // gain one. The engine cannot run into half-written descriptors. If it has already stopped at
    // 4, the timer restarts it at 5.
    int prev_last = R.last;
    for (int i = 0; i < count; ++i) {
        R.last = (R.last + 1) % RING_DESCS;
        if (R.last == 0) dcb::clr_bits(R.ring, RING_DESCS, 15, dcb::S_DONE);
        if (debug & 0x1000) {
            if (addr[i] & 3) gprintk("Rx buffer address is not 4 byte aligned\n");
            if (len[i] & 3) gprintk("Rx buffer len is not multiple of 4 bytes\n");
        }
        dcb::put(R.ring, R.last, 0, addr[i]);
        dcb::put(R.ring, R.last, 1, (len[i] & dcb::C_COUNT) | dcb::C_SG | dcb::C_CHAIN);
        // Bits left from the previous trip round the ring would otherwise make the walk or
        // bkn_rx_op_get_packet take an empty buffer for a finished one.
        dcb::clr_bits(R.ring, R.last, 15, dcb::S_DONE | dcb::S_ERROR | dcb::S_END);
        // Every descriptor of the call gets the same cookie; bkn_rx_op_get_packet later returns
        // the one stored at the packet's last descriptor.
        R.cookie[R.last] = cookie;
    }
    dcb::clr_bits(R.ring, R.last, 1, dcb::C_CHAIN);
    dcb::clr_bits(R.ring, R.last, 15, dcb::S_DONE);
    R.free -= count;
    R.dcb_occupied -= count;
    // Links the new buffers to the chain the channel may be running.
    if (prev_last != -1) dcb::set_bits(R.ring, prev_last, 1, dcb::C_CHAIN);
    return 0;
}

void bkn_rx_op_start(int unit, int ring) {
    bkn_sinfo* s = find_unit(unit);
    if (!s || !rx_ring_ok(s, ring)) return;
    int ch = ring + 1;
    bkn_rx_ring& R = s->rx[ring];
    if (debug & 0x2) gprintk("Start Rx DMA, first DCB @ 0x%08x.\n", u32(R.restart_addr));
    SpinLockIrqSave hold(s->lock);
    // Clearing comes before the start because it drops the start bit and old status. Nothing here
    // checks that buffers are loaded, so the client adds them first.
    bkn_dma_chan_clear(s, ch);
    s->irq_mask |= irq_desc_done(ch);
    irq_mask_write(s);
    bkn_dma_chan_start(s, ch, R.restart_addr);
    R.running = 1;
}

void bkn_rx_op_get_packet(int unit, int ring, int* n, u32 addr[], u32 len[], void** cookie, u32 meta[2],
                          u32* errflags) {
    bkn_sinfo* s = find_unit(unit);
    if (!s) return;
    if (!n) return;
    *n = 0;
    if (!rx_ring_ok(s, ring)) return;
    bkn_rx_ring& R = s->rx[ring];
    if (debug & 0x2) gprintk("Pull the rx packet \n");
    // An early way out without the lock for a client that polls; the count is tested again once
    // the lock is held. In both cases *n is already 0, which means no packet.
    if (R.packets == 0) return;
    SpinLockIrqSave hold(s->lock);
    if (R.packets == 0) return;
    // The two metadata words come from the packet's first descriptor only. The address and length
    // arrays need room for MAX_PKT_DESCS entries, the most the loop below fills.
    meta[0] = dcb::get(R.ring, R.recv_start, 2);
    meta[1] = dcb::get(R.ring, R.recv_start, 3);
    int idx = R.recv_start, cnt = 0;
    for (;;) {
        u32 st = dcb::get(R.ring, idx, 15);
        addr[cnt] = dcb::get(R.ring, idx, 0);
        // The switch's count is not trusted past the buffer it was given.
        len[cnt] = std::min(st & dcb::S_COUNT, dcb::get(R.ring, idx, 1) & dcb::C_COUNT);
        if (cnt > 0) {
            // The flags are added to what is already in *errflags, so the caller clears it
            // beforehand.
            if (st & dcb::S_ERROR) *errflags |= ringpump::RX_ERR_CELL;
            if (st & dcb::S_HDR_ECC) *errflags |= ringpump::RX_ERR_HDR_ECC;
            if (st & dcb::S_DATA_ECC) *errflags |= ringpump::RX_ERR_DATA_ECC;
        }
        ++cnt;
        int here = idx;
        idx = (idx + 1) % RING_DESCS;
        // The walk counts a packet only at an end bit, so one is always found
        // before the descriptors it has not reached; stop there regardless.
        if ((st & dcb::S_END) || cnt == ringpump::MAX_PKT_DESCS || idx == R.recv_end) {
            *cookie = R.cookie[here];
            break;
        }
    }
    *n = cnt;
    // Only now may the slots be loaded again. Until the packet is taken its addresses and lengths
    // still live in the ring, and free keeps bkn_rx_op_add_buffers away from them.
    R.free += cnt;
    R.packets -= 1;
    R.recv_start = idx;
}

// Loads one packet over n descriptors without starting the channel. Space is tested once without
// the lock and again under it, as for receive buffers.
static int bkn_tx_add_packet(bkn_sinfo* s, int n, const u32 addr[], const u32 len[], void* cookie) {
    bkn_tx_ring& T = s->tx;
    auto refuse = [&] {
        if (debug & 0x2)
            gprintk("Not enough free DCBs (%d left) in the TX Channel for the packet (%d requested).\n", int(T.free),
                    n);
        return -1;
    };
    if (T.free < n) return refuse();
    SpinLockIrqSave hold(s->lock);
    if (T.free < n) return refuse();
    int prev_last = T.last;
    for (int i = 0; i < n; ++i) {
        T.last = (T.last + 1) % RING_DESCS;
        if (T.last == 0) dcb::clr_bits(T.ring, RING_DESCS, 15, dcb::S_DONE);
        dcb::put(T.ring, T.last, 0, addr[i]);
        dcb::put(T.ring, T.last, 1, (len[i] & dcb::C_COUNT) | dcb::C_SG | dcb::C_CHAIN);
        dcb::clr_bits(T.ring, T.last, 15, dcb::S_DONE);
    }
    // The last descriptor loses both bits, which ends the packet and the chain. For a first packet
    // of two, index 0 has both set and index 1 neither; the next packet adds the chain bit to
    // index 1 but not the scatter bit, so the packet boundary stays.
    dcb::clr_bits(T.ring, T.last, 1, dcb::C_CHAIN | dcb::C_SG);
    dcb::clr_bits(T.ring, T.last, 15, dcb::S_DONE);
    // Stored at the last descriptor only, so the hook fires when the whole packet is done. The
    // cookie must not be null, as the walk reads null as no packet end.
    T.cookie[T.last] = cookie;
    if (debug & 0x1) gprintk("index(%d) cookie(%p)\n", T.last, cookie);
    T.free -= n;
    T.packets += 1;
    // Done after the new descriptors are complete, since from here a running engine may follow the
    // link into them.
    if (prev_last != -1) dcb::set_bits(T.ring, prev_last, 1, dcb::C_CHAIN);
    return 0;
}

static void bkn_tx_start(bkn_sinfo* s) {
    if (debug & 0x2)
        gprintk("Start Tx DMA, first DCB @ 0x%08x (%d Packets).\n", u32(s->tx.restart_addr), s->tx.packets);
    SpinLockIrqSave hold(s->lock);
    // Finished work is collected first, which can turn a halted chain into one that bkn_tx_restart
    // may start. The lock was released after the packet was added, so the timer may have started
    // it already; then chain_complete is 0 and the restart does nothing.
    u32 stat = cmic_read(s, DMA_STAT);
    if (stat & desc_done(0)) bkn_tx_desc_done_retry(s);
    if (stat & chain_done(0)) {
        bkn_tx_chain_done(s);
        bkn_dma_chan_irq_disable(s, 0);
        bkn_dma_chan_clear(s, 0);
    }
    bkn_tx_restart(s);
}

int bkn_tx_op_send_pkt(int unit, int n, const u32 addr[], const u32 len[], void* cookie) {
    bkn_sinfo* s = find_unit(unit);
    if (!s || !s->rings_ok) return -1;
    // The start below runs even if the packet was refused. It collects sent descriptors, so a full
    // ring can have room when the client tries again.
    int rc = n >= 1 && addr && len ? bkn_tx_add_packet(s, n, addr, len, cookie) : -1;
    bkn_tx_start(s);
    return rc;
}

MODULE_EXPORT(bkn_set_function_ptr);
MODULE_EXPORT(bkn_dma_op_init);
MODULE_EXPORT(bkn_rx_op_add_buffers);
MODULE_EXPORT(bkn_rx_op_start);
MODULE_EXPORT(bkn_rx_op_get_packet);
MODULE_EXPORT(bkn_tx_op_send_pkt);

// ---- Load and unload ------------------------------------------------------------------------------
static void unit_release(bkn_sinfo* s) {
    // The interrupt and the timer both walk the rings, so both are stopped before the memory goes.
    // del_timer_sync also waits for a run in progress and copes with the timer re-arming itself.
    // The caller must not hold the unit lock, which that run may be waiting for.
    if (s->isr_connected) kernel_bde->interrupt_disconnect(s->unit | LKBDE_ISR2_DEV);
    s->isr_connected = false;
    if (s->timer_queued) del_timer_sync(&s->timer);
    free_rings(s);
    // The object was built by placement new in kzalloc memory, so its destructor is called by hand
    // before kfree.
    s->~bkn_sinfo();
    kfree(s);
}

static void units_release() {
    while (bkn_sinfo* s = _sinfo_list) {
        // The unit is taken off the list before it is freed, so the list head never points at
        // released memory.
        _sinfo_list = s->next;
        unit_release(s);
    }
}

static int _init() {
    if (linux_bde_create(nullptr, &kernel_bde) < 0 || !kernel_bde) return -ENODEV;
    int ndev = kernel_bde->num_devices(0);
    bkn_sinfo* tail = nullptr;
    for (int d = 0; d < ndev; ++d) {
        u32 type = kernel_bde->get_dev_type(d);
        if (debug & 0x1) gprintk("Found device type 0x%x\n", type);
        if (!(type & BDE_SWITCH_DEV_TYPE)) {
            if (debug & 0x1000) gprintk("Not switch device - skipping\n");
            continue;
        }
        u32 bus = type & BDE_DEV_BUS_MASK;
        if (bus != BDE_PCI_DEV_TYPE && bus != BDE_ICS_DEV_TYPE && bus != BDE_AXI_DEV_TYPE) {
            if (debug & 0x1000) gprintk("Not PCI/ICS/AXI device - skipping\n");
            continue;
        }
        if (!(type & (BDE_PCI_DEV_TYPE | BDE_ICS_DEV_TYPE))) {
            if (debug & 0x1000) gprintk("Not PCI/ICS device - skipping\n");
            continue;
        }
        void* mem = kzalloc(sizeof(bkn_sinfo), GFP_KERNEL);
        if (!mem) { units_release(); return -ENOMEM; }
        auto* s = new (mem) bkn_sinfo();
        s->cmic_base = lkbde_get_dev_virt(d);
        s->dma_dev = lkbde_get_hw_dev(d);
        s->unit = d;
        spin_lock_init(&s->lock);
        setup_timer(&s->timer, bkn_timer, reinterpret_cast<unsigned long>(s));
        s->timer.expires = jiffies + 25;
        s->timer.name = "bkn_timer";
        s->prev = tail;
        (tail ? tail->next : _sinfo_list) = s;
        tail = s;
        // 32-bit DMA: all the descriptors and registers hold.
        if (dma_set_mask(s->dma_dev, DMA_BIT_MASK(32))) {
            gprintk("No suitable DMA available for SKBs\n");
            units_release();
            return -EIO;
        }
        s->irq_mask = 0;
        irq_mask_write(s);
        if (kernel_bde->interrupt_connect(d | LKBDE_ISR2_DEV, bkn_isr, s) == 0) s->isr_connected = true;
    }
    if (bkn_proc_init()) { units_release(); return -ENOMEM; }
    return 0;
}

static int _cleanup() {
    // The diagnostics file goes first: its open reads (and may rewrite)
    // each unit's registers and state, which the steps below stop and free.
    // Its removal waits for a call already running in it.
    bkn_proc_cleanup();
    for (bkn_sinfo* s = _sinfo_list; s; s = s->next) {
        // A timer run before the timer is deleted must not restart a
        // receive channel into buffers that are no longer ours.
        SpinLockIrqSave hold(s->lock);
        bkn_unit_stop(s);
    }
    units_release();
    rx_packet_callback = nullptr;
    tx_packet_callback = nullptr;
    kernel_bde = nullptr;
    return 0;
}

static int _pprint() {
    pprintf("%s", banner);
    return 0;
}

static int _ioctl(unsigned int, kulong) { return 0; }

static gmodule_t _gmodule = {
    .name = "ringpump", .major = 122, .minor = 0, .init = _init, .cleanup = _cleanup, .pprint = _pprint,
    .ioctl = _ioctl, .open = nullptr, .close = nullptr};

gmodule_t* gmodule_get() { return &_gmodule; }
const char kit_module_name[] = "ringpump";
