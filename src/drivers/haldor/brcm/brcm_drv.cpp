// pktporter's switch half and the module's own start and stop: it loads
// tarnbus buffers into ringpump's receive rings, turns each received packet
// into a particle chain for the nif half while putting fresh buffers in its
// place, drops packets when a ring's tarnbus instance runs low, sends chains
// to one or both switch units and frees them when ringpump reports them done.
//
// Both ringpump hooks run inside ringpump's unit lock with interrupts off:
// the receive hook only counts and wakes nif-rx; the transmit hook releases
// particles and gives buffers back to tarnbus.  Everything that loads rings
// runs in process context: npkt_start once, then the nif-rx thread alone.
#include "board/pyxl3.h"
#include "brcm/ringpump.h"
#include "kern/chrdev.h"
#include "kern/device.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/kstring.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/workqueue.h"
#include "nif/nif_npkt.h"
#include <cctype>
#include <cstdio>

MODULE_LICENSE("GPL");
MODULE_IMPORT_CHECK(pyxl3_is_spire_pyxl);
MODULE_IMPORT_CHECK(pyxl3_is_quill_200_pyxl);
MODULE_IMPORT_CHECK(pyxl3_is_quill_400_pyxl);
MODULE_IMPORT_FN(bkn_set_function_ptr, bkn_set_function_ptr_t);
MODULE_IMPORT_FN(bkn_dma_op_init, bkn_dma_op_init_t);
MODULE_IMPORT_FN(bkn_rx_op_add_buffers, bkn_rx_op_add_buffers_t);
MODULE_IMPORT_FN(bkn_rx_op_start, bkn_rx_op_start_t);
MODULE_IMPORT_FN(bkn_rx_op_get_packet, bkn_rx_op_get_packet_t);
MODULE_IMPORT_FN(bkn_tx_op_send_pkt, bkn_tx_op_send_pkt_t);
MODULE_IMPORT_FN(bkn_get_intr_info, bkn_get_intr_info_t);
MODULE_IMPORT_FN(bkn_get_tx_stats, bkn_get_tx_stats_t);
MODULE_IMPORT_FN(bkn_get_rx_stats, bkn_get_rx_stats_t);
MODULE_IMPORT_FN(bkn_get_tx_ring_stats, bkn_get_tx_ring_stats_t);
MODULE_IMPORT_FN(bkn_get_rx_ring_stats, bkn_get_rx_ring_stats_t);

namespace {

constexpr int MAX_UNITS = 2;
constexpr int RX_RINGS = ringpump::RX_RINGS;
constexpr int RING_BUFS = ringpump::RING_DESCS;
constexpr int TX_DRAIN_JIFFIES = 250;   // how long unload waits for sends in flight

int plat_max_asics = 2;

// Receive ring -> tarnbus instance and the q_id of its particles.
constexpr int ring_instance[RX_RINGS] = {0, 3, 2};
constexpr u32 ring_qid[RX_RINGS] = {0, 22, 21};
int brcm_drv_get_tarnbus_instance(int ring) { return ring >= 0 && ring < RX_RINGS ? ring_instance[ring] : -1; }
int brcm_drv_get_dma_chan(int instance) {
    switch (instance) {
    case 0: return 0;
    case 2: return 2;
    case 3: return 1;
    default: return -1;
    }
}

struct brcm_stats {
    std::atomic<u32> rx_indications, refill_bufs;
    std::atomic<u64> rx_pkts[MAX_UNITS][RX_RINGS];
    std::atomic<u32> cell_err[MAX_UNITS][RX_RINGS], hdr_ecc_err[MAX_UNITS][RX_RINGS], data_ecc_err[MAX_UNITS][RX_RINGS];
    std::atomic<u32> no_particle, no_buffer, add_buffer_err;
    std::atomic<u32> low_buf_drops[MAX_UNITS][RX_RINGS];
    std::atomic<u32> tx_completions, tx_requests;
    std::atomic<u64> tx_pkts[MAX_UNITS];
};
brcm_stats brcm_drv_stat_instance;
template <typename T> void inc(std::atomic<T>& c) { c.fetch_add(1, std::memory_order_relaxed); }

struct {
    bool region, created;
    std::atomic<bool> dma_ready, dma_started;
} npkt_init_state;

std::atomic<bool> refill_flag[RX_RINGS];   // brcm_drv_vars_instance
// Set by the receive hook for its ring, cleared by the handler before it
// finds the ring empty: a ring whose flag is clear holds no complete packet.
std::atomic<bool> rx_maybe[MAX_UNITS][RX_RINGS];
std::atomic<bool> stopping{false};
std::atomic<int> tx_inflight{0};

npkt_rx_handler_t npkt_rx_handler;
npkt_tx_handler_t npkt_tx_handler;

// What each receive ring holds, in load order: ringpump hands buffers back
// in the same order, and unload gives what is left back to tarnbus (the
// ring API has no way to take them out).
struct loaded_ring {
    u32 addr[RING_BUFS];
    int head, count;
    bool started;
};
loaded_ring loaded[MAX_UNITS][RX_RINGS];
DEFINE_MUTEX(brcm_ring_mutex);

// Scratch for ring operations: used by npkt_start (under brcm_ring_mutex,
// before the handler may run) and then by the handler alone.
u32 rx_addr[ringpump::MAX_PKT_DESCS], rx_len[ringpump::MAX_PKT_DESCS];
u32 fill_addr[ringpump::MAX_PKT_DESCS], fill_len[ringpump::MAX_PKT_DESCS];

u32 buf_to_bus(void* buf) { return u32(virt_to_bus(buf) + nif::RX_HEADROOM); }
u8* bus_to_buf(u32 bus) { return static_cast<u8*>(bus_to_virt(dma_addr_t(bus) - nif::RX_HEADROOM)); }

void loaded_push(loaded_ring& r, u32 a) {
    if (r.count >= RING_BUFS) return;
    r.addr[(r.head + r.count) % RING_BUFS] = a;
    r.count++;
}
void loaded_pop(loaded_ring& r, int n) {
    if (n > r.count) n = r.count;
    r.head = (r.head + n) % RING_BUFS;
    r.count -= n;
}

// Loads n buffers (bus addresses in addr) into a ring; 0 or -1.
int load_ring(int unit, int ring, int n, const u32* addr) {
    for (int i = 0; i < n; i++) fill_len[i] = nif::RX_BUF_LEN;
    if (bkn_rx_op_add_buffers(unit, ring, n, addr, fill_len, nullptr)) return -1;
    for (int i = 0; i < n; i++) loaded_push(loaded[unit][ring], addr[i]);
    return 0;
}

void give_back(const u32* addr, int n, int instance) {
    for (int i = 0; i < n; i++) tarnbus_rx_freebuf(bus_to_buf(addr[i]), instance);
}

// Takes up to n buffers of the instance into fill_addr; the number taken.
int take_buffers(int n, int instance) {
    int got = 0;
    while (got < n) {
        void* b = tarnbus_rx_getbuf(nif::PARTICLE_SIZE, instance);
        if (!b) break;
        fill_addr[got++] = buf_to_bus(b);
    }
    return got;
}

// ---- Hooks (ringpump's unit lock held, interrupts off) -------------------------------------------
void brcm_rx_callback(int unit, int ring) {
    if (unit < 0 || unit >= plat_max_asics || ring < 0 || ring >= RX_RINGS) return;
    inc(brcm_drv_stat_instance.rx_indications);
    // Always stored (a full barrier after ringpump counted the packet): the
    // handler clears the flag and then looks at the count without the unit
    // lock, so a store skipped because the flag still read set could leave
    // a counted packet with its flag clear.
    rx_maybe[unit][ring].store(true);
    if (npkt_rx_handler.indication) npkt_rx_handler.indication();
}

void brcm_tx_callback(int unit, void* cookie) {
    if (unit < 0 || unit >= plat_max_asics || !cookie) return;
    inc(brcm_drv_stat_instance.tx_completions);
    auto chain = static_cast<nif_particle*>(cookie);
    if (npkt_trace_tx) printk(KERN_INFO "packet sent %x %x\n", virt_to_kaddr(chain), chain->q_id);
    if (npkt_tx_handler.free_tx) npkt_tx_handler.free_tx(chain);
    tx_inflight.fetch_sub(1);
}

const bkn_fn_ptrs bkn_function_ptrs = {brcm_rx_callback, brcm_tx_callback};
const bkn_fn_ptrs bkn_no_function_ptrs = {nullptr, nullptr};

// ---- Receive ---------------------------------------------------------------------------------------------
// Tops up the receive ring of an instance on every unit, one buffer at a time.
void brcm_drv_fill_rx_ring_guts(int instance) {
    int ring = brcm_drv_get_dma_chan(instance);
    if (ring < 0) {
        if (npkt_trace_err) printk(KERN_ERR "invalid tarnbus instance\n");
        return;
    }
    for (int unit = 0; unit < plat_max_asics; unit++) {
        for (;;) {
            void* b = tarnbus_rx_getbuf(nif::PARTICLE_SIZE, instance);
            if (!b) return;
            u32 a = buf_to_bus(b);
            if (load_ring(unit, ring, 1, &a)) {
                tarnbus_rx_freebuf(b, instance);   // ring full: next unit
                break;
            }
            inc(brcm_drv_stat_instance.refill_bufs);
        }
        // A ring that had nothing to start with runs once it has buffers.
        loaded_ring& lr = loaded[unit][ring];
        if (!lr.started && lr.count > 0) {
            bkn_rx_op_start(unit, ring);
            lr.started = true;
        }
    }
}

bool rx_work_pending() {
    for (int r = 0; r < RX_RINGS; r++)
        if (refill_flag[r].load()) return true;
    for (int u = 0; u < plat_max_asics; u++)
        for (int r = 0; r < RX_RINGS; r++)
            if (rx_maybe[u][r].load()) return true;
    return false;
}

// The handler runs only in nif-rx and only once the start has loaded the
// rings; unload waits for it to leave (handler_active) before it takes the
// rings' buffers back, so the handler needs no lock of its own.
std::atomic<int> handler_active{0};
struct HandlerScope {
    HandlerScope() { handler_active.fetch_add(1); }
    ~HandlerScope() { handler_active.fetch_sub(1); }
};

// The packet the handler serves: where it came from, its descriptors (in
// rx_addr and rx_len) and its error flags.
struct rx_pkt {
    int unit, ring, n;
    u32 errflags;
};

// Receive, before looking for a packet: the rings a refill request marked
// are topped up on every unit.
void brcm_rx_refill_requested() {
    for (int r = 0; r < RX_RINGS; r++) {
        if (refill_flag[r].load(std::memory_order_relaxed) && refill_flag[r].exchange(false))
            brcm_drv_fill_rx_ring_guts(brcm_drv_get_tarnbus_instance(r));
    }
}

// Asks ringpump for the ring's oldest complete packet.  A packet found
// leaves the ring's flag set (more may wait behind it).  Found empty, the
// flag is cleared and the ring looked at once more: a packet completed in
// between set it again, or is seen.
bool brcm_rx_get_packet(int unit, int ring, rx_pkt* pkt) {
    for (int look = 0; look < 2; look++) {
        void* cookie = nullptr;
        u32 meta[2] = {0, 0};
        *pkt = {unit, ring, 0, 0};
        bkn_rx_op_get_packet(unit, ring, &pkt->n, rx_addr, rx_len, &cookie, meta, &pkt->errflags);
        if (pkt->n > 0) {
            if (look) rx_maybe[unit][ring].store(true);
            return true;
        }
        if (!look) rx_maybe[unit][ring].store(false);
    }
    return false;
}

// Receive: the first ring, unit by unit and ring by ring, that has a packet.
bool brcm_rx_find_packet(rx_pkt* pkt) {
    for (int unit = 0; unit < plat_max_asics; unit++)
        for (int ring = 0; ring < RX_RINGS; ring++)
            if (rx_maybe[unit][ring].load() && brcm_rx_get_packet(unit, ring, pkt)) return true;
    return false;
}

// Receive, on a found packet: the ring's instance is low on buffers, so the packet is dropped
// and its own buffers go straight back into the ring.
void brcm_rx_drop_low_bufs(const rx_pkt& pkt, int inst) {
    if (load_ring(pkt.unit, pkt.ring, pkt.n, rx_addr)) {
        inc(brcm_drv_stat_instance.add_buffer_err);
        if (npkt_trace_err)
            printk(KERN_ERR "\nerror in add_buff to DMA ring, asic(%d) chan(%d)\n", pkt.unit, pkt.ring);
        give_back(rx_addr, pkt.n, inst);   // not lost: back to their owner
    }
    inc(brcm_drv_stat_instance.low_buf_drops[pkt.unit][pkt.ring]);
}

// Receive: the packet is counted, and each of its error flags; a packet with
// errors is delivered all the same.
void brcm_rx_count(const rx_pkt& pkt) {
    const int unit = pkt.unit, ring = pkt.ring;
    inc(brcm_drv_stat_instance.rx_pkts[unit][ring]);
    if (pkt.errflags & ringpump::RX_ERR_CELL) {
        inc(brcm_drv_stat_instance.cell_err[unit][ring]);
        if (npkt_trace_rx) printk(KERN_INFO "\nRX cell error asic(%d) chan(%d)\n", unit, ring);
    }
    if (pkt.errflags & ringpump::RX_ERR_HDR_ECC) {
        inc(brcm_drv_stat_instance.hdr_ecc_err[unit][ring]);
        if (npkt_trace_err) printk(KERN_ERR "\nRX pkt hdr ecc error asic(%d) chan(%d)\n", unit, ring);
    }
    if (pkt.errflags & ringpump::RX_ERR_DATA_ECC) {
        inc(brcm_drv_stat_instance.data_ecc_err[unit][ring]);
        if (npkt_trace_err) printk(KERN_ERR "\nRX pkt hdr data error asic(%d) chan(%d)\n", unit, ring);
    }
}

// Receive: the first buffer's bytes, when receive tracing is on.
void brcm_rx_trace(const rx_pkt& pkt) {
    if (!npkt_trace_rx) return;
    u8* first = bus_to_buf(rx_addr[0]) + nif::RX_HEADROOM;
    printk(KERN_INFO "parts %d %x %x %d\n", pkt.n, rx_addr[0], virt_to_kaddr(first), int(rx_len[0]));
    u32 show = rx_len[0] > nif::RX_BUF_LEN ? nif::RX_BUF_LEN : rx_len[0];
    for (u32 i = 0; i < show; i++) printk(KERN_INFO "%x ", first[i]);
    printk(KERN_INFO "\n");
}

// Receive: one particle per descriptor over the received buffers.  Without
// particles the packet is lost and its buffers go back to tarnbus.
nif_particle* brcm_rx_build_chain(const rx_pkt& pkt, int inst) {
    const u32 qid = ring_qid[pkt.ring];
    nif_particle* chain = nif_npkt_getbuf(pkt.n, qid, 0, nullptr);
    if (!chain) {
        for (int i = 0; i < pkt.n; i++) {
            tarnbus_rx_freebuf(bus_to_buf(rx_addr[i]), inst);
            inc(brcm_drv_stat_instance.no_particle);
        }
        return nullptr;
    }
    nif_particle* p = chain;
    for (int i = 0; i < pkt.n && p; i++, p = p->next) {
        p->ops = &tarnbus_rx_buffer_ft;
        p->handle = bus_to_buf(rx_addr[i]);
        p->lp_buf = p->handle + nif::RX_HEADROOM;
        // The switch writes at most what the descriptor holds.
        p->length = rx_len[i] > nif::RX_BUF_LEN ? nif::RX_BUF_LEN : rx_len[i];
        p->q_id = qid;
        p->flags = (i == 0 ? nif::PF_FIRST : 0) | (i == pkt.n - 1 ? nif::PF_LAST : 0);
        if (npkt_trace_rx) printk(KERN_INFO "%d %x packet len knet\n", int(p->length), virt_to_kaddr(p));
    }
    return chain;
}

// Receive, last: as many fresh buffers put in place as the packet used, all of
// them or none (the ring then stays short until a refill request).
void brcm_rx_refill_ring(const rx_pkt& pkt, int inst) {
    int got = take_buffers(pkt.n, inst);
    if (got < pkt.n) {
        inc(brcm_drv_stat_instance.no_buffer);
        give_back(fill_addr, got, inst);
    } else if (load_ring(pkt.unit, pkt.ring, pkt.n, fill_addr)) {
        inc(brcm_drv_stat_instance.add_buffer_err);
        give_back(fill_addr, pkt.n, inst);
    }
}

nif_particle* brcm_rx_packet_handler(int* status) {
    HandlerScope in_handler;
    if (stopping.load() || !npkt_init_state.dma_started.load() || !rx_work_pending()) return nullptr;
    brcm_rx_refill_requested();
    rx_pkt pkt;
    if (!brcm_rx_find_packet(&pkt)) return nullptr;
    loaded_pop(loaded[pkt.unit][pkt.ring], pkt.n);
    const int inst = brcm_drv_get_tarnbus_instance(pkt.ring);
    if (tarnbus_num_rx_freebufs(inst) < nif::LOW_BUFS) {
        brcm_rx_drop_low_bufs(pkt, inst);
        *status = nif::STATUS_LOW_BUFS;
        return nullptr;
    }
    brcm_rx_count(pkt);
    brcm_rx_trace(pkt);
    nif_particle* chain = brcm_rx_build_chain(pkt, inst);
    brcm_rx_refill_ring(pkt, inst);
    return chain;
}

// ---- Transmit --------------------------------------------------------------------------------------------
int brcm_tx_nif_pak(nif_particle* chain, int q_id, int unit_select) {
    (void)q_id;
    if (!chain) return -1;
    int units[2] = {0, 0}, nunits = 1;
    switch (unit_select & 3) {
    case 0: units[0] = 0; break;
    case 1: units[0] = 1; break;
    default:
        if (plat_max_asics > 1) {
            units[1] = 1;
            nunits = 2;
        }
        break;
    }
    if (nunits == 2) chain->ref_count.fetch_add(1);
    u32 addr[nif::MAX_CHAIN_TX], len[nif::MAX_CHAIN_TX];
    int n = 0;
    for (nif_particle* p = chain; p; p = p->next) {
        if (n == nif::MAX_CHAIN_TX) {
            if (nunits == 2) nif_npkt_freebuf(chain);   // the second reference
            return -1;
        }
        addr[n] = p->lp_buf ? u32(virt_to_bus(p->lp_buf)) : 0;
        len[n] = p->length;
        if (npkt_trace_tx) {
            for (u32 i = 0; p->lp_buf && i < p->length; i++) printk(KERN_INFO "%x ", p->lp_buf[i]);
            printk(KERN_INFO "\n");
        }
        n++;
    }
    if (npkt_trace_tx) printk(KERN_INFO "\ngiven cookie %p\n", static_cast<void*>(chain));
    for (int k = 0; k < nunits; k++) {
        int unit = units[k];
        inc(brcm_drv_stat_instance.tx_requests);
        tx_inflight.fetch_add(1);
        if (bkn_tx_op_send_pkt(unit, n, addr, len, chain) == 0) {
            if (unit < MAX_UNITS) inc(brcm_drv_stat_instance.tx_pkts[unit]);
            continue;
        }
        tx_inflight.fetch_sub(1);
        if (k == 0) {
            if (nunits == 2) nif_npkt_freebuf(chain);   // the second reference
            return -1;
        }
        nif_npkt_freebuf(chain);   // only the second send's reference: unit 0 releases the rest
    }
    return 0;
}

// ---- Start of the switch DMA -----------------------------------------------------------------------------
void npkt_start() {
    MutexLock hold(brcm_ring_mutex);
    if (npkt_init_state.dma_ready.load() && npkt_init_state.dma_started.load()) return;
    bkn_set_function_ptr(&bkn_function_ptrs);
    for (int unit = 0; unit < plat_max_asics; unit++) {
        if (bkn_dma_op_init(unit) < 0) continue;   // no such unit: nothing to load
        if (npkt_trace) printk(KERN_INFO "BRCM start done \n");
        for (int ring = 0; ring < RX_RINGS; ring++) {
            int inst = brcm_drv_get_tarnbus_instance(ring);
            int got = take_buffers(RING_BUFS, inst);
            if (got < RING_BUFS && npkt_trace_err) printk(KERN_ERR "rx buffer pool empty");
            if (got == 0) continue;
            if (load_ring(unit, ring, got, fill_addr)) {
                give_back(fill_addr, got, inst);
                continue;
            }
            bkn_rx_op_start(unit, ring);
            loaded[unit][ring].started = true;
        }
    }
    npkt_init_state.dma_ready.store(true);
    npkt_init_state.dma_started.store(true);
    // Packets waiting at the switch arrive as soon as a ring starts, and
    // nif-rx woken for them before this point found the start unfinished and
    // went back to sleep: wake it once more, or they wait for the next packet.
    if (rx_work_pending() && npkt_rx_handler.indication) npkt_rx_handler.indication();
}

// Takes ringpump's hooks away and gives every buffer the switch half still
// has out back to tarnbus.  Sends still in flight get a bounded wait for
// their completions first, since their chains hold tarnbus's buffers; those
// that never complete come back through the transmit hook once ringpump has
// stopped the channels.  The wait is counted in jiffies: each short sleep
// lasts longer than it asks for.
void npkt_stop_dma() {
    stopping.store(true);
    if (npkt_init_state.dma_started.load()) {
        const u32 deadline = jiffies + TX_DRAIN_JIFFIES;
        while (tx_inflight.load() > 0 && time_before(jiffies, deadline)) msleep(jiffies_to_msecs(1));
    }
    bkn_set_function_ptr(&bkn_no_function_ptrs);
    MutexLock hold(brcm_ring_mutex);
    while (handler_active.load() > 0) msleep(jiffies_to_msecs(1));
    for (int unit = 0; unit < MAX_UNITS; unit++) {
        for (int ring = 0; ring < RX_RINGS; ring++) {
            loaded_ring& lr = loaded[unit][ring];
            int inst = brcm_drv_get_tarnbus_instance(ring);
            while (lr.count > 0) {
                tarnbus_rx_freebuf(bus_to_buf(lr.addr[lr.head]), inst);
                loaded_pop(lr, 1);
            }
            lr.started = false;
        }
    }
    npkt_init_state.dma_ready.store(false);
    npkt_init_state.dma_started.store(false);
}

// ---- npktdrv sysfs files -------------------------------------------------------------------------------------
kobject* npkt_kobj = nullptr;
// One file of the directory, with the unit a test file drives.
struct npkt_attr {
    kobj_attribute kattr;
    char name[32];
    int unit;
};
// Made in this order; a failure stops the rest.
npkt_attr npkt_files_made[2 + 2 * MAX_UNITS];
int npkt_nfiles = 0;

ssize_t npkt_start_show(kobject*, kobj_attribute*, char* buf) {
    const char* t = npkt_dma_running() ? "BRCM packet driver initialized\n" : "BRCM packet driver not initialized\n";
    return ssize_t(strlcpy(buf, t, PAGE_SIZE));
}
ssize_t npkt_start_store(kobject*, kobj_attribute*, const char*, size_t n) {
    npkt_start();
    return ssize_t(n);
}

template <size_t U, size_t R> unsigned long sum_units(const std::atomic<u32> (&c)[U][R]) {
    unsigned long n = 0;
    for (int u = 0; u < plat_max_asics && u < int(U); u++)
        for (size_t r = 0; r < R; r++) n += c[u][r].load(std::memory_order_relaxed);
    return n;
}

ssize_t brcm_drv_show_stats(kobject*, kobj_attribute*, char* buf) {
    const brcm_stats& st = brcm_drv_stat_instance;
    int n = std::snprintf(buf, PAGE_SIZE,
                          " --Rx--\nrx pkt indication = %lu\nrx refill buffers = %lu\ncell error = %lu\n"
                          "pkt hdr ecc error = %lu\npkt data ecc error = %lu\npkt drop low tarnbus bufs = %lu\n"
                          "No particle error = %lu\nNo Buffer error = %lu\nAdd Buffer error = %lu\n\n --TX--\n"
                          "Packet notification = %lu\nPacket send request = %lu\n",
                          (unsigned long)st.rx_indications.load(), (unsigned long)st.refill_bufs.load(),
                          sum_units(st.cell_err), sum_units(st.hdr_ecc_err), sum_units(st.data_ecc_err),
                          sum_units(st.low_buf_drops), (unsigned long)st.no_particle.load(),
                          (unsigned long)st.no_buffer.load(), (unsigned long)st.add_buffer_err.load(),
                          (unsigned long)st.tx_completions.load(), (unsigned long)st.tx_requests.load());
    return n < 0 ? 0 : std::min<ssize_t>(n, PAGE_SIZE - 1);
}

// The longest word the test file takes, and what fits behind the headroom.
constexpr size_t TEST_WORD_MAX = 511;
constexpr size_t TEST_PKT_MAX = nif::PARTICLE_SIZE - nif::RX_HEADROOM;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sends the hexadecimal word written as one packet on the file's unit.  A
// refused write fails with an error rather than 0: a writer that is told
// nothing was taken writes the same bytes again, for ever.
ssize_t brcm_test_tx_store(kobject*, kobj_attribute* attr, const char* buf, size_t n) {
    const int unit = container_of(attr, npkt_attr, kattr)->unit;
    size_t i = 0;
    while (i < n && std::isspace(u8(buf[i]))) i++;
    size_t start = i;
    while (i < n && buf[i] && !std::isspace(u8(buf[i]))) i++;
    const size_t len = i - start;
    char word[TEST_WORD_MAX + 1];
    std::snprintf(word, sizeof word, "%.*s", int(std::min(len, TEST_WORD_MAX)), buf + start);
    if (npkt_trace) printk(KERN_INFO "Input %s\n", word);
    if (len > TEST_WORD_MAX || len / 2 + nif::RX_HEADROOM > size_t(nif::PARTICLE_SIZE)) {
        printk(KERN_ALERT "packet is too large");
        return -EINVAL;
    }
    if (len % 2) {
        printk(KERN_ALERT "Packet is incomplete, cannot have odd len of string char");
        return -EINVAL;
    }
    const size_t bytes = len / 2;
    if (bytes == 0 || bytes > TEST_PKT_MAX) return -EINVAL;
    for (size_t k = 0; k < len; k++)
        if (hex_digit(word[k]) < 0) return -EINVAL;
    nif_particle* p = nif_get_rx_buf(1, 1);
    if (!p) return -ENOBUFS;
    for (size_t k = 0; k < bytes; k++) {
        p->lp_buf[k] = u8(hex_digit(word[2 * k]) << 4 | hex_digit(word[2 * k + 1]));
        if (npkt_trace) printk(KERN_INFO "%lx", (unsigned long)p->lp_buf[k]);
    }
    p->length = u32(bytes);
    u32 addr = u32(virt_to_bus(p->lp_buf)), plen = u32(bytes);
    tx_inflight.fetch_add(1);
    if (bkn_tx_op_send_pkt(unit, 1, &addr, &plen, p) != 0) {
        tx_inflight.fetch_sub(1);
        nif_npkt_freebuf(p);   // the particle and its buffer
        return -EIO;
    }
    return ssize_t(n);
}

// The switch half's indication, as a received packet gives it.
ssize_t brcm_test_rx_store(kobject*, kobj_attribute*, const char*, size_t n) {
    if (npkt_rx_handler.indication) npkt_rx_handler.indication();
    return ssize_t(n);
}

int npkt_add_file(const char* name, umode_t mode, ssize_t (*show)(kobject*, kobj_attribute*, char*),
                  ssize_t (*store)(kobject*, kobj_attribute*, const char*, size_t), int unit) {
    npkt_attr& a = npkt_files_made[npkt_nfiles];
    strlcpy(a.name, name, sizeof a.name);
    a.kattr = kobj_attribute{{a.name, mode}, show, store};
    a.unit = unit;
    if (sysfs_create_file(npkt_kobj, &a.kattr.attr)) return -ENOMEM;
    npkt_nfiles++;
    return 0;
}

// ---- /dev/brcmdrv --------------------------------------------------------------------------------------------
namespace ioc {
constexpr unsigned CLEAR = 0x20004C20, RX_STATS = 0x40044C22, PACKET_STATS = 0x40044C25, RX_RING = 0xC0044C26,
                   TX_STATS = 0xC0044C27, TX_RING = 0xC0044C28, INTR_INFO = 0xC0044C29, DEBUG = 0x80044C2A;
}
constexpr unsigned PACKET_STATS_BYTES = 128, INTR_INFO_BYTES = 52, DEBUG_REQ_BYTES = 8;
// brcm_packet_stats_rec: u64 words [unit][ring] (unit-major), then [unit]; 16 bytes of 0 at 112.
namespace packet_stats {
constexpr unsigned rx_pkts = 0, rx_errors = 48, tx_pkts = 96;
}
// brcm_intr_info_rec: the unit, then the twelve register words.
namespace intr_info {
constexpr unsigned unit = 0, regs = 4;
}

void put64(u8* p, u64 v) {
    be32_store(p, u32(v >> 32));
    be32_store(p + 4, u32(v));
}
// A unit a record names; pktporter's own counters exist only below plat_max_asics.
bool unit_ok(u32 unit) { return unit < u32(plat_max_asics) && unit < u32(MAX_UNITS); }
u32 rx_errors(int unit, int ring) {
    const brcm_stats& st = brcm_drv_stat_instance;
    return st.cell_err[unit][ring].load() + st.hdr_ecc_err[unit][ring].load() + st.data_ecc_err[unit][ring].load();
}

void brcm_clear_stats() {
    brcm_stats& st = brcm_drv_stat_instance;
    for (int u = 0; u < MAX_UNITS; u++) {
        for (int r = 0; r < RX_RINGS; r++) {
            st.rx_pkts[u][r].store(0);
            st.cell_err[u][r].store(0);
            st.hdr_ecc_err[u][r].store(0);
            st.data_ecc_err[u][r].store(0);
            st.low_buf_drops[u][r].store(0);
        }
        st.tx_pkts[u].store(0);
    }
}

void brcm_set_trace(u32 which, u32 value) {
    int v = int(value);
    switch (which) {
    case 0: npkt_trace_rx = v; break;
    case 1: npkt_trace_tx = v; break;
    case 2: npkt_trace_err = v; break;
    case 3: npkt_trace = v; break;
    case 4: npkt_trace_rx = npkt_trace_tx = npkt_trace_err = npkt_trace = v; break;
    default: break;
    }
}

npkt_cdev brcm_cdev;
}  // namespace

// ---- Record workers (exported): 0 or -14 ------------------------------------------------------------------------
namespace {
// Copies a ring record in, refuses a unit pktporter has no counters for,
// lets `fill` call ringpump and add pktporter's fields, and copies it back
// (only on success).  The unit is the record's first word.
template <typename Rec, typename Fill> int ring_record(kulong arg, Fill fill) {
    Rec rec;
    if (copy_from_user(rec.bytes, uaddr_t(arg), sizeof rec.bytes)) return -EFAULT;
    u32 unit = be32_load(rec.bytes);
    if (!unit_ok(unit) || !fill(int(unit), rec)) return -EFAULT;
    return copy_to_user(uaddr_t(arg), rec.bytes, sizeof rec.bytes) ? -EFAULT : 0;
}
u32 word(const u8* rec, unsigned off) { return be32_load(rec + off); }
}  // namespace

int brcm_get_rx_stats(kulong arg) {
    return ring_record<brcm_rx_stats_rec>(arg, [](int unit, brcm_rx_stats_rec& rec) {
        namespace f = brcm_rx_stats;
        u32 ring = word(rec.bytes, f::ring);
        // ringpump refuses a bad ring; the counters are indexed by it all the same.
        if (bkn_get_rx_stats(unit, int(ring), &rec) || ring >= u32(RX_RINGS)) return false;
        put64(rec.bytes + f::pkts_recv, brcm_drv_stat_instance.rx_pkts[unit][ring].load());
        be32_store(rec.bytes + f::zero, 0);
        be32_store(rec.bytes + f::errors, rx_errors(unit, int(ring)));
        return true;
    });
}

int brcm_get_packet_stats(kulong arg) {
    u8 rec[PACKET_STATS_BYTES] = {};
    const brcm_stats& st = brcm_drv_stat_instance;
    for (int u = 0; u < MAX_UNITS; u++) {
        for (int r = 0; r < RX_RINGS; r++) {
            const unsigned at = 8 * unsigned(u * RX_RINGS + r);
            put64(rec + packet_stats::rx_pkts + at, st.rx_pkts[u][r].load());
            if (u < plat_max_asics) put64(rec + packet_stats::rx_errors + at, rx_errors(u, r));
        }
        put64(rec + packet_stats::tx_pkts + 8 * unsigned(u), st.tx_pkts[u].load());
    }
    return copy_to_user(uaddr_t(arg), rec, sizeof rec) ? -EFAULT : 0;
}

int brcm_get_rx_ring_stats(kulong arg) {
    return ring_record<brcm_rx_stats_rec>(arg, [](int unit, brcm_rx_stats_rec& rec) {
        namespace f = brcm_rx_stats;
        return !bkn_get_rx_ring_stats(unit, int(word(rec.bytes, f::ring)), int(word(rec.bytes, f::index)), &rec);
    });
}

int brcm_get_tx_stats(kulong arg) {
    return ring_record<brcm_tx_stats_rec>(arg, [](int unit, brcm_tx_stats_rec& rec) {
        if (bkn_get_tx_stats(unit, &rec)) return false;
        put64(rec.bytes + brcm_tx_stats::pkts_sent, brcm_drv_stat_instance.tx_pkts[unit].load());
        return true;
    });
}

int brcm_get_tx_ring_stats(kulong arg) {
    return ring_record<brcm_tx_stats_rec>(arg, [](int unit, brcm_tx_stats_rec& rec) {
        return !bkn_get_tx_ring_stats(unit, int(word(rec.bytes, brcm_tx_stats::index)), &rec);
    });
}

// Any unit ringpump knows (ringpump refuses the rest).
int brcm_get_intr_info(kulong arg) {
    u8 rec[INTR_INFO_BYTES];
    if (copy_from_user(rec, uaddr_t(arg), sizeof rec)) return -EFAULT;
    u32 words[ringpump::INTR_INFO_WORDS];
    if (bkn_get_intr_info(int(be32_load(rec + intr_info::unit)), words)) return -EFAULT;
    for (int i = 0; i < ringpump::INTR_INFO_WORDS; i++) be32_store(rec + intr_info::regs + 4 * i, words[i]);
    return copy_to_user(uaddr_t(arg), rec, sizeof rec) ? -EFAULT : 0;
}

MODULE_EXPORT(brcm_get_rx_stats);
MODULE_EXPORT(brcm_get_packet_stats);
MODULE_EXPORT(brcm_get_rx_ring_stats);
MODULE_EXPORT(brcm_get_tx_stats);
MODULE_EXPORT(brcm_get_tx_ring_stats);
MODULE_EXPORT(brcm_get_intr_info);

namespace {
int brcm_ioctl(inode*, file*, unsigned cmd, kulong arg) {
    switch (cmd) {
    case ioc::CLEAR: brcm_clear_stats(); return 0;
    case ioc::RX_STATS: return brcm_get_rx_stats(arg) ? -EINVAL : 0;
    case ioc::PACKET_STATS: return brcm_get_packet_stats(arg) ? -EINVAL : 0;
    case ioc::RX_RING: return brcm_get_rx_ring_stats(arg) ? -EINVAL : 0;
    case ioc::TX_STATS: return brcm_get_tx_stats(arg) ? -EINVAL : 0;
    case ioc::TX_RING: return brcm_get_tx_ring_stats(arg) ? -EINVAL : 0;
    case ioc::INTR_INFO: return brcm_get_intr_info(arg) ? -EFAULT : 0;
    case ioc::DEBUG: {
        u8 req[DEBUG_REQ_BYTES];
        if (copy_from_user(req, uaddr_t(arg), sizeof req)) {
            printk(KERN_ALERT "NPD debug : copy failure\n");
            return -EINVAL;
        }
        brcm_set_trace(be32_load(req), be32_load(req + 4));
        return 0;
    }
    default: return 0;
    }
}
int brcm_release(inode* ino, file*) {
    if (npkt_trace) printk(KERN_INFO "brcm device %d  \n", int(iminor(ino)));
    return 0;
}
const file_operations brcm_fops = {
    .owner = THIS_MODULE,
    .ioctl = brcm_ioctl,
    .release = brcm_release,
};

void platform_set_max_asics() {
    if (pyxl3_is_quill_400_pyxl()) plat_max_asics = 2;
    else if (pyxl3_is_spire_pyxl()) plat_max_asics = 2;
    else if (pyxl3_is_quill_200_pyxl()) plat_max_asics = 1;
}

void brcm_init_rxtx_fn() {
    npkt_tx_handler = {.transmit = brcm_tx_nif_pak, .headroom = nif::RX_HEADROOM};
    npkt_rx_handler = {.packet_handler = brcm_rx_packet_handler, .headroom = nif::RX_HEADROOM};
}

void brcm_cleanup() {
    npkt_stop_dma();
    nif_exit();
    npkt_sysfs_delete();
    if (npkt_init_state.created) {
        npkt_destroy_devicefs(&brcm_cdev);
        npkt_init_state.created = false;
    }
    if (npkt_init_state.region) {
        unregister_chrdev_region(MKDEV(MAJOR(brcm_cdev.devno), 0), 1);
        npkt_init_state.region = false;
    }
    if (npkt_trace) printk(KERN_INFO "packet driver will be reborn");
}

int brcm_init() {
    platform_set_max_asics();
    brcm_init_rxtx_fn();
    if (int err = nif_init()) return err;
    // From here a failing load runs the whole module exit, which stops the
    // DMA before the nif half goes and releases what the marks say was made.
    Unwind undo;
    undo.push(brcm_cleanup);
    kdev_t devno = 0;
    if (alloc_chrdev_region(&devno, 0, 1, "brcmdrv")) {
        printk(KERN_ALERT "NPKT: Can't register device\n");
        return -ENODEV;
    }
    npkt_init_state.region = true;
    brcm_cdev.devno = devno;
    if (!npkt_create_cdev(&brcm_cdev, "brcmdrv", MAJOR(devno), &brcm_fops)) {
        printk(KERN_ALERT "BRCM Cannot create device\n");
        return -ENODEV;
    }
    npkt_init_state.created = true;
    undo.release();
    if (npkt_trace) printk(KERN_INFO "packet driver is born");
    return 0;
}

}  // namespace

// ---- Used by the nif half ---------------------------------------------------------------------------------------
void nif_npkt_rxfn_init(npkt_rx_handler_t* nif_side) {
    npkt_rx_handler.indication = nif_side->indication;
    npkt_rx_handler.free_rx = nif_side->free_rx;
    npkt_rx_handler.get_rx = nif_side->get_rx;
    nif_side->packet_handler = npkt_rx_handler.packet_handler;
    nif_side->headroom = npkt_rx_handler.headroom;
}

void nif_npkt_txfn_init(npkt_tx_handler_t* nif_side) {
    npkt_tx_handler.free_tx = nif_side->free_tx;
    nif_side->transmit = npkt_tx_handler.transmit;
    nif_side->headroom = npkt_tx_handler.headroom;
}

bool npkt_dma_running() { return npkt_init_state.dma_ready.load() && npkt_init_state.dma_started.load(); }

void brcm_drv_fill_rx_ring(int instance) {
    int ring = brcm_drv_get_dma_chan(instance);
    if (ring < 0) {
        if (npkt_trace_err) printk(KERN_ERR "invalid tarnbus instance\n");
        return;
    }
    refill_flag[ring].store(true);
    if (npkt_rx_handler.indication) npkt_rx_handler.indication();
}

int npkt_sysfs_init(device*) {
    npkt_kobj = kobject_create_and_add("npktdrv", sysfs_dev_char_kobj);
    if (!npkt_kobj) {
        printk(KERN_ALERT "BRCM: Failed to create top kobject\n");
        return -ENOMEM;
    }
    if (npkt_add_file("npkt_start", 0644, npkt_start_show, npkt_start_store, 0)) {
        printk(KERN_ALERT "BRCM: Failed to create npkt asic start attribute\n");
        return -ENOMEM;
    }
    if (npkt_add_file("brcm_drv_show_stats", 0444, brcm_drv_show_stats, nullptr, 0)) {
        printk(KERN_ALERT "BRCM: Failed to create brcm drv show attribute\n");
        return -ENOMEM;
    }
    for (int unit = 0; unit < plat_max_asics && unit < MAX_UNITS; unit++) {
        char name[32];
        std::snprintf(name, sizeof name, "test_tx_asic%d", unit);
        if (npkt_add_file(name, 0200, nullptr, brcm_test_tx_store, unit)) {
            if (npkt_trace_err) printk(KERN_ERR "BRCM: Failed to create asic %d test tx\n", unit);
            return -ENOMEM;
        }
        std::snprintf(name, sizeof name, "test_rx_asic%d", unit);
        if (npkt_add_file(name, 0200, nullptr, brcm_test_rx_store, unit)) {
            if (npkt_trace_err) printk(KERN_ERR "BRCM: Failed to create asic %d test rx\n", unit);
            return -ENOMEM;
        }
    }
    return 0;
}

void npkt_sysfs_delete() {
    while (npkt_nfiles > 0) sysfs_remove_file(npkt_kobj, &npkt_files_made[--npkt_nfiles].kattr.attr);
    kobject_put(npkt_kobj);
    npkt_kobj = nullptr;
}

MODULE_DESC("pktporter", brcm_init, brcm_cleanup);
