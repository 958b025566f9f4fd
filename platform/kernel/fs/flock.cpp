// Whole-file advisory locks.  Held locks are items of the inventory, so a
// lock kept past its user shows up after an unload.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/wait.h"
#include "fs/vfs_internal.h"

namespace {

struct Held { file* f; int type; };
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct flock_state {
    std::map<const inode*, std::vector<Held>> by_inode;
};
// The state with its lock and wait queue beside it.
struct Locks {
    std::mutex m;
    flock_state st;
    wait_queue_head_t wait;
};
Locks& L() {
    static Locks l;
    return l;
}

// Lock of L() held.
bool conflicts(const std::vector<Held>& held, const file* f, int type) {
    // Entries of the same file do not count against it. Two files may both hold F_RDLCK, but if
    // one holds F_RDLCK and another asks for F_WRLCK, or the reverse, the request conflicts.
    for (const Held& h : held)
        if (h.f != f && (type == F_WRLCK || h.type == F_WRLCK)) return true;
    return false;
}

void drop_locked(std::vector<Held>& held, const file* f) {
    held.erase(std::remove_if(held.begin(), held.end(), [f](const Held& h) { return h.f == f; }), held.end());
}

void flock_reset() {
    Locks& l = L();
    std::lock_guard<std::mutex> g(l.m);
    l.st = {};
}

struct FlockBoot {
    FlockBoot() {
        inventory_register_source("flock", [](Inventory& inv) {
            Locks& l = L();
            std::lock_guard<std::mutex> g(l.m);
            for (auto& [ino, held] : l.st.by_inode)
                for (const Held& h : held) inv.insert("flock: " + ino->path + (h.type == F_WRLCK ? " exclusive" : " shared"));
        });
        init_waitqueue_head(&L().wait);
    }
} flock_boot;

}  // namespace

kernel_reset_hook(flock_reset);

int flock_lock_file_wait(file* filp, file_lock* fl) {
    if (fault_should_fail("flock_lock_file_wait")) return -ENOLCK;
    if (!filp || !fl || !filp->f_inode) return -EINVAL;
    if (fl->fl_type != F_RDLCK && fl->fl_type != F_WRLCK && fl->fl_type != F_UNLCK) return -EINVAL;
    Locks& l = L();
    const inode* ino = filp->f_inode;
    if (fl->fl_type == F_UNLCK) {
        {
            std::lock_guard<std::mutex> g(l.m);
            auto it = l.st.by_inode.find(ino);
            if (it != l.st.by_inode.end()) {
                drop_locked(it->second, filp);
                if (it->second.empty()) l.st.by_inode.erase(it);
            }
        }
        wake_up_all(&l.wait);
        return 0;
    }
    {
        // A conversion gives up the old lock first, as the kernel's does.
        std::lock_guard<std::mutex> g(l.m);
        auto it = l.st.by_inode.find(ino);
        if (it != l.st.by_inode.end()) drop_locked(it->second, filp);
    }
    wake_up_all(&l.wait);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(l.m);
            auto& held = l.st.by_inode[ino];
            if (!conflicts(held, filp, fl->fl_type)) {
                held.push_back({filp, fl->fl_type});
                return 0;
            }
        }
        int rc = wait_event_interruptible(l.wait, [&] {
            std::lock_guard<std::mutex> g(l.m);
            auto it = l.st.by_inode.find(ino);
            return it == l.st.by_inode.end() || !conflicts(it->second, filp, fl->fl_type);
        }());
        if (rc) return rc;
    }
}

// The last reference of a file goes: its flocks go with it, whoever forgot
// to unlock, and the waiters get to look again.
void locks_remove_flock(file* filp) {
    if (!filp || !filp->f_inode) return;
    Locks& l = L();
    bool dropped = false;
    {
        std::lock_guard<std::mutex> g(l.m);
        auto it = l.st.by_inode.find(filp->f_inode);
        if (it != l.st.by_inode.end()) {
            size_t before = it->second.size();
            drop_locked(it->second, filp);
            dropped = it->second.size() != before;
            if (it->second.empty()) l.st.by_inode.erase(it);
        }
    }
    if (dropped) wake_up_all(&l.wait);
}

int flock_count(const std::string& path, int type) {
    const inode* ino = nullptr;
    {
        std::lock_guard<std::mutex> g(vfs::lock());
        auto n = vfs::lookup_locked(path, true);
        if (!n) return 0;
        ino = &n->ino;
    }
    Locks& l = L();
    std::lock_guard<std::mutex> g(l.m);
    auto it = l.st.by_inode.find(ino);
    if (it == l.st.by_inode.end()) return 0;
    return int(std::count_if(it->second.begin(), it->second.end(), [type](const Held& h) { return h.type == type; }));
}
