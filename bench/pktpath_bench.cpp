// The switch packet path end to end, on a booted card with the modules of
// the path loaded, run as the card runs it under load: a burst of packets at
// a time, every packet through every step.
//
// Receive road: a burst injected into unit 0's receive ring 0 while the CPU
// has interrupts off (the engine places them all; the interrupt waits, as it
// does while the CPU is busy) -> one interrupt: ringpump's walk and hook for
// every packet -> nif-rx builds each particle chain and refills the ring ->
// /dev/nif records read by the manager in a loop -> a verdict for each ->
// delivery to tarnbus (pulled at once).
// Transmit road: a burst of tarnbus transmits -> /dev/nif_tx records ->
// verdicts to both units -> both egress captures -> completions give the
// buffers back.
//
// Reported per packet size: packets/s and ns/packet of the whole road (wall
// time / packets), cpu_ns_per_pkt (the CPU time of every thread of the
// process / packets: what one host core pays per packet), the part spent in
// the switch model's own code (model_ns_per_pkt: register accesses, DMA,
// injection, captures; without the cost of timing it), what is left for the
// road itself (road_cpu_ns_per_pkt = cpu_ns_per_pkt - model_ns_per_pkt,
// where the CPU time leaves out what the model's timing and the benchmark's
// own checks and bookkeeping of the model cost, and road_pkts_per_cpu_s: packets one host core carries
// through the drivers and the platform per second), kernel allocations per
// packet (kmalloc, pages, vmalloc, coherent DMA, mempools: must be 0, a run
// with any fails), host heap allocations per packet (the stand-ins' own,
// for information) and split_cores (1: the manager and the card's threads
// ran on two cores of their own, 0: on one shared core; see Pinning).
//
// Every burst is checked before the next one: each injected packet delivered
// to its tarnbus instance once, with the receive rings refilled; each
// transmitted packet captured whole on both units' egress, and every one of
// its buffers given back once.  A packet lost on the way fails the run
// instead of making it look fast.
#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <sched.h>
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
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/wait.h"
#include "tarnbus/tarnbus.h"

#include "host_news.h"

namespace {

using Clock = std::chrono::steady_clock;
template <typename T> T* sym(const char* name) { return reinterpret_cast<T*>(ksym_lookup(name)); }

// The road's host threads on fixed cores, so that they meet the same way
// in every run: the manager (the benchmark's own thread) on the first core the
// process may use, every thread the card starts on the second (they inherit
// the affinity of the thread that starts them, which is the manager while
// the card comes up).  Given one core, all of them share it.
// PKTPATH_PIN=0 leaves the threads where the host scheduler puts them.
struct Pinning {
    int first = -1, second = -1;
    Pinning() {
        if (const char* e = std::getenv("PKTPATH_PIN"); e && !std::strcmp(e, "0")) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return;
        for (int c = 0; c < CPU_SETSIZE && second < 0; c++)
            if (CPU_ISSET(c, &set)) (first < 0 ? first : second) = c;
        if (second >= 0) pin(second);
    }
    void manager_side() const {
        if (second >= 0) pin(first);
    }
    static void pin(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    bool split() const { return second >= 0; }
};

struct Env {
    Pinning pinning;   // first: before the card starts a thread
    std::unique_ptr<Card> card;
    std::vector<std::unique_ptr<SwitchDma>> own;
    SwitchDma* dma[2] = {nullptr, nullptr};
    task_struct* task = nullptr;
    uaddr_t ubuf = 0;
    int nif = -1, nif_tx = -1;
    int nif_wait = -1, nif_tx_wait = -1;   // the same devices, opened blocking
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
        nif_wait = sys_open("/dev/nif", O_RDWR_K);
        nif_tx_wait = sys_open("/dev/nif_tx", O_RDWR_K);
        ok = nif >= 0 && nif_tx >= 0 && nif_wait >= 0 && nif_tx_wait >= 0 && uspace_write_file("/sys/dev/char/npktdrv/npkt_start", "1") == 1;
        // Verdicts: deliver to quelld; send to both units.
        u8 v[32] = {1};
        uspace_poke(task, ubuf + 2048, v, 32);
        be32_store(v + 4, 1u << 21 | 2u << 25);
        uspace_poke(task, ubuf + 2048 + 64, v, 32);
        start_watchdog();
        pinning.manager_side();
    }
    ~Env() {
        stop_watchdog();
        if (task) {
            {
                UserScope s(task);
                if (nif >= 0) sys_close(nif);
                if (nif_tx >= 0) sys_close(nif_tx);
                if (nif_wait >= 0) sys_close(nif_wait);
                if (nif_tx_wait >= 0) sys_close(nif_tx_wait);
            }
            uspace_destroy_task(task);
        }
        rmmod_all();
        own.clear();
        card.reset();
    }
    // A record that never comes (a packet lost on the road) must not leave
    // the manager asleep for ever: a watchdog ends the wait with a signal
    // once nothing moved for a few seconds.
    std::atomic<bool> in_wait{false}, done{false};
    std::atomic<long> progress{0};   // written by the manager alone
    void moved() { progress.store(progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    std::thread watchdog;
    void start_watchdog() {
        watchdog = std::thread([this] {
            long seen = -1;
            while (!done.load()) {
                for (int i = 0; i < 40 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                long now = progress.load();
                if (in_wait.load() && now == seen) {
                    task->signal_pending = true;
                    wake_up_process(task);
                }
                seen = now;
            }
        });
    }
    void stop_watchdog() {
        done.store(true);
        if (watchdog.joinable()) watchdog.join();
    }
    // Reads one record.  With none waiting: while the engine still holds
    // packets it has not placed (its chain ran out of buffers) time moves, so
    // ringpump's timer restarts the ring; otherwise the manager sleeps in a
    // blocking read until the nif thread queues the next record.  (Not in
    // poll: the device's ready flag can stay set with its ring empty, and a
    // poller then misses the wake-ups of the records that follow; a blocking
    // read waits on the flag itself, returning 0 when it was stale.)
    bool read_one(int fd, int wait_fd) {
        for (int i = 0; i < 100000; i++) {
            long rc = sys_read(fd, ubuf, 255);
            if (rc > 0) {
                moved();
                return true;
            }
            if (rc != -EAGAIN) return false;
            if (fd == nif && dma[0]->rx_pending(0)) {
                vclock_advance(1);
                continue;
            }
            in_wait.store(true);
            rc = sys_read(wait_fd, ubuf, 255);
            in_wait.store(false);
            moved();
            if (rc > 0) return true;
            if (rc < 0) {
                task->signal_pending = false;
                return false;
            }
        }
        return false;
    }
    void cost(const char* what) {
        std::string out;
        for (SwitchDma* d : dma) d->handle_action({"cost", what}, &out);
        clear_logs();
    }
    // The models' CPU access logs are for tests: not let grow under load
    // (emptied after every burst, so what they hold stays in the cache).
    void clear_logs() {
        std::string out;
        for (SwitchDma* d : dma) d->handle_action({"log", "clear"}, &out);
    }
    // The models' time ("ns=") or what timing it cost ("timer_ns=").
    double model_ns(const char* key = "ns=") {
        double ns = 0;
        for (SwitchDma* d : dma) {
            std::string out;
            d->handle_action({"cost"}, &out);
            size_t at = (" " + out).find(std::string(" ") + key);
            if (at != std::string::npos) ns += std::strtod(out.c_str() + at + strlen(key), nullptr);
        }
        return ns;
    }
};

int kernel_allocs() {
    return fault_calls("kmalloc") + fault_calls("alloc_pages") + fault_calls("vmalloc") +
           fault_calls("dma_alloc_coherent") + fault_calls("mempool_alloc");
}

double process_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// What every road measures around its loop.  The model keeps its own cost
// for one burst in eight (keeping it costs two counter reads in every call
// into the model, which would weigh on the road's figures): its ns per
// packet are of those bursts' packets.
struct Meter {
    Env& e;
    int allocs0 = kernel_allocs();
    long news0 = g_host_news.load();
    double cpu0 = process_cpu_ns();
    long bursts = 0, sampled = 0;
    // The CPU time of the checks and of the benchmark's own work on the
    // model (switching its cost keeping, which calibrates the timing, and
    // emptying its logs), left out of the road's.
    double aside_cpu = 0;
    explicit Meter(Env& env) : e(env) {
        e.cost("off");
        e.cost("reset");
    }
    template <typename F> void aside(F f) {
        double c0 = process_cpu_ns();
        f();
        aside_cpu += process_cpu_ns() - c0;
    }
    // Runs a check of the burst outside the road's figures; false fails.
    template <typename F> bool check(benchmark::State& state, F ok) {
        bool good = false;
        aside([&] {
            state.PauseTiming();
            good = ok();
            state.ResumeTiming();
        });
        return good;
    }
    bool begin_burst() {
        bool keep = bursts++ % 8 == 0;
        if (keep) aside([&] { e.cost("on"); });
        return keep;
    }
    void end_burst(bool keep, int packets) {
        if (!keep) return;
        aside([&] { e.cost("off"); });
        sampled += packets;
    }
    void clear_logs() {
        aside([&] { e.clear_logs(); });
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

void report(benchmark::State& state, Meter& m, long packets) {
    double n = double(packets ? packets : 1);
    m.e.cost("off");
    double model = m.e.model_ns(), timing = m.e.model_ns("timer_ns=");
    double cpu = process_cpu_ns() - m.cpu0 - m.aside_cpu - timing;
    int allocs = kernel_allocs() - m.allocs0;
    long news = g_host_news.load() - m.news0;
    state.SetItemsProcessed(packets);
    state.counters["pkts_per_s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    state.counters["ns_per_pkt"] =
        benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cpu_ns_per_pkt"] = cpu / n;
    state.counters["pkts_per_cpu_s"] = n * 1e9 / (cpu > 0 ? cpu : 1);
    double model_per = model / double(m.sampled ? m.sampled : 1);
    double road_per = cpu / n - model_per;
    state.counters["model_ns_per_pkt"] = model_per;
    state.counters["timing_ns_per_pkt"] = timing / double(m.sampled ? m.sampled : 1);
    state.counters["road_cpu_ns_per_pkt"] = road_per;
    state.counters["road_pkts_per_cpu_s"] = road_per > 0 ? 1e9 / road_per : 0;
    state.counters["kmalloc_per_pkt"] = double(allocs) / n;
    state.counters["host_new_per_pkt"] = double(news) / n;
    state.counters["split_cores"] = m.e.pinning.split() ? 1 : 0;
    if (allocs) state.SkipWithError("kernel allocations on the per-packet path");
}

void BM_ReceiveRoad(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) { state.SkipWithError("card or modules did not come up"); return; }
    UserScope s(e.task);
    const size_t size = size_t(state.range(0));
    const int descs = int((size + 319) / 320);
    // Half the ring per burst: the refills of one burst land before the next.
    const int batch = std::max(1, std::min(128, 128 / descs));
    auto pkt = payload(size);
    long packets = 0;
    const int ring_bufs = e.counts(0).lent_rx;   // both units' ring 0, full
    Meter m(e);
    for (auto _ : state) {
        bool keep = m.begin_burst();
        const long delivered0 = e.counts(0).delivered_pkts;
        unsigned long flags;
        local_irq_save(flags);
        for (int k = 0; k < batch; k++) e.dma[0]->inject(0, pkt);
        local_irq_restore(flags);   // the burst's interrupt runs here
        for (int k = 0; k < batch; k++) {
            if (!e.read_one(e.nif, e.nif_wait)) { state.SkipWithError("record did not arrive"); return; }
            if (sys_write(e.nif, e.ubuf + 2048, 32) != 32) { state.SkipWithError("verdict refused"); return; }
        }
        m.end_burst(keep, batch);
        packets += batch;
        m.clear_logs();
        if (!m.check(state, [&] {
                tarnbus_counts c = e.counts(0);
                return c.delivered_pkts - delivered0 == batch && c.lent_rx == ring_bufs && c.bad_returns == 0;
            })) {
            state.SkipWithError("a received packet was lost, delivered twice or left a ring short");
            return;
        }
    }
    report(state, m, packets);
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
    const long nfrags = long(frags.size());
    long packets = 0;
    Meter m(e);
    for (auto _ : state) {
        bool keep = m.begin_burst();
        const long freed0 = e.counts(0).freebufs;
        for (int k = 0; k < batch; k++) {
            if (e.transmit(0, 0, int(frags.size()), fp.data(), fl.data()) != 1) {
                state.SkipWithError("pak refused");
                return;
            }
        }
        for (int k = 0; k < batch; k++) {
            if (!e.read_one(e.nif_tx, e.nif_tx_wait)) { state.SkipWithError("record did not arrive"); return; }
            if (sys_write(e.nif_tx, e.ubuf + 2048 + 64, 32) != 32) { state.SkipWithError("verdict refused"); return; }
        }
        // Both units' completions give every buffer back.
        for (int i = 0; e.counts(0).lent_tx > 0 && i < 100000; i++) {
            if (i % 64 == 63) vclock_advance(1);
            std::this_thread::yield();
        }
        m.end_burst(keep, batch);
        if (!m.check(state, [&] {
                tarnbus_counts c = e.counts(0);
                if (c.lent_tx != 0 || c.freebufs - freed0 != batch * nfrags || c.bad_returns != 0) return false;
                for (SwitchDma* d : e.dma) {
                    auto eg = d->egress();
                    if (eg.size() != size_t(batch)) return false;
                    for (auto& p : eg)
                        if (p.bytes.size() != size) return false;
                }
                return true;
            })) {
            state.SkipWithError("a transmitted packet was lost, or its buffers not given back once");
            return;
        }
        e.dma[0]->clear_egress();
        e.dma[1]->clear_egress();
        packets += batch;
        m.clear_logs();
    }
    report(state, m, packets);
}

BENCHMARK(BM_ReceiveRoad)->Arg(64)->Arg(320)->Arg(1500)->Arg(9216)->UseRealTime();
BENCHMARK(BM_TransmitRoad)->Arg(64)->Arg(320)->Arg(1500)->Arg(9216)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
