// The live dump: a core of a running process whose threads run on.
#include "cores_env.h"
#include "kern/errno.h"

namespace {

class LiveDump : public CoreFixture {
protected:
    static long livedump_as(task_struct* who, int pid, const std::vector<s32>& params = {}) {
        UserScope as(who);
        uaddr_t data = 0;
        if (!params.empty()) {
            data = uspace_alloc(who, 16);
            for (size_t i = 0; i < 4; i++) {
                u32 v = u32(params[i]);
                u8 b[4] = {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)};
                uspace_poke(who, data + uaddr_t(4 * i), b, 4);
            }
        }
        long rc = sys_ptrace(PTRACE_LIVEDUMP, pid, 0, data);
        // The target's threads drop their records on their own threads,
        // maybe after the request returned: let them, before the next one.
        EXPECT_TRUE(signal_kicks_settle(10000));
        return rc;
    }
};

TEST_F(LiveDump, TargetRunsOnAndTheCoreHoldsEveryThread) {
    task_struct* p = spawn("server");
    task_struct* t2 = fork_of(p, CLONE_VM_K | CLONE_THREAD_K);
    uaddr_t a = uspace_alloc(p, PAGE_SIZE);
    uspace_poke(p, a, "live", 4);
    // Different r3 values let gdb's output show that each thread's own registers were saved.
    p->regs.gpr[3] = 0xD00D0001;
    t2->regs.gpr[3] = 0xD00D0002;
    core_gzip = 0;
    core_uses_pid = 1;
    task_struct* dumper = spawn("dumper");
    // The request names the second thread, yet the file is named after the group, with p->tgid.
    EXPECT_EQ(livedump_as(dumper, t2->pid, {}), 0);
    // The target is untouched: its pid, its threads, its memory.
    EXPECT_FALSE(p->exited);
    EXPECT_FALSE(t2->exited);
    EXPECT_EQ(find_task_by_pid(p->pid), p);
    EXPECT_EQ(p->signal->threads.size(), 2u);
    EXPECT_FALSE(p->pf_signaled);
    char b[4];
    EXPECT_EQ(uspace_load(p, a, b, 4), 0);
    const std::string core = path("core." + std::to_string(p->tgid));
    ASSERT_TRUE(exists("core." + std::to_string(p->tgid)));
    std::string re = sh("readelf -n '" + core + "'");
    EXPECT_EQ(count(re, "NT_PRSTATUS"), 2u) << re;
    std::string g = sh("gdb-multiarch -batch -nx -ex 'set architecture powerpc:common' -ex 'core-file " + core +
                       "' -ex 'info registers r3' -ex 'thread 2' -ex 'info registers r3' -ex 'x/s " +
                       std::to_string(a) + "'");
    EXPECT_NE(g.find("0xd00d0001"), std::string::npos) << g;
    EXPECT_NE(g.find("0xd00d0002"), std::string::npos) << g;
    EXPECT_NE(g.find("\"live\""), std::string::npos) << g;
    // The parent sees no child end.
    UserScope as(p);
    // With WNOHANG a child still running would give 0, so -ECHILD shows that the dump left p no
    // child at all.
    EXPECT_EQ(sys_wait4(-1, nullptr, WNOHANG_K), -ECHILD);
}

TEST_F(LiveDump, RequestChecks) {
    task_struct* root = spawn("rootproc");
    task_struct* user = spawn("userproc", false);
    task_struct* other = spawn("otheruser", false);
    core_gzip = 0;
    EXPECT_EQ(livedump_as(user, root->pid), -EPERM);       // may not attach
    EXPECT_EQ(livedump_as(user, 99999), -ESRCH);
    // These three rows each change one word of {0, 7, 15, 0}: 20 for 0, 8 for 7, -18 for 15.
    EXPECT_EQ(livedump_as(root, other->pid, {20, 7, 15, 0}), -EINVAL);
    EXPECT_EQ(livedump_as(root, other->pid, {0, 8, 15, 0}), -EINVAL);
    EXPECT_EQ(livedump_as(root, other->pid, {0, 7, -18, 0}), -EINVAL);
    EXPECT_EQ(livedump_as(user, other->pid, {-5, 7, 15, 0}), -EPERM);   // no CAP_SYS_NICE
    EXPECT_EQ(livedump_as(user, other->pid, {0, 7, 15, 8192}), -EPERM);  // no CAP_SYS_RESOURCE
    EXPECT_EQ(livedump_as(user, other->pid, {0, 0, 0, 0}), 0);          // same user
    // Nothing written: -EIO.
    other->signal->rlim_core = 0;
    EXPECT_EQ(livedump_as(root, other->pid), -EIO);
    // The request's own limit replaces the target's for the copy.
    ::unlink(path("core").c_str());
    // The target's limit is still 0, so the 8192 in the fourth word is what lets the file appear;
    // the unlink rules out a core left by an earlier dump.
    EXPECT_EQ(livedump_as(root, other->pid, {0, 0, 0, 8192}), 0);
    EXPECT_TRUE(exists("core"));
    // A target that is dying is refused.
    other->signal->group_exit = true;
    EXPECT_EQ(livedump_as(root, other->pid), -EINVAL);
    other->signal->group_exit = false;
}

TEST_F(LiveDump, OwnProcessAndTheCloneFlagFromUserSpace) {
    task_struct* p = spawn("self");
    core_gzip = 1;
    EXPECT_EQ(livedump_as(p, p->pid), 0);
    EXPECT_FALSE(p->exited);
    int rc;
    sh("gzip -t '" + path("core.gz") + "'", &rc);
    EXPECT_EQ(rc, 0);
    // 0x1000 passed to clone is dropped: an ordinary fork.
    task_struct* c = fork_of(p, CLONE_LIVEDUMP_K);
    ASSERT_TRUE(c);
    EXPECT_NE(c->pid, p->pid);
    EXPECT_NE(c->mm, p->mm);
}

}  // namespace
