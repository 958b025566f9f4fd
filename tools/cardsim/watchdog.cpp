// A command that blocks with nothing left to wake it (a blocking read of an
// empty device, say) would stop the script for good: time is virtual, and
// only this process moves it.  The watchdog interrupts such a command the
// way a shell's interrupt key would, with a signal to the process.
#include <cstdlib>
#include "cardsim.h"
#include "kern/time.h"
#include "kern/wait.h"

namespace cardsim {

BlockWatchdog::BlockWatchdog(task_struct* t) : task_(t), thread_([this] { loop(); }) {}

BlockWatchdog::~BlockWatchdog() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void BlockWatchdog::begin(task_struct* acting) {
    {
        std::lock_guard<std::mutex> g(m_);
        task_ = acting;
        busy_ = true;
        fired_ = false;
        generation_++;
    }
    cv_.notify_all();
}

bool BlockWatchdog::end() {
    std::lock_guard<std::mutex> g(m_);
    busy_ = false;
    if (fired_) __atomic_store_n(&task_->signal_pending, false, __ATOMIC_RELEASE);
    return fired_;
}

void BlockWatchdog::loop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return stop_ || busy_; });
        if (stop_) return;
        u64 gen = generation_;
        auto same_command = [&] { return stop_ || !busy_ || generation_ != gen; };
        // A command that moves the virtual clock is working (a console
        // draining through a stuck UART costs virtual time per character),
        // not blocked: its intervals do not count, up to busy_limit.
        u64 clock = vclock_ns();
        auto start = std::chrono::steady_clock::now();
        auto working = [&] {
            u64 now = vclock_ns();
            bool moved = now != clock;
            clock = now;
            return moved;
        };
        bool ended = false;
        while (!(ended = cv_.wait_for(lk, limit, same_command)))
            if (!working() || std::chrono::steady_clock::now() - start > busy_limit) break;
        if (ended) continue;
        fired_ = true;
        // The task reads it while it waits, from its own thread.
        __atomic_store_n(&task_->signal_pending, true, __ATOMIC_RELEASE);
        lk.unlock();
        wake_up_process(task_);
        lk.lock();
        working();
        while (!(ended = cv_.wait_for(lk, limit, same_command)))
            if (!working()) break;
        if (ended) continue;
        // Not even a signal gets it out, and the clock stands still: an
        // uninterruptible wait.
        std::fputs("error: a command is blocked and cannot be interrupted; giving up\n", stdout);
        std::fflush(stdout);
        std::_Exit(exit_stuck);
    }
}

}  // namespace cardsim
