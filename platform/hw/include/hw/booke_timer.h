// The e500mc cores' time base and watchdog timer, one set per core.
//
// The time base counts at 75 MHz (the rate the device tree reports).  A
// core's watchdog period selector s (TCR bits 0xC0000000 low two, bits
// 0x001E0000 high four) gives a watchdog event every 2^s time-base ticks,
// on the 0-to-1 transition of time-base bit s-1 counted from the least
// significant end; selector 0 gives none.  Each event moves the core's
// state: TSR next-watchdog-enable clear -> set it; else interrupt status
// clear -> set it and, with the interrupt enable, raise the critical
// watchdog exception on that core; else, with a non-zero reset control,
// record it in TSR's reset status and reset the card.  TSR is write one to
// clear; TCR and SPRG3 are plain; writing the time base sets that core's.
//
// Events are seen on the virtual clock's ticks: every event since the last
// look is handled, one after another, when the clock passes it.
//
// Test handle offsets: (core << 12) | SPR number, 32-bit values written raw
// (no write-one-to-clear): TSR 0x150, TCR 0x154, PVR 0x11F, SPRG3 0x113.
#pragma once
#include <array>
#include <mutex>
#include "hw/model.h"
#include "kern/reg_booke.h"
#include "kern/time.h"

namespace booke_hw {
constexpr int nr_cores = 4;
constexpr u64 tb_hz = 75000000;
constexpr u32 pvr_e500mc = 0x80230020;
constexpr int spr_sprg3 = 275, spr_tbl_r = 268, spr_tbu_r = 269, spr_tbl_w = 284, spr_tbu_w = 285;
constexpr int spr_pvr = 287, spr_tsr = 336, spr_tcr = 340;
constexpr u32 tsr_enw = 0x80000000, tsr_wis = 0x40000000, tsr_wrs = 0x30000000;
constexpr u32 tcr_wrc = 0x30000000, tcr_wie = 0x08000000;
}  // namespace booke_hw

class BookeTimersModel : public HwModel, public BookeSprBackend {
public:
    BookeTimersModel();
    ~BookeTimersModel() override;

    int cores() const override { return booke_hw::nr_cores; }
    u32 spr_read(int core, int spr) override;
    void spr_write(int core, int spr, u32 value) override;

    // A core's period selector and its time base now.
    static u32 selector_of(u32 tcr) { return (tcr >> 30 & 3) | (tcr >> 15 & 0x3C); }
    u64 timebase(int core);
    // Watchdog exceptions a core took, and card resets the watchdog caused.
    int exceptions(int core) const;
    int resets() const;
    // Handles what is due now (the clock's timer does this by itself).
    void poll();

    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;

private:
    struct Core {
        u32 tcr = 0, tsr = 0, sprg3 = 0;
        s64 tb_offset = 0;   // this core's time base minus the clock's
        u64 seen = 0;        // time base up to which events were handled
        int exceptions = 0;
    };
    static u64 clock_ticks();
    u64 tb_locked(int core) const;
    void rearm_locked();
    static void timer_fn(unsigned long data);

    mutable std::mutex m_;
    std::array<Core, booke_hw::nr_cores> cores_{};
    int resets_ = 0;
    timer_list timer_;
};
