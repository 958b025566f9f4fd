// The fast-switch work's I2C lock file: every fallible call of opening,
// locking and unlocking it fails once in turn.  The callbacks run in every
// case (under the shared lock when it was taken), and the lock never
// outlives the work: a failed unlock still closes the file.
#include "../boardctl/cplde_env.h"
#include "fault_walk.h"
#include "kern/workqueue.h"

namespace {

constexpr const char* lock_file = "/tmp/sysctrl_i2c.lck";

class LockFileWalk : public CpldEventEnv {};

TEST_F(LockFileWalk, EveryFailingCallStillRunsTheCallbacksAndDropsTheLock) {
    start();
    set(0x03C, 0x01000400);   // Active, link nibble 4
    auto fast_switch = [&] {
        reset_redund();
        m().latch_status(CpldLine::card, (1u << 27) | 1);
        work_drain();
        // The manager takes the card event off the queue.
        if (query() == Bytes({0, 0, 1, 0})) ioctl_val(cmd::card_clear, 0);
    };
    fast_switch();   // the lock file exists from now on

    FaultWalkSpec spec;
    // 0 when boardredund's callbacks were called once, after the interrupt's call.
    spec.run = [&] {
        fast_switch();
        std::vector<boardredund_call> calls = redund_calls();
        return calls.size() == 2 && calls[1].fn == boardredund_fn::call_all_fastswitch_callbacks ? 0 : -1;
    };
    spec.check = [&](const FaultWalkStep& s) -> std::string {
        std::string out;
        std::vector<boardredund_call> calls = redund_calls();
        bool unlocked_open = s.service == "filp_open" || s.service == "get_empty_filp" ||
                             (s.service == "flock_lock_file_wait" && s.nth == 1);
        if (calls.size() == 2 && calls[1].lockfile_shared == unlocked_open)
            out += unlocked_open ? "callbacks ran under a lock that was never taken; "
                                 : "callbacks ran without the lock; ";
        if (flock_count(lock_file, F_RDLCK) || flock_count(lock_file, F_WRLCK)) out += "the lock outlived the work; ";
        return out;
    };
    spec.table = {
        // The interrupt's event record: an event that cannot be queued is
        // dropped; the fast switch goes on.
        {"mempool_alloc", fault_carries_on},
        {"kmalloc", fault_carries_on},
        // Not opened: the callbacks run without the lock.
        {"filp_open", fault_carries_on},
        {"get_empty_filp", fault_carries_on},
        // Not locked (call 1) or not unlocked (call 2): the file is closed either way.
        {"flock_lock_file_wait", fault_carries_on},
    };
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ(r.problems(), "");
    EXPECT_EQ(r.calls_of("flock_lock_file_wait"), 2) << "one lock, one unlock";
    EXPECT_EQ(r.calls_of("filp_open"), 1);
}

}  // namespace
