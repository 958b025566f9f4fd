// Stand-in for the high-availability module boardredund: the three calls
// boardctl makes into it, each recorded with its arguments and the context
// it came from, so tests can check what boardctl handed over and that the
// hard-irq call was made without sleeping and the callbacks under the
// shared I2C lock file.  The redundancy logic itself is not modelled.
#include <cstdio>
#include <mutex>
#include <vector>
#include "boardredund/boardredund.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"

namespace {

// A host mutex, not a kernel lock: the record must not show up in the
// lock-order checker it reports on.
std::mutex record_lock;
std::vector<boardredund_call> calls;

void record(boardredund_fn fn, u32 a0, u32 a1) {
    boardredund_call c{};
    c.fn = fn;
    c.arg0 = a0;
    c.arg1 = a1;
    c.hardirq = in_irq();
    c.softirq = in_softirq();
    c.irqs_off = irqs_disabled();
    c.atomic = in_atomic();
    c.bkl = kernel_locked();
    // Only a process-context caller may look at the namespace (it sleeps on no lock
    // of the caller's, but keeps the hard-irq path free of anything but the record).
    c.lockfile_shared = !c.atomic && flock_count(BOARDREDUND_I2C_LOCK_FILE, F_RDLCK) > 0;
    std::string held;
    for (const std::string& l : lockdep_held()) held += (held.empty() ? "" : ",") + l;
    snprintf(c.locks, sizeof(c.locks), "%s", held.c_str());
    std::lock_guard<std::mutex> g(record_lock);
    calls.push_back(c);
}

int boardredund_init() {
    std::lock_guard<std::mutex> g(record_lock);
    calls.clear();
    return 0;
}

void boardredund_exit() {
    std::lock_guard<std::mutex> g(record_lock);
    calls.clear();
    calls.shrink_to_fit();
}

}  // namespace

int cpld_softirq_fastswitch(u32 status, u32 duplexa_status) {
    record(boardredund_fn::softirq_fastswitch, status, duplexa_status);
    return 0;
}

int cpld_ha_call_all_fastswitch_callbacks(u32 link_state, u32 status) {
    record(boardredund_fn::call_all_fastswitch_callbacks, link_state, status);
    return 0;
}

int cpld_ha_switchover_event() {
    record(boardredund_fn::switchover_event, 0, 0);
    return 0;
}

int boardredund_test_calls() {
    std::lock_guard<std::mutex> g(record_lock);
    return int(calls.size());
}

bool boardredund_test_call(int k, boardredund_call* out) {
    std::lock_guard<std::mutex> g(record_lock);
    if (k < 0 || size_t(k) >= calls.size() || !out) return false;
    *out = calls[size_t(k)];
    return true;
}

void boardredund_test_reset() {
    std::lock_guard<std::mutex> g(record_lock);
    calls.clear();
}

// The exports carry the types of the header, so a client importing with
// those types passes the loader's check.
static_assert(std::is_same_v<decltype(cpld_softirq_fastswitch), cpld_softirq_fastswitch_t>);
static_assert(std::is_same_v<decltype(cpld_ha_call_all_fastswitch_callbacks), cpld_ha_call_all_fastswitch_callbacks_t>);
static_assert(std::is_same_v<decltype(cpld_ha_switchover_event), cpld_ha_switchover_event_t>);
static_assert(std::is_same_v<decltype(boardredund_test_calls), boardredund_test_calls_t>);
static_assert(std::is_same_v<decltype(boardredund_test_call), boardredund_test_call_t>);
static_assert(std::is_same_v<decltype(boardredund_test_reset), boardredund_test_reset_t>);

MODULE_EXPORT(cpld_softirq_fastswitch);
MODULE_EXPORT(cpld_ha_call_all_fastswitch_callbacks);
MODULE_EXPORT(cpld_ha_switchover_event);
MODULE_EXPORT(boardredund_test_calls);
MODULE_EXPORT(boardredund_test_call);
MODULE_EXPORT(boardredund_test_reset);
MODULE_DESC("boardredund", boardredund_init, boardredund_exit);
