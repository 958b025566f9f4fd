// The high-availability module boardredund as boardctl meets it: three
// calls whose results boardctl ignores.  boardredund exports them as module
// symbols; a client imports them by name with MODULE_IMPORT_FN(name,
// name_t), so only their types are declared here.
#pragma once
#include "kern/types.h"

// From the card interrupt, hard-irq context: card interrupt status and the
// duplexa register value.  Must not sleep.
using cpld_softirq_fastswitch_t = int(u32 status, u32 duplexa_status);
// From boardctl's fast-switch work, process context: the link state (the
// duplexa link-state nibble with bit 0 set or cleared) and the card
// interrupt status.  May sleep.
using cpld_ha_call_all_fastswitch_callbacks_t = int(u32 link_state, u32 status);
// From boardctl's RP fast-switch work and its switchover ioctl, process context.
using cpld_ha_switchover_event_t = int();

// ---- The stand-in's test handle (exported for tests and cardsim) ----------------
// Every call above is recorded with its arguments and the context it ran in.
enum class boardredund_fn : int { softirq_fastswitch = 1, call_all_fastswitch_callbacks = 2, switchover_event = 3 };
struct boardredund_call {
    boardredund_fn fn;
    u32 arg0;             // status / link state (0 for the switchover event)
    u32 arg1;             // duplexa value / status (0 for the switchover event)
    bool hardirq;         // in_irq()
    bool softirq;         // in_softirq()
    bool irqs_off;        // irqs_disabled()
    bool atomic;          // in_atomic(): may not sleep
    bool bkl;             // the big kernel lock held by the caller
    bool lockfile_shared; // /tmp/sysctrl_i2c.lck flock-held shared at the call
    char locks[160];      // lock classes the caller holds, in order taken, comma-separated
};
using boardredund_test_calls_t = int();                          // calls recorded
using boardredund_test_call_t = bool(int k, boardredund_call* out);
using boardredund_test_reset_t = void();
// The path whose shared flock the stand-in reports in lockfile_shared.
constexpr const char* BOARDREDUND_I2C_LOCK_FILE = "/tmp/sysctrl_i2c.lck";
