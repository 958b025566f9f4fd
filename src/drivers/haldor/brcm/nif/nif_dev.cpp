// The ravel manager's devices /dev/nif and /dev/nif_tx: a read returns one
// record describing the oldest waiting packet, a write is the verdict on the
// oldest packet read and not yet judged.  The packets stay in the kernel as
// particle chains; records and verdicts are big-endian byte images.
//
// Verdicts come from user space: every section length is checked against
// the bytes written and every edit against the head's 512-byte buffer before
// anything is applied.  A verdict that cannot be applied still ends with its
// packet released, so no buffer is lost.
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/kstring.h"
#include "kern/module.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "nif_npkt.h"

std::atomic<int> nif_opened{0};

namespace {

constexpr size_t VERDICT_MAX = 2048;   // the whole verdict is copied before it is parsed
constexpr unsigned IOCTL_ZERO_STATS = 0x20004C20;
constexpr unsigned IOCTL_GET_STATS = 0x40044C22;
constexpr int PUNT_PKT_LEN_OFF = 6;     // u16 packet length in the punt header
constexpr int PUNT_TOTAL_LEN_OFF = 8;   // u16 total length
constexpr u32 PUNT_MIN = 10;

npkt_cdev nif_cdevs[2];

// Sequence number of a new record: the counter's value, after which it goes
// up by one and returns to 0 once it passes 7000.
u32 next_seq(npkt_cdev* d) {
    int s = d->seq.load();
    while (!d->seq.compare_exchange_weak(s, s + 1 > nif::SEQ_MAX ? 0 : s + 1)) {
    }
    return u32(s);
}

void drop_to_nm(nif_particle* chain) {
    nif_count(nif_stats.to_nm_drops);
    nif_npkt_freebuf(chain);
}

int nif_open(inode* ino, file* f) {
    npkt_cdev* d = nullptr;
    for (auto& c : nif_cdevs)
        if (c.ready.load(std::memory_order_acquire) && c.devno == ino->i_rdev) d = &c;
    if (!d) return -ENODEV;
    d->open_count.fetch_add(1);
    nif_opened.fetch_add(1);
    f->private_data = d;
    return 0;
}

int nif_release(inode*, file* f) {
    auto d = static_cast<npkt_cdev*>(f->private_data);
    if (!d) return 0;
    nif_opened.fetch_sub(1);
    if (d->open_count.fetch_sub(1) == 1) {
        nif_ring_purge(d->to_ring);
        nif_ring_purge(d->from_ring);
        // nif-rx may be waiting for room in the ring just emptied, and only
        // a read would wake it: with no reader left it would wait for good.
        if (d->rx) wake_up_congested_thread();
    }
    return 0;
}

ssize_t nif_read(file* f, uaddr_t ubuf, size_t count, loff_t*) {
    auto d = static_cast<npkt_cdev*>(f->private_data);
    if (!d) return -EINVAL;
    if (d->data_ready.load(std::memory_order_acquire)) d->data_ready.store(false);
    if (nif_ring_empty(d->to_ring)) {
        if (f->f_flags & O_NONBLOCK_K) return -EAGAIN;
        if (wait_event_interruptible(d->wq, d->data_ready.load())) return -ERESTARTSYS;
        d->seq.store(0);
    }
    nif_ring_entry e;
    if (!nif_ring_get(&e, d->to_ring)) return 0;
    if (d->rx) wake_up_congested_thread();
    if (!e.chain) return -EINVAL;
    nif_particle* head = e.chain;
    if (!head->lp_buf) {
        nif_npkt_freebuf(head);
        return 0;
    }

    u8 rec[nif::RECORD_MAX];
    u32 flags = 0, pkt_len = 0, punt_n = 0;
    bool has_punt = false;
    if (e.kind == NIF_KIND_TX) {
        // The punt header: u16 packet length at byte 6, u16 total length at 8;
        // the header is the first (total - packet) bytes and must lie in the head.
        u32 plen = 0, tlen = 0;
        if (head->length >= PUNT_MIN) {
            plen = be16_load(head->lp_buf + PUNT_PKT_LEN_OFF);
            tlen = be16_load(head->lp_buf + PUNT_TOTAL_LEN_OFF);
        }
        if (head->length < PUNT_MIN || plen >= tlen || tlen - plen > head->length) {
            printk(KERN_ALERT "nif: Invalid ZORN Header info :: total_len (%d) / packet_len (%d)\n", int(tlen), int(plen));
            drop_to_nm(head);
            return 0;
        }
        punt_n = tlen - plen;
        has_punt = true;
        pkt_len = tlen;
        flags |= nif_sect::punt_hdr;
    } else {
        pkt_len = nif_chain_length(head);
    }
    u32 head_n = head->length - punt_n;
    if (head_n > u32(nif::HEAD_BYTES)) head_n = nif::HEAD_BYTES;
    u32 sect_len = (has_punt ? 4 + punt_n : 0) + 2 + head_n;
    u32 rec_len = nif::RECORD_HDR + sect_len;
    if (rec_len > u32(nif::RECORD_MAX)) {
        printk(KERN_ALERT "nif: Internal buffer too small\n");
        drop_to_nm(head);
        return 0;
    }
    flags |= nif_sect::pkt_head;

    std::memset(rec, 0, nif::RECORD_HDR);
    rec[0] = 1;
    be16_store(rec + 2, u16(sect_len));
    be32_store(rec + 4, (head->q_id & nif_word1::qid_mask) << nif_word1::qid_shift |
                            (u32(e.msgsrc) & nif_word1::src_mask) << nif_word1::src_shift);
    be32_store(rec + 8, flags);
    be32_store(rec + 16, virt_to_kaddr(head));
    be32_store(rec + 20, pkt_len);
    be32_store(rec + 24, next_seq(d));
    u8* s = rec + nif::RECORD_HDR;
    if (has_punt) {
        be32_store(s, punt_n);
        std::memcpy(s + 4, head->lp_buf, punt_n);
        s += 4 + punt_n;
        head->lp_buf += punt_n;   // the header is taken off the packet
        head->length -= punt_n;
    }
    be16_store(s, u16(head_n));
    std::memcpy(s + 2, head->lp_buf, head_n);

    if (rec_len > count) {
        printk(KERN_ALERT "nif: nif_read() - user buffer too small ...\n");
        drop_to_nm(head);
        return 0;
    }
    if (copy_to_user(ubuf, rec, rec_len)) {
        printk(KERN_ALERT "nif: nif_read() - copy_to_user failed ...\n");
        drop_to_nm(head);
        return 0;
    }
    if (!nif_ring_put(head, e.callback, e.msgsrc, e.kind, d->from_ring)) {
        printk(KERN_ALERT "nif: nif_read() - failed to put pak on fixup ring ...\n");
        drop_to_nm(head);
        return 0;
    }
    if (npkt_trace) printk(KERN_INFO "nif: nif_read() - sending data to user ...\n");
    return ssize_t(rec_len);
}

// Where each section of a verdict lies (offsets into the verdict; 0 = absent).
struct verdict_layout {
    u32 s1 = 0;                          // 32 bytes
    u32 s2 = 0, s2_n = 0;                // bytes after the u32 n
    u32 s10 = 0, s10_n = 0;
    u32 s8 = 0, s8_old = 0, s8_new = 0;  // bytes after the two u16
};

// Lays out the sections in the order 1, 2, 4, 0x10, 8; false when one does
// not fit inside the count.
bool parse_verdict(const u8* v, u32 count, u32 flags, verdict_layout* L) {
    u32 pos = nif::RECORD_HDR;
    auto need = [&](u32 n) { return n <= count - pos; };
    if (flags & nif_sect::new_head32) {
        if (!need(32)) return false;
        L->s1 = pos;
        pos += 32;
    }
    if (flags & nif_sect::punt_hdr) {
        if (!need(4)) return false;
        u32 n = be32_load(v + pos);
        pos += 4;
        if (!need(n)) return false;
        L->s2 = pos;
        L->s2_n = n;
        pos += n;
    }
    if (flags & nif_sect::pkt_head) {
        if (!need(2)) return false;
        u32 n = be16_load(v + pos);
        pos += 2;
        if (!need(n)) return false;
        pos += n;
    }
    if (flags & nif_sect::new_head) {
        if (!need(4)) return false;
        u32 n = be32_load(v + pos);
        pos += 4;
        if (!need(n)) return false;
        L->s10 = pos;
        L->s10_n = n;
        pos += n;
    }
    if (flags & nif_sect::replace) {
        if (!need(4)) return false;
        L->s8_old = be16_load(v + pos);
        L->s8_new = be16_load(v + pos + 2);
        pos += 4;
        if (!need(L->s8_new)) return false;
        L->s8 = pos;
        pos += L->s8_new;
    }
    return true;
}

// Room in front of the data and up to the buffer's end.
long room_front(const nif_particle* p) { return p->handle ? long(p->lp_buf - p->handle) : -1; }
long buf_end(const nif_particle* p) { return p->handle ? long(p->lp_buf - p->handle) + long(p->length) : -1; }

// A new head particle from a receive buffer of q_id 0, holding n bytes.
void make_new_head(nif_particle*& head, nif_particle* np, const u8* bytes, u32 n) {
    head->flags &= ~nif::PF_FIRST;
    np->flags = nif::PF_FIRST;
    np->q_id = head->q_id;
    np->unit_select = head->unit_select;
    std::memcpy(np->lp_buf, bytes, n);
    np->length = n;
    np->next = head;
    head = np;
}

ssize_t nif_write(file* f, uaddr_t ubuf, size_t count, loff_t*) {
    auto d = static_cast<npkt_cdev*>(f->private_data);
    if (!d) return -EINVAL;
    nif_ring_entry e;
    if (!nif_ring_get(&e, d->from_ring)) return 0;
    if (!e.chain) {
        printk(KERN_ALERT "nif: nif_write() - no packet in queue entry\n");
        return -EINVAL;
    }
    nif_particle* head = e.chain;
    // A verdict that cannot be applied: the packet is released and counted
    // as a drop of its direction, and the write reports the failure.
    auto refuse = [&](int err) -> ssize_t {
        nif_count(d->rx ? nif_stats.rx_drops : nif_stats.tx_drops);
        nif_npkt_freebuf(head);
        return err;
    };
    u8 v[VERDICT_MAX];
    if (count < size_t(nif::RECORD_HDR) || count > VERDICT_MAX) return refuse(-EINVAL);
    if (copy_from_user(v, ubuf, count)) return refuse(-EFAULT);
    u32 word1 = be32_load(v + 4), flags = be32_load(v + 8);
    verdict_layout L;
    if (!parse_verdict(v, u32(count), flags, &L)) return refuse(-EINVAL);

    head->q_id = (word1 >> nif_word1::qid_shift) & nif_word1::qid_mask;
    head->unit_select = (word1 >> nif_word1::unit_shift) & nif_word1::unit_mask;
    if (word1 & nif_word1::drop) {
        if (npkt_trace) printk(KERN_INFO "nif: nif_write() - ravel mgr drop packet ...\n");
        nif_count(nif_stats.nm_drops);
        nif_npkt_freebuf(head);
        return ssize_t(count);
    }

    // Check every edit against the buffer it lands in before applying any.
    nif_particle* nh1 = nullptr;
    nif_particle* nh10 = nullptr;
    auto fail_edits = [&] {
        if (nh1) nif_npkt_freebuf(nh1);
        if (nh10) nif_npkt_freebuf(nh10);
        return refuse(-EINVAL);
    };
    long front = room_front(head), end = buf_end(head);
    if (flags & nif_sect::replace) {
        if (front < 0 || L.s8_old > head->length || front + long(L.s8_old) - long(L.s8_new) < 0 ||
            end > nif::PARTICLE_SIZE)
            return fail_edits();
        front += long(L.s8_old) - long(L.s8_new);
    }
    if (flags & nif_sect::new_head32) {
        nh1 = nif_get_rx_buf(1, 0);
        if (nh1) front = room_front(nh1);
    }
    if (flags & nif_sect::punt_hdr) {
        if (front < 0 || long(L.s2_n) > front) return fail_edits();
    }
    if (flags & nif_sect::new_head) {
        if (L.s10_n > nif::RX_BUF_LEN) return fail_edits();
        nh10 = nif_get_rx_buf(1, 0);
    }

    if (flags & nif_sect::replace) {
        head->lp_buf += long(L.s8_old) - long(L.s8_new);
        head->length = head->length + L.s8_new - L.s8_old;
        std::memcpy(head->lp_buf, v + L.s8, L.s8_new);
    }
    if (nh1) make_new_head(head, nh1, v + L.s1, 32);
    if (flags & nif_sect::punt_hdr) {
        head->lp_buf -= L.s2_n;
        head->length += L.s2_n;
        std::memcpy(head->lp_buf, v + L.s2, L.s2_n);
    }
    if (nh10) {
        if (npkt_trace) {
            for (u32 i = 0; i < L.s10_n; i++) printk(KERN_INFO "%x ", v[L.s10 + i]);
            printk(KERN_INFO "\n");
        }
        make_new_head(head, nh10, v + L.s10, L.s10_n);
    }
    if (npkt_trace) printk(KERN_INFO "nif: nif_write() - forwarding fixed pkt ...\n");
    int dest = int((word1 >> nif_word1::src_shift) & nif_word1::src_mask);
    if (e.callback) e.callback(head, dest);
    else nif_npkt_freebuf(head);
    return ssize_t(count);
}

unsigned nif_poll(file* f, poll_table* pt) {
    auto d = static_cast<npkt_cdev*>(f->private_data);
    if (!d) return POLLERR;
    poll_wait(f, &d->wq, pt);
    unsigned mask = 0;
    if (!nif_ring_empty(d->to_ring)) mask |= POLLIN | POLLRDNORM;
    if (!nif_ring_full(d->from_ring)) mask |= POLLOUT | POLLWRNORM;
    return mask;
}

int nif_ioctl(inode*, file*, unsigned cmd, kulong arg) {
    switch (cmd) {
    case IOCTL_ZERO_STATS:
        nif_zero_stats();
        return 0;
    case IOCTL_GET_STATS: {
        u8 rec[nif::STATS_BYTES];
        nif_update_stats(rec);
        return copy_to_user(arg, rec, sizeof rec) ? -EINVAL : 0;
    }
    default:
        return 0;
    }
}

const file_operations nif_fops = {
    .owner = THIS_MODULE,
    .read = nif_read,
    .write = nif_write,
    .poll = nif_poll,
    .ioctl = nif_ioctl,
    .open = nif_open,
    .release = nif_release,
};

int create_one(npkt_cdev* d, const char* name, nif_ring* to, nif_ring* from, int rx) {
    kdev_t devno = 0;
    if (alloc_chrdev_region(&devno, 0, 1, name)) {
        printk(KERN_ALERT "NIF: Can't register device\n");
        return -ENODEV;
    }
    d->region = true;
    d->devno = devno;
    if (!npkt_create_cdev(d, name, MAJOR(devno), &nif_fops)) {
        printk(KERN_ALERT "NIF: cannot create packet device\n");
        return -ENODEV;
    }
    d->to_ring = to;
    d->from_ring = from;
    d->data_ready.store(false);
    init_waitqueue_head(&d->wq);
    d->rx = rx;
    d->ready.store(true, std::memory_order_release);
    return 0;
}

}  // namespace

void wake_up_ravel_mgr(npkt_cdev* d) {
    if (!d) return;
    // Always wake: a poller does not clear the flag, so a flag left set by
    // a record the reader already took says nothing about who is asleep.
    // (The flag is stored only when it changes: a reader that sees it set
    // clears it before it looks at the ring, and finds this record there.)
    if (!d->data_ready.load()) d->data_ready.store(true);
    wake_up_interruptible(&d->wq);
}

int nif_is_open(int n) {
    switch (n) {
    case 0: return nif_cdevs[0].open_count.load();
    case 1: return nif_cdevs[1].open_count.load();
    case 2: return nif_cdevs[0].open_count.load() + nif_cdevs[1].open_count.load();
    default: return 0;
    }
}

npkt_cdev* nif_get_cdev(int n) { return n == 0 || n == 1 ? &nif_cdevs[n] : nullptr; }

npkt_cdev* npkt_create_cdev(npkt_cdev* d, const char* name, unsigned major, const file_operations* fops) {
    strlcpy(d->name, name, sizeof d->name);
    d->devno = MKDEV(major, 0);
    d->fops = fops;
    cdev_init(&d->cdev_, fops);
    d->cdev_.owner = THIS_MODULE;
    int err = cdev_add(&d->cdev_, d->devno, 1);
    if (err) {
        if (npkt_trace_err) printk(KERN_ERR "%s(%s): cdev_add error %d \n", "NPKT_CDEV", d->name, err);
        printk(KERN_ALERT "failed to create packet device\n");
        return nullptr;
    }
    d->cls = class_create(THIS_MODULE, d->name);
    if (IS_ERR_OR_NULL(d->cls)) {
        d->cls = nullptr;
        if (npkt_trace_err) printk(KERN_ERR "%s(%s): class_create error %d\n", "NPKT_CDEV", d->name, -EFAULT);
        cdev_del(&d->cdev_);
        printk(KERN_ALERT "failed to create packet device\n");
        return nullptr;
    }
    d->dev = device_create(d->cls, nullptr, d->devno, d, "%s", d->name);
    if (IS_ERR_OR_NULL(d->dev)) {
        d->dev = nullptr;
        if (npkt_trace_err) printk(KERN_ERR "%s(%s): create_drvdata error %d \n", "NPKT_CDEV", d->name, -EFAULT);
        class_destroy(d->cls);
        d->cls = nullptr;
        cdev_del(&d->cdev_);
        printk(KERN_ALERT "failed to create packet device\n");
        return nullptr;
    }
    d->created = true;
    return d;
}

void npkt_destroy_devicefs(npkt_cdev* d) {
    if (!d->created) return;
    if (d->cls) {
        device_destroy(d->cls, d->devno);
        class_destroy(d->cls);
    }
    d->cls = nullptr;
    d->dev = nullptr;
    cdev_del(&d->cdev_);
    d->created = false;
}

int nif_nm_init(nif_ring* rx_to, nif_ring* rx_from, nif_ring* tx_to, nif_ring* tx_from) {
    if (!rx_to || !rx_from || !tx_to || !tx_from) {
        printk(KERN_ALERT "NIF: Null fixup rings\n");
        return -ENODEV;
    }
    nif_opened.store(0);
    for (auto& c : nif_cdevs) {
        c.open_count.store(0);
        c.seq.store(0);
    }
    if (create_one(&nif_cdevs[0], "nif", rx_to, rx_from, 1)) return -ENODEV;
    if (create_one(&nif_cdevs[1], "nif_tx", tx_to, tx_from, 0)) return -ENODEV;
    npkt_sysfs_init(nif_cdevs[1].dev);
    return 0;
}

void nif_nm_release() {
    for (auto& c : nif_cdevs) c.ready.store(false, std::memory_order_relaxed);
    for (auto& c : nif_cdevs) npkt_destroy_devicefs(&c);
    for (auto& c : nif_cdevs) {
        if (c.region) unregister_chrdev_region(MKDEV(MAJOR(c.devno), 0), 1);
        c.region = false;
    }
}
