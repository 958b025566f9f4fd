// Helpers for tests of a removal racing with a call in progress: a gate
// where a callback stops until the test opens it, and threads joined within
// a bounded real time (a hang ends the test program with a failure rather
// than stalling the run).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>
#include "kern/task.h"
#include "kern/wait.h"

class Gate {
public:
    // Called by the callback: says it got here, then waits until open().
    void pass() {
        std::unique_lock<std::mutex> l(m_);
        entered_++;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    // Waits (real time, bounded) until `n` calls have reached the gate.
    bool wait_entered(int n = 1, int max_ms = 10000) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(max_ms), [&] { return entered_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    int entered() {
        std::lock_guard<std::mutex> l(m_);
        return entered_;
    }
private:
    std::mutex m_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

// A thread that runs `fn` as its own task `comm`, so that tests can see
// where it sleeps.
class TaskThread {
public:
    TaskThread(const char* comm, std::function<void()> fn) : task_(uspace_create_task(comm, true)) {
        t_ = std::thread([this, fn = std::move(fn)] {
            {
                UserScope as(task_);
                fn();
            }
            done_.store(true);
        });
    }
    ~TaskThread() {
        join();
        uspace_destroy_task(task_);
    }
    task_struct* task() const { return task_; }
    bool done() const { return done_.load(); }
    // Waits (real time, bounded) until the thread is done or sleeps on a
    // wait queue; true when it sleeps.
    bool wait_blocked(int max_ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return false;
            if (task_sleep_queue(task_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Joins within max_ms of real time; a thread that is still running then
    // is hung for good, and the program ends with a failure.
    void join(int max_ms = 20000) {
        if (!t_.joinable()) return;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done()) {
            std::fprintf(stderr, "FAILED: thread '%s' still blocked after %d ms (deadlock)\n",
                         task_->comm.c_str(), max_ms);
            std::fflush(stderr);
            std::_Exit(1);
        }
        t_.join();
    }
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;
private:
    task_struct* task_;
    std::atomic<bool> done_{false};
    std::thread t_;
};
