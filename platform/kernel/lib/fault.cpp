// Fault injection: fallible services count their calls by name.
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include "kern/fault.h"
#include "kern/machdep.h"
#include "kern/types.h"

namespace {
struct Injection {
    int first;   // call number (absolute) of the first failure
    int count;
};
// A service's counter.  Never freed (a reset zeroes it), so a thread's
// cached pointer to it stays valid.
struct Counter {
    std::atomic<int> calls{0};
    u64 seen_gen = 0;          // the generation it was last listed in `seen` (under m)
    const char* name = nullptr;   // the map key's text
};
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct fault_state {
    std::map<std::string, std::vector<Injection>, std::less<>> injections;
    std::vector<std::string> seen;   // in order of first call
};
// The state with its lock and the counters beside it (the counters stay:
// a reset zeroes them).
struct FaultState : fault_state {
    std::mutex m;
    // Transparent comparison: a call looks its name up without building a string.
    std::map<std::string, Counter, std::less<>> calls;
};
FaultState& F() {
    static FaultState s;
    return s;
}

// Moved by every reset; and whether any injection is armed (none: a call
// only counts, without the lock).
constinit std::atomic<u64> fault_gen{1};
constinit std::atomic<bool> armed{false};
// Moved whenever the loader unmaps an object: a name's address can then be
// reused by another text, so names cached by pointer are looked up again.
constinit std::atomic<u64> names_gen{1};

// The calling thread's last counters by name pointer, valid while neither
// generation moved.
struct Hit {
    const char* p = nullptr;
    Counter* c = nullptr;
    u64 gen = 0;
    u64 ngen = 0;
};
constinit thread_local Hit hits[32] __attribute__((tls_model("initial-exec"))) = {};

// The counter of `service`, listed as seen in this generation (under m).
Counter* counter_locked(FaultState& s, const char* service) {
    std::string_view name(service);
    auto it = s.calls.find(name);
    if (it == s.calls.end()) {
        it = s.calls.try_emplace(std::string(name)).first;
        it->second.name = it->first.c_str();
    }
    u64 gen = fault_gen.load(std::memory_order_relaxed);
    if (it->second.seen_gen != gen) {
        it->second.seen_gen = gen;
        s.seen.push_back(service);
    }
    return &it->second;
}
}  // namespace

kernel_reset_hook(fault_reset);

bool fault_should_fail(const char* service) {
    if (!armed.load(std::memory_order_acquire)) {
        u64 gen = fault_gen.load(std::memory_order_acquire);
        u64 ngen = names_gen.load(std::memory_order_acquire);
        Hit& h = hits[(reinterpret_cast<uintptr_t>(service) >> 3) % std::size(hits)];
        if (h.p != service || h.gen != gen || h.ngen != ngen) {
            FaultState& s = F();
            std::lock_guard<std::mutex> g(s.m);
            h = {service, counter_locked(s, service), fault_gen.load(std::memory_order_relaxed), ngen};
        }
        h.c->calls.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    int n = counter_locked(s, service)->calls.fetch_add(1, std::memory_order_relaxed) + 1;
    auto inj = s.injections.find(std::string_view(service));
    if (inj == s.injections.end()) return false;
    for (const Injection& i : inj->second)
        if (n >= i.first && n < i.first + i.count) return true;
    return false;
}

void fault_names_unmapped() { names_gen.fetch_add(1); }

void fault_inject(const std::string& service, int nth, int count) {
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.calls.find(service);
    int base = it != s.calls.end() ? it->second.calls.load() : 0;
    s.injections[service].push_back({base + nth, count});
    armed.store(true, std::memory_order_release);
}

int fault_calls(const std::string& service) {
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.calls.find(service);
    return it == s.calls.end() ? 0 : it->second.calls.load();
}

void fault_reset() {
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    for (auto& [name, c] : s.calls) c.calls.store(0);
    static_cast<fault_state&>(s) = {};
    armed.store(false);
    fault_gen.fetch_add(1);
}

std::vector<std::string> fault_services_seen() {
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    return s.seen;
}
