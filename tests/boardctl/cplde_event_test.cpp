// The interrupt event queue as the manager drains it: per type, a status
// and a clear issued before the type query work on the live register and
// leave the event queued; after the query they return and remove it.
#include <thread>
#include "cplde_env.h"

namespace {

struct Protocol {
    const char* name;
    CpldLine line;
    u32 status_reg;
    u32 raw_before;       // register value placed before the interrupt (no side effect)
    u32 latch;            // source bits the hardware latches
    u32 second_raw;       // chassis: the second status word at interrupt time
    unsigned status_cmd;
    size_t status_len;
    u32 live, second_live;  // registers set after the interrupt
    Bytes live_rec;       // status record from the live registers
    Bytes queued_rec;     // status record from the queued event
    unsigned clear_cmd;
    bool clear_by_record;
    kulong clear_before;  // value or, for a record command, its one set byte
    u32 clear_before_write;
    u8 query_byte;
    kulong clear_after;
    u32 clear_after_write;  // ~0: the clear after the query writes nothing
};

Bytes with(size_t n, std::initializer_list<std::pair<size_t, u8>> bytes) {
    Bytes b(n, 0);
    for (auto [i, v] : bytes) b[i] = v;
    return b;
}

const Protocol protocols[] = {
    {"local", CpldLine::local, 0x024, 0, 0x04010009, 0, cmd::local_status, 27, 0x10, 0,
     with(27, {{2, 1}}), with(27, {{0, 1}, {1, 1}, {11, 1}, {18, 1}}),
     cmd::local_clear, false, 1, 0x1, 0, 0x10000, 0x04000000},
    {"chassis", CpldLine::chassis, 0x02C, 0, 0x02000041, 0x8, cmd::chassis_status, 22, 0x2, 0x1,
     with(22, {{1, 1}, {17, 1}}), with(22, {{0, 1}, {4, 1}, {12, 1}, {18, 1}}),
     cmd::chassis_clear, true, 12, 0x4, 1, 0, ~0u},
    {"card", CpldLine::card, 0x034, 0, 0x04000401, 0, cmd::card_status, 19, 0x100, 0,
     with(19, {{3, 1}}), with(19, {{0, 1}, {5, 1}, {7, 1}}),
     cmd::card_clear, false, 15, 0x0002000F, 2, 7, ~0u},
    {"duplexa", CpldLine::duplexa, 0x03C, 0x01000400, 0x1, 0, cmd::duplexa_status, 17, 0x00000604, 0,
     with(17, {{1, 1}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}}), with(17, {{0, 1}, {5, 1}, {12, 1}}),
     // The live word's latched source bit 2 is written 0: only bit 0 is acknowledged.
     cmd::duplexa_clear, false, 1, 0x00000601, 3, 1, ~0u},
};

class CpldEventProtocol : public CpldEventEnv, public ::testing::WithParamInterface<Protocol> {
protected:
    long clear(const Protocol& p, kulong arg) {
        if (!p.clear_by_record) return ioctl_val(p.clear_cmd, arg);
        return ioctl_in(p.clear_cmd, rec(22, {size_t(arg)}));
    }
};

TEST_P(CpldEventProtocol, StatusAndClearBeforeAndAfterTheQuery) {
    const Protocol& p = GetParam();
    start();
    if (p.raw_before) set(p.status_reg, p.raw_before);
    if (p.second_raw) set(0x8014, p.second_raw);
    EXPECT_EQ(0u, poll_cpld());
    m().latch_status(p.line, p.latch);
    EXPECT_EQ(0x41u, poll_cpld()) << "an event waits";

    // The live registers now differ from what the handler read (masked, so
    // they raise no interrupt of their own).
    for (u32 mask : {0x028u, 0x030u, 0x038u, 0x040u, 0x8040u}) set(mask, 0xFFFFFFFF);
    set(p.status_reg, p.live);
    if (p.second_raw) set(0x8014, p.second_live);
    Bytes b;
    ASSERT_EQ(0, ioctl_out(p.status_cmd, p.status_len, &b));
    EXPECT_EQ(p.live_rec, b) << "before the query: the live register";

    m().clear_log();
    ASSERT_EQ(0, clear(p, p.clear_before));
    EXPECT_EQ(p.clear_before_write, last_write(p.status_reg)) << "an unseen head is not removed: the register is";
    if (p.second_raw) {
        EXPECT_EQ(0u, last_write(0x8014));
    }
    EXPECT_EQ(0x41u, poll_cpld());

    Bytes q = query();
    Bytes want_q(4, 0);
    want_q[p.query_byte] = 1;
    EXPECT_EQ(want_q, q);

    ASSERT_EQ(0, ioctl_out(p.status_cmd, p.status_len, &b));
    if (p.line == CpldLine::local) {
        // The local status command always reads the register.
        EXPECT_EQ(p.live_rec, b);
        set(p.status_reg, p.latch);
        ASSERT_EQ(0, ioctl_out(p.status_cmd, p.status_len, &b));
    }
    EXPECT_EQ(p.queued_rec, b) << "after the query: the status as queued";

    m().clear_log();
    ASSERT_EQ(0, clear(p, p.clear_after));
    EXPECT_EQ(p.clear_after_write, last_write(p.status_reg));
    EXPECT_EQ(0u, poll_cpld()) << "the head is gone";
    EXPECT_EQ(Bytes(4, 0), query());
}

INSTANTIATE_TEST_SUITE_P(CpldEvent, CpldEventProtocol, ::testing::ValuesIn(protocols),
                         [](const auto& info) { return std::string(info.param.name); });

class CpldEvent : public CpldEventEnv {
protected:
    // One chassis interrupt with source bit 0.
    void chassis_irq() { m().latch_status(CpldLine::chassis, 0x1); }
    // Type query and chassis clear of the head, as the manager drains.
    void drain_one_chassis() {
        ASSERT_EQ(Bytes({0, 1, 0, 0}), query());
        ASSERT_EQ(0, ioctl_in(cmd::chassis_clear, Bytes(22, 0)));
    }
    int queued_chassis() {
        int n = 0;
        while (query() == Bytes({0, 1, 0, 0})) {
            ioctl_in(cmd::chassis_clear, Bytes(22, 0));
            n++;
        }
        return n;
    }
};

TEST_F(CpldEvent, EmptyQueue) {
    start();
    EXPECT_EQ(Bytes(4, 0), query());
    set(0x038, 0xFFFFFFFF);
    set(0x034, 0x1);
    Bytes b;
    ASSERT_EQ(0, ioctl_out(cmd::card_status, 19, &b));
    EXPECT_EQ(with(19, {{0, 1}}), b);
    m().clear_log();
    ASSERT_EQ(0, ioctl_val(cmd::card_clear, 8));
    EXPECT_EQ(0x00020000u, last_write(0x034)) << "v = 8: only bit 17";
}

TEST_F(CpldEvent, RpOnlyCommandsRefusedOffTheRouteProcessor) {
    start();
    tolva_gbdtype = 32;
    m().clear_log();
    Bytes b;
    for (unsigned c : {cmd::local_status, cmd::chassis_status, cmd::card_status, cmd::duplexa_status})
        EXPECT_EQ(-EINVAL, ioctl_out(c, 4, &b)) << std::hex << c;
    for (unsigned c : {cmd::local_clear, cmd::card_clear, cmd::duplexa_clear})
        EXPECT_EQ(-EINVAL, ioctl_val(c, 1)) << std::hex << c;
    EXPECT_TRUE(m().log().empty()) << "refused commands touch nothing";
    EXPECT_EQ(0, ioctl_out(cmd::irq_status, 4, &b));
    tolva_gbdtype = 16;
}

TEST_F(CpldEvent, BadUserPointers) {
    start();
    chassis_irq();
    query();
    EXPECT_EQ(-EFAULT, ioctl_val(cmd::chassis_clear, 0xBFFFFFF0u));
    EXPECT_EQ(Bytes({0, 1, 0, 0}), query()) << "a clear whose record cannot be read changes nothing";
    m().clear_log();
    EXPECT_EQ(-EFAULT, ioctl_val(cmd::chassis_enable, 0xBFFFFFF0u));
    EXPECT_TRUE(m().writes().empty());
}

// Above 300 pending chassis events the next interrupt masks sources 0, 1,
// 3 and 4, acknowledges them and queues nothing; the enable lifts the
// throttle only once no chassis event is pending.
TEST_F(CpldEvent, ThrottleBoundary) {
    start();
    ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "2\n"));
    for (int i = 0; i < 300; i++) chassis_irq();
    EXPECT_EQ(0, log_count("passing threshold"));
    chassis_irq();   // 300 pending: still queued, 301 now
    EXPECT_EQ(0, log_count("passing threshold"));
    EXPECT_EQ(0u, reg(0x030) & 0x1B);

    m().clear_log();
    chassis_irq();   // 301 pending: throttled
    EXPECT_EQ(1, log_count("No. of pending chasints passing threshold count: 301, threshold: 300"));
    EXPECT_EQ(1, log_count("Disabling RP chassis interrupt"));
    EXPECT_EQ(0x1Bu, reg(0x030) & 0x1B) << "sources 0, 1, 3 and 4 masked";
    EXPECT_EQ(0x1Bu, last_write(0x02C));

    // A pulse on the masked line repeats the masking.
    m().pulse(CpldLine::chassis);
    EXPECT_EQ(1, log_count("CPLD chassis interrupt disabled but still receiving"));

    for (int i = 0; i < 300; i++) drain_one_chassis();
    m().clear_log();
    Bytes en = rec(21, {0, 1, 3, 4, 15});
    EXPECT_EQ(0, ioctl_in(cmd::chassis_enable, en));
    EXPECT_TRUE(m().writes_in(0x030, 4).empty()) << "one event pending: refused without a register write";
    EXPECT_EQ(0x1Bu, reg(0x030) & 0x1B);

    drain_one_chassis();
    set(0x8040, 0x3F);
    EXPECT_EQ(0, ioctl_in(cmd::chassis_enable, en));
    EXPECT_EQ(1, log_count("Chasint is enabled (pending 0)"));
    // Bytes 0, 1 and 3 name bits 0, 1 and 3; byte 4 names bit 6, and no
    // byte of the record names bit 4.
    EXPECT_EQ(0x10u, reg(0x030) & 0x1B) << "unmasked";
    EXPECT_EQ(0x3Eu, reg(0x8040)) << "byte 15 clears bit 0 of the second mask";
    chassis_irq();
    EXPECT_EQ(1, queued_chassis()) << "queueing again";
}

// An event that could not be allocated is not counted as pending, so the
// manager can always drain the count to zero and lift the throttle.
TEST_F(CpldEvent, LostEventIsNotPending) {
    start();
    for (int i = 0; i < 300; i++) chassis_irq();
    fault_inject("mempool_alloc", 1);
    chassis_irq();   // lost
    chassis_irq();   // 300 pending: queued
    chassis_irq();   // 301 pending: throttled
    EXPECT_EQ(0x1Bu, reg(0x030) & 0x1B);
    EXPECT_EQ(301, queued_chassis());
    EXPECT_EQ(0, ioctl_in(cmd::chassis_enable, rec(21, {0})));
    EXPECT_EQ(0u, reg(0x030) & 0x1) << "the throttle lifts once the queue is drained";
}

// The pool's 32 reserved elements carry the queue when the allocator fails.
TEST_F(CpldEvent, ReserveBacksTheAllocator) {
    start();
    fault_inject("kmalloc", 1, 40);
    for (int i = 0; i < 33; i++) chassis_irq();
    fault_reset();
    EXPECT_EQ(32, queued_chassis());
}

// Two managers clearing the same seen head through the compat entry, which
// has no big kernel lock of its own: one event goes per seen head.
TEST_F(CpldEvent, CompatClearsRemoveOneEventEach) {
    start();
    task_struct* other = uspace_create_task("cpldmgr2", true);
    uaddr_t obuf = uspace_alloc(other, 4096);
    int ofd;
    {
        UserScope as(other);
        ofd = sys_open("/dev/cpld", O_RDWR_K);
    }
    ASSERT_GE(ofd, 3);
    Bytes zero(22, 0);
    uspace_poke(other, obuf, zero.data(), zero.size());
    uspace_poke(mgr_, buf_, zero.data(), zero.size());
    constexpr int rounds = 40;
    for (int i = 0; i < 2 * rounds; i++) chassis_irq();
    for (int r = 0; r < rounds; r++) {
        ASSERT_EQ(Bytes({0, 1, 0, 0}), query());
        std::thread t([&] {
            UserScope as(other);
            sys_compat_ioctl(ofd, cmd::chassis_clear, obuf);
        });
        ioctl_val(cmd::chassis_clear, buf_, true);
        t.join();
    }
    EXPECT_EQ(rounds, queued_chassis()) << "the second clear of a round found an unseen head";
    {
        UserScope as(other);
        sys_close(ofd);
    }
    uspace_destroy_task(other);
}

// With no seen head the clears and the enable work on the live registers:
// every request bit lands on the register bit its record or value names.
TEST_F(CpldEvent, ClearsAndEnableMapTheirBits) {
    start();
    for (u32 mask : {0x028u, 0x030u, 0x038u, 0x040u, 0x8040u}) set(mask, 0xFFFFFFFF);
    struct ValueClear { unsigned c; kulong v; u32 reg; u32 want; };
    const ValueClear values[] = {
        {cmd::local_clear, 0x47, 0x024, 0x00000419},      // v bits 0, 1, 2, 6 -> 0, 3, 4, 10
        {cmd::local_clear, 0x10000, 0x024, 0x04000000},   // v bit 16 -> 26
        {cmd::local_clear, 0x38, 0x024, 0},               // v bits 3-5 name nothing
        {cmd::card_clear, 7, 0x034, 0x7},
        {cmd::card_clear, 15, 0x034, 0x0002000F},
        {cmd::card_clear, 8, 0x034, 0x00020000},
        {cmd::card_clear, 0x1F, 0x034, 0x00020007},     // bit 3 only for v exactly 15
    };
    for (const ValueClear& c : values) {
        SCOPED_TRACE(c.v);
        m().clear_log();
        ASSERT_EQ(0, ioctl_val(c.c, c.v));
        EXPECT_EQ(c.want, last_write(c.reg));
    }
    // Duplexa: a read-modify-write; v bits 0-5 -> 0, 2, 3, 4, 5, 30.
    set(0x03C, 0x01000400);
    m().clear_log();
    ASSERT_EQ(0, ioctl_val(cmd::duplexa_clear, 0x3F));
    EXPECT_EQ(0x4100043Du, last_write(0x03C));
    // Only the named source is acknowledged: the others, latched and
    // masked, stay latched, and the card's own bits are written unchanged.
    struct DuplexaClear { kulong v; u32 write; u32 after; };
    const DuplexaClear dclears[] = {
        {0x01, 0x01000501, 0x4100053C},
        {0x20, 0x41000500, 0x0100053D},
        {0x06, 0x0100050C, 0x41000531},
        {0x00, 0x01000500, 0x4100053D},
    };
    for (const DuplexaClear& c : dclears) {
        SCOPED_TRACE(c.v);
        set(0x03C, 0x01000500);
        m().latch_status(CpldLine::duplexa, 0x4000003D);
        ASSERT_EQ(0x4100053Du, reg(0x03C));
        m().clear_log();
        ASSERT_EQ(0, ioctl_val(cmd::duplexa_clear, c.v));
        EXPECT_EQ(c.write, last_write(0x03C));
        EXPECT_EQ(c.after, reg(0x03C));
    }

    struct RecordClear { std::initializer_list<size_t> bytes; u32 want_2c; u32 want_8014; };
    const RecordClear records[] = {
        {{0, 1, 4}, 0x7, 0},
        {{12}, 0x4, 0},
        {{2, 3}, ~0u, 0},    // no byte of the first word: 0x02C is not written
        {{17}, ~0u, 1},      // the second word's own source
    };
    for (const RecordClear& r : records) {
        m().clear_log();
        ASSERT_EQ(0, ioctl_in(cmd::chassis_clear, rec(22, r.bytes)));
        EXPECT_EQ(r.want_2c, last_write(0x02C));
        EXPECT_EQ(r.want_8014, last_write(0x8014));
    }

    // Enable: bytes 0-13 unmask bits 0-3, 6, 8, 12, 16, 17, 20-22, 25, 26 of
    // 0x030 (byte 14 unused); bytes 15, 16, 18-20 bits 0, 1, 3-5 of 0x8040.
    Bytes all(21, 1);
    ASSERT_EQ(0, ioctl_in(cmd::chassis_enable, all));
    EXPECT_EQ(~0x0673114Fu, reg(0x030));
    EXPECT_EQ(~0x3Bu, reg(0x8040));
}

// Off the spire card the chassis records are the short ones: 17 status
// bytes, a 17-byte clear and a 15-byte enable that leave the second
// chassis word alone; the handler still acknowledges that word.
TEST_F(CpldEvent, ChassisRecordsOffTheSpireCard) {
    start(BoardVariant::quill200);
    m().clear_log();
    m().latch_status(CpldLine::chassis, 0x1);
    EXPECT_FALSE(m().writes_in(0x8014, 4).empty());
    EXPECT_FALSE(m().writes_in(0x8040, 4).empty());
    ASSERT_EQ(Bytes({0, 1, 0, 0}), query());
    ASSERT_EQ(0, ioctl_in(cmd::chassis_clear, Bytes(22, 0)));

    for (u32 mask : {0x030u, 0x8040u}) set(mask, 0xFFFFFFFF);
    set(0x02C, 0xFFFFFFFF);
    set(0x8014, 0xFFFFFFFF);
    Bytes b;
    ASSERT_EQ(0, ioctl_out(cmd::chassis_status, 22, &b));
    Bytes want(22, 0xEE);
    for (size_t i = 0; i < 17; i++) want[i] = i < 14 ? 1 : 0;
    EXPECT_EQ(want, b) << "17 bytes copied";

    m().clear_log();
    ASSERT_EQ(0, ioctl_in(cmd::chassis_clear, rec(22, {0, 17})));
    EXPECT_EQ(0x1u, last_write(0x02C));
    EXPECT_TRUE(m().writes_in(0x8014, 4).empty());
    set(0x02C, 0);   // nothing pending, so the unmask raises no interrupt
    set(0x8014, 0);
    m().clear_log();
    ASSERT_EQ(0, ioctl_in(cmd::chassis_enable, Bytes(21, 1)));
    EXPECT_EQ(~0x0673114Fu, reg(0x030));
    EXPECT_TRUE(m().writes_in(0x8040, 4).empty());
}

// Virtual CC and FP share hardware line 9: one interrupt wakes both
// openers once; the TURV GPIO line wakes the CC and APSd CC openers.
TEST_F(CpldEvent, VirtualLinesWakeTheirOpenersOnce) {
    for (BoardVariant v : {BoardVariant::spire, BoardVariant::quill200}) {
        SCOPED_TRACE(board_variant_name(v));
        start(v);
        int cc = open_dev("/dev/cpld-virtual-cc");
        int fp = open_dev("/dev/cpld-virtual-fp");
        int apsd = open_dev("/dev/cpld-apsd-cc");
        ASSERT_GE(cc, 3);
        ASSERT_GE(fp, 3);
        ASSERT_GE(apsd, 3);
        m().clear_log();
        m().pulse(CpldLine::virtual_cc_fp);
        EXPECT_EQ(0xFBu, last_write(0x40C));
        EXPECT_EQ(0xFBu, last_write(0x60C));
        EXPECT_EQ(0x41u, poll_fd(cc));
        EXPECT_EQ(0x41u, poll_fd(fp));
        EXPECT_EQ(0u, poll_fd(apsd));
        EXPECT_EQ(0u, poll_fd(cc)) << "reported once";
        EXPECT_EQ(0u, poll_fd(fp));
        EXPECT_EQ(0u, poll_cpld()) << "virtual lines queue nothing";

        m().clear_log();
        set(0x434, 0xFF);
        set(0x438, 0xFF);
        set(0x8004, 0xFF);
        set(0x8008, 0xFF);
        m().pulse(CpldLine::turv_gpio);
        std::vector<u64> order;
        for (const Access& a : m().writes()) order.push_back(a.offset);
        std::vector<u64> want = {0x438, 0x434};
        if (v == BoardVariant::spire) want = {0x8008, 0x8004, 0x438, 0x434};
        EXPECT_EQ(want, order);
        EXPECT_EQ(0x41u, poll_fd(cc));
        EXPECT_EQ(0x41u, poll_fd(apsd));
        EXPECT_EQ(0u, poll_fd(fp));
        EXPECT_EQ(0, lockdep_reports());
        if (mgr_) uspace_destroy_task(mgr_);
        mgr_ = nullptr;
        rmmod_all();
    }
}

}  // namespace
