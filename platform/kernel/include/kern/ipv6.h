// IPv6: addresses and header views, the device configuration, the routing
// table per namespace (with its null route), input with the extension
// headers and reassembly, forwarding, output, ICMPv6 with neighbour
// discovery, and the UDPv6/TCPv6 demultiplexers' sockets.  Counters are kept
// per namespace and per IPv6 device, as the kernel counts them.
#pragma once
#include <vector>
#include "kern/inet.h"


// Next headers.
constexpr u8 NEXTHDR_HOP = 0, NEXTHDR_TCP = 6, NEXTHDR_UDP = 17, NEXTHDR_ROUTING = 43, NEXTHDR_FRAGMENT = 44,
             NEXTHDR_AUTH = 51, NEXTHDR_ICMP = 58, NEXTHDR_NONE = 59, NEXTHDR_DEST = 60;
constexpr unsigned IPV6_HDRLEN = 40, IPV6_MIN_MTU = 1280, IPV6_MAXPLEN = 65535;
inline bool ipv6_ext_hdr(u8 nh) {
    return nh == NEXTHDR_HOP || nh == NEXTHDR_ROUTING || nh == NEXTHDR_FRAGMENT || nh == NEXTHDR_AUTH ||
           nh == NEXTHDR_NONE || nh == NEXTHDR_DEST;
}

// ---- Addresses ---------------------------------------------------------------------------
// Parses the textual form ("2001:db8::1"); false when it is not one.
bool in6_pton(const char* s, in6_addr* a);
inline in6_addr in6_load(const u8* p) { in6_addr a; std::memcpy(a.s6_addr, p, 16); return a; }
inline void in6_store(u8* p, const in6_addr& a) { std::memcpy(p, a.s6_addr, 16); }
constexpr int IPV6_ADDR_ANY = 0, IPV6_ADDR_UNICAST = 0x1, IPV6_ADDR_MULTICAST = 0x2, IPV6_ADDR_LOOPBACK = 0x10,
              IPV6_ADDR_LINKLOCAL = 0x20, IPV6_ADDR_SITELOCAL = 0x40, IPV6_ADDR_COMPATv4 = 0x80,
              IPV6_ADDR_MAPPED = 0x1000, IPV6_ADDR_RESERVED = 0x2000;
int ipv6_addr_type(const in6_addr& a);
inline bool ipv6_addr_is_multicast(const in6_addr& a) { return a.s6_addr[0] == 0xFF; }
inline bool ipv6_addr_any(const in6_addr& a) { return a == in6_addr{}; }
bool ipv6_prefix_equal(const in6_addr& a, const in6_addr& b, int plen);
// ff02::1:ffXX:XXXX for an address.
in6_addr addrconf_addr_solict_mult(const in6_addr& a);
in6_addr in6addr_linklocal_allnodes();
in6_addr in6addr_linklocal_allrouters();
void ipv6_eth_mc_map(const in6_addr& a, u8 mac[6]);   // 33:33 and the low 32 bits

// ---- Header view ----------------------------------------------------------------------------
struct ipv6hdr_v {
    u8* p;
    u8 version() const { return p[0] >> 4; }
    u16 payload_len() const { return be16_load(p + 4); }
    u8 nexthdr() const { return p[6]; }
    u8 hop_limit() const { return p[7]; }
    in6_addr saddr() const { return in6_load(p + 8); }
    in6_addr daddr() const { return in6_load(p + 24); }
    void set_payload_len(u16 v) { be16_store(p + 4, v); }
};
inline ipv6hdr_v ipv6_hdr(const sk_buff* skb) { return {skb_network_header(skb)}; }
// The IPv6 part of the packet's control block, kept across the input path.
struct inet6_skb_parm {
    int iif;
    u16 ra, hop, dst0, srcrt, dst1, lastopt;
    u16 nhoff;        // offset from the network header of the next-header byte in use
    u16 flags;
};
inline inet6_skb_parm* IP6CB(sk_buff* skb) { return reinterpret_cast<inet6_skb_parm*>(skb->cb); }
inline unsigned skb_network_header_len(const sk_buff* skb) { return skb->transport_header - skb->network_header; }
__sum16 csum_ipv6_magic(const in6_addr& saddr, const in6_addr& daddr, u32 len, u8 proto, __wsum sum);

// ---- Counters -------------------------------------------------------------------------------
enum icmp6_mib { ICMP6_MIB_INMSGS, ICMP6_MIB_INERRORS, ICMP6_MIB_OUTMSGS, __ICMP6_MIB_MAX };
struct ipv6_mib {
    mib_counters<__IPSTATS_MIB_MAX> ip;
    mib_counters<__ICMP6_MIB_MAX> icmp;
    mib_counters<256> icmp_in;      // per type
    mib_counters<256> icmp_out;
};

// ---- Device configuration (inet6_dev) ---------------------------------------------------------
struct ipv6_devconf {
    int forwarding = 0;
    int hop_limit = 64;
    int accept_ra = 1;
    int accept_redirects = 1;
};
struct inet6_dev {
    net_device* dev = nullptr;
    ipv6_devconf cnf;
    ipv6_mib stats;
};
inline inet6_dev* __in6_dev_get(const net_device* dev) { return dev ? dev->ip6_ptr : nullptr; }
// Counts in the device's statistics (when it has them) and the namespace's.
void IP6_INC_STATS(net* n, inet6_dev* idev, int field);
void ICMP6_INC_STATS(net* n, inet6_dev* idev, int field);
void ICMP6MSGIN_INC_STATS(net* n, inet6_dev* idev, u8 type);
void ICMP6MSGOUT_INC_STATS(net* n, inet6_dev* idev, u8 type);
// Adds an address: the local route of the address and the prefix route.
int inet6_addr_add(net_device* dev, const in6_addr& addr, int plen);
// Forwarding of one device, or (dev nullptr) of "all" and every device.
void inet6_set_forwarding(net* n, net_device* dev, int on);
// An address of the namespace; of dev when strict (or link-local), any
// device's when dev is nullptr.
bool ipv6_chk_addr(net* n, const in6_addr& a, const net_device* dev, bool strict = false);
bool ipv6_chk_mcast_addr(const net_device* dev, const in6_addr& group);
// A source address for daddr out of dev: 0 or -EADDRNOTAVAIL.
int ipv6_dev_get_saddr(net* n, const net_device* dev, const in6_addr& daddr, in6_addr* saddr);

// ---- Per namespace -------------------------------------------------------------------------
struct rt6_route;
struct frag_queue;
struct netns_ipv6 {
    ipv6_devconf devconf_all;
    ipv6_devconf devconf_dflt;
    ipv6_mib mib;
    mib_counters<__UDP_MIB_MAX> udp6;
    mib_counters<__UDP_MIB_MAX> udplite6;
    spinlock_t fib6_lock{"fib6_lock"};
    std::vector<rt6_route> fib6;        // under fib6_lock
    int icmpv6_time = HZ;               // ICMPv6 error rate limit (jiffies)
    spinlock_t frag_lock{"ip6frag_lock"};
    std::vector<frag_queue*> frags;     // oldest first
    int frag_timeout = 60 * HZ;
    u32 frag_mem = 0;                   // bytes the queues hold
    u32 frag_high_thresh = 256 * 1024;  // beyond it the oldest queues go
};
netns_ipv6* net_ipv6(const net* n);   // nullptr before IPv6 came up in n

// ---- Routing ----------------------------------------------------------------------------------
// A table entry: unicast (on-link or via a gateway), local (an address of
// dev) or reject (unreachable).
struct rt6_route {
    in6_addr dst;
    int plen = 0;
    rtn_type type = RTN_UNICAST;
    net_device* dev = nullptr;
    in6_addr gateway;               // :: for on-link
    bool dynamic = false;           // learned (redirect, router advertisement)
};
int ip6_route_add(net* n, const rt6_route& r);
int ip6_route_del(net* n, const in6_addr& dst, int plen, rtn_type type);
// The best entry for daddr (and oif when non-zero): 0 or -ESRCH.
int fib6_lookup(net* n, const in6_addr& daddr, int oif, rt6_route* res);

// A route attached to a packet.
struct rt6_info : dst_entry {
    in6_addr rt6i_dst;              // the destination the route was made for
    in6_addr rt6i_gateway;          // the next hop
    int rt6i_plen = 128;
    bool null_entry = false;        // the namespace's no-route entry
};
inline rt6_info* skb_rt6(const sk_buff* skb) { return static_cast<rt6_info*>(skb_dst(skb)); }
inline inet6_dev* ip6_dst_idev(const dst_entry* d) { return d ? __in6_dev_get(d->dev) : nullptr; }
// The input lookup: attaches a route to skb, the null route when none
// matches (an allocation failure leaves the packet without one).
void ip6_route_input(sk_buff* skb);
// An output route: never nullptr unless out of memory; a route with error
// set (-ENETUNREACH) is the null or a reject route.
dst_entry* ip6_route_output(net* n, sock* sk, flowi* fl);
// The null and reject routes' input and output (the card's).
int ip6_pkt_discard(sk_buff* skb);
int ip6_pkt_discard_out(sk_buff* skb);

// ---- Input and output --------------------------------------------------------------------
int ipv6_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int ip6_rcv_finish(sk_buff* skb);
int ip6_input(sk_buff* skb);
int ip6_input_finish(sk_buff* skb);   // the card's
int ip6_mc_input(sk_buff* skb);
int ip6_forward(sk_buff* skb);
int ip6_output(sk_buff* skb);
// Sends a datagram whose IPv6 header is built (network header set) on its route.
int ip6_local_out(sk_buff* skb);
// The route of a locally generated datagram (fl->oif for link-local and
// multicast destinations), with the source chosen when fl->fl6_src is ::.
// 0, or the route's error (the null and reject routes) or -EADDRNOTAVAIL.
int ip6_dst_lookup_k(net* n, flowi* fl, dst_entry** dst);
// Builds the IPv6 header in front of the payload at skb->data and sends it
// on dst (whose reference it takes); 0 or a negative errno.
int ip6_xmit_k(sk_buff* skb, dst_entry* dst, const in6_addr& saddr, const in6_addr& daddr, u8 proto, int hlim);
void ip6_frag_expire_all(net* n);   // for tests: what the reassembly timer does

// The IPsec policy check: passes (1) unless a registered check refuses.
int xfrm6_policy_check(void* sk, int dir, sk_buff* skb);
void xfrm6_set_policy_check(int (*fn)(int dir, sk_buff* skb));

// Next-header handlers.  A handler returns 1 to go on with the next header
// (transport header and nhoff moved past its own), 0 when the packet was
// delivered and -1 when it was consumed otherwise.
constexpr int INET6_PROTO_NOPOLICY = 0x1, INET6_PROTO_FINAL = 0x2;
struct inet6_protocol {
    int (*handler)(sk_buff*) = nullptr;
    void (*err_handler)(sk_buff*, inet6_skb_parm*, u8 type, u8 code, int offset, __be32 info) = nullptr;
    int flags = 0;
};
int inet6_add_protocol(const inet6_protocol* prot, u8 protocol);
int inet6_del_protocol(const inet6_protocol* prot, u8 protocol);
const inet6_protocol* inet6_protocol_get(u8 protocol);
int raw6_local_deliver(sk_buff* skb, int nexthdr);   // no raw sockets here: 0

// Extension headers.
int ipv6_parse_hopopts(sk_buff* skb);   // 1 or -1 (consumed)
// The offset past the extension headers from start (nexthdr updated), or -1.
int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp);

// ---- ICMPv6 -------------------------------------------------------------------------------
constexpr u8 ICMPV6_DEST_UNREACH = 1, ICMPV6_PKT_TOOBIG = 2, ICMPV6_TIME_EXCEED = 3, ICMPV6_PARAMPROB = 4,
             ICMPV6_ECHO_REQUEST = 128, ICMPV6_ECHO_REPLY = 129, ICMPV6_MGM_QUERY = 130, ICMPV6_MGM_REPORT = 131,
             ICMPV6_MGM_REDUCTION = 132, NDISC_ROUTER_SOLICITATION = 133, NDISC_ROUTER_ADVERTISEMENT = 134,
             NDISC_NEIGHBOUR_SOLICITATION = 135, NDISC_NEIGHBOUR_ADVERTISEMENT = 136, NDISC_REDIRECT = 137,
             ICMPV6_MLD2_REPORT = 143;
constexpr u8 ICMPV6_NOROUTE = 0, ICMPV6_ADM_PROHIBITED = 1, ICMPV6_ADDR_UNREACH = 3, ICMPV6_PORT_UNREACH = 4;
constexpr u8 ICMPV6_EXC_HOPLIMIT = 0, ICMPV6_EXC_FRAGTIME = 1;
constexpr u8 ICMPV6_HDR_FIELD = 0, ICMPV6_UNK_NEXTHDR = 1, ICMPV6_UNK_OPTION = 2;
constexpr u8 ICMPV6_INFOMSG_MASK = 0x80;
int icmpv6_rcv(sk_buff* skb);   // the card's
// An error about skb to its sender, as the kernel's icmpv6_send decides.
void icmpv6_send(sk_buff* skb, u8 type, u8 code, u32 info, net_device* dev);
void icmpv6_param_prob(sk_buff* skb, u8 code, int pos);   // sends, then frees skb
// The kernel's processing of one message by type (after the card's offer);
// false when the message was malformed (an input error).
bool icmpv6_process(sk_buff* skb, u8 type);
// Neighbour discovery: messages 133 to 137.
int ndisc_rcv(sk_buff* skb);
// The neighbour table: IPv6 address -> link address, per device.
void ndisc_neigh_update(net_device* dev, const in6_addr& a, const u8* lladdr);
bool ndisc_neigh_lookup(net_device* dev, const in6_addr& a, u8* lladdr);   // a resolved entry
bool ndisc_neigh_exists(net_device* dev, const in6_addr& a);               // resolved or waiting
void ndisc_send_ns(net_device* dev, const in6_addr& target);
void ndisc_neigh_flush_dev(net_device* dev);

// ---- UDPv6 and TCPv6 sockets --------------------------------------------------------------
// A bound UDPv6/UDP-Lite socket, or a TCPv6 socket (listening or in
// TIME-WAIT): the IPv4 socket record carries state, queue and TIME-WAIT
// numbers; the addresses are IPv6 (:: for any).
struct sock6 {
    sock sk;
    in6_addr rcv_saddr;
    in6_addr daddr;
    sock6* next = nullptr;
};
sock6* udp6_sock_create(net* n, u8 protocol, const in6_addr& addr, u16 port);
sock6* tcp6_sock_create(net* n, int state, const in6_addr& addr, u16 port, const in6_addr& daddr = {},
                        u16 dport = 0, u32 rcv_nxt = 0);
void sock6_release(sock6* sk);
long sock6_live_count();
sock6* __udp6_lib_lookup(net* n, const in6_addr& saddr, u16 sport, const in6_addr& daddr, u16 dport, u8 protocol);
int __udp6_lib_rcv(sk_buff* skb, u8 proto);   // the card's
void __udp6_lib_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, __be32 info, u8 proto);   // the card's
int udp6_queue_rcv_skb(sock6* sk, sk_buff* skb);
int udp6_csum_init(sk_buff* skb, u8 proto);      // 0 or -1 (bad UDP-Lite coverage)
bool udp6_checksum_complete(sk_buff* skb);       // true: bad
// Multicast destinations: a copy to every matching socket; with none the
// datagram is freed.
int __udp6_lib_mcast_deliver(net* n, sk_buff* skb, u8 proto);
int tcp_v6_rcv(sk_buff* skb);   // the card's
sock6* __inet6_lookup_tcp(net* n, const in6_addr& saddr, u16 sport, const in6_addr& daddr, u16 dport);
sock6* inet6_lookup_listener(net* n, const in6_addr& daddr, u16 dport);
bool tcp_v6_checksum_complete(sk_buff* skb);     // true: bad
void tcp_v6_send_reset(sock6* sk, sk_buff* skb);
void tcp_v6_timewait_ack(sock6* tw, sk_buff* skb);
int tcp_v6_do_rcv(sock6* sk, sk_buff* skb);

// /proc/net/snmp6 names of the IPv6 counters, for tests and tools.
u64 ipv6_mib_get(net* n, const char* name);
