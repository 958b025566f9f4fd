// The switch packet path end to end, on a booted card with the modules of
// the path loaded.
//
// Receive road: inject into unit 0's receive ring 0 -> ringpump's walk and
// hook -> nif-rx builds the particle chain -> /dev/nif record -> verdict ->
// delivery to tarnbus (pulled at once).
// Transmit road: tarnbus transmit -> /dev/nif_tx record -> verdict to both
// units -> both egress captures -> completions give the buffers back.
//
// Reported per packet size: packets/s and ns/packet of the whole road, the
// part spent in the switch model and the tarnbus stand-in (model_ns), and
// kernel allocations per packet (must be 0).
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include "hw/card.h"
#include "hw/switch_dma.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "kern/time.h"
#include "tarnbus/tarnbus.h"

namespace {

using Clock = std::chrono::steady_clock;
template <typename T> T* sym(const char* name) { return reinterpret_cast<T*>(ksym_lookup(name)); }

struct Env {
    std::unique_ptr<Card> card;
    std::vector<std::unique_ptr<SwitchDma>> own;
    SwitchDma* dma[2] = {nullptr, nullptr};
    task_struct* task = nullptr;
    uaddr_t ubuf = 0;
    int nif = -1, nif_tx = -1;
    tarnbus_test_transmit_t* transmit = nullptr;
    tarnbus_test_counts_t* counts = nullptr;
    bool ok = false;

    Env() {
        log_set_console(nullptr);
        card = std::make_unique<Card>(BoardVariant::spire);
        if (!card->boot()) return;
        module_set_search_dir(CARD_MODULE_DIR);
        for (int u = 0; u < 2; u++) {
            if (!switch_dma_unit(u)) own.push_back(std::make_unique<SwitchDma>(u));
            dma[u] = switch_dma_unit(u);
            dma[u]->set_free_running(true);
        }
        if (insmod("linux_kernel_bde") || insmod("ringpump") || insmod("tarnbus", "pool_bufs=8192") ||
            insmod("pktporter"))
            return;
        sym<tarnbus_test_set_keep_t>("tarnbus_test_set_keep")(false);
        transmit = sym<tarnbus_test_transmit_t>("tarnbus_test_transmit");
        counts = sym<tarnbus_test_counts_t>("tarnbus_test_counts");
        task = uspace_create_task("ravelmgr", true);
        UserScope s(task);
        ubuf = uspace_alloc(task, 4 * PAGE_SIZE);
        nif = sys_open("/dev/nif", O_RDWR_K | O_NONBLOCK_K);
        nif_tx = sys_open("/dev/nif_tx", O_RDWR_K | O_NONBLOCK_K);
        ok = nif >= 0 && nif_tx >= 0 && uspace_write_file("/sys/dev/char/npktdrv/npkt_start", "1") == 1;
        // Verdicts: deliver to quelld; send to both units.
        u8 v[32] = {1};
        uspace_poke(task, ubuf + 2048, v, 32);
        be32_store(v + 4, 1u << 21 | 2u << 25);
        uspace_poke(task, ubuf + 2048 + 64, v, 32);
    }
    ~Env() {
        if (task) {
            {
                UserScope s(task);
                if (nif >= 0) sys_close(nif);
                if (nif_tx >= 0) sys_close(nif_tx);
            }
            uspace_destroy_task(task);
        }
        rmmod_all();
        own.clear();
        card.reset();
    }
    // Reads one record, waiting for the nif-rx thread (or time) as needed.
    bool read_one(int fd) {
        for (int i = 0; i < 1000000; i++) {
            long rc = sys_read(fd, ubuf, 255);
            if (rc > 0) return true;
            if (rc != -EAGAIN) return false;
            if (i % 256 == 255) vclock_advance(1);
            std::this_thread::yield();
        }
        return false;
    }
};

Env& env() {
    static Env e;
    return e;
}

std::vector<u8> payload(size_t n) {
    std::vector<u8> b(n);
    for (size_t i = 0; i < n; i++) b[i] = u8(i * 13);
    return b;
}

void report(benchmark::State& state, long packets, double model_ns, int allocs) {
    double n = double(packets ? packets : 1);
    state.SetItemsProcessed(packets);
    state.counters["pkts_per_s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    state.counters["ns_per_pkt"] =
        benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["model_ns_per_pkt"] = model_ns / n;
    state.counters["kmalloc_per_pkt"] = double(allocs) / n;
}

void BM_ReceiveRoad(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) { state.SkipWithError("card or modules did not come up"); return; }
    UserScope s(e.task);
    const size_t size = size_t(state.range(0));
    const int descs = int((size + 319) / 320);
    const int batch = std::max(1, std::min(128, 200 / descs));
    auto pkt = payload(size);
    long packets = 0;
    double model_ns = 0;
    int allocs0 = fault_calls("kmalloc");
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int k = 0; k < batch; k++) e.dma[0]->inject(0, pkt);
        model_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        for (int k = 0; k < batch; k++) {
            if (!e.read_one(e.nif)) { state.SkipWithError("record did not arrive"); return; }
            if (sys_write(e.nif, e.ubuf + 2048, 32) != 32) { state.SkipWithError("verdict refused"); return; }
        }
        packets += batch;
    }
    report(state, packets, model_ns, fault_calls("kmalloc") - allocs0);
}

void BM_TransmitRoad(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) { state.SkipWithError("card or modules did not come up"); return; }
    UserScope s(e.task);
    const size_t size = size_t(state.range(0));
    // The punt header in the first fragment, the packet in 512-byte fragments.
    std::vector<std::vector<u8>> frags;
    std::vector<u8> hdr(16, 0xAB);
    be16_store(&hdr[6], u16(size));
    be16_store(&hdr[8], u16(size + 16));
    frags.push_back(hdr);
    auto pkt = payload(size);
    for (size_t off = 0; off < size; off += 512)
        frags.emplace_back(pkt.begin() + long(off), pkt.begin() + long(std::min(size, off + 512)));
    std::vector<const u8*> fp;
    std::vector<int> fl;
    for (auto& f : frags) { fp.push_back(f.data()); fl.push_back(int(f.size())); }
    const int batch = std::max(1, std::min(64, 200 / int(frags.size())));
    long packets = 0;
    double model_ns = 0;
    int allocs0 = fault_calls("kmalloc");
    for (auto _ : state) {
        for (int k = 0; k < batch; k++) {
            if (e.transmit(0, 0, int(frags.size()), fp.data(), fl.data()) != 1) {
                state.SkipWithError("pak refused");
                return;
            }
        }
        for (int k = 0; k < batch; k++) {
            if (!e.read_one(e.nif_tx)) { state.SkipWithError("record did not arrive"); return; }
            if (sys_write(e.nif_tx, e.ubuf + 2048 + 64, 32) != 32) { state.SkipWithError("verdict refused"); return; }
        }
        // Both units' completions give every buffer back.
        for (int i = 0; e.counts(0).lent_tx > 0 && i < 100000; i++) {
            if (i % 64 == 63) vclock_advance(1);
            std::this_thread::yield();
        }
        auto t0 = Clock::now();
        e.dma[0]->clear_egress();
        e.dma[1]->clear_egress();
        model_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        packets += batch;
    }
    report(state, packets, model_ns, fault_calls("kmalloc") - allocs0);
}

BENCHMARK(BM_ReceiveRoad)->Arg(64)->Arg(320)->Arg(1500)->Arg(9216)->UseRealTime();
BENCHMARK(BM_TransmitRoad)->Arg(64)->Arg(320)->Arg(1500)->Arg(9216)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
