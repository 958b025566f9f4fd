// The board's Book-E watchdog driver state (/dev/watchdog), for the crash
// path and for whoever inspects it.
#pragma once
#include <atomic>
#include "kern/types.h"

struct pt_regs;

extern int booke_wdt_period;
extern u32 booke_wdt_enabled;
extern std::atomic<u32> booke_wdt_cpus;
extern std::atomic<u32> booke_wdt_irq;
extern std::atomic<u64> booke_last_ping_time;
extern std::atomic<u64> booke_wdt_tbr_ping;
extern std::atomic<u32> booke_total_pings;
extern std::atomic<u32> booke_change_period;
extern std::atomic<u32> booke_user_enabled;
extern pt_regs* zenq_booke_wdt_register_struct;
extern u32 zenq_booke_wdt_sprn_spr3;
// Whole seconds a period number stands for (the time to reset it gives).
u64 period_to_sec(unsigned period);
