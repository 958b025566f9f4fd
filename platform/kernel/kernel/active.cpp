// Active references (see kern/active.h).  Each thread remembers the entries
// it is inside, so that a removal from within an entry's own call waits
// only for the others.
#include "kern/active.h"
#include <algorithm>
#include <vector>

namespace {
thread_local std::vector<const active_ref*> inside;

void leave(active_ref* a) {
    a->count.fetch_sub(1);
    if (a->dead.load()) wake_up_all(&a->drained);
}
}  // namespace

bool active_get(active_ref* a) {
    a->count.fetch_add(1);
    if (a->dead.load()) {
        leave(a);
        return false;
    }
    inside.push_back(a);
    return true;
}

void active_get_always(active_ref* a) {
    a->count.fetch_add(1);
    inside.push_back(a);
}

void active_put(active_ref* a) {
    auto it = std::find(inside.rbegin(), inside.rend(), a);
    if (it != inside.rend()) inside.erase(std::next(it).base());
    leave(a);
}

void active_drain(active_ref* a) {
    a->dead.store(true);
    int own = int(std::count(inside.begin(), inside.end(), a));
    if (a->count.load() <= own) return;   // nothing to wait for: no sleep
    wait_event(a->drained, a->count.load() <= own);
}
