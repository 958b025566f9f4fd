// Network devices, RTNL, the receive path and packet types.
#pragma once
#include <shared_mutex>
#include <string>
#include <vector>
#include "kern/notifier.h"
#include "kern/skbuff.h"

struct net;
struct in_device;
struct inet6_dev;
struct ifreq_k;

constexpr int IFNAMSIZ = 16;
constexpr int ETH_ALEN = 6;
constexpr int ETH_HLEN = 14;
constexpr int ETH_ZLEN = 60;
constexpr int ETH_DATA_LEN = 1500;
constexpr u16 ETH_P_ALL = 0x0003;
constexpr u16 ETH_P_802_2 = 0x0004;
constexpr u16 ETH_P_802_3 = 0x0001;
constexpr u16 ETH_P_IP = 0x0800;
constexpr u16 ETH_P_ARP = 0x0806;
constexpr u16 ETH_P_8021Q = 0x8100;
constexpr u16 ETH_P_IPV6 = 0x86DD;

// Device flags (dev->flags, SIOCGIFFLAGS).
constexpr unsigned IFF_UP = 0x1, IFF_BROADCAST = 0x2, IFF_DEBUG = 0x4, IFF_LOOPBACK = 0x8,
                   IFF_POINTOPOINT = 0x10, IFF_NOTRAILERS = 0x20, IFF_RUNNING = 0x40, IFF_NOARP = 0x80,
                   IFF_PROMISC = 0x100, IFF_ALLMULTI = 0x200, IFF_MASTER = 0x400, IFF_SLAVE = 0x800,
                   IFF_MULTICAST = 0x1000, IFF_LOWER_UP = 0x10000, IFF_DORMANT = 0x20000;
constexpr unsigned short ARPHRD_ETHER = 1, ARPHRD_LOOPBACK = 772;

constexpr int NET_RX_SUCCESS = 0;
constexpr int NET_RX_DROP = 1;
enum netdev_tx_t { NETDEV_TX_OK = 0, NETDEV_TX_BUSY = 0x10 };

// The card's device statistics: the four totals first and 64 bits wide,
// then the kernel's nineteen 32-bit counters in the kernel's order.
struct net_device_stats {
    u64 rx_packets = 0;
    u64 tx_packets = 0;
    u64 rx_bytes = 0;
    u64 tx_bytes = 0;
    u32 rx_errors = 0, tx_errors = 0, rx_dropped = 0, tx_dropped = 0, multicast = 0, collisions = 0;
    u32 rx_length_errors = 0, rx_over_errors = 0, rx_crc_errors = 0, rx_frame_errors = 0,
        rx_fifo_errors = 0, rx_missed_errors = 0;
    u32 tx_aborted_errors = 0, tx_carrier_errors = 0, tx_fifo_errors = 0, tx_heartbeat_errors = 0,
        tx_window_errors = 0;
    u32 rx_compressed = 0, tx_compressed = 0;
};

// A transmit queue's own counters (32-bit, as the kernel keeps them).
struct netdev_queue {
    net_device* dev = nullptr;
    unsigned long tx_bytes = 0;
    unsigned long tx_packets = 0;
    unsigned long tx_dropped = 0;
};

struct net_device_ops {
    int (*ndo_init)(net_device*) = nullptr;
    void (*ndo_uninit)(net_device*) = nullptr;
    int (*ndo_open)(net_device*) = nullptr;
    int (*ndo_stop)(net_device*) = nullptr;
    netdev_tx_t (*ndo_start_xmit)(sk_buff*, net_device*) = nullptr;
    void (*ndo_set_multicast_list)(net_device*) = nullptr;
    int (*ndo_set_mac_address)(net_device*, void*) = nullptr;
    int (*ndo_do_ioctl)(net_device*, ifreq_k*, int cmd) = nullptr;
    int (*ndo_change_mtu)(net_device*, int) = nullptr;
    net_device_stats* (*ndo_get_stats)(net_device*) = nullptr;
    void (*ndo_vlan_rx_add_vid)(net_device*, unsigned short vid) = nullptr;
    void (*ndo_vlan_rx_kill_vid)(net_device*, unsigned short vid) = nullptr;
    // The card's two: the receive hook sees a packet after the taps and
    // before protocol delivery (non-zero: dealt with, the caller frees it);
    // inject hands a packet to the stack as received on the device.
    int (*ndo_rx_hook)(sk_buff*) = nullptr;
    int (*ndo_inject)(sk_buff*, net_device*) = nullptr;
};

struct ethtool_drvinfo_k { char driver[32]; char version[32]; };
struct ethtool_ops {
    void (*get_drvinfo)(net_device*, ethtool_drvinfo_k*) = nullptr;
    u32 (*get_link)(net_device*) = nullptr;
    // The card's last operation: at most 40 bytes of driver words.
    void (*get_ext_stats)(net_device*, u8* words40) = nullptr;
};

struct header_ops {
    int (*create)(sk_buff*, net_device*, unsigned short type, const void* daddr, const void* saddr,
                  unsigned len) = nullptr;
    int (*parse)(const sk_buff*, unsigned char* haddr) = nullptr;
};
// The Ethernet header operations.
int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr, unsigned len);
int eth_header_parse(const sk_buff* skb, unsigned char* haddr);

enum netdev_reg_state { NETREG_UNINITIALIZED = 0, NETREG_REGISTERED, NETREG_UNREGISTERING, NETREG_UNREGISTERED };
constexpr unsigned __LINK_STATE_PRESENT = 1;

struct net_device {
    char name[IFNAMSIZ] = {};
    int ifindex = 0;
    unsigned flags = 0;
    unsigned short type = ARPHRD_ETHER;
    unsigned short hard_header_len = ETH_HLEN;
    unsigned short needed_headroom = 0;
    unsigned short needed_tailroom = 0;
    unsigned mtu = ETH_DATA_LEN;
    u8 addr_len = ETH_ALEN;
    u8 dev_addr[32] = {};
    u8 broadcast[32] = {};
    unsigned long state = 0;          // __LINK_STATE_PRESENT while present
    net_device_stats stats;
    std::vector<netdev_queue> tx_queues;
    const net_device_ops* netdev_ops = nullptr;
    const ethtool_ops* ethtool_ops_ = nullptr;
    const header_ops* header_ops_ = nullptr;
    net_device* master = nullptr;     // bonding
    int promiscuity = 0;
    int uc_promisc = 0;               // switched promiscuous for its unicast list
    std::vector<std::vector<u8>> mc_list;   // joined multicast link addresses (global)
    // The card's four device words.
    u32 opqindex = 0;
    u32 ext_word_a = 0;
    u32 ext_word_b = 0;
    u32 punt_enable = 0;
    net* nd_net = nullptr;
    in_device* ip_ptr = nullptr;
    inet6_dev* ip6_ptr = nullptr;
    unsigned priv_flags = 0;
    unsigned long last_rx = 0;        // jiffies of the last packet received
    atomic_t refcnt;
    netdev_reg_state reg_state = NETREG_UNINITIALIZED;
    void (*destructor)(net_device*) = nullptr;
    void* priv_ = nullptr;
    net_device* hash_name_next = nullptr;   // the namespace's hashes and list
    net_device* hash_index_next = nullptr;
    std::vector<u8> priv_area;
    // Link attributes of routing netlink.
    unsigned long features = 0;       // NETIF_F_* bits
    std::string ifalias;              // empty: none set
    bool has_ifalias = false;
    unsigned long tx_queue_len = 1000;
    u8 operstate = 0;                 // IF_OPER_*
    u8 link_mode = 0;
    int iflink = 0;                   // 0: the device itself
};
constexpr unsigned long NETIF_F_NETNS_LOCAL = 0x2000;   // never leaves its namespace
constexpr u8 IF_OPER_UNKNOWN = 0, IF_OPER_DOWN = 2, IF_OPER_DORMANT = 5, IF_OPER_UP = 6;
constexpr int IFALIASZ = 256;
inline void* netdev_priv(const net_device* dev) { return dev->priv_; }
inline net* dev_net(const net_device* dev) { return dev->nd_net; }
inline bool netif_device_present(const net_device* dev) { return dev->state & __LINK_STATE_PRESENT; }
inline void netif_device_detach(net_device* dev) { dev->state &= ~__LINK_STATE_PRESENT; }
inline void netif_device_attach(net_device* dev) { dev->state |= __LINK_STATE_PRESENT; }
inline void dev_hold(net_device* dev) { atomic_inc(&dev->refcnt); }
inline void dev_put(net_device* dev) { atomic_dec(&dev->refcnt); }
inline netdev_queue* netdev_get_tx_queue(net_device* dev, unsigned i) { return &dev->tx_queues[i]; }

// fault: "alloc_netdev".  setup runs on the new device; the private area
// follows it (netdev_priv).
net_device* alloc_netdev_mq(int sizeof_priv, const char* name, void (*setup)(net_device*), unsigned queue_count);
inline net_device* alloc_netdev(int sizeof_priv, const char* name, void (*setup)(net_device*)) {
    return alloc_netdev_mq(sizeof_priv, name, setup, 1);
}
net_device* alloc_etherdev(int sizeof_priv);
void ether_setup(net_device* dev);
void free_netdev(net_device* dev);
void dev_net_set(net_device* dev, net* n);
// Under RTNL; a "%d" in the name takes the first free number.
// 0, -EEXIST (name taken), -EINVAL (bad name) or the driver's error.
int register_netdevice(net_device* dev);
void unregister_netdevice(net_device* dev);
int register_netdev(net_device* dev);        // takes RTNL itself
void unregister_netdev(net_device* dev);
int dev_alloc_name(net_device* dev, const char* name);
bool dev_valid_name(const char* name);
int dev_open(net_device* dev);
int dev_close(net_device* dev);
int dev_change_name(net_device* dev, const char* newname);
unsigned dev_get_flags(const net_device* dev);
int dev_change_flags(net_device* dev, unsigned flags);
const net_device_stats* dev_get_stats(net_device* dev);
int dev_mc_add(net_device* dev, const void* addr, int alen, int glbl);
int dev_mc_delete(net_device* dev, const void* addr, int alen, int glbl);
int dev_queue_xmit(sk_buff* skb);
// Group-aware lookups (the card's net/core): see net_namespace.h.
net_device* __dev_get_by_name(net* n, const char* name);
net_device* dev_get_by_name_rcu(net* n, const char* name);
net_device* dev_get_by_name(net* n, const char* name);         // with a reference
net_device* __dev_get_by_index(net* n, int ifindex);
net_device* dev_get_by_index_rcu(net* n, int ifindex);
net_device* dev_get_by_index(net* n, int ifindex);
// One namespace's own hash only (what the group lookups search per member).
net_device* netdev_name_lookup_one(net* n, const char* name);
net_device* netdev_index_lookup_one(net* n, int ifindex);
// The device ioctls (the card's net/core): the 32-byte ifreq at arg in user
// memory, the device named in it looked up from n.  A socket's ioctl hands
// every request here in the socket's namespace.
int dev_ioctl(net* n, unsigned cmd, uaddr_t arg);
// The namespace's devices in registration order.
std::vector<net_device*> net_devices(net* n);
// The device-list lock: writers change a namespace's device list, readers
// walk it (the kernel's rwlock_t).
struct rwlock_t { std::shared_mutex m; };
inline void read_lock(rwlock_t* l) { l->m.lock_shared(); }
inline void read_unlock(rwlock_t* l) { l->m.unlock_shared(); }
inline void write_lock_bh(rwlock_t* l) { local_bh_disable(); l->m.lock(); }
inline void write_unlock_bh(rwlock_t* l) { l->m.unlock(); local_bh_enable(); }
extern rwlock_t dev_base_lock;

// ---- RTNL -----------------------------------------------------------------------------------
void rtnl_lock();
void rtnl_unlock();
bool rtnl_is_locked();
void ASSERT_RTNL();

// Netdevice notifiers.
constexpr unsigned long NETDEV_UP = 1, NETDEV_DOWN = 2, NETDEV_REGISTER = 5, NETDEV_UNREGISTER = 6,
                        NETDEV_CHANGENAME = 10;
constexpr unsigned long NETDEV_CHANGEMTU = 7, NETDEV_CHANGEADDR = 8, NETDEV_CHANGE = 4;
int call_netdevice_notifiers(unsigned long val, net_device* dev);
// A device's place in its namespace's list and hashes (under RTNL).
void list_netdevice(net_device* dev);
void unlist_netdevice(net_device* dev);
void dev_addr_discard(net_device* dev);   // the multicast list
int dev_new_ifindex(net* n);              // an index no device of n's lookup has
// Moves a registered device to n (the kernel's move, under RTNL): a name
// taken in n (through the lookup) needs pattern, a valid free name or a
// "%d" pattern; an index taken in n is replaced.  0, -EINVAL (namespace
// local, not registered, bad pattern) or -EEXIST.
int dev_change_net_namespace(net_device* dev, net* n, const char* pattern);
int dev_set_mtu(net_device* dev, int new_mtu);
int dev_set_alias(net_device* dev, const char* alias, size_t len);
int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);

// ---- Receive path -------------------------------------------------------------------
struct packet_type {
    __be16 type = 0;                  // htons(ETH_P_...)
    net_device* dev = nullptr;        // nullptr: every device
    int (*func)(sk_buff*, net_device*, packet_type*, net_device* orig_dev) = nullptr;
    void* af_packet_priv = nullptr;
    packet_type* next_ = nullptr;     // the kernel's lists (under ptype_lock)
};
void dev_add_pack(packet_type* pt);
void __dev_remove_pack(packet_type* pt);
void dev_remove_pack(packet_type* pt);    // waits for a network RCU grace period
bool dev_pack_registered(const packet_type* pt);
// The packet taps (ETH_P_ALL) and the protocol handlers' hash chain of a
// type, newest first, for the card's netif_receive_skb: walk with
// rcu_dereference(p->next_) inside an RCU read section.
packet_type* ptype_all_head();
packet_type* ptype_base_head(__be16 type);
inline int deliver_skb(sk_buff* skb, packet_type* pt, net_device* orig_dev) {
    atomic_inc(&skb->users);
    return pt->func(skb, skb->dev, pt, orig_dev);
}

int netif_rx(sk_buff* skb);        // to the CPU's backlog; NET_RX_DROP when full
int netif_rx_ni(sk_buff* skb);     // netif_rx from process context, then runs the softirq
int netif_receive_skb(sk_buff* skb);   // the card's (net/core)
// The SoC fast path's receive hook, as the vendor's Ethernet drivers call
// it: each received frame is offered first, in the receive softirq of the
// CPU that took it; non-zero means the fast path took it (the frame is its
// own then), 0 hands it to netif_receive_skb.  NULL while no fast path
// registered one.
using devfp_hook_t = int (*)(sk_buff* skb, net_device* dev);
extern devfp_hook_t devfp_rx_hook;
int devfp_register_rx_hook(devfp_hook_t hook);
constexpr unsigned netdev_max_backlog = 1000;
__be16 eth_type_trans(sk_buff* skb, net_device* dev);
bool is_multicast_ether_addr(const u8* a);
bool is_broadcast_ether_addr(const u8* a);
bool compare_ether_addr_eq(const u8* a, const u8* b);
void netdev_rx_stats(sk_buff* skb);   // the device's receive counters for one packet
// Sets the skb's bond master device when it arrived on an enslaved one
// (and returns the original device).
net_device* skb_bond_substitute(sk_buff* skb);

// ---- NAPI -------------------------------------------------------------------------------
// A polled receive context: scheduled on one CPU at a time (its SCHED bit),
// polled from that CPU's receive softirq with at most `weight` packets per
// call.  A poll that used its whole weight stays on the CPU's poll list and
// is polled again in the same softirq run while the run's budget lasts; one
// that did less calls napi_complete.
constexpr unsigned long NAPI_STATE_SCHED = 0;     // bit numbers in napi_struct::state
constexpr unsigned long NAPI_STATE_DISABLE = 1;
struct napi_struct {
    std::atomic<unsigned long> state{1ul << NAPI_STATE_SCHED};   // disabled until napi_enable
    int weight = 0;
    int (*poll)(napi_struct*, int budget) = nullptr;
    net_device* dev = nullptr;
    int cpu = -1;                     // the CPU whose poll list holds it
    napi_struct* poll_next = nullptr;
    bool listed = false;              // on its device's NAPI list
};
constexpr int netdev_budget = 300;   // packets per receive softirq run
void netif_napi_add(net_device* dev, napi_struct* n, int (*poll)(napi_struct*, int), int weight);
void netif_napi_del(napi_struct* n);
void napi_enable(napi_struct* n);
// Marks the context as being disabled, takes its SCHED bit for itself
// (sleeping 1 ms at a time while a poll holds it), then clears the mark.
void napi_disable(napi_struct* n);
inline bool napi_disable_pending(const napi_struct* n) { return n->state.load() >> NAPI_STATE_DISABLE & 1; }
// True when the caller won the SCHED bit and should call __napi_schedule.
bool napi_schedule_prep(napi_struct* n);
void __napi_schedule(napi_struct* n);        // onto the calling CPU's poll list; raises NET_RX
inline void napi_schedule(napi_struct* n) { if (napi_schedule_prep(n)) __napi_schedule(n); }
void napi_complete(napi_struct* n);          // off the poll list, SCHED cleared
// What the receive softirq's polls returned, in order: (cpu, result), for tests.
struct napi_poll_rec { int cpu; int result; const napi_struct* napi; };
std::vector<napi_poll_rec> napi_poll_trace();
void napi_poll_trace_clear();
