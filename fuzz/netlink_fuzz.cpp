// Fuzz target: one buffer of routing-netlink messages as a user with
// CAP_NET_ADMIN sends it, through the message loop, the attribute parser
// and every link change (moves by process and by VRF id, names, aliases,
// MTU, flags).  Each reply must be a whole message inside its buffer; after
// each input the devices go back to where they were, and every namespace's
// reference count, every packet buffer and the group's unique names must
// be as before: a difference, a BUG or a crash is a finding.
//
// As in the inject target, libFuzzer's coverage comes from features the
// target derives: the replies' types and errors, the attribute types
// present, and the moves made.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include "fuzz_checks.h"
#include "hw/card.h"
#include "hw/model.h"
#include "kern/printk.h"
#include "kern/rtnetlink.h"
#include "kern/simnet.h"
#include "kern/task.h"
#include "net/vrf.h"

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t fuzz_features[4096];

namespace {

Card* card;   // never torn down: the process ends with the card running
net_device* eth0;
net_device* eth1;
task_struct* in_vrf4;
u8 eth0_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
u8 eth1_mac[6] = {0x02, 0, 0, 0, 0, 0x02};

void feature(unsigned group, unsigned index) { fuzz_features[(group * 131 + index) % sizeof fuzz_features]++; }

void restore(net_device* dev, const char* name) {
    rtnl_lock();
    if (dev_net(dev) != &init_net) dev_change_net_namespace_nosysfs(dev, &init_net);
    dev_close(dev);
    if (std::strcmp(dev->name, name) && dev_change_name(dev, name)) __builtin_trap();
    dev_set_mtu(dev, ETH_DATA_LEN);
    dev_set_alias(dev, "", 0);
    dev->tx_queue_len = 1000;
    dev->operstate = IF_OPER_UNKNOWN;
    dev->link_mode = 0;
    std::memset(dev->broadcast, 0xFF, ETH_ALEN);
    dev_open(dev);
    rtnl_unlock();
}

// Names and indexes unique across the group, every device listed once.
void check_group() {
    std::set<std::string> names;
    std::set<int> indexes;
    size_t devs = 0;
    for_each_net(n) {
        if (n->vrfid == VRFID_PRIVATE) continue;
        for (net_device* d : net_devices(n)) {
            names.insert(d->name);
            indexes.insert(d->ifindex);
            devs++;
        }
    }
    if (names.size() != devs || indexes.size() != devs) {
        std::fprintf(stderr, "group names or indexes clash\n");
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_console(nullptr);
    card = new Card(BoardVariant::spire);
    if (!card->boot()) __builtin_trap();
    eth0 = simnet_create(&init_net, "eth0", eth0_mac);
    eth1 = simnet_create(&init_net, "eth1", eth1_mac);
    if (!eth0 || !eth1) __builtin_trap();
    // A process in VRF 4 for moves by pid (the init task's pid names init_net).
    in_vrf4 = uspace_create_task("vrf4d");
    task_set_net(in_vrf4, asf_net);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    long live = skb_live_count();
    std::vector<int> counts = fuzz_net_refs();
    std::vector<std::vector<u8>> replies;
    rtnetlink_rcv_msgs(&init_net, true, 77, data, size, &replies);
    for (const auto& m : replies) {
        if (m.size() < NLMSG_HDRLEN || be32_load(m.data()) != m.size()) {
            std::fprintf(stderr, "reply of %zu bytes says %u\n", m.size(), m.size() >= 4 ? be32_load(m.data()) : 0);
            __builtin_trap();
        }
        u16 type = be16_load(m.data() + 4);
        feature(1, type);
        if (type == NLMSG_ERROR) feature(2, unsigned(-s32(be32_load(m.data() + 16))) & 0xFF);
    }
    feature(3, unsigned(std::min<size_t>(replies.size(), 16)));
    // The attribute types of the first message, as the parser saw them.
    if (size >= NLMSG_HDRLEN + IFINFOMSG_LEN) {
        u32 len = std::min<u32>(be32_load(data), u32(size));
        for (u32 at = NLMSG_HDRLEN + IFINFOMSG_LEN; at + 4 <= len;) {
            u16 alen = be16_load(data + at);
            if (alen < 4 || at + alen > len) break;
            feature(4, be16_load(data + at + 2) & 0x3F);
            at += (alen + 3u) & ~3u;
        }
    }
    feature(5, unsigned(dev_net(eth0)->vrfid) * 2 + unsigned(dev_net(eth1) != &init_net));
    check_group();
    restore(eth0, "eth0");
    restore(eth1, "eth1");
    if (!simnet_tx(eth0).empty() || !simnet_tx(eth1).empty()) feature(6, 1);
    fuzz_forget_console_log(card);
    fuzz_check_net_refs(counts);
    fuzz_check_after_input(live);
    return 0;
}
