// printk's consoles: the registry and the path of each line to them, with
// the crash console that gets every line while an oops or a stack dump
// prints, whatever the level and whatever the CPU's state.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include "kern/console.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/serial_core.h"
#include "kern/sync.h"

int console_loglevel = 7;
int ignore_loglevel = 0;
int oops_in_progress = 0;
int dump_stack_in_progress = 0;
EXPORT_SYMBOL(dump_stack_in_progress);
console* cri_msg_con_driver = nullptr;

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct printk_state {
    console* console_list = nullptr;
    int preferred_console = -1;
};
printk_state st;
// An atomic, so beside the state; the reset zeroes it too.
std::atomic<unsigned long> touches{0};

// The crash console takes the line: an oops or a stack dump is printing.
bool crash_output() {
    return cri_msg_con_driver && cri_msg_con_driver->write && (oops_in_progress || dump_stack_in_progress);
}

// console=NAMEidx[,options] on the command line for this console, if any.
bool console_cmdline(const console* co, int* index, std::string* options) {
    std::string line = saved_command_line;
    for (size_t at = line.find("console="); at != std::string::npos; at = line.find("console=", at + 1)) {
        if (at && line[at - 1] != ' ') continue;
        std::string word = line.substr(at + 8, line.find(' ', at) - at - 8);
        std::string name = word.substr(0, word.find(','));
        size_t digits = name.find_first_of("0123456789");
        if (digits == std::string::npos || name.substr(0, digits) != co->name) continue;
        *index = std::atoi(name.c_str() + digits);
        *options = word.find(',') == std::string::npos ? "" : word.substr(word.find(',') + 1);
        return true;
    }
    return false;
}

void printk_consoles_reset() {
    st = {};
    touches = 0;
    oops_in_progress = dump_stack_in_progress = 0;
    cri_msg_con_driver = nullptr;
    console_loglevel = 7;
    ignore_loglevel = 0;
}
}  // namespace
kernel_reset_hook(printk_consoles_reset);

void touch_softlockup_watchdog() { touches.fetch_add(1, std::memory_order_relaxed); }
unsigned long softlockup_touches() { return touches.load(std::memory_order_relaxed); }

console* console_drivers_head() { return st.console_list; }

void register_console(console* co) {
    int index;
    std::string options;
    if (console_cmdline(co, &index, &options)) {
        if (co->index < 0 || co->index == index) {
            co->index = short(index);
            std::vector<char> opt(options.begin(), options.end());
            opt.push_back('\0');
            if (!co->setup || co->setup(co, options.empty() ? nullptr : opt.data()) == 0) {
                co->flags |= CON_ENABLED | CON_CONSDEV;
                st.preferred_console = index;
            }
        }
    } else if (st.preferred_console < 0) {
        if (co->index < 0) co->index = 0;
        if (!co->setup || co->setup(co, nullptr) == 0) {
            co->flags |= CON_ENABLED;
            if (co->device) {
                co->flags |= CON_CONSDEV;
                st.preferred_console = 0;
            }
        }
    }
    if (!(co->flags & CON_ENABLED)) return;
    co->next = st.console_list;
    st.console_list = co;
    // The log so far, as a new console with CON_PRINTBUFFER wants it.
    if (co->flags & CON_PRINTBUFFER)
        for (const LogLine& l : log_lines())
            if (l.level < console_loglevel || ignore_loglevel) {
                std::string t = l.text + "\n";
                co->write(co, t.data(), unsigned(t.size()));
            }
}

int unregister_console(console* co) {
    for (console** p = &st.console_list; *p; p = &(*p)->next)
        if (*p == co) {
            *p = co->next;
            co->next = nullptr;
            co->flags &= ~CON_ENABLED;
            return 0;
        }
    return 1;
}

// __call_console_drivers: every registered console that may print on this
// CPU, then the crash console with no check of CPU state or level.
static void __call_console_drivers(const char* text, unsigned len) {
    for (console* con = st.console_list; con; con = con->next)
        if ((con->flags & CON_ENABLED) && con->write && (cpu_online(smp_processor_id()) || (con->flags & CON_ANYTIME)))
            con->write(con, text, len);
    if (crash_output()) cri_msg_con_driver->write(cri_msg_con_driver, text, len);
}

void call_console_drivers(const char* text, unsigned len, int level) {
    bool registered = (level < console_loglevel || ignore_loglevel) && st.console_list;
    if ((registered || crash_output()) && len) __call_console_drivers(text, len);
}
