// The duplexa crash hook: crash_kexec calls it first on every crash entry.
// A module stores its routine here at load and clears it before it goes.
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/module.h"

void (*set_duplexa_state_non_participant)(void) = nullptr;
EXPORT_SYMBOL(set_duplexa_state_non_participant);

namespace {
// A hook left set points into whatever module stored it.
struct crash_hook_boot {
    crash_hook_boot() {
        inventory_register_source("hook", [](Inventory& inv) {
            if (set_duplexa_state_non_participant) inv.insert("hook: set_duplexa_state_non_participant");
        });
    }
} crash_hook_boot_;

void crash_hook_reset() { set_duplexa_state_non_participant = nullptr; }
}  // namespace
kernel_reset_hook(crash_hook_reset);
