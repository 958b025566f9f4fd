// Consoles: the registry printk hands its lines to.
#pragma once
#include "kern/types.h"

struct tty_driver;
struct console {
    char name[16] = {};
    void (*write)(console* co, const char* s, unsigned count) = nullptr;
    tty_driver* (*device)(console* co, int* index) = nullptr;
    int (*setup)(console* co, char* options) = nullptr;
    int (*early_setup)() = nullptr;
    short flags = 0;
    short index = -1;
    void* data = nullptr;
    console* next = nullptr;
};
constexpr short CON_PRINTBUFFER = 1, CON_CONSDEV = 2, CON_ENABLED = 4, CON_BOOT = 8, CON_ANYTIME = 16;

// register_console: without a console= choice the first console that sets
// up (index -1 becomes 0) is enabled; with CON_PRINTBUFFER the log so far
// is replayed to it.  A console that does not enable is not listed.
void register_console(console* co);
int unregister_console(console* co);
console* console_drivers_head();

// printk's levels: a line prints on the registered consoles when its level
// is below console_loglevel (or ignore_loglevel is set).
extern int console_loglevel;
extern int ignore_loglevel;
// The kernel's console_verbose: every level prints from now on (an oops
// raises it so that nothing printed on the way down is lost); a console
// silenced with level 0 stays silent.
inline void console_verbose() {
    if (console_loglevel) console_loglevel = 15;
}
// Non-zero while the kernel reports an oops.
extern int oops_in_progress;
extern int dump_stack_in_progress;

// printk's console path for one completed line of `level` (the text with
// its newline, without the level prefix).  Called under the console lock.
void call_console_drivers(const char* text, unsigned len, int level);
void touch_softlockup_watchdog();
unsigned long softlockup_touches();
