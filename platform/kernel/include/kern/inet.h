// IPv4: headers, device configuration, routing, netfilter, the transport
// demultiplexers (ICMP, UDP, UDP-Lite, TCP) and ARP.  Header fields are
// read and written through the views below; addresses are __be32.
#pragma once
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "kern/net_namespace.h"

constexpr u8 IPPROTO_IP = 0, IPPROTO_ICMP = 1, IPPROTO_TCP = 6, IPPROTO_UDP = 17, IPPROTO_ICMPV6 = 58,
             IPPROTO_UDPLITE = 136, IPPROTO_RAW = 255;
constexpr u16 IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1FFF;

// ---- Header views -------------------------------------------------------------------------
struct iphdr_v {
    u8* p;
    u8 version() const { return p[0] >> 4; }
    u8 ihl() const { return p[0] & 15; }
    u8 tos() const { return p[1]; }
    u16 tot_len() const { return be16_load(p + 2); }
    u16 id() const { return be16_load(p + 4); }
    u16 frag_off() const { return be16_load(p + 6); }
    u8 ttl() const { return p[8]; }
    u8 protocol() const { return p[9]; }
    u16 check() const { return be16_load(p + 10); }
    __be32 saddr() const { return get_be32_raw(p + 12); }
    __be32 daddr() const { return get_be32_raw(p + 16); }
    void set_tot_len(u16 v) { be16_store(p + 2, v); }
    void set_check(u16 v) { be16_store(p + 10, v); }
    void set_ttl(u8 v) { p[8] = v; }
};
inline iphdr_v ip_hdr(const sk_buff* skb) { return {skb_network_header(skb)}; }
void ip_send_check(u8* iph);   // recomputes the header checksum

struct udphdr_v {
    u8* p;
    u16 source() const { return be16_load(p); }
    u16 dest() const { return be16_load(p + 2); }
    u16 len() const { return be16_load(p + 4); }
    u16 check() const { return be16_load(p + 6); }
};
struct tcphdr_v {
    u8* p;
    u16 source() const { return be16_load(p); }
    u16 dest() const { return be16_load(p + 2); }
    u32 seq() const { return be32_load(p + 4); }
    u32 ack_seq() const { return be32_load(p + 8); }
    u8 doff() const { return p[12] >> 4; }
    bool fin() const { return p[13] & 0x01; }
    bool syn() const { return p[13] & 0x02; }
    bool rst() const { return p[13] & 0x04; }
    bool ack() const { return p[13] & 0x10; }
};
constexpr u8 ICMP_ECHOREPLY = 0, ICMP_DEST_UNREACH = 3, ICMP_SOURCE_QUENCH = 4, ICMP_REDIRECT = 5,
             ICMP_ECHO = 8, ICMP_TIME_EXCEEDED = 11, ICMP_PARAMETERPROB = 12, ICMP_TIMESTAMP = 13,
             ICMP_TIMESTAMPREPLY = 14, ICMP_INFO_REQUEST = 15, ICMP_INFO_REPLY = 16, ICMP_ADDRESS = 17,
             ICMP_ADDRESSREPLY = 18, NR_ICMP_TYPES = 18;
constexpr u8 ICMP_NET_UNREACH = 0, ICMP_HOST_UNREACH = 1, ICMP_PROT_UNREACH = 2, ICMP_PORT_UNREACH = 3,
             ICMP_FRAG_NEEDED = 4, ICMP_PKT_FILTERED = 13, ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1;

// ---- Addresses -------------------------------------------------------------------------------
constexpr __be32 inet_addr(u8 a, u8 b, u8 c, u8 d) { return htonl(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }
inline bool ipv4_is_multicast(__be32 a) { return (ntohl(a) & 0xF0000000) == 0xE0000000; }
inline bool ipv4_is_lbcast(__be32 a) { return a == 0xFFFFFFFFu; }
inline bool ipv4_is_zeronet(__be32 a) { return (ntohl(a) & 0xFF000000) == 0; }
inline bool ipv4_is_loopback(__be32 a) { return (ntohl(a) & 0xFF000000) == 0x7F000000; }
inline __be32 inet_make_mask(int len) { return len ? htonl(~u32(0) << (32 - len)) : 0; }

// ---- Device configuration (in_device) ----------------------------------------------------------
struct in_ifaddr {
    __be32 ifa_local = 0;
    __be32 ifa_address = 0;
    __be32 ifa_mask = 0;
    __be32 ifa_broadcast = 0;
    u8 ifa_prefixlen = 0;
};
struct in_device {
    net_device* dev = nullptr;
    std::vector<in_ifaddr> ifa_list;
    ipv4_devconf cnf;
    int dead = 0;
};
inline in_device* __in_dev_get_rcu(const net_device* dev) { return dev->ip_ptr; }
// Forwarding as the input route lookup reads it: the device's own switch.
inline bool IN_DEV_FORWARD(const in_device* d) { return d->cnf.forwarding; }
// Adds an address (and the namespace's local, broadcast and prefix routes).
int inet_addr_add(net_device* dev, __be32 local, int prefixlen);
// Sets forwarding of one device, or (dev nullptr) of the namespace's "all"
// and every device in it, as writing ipv4/conf/all/forwarding does.
void inet_set_forwarding(net* n, net_device* dev, int on);
__be32 inet_select_addr(const net_device* dev, __be32 dst);
bool inet_addr_is_local(net* n, __be32 a);
// Builds and frees the configuration as the netdevice notifier does.
in_device* inetdev_init(net_device* dev);

// ---- Routing -------------------------------------------------------------------------------
enum rtn_type { RTN_UNSPEC, RTN_UNICAST, RTN_LOCAL, RTN_BROADCAST, RTN_ANYCAST, RTN_MULTICAST,
                RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT };
struct fib_route {
    __be32 dst = 0;
    int prefixlen = 0;
    rtn_type type = RTN_UNICAST;
    net_device* dev = nullptr;
    __be32 gateway = 0;
    __be32 prefsrc = 0;
};
int fib_add_route(net* n, const fib_route& r);
int fib_del_route(net* n, __be32 dst, int prefixlen, rtn_type type);
// Removes every route match accepts (process context: waits for readers).
bool fib_del_matching(net* n, const std::function<bool(const fib_route&)>& match);
void fib_release_retired(net* n);   // frees tables replaced since (process context)
void fib_free_all(net* n);          // the namespace is going
void rt_cache_flush(net* n);        // drops the cached input routes (process context)
// Longest prefix, local and broadcast entries first as the local table.
int fib_lookup(net* n, __be32 daddr, fib_route* res);   // 0 or -ESRCH
// What an address is to the namespace: RTN_LOCAL, RTN_BROADCAST,
// RTN_MULTICAST or RTN_UNICAST (the kernel's inet_addr_type).
rtn_type inet_addr_type(net* n, __be32 a);

// An IPv6 address (kern/ipv6.h has the rest of IPv6).
struct in6_addr {
    u8 s6_addr[16] = {};
    bool operator==(const in6_addr& o) const { return std::memcmp(s6_addr, o.s6_addr, 16) == 0; }
    bool operator!=(const in6_addr& o) const { return !(*this == o); }
    bool operator<(const in6_addr& o) const { return std::memcmp(s6_addr, o.s6_addr, 16) < 0; }
};

// The key a route was looked up by (the kernel's struct flowi), both
// families: input routes have oif 0, output routes iif 0; the ports are
// the IPsec policy lookups'.
struct flowi {
    int oif = 0;
    int iif = 0;
    u32 mark = 0;
    __be32 fl4_dst = 0;
    __be32 fl4_src = 0;
    u8 fl4_tos = 0;
    u8 fl4_scope = 0;
    u8 proto = 0;
    in6_addr fl6_dst;
    in6_addr fl6_src;
    __be16 fl_ip_sport = 0, fl_ip_dport = 0;
};

// A route attached to a packet.
struct dst_entry {
    atomic_t refcnt;
    net_device* dev = nullptr;
    int (*input)(sk_buff*) = nullptr;
    int (*output)(sk_buff*) = nullptr;
    int error = 0;
    rtn_type type = RTN_UNICAST;
    unsigned flags = 0;
    __be32 rt_dst = 0, rt_src = 0, rt_gateway = 0, rt_spec_dst = 0;
    int rt_iif = 0;
    unsigned long rate_last = 0;     // ICMP error rate limit
    unsigned long rate_tokens = 0;
    void (*destroy)(dst_entry*) = nullptr;   // frees a route of another family's own type
    // The route cache's part (struct rtable): the key, the hash chain, the
    // namespace and generation the entry belongs to, and its use.
    flowi fl;
    dst_entry* rt_next = nullptr;
    net* rt_net = nullptr;
    int rt_genid = 0;
    std::atomic<unsigned long> lastuse{0};
    unsigned long expires = 0;
    atomic_t __use;
    bool neigh_bound = false;        // arp_bind_neighbour succeeded
};
using rtable = dst_entry;
constexpr unsigned RTCF_BROADCAST = 0x10000000, RTCF_MULTICAST = 0x20000000, RTCF_LOCAL = 0x80000000;
inline rtable* skb_rtable(const sk_buff* skb) { return skb_dst(skb); }
void dst_release(dst_entry* d);
dst_entry* dst_alloc();
dst_entry* dst_init(dst_entry* d);   // one reference, counted live
long dst_live_count();
inline int dst_input(sk_buff* skb) { return skb_dst(skb)->input(skb); }
inline int dst_output(sk_buff* skb) { return skb_dst(skb)->output(skb); }
// The input lookup: 0 with a route attached, or -EHOSTUNREACH, -ENETUNREACH,
// -EINVAL (martian source), -ENOBUFS.
int ip_route_input(sk_buff* skb, __be32 daddr, __be32 saddr, u8 tos, net_device* dev);
// An output route to daddr (for replies): 0 or -ENETUNREACH.
int ip_route_output(net* n, __be32 daddr, __be32 saddr, rtable** rp);
// The output lookup by key (fl4_dst, fl4_src, oif, tos, mark), through the
// route cache: 0 with a referenced route in *rp, or -ENETUNREACH, -ENOBUFS.
int ip_route_output_key(net* n, rtable** rp, flowi* flp);
// Martian log lines (log_martians), rate limited.
bool net_ratelimit();

// ---- Netfilter ----------------------------------------------------------------------------------
constexpr int NFPROTO_IPV4 = 2, PF_INET = 2, NFPROTO_ARP = 3, NFPROTO_IPV6 = 10, PF_INET6 = 10, NFPROTO_NUMPROTO = 13;
enum nf_inet_hooks { NF_INET_PRE_ROUTING, NF_INET_LOCAL_IN, NF_INET_FORWARD, NF_INET_LOCAL_OUT,
                     NF_INET_POST_ROUTING, NF_INET_NUMHOOKS };
constexpr unsigned NF_ARP_IN = 0, NF_ARP_OUT = 1;
constexpr unsigned NF_DROP = 0, NF_ACCEPT = 1, NF_STOLEN = 2, NF_QUEUE = 3, NF_REPEAT = 4, NF_STOP = 5;
struct nf_hook_ops {
    unsigned (*hook)(unsigned hooknum, sk_buff* skb, const net_device* in, const net_device* out,
                     int (*okfn)(sk_buff*)) = nullptr;
    int pf = 0;
    unsigned hooknum = 0;
    int priority = 0;
};
int nf_register_hook(nf_hook_ops* reg);
void nf_unregister_hook(nf_hook_ops* reg);   // waits for a grace period
// Runs the hooks of (pf, hook) in priority order; on accept calls okfn and
// returns its result, on drop frees skb and returns -EPERM, on stolen 0.
int NF_HOOK(int pf, unsigned hook, sk_buff* skb, net_device* in, net_device* out, int (*okfn)(sk_buff*));

// The IPsec policy check: passes (1) unless a registered check refuses.
int xfrm4_policy_check(void* sk, int dir, sk_buff* skb);
constexpr int XFRM_POLICY_IN = 0;
void xfrm4_set_policy_check(int (*fn)(int dir, sk_buff* skb));

// ---- IPv4 input and output -----------------------------------------------------------------------
int ip_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int ip_rcv_finish(sk_buff* skb);           // the card's (net/ipv4/ip_input.cpp)
int ip_rcv_options(sk_buff* skb);         // 0, or an error when the options are malformed
int ip_local_deliver(sk_buff* skb);
int ip_local_deliver_finish(sk_buff* skb); // the card's
int ip_forward(sk_buff* skb);
int ip_error(sk_buff* skb);
sk_buff* ip_defrag(sk_buff* skb, u32 user);   // the whole datagram, or nullptr while incomplete
bool ip_is_fragment(const u8* iph);
// Sends a locally built IPv4 datagram (network header set) out on its route.
int ip_local_out(sk_buff* skb);
// Builds the IPv4 header in front of the payload at skb->data and sends it.
int ip_build_and_send(net* n, sk_buff* skb, __be32 saddr, __be32 daddr, u8 proto, u8 tos, u8 ttl);
void ip_frag_expire_all(net* n);   // for tests: what the reassembly timer does

struct net_protocol {
    int (*handler)(sk_buff*) = nullptr;
    void (*err_handler)(sk_buff*, u32 info) = nullptr;
    int no_policy = 0;
};
int inet_add_protocol(const net_protocol* prot, u8 protocol);
int inet_del_protocol(const net_protocol* prot, u8 protocol);
const net_protocol* inet_protocol(u8 protocol);
// Raw sockets: none here, so none takes a packet.
int raw_local_deliver(sk_buff* skb, int protocol);

// ---- ICMP ---------------------------------------------------------------------------------
int icmp_rcv(sk_buff* skb);                // the card's
void icmp_send(sk_buff* skb_in, int type, int code, __be32 info);
bool icmpv4_xrlim_allow(net* n, dst_entry* dst, int type);
// The kernel's per-type handlers, for the card's icmp_rcv.
void icmp_unreach(sk_buff* skb);
void icmp_redirect(sk_buff* skb);
void icmp_echo(sk_buff* skb);
void icmp_timestamp(sk_buff* skb);
void icmp_address(sk_buff* skb);
void icmp_address_reply(sk_buff* skb);
void icmp_discard(sk_buff* skb);           // the card's
struct icmp_control {
    void (*handler)(sk_buff*);
    short error;                           // an ICMP error message
};
extern const icmp_control icmp_pointers[NR_ICMP_TYPES + 1];
// ICMP error handlers of the transports (from icmp_unreach).
void icmp_deliver_err(sk_buff* skb, u32 info);

// ---- Sockets of the transports (the least that demultiplexing needs) -------------------------
// A bound UDP or UDP-Lite socket, or a TCP socket (listening or in
// TIME-WAIT), identified by namespace, local address (0: any) and port.
enum tcp_state_k { TCP_LISTEN_K = 10, TCP_TIME_WAIT_K = 6 };
struct sock {
    net* sk_net = nullptr;
    u8 protocol = 0;
    __be32 rcv_saddr = 0;
    u16 num = 0;                  // local port, host order
    __be32 daddr = 0;             // TIME-WAIT peer
    u16 dport = 0;
    int state = 0;
    u32 tw_rcv_nxt = 0;
    sk_buff_head receive_queue;
    unsigned errors_seen = 0;     // ICMP errors delivered
    sock* next = nullptr;
    // The socket layer's part (kern/socket.h): a socket made through it
    // holds a reference on sk_net.
    bool net_ref = false;
    bool hashed = false;
    u16 sk_family = 0;
    u16 sk_type = 0;
    unsigned long sk_flags = 0;   // SOCK_*_K bits
    u32 sk_mark = 0;
    int sk_priority = 0;
    int sk_err = 0;
    u8 sk_reuse = 0;
    int sk_rcvbuf = 112640;
    int sk_sndbuf = 112640;
    int sk_bound_dev_if = 0;      // SO_BINDTODEVICE: 0, or the one device it receives from
    int sk_rcvlowat = 1;
    // In jiffies, as the card's 32-bit long (MAX_SCHEDULE_TIMEOUT: no limit).
    s32 sk_lingertime = 0;
    s32 sk_rcvtimeo = 0x7FFFFFFF;
    s32 sk_sndtimeo = 0x7FFFFFFF;
    std::atomic<int> sk_rmem_alloc{0};
    std::atomic<u32> sk_drops{0};
    u32 portid = 0;               // netlink: the socket's port id
};
sock* udp_sock_create(net* n, u8 protocol, __be32 addr, u16 port);   // IPPROTO_UDP or IPPROTO_UDPLITE
sock* tcp_sock_create(net* n, int state, __be32 addr, u16 port, __be32 daddr = 0, u16 dport = 0, u32 rcv_nxt = 0);
void sock_release_k(sock* sk);     // unhashes, purges and frees
long sock_live_count();
// UDP hash slot of a port, with its lock (held over the multicast walk).
struct udp_hslot { sock* head = nullptr; spinlock_t lock{"udp_hslot"}; };
udp_hslot* udp_hashslot(u8 protocol, u16 port);
// dif: the interface the datagram came in on (a socket bound to another
// device does not match).
sock* __udp4_lib_lookup(net* n, __be32 saddr, u16 sport, __be32 daddr, u16 dport, int dif, u8 protocol);
int __udp4_lib_rcv(sk_buff* skb, u8 proto);   // the card's
void __udp4_lib_err(sk_buff* skb, u32 info, u8 proto);   // the card's
int udp_rcv(sk_buff* skb);
int udplite_rcv(sk_buff* skb);
void udp_err(sk_buff* skb, u32 info);
void udplite_err(sk_buff* skb, u32 info);
int udp_queue_rcv_skb(sock* sk, sk_buff* skb);
int udp4_csum_init(sk_buff* skb, u8 proto);   // 0 or -1 (bad UDP-Lite coverage)
bool udp_lib_checksum_complete(sk_buff* skb);    // true: the checksum is bad

int tcp_v4_rcv(sk_buff* skb);              // the card's
sock* __inet_lookup_tcp(net* n, __be32 saddr, u16 sport, __be32 daddr, u16 dport);
sock* inet_lookup_listener(net* n, __be32 daddr, u16 dport);
void tcp_v4_send_reset(sock* sk, sk_buff* skb);
void tcp_v4_timewait_ack(sock* sk, sk_buff* skb);
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
tcp_tw_status tcp_timewait_state_process(sock* tw, sk_buff* skb);
bool tcp_checksum_complete(sk_buff* skb);   // true: bad
int tcp_v4_do_rcv(sock* sk, sk_buff* skb);  // a listener takes the segment

// ---- ARP -----------------------------------------------------------------------------------
int arp_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int arp_process(sk_buff* skb);             // the card's
void arp_send(int type, int ptype, __be32 dest_ip, net_device* dev, __be32 src_ip, const u8* dest_hw,
              const u8* src_hw, const u8* target_hw);
constexpr int ARPOP_REQUEST = 1, ARPOP_REPLY = 2;
// The neighbour table: IPv4 address -> link address, per device.
void neigh_update_k(net_device* dev, __be32 ip, const u8* lladdr);
bool neigh_lookup_k(net_device* dev, __be32 ip, u8* lladdr);
void neigh_flush_dev(net_device* dev);
// Proxy ARP: requests queued for later processing (proxy_delay), and the
// proxy entries (pneigh) that answer for other hosts.
void pneigh_add_k(net* n, __be32 ip, net_device* dev);
void arp_proxy_queue_run();   // processes the queued requests anew (the proxy timer)
size_t arp_proxy_queue_len();
// The checks of the ARP receive function that arp_process relies on:
// exported for the card's arp_process (it parses the header again).
struct arphdr_v {
    u8* p;
    u16 ar_hrd() const { return be16_load(p); }
    u16 ar_pro() const { return be16_load(p + 2); }
    u8 ar_hln() const { return p[4]; }
    u8 ar_pln() const { return p[5]; }
    u16 ar_op() const { return be16_load(p + 6); }
};
// The kernel's processing of one ARP packet after the card's offer.
int arp_process_kernel(sk_buff* skb);

// ---- Protocol initialisation (the boot runs these; kernel_reset undoes) ----------------
void inet_init_protocols();
