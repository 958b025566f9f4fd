// Namespace sets: the tasks' sets (shared by fork, dropped at exit), their
// copies, the mount namespaces, and the namespace files /proc/<pid>/ns/net
// and /proc/<pid>/ns/mnt.
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/net_namespace.h"
#include "kern/nsproxy.h"
#include "kern/proc_fs.h"
#include "kern/task.h"
#include "fs/vfs_internal.h"

mnt_namespace init_mnt_ns;
nsproxy init_nsproxy;

namespace {
// Atomics, so beside the state; the reset puts them back too.
std::atomic<int> mnt_live{0};
std::atomic<unsigned> mnt_next_id{1};
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct nsproxy_state {
    // The task's set pointer, as the kernel's task_lock guards it: a task
    // not in the map uses init_nsproxy.
    std::unordered_map<const task_struct*, nsproxy*> task_sets;
};
std::mutex nsproxy_lock;
nsproxy_state& S() {
    static nsproxy_state s;
    return s;
}
nsproxy* init_set() {
    // init_nsproxy holds init_net and init_mnt_ns for the life of the machine.
    if (!init_nsproxy.net_ns) {
        init_nsproxy.net_ns = &init_net;
        init_nsproxy.mnt_ns = &init_mnt_ns;
        atomic_set(&init_nsproxy.count, 1);
        atomic_set(&init_mnt_ns.count, 1);
    }
    return &init_nsproxy;
}
nsproxy* set_of_locked(const task_struct* t) {
    auto it = S().task_sets.find(t);
    return it == S().task_sets.end() ? init_set() : it->second;
}
}  // namespace

mnt_namespace* get_mnt_ns(mnt_namespace* ns) {
    atomic_inc(&ns->count);
    return ns;
}

void put_mnt_ns(mnt_namespace* ns) {
    if (!atomic_dec_and_test(&ns->count) || ns == &init_mnt_ns) return;
    mnt_live.fetch_sub(1);
    delete ns;
}

int mnt_ns_live_count() { return mnt_live.load(); }

void put_nsproxy(nsproxy* ns) {
    if (!atomic_dec_and_test(&ns->count)) return;
    if (ns == &init_nsproxy) return;   // never freed
    if (ns->mnt_ns) put_mnt_ns(ns->mnt_ns);
    if (ns->net_ns) put_net(ns->net_ns);
    delete ns;
}

fs_struct* task_fs(task_struct* t) { return reinterpret_cast<fs_struct*>(t); }

nsproxy* task_nsproxy_get(task_struct* t) {
    std::lock_guard<std::mutex> g(nsproxy_lock);
    nsproxy* ns = set_of_locked(t);
    get_nsproxy(ns);
    return ns;
}

nsproxy* create_new_namespaces(unsigned long flags, task_struct* t, fs_struct*) {
    nsproxy* old = task_nsproxy_get(t);
    auto* ns = new (std::nothrow) nsproxy;
    if (!ns) {
        put_nsproxy(old);
        return ERR_PTR<nsproxy>(-ENOMEM);
    }
    atomic_set(&ns->count, 1);
    if (flags & CLONE_NEWNS) {
        auto* m = new (std::nothrow) mnt_namespace;
        if (!m) {
            delete ns;
            put_nsproxy(old);
            return ERR_PTR<nsproxy>(-ENOMEM);
        }
        atomic_set(&m->count, 1);
        m->id = mnt_next_id.fetch_add(1);
        mnt_live.fetch_add(1);
        ns->mnt_ns = m;
    } else {
        ns->mnt_ns = get_mnt_ns(old->mnt_ns);
    }
    net* n = copy_net_ns(flags, old->net_ns);
    put_nsproxy(old);
    if (IS_ERR(n)) {
        put_mnt_ns(ns->mnt_ns);
        delete ns;
        return ERR_PTR<nsproxy>(int(PTR_ERR(n)));
    }
    ns->net_ns = n;
    return ns;
}

void switch_task_namespaces(task_struct* t, nsproxy* new_ns) {
    nsproxy* old;
    {
        std::lock_guard<std::mutex> g(nsproxy_lock);
        old = set_of_locked(t);
        if (new_ns) S().task_sets[t] = new_ns;
        else S().task_sets.erase(t);
    }
    put_nsproxy(old);
}

// ---- The tasks' network namespace ----------------------------------------------------------
net* task_net(const task_struct* t) {
    std::lock_guard<std::mutex> g(nsproxy_lock);
    return set_of_locked(t)->net_ns;
}

net* current_net() { return task_net(current_task()); }

void task_set_net(task_struct* t, net* n) {
    nsproxy* cur = task_nsproxy_get(t);
    if (cur->net_ns == n) {
        put_nsproxy(cur);
        return;
    }
    if (n == &init_net && cur->mnt_ns == &init_mnt_ns) {
        // Back to the boot set: the task holds nothing of its own.
        put_nsproxy(cur);
        switch_task_namespaces(t, nullptr);
        return;
    }
    auto* ns = new nsproxy;
    atomic_set(&ns->count, 1);
    ns->mnt_ns = get_mnt_ns(cur->mnt_ns);
    ns->net_ns = get_net(n);
    put_nsproxy(cur);
    switch_task_namespaces(t, ns);
}

// The flags unshare knows; the others than the two namespaces have
// nothing to unshare here.
constexpr unsigned long UNSHARE_KNOWN_FLAGS = 0x00000100 /* VM */ | 0x00000200 /* FS */ | 0x00000400 /* FILES */ |
                                              0x00000800 /* SIGHAND */ | 0x00010000 /* THREAD */ | CLONE_NEWNS |
                                              0x00040000 /* SYSVSEM */ | 0x04000000 /* NEWUTS */ |
                                              0x08000000 /* NEWIPC */ | CLONE_NEWNET;

int sys_unshare(unsigned long flags) {
    if (flags & ~UNSHARE_KNOWN_FLAGS) return -EINVAL;
    if (!(flags & (CLONE_NEWNET | CLONE_NEWNS))) return 0;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    nsproxy* ns = create_new_namespaces(flags, current_task(), task_fs(current_task()));
    if (IS_ERR(ns)) return int(PTR_ERR(ns));
    switch_task_namespaces(current_task(), ns);
    return 0;
}

// ---- Fork and exit -----------------------------------------------------------------------
namespace {
void nsproxy_fork(task_struct* parent, task_struct* child) {
    std::lock_guard<std::mutex> g(nsproxy_lock);
    auto it = S().task_sets.find(parent);
    if (it == S().task_sets.end()) return;
    get_nsproxy(it->second);
    S().task_sets[child] = it->second;
}
void nsproxy_exit(task_struct* t) { switch_task_namespaces(t, nullptr); }
struct NsproxyHooks {
    NsproxyHooks() {
        register_task_fork_hook(nsproxy_fork);
        register_task_exit_hook(nsproxy_exit);
    }
} nsproxy_hooks;
}  // namespace

// ---- Namespace kinds ------------------------------------------------------------------------
namespace {
void* netns_get(task_struct* t) {
    std::lock_guard<std::mutex> g(nsproxy_lock);
    return maybe_get_net(set_of_locked(t)->net_ns);
}
void netns_put(void* ns) { put_net(static_cast<net*>(ns)); }
int netns_install(nsproxy* nsp, void* ns) {
    put_net(nsp->net_ns);
    nsp->net_ns = get_net(static_cast<net*>(ns));
    return 0;
}
void* mntns_get(task_struct* t) {
    std::lock_guard<std::mutex> g(nsproxy_lock);
    return get_mnt_ns(set_of_locked(t)->mnt_ns);
}
void mntns_put(void* ns) { put_mnt_ns(static_cast<mnt_namespace*>(ns)); }
int mntns_install(nsproxy* nsp, void* ns) {
    put_mnt_ns(nsp->mnt_ns);
    nsp->mnt_ns = get_mnt_ns(static_cast<mnt_namespace*>(ns));
    return 0;
}
}  // namespace

const proc_ns_operations netns_operations = {"net", int(CLONE_NEWNET), netns_get, netns_put, netns_install};
const proc_ns_operations mntns_operations = {"mnt", int(CLONE_NEWNS), mntns_get, mntns_put, mntns_install};

// ---- Namespace files -----------------------------------------------------------------------
namespace {
int ns_release(inode*, file* f) {
    auto* p = static_cast<proc_ns_file*>(f->private_data);
    if (!p) return 0;
    p->ns_ops->put(p->ns);
    delete p;
    f->private_data = nullptr;
    return 0;
}

// The open of /proc/<pid>/ns/<kind>: the file takes a reference on the
// task's namespace of that kind and becomes a namespace file.
int ns_open(file* f, const proc_ns_operations* ops) {
    task_struct* t = find_task_by_pid(proc_pid_of(f));
    if (!t || t->exited) return -ENOENT;
    void* ns = ops->get(t);
    if (!ns) return -ENOENT;
    auto* p = new (std::nothrow) proc_ns_file{ops, ns};
    if (!p) {
        ops->put(ns);
        return -ENOMEM;
    }
    f->private_data = p;
    f->f_op = &ns_file_operations;
    return 0;
}
int ns_net_open(inode*, file* f) { return ns_open(f, &netns_operations); }
int ns_mnt_open(inode*, file* f) { return ns_open(f, &mntns_operations); }
const file_operations ns_net_fops = {.open = ns_net_open};
const file_operations ns_mnt_fops = {.open = ns_mnt_open};

struct NsFiles {
    NsFiles() {
        register_proc_pid_entry("ns/net", 0444, &ns_net_fops);
        register_proc_pid_entry("ns/mnt", 0444, &ns_mnt_fops);
    }
} ns_files;

void nsproxy_reset() {
    {
        std::lock_guard<std::mutex> g(nsproxy_lock);
        // The network namespaces themselves go with the network reset.
        std::set<nsproxy*> sets;
        for (auto& [t, ns] : S().task_sets)
            if (ns != &init_nsproxy) sets.insert(ns);
        for (nsproxy* ns : sets) {
            if (ns->mnt_ns && ns->mnt_ns != &init_mnt_ns) delete ns->mnt_ns;
            delete ns;
        }
        S() = {};
    }
    mnt_live.store(0);
    mnt_next_id.store(1);
    init_nsproxy.net_ns = nullptr;
    init_nsproxy.mnt_ns = nullptr;
}
static reset_registrar nsproxy_reset_reg(nsproxy_reset, -11);
}  // namespace

const file_operations ns_file_operations = {.release = ns_release};

file* proc_ns_fget(int fd) {
    file* f = fget_ref(fd);
    return f ? f : ERR_PTR<file>(-EBADF);
}

void proc_ns_fput(file* f) { fput(f); }
