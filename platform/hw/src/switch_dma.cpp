// The switch chips' CMIC packet DMA engine (rules in hw/switch_dma.h).
#include "hw/switch_dma.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include "kern/irq.h"
#include "kern/machdep.h"
#include "kern/memory.h"

using namespace cmic;

namespace {
// Models a packet DMA engine: register writes set a channel's first descriptor and start it, and
// run_one then walks descriptors in memory, gathering transmitted packets into egress_ or placing
// injected ones from rxq_. Descriptors are processed only in free-running mode or when a step asks
// for it. Entry points that can raise the interrupt sample output() under mu_ before their change,
// compare it afterwards, and deliver the interrupt once the lock is released. A cost record per
// unit times the model's own work.
SwitchDma* g_units[max_slots];

// The engine's own time (register accesses, DMA runs, injections, the
// captures), kept per unit while a benchmark asks for it ("cost on"), so the
// driver's share of a road can be told from the model's.  Interrupt
// handlers the engine triggers run outside the measured stretches.  The
// stretches are measured in cycles of the host's time-stamp counter (a
// clock read would cost more than many of the stretches it measures) and
// turned into nanoseconds with the rate the counter kept since "cost on".
//
// The timing is not free: each stretch holds part of its own two counter
// reads, and each costs the process its two reads and two counter updates.
// Both are measured once at "cost on" on empty stretches; the first is taken
// out of the engine's time ("ns"), and the whole of it is reported apart
// ("timer_ns"), so a benchmark can take it out of the process's CPU time.
#if defined(__x86_64__) || defined(__i386__)
inline u64 tsc_now() { return __builtin_ia32_rdtsc(); }
#else
// Here the clock's nanoseconds serve as ticks, so the rate to_ns() finds is close to one.
inline u64 tsc_now() {
    return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
#endif
// Totals have two layers: ticks and scopes for the current stretch of "on", ns and timer_ns for
// those already finished. The counters are atomic because a CostScope is built before the unit's
// lock and destroyed after it, so it adds to them unlocked.
struct Cost {
    std::atomic<bool> on{false};
    std::atomic<u64> ticks{0};     // measured stretches, as read
    std::atomic<u64> scopes{0};    // how many
    std::atomic<u64> ns{0};        // what earlier stretches of "on" came to
    std::atomic<u64> timer_ns{0};  // and the timing's own cost in them
    u64 on_ticks = 0;              // the counter and the clock at "cost on"
    std::chrono::steady_clock::time_point on_time;
    u64 inner = 0;                 // ticks an empty stretch measures
    u64 whole = 0;                 // ticks one stretch's timing costs in all

    // Ticks to nanoseconds at the rate since "on".
    double to_ns(double t) const {
        // If the counter moved 3,000,000 while the clock moved 1,000,000 ns, 3,000 ticks come to
        // 1,000 ns. With no counter movement t is returned as it is, which avoids dividing by
        // zero.
        double dt = double(tsc_now() - on_ticks);
        double dns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - on_time).count());
        return dt > 0 ? t * dns / dt : t;
    }
    // The engine's time so far, without what the timing itself put in it.
    u64 ns_now() const {
        if (!on) return ns.load();
        // The correction is an estimate, so it can exceed what was measured; the clamp below keeps
        // the unsigned difference from wrapping. With 10,000 ticks, 100 scopes and inner at 30,
        // 7,000 ticks remain.
        u64 t = ticks.load(), timing = scopes.load() * inner;
        return ns.load() + u64(to_ns(double(t > timing ? t - timing : 0)));
    }
    u64 timer_ns_now() const {
        if (!on) return timer_ns.load();
        return timer_ns.load() + u64(to_ns(double(scopes.load() * whole)));
    }
    void calibrate();
    void set_on(bool want) {
        // A repeated "on" must not throw away the ticks gathered so far or move the rate's
        // reference point.
        if (want == on.load()) return;
        if (want) {
            calibrate();
            ticks = 0;
            scopes = 0;
            on_time = std::chrono::steady_clock::now();
            on_ticks = tsc_now();
            // Set last, so that scopes begin to count only once the counters are zero and the
            // reference point is in place.
            on = true;
        } else {
            // Both conversions need the counters intact and on still true; after the clearing
            // below they would add nothing.
            ns = ns_now();
            timer_ns = timer_ns_now();
            ticks = 0;
            scopes = 0;
            on = false;
        }
    }
    // Leaves on and the rate's reference point alone, so a running measurement continues from
    // zero.
    void reset() {
        ns = 0;
        timer_ns = 0;
        ticks = 0;
        scopes = 0;
    }
};
Cost g_cost[max_slots];

// Adds the ticks between its construction and destruction to one Cost. The record is chosen at
// construction, null meaning that both ends do nothing, so a scope opened while measuring was on
// still adds its ticks if it goes off meanwhile.
class CostScope {
public:
    explicit CostScope(int unit)
        : CostScope(unit >= 0 && unit < max_slots && g_cost[unit].on.load(std::memory_order_relaxed) ? &g_cost[unit]
                                                                                                     : nullptr) {}
    explicit CostScope(Cost* c) : c_(c) {
        if (c_) t0_ = tsc_now();
    }
    ~CostScope() {
        if (c_) {
            // The closing counter read is taken before the first update, so the cost of the two
            // updates stays out of ticks and shows only in whole.
            c_->ticks.fetch_add(tsc_now() - t0_, std::memory_order_relaxed);
            c_->scopes.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // A copy would add the same stretch a second time.
    CostScope(const CostScope&) = delete;
    CostScope& operator=(const CostScope&) = delete;
private:
    Cost* c_;
    u64 t0_ = 0;
};

// Empty stretches on a scratch record: the median of what one measures, and
// the least of a few rounds' mean cost of a whole stretch.
void Cost::calibrate() {
    constexpr int n = 255;
    u64 d[n];
    for (int round = 0; round < 5; round++) {
        Cost scratch;
        u64 a = tsc_now();
        // The outer counter reads span the loop, so the mean covers each scope's two reads and two
        // updates, which a scope cannot see in its own ticks.
        for (int i = 0; i < n; i++) {
            CostScope empty(&scratch);
        }
        u64 mean = (tsc_now() - a) / n;
        d[round] = mean;
    }
    // Disturbances can only lengthen a round, so the least mean is nearest to the real cost.
    whole = *std::min_element(d, d + 5);
    Cost scratch;
    for (int i = 0; i < n; i++) {
        u64 before = scratch.ticks.load();
        {
            CostScope empty(&scratch);
        }
        d[i] = scratch.ticks.load() - before;
    }
    // Only the middle element, index 127 of 255, needs to be in sorted position. A median is not
    // pulled up by the few samples that an interruption stretched.
    std::nth_element(d, d + n / 2, d + n);
    inner = d[n / 2];
}

std::string hex_of(const std::vector<u8>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // High nibble first: 0xA5 becomes "a5".
    for (u8 c : b) { s += d[c >> 4]; s += d[c & 15]; }
    return s;
}
}  // namespace

// The read-only slot header the kernel BDE scans.
class SwitchDma::Slot : public MmioRegion {
public:
    explicit Slot(SwitchDma* m) : m_(m) {}
    u64 mmio_read(u64 off, unsigned size) override {
        u32 v = 0;
        // The switch works on the aligned word; an offset without a case reads as zero.
        switch (u32(off & ~3ull)) {
        case slot_device_id: v = chip_device_id; break;
        case slot_revision: v = chip_revision; break;
        case slot_base_hi: v = u32(m_->window_phys() >> 32); break;
        case slot_base_lo: v = u32(m_->window_phys()); break;
        case slot_win_size: v = u32(window_size); break;
        case slot_irq: v = m_->irq(); break;
        case slot_type: v = chip_type_flags; break;
        default: break;
        }
        if (size == 4) return v;
        // Picks the big-endian lane: one byte at offset 1 shifts by 16, two bytes at offset 2
        // shift by 0.
        unsigned shift = (4 - size - unsigned(off & 3)) * 8;
        return (v >> shift) & ((1ull << (size * 8)) - 1);
    }
    void mmio_write(u64, unsigned, u64) override {}
    std::string mmio_name() const override { return m_->name() + "-slot"; }
private:
    SwitchDma* m_;
};

SwitchDma::SwitchDma(int unit) : HwModel("switch" + std::to_string(unit)), unit_(unit) {
    // Has to exist before the second mapping below, which takes its raw pointer.
    slot_ = std::make_unique<Slot>(this);
    phys_map_mmio(window_phys(), window_size, this);
    phys_map_mmio(slot_base + u64(unit) * slot_stride, slot_stride, slot_.get());
    // The revision goes above bit 15 and the device id below it.
    plain_[dev_rev_id] = chip_revision << 16 | chip_device_id;
    if (unit >= 0 && unit < max_slots) {
        g_units[unit] = this;
        // The cost record is global and outlives a unit object. Switching off folds running ticks
        // into ns, so it has to come before the reset for the new unit to start from zero.
        g_cost[unit].set_on(false);
        g_cost[unit].reset();
    }
    // The unit's interrupt line: now on a running kernel, else on first use.
    if (kernel_booted()) virq_ = irq_alloc_virq(name());
}

SwitchDma::~SwitchDma() {
    // The mappings were given raw pointers to this object and its slot, so they go before the
    // members are destroyed.
    phys_unmap_mmio(slot_base + u64(unit_) * slot_stride);
    phys_unmap_mmio(window_phys());
    if (virq_) irq_free_virq(virq_);
    // A newer object may have taken over this unit number, so the entry is cleared only while it
    // still points here.
    if (unit_ >= 0 && unit_ < max_slots && g_units[unit_] == this) g_units[unit_] = nullptr;
}

// Returns null for a number out of range as well as for a unit that does not exist.
SwitchDma* switch_dma_unit(int unit) { return unit >= 0 && unit < max_slots ? g_units[unit] : nullptr; }

// Zero means that no line is allocated yet. The lock keeps two first callers from allocating one
// each, and rose_virq_locked() makes the same check under it.
unsigned SwitchDma::irq() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!virq_) virq_ = irq_alloc_virq(name());
    return virq_;
}

// ---- Registers ---------------------------------------------------------------------

u32 SwitchDma::stat_value() const {
    u32 v = 0;
    // Three groups of flags, four bits apart: channel 2 with its chain and a descriptor done, but
    // not active, reads 0x44.
    for (int c = 0; c < channels; ++c) {
        if (ch_[c].chain_done) v |= 1u << c;
        if (ch_[c].desc_done) v |= 1u << (4 + c);
        if (ch_[c].active) v |= 1u << (8 + c);
    }
    return v;
}

u32 SwitchDma::irq_stat_value() const {
    u32 v = 0;
    // Two bits per channel from bit 15 downwards, chain done above descriptor done: channel 1 with
    // both set gives 0x3000.
    for (int c = 0; c < channels; ++c) {
        if (ch_[c].chain_done) v |= 0x8000u >> (2 * c);
        if (ch_[c].desc_done) v |= 0x4000u >> (2 * c);
    }
    return v;
}

// Status words are computed from the channel flags instead of being stored, and an offset without
// an entry in plain_ reads as zero. Reading changes nothing, so reg() can use it for inspection
// too.
u32 SwitchDma::read_reg(u32 off) {
    // Each bank is four consecutive words, so dma_ctrl0 + 8 selects channel 2.
    if (off >= dma_ctrl0 && off < dma_ctrl0 + 16 && !(off & 3)) return ch_[(off - dma_ctrl0) / 4].ctrl;
    if (off >= dma_desc0 && off < dma_desc0 + 16 && !(off & 3)) return ch_[(off - dma_desc0) / 4].desc0;
    if (off == dma_stat) return stat_value();
    if (off == dma_stat_clr) return 0;
    if (off == irq_stat) return irq_stat_value();
    if (off == irq_mask) return mask_;
    auto it = plain_.find(off);
    return it == plain_.end() ? 0 : it->second;
}

// Changes register and channel state only; no descriptor is touched here. Running the engine and
// working out the interrupt are left to the caller, which holds the lock.
void SwitchDma::write_reg(u32 off, u32 v) {
    if (off >= dma_ctrl0 && off < dma_ctrl0 + 16 && !(off & 3)) {
        Chan& c = ch_[(off - dma_ctrl0) / 4];
        u32 old = c.ctrl;
        c.ctrl = v;
        // Abort is tested first, so it wins over a start bit in the same write.
        if (v & ctrl_abort) {
            if (!abort_stuck_) c.active = false;
        } else if ((v & ctrl_start) && !(old & ctrl_start)) {
            // Starting needs the bit to go from 0 to 1. Writing ctrl again with start still set
            // leaves a running chain where it is; to begin again at desc0, software has to clear
            // the bit first.
            c.active = true;
            c.chain_done = false;
            c.cur = c.desc0;
        } else if (!(v & ctrl_start)) {
            // Clearing start stops the channel at once. cur keeps its place for inspection, but
            // the next start loads it from desc0 again.
            c.active = false;
        }
        return;
    }
    // Writing this does not move a running channel, since cur is loaded from it only at a start.
    if (off >= dma_desc0 && off < dma_desc0 + 16 && !(off & 3)) { ch_[(off - dma_desc0) / 4].desc0 = v; return; }
    if (off == dma_stat || off == irq_stat) return;   // read-only
    if (off == dma_stat_clr) {
        // The value is a mask, so 0x5 clears channels 0 and 2. Only desc_done is cleared;
        // chain_done stays set until the channel's next start.
        for (int c = 0; c < channels; ++c)
            if (v & (1u << c)) ch_[c].desc_done = false;
        return;
    }
    if (off == irq_mask) { mask_ = v; return; }
    plain_[off] = v;
}

u64 SwitchDma::mmio_read(u64 off, unsigned size) {
    u64 v;
    {
        // Declared before the lock guard, so time spent waiting for the lock is measured as well.
        CostScope cost(unit_);
        std::lock_guard<std::recursive_mutex> g(mu_);
        u32 w = read_reg(u32(off & ~3ull));
        // A narrow read takes its big-endian lane: two bytes at offset 2 of 0x11223344 give
        // 0x3344.
        v = size == 4 ? w : (w >> ((4 - size - unsigned(off & 3)) * 8)) & ((1ull << (size * 8)) - 1);
        record('R', off, size, v);
    }
    return v;
}

void SwitchDma::mmio_write(u64 off, unsigned size, u64 val) {
    bool before;
    unsigned rose;
    {
        CostScope cost(unit_);
        std::lock_guard<std::recursive_mutex> g(mu_);
        record('W', off, size, val);
        before = output();
        // Only full words reach the registers; a narrower write is logged but changes none of
        // them.
        if (size == 4) write_reg(u32(off), u32(val));
        if (free_running_) run_free();
        // Computed after the free run, so completions caused by this very write count towards the
        // rise.
        rose = rose_virq_locked(before);
    }
    deliver_virq(rose);
}

// Lock held.  The interrupt to deliver when the output rose since `before`.
unsigned SwitchDma::rose_virq_locked(bool before) {
    // Only a change from low to high gives an interrupt; an output that was already up returns 0,
    // meaning nothing to deliver.
    if (before || !output()) return 0;
    // The unit may have been built before the kernel was running, in which case the line is
    // allocated here.
    if (!virq_) virq_ = irq_alloc_virq(name());
    return virq_;
}

// Outside the model's lock: the handler reads our registers.
void SwitchDma::deliver_virq(unsigned v) {
    if (v) irq_deliver_virq(v);
}

// ---- The engine ----------------------------------------------------------------------

bool SwitchDma::fetch_desc(u64 bus, u8* d) {
    // A descriptor outside live DMA memory is counted and not read; the false result makes run_one
    // stop the channel.
    if (!dma_target_is_live(bus, 64)) { ++viol_.dead_target; return false; }
    return phys_read(bus - pci_dram_offset, d, 64);
}

// Writes the status word alone, so the rest of the descriptor stays as it is in memory.
void SwitchDma::put_status(u64 bus, u32 w15) {
    u8 b[4];
    be32_store(b, w15);
    phys_write(bus - pci_dram_offset + dcb_w15, b, 4);
}

// Completes one descriptor and returns true, or returns false when the channel cannot advance: it
// is inactive, its ring is empty, a descriptor cannot be fetched, or too many reloads follow each
// other. Callers can therefore loop until it returns false. The lock must be held.
bool SwitchDma::run_one(int chn) {
    Chan& c = ch_[chn];
    bool tx = (c.ctrl & ctrl_dir) != 0;   // the direction bit decides, whatever the channel
    if (!c.active) return false;
    // Channel 1 receives from ring 0, channel 2 from ring 1. The channel stays active while it
    // waits, so a later injection continues at the same descriptor.
    if (!tx && rxq_[chn - 1].empty()) return false;   // waits, unfetched
    // Follow reload descriptors (a bounded number, so a loop of them stops).
    u8 d[64];
    for (int hops = 0;; ++hops) {
        // Hops 0 to 4 allow five fetches, so five reloads in a row stop the channel. Neither
        // failure sets chain_done.
        if (hops > 4 || !fetch_desc(c.cur, d)) { c.active = false; return false; }
        u32 w1 = be32_load(d + dcb_w1), w15 = be32_load(d + dcb_w15);
        // Counts a descriptor whose done bit was still set when the engine reached it; it is
        // processed all the same.
        if (w15 & st_done) ++viol_.already_done;
        if (!(w1 & c_reload)) break;
        // In a reload descriptor word 0 is the address of the next descriptor, not of a buffer. It
        // is marked done itself, but neither sets desc_done nor counts as completed.
        put_status(c.cur, w15 | st_done);
        c.cur = be32_load(d + dcb_w0);
    }
    u32 addr = be32_load(d + dcb_w0), w1 = be32_load(d + dcb_w1);
    u32 room = w1 & c_count_mask;
    u32 status = 0;
    if (tx) {
        std::vector<u8> buf(room);
        // A dead buffer is counted but does not end the packet: buf stays zero-filled, and its
        // length still enters the packet and the status.
        if (room && !dma_target_is_live(addr, room)) ++viol_.dead_target;
        else if (room) phys_read(addr - pci_dram_offset, buf.data(), room);
        c.tx_bytes.insert(c.tx_bytes.end(), buf.begin(), buf.end());
        ++c.tx_descs;
        status = room;
        // c_sg marks that more fragments follow: 64 bytes with it and 36 without it leave as one
        // 100-byte packet with descs = 2.
        if (!(w1 & c_sg)) {
            egress_.push_back({std::move(c.tx_bytes), c.tx_descs});
            // A moved-from vector has no guaranteed content, so it is emptied explicitly for the
            // next packet.
            c.tx_bytes.clear();
            c.tx_descs = 0;
        }
    } else {
        RxPacket& p = rxq_[chn - 1].front();
        size_t left = p.bytes.size() - c.pkt_off;
        // A 100-byte packet meeting 64-byte buffers places 64 bytes first and 36 from the next
        // descriptor.
        u32 n = u32(std::min<size_t>(left, room));
        // Bytes for a dead buffer are lost, yet pkt_off still moves past them below.
        if (n && !dma_target_is_live(addr, n)) ++viol_.dead_target;
        else if (n) phys_write(addr - pci_dram_offset, p.bytes.data() + c.pkt_off, n);
        // The offset alone is not enough: a first descriptor without room leaves it at zero, and
        // pkt_first then keeps the next one from being taken as the start again.
        bool first = c.pkt_off == 0 && c.pkt_first;
        if (first) {
            // The four header words go into the descriptor itself, bytes 8 to 23, and only for the
            // packet's first descriptor.
            u8 hdr[16];
            for (int i = 0; i < 4; ++i) be32_store(hdr + 4 * i, p.hdr[i]);
            phys_write(c.cur - pci_dram_offset + 8, hdr, 16);
        }
        c.pkt_off += n;
        // An empty packet is last straight away and uses up one descriptor with a count of zero.
        bool last = c.pkt_off >= p.bytes.size();
        // The reported count can be raised above the bytes really placed; pkt_off uses the true n.
        status = n + overreport_;
        if (overreport_) ++viol_.over_count;
        status |= p.err_status & (st_err_cell | st_err_data_ecc | st_err_hdr_ecc);
        // The packet does not fit and no further fragment is allowed, so it is cut here with an
        // error flag and its remaining bytes are dropped with it.
        if (!last && !(w1 & c_sg)) { status |= st_err_cell; last = true; }
        if (first && !p.no_start) status |= st_start;
        if (last && !p.no_end) status |= st_end;
        c.pkt_first = false;
        if (last) {
            // Its storage is kept for a later injection (up to a bound).
            if (spare_.size() < max_spare) spare_.push_back(std::move(p.bytes));
            // p refers to this queue entry, so it must not be used from here on.
            rxq_[chn - 1].pop_front();
            c.pkt_off = 0;
            c.pkt_first = true;
        }
    }
    // Written after the payload and the header, so whoever sees the done bit finds the rest in
    // place.
    put_status(c.cur, (status & ~st_done) | st_done);
    c.desc_done = true;
    ++c.completed;
    // Descriptors of a chain lie next to each other, 64 bytes each; one without c_chain ends the
    // chain.
    c.cur += 64;
    if (!(w1 & c_chain)) { c.active = false; c.chain_done = true; }
    return true;
}

// Runs each channel until it cannot advance, in channel order. The lock must be held.
void SwitchDma::run_free() {
    for (int c = 0; c < channels; ++c)
        while (run_one(c)) {}
}

// The budget is shared, lower channels first: with k = 5 and three completions on channel 0, at
// most two are left for the others. Each channel takes the lock and delivers its interrupt
// separately.
int SwitchDma::step(int k) {
    int done = 0;
    for (int c = 0; c < channels && done < k; ++c) done += step_channel(c, k - done);
    return done;
}

int SwitchDma::step_channel(int ch, int k) {
    if (ch < 0 || ch >= channels) return 0;
    bool before;
    unsigned rose;
    int done = 0;
    {
        CostScope cost(unit_);
        std::lock_guard<std::recursive_mutex> g(mu_);
        before = output();
        while (done < k && run_one(ch)) ++done;
        // One comparison for the whole batch, so a call delivers at most one interrupt however
        // many descriptors it completes.
        rose = rose_virq_locked(before);
    }
    deliver_virq(rose);
    return done;
}

void SwitchDma::set_free_running(bool on) {
    bool before;
    unsigned rose;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        before = output();
        free_running_ = on;
        // Channels started earlier catch up now instead of waiting for the next register write or
        // injection.
        if (on) run_free();
        rose = rose_virq_locked(before);
    }
    deliver_virq(rose);
}

void SwitchDma::inject(int ring, RxPacket p) {
    // A ring out of range drops the packet without a report.
    if (ring < 0 || ring > 2) return;
    unsigned rose;
    {
        CostScope cost(unit_);
        std::lock_guard<std::recursive_mutex> g(mu_);
        rose = queue_locked(ring, std::move(p));
    }
    deliver_virq(rose);
}

void SwitchDma::inject(int ring, const std::vector<u8>& bytes) {
    if (ring < 0 || ring > 2) return;
    unsigned rose;
    {
        CostScope cost(unit_);
        std::lock_guard<std::recursive_mutex> g(mu_);
        // The bytes go into the storage of a packet already placed, if any.
        RxPacket p;
        if (!spare_.empty()) {
            p.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
        // assign() can reuse the capacity the recycled vector still has, which saves an
        // allocation.
        p.bytes.assign(bytes.begin(), bytes.end());
        rose = queue_locked(ring, std::move(p));
    }
    deliver_virq(rose);
}

// Lock held.  Queues a packet, runs the engine if it is free-running, and
// returns the interrupt to deliver if the output rose.
unsigned SwitchDma::queue_locked(int ring, RxPacket&& p) {
    bool before = output();
    rxq_[ring].push_back(std::move(p));
    if (free_running_) run_free();
    return rose_virq_locked(before);
}

// A packet that is only partly placed still counts, since it leaves the queue with its last
// fragment.
size_t SwitchDma::rx_pending(int ring) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return ring >= 0 && ring <= 2 ? rxq_[ring].size() : 0;
}

// Returns a copy, so the caller can read it without the lock.
std::vector<SwitchDma::TxPacket> SwitchDma::egress() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return egress_;
}
void SwitchDma::clear_egress() {
    CostScope cost(unit_);
    std::lock_guard<std::recursive_mutex> g(mu_);
    egress_.clear();
}
SwitchDma::Violations SwitchDma::violations() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return viol_;
}
// The extra is added to the count of each receive descriptor completed from now on; zero ends it.
void SwitchDma::set_count_overreport(u32 extra) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    overreport_ = extra;
}
// While set, an abort leaves the channel active. A write with both abort and start clear still
// stops it.
void SwitchDma::set_abort_stuck(bool on) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    abort_stuck_ = on;
}
SwitchDma::ChannelState SwitchDma::channel(int ch) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // The mask keeps the index within four channels, so 5 reads channel 1.
    const Chan& c = ch_[ch & 3];
    return {c.active, c.cur, c.completed};
}
u32 SwitchDma::reg(u32 off) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return read_reg(off);
}

// ---- Test handle ---------------------------------------------------------------------

bool SwitchDma::handle_set(u64 off, u64 value) {
    if (off >= cmic::window_size || (off & 3)) return false;
    bool before;
    unsigned rose;
    {
        // Takes the register path of a CPU write, but without a log entry and without running the
        // engine.
        std::lock_guard<std::recursive_mutex> g(mu_);
        before = output();
        write_reg(u32(off), u32(value));
        rose = rose_virq_locked(before);
    }
    deliver_virq(rose);
    return true;
}

bool SwitchDma::handle_get(u64 off, u64* value) {
    if (off >= cmic::window_size || (off & 3)) return false;
    *value = reg(u32(off));
    return true;
}

std::vector<std::string> SwitchDma::handle_help() const {
    return {name() + " inject RING HEX      queue a received packet for ring 0..2",
            name() + " egress [clear]       show (and clear) the transmitted packets",
            name() + " step K               complete up to K descriptors",
            name() + " run on|off           free-running engine",
            name() + " status               channels, status registers and violations",
            name() + " cost [on|off|reset]  the engine's own time in ns (kept while on)",
            name() + " log clear            drop the CPU access log"};
}

// Arguments are checked before anything is changed, so a refused command leaves the unit as it
// was. Words not known here go to the base class.
bool SwitchDma::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs w(args, out);
    const std::string a = args.empty() ? "" : args[0];
    u64 v = 0;
    size_t which = 0;
    if (a == "inject") {
        std::vector<u8> bytes;
        if (!w.fits("inject RING HEX")) return false;
        if (!w.number(1, "RING", ~0ull, &v)) return false;
        if (v > 2) return w.fail("no such ring " + args[1] + " (rings 0 to 2)");
        if (!w.bytes(2, "HEX", &bytes)) return false;
        inject(int(v), bytes);
        *out = "queued " + std::to_string(bytes.size()) + " bytes on ring " + std::to_string(v);
        return true;
    }
    if (a == "egress") {
        if (!w.fits("egress [clear]") || (args.size() == 2 && !w.choice(1, "egress", {"clear"}, &which))) return false;
        auto e = egress();
        std::string s;
        for (size_t i = 0; i < e.size(); ++i)
            s += std::to_string(i) + ": len=" + std::to_string(e[i].bytes.size()) + " descs=" +
                 std::to_string(e[i].descs) + " " + hex_of(e[i].bytes) + "\n";
        if (args.size() == 2) clear_egress();
        *out = s.empty() ? "no packets" : s.substr(0, s.size() - 1);
        return true;
    }
    if (a == "step") {
        // The limit is the largest int, so the cast below keeps the value.
        if (!w.fits("step K") || !w.number(1, "K", 0x7FFFFFFF, &v)) return false;
        *out = "completed " + std::to_string(step(int(v)));
        return true;
    }
    if (a == "run") {
        if (!w.fits("run on|off") || !w.choice(1, "run", {"on", "off"}, &which)) return false;
        set_free_running(which == 0);
        *out = std::string("free-running ") + args[1];
        return true;
    }
    if (a == "cost") {
        if (!w.fits("cost [on|off|reset]")) return false;
        if (args.size() == 2 && !w.choice(1, "cost", {"on", "off", "reset"}, &which)) return false;
        Cost* c = unit_ >= 0 && unit_ < max_slots ? &g_cost[unit_] : nullptr;
        if (!c) return w.fail("no cost kept for this unit");
        if (args.size() == 2) {
            // which is the position in the list above: 0 for on, 1 for off, 2 for reset. The
            // report below is made afterwards and shows the new state.
            if (which < 2) c->set_on(which == 0);
            else c->reset();
        }
        *out = "ns=" + std::to_string(c->ns_now()) + " timer_ns=" + std::to_string(c->timer_ns_now()) +
               (c->on ? " on" : " off");
        return true;
    }
    if (a == "log") {
        if (!w.fits("log clear") || !w.choice(1, "log", {"clear"}, &which)) return false;
        // The log is appended to under this lock, so it has to be cleared under it too.
        std::lock_guard<std::recursive_mutex> g(mu_);
        clear_log();
        *out = "log cleared";
        return true;
    }
    if (a == "status") {
        if (!w.fits("status")) return false;
        char line[160];
        std::string s;
        // Held for the whole report, so the channel lines and the status words describe the same
        // moment.
        std::lock_guard<std::recursive_mutex> g(mu_);
        for (int c = 0; c < channels; ++c) {
            snprintf(line, sizeof line, "ch%d ctrl=0x%x desc0=0x%08x active=%d cur=0x%08llx completed=%d\n", c,
                     ch_[c].ctrl, ch_[c].desc0, ch_[c].active, (unsigned long long)ch_[c].cur, ch_[c].completed);
            s += line;
        }
        snprintf(line, sizeof line,
                 "dma_stat=0x%x irq_stat=0x%x irq_mask=0x%x rx_pending=%zu,%zu,%zu egress=%zu mode=%s\n",
                 stat_value(), irq_stat_value(), mask_, rxq_[0].size(), rxq_[1].size(), rxq_[2].size(),
                 egress_.size(), free_running_ ? "free" : "step");
        s += line;
        snprintf(line, sizeof line, "violations already_done=%d dead_target=%d over_count=%d", viol_.already_done,
                 viol_.dead_target, viol_.over_count);
        s += line;
        *out = s;
        return true;
    }
    return HwModel::handle_action(args, out);
}
