// Fuzz target: packets an outside module hands to the fast path's
// multicast queue, and packets for the fast path's inbound IPsec road
// (null transform), on a booted card whose VRF 4 has a multicast policy, its
// SA and an inbound SA.  The first byte chooses the road; the rest is the
// packet from its IPv4 header on.  After each input the data-plane CPUs
// take their interrupts and deferred work runs: every packet buffer and
// every queue node must be back, and nothing may crash or BUG.  The flows
// an input made are then deleted, so that every input meets the same
// empty flow table (the virtual clock never moves, so none would expire),
// and the records of what the IPsec engine sent are forgotten.
#include <cstdint>
#include <cstdio>
#include "fuzz_checks.h"
#include "hw/card.h"
#include "kern/printk.h"
#include "kern/smp.h"
#include "kern/workqueue.h"
#include "net/asf_mcast.h"
#include "net/vrf.h"

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t fuzz_features[1024];

namespace {

Card* card;   // never torn down: the process ends with the card running
void feature(unsigned group, unsigned index) { fuzz_features[(group * 131 + index) % sizeof fuzz_features]++; }
void receiver(sk_buff* skb) {
    feature(5, skb->len & 63);
    kfree_skb(skb);
}

xfrm_policy* policy(int dir, __be32 dst) {
    xfrm_policy* xp = xfrm_policy_alloc(asf_net);
    xp->selector.daddr.a4 = dst;
    xp->selector.prefixlen_d = 4;
    xp->xfrm_nr = 1;
    xp->xfrm_vec[0].id.daddr.a4 = inet_addr(50, 0, 0, 2);
    xp->xfrm_vec[0].saddr.a4 = inet_addr(50, 0, 0, 1);
    xfrm_policy_insert(dir, xp);
    return xp;
}

xfrm_state* sa(__be32 spi, __be32 dst, __be32 src, u8 proto) {
    xfrm_state* x = xfrm_state_alloc(asf_net);
    x->id.spi = spi;
    x->id.daddr.a4 = dst;
    x->id.proto = proto;
    x->saddr.a4 = src;
    xfrm_state_add(x);
    return x;
}

void delete_flows() {
    for (const ffp_flow& f : ffp_flows()) {
        ASFFFPDeleteFlowsInfo_t d{};
        d.tuple.ulSrcIp[0] = f.ulSrcIp;
        d.tuple.ulDestIp[0] = f.ulDestIp;
        d.tuple.ucProtocol = f.ucProtocol;
        ASFFFPRuntime(0, ASF_FFP_DELETE_FLOWS, &d, sizeof d, nullptr, 0);
    }
    if (ffp_flow_count()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_console(nullptr);
    card = new Card(BoardVariant::spire);
    if (!card->boot()) __builtin_trap();
    const __be32 local = inet_addr(50, 0, 0, 1), remote = inet_addr(50, 0, 0, 2), groups = inet_addr(224, 0, 0, 0);
    policy(XFRM_POLICY_OUT, groups);
    xfrm_policy* in = policy(XFRM_POLICY_IN, groups);
    sa(htonl(0x1001), remote, local, IPPROTO_ESP);
    for (u8 proto : {IPPROTO_ESP, IPPROTO_AH}) asfctrl_xfrm_dec_hook(in, sa(htonl(0x2002), local, remote, proto), 0);
    ASFRegisterMulticastReceive(3, receiver);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return 0;
    long live = skb_live_count();
    size_t records = asf_esp_out_record_count();
    secfp_counters before = secfp_counts();
    sk_buff* skb = alloc_skb(unsigned(size) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(size - 1)), data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: asf_mcast_napi_send_packet(skb); break;
    case 1: secfp_in(skb); break;
    default: {
        asf_fd fd{std::vector<u8>(data + 1, data + size), nullptr};
        kfree_skb(skb);
        secfp_in_fd(&fd);
    }
    }
    for (int cpu = 0; cpu < NR_CPUS; cpu++) smp_cpu_run(cpu);
    work_drain();
    secfp_counters after = secfp_counts();
    feature(0, data[0] % 3);
    feature(1, unsigned(std::min<size_t>(asf_esp_out_record_count() - records, 3)));
    feature(2, unsigned(after.in_decrypted - before.in_decrypted) * 4 + unsigned(after.in_forwarded - before.in_forwarded));
    feature(3, unsigned(after.in_no_sa - before.in_no_sa));
    size_t flows = ffp_flow_count();
    feature(4, unsigned(std::min<size_t>(flows, 15)));
    if (asf_pool_state(mcast_napi_pool_id).in_use || asf_mcast_queue_len()) {
        std::fprintf(stderr, "queue nodes left\n");
        __builtin_trap();
    }
    if (flows) delete_flows();
    asf_esp_out_records_clear();
    fuzz_check_after_input(live);
    return 0;
}
