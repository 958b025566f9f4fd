// The cores' time base and watchdog timer.
#include "hw/booke_timer.h"

#include "kern/machine.h"

using namespace booke_hw;

namespace {
constexpr u64 ns_per_jiffy = 1000000000ull / HZ;
// 75 MHz: 3 ticks every 40 ns.
constexpr u64 tick_num = 3, tick_den = 40;

// The first event after `seen` for period 2^s: time-base values h + k*2^s
// with h = 2^(s-1).  ~0 when it lies beyond the time base's range.
u64 next_event(u64 seen, u32 s) {
    // The values h + k*2^s are those at which bit s-1 of the time base rises from 0 to 1. The
    // result is strictly later than seen: for s = 3 the events are 4, 12, 20, so seen = 3 gives 4
    // and seen = 4 gives 12. The sums are done in 128 bits so that an event past the 64-bit range
    // shows up as too large instead of wrapping to a small value.
    unsigned __int128 p = (unsigned __int128)1 << s, h = p >> 1;
    unsigned __int128 k = seen >= h ? (seen - h) / p + 1 : 0;
    unsigned __int128 e = h + k * p;
    return e > ~0ull ? ~0ull : u64(e);
}
}  // namespace

BookeTimersModel::BookeTimersModel() : HwModel("coretimers") {
    setup_timer(&timer_, timer_fn, reinterpret_cast<unsigned long>(this));
    timer_.name = nullptr;   // the cores' hardware, not a kernel timer anyone registered
    timer_inventory_exempt(&timer_);
    booke_spr_attach(this);
}

BookeTimersModel::~BookeTimersModel() {
    // Detach before del_timer: a register write arriving in between would go through rearm_locked
    // and queue the timer again for an object about to vanish.
    booke_spr_attach(nullptr);
    del_timer(&timer_);
}

u64 BookeTimersModel::clock_ticks() {
    u64 ns = vclock_ns();
    // Whole 40 ns groups are converted first, then the remainder, because ns * 3 could overflow
    // for large times. 100 ns gives 2 * 3 + 20 * 3 / 40 = 7 ticks, rounded down.
    return ns / tick_den * tick_num + ns % tick_den * tick_num / tick_den;
}

// Each core's time base is the shared clock plus its own offset, modulo 2^64; the caller holds m_.
u64 BookeTimersModel::tb_locked(int core) const { return clock_ticks() + u64(cores_[core].tb_offset); }

u64 BookeTimersModel::timebase(int core) {
    if (core < 0 || core >= nr_cores) return 0;
    std::lock_guard<std::mutex> g(m_);
    return tb_locked(core);
}

int BookeTimersModel::exceptions(int core) const {
    std::lock_guard<std::mutex> g(m_);
    return core >= 0 && core < nr_cores ? cores_[core].exceptions : 0;
}

int BookeTimersModel::resets() const {
    std::lock_guard<std::mutex> g(m_);
    return resets_;
}

u32 BookeTimersModel::spr_read(int core, int spr) {
    std::lock_guard<std::mutex> g(m_);
    // The core number indexes the array as it is, so the caller must pass one below nr_cores.
    Core& c = cores_[core];
    u32 v = 0;
    switch (spr) {
    case spr_tbl_r: return u32(tb_locked(core));   // too frequent to log
    case spr_tbu_r: return u32(tb_locked(core) >> 32);
    case spr_pvr: v = pvr_e500mc; break;
    case spr_sprg3: v = c.sprg3; break;
    case spr_tsr: v = c.tsr; break;
    case spr_tcr: v = c.tcr; break;
    default: break;
    }
    record('R', u64(core) << 12 | u64(spr), 4, v);
    return v;
}

void BookeTimersModel::spr_write(int core, int spr, u32 value) {
    std::lock_guard<std::mutex> g(m_);
    record('W', u64(core) << 12 | u64(spr), 4, value);
    Core& c = cores_[core];
    u64 now = tb_locked(core);
    switch (spr) {
    // Writing a one clears that status bit and writing a zero leaves it.
    case spr_tsr: c.tsr &= ~value; break;
    case spr_tcr:
        // A new selector watches another bit: nothing of the old one's past counts.
        if (selector_of(value) != selector_of(c.tcr)) c.seen = now;
        c.tcr = value;
        break;
    case spr_sprg3: c.sprg3 = value; break;
    case spr_tbl_w:
    case spr_tbu_w: {
        // One half is replaced and the other kept from now: writing 0x10 to the low half at
        // 0x1_0000_0005 gives 0x1_0000_0010.
        u64 tb = spr == spr_tbl_w ? (now & ~0xFFFFFFFFull) | value : (now & 0xFFFFFFFFull) | u64(value) << 32;
        c.tb_offset = s64(tb - clock_ticks());
        // Events the jump passes over do not count; the search goes on from the new value.
        c.seen = tb;
        break;
    }
    default: break;
    }
    rearm_locked();
}

// The clock's timer at the jiffy of the next event of any core.
void BookeTimersModel::rearm_locked() {
    u64 now_ns = vclock_ns();
    u64 best = ~0ull;
    for (const Core& c : cores_) {
        u32 s = selector_of(c.tcr);
        if (!s) continue;
        u64 e = next_event(c.seen, s);
        if (e == ~0ull) continue;
        // Back to clock ticks, then to nanoseconds, rounded up.
        s64 ticks = s64(e - u64(c.tb_offset));
        if (ticks < 0) ticks = 0;
        // Rounding up matters because clock_ticks rounds down: tick 4 becomes 54 ns, where the
        // clock reads 4, while at 53 ns it still reads 3.
        unsigned __int128 ns = ((unsigned __int128)u64(ticks) * tick_den + tick_num - 1) / tick_num;
        if (ns < best) best = ns > ~0ull ? ~0ull : u64(ns);
    }
    if (best == ~0ull) {
        del_timer(&timer_);
        return;
    }
    // An overdue event still waits one jiffy, so it is handled from the timer and not inside the
    // register write that called this.
    u64 delta = best > now_ns ? (best - now_ns + ns_per_jiffy - 1) / ns_per_jiffy : 1;
    if (delta < 1) delta = 1;
    // A more distant event is reached in stages: poll finds nothing due and arms the timer again.
    if (delta > 0x3FFFFFFF) delta = 0x3FFFFFFF;
    mod_timer(&timer_, jiffies + u32(delta));
}

void BookeTimersModel::timer_fn(unsigned long data) { reinterpret_cast<BookeTimersModel*>(data)->poll(); }

void BookeTimersModel::poll() {
    for (int core = 0; core < nr_cores; core++) {
        // Each pass handles one event under the lock, then acts on it with the lock released,
        // since an exception handler that reads or writes these registers takes m_ again. State is
        // read afresh each pass because the handler may have changed it.
        for (;;) {
            bool raise = false, reset = false;
            {
                std::lock_guard<std::mutex> g(m_);
                Core& c = cores_[core];
                u64 now = tb_locked(core);
                u32 s = selector_of(c.tcr);
                if (!s) {
                    c.seen = now;
                    break;
                }
                u64 e = next_event(c.seen, s);
                if (e > now) break;
                // Advancing to the event and not to now lets a late poll work through every period
                // that passed. With no action by software, the first event sets ENW, the second
                // WIS, and the third resets if WRC is nonzero.
                c.seen = e;
                if (!(c.tsr & tsr_enw)) {
                    c.tsr |= tsr_enw;
                } else if (!(c.tsr & tsr_wis)) {
                    c.tsr |= tsr_wis;
                    if (c.tcr & tcr_wie) {
                        raise = true;
                        c.exceptions++;
                    }
                } else if (c.tcr & tcr_wrc) {
                    c.tsr |= c.tcr & tcr_wrc;   // reset status: same bits as the control
                    reset = true;
                    resets_++;
                } else {
                    c.seen = now;   // both set, no reset: nothing changes until software acts
                    break;
                }
            }
            if (reset) machine_stop("reset", "watchdog reset by core " + std::to_string(core));
            if (raise) booke_watchdog_exception(core);
        }
    }
    std::lock_guard<std::mutex> g(m_);
    // The timer fires once per arming, so each poll must queue the next event itself.
    rearm_locked();
}

bool BookeTimersModel::handle_set(u64 off, u64 value) {
    // The offset is split as in the access log: 0x1150 is core 1, register 0x150.
    int core = int(off >> 12);
    int spr = int(off & 0xFFF);
    if (core >= nr_cores) return false;
    std::lock_guard<std::mutex> g(m_);
    Core& c = cores_[core];
    switch (spr) {
    // No rearm is needed, as the time of the next event depends on the selector, seen and the
    // offset, not on the status bits.
    case spr_tsr: c.tsr = u32(value); return true;
    case spr_tcr:
        if (selector_of(u32(value)) != selector_of(c.tcr)) c.seen = tb_locked(core);
        c.tcr = u32(value);
        rearm_locked();
        return true;
    case spr_sprg3: c.sprg3 = u32(value); return true;
    default: return false;
    }
}

bool BookeTimersModel::handle_get(u64 off, u64* value) {
    int core = int(off >> 12);
    int spr = int(off & 0xFFF);
    if (core >= nr_cores) return false;
    // Unlike spr_read, this leaves no entry in the access log.
    std::lock_guard<std::mutex> g(m_);
    const Core& c = cores_[core];
    switch (spr) {
    case spr_tsr: *value = c.tsr; return true;
    case spr_tcr: *value = c.tcr; return true;
    case spr_sprg3: *value = c.sprg3; return true;
    case spr_pvr: *value = pvr_e500mc; return true;
    case spr_tbl_r: *value = u32(tb_locked(core)); return true;
    case spr_tbu_r: *value = u32(tb_locked(core) >> 32); return true;
    default: return false;
    }
}

bool BookeTimersModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    if (!args.empty() && args[0] == "show") {
        std::string why;
        HwArgs a(args, &why);
        if (!a.fits("show")) return a.fail(why.empty() ? "usage: show" : why);
        std::string s;
        std::lock_guard<std::mutex> g(m_);
        for (int core = 0; core < nr_cores; core++) {
            char line[160];
            const Core& c = cores_[core];
            snprintf(line, sizeof line, "core %d: TCR=0x%08x TSR=0x%08x selector=%u tb=%llu exceptions=%d\n", core,
                     c.tcr, c.tsr, selector_of(c.tcr), (unsigned long long)tb_locked(core), c.exceptions);
            s += line;
        }
        *out = s;
        return true;
    }
    return HwModel::handle_action(args, out);
}

std::vector<std::string> BookeTimersModel::handle_help() const {
    return {"coretimers show: each core's TCR, TSR, period selector, time base and watchdog exceptions",
            "coretimers set/get (CORE << 12) | SPR: TSR 0x150, TCR 0x154, SPRG3 0x113 (raw, no write-one-to-clear)"};
}
