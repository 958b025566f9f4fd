// The simulated machine's life: paths that never return on the card
// (restart, panic, reset through a register, hand-over to the next kernel)
// end the machine.  They throw MachineStop, which unwinds to whoever started
// the machine (cardsim or a test), so the host process survives.
#pragma once
#include <string>
#include "kern/types.h"

struct MachineStop {
    std::string how;      // "restart", "halt", "panic", "kexec", "reset"
    std::string why;      // free text: the register write, the panic text
    u32 regs[8] = {};     // entry registers of a hand-over (r3..r10)
    u32 entry = 0;        // where a hand-over enters the next kernel
};

// Records how and why, then throws MachineStop.  The first stop's record
// stays: a stop on the way down (a second crash) does not replace it.
[[noreturn]] void machine_stop(const std::string& how, const std::string& why);
// A hand-over into the next kernel at `entry` with its registers r3..r10.
[[noreturn]] void machine_stop_handover(const std::string& why, u32 entry, const u32 (&regs)[8]);
// Marks a stop that takes effect at the next cpu_relax() on any CPU (a
// model's reset register does this; the CPU spinning after it then stops).
void machine_request_stop(const std::string& how, const std::string& why);
// The last stop, or nullptr while the machine runs.
const MachineStop* machine_stopped();
void machine_clear_stop();
// A busy-wait step: throws MachineStop when a stop was requested.
void cpu_relax();
