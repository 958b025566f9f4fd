// The switch kit's module skeleton.  A driver built on it supplies its
// record (gmodule_get) and its name (kit_module_name); the skeleton is the
// module's descriptor: at load it runs the driver's init hook, registers
// character device major `major` (256 minors) under the module's name and,
// when the driver has a banner hook, creates /proc/<name> (mode 0666)
// showing the banner.  At unload it undoes that and runs the clean-up hook.
#pragma once
#include "kern/types.h"

struct gmodule_t {
    const char* name;
    int major;
    int minor;
    int (*init)();
    int (*cleanup)();
    int (*pprint)();                              // banner, printed with pprintf
    int (*ioctl)(unsigned int cmd, kulong arg);   // the character device's ioctl
    int (*open)();
    int (*close)();
};

// Supplied by the driver.
gmodule_t* gmodule_get();
extern const char kit_module_name[];

// The kit's print routine: "<module name> (<current pid>): " and the text,
// without a log level.
int gprintk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output of the banner hook (only valid while the banner is being shown).
int pprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
