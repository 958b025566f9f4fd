// The kernel log.  printk assembles lines as the card's kernel does: a
// leading "<N>" sets the level of the text that follows, a line stays open
// until a newline arrives (a later printk continues it), and a line without
// a level of its own gets the default level 4.
#pragma once
#include <cstdarg>
#include <string>
#include <vector>
#include "kern/types.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list ap);
// The formatter printk uses: the host's conversions plus the kernel's
// %pI4, %pi4, %pI6, %pI6c, %pi6, %pM and %pm.
std::string kvasprintf_k(const char* fmt, va_list ap);

struct LogLine {
    u64 seq;            // 1, 2, ... in order of completion
    int level;          // 0..7
    std::string text;   // without the level prefix and the newline
    // The line as dmesg shows it: "<N>text".
    std::string shown() const { return "<" + std::to_string(level) + ">" + text; }
};

// Completed lines in order (an open, unterminated line is included last).
std::vector<LogLine> log_lines();
// The whole log as "<N>text\n" lines.
std::string log_text();
// True when some line's text contains `needle` (level prefix not included).
bool log_contains(const std::string& needle);
// Number of lines whose text contains `needle`.
int log_count(const std::string& needle);
// Forget every line (dmesg -c).
void log_clear();
// The console: called with each completed line; nullptr turns it off.
using ConsoleSink = void (*)(const LogLine&);
void log_set_console(ConsoleSink sink);

#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)
#define pr_warning(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)

// BUG / WARN: print the kernel's lines and record a failure that test
// fixtures check (bug_count()).  BUG() ends the simulated machine.
[[noreturn]] void kernel_bug(const char* file, int line);
void kernel_warn(const char* file, int line);
int bug_count();       // BUGs and "sleeping in atomic" reports so far
void bug_count_reset();
#define BUG() kernel_bug(__FILE__, __LINE__)
#define BUG_ON(c) do { if (unlikely(c)) BUG(); } while (0)
#define WARN_ON(c) ({ bool __w = !!(c); if (unlikely(__w)) kernel_warn(__FILE__, __LINE__); __w; })
