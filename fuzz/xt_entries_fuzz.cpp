// Fuzz target: the filter tables' replace request (header and entry blob)
// as user space hands it to the kernel, for IPv4 or IPv6 (the first byte
// chooses), through the socket option.  A table that loads is then walked
// from each of its hooks with one packet.  A crash, a read outside the
// request (the sanitizers), a walk that does not end, a BUG or a leaked
// packet buffer is a finding.
//
// The stack is built with g++, so the target feeds libFuzzer "extra
// counters" from what the request did: the error it got, the rule count
// of a table that loaded, the verdicts of the walks.
#include <cstdint>
#include <cstdio>
#include <vector>
#include "fuzz_checks.h"
#include "hw/card.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/simnet.h"
#include "kern/task.h"
#include "kern/time.h"
#include "net/xt_table.h"

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t fuzz_features[4096];

namespace {

Card* card;   // never torn down: the process ends with the card running
net_device* eth0;
task_struct* user;
uaddr_t req_buf, counters_buf;
constexpr size_t max_request = 1 << 15;

void feature(unsigned group, unsigned index) { fuzz_features[(group * 131 + index) % sizeof fuzz_features]++; }

sk_buff* packet(bool v6) {
    static const u8 ip4[28] = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                               0x13, 0x88, 0, 9, 0, 8, 0, 0};
    // 2001:db8::1 -> 2001:db8::2, UDP 5000 -> 9.
    u8 ip6[48] = {0x60, 0, 0, 0, 0, 8, 17, 64};
    for (int a : {8, 24}) {
        ip6[a] = 0x20, ip6[a + 1] = 0x01, ip6[a + 2] = 0x0d, ip6[a + 3] = 0xb8;
        ip6[a + 15] = a == 8 ? 1 : 2;
    }
    const u8 udp[8] = {0x13, 0x88, 0, 9, 0, 8, 0, 0};
    std::memcpy(ip6 + 40, udp, 8);
    sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
    if (!skb) __builtin_trap();
    std::memcpy(skb_put(skb, v6 ? 48 : 28), v6 ? ip6 : ip4, v6 ? 48 : 28);
    skb_reset_network_header(skb);
    skb->dev = eth0;
    return skb;
}

u32 rule_count(u8 pf) {
    u8 info[XT_GETINFO_LEN] = {'f', 'i', 'l', 't', 'e', 'r'};
    uspace_poke(user, req_buf, info, sizeof info);
    int len = sizeof info;
    if (nf_getsockopt(nullptr, pf, IPT_SO_GET_INFO, req_buf, &len)) __builtin_trap();
    uspace_peek(user, req_buf, info, sizeof info);
    return be32_load(info + 76);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_console(nullptr);
    module_set_search_dir(CARD_MODULE_DIR);
    card = new Card(BoardVariant::spire);
    if (!card->boot()) __builtin_trap();
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    eth0 = simnet_create(&init_net, "eth0", mac);
    if (!eth0) __builtin_trap();
    user = uspace_create_task("iptables");
    set_current_task(user);
    req_buf = uspace_alloc(user, max_request + XT_REPLACE_LEN);
    counters_buf = uspace_alloc(user, 1 << 16);
    if (!req_buf || !counters_buf) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > max_request) return 0;
    const bool v6 = data[0] & 1;
    const u8 pf = v6 ? PF_INET6 : PF_INET;
    std::vector<u8> req(data + 1, data + size);
    // The old table's rule count and a buffer for its counters, as a
    // well-behaved caller gives them; everything else is the input's.
    u32 old = rule_count(pf);
    if (req.size() >= XT_REPLACE_LEN) {
        be32_store(&req[84], old);
        be32_store(&req[88], counters_buf);
    }
    long live = skb_live_count();
    uspace_poke(user, req_buf, req.data(), req.size());
    int rc = nf_setsockopt(nullptr, pf, IPT_SO_SET_REPLACE, req_buf, unsigned(req.size()));
    feature(v6 ? 2 : 1, unsigned(-rc));
    if (rc == 0) {
        u32 n = rule_count(pf);
        feature(3, std::min(n, 64u));
        xt_table* t = xt_find_table(v6 ? NFPROTO_IPV6 : NFPROTO_IPV4, &init_net, "filter");
        if (!t) __builtin_trap();
        for (unsigned hook : {NF_INET_LOCAL_IN, NF_INET_FORWARD, NF_INET_LOCAL_OUT}) {
            sk_buff* skb = packet(v6);
            bool local_out = hook == NF_INET_LOCAL_OUT;
            unsigned verdict = xt_do_table(skb, hook, local_out ? nullptr : eth0, local_out || hook == NF_INET_FORWARD ? eth0 : nullptr, t);
            feature(4 + hook, verdict & 0xFF);
            kfree_skb(skb);
        }
        // The clock stays: the hardware models log what the ticks do, and
        // the ACL lines' rate limit does not change a verdict.
    }
    log_clear();
    fuzz_check_after_input(live);
    return 0;
}
