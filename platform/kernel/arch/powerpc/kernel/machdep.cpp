// Machine descriptions: registered in definition order, the first whose
// probe answers is copied into ppc_md.
#include <string>
#include <vector>

#include "kern/machdep.h"
#include "kern/printk.h"

machdep_calls ppc_md;
boot_hooks board_boot_hooks;

namespace {
struct machine_entry {
    machdep_calls* md;
    const char* name;
};
std::vector<machine_entry>& machines() {
    static auto* v = new std::vector<machine_entry>;
    return *v;
}
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct machdep_state {
    std::string chosen;
};
machdep_state& S() {
    static auto* s = new machdep_state;
    return *s;
}
void machdep_reset() {
    S() = {};
    ppc_md = machdep_calls{};
}
}  // namespace

kernel_reset_hook(machdep_reset);

machine_registrar::machine_registrar(machdep_calls* md, const char* name) { machines().push_back({md, name}); }

std::string machine_name_chosen() { return S().chosen; }

bool probe_machine() {
    for (const machine_entry& e : machines()) {
        if (!e.md->probe || !e.md->probe()) continue;
        ppc_md = *e.md;
        S().chosen = e.name;
        printk(KERN_INFO "Using %s machine description\n", ppc_md.name ? ppc_md.name : e.name);
        return true;
    }
    return false;
}
