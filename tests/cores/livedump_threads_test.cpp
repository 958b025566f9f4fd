// The live dump against a target whose threads run on host threads of
// their own while the request is made: they take their SIGKILL in their
// own signal delivery, clone themselves and run on.  Each runner stops
// after a bounded time, so a hang fails the test instead of stalling it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include "cores_env.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"

namespace {

using namespace std::chrono_literals;
constexpr auto runner_limit = 20s;

bool exited(const task_struct* t) { return task_exited(t); }
bool asked(const task_struct* t) { return __atomic_load_n(&t->livedump, __ATOMIC_ACQUIRE) != nullptr; }
bool flagged(const task_struct* t) { return __atomic_load_n(&t->livedump_in_progress, __ATOMIC_ACQUIRE); }


// One thread of a program, running on its own host thread: each step
// stores the step number at `word` and in r3 together (so a copy taken
// between two steps shows the same number in both), then returns to
// user mode.  `before` runs first in each step and may end the loop.
class Runner {
public:
    Runner(task_struct* t, uaddr_t word, std::function<bool(task_struct*)> before = {})
        : t_(t), word_(word), before_(std::move(before)), th_([this] { loop(); }) {}
    ~Runner() { stop(); }
    void stop() {
        stop_ = true;
        if (th_.joinable()) th_.join();
    }
    u32 steps() const { return steps_.load(); }
private:
    void loop() {
        TaskRunScope run(t_);
        UserScope as(t_);
        auto end = std::chrono::steady_clock::now() + runner_limit;
        for (u32 i = 1; !stop_ && !exited(t_) && std::chrono::steady_clock::now() < end; i++) {
            if (before_ && !before_(t_)) break;
            if (word_) {
                u8 b[4] = {u8(i >> 24), u8(i >> 16), u8(i >> 8), u8(i)};
                t_->regs.gpr[3] = i;
                if (uspace_store(t_, word_ + uaddr_t(4 * (t_->pid - t_->tgid)), b, 4)) break;
            }
            steps_ = i;
            if (do_signal_stop_wait(t_)) break;
            std::this_thread::yield();
        }
    }
    task_struct* t_;
    uaddr_t word_;
    std::function<bool(task_struct*)> before_;
    std::atomic<bool> stop_{false};
    std::atomic<u32> steps_{0};
    std::thread th_;
};

class LiveDumpThreads : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        core_gzip = 0;
        core_uses_pid = 1;
    }
    void TearDown() override {
        runners_.clear();
        CoreFixture::TearDown();
    }
    // A program with `n` threads, a page of memory for the runners' words.
    task_struct* program(const char* name, int n, uaddr_t* word) {
        task_struct* p = spawn(name);
        threads_ = {p};
        for (int i = 1; i < n; i++) threads_.push_back(fork_of(p, CLONE_VM_K | CLONE_THREAD_K));
        *word = uspace_alloc(p, PAGE_SIZE);
        return p;
    }
    void run_all(uaddr_t word, const std::function<bool(task_struct*)>& before = {}) {
        for (task_struct* t : threads_) runners_.push_back(std::make_unique<Runner>(t, word, before));
        // Every thread is running before the request.
        ASSERT_TRUE(until([&] {
            for (auto& r : runners_)
                if (!r->steps()) return false;
            return true;
        }));
    }
    static long livedump_as(task_struct* who, int pid) {
        UserScope as(who);
        return sys_ptrace(PTRACE_LIVEDUMP, pid, 0, 0);
    }
    std::string core_of(const task_struct* p) const { return path("core." + std::to_string(p->tgid)); }
    // gdb's view of the core: each thread's pid and r3, and the words.
    std::string gdb(const std::string& core, const std::string& cmds) {
        return sh("gdb-multiarch -batch -nx -ex 'set architecture powerpc:common' -ex 'core-file " + core + "' " + cmds);
    }
    std::vector<task_struct*> threads_;
    std::vector<std::unique_ptr<Runner>> runners_;
};

// A running single thread: a short pause, a core whose r3 and stored word
// agree (taken between two steps), the target runs on, its parent sees nothing.
TEST_F(LiveDumpThreads, SingleThreadRunsOnAndTheCoreIsOneMoment) {
    uaddr_t word;
    task_struct* p = program("solo", 1, &word);
    task_struct* parent = find_task_by_pid(p->ppid);
    run_all(word);
    task_struct* dumper = spawn("dumper");
    ASSERT_EQ(livedump_as(dumper, p->pid), 0);
    u32 at = runners_[0]->steps();
    ASSERT_TRUE(until([&] { return runners_[0]->steps() > at + 10; })) << "the target does not run on";
    EXPECT_FALSE(exited(p));
    EXPECT_FALSE(p->pf_signaled);
    EXPECT_EQ(p->signal->threads.size(), 1u);
    EXPECT_EQ(find_task_by_pid(p->pid), p);
    std::string g = gdb(core_of(p), "-ex 'info threads' -ex 'p/x $r3' -ex 'x/wx " + std::to_string(word) + "'");
    EXPECT_NE(g.find("LWP " + std::to_string(p->pid)), std::string::npos) << g;
    // r3 ("$1 = 0xN") and the stored word ("0x...:\t0x0000000N") name the same step.
    size_t r3 = g.find("$1 = 0x");
    ASSERT_NE(r3, std::string::npos) << g;
    unsigned long step = std::stoul(g.substr(r3 + 5), nullptr, 16);
    EXPECT_GT(step, 0u);
    char mem[16];
    std::snprintf(mem, sizeof mem, ":\t0x%08lx", step);
    EXPECT_NE(g.find(mem), std::string::npos) << g;
    {
        UserScope as(parent);
        int st = 0;
        int rc = sys_wait4(p->pid, &st, WNOHANG_K);
        EXPECT_TRUE(rc == 0 || rc == -ECHILD) << rc;   // nothing ended
    }
    EXPECT_TRUE(signal_kicks_settle(10000));
}

// Three running threads, one of which starts a fourth while it is being
// asked to clone itself: all four are in the core, with their registers.
TEST_F(LiveDumpThreads, ThreadCreatedDuringTheCloningIsInTheCore) {
    uaddr_t word;
    task_struct* p = program("spawner", 3, &word);
    std::atomic<task_struct*> made{nullptr};
    std::atomic<bool> go{false}, waiting{false};
    task_struct* maker = threads_[2];
    run_all(word, [&](task_struct* t) {
        if (t != maker || made || !go) return true;
        // In the kernel when its SIGKILL comes (state 1, not yet cloned): a
        // new thread before it returns to user mode.
        waiting = true;
        if (!until([&] { return asked(t); })) return false;
        t->regs.gpr[3] = 0xC0FFEE;   // the new thread starts with the maker's registers
        made = do_fork(CLONE_VM_K | CLONE_THREAD_K);
        return true;
    });
    task_struct* dumper = spawn("dumper");
    go = true;
    ASSERT_TRUE(until([&] { return waiting.load(); }));
    ASSERT_EQ(livedump_as(dumper, p->pid), 0);
    task_struct* created = made.load();
    ASSERT_NE(created, nullptr);
    procs_.push_back(created);   // it goes with the test's programs
    std::string re = sh("readelf -n '" + core_of(p) + "'");
    EXPECT_EQ(count(re, "NT_PRSTATUS"), 4u) << re;
    std::string g = gdb(core_of(p), "-ex 'info threads' -ex 'thread apply all p/x $r3'");
    for (task_struct* t : {p, threads_[1], threads_[2], created})
        EXPECT_NE(g.find("LWP " + std::to_string(t->pid)), std::string::npos) << t->pid << g;
    EXPECT_NE(g.find("0xc0ffee"), std::string::npos) << g;
    EXPECT_FALSE(exited(created));
    EXPECT_FALSE(exited(p));
    EXPECT_EQ(p->signal->threads.size(), 4u);
    EXPECT_TRUE(signal_kicks_settle(10000));
    for (task_struct* t : p->signal->threads) EXPECT_EQ(t->livedump, nullptr);
}

// While the copy dumps (held here by a core pipe helper that waits for a
// file), the target runs on, SIGTERM and SIGUSR1 to it are lost (kill
// reports them sent) and a second request is refused.
TEST_F(LiveDumpThreads, SigtermIsLostAndASecondRequestWaitsItsTurn) {
    uaddr_t word;
    task_struct* p = program("server", 2, &word);
    const std::string helper = path("hold.sh"), go = path("go"), piped = path("piped.core");
    {
        std::ofstream(helper) << "#!/bin/sh\n: > '" << path("started") << "'\nwhile [ ! -e '" << go
                              << "' ]; do sleep 0.01; done\ncat > '" << piped << "'\n";
    }
    ::chmod(helper.c_str(), 0755);
    std::snprintf(core_pattern, sizeof core_pattern, "|%s", helper.c_str());
    core_pipe_limit = 1;   // the dump waits for its helper
    run_all(word);
    task_struct* dumper = spawn("dumper");
    task_struct* other = spawn("other");
    std::atomic<long> first{1};
    std::thread req([&] { first = livedump_as(dumper, p->pid); });
    // The copy dumps (its helper runs): the target's threads have dropped
    // their records, the flag stays until the end.
    ASSERT_TRUE(until([&] { return exists("started") && !asked(p) && !asked(threads_[1]); }));
    EXPECT_TRUE(flagged(p));
    u32 at = runners_[0]->steps();
    ASSERT_TRUE(until([&] { return runners_[0]->steps() > at + 10; })) << "the target waits for the dump";
    {
        UserScope as(other);
        EXPECT_EQ(sys_kill(p->pid, SIGTERM_K), 0);
        EXPECT_EQ(sys_kill(p->pid, SIGUSR1_K), 0);
    }
    EXPECT_EQ(livedump_as(other, p->pid), -EINPROGRESS);
    EXPECT_EQ(first.load(), 1);
    std::ofstream(go) << "";
    req.join();
    core_pipe_limit = 0;
    EXPECT_EQ(first.load(), 0);
    EXPECT_FALSE(flagged(p));
    at = runners_[0]->steps();
    ASSERT_TRUE(until([&] { return runners_[0]->steps() > at + 10; }));
    EXPECT_FALSE(exited(p));
    EXPECT_FALSE(exited(threads_[1]));
    const u64 lost = (u64(1) << (SIGTERM_K - 1)) | (u64(1) << (SIGUSR1_K - 1));
    EXPECT_EQ(__atomic_load_n(&p->sigpending, __ATOMIC_ACQUIRE) & lost, 0u);
    EXPECT_EQ(count(sh("readelf -n '" + piped + "'"), "NT_PRSTATUS"), 2u);
    // Once it is over, signals reach the target again.  The kicks the
    // runners left as they stopped have run before this thread delivers.
    runners_.clear();
    EXPECT_TRUE(signal_kicks_settle(10000));
    {
        UserScope as(other);
        EXPECT_EQ(sys_kill(p->pid, SIGTERM_K), 0);
    }
    EXPECT_TRUE(do_signal(p));
    EXPECT_TRUE(exited(p));
}

// A thread that calls exit during the dump is in the core and then exits.
TEST_F(LiveDumpThreads, ThreadThatExitsDuringTheDumpIsInTheCore) {
    uaddr_t word;
    task_struct* p = program("leaver", 3, &word);
    task_struct* leaver = threads_[2];
    std::atomic<bool> go{false}, waiting{false};
    run_all(word, [&](task_struct* t) {
        if (t != leaver || !go) return true;
        // It exits as soon as the request is made, before its SIGKILL.
        waiting = true;
        until([&] { return flagged(p); });
        t->regs.gpr[3] = 0xE1E1E1E1;
        do_exit(t, 0);
        return false;
    });
    task_struct* dumper = spawn("dumper");
    go = true;
    ASSERT_TRUE(until([&] { return waiting.load(); }));
    ASSERT_EQ(livedump_as(dumper, p->pid), 0);
    ASSERT_TRUE(until([&] { return exited(leaver); }));
    EXPECT_FALSE(exited(p));
    std::string g = gdb(core_of(p), "-ex 'info threads' -ex 'thread apply all p/x $r3'");
    EXPECT_NE(g.find("LWP " + std::to_string(leaver->pid)), std::string::npos) << g;
    EXPECT_NE(g.find("0xe1e1e1e1"), std::string::npos) << g;
    EXPECT_EQ(count(sh("readelf -n '" + core_of(p) + "'"), "NT_PRSTATUS"), 3u);
}

// The caller dumps its own process: its thread is part of the copy, and
// the daemon "<comm>d" asks for it.
TEST_F(LiveDumpThreads, OwnProcessThroughTheDaemon) {
    uaddr_t word;
    task_struct* p = program("selfie", 2, &word);
    std::atomic<bool> daemon_seen{false}, go{false}, waiting{false};
    task_struct* helper = threads_[1];
    runners_.push_back(std::make_unique<Runner>(helper, word, [&](task_struct* t) {
        // Asked to clone itself: the daemon is waiting for the copy now.
        if (!go || daemon_seen) return true;
        waiting = true;
        if (!until([&] { return asked(t); })) return true;
        daemon_seen = inventory_snapshot().count("kthread: selfied") > 0;
        go = false;
        return true;
    }));
    ASSERT_TRUE(until([&] { return runners_[0]->steps() > 0; }));
    p->regs.gpr[3] = 0x5E1F;
    long rc;
    go = true;
    ASSERT_TRUE(until([&] { return waiting.load(); }));
    {
        TaskRunScope run(p);
        rc = livedump_as(p, p->pid);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(daemon_seen);
    EXPECT_FALSE(exited(p));
    EXPECT_FALSE(inventory_snapshot().count("kthread: selfied"));
    std::string g = gdb(core_of(p), "-ex 'info threads' -ex 'thread apply all p/x $r3'");
    EXPECT_NE(g.find("LWP " + std::to_string(p->pid)), std::string::npos) << g;
    EXPECT_NE(g.find("LWP " + std::to_string(helper->pid)), std::string::npos) << g;
    EXPECT_NE(g.find("0x5e1f"), std::string::npos) << g;
}

// A failed clone of the leader, or of another thread, ends the request
// with its error and no core; the target runs on and can be dumped again.
TEST_F(LiveDumpThreads, FailedClonesEndTheRequestWithoutACore) {
    uaddr_t word;
    task_struct* p = program("fragile", 2, &word);
    run_all(word);
    task_struct* dumper = spawn("dumper");
    for (int nth : {1, 2}) {   // the leader's clone is the first, the thread's the second
        fault_inject("copy_process", nth);
        EXPECT_EQ(livedump_as(dumper, p->pid), -ENOMEM) << nth;
        EXPECT_TRUE(signal_kicks_settle(10000));
        EXPECT_FALSE(exists("core." + std::to_string(p->tgid))) << nth;
        EXPECT_FALSE(flagged(p)) << nth;
        // Each thread drops its record on its own thread, once released.
        EXPECT_TRUE(until([&] { return !asked(threads_[0]) && !asked(threads_[1]); })) << nth;
        u32 at = runners_[1]->steps();
        ASSERT_TRUE(until([&] { return runners_[1]->steps() > at + 10; })) << nth;
        EXPECT_FALSE(exited(p)) << nth;
        EXPECT_EQ(p->signal->threads.size(), 2u) << nth;
    }
    fault_reset();
    EXPECT_EQ(livedump_as(dumper, p->pid), 0);
    EXPECT_EQ(count(sh("readelf -n '" + core_of(p) + "'"), "NT_PRSTATUS"), 2u);
}

// Traced, stopped, group stop pending and exiting targets are refused.
TEST_F(LiveDumpThreads, RefusedTargets) {
    task_struct* dumper = spawn("dumper");
    struct Case {
        const char* what;
        std::function<void(task_struct* leader, task_struct* thread)> make;
    } cases[] = {
        {"traced", [&](task_struct* l, task_struct*) {
             UserScope as(dumper);
             EXPECT_EQ(sys_ptrace(PTRACE_ATTACH_K, l->pid, 0, 0), 0);
         }},
        {"stopped", [&](task_struct* l, task_struct* t) {
             send_sig(SIGSTOP_K, l);
             do_signal(l);
             do_signal(t);
             EXPECT_TRUE(task_is_stopped(l));
         }},
        {"group stop pending", [&](task_struct* l, task_struct* t) {
             send_sig(SIGTSTP_K, t);
             do_signal(t);   // the leader has not stopped yet
             EXPECT_FALSE(task_is_stopped(l));
             EXPECT_TRUE(group_stop_pending(l));
         }},
        {"exiting", [&](task_struct* l, task_struct*) { l->signal->group_exit = true; }},
    };
    // The tracer of a target stopped for it may not dump it at all.
    {
        task_struct* l = spawn("traced");
        UserScope as(dumper);
        ASSERT_EQ(sys_ptrace(PTRACE_ATTACH_K, l->pid, 0, 0), 0);
        EXPECT_FALSE(do_signal(l));   // the attach's SIGSTOP
        EXPECT_TRUE(task_is_stopped(l));
        EXPECT_EQ(sys_ptrace(PTRACE_LIVEDUMP, l->pid, 0, 0), -EPERM);
        EXPECT_EQ(sys_ptrace(PTRACE_DETACH_K, l->pid, 0, SIGCONT_K), 0);
        EXPECT_FALSE(task_is_stopped(l));
        EXPECT_EQ(sys_ptrace(PTRACE_LIVEDUMP, l->pid, 0, 0), 0);   // neither traced nor stopped now
    }
    for (const Case& c : cases) {
        task_struct* l = spawn("target");
        task_struct* t = fork_of(l, CLONE_VM_K | CLONE_THREAD_K);
        c.make(l, t);
        EXPECT_EQ(livedump_as(dumper, l->pid), -EINVAL) << c.what;
        EXPECT_FALSE(flagged(l)) << c.what;
    }
}

}  // namespace
