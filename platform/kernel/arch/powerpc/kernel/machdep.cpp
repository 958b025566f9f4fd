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
std::string& chosen() {
    static auto* s = new std::string;
    return *s;
}
void machdep_reset() {
    ppc_md = machdep_calls{};
    chosen().clear();
}
}  // namespace

kernel_reset_hook(machdep_reset);

machine_registrar::machine_registrar(machdep_calls* md, const char* name) { machines().push_back({md, name}); }

std::string machine_name_chosen() { return chosen(); }

bool probe_machine() {
    for (const machine_entry& e : machines()) {
        if (!e.md->probe || !e.md->probe()) continue;
        ppc_md = *e.md;
        chosen() = e.name;
        printk(KERN_INFO "Using %s machine description\n", ppc_md.name ? ppc_md.name : e.name);
        return true;
    }
    return false;
}
