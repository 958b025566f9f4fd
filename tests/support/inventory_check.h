// Inventory checks for tests: what a load, a failed load or an unload left
// behind, and a walk that fails each fallible service call of a load in
// turn and checks that every failure path gives everything back.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "kern/inventory.h"

// Snapshots the inventory when made; leftovers() names what is live now
// and was not then ("" when nothing).
class InventoryGuard {
public:
    InventoryGuard();
    std::string leftovers() const;
    void restart();   // a new starting point
    const Inventory& start() const { return start_; }

private:
    Inventory start_;
};

// One failed call tried by the walk.
struct FaultStep {
    std::string service;
    int nth = 0;        // 1-based call of that service within the load
    int rc = 0;         // what the load returned with that call failing
    std::string leftovers;
};

struct FaultWalkResult {
    int clean_rc = 0;                 // the load without injected faults
    std::vector<FaultStep> steps;     // one per (service, call) tried
    // Steps whose load left something behind, one line each ("" when none).
    std::string problems() const;
    // How many steps made the load fail.
    int failed_loads() const;
};

// Runs `load` once as is, recording which fallible services it calls and
// how often; undoes it with `unload` (called only when load returned 0).
// Then, for every service and every call index (up to `max_per_service`),
// runs the load again with that one call failing: a load that fails must
// leave the inventory as it found it, one that succeeds anyway must do so
// after `unload`.  Fault counters are reset before every run.
FaultWalkResult walk_load_faults(const std::function<int()>& load, const std::function<void()>& unload,
                                 int max_per_service = 64);

// The same for a module: insmod(name, params) and rmmod(name).
FaultWalkResult walk_module_load_faults(const std::string& name, const std::string& params = "",
                                        int max_per_service = 64);
