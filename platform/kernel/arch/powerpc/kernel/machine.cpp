// The simulated machine's life: stops that never return on the card.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/printk.h"

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct machine_state {
    std::unique_ptr<MachineStop> stopped;
    std::unique_ptr<MachineStop> requested;
};
// The state with its lock and the request's atomic flag beside it.
struct MachineState : machine_state {
    std::mutex m;
    std::atomic<bool> stop_requested{false};
};
MachineState& M() {
    static MachineState s;
    return s;
}
void machine_reset() { machine_clear_stop(); }
}  // namespace

kernel_reset_hook(machine_reset);

namespace {
[[noreturn]] void stop_with(const MachineStop& stop) {
    MachineState& s = M();
    std::unique_lock<std::mutex> g(s.m);
    if (!s.stopped) s.stopped = std::make_unique<MachineStop>(stop);
    MachineStop first = *s.stopped;
    g.unlock();
    throw first;
}
}  // namespace

void machine_stop(const std::string& how, const std::string& why) {
    MachineStop stop;
    stop.how = how;
    stop.why = why;
    stop_with(stop);
}

void machine_stop_handover(const std::string& why, u32 entry, const u32 (&regs)[8]) {
    MachineStop stop;
    stop.how = "kexec";
    stop.why = why;
    stop.entry = entry;
    std::copy(std::begin(regs), std::end(regs), std::begin(stop.regs));
    stop_with(stop);
}

void machine_request_stop(const std::string& how, const std::string& why) {
    MachineState& s = M();
    std::lock_guard<std::mutex> g(s.m);
    s.requested = std::make_unique<MachineStop>(MachineStop{how, why, {}});
    s.stop_requested = true;
}

const MachineStop* machine_stopped() {
    MachineState& s = M();
    std::lock_guard<std::mutex> g(s.m);
    return s.stopped.get();
}

void machine_clear_stop() {
    MachineState& s = M();
    std::lock_guard<std::mutex> g(s.m);
    static_cast<machine_state&>(s) = {};
    s.stop_requested = false;
}

void cpu_relax() {
    MachineState& s = M();
    if (!s.stop_requested) return;
    std::string how, why;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (!s.requested) return;
        how = s.requested->how;
        why = s.requested->why;
        s.requested.reset();
        s.stop_requested = false;
    }
    machine_stop(how, why);
}
