// Receive road: switch DMA -> ringpump -> nif-rx -> /dev/nif record ->
// verdict -> tarnbus instance.
#include <thread>
#include "kern/fault.h"
#include "kern/wait.h"
#include "pktpath_fixture.h"

namespace pktpath {
namespace {

using RxTest = PktPathTest;

struct RingCase { int ring; u32 qid; u32 dest; int instance; };

TEST_F(RxTest, EveryRingOfBothUnitsArrivesAtItsInstanceByteForByte) {
    // Receive ring -> q_id of its particles; destination -> tarnbus instance.
    const RingCase cases[] = {
        {0, 0, DEST_QUELLD, 0}, {1, 22, DEST_TESSELMGR, 3}, {2, 21, DEST_PTP, 2}, {0, 0, DEST_BRISD, 4},
    };
    u8 seed = 1;
    for (int unit = 0; unit < 2; unit++) {
        for (const auto& c : cases) {
            SCOPED_TRACE("unit " + std::to_string(unit) + " ring " + std::to_string(c.ring) + " dest " +
                         std::to_string(c.dest));
            Bytes pkt = pattern(700, seed++);   // 320 + 320 + 60 in three buffers
            int before = deliveries_();
            inject(unit, c.ring, pkt);
            Record r = read_record(nif_);
            ASSERT_EQ(r.rc, 32 + 2 + 112);
            EXPECT_EQ(r.version(), 1);
            EXPECT_EQ(r.raw[1], 0);
            EXPECT_EQ(r.sect_len(), 2 + 112);
            EXPECT_EQ(r.word1(), c.qid << 27 | 1u << 21);
            EXPECT_EQ(r.flags(), 4u);
            EXPECT_EQ(be32_load(&r.raw[12]), 0u);
            EXPECT_NE(r.cookie(), 0u);
            EXPECT_EQ(r.pkt_len(), 700u);
            EXPECT_EQ(be32_load(&r.raw[28]), 0u);
            EXPECT_EQ(r.head(), Bytes(pkt.begin(), pkt.begin() + 112));
            Verdict v;
            v.qid = c.qid;
            v.dest = c.dest;
            ASSERT_EQ(write_verdict(nif_, v), 32);
            ASSERT_EQ(deliveries_(), before + 1);
            auto d = deliveries().back();
            EXPECT_EQ(d.instance, c.instance);
            EXPECT_EQ(d.bufs, 3);
            EXPECT_TRUE(d.well_formed);
            EXPECT_EQ(bytes_of(d), pkt);
        }
    }
    // Every receive buffer is back in a ring or in its pool.
    EXPECT_EQ(tb(0).lent_rx, 2 * 256);
    EXPECT_EQ(tb(3).lent_rx, 2 * 256);
    EXPECT_EQ(tb(2).lent_rx, 2 * 256);
    EXPECT_EQ(tb(4).lent_rx, 0);
    EXPECT_EQ(bad_returns(), 0);
    EXPECT_EQ(stat(104), 2u);   // to quelld
    EXPECT_EQ(stat(108), 2u);   // to PTP
    EXPECT_EQ(stat(112), 2u);   // to brisd
    EXPECT_EQ(stat(124), 2u);   // to tesselmgr
    EXPECT_EQ(stat(148), 8u);   // from switch
}

TEST_F(RxTest, SectionFourCarriesAtMost112BytesOfTheHead) {
    struct { size_t len; u32 head; } cases[] = {{1, 1}, {60, 60}, {111, 111}, {112, 112}, {113, 112}, {321, 112}, {9216, 112}};
    for (auto c : cases) {
        SCOPED_TRACE(c.len);
        Bytes pkt = pattern(c.len, u8(c.len));
        inject(0, 0, pkt);
        Record r = read_record(nif_);
        ASSERT_EQ(r.rc, long(32 + 2 + c.head));
        EXPECT_EQ(r.sect_len(), 2 + c.head);
        EXPECT_EQ(r.pkt_len(), u32(c.len));
        EXPECT_EQ(r.head(), Bytes(pkt.begin(), pkt.begin() + c.head));
        Verdict v;
        v.drop = true;
        EXPECT_EQ(write_verdict(nif_, v), 32);
    }
    EXPECT_EQ(stat(168), 7u);   // drops the manager asked for
    EXPECT_EQ(stat(8), 16384u); // every particle free again
    EXPECT_EQ(tb(0).lent_rx, 2 * 256);
}

TEST_F(RxTest, SequenceNumbersRunToSevenThousandThenWrap) {
    Verdict drop;
    drop.drop = true;
    for (u32 k = 0; k <= 7002; k++) {
        inject(0, 0, pattern(64, u8(k)));
        Record r = read_record(nif_);
        ASSERT_EQ(r.rc, 32 + 2 + 64);
        ASSERT_EQ(r.seq(), k <= 7000 ? k : k - 7001) << k;
        ASSERT_EQ(write_verdict(nif_, drop), 32);
    }
}

TEST_F(RxTest, AReadThatSleptStartsTheSequenceAgain) {
    Verdict drop;
    drop.drop = true;
    for (int k = 0; k < 3; k++) {
        inject(0, 0, pattern(64, u8(k)));
        ASSERT_EQ(read_record(nif_).seq(), u32(k));
        ASSERT_EQ(write_verdict(nif_, drop), 32);
    }
    int fd = sys_open("/dev/nif", O_RDWR_K);   // blocking
    ASSERT_GE(fd, 3);
    long rc = 0;
    Bytes got(255);
    std::thread reader([&] {
        UserScope s(task_);
        rc = sys_read(fd, ubuf_ + 1024, 255);
        uspace_peek(task_, ubuf_ + 1024, got.data(), 255);
    });
    // The packet comes only once the reader found nothing and sleeps.
    EXPECT_TRUE(manager_asleep()) << "the reader never slept";
    inject(0, 0, pattern(64, 9));
    reader.join();
    ASSERT_EQ(rc, 32 + 2 + 64);
    EXPECT_EQ(be32_load(&got[24]), 0u);
    EXPECT_EQ(write_verdict(fd, drop), 32);
    sys_close(fd);
}

TEST_F(RxTest, DeviceEdges) {
    // Writable whenever the from-ring has room, readable only with a packet.
    EXPECT_EQ(revents(nif_), 0x104u);
    // A verdict with nothing waiting is ignored.
    Verdict v;
    EXPECT_EQ(write_verdict(nif_, v), 0);
    // Nothing to read: -EAGAIN on a non-blocking open.
    EXPECT_EQ(sys_read(nif_, ubuf_, 255), -EAGAIN);

    inject(0, 0, pattern(100, 3));
    ASSERT_TRUE(settle([&] { return readable(nif_); }));
    EXPECT_EQ(revents(nif_), 0x145u);
    // A buffer smaller than the record loses that packet.
    EXPECT_EQ(sys_read(nif_, ubuf_, 100), 0);
    EXPECT_EQ(stat(164), 1u);
    EXPECT_EQ(write_verdict(nif_, v), 0);   // nothing was read
    EXPECT_EQ(stat(8), 16384u);
    EXPECT_EQ(tb(0).lent_rx, 2 * 256);

    // The statistics ioctls: zero, and the record's constants.
    EXPECT_EQ(sys_ioctl(nif_, 0x20004C20, 0), 0);
    EXPECT_EQ(stat(164), 0u);
    EXPECT_EQ(stat(0), 512u);
    EXPECT_EQ(stat(4), 16384u);
    EXPECT_EQ(stat(172), 2u);                    // both devices open
    EXPECT_EQ(stat(44 + 8), 512u);               // nif_rx_to_ravel_mgr size
    EXPECT_EQ(stat(64 + 8), 2048u);              // nif_tx_to_ravel_mgr size
    EXPECT_EQ(stat(84 + 8), 512u);               // nif_rx_from_ravel_mgr size
    EXPECT_EQ(sys_ioctl(nif_, 0x40044C22, 0x10), -EINVAL);   // copy fails
    EXPECT_EQ(sys_ioctl(nif_, 0x40044C99, 0), 0);

    std::string text = uspace_read_file("/sys/dev/char/nif/nif_stats");
    EXPECT_NE(text.find("NIF Particle Pool stats:\n\tNIF Particle size             = 512\n"
                        "\tTotal number of NIF particles = 16384\n"), std::string::npos);
    EXPECT_NE(text.find("NIF Ring: nif_rx_to_ravel_mgr\n\thead = 1\n\ttail = 1\n\tsize = 512\n"), std::string::npos);
    EXPECT_NE(text.find("\tRavel Mgr connected       = 2\n"), std::string::npos);
}

// Verdict edits, checked against the bytes tarnbus receives.
TEST_F(RxTest, VerdictEditsReshapeTheHead) {
    Bytes pkt = pattern(400, 0x11);
    auto deliver = [&](const Verdict& v) {
        inject(1, 0, pkt);
        EXPECT_EQ(read_record(nif_).rc, 32 + 2 + 112);
        Bytes vb = v.bytes();
        EXPECT_EQ(write_verdict(nif_, vb), long(vb.size()));
        return deliveries().back();
    };
    {
        SCOPED_TRACE("replace 14 by 18");
        Verdict v;
        v.has_s8 = true;
        v.s8_old = 14;
        v.s8_new = pattern(18, 0xA0);
        auto d = deliver(v);
        Bytes want = v.s8_new;
        want.insert(want.end(), pkt.begin() + 14, pkt.end());
        EXPECT_EQ(bytes_of(d), want);
        EXPECT_EQ(d.bufs, 2);
    }
    {
        SCOPED_TRACE("all four, in the order 8, 1, 2, 0x10; section 4 skipped");
        Verdict v;
        v.has_s8 = true;
        v.s8_old = 20;
        v.s8_new = pattern(6, 0xB0);
        v.s1 = pattern(32, 0xC0);
        v.has_s2 = true;
        v.s2 = pattern(192, 0xD0);   // all of the new head's room
        v.has_s4 = true;
        v.s4 = pattern(112, 0xEE);
        v.has_s10 = true;
        v.s10 = pattern(320, 0xF0);
        auto d = deliver(v);
        Bytes want = v.s10;
        want.insert(want.end(), v.s2.begin(), v.s2.end());
        want.insert(want.end(), v.s1.begin(), v.s1.end());
        want.insert(want.end(), v.s8_new.begin(), v.s8_new.end());
        want.insert(want.end(), pkt.begin() + 20, pkt.end());
        EXPECT_EQ(bytes_of(d), want);
        EXPECT_EQ(d.bufs, 4);
        EXPECT_TRUE(d.well_formed);
    }
    {
        SCOPED_TRACE("prepend into the 192 bytes of headroom");
        Verdict v;
        v.has_s2 = true;
        v.s2 = pattern(192, 0x33);
        auto d = deliver(v);
        Bytes want = v.s2;
        want.insert(want.end(), pkt.begin(), pkt.end());
        EXPECT_EQ(bytes_of(d), want);
    }
    EXPECT_EQ(stat(8), 16384u);
    EXPECT_EQ(bad_returns(), 0);
}

// Verdicts from user space that would read or write outside a buffer: each
// is refused with -EINVAL and its packet released whole.
TEST_F(RxTest, BadVerdictsAreRefusedWithoutLosingBuffers) {
    auto with_flags = [](u32 flags, Bytes tail) {
        Bytes v(32, 0);
        be32_store(&v[8], flags);
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    Bytes n1000 = {0, 0, 0x03, 0xE8, 1, 2, 3};
    Verdict prepend;
    prepend.has_s2 = true;
    prepend.s2 = pattern(193, 1);        // one byte more than the headroom
    Verdict replace;
    replace.has_s8 = true;
    replace.s8_old = 321;                 // more than the head holds
    Verdict big_head;
    big_head.has_s10 = true;
    big_head.s10 = pattern(321, 2);       // more than a receive buffer holds
    Bytes replace_short = with_flags(8, {0, 4, 0, 40, 9, 9});   // new bytes past the end
    struct { const char* what; Bytes v; } cases[] = {
        {"shorter than the header", Bytes(20, 0)},
        {"section 2 past the end", with_flags(2, n1000)},
        {"section 1 past the end", with_flags(1, Bytes(31, 0))},
        {"section 4 past the end", with_flags(4, {0, 50, 1})},
        {"section 8 past the end", replace_short},
        {"prepend beyond the headroom", prepend.bytes()},
        {"replace beyond the head", replace.bytes()},
        {"new head beyond a buffer", big_head.bytes()},
    };
    long rx_drops = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        inject(0, 0, pattern(330, 7));
        ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 112);
        int before = deliveries_();
        EXPECT_EQ(write_verdict(nif_, c.v), -EINVAL);
        EXPECT_EQ(deliveries_(), before);
        EXPECT_EQ(stat(128), u32(++rx_drops));
        EXPECT_EQ(stat(8), 16384u);
        EXPECT_EQ(tb(0).lent_rx, 2 * 256);
    }
    // A verdict that cannot be copied from user space.
    inject(0, 0, pattern(64, 8));
    ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 64);
    EXPECT_EQ(sys_write(nif_, 0x10, 32), -EFAULT);
    EXPECT_EQ(stat(8), 16384u);
    EXPECT_EQ(bad_returns(), 0);
    // The path still works.
    inject(0, 0, pattern(64, 9));
    ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 64);
    EXPECT_EQ(write_verdict(nif_, Verdict{}), 32);
    EXPECT_EQ(bytes_of(deliveries().back()), pattern(64, 9));
}

TEST_F(RxTest, LinuxAndUnknownDestinationsAreReleased) {
    for (u32 dest : {DEST_LINUX, 7u, 15u}) {
        inject(0, 2, pattern(64, u8(dest)));
        ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 64);
        Verdict v;
        v.dest = dest;
        EXPECT_EQ(write_verdict(nif_, v), 32);
    }
    EXPECT_EQ(stat(116), 1u);   // to Linux
    EXPECT_EQ(stat(128), 2u);   // receive drops
    EXPECT_EQ(log_count("post_fixup_callback() - Linux msgsrc"), 1);
    EXPECT_EQ(log_count("post_fixup_callback() - Invalid msgsrc"), 2);
    EXPECT_EQ(deliveries_(), 0);
    EXPECT_EQ(tb(2).lent_rx, 2 * 256);
}

TEST_F(RxTest, BelowOneHundredFreeBuffersPacketsAreDroppedAndBuffersReloaded) {
    // Instance 0 feeds ring 0: leave it exactly 100 free buffers.
    int free0 = tb(0).free;
    ASSERT_EQ(hold_(0, free0 - 100), free0 - 100);
    inject(0, 0, pattern(64, 1));
    Record r = read_record(nif_);
    ASSERT_EQ(r.rc, 32 + 2 + 64);               // 100 still delivers
    EXPECT_EQ(write_verdict(nif_, Verdict{}), 32);
    ASSERT_EQ(tb(0).free, 100);                 // the delivered buffer is back
    ASSERT_EQ(hold_(0, 1), 1);                  // 99
    long lent = tb(0).lent_rx;
    for (int k = 0; k < 3; k++) inject(0, 0, pattern(700, u8(10 + k)));
    ASSERT_TRUE(settle([&] { return dma_[0]->rx_pending(0) == 0; }));
    ASSERT_TRUE(kthreads_settle(5000));   // nif-rx has taken all three
    vclock_advance(2);
    ASSERT_TRUE(kthreads_settle(5000));
    EXPECT_FALSE(readable(nif_));
    EXPECT_EQ(tb(0).lent_rx, lent);             // the same buffers went back into the ring
    EXPECT_EQ(tb(0).free, 99);
    EXPECT_EQ(stat(148), 1u);                   // only the first counts as from the switch
    // With buffers back the ring delivers again, from the same buffers.
    ASSERT_EQ(unhold_(0, 1), 1);
    inject(0, 0, pattern(64, 20));
    ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 64);
    EXPECT_EQ(write_verdict(nif_, Verdict{}), 32);
    EXPECT_EQ(bytes_of(deliveries().back()), pattern(64, 20));
    unhold_(0, free0);
    EXPECT_EQ(bad_returns(), 0);
}

TEST_F(RxTest, ARingLeftShortIsToppedUpByARefillRequest) {
    fault_inject("tarnbus_getbuf", 1, 1);   // the replacement buffer cannot be had
    inject(0, 0, pattern(64, 1));
    ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 64);
    EXPECT_EQ(write_verdict(nif_, Verdict{}), 32);
    EXPECT_EQ(tb(0).lent_rx, 2 * 256 - 1);  // the ring runs one short
    ASSERT_TRUE(refill_(0));
    ASSERT_TRUE(settle([&] { return tb(0).lent_rx == 2 * 256; }));
    // A refill request for brisd, which has no ring, changes nothing.
    ASSERT_TRUE(refill_(4));
    EXPECT_EQ(tb(4).lent_rx, 0);
    inject(0, 0, pattern(64, 2));
    ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 64);
    EXPECT_EQ(write_verdict(nif_, Verdict{}), 32);
    EXPECT_EQ(bytes_of(deliveries().back()), pattern(64, 2));
}

TEST_F(RxTest, AFullRingAndAStoppedManagerStallWithoutLoss) {
    constexpr int N = 700;   // more than nif_rx_to_ravel_mgr (511) and a ring (256) hold
    for (int k = 0; k < N; k++) inject(0, 0, pattern(64, u8(k)));
    // The manager reads nothing: the nif ring fills and the flow stalls.
    ASSERT_TRUE(settle([&] { return stat(44 + 12) == 511u; }));
    vclock_advance(5);
    ASSERT_TRUE(kthreads_settle(5000));   // nif-rx is back asleep, waiting for room
    EXPECT_EQ(stat(44 + 12), 511u);
    EXPECT_EQ(stat(128), 0u);
    // Once it reads again everything arrives, in order.
    for (int k = 0; k < N; k++) {
        Record r = read_record(nif_);
        ASSERT_EQ(r.rc, 32 + 2 + 64) << k;
        ASSERT_EQ(r.head(), pattern(64, u8(k))) << k;
        ASSERT_EQ(write_verdict(nif_, Verdict{}), 32);
    }
    EXPECT_EQ(deliveries_(), N);
    EXPECT_EQ(stat(128), 0u);
    EXPECT_EQ(stat(164), 0u);
    EXPECT_EQ(stat(8), 16384u);
}

// The manager goes away while nif-rx waits for room: the close empties the
// ring, and nif-rx must go on, or nothing is received again until a reload.
TEST_F(RxTest, ClosingUnderCongestionLetsTrafficFlowAgain) {
    auto stat_tx = [&](u32 off) {   // nif_stats through /dev/nif_tx while /dev/nif is closed
        EXPECT_EQ(sys_ioctl(nif_tx_, 0x40044C22, ubuf_ + 3072), 0);
        u8 rec[200];
        uspace_peek(task_, ubuf_ + 3072, rec, sizeof rec);
        return be32_load(rec + off);
    };
    constexpr int N = 600;
    for (int k = 0; k < N; k++) inject(0, 0, pattern(64, u8(k)));
    ASSERT_TRUE(settle([&] { return stat(44 + 12) == 511u; }));   // put_count: the ring is full
    sys_close(nif_);
    nif_ = -1;
    // The 511 go with the close; the 89 behind them are taken and, with no
    // reader, dropped.
    ASSERT_TRUE(settle([&] { return stat_tx(148) == u32(N) && stat_tx(8) == 16384u; }))
        << stat_tx(148) << " from the switch, " << stat_tx(8) << " particles free";
    EXPECT_EQ(stat_tx(128), u32(N - 511));
    nif_ = sys_open("/dev/nif", O_RDWR_K | O_NONBLOCK_K);
    ASSERT_GE(nif_, 3);
    inject(0, 0, pattern(80, 0x5A));
    Record r = read_record(nif_);
    ASSERT_EQ(r.rc, 32 + 2 + 80);
    EXPECT_EQ(r.head(), pattern(80, 0x5A));
    ASSERT_EQ(write_verdict(nif_, Verdict{}), 32);
    EXPECT_EQ(bytes_of(deliveries().back()), pattern(80, 0x5A));
    // A blocking read gets the next one.
    int fd = sys_open("/dev/nif", O_RDWR_K);
    ASSERT_GE(fd, 3);
    long rc = 0;
    std::thread reader([&] {
        UserScope s(task_);
        rc = sys_read(fd, ubuf_ + 1024, 255);
    });
    EXPECT_TRUE(manager_asleep()) << "the reader never slept";
    inject(0, 0, pattern(64, 0x6B));
    reader.join();
    EXPECT_EQ(rc, 32 + 2 + 64);
    EXPECT_EQ(write_verdict(fd, Verdict{}), 32);
    sys_close(fd);
    EXPECT_EQ(tb(0).lent_rx, 2 * 256);
    EXPECT_EQ(bad_returns(), 0);
}

TEST_F(RxTest, WithNifClosedReceivedPacketsAreDropped) {
    sys_close(nif_);
    nif_ = -1;
    long got = tb(3).getbufs;
    inject(1, 1, pattern(64, 5));
    // Processed once its ring got a fresh buffer, and its own went back.
    ASSERT_TRUE(settle([&] { return tb(3).getbufs == got + 1 && tb(3).lent_rx == 2 * 256; }));
    nif_ = sys_open("/dev/nif", O_RDWR_K | O_NONBLOCK_K);
    ASSERT_GE(nif_, 3);
    EXPECT_EQ(stat(128), 1u);
    EXPECT_EQ(stat(148), 1u);
    EXPECT_FALSE(readable(nif_));
}

}  // namespace
}  // namespace pktpath
