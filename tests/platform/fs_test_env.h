// Common set-up of the file, device and user-space tests: a fresh kernel
// state with card RAM, and a user process the test runs as.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/inventory.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/task.h"

class FsEnv : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_reset();
        fault_reset();
        phys_set_ram_size(64ull << 20);
        mem_init();
        proc_root_init_once();
        task_ = uspace_create_task("fstest");
        scope_ = std::make_unique<UserScope>(task_);
        scratch_ = ubuf(2 * SCRATCH);
    }
    void TearDown() override {
        scope_.reset();
        uspace_destroy_task(task_);
        kernel_reset();
    }
    static void proc_root_init_once();

    // A user buffer of `len` bytes (zeroed) in the test's process.
    uaddr_t ubuf(unsigned long len = PAGE_SIZE) { return uspace_alloc(task_, len); }
    uaddr_t ustr(const std::string& s) {
        uaddr_t a = ubuf(s.size() + 1);
        uspace_poke(task_, a, s.data(), s.size());
        return a;
    }
    std::string upeek(uaddr_t a, size_t n) {
        std::string s(n, '\0');
        EXPECT_TRUE(uspace_peek(task_, a, s.data(), n));
        return s;
    }
    // read(2) of up to n bytes, as a string (the errno in *rc); the
    // scratch buffer is made before any test takes an inventory.
    std::string read_fd(int fd, size_t n, long* rc = nullptr) {
        EXPECT_LE(n, SCRATCH);
        long r = sys_read(fd, scratch_, n);
        if (rc) *rc = r;
        return r > 0 ? upeek(scratch_, size_t(r)) : std::string();
    }
    long write_fd(int fd, const std::string& s) {
        EXPECT_LE(s.size(), SCRATCH);
        uspace_poke(task_, scratch_ + SCRATCH, s.data(), s.size());
        return sys_write(fd, scratch_ + SCRATCH, s.size());
    }
    static constexpr size_t SCRATCH = 8 * PAGE_SIZE;
    uaddr_t scratch_ = 0;

    task_struct* task_ = nullptr;
    std::unique_ptr<UserScope> scope_;
};

#include "kern/proc_fs.h"
inline void FsEnv::proc_root_init_once() { proc_root_init(); }
