// The interrupt event queue and the chassis throttle.  Lock order: the
// handlers come here holding cpld_pyxl_global_irq_lock (and cpld_lock for
// the duplexa line); cpld_interrupt_status_lock is always the innermost.
#include <atomic>
#include "board/pyxl3.h"
#include "cpld_core.h"
#include "cpld_core_intr.h"
#include "kern/errno.h"
#include "kern/memory.h"

namespace {

// The kernel's list poison: a removed event's links point nowhere valid.
cpld_interrupt_event* const list_poison1 = reinterpret_cast<cpld_interrupt_event*>(0x00100100);
cpld_interrupt_event* const list_poison2 = reinterpret_cast<cpld_interrupt_event*>(0x00200200);

// FIFO with a sentinel: the head is the oldest event.
cpld_interrupt_event cpld_interrupt_queue{&cpld_interrupt_queue, &cpld_interrupt_queue, 0, 0, 0, 0};
// Guards the queue's links and the fields of queued events. Holders disable interrupts because the
// handlers enqueue under the same lock: one arriving on the holder's CPU would spin forever.
DEFINE_SPINLOCK(cpld_interrupt_status_lock);
// The pool draws its elements from this cache, so the cache is created before the pool and
// destroyed after it.
kmem_cache* cpld_interrupt_cache = nullptr;
mempool_t* cpld_interrupt_pool = nullptr;

// Changed without the status lock, hence atomic. It is kept apart from the queue: neither enqueue
// nor removal touches it, so callers must pair the increments and decrements themselves.
std::atomic<unsigned> pending_chasint_count{0};
// Set by cpld_core_rp_throttle_chasint and cleared once the pending count is zero. It records the
// throttle only; the hardware mask is changed separately.
std::atomic<int> chasint_disabled{0};

int& core_level() { return cpld_core::zenq_drv_log_level; }

// Status lock held.
cpld_interrupt_event* head_locked() {
    // An empty queue is the sentinel linked to itself. The sentinel is never returned as an event.
    return cpld_interrupt_queue.next == &cpld_interrupt_queue ? nullptr : cpld_interrupt_queue.next;
}

// Status lock held.
void unlink_free_locked(cpld_interrupt_event* e) {
    // Traced first, while the event's memory still belongs to the queue.
    CPLD_TRACE(core_level(), "cpld d: %p %d %08X\n", static_cast<void*>(e), int(e->type), e->status);
    // The sentinel stands in for a missing neighbour, so neither end needs a null check; removing
    // the only event leaves the sentinel pointing at itself.
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = list_poison1;
    e->prev = list_poison2;
    mempool_free(e, cpld_interrupt_pool);
}

}  // namespace

// `reserve` is the number of elements the pool keeps preallocated for when the allocator fails.
// Call this before the handlers can run: without a pool every enqueue returns -ENOMEM.
int cpld_core_interrupt_init(int reserve) {
    cpld_interrupt_cache = kmem_cache_create("cpld", sizeof(cpld_interrupt_event), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!cpld_interrupt_cache) return -ENOMEM;
    cpld_interrupt_pool = mempool_create_slab_pool(reserve, cpld_interrupt_cache);
    if (!cpld_interrupt_pool) {
        // Undone so that a failed init leaves both pointers null, and cpld_core_interrupt_exit
        // then returns at once.
        kmem_cache_destroy(cpld_interrupt_cache);
        cpld_interrupt_cache = nullptr;
        return -ENOMEM;
    }
    SpinLockIrqSave hold(cpld_interrupt_status_lock);
    cpld_interrupt_queue.next = cpld_interrupt_queue.prev = &cpld_interrupt_queue;
    pending_chasint_count = 0;
    chasint_disabled = 0;
    return 0;
}

void cpld_core_interrupt_exit(void) {
    if (!cpld_interrupt_pool) return;
    {
        // Every event goes back to the pool before the pool is destroyed. The inner scope drops
        // the lock ahead of the destroy calls.
        SpinLockIrqSave hold(cpld_interrupt_status_lock);
        while (cpld_interrupt_event* e = head_locked()) unlink_free_locked(e);
    }
    mempool_destroy(cpld_interrupt_pool);
    cpld_interrupt_pool = nullptr;
    kmem_cache_destroy(cpld_interrupt_cache);
    cpld_interrupt_cache = nullptr;
    pending_chasint_count = 0;
    chasint_disabled = 0;
}

int cpld_core_interrupt_enqueue(u32 type, u32 status, u32 status2) {
    SpinLockIrqSave hold(cpld_interrupt_status_lock);
    // Interrupt context: never sleep; the pool's reserve backs the allocator.
    auto* e = cpld_interrupt_pool
                  ? static_cast<cpld_interrupt_event*>(mempool_alloc(cpld_interrupt_pool, GFP_ATOMIC))
                  : nullptr;
    // Covers both a missing pool and a failed allocation.
    if (!e) return -ENOMEM;
    e->type = type;
    e->status = status;
    e->status2 = status2;
    // Elements are recycled, so a stale mark must be cleared, or the event could be removed before
    // any type query had reported it.
    e->seen = 0;
    // Appends just before the sentinel. In an empty queue the sentinel's prev is the sentinel
    // itself, so the same four stores also set the head.
    e->next = &cpld_interrupt_queue;
    e->prev = cpld_interrupt_queue.prev;
    cpld_interrupt_queue.prev->next = e;
    cpld_interrupt_queue.prev = e;
    CPLD_TRACE(core_level(), "cpld e: %p %d %08X\n", static_cast<void*>(e), int(type), status);
    return 0;
}

// The lock is dropped on return, so the pointer is good only until some caller removes the event.
cpld_interrupt_event* cpld_core_interrupt_current(void) {
    SpinLockIrqSave hold(cpld_interrupt_status_lock);
    return head_locked();
}

// Only the head can go: an event that is no longer the head was removed by
// another caller already (and its memory may belong to a newer event).
void cpld_core_interrupt_dequeue(cpld_interrupt_event* event) {
    if (!event) return;
    SpinLockIrqSave hold(cpld_interrupt_status_lock);
    if (head_locked() == event) unlink_free_locked(event);
}

// Returning 0 for an empty queue is unambiguous because the types start at 1.
u32 cpld_core_interrupt_mark_head_seen(void) {
    SpinLockIrqSave hold(cpld_interrupt_status_lock);
    cpld_interrupt_event* e = head_locked();
    if (!e) return 0;
    e->seen = 1;
    CPLD_TRACE(core_level(), "cpld q: %p %d %08X\n", static_cast<void*>(e), int(e->type), e->status);
    return e->type;
}

// Copies the words out under the lock, so the caller never holds a pointer into the queue. On
// false the outputs are left untouched.
bool cpld_core_interrupt_seen_head(u32 type, u32* status, u32* status2) {
    SpinLockIrqSave hold(cpld_interrupt_status_lock);
    cpld_interrupt_event* e = head_locked();
    if (!e || !e->seen || e->type != type) return false;
    *status = e->status;
    *status2 = e->status2;
    return true;
}

// Only a head is ever marked, so the event that moves up is still unseen: two calls in a row
// without a type query between them remove at most one event.
bool cpld_core_interrupt_remove_seen(u32 type) {
    SpinLockIrqSave hold(cpld_interrupt_status_lock);
    cpld_interrupt_event* e = head_locked();
    if (!e || !e->seen || e->type != type) return false;
    unlink_free_locked(e);
    return true;
}

// ---- Chassis throttle ------------------------------------------------------------------
void cpld_core_rp_incr_pending_cnt(void) { pending_chasint_count.fetch_add(1); }

// Stops at zero instead of wrapping to 4294967295, which would keep the throttle on. A failed
// exchange reloads n, so the zero test is repeated on the fresh value.
void cpld_core_rp_decr_pending_cnt(void) {
    unsigned n = pending_chasint_count.load();
    while (n && !pending_chasint_count.compare_exchange_weak(n, n - 1)) {
    }
}

// Returns 1 once more than the threshold is pending: 300 still gives 0, 301 gives 1. It sets only
// the flag; masking the sources is left to cpld_core_rp_disable_chasint.
int cpld_core_rp_throttle_chasint(void) {
    unsigned n = pending_chasint_count.load();
    if (n <= cpld_chasint_threshold) return 0;
    CPLD_TRACE(core_level(), "No. of pending chasints passing threshold count: %d, threshold: %d\n", int(n),
               int(cpld_chasint_threshold));
    int was = 0;
    // Just one caller turns the flag from 0 to 1. Later ones find it set, trace that interrupts
    // still arrive, and return 1 as well.
    if (!chasint_disabled.compare_exchange_strong(was, 1))
        CPLD_TRACE(core_level(), "CPLD chassis interrupt disabled but still receiving\n");
    return 1;
}

// Returns 1 when the line may be unmasked. The throttle starts above 300 but ends only at zero, so
// with 150 events left this still returns 0 and the line does not flap around the threshold.
int cpld_core_rp_unthrottle_chasint_check(void) {
    if (!chasint_disabled.load()) return 1;
    if (pending_chasint_count.load()) return 0;
    chasint_disabled = 0;
    CPLD_TRACE(core_level(), "Chasint is enabled (pending %d)\n", 0);
    return 1;
}

// Only the low chassis sources take part in the throttle.
void cpld_core_rp_disable_chasint(u32 flags) {
    // Takes cpld_lock itself, so the caller must not hold it. The flags 0x3801B are cut to 0x1B
    // before they are added to the mask, which drops bits 15-17.
    CPLD_TRACE(core_level(), "Disabling RP chassis interrupt\n");
    SpinLockIrqSave hold(cpld_lock);
    cpld_write(cpld_reg::rp_chasint_mask,
               cpld_read(cpld_reg::rp_chasint_mask) | (flags & cpld_chasint_throttle_sources));
}

// A plain store with no read-back, so sources not named in `flags` are written as 0.
void cpld_core_rp_clear_chasint(u32 flags) {
    SpinLockIrqSave hold(cpld_lock);
    cpld_write(cpld_reg::rp_chasint_status, flags & cpld_chasint_throttle_sources);
}
