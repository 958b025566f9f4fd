// Character devices: device-number regions, cdevs, register_chrdev and the
// misc layer (major 10).
#include <algorithm>
#include <list>
#include "kern/chrdev.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "fs/vfs_internal.h"

namespace {

constexpr unsigned CHRDEV_MAJOR_MAX = 255;
// Dynamic misc minors come from 0 to 63.
constexpr unsigned DYNAMIC_MINORS = 64;

// Covers minors baseminor up to but not including baseminor + count, on one major.
struct Region {
    unsigned major, baseminor, count;
    std::string name;
    // Null for regions made by alloc_chrdev_region or register_chrdev_region; this tells the two
    // unregister functions which regions are theirs.
    cdev* owned_cdev = nullptr;   // register_chrdev's own cdev
};

registry_lock& ch_lock() {
    static registry_lock m("chrdevs_lock");
    return m;
}
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct chrdev_state {
    std::list<Region> regions;
    std::list<cdev*> cdevs;   // newest first: a later cdev_add shadows an older one
    // Keyed by minor, one device for each. Registration and lookup use it under misc_mtx, while
    // regions and cdevs go under ch_lock.
    std::map<int, miscdevice*> miscs;
    // Set by chrdev_reset, which therefore has to run before misc_register.
    class_k* misc_class = nullptr;
};
chrdev_state& S() {
    static chrdev_state s;
    return s;
}
struct mutex& misc_mtx() {
    static struct mutex m("misc_mtx");
    return m;
}

bool overlaps(const Region& r, unsigned major, unsigned base, unsigned count) {
    // Half-open test: against a region of minors 0+256, base 255 overlaps, while base 256 does
    // not.
    return r.major == major && base < r.baseminor + r.count && r.baseminor < base + count;
}

// Highest free major from 254 down, as the kernel hands them out.
int find_dynamic_major() {
    // Call with ch_lock held. One region of any size marks its whole major as used. Major 0 is
    // never handed out, as it stands for "choose one" in add_region.
    for (unsigned i = CHRDEV_MAJOR_MAX - 1; i > 0; i--) {
        bool used = std::any_of(S().regions.begin(), S().regions.end(), [&](const Region& r) { return r.major == i; });
        if (!used) return int(i);
    }
    return -EBUSY;
}

// Returns the major (the dynamic one for major 0), or a negative errno.
int add_region(unsigned major, unsigned base, unsigned count, const char* name) {
    // Held from the choice of a dynamic major to the insertion, so two callers cannot be given the
    // same one.
    std::lock_guard<registry_lock> g(ch_lock());
    if (major == 0) {
        int m = find_dynamic_major();
        if (m < 0) return m;
        major = unsigned(m);
    }
    // Device numbers have 12 bits of major and 20 of minor: base 1048575 with count 1 still fits,
    // with count 2 it is refused.
    if (major >= 4096 || count == 0 || base + count > (1u << 20)) return -EINVAL;
    for (const Region& r : S().regions)
        if (overlaps(r, major, base, count)) return -EBUSY;
    S().regions.push_back(Region{major, base, count, name ? name : ""});
    return int(major);
}

}  // namespace

class_k* tty_class = nullptr;

// ---- Regions -----------------------------------------------------------------------------
int alloc_chrdev_region(kdev_t* dev, unsigned baseminor, unsigned count, const char* name) {
    if (fault_should_fail("alloc_chrdev_region")) return -ENOMEM;
    int major = add_region(0, baseminor, count, name);
    if (major < 0) return major;
    *dev = MKDEV(unsigned(major), baseminor);
    return 0;
}

// A range may run over the end of a major, so it is cut into one region per major. From minor
// 1048574 of major 20 with count 4, major 20 gets its last two minors and major 21 gets minors 0
// and 1.
int register_chrdev_region(kdev_t from, unsigned count, const char* name) {
    kdev_t to = from + count;
    Unwind undo;
    for (kdev_t n = from; n < to;) {
        kdev_t next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to) next = to;
        int rc = add_region(MAJOR(n), MINOR(n), next - n, name);
        if (rc < 0) return rc;
        // n and next are captured by value because the loop moves on. A failure in a later piece
        // returns without the release below, so the earlier pieces are given back.
        undo.push([n, next] { unregister_chrdev_region(n, next - n); });
        n = next;
    }
    undo.release();
    return 0;
}

void unregister_chrdev_region(kdev_t from, unsigned count) {
    kdev_t to = from + count;
    std::lock_guard<registry_lock> g(ch_lock());
    for (kdev_t n = from; n < to;) {
        kdev_t next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to) next = to;
        // Cuts the range as register_chrdev_region does and needs an exact match of major, base
        // and count; a partial range removes nothing and reports nothing. Regions with their own
        // cdev are left to unregister_chrdev.
        S().regions.remove_if([&](const Region& r) {
            return r.major == MAJOR(n) && r.baseminor == MINOR(n) && r.count == next - n && !r.owned_cdev;
        });
        n = next;
    }
}

// ---- cdevs -------------------------------------------------------------------------------
void cdev_init(cdev* c, const file_operations* fops) {
    *c = cdev{};
    // The whole cdev was just wiped, so owner and other fields must be set after cdev_init, as
    // register_chrdev does.
    c->ops = fops;
}

// Does not check that a region covers the numbers. The list keeps the caller's pointer, so the
// cdev must stay alive until cdev_del.
int cdev_add(cdev* c, kdev_t dev, unsigned count) {
    if (fault_should_fail("cdev_add")) return -ENOMEM;
    if (!count) return -EINVAL;
    std::lock_guard<registry_lock> g(ch_lock());
    c->dev = dev;
    c->count = count;
    c->added = true;
    S().cdevs.push_front(c);
    return 0;
}

void cdev_del(cdev* c) {
    std::lock_guard<registry_lock> g(ch_lock());
    S().cdevs.remove(c);
    c->added = false;
}

// ---- register_chrdev: a region of 256 minors with a cdev of its own ----------------------------
int register_chrdev(unsigned major, const char* name, const file_operations* fops) {
    if (fault_should_fail("register_chrdev")) return -ENOMEM;
    int m = add_region(major, 0, 256, name);
    if (m < 0) return m;
    auto* c = new cdev;
    cdev_init(c, fops);
    c->owner = fops ? fops->owner : nullptr;
    {
        std::lock_guard<registry_lock> g(ch_lock());
        // add_region has dropped the lock and returns only the major, so the region is found again
        // by its values. Overlaps are refused, so at most one matches.
        for (Region& r : S().regions)
            if (r.major == unsigned(m) && r.baseminor == 0 && r.count == 256) r.owned_cdev = c;
        c->dev = MKDEV(unsigned(m), 0);
        c->count = 256;
        c->added = true;
        S().cdevs.push_front(c);
    }
    // A caller that named its major gets 0; one that passed 0 gets the major chosen, for example
    // 254.
    return major ? 0 : m;
}

void unregister_chrdev(unsigned major, const char* name) {
    std::lock_guard<registry_lock> g(ch_lock());
    for (auto it = S().regions.begin(); it != S().regions.end(); ++it) {
        // A region of another size, or one without its own cdev, is passed over even on the same
        // major.
        if (it->major != major || it->baseminor != 0 || it->count != 256 || !it->owned_cdev) continue;
        // Off the list before it is freed, all under ch_lock, so a lookup cannot meet a dangling
        // cdev.
        S().cdevs.remove(it->owned_cdev);
        delete it->owned_cdev;
        S().regions.erase(it);
        return;
    }
}

// Takes no module reference; use vfs::chrdev_get where the operations must stay pinned.
const file_operations* chrdev_lookup(kdev_t dev) {
    vfs::ChrdevTarget t;
    return vfs::chrdev_find(dev, &t) ? t.fops : nullptr;
}

bool vfs::chrdev_find(kdev_t dev, ChrdevTarget* out) {
    // The misc major is answered from the misc table alone; a cdev added on that major is not
    // consulted.
    if (MAJOR(dev) == unsigned(MISC_MAJOR)) {
        MutexLock hold(misc_mtx());
        auto it = S().miscs.find(int(MINOR(dev)));
        if (it == S().miscs.end()) return false;
        out->fops = it->second->fops;
        out->cdev_owner = nullptr;
        out->misc = true;
        return true;
    }
    std::lock_guard<registry_lock> g(ch_lock());
    for (cdev* c : S().cdevs) {
        // The first hit wins, and with the newest cdev in front that is the latest one added.
        if (dev >= c->dev && dev < c->dev + c->count) {
            out->fops = c->ops;
            out->cdev_owner = c->owner;
            out->misc = false;
            return true;
        }
    }
    return false;
}

// Looks up as chrdev_find does, but takes references on the cdev's and the operations' modules
// while the registry lock is still held, so the entry cannot be removed in between. On success the
// caller owns both references; on failure out is untouched.
int vfs::chrdev_get(kdev_t dev, ChrdevTarget* out) {
    auto pin = [out](const file_operations* fops, module* cdev_owner, bool misc) {
        if (!try_module_get(cdev_owner)) return -ENXIO;
        module* fops_owner = fops ? fops->owner : nullptr;
        if (!try_module_get(fops_owner)) {
            // Gives back the first reference, so a failure leaves none behind.
            module_put(cdev_owner);
            return misc ? -ENODEV : -ENXIO;
        }
        *out = ChrdevTarget{fops, cdev_owner, fops_owner, misc};
        return 0;
    };
    if (MAJOR(dev) == unsigned(MISC_MAJOR)) {
        MutexLock hold(misc_mtx());
        auto it = S().miscs.find(int(MINOR(dev)));
        return it == S().miscs.end() ? -ENXIO : pin(it->second->fops, nullptr, true);
    }
    std::lock_guard<registry_lock> g(ch_lock());
    for (cdev* c : S().cdevs)
        if (dev >= c->dev && dev < c->dev + c->count) return pin(c->ops, c->owner, false);
    return -ENXIO;
}

// ---- Misc devices -------------------------------------------------------------------------------
void vfs::misc_lock() { mutex_lock(&misc_mtx()); }
void vfs::misc_unlock() { mutex_unlock(&misc_mtx()); }

int misc_register(miscdevice* misc) {
    if (fault_should_fail("misc_register")) return -ENOMEM;
    // Held to the end, so the minor found free is still free when the entry goes in.
    MutexLock hold(misc_mtx());
    for (auto& [minor, m] : S().miscs)
        if (m == misc) return -EBUSY;
    if (misc->minor == MISC_DYNAMIC_MINOR) {
        int found = -1;
        // Searches downwards: the first dynamic device gets 63, the next 62. The choice is written
        // back to misc->minor, which misc_deregister needs.
        for (int i = int(DYNAMIC_MINORS) - 1; i >= 0; i--)
            if (!S().miscs.count(i)) { found = i; break; }
        if (found < 0) return -EBUSY;
        misc->minor = found;
    } else if (S().miscs.count(misc->minor)) {
        return -EBUSY;
    }
    device* d = device_create_mode(S().misc_class, misc->parent, MKDEV(MISC_MAJOR, unsigned(misc->minor)), misc,
                                   misc->mode, "%s", misc->name);
    // The device is made before the table entry, so a failure here leaves no entry to remove.
    if (IS_ERR(d)) return int(PTR_ERR(d));
    misc->this_device = d;
    S().miscs[misc->minor] = misc;
    return 0;
}

int misc_deregister(miscdevice* misc) {
    MutexLock hold(misc_mtx());
    auto it = S().miscs.find(misc->minor);
    // The pointer is compared too, so a device that was never registered cannot remove another
    // that has its minor.
    if (it == S().miscs.end() || it->second != misc) return -EINVAL;
    S().miscs.erase(it);
    device_destroy(S().misc_class, MKDEV(MISC_MAJOR, unsigned(misc->minor)));
    misc->this_device = nullptr;
    return 0;
}

// ---- Inventory and reset ----------------------------------------------------------------------------
namespace {
void chrdev_inventory(Inventory& inv) {
    {
        std::lock_guard<registry_lock> g(ch_lock());
        for (const Region& r : S().regions) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "chrdev: region %u:%u+%u ", r.major, r.baseminor, r.count);
            inv.insert(buf + r.name);
        }
        for (const cdev* c : S().cdevs) {
            // A cdev from register_chrdev is already represented by its region's line, so only
            // separately added ones are listed.
            if (std::any_of(S().regions.begin(), S().regions.end(), [&](const Region& r) { return r.owned_cdev == c; }))
                continue;
            char buf[64];
            std::snprintf(buf, sizeof buf, "chrdev: cdev %u:%u+%u", MAJOR(c->dev), MINOR(c->dev), c->count);
            inv.insert(buf);
        }
    }
    MutexLock hold(misc_mtx());
    for (auto& [minor, m] : S().miscs) inv.insert("misc: " + std::to_string(minor) + " " + (m->name ? m->name : ""));
}

struct ChrdevBoot {
    ChrdevBoot() { inventory_register_source("chrdev", chrdev_inventory); }
} chrdev_boot;
}  // namespace

void vfs::chrdev_reset() {
    {
        std::lock_guard<registry_lock> g(ch_lock());
        S() = {};
    }
    // Must follow the state assignment, which clears misc_class.
    S().misc_class = class_create_boot("misc");
    tty_class = class_create_boot("tty");
}
