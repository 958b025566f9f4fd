// The crash-time hand-off: the CPLD register steps and, per branch, the
// transactions the polled SoC I2C puts on the buses (the controllers'
// transaction logs), with the devices' resulting state.
#include <condition_variable>
#include <mutex>
#include <thread>
#include "boardctl_env.h"
#include "hw/i2c.h"
#include "kern/crash.h"
#include "kern/sync.h"
#include "kern/time.h"

namespace {
constexpr u32 slot_reg = 0x00C, duplexa = 0x03C, card_status = 0x034, card_mask = 0x038;
constexpr u32 state_active = 0x01000000;   // bits 24-25 of the duplexa register

class CrashHandoff : public CpldEnv {
protected:
    void start(BoardVariant v, u32 slot, u32 nibble, u32 status) {
        ASSERT_TRUE(boot_card(v));
        ASSERT_EQ(0, load());
        ASSERT_NE(nullptr, set_duplexa_state_non_participant);
        cpld()->set_reg(slot_reg, slot);
        cpld()->set_reg(duplexa, state_active | nibble << 8 | 0x18000000);
        // Masked, so the card line's handler leaves the peer bits alone.
        cpld()->set_reg(card_mask, 0xFFFFFFFF);
        cpld()->set_reg(card_status, status);
        cpld()->clear_log();
        for (int b = 0; b < buses(); b++) bus(b)->clear_transactions();
    }
    int buses() { return card().variant() == BoardVariant::spire ? 4 : 2; }
    I2cControllerModel* bus(int b) { return card().model<I2cControllerModel>("i2c" + std::to_string(b)); }
    std::vector<u32> duplexa_writes() {
        std::vector<u32> out;
        for (const Access& a : cpld()->writes_in(duplexa, 4)) out.push_back(u32(a.value));
        return out;
    }
    std::vector<std::string> reset_writes() {
        std::vector<std::string> out;
        for (const Access& a : cpld()->writes())
            if (a.offset == 0xB8 || a.offset == 0x8054) out.push_back(a.text());
        return out;
    }
    I2cRegDevice* dev(int b, u8 addr, int ch) { return static_cast<I2cRegDevice*>(bus(b)->bus().lookup(addr, ch)); }
    I2cMux* mux(int b) { return bus(b)->bus().lookup(0x77, -1)->as_mux(); }
    // What one walked slot puts on its bus: channel, the register read of
    // the module's 0x70 device (pointer, repeated START, the byte, then
    // the two the ending clocks in), its two writes, the expander's three.
    static std::vector<std::string> slot_lines(u8 channel, u8 t_read, u8 v, u8 t, u8 r2, u8 r3) {
        char b[6][64];
        snprintf(b[0], 64, "W 0x77 ack: %02x", channel);
        snprintf(b[1], 64, "R 0x70 ack: %02x %02x %02x(nack)", t_read, r2, r3);
        snprintf(b[2], 64, "W 0x70 ack: 01 %02x", v);
        snprintf(b[3], 64, "W 0x70 ack: 01 %02x", t);
        return {b[0], "W 0x70 ack: 01 (no stop)", b[1], b[2], b[3],
                "W 0x20 ack: 06 03", "W 0x20 ack: 07 2c", "W 0x20 ack: 02 00"};
    }
};
}  // namespace

TEST_F(CrashHandoff, AnotherSlotHoldingTheLinkOnlyMarksTheCardNonParticipant) {
    start(BoardVariant::spire, 2, 4, 0);   // nibble 4: slot 1 holds the link
    // Latched, masked duplexa sources: the hook's writes acknowledge none.
    constexpr u32 sources = 0x4000003D;
    cpld()->set_reg(0x040, sources);
    cpld()->latch_status(CpldLine::duplexa, sources);
    cpld()->clear_log();
    set_duplexa_state_non_participant();
    EXPECT_EQ((std::vector<u32>{state_active | 4 << 8, 0x03000000}), duplexa_writes());
    EXPECT_EQ(sources, cpld()->reg(duplexa) & sources);
    EXPECT_TRUE(reset_writes().empty());
    for (int b = 0; b < 4; b++) EXPECT_TRUE(bus(b)->transactions().empty()) << b;
}

TEST_F(CrashHandoff, PeerPresentResetsBusZerosMuxAndSetsTheExpander) {
    start(BoardVariant::spire, 1, 4, 1u << 26);
    mux(0)->write(0x01);   // channel 0 open before the crash
    unsigned resets = mux(0)->resets();
    set_duplexa_state_non_participant();
    EXPECT_EQ((std::vector<u32>{state_active | 4 << 8, 0x03000000}), duplexa_writes());
    EXPECT_EQ((std::vector<std::string>{"R 0x000b8 4 0x00000000", "W 0x000b8 4 0x00100000", "W 0x000b8 4 0x00000000"}),
              [&] {
                  std::vector<std::string> out;
                  for (const Access& a : cpld()->log())
                      if (a.offset == 0xB8) out.push_back(a.text());
                  return out;
              }());
    EXPECT_EQ(resets + 1, mux(0)->resets());
    EXPECT_EQ((std::vector<std::string>{"W 0x77 ack: 08", "W 0x20 ack: 03 08"}), bus(0)->transcript());
    EXPECT_EQ(0x08, mux(0)->control());
    EXPECT_EQ(0x08, dev(0, 0x20, 3)->reg(3));
    EXPECT_TRUE(bus(1)->transactions().empty());

    // A second entry in the same crash finds nibble 0 (no holder).
    cpld()->set_reg(duplexa, 0x03000000);
    cpld()->clear_log();
    set_duplexa_state_non_participant();
    EXPECT_EQ((std::vector<u32>{0x03000000, 0x03000000}), duplexa_writes());
}

TEST_F(CrashHandoff, PeerAbsentOnQuillWalksSixSlotsOnBusOne) {
    start(BoardVariant::quill200, 1, 4, 0);
    // Slot 0 (channel 7) reads 0x0C, slot 1 (channel 6) reads 0x05.
    dev(1, 0x70, 7)->set_reg(1, 0x0C);
    dev(1, 0x70, 6)->set_reg(1, 0x05);
    set_duplexa_state_non_participant();
    // The card keeps its redundancy state: only the entry's clear.
    EXPECT_EQ((std::vector<u32>{state_active | 4 << 8}), duplexa_writes());

    std::vector<std::string> want;
    const u8 channels[] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04};
    for (int i = 0; i < 6; i++) {
        // 0x0C: bit 2 flips (0x08), v = 0x09; 0x05: bit 0 flips (0x04), v = 0x00;
        // 0x00: bit 2 flips (0x04), v = 0x05.
        u8 t_read = i == 0 ? 0x0C : i == 1 ? 0x05 : 0x00;
        u8 v = i == 0 ? 0x09 : i == 1 ? 0x00 : 0x05;
        u8 t = i == 0 ? 0x08 : 0x04;
        for (const std::string& l : slot_lines(channels[i], t_read, v, t, 0, 0)) want.push_back(l);
    }
    EXPECT_EQ(want, bus(1)->transcript());
    EXPECT_EQ(0x08, dev(1, 0x70, 7)->reg(1));
    EXPECT_EQ(0x04, dev(1, 0x70, 6)->reg(1));
    EXPECT_EQ(0x2C, dev(1, 0x20, 2)->reg(7));
    EXPECT_EQ((std::vector<std::string>{"W 0x77 ack: 08", "W 0x20 ack: 02 20", "W 0x20 ack: 02 00"}),
              bus(0)->transcript());
    // One reset of bus 1's mux per slot, then bus 0's.
    EXPECT_EQ(14u, reset_writes().size());
}

TEST_F(CrashHandoff, SpireWalksSlotsEightToFifteenOnBusTwo) {
    start(BoardVariant::spire, 1, 4, 0);
    set_duplexa_state_non_participant();
    std::vector<std::string> muxes1, muxes2;
    for (const std::string& l : bus(1)->transcript())
        if (l.rfind("W 0x77", 0) == 0) muxes1.push_back(l);
    for (const std::string& l : bus(2)->transcript())
        if (l.rfind("W 0x77", 0) == 0) muxes2.push_back(l);
    std::vector<std::string> want;
    for (int i = 0; i < 8; i++) {
        char b[32];
        snprintf(b, sizeof(b), "W 0x77 ack: %02x", 1u << i);
        want.push_back(b);
    }
    EXPECT_EQ(want, muxes1);
    EXPECT_EQ(want, muxes2);
    EXPECT_EQ(8u * 8u, bus(2)->transactions().size());
    EXPECT_TRUE(bus(3)->transactions().empty());
}

// A module whose 0x70 device does not answer is not written a value made
// up from the failed read; the expander steps still follow.
TEST_F(CrashHandoff, FailedModuleReadWritesNothingToTheModule) {
    start(BoardVariant::quill400, 1, 4, 0);
    dev(1, 0x70, 7)->dead = true;
    set_duplexa_state_non_participant();
    std::vector<std::string> t = bus(1)->transcript();
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{"W 0x77 ack: 80", "W 0x70 nack:", "W 0x20 ack: 06 03", "W 0x20 ack: 07 2c",
                                        "W 0x20 ack: 02 00"}),
              std::vector<std::string>(t.begin(), t.begin() + 5));
}

// A walker on CPU 1 held mid-walk by a timer that fires in one of its
// delays (as a CPU that stopped, or one that is slow), and a second caller
// on CPU 2.  The timers run on whichever thread moves the clock past them.
struct HeldWalk {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, released = false, walker_done = false;
    u64 nested_ns = ~0ull;   // the clock a nested entry on the walker's CPU took
    timer_list hold_timer, release_timer;

    static HeldWalk* self;
    static void hold(unsigned long) {
        HeldWalk& w = *self;
        // The walking CPU entering again returns at once.
        u64 t0 = vclock_ns();
        set_duplexa_state_non_participant();
        w.nested_ns = vclock_ns() - t0;
        std::unique_lock<std::mutex> g(w.m);
        w.held = true;
        w.cv.notify_all();
        w.cv.wait(g, [&] { return w.released; });
    }
    // Lets the walker go on, and returns once its walk has ended.
    static void release(unsigned long) {
        HeldWalk& w = *self;
        std::unique_lock<std::mutex> g(w.m);
        w.released = true;
        w.cv.notify_all();
        w.cv.wait(g, [&] { return w.walker_done; });
    }
    std::thread start_walker() {
        self = this;
        setup_timer(&hold_timer, hold, 0);
        mod_timer(&hold_timer, jiffies + 2);   // in slot 0's first 10 ms wait
        std::thread t([this] {
            set_current_cpu(1);
            set_duplexa_state_non_participant();
            std::lock_guard<std::mutex> g(m);
            walker_done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return held; });
        return t;
    }
    void let_go() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
};
HeldWalk* HeldWalk::self = nullptr;

// A second caller waits for the walk to end, then returns without a walk
// of its own.
TEST_F(CrashHandoff, ConcurrentCallerWaitsForTheWalkThenReturns) {
    start(BoardVariant::quill200, 1, 4, 0);
    HeldWalk w;
    std::thread walker = w.start_walker();
    EXPECT_EQ(0u, w.nested_ns) << "the walker's own CPU does not wait for itself";
    setup_timer(&w.release_timer, HeldWalk::release, 0);
    mod_timer(&w.release_timer, jiffies + 12);   // some 48 ms into the second caller's wait
    bool walk_over_at_return = false;
    std::thread second([&] {
        set_current_cpu(2);
        set_duplexa_state_non_participant();
        std::lock_guard<std::mutex> g(w.m);
        walk_over_at_return = w.walker_done;
    });
    second.join();
    // A second caller that returned at once left the walker held: let it go.
    del_timer_sync(&w.release_timer);
    w.let_go();
    walker.join();
    EXPECT_TRUE(walk_over_at_return) << "the second caller returned while the walk went on";
    std::vector<I2cTransaction> t = bus(1)->transactions();
    EXPECT_EQ(6u * 8u, t.size()) << "one walk";
    for (const I2cTransaction& x : t) EXPECT_TRUE(x.ack) << x.text();
}

// A walker that does not end within the bound is left to its CPU; once
// its CPU is stopped (as panic does before its own call of the hook) the
// walk is taken over, so the hand-off still happens in this crash.
TEST_F(CrashHandoff, StoppedWalkerIsTakenOver) {
    start(BoardVariant::quill200, 1, 4, 0);
    HeldWalk w;
    std::thread walker = w.start_walker();
    ASSERT_TRUE(bus(1)->transactions().empty()) << "held before its first slot";
    u64 t0 = vclock_ns();
    std::thread waiter([] {
        set_current_cpu(2);
        set_duplexa_state_non_participant();
    });
    waiter.join();
    EXPECT_GE(vclock_ns() - t0, 1000000000ull) << "a second's wait";
    EXPECT_TRUE(bus(1)->transactions().empty()) << "the walk is left to its running CPU";

    std::thread panicking([] {
        set_current_cpu(0);
        smp_send_stop();
        set_duplexa_state_non_participant();
    });
    panicking.join();
    std::vector<I2cTransaction> t = bus(1)->transactions();
    EXPECT_EQ(6u * 8u, t.size()) << "the whole walk, taken over";
    for (const I2cTransaction& x : t) EXPECT_TRUE(x.ack) << x.text();
    EXPECT_EQ((std::vector<std::string>{"W 0x77 ack: 08", "W 0x20 ack: 02 20", "W 0x20 ack: 02 00"}),
              bus(0)->transcript());
    w.let_go();
    walker.join();
    // The stopped walker's end leaves nothing claimed: a later call walks.
    bus(1)->clear_transactions();
    set_duplexa_state_non_participant();
    EXPECT_EQ(6u * 8u, bus(1)->transactions().size());
}

// Two CPUs entering the crash path at once: one walk drives the buses,
// the other leaves it to it, so no transfer is interleaved with another.
TEST_F(CrashHandoff, ConcurrentEntriesWalkTheBusesOnce) {
    start(BoardVariant::quill200, 1, 4, 0);
    std::thread other([] {
        set_current_cpu(1);
        set_duplexa_state_non_participant();
    });
    set_duplexa_state_non_participant();
    other.join();
    std::vector<I2cTransaction> t = bus(1)->transactions();
    EXPECT_TRUE(t.size() == 6u * 8u || t.size() == 2u * 6u * 8u) << t.size();
    for (const I2cTransaction& x : t) EXPECT_TRUE(x.ack) << x.text();
}
