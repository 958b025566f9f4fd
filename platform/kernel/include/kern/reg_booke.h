// Book-E core special registers: the timer control and status registers,
// the time base, the processor version and SPRG3 of each core, read and
// written on the calling CPU, and the critical watchdog exception a core
// takes when its watchdog interrupt fires.
#pragma once
#include "kern/types.h"

struct pt_regs;

// Special register numbers.
constexpr int SPRN_SPRG3 = 275;   // supervisor SPRG3
constexpr int SPRN_TBRL = 268;    // time base, read: lower and upper halves
constexpr int SPRN_TBRU = 269;
constexpr int SPRN_TBWL = 284;    // time base, write
constexpr int SPRN_TBWU = 285;
constexpr int SPRN_PVR = 287;
constexpr int SPRN_TSR = 336;
constexpr int SPRN_TCR = 340;

// TSR bits (write one to clear).
constexpr u32 TSR_ENW = 1u << 31;     // next watchdog enable
constexpr u32 TSR_WIS = 1u << 30;     // watchdog interrupt status
constexpr u32 TSR_WRS = 3u << 28;     // reset status: the reset control of the last watchdog reset

// TCR fields.  The watchdog period selector is six bits split over two
// fields: its low two bits in WP, its high four in WPEXT.
constexpr unsigned TCR_WP_SHIFT = 30;
constexpr unsigned TCR_WRC_SHIFT = 28;
constexpr unsigned TCR_WPEXT_SHIFT = 17;
constexpr u32 TCR_WP = 3u << TCR_WP_SHIFT;         // period selector, low two bits
constexpr u32 TCR_WP_LOW = 1u << TCR_WP_SHIFT;     // the selector's lowest bit
constexpr u32 TCR_WRC = 3u << TCR_WRC_SHIFT;       // reset control
constexpr u32 TCR_WIE = 1u << 27;                  // watchdog interrupt enable
constexpr u32 TCR_WPEXT = 0xFu << TCR_WPEXT_SHIFT; // period selector, high four bits
constexpr u32 TCR_PERIOD = TCR_WP | TCR_WPEXT;     // the whole selector
// Reset control value rc (0 to 3) in place.
constexpr u32 booke_tcr_wrc(u32 rc) { return (rc << TCR_WRC_SHIFT) & TCR_WRC; }
// A 6-bit period selector in place.
constexpr u32 booke_tcr_period(u32 sel) {
    return ((sel << TCR_WP_SHIFT) & TCR_WP) | (((sel >> 2) << TCR_WPEXT_SHIFT) & TCR_WPEXT);
}

// Reads and writes the calling CPU's register.  A CPU that has no core
// (an index past the cores the card has) reads 0 and writes go nowhere.
u32 mfspr(int spr);
void mtspr(int spr, u32 value);
inline u32 get_tbl() { return mfspr(SPRN_TBRL); }
inline u32 get_tbu() { return mfspr(SPRN_TBRU); }

// The kernel's kexec CPU shutdown of a Book-E core: this CPU stops taking
// interrupts from the interrupt controller.  Calls are counted for tests.
void booke_smp_kexec_cpu_down(int crash_shutdown, int secondary);
int booke_kexec_cpu_downs();

// ---- The cores' side (the hardware model) ----------------------------------------
class BookeSprBackend {
public:
    virtual ~BookeSprBackend() = default;
    virtual int cores() const = 0;
    virtual u32 spr_read(int core, int spr) = 0;
    virtual void spr_write(int core, int spr, u32 value) = 0;
};
// The cores' registers for the card's lifetime (nullptr: none; every read is 0).
void booke_spr_attach(BookeSprBackend* b);
// A core's watchdog interrupt: the critical exception runs on that CPU, in
// interrupt context, with the registers of what it interrupted.
void booke_watchdog_exception(int core);
// The exception vector: WatchdogException(regs) calls the card's own
// WatchdogHandler(regs) on the CPU whose watchdog fired.
void WatchdogException(pt_regs* regs);
void WatchdogHandler(pt_regs* regs);
