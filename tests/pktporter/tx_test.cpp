// Transmit road: tarnbus -> /dev/nif_tx record -> verdict -> switch egress,
// and the refusals of packets from the host side.
#include "pktpath_fixture.h"

namespace pktpath {
namespace {

using TxTest = PktPathTest;

TEST_F(TxTest, RecordCarriesThePuntHeaderAndTheSource) {
    struct { int instance; u32 qid; u32 src; } cases[] = {{0, 5, 0}, {2, 21, 2}, {3, 22, 5}, {4, 31, 4}};
    u32 seq = 0;
    for (auto c : cases) {
        SCOPED_TRACE(c.instance);
        Bytes payload = pattern(100, u8(c.instance));
        Bytes hdr = punt_header(16, 100);
        ASSERT_EQ(tb_send(c.instance, int(c.qid), {with_header(payload)}), 1);
        Record r = read_record(nif_tx_);
        ASSERT_EQ(r.rc, 32 + 4 + 16 + 2 + 100);
        EXPECT_EQ(r.version(), 1);
        EXPECT_EQ(r.sect_len(), 4 + 16 + 2 + 100);
        EXPECT_EQ(r.word1(), c.qid << 27 | c.src << 21);
        EXPECT_EQ(r.flags(), 6u);
        EXPECT_EQ(r.pkt_len(), 116u);
        EXPECT_EQ(r.seq(), seq++);
        EXPECT_EQ(r.punt(), hdr);
        EXPECT_EQ(r.head(), payload);
        Verdict drop;
        drop.drop = true;
        EXPECT_EQ(write_verdict(nif_tx_, drop), 32);
        EXPECT_EQ(tb(c.instance).lent_tx, 0);
        EXPECT_EQ(tb(c.instance).freebufs, 1);
    }
    EXPECT_EQ(stat(132), 1u);   // from quelld
    EXPECT_EQ(stat(136), 1u);   // from PTP
    EXPECT_EQ(stat(140), 1u);   // from brisd
    EXPECT_EQ(stat(152), 1u);   // from tesselmgr
}

TEST_F(TxTest, EveryUnitSelectReachesItsEgressAndEachBufferReturnsOnce) {
    struct { u32 unit_select; bool u0, u1; } cases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {3, true, true}};
    for (auto c : cases) {
        SCOPED_TRACE(c.unit_select);
        dma_[0]->clear_egress();
        dma_[1]->clear_egress();
        Bytes p0 = pattern(200, u8(c.unit_select)), p1 = pattern(300, 0x77), p2 = pattern(64, 0x99);
        long freed = tb(2).freebufs;
        ASSERT_EQ(tb_send(2, 21, {with_header(p0), p1, p2}), 1);
        ASSERT_EQ(read_record(nif_tx_).rc, 32 + 4 + 16 + 2 + 112);
        Verdict v;
        v.dest = DEST_SWITCH;
        v.unit = c.unit_select;
        v.qid = 21;
        ASSERT_EQ(write_verdict(nif_tx_, v), 32);
        ASSERT_TRUE(settle([&] { return tb(2).lent_tx == 0; }));
        Bytes want = p0;
        want.insert(want.end(), p1.begin(), p1.end());
        want.insert(want.end(), p2.begin(), p2.end());
        for (int u = 0; u < 2; u++) {
            auto eg = dma_[u]->egress();
            bool expect = u == 0 ? c.u0 : c.u1;
            ASSERT_EQ(eg.size(), expect ? 1u : 0u) << "unit " << u;
            if (expect) {
                EXPECT_EQ(eg[0].bytes, want);
                EXPECT_EQ(eg[0].descs, 3);
            }
        }
        EXPECT_EQ(tb(2).freebufs - freed, 3);
        EXPECT_EQ(bad_returns(), 0);
    }
    EXPECT_EQ(stat(8), 16384u);
}

TEST_F(TxTest, ATwoUnitSendIsReleasedOnlyAfterBothCompletions) {
    dma_[1]->set_free_running(false);   // unit 1 completes only when stepped
    Bytes p = pattern(150, 3);
    ASSERT_EQ(tb_send(0, 1, {with_header(p), pattern(10, 4)}), 1);
    ASSERT_EQ(read_record(nif_tx_).rc, 32 + 4 + 16 + 2 + 112);
    Verdict v;
    v.dest = DEST_SWITCH;
    v.unit = 2;
    ASSERT_EQ(write_verdict(nif_tx_, v), 32);
    ASSERT_TRUE(settle([&] { return dma_[0]->egress().size() == 1; }));
    for (int i = 0; i < 50; i++) vclock_advance(1);
    EXPECT_EQ(tb(0).lent_tx, 2);        // unit 1 still holds the chain
    EXPECT_EQ(tb(0).freebufs, 0);
    EXPECT_EQ(dma_[1]->egress().size(), 0u);
    dma_[1]->step(16);
    dma_[1]->set_free_running(true);
    ASSERT_TRUE(settle([&] { return tb(0).lent_tx == 0; }));
    EXPECT_EQ(tb(0).freebufs, 2);
    EXPECT_EQ(bad_returns(), 0);
    ASSERT_EQ(dma_[1]->egress().size(), 1u);
    EXPECT_EQ(dma_[1]->egress()[0].bytes.size(), 160u);
    EXPECT_EQ(stat(8), 16384u);
}

// Sends that never complete at unload: the drain waits 250 jiffies for
// them, then every buffer of their chains still goes back to tarnbus, once.
TEST_F(TxTest, UnloadGivesBackTheBuffersOfSendsStillInFlight) {
    struct { const char* what; u32 unit; bool stuck0, stuck1; } cases[] = {
        {"unit 0", 0, true, false},
        {"unit 1", 1, false, true},
        {"both units, neither stepping", 2, true, true},
        {"both units, unit 0 done", 2, false, true},
    };
    bool loaded = true;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!loaded) {
            ASSERT_EQ(insmod("pktporter"), 0);
            nif_ = sys_open("/dev/nif", O_RDWR_K | O_NONBLOCK_K);
            nif_tx_ = sys_open("/dev/nif_tx", O_RDWR_K | O_NONBLOCK_K);
            ASSERT_GE(nif_, 3);
            ASSERT_GE(nif_tx_, 3);
            ASSERT_EQ(uspace_write_file("/sys/dev/char/npktdrv/npkt_start", "1\n"), 2);
        }
        dma_[0]->set_free_running(!c.stuck0);
        dma_[1]->set_free_running(!c.stuck1);
        ASSERT_EQ(tb_send(0, 0, {with_header(pattern(100, 1)), pattern(30, 2)}), 1);
        ASSERT_EQ(read_record(nif_tx_).rc, 32 + 4 + 16 + 2 + 100);
        Verdict v;
        v.dest = DEST_SWITCH;
        v.unit = c.unit;
        ASSERT_EQ(write_verdict(nif_tx_, v), 32);
        if (c.unit == 2 && !c.stuck0) {
            ASSERT_TRUE(settle([&] { return dma_[0]->egress().size() == 1; }));
        }
        EXPECT_EQ(tb(0).lent_tx, 2);
        sys_close(nif_);
        sys_close(nif_tx_);
        nif_ = nif_tx_ = -1;
        u32 from = jiffies;
        ASSERT_EQ(rmmod("pktporter"), 0);
        loaded = false;
        u32 waited = jiffies - from;
        EXPECT_GE(waited, 250u);   // the drain's deadline, and little more
        EXPECT_LT(waited, 260u);
        EXPECT_EQ(tb(0).lent_tx, 0);
        EXPECT_EQ(bad_returns(), 0);
        dma_[0]->set_free_running(true);
        dma_[1]->set_free_running(true);
        for (auto* m : dma_) m->clear_egress();
    }
}

TEST_F(TxTest, RefusedPaksStayWithTarnbus) {
    std::vector<Bytes> many(129, Bytes(1, 0));
    many[0] = with_header(Bytes(1, 0));
    Bytes big(513, 0);
    be16_store(&big[6], 400);
    be16_store(&big[8], 416);
    struct { const char* what; int instance; std::vector<Bytes> frags; } cases[] = {
        {"129 fragments", 0, many},
        {"instance 1", 1, {with_header(pattern(20, 1))}},
        {"instance 5", 5, {with_header(pattern(20, 1))}},
        {"a fragment longer than a buffer", 2, {big}},
    };
    u32 drops = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tb_send(c.instance, 0, c.frags), -EINVAL);
        EXPECT_EQ(stat(160), ++drops);
        for (int i : {0, 2, 3, 4}) EXPECT_EQ(tb(i).lent_tx, 0);
    }
    EXPECT_FALSE(readable(nif_tx_));
    EXPECT_EQ(stat(8), 16384u);
    EXPECT_EQ(tb(0).freebufs + tb(2).freebufs, 0);   // nothing came back through freebuf: never taken
    // 128 fragments are accepted.
    many.pop_back();
    ASSERT_EQ(tb_send(0, 0, many), 1);
    Record r = read_record(nif_tx_);
    EXPECT_EQ(r.rc, 32 + 4 + 16 + 2 + 1);
    Verdict v;
    v.dest = DEST_SWITCH;
    ASSERT_EQ(write_verdict(nif_tx_, v), 32);
    ASSERT_TRUE(settle([&] { return tb(0).lent_tx == 0; }));
    ASSERT_EQ(dma_[0]->egress().size(), 1u);
    EXPECT_EQ(dma_[0]->egress()[0].descs, 128);
    EXPECT_EQ(tb(0).freebufs, 128);
}

TEST_F(TxTest, BadPuntHeadersAreDroppedAndTheirNumberReused) {
    Bytes same = pattern(40, 1);
    be16_store(&same[6], 30);
    be16_store(&same[8], 30);   // packet length equals total length
    Bytes beyond = pattern(40, 2);
    be16_store(&beyond[6], 10);
    be16_store(&beyond[8], 200);  // a 190-byte header in a 40-byte fragment
    Bytes tiny = pattern(8, 3);   // too short to hold the lengths
    for (auto* f : {&same, &beyond, &tiny}) ASSERT_EQ(tb_send(0, 0, {*f}), 1);
    ASSERT_EQ(tb_send(0, 0, {with_header(pattern(30, 4))}), 1);
    for (int k = 0; k < 3; k++) EXPECT_EQ(read_record(nif_tx_).rc, 0);   // each read drops one
    Record r = read_record(nif_tx_);
    ASSERT_EQ(r.rc, 32 + 4 + 16 + 2 + 30);
    EXPECT_EQ(r.seq(), 0u);
    EXPECT_EQ(stat(164), 3u);
    EXPECT_TRUE(log_contains("nif: Invalid ZORN Header info :: total_len (30) / packet_len (30)"));
    EXPECT_TRUE(log_contains("nif: Invalid ZORN Header info :: total_len (200) / packet_len (10)"));
    EXPECT_EQ(tb(0).freebufs, 3);
    EXPECT_EQ(write_verdict(nif_tx_, Verdict{}), 32);
    EXPECT_EQ(bytes_of(deliveries().back()), pattern(30, 4));
}

TEST_F(TxTest, AHeaderOnlyFragmentDeliveredToTheHostLosesNothing) {
    Bytes payload = pattern(90, 5);
    ASSERT_EQ(tb_send(3, 0, {punt_header(16, 90), payload}), 1);
    Record r = read_record(nif_tx_);
    ASSERT_EQ(r.rc, 32 + 4 + 16 + 2);   // nothing left in the head
    EXPECT_EQ(r.pkt_len(), 106u);
    Verdict v;
    v.dest = DEST_QUELLD;
    ASSERT_EQ(write_verdict(nif_tx_, v), 32);
    auto d = deliveries().back();
    EXPECT_EQ(d.instance, 0);
    EXPECT_TRUE(d.well_formed);
    EXPECT_EQ(bytes_of(d), payload);
    EXPECT_EQ(tb(3).lent_tx, 0);
    EXPECT_EQ(bad_returns(), 0);
    EXPECT_EQ(stat(8), 16384u);
}

// With the punt header alone in the first fragment the head is empty once
// the read took the header off: a replace of old bytes would have to reach
// into the next fragment, and is refused (the packet released, counted as a
// transmit drop, its buffers given back).  Inserting in front of the empty
// head only uses the room the header left, and goes through.
TEST_F(TxTest, AReplaceBeyondAnEmptyHeadIsRefused) {
    struct Case { const char* what; u16 old; Bytes fresh; long rc; Bytes sent_head; };
    const Bytes payload = pattern(90, 6);
    const Case cases[] = {
        {"old 14 new 18", 14, pattern(18, 0x60), -EINVAL, {}},
        {"old 1 new 1", 1, pattern(1, 0x61), -EINVAL, {}},
        {"old 0 new 4", 0, pattern(4, 0x62), 32 + 4 + 4, pattern(4, 0x62)},
    };
    u32 drops = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dma_[0]->clear_egress();
        long freed = tb(2).freebufs;
        ASSERT_EQ(tb_send(2, 21, {punt_header(16, payload.size()), payload}), 1);
        ASSERT_EQ(read_record(nif_tx_).rc, 32 + 4 + 16 + 2);   // an empty head
        Verdict v;
        v.dest = DEST_SWITCH;
        v.qid = 21;
        v.has_s8 = true;
        v.s8_old = c.old;
        v.s8_new = c.fresh;
        EXPECT_EQ(write_verdict(nif_tx_, v), c.rc);
        ASSERT_TRUE(settle([&] { return tb(2).lent_tx == 0; }));
        EXPECT_EQ(tb(2).freebufs - freed, 2);
        if (c.rc < 0) {
            EXPECT_EQ(stat(160), ++drops);
            EXPECT_TRUE(dma_[0]->egress().empty());
        } else {
            Bytes want = c.sent_head;
            want.insert(want.end(), payload.begin(), payload.end());
            ASSERT_EQ(dma_[0]->egress().size(), 1u);
            EXPECT_EQ(dma_[0]->egress()[0].bytes, want);
        }
    }
    EXPECT_EQ(bad_returns(), 0);
    EXPECT_EQ(stat(8), 16384u);
}

TEST_F(TxTest, WithNifTxClosedPaksAreTakenAndGivenBack) {
    sys_close(nif_tx_);
    nif_tx_ = -1;
    ASSERT_EQ(tb_send(4, 31, {with_header(pattern(50, 1)), pattern(20, 2)}), 1);
    EXPECT_EQ(tb(4).lent_tx, 0);
    EXPECT_EQ(tb(4).freebufs, 2);
    EXPECT_EQ(stat(160), 1u);
}

class TxBeforeStartTest : public PktPathTest {
protected:
    bool start_dma() const override { return false; }
};

TEST_F(TxBeforeStartTest, BeforeTheDmaStartsEveryPakIsDropped) {
    EXPECT_EQ(uspace_read_file("/sys/dev/char/npktdrv/npkt_start"), "BRCM packet driver not initialized\n");
    ASSERT_EQ(tb_send(0, 0, {with_header(pattern(50, 1))}), 1);
    EXPECT_EQ(tb(0).lent_tx, 0);
    EXPECT_EQ(tb(0).freebufs, 1);
    EXPECT_EQ(tb(0).lent_rx, 0);   // no ring loaded yet
    ASSERT_EQ(uspace_write_file("/sys/dev/char/npktdrv/npkt_start", "1"), 1);
    EXPECT_EQ(uspace_read_file("/sys/dev/char/npktdrv/npkt_start"), "BRCM packet driver initialized\n");
    EXPECT_EQ(tb(0).lent_rx, 2 * 256);
    ASSERT_EQ(uspace_write_file("/sys/dev/char/npktdrv/npkt_start", "1"), 1);   // a second start changes nothing
    EXPECT_EQ(tb(0).lent_rx, 2 * 256);
}

class QuillTwoHundredTest : public PktPathTest {
protected:
    BoardVariant variant() const override { return BoardVariant::quill200; }
};

TEST_F(QuillTwoHundredTest, OneUnitIsDrivenAndBothUnitsMeansUnitZero) {
    EXPECT_EQ(tb(0).lent_rx, 256);
    ASSERT_EQ(tb_send(0, 0, {with_header(pattern(64, 1))}), 1);
    ASSERT_EQ(read_record(nif_tx_).rc, 32 + 4 + 16 + 2 + 64);
    Verdict v;
    v.dest = DEST_SWITCH;
    v.unit = 3;
    ASSERT_EQ(write_verdict(nif_tx_, v), 32);
    ASSERT_TRUE(settle([&] { return tb(0).lent_tx == 0; }));
    EXPECT_EQ(dma_[0]->egress().size(), 1u);
    EXPECT_EQ(dma_[1]->egress().size(), 0u);
    EXPECT_EQ(tb(0).freebufs, 1);
}

}  // namespace
}  // namespace pktpath
