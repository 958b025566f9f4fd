// A task's namespace set (network and mount namespaces), its copies, and
// the namespace files under /proc/<pid>/ns.
#pragma once
#include "kern/fs.h"
#include "kern/sync.h"

struct net;
struct task_struct;

#ifndef CLONE_NEWNS
#define CLONE_NEWNS 0x00020000   // the host's sched.h has the same value
#endif

// The mount namespace: one file tree in this platform, so a namespace is
// only its identity and references.
struct mnt_namespace {
    atomic_t count;
    unsigned id = 0;
};
extern mnt_namespace init_mnt_ns;
mnt_namespace* get_mnt_ns(mnt_namespace* ns);
void put_mnt_ns(mnt_namespace* ns);
int mnt_ns_live_count();   // mount namespaces besides init_mnt_ns

struct nsproxy {
    atomic_t count;
    net* net_ns = nullptr;
    mnt_namespace* mnt_ns = nullptr;
};
extern nsproxy init_nsproxy;
inline void get_nsproxy(nsproxy* ns) { atomic_inc(&ns->count); }
void put_nsproxy(nsproxy* ns);   // the last reference drops the namespaces
// A filesystem context (root and working directory): the platform has one
// tree, so a task's context is only a marker passed along.
struct fs_struct;
fs_struct* task_fs(task_struct* t);

// The task's set with a reference (init_nsproxy for a task never moved).
// Forks share the parent's set; exit drops it.
nsproxy* task_nsproxy_get(task_struct* t);
// A copy of t's set with new namespaces for the CLONE_NEWNET/CLONE_NEWNS
// bits of flags (the rest shared), count 1; ERR_PTR on failure.
nsproxy* create_new_namespaces(unsigned long flags, task_struct* t, fs_struct* fs);
// Installs new_ns as t's set (taking over the caller's reference) and drops
// the old one.
void switch_task_namespaces(task_struct* t, nsproxy* new_ns);

// ---- Namespace files -----------------------------------------------------------------------
// One kind of namespace, as /proc/<pid>/ns/<name> shows it.
struct proc_ns_operations {
    const char* name;
    int type;                                     // CLONE_NEW*
    void* (*get)(task_struct* t);                 // a reference on t's namespace of this kind
    void (*put)(void* ns);
    int (*install)(nsproxy* nsp, void* ns);       // into a set being built
};
extern const proc_ns_operations netns_operations;
extern const proc_ns_operations mntns_operations;
// The file operations of every namespace file (what setns checks).
extern const file_operations ns_file_operations;
// What an open namespace file holds.
struct proc_ns_file {
    const proc_ns_operations* ns_ops;
    void* ns;
};
// The file of fd with a reference, or ERR_PTR(-EBADF); put with proc_ns_fput.
file* proc_ns_fget(int fd);
void proc_ns_fput(file* f);
