// Core files for the tests: a host directory as the card's root, the real
// tools (gzip, readelf, gdb-multiarch) as judges.
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include "kern/printk.h"
#include "kern/signal.h"
#include "procs_env.h"

// Spins (in real time, bounded) until pred holds: for tests whose tasks run
// on host threads of their own.  False at the limit.
inline bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred())
        if (std::chrono::steady_clock::now() > end) return false;
        else std::this_thread::yield();
    return true;
}
inline bool task_exited(const task_struct* t) { return __atomic_load_n(&t->exited, __ATOMIC_ACQUIRE); }

class CoreFixture : public ProcFixture {
protected:
    void SetUp() override {
        ProcFixture::SetUp();
        ASSERT_TRUE(boot());
        char tmpl[] = "/tmp/cardcoreXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        coredump_set_root(root_);
    }
    void TearDown() override {
        // The host threads that took forced signals (the live dump's) end first.
        EXPECT_TRUE(signal_kicks_settle(10000));
        coredump_set_root("");
        ProcFixture::TearDown();
        std::system(("rm -rf '" + root_ + "'").c_str());
    }
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    // A child of `parent`, forked and exec'd as `name`.
    task_struct* child_of(task_struct* parent, const char* name) {
        task_struct* c = fork_of(parent);
        UserScope as(c);
        EXPECT_EQ(sys_execve(name), 0);
        return c;
    }
    static int kill_as(task_struct* who, int pid, int sig) {
        UserScope as(who);
        return sys_kill(pid, sig);
    }
    bool exists(const std::string& name) const {
        struct stat st;
        return ::stat(path(name).c_str(), &st) == 0;
    }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A shell command's output and exit status.
    static std::string sh(const std::string& cmd, int* status = nullptr) {
        std::string out;
        FILE* p = popen((cmd + " 2>&1").c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int st = pclose(p);
        if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }
    // A dump of a live process that lets it live on (as the live dump does).
    static int dump_now(task_struct* t, int sig) {
        UserScope as(t);
        int rc = do_coredump(sig, sig, &t->regs);
        t->signal->group_exit = false;
        t->signal->group_exit_code = 0;
        return rc;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
    std::string root_;
};
