// Command handlers of /dev/cpld whose register work is not in this build
// yet: each refuses its command with -ENOTTY and names itself, so a
// manager sees which command it reached.
#include "cpld_core.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"

long cpld_cmd_not_built(const char* handler, const char* trace) {
    CPLD_ERR(cpld_core::zenq_drv_log_level, "%s: %s not supported in this build\n", handler, trace);
    return -ENOTTY;
}

#define CPLD_PENDING_HANDLER(name, trace) \
    long name(unsigned long) { return cpld_cmd_not_built(#name, trace); }
CPLD_DUPLEXA_HANDLERS(CPLD_PENDING_HANDLER)
