// Job control (group stops, SIGCONT), a wait that sleeps, and init, which
// no default action can kill.
#include <atomic>
#include <chrono>
#include <thread>
#include "cores_env.h"
#include "kern/errno.h"
#include "kern/wait.h"

namespace {

using namespace std::chrono_literals;

bool exited(const task_struct* t) { return task_exited(t); }
constexpr u64 bit(int sig) { return u64(1) << (sig - 1); }
u64 pending(const task_struct* t) { return __atomic_load_n(&t->sigpending, __ATOMIC_ACQUIRE); }


class JobControl : public CoreFixture {
protected:
    static int wait_as(task_struct* who, int pid, int* st, int options) {
        UserScope as(who);
        return sys_wait4(pid, st, options);
    }
};

TEST_F(JobControl, StopSignalsStopTheGroupAndSigcontResumesIt) {
    for (int sig : {SIGSTOP_K, SIGTSTP_K, SIGTTIN_K, SIGTTOU_K}) {
        task_struct* home = spawn("home");
        task_struct* c = child_of(home, "job");
        task_struct* t2 = fork_of(c, CLONE_VM_K | CLONE_THREAD_K);
        int st = 0;
        ASSERT_EQ(kill_as(home, c->pid, sig), 0);
        EXPECT_FALSE(do_signal(c)) << sig;
        // The leader stopped; the group stop waits for the other thread.
        EXPECT_TRUE(task_is_stopped(c)) << sig;
        EXPECT_FALSE(task_is_stopped(t2)) << sig;
        EXPECT_TRUE(group_stop_pending(c)) << sig;
        EXPECT_EQ(wait_as(home, -1, &st, WNOHANG_K | WUNTRACED_K), 0) << sig;
        EXPECT_FALSE(do_signal(t2)) << sig;
        EXPECT_TRUE(task_is_stopped(t2)) << sig;
        EXPECT_FALSE(group_stop_pending(c)) << sig;
        // Reported once to WUNTRACED, never to a plain wait.
        EXPECT_EQ(wait_as(home, -1, &st, WNOHANG_K), 0) << sig;
        EXPECT_EQ(wait_as(home, -1, &st, WNOHANG_K | WUNTRACED_K), c->pid) << sig;
        EXPECT_EQ(st, sig << 8 | 0x7f) << sig;
        EXPECT_EQ(wait_as(home, -1, &st, WNOHANG_K | WUNTRACED_K), 0) << sig;
        // SIGCONT resumes every thread at once and is reported to WCONTINUED.
        ASSERT_EQ(kill_as(home, c->pid, SIGCONT_K), 0);
        EXPECT_FALSE(task_is_stopped(c)) << sig;
        EXPECT_FALSE(task_is_stopped(t2)) << sig;
        EXPECT_EQ(wait_as(home, -1, &st, WNOHANG_K | WCONTINUED_K), c->pid) << sig;
        EXPECT_EQ(st, 0xffff) << sig;
        EXPECT_FALSE(do_signal(c)) << sig;   // SIGCONT's default action: nothing
        EXPECT_FALSE(exited(c)) << sig;
    }
}

TEST_F(JobControl, StopAndContinueCancelEachOtherWhenSent) {
    task_struct* p = spawn("job");
    send_sig(SIGTSTP_K, p);
    send_sig(SIGTTOU_K, p);
    send_sig(SIGCONT_K, p);   // drops the pending stops
    EXPECT_EQ(pending(p) & SIG_KERNEL_STOP_MASK, 0u);
    EXPECT_NE(pending(p) & bit(SIGCONT_K), 0u);
    send_sig(SIGSTOP_K, p);   // drops the pending SIGCONT
    EXPECT_EQ(pending(p) & bit(SIGCONT_K), 0u);
    EXPECT_FALSE(do_signal(p));
    EXPECT_TRUE(task_is_stopped(p));
    // A handled stop signal does not stop.
    send_sig(SIGCONT_K, p);
    p->sigcaught = bit(SIGTSTP_K);
    send_sig(SIGTSTP_K, p);
    EXPECT_FALSE(do_signal(p));
    EXPECT_FALSE(task_is_stopped(p));
    EXPECT_NE(p->sighandled & bit(SIGTSTP_K), 0u);
}

// A thread on a host thread of its own sleeps while stopped, runs again on
// SIGCONT, and SIGKILL ends it while it is stopped.
TEST_F(JobControl, StoppedThreadSleepsUntilContinuedOrKilled) {
    task_struct* home = spawn("home");
    task_struct* c = child_of(home, "sleeper");
    std::atomic<u32> steps{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> died{false};
    struct Joined : std::thread {
        using std::thread::thread;
        ~Joined() { if (joinable()) join(); }
    };
    Joined th([&] {
        TaskRunScope run(c);
        UserScope as(c);
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!stop && std::chrono::steady_clock::now() < end) {
            steps++;
            if (do_signal_stop_wait(c)) {
                died = true;
                break;
            }
            std::this_thread::yield();
        }
    });
    // On the way out (a failed assertion too): running, and told to end.
    struct Release {
        std::function<void()> fn;
        ~Release() { fn(); }
    } release{[&] {
        stop = true;
        send_sig(SIGCONT_K, c);
    }};
    ASSERT_TRUE(until([&] { return steps > 0; }));
    ASSERT_EQ(kill_as(home, c->pid, SIGSTOP_K), 0);
    ASSERT_TRUE(until([&] { return task_is_stopped(c) && task_sleep_queue(c) != nullptr; }));
    u32 at = steps;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(steps.load(), at);   // asleep, not running
    ASSERT_EQ(kill_as(home, c->pid, SIGCONT_K), 0);
    ASSERT_TRUE(until([&] { return steps > at + 5; }));
    ASSERT_EQ(kill_as(home, c->pid, SIGSTOP_K), 0);
    ASSERT_TRUE(until([&] { return task_is_stopped(c) && task_sleep_queue(c) != nullptr; }));
    send_sig(SIGKILL_K, c);   // as kill(2) does, but taken by its own thread
    ASSERT_TRUE(until([&] { return died.load(); }));
    stop = true;
    th.join();
    EXPECT_TRUE(exited(c));
    int st = 0;
    EXPECT_EQ(wait_as(home, c->pid, &st, WNOHANG_K), c->pid);
    EXPECT_EQ(st, SIGKILL_K);
}

// wait without WNOHANG sleeps until a child ends, or a signal comes.
TEST_F(JobControl, WaitSleepsUntilAChildEnds) {
    task_struct* home = spawn("home");
    task_struct* c = child_of(home, "child");
    int st = 0;
    EXPECT_EQ(wait_as(home, -1, &st, WNOHANG_K), 0);
    std::atomic<int> got{1};
    std::thread waiter([&] {
        TaskRunScope run(home);
        got = wait_as(home, -1, &st, 0);
    });
    ASSERT_TRUE(until([&] { return task_sleep_queue(home) != nullptr; }));
    EXPECT_EQ(got.load(), 1);   // still waiting
    ASSERT_EQ(kill_as(home, c->pid, SIGTERM_K), 0);
    EXPECT_TRUE(do_signal(c));
    waiter.join();
    EXPECT_EQ(got.load(), c->pid);
    EXPECT_EQ(st, SIGTERM_K);
    // With a live child and nothing ending, a signal ends the wait.
    task_struct* c2 = child_of(home, "child2");
    home->sigcaught = bit(SIGUSR1_K);
    std::thread waiter2([&] { got = wait_as(home, c2->pid, &st, 0); });
    ASSERT_TRUE(until([&] { return task_sleep_queue(home) != nullptr; }));
    send_sig(SIGUSR1_K, home);
    waiter2.join();
    EXPECT_EQ(got.load(), -ERESTARTSYS);
    EXPECT_FALSE(exited(c2));
    UserScope as(c2);
    EXPECT_EQ(sys_wait4(-1, &st, 0), -ECHILD);   // no children: at once
}

// The kernel never delivers a default-action signal to init: kill(1, 9)
// from root reports success and init lives on.
TEST_F(JobControl, InitCannotBeKilled) {
    task_struct* root = spawn("rootproc");
    task_struct* init = find_task_by_pid(1);
    ASSERT_NE(init, nullptr);
    for (int sig : {SIGKILL_K, SIGTERM_K, SIGSEGV_K, SIGSTOP_K}) {
        EXPECT_EQ(kill_as(root, 1, sig), 0) << sig;
        EXPECT_FALSE(do_signal(init)) << sig;
        EXPECT_FALSE(exited(init)) << sig;
        EXPECT_FALSE(task_is_stopped(init)) << sig;
        EXPECT_EQ(find_task_by_pid(1), init);
    }
    EXPECT_FALSE(exists("core"));
}

}  // namespace
