// What a card leaves in the services that outlive it: the reset puts it
// back, so the next card starts as a fresh one.
#include "core_test_env.h"
#include "kern/task.h"
#include "kern/time.h"

namespace {

// The boot thread runs as the init task, which is charged the ticks that
// pass meanwhile; the next card's init task is the same task, started anew.
TEST_F(CoreEnv, ResetGivesTheInitTaskBackFresh) {
    task_struct* init = find_task_by_pid(1);
    ASSERT_TRUE(init);
    ASSERT_EQ(current_task(), init);
    vclock_advance(5);
    ASSERT_GT(task_utime(init) + task_stime(init), 0u);
    kernel_reset();
    ASSERT_EQ(find_task_by_pid(1), init);
    EXPECT_EQ(task_utime(init), 0u);
    EXPECT_EQ(task_stime(init), 0u);
    EXPECT_EQ(init->comm, "init");
    EXPECT_EQ(init->tgid, 1);
    EXPECT_TRUE(capable(CAP_SYS_ADMIN));
}

}  // namespace
