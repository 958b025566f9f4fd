// The IPv4 packet filter: the card's rule layout (136-byte fixed part with
// 32-byte counters and the log byte), the address-part match, the ACL log
// line, the filter table on LOCAL_IN, FORWARD and LOCAL_OUT in every
// namespace, and the socket options.
#include <cstring>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "net/xt_table.h"

namespace {

// ipt_ip: src 0, dst 4, smsk 8, dmsk 12, iniface 16, outiface 32,
// iniface_mask 48, outiface_mask 64, proto 80 (u16), flags 82, invflags 83.
constexpr u8 IPT_F_FRAG = 0x01, IPT_F_GOTO = 0x02, IPT_F_MASK = 0x03;
// IPT_INV_MASK is wider than the named bits, which add up to 0x7B: bit 0x04 passes the mask, but
// ip_packet_match does not test it.
constexpr u8 IPT_INV_VIA_IN = 0x01, IPT_INV_VIA_OUT = 0x02, IPT_INV_SRCIP = 0x08, IPT_INV_DSTIP = 0x10,
             IPT_INV_FRAG = 0x20, IPT_INV_PROTO = 0x40, IPT_INV_MASK = 0x7F;

// Both outputs are set before the first test, so they are filled in even when the rule does not
// match. The fragment offset counts 8-byte units; the transport offset is in bytes, 20 for a
// header with ihl 5.
bool ip_packet_match(const sk_buff* skb, const u8* ip, const char* indev, const char* outdev, int* fragoff,
                     unsigned* thoff, bool*) {
    iphdr_v iph = ip_hdr(skb);
    const u8 inv = ip[83];
    *fragoff = iph.frag_off() & IP_OFFSET;
    *thoff = iph.ihl() * 4u;
    if (xt_fwinv((iph.saddr() & get_be32_raw(ip + 8)) != get_be32_raw(ip), inv, IPT_INV_SRCIP) ||
        xt_fwinv((iph.daddr() & get_be32_raw(ip + 12)) != get_be32_raw(ip + 4), inv, IPT_INV_DSTIP))
        return false;
    if (xt_fwinv(xt_ifname_differs(indev, ip + 16, ip + 48), inv, IPT_INV_VIA_IN)) return false;
    if (xt_fwinv(xt_ifname_differs(outdev, ip + 32, ip + 64), inv, IPT_INV_VIA_OUT)) return false;
    u16 proto = be16_load(ip + 80);
    // Protocol 0 in a rule means any protocol, and the inversion bit is then not looked at.
    if (proto && xt_fwinv(iph.protocol() != proto, inv, IPT_INV_PROTO)) return false;
    // A first fragment has offset 0 like a whole packet, so IPT_F_FRAG selects second and later
    // fragments only.
    if (xt_fwinv((ip[82] & IPT_F_FRAG) && !*fragoff, inv, IPT_INV_FRAG)) return false;
    return true;
}

// The size comes from the IP header's total length, so link-layer padding is not counted.
u32 ip_packet_bytes(const sk_buff* skb) { return ip_hdr(skb).tot_len(); }

void ip_acl_log(const sk_buff* skb, bool denied) {
    const u8* nh = skb_network_header(skb);
    // Bytes 12 to 15 of the header are the source and 16 to 19 the destination; printing them one
    // by one needs no byte-order conversion.
    printk(denied ? "ACL DENIED  %u.%u.%u.%u --> %u.%u.%u.%u\n" : "ACL PERMIT  %u.%u.%u.%u --> %u.%u.%u.%u\n", nh[12],
           nh[13], nh[14], nh[15], nh[16], nh[17], nh[18], nh[19]);
}

// The offsets describe rules as raw bytes and must agree with the literals 80, 82 and 83 in
// ip_packet_match. The 32 counter bytes at 96 end at 128, where the log byte sits, and the entry
// is padded to 136.
const xt_family ipv4_family = {
    .af = NFPROTO_IPV4,
    .entry_size = 136,
    .ip_size = 84,
    .off_proto = 80,
    .off_flags = 82,
    .off_invflags = 83,
    .off_target_offset = 88,
    .off_next_offset = 90,
    .off_comefrom = 92,
    .off_counters = 96,
    .off_acl_log = 128,
    .flags_mask = IPT_F_MASK,
    .invflags_mask = IPT_INV_MASK,
    .inv_proto = IPT_INV_PROTO,
    .f_goto = IPT_F_GOTO,
    .packet_match = ip_packet_match,
    .packet_bytes = ip_packet_bytes,
    .acl_log = ip_acl_log,
};

xt_target ipt_standard_target = {.name = "", .family = NFPROTO_IPV4, .targetsize = 4};
xt_target ipt_error_target = {.name = "ERROR", .family = NFPROTO_IPV4, .target = xt_error_target,
                              .targetsize = XT_FUNCTION_MAXNAMELEN};

// ---- The filter table and the socket options ----------------------------------------
unsigned ipt_hook(unsigned hooknum, sk_buff* skb, const net_device* in, const net_device* out, int (*)(sk_buff*)) {
    // A datagram a raw socket built too short for its header passes.
    if (hooknum == NF_INET_LOCAL_OUT && (skb->len < 20 || ip_hdr(skb).ihl() * 4u < 20)) return NF_ACCEPT;
    return xt_filter_hook(ipv4_family, hooknum, skb, in, out);
}

nf_hook_ops ipt_ops[] = {
    {.hook = ipt_hook, .pf = PF_INET, .hooknum = NF_INET_LOCAL_IN, .priority = 0},
    {.hook = ipt_hook, .pf = PF_INET, .hooknum = NF_INET_FORWARD, .priority = 0},
    {.hook = ipt_hook, .pf = PF_INET, .hooknum = NF_INET_LOCAL_OUT, .priority = 0},
};

int iptable_filter_net_init(net* n) { return xt_filter_table_init(ipv4_family, n); }
void iptable_filter_net_exit(net* n) { xt_filter_table_exit(ipv4_family, n); }
pernet_operations iptable_filter_net_ops = {.init = iptable_filter_net_init, .exit = iptable_filter_net_exit};

int do_ipt_set_ctl(sock* sk, int cmd, uaddr_t user, unsigned len) { return xt_set_ctl(ipv4_family, sk, cmd, user, len); }
int do_ipt_get_ctl(sock* sk, int cmd, uaddr_t user, int* len) { return xt_get_ctl(ipv4_family, sk, cmd, user, len); }

// The upper bounds are exclusive, hence the + 1 that keeps the highest option in range.
nf_sockopt_ops ipt_sockopts = {
    .pf = PF_INET,
    .set_optmin = IPT_BASE_CTL,
    .set_optmax = IPT_SO_SET_MAX + 1,
    .set = do_ipt_set_ctl,
    .get_optmin = IPT_BASE_CTL,
    .get_optmax = IPT_SO_GET_MAX + 1,
    .get = do_ipt_get_ctl,
};

}  // namespace

unsigned ipt_do_table(sk_buff* skb, unsigned hook, const net_device* in, const net_device* out, xt_table* table) {
    return xt_do_table(skb, hook, in, out, table);
}

const xt_family& ipt_family() { return ipv4_family; }

int ip_tables_init() {
    xt_register_target(&ipt_standard_target);
    xt_register_target(&ipt_error_target);
    if (int err = nf_register_sockopt(&ipt_sockopts)) return err;
    if (int err = register_pernet_subsys(&iptable_filter_net_ops)) {
        nf_unregister_sockopt(&ipt_sockopts);
        return err;
    }
    // Hooks go in last, once the existing namespaces have their filter tables, so no packet
    // reaches ipt_hook before there are rules to walk.
    for (nf_hook_ops& o : ipt_ops) nf_register_hook(&o);
    return 0;
}
device_initcall(ip_tables_init);
