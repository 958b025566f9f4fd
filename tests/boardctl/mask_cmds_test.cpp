// The interrupt mask, CP interrupt and interface-module detect commands of
// /dev/cpld: record bytes, register timeline and lock, the route-processor
// check, bad user buffers and the permission, through both entries.
#include "board_cmds_env.h"

namespace {

using namespace board_cmds;
// The chassis mask rows are where the two variants part: quill's status is 15 bytes read from
// 0x030 alone, while spire's is 21 bytes and also reads 0x8040. The 0x8000 detect status and
// enable rows expect the same access on both.
constexpr BoardVariant spire = BoardVariant::spire, quill = BoardVariant::quill200;

// A row gives the command, the preloaded registers, the argument, the expected return code and
// reply, and the expected register accesses in order. The closing list repeats those accesses in
// the Arg::out rows and is empty in the Arg::value and Arg::in rows. Reply bytes skip unused
// register bits, so byte and bit numbers drift apart: 0x80002042 has bits 1, 6, 13 and 31 set, bit
// 1 has no byte, and the others land in bytes 4, 10 and 23. Value bits follow yet another order,
// with value bit 14 reaching register bit 6 and value bit 8 reaching bit 13.
const Cmd mask_cmds[] = {
    // Local mask: bytes 0-15 bits 0, 3-11 but 12, 13, 16, 18-21; 16-17 none; 18-23 bits 26-31.
    {"LocalMaskStatusAllSet", 0x40197ABD, true, spire, {{0x028, 0xFFFFFFFF}}, Arg::out, 0, {}, 0,
     flags(25, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18, 19, 20, 21, 22, 23}),
     {"R 0x028"}, {"R 0x028"}},
    {"LocalMaskStatusPicksItsBits", 0x40197ABD, true, spire, {{0x028, 0x80002042}}, Arg::out, 0, {}, 0,
     flags(25, {4, 10, 23}), {"R 0x028"}, {"R 0x028"}},
    {"LocalEnableBit14IsRegisterBit6", 0x20007ABE, true, spire, {{0x028, 0xFFFFFFFF}}, Arg::value, 0x4000, {}, 0,
     {}, {"R 0x028", "W 0x028=0xffffffbf"}, {}},
    {"LocalEnableBit21IsRegisterBit31", 0x20007ABE, true, spire, {{0x028, 0xFFFFFFFF}}, Arg::value, 0x200000, {},
     0, {}, {"R 0x028", "W 0x028=0x7fffffff"}, {}},
    {"LocalEnableBit8IsRegisterBit13", 0x20007ABE, true, spire, {{0x028, 0xFFFFFFFF}}, Arg::value, 0x100, {}, 0,
     {}, {"R 0x028", "W 0x028=0xffffdfff"}, {}},
    {"LocalDisableEveryBit", 0x20007ABF, true, spire, {}, Arg::value, 0xFFFFFFFF, {}, 0, {},
     {"R 0x028", "W 0x028=0xfc3d2ff9"}, {}},
    // Chassis mask: bytes 0-13 bits 0-3, 6, 8, 12, 16, 17, 20-22, 25, 26 of 0x030; spire 15, 16, 18-20 of 0x8040.
    {"ChassisMaskStatusSpire", 0x400F7A7C, true, spire, {{0x030, 0xFFFFFFFF}, {0x8040, 0xFFFFFFFF}}, Arg::out, 0,
     {}, 0, flags(21, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 18, 19, 20}),
     {"R 0x030", "R 0x8040"}, {"R 0x030", "R 0x8040"}},
    {"ChassisMaskStatusBit6AndSecondBit3", 0x400F7A7C, true, spire, {{0x030, 0x40}, {0x8040, 0x8}}, Arg::out, 0,
     {}, 0, flags(21, {4, 18}), {"R 0x030", "R 0x8040"}, {"R 0x030", "R 0x8040"}},
    {"ChassisMaskStatusQuillIs15Bytes", 0x400F7A7C, true, quill, {{0x030, 0xFFFFFFFF}, {0x8040, 0xFFFFFFFF}},
     Arg::out, 0, {}, 0, flags(15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), {"R 0x030"}, {"R 0x030"}},
    {"ChassisDisableByte4AndByte18", 0x20007A7E, false, spire, {},
     Arg::in, 0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0}, 0, {},
     {"R 0x030", "W 0x030=0x00000040", "R 0x8040", "W 0x8040=0x00000008"}, {}},
    {"ChassisDisableEveryByte", 0x20007A7E, false, spire, {}, Arg::in, 0, Bytes(21, 0x5A), 0, {},
     {"R 0x030", "W 0x030=0x0673114f", "R 0x8040", "W 0x8040=0x0000003b"}, {}},
    {"ChassisDisableQuillLeavesTheSecondMask", 0x20007A7E, false, quill, {},
     Arg::in, 0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 0, {},
     {"R 0x030", "W 0x030=0x00000040"}, {}},
    // Card mask.
    {"CardMaskStatus", 0x40037AC7, true, spire, {{0x038, 0xFFFFFFFA}}, Arg::out, 0, {}, 0, flags(3, {1}),
     {"R 0x038"}, {"R 0x038"}},
    {"CardEnable15ClearsBits0To3And17", 0x20007AC8, true, spire, {{0x038, 0xFFFFFFFF}}, Arg::value, 15, {}, 0, {},
     {"R 0x038", "W 0x038=0xfffdfff0"}, {}},
    {"CardEnable7ClearsBits0To2", 0x20007AC8, true, spire, {{0x038, 0xFFFFFFFF}}, Arg::value, 7, {}, 0, {},
     {"R 0x038", "W 0x038=0xfffffff8"}, {}},
    {"CardDisable8SetsBit17", 0x20007AC9, true, spire, {}, Arg::value, 8, {}, 0, {},
     {"R 0x038", "W 0x038=0x00020000"}, {}},
    {"CardDisable15", 0x20007AC9, true, spire, {}, Arg::value, 15, {}, 0, {},
     {"R 0x038", "W 0x038=0x0002000f"}, {}},
    // Bit 3 goes with v exactly 15 only: 0x1F has bits 0-3 set and is not 15.
    {"CardEnable0x1FLeavesBit3", 0x20007AC8, true, spire, {{0x038, 0xFFFFFFFF}}, Arg::value, 0x1F, {}, 0, {},
     {"R 0x038", "W 0x038=0xfffdfff8"}, {}},
    {"CardDisable0x1FLeavesBit3", 0x20007AC9, true, spire, {}, Arg::value, 0x1F, {}, 0, {},
     {"R 0x038", "W 0x038=0x00020007"}, {}},
    // Duplexa mask: bits 0, 2-5 for value bits 0-4; bit 31 the other way round for value bit 6.
    {"DuplexaMaskStatus", 0x40057ACC, true, spire, {{0x040, 0x8000000E}}, Arg::out, 0, {}, 0,
     flags(5, {1, 2}), {"R 0x040"}, {"R 0x040"}},
    {"DuplexaEnableBit6SetsBit31Only", 0x20007ACD, true, spire, {{0x040, 0x3D}}, Arg::value, 0x40, {}, 0, {},
     {"R 0x040", "W 0x040=0x8000003d"}, {}},
    {"DuplexaEnableSources", 0x20007ACD, true, spire, {{0x040, 0xFFFFFFFF}}, Arg::value, 0x1F, {}, 0, {},
     {"R 0x040", "W 0x040=0xffffffc2"}, {}},
    {"DuplexaDisable0x140ClearsBit31Only", 0x20007ACE, true, spire, {{0x040, 0x8000003D}}, Arg::value, 0x140, {},
     0, {}, {"R 0x040", "W 0x040=0x0000003d"}, {}},
    {"DuplexaDisableSources", 0x20007ACE, true, spire, {}, Arg::value, 0x1F, {}, 0, {},
     {"R 0x040", "W 0x040=0x0000003d"}, {}},
    // CP interrupts: byte 3 bit 1, bytes 4-6 the link row of bits 10-13; bit 1 acknowledged after the copy.
    {"CpInterruptStatusCc", 0x20007AE8, false, spire, {{0x408, 0x2C02}}, Arg::out, 0, {}, 0,
     reply(15, {{3, 1}, {4, 0}, {5, 1}, {6, 1}}), {"R 0x408", "W 0x408=0x00000002"},
     {"R 0x408", "W 0x408=0x00000002"}},
    {"CpInterruptStatusFpNoLink", 0x20007AEB, false, spire, {{0x608, 0x1800}}, Arg::out, 0, {}, 0,
     reply(15, {{4, 0xFF}, {5, 0xFF}, {6, 0xFF}}), {"R 0x608", "W 0x608=0x00000002"},
     {"R 0x608", "W 0x608=0x00000002"}},
    {"CpInterruptStatusFpLinkSlot1", 0x20007AEB, false, quill, {{0x608, 0x3402}}, Arg::out, 0, {}, 0,
     reply(15, {{3, 1}, {4, 1}, {5, 1}, {6, 1}}), {"R 0x608", "W 0x608=0x00000002"},
     {"R 0x608", "W 0x608=0x00000002"}},
    {"CpInterruptEnableCc", 0x20007AEA, false, spire, {{0x40C, 0xFF}}, Arg::value, 2, {}, 0, {},
     {"R 0x40c", "W 0x40c=0x000000fd"}, {}},
    {"CpInterruptEnableCcWritesBackAnyway", 0x20007AEA, false, spire, {{0x40C, 0xFF}}, Arg::value, 0xFD, {}, 0,
     {}, {"R 0x40c", "W 0x40c=0x000000ff"}, {}},
    {"CpInterruptEnableFp", 0x20007AED, false, spire, {{0x60C, 0xFF}}, Arg::value, 2, {}, 0, {},
     {"R 0x60c", "W 0x60c=0x000000fd"}, {}},
    // Interface-module interrupt detect: whole registers, no variant test.
    {"ImDetectStatus", 0x40047AFA, false, spire, {{0x430, 0x12345678}}, Arg::out, 0, {}, 0, word(0x12345678),
     {"R 0x430"}, {"R 0x430"}},
    {"ImDetectEnable", 0x80047AF9, false, spire, {}, Arg::value, 0x3F, {}, 0, {}, {"W 0x434=0x0000003f"}, {}},
    {"ImDetectClear", 0x80047AFB, false, spire, {{0x430, 0x7}}, Arg::value, 0x5, {}, 0, {},
     {"W 0x430=0x00000005"}, {}},
    {"SpireImDetectStatus", 0x40047ADD, false, spire, {{0x8000, 0xA5A5}}, Arg::out, 0, {}, 0, word(0xA5A5),
     {"R 0x8000"}, {"R 0x8000"}},
    {"SpireImDetectStatusOnQuill", 0x40047ADD, false, quill, {{0x8000, 0x3}}, Arg::out, 0, {}, 0, word(0x3),
     {"R 0x8000"}, {"R 0x8000"}},
    {"SpireImDetectEnable", 0x80047AE0, false, spire, {}, Arg::value, 0x3FF, {}, 0, {}, {"W 0x8004=0x000003ff"},
     {}},
    {"SpireImDetectEnableOnQuill", 0x80047AE0, false, quill, {}, Arg::value, 0x1, {}, 0, {},
     {"W 0x8004=0x00000001"}, {}},
    {"SpireImDetectClear", 0x80047AFE, false, spire, {{0x8000, 0xFF}}, Arg::value, 0x81, {}, 0, {},
     {"W 0x8000=0x00000081"}, {}},
    // TURV state: byte 0 returned as it came, byte 1 the slot, byte 2 its presence.
    {"TurvSlot3IsBit4", 0x40097AE2, false, spire, {{0x43C, 0x10}}, Arg::inout, 0,
     {0xAB, 3, 0x77, 9, 9, 9, 9, 9, 9}, 0, reply(9, {{0, 0xAB}, {1, 3}, {2, 1}}), {"R 0x43c"}, {"R 0x43c"}},
    {"TurvSlot3Absent", 0x40097AE2, false, spire, {{0x43C, 0xFFFFFFEF}}, Arg::inout, 0,
     {0, 3, 1, 1, 1, 1, 1, 1, 1}, 0, reply(9, {{1, 3}}), {"R 0x43c"}, {"R 0x43c"}},
    {"TurvSlot0IsBit1", 0x40097AE2, false, quill, {{0x43C, 0x2}}, Arg::inout, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0,
     reply(9, {{2, 1}}), {"R 0x43c"}, {"R 0x43c"}},
    {"TurvSlot6IsSpireBit0", 0x40097AE2, false, spire, {{0x800C, 0x1}}, Arg::inout, 0,
     {0, 6, 0, 0, 0, 0, 0, 0, 0}, 0, reply(9, {{1, 6}, {2, 1}}), {"R 0x800c"}, {"R 0x800c"}},
    {"TurvSlot15IsSpireBit9", 0x40097AE2, false, spire, {{0x800C, 0x200}}, Arg::inout, 0,
     {0, 15, 0, 0, 0, 0, 0, 0, 0}, 0, reply(9, {{1, 15}, {2, 1}}), {"R 0x800c"}, {"R 0x800c"}},
    {"TurvSlot16Refused", 0x40097AE2, false, spire, {}, Arg::inout, 0, {0, 16, 0, 0, 0, 0, 0, 0, 0}, -EINVAL,
     reply(9, {{1, 16}}), {}, {}},
};

// The command word carries direction and size, and some commands do not match it: 0x400F7A7C
// encodes 15 bytes though spire returns 21, and 0x20007A7E encodes no argument though it reads a
// record. Keep the numbers as they are, since callers issue exactly these words. Enable rows
// mostly start from all ones and disable rows from zero, so the written value shows each bit
// touched: card enable 15 turns 0xFFFFFFFF into 0xfffdfff0, which is bits 0-3 and 17 cleared.
BOARD_CMD_SUITE(MaskCmd, mask_cmds);

// What the acknowledges and the presence inputs leave in the registers.
TEST_F(BoardCmdEnv, CpldCpInterruptStatusAcknowledgesOnlyBit1) {
    start(spire);
    // 0x2C02 is link bits 10, 11 and 13 plus the pending interrupt in bit 1.
    cpld()->set_reg(0x408, 0x2C02);
    long rc;
    run(Entry::legacy, 0x20007AE8, buf_, &rc);
    EXPECT_EQ(0, rc);
    // The acknowledge writes the constant 0x2 and the register clears the bits written as one, so
    // 0x2C02 becomes 0x2C00. Writing back the value just read would name the link bits too.
    EXPECT_EQ(0x2C00u, reg(0x408)) << "the link state stays";
    // A bad buffer acknowledges as well.
    cpld()->set_reg(0x608, 0x2);
    // The copy to the caller fails here, yet the acknowledge after it still runs. The interrupt is
    // gone from the register although the caller never received the status.
    run(Entry::legacy, 0x20007AEB, kUnmapped, &rc);
    EXPECT_EQ(-EFAULT, rc);
    EXPECT_EQ(0u, reg(0x608));
    // The detect clear acknowledges the bits it names.
    cpld()->set_reg(0x430, 0x7);
    // The argument is the mask itself, not a pointer to one.
    run(Entry::legacy, 0x80047AFB, 0x5, &rc);
    // Bits 0 and 2 are named by 0x5 and drop out of 0x7, leaving bit 1 pending.
    EXPECT_EQ(0x2u, reg(0x430));
}

// Disable and status must agree on which byte stands for which bit, so one record is written
// through the first and read back through the second.
TEST_F(BoardCmdEnv, CpldChassisMaskDisableThenStatusRoundTrip) {
    start(spire);
    long rc;
    // Only bytes 4 and 18 are set, one for each mask register. Byte 4 is bit 6 of 0x030, and byte
    // 18 is bit 3 of 0x8040, because the second register counts from byte 15.
    poke(buf_, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0});
    run(Entry::legacy, 0x20007A7E, buf_, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0x40u, reg(0x030));
    EXPECT_EQ(0x8u, reg(0x8040));
    // The buffer still holds the disable record, which would look like a correct answer if the
    // status copied nothing. Filling it with 0xEE rules that out.
    poke(buf_, Bytes(32, 0xEE));
    run(Entry::legacy, 0x400F7A7C, buf_, &rc);
    ASSERT_EQ(0, rc);
    // Peeking 22 bytes brings the byte just after the 21-byte record into the comparison.
    EXPECT_EQ(flags(21, {4, 18}), peek(buf_, 22));
}

// The interface-module detect enable and clear carry the write direction:
// their value passes the address test of a 4-byte pointer first.
TEST_F(BoardCmdEnv, CpldImDetectValueIsCheckedAsAnAddress) {
    start(spire);
    // These four words encode write direction and a size of 4, unlike the 0x2000 enables, whose
    // values get no such test.
    for (u32 cmd : {0x80047AF9u, 0x80047AFBu, 0x80047AE0u, 0x80047AFEu}) {
        SCOPED_TRACE(cmd);
        long rc;
        clear_log();
        // Four bytes starting at kTop - 3 run one byte past kTop, so the command is refused before
        // it touches a register.
        EXPECT_EQ(Log{}, run(Entry::legacy, cmd, kTop - 3, &rc));
        EXPECT_EQ(-EFAULT, rc);
        EXPECT_TRUE(log_contains("address not readable"));
        // kTop - 4 is the highest value whose four bytes still fit. It is then used as a plain
        // number, giving a single register write and no read through it.
        EXPECT_EQ(1u, run(Entry::compat, cmd, kTop - 4, &rc).size());
        EXPECT_EQ(0, rc);
    }
}

TEST_F(BoardCmdEnv, CpldMaskCommandsTraceTheirNames) {
    start(spire);
    struct T { u32 cmd; const char* line; };
    const T traces[] = {
        {0x40197ABD, "cpld_ioctl_pyxl_local_interrupt_mask_status: CPLD_IOCGPYXLLOCALINTERRUPTMASKSTATUS"},
        {0x20007ABE, "cpld_ioctl_pyxl_local_interrupt_enable: CPLD_IOCTPYXLLOCALINTERRUPTENABLE"},
        {0x20007ABF, "cpld_ioctl_pyxl_local_interrupt_disable: CPLD_IOCTPYXLLOCALINTERRUPTDISABLE"},
        {0x400F7A7C, "cpld_ioctl_pyxl_chassis_interrupt_mask_status: CPLD_IOCGPYXLCHASSISINTERRUPTMASKSTATUS"},
        {0x20007AE8, "CPLD_IOCGCPINTERRUPTSTATUS_CC"},
        {0x20007AEB, "CPLD_IOCGCPINTERRUPTSTATUS_FP"},
        {0x40097AE2, "CPLD_IOCGCCTURV_STATE"},
    };
    for (const T& t : traces) {
        SCOPED_TRACE(t.line);
        clear_log();
        long rc;
        // The return code is not looked at, only the trace. For the enable and disable commands
        // the address in buf_ simply serves as the mask value.
        run(Entry::legacy, t.cmd, buf_, &rc);
        // Level 6 is the kernel's info level.
        EXPECT_EQ(6, level_of(t.line));
    }
    // The card mask status follows the CPLD core's level, the rest the board driver's.
    UserScope as(mgr());
    // The write returns the two bytes of "1\n". This lowers the CPLD core's level only and leaves
    // the board driver's alone, which is what separates the next two commands.
    ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "1\n"));
    clear_log();
    long rc;
    run(Entry::legacy, 0x40037AC7, buf_, &rc);
    run(Entry::legacy, 0x40057ACC, buf_, &rc);
    // Both commands ran under the same setting, so the missing card line and the present duplexa
    // line together show that each trace obeys a different level.
    EXPECT_FALSE(log_contains("CPLD_IOCGRPCARDINTERRUPTMASKSTATUS"));
    EXPECT_TRUE(log_contains("CPLD_IOCGRPDUPLEXAINTERRUPTMASKSTATUS"));
}

}  // namespace
