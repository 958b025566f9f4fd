// 64-byte UDP datagrams to a port without a socket, received on a
// punt-enabled device of a booted card and taken by a diverter: the inject
// entry (buffer, eth_type_trans, the backlog and NET_RX), netif_receive_skb,
// IPv4 header checks and route lookup, LOCAL_IN, the UDP demultiplexer and
// the chain walk, then the free.
//
// Reported: packets per host-core second (the thread's CPU time per
// packet), kernel allocations per packet (kmalloc and pages: the packet
// buffer's), host heap allocations per packet (the platform's own), and the
// chain walk's (none: a run with any fails).
#include <benchmark/benchmark.h>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include "hw/card.h"
#include "kern/fault.h"
#include "kern/inet.h"
#include "kern/printk.h"
#include "kern/simnet.h"
#include "net/diverter.h"

#include "host_news.h"

namespace {

long taken = 0;
int take_all(int proto, sk_buff*) {
    taken++;
    return proto == IPPROTO_UDP ? 0 : 1;
}

struct Env {
    Card* card = nullptr;
    net_device* eth0 = nullptr;
    dualstack_diverter div = {take_all, nullptr};
    std::vector<u8> frame;
    Env() {
        log_set_console(nullptr);
        card = new Card(BoardVariant::spire);   // lives until the process ends
        if (!card->boot()) return;
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x01};
        eth0 = simnet_create(&init_net, "eth0", mac);
        inet_addr_add(eth0, inet_addr(10, 0, 0, 1), 24);
        eth0->punt_enable = 1;
        register_dualstack_diverter(&div);
        // Ethernet, IPv4 10.0.0.2 -> 10.0.0.1, UDP 5000 -> 9, 18 bytes: 64 bytes on the wire.
        frame = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
        u8 ip[20] = {0x45, 0, 0, 46, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
        ip_send_check(ip);
        frame.insert(frame.end(), ip, ip + 20);
        u8 udp[8] = {0x13, 0x88, 0x00, 0x09, 0x00, 26, 0, 0};
        frame.insert(frame.end(), udp, udp + 8);
        for (int i = 0; i < 18; i++) frame.push_back(u8('a' + i));
    }
};

Env& env() {
    static Env e;
    return e;
}

double thread_cpu_s() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int kernel_allocs() { return fault_calls("kmalloc") + fault_calls("alloc_pages"); }

void BM_PuntedUdpToClosedPort(benchmark::State& state) {
    Env& e = env();
    if (!e.eth0) return state.SkipWithError("card did not boot");
    long n = 0;
    long taken0 = taken;
    int allocs0 = kernel_allocs();
    long news0 = g_host_news.load();
    double cpu0 = thread_cpu_s();
    for (auto _ : state) {
        simnet_rx(e.eth0, e.frame);
        n++;
    }
    double cpu = thread_cpu_s() - cpu0;
    int allocs = kernel_allocs() - allocs0;
    long news = g_host_news.load() - news0;
    if (taken - taken0 != n) state.SkipWithError("a datagram was not taken by the diverter");
    state.counters["pkts_per_cpu_s"] = double(n) / cpu;
    state.counters["cpu_ns_per_pkt"] = cpu * 1e9 / double(n);
    state.counters["kmalloc_per_pkt"] = double(allocs) / double(n);
    state.counters["host_new_per_pkt"] = double(news) / double(n);
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_PuntedUdpToClosedPort);

// The chain walk alone: one diverter that takes, no allocation.
void BM_ChainWalk(benchmark::State& state) {
    Env& e = env();
    if (!e.eth0) return state.SkipWithError("card did not boot");
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb->dev = e.eth0;
    int allocs0 = kernel_allocs();
    for (auto _ : state) benchmark::DoNotOptimize(inet_dualstack_handler(IPPROTO_UDP, skb));
    int allocs = kernel_allocs() - allocs0;
    kfree_skb(skb);
    state.counters["kmalloc_per_walk"] = double(allocs) / double(state.iterations());
    if (allocs) state.SkipWithError("the chain walk allocated");
}
BENCHMARK(BM_ChainWalk);

}  // namespace

BENCHMARK_MAIN();
