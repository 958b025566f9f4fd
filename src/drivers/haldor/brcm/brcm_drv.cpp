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
#include "kern/time.h"
#include "nif/nif_npkt.h"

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

// Step 1: the rings a refill request marked are topped up on every unit.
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

// Step 2: the first ring, unit by unit and ring by ring, that has a packet.
bool brcm_rx_find_packet(rx_pkt* pkt) {
    for (int unit = 0; unit < plat_max_asics; unit++)
        for (int ring = 0; ring < RX_RINGS; ring++)
            if (rx_maybe[unit][ring].load() && brcm_rx_get_packet(unit, ring, pkt)) return true;
    return false;
}

// Step 3: the ring's instance is low on buffers, so the packet is dropped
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

// Step 4: the packet is counted, and each of its error flags; a packet with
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

// Step 5: the first buffer's bytes, when receive tracing is on.
void brcm_rx_trace(const rx_pkt& pkt) {
    if (!npkt_trace_rx) return;
    u8* first = bus_to_buf(rx_addr[0]) + nif::RX_HEADROOM;
    printk(KERN_INFO "parts %d %x %x %d\n", pkt.n, rx_addr[0], virt_to_kaddr(first), int(rx_len[0]));
    u32 show = rx_len[0] > nif::RX_BUF_LEN ? nif::RX_BUF_LEN : rx_len[0];
    for (u32 i = 0; i < show; i++) printk(KERN_INFO "%x ", first[i]);
    printk(KERN_INFO "\n");
}

// Step 6: one particle per descriptor over the received buffers.  Without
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

// Step 7: as many fresh buffers put in place as the packet used, all of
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
// their completions first, since their chains hold tarnbus's buffers.
void npkt_stop_dma() {
    stopping.store(true);
    if (npkt_init_state.dma_started.load()) {
        for (int j = 0; j < TX_DRAIN_JIFFIES && tx_inflight.load() > 0; j++) msleep(jiffies_to_msecs(1));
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
constexpr const char* NPKT_SYS_DIR = "/sys/dev/char/npktdrv";
constexpr const char* NPKT_SYS_START = "/sys/dev/char/npktdrv/npkt_start";
bool npkt_dir_made = false, npkt_start_made = false;

ssize_t npkt_start_show(void*, char* buf) {
    const char* t = npkt_dma_running() ? "BRCM packet driver initialized\n" : "BRCM packet driver not initialized\n";
    return ssize_t(strlcpy(buf, t, PAGE_SIZE));
}
ssize_t npkt_start_store(void*, const char*, size_t n) {
    npkt_start();
    return ssize_t(n);
}

// ---- /dev/brcmdrv --------------------------------------------------------------------------------------------
npkt_cdev brcm_cdev;
int brcm_ioctl(inode*, file*, unsigned, kulong) { return 0; }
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
    kdev_t devno = 0;
    if (alloc_chrdev_region(&devno, 0, 1, "brcmdrv")) {
        printk(KERN_ALERT "NPKT: Can't register device\n");
        brcm_cleanup();
        return -ENODEV;
    }
    npkt_init_state.region = true;
    brcm_cdev.devno = devno;
    if (!npkt_create_cdev(&brcm_cdev, "brcmdrv", MAJOR(devno), &brcm_fops)) {
        printk(KERN_ALERT "BRCM Cannot create device\n");
        brcm_cleanup();
        return -ENODEV;
    }
    npkt_init_state.created = true;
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
    if (!vfs_exists("/sys/dev/char")) vfs_mkdir_p("/sys/dev/char");
    if (vfs_add_node(NPKT_SYS_DIR, NodeKind::dir, 0755, nullptr, nullptr)) {
        printk(KERN_ALERT "BRCM: Failed to create top kobject\n");
        return -ENOMEM;
    }
    npkt_dir_made = true;
    if (sysfs_create_file_at(NPKT_SYS_START, 0644, npkt_start_show, npkt_start_store, nullptr)) {
        printk(KERN_ALERT "BRCM: Failed to create npkt asic start attribute\n");
        return -ENOMEM;
    }
    npkt_start_made = true;
    return 0;
}

void npkt_sysfs_delete() {
    if (npkt_start_made) sysfs_remove_file_at(NPKT_SYS_START);
    if (npkt_dir_made) vfs_remove_node(NPKT_SYS_DIR);
    npkt_start_made = npkt_dir_made = false;
}

MODULE_DESC("pktporter", brcm_init, brcm_cleanup);
