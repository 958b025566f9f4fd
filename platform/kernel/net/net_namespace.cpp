// Network namespaces: the list, references, per-namespace subsystems,
// clean-up, the tasks' namespaces, /proc/net, and network RCU.
#include <algorithm>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inet.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/task.h"
#include "kern/workqueue.h"
#include "net/net_internal.h"

// ---- RCU ------------------------------------------------------------------------------
// Two reader counts, one per epoch.  A reader joins the current epoch (and
// checks that it did not flip under it); synchronize flips the epoch and
// waits for the old one to drain, so every reader that began before it
// has left when it returns.
namespace {
std::atomic<long> rcu_readers[2];
std::atomic<int> rcu_epoch{0};
std::atomic<unsigned long> rcu_gp{0};
std::atomic<int> rcu_waiters{0};
// Only the outermost lock and unlock of a thread touch the shared counts; nested ones just move
// this depth.
constinit thread_local int rcu_depth __attribute__((tls_model("initial-exec"))) = 0;
// The slot this thread was counted in. The unlock must use it and not rcu_epoch, which may have
// flipped while the section ran.
constinit thread_local int rcu_my_epoch __attribute__((tls_model("initial-exec"))) = 0;
std::mutex& rcu_sync_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void rcu_read_lock() {
    if (rcu_depth++) return;
    // If the epoch flips between the load and the count, synchronize_rcu may already have read the
    // old slot as zero, so the reader takes itself out and joins again under the new epoch.
    for (;;) {
        int e = rcu_epoch.load(std::memory_order_seq_cst);
        rcu_readers[e].fetch_add(1, std::memory_order_seq_cst);
        if (rcu_epoch.load(std::memory_order_seq_cst) == e) {
            rcu_my_epoch = e;
            return;
        }
        rcu_readers[e].fetch_sub(1, std::memory_order_seq_cst);
    }
}

void rcu_read_unlock() {
    if (--rcu_depth) return;
    rcu_readers[rcu_my_epoch].fetch_sub(1, std::memory_order_seq_cst);
}

void synchronize_rcu() {
    might_sleep();
    if (rcu_depth) {
        // It would wait for itself.
        printk(KERN_ERR "BUG: synchronize_rcu called inside an RCU read-side section\n");
        kernel_warn(__FILE__, __LINE__);
        return;
    }
    // One grace period at a time: a second flip while the first still drains would send new
    // readers back into the slot being waited on.
    std::lock_guard<std::mutex> g(rcu_sync_mutex());
    rcu_waiters.fetch_add(1);
    int old = rcu_epoch.load();
    // With old 0 the epoch becomes 1, so new readers settle in slot 1 and slot 0 runs down to zero
    // however many of them keep arriving.
    rcu_epoch.store(old ^ 1, std::memory_order_seq_cst);
    while (rcu_readers[old].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    rcu_gp.fetch_add(1);
    rcu_waiters.fetch_sub(1);
}

unsigned long rcu_grace_periods() { return rcu_gp.load(); }
int rcu_sync_waiting() { return rcu_waiters.load(); }

// ---- The list and references ------------------------------------------------------------
net init_net;
net* net_namespace_list = nullptr;
DEFINE_MUTEX(net_mutex);
kmem_cache* net_cachep = nullptr;
workqueue_struct* netns_wq = nullptr;

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct pernet_boot_state {
    std::vector<pernet_operations*> ops;   // subsystems, then devices
    size_t first_device = 0;
    std::vector<net*> cleanup;             // dying namespaces waiting for the work
    std::map<std::string, int> proc_net_users;   // /proc/net file -> namespaces that made it
};
// The state with the live count beside it (an atomic, and a count of what
// is still allocated: no reset clears it).
struct PernetState : pernet_boot_state {
    std::atomic<int> live{0};
};
PernetState& P() {
    static PernetState s;
    return s;
}

void cleanup_net(work_struct*);
work_struct net_cleanup_work = {cleanup_net, false, "cleanup_net"};
spinlock_t cleanup_list_lock{"cleanup_list_lock"};

void ops_exit_all(net* n) {
    // Runs back to front, so the device entries exit before the subsystems, and later entries
    // before the earlier ones they may rest on.
    PernetState& s = P();
    for (auto it = s.ops.rbegin(); it != s.ops.rend(); ++it)
        if ((*it)->exit) (*it)->exit(n);
}

void net_list_del(net* n) {
    // pp points at the link itself, so removing the head needs no special case. n->list_next stays
    // set, which lets an RCU reader standing on n walk on.
    for (net** pp = &net_namespace_list; *pp; pp = &(*pp)->list_next) {
        if (*pp == n) {
            rcu_assign_pointer(*pp, n->list_next);
            return;
        }
    }
}

void cleanup_net(work_struct*) {
    std::vector<net*> dying;
    {
        SpinLockIrqSave hold(cleanup_list_lock);
        // Takes the whole batch, so the namespaces that died since the last run share one grace
        // period.
        dying.swap(P().cleanup);
    }
    MutexLock g(net_mutex);
    rtnl_lock();
    for (net* n : dying) net_list_del(n);
    rtnl_unlock();
    for (net* n : dying) ops_exit_all(n);
    // Must stand between the unlinking and the frees: a reader that found a namespace while it was
    // still listed may be using it until now.
    synchronize_rcu();
    for (net* n : dying) net_free(n);
}

}  // namespace

net* maybe_get_net(net* n) {
    int c = atomic_read(&n->count);
    // A count of zero is final and is never raised again. A failed exchange reloads c, so if the
    // last reference goes in between, c becomes 0 and the caller gets nullptr.
    while (c != 0) {
        if (n->count.counter.compare_exchange_weak(c, c + 1)) return n;
    }
    return nullptr;
}

void put_net(net* n) {
    if (!atomic_dec_and_test(&n->count)) return;
    if (n == &init_net) return;   // never freed
    // The clean-up sleeps and takes net_mutex, so the last put only queues the namespace. It stays
    // on the list with a zero count until the work runs, which is what maybe_get_net guards
    // against.
    n->dying = true;
    {
        SpinLockIrqSave hold(cleanup_list_lock);
        P().cleanup.push_back(n);
    }
    if (netns_wq) queue_work(netns_wq, &net_cleanup_work);
    else schedule_work(&net_cleanup_work);
}

int net_live_count() { return P().live.load(); }

void net_list_add_tail(net* n) {
    ASSERT_RTNL();
    // The null link must be in place before the namespace is published, since RCU readers walk the
    // list without rtnl.
    n->list_next = nullptr;
    net** pp = &net_namespace_list;
    while (*pp) pp = &(*pp)->list_next;
    rcu_assign_pointer(*pp, n);
}

net* net_alloc() {
    void* mem = net_cachep ? kmem_cache_alloc(net_cachep, GFP_KERNEL) : nullptr;
    if (!mem) return nullptr;
    net* n = new (mem) net;
    P().live.fetch_add(1);
    return n;
}

void net_free(net* n) {
    // init_net gives up its routes here too, but it is static storage and was never counted in
    // live, so the rest is skipped for it.
    fib_free_all(n);
    if (n == &init_net) return;
    P().live.fetch_sub(1);
    n->~net();
    kmem_cache_free(net_cachep, n);
}

// The per-namespace subsystems' set-up (setup_net, the card's, calls it).
int pernet_init_all(net* n) {
    PernetState& s = P();
    for (size_t i = 0; i < s.ops.size(); i++) {
        if (!s.ops[i]->init) continue;
        int err = s.ops[i]->init(n);
        if (err) {
            // Undoes the inits that succeeded, newest first. If entry 2 fails, the exits of 1 and
            // 0 run; entry 2 gets no exit, so a failing init must clean up after itself.
            for (size_t j = i; j-- > 0;)
                if (s.ops[j]->exit) s.ops[j]->exit(n);
            return err;
        }
    }
    return 0;
}

net* copy_net_ns(unsigned long flags, net* old) {
    if (!(flags & CLONE_NEWNET)) return get_net(old);
    net* n = net_alloc();
    if (!n) return ERR_PTR<net>(-ENOMEM);
    atomic_set(&n->count, 1);
    // Held from set-up until the namespace is listed. Were it dropped in between, a
    // register_pernet could add ops that this namespace had not run and would not be found to
    // need.
    MutexLock g(net_mutex);
    int err = setup_net(n);
    if (err) {
        // It was never listed, so no list reader can hold it and no grace period is needed.
        net_free(n);
        return ERR_PTR<net>(err);
    }
    rtnl_lock();
    net_list_add_tail(n);
    rtnl_unlock();
    return n;
}

namespace {
int register_pernet(pernet_operations* ops, bool device) {
    PernetState& s = P();
    MutexLock g(net_mutex);
    std::vector<net*> done;
    for_each_net(n) {
        if (!ops->init) break;
        int err = ops->init(n);
        if (err) {
            // The namespace whose init failed is not in done and gets no exit; ops itself has not
            // been added to the list yet.
            for (net* d : done)
                if (ops->exit) ops->exit(d);
            return err;
        }
        done.push_back(n);
    }
    if (device) {
        s.ops.push_back(ops);
    } else {
        // Subsystems go in before the first device entry. With ops A, B, D and first_device 2, a
        // new subsystem C gives A, B, C, D and first_device 3; a device would go after D.
        s.ops.insert(s.ops.begin() + long(s.first_device), ops);
        s.first_device++;
    }
    return 0;
}
void unregister_pernet(pernet_operations* ops) {
    PernetState& s = P();
    MutexLock g(net_mutex);
    auto it = std::find(s.ops.begin(), s.ops.end(), ops);
    if (it == s.ops.end()) return;
    // Only the removal of a subsystem moves the boundary; a device entry lies at or beyond it.
    if (size_t(it - s.ops.begin()) < s.first_device) s.first_device--;
    s.ops.erase(it);
    for_each_net(n)
        if (ops->exit) ops->exit(n);
}
}  // namespace

int register_pernet_subsys(pernet_operations* ops) { return register_pernet(ops, false); }
void unregister_pernet_subsys(pernet_operations* ops) { unregister_pernet(ops); }
int register_pernet_device(pernet_operations* ops) { return register_pernet(ops, true); }
void unregister_pernet_device(pernet_operations* ops) { unregister_pernet(ops); }

// ---- /proc/net ------------------------------------------------------------------------------
namespace {
constinit thread_local net* opening_net __attribute__((tls_model("initial-exec"))) = nullptr;

// One proc node per name serves all namespaces. The open looks the name up in the caller's
// namespace and swaps f_op, so later calls on the file go straight to that namespace's operations.
// A name registered only elsewhere gives -ENOENT.
int proc_net_dispatch_open(inode* i, file* f) {
    std::string path = i->path;
    std::string name = path.substr(path.rfind('/') + 1);
    net* n = current_net();
    const file_operations* fops;
    {
        rtnl_lock();
        auto it = n->proc_net.find(name);
        fops = it == n->proc_net.end() ? nullptr : it->second;
        rtnl_unlock();
    }
    if (!fops) return -ENOENT;
    f->f_op = fops;
    if (!fops->open) return 0;
    // Lets the inner open learn through proc_net_open_net which namespace was picked; cleared
    // afterwards so that later calls on this thread fall back to current_net.
    opening_net = n;
    int rc = fops->open(i, f);
    opening_net = nullptr;
    return rc;
}
const file_operations proc_net_dispatch_fops = {.open = proc_net_dispatch_open};
}  // namespace

net* proc_net_open_net() { return opening_net ? opening_net : current_net(); }

net* seq_file_net_of(file* f) {
    auto* m = static_cast<seq_file*>(f->private_data);
    return m ? static_cast<net*>(m->private_) : nullptr;
}

int proc_net_create(net* n, const char* name, umode_t mode, const file_operations* fops) {
    static proc_dir_entry* proc_net_dir = nullptr;
    if (fault_should_fail("create_proc_entry")) return -ENOMEM;
    if (!vfs_exists("/proc/net")) proc_net_dir = proc_mkdir("net", nullptr);
    (void)proc_net_dir;
    int& users = P().proc_net_users[name];
    if (users == 0 && !vfs_exists(std::string("/proc/net/") + name)) {
        if (vfs_add_node(std::string("/proc/net/") + name, NodeKind::proc, mode ? mode : 0444,
                         &proc_net_dispatch_fops, nullptr))
            return -ENOMEM;
    }
    users++;
    n->proc_net[name] = fops;
    return 0;
}

void proc_net_remove(net* n, const char* name) {
    if (!n->proc_net.erase(name)) return;
    auto it = P().proc_net_users.find(name);
    if (it != P().proc_net_users.end() && --it->second == 0) {
        vfs_remove_node(std::string("/proc/net/") + name);
        P().proc_net_users.erase(it);
    }
}

// ---- Reset between boots -----------------------------------------------------------------
namespace {
void net_namespace_reset() {
    // Every namespace but init_net is freed; init_net starts anew.  A dying
    // namespace whose clean-up work has not run yet is both on the list and
    // on the clean-up list: it is torn down once, like the others.
    std::vector<net*> all;
    for_each_net(n) all.push_back(n);
    PernetState& s = P();
    {
        SpinLockIrqSave hold(cleanup_list_lock);
        for (net* n : s.cleanup)
            if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(n);
        s.cleanup.clear();
    }
    for (net* n : all) {
        ops_exit_all(n);
        for (auto& [name, fops] : std::map<std::string, const file_operations*>(n->proc_net))
            proc_net_remove(n, name.c_str());
    }
    // A boot whose device layer never registered its exits (a failed
    // net_dev_init) leaves devices registered: they go now, so what the
    // notifiers keep for them goes too.
    rtnl_lock();
    for (net* n : all)
        for (net_device* dev : net_devices(n)) unregister_netdevice(dev);
    rtnl_unlock();
    for (net* n : all) net_free(n);
    static_cast<pernet_boot_state&>(s) = {};
    net_namespace_list = nullptr;
    init_net.~net();
    new (&init_net) net;
    net_cachep = nullptr;
    netns_wq = nullptr;
    net_core_reset();
}
void net_inventory(Inventory& inv) {
    if (long n = skb_live_count()) inv.insert("net: " + std::to_string(n) + " packet buffers");
    if (int n = net_live_count()) inv.insert("net: " + std::to_string(n) + " namespaces");
}
struct NetInventory {
    NetInventory() { inventory_register_source("net", net_inventory); }
} net_inventory_reg;
}  // namespace

// Early, before the caches and queues that modules made are torn down.
static reset_registrar net_reset_reg(net_namespace_reset, -10);
