// The board control register commands of /dev/cpld: record bytes, register
// timeline and lock, the route-processor check, bad user buffers and the
// permission, through both entries; the link retrain inside the hot-plug
// enable, the card interrupt inside the forwarding card reset enable.
#include "board/pyxl3_pci.h"
#include "boardredund/boardredund.h"
#include "board_cmds_env.h"
#include "kern/workqueue.h"

namespace {

using namespace board_cmds;
// Both boards are needed because the bits some commands reach depend on the card. Hot-plug disable
// with 0xFFFFF on a register of all ones leaves 0xfffffc00 on quill, where bits 0-9 are cleared,
// but 0xfff00000 on spire, where bits 0-19 are.
constexpr BoardVariant spire = BoardVariant::spire, quill = BoardVariant::quill200;
constexpr u32 guard = 0xC35A0000;   // the chassis-management guard word in bits 16-31

// Each register log shows a write's value but not a read's, so presets reveal which bits a command
// keeps. Enable does not mean set: HandoffEnable turns 0x7D into 0x06, clearing bits 0 and 3-6,
// setting bit 1 and keeping bit 2. Control 2 moves value bits up by 8, so all ones gives
// 0x3ff5f700, with value bits 12 and 22 meeting on bit 20. The size in a command number need not
// be the reply's length: 0x400B7AD1 says 11 and fills 11 bytes, while 0x40047A87 says 4 and fills
// 24. ChassisStatus returns 0x5A at byte 10, the low byte of the 0xC35A field.
const Cmd control_cmds[] = {
    // Control 0.
    {"Control0EnableBit3SelectsLocalTiming", 0x20007A86, true, spire, {{0x058, 0xF0000000}}, Arg::value, 0x8, {}, 0,
     {}, {"R 0x058", "W 0x058=0x03000000"}, {}},
    {"Control0EnableBit0ClearsAuxFirst", 0x20007A86, true, spire, {{0x104C, 0x3}}, Arg::value, 0x1, {}, 0, {},
     {"R 0x104c", "W 0x104c=0x00000002", "R 0x058", "W 0x058=0x00000001"}, {}},
    {"Control0EnableBits1_2_14_15", 0x20007A86, true, spire, {}, Arg::value, 0xC006, {}, 0, {},
     {"R 0x058", "W 0x058=0x00028006"}, {}},
    {"Control0EnableBits4To13", 0x20007A86, true, quill, {}, Arg::value, 0x3FF0, {}, 0, {},
     {"R 0x058", "W 0x058=0x00003ff0"}, {}},
    {"Control0DisableEverything", 0x20007A98, true, spire, {{0x058, 0xFFFFFFFF}, {0x104C, 0xFFFFFFFF}}, Arg::value,
     0xFFFF, {}, 0, {}, {"R 0x104c", "W 0x104c=0xfffffffe", "R 0x058", "W 0x058=0x0cfd4008"}, {}},
    {"Control0DisableBit3WithoutGnss", 0x20007A98, true, spire, {{0x058, 0xF3000001}}, Arg::value, 0x8, {}, 0, {},
     {"R 0x058", "W 0x058=0x00000001"}, {}},
    {"Control0Status", 0x40047A87, true, spire, {{0x058, 0x00F80184}}, Arg::out, 0, {}, 0, flags(24, {2, 8, 19}),
     {"R 0x058"}, {"R 0x058"}},
    // Control 2: value bits 0-2, 4-8, 10, 12-21 on register bit + 8; bit 22 on bit 20 too.
    {"Control2EnableBit22IsRegisterBit20", 0x20007A8A, true, spire, {}, Arg::value, 0x400000, {}, 0, {},
     {"R 0x0a0", "W 0x0a0=0x00100000"}, {}},
    {"Control2EnableBit12IsRegisterBit20", 0x20007A8A, true, spire, {}, Arg::value, 0x1000, {}, 0, {},
     {"R 0x0a0", "W 0x0a0=0x00100000"}, {}},
    {"Control2EnableEveryBit", 0x20007A8A, true, spire, {}, Arg::value, 0xFFFFFFFF, {}, 0, {},
     {"R 0x0a0", "W 0x0a0=0x3ff5f700"}, {}},
    {"Control2DisableEveryBit", 0x20007AA5, true, spire, {{0x0A0, 0xFFFFFFFF}}, Arg::value, 0xFFFFFFFF, {}, 0, {},
     {"R 0x0a0", "W 0x0a0=0xc00a08ff"}, {}},
    {"Control2Status", 0x40047A91, true, spire, {{0x0A0, 0xC00181FF}}, Arg::out, 0, {}, 0, flags(23, {0, 7, 8, 22}),
     {"R 0x0a0"}, {"R 0x0a0"}},
    // Control 3: value bits 1-10 on register bits 12-21, bit 11 on bit 23.
    {"Control3EnableBit0ChangesNothing", 0x20007A88, true, spire, {{0x0B8, 0x00000FFF}}, Arg::value, 0x1, {}, 0, {},
     {"R 0x0b8", "W 0x0b8=0x00000fff"}, {}},
    {"Control3EnableEveryBit", 0x20007A88, true, spire, {}, Arg::value, 0xFFFFFFFF, {}, 0, {},
     {"R 0x0b8", "W 0x0b8=0x00bff000"}, {}},
    {"Control3DisableEveryBit", 0x20007A9A, true, spire, {{0x0B8, 0xFFFFFFFF}}, Arg::value, 0xFFFFFFFF, {}, 0, {},
     {"R 0x0b8", "W 0x0b8=0xff400fff"}, {}},
    {"Control3Status", 0x40047A89, true, spire, {{0x0B8, 0x01800C00}}, Arg::out, 0, {}, 0, flags(13, {0, 12}),
     {"R 0x0b8"}, {"R 0x0b8"}},
    // Chassis management: the route-processor routine, then the command's own hold.
    {"ChassisEnableBit8", 0x20007AD2, true, spire, {}, Arg::value, 0x100, {}, 0, {},
     {"R 0x044", "W 0x044=0x00000400", "R 0x044", "W 0x044=0xc35a0400"}, {}},
    {"ChassisEnableBit10ReplacesTheGuardField", 0x20007AD2, true, spire, {{0x044, 0x12340000}}, Arg::value, 0x400,
     {}, 0, {}, {"R 0x044", "W 0x044=0xc35a0000", "R 0x044", "W 0x044=0xc35a0000"}, {}},
    {"ChassisEnableBits0To9", 0x20007AD2, true, quill, {}, Arg::value, 0x3FF, {}, 0, {},
     {"R 0x044", "W 0x044=0x00000dfd", "R 0x044", "W 0x044=0xc35a0dfd"}, {}},
    {"ChassisDisableBits0To9", 0x20007AD3, true, spire, {{0x044, 0xFFFFFFFF}}, Arg::value, 0x3FF, {}, 0, {},
     {"R 0x044", "W 0x044=0xfffff202", "R 0x044", "W 0x044=0xfffff202"}, {}},
    {"ChassisDisableBit10StillWritesTheGuard", 0x20007AD3, true, spire, {}, Arg::value, 0x400, {}, 0, {},
     {"R 0x044", "W 0x044=0xc35a0000", "R 0x044", "W 0x044=0xc35a0000"}, {}},
    {"ChassisStatus", 0x400B7AD1, true, spire, {{0x044, 0xC35A0D03}}, Arg::out, 0, {}, 0,
     reply(11, {{0, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 0x5A}}), {"R 0x044"}, {"R 0x044"}},
    // Spire chassis management: no board test.
    {"SpireChassisEnable", 0x20007ADF, true, spire, {}, Arg::value, 0x7FF, {}, 0, {},
     {"R 0x8010", "W 0x8010=0xc35a03ff"}, {}},
    {"SpireChassisEnableOnQuill", 0x20007ADF, true, quill, {}, Arg::value, 0x1, {}, 0, {},
     {"R 0x8010", "W 0x8010=0x00000001"}, {}},
    {"SpireChassisDisableOrsTheGuard", 0x20007AE1, true, spire, {{0x8010, 0x000003FF}}, Arg::value, 0x7FF, {}, 0,
     {}, {"R 0x8010", "W 0x8010=0xc35a0000"}, {}},
    {"SpireChassisStatus", 0x400B7ADE, true, spire, {{0x8010, 0x00000C01}}, Arg::out, 0, {}, 0, flags(11, {0, 10}),
     {"R 0x8010"}, {"R 0x8010"}},
    // Reset control.
    {"ResetEnable", 0x20007AB5, false, spire, {{0x01C, 0x02000000}}, Arg::value, 0xC0040, {}, 0, {},
     {"R 0x01c", "W 0x01c=0x00000404"}, {}},
    {"ResetEnableBit19SetsBit2Only", 0x20007AB5, false, spire, {}, Arg::value, 0x80000, {}, 0, {},
     {"R 0x01c", "W 0x01c=0x00000004"}, {}},
    {"ResetDisableBit19ClearsBits2And14", 0x20007AB6, false, spire, {{0x01C, 0xFFFFFFFF}}, Arg::value, 0x80000, {},
     0, {}, {"R 0x01c", "W 0x01c=0xffffbffb"}, {}},
    {"ResetDisableBit18SetsBit25", 0x20007AB6, false, quill, {{0x01C, 0x400}}, Arg::value, 0x40040, {}, 0, {},
     {"R 0x01c", "W 0x01c=0x02000000"}, {}},
    {"ResetStatus", 0x40157AB4, false, spire, {{0x01C, 0x01000400}}, Arg::out, 0, {}, 0, flags(21, {6, 20}),
     {"R 0x01c"}, {"R 0x01c"}},
    {"ResetStatusOtherBits", 0x40157AB4, false, spire, {{0x01C, 0xFEFFFBFF}}, Arg::out, 0, {}, 0, flags(21, {}),
     {"R 0x01c"}, {"R 0x01c"}},
    // Forwarding card reset.
    {"FpResetEnable", 0x20007AA7, false, spire, {}, Arg::value, 0x1, {}, 0, {},
     {"R 0x034", "R 0x610", "W 0x610=0x00000001"}, {}},
    {"FpResetDisable", 0x20007AA8, false, spire, {{0x610, 0x3}}, Arg::value, 0x1, {}, 0, {},
     {"R 0x610", "W 0x610=0x00000002"}, {}},
    {"FpResetStatus", 0x400F7AA6, false, spire, {{0x610, 0x3}}, Arg::out, 0, {}, 0, flags(15, {0}), {"R 0x610"},
     {"R 0x610"}},
    {"FpCpResetControlStoresTheValue", 0x80047A92, false, spire, {{0x604, 0xFFFFFFFF}}, Arg::value, 0x00ABCDEF, {}, 0,
     {}, {"W 0x604=0x00abcdef"}, {}},
    {"FpCpResetControlStatus", 0x40047A93, false, spire, {{0x604, 0x12345678}}, Arg::out, 0, {}, 0, word(0x12345678),
     {"R 0x604"}, {"R 0x604"}},
    {"CcCpControlEnable", 0x20007AFC, false, spire, {}, Arg::value, 0x1, {}, 0, {},
     {"R 0x404", "W 0x404=0x00000001"}, {}},
    {"CcCpControlEnableOtherBits", 0x20007AFC, false, spire, {}, Arg::value, 0xFE, {}, 0, {},
     {"R 0x404", "W 0x404=0x00000000"}, {}},
    {"CcCpControlDisable", 0x20007AFD, false, spire, {{0x404, 0xFF}}, Arg::value, 0x1, {}, 0, {},
     {"R 0x404", "W 0x404=0x000000fe"}, {}},
    // Hand-off FPGA: the enable clears bits 0 and 3-6 and sets bit 1.
    {"HandoffEnable", 0x20007AE4, true, spire, {{0x0B0, 0x7D}}, Arg::value, 0x7B, {}, 0, {},
     {"R 0x0b0", "W 0x0b0=0x00000006"}, {}},
    {"HandoffEnableBit2IsNotOne", 0x20007AE4, true, spire, {}, Arg::value, 0x4, {}, 0, {},
     {"R 0x0b0", "W 0x0b0=0x00000000"}, {}},
    {"HandoffDisable", 0x20007AE5, true, spire, {{0x0B0, 0x2}}, Arg::value, 0x7B, {}, 0, {},
     {"R 0x0b0", "W 0x0b0=0x00000079"}, {}},
    {"HandoffStatus", 0x40097AE3, true, spire, {{0x0B0, 0x301}}, Arg::out, 0, {}, 0, flags(9, {0, 8}), {"R 0x0b0"},
     {"R 0x0b0"}},
    // Forwarding ASIC JTAG.
    {"JtagEnableClearsBit2", 0x20007A9F, true, spire, {{0x0AC, 0x4}}, Arg::value, 0x3F, {}, 0, {},
     {"R 0x0ac", "W 0x0ac=0x0000003b"}, {}},
    {"JtagDisable", 0x20007AA0, true, spire, {{0x0AC, 0xFF}}, Arg::value, 0x3F, {}, 0, {},
     {"R 0x0ac", "W 0x0ac=0x000000c0"}, {}},
    {"JtagStatus", 0x40067A9E, true, spire, {{0x0AC, 0x65}}, Arg::out, 0, {}, 0, flags(6, {0, 2, 5}), {"R 0x0ac"},
     {"R 0x0ac"}},
    // PCIe hot-plug: the retrain ("pcie") between the read and the write, in the same hold.
    {"HotplugEnableQuillSlot5", 0x20007AAA, true, quill, {}, Arg::value, 0x84, {}, 0, {},
     {"R 0x0b4", "pcie", "W 0x0b4=0x00000084"}, {}},
    {"HotplugEnableQuillSpireBitRetrainsSlot0", 0x20007AAA, true, quill, {}, Arg::value, 0x800, {}, 0, {},
     {"R 0x0b4", "pcie", "W 0x0b4=0x00000000"}, {}},
    {"HotplugEnableSpireSlot7", 0x20007AAA, true, spire, {}, Arg::value, 0xC00, {}, 0, {},
     {"R 0x0b4", "pcie", "W 0x0b4=0x00000c00"}, {}},
    {"HotplugEnableWithoutSlotRetrainsNothing", 0x20007AAA, true, spire, {}, Arg::value, 0x303, {}, 0, {},
     {"R 0x0b4", "W 0x0b4=0x00000303"}, {}},
    {"HotplugDisableQuill", 0x20007AAB, true, quill, {{0x0B4, 0xFFFFFFFF}}, Arg::value, 0xFFFFF, {}, 0, {},
     {"R 0x0b4", "W 0x0b4=0xfffffc00"}, {}},
    {"HotplugDisableSpire", 0x20007AAB, true, spire, {{0x0B4, 0xFFFFFFFF}}, Arg::value, 0xFFFFF, {}, 0, {},
     {"R 0x0b4", "W 0x0b4=0xfff00000"}, {}},
    {"HotplugStatusSpire", 0x40147AAC, true, spire, {{0x0B4, 0x00080506}}, Arg::out, 0, {}, 0,
     flags(20, {0, 1, 7, 10, 19}), {"R 0x0b4"}, {"R 0x0b4"}},
    {"HotplugStatusQuill", 0x40147AAC, true, quill, {{0x0B4, 0xFFFFFFFF}}, Arg::out, 0, {}, 0,
     flags(20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), {"R 0x0b4"}, {"R 0x0b4"}},
};

// Register effects belong in rows of the table above. The tests below are for what those rows do
// not state: kernel log text, calls recorded by boardredund, queued events and lock order.
BOARD_CMD_SUITE(ControlCmd, control_cmds);

// The enable retrains the slot it chose, once, and names it in the kernel's line.
TEST_F(BoardCmdEnv, CpldHotplugEnableRetrainsTheHighestSlot) {
    // The cases fit slots 0-5 on value bits 2-7 and slots 6-15 on bits 10-19. So 0x84 names slots
    // 0 and 5 and only 5 is retrained, 0xC00 ends at bit 11 and gives slot 7, and 0xFFFFF ends at
    // bit 19 and gives slot 15. On quill, 0x800 lies outside the bits that board writes, yet still
    // retrains slot 0.
    struct Case { BoardVariant board; u32 v; int slot; };
    const Case cases[] = {{quill, 0x84, 5}, {quill, 0x800, 0}, {spire, 0xC00, 7}, {spire, 0xFFFFF, 15}, {spire, 0x4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        start(c.board);
        // Cleared after start(), so that nothing logged while the card comes up can be counted as
        // a retrain of this case.
        clear_log();
        long rc;
        run(Entry::legacy, 0x20007AAA, c.v, &rc);
        EXPECT_EQ(0, rc);
        std::vector<std::string> retrains;
        // The match must be at position 0, so a trace line that merely quotes this text further in
        // is not collected.
        for (const LogLine& l : log_lines())
            if (l.text.find("Retraining PCIe link for IM in slot:") == 0) retrains.push_back(l.text);
        // Comparing the whole list catches a missing retrain, a second one and a wrong slot at
        // once. The slot number must also end the line, so slot 1 cannot pass for slot 15.
        EXPECT_EQ(std::vector<std::string>{"Retraining PCIe link for IM in slot:" + std::to_string(c.slot)}, retrains);
        // Checked in each pass because the retrain runs between the read and the write of 0x0b4
        // with the lock held, and the path taken differs by board and slot.
        EXPECT_EQ(0, lockdep_reports());
    }
}

// A card interrupt pending when the forwarding card leaves reset is served
// first, in the same hold, and reaches the queue and boardredund.
TEST_F(BoardCmdEnv, CpldFpResetEnableServesAPendingCardInterrupt) {
    start(spire);
    // The recording functions live in a loaded module, so they are looked up by name at run time.
    // This has to come after start(), and a failed lookup must stop the test before the pointers
    // are called.
    auto* calls = reinterpret_cast<boardredund_test_calls_t*>(ksym_lookup("boardredund_test_calls"));
    auto* call = reinterpret_cast<boardredund_test_call_t*>(ksym_lookup("boardredund_test_call"));
    auto* reset = reinterpret_cast<boardredund_test_reset_t*>(ksym_lookup("boardredund_test_reset"));
    ASSERT_TRUE(calls && call && reset);
    // Calls recorded during start() would break the count of exactly one further down, so the
    // record is emptied before the interrupt is set up.
    reset();
    // A nonzero 0x034 is what makes the enable take the interrupt path. In the FpResetEnable row
    // it is zero, and the command goes from that single read straight to 0x610.
    cpld()->set_reg(0x034, 0x2);
    cpld()->set_reg(0x03C, 0x01000400);
    clear_log();
    long rc;
    // The order matters: 0x038 holds all ones while 0x034 is read again and its value 0x2 is
    // written back, then 0x038 goes to 0xfffffff0 and 0x03c is read. Only after that is bit 0 of
    // 0x610 set, so the pending event is handled before the card's reset state changes.
    EXPECT_EQ((Log{"R 0x034", "W 0x038=0xffffffff", "R 0x034", "W 0x034=0x00000002", "W 0x038=0xfffffff0", "R 0x03c",
                   "R 0x610", "W 0x610=0x00000001"}),
              run(Entry::legacy, 0x20007AA7, 1, &rc));
    EXPECT_EQ(0, rc);
    // The write of 0x2 leaves the register at 0, not 2: a one written to a pending bit clears it.
    EXPECT_EQ(0u, reg(0x034)) << "acknowledged";
    EXPECT_GE(level_of("FP reset enable: rp card interrupt WORKAROUD"), 6);
    // An assertion rather than an expectation, because entry 0 is fetched next and must exist.
    ASSERT_EQ(1, calls());
    boardredund_call c{};
    call(0, &c);
    EXPECT_EQ(boardredund_fn::softirq_fastswitch, c.fn);
    // The first argument is the pending word read from 0x034, the second the word then read from
    // 0x03c, both passed on unchanged.
    EXPECT_EQ(0x2u, c.arg0);
    EXPECT_EQ(0x01000400u, c.arg1);
    // One card event, queued before the reset bit was set.
    poke(buf_, Bytes(4, 0xEE));
    // The buffer was filled with 0xEE first, so the zeros in the expected reply prove that the
    // command wrote all four bytes.
    EXPECT_EQ(0, ioc(Entry::legacy, 0x40047AD8, buf_));
    EXPECT_EQ((Bytes{0, 0, 1, 0}), peek(buf_, 4));
    EXPECT_GE(work_drain(), 0);
}

// Checks the order of the two halves through their trace lines, since the register log alone
// cannot tell which function made an access. It then covers the refusal on another card type and
// the separate log levels.
TEST_F(BoardCmdEnv, CpldChassisControlRunsTheRouteProcessorRoutineFirst) {
    start(spire);
    long rc;
    clear_log();
    run(Entry::legacy, 0x20007AD2, 0x100, &rc);
    const int routine = log_index("cpld_ioctl_rp_chassis_control_enable: CPLD_IOCTRPCHASSISCONTROLENABLE");
    const int own = log_index("cpld_ioctl_pyxl_chassis_control_enable: CPLD_IOCTPYXLCHASSISCONTROLENABLE");
    // log_index() gives -1 for a missing line, and any line found would compare greater than that.
    // Without this assertion the order check could pass with the routine never run.
    ASSERT_GE(routine, 0);
    EXPECT_GT(own, routine);
    // Off the route processor both refuse, the routine first.
    tolva_gbdtype = 0x13;
    clear_log();
    // The empty log means that neither half reads or writes 0x044 before the card type is tested.
    EXPECT_EQ(Log{}, run(Entry::legacy, 0x20007AD3, 0x3FF, &rc));
    EXPECT_EQ(-EINVAL, rc);
    const int r2 = log_index("cpld_ioctl_rp_chassis_control_disable: CPLD_IOCTRPCHASSISCONTROLDISABLE");
    ASSERT_GE(r2, 0);
    // The command's own trace still appears after the routine's, so the routine's refusal does not
    // stop the command from being entered, and both traces are printed despite the refusal.
    EXPECT_GT(log_index("cpld_ioctl_pyxl_chassis_control_disable: CPLD_IOCTPYXLCHASSISCONTROLDISABLE"), r2);
    // The routine follows the CPLD core's log level, the command the board driver's.
    tolva_gbdtype = 0x10;
    {
        UserScope as(mgr());
        // The 2 is the number of bytes written, not the level. Level 1 is low enough to silence
        // the routine's trace, and the board driver's level is not touched here. The braces end
        // the manager's scope before the next command is run.
        ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "1\n"));
    }
    clear_log();
    run(Entry::legacy, 0x20007AD2, 0, &rc);
    // The full name is needed: a shorter text such as CHASSISCONTROLENABLE would also match the
    // command's own line, which must still be there.
    EXPECT_EQ(-1, log_index("CPLD_IOCTRPCHASSISCONTROLENABLE"));
    EXPECT_GE(log_index("CPLD_IOCTPYXLCHASSISCONTROLENABLE"), 0);
}

// The value of the forwarding card's CP reset word carries the write
// direction: it passes the address test of a 4-byte pointer first.
TEST_F(BoardCmdEnv, CpldFpCpResetValueIsCheckedAsAnAddress) {
    start(spire);
    long rc;
    clear_log();
    // 0xDEADBEEF lies above the caller's address space, so the command fails with no register
    // access, although the argument is only a number to store.
    EXPECT_EQ(Log{}, run(Entry::legacy, 0x80047A92, 0xDEADBEEF, &rc));
    EXPECT_EQ(-EFAULT, rc);
    EXPECT_TRUE(log_contains("address not readable"));
    // kTop - 4 is the highest value that passes, as its four bytes end exactly at the limit. The
    // register receives the argument itself, 0xbffffffc, not a word fetched from that address.
    // Using the compat entry here shows that it passes the value through unaltered.
    EXPECT_EQ(Log{"W 0x604=0xbffffffc"}, run(Entry::compat, 0x80047A92, kTop - 4, &rc));
    EXPECT_EQ(0, rc);
}

}  // namespace
