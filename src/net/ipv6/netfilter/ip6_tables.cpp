// The IPv6 packet filter: the card's rule layout (192-byte fixed part with
// 32-byte counters and the log byte), the address-part match with the
// extension-header walk, the ACL log line, the filter table on LOCAL_IN,
// FORWARD and LOCAL_OUT in every namespace, and the socket options.
#include <cstring>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "net/xt_table.h"

namespace {

// ip6t_ip6: src 0, dst 16, smsk 32, dmsk 48, iniface 64, outiface 80,
// iniface_mask 96, outiface_mask 112, proto 128 (u16), tos 130, flags 131,
// invflags 132.
constexpr u8 IP6T_F_PROTO = 0x01, IP6T_F_GOTO = 0x04, IP6T_F_MASK = 0x07;
constexpr u8 IP6T_INV_VIA_IN = 0x01, IP6T_INV_VIA_OUT = 0x02, IP6T_INV_SRCIP = 0x08, IP6T_INV_DSTIP = 0x10,
             IP6T_INV_PROTO = 0x40, IP6T_INV_MASK = 0x7F;
constexpr u8 NEXTHDR_HOP = 0, NEXTHDR_ROUTING = 43, NEXTHDR_FRAGMENT = 44, NEXTHDR_AUTH = 51, NEXTHDR_NONE = 59,
             NEXTHDR_DEST = 60;

// Only the packet's address is masked, so the rule's own must have no bits outside its mask: want
// 2001:db8::1 under a /64 mask differs from every packet.
bool masked_differs(const u8* a, const u8* mask, const u8* want) {
    for (int i = 0; i < 16; i++)
        if ((a[i] & mask[i]) != want[i]) return true;
    return false;
}

// NEXTHDR_NONE counts as an extension header so that ipv6_find_hdr enters its loop and answers -1
// instead of returning 59 as a protocol.
bool ipv6_ext_hdr(u8 nexthdr) {
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

// The upper-layer protocol past the extension headers, and where it
// starts; "no next header" (59) ends the walk and is the result, and a
// later fragment yields its next header with its offset.  -1 when a header
// is cut short, or a later fragment carries another extension header.
int ipv6_find_hdr(const sk_buff* skb, unsigned* offset, int* fragoff) {
    int nh = skb_network_offset(skb);
    u8 ip6[40];
    *fragoff = 0;
    if (skb_copy_bits(skb, nh, ip6, 40)) return -1;
    u8 nexthdr = ip6[6];
    unsigned start = 40;
    while (ipv6_ext_hdr(nexthdr) && nexthdr != NEXTHDR_NONE) {
        u8 hp[2];   // next header, length
        if (skb_copy_bits(skb, nh + int(start), hp, 2)) return -1;
        unsigned hdrlen;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            u8 fo[2];
            if (skb_copy_bits(skb, nh + int(start) + 2, fo, 2)) return -1;
            int off = be16_load(fo) & ~0x7;
            if (off) {
                if (!ipv6_ext_hdr(hp[0]) || hp[0] == NEXTHDR_NONE) {
                    *fragoff = off;
                    return hp[0];
                }
                return -1;
            }
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            hdrlen = (hp[1] + 2u) << 2;
        } else {
            hdrlen = (hp[1] + 1u) << 3;
        }
        nexthdr = hp[0];
        start += hdrlen;
    }
    *offset = start;
    return nexthdr;
}

// The plain comparisons come first and the header walk last. *fragoff and *thoff are written only
// for a rule with IP6T_F_PROTO; a set bit in inv turns its test round.
bool ip6_packet_match(const sk_buff* skb, const u8* ip, const char* indev, const char* outdev, int* fragoff,
                      unsigned* thoff, bool* hotdrop) {
    const u8* nh = skb_network_header(skb);
    const u8 inv = ip[132];
    if (xt_fwinv(masked_differs(nh + 8, ip + 32, ip), inv, IP6T_INV_SRCIP) ||
        xt_fwinv(masked_differs(nh + 24, ip + 48, ip + 16), inv, IP6T_INV_DSTIP))
        return false;
    if (xt_fwinv(xt_ifname_differs(indev, ip + 64, ip + 96), inv, IP6T_INV_VIA_IN)) return false;
    if (xt_fwinv(xt_ifname_differs(outdev, ip + 80, ip + 112), inv, IP6T_INV_VIA_OUT)) return false;
    if (ip[131] & IP6T_F_PROTO) {
        int frag = 0;
        int protohdr = ipv6_find_hdr(skb, thoff, &frag);
        if (protohdr < 0) {
            // frag is nonzero only when a protocol was returned, so a negative answer,
            // NEXTHDR_NONE included, sets hotdrop: xt_do_table then drops the packet instead of
            // trying the next rule.
            if (frag == 0) *hotdrop = true;
            return false;
        }
        *fragoff = frag;
        u16 proto = be16_load(ip + 128);
        // With rule protocol 6, a TCP packet matches unless the test is inverted, and a UDP packet
        // (17) only if it is.
        if (proto == protohdr) return !(inv & IP6T_INV_PROTO);
        // "-p all" matches too.
        if (proto != 0 && !(inv & IP6T_INV_PROTO)) return false;
    }
    return true;
}

// The payload length leaves out the fixed header, hence the 40: a field of 1460 counts as 1500
// bytes.
u32 ip6_packet_bytes(const sk_buff* skb) { return be16_load(skb_network_header(skb) + 4) + 40u; }

void ip6_acl_log(const sk_buff* skb, bool denied) {
    const u8* nh = skb_network_header(skb);
    printk(denied ? "ACL DENIED  %pI6 --> %pI6\n" : "ACL PERMIT  %pI6 --> %pI6\n", nh + 8, nh + 24);
}

// Tells the shared engine where each field sits, counted from the entry's start. The numbers
// depend on each other: the counters at 152 take 32 bytes and end at the log byte at 184, and the
// first 136 bytes are what unconditional() wants to be zero.
const xt_family ipv6_family = {
    .af = NFPROTO_IPV6,
    .entry_size = 192,
    .ip_size = 136,
    .off_proto = 128,
    .off_flags = 131,
    .off_invflags = 132,
    .off_target_offset = 140,
    .off_next_offset = 142,
    .off_comefrom = 144,
    .off_counters = 152,
    .off_acl_log = 184,
    .flags_mask = IP6T_F_MASK,
    .invflags_mask = IP6T_INV_MASK,
    .inv_proto = IP6T_INV_PROTO,
    .f_goto = IP6T_F_GOTO,
    .packet_match = ip6_packet_match,
    .packet_bytes = ip6_packet_bytes,
    .acl_log = ip6_acl_log,
};

xt_target ip6t_standard_target = {.name = "", .family = NFPROTO_IPV6, .targetsize = 4};
xt_target ip6t_error_target = {.name = "ERROR", .family = NFPROTO_IPV6, .target = xt_error_target,
                               .targetsize = XT_FUNCTION_MAXNAMELEN};

// ---- The filter table and the socket options ----------------------------------------
unsigned ip6t_hook(unsigned hooknum, sk_buff* skb, const net_device* in, const net_device* out, int (*)(sk_buff*)) {
    // A datagram a raw socket built too short for its header passes.
    if (hooknum == NF_INET_LOCAL_OUT && skb->len < 40) return NF_ACCEPT;
    return xt_filter_hook(ipv6_family, hooknum, skb, in, out);
}

nf_hook_ops ip6t_ops[] = {
    {.hook = ip6t_hook, .pf = PF_INET6, .hooknum = NF_INET_LOCAL_IN, .priority = 0},
    {.hook = ip6t_hook, .pf = PF_INET6, .hooknum = NF_INET_FORWARD, .priority = 0},
    {.hook = ip6t_hook, .pf = PF_INET6, .hooknum = NF_INET_LOCAL_OUT, .priority = 0},
};

int ip6table_filter_net_init(net* n) { return xt_filter_table_init(ipv6_family, n); }
void ip6table_filter_net_exit(net* n) { xt_filter_table_exit(ipv6_family, n); }
pernet_operations ip6table_filter_net_ops = {.init = ip6table_filter_net_init, .exit = ip6table_filter_net_exit};

int do_ip6t_set_ctl(sock* sk, int cmd, uaddr_t user, unsigned len) { return xt_set_ctl(ipv6_family, sk, cmd, user, len); }
int do_ip6t_get_ctl(sock* sk, int cmd, uaddr_t user, int* len) { return xt_get_ctl(ipv6_family, sk, cmd, user, len); }

// The upper bounds are exclusive, hence the + 1 to take in the highest option number.
nf_sockopt_ops ip6t_sockopts = {
    .pf = PF_INET6,
    .set_optmin = IPT_BASE_CTL,
    .set_optmax = IPT_SO_SET_MAX + 1,
    .set = do_ip6t_set_ctl,
    .get_optmin = IPT_BASE_CTL,
    .get_optmax = IPT_SO_GET_MAX + 1,
    .get = do_ip6t_get_ctl,
};

}  // namespace

unsigned ip6t_do_table(sk_buff* skb, unsigned hook, const net_device* in, const net_device* out, xt_table* table) {
    return xt_do_table(skb, hook, in, out, table);
}

const xt_family& ip6t_family() { return ipv6_family; }

// The order matters: registering the namespace operations loads a filter table for existing
// namespaces, and that load looks up both targets by name. The hooks come last, when those tables
// are in place. If the namespace step fails, the socket options are withdrawn again.
int ip6_tables_init() {
    xt_register_target(&ip6t_standard_target);
    xt_register_target(&ip6t_error_target);
    if (int err = nf_register_sockopt(&ip6t_sockopts)) return err;
    if (int err = register_pernet_subsys(&ip6table_filter_net_ops)) {
        nf_unregister_sockopt(&ip6t_sockopts);
        return err;
    }
    for (nf_hook_ops& o : ip6t_ops) nf_register_hook(&o);
    return 0;
}
device_initcall(ip6_tables_init);
