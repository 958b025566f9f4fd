// Processes: exec's address space, the process's own accesses, fork and
// threads, exit hooks, CPU time on the tick, prctl and interruptible waits.
#include <atomic>
#include <thread>
#include <gtest/gtest.h>
#include "kern/errno.h"
#include "kern/sync.h"
#include "procs_env.h"

namespace {

class Process : public ProcFixture {
protected:
    void SetUp() override {
        ProcFixture::SetUp();
        ASSERT_TRUE(boot());
    }
};

TEST_F(Process, ExecMapsTheStackAndAReadOnlySyspage) {
    task_struct* p = spawn("/bin/prog");
    EXPECT_EQ(p->comm, "prog");
    struct Access { uaddr_t a; bool write; int sig; };
    const Access cases[] = {
        {0xBFFFDFFC, true, 0},            // the argument stack ends at 0xBFFFE000
        {0xBFFFD000, false, 0},
        {0xBFFFCFFC, true, SIGSEGV_K},    // below the stack page: nothing
        {0xBFFFE000, false, 0},           // the syspage reads
        {0xBFFFE000, true, SIGSEGV_K},    // and is read-only
        {0xBFFFEFFC, true, SIGSEGV_K},
        {0xBFFFF000, false, SIGSEGV_K},   // the last page stays free
        {0x10000000, false, SIGSEGV_K},
    };
    for (const Access& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << (c.write ? " store" : " load"));
        u8 b[4] = {1, 2, 3, 4};
        EXPECT_EQ(c.write ? uspace_store(p, c.a, b, 4) : uspace_load(p, c.a, b, 4), c.sig);
    }
    EXPECT_EQ(user_word(p, 0xBFFFE000), 0x20080214u);
    const vm_area_struct* sp = nullptr;
    for (const auto& v : p->mm->vmas)
        if (v->vm_start == 0xBFFFE000) sp = v.get();
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->vm_end, 0xBFFFF000u);
    EXPECT_EQ(sp->vm_flags & (VM_READ | VM_WRITE | VM_MAYWRITE | VM_ALWAYSDUMP), VM_READ | VM_ALWAYSDUMP);
    // The kernel cannot write it for the user either.
    UserScope as(p);
    u32 v = 0;
    EXPECT_EQ(put_user(v, 0xBFFFE000), -EFAULT);
}

// The stack exec builds for a static program, worked out by hand for
// "/bin/prog" with argv {prog, -x, hello}: a zero word at 0xBFFFDFFC, the
// file name at 0xBFFFDFF2, the arguments from 0xBFFFDFE4, the two platform
// names and the random bytes below 0xBFFFDFE0, then 21 auxv pairs, three
// argv pointers, two NULLs and argc: r1 = 0xBFFFDEF0.
TEST_F(Process, ExecLeavesArgumentsAndTheAuxiliaryVectorOnTheStack) {
    task_struct* p = uspace_create_task("starter", false);
    procs_.push_back(p);
    {
        UserScope as(p);
        ASSERT_EQ(sys_execve("/bin/prog", {"prog", "-x", "hello"}), 0);
    }
    const u32 sp = 0xBFFFDEF0;
    EXPECT_EQ(p->regs.gpr[1], sp);
    EXPECT_EQ(user_word(p, 0xBFFFDFFC), 0u);
    auto text = [&](u32 a, size_t n) {
        auto b = user_bytes(p, a, u32(n));
        return std::string(b.begin(), b.end());
    };
    EXPECT_EQ(text(0xBFFFDFF2, 10), std::string("/bin/prog", 10));
    EXPECT_EQ(text(0xBFFFDFE4, 14), std::string("prog\0-x\0hello\0", 14));
    EXPECT_EQ(p->mm->arg_start, 0xBFFFDFE4u);
    EXPECT_EQ(p->mm->arg_end, 0xBFFFDFF2u);
    const u32 head[] = {3, 0xBFFFDFE4, 0xBFFFDFE9, 0xBFFFDFEC, 0, 0};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(user_word(p, sp + 4 * i), head[i]) << i;
    const u32 auxv[][2] = {
        {22, 22}, {22, 22}, {19, 64}, {20, 64}, {21, 0}, {16, 0x8C008000}, {6, 4096}, {17, 100}, {7, 0},
        {8, 0}, {9, 0}, {11, 1000}, {12, 1000}, {13, 1000}, {14, 1000}, {23, 0}, {25, 0xBFFFDFBC},
        {31, 0xBFFFDFF2}, {15, 0xBFFFDFD6}, {24, 0xBFFFDFCC}, {0, 0},
    };
    for (u32 i = 0; i < 21; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(user_word(p, sp + 24 + 8 * i), auxv[i][0]);
        EXPECT_EQ(user_word(p, sp + 28 + 8 * i), auxv[i][1]);
    }
    EXPECT_EQ(text(0xBFFFDFD6, 10), std::string("ppce500mc", 10));
    EXPECT_EQ(text(0xBFFFDFCC, 10), std::string("ppce500mc", 10));
    EXPECT_EQ(p->mm->saved_auxv.size(), 42u);
    // A fork keeps the vector and the argument area.
    task_struct* c = fork_of(p);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mm->saved_auxv, p->mm->saved_auxv);
    EXPECT_EQ(c->mm->arg_start, 0xBFFFDFE4u);
}

TEST_F(Process, ExecRefusesArgumentsTooLongAndKeepsTheOldProgram) {
    task_struct* p = spawn("keeper");
    const u32 sp = p->regs.gpr[1];
    UserScope as(p);
    EXPECT_EQ(sys_execve("big", {"big", std::string(32 * 4096, 'a')}), -E2BIG);
    EXPECT_EQ(sys_execve("many", std::vector<std::string>(17, std::string(128 * 1024 - 1, 'b'))), -E2BIG);
    EXPECT_EQ(p->comm, "keeper");
    EXPECT_EQ(p->regs.gpr[1], sp);
    // An argument vector of many pages gets a stack of as many.
    ASSERT_EQ(sys_execve("wide", {"wide", std::string(3 * 4096, 'c')}), 0);
    EXPECT_EQ(user_bytes(p, 0xBFFFB000, 1).size(), 1u);
    EXPECT_LT(p->regs.gpr[1], 0xBFFFB000u + 4096);
}

TEST_F(Process, FatalFaultIsRecordedAndEndsTheTask) {
    task_struct* p = spawn("crasher");
    u8 b = 0;
    int sig = uspace_store(p, 0xBFFFE007, &b, 1);
    ASSERT_EQ(sig, SIGSEGV_K);
    force_sig_fatal(sig, p);
    EXPECT_TRUE(p->exited);
    EXPECT_EQ(p->fatal_signal, SIGSEGV_K);
    EXPECT_FALSE(p->mm);
}

TEST_F(Process, ForkCopiesMemoryAndThreadsShareIt) {
    task_struct* p = spawn("parent");
    const u8 hello[] = {'h', 'i'};
    ASSERT_EQ(uspace_store(p, 0xBFFFD000, hello, 2), 0);
    task_struct* c = fork_of(p);
    ASSERT_TRUE(c);
    EXPECT_NE(c->pid, p->pid);
    EXPECT_EQ(c->tgid, c->pid);
    EXPECT_EQ(c->ppid, p->tgid);
    EXPECT_EQ(user_bytes(c, 0xBFFFD000, 2), (std::vector<u8>{'h', 'i'}));
    const u8 yo[] = {'y', 'o'};
    ASSERT_EQ(uspace_store(c, 0xBFFFD000, yo, 2), 0);
    EXPECT_EQ(user_bytes(p, 0xBFFFD000, 2), (std::vector<u8>{'h', 'i'})) << "the child's copy is its own";
    EXPECT_EQ(user_word(c, 0xBFFFE000), 0x20080214u) << "fork copies the syspage mapping";
    u8 b = 0;
    EXPECT_EQ(uspace_store(c, 0xBFFFE000, &b, 1), SIGSEGV_K);

    task_struct* t = fork_of(p, CLONE_VM_K | CLONE_THREAD_K);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tgid, p->tgid);
    EXPECT_NE(t->pid, p->pid);
    ASSERT_EQ(uspace_store(t, 0xBFFFD000, yo, 2), 0);
    EXPECT_EQ(user_bytes(p, 0xBFFFD000, 2), (std::vector<u8>{'y', 'o'})) << "a thread shares the memory";
    {
        UserScope as(t);
        EXPECT_EQ(sys_getpid(), p->tgid);
        EXPECT_EQ(sys_gettid(), t->pid);
    }
    do_exit(t, 0);
    EXPECT_EQ(user_bytes(p, 0xBFFFD000, 2), (std::vector<u8>{'y', 'o'})) << "a thread's exit leaves the memory";
    // A thread without a shared address space is refused.
    UserScope as(p);
    EXPECT_EQ(do_fork(CLONE_THREAD_K), nullptr);
}

std::vector<std::string> hook_trace;
void trace_fork(task_struct* parent, task_struct* child) {
    hook_trace.push_back("fork " + parent->comm + " " + std::to_string(child->ustime_index));
}
void trace_exit(task_struct* t) { hook_trace.push_back("exit " + t->comm + (t->mm ? " mm" : " no mm")); }

TEST_F(Process, HooksSeeForkAndExitBeforeTheStateGoes) {
    static bool registered = false;
    if (!registered) {
        register_task_fork_hook(trace_fork);
        register_task_exit_hook(trace_exit);
        registered = true;
    }
    hook_trace.clear();
    task_struct* p = spawn("hooked");
    ASSERT_EQ(prctl17(p), 1);
    task_struct* c = fork_of(p);
    do_exit(c, 3);
    EXPECT_EQ(c->exit_code, 3);
    EXPECT_EQ(hook_trace, (std::vector<std::string>{"fork hooked 0", "exit hooked mm"}));
    hook_trace.clear();
}

TEST_F(Process, TickChargesTheTaskItInterrupts) {
    task_struct* a = spawn("a");
    task_struct* b = spawn("b");
    burn(a, 7, cpu_mode::user);
    burn(a, 3, cpu_mode::system);
    burn(a, 4, cpu_mode::idle);
    burn(b, 2, cpu_mode::user);
    EXPECT_EQ(task_utime(a), 7u);
    EXPECT_EQ(task_stime(a), 3u);
    EXPECT_EQ(task_utime(b), 2u);
    EXPECT_EQ(task_stime(b), 0u);
    // A timed sleep that moves the clock charges nobody.
    {
        UserScope as(a);
        msleep(40);
    }
    EXPECT_EQ(task_utime(a) + task_stime(a), 10u);

    task_struct* t = fork_of(a, CLONE_VM_K | CLONE_THREAD_K);
    EXPECT_EQ(task_utime(t), 0u) << "a new task starts without CPU time";
    burn(t, 5, cpu_mode::user);
    burn(t, 1, cpu_mode::system);
    EXPECT_EQ(thread_group_utime(a), 12u);
    do_exit(t, 0);
    EXPECT_EQ(thread_group_utime(a), 12u) << "a dead thread's ticks stay with the group";
    EXPECT_EQ(thread_group_stime(a), 4u);
    EXPECT_EQ(task_utime(a), 7u);
}

TEST_F(Process, PrctlKnowsOnlyItsOptions) {
    task_struct* p = spawn("prctl");
    UserScope as(p);
    EXPECT_EQ(sys_prctl(99, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_prctl(PR_EXPORT_TASK_USTIME, 1, 2, 3, 4), 1) << "arguments are ignored";
}

TEST_F(Process, SignalEndsAnInterruptibleWait) {
    task_struct* p = spawn("waiter");
    static DEFINE_MUTEX(held);
    mutex_lock(&held);
    std::atomic<int> rc{1};
    std::thread waiter([&] {
        UserScope as(p);
        rc = mutex_lock_interruptible(&held);
    });
    // Whether the signal comes before the waiter blocks or while it
    // waits, the wait ends with -EINTR.
    send_sig(SIGTERM_K, p);
    waiter.join();
    EXPECT_EQ(rc, -EINTR);
    EXPECT_TRUE(p->sigpending & (1u << (SIGTERM_K - 1)));
    mutex_unlock(&held);
    p->signal_pending = false;
}

}  // namespace
