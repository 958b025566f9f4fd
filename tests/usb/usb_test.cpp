// USB board changes: the activity callback registry, the callbacks around
// each mass-storage command, and the root hub's port power wait.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/zenq_usb.h"
#include "card_fixture.h"
#include "kern/errno.h"
#include "kern/module.h"
#include "kern/sync.h"
#include "kern/time.h"
#include "kern/usb.h"
#include "kern/wait.h"

namespace {

// What the callback and the transport saw, in order.
std::mutex events_m;
// Filled by the callbacks and the transport as well as done(), so note() appends under events_m
// and settle() copies under it.
std::vector<std::string> events;
// The activity callback is told only a port and a bus, so context() finds the device's locks
// through this pointer. storage() must set it before a command is queued.
us_data* current_us = nullptr;

void note(const std::string& e) {
    std::lock_guard<std::mutex> g(events_m);
    events.push_back(e);
}

// Tells whether the locks are held by anyone, not whether the caller holds them. A call under the
// host lock with interrupts off, during a command, gives " locked irqs-off dev-mutex".
std::string context() {
    return std::string(spin_is_locked(&current_us->host->host_lock) ? " locked" : " unlocked") +
           (irqs_disabled() ? " irqs-off" : " irqs-on") +
           (mutex_is_locked(&current_us->dev_mutex) ? " dev-mutex" : "");
}

void activity(int on, int port, int bus) {
    note((on ? "on " : "off ") + std::to_string(port) + " " + std::to_string(bus) + context());
}
void other_activity(int, int, int) { note("other"); }

// A handshake for a transport that blocks: the first says the command has reached the transport,
// the second lets it return.
completion transport_started, transport_release;
bool transport_blocks = false;

int transport(scsi_cmnd* srb, us_data* us) {
    note("transport" + context());
    if (transport_blocks) {
        complete(&transport_started);
        wait_for_completion(&transport_release);
    }
    return USB_STOR_TRANSPORT_GOOD;
}

// Nothing else here completes transport_release, so a blocked transport returns only after the
// driver calls this hook.
void stop_transport(us_data*) { complete(&transport_release); }

completion cmd_done;
// The event is recorded before the completion, so whoever wakes on cmd_done already finds "done"
// in the list.
void done(scsi_cmnd* srb) {
    note("done");
    complete(&cmd_done);
}

class Usb : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
        events.clear();
        transport_blocks = false;
        // The completions outlive a test, so they are set up afresh here; a count left by an
        // earlier test would let a wait return too soon.
        init_completion(&transport_started);
        init_completion(&transport_release);
        init_completion(&cmd_done);
    }
    void TearDown() override {
        // The disconnect comes first, while current_us still points at the device, in case a
        // callback runs during it. Tests that disconnect by themselves set us_ to nullptr so that
        // this isn't done twice.
        if (us_) usb_stor_disconnect(us_);
        current_us = nullptr;
        CardFixture::TearDown();
    }
    // Every call reuses the same dev_ and bus_ and overwrites us_, so a test that needs several
    // devices disconnects the previous one first.
    us_data* storage(const std::string& path, int busnum, unsigned long fflags = 0) {
        dev_.devpath = path;
        bus_.busnum = busnum;
        dev_.bus = &bus_;
        us_ = usb_stor_probe(&dev_, transport, fflags);
        us_->stop_transport = stop_transport;
        current_us = us_;
        return us_;
    }
    // Runs one command to its completion (or its abort) and returns the events.
    std::vector<std::string> run(scsi_cmnd& cmd) {
        events.clear();
        // Queueing returns 0 even for a command that is then refused; the refusal shows in
        // cmd.result.
        EXPECT_EQ(usb_stor_queuecommand(us_, &cmd, done), 0);
        wait_for_completion(&cmd_done);
        // The off call comes after done(), so waking on cmd_done alone could miss the last event.
        return settle();
    }
    // Waits until the control thread has let go of the command.
    std::vector<std::string> settle() {
        // The control thread holds dev_mutex from the on call through the off call, as the
        // recorded contexts show, so getting the mutex means that the command's last event is in
        // the list.
        MutexLock hold(us_->dev_mutex);
        std::lock_guard<std::mutex> g(events_m);
        return events;
    }
    usb_bus bus_;
    usb_device dev_;
    us_data* us_ = nullptr;
    scsi_device sdev_;
};

TEST_F(Usb, RegistryAcceptsOnlySlotOneOnce) {
    EXPECT_NE(ksym_lookup("zenq_usb_callback_register"), nullptr);
    EXPECT_NE(ksym_lookup("zenq_usb_callback_unregister"), nullptr);
    EXPECT_EQ(zenq_usb_cbs[1], nullptr);
    EXPECT_EQ(zenq_usb_callback_register(0, activity), -EINVAL);
    EXPECT_EQ(zenq_usb_callback_register(2, activity), -EINVAL);
    EXPECT_EQ(zenq_usb_cbs[0], nullptr);
    EXPECT_EQ(zenq_usb_callback_register(1, activity), 0);
    // The refused second registration must leave the first callback in place, which the next line
    // checks by address.
    EXPECT_EQ(zenq_usb_callback_register(1, other_activity), -EBUSY);
    EXPECT_EQ(zenq_usb_cbs[1], &activity);
    EXPECT_EQ(zenq_usb_callback_unregister(0), -EINVAL);
    EXPECT_EQ(zenq_usb_cbs[1], &activity);
    EXPECT_EQ(zenq_usb_callback_unregister(1), 0);
    EXPECT_EQ(zenq_usb_cbs[1], nullptr);
    EXPECT_EQ(zenq_usb_callback_register(1, other_activity), 0);
    EXPECT_EQ(zenq_usb_cbs[1], &other_activity);
}

TEST_F(Usb, CommandIsBracketedByOnAndOffInTheirContexts) {
    ASSERT_EQ(zenq_usb_callback_register(1, activity), 0);
    storage("2", 1);
    scsi_cmnd cmd;
    cmd.device = &sdev_;
    cmd.cmnd[0] = READ_10;
    cmd.sc_data_direction = DMA_FROM_DEVICE;
    // The order matters: the command is completed first, and the off call follows under the host
    // lock with interrupts off, where a callback must not sleep.
    EXPECT_EQ(run(cmd), (std::vector<std::string>{"on 2 1 unlocked irqs-on dev-mutex",
                                                  "transport unlocked irqs-on dev-mutex", "done",
                                                  "off 2 1 locked irqs-off dev-mutex"}));
    EXPECT_EQ(cmd.result, SAM_STAT_GOOD);
    // The next command is reported the same way.
    EXPECT_EQ(run(cmd).size(), 4u);
}

TEST_F(Usb, PortIsTheLeadingNumberOfThePath) {
    struct Case { const char* path; int bus; const char* on; };
    // "12" shows that the whole number counts and not just its first digit; "4.1.2" on bus 2 must
    // give port 4, whatever follows the first dot.
    const Case cases[] = {{"2", 1, "on 2 1"}, {"1.3", 3, "on 1 3"}, {"4.1.2", 2, "on 4 2"}, {"12", 1, "on 12 1"}};
    ASSERT_EQ(zenq_usb_callback_register(1, activity), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        storage(c.path, c.bus);
        scsi_cmnd cmd;
        cmd.device = &sdev_;
        std::vector<std::string> ev = run(cmd);
        ASSERT_EQ(ev.size(), 4u);
        // Cuts the context off: "on 1 3 unlocked irqs-on dev-mutex" becomes "on 1 3".
        EXPECT_EQ(ev[0].substr(0, ev[0].find(" unlocked")), c.on);
        usb_stor_disconnect(us_);
        us_ = nullptr;
    }
}

TEST_F(Usb, RefusedAndFakedCommandsGetOnlyTheOffCall) {
    struct Case { const char* what; int dir; unsigned id, lun; u8 op; unsigned long fflags; int result; };
    // A refusal puts its code above bit 16, as DID_ABORT << 16 does: 0x070000 is 7 << 16 and
    // 0x040000 is 4 << 16. The faked inquiry succeeds without reaching the transport.
    const Case cases[] = {
        {"bidirectional", DMA_BIDIRECTIONAL, 0, 0, READ_10, 0, 0x070000},
        {"target 1", DMA_NONE, 1, 0, TEST_UNIT_READY, 0, 0x040000},
        {"lun above max", DMA_NONE, 0, 1, TEST_UNIT_READY, 0, 0x040000},
        {"faked inquiry", DMA_FROM_DEVICE, 0, 0, INQUIRY, US_FL_FIX_INQUIRY, SAM_STAT_GOOD},
    };
    ASSERT_EQ(zenq_usb_callback_register(1, activity), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storage("1", 1, c.fflags);
        scsi_device sdev;
        sdev.id = c.id;
        sdev.lun = c.lun;
        scsi_cmnd cmd;
        cmd.device = &sdev;
        cmd.cmnd[0] = c.op;
        cmd.sc_data_direction = c.dir;
        EXPECT_EQ(run(cmd), (std::vector<std::string>{"done", "off 1 1 locked irqs-off dev-mutex"}));
        EXPECT_EQ(cmd.result, c.result);
        usb_stor_disconnect(us_);
        us_ = nullptr;
    }
}

TEST_F(Usb, OtherTargetsPassWhenTheDeviceHasThem) {
    ASSERT_EQ(zenq_usb_callback_register(1, activity), 0);
    storage("1", 1, US_FL_SCM_MULT_TARG);
    scsi_device sdev;
    sdev.id = 3;
    scsi_cmnd cmd;
    cmd.device = &sdev;
    // Four events mean that the command reached the transport, although a nonzero target is
    // refused without the flag.
    EXPECT_EQ(run(cmd).size(), 4u);
}

TEST_F(Usb, AbortedCommandGetsNoOffCall) {
    ASSERT_EQ(zenq_usb_callback_register(1, activity), 0);
    storage("2", 1);
    scsi_cmnd cmd;
    cmd.device = &sdev_;
    transport_blocks = true;
    // Queued directly because run() would wait for cmd_done, and an aborted command never calls
    // done().
    ASSERT_EQ(usb_stor_queuecommand(us_, &cmd, done), 0);
    // Without this wait the abort could come before the command is in the transport, and the
    // expected events would differ.
    wait_for_completion(&transport_started);
    // Returns once the control thread has dropped the command.
    EXPECT_EQ(usb_stor_command_abort(us_, &cmd), SUCCESS);
    EXPECT_EQ(cmd.result, DID_ABORT << 16);
    EXPECT_EQ(settle(), (std::vector<std::string>{"on 2 1 unlocked irqs-on dev-mutex",
                                                  "transport unlocked irqs-on dev-mutex"}));
    // Afterwards commands run as before.
    transport_blocks = false;
    EXPECT_EQ(run(cmd).size(), 4u);
    EXPECT_EQ(cmd.result, SAM_STAT_GOOD);
}

TEST_F(Usb, NoCallsWithoutACallbackOrAfterUnregister) {
    storage("2", 1);
    scsi_cmnd cmd;
    cmd.device = &sdev_;
    EXPECT_EQ(run(cmd), (std::vector<std::string>{"transport unlocked irqs-on dev-mutex", "done"}));
    ASSERT_EQ(zenq_usb_callback_register(1, activity), 0);
    // The callback was registered after the probe and still sees this command, so the slot is
    // looked up for each command and not once per device.
    EXPECT_EQ(run(cmd).size(), 4u);
    ASSERT_EQ(zenq_usb_callback_unregister(1), 0);
    EXPECT_EQ(run(cmd), (std::vector<std::string>{"transport unlocked irqs-on dev-mutex", "done"}));
}

TEST_F(Usb, HubPowerWaitIsAtLeastThreeHundredMs) {
    struct Case { u8 pgood; unsigned wait; };
    // The wait is twice the descriptor's value, in ms, but at least 300: 150 gives exactly 300,
    // and 151 is the first to exceed it with 302.
    const Case cases[] = {{0, 300}, {50, 300}, {150, 300}, {151, 302}, {200, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.pgood));
        usb_device hdev;
        usb_hub_descriptor desc;
        desc.bNbrPorts = 2;
        desc.bPwrOn2PwrGood = c.pgood;
        usb_hub hub{&hdev, &desc};
        u32 t0 = jiffies;
        EXPECT_EQ(hub_power_on(&hub, true), c.wait);
        EXPECT_GE(jiffies - t0, msecs_to_jiffies(c.wait));
        // Bit n stands for port n and bit 0 is unused, so ports 1 and 2 give 0x6.
        EXPECT_EQ(hdev.port_power, 0x6ul);
        EXPECT_EQ(hdev.hub_requests,
                  (std::vector<std::string>{"SET_FEATURE port 1 feature 8", "SET_FEATURE port 2 feature 8"}));
        // Without the wait the same value is reported and no time passes.
        t0 = jiffies;
        EXPECT_EQ(hub_power_on(&hub, false), c.wait);
        EXPECT_EQ(jiffies, t0);
    }
}

}  // namespace
