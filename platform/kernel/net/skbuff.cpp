// Packet buffers: allocation, sharing, the linear area, fragments and
// checksums.
#include <algorithm>
#include <new>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inet.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/skbuff.h"
#include "kern/time.h"

namespace {

// Counts headers, not data blocks: a clone adds one here although it shares its data. skb_allocs
// only grows, while this one falls again in free_skb_all.
std::atomic<long> skb_live{0};
std::atomic<long> skb_allocs{0};

// Rounds up to a multiple of 16, so 100 becomes 112 and 112 stays.
constexpr unsigned SKB_DATA_ALIGN(unsigned n) { return (n + 15u) & ~15u; }

// Makes a header in an allocation of its own, as a clone needs. It sets no hdr_home, and
// free_skb_all frees such a header with kfree.
sk_buff* new_header(gfp_t gfp) {
    void* mem = kmalloc(sizeof(sk_buff), gfp);
    if (!mem) return nullptr;
    sk_buff* skb = new (mem) sk_buff;
    atomic_set(&skb->users, 1);
    skb_live.fetch_add(1, std::memory_order_relaxed);
    skb_allocs.fetch_add(1, std::memory_order_relaxed);
    return skb;
}

constexpr unsigned SKB_HDR_SPACE = SKB_DATA_ALIGN(sizeof(sk_buff));

// The shared info of a data area of `size` bytes at data, in block.
skb_shared_info* init_shinfo(u8* data, unsigned size, void* block) {
    // The shared info starts right where the usable bytes end, so size must already be aligned.
    // block is the pointer kfree needs; it differs from data when a header sits in front.
    auto* sh = new (data + size) skb_shared_info;
    atomic_set(&sh->dataref, 1);
    sh->block = block;
    return sh;
}

// A data block of `size` usable bytes with its shared info behind it.
u8* new_data(unsigned size, gfp_t gfp, unsigned* end) {
    size = SKB_DATA_ALIGN(size);
    u8* data = static_cast<u8*>(kmalloc(size + sizeof(skb_shared_info), gfp));
    if (!data) return nullptr;
    init_shinfo(data, size, data);
    *end = size;
    return data;
}

// Drops a reference on a block; the last frees its fragments, its chain and
// the block (with the header that may live in it).
void shinfo_put(skb_shared_info* sh) {
    // Every skb using the data holds one reference, and so does a header that lives in the block
    // after its data has moved elsewhere.
    if (atomic_dec_return(&sh->dataref) != 0) return;
    for (int i = 0; i < sh->nr_frags; i++) {
        page* pg = sh->frags[i].pg;
        if (--pg->count == 0) __free_pages(pg, 0);
    }
    // The chain and the block address are read out before the shared info is destroyed, as both
    // are stored in it.
    sk_buff* list = sh->frag_list;
    void* block = sh->block;
    sh->~skb_shared_info();
    kfree(block);
    while (list) {
        // The link is saved first because kfree_skb may free the element that holds it.
        sk_buff* n = list->next;
        kfree_skb(list);
        list = n;
    }
}

void release_data(sk_buff* skb) { shinfo_put(skb_shinfo(skb)); }

// Gives back the header and its data.  A header living in its own data
// block goes with the block's last reference.
void free_skb_all(sk_buff* skb) {
    // Runs when the last user is gone. The route and the destructor come first, while the header
    // and its data are still intact.
    skb_dst_drop(skb);
    if (skb->destructor) skb->destructor(skb);
    skb_live.fetch_sub(1, std::memory_order_relaxed);
    skb_shared_info* home = skb->hdr_home;
    skb_shared_info* data = skb->head ? skb_shinfo(skb) : nullptr;
    // The usual case: header and data share a block and a single reference. If a clone still uses
    // the data, the count goes from 2 to 1 and the block, with this dead header in it, stays until
    // the clone is freed.
    if (home && home == data) {
        shinfo_put(home);
        return;
    }
    // Header and data are apart here: either the data was moved by pskb_expand_head and the header
    // still pins its old block, or this is a clone with a separately allocated header.
    if (data) shinfo_put(data);
    if (home) {
        shinfo_put(home);
    } else {
        skb->~sk_buff();
        kfree(skb);
    }
}

}  // namespace

// One block: the header, then the data, then the shared info.
sk_buff* alloc_skb(unsigned size, gfp_t gfp) {
    // Lets a fault test make the allocation fail, so callers have to handle nullptr here as for a
    // real shortage.
    if (fault_should_fail("alloc_skb")) return nullptr;
    size = SKB_DATA_ALIGN(size);
    u8* block = static_cast<u8*>(kmalloc(SKB_HDR_SPACE + size + sizeof(skb_shared_info), gfp));
    if (!block) return nullptr;
    sk_buff* skb = new (block) sk_buff;
    atomic_set(&skb->users, 1);
    skb_live.fetch_add(1, std::memory_order_relaxed);
    skb_allocs.fetch_add(1, std::memory_order_relaxed);
    u8* data = block + SKB_HDR_SPACE;
    // One reference covers both the data and the header. The block pointer handed over is the
    // start of the header, which is what kfree must get.
    skb->hdr_home = init_shinfo(data, size, block);
    skb->head = skb->data = data;
    // tail and end are offsets from head, whereas data is a pointer. A new buffer is empty, with
    // no headroom until skb_reserve makes some.
    skb->tail = 0;
    skb->end = size;
    skb->truesize = size + sizeof(sk_buff);
    return skb;
}

// The added NET_SKB_PAD bytes become headroom, so the caller still has length bytes behind it and
// headers can be pushed without a new allocation.
sk_buff* dev_alloc_skb(unsigned length) {
    sk_buff* skb = alloc_skb(length + NET_SKB_PAD, GFP_ATOMIC);
    if (skb) skb_reserve(skb, NET_SKB_PAD);
    return skb;
}

void kfree_skb(sk_buff* skb) {
    if (!skb) return;
    // With a count of 1 the caller is the only holder and nobody else can raise it, so the atomic
    // decrement is skipped.
    if (atomic_read(&skb->users) != 1 && atomic_dec_return(&skb->users) != 0) return;
    free_skb_all(skb);
}
void consume_skb(sk_buff* skb) { kfree_skb(skb); }
void dev_kfree_skb_any(sk_buff* skb) { kfree_skb(skb); }

sk_buff* skb_get(sk_buff* skb) {
    atomic_inc(&skb->users);
    return skb;
}

void __net_timestamp(sk_buff* skb) { skb->tstamp = vclock_ns(); }

// The header offsets are relative to head and are copied as they stand, so both buffers need the
// same headroom. Lengths, data pointers and the destructor are left to the caller.
void __copy_skb_header(sk_buff* to, const sk_buff* from) {
    to->dev = from->dev;
    to->tstamp = from->tstamp;
    std::memcpy(to->cb, from->cb, sizeof to->cb);
    to->protocol = from->protocol;
    to->pkt_type = from->pkt_type;
    to->ip_summed = from->ip_summed;
    to->local_df = from->local_df;
    to->iif = from->iif;
    to->priority = from->priority;
    to->mark = from->mark;
    to->queue_mapping = from->queue_mapping;
    to->vlan_tci = from->vlan_tci;
    to->vrfid = from->vrfid;
    to->ext_byte1 = from->ext_byte1;
    to->ext_byte2 = from->ext_byte2;
    to->transport_header = from->transport_header;
    to->network_header = from->network_header;
    to->mac_header = from->mac_header;
    to->mac_len = from->mac_len;
    // The copy takes its own route reference, and any route already in to is overwritten without a
    // release; to must be fresh.
    if (from->dst_) {
        atomic_inc(&from->dst_->refcnt);
        to->dst_ = from->dst_;
    }
}

sk_buff* skb_clone(sk_buff* skb, gfp_t gfp) {
    sk_buff* n = new_header(gfp);
    if (!n) return nullptr;
    __copy_skb_header(n, skb);
    n->len = skb->len;
    n->data_len = skb->data_len;
    n->head = skb->head;
    n->data = skb->data;
    n->tail = skb->tail;
    n->end = skb->end;
    n->truesize = skb->truesize;
    // Both sides are marked, since from now on neither may write the data or edit the fragments
    // without first getting a private block from pskb_expand_head.
    n->cloned = skb->cloned = 1;
    atomic_inc(&skb_shinfo(skb)->dataref);
    return n;
}

// Gives a linear copy with its own data: fragments and chain are gathered into the linear area.
// The same headroom is reserved so that the copied header offsets stay right.
sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp) {
    unsigned headroom = skb_headroom(skb);
    sk_buff* n = alloc_skb(headroom + skb->len, gfp);
    if (!n) return nullptr;
    skb_reserve(n, int(headroom));
    skb_put(n, skb->len);
    // The bytes before data are copied too, because headers already pulled lie there and
    // mac_header may point at them.
    std::memcpy(n->head, skb->head, headroom);
    if (skb_copy_bits(skb, 0, n->data, int(skb->len))) BUG();
    __copy_skb_header(n, skb);
    return n;
}

sk_buff* pskb_copy(sk_buff* skb, gfp_t gfp) {
    // No page fragments are shared here: a full copy is a faithful stand-in.
    return skb_copy(skb, gfp);
}

// Replaces the data block by a private one with nhead more bytes in front and at least ntail more
// behind. On failure the skb is unchanged. On success, pointers into the old data held by the
// caller are stale and must be taken again.
int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp) {
    // The header's pointers are rewritten below, which another holder of the same skb would not
    // expect; clones are fine, as they have their own headers.
    if (skb_shared(skb)) BUG();
    unsigned size = skb->end + unsigned(nhead) + unsigned(ntail);
    unsigned end;
    u8* data = new_data(size, gfp, &end);
    if (!data) return -ENOMEM;
    std::memcpy(data + nhead, skb->head, skb->tail);
    skb_shared_info* old = skb_shinfo(skb);
    skb_shared_info* sh = reinterpret_cast<skb_shared_info*>(data + end);
    sh->nr_frags = old->nr_frags;
    std::copy(old->frags, old->frags + old->nr_frags, sh->frags);
    sh->frag_list = old->frag_list;
    if (atomic_read(&old->dataref) > 1) {
        // Clones keep the old data: the fragments are shared.
        for (int i = 0; i < sh->nr_frags; i++) sh->frags[i].pg->count++;
        for (sk_buff* l = sh->frag_list; l; l = l->next) atomic_inc(&l->users);
    } else {
        // Nobody else reads the old block: its fragments move.
        old->nr_frags = 0;
        old->frag_list = nullptr;
    }
    long off = skb->data - skb->head;
    // The old block stays while this header lives in it (its reference
    // becomes the header's).
    if (skb->hdr_home != old) release_data(skb);
    // From here on skb_shinfo finds the new block, so the old one had to be released before this.
    skb->head = data;
    skb->data = data + off + nhead;
    skb->end = end;
    skb->tail += u32(nhead);
    skb->network_header += u32(nhead);
    skb->transport_header += u32(nhead);
    // The value ~0u is left as it is; adding to it would wrap, for example with nhead 16 to the
    // plausible offset 15.
    if (skb->mac_header != ~0u) skb->mac_header += u32(nhead);
    skb->cloned = 0;
    return 0;
}

long skb_live_count() { return skb_live.load(); }
long skb_alloc_count() { return skb_allocs.load(); }

// Meant for an empty buffer: it shifts data and tail together and leaves len alone, so bytes
// already stored would not move along.
void skb_reserve(sk_buff* skb, int len) {
    skb->data += len;
    skb->tail += u32(len);
}

// Returns the start of the added room, which the caller has to fill.
u8* skb_put(sk_buff* skb, unsigned len) {
    u8* tmp = skb_tail_pointer(skb);
    // In a nonlinear skb the byte after tail is followed by fragment data, so bytes appended here
    // would land in the middle of the packet.
    if (skb_is_nonlinear(skb) || skb->tail + len > skb->end) {
        printk(KERN_EMERG "skb_over_panic: len:%u put:%u\n", skb->len, len);
        BUG();
    }
    skb->tail += len;
    skb->len += len;
    return tmp;
}

// Returns the new start of the data, where the caller writes the header. The headroom must have
// been reserved beforehand.
u8* skb_push(sk_buff* skb, unsigned len) {
    if (unsigned(skb->data - skb->head) < len) {
        printk(KERN_EMERG "skb_under_panic: len:%u push:%u\n", skb->len, len);
        BUG();
    }
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

u8* __skb_pull(sk_buff* skb, unsigned len) {
    skb->len -= len;
    return skb->data += len;
}

u8* skb_pull(sk_buff* skb, unsigned len) {
    // Only linear bytes can be pulled. If a header may reach into fragments, pskb_may_pull has to
    // bring it in first.
    if (len > skb_headlen(skb)) return nullptr;
    return __skb_pull(skb, len);
}

void skb_trim(sk_buff* skb, unsigned len) {
    // Linear buffers are cut here and others go to pskb_trim, which sends linear ones back; each
    // passes on only what the other handles, so the calls do not loop.
    if (skb->len > len && !skb_is_nonlinear(skb)) {
        skb->len = len;
        skb->tail = u32(skb->data - skb->head) + len;
    } else if (skb->len > len) {
        pskb_trim(skb, len);
    }
}

int pskb_trim(sk_buff* skb, unsigned len) {
    if (len >= skb->len) return 0;
    if (!skb_is_nonlinear(skb)) {
        skb_trim(skb, len);
        return 0;
    }
    // Drop what lies past len from the fragments and the chain.
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return -ENOMEM;
    skb_shared_info* sh = skb_shinfo(skb);
    unsigned offset = skb_headlen(skb);
    // The cut falls in the linear area: all fragments and the chain go, and once data_len is 0 the
    // skb is linear, so skb_trim finishes the job.
    if (len <= offset) {
        for (int i = 0; i < sh->nr_frags; i++)
            if (--sh->frags[i].pg->count == 0) __free_pages(sh->frags[i].pg, 0);
        sh->nr_frags = 0;
        for (sk_buff* l = sh->frag_list; l;) { sk_buff* n = l->next; kfree_skb(l); l = n; }
        sh->frag_list = nullptr;
        skb->data_len = 0;
        skb->len = offset;
        skb_trim(skb, len);
        return 0;
    }
    int i = 0;
    for (; i < sh->nr_frags; i++) {
        unsigned end = offset + sh->frags[i].size;
        // With 100 linear bytes, two fragments of 50 and len 120, the first fragment ends at 150,
        // is cut to 20 and the second is released. A fragment ending exactly at len keeps its
        // size, and those after it go.
        if (end >= len) {
            sh->frags[i].size = len - offset;
            offset = len;
            i++;
            break;
        }
        offset = end;
    }
    for (int j = i; j < sh->nr_frags; j++)
        if (--sh->frags[j].pg->count == 0) __free_pages(sh->frags[j].pg, 0);
    if (i < sh->nr_frags) sh->nr_frags = u16(i);
    sk_buff** pp = &sh->frag_list;
    while (*pp) {
        sk_buff* l = *pp;
        // Once len bytes are covered, the rest of the chain is unlinked and freed; before that,
        // the element that crosses len is trimmed in place.
        if (offset >= len) {
            *pp = nullptr;
            while (l) { sk_buff* n = l->next; kfree_skb(l); l = n; }
            break;
        }
        unsigned end = offset + l->len;
        if (end > len) {
            if (pskb_trim(l, len - offset)) return -ENOMEM;
            end = len;
        }
        offset = end;
        pp = &l->next;
    }
    // data_len is set before len because skb_headlen is worked out from both, and here it must
    // still see the old pair.
    skb->data_len = len - skb_headlen(skb);
    skb->len = len;
    return 0;
}

// Copies from the linear area, then the fragments, then the chain, without changing the skb. start
// is the packet offset at which the current piece begins, offset the next byte wanted.
int skb_copy_bits(const sk_buff* skb, int offset, void* to_, int len) {
    u8* to = static_cast<u8*>(to_);
    // A negative offset reaches back into the linear area (a pulled header).
    if (len < 0 || (offset < 0 && skb->data + offset < skb->head) || offset + len > int(skb->len)) return -EFAULT;
    int start = int(skb_headlen(skb));
    // With 100 linear bytes and a 50-byte fragment, offset 90 and len 30, this takes 10 bytes,
    // then offset is 100 and the fragment gives the other 20.
    int copy = start - offset;
    if (copy > 0) {
        copy = std::min(copy, len);
        std::memcpy(to, skb->data + offset, size_t(copy));
        len -= copy;
        if (!len) return 0;
        offset += copy;
        to += copy;
    }
    skb_shared_info* sh = skb_shinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++) {
        int end = start + int(sh->frags[i].size);
        if ((copy = end - offset) > 0) {
            copy = std::min(copy, len);
            auto* va = static_cast<const u8*>(page_address(sh->frags[i].pg));
            std::memcpy(to, va + sh->frags[i].page_offset + (offset - start), size_t(copy));
            len -= copy;
            if (!len) return 0;
            offset += copy;
            to += copy;
        }
        start = end;
    }
    for (const sk_buff* l = sh->frag_list; l; l = l->next) {
        int end = start + int(l->len);
        if ((copy = end - offset) > 0) {
            copy = std::min(copy, len);
            // An element may itself have fragments, so the copy recurses, with the offset made
            // relative to that element.
            if (skb_copy_bits(l, offset - start, to, copy)) return -EFAULT;
            len -= copy;
            if (!len) return 0;
            offset += copy;
            to += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

// The result points either into the skb or at buffer, so it is for reading only, and buffer must
// hold len bytes and live as long as the result is used. A range outside the packet gives nullptr.
const u8* skb_header_pointer(const sk_buff* skb, int offset, int len, void* buffer) {
    if (offset >= 0 && len >= 0 && unsigned(offset + len) <= skb_headlen(skb)) return skb->data + offset;
    if (skb_copy_bits(skb, offset, buffer, len) < 0) return nullptr;
    return static_cast<const u8*>(buffer);
}

// Moves delta bytes from the fragments and the chain into the linear area.
u8* __pskb_pull_tail(sk_buff* skb, int delta) {
    // The tailroom that is missing: tail 100, delta 40 and end 112 give 28. delta must not exceed
    // data_len.
    int eat = int(skb->tail) + delta - int(skb->end);
    if (eat > 0 || skb_cloned(skb)) {
        // A clone forces a new block even if there is room, as the linear area and fragment list
        // are both about to change. The 128 spare bytes let later small pulls do without another
        // allocation.
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC)) return nullptr;
    }
    // The copy must come before the loop below, which releases the pages it reads from.
    if (skb_copy_bits(skb, int(skb_headlen(skb)), skb_tail_pointer(skb), delta)) BUG();
    // Consume delta bytes from the front of the fragments, then the chain.
    skb_shared_info* sh = skb_shinfo(skb);
    int left = delta;
    int k = 0;
    for (int i = 0; i < sh->nr_frags; i++) {
        // Used-up fragments are released and the rest move down to slot k. Fragments of 50 and 60
        // with delta 70: the first goes, 20 remain, and the second lands in slot 0 with its offset
        // raised by 20 and size 40.
        if (left >= int(sh->frags[i].size)) {
            left -= int(sh->frags[i].size);
            if (--sh->frags[i].pg->count == 0) __free_pages(sh->frags[i].pg, 0);
        } else {
            sh->frags[k] = sh->frags[i];
            if (left) {
                sh->frags[k].page_offset += u32(left);
                sh->frags[k].size -= u32(left);
                left = 0;
            }
            k++;
        }
    }
    sh->nr_frags = u16(k);
    while (left > 0 && sh->frag_list) {
        sk_buff* l = sh->frag_list;
        if (left >= int(l->len)) {
            left -= int(l->len);
            sh->frag_list = l->next;
            kfree_skb(l);
        } else {
            // Take the front of this element (make it linear first).
            if (skb_is_nonlinear(l) && !__pskb_pull_tail(l, int(l->data_len))) return nullptr;
            __skb_pull(l, unsigned(left));
            left = 0;
        }
    }
    // len stays the same: the bytes only change from data_len to the linear part. The result is
    // the new tail, used by callers as a success mark.
    skb->tail += u32(delta);
    skb->data_len -= u32(delta);
    return skb_tail_pointer(skb);
}

// Ensures that the first len bytes are linear. A false result means a packet that is too short or
// a failed allocation. After a true one, saved header pointers must be reloaded, since the data
// may have moved.
bool pskb_may_pull(sk_buff* skb, unsigned len) {
    if (len <= skb_headlen(skb)) return true;
    if (len > skb->len) return false;
    return __pskb_pull_tail(skb, int(len - skb_headlen(skb))) != nullptr;
}

int skb_linearize(sk_buff* skb) {
    if (!skb_is_nonlinear(skb)) return 0;
    return __pskb_pull_tail(skb, int(skb->data_len)) ? 0 : -ENOMEM;
}

// The page count is not raised although shinfo_put later drops one, so the caller's reference
// passes to the skb. Slots are to be filled in ascending order, as nr_frags becomes i + 1; len and
// data_len are the caller's to update.
void skb_fill_page_desc(sk_buff* skb, int i, page* pg, int off, int size) {
    skb_shared_info* sh = skb_shinfo(skb);
    sh->frags[i] = {pg, u32(off), u32(size)};
    sh->nr_frags = u16(i + 1);
}

// Takes over the caller's reference on dst and releases the one held before.
void skb_dst_set(sk_buff* skb, dst_entry* dst) {
    skb_dst_drop(skb);
    skb->dst_ = dst;
}

void skb_dst_drop(sk_buff* skb) {
    if (skb->dst_) dst_release(skb->dst_);
    // Clearing the pointer makes a second drop harmless.
    skb->dst_ = nullptr;
}

// ---- Queues ----------------------------------------------------------------------------------
void skb_queue_head_init(sk_buff_head* list) {
    // The list ends in nullptr and is not circular: next is the first element, prev the last, and
    // both are null when it is empty.
    list->next = list->prev = nullptr;
    list->qlen = 0;
}

// The caller must hold the list's lock. The queue takes over the caller's reference, and since the
// links are in the skb itself, it can be on one list at a time.
void __skb_queue_tail(sk_buff_head* list, sk_buff* skb) {
    skb->next = nullptr;
    skb->prev = list->prev;
    if (list->prev) list->prev->next = skb;
    else list->next = skb;
    list->prev = skb;
    list->qlen++;
}

sk_buff* __skb_dequeue(sk_buff_head* list) {
    sk_buff* skb = list->next;
    if (!skb) return nullptr;
    list->next = skb->next;
    // Taking the last element must clear prev as well, or the next append would link to an skb
    // that has left the queue.
    if (!list->next) list->prev = nullptr;
    skb->next = skb->prev = nullptr;
    list->qlen--;
    return skb;
}

void skb_queue_tail(sk_buff_head* list, sk_buff* skb) {
    SpinLockIrqSave hold(list->lock);
    __skb_queue_tail(list, skb);
}

sk_buff* skb_dequeue(sk_buff_head* list) {
    SpinLockIrqSave hold(list->lock);
    return __skb_dequeue(list);
}

// The lock is taken anew for each element and is not held during kfree_skb, so destructors run
// without it.
void skb_queue_purge(sk_buff_head* list) {
    while (sk_buff* skb = skb_dequeue(list)) kfree_skb(skb);
}

// ---- Checksums -------------------------------------------------------------------------------
// Sums are kept as host numbers of big-endian 16-bit words; a folded
// checksum is stored with be16_store.
__wsum csum_partial(const void* buf, int len, __wsum sum) {
    // An odd last byte counts as the high half of a word padded with zero: bytes 01 02 03 give
    // 0x0102 + 0x0300 = 0x0402. Sums can therefore be chained through sum only if the earlier
    // pieces had even length.
    auto* b = static_cast<const u8*>(buf);
    u64 s = sum;
    int i = 0;
    for (; i + 1 < len; i += 2) s += u32(b[i]) << 8 | b[i + 1];
    if (i < len) s += u32(b[i]) << 8;
    while (s >> 32) s = (s & 0xFFFFFFFF) + (s >> 32);
    return __wsum(s);
}

__sum16 csum_fold(__wsum sum) {
    u32 s = sum;
    // The second round takes in the carry of the first: 0x1FFFF becomes 0x10000, then 1, and the
    // result is 0xFFFE.
    s = (s & 0xFFFF) + (s >> 16);
    s = (s & 0xFFFF) + (s >> 16);
    return __sum16(~s & 0xFFFF);
}

static __wsum csum_add(__wsum a, __wsum b) {
    u64 s = u64(a) + b;
    // One round is enough: the largest sum, 0x1FFFFFFFE, folds to 0xFFFFFFFF.
    return __wsum((s & 0xFFFFFFFF) + (s >> 32));
}

// An odd offset into a summed range swaps the byte lanes of its words.
__wsum skb_checksum(const sk_buff* skb, int offset, int len, __wsum csum) {
    // The range is copied through this buffer piece by piece, so fragments need no handling here.
    // Its even size keeps each piece starting on a word boundary. The result is not folded, and
    // the range must lie within the packet.
    u8 buf[512];
    int pos = 0;
    while (len > 0) {
        int n = std::min(len, int(sizeof buf));
        if (skb_copy_bits(skb, offset, buf, n)) return csum;
        __wsum part = csum_partial(buf, n, 0);
        if (pos & 1) part = ((part & 0x00FF00FF) << 8) | ((part >> 8) & 0x00FF00FF);
        csum = csum_add(csum, part);
        pos += n;
        offset += n;
        len -= n;
    }
    return csum;
}

// ihl counts 32-bit words, so 5 means 20 bytes. Run over a header that includes a correct
// checksum, the result is 0.
__sum16 ip_fast_csum(const void* iph, unsigned ihl) { return csum_fold(csum_partial(iph, int(ihl * 4), 0)); }

// Adds the pseudo header of TCP and UDP to sum: both addresses as 16-bit halves, the protocol and
// the length. ntohl brings the addresses into the same host form as csum_partial's words.
__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, unsigned len, u8 proto, __wsum sum) {
    u32 s = ntohl(saddr), d = ntohl(daddr);
    u64 t = u64(sum) + (s >> 16) + (s & 0xFFFF) + (d >> 16) + (d & 0xFFFF) + proto + len;
    while (t >> 32) t = (t & 0xFFFFFFFF) + (t >> 32);
    return __wsum(t);
}

__sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, unsigned len, u8 proto, __wsum sum) {
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

void ip_send_check(u8* iph) {
    // The field is part of the summed header, so it must be zero during the calculation. The
    // header length comes from the low four bits of the first byte: 0x45 gives 5 words.
    be16_store(iph + 10, 0);
    be16_store(iph + 10, ip_fast_csum(iph, iph[0] & 15u));
}
