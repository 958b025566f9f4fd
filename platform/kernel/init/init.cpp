// Init calls by level, console init calls, the command lines, early and
// __setup parameters and the isolated CPUs.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "kern/errno.h"
#include "kern/init.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/wait.h"
#include "kernel/mod_internal.h"

char cmd_line[COMMAND_LINE_SIZE];
char boot_command_line[COMMAND_LINE_SIZE];
char saved_command_line[COMMAND_LINE_SIZE];
unsigned long cpu_isolated_map;

namespace {

struct initcall {
    initcall_level level;
    int (*fn)();
    const char* name;
    int seq;
    int order;    // registration order
};
struct named_hook {
    const char* name;
    int (*fn)(char*);
};
struct init_tables {
    std::vector<initcall> calls;
    std::vector<initcall> console_calls;
    std::vector<named_hook> early;
    std::vector<named_hook> setup;
};
init_tables& T() {
    static auto* t = new init_tables;   // filled while the kernel library loads
    return *t;
}
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct init_state {
    bool early_done = false;
};
init_state st;

void run_one(const initcall& c) {
    c.fn();
    // The kernel threads the call started run before the next call does.
    kthreads_settle(2000);
    // The card's kernel does not report an error code here, only a call
    // that leaves interrupts off.
    if (irqs_disabled()) {
        printk("initcall %s returned with disabled interrupts \n", c.name);
        local_irq_enable();
    }
}

void run_sorted(std::vector<initcall> v) {
    std::stable_sort(v.begin(), v.end(), [](const initcall& a, const initcall& b) {
        return a.seq != b.seq ? a.seq < b.seq : a.order < b.order;
    });
    for (const initcall& c : v) run_one(c);
}

// The kernel's isolcpus= parser: "a", "a-b", comma separated; CPUs past
// NR_CPUS or a malformed list leave what was set before the fault.
int cpulist_parse(const char* s, unsigned long* mask) {
    *mask = 0;
    while (*s) {
        if (*s < '0' || *s > '9') return -EINVAL;
        char* end = nullptr;
        kulong a = simple_strtoul(s, &end, 10), b = a;
        s = end;
        if (*s == '-') {
            s++;
            if (*s < '0' || *s > '9') return -EINVAL;
            b = simple_strtoul(s, &end, 10);
            s = end;
            if (a > b) return -EINVAL;
        }
        if (b >= kulong(NR_CPUS)) return -EINVAL;
        for (kulong c = a; c <= b; c++) *mask |= 1ul << c;
        if (*s == ',') s++;
        else if (*s) return -EINVAL;
    }
    return 0;
}

int isolated_cpu_setup(char* str) {
    cpulist_parse(str, &cpu_isolated_map);
    return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

void init_reset() {
    st = {};
    memset(cmd_line, 0, sizeof cmd_line);
    memset(boot_command_line, 0, sizeof boot_command_line);
    memset(saved_command_line, 0, sizeof saved_command_line);
    cpu_isolated_map = 0;
}

}  // namespace

kernel_reset_hook(init_reset);

initcall_registrar::initcall_registrar(initcall_level level, int (*fn)(), const char* name, int seq) {
    init_tables& t = T();
    t.calls.push_back({level, fn, name, seq, int(t.calls.size())});
}

console_initcall_registrar::console_initcall_registrar(int (*fn)(), const char* name) {
    init_tables& t = T();
    t.console_calls.push_back({INITCALL_EARLY, fn, name, 0, int(t.console_calls.size())});
}

void do_initcall_level(initcall_level level) {
    std::vector<initcall> v;
    for (const initcall& c : T().calls)
        if (c.level == level) v.push_back(c);
    run_sorted(std::move(v));
}

void do_console_initcalls() { run_sorted(T().console_calls); }

early_param_registrar::early_param_registrar(const char* name, int (*fn)(char*)) { T().early.push_back({name, fn}); }
setup_param_registrar::setup_param_registrar(const char* prefix, int (*fn)(char*)) { T().setup.push_back({prefix, fn}); }

// Early parameters are matched by their whole name; each runs once per
// boot even though the boot asks twice (the device-tree scan and
// start_kernel).
void parse_early_param() {
    init_tables& t = T();
    if (st.early_done) return;
    st.early_done = true;
    // Handlers may keep pointers into the line for the rest of the boot.
    static char line[COMMAND_LINE_SIZE];
    static char empty[1];
    strlcpy(line, boot_command_line, sizeof line);
    kmod::for_each_arg(line, [&](char* param, char* val) {
        for (const named_hook& h : t.early) {
            if (strcmp(param, h.name) != 0) continue;
            empty[0] = '\0';
            if (h.fn(val ? val : empty)) printk(KERN_WARNING "Malformed early option '%s'\n", param);
        }
        return 0;
    });
}

// The normal parameters: built-in module parameters ("8250.x=1") by name,
// then __setup handlers by prefix ("isolcpus=").  Anything else is left to
// init, as on the card.
void parse_setup_params() {
    init_tables& t = T();
    static char line[COMMAND_LINE_SIZE];
    strlcpy(line, boot_command_line, sizeof line);
    auto unknown = [&](char* param, char* val) -> int {
        // Join "name=value" (or name="value") again in place for the
        // prefix match.
        if (val && val == param + strlen(param) + 1) {
            val[-1] = '=';
        } else if (val && val == param + strlen(param) + 2) {
            val[-2] = '=';
            memmove(val - 1, val, strlen(val) + 1);
        }
        for (const named_hook& h : t.setup) {
            size_t n = strlen(h.name);
            if (strncmp(param, h.name, n) == 0 && h.fn(param + n)) break;
        }
        return 0;
    };
    kmod::parse_args_in_place("Booting kernel", line, kmod::builtin_params(), unknown);
}
