// ringpump's diagnostics: ring and register snapshots for the /dev/brcmdrv
// ioctls and the text dump /proc/bcm/knet/all.  Nothing here takes the unit
// lock: a snapshot may mix values from before and after an update.
#include <cstdint>
#include <cstdio>
#include "kern/errno.h"
#include "kern/module.h"
#include "kern/memory.h"
#include "kern/proc_fs.h"
#include "kern/task.h"
#include "ringpump_priv.h"

using namespace cmicm;
using ringpump::RING_DESCS;

namespace {
// Two paths share the helpers below. Opening the proc file reads the registers of units 0 and 1
// into a heap snapshot, knet_show formats it together with the live ring state, and release frees
// it. The exported calls look up a unit, check their arguments and fill the caller's array or
// big-endian record, with descriptors fetched one per call. Both paths read the chip through
// read_regs, which can also write the interrupt mask, so taking a snapshot may have a side effect.
// Ring memory is only read.
proc_dir_entry* bcm_dir;
// Both pointers stay null until bkn_proc_init has made the directories; bkn_proc_cleanup tests
// them to see what there is to undo.
proc_dir_entry* knet_dir;

// Cookies are shown as the card's 32-bit addresses.
u32 cookie_word(void* p) {
    if (!p) return 0;
    // A RAM pointer is translated to its kernel address; any other value is cut to its low 32
    // bits.
    return virt_is_ram(p) ? virt_to_kaddr(p) : u32(reinterpret_cast<uintptr_t>(p));
}

// A pointer as the card's 32-bit kernel prints "%p": eight zero-padded hex
// digits of its kernel address, "(null)" for none.  The formats around it
// supply the "0x".
struct KPtr { char s[12]; };
// The text is returned by value, so several kp() results can stand in one seq_printf call without
// sharing a buffer. Each lives until that call ends; do not keep its .s pointer any longer. The
// longest text is eight digits plus the NUL, 9 of the 12 bytes.
KPtr kp(const volatile void* p) {
    KPtr k{};
    if (!p) std::snprintf(k.s, sizeof k.s, "(null)");
    else std::snprintf(k.s, sizeof k.s, "%08x", cookie_word(const_cast<void*>(p)));
    return k;
}
KPtr kp_fn(void (*fn)(unsigned long)) { return kp(reinterpret_cast<void*>(fn)); }

// The unit a caller names.  The lookup takes -1 as "the first unit"; the
// units here come from user space through /dev/brcmdrv, where -1 is no unit.
bkn_sinfo* diag_unit(int unit) { return unit < 0 ? nullptr : bkn_sinfo_from_unit(unit); }

struct Regs { u32 ctrl[4], desc0[4], stat, stat_clr, irq_stat, irq_mask; };
// Read in the order the chip is read: CTRL, STAT, STAT_CLR, DESC0, IRQ_STAT,
// IRQ_MASK; then the mask is rewritten with 0x3F00 (channels 1-3 enabled).
Regs read_regs(bkn_sinfo* s, bool rewrite_mask = true) {
    Regs r;
    for (int ch = 0; ch < 4; ++ch) r.ctrl[ch] = cmic_read(s, DMA_CTRL + 4 * ch);
    r.stat = cmic_read(s, DMA_STAT);
    r.stat_clr = cmic_read(s, DMA_STAT_CLR);
    for (int ch = 0; ch < 4; ++ch) r.desc0[ch] = cmic_read(s, DMA_DESC0 + 4 * ch);
    r.irq_stat = cmic_read(s, IRQ_STAT);
    r.irq_mask = cmic_read(s, IRQ_MASK);
    // The mask is read before this write, so the caller sees the value that was in force. 0x3F00
    // is irq_both() of channels 1 to 3 (0x3000 | 0x0C00 | 0x0300); channel 0's bits 0xC000 are
    // written as 0. The irq_mask field of bkn_sinfo is not updated here.
    if (rewrite_mask) cmic_write(s, IRQ_MASK, 0x3F00);
    return r;
}

// Record fields are big-endian whatever the host's byte order; off counts bytes, not words.
void put(u8* rec, unsigned off, u32 v) { be32_store(rec + off, v); }

// Copies the listed bits of descriptor words w0, w1 and w15 into an image.
void dcb_image(u8* img, u8* ring, int i, u32 w1_bits, u32 w15_bits) {
    // Word 0 is replaced whole, while words 1 and 15 (byte offsets 4 and 60) are merged: bits
    // outside the mask keep what the caller's image already held. With w1_bits 0x007FFFFF, an
    // image word 0xFF000000 and a ring word 0x00050040 give 0xFF050040.
    be32_store(img, dcb::get(ring, i, 0));
    be32_store(img + 4, (be32_load(img + 4) & ~w1_bits) | (dcb::get(ring, i, 1) & w1_bits));
    be32_store(img + 60, (be32_load(img + 60) & ~w15_bits) | (dcb::get(ring, i, 15) & w15_bits));
}

// The registers of both units, read once per open.  A long dump runs
// knet_show again each time the sequence buffer has to grow: reading them
// there would show the mask the previous run wrote, not the chip's own.
struct KnetRegs {
    Regs regs[2];
    u32 rev[2];
};

int knet_show(seq_file* m, void*) {
    auto* snap = static_cast<KnetRegs*>(m->private_);
    // Printed once, before the loop: the 0 is a literal and each unit adds its own number, so the
    // first line reads "KNET CPU DS(0)(0)" when unit 0 exists. With no units this is the whole
    // file.
    seq_printf(m, "KNET CPU DS(%d)", 0);
    for (int unit = 0; unit < 2; ++unit) {
        bkn_sinfo* s = bkn_sinfo_from_unit(unit);
        // The record must carry the number asked for, so that no unit is printed under another's
        // number.
        if (!s || s->unit != unit) continue;
        seq_printf(m, "(%d)\n", unit);
        seq_printf(m, "List Next(0x%s) Prev(0x%s)", kp(s->next).s, kp(s->prev).s);
        seq_printf(m, " PCI base address=0x%s", kp(s->cmic_base).s);
        seq_printf(m, " PCI dev=0x%s\n", kp(s->dma_dev).s);
        // The platform's timers have no list links and no base of their own.
        seq_printf(m, "Timer list next(0x%s) prev(0x%s)", kp(nullptr).s, kp(nullptr).s);
        seq_printf(m, " Timer function(0x%s) Expire(%lu)\n", kp_fn(s->timer.function).s,
                   (unsigned long)s->timer.expires);
        seq_printf(m, " Timer Base(0x%s)", kp(nullptr).s);
        seq_printf(m, " Timer Queued=%d Timer Runs=%d\n", s->timer_queued, s->timer_runs);
        // The spare timer is never armed: every value is 0.
        seq_printf(m, "Timer list next(0x%s) prev(0x%s)", kp(nullptr).s, kp(nullptr).s);
        seq_printf(m, " Timer function(0x%s) Expire(%lu)\n", kp(nullptr).s, 0ul);
        seq_printf(m, " Timer Base(0x%s)\n", kp(nullptr).s);
        // The zeros and null pointers on these lines are constants, not readings; a null prints as
        // "0x(null)".
        seq_printf(m, "DCB type=%d, DCB size(in words)=%d", 0, 0);
        // This is the driver's stored mask. The chip's register is printed at the end of the unit,
        // from the snapshot taken at open.
        seq_printf(m, " CMIC type=%d, IRQ Mask(0x%x)\n", 0, s->irq_mask);
        seq_printf(m, " DCB memory (CPU view)=0x%s (Switch view)=0x%s\n", kp(nullptr).s, kp(nullptr).s);
        seq_printf(m, " DCB size=%d DMA events=%u \n", 0, 0u);
        bkn_tx_ring& T = s->tx;
        seq_printf(m, "TX Descriptor \n");
        seq_printf(m, " Descriptor=0x%s", kp(T.ring).s);
        // free is a peek_count object: the int() cast does its relaxed load and hands the variadic
        // call a plain int.
        seq_printf(m, " Free Tx DCB(%d) Last DCB(%d) Next DCB(%d)\n", int(T.free), T.last, T.next);
        seq_printf(m, " Packets(%u) chain_complete(%d) DMA addr(HW)=0x%llx DMA base=0x%llx", unsigned(T.packets),
                   T.chain_complete, (unsigned long long)T.restart_addr, (unsigned long long)T.base_addr);
        seq_printf(m, "\n maxretry[%d]", T.maxretry);
        if (T.ring) {
            // The bound is inclusive, so the ring and cookie[] must hold at least RING_DESCS + 1
            // entries. bkn_get_tx_ring_stats refuses that last index.
            for (int i = 0; i <= RING_DESCS; ++i) {
                // Each word is loaded once so that the flags decoded from it agree with one
                // another. For example, w1 = 0x00050040 prints c_count 64, c_chain 1, c_sg 0,
                // c_reload 1.
                u32 w1 = dcb::get(T.ring, i, 1), w15 = dcb::get(T.ring, i, 15);
                seq_printf(m, "\nTx[%d]Address=0x%x c_count(%u)cookie(0x%x)\n", i, dcb::get(T.ring, i, 0),
                           w1 & dcb::C_COUNT, cookie_word(T.cookie[i]));
                seq_printf(m, "Tx[%d]FLAGS c_chain(%u) c_sg(%u) c_reload(%u) c_higig(%u)\n", i, (w1 >> 16) & 1,
                           (w1 >> 17) & 1, (w1 >> 18) & 1, (w1 >> 19) & 1);
                seq_printf(m, "Tx[%d]FLAGS c_rsvd(%u) c_pause(%u) c_purge(%u)", i, (w1 >> 20) & 1, (w1 >> 21) & 1,
                           (w1 >> 22) & 1);
                seq_printf(m, " header word=0x%x 0x%x 0x%x 0x%x \n", dcb::get(T.ring, i, 2), dcb::get(T.ring, i, 3),
                           dcb::get(T.ring, i, 4), dcb::get(T.ring, i, 5));
                seq_printf(m, "Tx[%d]used=0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", i, dcb::get(T.ring, i, 6),
                           dcb::get(T.ring, i, 7), dcb::get(T.ring, i, 8), dcb::get(T.ring, i, 9),
                           dcb::get(T.ring, i, 10), dcb::get(T.ring, i, 11), dcb::get(T.ring, i, 12),
                           dcb::get(T.ring, i, 13), dcb::get(T.ring, i, 14));
                seq_printf(m, " actually Tx sent=%d done(%u)", int(w15 & dcb::S_COUNT), w15 >> 31);
            }
        }
        for (int r = 0; r < ringpump::RX_RINGS; ++r) {
            bkn_rx_ring& R = s->rx[r];
            seq_printf(m, "\nDescriptor[%d]=0x%s\n", r, kp(R.ring).s);
            seq_printf(m, " Available[%d]=%d, last[%d]=%d, recv_start[%d]=%d, recv_end[%d]=%d \n", r, int(R.free), r, R.last,
                       r, R.recv_start, r, R.recv_end);
            seq_printf(m, " Running[%d]=%d, all_done[%d]=%d, chain_complete[%d]=%d\n", r, R.running, r, R.all_done, r,
                       R.chain_complete);
            seq_printf(m, " Packets[%d]=%d, dcb[%d]=0x%llx", r, int(R.packets), r, (unsigned long long)R.restart_addr);
            seq_printf(m, "\n MOP[%d] dcb_occupied[%d]", R.MOP, R.dcb_occupied);
            seq_printf(m, " maxretry[%d]", R.maxretry);
            // A ring without memory still shows its counters; only its descriptors are skipped,
            // and the next ring follows.
            if (!R.ring) continue;
            for (int i = 0; i <= RING_DESCS; ++i) {
                u32 w1 = dcb::get(R.ring, i, 1), w15 = dcb::get(R.ring, i, 15);
                seq_printf(m, "\nRx[%d][%d] Desc Addr=%x c_count(%d) cookies(0x%x)\n", r, i, dcb::get(R.ring, i, 0),
                           int(w1 & dcb::C_COUNT), cookie_word(R.cookie[i]));
                seq_printf(m, "Rx[%d][%d] c_chain(%u) c_sg(%u) c_reload(%u) \n", r, i, (w1 >> 16) & 1, (w1 >> 17) & 1,
                           (w1 >> 18) & 1);
                // For example, w15 = 0x80030040 prints count 64, end 1, start 1, error 0, done 1.
                seq_printf(m, "Rx[%d][%d] count(%u) end(%u) start(%u) error(%u) done(%u)", r, i, w15 & dcb::S_COUNT,
                           (w15 >> 16) & 1, (w15 >> 17) & 1, (w15 >> 18) & 1, w15 >> 31);
            }
        }
        // Unlike the ring state above, these values date from the open and stay the same however
        // often this function runs.
        const Regs& g = snap->regs[unit];
        u32 rev = snap->rev[unit];
        seq_printf(m, "\n");
        for (int ch = 0; ch < 4; ++ch) seq_printf(m, "CMICM_DMA_CTRLr[%d]=0x%x ", ch, g.ctrl[ch]);
        seq_printf(m, "\n");
        for (int ch = 0; ch < 4; ++ch) seq_printf(m, "CMICM_DMA_DESC0r[%d]=0x%x ", ch, g.desc0[ch]);
        seq_printf(m, "\n");
        seq_printf(m, "CMICM_DMA_STATr=0x%x CMICM_DMA_STAT_CLRr=0x%x CMICM_IRQ_STATr=0x%x CMICM_IRQ_MASKr=0x%x \n",
                   g.stat, g.stat_clr, g.irq_stat, g.irq_mask);
        seq_printf(m, "CMICM_DEV_REV_IDr = 0x%x", rev);
        seq_printf(m, "\n");
    }
    return 0;
}

int knet_open(inode*, file* f) {
    // Zeroed memory matters: a unit skipped in the loop below keeps zeros, which knet_show prints
    // if the unit turns up after the open.
    auto* snap = static_cast<KnetRegs*>(kzalloc(sizeof(KnetRegs), GFP_KERNEL));
    if (!snap) return -ENOMEM;
    // The mask rewrite changes what the chip interrupts on: the file is
    // world-readable, so only an administrator's open rewrites it.
    const bool rewrite = capable(CAP_SYS_ADMIN);
    for (int unit = 0; unit < 2; ++unit) {
        bkn_sinfo* s = bkn_sinfo_from_unit(unit);
        if (!s || s->unit != unit) continue;
        snap->regs[unit] = read_regs(s, rewrite);
        snap->rev[unit] = cmic_read(s, DEV_REV_ID);
    }
    int rc = single_open(f, knet_show, snap);
    // On success the seq_file carries the snapshot and knet_release frees it. After a failed open
    // no release follows, so it is freed here.
    if (rc) kfree(snap);
    return rc;
}
int knet_release(inode* ino, file* f) {
    // Fetch the pointer first: single_release frees the seq_file that holds it.
    void* snap = static_cast<seq_file*>(f->private_data)->private_;
    int rc = single_release(ino, f);
    kfree(snap);
    return rc;
}
const file_operations knet_fops = {
    .owner = nullptr, .llseek = seq_lseek, .read = seq_read, .open = knet_open, .release = knet_release};
}  // namespace

int bkn_proc_init() {
    bcm_dir = proc_mkdir("bcm", nullptr);
    if (!bcm_dir) return -1;
    knet_dir = proc_mkdir("knet", bcm_dir);
    // If the directory could not be made, the || stops before proc_create would be given a null
    // parent.
    if (!knet_dir || !proc_create("all", 0444, knet_dir, &knet_fops)) {
        bkn_proc_cleanup();
        return -1;
    }
    return 0;
}

// Entries go from the innermost outwards. bkn_proc_init also calls this after a partial setup, and
// clearing both pointers makes a second call do nothing.
void bkn_proc_cleanup() {
    if (knet_dir) remove_proc_entry("all", knet_dir);
    if (bcm_dir) remove_proc_entry("knet", bcm_dir);
    if (bcm_dir) remove_proc_entry("bcm", nullptr);
    knet_dir = bcm_dir = nullptr;
}

// ---- Exported snapshots ----------------------------------------------------------------------------
int bkn_get_intr_info(int unit, u32 out[12]) {
    bkn_sinfo* s = diag_unit(unit);
    if (!s) return -EFAULT;
    // Uses the default argument, so every successful call also rewrites the interrupt mask, with
    // no capability check of its own.
    Regs g = read_regs(s);
    // Layout of out: words 0-3 are CTRL and 4-7 DESC0, by channel; the four single registers
    // follow in 8-11.
    for (int ch = 0; ch < 4; ++ch) out[ch] = g.ctrl[ch], out[4 + ch] = g.desc0[ch];
    out[8] = g.stat;
    out[9] = g.stat_clr;
    out[10] = g.irq_stat;
    out[11] = g.irq_mask;
    return 0;
}

// Fills only the ring-wide counters, so it works before the ring has memory. The dcb and cookie
// parts of the record are left untouched; bkn_get_tx_ring_stats fills those.
int bkn_get_tx_stats(int unit, brcm_tx_stats_rec* rec) {
    bkn_sinfo* s = diag_unit(unit);
    if (!s || !rec) return -EFAULT;
    namespace f = brcm_tx_stats;
    bkn_tx_ring& T = s->tx;
    u8* b = rec->bytes;
    put(b, f::free, u32(T.free));
    put(b, f::last, u32(T.last));
    put(b, f::next, u32(T.next));
    put(b, f::packets, u32(T.packets));
    // The record's slots are 32 bits wide: the cast keeps the low half of an address that the proc
    // dump prints in full.
    put(b, f::restart_addr, u32(T.restart_addr));
    put(b, f::base_addr, u32(T.base_addr));
    put(b, f::chain_complete, u32(T.chain_complete));
    put(b, f::maxretry, u32(T.maxretry));
    return 0;
}

int bkn_get_rx_stats(int unit, int ring, brcm_rx_stats_rec* rec) {
    bkn_sinfo* s = diag_unit(unit);
    if (!s || !rec) return -EFAULT;
    // ring indexes s->rx directly below, so both ends of the range are checked first.
    if (ring < 0 || ring >= ringpump::RX_RINGS) {
        gprintk("Fatal error: Invalid channel\n");
        return -EFAULT;
    }
    namespace f = brcm_rx_stats;
    bkn_rx_ring& R = s->rx[ring];
    u8* b = rec->bytes;
    put(b, f::free, u32(R.free));
    put(b, f::last, u32(R.last));
    put(b, f::recv_start, u32(R.recv_start));
    put(b, f::recv_end, u32(R.recv_end));
    put(b, f::running, u32(R.running));
    put(b, f::all_done, u32(R.all_done));
    put(b, f::chain_complete, u32(R.chain_complete));
    put(b, f::packets, u32(R.packets));
    put(b, f::restart_addr, u32(R.restart_addr));
    put(b, f::mop, u32(R.MOP));
    put(b, f::dcb_occupied, u32(R.dcb_occupied));
    put(b, f::maxretry, u32(R.maxretry));
    return 0;
}

int bkn_get_tx_ring_stats(int unit, int index, brcm_tx_stats_rec* rec) {
    bkn_sinfo* s = diag_unit(unit);
    if (!s || !rec || !s->tx.ring) return -EFAULT;
    if (index < 0 || index >= RING_DESCS) {
        gprintk("Fatal error: Invalid Ring id \n");
        return -EFAULT;
    }
    namespace f = brcm_tx_stats;
    // The record has one descriptor image, overwritten by each call, but a cookie slot per index:
    // index 3 lands at f::cookie + 12. The mask 0x007FFFFF covers bits 0-22, from C_COUNT up to
    // C_PURGE.
    dcb_image(rec->bytes + f::dcb, s->tx.ring, index, 0x007FFFFF, dcb::S_COUNT | dcb::S_DONE);
    put(rec->bytes, f::cookie + 4 * unsigned(index), cookie_word(s->tx.cookie[index]));
    return 0;
}

int bkn_get_rx_ring_stats(int unit, int ring, int index, brcm_rx_stats_rec* rec) {
    bkn_sinfo* s = diag_unit(unit);
    if (!s || !rec) return -EFAULT;
    if (ring < 0 || ring >= ringpump::RX_RINGS || index < 0 || index >= RING_DESCS) {
        gprintk("Fatal error: Invalid channel or Ring id\n");
        return -EFAULT;
    }
    // This test must follow the range check, since it already indexes rx[ring].
    if (!s->rx[ring].ring) return -EFAULT;
    namespace f = brcm_rx_stats;
    // Receive copies fewer control bits than transmit (0-18, up to C_RELOAD) but more status bits.
    // S_DATA_ECC and S_HDR_ECC are not in the mask, so those image bits keep the caller's values.
    dcb_image(rec->bytes + f::dcb, s->rx[ring].ring, index, 0x0007FFFF,
              dcb::S_COUNT | dcb::S_END | dcb::S_START | dcb::S_ERROR | dcb::S_DONE);
    put(rec->bytes, f::cookie + 4 * unsigned(index), cookie_word(s->rx[ring].cookie[index]));
    return 0;
}

MODULE_EXPORT(bkn_get_intr_info);
MODULE_EXPORT(bkn_get_tx_stats);
MODULE_EXPORT(bkn_get_rx_stats);
MODULE_EXPORT(bkn_get_tx_ring_stats);
MODULE_EXPORT(bkn_get_rx_ring_stats);
