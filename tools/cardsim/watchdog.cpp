// A command that blocks with nothing left to wake it (a blocking read of an
// empty device, say) would stop the script for good: time is virtual, and
// only this process moves it.  The watchdog interrupts such a command the
// way a shell's interrupt key would, with a signal to the process.
#include <cstdlib>
#include "cardsim.h"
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

void BlockWatchdog::begin(task_struct* t) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (t) task_ = t;
        busy_ = true;
        fired_ = false;
        generation_++;
    }
    cv_.notify_all();
}

bool BlockWatchdog::end() {
    std::lock_guard<std::mutex> g(m_);
    busy_ = false;
    if (fired_) task_->signal_pending = false;
    return fired_;
}

void BlockWatchdog::loop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return stop_ || busy_; });
        if (stop_) return;
        u64 gen = generation_;
        auto same_command = [&] { return stop_ || !busy_ || generation_ != gen; };
        if (cv_.wait_for(lk, limit, same_command)) continue;
        fired_ = true;
        task_->signal_pending = true;
        lk.unlock();
        wake_up_process(task_);
        lk.lock();
        if (cv_.wait_for(lk, limit, same_command)) continue;
        // Not even a signal gets it out: an uninterruptible wait.
        std::fputs("error: a command is blocked and cannot be interrupted; giving up\n", stdout);
        std::fflush(stdout);
        std::_Exit(1);
    }
}

}  // namespace cardsim
