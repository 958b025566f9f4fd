// poll runs a driver's poll as the kernel's loop does: once with a table,
// then once per wake-up without one, until an event or the timeout.
#include "fs_test_env.h"
#include "kern/chrdev.h"
#include "kern/poll.h"
#include "kern/time.h"

namespace {

// A one-shot device: each event is reported to one poll only.
struct OneShot {
    wait_queue_head_t q;
    int pending = 0;
    std::vector<bool> tables;   // per call: whether a table came with it
} dev;

unsigned d_poll(file* f, poll_table* pt) {
    dev.tables.push_back(pt != nullptr);
    poll_wait(f, &dev.q, pt);
    if (dev.pending) {
        dev.pending = 0;
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

struct Waker {
    timer_list t;
    int fire_event_on = 0;   // which firing raises the event (earlier ones only wake)
    int fired = 0;
};
Waker waker;
void waker_fn(unsigned long) {
    waker.fired++;
    if (waker.fired >= waker.fire_event_on) dev.pending = 1;
    wake_up_interruptible(&dev.q);
    if (waker.fired < waker.fire_event_on) mod_timer(&waker.t, jiffies + 10);
}

class FsPoll : public FsEnv {
protected:
    void SetUp() override {
        FsEnv::SetUp();
        dev.pending = 0;
        dev.tables.clear();
        init_waitqueue_head(&dev.q);
        waker = Waker{};
        setup_timer(&waker.t, waker_fn, 0);
        fops_.poll = d_poll;
        misc_.minor = 203;
        misc_.name = "fspoll";
        misc_.fops = &fops_;
        ASSERT_EQ(misc_register(&misc_), 0);
        fd_ = sys_open("/dev/fspoll", O_RDONLY_K);
        ASSERT_GE(fd_, 3);
    }
    void TearDown() override {
        del_timer_sync(&waker.t);
        sys_close(fd_);
        misc_deregister(&misc_);
        FsEnv::TearDown();
    }
    int poll_once(int timeout_ms, short* revents = nullptr) {
        pollfd_k p{fd_, short(POLLIN), 0};
        int rc = sys_poll(&p, 1, timeout_ms);
        if (revents) *revents = p.revents;
        return rc;
    }
    file_operations fops_;
    miscdevice misc_;
    int fd_ = -1;
};

TEST_F(FsPoll, ZeroTimeoutPollsOnceWithoutTable) {
    u32 t0 = jiffies;
    EXPECT_EQ(poll_once(0), 0);
    EXPECT_EQ(dev.tables, std::vector<bool>({false}));
    EXPECT_EQ(jiffies, t0);
    dev.pending = 1;
    short rev = 0;
    EXPECT_EQ(poll_once(0, &rev), 1);
    EXPECT_EQ(rev, short(POLLIN));   // POLLRDNORM was not asked for
}

TEST_F(FsPoll, TimeoutWithNothingToWakeAdvancesTheClock) {
    u32 t0 = jiffies;
    EXPECT_EQ(poll_once(100), 0);
    EXPECT_GE(jiffies - t0, msecs_to_jiffies(100));
    // Once with the table, once more after the timeout.
    EXPECT_EQ(dev.tables, std::vector<bool>({true, false}));
    EXPECT_FALSE(waitqueue_active(&dev.q));   // the table was taken down
}

TEST_F(FsPoll, OneCallPerWakeUpUntilTheEvent) {
    waker.fire_event_on = 3;   // two empty wake-ups, then the event
    mod_timer(&waker.t, jiffies + 10);
    short rev = 0;
    EXPECT_EQ(poll_once(10000, &rev), 1);
    EXPECT_EQ(rev, short(POLLIN));
    EXPECT_EQ(waker.fired, 3);
    EXPECT_EQ(dev.tables, std::vector<bool>({true, false, false, false}));
    // The event was consumed: the next poll reports nothing.
    dev.tables.clear();
    EXPECT_EQ(poll_once(0), 0);
}

TEST_F(FsPoll, TwoEventsBeforeAPollAreOne) {
    dev.pending = 1;
    wake_up_interruptible(&dev.q);
    dev.pending = 1;
    EXPECT_EQ(poll_once(10), 1);
    EXPECT_EQ(poll_once(0), 0);
}

TEST_F(FsPoll, BadDescriptorsAndDefaultMask) {
    pollfd_k p[3] = {{77, short(POLLIN), 0}, {-1, short(POLLIN), 0}, {0, 0, 0}};
    EXPECT_EQ(sys_poll(p, 2, 0), 1);
    EXPECT_EQ(p[0].revents, short(POLLNVAL));
    EXPECT_EQ(p[1].revents, 0);

    // A file without poll is always readable and writable.
    ASSERT_EQ(uspace_write_file("/tmp/p", "x"), 1);
    int fd = sys_open("/tmp/p", O_RDWR_K);
    p[2] = {fd, short(POLLIN | POLLOUT | POLLPRI), 0};
    EXPECT_EQ(sys_poll(&p[2], 1, 0), 1);
    EXPECT_EQ(p[2].revents, short(POLLIN | POLLOUT));
    sys_close(fd);
}

TEST_F(FsPoll, PendingSignalEndsTheWait) {
    task_->signal_pending = true;
    EXPECT_EQ(poll_once(-1), -EINTR);
    task_->signal_pending = false;
}

}  // namespace
