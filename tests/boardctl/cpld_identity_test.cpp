// Card identity commands of /dev/cpld: the version record with the card's
// class and subtype codes, the reset-reason code, the magic cookie, the
// status word, the CP control register and the boot-ROM select register,
// with their register accesses and cpld_lock.
#include "cpld_cmd_env.h"

namespace {

class CpldIdentity : public CpldCmdEnv {
protected:
    void SetUp() override {
        CpldCmdEnv::SetUp();
        subtype_ = tolva_subtype;
        bdtype_ = tolva_bdtype;
    }
    void TearDown() override {
        tolva_subtype = subtype_;
        tolva_bdtype = bdtype_;
        CpldCmdEnv::TearDown();
    }
    int subtype_ = 0, bdtype_ = 0;
};
INSTANTIATE_TEST_SUITE_P(Cpld, CpldIdentity, ::testing::Values(Entry::legacy, Entry::compat), entry_name);

constexpr CmdInfo kIdentityCmds[] = {
    {0x40147A81, nullptr, 'b', 'a', 'o', 0x000},
    {0x40047A82, nullptr, 'c', 'a', 'o', 0x004},
    {0x40087A83, nullptr, 'c', 'a', 'o', 0x008},
    {0x80087A84, "<6>cpld_ioctl_pyxl_cp_board_reset: CPLD_IOCSCPMAGICCOOKIE", 'b', 'a', 'v', 0x008},
    {0x40057A85, nullptr, 'c', 'a', 'o', 0x00C},
    {0x40087A8B, "<6>cpld_core_ioctl_get_cp_control: CPLD_IOCGCPCONTROL", 'c', 'a', 'o', 0x010},
    {0x20007A8C, "<6>cpld_core_ioctl_cp_control_enable: CPLD_IOCTCPCONTROLENABLE", 'c', 'a', 'v', 0x010},
    {0x20007A8D, "<6>cpld_core_ioctl_cp_control_disable: CPLD_IOCTCPCONTROLDISABLE", 'c', 'a', 'v', 0x010},
    {0x80047AA2, "<6>cpld_ioctl_cp_bootrom_sel: CPLD_IOCTCPBOOTROMSEL", 'b', 'r', 'v', 0x078},
    {0x40047AB1, "<6>cpld_ioctl_cp_bootrom_sel_status: ", 'b', 'r', 'o', 0x078},
};

TEST_P(CpldIdentity, CpldIdentityRefusalsBadPointersAndTraces) { check_common(kIdentityCmds); }

TEST_P(CpldIdentity, CpldIdentityVersionRecord) {
    struct Case { int gbdtype, subtype, bdtype; Bytes rec; };
    const Case cases[] = {
        // This card: class 1, route-processor code 32.
        {16, 36, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 0}},
        {16, 36, 0x40, {0x78, 56, 34, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 32, 1, 0, 0, 0}},
        {16, 31, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0}},
        {16, 257, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0}},
        {16, 30, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 33, 0, 0, 0, 0}},
        {16, 4, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Forwarding card: its own code table, no route-processor code.
        {32, 7, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}},
        {32, 36, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Carrier card: 0, 4 and 8 name themselves.
        {48, 8, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
        {48, 5, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {80, 1, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {64, 1, 0x10, {0x78, 56, 34, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    set(0x000, 0x12345678);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gbdtype << "/" << c.subtype);
        tolva_gbdtype = c.gbdtype;
        tolva_subtype = c.subtype;
        tolva_bdtype = c.bdtype;
        Bytes got;
        EXPECT_EQ(0, out(0x40147A81, 21, &got));
        Bytes want = c.rec;
        want.push_back(kFill);   // exactly 20 bytes copied
        EXPECT_EQ(want, got);
        // A read-only register read once, without cpld_lock.
        EXPECT_EQ(std::vector<std::string>{R(0x000, 0x12345678, false)}, seen());
    }
}

TEST_P(CpldIdentity, CpldIdentityResetReasonIsTheLowestBit) {
    struct Case { u32 reg; u8 code; };
    const Case cases[] = {{0x44, 8},  {0x1000, 0}, {0, 0},      {0x800, 12},        {0x400, 11},
                          {0x200, 1}, {0x1, 10},   {0x80, 3},   {0xFFFFF080, 3},    {0x30, 6},
                          {0x2, 9},   {0x8, 7},    {0x20, 5},   {0x40, 4},          {0x100, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.reg);
        set(0x004, c.reg);
        Bytes got;
        EXPECT_EQ(0, out(0x40047A82, 5, &got));
        EXPECT_EQ(Bytes({0, 0, 0, c.code, kFill}), got);
        EXPECT_EQ(std::vector<std::string>{R(0x004, c.reg, false)}, seen());
    }
}

TEST_P(CpldIdentity, CpldIdentityMagicCookieStatusAndControlRecords) {
    struct Case { u32 cmd, off, value; int gbdtype; Bytes rec; };
    const Case cases[] = {
        // Bit 31, 2 in bits 28-30, 0x12 in bits 0-7; the word without bit 31.
        {0x40087A83, 0x008, 0xA0000012, 16, {1, 2, 0x12, 0, 0x20, 0x00, 0x00, 0x12}},
        {0x40087A83, 0x008, 0x7FFFFF00, 32, {0, 7, 0x00, 0, 0x7F, 0xFF, 0xFF, 0x00}},
        // Bits 6, 5, 4, 3 then the slot number in bits 0-2.
        {0x40057A85, 0x00C, 0x6D, 16, {1, 1, 0, 1, 5}},
        {0x40057A85, 0x00C, 0xFFFFFF93, 16, {0, 0, 1, 0, 3}},
        // CP control: bits 3 and 4 do not exist on the route processor.
        {0x40087A8B, 0x010, 0xA5, 16, {1, 0, 1, 0xFF, 0xFF, 1, 0, 1}},
        {0x40087A8B, 0x010, 0x18, 16, {0, 0, 0, 0xFF, 0xFF, 0, 0, 0}},
        {0x40087A8B, 0x010, 0xFFFFFF18, 32, {0, 0, 0, 1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cmd << " " << c.value);
        tolva_gbdtype = c.gbdtype;
        expect_reply(c.cmd, c.off, c.value, c.rec);
    }
}

TEST_P(CpldIdentity, CpldIdentityWrites) {
    struct Case { u32 cmd; kulong arg; int gbdtype; u32 off, before; std::vector<std::string> log; };
    const Case cases[] = {
        // The magic cookie and boot-ROM select take the value whole, no read.
        {0x80087A84, 0x1234, 16, 0x008, 0xFFFFFFFF, {W(0x008, 0x1234)}},
        {0x80047AA2, 0x2, 16, 0x078, 0x5, {W(0x078, 0x2)}},
        // CP control enable/disable: bits 3 and 4 only off the route processor.
        {0x20007A8C, 0xFF, 16, 0x010, 0x00, {R(0x010, 0x00), W(0x010, 0xE7)}},
        {0x20007A8C, 0xFF, 16, 0x010, 0x18, {R(0x010, 0x18), W(0x010, 0xFF)}},
        {0x20007A8C, 0x18, 32, 0x010, 0x00, {R(0x010, 0x00), W(0x010, 0x18)}},
        {0x20007A8C, 0x100, 16, 0x010, 0xF000, {R(0x010, 0xF000), W(0x010, 0xF000)}},
        {0x20007A8D, 0xFF, 16, 0x010, 0x1FF, {R(0x010, 0x1FF), W(0x010, 0x118)}},
        {0x20007A8D, 0x19, 32, 0x010, 0xFF, {R(0x010, 0xFF), W(0x010, 0xE6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cmd << " " << c.arg);
        tolva_gbdtype = c.gbdtype;
        set(c.off, c.before);
        EXPECT_EQ(0, ioc(c.cmd, c.arg));
        EXPECT_EQ(c.log, seen());
    }
}

TEST_P(CpldIdentity, CpldIdentityBootRomSelectStatusStoresTheWord) {
    set(0x078, 0x01020304);
    Bytes got;
    EXPECT_EQ(0, out(0x40047AB1, 5, &got));
    EXPECT_EQ(Bytes({0x01, 0x02, 0x03, 0x04, kFill}), got);
    EXPECT_EQ(std::vector<std::string>{R(0x078, 0x01020304)}, seen());
}

// The values of the two whole-register writes pass the dispatcher's
// address test for the size their numbers encode before they are written.
TEST_P(CpldIdentity, CpldIdentityWriteValuesAreCheckedAsAddresses) {
    EXPECT_EQ(-EFAULT, ioc(0x80087A84, kTop - 7));
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(0, ioc(0x80087A84, kTop - 8));
    EXPECT_EQ(std::vector<std::string>{W(0x008, kTop - 8)}, seen());
    EXPECT_EQ(-EFAULT, ioc(0x80047AA2, kTop - 3));
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(0, ioc(0x80047AA2, kTop - 4));
    EXPECT_EQ(std::vector<std::string>{W(0x078, kTop - 4)}, seen());
}

}  // namespace
