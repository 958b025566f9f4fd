// Active references: the calls running now in one registered entry (a proc
// or sysfs file, a sysctl table, a driver, a hook).  Every registry that
// calls into a module counts its calls here; removing the entry turns new
// calls away and waits until the ones already inside have returned, so no
// code or data of an unloading owner is entered after its removal returns.
// A removal made from inside one of the entry's own calls (a store that
// removes its own file) does not wait for itself.
#pragma once
#include <atomic>
#include "kern/wait.h"

struct active_ref {
    std::atomic<int> count{0};        // calls inside now
    std::atomic<bool> dead{false};    // removal began: no new calls
    wait_queue_head_t drained;
    active_ref() { drained.name = "active_ref"; }
    active_ref(const active_ref&) = delete;
    active_ref& operator=(const active_ref&) = delete;
};

// Enters the entry: false (and nothing taken) once its removal has begun.
bool active_get(active_ref* a);
// Enters even a dying entry: for the last call a removal must still let
// finish (a release already claimed).  The removal waits for it too.
void active_get_always(active_ref* a);
void active_put(active_ref* a);
// Turns new calls away and waits for those inside, except the calling
// thread's own.  Sleeps only when there is one to wait for.
void active_drain(active_ref* a);
// Whether the removal of the entry has begun.
inline bool active_dead(const active_ref* a) { return a->dead.load(); }

// One call inside an entry, for a scope.
class ActiveCall {
public:
    explicit ActiveCall(active_ref* a) : a_(a), ok_(active_get(a)) {}
    ~ActiveCall() {
        if (ok_) active_put(a_);
    }
    bool ok() const { return ok_; }
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;
private:
    active_ref* a_;
    bool ok_;
};
