// Stand-in for the punt module tarnbus: per-instance pools of 512-byte
// buffers in coherent DMA memory, the two registration calls that fill
// tarnbus's slots of pktporter's handler records, pulling of delivered
// packets after each indication, and a record of every buffer it lends and
// gets back so tests can prove none is lost or returned twice.
//
// Lock order: tarnbus's lock is the innermost of the packet path (ringpump's
// unit lock, then pktporter's lists, then this one).  It is never held while
// calling into pktporter.
#include <string>
#include <vector>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "tarnbus/tarnbus.h"

namespace {

int pool_bufs = 1024;
int fill_slots = 0x1F;

enum BufState : u8 { buf_free, buf_lent_rx, buf_lent_tx, buf_held };

struct Pool {
    u8* base = nullptr;
    dma_addr_t bus = 0;
    int n = 0;
    BufState* state = nullptr;
    int* free_stack = nullptr;   // indices of free buffers, LIFO
    int nfree = 0;               // written under the lock; read without it by tb_num_rx_freebufs
    bool starved = false;        // a getbuf found the pool empty since the last refill request
    tarnbus_counts c{};
    // Packet being assembled from rx pulls.
    std::vector<u8> partial;
    int partial_bufs = 0;
    bool partial_ok = true;
};

struct Kept { int instance; int q_id; int bufs; bool ok; std::vector<u8> data; };

DEFINE_SPINLOCK(tarnbus_lock);
Pool pools[TARNBUS_MAX_INST];
tarnbus_rx* rx_rec = nullptr;
tarnbus_tx* tx_rec = nullptr;
bool autopull = true;
bool keep = true;
std::vector<Kept> kept;

bool has_pool(int inst) { return inst == 0 || (inst >= 2 && inst < TARNBUS_MAX_INST); }

// The pool and index of the buffer an address lies in (rx hands over a
// pointer to the data, inside the buffer).  Pools do not move.
int owner_of(const void* p, int* idx) {
    auto b = static_cast<const u8*>(p);
    for (int i = 0; i < TARNBUS_MAX_INST; i++) {
        Pool& pl = pools[i];
        if (!pl.base || b < pl.base || b >= pl.base + size_t(pl.n) * TARNBUS_BUF_SIZE) continue;
        size_t off = size_t(b - pl.base);
        if (idx) *idx = int(off / TARNBUS_BUF_SIZE);
        return i;
    }
    return -1;
}

// Lock held.  Takes a free buffer of the pool, marking it `st`.
u8* take_locked(Pool& pl, BufState st) {
    if (pl.nfree == 0) return nullptr;
    int i = pl.free_stack[pl.nfree - 1];
    __atomic_store_n(&pl.nfree, pl.nfree - 1, __ATOMIC_RELAXED);
    pl.state[i] = st;
    return pl.base + size_t(i) * TARNBUS_BUF_SIZE;
}

// Lock held.  Buffer idx of pool o (o < 0: not a buffer of ours) comes back
// from a lent (or held) state; what is wrong is counted against instance
// inst.  Returns false for a buffer that was not out.
bool give_back_at(int o, int idx, int inst) {
    Pool* named = has_pool(inst) ? &pools[inst] : &pools[0];
    if (o < 0) { named->c.bad_returns++; return false; }
    Pool& pl = pools[o];
    if (pl.state[idx] == buf_free) { named->c.bad_returns++; return false; }
    if (o != inst) named->c.instance_mismatch++;
    if (pl.state[idx] == buf_lent_rx) pl.c.lent_rx--;
    else if (pl.state[idx] == buf_lent_tx) pl.c.lent_tx--;
    else pl.c.held--;
    pl.state[idx] = buf_free;
    pl.free_stack[pl.nfree] = idx;
    __atomic_store_n(&pl.nfree, pl.nfree + 1, __ATOMIC_RELAXED);
    return true;
}

// Lock held.  The same, for a buffer by its address.
bool give_back_locked(const void* p, int inst) {
    int idx = 0;
    int o = owner_of(p, &idx);
    return give_back_at(o, idx, inst);
}

// ---- tarnbus's slots -------------------------------------------------------------------
void* tb_getbuf(int size, int inst) {
    if (!has_pool(inst) || size > TARNBUS_BUF_SIZE) return nullptr;
    Pool& pl = pools[inst];
    if (fault_should_fail("tarnbus_getbuf")) {
        SpinLockIrqSave hold(tarnbus_lock);
        pl.c.getbuf_fails++;
        return nullptr;
    }
    SpinLockIrqSave hold(tarnbus_lock);
    u8* b = take_locked(pl, buf_lent_rx);
    if (!b) { pl.c.getbuf_fails++; __atomic_store_n(&pl.starved, true, __ATOMIC_RELAXED); return nullptr; }
    pl.c.lent_rx++;
    pl.c.getbufs++;
    return b;
}

void tb_freebuf(void* buf, int inst) {
    SpinLockIrqSave hold(tarnbus_lock);
    if (give_back_locked(buf, inst)) {
        int o = owner_of(buf, nullptr);
        pools[o].c.freebufs++;
    }
}

int tb_num_rx_freebufs(int inst) {
    if (!has_pool(inst)) return 0;
    // A count for a threshold: read without the lock.
    return __atomic_load_n(&pools[inst].nfree, __ATOMIC_RELAXED);
}

// Pulls every buffer pktporter queued for the instance.  Process context.
int pull(int inst) {
    if (!rx_rec || !rx_rec->rx || !has_pool(inst)) return 0;
    int pkts = 0;
    for (;;) {
        void* buf = nullptr;
        int len = 0, flags = 0, q_id = 0;
        int r = rx_rec->rx(&buf, &len, &flags, &q_id, inst);
        if (r <= 0 && !buf) break;
        Pool& pl = pools[inst];
        bool done = false;
        if (flags & 4) {
            if (pl.partial_bufs) pl.partial_ok = false;   // previous packet never ended
            pl.partial.clear();
            pl.partial_bufs = 0;
            pl.partial_ok = true;
        } else if (!pl.partial_bufs) {
            pl.partial_ok = false;                         // a middle without a first
        }
        if (keep && buf && len > 0) {
            auto b = static_cast<const u8*>(buf);
            pl.partial.insert(pl.partial.end(), b, b + len);
        }
        pl.partial_bufs++;
        if (flags & 2) done = true;
        {
            SpinLockIrqSave hold(tarnbus_lock);
            int idx = 0;
            int o = buf ? owner_of(buf, &idx) : -1;
            if (o < 0 || pools[o].state[idx] == buf_free) {
                pl.c.bad_returns++;
            } else {
                give_back_at(o, idx, o);
                pools[o].c.delivered_bufs++;
            }
            if (done) pl.c.delivered_pkts++;
        }
        if (done) {
            if (keep) kept.push_back({inst, q_id, pl.partial_bufs, pl.partial_ok, pl.partial});
            pl.partial.clear();
            pl.partial_bufs = 0;
            pl.partial_ok = true;
            pkts++;
        }
    }
    return pkts;
}

// After buffers came back: a starved pool asks pktporter to refill its ring.
void maybe_refill(int inst) {
    if (!__atomic_load_n(&pools[inst].starved, __ATOMIC_RELAXED)) return;
    bool ask = false;
    {
        SpinLockIrqSave hold(tarnbus_lock);
        Pool& pl = pools[inst];
        if (pl.starved && pl.nfree > 0) { __atomic_store_n(&pl.starved, false, __ATOMIC_RELAXED); ask = true; }
    }
    if (ask && rx_rec && rx_rec->fb) {
        { SpinLockIrqSave hold(tarnbus_lock); pools[inst].c.refills++; }
        rx_rec->fb(inst);
    }
}

void tb_indication(int inst) {
    if (!has_pool(inst)) return;
    __atomic_add_fetch(&pools[inst].c.indications, 1, __ATOMIC_RELAXED);
    if (autopull) {
        pull(inst);
        maybe_refill(inst);
    }
}

}  // namespace

// ---- Registration (exported) -------------------------------------------------------------
int tarnbus_register_ht_rx_pkt_handler(tarnbus_rx* rec) {
    if (!rec) return -EINVAL;
    if (!rec->rx && !rec->fb) {   // pktporter leaving
        if (rx_rec == rec) rx_rec = nullptr;
        rec->indication = nullptr;
        rec->freebuf = nullptr;
        rec->getbuf = nullptr;
        rec->get_num_rx_freebufs = nullptr;
        return 0;
    }
    rec->indication = (fill_slots & 1) ? tb_indication : nullptr;
    rec->freebuf = (fill_slots & 2) ? tb_freebuf : nullptr;
    rec->getbuf = (fill_slots & 4) ? tb_getbuf : nullptr;
    rec->get_num_rx_freebufs = (fill_slots & 8) ? tb_num_rx_freebufs : nullptr;
    rx_rec = rec;
    return 0;
}

int tarnbus_register_ht_tx_pkt_handler(tarnbus_tx* rec) {
    if (!rec) return -EINVAL;
    if (!rec->tx_pak && !rec->stat) {
        if (tx_rec == rec) tx_rec = nullptr;
        rec->freebuf = nullptr;
        return 0;
    }
    rec->freebuf = (fill_slots & 16) ? tb_freebuf : nullptr;
    tx_rec = rec;
    return 0;
}

// ---- Test handle (exported) ------------------------------------------------------------------
tarnbus_counts tarnbus_test_counts(int inst) {
    if (!has_pool(inst)) return {};
    SpinLockIrqSave hold(tarnbus_lock);
    tarnbus_counts c = pools[inst].c;
    c.pool = pools[inst].n;
    c.free = pools[inst].nfree;
    return c;
}

int tarnbus_test_transmit(int inst, int q_id, int nfrags, const u8* const* frag, const int* len) {
    if (!tx_rec || !tx_rec->tx_pak) return -ENODEV;
    static tarnbus_pak pak;
    static u8* bufs[TARNBUS_PAK_MAX_FRAGS];
    std::memset(pak.bytes, 0, TARNBUS_PAK_HDR);
    be32_store(pak.bytes, u32(nfrags));
    be32_store(pak.bytes + 4, 0x5A5A0000u | u32(nfrags & 0xFFFF));
    int pool_inst = has_pool(inst) ? inst : 0;   // no pool of its own: lend quelld's
    Pool& pl = pools[pool_inst];
    int nput = nfrags <= int(TARNBUS_PAK_MAX_FRAGS) ? nfrags : 0;
    {
        SpinLockIrqSave hold(tarnbus_lock);
        if (pl.nfree < nput) return -ENOMEM;
        for (int i = 0; i < nput; i++) {
            bufs[i] = take_locked(pl, buf_lent_tx);
            pl.c.lent_tx++;
        }
    }
    for (int i = 0; i < nput; i++) {
        int l = len[i];
        int copy = l < 0 ? 0 : (l > TARNBUS_BUF_SIZE ? TARNBUS_BUF_SIZE : l);
        if (copy) std::memcpy(bufs[i], frag[i], size_t(copy));
        u8* f = tarnbus_pak_frag(&pak, u32(i));
        be32_store(f, tarnbus_buf_kaddr(bufs[i]));
        be32_store(f + 4, u32(l));
        be32_store(f + 8, 0xA5A5A5A5u);
    }
    int r = tx_rec->tx_pak(&pak, q_id, inst);
    SpinLockIrqSave hold(tarnbus_lock);
    if (r == 1) {
        pl.c.tx_accepted++;
    } else {
        // Refused: the buffers stay ours.
        pl.c.tx_refused++;
        for (int i = 0; i < nput; i++) give_back_locked(bufs[i], pool_inst);
    }
    return r;
}

int tarnbus_test_hold(int inst, int n) {
    if (!has_pool(inst)) return 0;
    SpinLockIrqSave hold(tarnbus_lock);
    int moved = 0;
    while (moved < n && take_locked(pools[inst], buf_held)) { pools[inst].c.held++; moved++; }
    return moved;
}

int tarnbus_test_unhold(int inst, int n) {
    if (!has_pool(inst)) return 0;
    int moved = 0;
    {
        SpinLockIrqSave hold(tarnbus_lock);
        Pool& pl = pools[inst];
        for (int i = 0; i < pl.n && moved < n; i++) {
            if (pl.state[i] != buf_held) continue;
            give_back_locked(pl.base + size_t(i) * TARNBUS_BUF_SIZE, inst);
            moved++;
        }
    }
    maybe_refill(inst);
    return moved;
}

void tarnbus_test_set_autopull(bool on) { autopull = on; }
int tarnbus_test_pull(int inst) {
    int n = pull(inst);
    if (has_pool(inst)) maybe_refill(inst);
    return n;
}
void tarnbus_test_set_keep(bool on) { keep = on; }
int tarnbus_test_deliveries() { return int(kept.size()); }
bool tarnbus_test_delivery(int k, tarnbus_delivery* out) {
    if (k < 0 || size_t(k) >= kept.size()) return false;
    const Kept& d = kept[size_t(k)];
    *out = {d.instance, d.q_id, d.bufs, d.ok, d.data.size(), d.data.data()};
    return true;
}
void tarnbus_test_reset_record() {
    kept.clear();
    SpinLockIrqSave hold(tarnbus_lock);
    for (Pool& pl : pools) {
        int lr = pl.c.lent_rx, lt = pl.c.lent_tx, h = pl.c.held;
        pl.c = {};
        pl.c.lent_rx = lr;
        pl.c.lent_tx = lt;
        pl.c.held = h;
    }
}
bool tarnbus_test_refill(int inst) {
    if (!rx_rec || !rx_rec->fb) return false;
    rx_rec->fb(inst);
    return true;
}
int tarnbus_test_owner(const void* p) { return owner_of(p, nullptr); }

MODULE_EXPORT(tarnbus_register_ht_rx_pkt_handler);
MODULE_EXPORT(tarnbus_register_ht_tx_pkt_handler);
MODULE_EXPORT(tarnbus_test_counts);
MODULE_EXPORT(tarnbus_test_transmit);
MODULE_EXPORT(tarnbus_test_hold);
MODULE_EXPORT(tarnbus_test_unhold);
MODULE_EXPORT(tarnbus_test_set_autopull);
MODULE_EXPORT(tarnbus_test_pull);
MODULE_EXPORT(tarnbus_test_set_keep);
MODULE_EXPORT(tarnbus_test_deliveries);
MODULE_EXPORT(tarnbus_test_delivery);
MODULE_EXPORT(tarnbus_test_reset_record);
MODULE_EXPORT(tarnbus_test_refill);
MODULE_EXPORT(tarnbus_test_owner);

// ---- Load and unload ---------------------------------------------------------------------------
namespace {

void free_pools() {
    for (Pool& pl : pools) {
        if (pl.base) dma_free_coherent(nullptr, size_t(pl.n) * TARNBUS_BUF_SIZE, pl.base, pl.bus);
        kfree(pl.state);
        kfree(pl.free_stack);
        pl = Pool{};
    }
}

int tarnbus_init() {
    if (pool_bufs < 1 || pool_bufs > 65536) return -EINVAL;
    for (int i = 0; i < TARNBUS_MAX_INST; i++) {
        if (!has_pool(i)) continue;
        Pool& pl = pools[i];
        pl.n = pool_bufs;
        pl.base = static_cast<u8*>(dma_alloc_coherent(nullptr, size_t(pl.n) * TARNBUS_BUF_SIZE, &pl.bus, GFP_KERNEL));
        pl.state = static_cast<BufState*>(kzalloc(size_t(pl.n) * sizeof(BufState), GFP_KERNEL));
        pl.free_stack = static_cast<int*>(kmalloc(size_t(pl.n) * sizeof(int), GFP_KERNEL));
        if (!pl.base || !pl.state || !pl.free_stack) {
            free_pools();
            return -ENOMEM;
        }
        // Lowest addresses are lent first.
        for (int k = 0; k < pl.n; k++) pl.free_stack[k] = pl.n - 1 - k;
        pl.nfree = pl.n;
    }
    autopull = true;
    keep = true;
    printk(KERN_INFO "tarnbus: %d buffers per instance\n", pool_bufs);
    return 0;
}

void tarnbus_exit() {
    kept.clear();
    kept.shrink_to_fit();
    rx_rec = nullptr;
    tx_rec = nullptr;
    free_pools();
}

}  // namespace

module_param(pool_bufs, int, 0444);
module_param(fill_slots, int, 0444);
MODULE_DESC("tarnbus", tarnbus_init, tarnbus_exit);
