// A fault walk over a table: runs a path (a load, a boot, an open, a work)
// once to count the fallible calls it makes, then once per call with that
// one call failing, and checks each failing run against the path's table:
// what the path must answer, what it must print, and that it leaves
// nothing behind.  Every service the path calls must have a row, so a new
// fallible call that nobody thought about makes the walk fail.
//
//   FaultWalkSpec spec;
//   spec.run = [] { return insmod("tarnbus"); };
//   spec.undo = [] { rmmod("tarnbus"); };
//   spec.table = {{"load_module", fault_any_error},
//                 {"dma_alloc_coherent", -ENOMEM},
//                 {"kmalloc", -ENOMEM}};
//   EXPECT_EQ(walk_faults(spec).problems(), "");
#pragma once
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Row results other than one error number.
constexpr int fault_any_error = INT_MIN;       // some negative result
constexpr int fault_carries_on = 0;            // the path succeeds anyway
constexpr int fault_either = INT_MIN + 1;      // either (the row's message still must appear)

// One row: what a failed call of `service` leads to.
struct FaultCase {
    const char* service;
    int rc;                    // the path's result, or one of the values above
    const char* message = "";  // a log line (or part of one) the failure prints; "" none asked
    int nth = 0;               // only this call of the service (1-based); 0 every call
};

struct FaultWalkStep {
    std::string service;
    int nth = 0;
    int rc = 0;
    std::string problem;   // "" when the step was as its row says
};

struct FaultWalkSpec {
    // Runs the path; its result (0 success).  Faults are armed before it.
    std::function<int()> run;
    // Undoes a run that returned 0 (may be empty).
    std::function<void()> undo;
    // Called after every run (the one without faults first, `step.service`
    // empty), before the undo: anything else wrong with the outcome, ""
    // when fine.
    std::function<std::string(const FaultWalkStep& step)> check;
    // Called after every run, whatever its result, after the undo (a
    // boot's card goes here).
    std::function<void()> cleanup;
    std::vector<FaultCase> table;
    // At most this many calls of one service are failed (0: every call).
    int max_per_service = 0;
    // Compare the inventory before the run and after the undo.  Paths that
    // keep state by design (a boot) check what they keep in `check`.
    bool check_leftovers = true;
};

struct FaultWalkReport {
    int clean_rc = 0;
    std::vector<std::pair<std::string, int>> calls;   // each service with its count, in order of first call
    std::vector<FaultWalkStep> steps;
    std::string clean_problem;                        // the run without faults
    std::vector<std::string> unlisted;                // services the path calls that have no row
    // Everything wrong, one line each ("" when the walk is clean).
    std::string problems() const;
    int calls_of(const std::string& service) const;
    int failed_runs() const;
};

FaultWalkReport walk_faults(const FaultWalkSpec& spec);

// What the kernel holds, counted by kind (the service before the ":" of
// each item), for comparing two runs whose items differ in names and
// addresses (two boots: bus numbers move when a bridge is missing).
std::map<std::string, int> inventory_kinds();
// Kinds of which `now` holds more than `base`, one "kind: +n" per line.
std::string kinds_grown(const std::map<std::string, int>& base, const std::map<std::string, int>& now);
