// Network namespaces, their per-namespace subsystems, network RCU and the
// SNMP counters.
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <vector>
#include "kern/fs.h"
#include "kern/netdevice.h"
#include "kern/time.h"

struct task_struct;
struct kmem_cache;
struct workqueue_struct;
struct fib_route;
struct dst_entry;
struct ipq;
struct netns_ipv6;

// ---- RCU ------------------------------------------------------------------------------
// Readers are counted; synchronize_net waits until every reader that began
// before it has left.  Nesting is per thread.
void rcu_read_lock();
void rcu_read_unlock();
void synchronize_rcu();
inline void synchronize_net() { synchronize_rcu(); }
unsigned long rcu_grace_periods();   // grace periods completed so far
int rcu_sync_waiting();              // synchronize calls waiting now
// Publishing a pointer for readers: the stores before it are seen first.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
// Every publication goes through rcu_assign_pointer (a release store), so
// the write barrier before it only has to keep the compiler from moving the
// stores (a fence would also be refused by ThreadSanitizer).
inline void smp_wmb() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// ---- SNMP counters ---------------------------------------------------------------------
enum ipstats_mib {
    IPSTATS_MIB_INRECEIVES, IPSTATS_MIB_INHDRERRORS, IPSTATS_MIB_INTOOBIGERRORS, IPSTATS_MIB_INNOROUTES,
    IPSTATS_MIB_INADDRERRORS, IPSTATS_MIB_INUNKNOWNPROTOS, IPSTATS_MIB_INTRUNCATEDPKTS,
    IPSTATS_MIB_INDISCARDS, IPSTATS_MIB_INDELIVERS, IPSTATS_MIB_OUTFORWDATAGRAMS, IPSTATS_MIB_OUTREQUESTS,
    IPSTATS_MIB_OUTDISCARDS, IPSTATS_MIB_OUTNOROUTES, IPSTATS_MIB_REASMTIMEOUT, IPSTATS_MIB_REASMREQDS,
    IPSTATS_MIB_REASMOKS, IPSTATS_MIB_REASMFAILS, IPSTATS_MIB_FRAGOKS, IPSTATS_MIB_FRAGFAILS,
    IPSTATS_MIB_FRAGCREATES, IPSTATS_MIB_INMCASTPKTS, IPSTATS_MIB_OUTMCASTPKTS, IPSTATS_MIB_INBCASTPKTS,
    IPSTATS_MIB_OUTBCASTPKTS, __IPSTATS_MIB_MAX
};
enum icmp_mib {
    ICMP_MIB_INMSGS, ICMP_MIB_INERRORS, ICMP_MIB_OUTMSGS, ICMP_MIB_OUTERRORS, __ICMP_MIB_MAX
};
enum tcp_mib {
    TCP_MIB_ACTIVEOPENS, TCP_MIB_PASSIVEOPENS, TCP_MIB_ATTEMPTFAILS, TCP_MIB_ESTABRESETS, TCP_MIB_CURRESTAB,
    TCP_MIB_INSEGS, TCP_MIB_OUTSEGS, TCP_MIB_RETRANSSEGS, TCP_MIB_INERRS, TCP_MIB_OUTRSTS, __TCP_MIB_MAX
};
enum udp_mib {
    UDP_MIB_INDATAGRAMS, UDP_MIB_NOPORTS, UDP_MIB_INERRORS, UDP_MIB_OUTDATAGRAMS, UDP_MIB_RCVBUFERRORS,
    UDP_MIB_SNDBUFERRORS, __UDP_MIB_MAX
};
template <int N> struct mib_counters {
    std::atomic<u64> v[N] = {};
    void inc(int i) { v[i].fetch_add(1, std::memory_order_relaxed); }
    void add(int i, u64 n) { v[i].fetch_add(n, std::memory_order_relaxed); }
    u64 get(int i) const { return v[i].load(std::memory_order_relaxed); }
};
struct netns_mib {
    mib_counters<__IPSTATS_MIB_MAX> ip;
    mib_counters<__ICMP_MIB_MAX> icmp;
    mib_counters<256> icmp_in;     // per type
    mib_counters<256> icmp_out;
    mib_counters<__TCP_MIB_MAX> tcp;
    mib_counters<__UDP_MIB_MAX> udp;
    mib_counters<__UDP_MIB_MAX> udplite;
};

// ---- IPv4 per namespace ------------------------------------------------------------------------
struct ipv4_devconf {
    int forwarding = 0;
    int accept_local = 0;
    int rp_filter = 0;
    int log_martians = 0;
    int proxy_arp = 0;
    int arp_ignore = 0;
};
struct netns_ipv4 {
    ipv4_devconf devconf_all;
    ipv4_devconf devconf_dflt;
    void* fib_rcu = nullptr;          // the routes (ipv4.cpp): read under RCU, replaced under fib_lock
    std::vector<void*> fib_retired;   // replaced tables waiting for a grace period
    // The route cache's state in this namespace: entries of an older
    // generation are expired; caching stops once the emergency rebuilds
    // exceed the sysctl (rt_cache_rebuild_count).
    std::atomic<int> rt_genid{0};
    std::atomic<int> current_rt_cache_rebuild_count{0};
    std::atomic<int> sysctl_rt_cache_rebuild_count{4};
    spinlock_t fib_lock{"fib_lock"};
    int sysctl_icmp_echo_ignore_all = 0;
    int sysctl_icmp_echo_ignore_broadcasts = 1;
    int sysctl_icmp_ratelimit = HZ;   // jiffies between limited ICMP messages
    int sysctl_icmp_ratemask = 0x1818;
    spinlock_t frag_lock{"ipfrag_lock"};
    std::vector<ipq*> frags;          // reassembly queues, least recently fed first
    int frag_timeout = 30 * HZ;
    u32 frag_mem = 0;                 // bytes the queues hold (their fragments and themselves)
    u32 frag_high_thresh = 256 * 1024;   // beyond it the oldest queues go...
    u32 frag_low_thresh = 192 * 1024;    // ...until no more than this is held
};

// ---- The namespace ---------------------------------------------------------------------------
constexpr int NETDEV_HASHENTRIES = 256;
constexpr int NET_GENERIC_PTRS = 13;
struct net {
    atomic_t count;                   // references
    net* list_next = nullptr;         // net_namespace_list, under RTNL (RCU for readers)
    net_device* loopback_dev = nullptr;
    std::vector<net_device*> dev_base;          // registration order (RTNL + dev_base_lock)
    net_device* dev_name_head[NETDEV_HASHENTRIES] = {};
    net_device* dev_index_head[NETDEV_HASHENTRIES] = {};
    int ifindex = 0;                  // the last index handed out
    netns_ipv4 ipv4;
    netns_mib mib;
    netns_ipv6* ipv6 = nullptr;       // IPv6's state (kern/ipv6.h), once its init ran here
    void* gen[NET_GENERIC_PTRS] = {};
    std::map<std::string, const file_operations*> proc_net;   // this namespace's /proc/net files
    bool dying = false;
    // The card's VRF id: the last member, as on the card.
    int vrfid = 0xff;
};
extern net init_net;
inline net* get_net(net* n) { atomic_inc(&n->count); return n; }
// A reference unless the count already reached zero (a dying namespace).
net* maybe_get_net(net* n);
void put_net(net* n);
inline bool net_eq(const net* a, const net* b) { return a == b; }
// The namespace list: init_net first, then in order of creation.
extern net* net_namespace_list;
#define for_each_net(n) for (net* n = net_namespace_list; n; n = n->list_next)
// Namespaces alive now, init_net included.
int net_live_count();

struct pernet_operations {
    int (*init)(net*) = nullptr;
    void (*exit)(net*) = nullptr;
    pernet_operations* next_ = nullptr;
};
// Runs init in every namespace that exists (failure undoes the ones done).
int register_pernet_subsys(pernet_operations* ops);
void unregister_pernet_subsys(pernet_operations* ops);
int register_pernet_device(pernet_operations* ops);
void unregister_pernet_device(pernet_operations* ops);

// Namespace set-up as the kernel does it (under net_mutex): runs every
// registered init.  The card's setup_net writes vrfid 0xff first.
extern struct mutex net_mutex;
int setup_net(net* n);          // the card's (net/core)
// Runs every registered per-namespace init in order (undoing on failure).
int pernet_init_all(net* n);
#ifndef CLONE_NEWNET
#define CLONE_NEWNET 0x40000000   // the host's sched.h has the same value
#endif
// A new namespace for the new-network flag, else old with a reference.
net* copy_net_ns(unsigned long flags, net* old);
net* net_alloc();                    // from the "net_namespace" cache
void net_free(net* n);
// The namespace cache and clean-up queue (the card's net_ns_init makes them).
extern kmem_cache* net_cachep;
extern workqueue_struct* netns_wq;
// Adds n at the tail of net_namespace_list (caller holds RTNL).
void net_list_add_tail(net* n);

// ---- Tasks -----------------------------------------------------------------------------------
// The namespace the calling task is in (init_net unless it moved).
net* current_net();
net* task_net(const task_struct* t);
// Moves a task into n (the task takes a reference, its old one is dropped).
void task_set_net(task_struct* t, net* n);
// unshare(CLONE_NEWNET) for the current task: 0 or a negative errno.
int sys_unshare(unsigned long flags);

// ---- /proc/net ----------------------------------------------------------------------------
// A file of one namespace's /proc/net: reading /proc/net/NAME opens the
// reader's namespace's file (ENOENT when that namespace has none).
// fault: "create_proc_entry".  0 or -ENOMEM.
int proc_net_create(net* n, const char* name, umode_t mode, const file_operations* fops);
void proc_net_remove(net* n, const char* name);
// The namespace a /proc/net file was opened for (in its open).
net* seq_file_net_of(file* f);
net* proc_net_open_net();   // the opener's namespace (valid in open)
