// The RTC on bus 10 and the clock-sync policy: the boot sets the system
// time from "rtc0", a time change reaches the RTC at the next half-second
// window, then every 659 s; reads from the wrong context or of a missing
// clock leave the caller's record alone.
#include <ctime>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/i2c.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/rtc.h"
#include "kern/sync.h"
#include "kern/time.h"
#include "kern/timekeeping.h"
#include "kern/workqueue.h"

extern rtc_device* zenq_rtc;

namespace {
class RtcSync : public CardFixture {
protected:
    I2cControllerModel* bus0() { return card().model<I2cControllerModel>("i2c0"); }
    Ds1307* rtc() { return static_cast<Ds1307*>(bus0()->bus().lookup(0x68, 0)); }
    // The RTC writes on the wire so far: the register-0 block writes.
    std::vector<std::string> rtc_writes() {
        std::vector<std::string> out;
        for (const std::string& l : bus0()->transcript())
            if (l.rfind("W 0x68 ack: 00 ", 0) == 0) out.push_back(l);
        return out;
    }
    // Moves time jiffy by jiffy, running the deferred RTC writes as they
    // come, until one more write is on the wire; the system time then.
    timespec advance_until_write(unsigned max_jiffies) {
        size_t before = rtc_writes().size();
        for (unsigned i = 0; i < max_jiffies; i++) {
            vclock_advance(1);
            work_drain();
            if (rtc_writes().size() > before) break;
        }
        timespec now;
        getnstimeofday(&now);
        return now;
    }
    static time_t at(int y, int mo, int d, int h, int mi, int s) {
        struct tm c{};
        c.tm_year = y - 1900;
        c.tm_mon = mo - 1;
        c.tm_mday = d;
        c.tm_hour = h;
        c.tm_min = mi;
        c.tm_sec = s;
        return timegm(&c);
    }
};

TEST_F(RtcSync, BootSetsTheSystemTimeFromTheRtc) {
    ASSERT_TRUE(boot(BoardVariant::quill400));
    // A fresh clock is halted: the driver starts it and asks for the time.
    EXPECT_TRUE(log_contains("rtc-ds1307 10-0068: SET TIME!"));
    EXPECT_TRUE(log_contains("rtc0: setting system clock to 2000-01-01 00:00:00 UTC (946684800)"));
    EXPECT_FALSE(rtc()->halted());
    EXPECT_LE(get_seconds() - 946684800ul, 1ul);
    EXPECT_NE(nullptr, ppc_md.get_rtc_time);
}

TEST_F(RtcSync, TimeChangeReachesTheRtcAtTheHalfSecondThenEvery659Seconds) {
    ASSERT_TRUE(boot(BoardVariant::spire));
    // Let the boot's own first sync go by.
    advance_until_write(2 * HZ);
    bus0()->clear_transactions();

    timespec t{at(2026, 12, 26, 12, 0, 0), 300000000};
    ASSERT_EQ(0, do_settimeofday(&t));
    timespec w = advance_until_write(2 * HZ);
    // The write comes in the window around 12:00:00.5 and carries the
    // system time plus one second.
    EXPECT_EQ(t.tv_sec, w.tv_sec);
    EXPECT_NEAR(double(w.tv_nsec), 500000000.0, double(TICK_NSEC));
    ASSERT_EQ(1u, rtc_writes().size());
    EXPECT_EQ("W 0x68 ack: 00 01 00 12 07 26 12 26", rtc_writes()[0]);   // 12:00:01, Saturday 26.12.26
    EXPECT_EQ(at(2026, 12, 26, 12, 0, 1), time_t(rtc()->now()));

    // Nothing more until 659 s later.
    vclock_advance(658 * HZ);
    work_drain();
    EXPECT_EQ(1u, rtc_writes().size());
    w = advance_until_write(4 * HZ);
    ASSERT_EQ(2u, rtc_writes().size());
    EXPECT_EQ(at(2026, 12, 26, 12, 11, 0), w.tv_sec);
    EXPECT_EQ("W 0x68 ack: 00 01 11 12 07 26 12 26", rtc_writes()[1]);
}

TEST_F(RtcSync, FailedReadLeavesTheRecordAndGivesBootTimeZero) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    rtc()->dead = true;
    rtc_time tm;
    tm.tm_year = 77;
    tm.tm_mday = 5;
    ppc_md.get_rtc_time(&tm);
    EXPECT_EQ(77, tm.tm_year);
    EXPECT_EQ(5, tm.tm_mday);
    EXPECT_NE(0, rtc_read_time(zenq_rtc ? zenq_rtc : rtc_class_open("rtc0"), &tm));
    timespec ts{123, 4};
    read_persistent_clock(&ts);
    EXPECT_EQ(0, ts.tv_sec);
    EXPECT_EQ(0, ts.tv_nsec);
}

int before_1970(rtc_time* tm) {
    *tm = rtc_time{};
    tm->tm_year = 60;
    tm->tm_mday = 1;
    return 0;
}

TEST_F(RtcSync, CalendarTimeBefore1970GivesZero) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    auto saved = ppc_md.get_rtc_time;
    ppc_md.get_rtc_time = before_1970;
    timespec ts{9, 9};
    read_persistent_clock(&ts);
    ppc_md.get_rtc_time = saved;
    EXPECT_EQ(0, ts.tv_sec);
    EXPECT_EQ(0, ts.tv_nsec);
}

TEST_F(RtcSync, ReadFromInterruptContextIsRefusedWithOneWarning) {
    ASSERT_TRUE(boot(BoardVariant::quill200));
    log_clear();
    rtc_time tm;
    tm.tm_year = 99;
    for (int i = 0; i < 2; i++) {
        irq_enter();
        ppc_md.get_rtc_time(&tm);
        irq_exit();
    }
    EXPECT_EQ(99, tm.tm_year);
    EXPECT_EQ(2, log_count("Kolvex: zenq_get_rtc_time called from incorrect context"));
    EXPECT_EQ(1, log_count("WARNING: at "));
    bug_count_reset();   // the warning is what this test is after
}
}  // namespace
