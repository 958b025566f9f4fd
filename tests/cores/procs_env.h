// Processes for the tests: a program is a task that has exec'd, and burns
// CPU in user or system mode by moving the virtual clock as that task.
#pragma once
#include <algorithm>
#include <string>
#include <vector>
#include "card_fixture.h"
#include "kern/fs.h"
#include "kern/task.h"
#include "kern/time.h"

class ProcFixture : public CardFixture {
protected:
    void TearDown() override {
        for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) uspace_destroy_task(*it);
        procs_.clear();
        CardFixture::TearDown();
    }
    // A process that has exec'd `name` (so it maps the syspage).
    task_struct* spawn(const std::string& name, bool root = true) {
        task_struct* t = uspace_create_task(name, root);
        procs_.push_back(t);
        UserScope as(t);
        EXPECT_EQ(sys_execve(name), 0);
        return t;
    }
    // A child of `parent` made by fork or clone.
    task_struct* fork_of(task_struct* parent, unsigned long flags = 0) {
        UserScope as(parent);
        task_struct* c = do_fork(flags);
        if (c) procs_.push_back(c);
        return c;
    }
    // `ticks` timer ticks that interrupt t in the given mode.
    static void burn(task_struct* t, u32 ticks, cpu_mode mode = cpu_mode::user) {
        UserScope as(t);
        CpuModeScope m(mode);
        vclock_advance(ticks);
    }
    static int prctl17(task_struct* t) {
        UserScope as(t);
        return sys_prctl(PR_EXPORT_TASK_USTIME, 0, 0, 0, 0);
    }
    // The bytes t sees at a user address.
    static std::vector<u8> user_bytes(task_struct* t, uaddr_t a, unsigned long n) {
        std::vector<u8> b(n);
        EXPECT_EQ(uspace_load(t, a, b.data(), n), 0);
        return b;
    }
    static u32 user_word(task_struct* t, uaddr_t a) { return be32_load(user_bytes(t, a, 4).data()); }
    // One write(2) of `text` by t: its result.
    static long write_once(task_struct* t, const std::string& path, const std::string& text) {
        UserScope as(t);
        int fd = sys_open(path, O_WRONLY_K);
        if (fd < 0) return fd;
        uaddr_t buf = uspace_alloc(t, std::max<size_t>(text.size(), 1));
        uspace_poke(t, buf, text.data(), text.size());
        long rc = sys_write(fd, buf, text.size());
        sys_close(fd);
        sys_munmap(buf, std::max<size_t>(text.size(), 1));
        return rc;
    }
    static std::string read_as(task_struct* t, const std::string& path, int* err = nullptr) {
        UserScope as(t);
        return uspace_read_file(path, err);
    }
    std::vector<task_struct*> procs_;
};
