// Redundancy commands of /dev/cpld: this card's state, the two backplane
// lock handshakes with the peer, the link-state nibble, the duplexa record,
// the I2C-slave record and the switchover into boardredund.
#include "cpld_cmd_env.h"

namespace {

constexpr u32 kDuplexa = 0x03C, kDuplexaMask = 0x040;
// A 1 written to one of these bits clears it, so an update that wrote back the value it had just
// read would drop each source latched at that moment.
constexpr u32 kSources = 0x4000003D;   // bits 0, 2-5 and 30: acknowledged by a written 1

// Fixture for the commands that work on the duplexa register. Its tests compare the exact sequence
// of register reads and writes, so an interrupt handler touching the register in between would
// upset both the log and the latched bits.
class CpldDuplexa : public CpldCmdEnv {
protected:
    void SetUp() override {
        CpldCmdEnv::SetUp();
        // Sources stay latched in these tests: no duplexa interrupt takes them.
        set(kDuplexaMask, kSources);
        set(kDuplexa, 0);
    }
    // Runs in the reverse order of SetUp: the register is emptied first, so sources that a test
    // left latched are gone before the base fixture shuts down.
    void TearDown() override {
        set(kDuplexa, 0);
        CpldCmdEnv::TearDown();
    }
};
// Each TEST_P below runs twice, once through the legacy and once through the compat ioctl entry,
// so an expectation has to hold for both.
INSTANTIATE_TEST_SUITE_P(Cpld, CpldDuplexa, ::testing::Values(Entry::legacy, Entry::compat), entry_name);

// The command number carries its argument size from bit 16 up: 0x40127A76 encodes 0x12, the 18
// bytes of the duplexa record, and 0x400A7A9D the 10 bytes of the I2C-slave record. In the fourth
// column 'r' marks commands for the route processor only and 'a' those that other cards accept
// too.
constexpr CmdInfo kDuplexaCmds[] = {
    {0x20007ACF, "<6>cpld_ioctl_rp_duplexa_state: CPLD_IOCTRPDUPLEXASTATE", 'c', 'r', 'v', 0x03C},
    {0x20007AD0, "<6>cpld_ioctl_rp_duplexa_bplock_state: CPLD_IOCTRPDUPLEXABPLOCKSTATE", 'c', 'r', 'v', 0x03C},
    {0x20007A77, "<6>cpld_ioctl_rp_duplexa_bplock2_state: CPLD_IOCTRPDUPLEXABPLOCK2STATE", 'b', 'a', 'v', 0x03C},
    {0x80017A97, "<6>cpld_ioctl_rp_duplexa_link_state_set: CPLD_IOCTRPDUPLEXALNKSTSET", 'c', 'r', 'i', 0x03C},
    {0x40127A76, "<6>cpld_ioctl_pyxl_duplexa_interrupt_status: CPLD_IOCGPYXLDUPLEXAINTERRUPTSTATUS", 'b', 'r', 'o',
     0x03C},
    {0x400A7A9D, "<6>cpld_ioctl_pyxl_duplexa_i2c_slave_status: CPLD_IOCGPYXLDUPLEXAI2CSLAVESTATUS", 'b', 'r', 'o',
     0x0A8},
    {0x20007AD9, "<6>cpld_ioctl_rp_ha_switchover: CPLD_IOCTRPHASWITCHOVER", 'c', 'a', '-', 0},
};

TEST_P(CpldDuplexa, CpldDuplexaRefusalsBadPointersAndTraces) { check_common(kDuplexaCmds); }

TEST_P(CpldDuplexa, CpldDuplexaRecords) {
    // In 0x01060400, bits 16-17 hold 2 (record byte 9), bits 18-19 hold 1 (byte 10) and bits 24-25
    // hold 1 (byte 12). Bytes 5-7 are looked up from the nibble in bits 8-11: 4 gives 1, 0, 0 and
    // 13 gives 1, 1, 1, while 0 and 6 give three 0xFF.
    struct Case { u32 cmd, off, value; Bytes rec; };
    const Case cases[] = {
        // Bits 24, 18, 17 and 10: state 1, fields 1 and 2, link row 4.
        {0x40127A76, 0x03C, 0x01060400, {0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1, 0, 1, 0, 0, 0, 0, 0}},
        // Nibble 0110 names no slot.
        {0x40127A76, 0x03C, 0x00000600, {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Every listed bit but 27 and 30, and unlisted bits set too; row 13.
        {0x40127A76, 0x03C, 0xB7FDFDFF, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 0, 0, 1}},
        {0x40127A76, 0x03C, 0x48000000, {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
        // I2C slave: bits 0-8, then bit 10.
        {0x400A7A9D, 0x0A8, 0x000007A5, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1}},
        {0x400A7A9D, 0x0A8, 0xFFFFFA00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cmd << " " << c.value);
        expect_reply(c.cmd, c.off, c.value, c.rec);
    }
}

TEST_P(CpldDuplexa, CpldDuplexaStateAndLinkState) {
    // The state command keeps the low two bits of its argument and puts them in bits 24-25, so 6
    // is stored as 2 and 0x01000F00 becomes 0x02000F00 with the link nibble untouched. The link
    // command replaces bits 8-11 and leaves the state alone.
    struct Case { u32 cmd; kulong arg; Bytes in; u32 before; long rc; std::vector<std::string> log; };
    const Case cases[] = {
        {0x20007ACF, 6, {}, 0x01000F00, 0, {R(kDuplexa, 0x01000F00), W(kDuplexa, 0x02000F00)}},
        {0x20007ACF, 3, {}, 0x00000000, 0, {R(kDuplexa, 0), W(kDuplexa, 0x03000000)}},
        {0x80017A97, 0, {0x06}, 0x01000000, 0, {R(kDuplexa, 0x01000000), W(kDuplexa, 0x01000600)}},
        {0x80017A97, 0, {0x0F}, 0x00000500, 0, {R(kDuplexa, 0x00000500), W(kDuplexa, 0x00000F00)}},
        // A nibble above 15 is ignored: success, no access.
        {0x80017A97, 0, {0x10}, 0x01000500, 0, {}},
        {0x80017A97, 0, {0xFF}, 0x01000500, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cmd << " " << c.arg);
        set(kDuplexa, c.before);
        // An empty input means the command takes its argument by value; otherwise the bytes are
        // handed over through a user buffer.
        EXPECT_EQ(c.rc, c.in.empty() ? ioc(c.cmd, c.arg) : in(c.cmd, c.in));
        EXPECT_EQ(c.log, seen());
    }
}

// One lock command and the accesses it must make. Lock 1 uses bit 28 for this card and bit 20 for
// the peer; lock 2 uses bits 27 and 26.
struct LockCase {
    const char* name;
    u32 cmd;
    kulong value;
    u32 before;
    // Needed to stage the race: a peer bit already in the starting value would be refused at the
    // first read, before any write.
    u32 peer_after_write;   // what the peer shows right after this card's write
    long rc;
    std::vector<std::string> log;
    const char* conflict;   // the conflict trace, when one is printed
};
// A take reads, gives up with -EAGAIN if the peer's bit is set, else writes its own bit and reads
// back. If the peer's bit has appeared by then, it withdraws: 0, 0x10000000, 0x10100000, then
// 0x00100000 written. A release goes ahead whatever the peer asks and leaves the peer's bit as it
// was.
const LockCase kLockCases[] = {
    {"Lock1Take", 0x20007AD0, 1, 0, 0, 0, {R(kDuplexa, 0), W(kDuplexa, 0x10000000), R(kDuplexa, 0x10000000)}, nullptr},
    {"Lock1TakeTwice", 0x20007AD0, 1, 0x10000000, 0, -EAGAIN, {R(kDuplexa, 0x10000000)}, nullptr},
    {"Lock1PeerAsked", 0x20007AD0, 1, 0x00100000, 0, -EAGAIN, {R(kDuplexa, 0x00100000)}, nullptr},
    {"Lock1PeerAsksMeanwhile", 0x20007AD0, 1, 0, 1u << 20, -EAGAIN,
     {R(kDuplexa, 0), W(kDuplexa, 0x10000000), R(kDuplexa, 0x10100000), W(kDuplexa, 0x00100000)},
     "<6>cpld_ioctl_rp_duplexa_bplock_state: CPLD_IOCTRPDUPLEXABPLOCKSTATE conflict, unlock and retry"},
    {"Lock1ReleaseWhilePeerAsks", 0x20007AD0, 0, 0x10100000, 0, 0,
     {R(kDuplexa, 0x10100000), W(kDuplexa, 0x00100000), R(kDuplexa, 0x00100000)}, nullptr},
    {"Lock1ValueTwo", 0x20007AD0, 2, 0, 0, -EINVAL, {}, nullptr},
    {"Lock2Take", 0x20007A77, 1, 0x01000000, 0, 0,
     {R(kDuplexa, 0x01000000), W(kDuplexa, 0x09000000), R(kDuplexa, 0x09000000)}, nullptr},
    {"Lock2OtherLockHeld", 0x20007A77, 1, 0x10000000, 0, 0,
     {R(kDuplexa, 0x10000000), W(kDuplexa, 0x18000000), R(kDuplexa, 0x18000000)}, nullptr},
    {"Lock2PeerAsked", 0x20007A77, 1, 0x04000000, 0, -EAGAIN, {R(kDuplexa, 0x04000000)}, nullptr},
    {"Lock2PeerAsksMeanwhile", 0x20007A77, 1, 0, 1u << 26, -EAGAIN,
     {R(kDuplexa, 0), W(kDuplexa, 0x08000000), R(kDuplexa, 0x0C000000), W(kDuplexa, 0x04000000)},
     "<6>cpld_ioctl_rp_duplexa_bplock2_state: CPLD_IOCTRPDUPLEXABPLOCK2STATE conflict, unlock and retry"},
    {"Lock2ReleaseWhilePeerAsks", 0x20007A77, 0, 0x0C000000, 0, 0,
     {R(kDuplexa, 0x0C000000), W(kDuplexa, 0x04000000), R(kDuplexa, 0x04000000)}, nullptr},
    {"Lock2ValueTwo", 0x20007A77, 2, 0, 0, -EINVAL, {}, nullptr},
};

TEST_P(CpldDuplexa, CpldDuplexaBackplaneLocks) {
    for (const LockCase& c : kLockCases) {
        SCOPED_TRACE(c.name);
        set(kDuplexa, c.before);
        cpld()->set_duplexa_peer_after_write(c.peer_after_write);
        // Keeps messages of earlier cases out of the conflict count below.
        clear_log();
        EXPECT_EQ(c.rc, ioc(c.cmd, c.value));
        EXPECT_EQ(c.log, seen());
        // A refusal at the first read must not print the conflict trace; only a withdrawn request
        // does.
        EXPECT_EQ(c.conflict ? 1 : 0, log_count("conflict, unlock and retry"));
        if (c.conflict) {
            std::vector<LogLine> lines = log_lines();
            EXPECT_EQ(c.conflict, lines.back().shown());
        }
        // Without this the peer bit would also appear after the writes of later cases.
        cpld()->set_duplexa_peer_after_write(0);
    }
    // Lock 2 is not route-processor only.
    tolva_gbdtype = 32;
    set(kDuplexa, 0);
    EXPECT_EQ(0, ioc(0x20007A77, 1));
    EXPECT_EQ(0x08000000u, reg(kDuplexa));
}

// The read-modify-writes of the duplexa register write its interrupt
// sources as 0: a source latched while masked is still there to be taken
// once it is unmasked.
TEST_P(CpldDuplexa, CpldDuplexaUpdatesAcknowledgeNoSource) {
    // The starting values have every source latched, and the expected write holds none of them:
    // for Link, 0x4000093D must be written as 0x00000500.
    struct Case { const char* name; u32 cmd; kulong value; Bytes in; u32 before; u32 written; };
    const Case cases[] = {
        {"State", 0x20007ACF, 2, {}, kSources | 0x01000000, 0x02000000},
        {"Link", 0x80017A97, 0, {0x05}, kSources | 0x00000900, 0x00000500},
        {"Lock1Take", 0x20007AD0, 1, {}, kSources, 0x10000000},
        {"Lock2Release", 0x20007A77, 0, {}, kSources | 0x08000000, 0x00000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(kDuplexa, c.before);
        EXPECT_EQ(0, c.in.empty() ? ioc(c.cmd, c.value) : in(c.cmd, c.in));
        // Entry 0 is the read and entry 1 the update. The lock commands add a read-back, hence at
        // least two; stopping here keeps the index below in range.
        ASSERT_GE(seen().size(), 2u);
        EXPECT_EQ(W(kDuplexa, c.written), seen()[1]);
        EXPECT_EQ(kSources, reg(kDuplexa) & kSources);
    }
}

TEST_P(CpldDuplexa, CpldDuplexaSwitchoverCallsBoardredundWithoutALock) {
    // The call record is compared by growth, so calls made before this test do not matter.
    const size_t before = redund_calls().size();
    EXPECT_EQ(0, ioc(0x20007AD9, 0));
    EXPECT_TRUE(seen().empty()) << "no register access";
    std::vector<boardredund_call> calls = redund_calls();
    // Has to stop the test on a mismatch, since back() on an empty list is undefined.
    ASSERT_EQ(before + 1, calls.size());
    const boardredund_call& c = calls.back();
    EXPECT_EQ(boardredund_fn::switchover_event, c.fn);
    EXPECT_STREQ("", c.locks);
    // The switchover must be called from a context that may sleep, not from inside a spinlocked
    // register update.
    EXPECT_FALSE(c.atomic || c.irqs_off || c.hardirq);
    // Any card, any argument.
    tolva_gbdtype = 32;
    EXPECT_EQ(0, ioc(0x20007AD9, buf_));
    EXPECT_EQ(before + 2, redund_calls().size());
}

}  // namespace
