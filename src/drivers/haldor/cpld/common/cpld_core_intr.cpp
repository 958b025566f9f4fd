// CPLD interrupt event queue: the event pool, the queue, the line
// handlers and the queue's commands.
//
// NOT BUILT YET: the entry points below keep the module whole until the
// queue lands.  The pool is not made, no event is ever queued, the
// handlers answer "not handled", and the queue's commands refuse with
// -ENOTTY.
#include "cpld_core.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"

int cpld_core_interrupt_init(int reserve) {
    (void)reserve;
    return 0;
}

void cpld_core_interrupt_exit(void) {}

cpld_interrupt_event* cpld_core_interrupt_current(void) { return nullptr; }

irqreturn_t cpld_interrupt_handler(int, void*) { return IRQ_NONE; }

irqreturn_t cpld_virtual_interrupt_handler(int, void*) { return IRQ_HANDLED; }

#define CPLD_INTR_PENDING(name) \
    long name(unsigned long) { return cpld_cmd_not_built(#name); }
CPLD_INTR_HANDLERS(CPLD_INTR_PENDING)
