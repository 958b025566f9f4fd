// Init calls in level order, early parameters and the command line.
#pragma once
#include <string>
#include "kern/types.h"

// Levels, in the order the boot runs them.
enum initcall_level {
    INITCALL_EARLY = 0,   // early_initcall
    INITCALL_PURE,        // pure_initcall
    INITCALL_CORE,
    INITCALL_POSTCORE,
    INITCALL_ARCH,
    INITCALL_SUBSYS,
    INITCALL_FS,
    INITCALL_DEVICE,      // device_initcall and built-in module_init
    INITCALL_LATE,
    INITCALL_NR
};
// Registered when the kernel library loads; within a level they run in
// order of `seq` (a file's definition order, or an explicit number), then
// of registration.
struct initcall_registrar {
    initcall_registrar(initcall_level level, int (*fn)(), const char* name, int seq = 0);
};
#define __define_initcall(level, fn, seq) \
    static initcall_registrar __initcall_##fn(level, fn, #fn, seq)
#define early_initcall(fn) __define_initcall(INITCALL_EARLY, fn, 0)
#define pure_initcall(fn) __define_initcall(INITCALL_PURE, fn, 0)
#define core_initcall(fn) __define_initcall(INITCALL_CORE, fn, 0)
#define postcore_initcall(fn) __define_initcall(INITCALL_POSTCORE, fn, 0)
#define arch_initcall(fn) __define_initcall(INITCALL_ARCH, fn, 0)
#define arch_initcall_seq(fn, seq) __define_initcall(INITCALL_ARCH, fn, seq)
#define subsys_initcall(fn) __define_initcall(INITCALL_SUBSYS, fn, 0)
#define fs_initcall(fn) __define_initcall(INITCALL_FS, fn, 0)
#define device_initcall(fn) __define_initcall(INITCALL_DEVICE, fn, 0)
#define device_initcall_seq(fn, seq) __define_initcall(INITCALL_DEVICE, fn, seq)
#define late_initcall(fn) __define_initcall(INITCALL_LATE, fn, 0)
// Console init calls run in console_init, before any level (the polled
// serial console registers there).
struct console_initcall_registrar { console_initcall_registrar(int (*fn)(), const char* name); };
#define console_initcall(fn) static console_initcall_registrar __con_initcall_##fn(fn, #fn)
void do_console_initcalls();
// Runs every call of one level (the boot does this; tests of a single
// level may too).  As on the card, an error result is not reported and
// does not stop the boot; a call that returns with interrupts off is
// reported and interrupts are turned back on.
void do_initcall_level(initcall_level level);

// ---- Command line -------------------------------------------------------------------
constexpr int COMMAND_LINE_SIZE = 512;
extern char cmd_line[COMMAND_LINE_SIZE];           // from /chosen "bootargs"
extern char boot_command_line[COMMAND_LINE_SIZE];  // copied from cmd_line, parsed for early params
extern char saved_command_line[COMMAND_LINE_SIZE]; // what /proc/cmdline shows
// early_param("wdt", fn): fn gets the text after "wdt=" (or "" for a bare word).
// A non-zero result prints "Malformed early option '<name>'".
struct early_param_registrar { early_param_registrar(const char* name, int (*fn)(char*)); };
#define early_param(str, fn) static early_param_registrar __early_##fn(str, fn)
// __setup("name=", fn) for the normal (late) parameters: fn gets the text
// after the prefix; a non-zero result ends the search for that argument.
struct setup_param_registrar { setup_param_registrar(const char* prefix, int (*fn)(char*)); };
#define __setup(str, fn) static setup_param_registrar __setup_##fn(str, fn)
// Both parse boot_command_line.  parse_early_param runs once per boot.
void parse_early_param();
void parse_setup_params();
// isolcpus= as the scheduler parses it: the isolated CPU mask.
extern unsigned long cpu_isolated_map;
