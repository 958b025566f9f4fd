// The timing, network clock and GPS commands of /dev/cpld: record bytes,
// register timeline and lock, the route-processor check, bad user buffers
// and the permission, through both entries; the GNSS state that the
// control-0 disable consults.
#include "board_cmds_env.h"

namespace {

using namespace board_cmds;
constexpr BoardVariant spire = BoardVariant::spire, quill = BoardVariant::quill200;

const Cmd timing_cmds[] = {
    // Network clock: slot s source in bits 4s-4s+3, field in bits 16+2s, 17+2s.
    {"NwclkStatus", 0x40047A9B, false, spire, {{0x0A4, 0x0023050F}}, Arg::out, 0, {}, 0,
     reply(4, {{0, 0x3F}, {2, 0x25}}), {"R 0x0a4"}, {"R 0x0a4"}},
    {"NwclkSelectSlot2", 0x800C7A9C, false, spire, {{0x0A4, 0xFFFFFFFF}}, Arg::in, 0,
     {2, 0xAA, 0xAA, 0xAA, 0xFF, 0xFF, 0xFF, 0xA5, 0xBB, 0xBB, 0xBB, 0xBB}, 0, {},
     {"R 0x0a4", "W 0x0a4=0xffeff5ff"}, {}},
    {"NwclkSelectSlot0Zero", 0x800C7A9C, false, quill, {{0x0A4, 0xFFFFFFFF}}, Arg::in, 0,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {}, {"R 0x0a4", "W 0x0a4=0xfffcfff0"}, {}},
    {"NwclkSelectSlot4Refused", 0x800C7A9C, false, spire, {}, Arg::in, 0, {4, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0},
     -EINVAL, {}, {}, {}},
    // Timing block: bit 2 set for v bit 0, then cleared for v bit 1; bit 0 for v bit 2.
    {"TimingV3LeavesBit2Clear", 0x20007AD7, true, spire, {}, Arg::value, 3, {}, 0, {},
     {"R 0x1010", "W 0x1010=0x00000000"}, {}},
    {"TimingV5", 0x20007AD7, true, spire, {}, Arg::value, 5, {}, 0, {}, {"R 0x1010", "W 0x1010=0x00000005"}, {}},
    {"TimingV2ClearsBit2", 0x20007AD7, true, spire, {{0x1010, 0xFF}}, Arg::value, 2, {}, 0, {},
     {"R 0x1010", "W 0x1010=0x000000fb"}, {}},
    // GPS LED: 2 off; 0, 1, 3, 4 on; above 4 nothing.
    {"GpsLedOn", 0x80047AB4, false, spire, {}, Arg::in, 0, be32(1), 0, {}, {"R 0x014", "W 0x014=0x00000200"}, {}},
    {"GpsLedOn4", 0x80047AB4, false, quill, {}, Arg::in, 0, be32(4), 0, {}, {"R 0x014", "W 0x014=0x00000200"}, {}},
    {"GpsLedOff", 0x80047AB4, false, spire, {{0x014, 0xFFFFFFFF}}, Arg::in, 0, be32(2), 0, {},
     {"R 0x014", "W 0x014=0xfffffdff"}, {}},
    {"GpsLed5WritesNothing", 0x80047AB4, false, spire, {{0x014, 0x1}}, Arg::in, 0, be32(5), 0, {}, {"R 0x014"}, {}},
    {"GpsLedByteOrder", 0x80047AB4, false, spire, {}, Arg::in, 0, {2, 0, 0, 0}, 0, {}, {"R 0x014"}, {}},
    // GPS control.
    {"GpsCtrlOn", 0x80047ADA, true, spire, {{0x8030, 0xFF}, {0x8054, 0xFE}}, Arg::in, 0, be32(1), 0, {},
     {"R 0x1688", "W 0x1688=0x00000001", "W 0x8030=0x00000000", "W 0x8054=0x00000001"}, {}},
    {"GpsCtrlOff", 0x80047ADA, true, spire, {{0x1688, 0x3}, {0x8054, 0xE}}, Arg::in, 0, be32(0), 0, {},
     {"R 0x1688", "W 0x1688=0x00000002", "W 0x8030=0x00000001", "W 0x8054=0x00000000"}, {}},
    {"GpsCtrl2SetsAuxBit4", 0x80047ADA, true, spire, {}, Arg::in, 0, be32(2), 0, {},
     {"R 0x104c", "W 0x104c=0x00000010"}, {}},
    {"GpsCtrl3ClearsAuxBit4", 0x80047ADA, true, spire, {{0x104C, 0xFF}}, Arg::in, 0, be32(3), 0, {},
     {"R 0x104c", "W 0x104c=0x000000ef"}, {}},
    {"GpsCtrl4Refused", 0x80047ADA, true, spire, {}, Arg::in, 0, be32(4), -EINVAL, {}, {}, {}},
    // GNSS timing.
    {"GnssOnLeavesLocalTiming", 0x80047ADB, true, spire, {{0x058, 0x03000000}}, Arg::in, 0, be32(1), 0, {},
     {"R 0x058", "R 0x1688", "W 0x1688=0x00000002", "R 0x104c", "W 0x104c=0x00000004"}, {}},
    {"GnssOnSelectsGnss", 0x80047ADB, true, spire, {{0x058, 0xF1000000}}, Arg::in, 0, be32(1), 0, {},
     {"R 0x058", "R 0x1688", "W 0x1688=0x00000002", "W 0x058=0x02000000", "R 0x104c", "W 0x104c=0x00000004"}, {}},
    {"GnssOff", 0x80047ADB, true, spire, {{0x058, 0x02000001}, {0x1688, 0x3}, {0x104C, 0x5}}, Arg::in, 0, be32(0), 0,
     {}, {"R 0x058", "R 0x1688", "W 0x1688=0x00000001", "W 0x058=0x00000001", "R 0x104c", "W 0x104c=0x00000001"},
     {}},
    {"GnssOtherCodeIsOff", 0x80047ADB, true, quill, {{0x058, 0x03000000}, {0x1688, 0x2}}, Arg::in, 0, be32(7), 0, {},
     {"R 0x058", "R 0x1688", "W 0x1688=0x00000000", "R 0x104c", "W 0x104c=0x00000000"}, {}},
    // GPS check: bit 1 of 0x1688 as a u32.
    {"GpsCheck", 0x40047ADC, true, spire, {{0x1688, 0x3}}, Arg::out, 0, {}, 0, word(2), {"R 0x1688"}, {"R 0x1688"}},
    {"GpsCheckOff", 0x40047ADC, true, spire, {{0x1688, 0xFFFFFFFD}}, Arg::out, 0, {}, 0, word(0), {"R 0x1688"},
     {"R 0x1688"}},
};

BOARD_CMD_SUITE(TimingCmd, timing_cmds);

// GNSS timing on keeps control 0's timing source at 10 through its disable;
// off lets the disable clear it.
TEST_F(BoardCmdEnv, CpldGnssStateReachesControl0Disable) {
    start(spire);
    long rc;
    poke(buf_, be32(1));
    run(Entry::legacy, 0x80047ADB, buf_, &rc);
    ASSERT_EQ(0, rc);
    cpld()->set_reg(0x058, 0x03000000);
    EXPECT_EQ((Log{"R 0x058", "W 0x058=0x02000000"}), run(Entry::legacy, 0x20007A98, 0x8, &rc));
    poke(buf_, be32(0));
    run(Entry::compat, 0x80047ADB, buf_, &rc);
    ASSERT_EQ(0, rc);
    cpld()->set_reg(0x058, 0x03000000);
    EXPECT_EQ((Log{"R 0x058", "W 0x058=0x00000000"}), run(Entry::compat, 0x20007A98, 0x8, &rc));
    // A refused GNSS command changes nothing of it.
    poke(buf_, be32(1));
    run(Entry::legacy, 0x80047ADB, buf_, &rc);
    tolva_gbdtype = 0x13;
    poke(buf_, be32(0));
    run(Entry::legacy, 0x80047ADB, buf_, &rc);
    tolva_gbdtype = 0x10;
    EXPECT_EQ(-EINVAL, rc);
    cpld()->set_reg(0x058, 0);
    EXPECT_EQ((Log{"R 0x058", "W 0x058=0x02000000"}), run(Entry::legacy, 0x20007A98, 0x8, &rc));
}

TEST_F(BoardCmdEnv, CpldGpsMessages) {
    start(spire);
    long rc;
    clear_log();
    run(Entry::legacy, 0x80047AB4, kUnmapped, &rc);
    EXPECT_EQ(-EFAULT, rc);
    EXPECT_EQ(1, level_of("GPS LED CTRL: failed to copy "));
    // Whatever the log level.
    {
        UserScope as(mgr());
        ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "0\n"));
    }
    {
        UserScope as(mgr());
        ASSERT_EQ(0, sys_close(fd_));
    }
    ASSERT_EQ(0, unload());
    ASSERT_EQ(0, load("zenq_drv_log_level=-1"));
    {
        UserScope as(mgr());
        fd_ = sys_open("/dev/cpld", O_RDWR_K);
        ASSERT_GE(fd_, 3);
        ASSERT_EQ(3, uspace_write_file("/proc/sys/cpld/debug", "-1\n"));
    }
    clear_log();
    run(Entry::legacy, 0x80047AB4, kUnmapped, &rc);
    EXPECT_EQ(1, level_of("GPS LED CTRL: failed to copy "));
    tolva_gbdtype = 0x13;
    run(Entry::compat, 0x80047ADB, buf_, &rc);
    tolva_gbdtype = 0x10;
    EXPECT_EQ(-EINVAL, rc);
    EXPECT_TRUE(log_contains("GPS not configured"));
    // The table entries print no trace of their own.
    {
        UserScope as(mgr());
        ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "2\n"));
    }
    clear_log();
    for (u32 cmd : {0x20007AD7u, 0x80047AB4u, 0x80047ADAu, 0x80047ADBu, 0x40047ADCu}) run(Entry::legacy, cmd, buf_, &rc);
    EXPECT_EQ(-1, level_of("gps"));
    EXPECT_EQ(-1, level_of("timing"));
}

}  // namespace
