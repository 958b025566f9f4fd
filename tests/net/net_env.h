// A booted card with two test Ethernet devices in init_net, a recording
// diverter, pcap fixtures and tshark as the judge of what the card sent.
#pragma once
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "kern/inet.h"
#include "kern/simnet.h"
#include "kern/task.h"
#include "kern/workqueue.h"
#include "net/asf_mcast.h"
#include "net/diverter.h"
#include "net/tovu.h"
#include "net/vrf.h"

using Frame = std::vector<u8>;

// The expected tshark lines in the tests spell these addresses out, so changing one means changing
// those strings too. CARD_MAC belongs to eth0 and PEER_MAC to its neighbour 10.0.0.2. ETH1_MAC and
// HOST5_MAC are the same pair on the second network.
constexpr u8 CARD_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr u8 PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr u8 ETH1_MAC[6] = {0x02, 0, 0, 0, 0x01, 0x01};
constexpr u8 HOST5_MAC[6] = {0x02, 0, 0, 0, 0x01, 0x05};

// What a diverter was offered.
struct Offer {
    int proto;
    // For example 0 at the IPv4 header, 20 at a transport header behind a 20-byte IPv4 header, and
    // 28 once an 8-byte ICMP header is pulled as well.
    int data_off;      // packet data start minus the network header
    int vrfid;
    Frame data;        // the bytes from the packet data on
    std::string dev;
};

struct Recorder {
    std::vector<Offer> offers;
    // Assigning {} to a recorder puts this back to 1, so a test that wants packets taken must set
    // 0 after the reset.
    int answer = 1;    // 0: take
};

// The handlers receive no context argument, so the recorders live in statics. They outlast a test,
// which is why SetUp clears both.
inline Recorder& rec_a() { static Recorder r; return r; }
inline Recorder& rec_b() { static Recorder r; return r; }
inline int record(Recorder& r, int proto, sk_buff* skb) {
    // The bytes and the device name are copied because the tests read offers after the packet, and
    // sometimes the device, is gone. The vector gets its full length first, as skb_copy_bits
    // writes into existing storage and also gathers fragmented data.
    Offer o{proto, int(skb->data - skb_network_header(skb)), skb->vrfid, Frame(skb->len), skb->dev ? skb->dev->name : ""};
    skb_copy_bits(skb, 0, o.data.data(), int(skb->len));
    r.offers.push_back(o);
    return r.answer;
}
inline int handler_a(int proto, sk_buff* skb) { return record(rec_a(), proto, skb); }
inline int handler_b(int proto, sk_buff* skb) { return record(rec_b(), proto, skb); }

inline std::string pcap_dir() { return std::string(CARD_SOURCE_DIR) + "/tests/net/pcap/"; }

inline std::vector<Frame> load_pcap(const std::string& name) {
    std::vector<Frame> frames;
    // EXPECT, not ASSERT, because ASSERT needs a function returning void. A fixture that can't be
    // read fails the test, but the caller still runs on.
    EXPECT_TRUE(pcap_read(pcap_dir() + name + ".pcap", &frames)) << name;
    return frames;
}

// tshark's view of frames: one line per frame, the fields tab-separated.
inline std::vector<std::string> tshark_fields(const std::vector<Frame>& frames, const std::vector<std::string>& fields) {
    char tmpl[] = "/tmp/netcore_tx_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    std::string path = std::string(tmpl) + ".pcap";
    std::rename(tmpl, path.c_str());
    EXPECT_TRUE(pcap_write(path, frames));
    // tshark leaves these checksums unverified unless asked, and a status of 1 then means good.
    // occurrence=f keeps the first match of a field, so for an ICMP error ip.src is the outer
    // header's and not the quoted one's.
    std::string cmd = "tshark -n -r " + path +
                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE -E occurrence=f -T fields";
    for (const auto& f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::string> lines;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (fgets(buf, sizeof buf, p)) {
            std::string l(buf);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            lines.push_back(l);
        }
        pclose(p);
    }
    std::remove(path.c_str());
    return lines;
}

class NetFixture : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
        rec_a() = {};
        rec_b() = {};
        // The baselines are taken after boot and before the devices exist, so TearDown can demand
        // exactly these counts again once the devices are destroyed.
        skb_base = skb_live_count();
        dst_base = dst_live_count();
        eth0 = simnet_create(&init_net, "eth0", CARD_MAC);
        eth1 = simnet_create(&init_net, "eth1", ETH1_MAC);
        ASSERT_TRUE(eth0 && eth1);
        inet_addr_add(eth0, inet_addr(10, 0, 0, 1), 24);
        inet_addr_add(eth1, inet_addr(20, 0, 0, 1), 24);
        // With the neighbours entered beforehand, answers and forwarded packets leave at once
        // instead of waiting for address resolution.
        neigh_update_k(eth0, inet_addr(10, 0, 0, 2), PEER_MAC);
        neigh_update_k(eth1, inet_addr(20, 0, 0, 5), HOST5_MAC);
    }
    void TearDown() override {
        // Tests may end with a diverter still registered. Both are members of the fixture, so they
        // must leave the registry before the object dies.
        for (dualstack_diverter* d : {&div_a, &div_b}) deregister_dualstack_diverter(d);
        if (eth0) simnet_destroy(eth0);
        if (eth1) simnet_destroy(eth1);
        // Deferred work has to finish before the counts below are read, or references it still
        // holds would show up as leaks.
        work_drain();
        EXPECT_EQ(skb_live_count(), skb_base) << "packet buffers left";
        EXPECT_EQ(dst_live_count(), dst_base) << "routes left";
        EXPECT_EQ(sock_live_count(), 0) << "sockets left";
        EXPECT_EQ(net_live_count(), 5) << "namespaces left";
        // tovu keeps the reference its lookup of VRF 8 took.
        for_each_net(n) EXPECT_EQ(atomic_read(&n->count), tovu_dev && dev_net(tovu_dev) == n ? 2 : 1) << "namespace " << n->vrfid;
        // lo4 carries the fast path's multicast context, which holds it.
        for_each_net(n) for (net_device* d : net_devices(n))
            EXPECT_EQ(atomic_read(&d->refcnt), d == asf_mcast_napi.dev ? 2 : 1) << d->name;
        CardFixture::TearDown();
    }
    void inject(net_device* dev, const std::string& name) {
        for (const Frame& f : load_pcap(name)) simnet_rx(dev, f);
    }
    u64 ip_mib(int i, net* n = &init_net) { return n->mib.ip.get(i); }
    u64 icmp_mib(int i, net* n = &init_net) { return n->mib.icmp.get(i); }

    // Null until created, because googletest runs TearDown even when an ASSERT has ended SetUp
    // early.
    net_device* eth0 = nullptr;
    net_device* eth1 = nullptr;
    long skb_base = 0, dst_base = 0;
    dualstack_diverter div_a{handler_a, nullptr};
    dualstack_diverter div_b{handler_b, nullptr};
};
