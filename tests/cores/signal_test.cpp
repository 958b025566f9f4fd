// Signals: default actions, group exit, kill's permission, and the
// notification of a supervising parent.
#include "cores_env.h"
#include "kern/errno.h"

namespace {

class Signals : public CoreFixture {
protected:
    static bool has(const task_struct* t, int sig) { return t->sigpending >> (sig - 1) & 1; }
};

TEST_F(Signals, DefaultActionsAndWhichSignalsDumpCore) {
    struct Case { int sig; bool dies; bool core; } cases[] = {
        {SIGALRM_K, true, true},   {SIGSEGV_K, true, true}, {SIGQUIT_K, true, true}, {SIGSYS_K, true, true},
        {SIGXFSZ_K, true, true},   {SIGTERM_K, true, false}, {SIGKILL_K, true, false}, {SIGUSR1_K, true, false},
        {SIGPIPE_K, true, false},  {SIGCHLD_K, false, false}, {SIGWINCH_K, false, false}, {SIGCONT_K, false, false},
    };
    task_struct* home = spawn("home");
    core_gzip = 0;
    // Each victim needs a file name of its own, or a core left by an earlier case would satisfy
    // the check for a later one.
    core_uses_pid = 1;
    for (const Case& c : cases) {
        task_struct* p = child_of(home, "victim");
        ASSERT_EQ(kill_as(home, p->pid, c.sig), 0);
        EXPECT_EQ(do_signal(p), c.dies) << c.sig;
        EXPECT_EQ(p->exited, c.dies) << c.sig;
        EXPECT_EQ(exists("core." + std::to_string(p->tgid)), c.core) << c.sig;
        if (c.dies) {
            // The exit code is the signal number, with 0x80 added when a core was written: SIGSEGV
            // gives 11 | 0x80 = 0x8B, SIGTERM plain 15.
            EXPECT_EQ(p->exit_code, c.sig | (c.core ? 0x80 : 0)) << c.sig;
        }
    }
}

TEST_F(Signals, FatalSignalEndsEveryThreadOfTheGroup) {
    task_struct* p = spawn("group");
    task_struct* t2 = fork_of(p, CLONE_VM_K | CLONE_THREAD_K);
    task_struct* t3 = fork_of(p, CLONE_VM_K | CLONE_THREAD_K);
    // The signal goes to a thread that is not the leader and only that thread runs do_signal, yet
    // the whole group must end with the same code.
    send_sig(SIGTERM_K, t2);
    EXPECT_TRUE(do_signal(t2));
    for (task_struct* t : {p, t2, t3}) {
        EXPECT_TRUE(t->exited);
        EXPECT_EQ(t->exit_code, SIGTERM_K);
    }
    EXPECT_TRUE(p->signal->threads.empty());
}

TEST_F(Signals, BlockedSignalWaitsAndKillNeedsTheSameUserOrCapKill) {
    task_struct* root = spawn("rootproc");
    task_struct* user = spawn("userproc", false);
    task_struct* user2 = spawn("userproc2", false);
    EXPECT_EQ(kill_as(user, root->pid, SIGTERM_K), -EPERM);
    EXPECT_FALSE(has(root, SIGTERM_K));
    // Signal 0 delivers nothing and only tests for existence and permission; 65 below lies past
    // the last valid signal, 64.
    EXPECT_EQ(kill_as(user, user2->pid, 0), 0);
    EXPECT_EQ(kill_as(user, 99999, SIGTERM_K), -ESRCH);
    EXPECT_EQ(kill_as(user, user2->pid, 65), -EINVAL);
    user2->sigblocked = u64(1) << (SIGTERM_K - 1);
    EXPECT_EQ(kill_as(root, user2->pid, SIGTERM_K), 0);
    // The kill succeeded, but a blocked signal stays pending without effect; once the mask is
    // cleared, the same signal ends the process with no second kill.
    EXPECT_FALSE(do_signal(user2));
    user2->sigblocked = 0;
    EXPECT_TRUE(do_signal(user2));
}

// SIGUSR1 reaches a notifying parent before the child's core file exists.
TEST_F(Signals, NotificationRules) {
    struct Case { const char* what; int sig; bool parent_flag; bool want; } cases[] = {
        {"SIGSEGV, flag set", SIGSEGV_K, true, true},
        {"SIGSEGV, no flag", SIGSEGV_K, false, false},
        {"SIGTERM never", SIGTERM_K, true, false},
        {"SIGKILL from another process", SIGKILL_K, true, true},
        {"SIGALRM", SIGALRM_K, true, true},
        {"SIGCHLD is not fatal", SIGCHLD_K, true, false},
    };
    core_gzip = 0;
    core_uses_pid = 1;
    for (const Case& c : cases) {
        // A fresh supervisor for each case keeps a SIGUSR1 left pending by one case out of the
        // next.
        task_struct* sup = spawn("supervisor");
        sup->fault_notify = c.parent_flag;
        task_struct* kid = child_of(sup, "worker");
        ASSERT_EQ(kill_as(sup, kid->pid, c.sig), 0);
        do_signal(kid);
        EXPECT_EQ(has(sup, SIGUSR1_K), c.want) << c.what;
    }
}

TEST_F(Signals, SiblingsKilledByAGroupExitNotifyOnlyForSmallCodes) {
    for (int code : {1 << 8, 0}) {
        task_struct* sup = spawn("supervisor");
        sup->fault_notify = 1;
        task_struct* kid = child_of(sup, "worker");
        fork_of(kid, CLONE_VM_K | CLONE_THREAD_K);
        sup->sigpending = 0;
        do_group_exit(kid, code);   // exit_group(1) is code 0x100; exit_group(0) is 0
        // The limit is 0x40: code 0x100 is above it and stays silent, code 0 is below it and
        // notifies.
        EXPECT_EQ(has(sup, SIGUSR1_K), code <= 0x40) << code;
    }
    // A sibling of a thread that took SIGTERM sends nothing either.
    task_struct* sup = spawn("supervisor");
    sup->fault_notify = 1;
    task_struct* kid = child_of(sup, "worker");
    fork_of(kid, CLONE_VM_K | CLONE_THREAD_K);
    send_sig(SIGTERM_K, kid);
    do_signal(kid);
    // SIGTERM is 15, also below 0x40, so a small code alone is not enough to send the
    // notification.
    EXPECT_FALSE(has(sup, SIGUSR1_K));
}

// The notification (its SIGBUS lines) comes before the dump tries to
// create the core's temporary file.
TEST_F(Signals, ParentIsToldBeforeTheCoreFileIsCreated) {
    task_struct* sup = spawn("supervisor");
    sup->fault_notify = 1;
    task_struct* kid = child_of(sup, "worker");
    // The directory does not exist, so the dump fails and logs a line whose place can be compared
    // with the notification's.
    std::snprintf(core_pattern, sizeof core_pattern, "/no/such/dir/core");
    log_clear();
    send_sig(SIGBUS_K, kid);
    do_signal(kid);
    EXPECT_TRUE(has(sup, SIGUSR1_K));
    std::string log = log_text();
    size_t told = log.find("encountered fatal signal 7"), created = log.find("Failed to create core file");
    ASSERT_NE(told, std::string::npos) << log;
    // Both lines must be found before the comparison: npos is the largest size_t, so a missing
    // second line would pass as coming later.
    ASSERT_NE(created, std::string::npos) << log;
    EXPECT_LT(told, created) << log;
}

TEST_F(Signals, Prctl18NeedsCapSysAdminAndChildrenInherit) {
    task_struct* user = spawn("user", false);
    {
        UserScope as(user);
        // Even the value 0, which would leave the flag as it is, needs the capability.
        EXPECT_EQ(sys_prctl(PR_SET_FAULT_NOTIFY, 0, 0, 0, 0), -EPERM);
    }
    EXPECT_EQ(user->fault_notify, 0);
    task_struct* root = spawn("root");
    {
        UserScope as(root);
        // Any nonzero value would be awkward to compare later, so note that 7 is stored as 1.
        EXPECT_EQ(sys_prctl(PR_SET_FAULT_NOTIFY, 7, 7, 7, 7), 0);
    }
    EXPECT_EQ(root->fault_notify, 1);
    task_struct* c = child_of(root, "execd");
    EXPECT_EQ(c->fault_notify, 1);
}

TEST_F(Signals, SigbusPrintsTheUserStack) {
    task_struct* sup = spawn("supervisor");
    sup->fault_notify = 1;
    task_struct* kid = child_of(sup, "buserr");
    // Three frames on the stack page: the first is the faulting
    // function's, the next two give their link-register words.
    const uaddr_t sp = STACK_TOP - 0x100, f2 = sp + 0x20, f3 = sp + 0x40;
    auto put = [&](uaddr_t a, u32 v) {
        u8 b[4] = {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)};
        uspace_poke(kid, a, b, 4);
    };
    put(sp, f2);
    // This word must not show up in the trace: the first entry comes from nip, and link-register
    // words count only from the second frame on.
    put(sp + 4, 0x11111111);
    put(f2, f3);
    put(f2 + 4, STACK_TOP - PAGE_SIZE + 0x10);
    // A zero back chain marks the last frame; its own link-register word is still printed, as the
    // +20 entry.
    put(f3, 0);
    put(f3 + 4, STACK_TOP - PAGE_SIZE + 0x20);
    kid->regs.gpr[1] = sp;
    kid->regs.nip = STACK_TOP - PAGE_SIZE + 0x8;
    log_clear();
    send_sig(SIGBUS_K, kid);
    do_signal(kid);
    std::string log = log_text();
    EXPECT_NE(log.find("Process : buserr (" + std::to_string(kid->pid) + ") encountered fatal signal 7 "),
              std::string::npos) << log;
    EXPECT_NE(log.find("Process : buserr stack :  :bfffd000+8 :bfffd000+10 :bfffd000+20"), std::string::npos) << log;
}

}  // namespace
