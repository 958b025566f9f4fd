/*
 * Compares the kernel's inventory before and after a load to find what the load left live.
 * walk_load_faults loads once without faults to learn how often each service is called, then loads
 * again for each of those calls with that one failing, through run_once. Each outcome becomes a
 * step, and the result turns the steps into text.
 */
#include "inventory_check.h"

#include <map>
#include <sstream>

#include "kern/fault.h"
#include "kern/module.h"

InventoryGuard::InventoryGuard() : start_(inventory_snapshot()) {}

std::string InventoryGuard::leftovers() const { return inventory_diff(start_, inventory_snapshot()); }

void InventoryGuard::restart() { start_ = inventory_snapshot(); }

std::string FaultWalkResult::problems() const {
    std::ostringstream out;
    for (const FaultStep& s : steps)
        if (!s.leftovers.empty())
            out << s.service << " call " << s.nth << " (rc " << s.rc << ") left: " << s.leftovers << "\n";
    return out.str();
}

int FaultWalkResult::failed_loads() const {
    int n = 0;
    for (const FaultStep& s : steps) n += s.rc != 0;
    return n;
}

namespace {

// One load with the inventory checked around it.
FaultStep run_once(const std::function<int()>& load, const std::function<void()>& unload) {
    FaultStep step;
    InventoryGuard guard;
    step.rc = load();
    if (step.rc == 0) unload();
    step.leftovers = guard.leftovers();
    return step;
}

}  // namespace

FaultWalkResult walk_load_faults(const std::function<int()>& load, const std::function<void()>& unload,
                                 int max_per_service) {
    FaultWalkResult result;
    fault_reset();
    InventoryGuard guard;
    result.clean_rc = load();
    std::map<std::string, int> calls;
    // Read before the unload, so that calls the unload makes are not taken for the load's.
    for (const std::string& s : fault_services_seen()) calls[s] = fault_calls(s);
    if (result.clean_rc == 0) unload();
    // Leftovers of the load without faults are filed as a step with call 0, so problems() prints
    // them along with the others.
    if (std::string left = guard.leftovers(); !left.empty())
        result.steps.push_back({"(none)", 0, result.clean_rc, left});

    for (const auto& [service, n] : calls) {
        // A limit of 0 tries no call here; 3 calls under a limit of 64 are tried as 1, 2, 3.
        for (int nth = 1; nth <= n && nth <= max_per_service; nth++) {
            fault_reset();
            fault_inject(service, nth);
            FaultStep step = run_once(load, unload);
            step.service = service;
            step.nth = nth;
            result.steps.push_back(step);
        }
    }
    fault_reset();
    return result;
}

FaultWalkResult walk_module_load_faults(const std::string& name, const std::string& params, int max_per_service) {
    return walk_load_faults([&] { return insmod(name, params); }, [&] { rmmod(name); }, max_per_service);
}
