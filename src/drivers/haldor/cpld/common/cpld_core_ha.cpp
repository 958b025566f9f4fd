// Redundancy glue between the CPLD's card and duplexa interrupts and the
// module boardredund, and the panic/reboot notifier.
//
// boardctl binds boardredund's three functions by name at load: without
// boardredund loaded, boardctl does not load.  Keep these imports.
//
// NOT BUILT YET: the fast-switch works and the notifier's register actions.
// The entry points below do nothing yet.
#include <type_traits>
#include "cpld_core.h"
#include "kern/module.h"

MODULE_IMPORT_FN(cpld_softirq_fastswitch, cpld_softirq_fastswitch_t);
MODULE_IMPORT_FN(cpld_ha_call_all_fastswitch_callbacks, cpld_ha_call_all_fastswitch_callbacks_t);
MODULE_IMPORT_FN(cpld_ha_switchover_event, cpld_ha_switchover_event_t);

// True once the loader has bound all three.
bool cpld_ha_redund_bound(void) {
    return cpld_softirq_fastswitch && cpld_ha_call_all_fastswitch_callbacks && cpld_ha_switchover_event;
}

void cpld_ha_schedule_fastswitch(u32 status, u32 duplexa_status, int who) {
    (void)status;
    (void)duplexa_status;
    (void)who;
}

void cpld_ha_flush_fastswitch(void) {}

void cpld_ha_report_switchover(void) {
    if (cpld_ha_switchover_event) cpld_ha_switchover_event();
}

int cpld_core_rp_panic_reboot(notifier_block*, unsigned long, void*) { return NOTIFY_DONE; }
