// Redundancy: what the card and duplexa interrupts hand to boardredund,
// from which context and under which locks; the I2C lock file around the
// callbacks; the panic and reboot notifier's register writes.
#include "cplde_env.h"
#include "kern/notifier.h"
#include "kern/wait.h"

namespace {

constexpr const char* lock_file = "/tmp/sysctrl_i2c.lck";

bool holds(const boardredund_call& c, const std::string& lock) {
    std::string l = std::string(",") + c.locks + ",";
    return l.find("," + lock + ",") != std::string::npos;
}

struct FastSwitch {
    const char* name;
    u32 card_status;   // latched card sources and flags
    u32 duplexa;       // register 0x03C at interrupt time
    bool callback;
    u32 link;          // the link state the callbacks get
};

// This card Active (bits 24-25 = 1) unless stated; link nibble in bits 8-11.
const FastSwitch fast_switches[] = {
    {"Bit27LinkBit0Set", (1u << 27) | 1, 0x01000400, true, 5},
    {"SetAClearsLinkBit0", (1u << 26) | (1u << 18) | (1u << 10) | 1, 0x01000500, true, 4},
    {"Bit26AloneClearsLinkBit0", (1u << 26) | 1, 0x01000700, true, 6},
    {"SetsAAndBNoCall", 0x0C0C0C01, 0x01000400, false, 0},
    {"NoSourceNoCall", (1u << 27) | (1u << 3), 0x01000400, false, 0},
    {"StandbyNoCall", (1u << 27) | 1, 0x02000400, false, 0},
    {"NeitherBit26Nor27NoCall", 0x2, 0x01000400, false, 0},
};

class CpldHaFastSwitch : public CpldEventEnv, public ::testing::WithParamInterface<FastSwitch> {};

TEST_P(CpldHaFastSwitch, CardInterruptReachesBoardredund) {
    const FastSwitch& f = GetParam();
    start();
    set(0x03C, f.duplexa);
    reset_redund();
    m().latch_status(CpldLine::card, f.card_status);

    std::vector<boardredund_call> calls = redund_calls();
    ASSERT_EQ(1u, calls.size()) << "only the interrupt-time call before the work runs";
    const boardredund_call& irq = calls[0];
    EXPECT_EQ(boardredund_fn::softirq_fastswitch, irq.fn);
    EXPECT_EQ(f.card_status, irq.arg0);
    EXPECT_EQ(f.duplexa, irq.arg1);
    EXPECT_TRUE(irq.hardirq && irq.irqs_off && irq.atomic);
    EXPECT_TRUE(holds(irq, "cpld_pyxl_global_irq_lock")) << irq.locks;
    EXPECT_FALSE(holds(irq, "cpld_lock")) << "the card branch writes without cpld_lock";

    EXPECT_GE(work_drain(), 1);
    calls = redund_calls();
    ASSERT_EQ(f.callback ? 2u : 1u, calls.size());
    if (f.callback) {
        const boardredund_call& cb = calls[1];
        EXPECT_EQ(boardredund_fn::call_all_fastswitch_callbacks, cb.fn);
        EXPECT_EQ(f.link, cb.arg0);
        EXPECT_EQ(f.card_status, cb.arg1);
        EXPECT_FALSE(cb.hardirq || cb.softirq || cb.irqs_off || cb.atomic) << "process context, may sleep";
        EXPECT_STREQ("", cb.locks);
        EXPECT_TRUE(cb.lockfile_shared) << "callbacks run under the shared lock file";
    }
    EXPECT_EQ(0, flock_count(lock_file, F_RDLCK)) << "the lock is dropped after the callbacks";
    EXPECT_EQ(Bytes({0, 0, 1, 0}), query()) << "the card event is queued as well";
}

INSTANTIATE_TEST_SUITE_P(CpldHa, CpldHaFastSwitch, ::testing::ValuesIn(fast_switches),
                         [](const auto& info) { return std::string(info.param.name); });

struct Switchover {
    const char* name;
    u32 duplexa;   // register 0x03C before the interrupt on source bit 3
    bool call;
};
const Switchover switchovers[] = {
    {"StandbyPeerFieldNegotiate", 0x02000000, true},
    {"StandbyPeerFieldActive", 0x02010000, false},
    {"StandbyPeerFieldStandby", 0x02020000, true},
    {"ActiveCard", 0x01000000, false},
};

class CpldHaSwitchover : public CpldEventEnv, public ::testing::WithParamInterface<Switchover> {};

TEST_P(CpldHaSwitchover, DuplexaInterruptReportsSwitchover) {
    const Switchover& s = GetParam();
    start();
    set(0x03C, s.duplexa);
    reset_redund();
    m().latch_status(CpldLine::duplexa, 0x8);
    EXPECT_TRUE(redund_calls().empty()) << "nothing from the duplexa interrupt itself";
    EXPECT_EQ(Bytes({0, 0, 0, 1}), query());
    Bytes b;
    ASSERT_EQ(0, ioctl_out(cmd::duplexa_status, 17, &b));
    EXPECT_EQ(1, b[2]) << "bit 3 as queued";
    EXPECT_EQ(s.duplexa, reg(0x03C)) << "the source acknowledged, the state kept";

    work_drain();
    std::vector<boardredund_call> calls = redund_calls();
    ASSERT_EQ(s.call ? 1u : 0u, calls.size());
    if (s.call) {
        EXPECT_EQ(boardredund_fn::switchover_event, calls[0].fn);
        EXPECT_FALSE(calls[0].hardirq || calls[0].atomic);
        EXPECT_STREQ("", calls[0].locks);
    }
}

INSTANTIATE_TEST_SUITE_P(CpldHa, CpldHaSwitchover, ::testing::ValuesIn(switchovers),
                         [](const auto& info) { return std::string(info.param.name); });

class CpldHa : public CpldEventEnv {};

// The works act on the latest slot values: two card interrupts before the
// work runs give one callback call, with the second status.
TEST_F(CpldHa, LatestInterruptWins) {
    start();
    set(0x03C, 0x01000400);
    reset_redund();
    m().latch_status(CpldLine::card, (1u << 26) | 1);
    m().latch_status(CpldLine::card, (1u << 27) | 1);
    work_drain();
    std::vector<boardredund_call> calls = redund_calls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(boardredund_fn::call_all_fastswitch_callbacks, calls[2].fn);
    EXPECT_EQ(5u, calls[2].arg0);
    EXPECT_EQ((1u << 27) | 1, calls[2].arg1);
}

TEST_F(CpldHa, LockFileCreatedAndReleased) {
    start();
    set(0x03C, 0x01000400);
    m().latch_status(CpldLine::card, (1u << 27) | 1);
    work_drain();
    stat_k st;
    ASSERT_EQ(0, vfs_stat(lock_file, &st, false));
    EXPECT_EQ(0100644u, unsigned(st.mode)) << "a regular file, 0666 less the umask";
    EXPECT_EQ(0, flock_count(lock_file, F_RDLCK));
    EXPECT_EQ(0, flock_count(lock_file, F_WRLCK));
}

// /tmp is world-writable: a user plants a symlink where the lock file
// goes.  The kernel neither follows it nor creates its target; the
// callbacks still run, without the lock.
TEST_F(CpldHa, PlantedSymlinkIsNotFollowed) {
    start();
    task_struct* evil = uspace_create_task("evil", false);
    {
        UserScope as(evil);
        ASSERT_EQ(0, sys_symlink("/tmp/owned_by_kernel", lock_file));
    }
    set(0x03C, 0x01000400);
    reset_redund();
    m().latch_status(CpldLine::card, (1u << 27) | 1);
    work_drain();
    std::vector<boardredund_call> calls = redund_calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(boardredund_fn::call_all_fastswitch_callbacks, calls[1].fn);
    EXPECT_FALSE(calls[1].lockfile_shared);
    EXPECT_FALSE(vfs_exists("/tmp/owned_by_kernel"));
    EXPECT_EQ(NodeKind::symlink, vfs_kind(lock_file));
    uspace_destroy_task(evil);
}

// A reboot or a panic marks the card Nonparticipate (0x03C bits 24-25) and
// withdraws CP_READY (0x010 bit 0), each a read-modify-write; a latched
// duplexa source (bit 0 here, masked) is written 0 and survives.
TEST_F(CpldHa, PanicAndRebootNotifier) {
    for (bool panic : {false, true}) {
        SCOPED_TRACE(panic ? "panic" : "reboot");
        start();
        ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "2\n"));
        set(0x040, 0x4000003D);
        set(0x03C, 0x01000401);
        set(0x010, 0x00000003);
        m().clear_log();
        clear_log();
        if (panic) atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
        else blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
        std::vector<Access> w = m().writes();
        ASSERT_EQ(2u, w.size());
        EXPECT_EQ(0x03Cu, w[0].offset);
        EXPECT_EQ(0x03000400u, w[0].value);
        EXPECT_EQ(0x03000401u, reg(0x03C));
        EXPECT_EQ(0x010u, w[1].offset);
        EXPECT_EQ(0x00000002u, w[1].value);
        EXPECT_EQ(2, log_count("==RECEIVED PANIC/REBOOT NOTIFICATION=="));
        EXPECT_EQ(1, log_count("Setting DUPLEXA state bits to non-participate"));
        EXPECT_EQ(1, log_count("Deasserting CP_READY bit"));
        EXPECT_EQ(0, lockdep_reports());
        if (mgr_) uspace_destroy_task(mgr_);
        mgr_ = nullptr;
        rmmod_all();
    }
}

// rmmod while the FP work runs, waiting in the lock file because a
// user-space I2C tool holds it exclusively: the removal sleeps until the
// work has finished its callbacks, and only then do the event pool and the
// module's code go.
struct Unload {
    std::atomic<bool> done{false};
    int rc = 1;
};
int drain_fn(void*) {
    work_drain();   // the shared queue's worker
    return 0;
}
int rmmod_fn(void* data) {
    auto* u = static_cast<Unload*>(data);
    u->rc = rmmod("boardctl");
    u->done = true;
    return 0;
}

TEST_F(CpldHa, RemoveWaitsForRunningFastSwitchWork) {
    start();
    {
        UserScope as(mgr_);
        sys_close(fd_);
    }
    task_struct* tool = uspace_create_task("i2ctool", true);
    file* held = nullptr;
    file_lock fl;
    {
        UserScope as(tool);
        int fd = sys_open(lock_file, O_CREAT_K | O_RDWR_K, 0666);
        ASSERT_GE(fd, 3);
        held = fget(fd);
        ASSERT_NE(nullptr, held);
        fl.fl_file = held;
        fl.fl_owner = tool;
        fl.fl_type = F_WRLCK;
        ASSERT_EQ(0, flock_lock_file_wait(held, &fl));
    }
    set(0x03C, 0x01000400);
    reset_redund();
    m().latch_status(CpldLine::card, (1u << 27) | 1);

    task_struct* worker = kthread_run(drain_fn, nullptr, "events/0");
    ASSERT_FALSE(IS_ERR(worker));
    ASSERT_TRUE(kthreads_settle(5000));
    ASSERT_EQ(1u, work_running_count()) << "the FP work waits for the lock file";
    EXPECT_EQ(1u, redund_calls().size()) << "no callback before the lock is had";

    Unload u;
    task_struct* remover = kthread_run(rmmod_fn, &u, "rmmod");
    ASSERT_FALSE(IS_ERR(remover));
    ASSERT_TRUE(kthreads_settle(5000));
    // (With a remove that does not wait, the work resumes below in unmapped
    // code and the test dies there.)
    EXPECT_FALSE(u.done) << "rmmod returned while the work still runs in the module";
    EXPECT_EQ(1u, work_running_count());

    {
        UserScope as(tool);
        fl.fl_type = F_UNLCK;
        EXPECT_EQ(0, flock_lock_file_wait(held, &fl));
    }
    ASSERT_TRUE(kthreads_settle(5000));
    EXPECT_EQ(0, kthread_stop(remover));
    EXPECT_EQ(0, kthread_stop(worker));
    EXPECT_TRUE(u.done);
    EXPECT_EQ(0, u.rc);
    EXPECT_EQ(0u, work_running_count());
    EXPECT_FALSE(module_is_loaded("boardctl"));
    std::vector<boardredund_call> calls = redund_calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(boardredund_fn::call_all_fastswitch_callbacks, calls[1].fn);
    EXPECT_EQ(5u, calls[1].arg0);
    EXPECT_TRUE(calls[1].lockfile_shared) << "the callbacks still ran under the lock";
    EXPECT_EQ(0, flock_count(lock_file, F_RDLCK));
    uspace_destroy_task(tool);
}

// A probe that fails after its interrupts were requested gives them back
// and the FP work an early card interrupt scheduled runs before the pool
// goes: remove never runs for that device, so nothing else would wait for
// the work before the module's code is gone.
TEST_F(CpldHa, FailedProbeLeavesNoFastSwitchWork) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    module_set_search_dir(CARD_MODULE_DIR);
    ASSERT_EQ(0, insmod("boardredund"));
    calls_ = reinterpret_cast<boardredund_test_calls_t*>(ksym_lookup("boardredund_test_calls"));
    call_ = reinterpret_cast<boardredund_test_call_t*>(ksym_lookup("boardredund_test_call"));
    ASSERT_TRUE(calls_ && call_);
    set(0x03C, 0x01000400);
    m().latch_status(CpldLine::card, (1u << 27) | 1);   // pending when the line is requested
    fault_reset();
    fault_inject("misc_register", 1);
    ASSERT_EQ(0, insmod("boardctl"));
    EXPECT_FALSE(vfs_exists("/dev/cpld"));
    std::vector<boardredund_call> calls = redund_calls();
    ASSERT_EQ(2u, calls.size()) << "the card interrupt came in during the probe";
    EXPECT_EQ(boardredund_fn::softirq_fastswitch, calls[0].fn);
    EXPECT_EQ(boardredund_fn::call_all_fastswitch_callbacks, calls[1].fn);
    EXPECT_EQ(5u, calls[1].arg0);
    EXPECT_EQ(0u, work_pending_count());
    ASSERT_EQ(0, rmmod("boardctl"));
    EXPECT_EQ(0, work_drain());
}

// The notifier is gone with the module.
TEST_F(CpldHa, NoNotifierAfterUnload) {
    start();
    {
        UserScope as(mgr_);
        sys_close(fd_);
    }
    ASSERT_EQ(0, rmmod("boardctl"));
    set(0x010, 0x1);
    m().clear_log();
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
    EXPECT_TRUE(m().writes().empty());
}

}  // namespace
