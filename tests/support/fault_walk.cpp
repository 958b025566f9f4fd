/*
 * Fails a path's service calls one at a time and collects, as text, how each run differs from its
 * table row. walk_faults first makes a run without faults, whose call counts decide which calls to
 * fail. Each later run arms one fault, goes through run_checked, and is then judged on its result
 * and on whether the call was reached. The fault counters and the kernel log are shared by the
 * runs, so both are cleared ahead of each one.
 */
#include "fault_walk.h"

#include <map>
#include <sstream>

#include "inventory_check.h"
#include "kern/fault.h"
#include "kern/printk.h"

namespace {

// A row for exactly this call wins wherever it stands in the table; otherwise the first row with
// nth 0 serves. With rows for 0 and 3, call 2 gets the former and call 3 the latter. Null when
// neither kind matches.
const FaultCase* row_for(const FaultWalkSpec& spec, const std::string& service, int nth) {
    const FaultCase* any = nullptr;
    for (const FaultCase& c : spec.table) {
        if (service != c.service) continue;
        if (c.nth == nth) return &c;
        if (c.nth == 0 && !any) any = &c;
    }
    return any;
}

// The two special values lie at the bottom of int, away from the error numbers; fault_carries_on
// is 0 and takes the plain comparison.
std::string rc_problem(const FaultCase& row, int rc) {
    bool ok = row.rc == fault_any_error ? rc < 0 : row.rc == fault_either ? true : rc == row.rc;
    if (ok) return "";
    std::string want = row.rc == fault_any_error ? "an error" : std::to_string(row.rc);
    return "returned " + std::to_string(rc) + ", expected " + want;
}

void add(std::string& to, const std::string& what) {
    if (what.empty()) return;
    if (!to.empty()) to += "; ";
    to += what;
}

// One run with the inventory checked around it.  The calls are counted
// before the undo (which may reset the kernel, counters included).
int run_checked(const FaultWalkSpec& spec, const FaultCase* row, FaultWalkStep* step,
                std::vector<std::pair<std::string, int>>* calls) {
    std::string* problem = &step->problem;
    InventoryGuard guard;
    log_clear();
    // The result goes into the step at once because spec.check is handed the step below.
    int rc = step->rc = spec.run();
    calls->clear();
    for (const std::string& s : fault_services_seen()) calls->push_back({s, fault_calls(s)});
    if (row && *row->message && !log_contains(row->message)) add(*problem, std::string("no \"") + row->message + "\"");
    if (spec.check) add(*problem, spec.check(*step));
    if (rc == 0 && spec.undo) spec.undo();
    if (spec.cleanup) spec.cleanup();
    // Compared after undo and cleanup, so only what both of them failed to give back counts.
    if (spec.check_leftovers) {
        std::string left = guard.leftovers();
        if (!left.empty()) add(*problem, "left: " + left);
    }
    return rc;
}

}  // namespace

std::string FaultWalkReport::problems() const {
    std::ostringstream out;
    if (!clean_problem.empty()) out << "without faults (rc " << clean_rc << "): " << clean_problem << "\n";
    for (const std::string& s : unlisted) out << s << ": called " << calls_of(s) << " times, no row in the table\n";
    for (const FaultWalkStep& s : steps)
        if (!s.problem.empty()) out << s.service << " call " << s.nth << " (rc " << s.rc << "): " << s.problem << "\n";
    return out.str();
}

int FaultWalkReport::calls_of(const std::string& service) const {
    for (const auto& [s, n] : calls)
        if (s == service) return n;
    return 0;
}

int FaultWalkReport::failed_runs() const {
    int n = 0;
    for (const FaultWalkStep& s : steps) n += s.rc != 0;
    return n;
}

FaultWalkReport walk_faults(const FaultWalkSpec& spec) {
    FaultWalkReport r;
    fault_reset();
    FaultWalkStep clean;
    r.clean_rc = run_checked(spec, nullptr, &clean, &r.calls);
    r.clean_problem = clean.problem;
    if (r.clean_rc != 0) add(r.clean_problem, "the path fails without any fault");

    for (const auto& [service, n] : r.calls) {
        int last = spec.max_per_service ? std::min(n, spec.max_per_service) : n;
        for (int nth = 1; nth <= last; nth++) {
            const FaultCase* row = row_for(spec, service, nth);
            if (!row) {
                // Noted at call 1 only, so a service is named once however often it is called.
                if (nth == 1) r.unlisted.push_back(service);
                continue;
            }
            FaultWalkStep step;
            step.service = service;
            step.nth = nth;
            fault_reset();
            fault_inject(service, nth);
            std::vector<std::pair<std::string, int>> calls;
            step.rc = run_checked(spec, row, &step, &calls);
            // Counted in this run: nth 3 with only 2 calls made means the fault never struck and
            // the row went untested.
            int reached = 0;
            for (const auto& [s, k] : calls)
                if (s == service) reached = k;
            if (reached < nth) add(step.problem, "the call was not reached");
            add(step.problem, rc_problem(*row, step.rc));
            r.steps.push_back(step);
        }
    }
    fault_reset();
    return r;
}

// An item without a colon is a kind of its own, since substr then takes all of it.
std::map<std::string, int> inventory_kinds() {
    std::map<std::string, int> out;
    for (const std::string& item : inventory_snapshot()) out[item.substr(0, item.find(':'))]++;
    return out;
}

// Walks `now` only, so kinds that shrank or vanished are not reported. A kind missing from `base`
// counts from 0; 3 growing to 5 gives "+2".
std::string kinds_grown(const std::map<std::string, int>& base, const std::map<std::string, int>& now) {
    std::string out;
    for (const auto& [kind, n] : now) {
        auto it = base.find(kind);
        int was = it == base.end() ? 0 : it->second;
        if (n > was) out += kind + ": +" + std::to_string(n - was) + "\n";
    }
    return out;
}
