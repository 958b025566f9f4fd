// VRF network namespaces: the boot VRFs from the earliest initcall level,
// their ids, the group-wide device lookups, the lookup by id,
// /proc/net/vrfid, the kernel-socket constructor and the uevent filter.
#include <cstdio>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/workqueue.h"
#include "net/vrf.h"

net* asf_net = &init_net;
EXPORT_SYMBOL(asf_net);

// Every namespace set up here starts private; net_ns_init numbers the boot
// ones afterwards, so during its own set-up init_net carries 0xff too.
int setup_net(net* n) {
    n->vrfid = VRFID_PRIVATE;
    return pernet_init_all(n);
}

// ---- /proc/net/vrfid -----------------------------------------------------------------------
namespace {
int vrfid_show(seq_file* m, void*) {
    seq_printf(m, "%x\n", static_cast<net*>(m->private_)->vrfid);
    return 0;
}
int vrfid_open(inode*, file* f) { return single_open(f, vrfid_show, proc_net_open_net()); }
const file_operations vrfid_fops = {.llseek = seq_lseek, .read = seq_read, .open = vrfid_open, .release = single_release};

int netns_net_init(net* n) { return proc_net_create(n, "vrfid", 0444, &vrfid_fops) ? -ENOMEM : 0; }
void netns_net_exit(net* n) { proc_net_remove(n, "vrfid"); }
pernet_operations netns_proc_ops = {.init = netns_net_init, .exit = netns_net_exit};
}  // namespace

// ---- Boot ------------------------------------------------------------------------------------
namespace {
[[noreturn]] void netns_panic(const char* msg) {
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", msg);
    machine_stop("panic", msg);
}

int net_ns_init() {
    net_cachep = kmem_cache_create("net_namespace", sizeof(net), 64, SLAB_HWCACHE_ALIGN, nullptr);
    if (!net_cachep) netns_panic("Could not create the net_namespace cache");
    netns_wq = create_singlethread_workqueue("netns");
    if (!netns_wq) netns_panic("Could not create netns workq");
    if (register_pernet_subsys(&netns_proc_ops)) netns_panic("Could not register netns subsys");
    // The generic-pointer array lives in the namespace (13 slots, zeroed).
    std::memset(init_net.gen, 0, sizeof init_net.gen);
    {
        MutexLock g(net_mutex);
        atomic_set(&init_net.count, 1);
        if (setup_net(&init_net)) netns_panic("Could not setup the initial network namespace");
        rtnl_lock();
        net_list_add_tail(&init_net);
        rtnl_unlock();
    }
    for (int vrfid = 1; vrfid <= 16; vrfid <<= 1) {
        net* n = copy_net_ns(CLONE_NEWNET, &init_net);
        if (IS_ERR(n)) netns_panic("Could not setup the initial network namespace");
        n->vrfid = vrfid;
        if (vrfid == 4) asf_net = n;
    }
    init_net.vrfid = 0;
    return 0;
}
early_initcall(net_ns_init);

void vrf_reset() { asf_net = &init_net; }
kernel_reset_hook(vrf_reset);
}  // namespace

// ---- Group-wide device lookups ------------------------------------------------------------
// A private namespace searches itself; a member of the group searches every
// member from init_net on, so a name or an index is unique group-wide.
namespace {
template <typename Lookup> net_device* group_lookup(net* n, Lookup one) {
    if (n->vrfid == VRFID_PRIVATE) return one(n);
    for (net* m = rcu_dereference(net_namespace_list); m; m = rcu_dereference(m->list_next)) {
        if (m->vrfid == VRFID_PRIVATE) continue;
        if (net_device* d = one(m)) return d;
    }
    return nullptr;
}
}  // namespace

net_device* __dev_get_by_name(net* n, const char* name) {
    return group_lookup(n, [name](net* m) { return netdev_name_lookup_one(m, name); });
}
net_device* dev_get_by_name_rcu(net* n, const char* name) { return __dev_get_by_name(n, name); }
net_device* __dev_get_by_index(net* n, int ifindex) {
    return group_lookup(n, [ifindex](net* m) { return netdev_index_lookup_one(m, ifindex); });
}
net_device* dev_get_by_index_rcu(net* n, int ifindex) { return __dev_get_by_index(n, ifindex); }

// ---- By id -----------------------------------------------------------------------------------
net* get_net_ns_by_vrfid(int vrfid) {
    net* found = nullptr;
    rtnl_lock();
    for_each_net(n) {
        if (n->vrfid != vrfid) continue;
        found = maybe_get_net(n);
        break;
    }
    rtnl_unlock();
    return found;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_vrfid);

// ---- Kernel sockets ------------------------------------------------------------------------
struct socket_k {
    net* sk_net;
    int family, type, protocol;
};
int net_sock_create_kern(net* n, int family, int type, int protocol, socket_k** res) {
    constexpr int AF_INET = 2, SOCK_STREAM = 1, SOCK_DGRAM = 2;
    if (family != AF_INET) return -EAFNOSUPPORT;
    if (type != SOCK_STREAM && type != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
    auto* s = static_cast<socket_k*>(kzalloc(sizeof(socket_k), GFP_KERNEL));
    if (!s) return -ENOMEM;
    *s = {get_net(n), family, type, protocol};
    *res = s;
    return 0;
}
EXPORT_SYMBOL(net_sock_create_kern);

// ---- Uevents -------------------------------------------------------------------------------
int kobj_bcast_filter(net* listener, const kobject_k* kobj) {
    if (!kobj->has_ns_type) return 0;
    if (listener == kobj->ns) return 0;
    return kobj->ns && kobj->ns->vrfid == VRFID_PRIVATE;
}
