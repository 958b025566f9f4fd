// The nif half's packet machinery: the particle pool, chains, the particle
// queues tarnbus pulls from, the nif rings, the tarnbus glue, delivery after
// the verdict, the nif-rx loop and the nif_stats counters.
//
// nif_free_q_spinlock guards free_q, dead_q and the four particle queues and
// is held only inside the list operations, never across a call into tarnbus.
#include <new>
#include "kern/errno.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/wait.h"
#include "nif_npkt.h"

// Each import is called twice: nif_init passes the filled record, and nif_exit passes the same
// record again with the nif's own slots nulled.
MODULE_IMPORT_FN(tarnbus_register_ht_rx_pkt_handler, tarnbus_register_ht_rx_pkt_handler_t);
MODULE_IMPORT_FN(tarnbus_register_ht_tx_pkt_handler, tarnbus_register_ht_tx_pkt_handler_t);

int npkt_trace = 0, npkt_trace_rx = 0, npkt_trace_tx = 0, npkt_trace_err = 0;
// The counters are separate relaxed atomics. Each one is exact by itself, but a reader that loads
// several can see them at slightly different moments.
nif_counters nif_stats;

// Queue id -> tarnbus instance.
int ravel_queue_mapping[nif::NUM_QIDS] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    2,   // 21: PTP
    3,   // 22: tesselmgr
    0, 0, 0, 0, 0, 0, 0, 0,
    4,   // 31: brisd
    0,
};

// nif_do_rx_processing fills nif_rx_to_ravel_mgr and nif_tarnbus_tx_pak fills nif_tx_to_ravel_mgr.
// A chain on a ring belongs to the ring until nif_ring_get takes it off.
nif_ring nif_rx_to_ravel_mgr, nif_rx_from_ravel_mgr, nif_tx_to_ravel_mgr, nif_tx_from_ravel_mgr;
// A particle's ops points at one of these tables and so decides who gets its buffer back. The tx
// table has no getbuf, because transmit buffers arrive from tarnbus inside the pak.
nif_buffer_ops tarnbus_rx_buffer_ft, tarnbus_tx_buffer_ft;

namespace {

// nif_init assigns both records whole, which nulls the slots tarnbus fills, so registration has to
// come after the assignment. The wrappers below test a slot before calling through it.
tarnbus_rx tb_rx;   // the records are pktporter's; tarnbus fills its own slots
tarnbus_tx tb_tx;

// One block of NUM_PARTICLES entries, allocated by nif_init and released by nif_exit. In between,
// particles only move from list to list.
nif_particle* nif_particle_array = nullptr;
DEFINE_SPINLOCK(nif_free_q_spinlock);
nif_particle* free_q = nullptr;
// Holds particles whose data pointer had left their buffer when they were released. They do not
// return to free_q, so each one shrinks the usable pool by one and keeps its buffer.
nif_particle* dead_q = nullptr;

// head and tail under nif_free_q_spinlock; `queued` mirrors head != null
// (written under the lock) so that tarnbus's last pull of a delivery, the
// one that finds nothing, takes no lock.
struct particle_queue {
    // head and tail are either both null or both set, and the particle at tail has a null next.
    nif_particle* head = nullptr;
    nif_particle* tail = nullptr;
    std::atomic<bool> queued{false};
};
particle_queue nif_tarnbus_quelld_q, nif_tarnbus_ptp_q, nif_tarnbus_tesselmgr_q, nif_tarnbus_brisd_q;

// nif_init leaves packet_handler and transmit null before it passes these records on by address,
// so the callers below test both pointers before use.
npkt_rx_handler_t nif_rx_handler;
npkt_tx_handler_t nif_tx_handler;

// Set once nif_rx_to_ravel_mgr has room again, and cleared by nif-rx at the start of each pass. It
// catches a wake-up that arrives before nif-rx is asleep.
std::atomic<bool> rx_congestion_wakeup_flag{false};
std::atomic<bool> rx_congestion_waiting{false};   // nif-rx sleeps on the queue
wait_queue_head_t rx_congestion_wait_q;

// Instances without a queue give null. nif_tarnbus_rx depends on that to refuse them, while
// post_fixup_callback passes only the four known ids and does not test.
particle_queue* queue_of_instance(int inst) {
    switch (inst) {
    case 0: return &nif_tarnbus_quelld_q;
    case 2: return &nif_tarnbus_ptp_q;
    case 3: return &nif_tarnbus_tesselmgr_q;
    case 4: return &nif_tarnbus_brisd_q;
    default: return nullptr;
    }
}

// Appends a whole chain at the tail of a particle queue.
void queue_append(particle_queue* q, nif_particle* chain) {
    // The chain must not be null. It is still private to the caller, so finding its end needs no
    // lock and keeps the locked part short.
    nif_particle* last = chain;
    while (last->next) last = last->next;
    SpinLockIrqSave hold(nif_free_q_spinlock);
    if (q->tail) q->tail->next = chain;
    else q->head = chain;
    q->tail = last;
    // The release store pairs with the acquire load at the top of nif_tarnbus_rx's loop, which
    // reads the flag without the lock.
    q->queued.store(true, std::memory_order_release);
}

// The caller must hold nif_free_q_spinlock. The walk covers the whole list, so the time spent
// under the lock grows with its length.
int queue_length_locked(const particle_queue* q) {
    int n = 0;
    for (const nif_particle* p = q->head; p; p = p->next) n++;
    return n;
}

int list_length_locked(const nif_particle* p) {
    int n = 0;
    for (; p; p = p->next) n++;
    return n;
}

// Indices wrap by masking with size - 1, which works only for a power of two: 512 & 511 is 0, so
// 512 is kept, while 600 & 599 is 592, so 600 is replaced. Old entries are overwritten without
// being freed, so the ring must hold no chains when this runs.
void ring_setup(nif_ring* r, const char* name, int size) {
    // A power of two not above 2048; anything else becomes 2048.
    if (size <= 0 || size > nif::RING_MAX || (size & (size - 1))) size = nif::RING_MAX;
    SpinLockIrqSave hold(r->lock);
    r->name = name;
    r->size = size;
    r->head.store(0);
    r->tail.store(0);
    r->put_count = r->get_count = 0;
    for (auto& e : r->entries) e = {nullptr, nullptr, NIF_MSGSRC_EMPTY, 0};
}

// Writes 20 bytes, five big-endian words. Holding the ring's lock makes the indices and the two
// counts belong to the same moment.
void ring_fields(nif_ring* r, u8* out) {
    SpinLockIrqSave hold(r->lock);
    be32_store(out, u32(r->head.load()));
    be32_store(out + 4, u32(r->tail.load()));
    be32_store(out + 8, u32(r->size));
    be32_store(out + 12, r->put_count);
    be32_store(out + 16, r->get_count);
}

// Source code of a tarnbus instance's transmit; -1 for none.
int tx_source_of_instance(int inst) {
    // The cases match those of queue_of_instance. A new instance has to be added to both, to
    // peer_of_msgsrc and to the switch in post_fixup_callback.
    switch (inst) {
    case 0: return NIF_MSGSRC_QUELLD;
    case 2: return NIF_MSGSRC_PTP;
    case 3: return NIF_MSGSRC_TESSELMGR;
    case 4: return NIF_MSGSRC_BRISD;
    default: return -1;
    }
}

// The result indexes nif_stats.pkts_from, where -1 would fall outside the array. The caller passes
// only codes from tx_source_of_instance, and each of those has a case here.
int peer_of_msgsrc(int src) {
    switch (src) {
    case NIF_MSGSRC_QUELLD: return NS_QUELLD;
    case NIF_MSGSRC_SWITCH: return NS_SWITCH;
    case NIF_MSGSRC_PTP: return NS_PTP;
    case NIF_MSGSRC_LINUX: return NS_LINUX;
    case NIF_MSGSRC_BRISD: return NS_BRISD;
    case NIF_MSGSRC_TESSELMGR: return NS_TESSELMGR;
    default: return -1;
    }
}

}  // namespace

// ---- tarnbus wrappers ---------------------------------------------------------------------------
void* tarnbus_rx_getbuf(int size, int instance) {
    // An unfilled slot gives null, which nif_getbuf handles in the same way as tarnbus having no
    // buffer left.
    return tb_rx.getbuf ? tb_rx.getbuf(size, instance) : nullptr;
}
void tarnbus_rx_freebuf(void* buffer, int instance) {
    if (tb_rx.freebuf) tb_rx.freebuf(buffer, instance);
}
void tarnbus_tx_freebuf(void* buffer, int instance) {
    if (tb_tx.freebuf) tb_tx.freebuf(buffer, instance);
}
int tarnbus_num_rx_freebufs(int instance) {
    return tb_rx.get_num_rx_freebufs ? tb_rx.get_num_rx_freebufs(instance) : nif::NO_NUM_FREEBUFS;
}

// ---- Particles -------------------------------------------------------------------------------------
nif_particle* nif_getbuf(u32 q_id, u32 offset, const nif_buffer_ops* ops) {
    nif_particle* p;
    {
        // The lock covers only the pop. It is dropped before ops->getbuf below, which calls into
        // tarnbus.
        SpinLockIrqSave hold(nif_free_q_spinlock);
        p = free_q;
        if (p) free_q = p->next;
    }
    if (!p) {
        if (npkt_trace_err) printk(KERN_ERR "nif: nif_getbuf has null particle \n");
        return nullptr;
    }
    p->next = nullptr;
    p->q_id = q_id;
    p->flags = 0;
    p->length = nif::PARTICLE_SIZE;
    p->ops = ops;
    p->unit_select = 0;
    // Without a getbuf the particle is returned with null pointers and full length, and the caller
    // must attach a buffer, as nif_tarnbus_tx_pak does.
    if (ops && ops->getbuf) {
        u8* buffer = static_cast<u8*>(ops->getbuf(nif::PARTICLE_SIZE, nif_qid_instance(q_id)));
        if (!buffer) {
            // The particle goes back on free_q directly instead of through nif_freebuf, so a
            // failed get counts neither as a get nor as a free.
            p->ops = nullptr;
            p->length = 0;
            {
                SpinLockIrqSave hold(nif_free_q_spinlock);
                p->next = free_q;
                free_q = p;
            }
            if (npkt_trace_err) printk(KERN_ERR "nif: nif_getbuf could not get a data buffer\n");
            return nullptr;
        }
        // handle stays at the start of the buffer while lp_buf may move within it. release_one
        // checks lp_buf against handle and gives back handle.
        p->handle = p->lp_buf = buffer;
        p->ref_count.store(1, std::memory_order_relaxed);
        // Leaves offset bytes free in front of the data: an offset of 64 moves lp_buf up by 64 and
        // makes the length PARTICLE_SIZE - 64. An offset of PARTICLE_SIZE or more is ignored, so
        // the data starts at the buffer's first byte with full length.
        if (offset <= nif::PARTICLE_SIZE - 1 && offset < p->length) {
            p->lp_buf = buffer + offset;
            p->length = nif::PARTICLE_SIZE - offset;
        }
    } else {
        p->handle = p->lp_buf = nullptr;
        p->ref_count.store(1, std::memory_order_relaxed);
    }
    nif_count(nif_stats.particle_gets);
    return p;
}

// Returns a chain of exactly count particles or null, never a shorter one. With a getbuf in ops
// the particles are fetched one at a time, since every buffer means a call into tarnbus that must
// not run under the lock.
nif_particle* nif_npkt_getbuf(int count, u32 q_id, u32 offset, const nif_buffer_ops* ops) {
    if (count <= 0) return nullptr;
    if (!ops || !ops->getbuf) {
        // No buffers to fetch: take the whole chain in one hold of the lock,
        // all or nothing.  free_q is last-in first-out, so the chain's head is
        // the last particle taken, as one by one.
        nif_particle* head = nullptr;
        int got = 0;
        {
            SpinLockIrqSave hold(nif_free_q_spinlock);
            while (got < count && free_q) {
                nif_particle* p = free_q;
                free_q = p->next;
                p->next = head;
                head = p;
                got++;
            }
            // Too few were free, so they all go back. Taking A, B, C built the chain C, B, A, and
            // pushing from its head restores free_q to A, B, C.
            if (got < count) {
                while (head) {
                    nif_particle* p = head;
                    head = p->next;
                    p->next = free_q;
                    free_q = p;
                }
            }
        }
        // got is tested again out here so that the messages are printed after the lock is
        // released.
        if (got < count) {
            if (npkt_trace_err) {
                printk(KERN_ERR "nif: nif_getbuf has null particle \n");
                printk(KERN_ERR "nif: nif_npkt_getbuf ret NULL\n");
            }
            return nullptr;
        }
        // These particles are off free_q and nobody else can reach them yet, so their fields are
        // filled in without the lock.
        for (nif_particle* p = head; p; p = p->next) {
            p->q_id = q_id;
            p->flags = 0;
            p->length = nif::PARTICLE_SIZE;
            p->ops = ops;
            p->unit_select = 0;
            p->handle = p->lp_buf = nullptr;
            p->ref_count.store(1, std::memory_order_relaxed);
        }
        nif_stats.particle_gets.fetch_add(u32(count), std::memory_order_relaxed);
        return head;
    }
    nif_particle* head = nullptr;
    for (int i = 0; i < count; i++) {
        nif_particle* p = nif_getbuf(q_id, offset, ops);
        if (!p) {
            // Gives back the particles gathered so far along with their buffers. Those stay
            // counted, once as gets and once as frees.
            if (head) nif_npkt_freebuf(head);
            if (npkt_trace_err) printk(KERN_ERR "nif: nif_npkt_getbuf ret NULL\n");
            return nullptr;
        }
        p->next = head;
        head = p;
    }
    return head;
}

// Accepts queue ids 0 to 2. A negative count passes the test for zero here and gets its null from
// nif_npkt_getbuf.
nif_particle* nif_get_rx_buf(int count, int q_id) {
    if (npkt_trace) printk(KERN_INFO "nif: nif_get_rx_buf called - count %d q_id %d\n", count, q_id);
    if (count == 0) {
        if (npkt_trace_err) printk(KERN_ERR "nif: nif_get_rx_buf called with zero count !!\n");
        return nullptr;
    }
    if (q_id < 0 || q_id > 2) {
        if (npkt_trace_err) printk(KERN_ERR "nif: nif_get_rx_buf called bad q_id !!\n");
        return nullptr;
    }
    // The headroom offset applies to every particle of the chain, not just to its head.
    return nif_npkt_getbuf(count, u32(q_id), u32(nif::RX_HEADROOM), &tarnbus_rx_buffer_ft);
}

namespace {
// A released particle: no buffer, no owner, nothing in it.
void clear_particle(nif_particle* p) {
    // next and ref_count are left alone: callers set the link themselves, and the count has
    // already reached 0 by the time this runs.
    p->q_id = 0;
    p->ops = nullptr;
    p->handle = p->lp_buf = nullptr;
    p->length = 0;
    p->flags = 0;
    p->unit_select = 0;
}

// Drops one reference; when it was the last, gives the buffer back and
// returns true: the caller puts the particle on free_q.
bool release_one(nif_particle* p) {
    // Lowering the count is one atomic step: two transmit hooks may race on a
    // chain head sent to both units.
    int rc = p->ref_count.load(std::memory_order_acquire);
    do {
        // A failed exchange reloads rc, so this test runs again on every attempt. A particle at 0
        // may already lie on free_q, and pushing it a second time would corrupt the list, so it is
        // only counted and left where it is.
        if (rc == 0) {
            printk(KERN_ALERT "ref_count == 0 :: double free ?\n");
            nif_count(nif_stats.double_frees);
            return false;
        }
    } while (!p->ref_count.compare_exchange_weak(rc, rc - 1, std::memory_order_acq_rel));
    // A head sent to two units starts at 2: the first release takes it to 1 and stops here, the
    // second takes it to 0 and goes on to give the buffer back.
    if (rc - 1 > 0) {
        if (npkt_trace) printk(KERN_INFO "ref_count != 0\n");
        return false;
    }
    // A particle without ops owns no buffer. That is the case for the fresh ones nif_init
    // releases, and for those whose buffer nif_tarnbus_rx has just handed over.
    if (p->ops && p->ops->freebuf) {
        // lp_buf must lie within the PARTICLE_SIZE bytes that start at handle. Otherwise the
        // particle is parked on dead_q with its fields intact, and false keeps the caller from
        // also putting it on free_q.
        if (p->lp_buf < p->handle || p->lp_buf >= p->handle + nif::PARTICLE_SIZE) {
            printk(KERN_ALERT "Buffer data pointer is out of bounds !!\n");
            printk(KERN_ALERT "p->handle = %p, p->lp_buf = %p\n", static_cast<void*>(p->handle),
                   static_cast<void*>(p->lp_buf));
            SpinLockIrqSave hold(nif_free_q_spinlock);
            p->next = dead_q;
            dead_q = p;
            return false;
        }
        // The instance is worked out from q_id, so this call has to come before clear_particle
        // sets q_id to 0.
        p->ops->freebuf(p->handle, nif_qid_instance(p->q_id));
    }
    clear_particle(p);
    return true;
}

// Puts a list of released particles (linked through next) on free_q.
void push_free(nif_particle* first, nif_particle* last, u32 n) {
    // first is null when no particle of the chain was released, for example when its only one went
    // to dead_q.
    if (!first) return;
    {
        SpinLockIrqSave hold(nif_free_q_spinlock);
        // The list is already linked from first to last, so joining it to free_q takes two stores
        // however long it is.
        last->next = free_q;
        free_q = first;
    }
    nif_stats.particle_frees.fetch_add(n, std::memory_order_relaxed);
}
}  // namespace

// Releases this one particle and overwrites its next. Anything still linked behind it would be
// lost, so callers save and cut the link first.
void nif_freebuf(nif_particle* p) {
    if (!p) {
        if (npkt_trace_err) printk(KERN_ERR "p null in nif_freebuf\n");
        return;
    }
    if (release_one(p)) push_free(p, p, 1);
}

// The extra reference for a second unit is kept on the chain's head alone, so the head's count
// decides for the whole chain. With a count of 2, the first call lowers it to 1 and leaves the
// chain intact, and the second call releases every particle.
void nif_npkt_freebuf(nif_particle* chain) {
    if (!chain) return;
    // A chain still held by a second switch unit: only drop that reference.
    int rc = chain->ref_count.load(std::memory_order_acquire);
    while (rc > 1) {
        // If two callers race at 2, one wins and returns. The other's exchange fails and reloads
        // rc as 1, which ends the loop and makes it the one that frees the chain.
        if (chain->ref_count.compare_exchange_weak(rc, rc - 1, std::memory_order_acq_rel)) return;
    }
    // Released particles gather on a local list and join free_q at once.
    nif_particle *first = nullptr, *last = nullptr;
    u32 n = 0;
    nif_particle* p = chain;
    while (p) {
        // The walk stops here because the next of a released particle may already link into
        // free_q, and following it would release particles that are not part of this chain. Those
        // released before this point still go back below.
        if (p->ref_count.load(std::memory_order_acquire) == 0) {
            printk(KERN_ALERT "count is zero - double free ?\n");
            nif_count(nif_stats.double_frees);
            break;
        }
        // next is read before the release, since afterwards the link is reused for dead_q or the
        // local list.
        nif_particle* next = p->next;
        p->next = nullptr;
        if (release_one(p)) {
            // Each particle goes in front, so the first one released ends up last: the chain A, B,
            // C becomes C, B, A with last at A.
            p->next = first;
            first = p;
            if (!last) last = p;
            n++;
        }
        p = next;
    }
    push_free(first, last, n);
}

// q_id serves only the messages, and a bad one does not stop the release. Each buffer goes back by
// the q_id and ops stored in its own particle.
void nif_free_rx_buf(nif_particle* chain, int q_id) {
    if (npkt_trace) printk(KERN_INFO "nif: nif_free_rx_buf called with %p\n", static_cast<void*>(chain));
    if (!chain) {
        if (npkt_trace_err) printk(KERN_ERR "nif: nif_free_rx_buf called with NULL pointer !!\n");
        return;
    }
    if (q_id > 2 && npkt_trace_err) printk(KERN_ERR "nif: nif_free_rx_buf called bad q_id !!\n");
    nif_npkt_freebuf(chain);
}

void nif_free_tx_buf(nif_particle* chain) {
    if (npkt_trace) printk(KERN_INFO "nif: nif_free_tx_buf called with %p\n", static_cast<void*>(chain));
    if (!chain) {
        if (npkt_trace_err) printk(KERN_ERR "nif: nif_free_tx_buf called with NULL pointer !!\n");
        return;
    }
    nif_npkt_freebuf(chain);
}

u32 nif_chain_length(const nif_particle* chain) {
    u32 n = 0;
    for (; chain; chain = chain->next) n += chain->length;
    return n;
}
int nif_chain_count(const nif_particle* chain) {
    int n = 0;
    for (; chain; chain = chain->next) n++;
    return n;
}

// ---- Rings -------------------------------------------------------------------------------------------
int nif_ring_put(nif_particle* chain, nif_callback_t* cb, int msgsrc, int kind, nif_ring* ring) {
    // A return of 0 means the chain was not taken and still belongs to the caller, who has to free
    // it. After 1 it belongs to the ring.
    if (!chain || !ring) return 0;
    SpinLockIrqSave hold(ring->lock);
    int head = ring->head.load(std::memory_order_relaxed);
    // One slot stays empty so that a full ring can be told from an empty one. A ring of 512 holds
    // 511 entries: with tail at 0 and head at 511, next wraps to 0 and the put is refused.
    int next = (head + 1) & (ring->size - 1);
    if (next == ring->tail.load(std::memory_order_relaxed)) return 0;
    ring->entries[head] = {chain, cb, msgsrc, kind};
    // The entry is written before head moves. The release store pairs with the acquire loads of
    // nif_ring_full and nif_ring_empty, which take no lock.
    ring->head.store(next, std::memory_order_release);
    ring->put_count++;
    return 1;
}

// Returns 0 for a null or empty ring and leaves *out untouched. On 1 the chain in *out belongs to
// the caller.
int nif_ring_get(nif_ring_entry* out, nif_ring* ring) {
    if (!ring) return 0;
    SpinLockIrqSave hold(ring->lock);
    int tail = ring->tail.load(std::memory_order_relaxed);
    if (ring->head.load(std::memory_order_relaxed) == tail) return 0;
    *out = ring->entries[tail];
    ring->entries[tail] = {nullptr, nullptr, NIF_MSGSRC_EMPTY, 0};
    ring->tail.store((tail + 1) & (ring->size - 1), std::memory_order_release);
    ring->get_count++;
    return 1;
}

// The size is set under the lock while the load sets the rings up, and
// /dev/nif and /dev/nif_tx may already be polled by then.
bool nif_ring_full(nif_ring* ring) {
    SpinLockIrqSave hold(ring->lock);
    return ((ring->head.load(std::memory_order_relaxed) + 1) & (ring->size - 1)) ==
           ring->tail.load(std::memory_order_relaxed);
}
bool nif_ring_empty(nif_ring* ring) {
    return ring->head.load(std::memory_order_acquire) == ring->tail.load(std::memory_order_acquire);
}

// Chains are freed without running their entry's callback, so nothing is delivered.
void nif_ring_purge(nif_ring* ring) {
    nif_ring_entry e;
    while (nif_ring_get(&e, ring)) {
        if (e.chain) nif_npkt_freebuf(e.chain);
    }
}

// ---- tarnbus's calls ------------------------------------------------------------------------------------
namespace {

// Hands out one particle's buffer per call and returns its length, or 0 when the queue is empty or
// the instance has none. A packet of two particles with 100 and 40 bytes takes two calls,
// returning 100 and then 40, and the next call returns 0 if nothing else is queued.
int nif_tarnbus_rx(void** buffer, int* length, int* flags, int* q_id, int instance) {
    if (npkt_trace) printk(KERN_INFO "niftarnbus rx invoked for INST %d\n", instance);
    particle_queue* q = queue_of_instance(instance);
    if (!q) return 0;
    for (;;) {
        nif_particle* p;
        int len = 0;
        // A particle queued before the indication that started this pull
        // is seen here (queued is set under the lock before the indication).
        if (!q->queued.load(std::memory_order_acquire)) return 0;
        {
            SpinLockIrqSave hold(nif_free_q_spinlock);
            p = q->head;
            // queued was read without the lock, so another pull may have emptied the queue since
            // then.
            if (!p) return 0;
            q->head = p->next;
            if (!q->head) {
                // tail has to be cleared together with head, or the next queue_append would link
                // its chain behind a particle that has already left the queue.
                q->tail = nullptr;
                q->queued.store(false, std::memory_order_relaxed);
            }
            // An empty particle (a punt header that filled its fragment, a head
            // cut to nothing) is not handed out: 0 would end tarnbus's pull and
            // lose its buffer.  Its first flag passes to the next of its packet.
            if (p->length == 0 && (p->flags & nif::PF_FIRST) && !(p->flags & nif::PF_LAST) && q->head)
                q->head->flags |= nif::PF_FIRST;
            if (p->length && p->ref_count.load(std::memory_order_relaxed) == 1) {
                // The common case: hand the buffer over and put the particle
                // back on free_q in the same hold of the lock.
                *buffer = p->lp_buf;
                *length = len = int(p->length);
                *flags = int(p->flags & (nif::PF_FIRST | nif::PF_LAST));
                *q_id = 1;
                // A plain store is enough: the count was 1 and the particle is off its queue, so
                // nobody else holds it. clear_particle then drops ops without calling freebuf,
                // which leaves the buffer with tarnbus.
                p->ref_count.store(0, std::memory_order_relaxed);
                clear_particle(p);
                p->next = free_q;
                free_q = p;
            }
        }
        // A nonzero len means the particle is already back on free_q and may be in use again, so p
        // must not be touched from here on.
        if (len) {
            nif_count(nif_stats.particle_frees);
            if (npkt_trace) printk(KERN_INFO "niftarnbus rx len %d flags 0x%x qid %d\n", *length, *flags, *q_id);
            return len;
        }
        p->next = nullptr;
        // The freed particle returns its buffer through its ops, and the loop goes on to the next
        // one, so that a 0 is returned only when the queue has run out.
        if (p->length == 0) {
            nif_freebuf(p);
            continue;
        }
        *buffer = p->lp_buf;
        *length = len = int(p->length);
        *flags = int(p->flags & (nif::PF_FIRST | nif::PF_LAST));
        *q_id = 1;
        if (npkt_trace) printk(KERN_INFO "niftarnbus rx len %d flags 0x%x qid %d\n", *length, *flags, *q_id);
        p->ops = nullptr;   // the buffer now belongs to tarnbus
        nif_freebuf(p);
        return len;
    }
}

void nif_tarnbus_fb(int instance) { brcm_drv_fill_rx_ring(instance); }

// A negative return leaves the pak and its buffers untouched and with tarnbus. A return of 1 means
// the nif has taken the buffers over, even if the packet was then dropped.
int nif_tarnbus_tx_pak(tarnbus_pak* pak, int q_id, int instance) {
    NPKT_TRACE_ENTRY();
    if (!pak) return -EINVAL;
    // The pak starts with a big-endian fragment count, and each fragment record starts with a
    // kernel address followed by a length.
    u32 nfrags = be32_load(pak->bytes);
    auto malformed = [&] {
        if (npkt_trace_err) printk(KERN_ERR "nif_tarnbus_tx_pak() - malformed pak !\n");
        nif_count(nif_stats.tx_drops);
        return -EINVAL;
    };
    // The count is bounded before the loop uses it to index fragment records in the pak.
    if (nfrags > TARNBUS_PAK_MAX_FRAGS) return malformed();
    // The fragments come from the host side: each must be a buffer of card
    // memory that holds its length, or the pak is refused and stays tarnbus's.
    for (u32 i = 0; i < nfrags; i++) {
        const u8* f = tarnbus_pak_frag(pak, i);
        u32 kaddr = be32_load(f), len = be32_load(f + 4);
        void* buf = tarnbus_kaddr_buf(kaddr);
        // Subtracting PAGE_OFFSET turns a linear-map address into a physical one. The RAM test
        // covers a full PARTICLE_SIZE, however short the fragment's data is.
        if (!buf || len > u32(nif::PARTICLE_SIZE) || !phys_is_ram(kaddr - PAGE_OFFSET, nif::PARTICLE_SIZE))
            return malformed();
    }
    int src = tx_source_of_instance(instance);
    if (src < 0) {
        nif_count(nif_stats.tx_drops);
        if (npkt_trace_err) printk(KERN_ERR "nif_tarnbus_tx_pak() - Unknown TARNBUS Instance !\n");
        return -EINVAL;
    }
    // Counted before the packet is queued, so packets dropped further down are included.
    nif_count(nif_stats.pkts_from[peer_of_msgsrc(src)]);

    // Null ops select the path that takes all particles in one hold of the lock and fetches no
    // buffers. The pak's own buffers are attached in the loop below.
    nif_particle* chain = nif_npkt_getbuf(int(nfrags), u32(q_id) & nif_word1::qid_mask, 0, nullptr);
    nif_particle* p = chain;
    for (u32 i = 0; i < nfrags; i++) {
        u8* f = tarnbus_pak_frag(pak, i);
        u8* buf = static_cast<u8*>(tarnbus_kaddr_buf(be32_load(f)));
        u32 len = be32_load(f + 4);
        if (p) {
            p->ops = &tarnbus_tx_buffer_ft;
            p->lp_buf = p->handle = buf;
            p->length = len;
            p->q_id = u32(q_id) & nif_word1::qid_mask;
            // Three fragments get PF_FIRST, no flag and PF_LAST, while a single fragment gets both
            // flags.
            p->flags = (i == 0 ? nif::PF_FIRST : 0) | (i + 1 == nfrags ? nif::PF_LAST : 0);
            p = p->next;
        } else {
            // No particles: every buffer goes straight back.
            nif_count(nif_stats.tx_drops);
            tarnbus_tx_freebuf(buf, instance);
        }
        // The address and length have been read by now. Clearing the record keeps the pak from
        // naming a buffer that tarnbus no longer owns.
        std::memset(f, 0, TARNBUS_PAK_FRAG);
    }
    std::memset(pak->bytes, 0, TARNBUS_PAK_HDR);
    if (!chain) return 1;

    // From here on a failure frees the chain, and tarnbus_tx_buffer_ft, set as ops above, sends
    // the buffers back to tarnbus.
    if (!npkt_dma_running() || nif_is_open(1) == 0) {
        nif_count(nif_stats.tx_drops);
        if (npkt_trace) printk(KERN_INFO "brcm driver ready(%d) open(%d)", npkt_dma_running() ? 1 : 0, nif_is_open(1));
        nif_npkt_freebuf(chain);
        return 1;
    }
    // post_fixup_callback travels with the entry as its callback. Once the put succeeds the chain
    // may be taken off the ring at any moment, so it is not touched again.
    if (!nif_ring_put(chain, post_fixup_callback, src, NIF_KIND_TX, &nif_tx_to_ravel_mgr)) {
        nif_count(nif_stats.tx_drops);
        if (npkt_trace_err) printk(KERN_ERR "nif_tarnbus_tx_pak() - nif_tx_to_ravel_mgr_ring is full !!");
        nif_npkt_freebuf(chain);
        return 1;
    }
    wake_up_ravel_mgr(nif_get_cdev(1));
    return 1;
}

int nif_tarnbus_stat(u32 out[2], int instance) {
    (void)out;
    (void)instance;
    return 0;   // no statistics source is ever installed
}

}  // namespace

// ---- Delivery after the verdict ---------------------------------------------------------------------------
void post_fixup_callback(nif_particle* chain, int dest) {
    NPKT_TRACE_ENTRY();
    // Takes over the chain on every path: it is queued for tarnbus, passed to the transmit hook or
    // freed. dest uses the same codes that name a packet's source.
    if (!chain) return;
    int inst = -1;
    switch (dest) {
    case NIF_MSGSRC_QUELLD: inst = 0; nif_count(nif_stats.pkts_to[NS_QUELLD]); break;
    case NIF_MSGSRC_PTP: inst = 2; nif_count(nif_stats.pkts_to[NS_PTP]); break;
    case NIF_MSGSRC_BRISD: inst = 4; nif_count(nif_stats.pkts_to[NS_BRISD]); break;
    case NIF_MSGSRC_TESSELMGR: inst = 3; nif_count(nif_stats.pkts_to[NS_TESSELMGR]); break;
    case NIF_MSGSRC_SWITCH:
        // A result of 0 or more means the hook has taken the chain. With no hook, or a negative
        // result, the chain is still ours to free.
        if (!nif_tx_handler.transmit ||
            nif_tx_handler.transmit(chain, int(chain->q_id), int(chain->unit_select)) < 0) {
            nif_count(nif_stats.tx_drops);
            nif_npkt_freebuf(chain);
        }
        return;
    case NIF_MSGSRC_LINUX:
        nif_count(nif_stats.pkts_to[NS_LINUX]);
        printk(KERN_ALERT "post_fixup_callback() - Linux msgsrc\n");
        nif_npkt_freebuf(chain);
        return;
    default:
        nif_count(nif_stats.rx_drops);
        printk(KERN_ALERT "post_fixup_callback() - Invalid msgsrc\n");
        nif_npkt_freebuf(chain);
        return;
    }
    queue_append(queue_of_instance(inst), chain);
    // The chain is queued before the indication, so a pull started by it finds the data. No lock
    // is held here, because nif_tarnbus_rx takes nif_free_q_spinlock itself.
    if (tb_rx.indication) tb_rx.indication(inst);
}

// ---- The nif-rx loop -------------------------------------------------------------------------------------------
void nif_npkt_rx_pkt_indication() { wakeup_nif_thread(0); }

void wake_up_congested_thread() {
    if (!nif_ring_full(&nif_rx_to_ravel_mgr)) {
        // Stored only when it changes: the store is a full barrier.
        if (!rx_congestion_wakeup_flag.load(std::memory_order_relaxed)) rx_congestion_wakeup_flag.store(true);
        // The flag is set before rx_congestion_waiting is read, while nif-rx sets waiting before
        // it tests the flag. Whichever runs first, either this side sees the sleeper or the
        // sleeper sees the flag, so no wake-up is lost.
        if (rx_congestion_waiting.load()) wake_up_interruptible(&rx_congestion_wait_q);
    }
}

void nif_do_rx_processing() {
    NPKT_TRACE_ENTRY();
    // The pointer is null until a driver fills it, and again after nif_exit has cleared the
    // record.
    if (!nif_rx_handler.packet_handler) return;
    for (;;) {
        // Cleared before the ring is tested, so a wake-up that comes after this point still ends
        // the wait below.
        if (rx_congestion_wakeup_flag.load(std::memory_order_relaxed)) rx_congestion_wakeup_flag.store(false);
        // Waiting before a packet is fetched leaves packets with the driver while the ring is
        // full. Leaving on the flag alone does not promise a free slot, so nif_ring_put below can
        // still refuse.
        while (nif_ring_full(&nif_rx_to_ravel_mgr) && !rx_congestion_wakeup_flag.load()) {
            rx_congestion_waiting.store(true);
            int r = wait_event_interruptible(rx_congestion_wait_q,
                                             rx_congestion_wakeup_flag.load() || kthread_should_stop() ||
                                                 !nif_ring_full(&nif_rx_to_ravel_mgr));
            rx_congestion_waiting.store(false);
            // A signal broke the sleep. The pass ends here with no chain in hand, so there is
            // nothing to free.
            if (r) {
                printk(KERN_ALERT "NIF RX Thread sysrestart\n");
                return;
            }
            if (kthread_should_stop()) return;
        }
        int status = 0;
        nif_particle* chain = nif_rx_handler.packet_handler(&status);
        if (!chain) {
            // Running low on buffers does not end the pass: the loop asks again. With any other
            // status, null means there is nothing more to fetch.
            if (status == nif::STATUS_LOW_BUFS) continue;
            return;
        }
        nif_count(nif_stats.pkts_from[NS_SWITCH]);
        // The open test comes first, so with unit 0 closed the ring is not touched and the chain
        // takes the drop path.
        if (nif_is_open(0) && nif_ring_put(chain, post_fixup_callback, NIF_MSGSRC_SWITCH, NIF_KIND_RX,
                                           &nif_rx_to_ravel_mgr)) {
            wake_up_ravel_mgr(nif_get_cdev(0));
        } else {
            nif_count(nif_stats.rx_drops);
            // free_rx is the slot nif_init fills with nif_free_rx_buf, so both branches end in
            // nif_npkt_freebuf while that slot is in place.
            if (nif_rx_handler.free_rx) nif_rx_handler.free_rx(chain, int(chain->q_id));
            else nif_npkt_freebuf(chain);
        }
    }
}

// ---- Statistics ----------------------------------------------------------------------------------------------
void nif_zero_stats() {
    // Counters are cleared one after another, so a packet passing meanwhile may remain in some and
    // not in others. The put and get counts of the rings are not reset here.
    auto z = [](std::atomic<u32>& c) { c.store(0, std::memory_order_relaxed); };
    z(nif_stats.double_frees);
    z(nif_stats.particle_frees);
    z(nif_stats.particle_gets);
    for (auto& c : nif_stats.pkts_to) z(c);
    z(nif_stats.rx_drops);
    for (auto& c : nif_stats.pkts_from) z(c);
    z(nif_stats.npd_errors);
    z(nif_stats.tx_drops);
    z(nif_stats.to_nm_drops);
    z(nif_stats.nm_drops);
}

namespace {
struct pool_counts { int free, dead, quelld, ptp, brisd; };
// All lists are counted in one hold of the lock, so a particle moving between them is neither
// missed nor counted twice. Particles on a ring or held by the driver appear in none of these
// counts.
pool_counts count_pool() {
    SpinLockIrqSave hold(nif_free_q_spinlock);
    return {list_length_locked(free_q), list_length_locked(dead_q), queue_length_locked(&nif_tarnbus_quelld_q),
            queue_length_locked(&nif_tarnbus_ptp_q), queue_length_locked(&nif_tarnbus_brisd_q)};
}
u32 ld(const std::atomic<u32>& c) { return c.load(std::memory_order_relaxed); }
}  // namespace

// Writes a fixed layout of big-endian words. Clearing it first makes the words that are not stored
// below, such as the one at offset 40, read as 0.
void nif_update_stats(u8 out[nif::STATS_BYTES]) {
    std::memset(out, 0, nif::STATS_BYTES);
    pool_counts pc = count_pool();
    be32_store(out + 0, nif::PARTICLE_SIZE);
    be32_store(out + 4, nif::NUM_PARTICLES);
    be32_store(out + 8, u32(pc.free));
    be32_store(out + 12, u32(pc.dead));
    be32_store(out + 16, ld(nif_stats.double_frees));
    be32_store(out + 20, ld(nif_stats.particle_frees));
    be32_store(out + 24, ld(nif_stats.particle_gets));
    be32_store(out + 28, u32(pc.quelld));
    be32_store(out + 32, u32(pc.ptp));
    be32_store(out + 36, u32(pc.brisd));
    // Each ring takes 20 bytes, so the three blocks at 44, 64 and 84 end exactly where the
    // per-peer counts begin at 104.
    ring_fields(&nif_rx_to_ravel_mgr, out + 44);
    ring_fields(&nif_tx_to_ravel_mgr, out + 64);
    ring_fields(&nif_rx_from_ravel_mgr, out + 84);
    // The layout has room for six peers: 104 + 4 * 6 is 128, where rx_drops is stored. A larger
    // NS_PEERS would run into that word, and the second table would likewise reach 156.
    for (int i = 0; i < NS_PEERS; i++) be32_store(out + 104 + 4 * i, ld(nif_stats.pkts_to[i]));
    be32_store(out + 128, ld(nif_stats.rx_drops));
    for (int i = 0; i < NS_PEERS; i++) be32_store(out + 132 + 4 * i, ld(nif_stats.pkts_from[i]));
    be32_store(out + 156, ld(nif_stats.npd_errors));
    be32_store(out + 160, ld(nif_stats.tx_drops));
    be32_store(out + 164, ld(nif_stats.to_nm_drops));
    be32_store(out + 168, ld(nif_stats.nm_drops));
    be32_store(out + 172, u32(nif_is_open(2)));
}

namespace {
// Appends formatted text cut to the room left; returns the new length.
int append(char* buf, int size, int len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int append(char* buf, int size, int len, const char* fmt, ...) {
    // With only the terminator's byte left nothing more fits, and len is returned unchanged.
    if (len >= size - 1) return len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, size_t(size - len), fmt, ap);
    va_end(ap);
    if (n < 0) return len;
    // vsnprintf returns the length the text would have had. With size 100, len 90 and n 25, only 9
    // characters fit, so the result is 99, the index of the terminator.
    return len + (n < size - len ? n : size - len - 1);
}
}  // namespace

// Returns the length of the text, which is always terminated and is cut off at size - 1
// characters. A null buffer or a size of 0 or less gives 0.
int nif_print(char* buf, int size) {
    if (!buf || size <= 0) return 0;
    buf[0] = 0;
    pool_counts pc = count_pool();
    int len = 0;
    len = append(buf, size, len,
                 "NIF Particle Pool stats:\n\tNIF Particle size             = %d\n\tTotal number of NIF particles = %d\n"
                 "\tNumber of NIF particle gets   = %d\n\tNumber of NIF particle frees  = %d\n"
                 "\tNumber of free NIF particles  = %d\n\tNumber of dead NIF particles  = %d\n\nNIF TARNBUS Queue:\n"
                 "\ttarnbus QUELLD queue - size       = %d\n\ttarnbus PTP  queue - size       = %d\n\n",
                 nif::PARTICLE_SIZE, nif::NUM_PARTICLES, int(ld(nif_stats.particle_gets)),
                 int(ld(nif_stats.particle_frees)), pc.free, pc.dead, pc.quelld, pc.ptp);
    nif_ring* rings[] = {&nif_rx_to_ravel_mgr, &nif_tx_to_ravel_mgr, &nif_rx_from_ravel_mgr, &nif_tx_from_ravel_mgr};
    for (nif_ring* r : rings) {
        int head, tail, rsize;
        u32 put, get;
        {
            // The fields are copied under the ring's lock and formatted after it is released, so
            // interrupts are not held off during the printing.
            SpinLockIrqSave hold(r->lock);
            head = r->head.load(), tail = r->tail.load(), rsize = r->size, put = r->put_count, get = r->get_count;
        }
        len = append(buf, size, len, "NIF Ring: %s\n\thead = %d\n\ttail = %d\n\tsize = %d\n\tput_count = %d\n\tget_count = %d\n\n",
                     r->name ? r->name : "", head, tail, rsize, int(put), int(get));
    }
    len = append(buf, size, len,
                 "NIF TX Stats:\n\tnif packets from QUELLD    = %d\n\tnif packets from PTP     = %d\n"
                 "\tnif packets from Linux   = %d\n\tnif packets to Ravel      = %d\n\tnif packets drop NPD Err = %d\n"
                 "\tnif packets TX drops     = %d\n\nNIF RX Stats:\n\tnif packets from Ravel    = %d\n"
                 "\tnif packets to QUELLD      = %d\n\tnif packets to PTP       = %d\n\tnif packets to Linux     = %d\n"
                 "\tnif packets RX drops     = %d\n\nNIF Misc Stats:\n\tnif_packets_to_nm_drops  = %d\n"
                 "\tRavel Mgr requested drops = %d\n\tRavel Mgr connected       = %d\n\n",
                 int(ld(nif_stats.pkts_from[NS_QUELLD])), int(ld(nif_stats.pkts_from[NS_PTP])),
                 int(ld(nif_stats.pkts_from[NS_LINUX])), int(ld(nif_stats.pkts_to[NS_SWITCH])),
                 int(ld(nif_stats.npd_errors)), int(ld(nif_stats.tx_drops)), int(ld(nif_stats.pkts_from[NS_SWITCH])),
                 int(ld(nif_stats.pkts_to[NS_QUELLD])), int(ld(nif_stats.pkts_to[NS_PTP])),
                 int(ld(nif_stats.pkts_to[NS_LINUX])), int(ld(nif_stats.rx_drops)), int(ld(nif_stats.to_nm_drops)),
                 int(ld(nif_stats.nm_drops)), nif_is_open(2));
    return len;
}

// ---- Start-up and shut-down -------------------------------------------------------------------------------------
namespace {

void release_queue(particle_queue* q) {
    nif_particle* chain;
    {
        // The whole list is detached in one hold of the lock and released outside it, because
        // nif_freebuf takes the same lock.
        SpinLockIrqSave hold(nif_free_q_spinlock);
        chain = q->head;
        q->head = q->tail = nullptr;
        q->queued.store(false, std::memory_order_relaxed);
    }
    // Particles of several packets lie on one list: release one by one.
    while (chain) {
        nif_particle* next = chain->next;
        chain->next = nullptr;
        nif_freebuf(chain);
        chain = next;
    }
}

}  // namespace

int nif_init() {
    nif_zero_stats();
    rx_congestion_wakeup_flag.store(false);
    init_waitqueue_head(&rx_congestion_wait_q);

    // The pool comes first: nothing below may hand out a particle before it exists.
    nif_particle_array = static_cast<nif_particle*>(kzalloc(sizeof(nif_particle) * nif::NUM_PARTICLES, GFP_KERNEL));
    if (!nif_particle_array) return -ENOMEM;

    nif_nm_init(&nif_rx_to_ravel_mgr, &nif_rx_from_ravel_mgr, &nif_tx_to_ravel_mgr, &nif_tx_from_ravel_mgr);

    // pktporter's slots; tarnbus fills its own while it registers them.
    tb_rx = {.rx = nif_tarnbus_rx, .fb = nif_tarnbus_fb};
    tb_tx = {.tx_pak = nif_tarnbus_tx_pak, .stat = nif_tarnbus_stat};
    // Registration is where tarnbus fills its slots, so the tests for missing ones come after both
    // calls. A missing slot is only reported, and start-up goes on.
    tarnbus_register_ht_rx_pkt_handler(&tb_rx);
    tarnbus_register_ht_tx_pkt_handler(&tb_tx);
    tarnbus_rx_buffer_ft = {.getbuf = tarnbus_rx_getbuf, .freebuf = tarnbus_rx_freebuf};
    tarnbus_tx_buffer_ft = {.getbuf = nullptr, .freebuf = tarnbus_tx_freebuf};
    if (!tb_rx.indication) printk(KERN_ALERT "nif: ERROR: tarnbus rx -NO indication\n");
    if (!tb_rx.freebuf) printk(KERN_ALERT "nif: ERROR: tarnbus rx -NO freebuf()\n");
    if (!tb_rx.getbuf) printk(KERN_ALERT "nif: ERROR: tarnbus rx -NO getbuf()\n");
    if (!tb_rx.get_num_rx_freebufs) printk(KERN_ALERT "nif: ERROR: tarnbus rx -NO get_num_rx_freebufs()\n");
    if (!tb_tx.freebuf) printk(KERN_ALERT "nif: ERROR: tarnbus tx -NO freebuf()\n");

    ring_setup(&nif_rx_to_ravel_mgr, "nif_rx_to_ravel_mgr", 512);
    ring_setup(&nif_tx_to_ravel_mgr, "nif_tx_to_ravel_mgr", 2048);
    ring_setup(&nif_rx_from_ravel_mgr, "nif_rx_from_ravel_mgr", 512);
    ring_setup(&nif_tx_from_ravel_mgr, "nif_tx_from_ravel_mgr", 2048);

    {
        SpinLockIrqSave hold(nif_free_q_spinlock);
        // The lists are emptied before the pool is filled. Pointers left from an earlier run would
        // lead into a block that nif_exit has freed.
        free_q = dead_q = nullptr;
        for (particle_queue* q : {&nif_tarnbus_quelld_q, &nif_tarnbus_ptp_q, &nif_tarnbus_tesselmgr_q, &nif_tarnbus_brisd_q}) {
            q->head = q->tail = nullptr;
            q->queued.store(false, std::memory_order_relaxed);
        }
    }
    nif_stats.double_frees.store(0);
    // Each particle starts with one reference and enters free_q through the normal release, which
    // frees no buffer because ops is null. particle_frees therefore starts at NUM_PARTICLES while
    // particle_gets is 0.
    for (int i = 0; i < nif::NUM_PARTICLES; i++) {
        nif_particle* p = new (&nif_particle_array[i]) nif_particle{};
        p->ref_count.store(1);
        nif_freebuf(p);
    }

    // The handlers are handed out only now that the pool and rings are ready, since get_rx draws
    // from free_q.
    nif_rx_handler = {.indication = nif_npkt_rx_pkt_indication, .free_rx = nif_free_rx_buf, .get_rx = nif_get_rx_buf};
    nif_npkt_rxfn_init(&nif_rx_handler);
    nif_tx_handler = {.free_tx = nif_free_tx_buf};
    nif_npkt_txfn_init(&nif_tx_handler);
    nif_sysfs_init();
    // Started last, since the receive loop uses the handlers, the rings and the pool set up above.
    nif_start_threads();
    return 0;
}

void nif_exit() {
    // The threads stop first, so that none of them is using a ring or handler while these are
    // taken down.
    nif_stop_threads();
    nif_sysfs_delete();
    // Passing on an emptied record withdraws the hooks before the rings and queues are drained.
    nif_rx_handler = {};
    nif_npkt_rxfn_init(&nif_rx_handler);
    nif_tx_handler = {};
    nif_npkt_txfn_init(&nif_tx_handler);
    // Chains still waiting anywhere give their buffers back while tarnbus's
    // slots are still in place.
    nif_ring* rings[] = {&nif_rx_to_ravel_mgr, &nif_rx_from_ravel_mgr, &nif_tx_to_ravel_mgr, &nif_tx_from_ravel_mgr};
    for (nif_ring* r : rings) nif_ring_purge(r);
    release_queue(&nif_tarnbus_quelld_q);
    release_queue(&nif_tarnbus_ptp_q);
    release_queue(&nif_tarnbus_tesselmgr_q);
    release_queue(&nif_tarnbus_brisd_q);

    // Only the nif's own slots are nulled. This waits until the queues are drained, because
    // releasing those chains calls tarnbus's freebuf through the same records.
    tb_rx.rx = nullptr;
    tb_rx.fb = nullptr;
    tb_tx.tx_pak = nullptr;
    tb_tx.stat = nullptr;
    tarnbus_register_ht_rx_pkt_handler(&tb_rx);
    tarnbus_register_ht_tx_pkt_handler(&tb_tx);
    // Particles point at these tables through ops, so they are cleared only after the waiting
    // chains have been released.
    tarnbus_rx_buffer_ft = {};
    tarnbus_tx_buffer_ft = {};
    nif_nm_release();
    kfree(nif_particle_array);
    nif_particle_array = nullptr;
    free_q = dead_q = nullptr;
}
