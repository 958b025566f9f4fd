// /proc/oom_stats: the kills of the out-of-memory killer and the snapshot
// of task sizes at the first, after memory really runs out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/memory.h"
#include "kern/oom.h"
#include "kern/printk.h"
#include "kern/task.h"

namespace {

std::string pad(const std::string& s, size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; }
std::string pad(long v, size_t w) { return pad(std::to_string(v), w); }

const std::string header =
    "  pid          name             memory\n"
    "=========================================\n";
const std::string rule = "=========================================\n";
const std::string top =
    "Top task sizes at 1st OOM event:\n"
    "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n";

class OomStats : public CardFixture {
protected:
    void TearDown() override {
        drop_tasks();
        CardFixture::TearDown();
    }
    void drop_tasks() {
        release_memory();
        for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) uspace_destroy_task(*it);
        tasks_.clear();
    }
    // A process (not privileged, so its badness is its size) with `pages`
    // pages of its own memory.
    task_struct* process(const std::string& name, unsigned long pages) {
        task_struct* t = uspace_create_task(name, false);
        tasks_.push_back(t);
        if (pages) {
            EXPECT_NE(uspace_alloc(t, pages * PAGE_SIZE), 0u);
        }
        return t;
    }
    // Every free page (highmem, then lowmem), held until released.
    void take_all_memory() {
        while (page* p = alloc_pages(GFP_HIGHUSER, 0)) held_.push_back(p);
    }
    void release_memory() {
        for (page* p : held_) __free_page(p);
        held_.clear();
    }
    std::string stats() {
        release_memory();   // the reader needs a page of its own
        return read_file("/proc/oom_stats");
    }
    static std::string kill_line(task_struct* t, unsigned long kb) {
        return " " + pad(t->pid, 5) + "   " + pad(t->comm, 16) + "      " + pad(long(kb), 8) + "\n";
    }
    static std::string top_line(int pid, int uid, int tgid, long vm, long rss, int cpu, int adj, const std::string& comm) {
        return "[" + pad(pid, 5) + "] " + pad(uid, 5) + " " + pad(tgid, 5) + " " + pad(vm, 8) + " " + pad(rss, 8) +
               " " + pad(cpu, 3) + "     " + pad(adj, 3) + " " + comm + "\n";
    }
    static std::string top_line(task_struct* t, long pages, int adj = 0) {
        return top_line(t->pid, int(t->cr.uid), t->tgid, pages, pages, t->cpu, adj, t->comm);
    }
    std::vector<task_struct*> tasks_;
    std::vector<page*> held_;
};

TEST_F(OomStats, AFreshSystemHasOnlyTheHeader) {
    ASSERT_TRUE(boot());
    EXPECT_EQ(stats(), "OOM events: 0\n" + header);
}

// The largest process dies when memory runs out; the first kill takes the
// snapshot, a second one only adds its line.  Equal sizes keep their walk
// order, a task without pages is not ranked.
TEST_F(OomStats, KillsAndTheSnapshotOfTheFirst) {
    ASSERT_TRUE(boot());
    read_file("/proc/oom_stats");   // the reader's own process exists before the snapshot
    task_struct* a = process("small", 10);
    task_struct* b = process("big", 30);
    task_struct* c = process("even1", 20);
    task_struct* e = process("even2", 20);
    task_struct* d = process("grower", 1);
    a->signal->oom_adj = -2;
    c->cpu = 2;
    take_all_memory();
    size_t from = log_lines().size();
    EXPECT_NE(uspace_alloc(d, 4 * PAGE_SIZE), 0u);
    std::vector<std::string> l;
    for (size_t i = from; i < log_lines().size(); i++) l.push_back(log_lines()[i].shown());
    EXPECT_EQ(l, (std::vector<std::string>{
                     "<3>Out of memory: Kill process " + std::to_string(b->pid) + " (big) score 30 or sacrifice child",
                     "<3>Killed process " + std::to_string(b->pid) + " (big) vsz:120kB, anon-rss:120kB, file-rss:0kB",
                 }));
    EXPECT_TRUE(b->exited);
    EXPECT_EQ(b->fatal_signal, SIGKILL_K);
    // The grower's own request counts while it runs: its 4-page area is in
    // total_vm (1 + 4), none of its pages is taken yet (rss 1).
    const std::string snapshot = top_line(b, 30) + top_line(c, 20) + top_line(e, 20) + top_line(a, 10, -2) +
                                 top_line(d->pid, int(d->cr.uid), d->tgid, 5, 1, d->cpu, 0, d->comm);
    EXPECT_EQ(stats(), "OOM events: 1\n" + header + kill_line(b, 120) + rule + top + snapshot);

    // The grower asks again: even1 and even2 tie, the first found goes.
    take_all_memory();
    EXPECT_NE(uspace_alloc(d, 4 * PAGE_SIZE), 0u);
    EXPECT_TRUE(c->exited);
    EXPECT_FALSE(e->exited);
    EXPECT_EQ(stats(), "OOM events: 2\n" + header + kill_line(b, 120) + kill_line(c, 80) + rule + top + snapshot);
}

// The request being filled counts for its process: its whole area in
// total_vm, the pages it has taken in rss.  A larger request than any
// process holds makes its own process the victim, which gets SIGKILL
// pending while its allocation fails and is undone; no one else dies.
TEST_F(OomStats, TheAllocationInProgressCountsForItsProcess) {
    struct Case {
        const char* what;
        std::vector<unsigned long> holders;   // pages of the processes there first
        unsigned long request;                // pages the last one asks for
        unsigned long free_left;              // pages free when it asks
    };
    const Case cases[] = {
        // 1 GiB mapped, then 1.5 GiB asked for with 1000 pages to be had.
        {"1 GiB, then 1.5 GiB", {262144}, 393216, 1000},
        // Five of 64 MiB, then 2 GiB with 2000 pages to be had.
        {"five of 64 MiB, then 2 GiB", {16384, 16384, 16384, 16384, 16384}, 524288, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(boot());
        read_file("/proc/oom_stats");
        std::vector<task_struct*> holders;
        for (size_t i = 0; i < c.holders.size(); i++) holders.push_back(process("hold" + std::to_string(i), c.holders[i]));
        task_struct* asker = process("asker", 0);
        take_all_memory();
        ASSERT_GE(held_.size(), c.free_left);
        for (unsigned long i = 0; i < c.free_left; i++) {
            __free_page(held_.back());
            held_.pop_back();
        }
        size_t from = log_lines().size();
        EXPECT_EQ(uspace_alloc(asker, c.request * PAGE_SIZE), 0u);
        std::vector<std::string> l;
        for (size_t i = from; i < log_lines().size(); i++) l.push_back(log_lines()[i].shown());
        const std::string pid = std::to_string(asker->pid);
        EXPECT_EQ(l, (std::vector<std::string>{
                         "<3>Out of memory: Kill process " + pid + " (asker) score " + std::to_string(c.request) +
                             " or sacrifice child",
                         "<3>Killed process " + pid + " (asker) vsz:" + std::to_string(c.request * 4) +
                             "kB, anon-rss:" + std::to_string(c.free_left * 4) + "kB, file-rss:0kB",
                     }));
        EXPECT_TRUE(asker->sigpending >> (SIGKILL_K - 1) & 1);
        EXPECT_FALSE(asker->exited);
        for (task_struct* h : holders) EXPECT_FALSE(h->exited) << h->comm;
        // The failed request took nothing with it.
        mm_counters left = get_mm_counters(asker->mm.get());
        EXPECT_EQ(left.total_vm, 0u);
        EXPECT_EQ(left.anon_rss, 0u);
        EXPECT_EQ(nr_free_pages(), c.free_left);
        // Holders first (larger rss, ties in walk order), then the asker
        // with its area and the pages it had.
        std::string snapshot;
        for (size_t i = 0; i < holders.size(); i++) snapshot += top_line(holders[i], long(c.holders[i]));
        snapshot += top_line(asker->pid, int(asker->cr.uid), asker->tgid, long(c.request), long(c.free_left),
                             asker->cpu, 0, "asker");
        EXPECT_EQ(stats(), "OOM events: 1\n" + header + kill_line(asker, c.free_left * 4) + rule + top + snapshot);
        drop_tasks();
        shutdown();
    }
}

// The process that needs the memory is itself the largest: it only gets
// SIGKILL, its allocation fails, and no one else dies while it is dying.
TEST_F(OomStats, TheFaultingProcessIsLeftToDieOnItsWay) {
    ASSERT_TRUE(boot());
    task_struct* a = process("other", 5);
    task_struct* d = process("grower", 40);
    take_all_memory();
    EXPECT_EQ(uspace_alloc(d, PAGE_SIZE), 0u);
    EXPECT_FALSE(d->exited);
    EXPECT_TRUE(d->sigpending >> (SIGKILL_K - 1) & 1);
    EXPECT_EQ(uspace_alloc(d, PAGE_SIZE), 0u);
    EXPECT_FALSE(a->exited);
    std::string s = stats();
    EXPECT_EQ(s.substr(0, s.find('\n')), "OOM events: 1");
    EXPECT_NE(s.find(kill_line(d, 160)), std::string::npos) << s;
}

// oom_adj -17 keeps a process out of the choice whatever its size.
TEST_F(OomStats, ADisabledProcessIsNeverChosen) {
    ASSERT_TRUE(boot());
    task_struct* big = process("keeper", 50);
    task_struct* small = process("victim", 5);
    big->signal->oom_adj = OOM_DISABLE;
    ASSERT_TRUE(out_of_memory(GFP_KERNEL, 0));
    EXPECT_FALSE(big->exited);
    EXPECT_TRUE(small->exited);
}

// Seventeen kills: fifteen are recorded and the count stays 15.
TEST_F(OomStats, KillsBeyondFifteenAreNotRecorded) {
    ASSERT_TRUE(boot());
    read_file("/proc/oom_stats");
    std::vector<task_struct*> v;
    for (int i = 0; i < 17; i++) v.push_back(process("p" + std::to_string(i), unsigned(20 - i)));
    for (int i = 0; i < 17; i++) ASSERT_TRUE(out_of_memory(GFP_KERNEL, 0)) << i;
    std::string expect = "OOM events: 15\n" + header;
    for (int i = 0; i < 15; i++) expect += kill_line(v[size_t(i)], unsigned(20 - i) * 4);
    expect += rule + top;
    for (int i = 0; i < 16; i++) expect += top_line(v[size_t(i)], 20 - i);
    EXPECT_EQ(stats(), expect);
}

// 300 processes, the later ones larger: the snapshot holds the first 255
// threads of the walk (the init task, then 254 of them), so the largest
// ranked is the 254th.
TEST_F(OomStats, TheSnapshotHoldsTheFirst255Threads) {
    ASSERT_TRUE(boot());
    read_file("/proc/oom_stats");   // the reader is the walk's second thread
    std::vector<task_struct*> v;
    for (int i = 1; i <= 300; i++) v.push_back(process("t" + std::to_string(i), unsigned(i)));
    ASSERT_TRUE(out_of_memory(GFP_KERNEL, 0));
    EXPECT_TRUE(v.back()->exited);
    std::string expect = "OOM events: 1\n" + header + kill_line(v.back(), 1200) + rule + top;
    // Entries: init, the reader, t1 .. t253.
    for (int i = 253; i > 253 - 16; i--) expect += top_line(v[size_t(i - 1)], i);
    EXPECT_EQ(stats(), expect);
}

// A snapshot of fewer than 16 tasks lists each once.
TEST_F(OomStats, ASmallSnapshotListsEachTaskOnce) {
    ASSERT_TRUE(boot());
    read_file("/proc/oom_stats");
    task_struct* a = process("one", 3);
    task_struct* b = process("two", 7);
    ASSERT_TRUE(out_of_memory(GFP_KERNEL, 0));
    EXPECT_EQ(stats(), "OOM events: 1\n" + header + kill_line(b, 28) + rule + top + top_line(b, 7) + top_line(a, 3));
}

// Without /proc/oom_stats nothing is recorded; the killer still kills.
TEST_F(OomStats, WithoutTheFileNothingIsRecorded) {
    int n = boot_failing("create_proc_entry", [] { return log_contains("proc_oom_init: unable to create proc fs node"); });
    ASSERT_GT(n, 0);
    bool error_line = false;
    for (const LogLine& l : log_lines()) error_line |= l.shown() == "<3>proc_oom_init: unable to create proc fs node";
    EXPECT_TRUE(error_line);
    task_struct* a = process("victim", 4);
    ASSERT_TRUE(out_of_memory(GFP_KERNEL, 0));
    EXPECT_TRUE(a->exited);
    int err = 0;
    read_file("/proc/oom_stats", &err);
    EXPECT_LT(err, 0);
}

// Threads that exit while the first kill walks the tasks: each is in the
// snapshot whole or not at all (its address space is dropped under its
// task lock, and the walk holds the task table).
TEST_F(OomStats, ThreadsExitingDuringTheWalk) {
    ASSERT_TRUE(boot());
    read_file("/proc/oom_stats");
    task_struct* p = process("threads", 3);
    std::vector<task_struct*> threads;
    for (int i = 0; i < 40; i++) {
        UserScope as(p);
        task_struct* t = do_fork(CLONE_VM_K | CLONE_THREAD_K);
        ASSERT_NE(t, nullptr);
        tasks_.push_back(t);
        threads.push_back(t);
    }
    task_struct* victim = process("victim", 10);
    std::atomic<bool> go{false};
    std::thread exits([&] {
        while (!go.load()) std::this_thread::yield();
        for (task_struct* t : threads) do_exit(t, 0);
    });
    go = true;
    ASSERT_TRUE(out_of_memory(GFP_KERNEL, 0));
    exits.join();
    EXPECT_TRUE(victim->exited);
    std::string s = stats();
    // victim, then the process and its threads with 3 pages each.
    ASSERT_NE(s.find(top), std::string::npos) << s;
    std::string ranked = s.substr(s.find(top) + top.size());
    size_t lines = size_t(std::count(ranked.begin(), ranked.end(), '\n'));
    EXPECT_GE(lines, 2u) << s;
    EXPECT_LE(lines, 16u) << s;
    EXPECT_EQ(s.find(top_line(victim, 10)), s.find(top) + top.size()) << s;
}

// Ends the test binary when a race test hangs, rather than leaving it to
// the test runner's timeout.
class HangGuard {
public:
    explicit HangGuard(std::chrono::seconds limit) : t_([this, limit] {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, limit, [this] { return done_; })) {
            std::fprintf(stderr, "race test hung for %llds\n", static_cast<long long>(limit.count()));
            std::abort();
        }
    }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

// Processes that exec again and again while the first kill takes its
// snapshot: each row is one address space, never a torn or freed one (exec
// swaps the mm and sets the name under the task's lock, the snapshot copies
// under the same lock).  A copy without that lock is what the TSan build
// reports here; elsewhere it may show as a torn row.  The snapshot is taken
// once per boot, so each round boots afresh: 24 rounds, 4 exec loops of at
// most 20000 execs each, the kill once they have run 40 between them.
TEST_F(OomStats, ExecsDuringTheSnapshotShowWholeRows) {
    constexpr int rounds = 24, execers = 4, max_execs = 20000;
    HangGuard guard(std::chrono::seconds(240));
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(boot());
        read_file("/proc/oom_stats");
        std::vector<task_struct*> ex;
        for (int i = 0; i < execers; i++) {
            task_struct* t = process("exec" + std::to_string(i), 0);
            t->signal->oom_adj = OOM_DISABLE;
            UserScope as(t);
            ASSERT_EQ(sys_execve(t->comm), 0);
            ex.push_back(t);
        }
        task_struct* victim = process("victim", 10);
        std::atomic<int> execs{0}, finished{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> loops;
        for (task_struct* t : ex)
            loops.emplace_back([&, t] {
                UserScope as(t);
                for (int k = 0; k < max_execs && !done.load(); k++)
                    if (sys_execve(t->comm) == 0) execs++;
                finished++;
            });
        while (execs.load() < 10 * execers && finished.load() < execers) std::this_thread::yield();
        EXPECT_TRUE(out_of_memory(GFP_KERNEL, 0));
        done = true;
        for (auto& l : loops) l.join();
        EXPECT_TRUE(victim->exited);
        std::string s = stats();
        // An exec's new address space: the stack page (1 1), then the
        // syspage's area (2 1) and its page (2 2).  An old one being torn
        // down passes through 1 0 and 0 0 (not ranked at all).
        for (task_struct* t : ex) {
            auto row = [&](long vm, long rss) {
                return top_line(t->pid, int(t->cr.uid), t->tgid, vm, rss, t->cpu, OOM_DISABLE, t->comm);
            };
            bool whole = false;
            for (auto [vm, rss] : {std::pair{1L, 1L}, std::pair{2L, 1L}, std::pair{2L, 2L}})
                whole |= s.find(row(vm, rss)) != std::string::npos;
            EXPECT_TRUE(whole) << t->comm << ":\n" << s;
        }
        drop_tasks();
        shutdown();
    }
}

// Kills recorded while another thread reads the file: the text one read
// returns is whole, its count matching its kill lines.  (Each read builds
// the text afresh, so a reader that reads in pieces may join two texts.)
TEST_F(OomStats, KillsDuringAReadShowWhole) {
    ASSERT_TRUE(boot());
    read_file("/proc/oom_stats");
    for (int i = 0; i < 15; i++) process("k" + std::to_string(i), unsigned(30 - i));
    task_struct* reader = uspace_create_task("reader", true);
    tasks_.push_back(reader);
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread r([&] {
        UserScope as(reader);
        uaddr_t buf = uspace_alloc(reader, PAGE_SIZE);
        while (!done.load()) {
            int fd = sys_open("/proc/oom_stats", O_RDONLY_K);
            long n = sys_read(fd, buf, PAGE_SIZE);
            std::string text(n > 0 ? size_t(n) : 0, '\0');
            uspace_peek(reader, buf, text.data(), text.size());
            seen.push_back(text);
            sys_close(fd);
        }
    });
    for (int i = 0; i < 15; i++) ASSERT_TRUE(out_of_memory(GFP_KERNEL, 0));
    done = true;
    r.join();
    for (const std::string& s : seen) {
        int n = std::atoi(s.c_str() + std::string("OOM events: ").size());
        size_t kills = 0;
        size_t end = n ? s.find(rule, header.size()) : s.size();
        for (size_t i = s.find(header) + header.size(); i < end; i = s.find('\n', i) + 1) kills++;
        EXPECT_EQ(kills, size_t(n)) << s;
    }
}

}  // namespace
