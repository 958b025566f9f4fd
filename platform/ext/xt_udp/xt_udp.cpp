// The "udp" match of both packet filters: source and destination port
// ranges, each invertible.  Its data (10 bytes, 16 in the entry):
// spts[2], dpts[2] (u16 each), invflags (u8).
#include "kern/errno.h"
#include "kern/module.h"
#include "kern/x_tables.h"

namespace {
constexpr u8 XT_UDP_INV_SRCPT = 0x01, XT_UDP_INV_DSTPT = 0x02, XT_UDP_INV_MASK = 0x03;

bool port_match(u16 min, u16 max, u16 port, bool invert) { return (port >= min && port <= max) ^ invert; }

bool udp_mt(const sk_buff* skb, const xt_match_param* par) {
    // Only the first fragment carries the header.
    if (par->fragoff != 0) return false;
    u8 buf[8];
    const u8* uh = skb_header_pointer(skb, skb_network_offset(skb) + int(par->thoff), 8, buf);
    if (!uh) {
        // A datagram too short for its header cannot be judged: dropped.
        *par->hotdrop = true;
        return false;
    }
    const u8* info = par->matchinfo;
    u8 inv = info[8];
    return port_match(be16_load(info), be16_load(info + 2), be16_load(uh), inv & XT_UDP_INV_SRCPT) &&
           port_match(be16_load(info + 4), be16_load(info + 6), be16_load(uh + 2), inv & XT_UDP_INV_DSTPT);
}

bool udp_mt_check(const xt_mtchk_param* par) { return !(par->matchinfo[8] & ~XT_UDP_INV_MASK); }

xt_match udp_mt_reg[] = {
    {.name = "udp", .family = NFPROTO_IPV4, .match = udp_mt, .checkentry = udp_mt_check, .matchsize = 10,
     .proto = IPPROTO_UDP, .me = THIS_MODULE},
    {.name = "udp", .family = NFPROTO_IPV6, .match = udp_mt, .checkentry = udp_mt_check, .matchsize = 10,
     .proto = IPPROTO_UDP, .me = THIS_MODULE},
};
}  // namespace

static int udp_mt_init() {
    for (xt_match& m : udp_mt_reg) xt_register_match(&m);
    return 0;
}
static void udp_mt_exit() {
    for (xt_match& m : udp_mt_reg) xt_unregister_match(&m);
}

MODULE_DESC("xt_udp", udp_mt_init, udp_mt_exit);
MODULE_IMPORT_CHECK(xt_register_match);
MODULE_IMPORT_CHECK(xt_unregister_match);
