// The gzip core writer against raw deflate at the writer's settings (level
// 7, raw window of 2^15, memory level 6) on the same bytes: a process with
// an anonymous area of 64, 256 or 1024 MiB of mixed content (zeros, text
// and random bytes in turn, 64 KiB at a time) is dumped with gzip on; the
// plain core the same dump makes with gzip off is then deflated from
// memory into a reused buffer, as the writer's own chunks are.  Both run
// side by side in each iteration, so load on the machine falls on both.
//
// Reported per size: the writer's time (the iteration time, thread CPU),
// raw deflate's, their ratio, the wall-clock ratio, and the deflate output
// of each (the writer's is its file less the gzip header and trailer) with
// their difference in per cent.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include "hw/card.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/signal.h"
#include "kern/task.h"

namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr size_t BLOCK = 64 * 1024;
constexpr unsigned OUT_CHUNK = 0xA000;   // the writer's output chunk
constexpr int SIG = 11;                 // SIGSEGV: dumps core

double thread_cpu_s() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
double wall_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Zeros, text and random bytes in turn, one 64 KiB block each.
void fill_mixed(std::vector<unsigned char>& b) {
    static const char* const words[] = {"route", "card", "packet", "the", "of", "interface", "module",
                                        "error", "link", "up", "down", "counter", "vrf", "table",
                                        "0x1f", "status", "ok", "timeout", "queue", "\n"};
    u64 x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (size_t at = 0, k = 0; at < b.size(); at += BLOCK, k++) {
        size_t end = std::min(b.size(), at + BLOCK);
        switch (k % 3) {
        case 0: std::fill(b.begin() + long(at), b.begin() + long(end), 0); break;
        case 1:
            for (size_t i = at; i < end;) {
                const char* w = words[next() % (sizeof words / sizeof *words)];
                for (; *w && i < end; w++) b[i++] = u8(*w);
                if (i < end) b[i++] = ' ';
            }
            break;
        default:
            for (size_t i = at; i < end; i++) b[i] = u8(next() >> 32);
        }
    }
}

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
long file_size(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Raw deflate of `in` at the writer's settings; the compressed size.
size_t raw_deflate(const std::string& in) {
    z_stream z{};
    if (deflateInit2(&z, 7, Z_DEFLATED, -15, 6, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    static unsigned char out[OUT_CHUNK];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    size_t total = 0;
    int rc;
    do {
        z.next_out = out;
        z.avail_out = OUT_CHUNK;
        rc = deflate(&z, Z_FINISH);
        total += OUT_CHUNK - z.avail_out;
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    if (rc != Z_STREAM_END) std::abort();
    deflateEnd(&z);
    return total;
}

struct Env {
    Card* card = nullptr;
    std::string root;
    Env() {
        log_set_console(nullptr);
        card = new Card(BoardVariant::spire);   // lives until the process ends
        if (!card->boot()) std::abort();
        char tmpl[] = "/tmp/corebenchXXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root = tmpl;
        coredump_set_root(root);
        std::snprintf(core_pattern, sizeof core_pattern, "core");
        core_uses_pid = 0;
    }
    ~Env() { std::system(("rm -rf '" + root + "'").c_str()); }
};
Env& env() {
    static Env e;
    return e;
}

// One dump of t; the core's host path.
std::string dump(task_struct* t, bool gzip) {
    core_gzip = gzip;
    std::string name = env().root + (gzip ? "/core.gz" : "/core");
    ::unlink(name.c_str());
    UserScope as(t);
    if (do_coredump(SIG, SIG, &t->regs) != 1) std::abort();
    t->signal->group_exit = false;
    t->signal->group_exit_code = 0;
    return name;
}

void BM_CoreGzipVsRawDeflate(benchmark::State& state) {
    env();   // the card, booted once
    const size_t bytes = size_t(state.range(0)) * MiB;
    task_struct* t = uspace_create_task("corebench");
    {
        UserScope as(t);
        if (sys_execve("corebench") != 0) std::abort();
    }
    uaddr_t area = uspace_alloc(t, bytes);
    if (!area) {
        std::string why = "no room for the area: " + std::to_string(nr_free_pages() * PAGE_SIZE / MiB) + " MiB free";
        state.SkipWithError(why.c_str());
        uspace_destroy_task(t);
        return;
    }
    {
        std::vector<unsigned char> content(bytes);
        fill_mixed(content);
        for (size_t at = 0; at < bytes; at += 4 * MiB)
            if (!uspace_poke(t, area + at, content.data() + at, std::min(4 * MiB, bytes - at))) std::abort();
    }
    const std::string plain = slurp(dump(t, false));

    double writer_cpu = 0, raw_cpu = 0, writer_wall = 0, raw_wall = 0;
    long writer_out = 0;
    size_t raw_out = 0;
    for (auto _ : state) {
        double c0 = thread_cpu_s(), w0 = wall_s();
        std::string gz = dump(t, true);
        double c1 = thread_cpu_s(), w1 = wall_s();
        raw_out = raw_deflate(plain);
        double c2 = thread_cpu_s(), w2 = wall_s();
        writer_out = file_size(gz) - 18;   // 10-byte header, 8-byte trailer
        ::unlink(gz.c_str());
        writer_cpu += c1 - c0;
        raw_cpu += c2 - c1;
        writer_wall += w1 - w0;
        raw_wall += w2 - w1;
        state.SetIterationTime(c1 - c0);
    }
    double n = double(state.iterations());
    state.counters["core_MiB"] = double(plain.size()) / MiB;
    state.counters["writer_s"] = writer_cpu / n;
    state.counters["raw_s"] = raw_cpu / n;
    state.counters["ratio_cpu"] = writer_cpu / raw_cpu;
    state.counters["ratio_wall"] = writer_wall / raw_wall;
    state.counters["writer_out"] = double(writer_out);
    state.counters["raw_out"] = double(raw_out);
    state.counters["out_diff_pct"] = 100.0 * (double(writer_out) - double(raw_out)) / double(raw_out);
    uspace_destroy_task(t);
}

}  // namespace

BENCHMARK(BM_CoreGzipVsRawDeflate)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
