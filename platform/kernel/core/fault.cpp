// Fault injection: fallible services count their calls by name.
#include <map>
#include <mutex>
#include <string_view>
#include "kern/fault.h"
#include "kern/machdep.h"

namespace {
struct Injection {
    int first;   // call number (absolute) of the first failure
    int count;
};
struct FaultState {
    std::mutex m;
    // Transparent comparison: a call looks its name up without building a string.
    std::map<std::string, int, std::less<>> calls;
    std::map<std::string, std::vector<Injection>, std::less<>> injections;
    std::vector<std::string> seen;   // in order of first call
};
FaultState& F() {
    static FaultState s;
    return s;
}
}  // namespace

kernel_reset_hook(fault_reset);

bool fault_should_fail(const char* service) {
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    std::string_view name(service);
    auto it = s.calls.find(name);
    if (it == s.calls.end()) {
        it = s.calls.emplace(std::string(name), 0).first;
        s.seen.push_back(service);
    }
    int n = ++it->second;
    if (s.injections.empty()) return false;
    auto inj = s.injections.find(name);
    if (inj == s.injections.end()) return false;
    for (const Injection& i : inj->second)
        if (n >= i.first && n < i.first + i.count) return true;
    return false;
}

void fault_inject(const std::string& service, int nth, int count) {
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    int base = s.calls.count(service) ? s.calls[service] : 0;
    s.injections[service].push_back({base + nth, count});
}

int fault_calls(const std::string& service) {
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.calls.find(service);
    return it == s.calls.end() ? 0 : it->second;
}

void fault_reset() {
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    s.calls.clear();
    s.injections.clear();
    s.seen.clear();
}

std::vector<std::string> fault_services_seen() {
    FaultState& s = F();
    std::lock_guard<std::mutex> g(s.m);
    return s.seen;
}
