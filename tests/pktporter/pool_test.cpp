// Particle and buffer bookkeeping under random traffic, unload, and a
// tarnbus that leaves its slots empty.
#include <deque>
#include <random>
#include "inventory_check.h"
#include "pktpath_fixture.h"

namespace pktpath {
namespace {

using PoolTest = PktPathTest;

struct Pending { int particles; bool tx; };

TEST_F(PoolTest, RandomTrafficKeepsEveryParticleAndBufferAccountedFor) {
    for (unsigned seed : {1u, 7u, 2024u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return int(rng() % unsigned(n)); };
        std::deque<Pending> rx_wait, tx_wait;   // read, verdict not yet written
        long in_use = 0;
        for (int step = 0; step < 300; step++) {
            int op = pick(5);
            if (op == 0) {
                int len = 1 + pick(1500);
                inject(pick(2), pick(3), pattern(size_t(len), u8(step)));
                Record r = read_record(nif_);
                ASSERT_GT(r.rc, 0);
                int parts = (len + 319) / 320;
                rx_wait.push_back({parts, false});
                in_use += parts;
            } else if (op == 1) {
                static const int insts[] = {0, 2, 3, 4};
                int nfrags = 1 + pick(4);
                std::vector<Bytes> frags;
                frags.push_back(with_header(pattern(size_t(1 + pick(200)), u8(step))));
                for (int i = 1; i < nfrags; i++) frags.push_back(pattern(size_t(1 + pick(500)), u8(i)));
                ASSERT_EQ(tb_send(insts[pick(4)], pick(32), frags), 1);
                Record r = read_record(nif_tx_);
                ASSERT_GT(r.rc, 0);
                tx_wait.push_back({nfrags, true});
                in_use += nfrags;
            } else if (!rx_wait.empty() || !tx_wait.empty()) {
                bool tx = rx_wait.empty() || (!tx_wait.empty() && pick(2));
                auto& q = tx ? tx_wait : rx_wait;
                Pending p = q.front();
                q.pop_front();
                Verdict v;
                int kind = pick(6);
                static const u32 host[] = {DEST_QUELLD, DEST_PTP, DEST_BRISD, DEST_TESSELMGR};
                if (kind == 0) v.drop = true;
                else if (kind == 1) { v.dest = DEST_SWITCH; v.unit = u32(pick(4)); }
                else if (kind == 2) v.dest = u32(3 + pick(2) * 4);   // Linux or unknown
                else v.dest = host[pick(4)];
                if (kind == 3) { v.s1 = pattern(32, 1); }            // one more particle
                if (kind == 4 && !tx) { v.has_s2 = true; v.s2 = pattern(size_t(pick(193)), 2); }
                long rc = kind == 5 && pick(2) ? write_verdict(tx ? nif_tx_ : nif_, Bytes(8, 0))
                                               : write_verdict(tx ? nif_tx_ : nif_, v);
                ASSERT_NE(rc, 0);
                in_use -= p.particles;
            }
            // Particles out of the pool are exactly those of chains awaiting a
            // verdict, once sends to the switch have completed.
            ASSERT_TRUE(settle([&] { return stat(8) + stat(12) + u32(in_use) == 16384u; }))
                << "step " << step << ": free " << stat(8) << " dead " << stat(12) << " in use " << in_use;
        }
        while (!rx_wait.empty()) { write_verdict(nif_, Verdict{}); rx_wait.pop_front(); }
        while (!tx_wait.empty()) { write_verdict(nif_tx_, Verdict{}); tx_wait.pop_front(); }
        ASSERT_TRUE(settle([&] { return stat(8) == 16384u; }));
        EXPECT_EQ(stat(12), 0u);
        EXPECT_EQ(stat(16), 0u);   // no double frees
        for (int i : {0, 2, 3, 4}) {
            auto c = tb(i);
            EXPECT_EQ(c.lent_tx, 0) << i;
            EXPECT_EQ(c.lent_rx, i == 4 ? 0 : 2 * 256) << i;
            EXPECT_EQ(c.bad_returns, 0) << i;
            EXPECT_EQ(c.free + c.lent_rx + c.lent_tx + c.held, c.pool) << i;
        }
        for (auto& d : deliveries()) EXPECT_TRUE(d.well_formed);
    }
}

TEST_F(PoolTest, UnloadWithPacketsEverywhereLeavesNothing) {
    set_autopull_(false);
    // One delivered and not pulled, one read awaiting its verdict, one
    // waiting to be read, one pak waiting on /dev/nif_tx, one send in flight.
    inject(0, 0, pattern(700, 1));
    ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 112);
    ASSERT_EQ(write_verdict(nif_, Verdict{}), 32);
    inject(1, 2, pattern(64, 2));
    ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 64);
    inject(0, 1, pattern(64, 3));
    ASSERT_TRUE(settle([&] { return readable(nif_); }));
    ASSERT_EQ(tb_send(2, 21, {punt_header(16, 40), pattern(40, 4)}), 1);
    dma_[1]->set_free_running(false);
    ASSERT_EQ(tb_send(0, 0, {punt_header(16, 40), pattern(40, 5)}), 1);
    ASSERT_EQ(read_record(nif_tx_).rc, 32 + 4 + 16 + 2);
    Verdict v;
    v.dest = DEST_SWITCH;
    v.unit = 1;
    ASSERT_EQ(write_verdict(nif_tx_, v), 32);
    EXPECT_LT(rmmod("pktporter"), 0);   // the devices are open
    sys_close(nif_);
    sys_close(nif_tx_);
    nif_ = nif_tx_ = -1;
    dma_[1]->set_free_running(true);
    ASSERT_EQ(rmmod("pktporter"), 0);
    for (int i : {0, 2, 3, 4}) {
        auto c = tb(i);
        EXPECT_EQ(c.lent_rx + c.lent_tx, 0) << i;
        EXPECT_EQ(c.bad_returns, 0) << i;
    }
    EXPECT_FALSE(vfs_exists("/dev/nif"));
    EXPECT_FALSE(vfs_exists("/dev/nif_tx"));
    EXPECT_FALSE(vfs_exists("/sys/dev/char/nif"));
    EXPECT_FALSE(vfs_exists("/sys/dev/char/npktdrv"));
    ASSERT_EQ(rmmod("ringpump"), 0);
    ASSERT_EQ(rmmod("tarnbus"), 0);
    ASSERT_EQ(rmmod("linux_kernel_bde"), 0);
    EXPECT_EQ(leftovers(), "");
    // And the chain comes back from fresh state.
    ASSERT_EQ(insmod("linux_kernel_bde"), 0);
    ASSERT_EQ(insmod("ringpump"), 0);
    ASSERT_EQ(insmod("tarnbus"), 0);
    ASSERT_EQ(insmod("pktporter"), 0);
    EXPECT_EQ(uspace_read_file("/sys/dev/char/npktdrv/npkt_start"), "BRCM packet driver not initialized\n");
}

TEST_F(PoolTest, UnloadStopsTheRingsBeforeTarnbusTakesItsBuffersBack) {
    auto expect_clean = [&] {
        for (auto* m : dma_) {
            auto v = m->violations();
            EXPECT_EQ(v.dead_target, 0) << m->name();
            EXPECT_EQ(v.already_done, 0) << m->name();
            EXPECT_EQ(v.over_count, 0) << m->name();
        }
    };
    // Reads one record per packet (in whatever order the rings give them)
    // and sends each to quelld, which must get it byte for byte.
    auto pass = [&](const std::vector<Bytes>& pkts) {
        std::vector<bool> seen(pkts.size(), false);
        for (size_t k = 0; k < pkts.size(); k++) {
            Record r = read_record(nif_);
            ASSERT_GT(r.rc, 0);
            size_t i = 0;
            while (i < pkts.size() && (seen[i] || pkts[i].size() != r.pkt_len())) i++;
            ASSERT_LT(i, pkts.size()) << "unexpected packet of " << r.pkt_len() << " bytes";
            seen[i] = true;
            EXPECT_EQ(r.head(), Bytes(pkts[i].begin(), pkts[i].begin() + 112));
            Verdict v;
            v.qid = r.word1() >> 27;
            v.dest = DEST_QUELLD;
            int before = deliveries_();
            ASSERT_EQ(write_verdict(nif_, v), 32);
            ASSERT_EQ(deliveries_(), before + 1);
            EXPECT_EQ(bytes_of(deliveries().back()), pkts[i]);
        }
    };
    // Every ring of both units, two buffers a packet; lengths tell them apart.
    auto every_ring = [&](size_t base, bool inject_now) {
        std::vector<Bytes> pkts;
        for (int u = 0; u < 2; u++)
            for (int r = 0; r < 3; r++) {
                Bytes b = pattern(base + size_t(8 * (3 * u + r)), u8(base + size_t(3 * u + r)));
                if (inject_now) inject(u, r, b);
                pkts.push_back(b);
            }
        return pkts;
    };
    pass(every_ring(400, true));
    pass(every_ring(500, true));
    ASSERT_EQ(tb(0).lent_rx, 2 * 256);   // the rings are full of tarnbus buffers

    sys_close(nif_);
    sys_close(nif_tx_);
    nif_ = nif_tx_ = -1;
    ASSERT_EQ(rmmod("pktporter"), 0);
    ASSERT_EQ(rmmod("tarnbus"), 0);
    // The buffers are gone: packets arriving now must wait at the switch,
    // never be written into freed memory.
    std::vector<Bytes> parked = every_ring(600, true);
    vclock_advance(20);
    for (int u = 0; u < 2; u++)
        for (int r = 0; r < 3; r++) EXPECT_EQ(dma_[u]->rx_pending(r), 1u) << "unit " << u << " ring " << r;
    expect_clean();

    // Back again: the parked packets and new ones arrive as usual.
    ASSERT_EQ(insmod("tarnbus", tarnbus_params()), 0);
    ASSERT_EQ(insmod("pktporter"), 0);
    counts_ = sym<tarnbus_test_counts_t>("tarnbus_test_counts");
    deliveries_ = sym<tarnbus_test_deliveries_t>("tarnbus_test_deliveries");
    delivery_ = sym<tarnbus_test_delivery_t>("tarnbus_test_delivery");
    ASSERT_TRUE(counts_ && deliveries_ && delivery_);
    nif_ = sys_open("/dev/nif", O_RDWR_K | O_NONBLOCK_K);
    nif_tx_ = sys_open("/dev/nif_tx", O_RDWR_K | O_NONBLOCK_K);
    ASSERT_GE(nif_, 3);
    ASSERT_GE(nif_tx_, 3);
    ASSERT_EQ(uspace_write_file("/sys/dev/char/npktdrv/npkt_start", "1\n"), 2);
    pass(parked);
    pass(every_ring(700, true));
    EXPECT_EQ(tb(0).lent_rx, 2 * 256);
    EXPECT_EQ(bad_returns(), 0);
    expect_clean();

    sys_close(nif_);
    sys_close(nif_tx_);
    nif_ = nif_tx_ = -1;
    ASSERT_EQ(rmmod("pktporter"), 0);
    ASSERT_EQ(rmmod("tarnbus"), 0);
    ASSERT_EQ(rmmod("ringpump"), 0);
    ASSERT_EQ(rmmod("linux_kernel_bde"), 0);
    expect_clean();
    EXPECT_EQ(leftovers(), "");
}

TEST_F(PoolTest, EveryFailedStepOfTheLoadGivesEverythingBack) {
    sys_close(nif_);
    sys_close(nif_tx_);
    nif_ = nif_tx_ = -1;
    ASSERT_EQ(rmmod("pktporter"), 0);
    FaultWalkResult r = walk_module_load_faults("pktporter");
    EXPECT_EQ(r.clean_rc, 0);
    EXPECT_GT(r.failed_loads(), 0);
    EXPECT_EQ(r.problems(), "");
    for (int i : {0, 2, 3, 4}) EXPECT_EQ(lent(i), 0) << i;
}

// nif_stats as the ioctl hands it out, offset by offset.  The traffic gives
// the counters values that differ, so a counter written to its neighbour's
// word shows.
TEST_F(PoolTest, TheStatisticsRecordKeepsItsLayout) {
    set_autopull_(false);   // delivered packets wait in their queues
    struct Judged { u32 dest; bool drop; int count; };
    const Judged judged[] = {{DEST_QUELLD, false, 1}, {DEST_PTP, false, 2},      {DEST_BRISD, false, 3},
                             {DEST_LINUX, false, 4},  {DEST_TESSELMGR, false, 5}, {7, false, 6},
                             {DEST_QUELLD, true, 3}};
    u8 seed = 0;
    for (const Judged& j : judged)
        for (int k = 0; k < j.count; k++) {
            inject(0, 0, pattern(64, seed++));
            ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 64);
            Verdict v;
            v.dest = j.dest;
            v.drop = j.drop;
            ASSERT_EQ(write_verdict(nif_, v), 32);
        }
    for (int k = 0; k < 2; k++) {   // read into a buffer too small: lost on the way
        inject(0, 0, pattern(64, seed++));
        ASSERT_TRUE(settle([&] { return readable(nif_); }));
        ASSERT_EQ(sys_read(nif_, ubuf_, 10), 0);
    }
    inject(0, 0, pattern(64, seed++));   // read, no verdict yet
    ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 64);
    inject(0, 0, pattern(64, seed++));   // not read
    ASSERT_TRUE(settle([&] { return readable(nif_); }));
    struct Sent { int instance; int count; };
    for (Sent t : {Sent{0, 1}, Sent{2, 2}, Sent{4, 3}, Sent{3, 4}})
        for (int k = 0; k < t.count; k++) ASSERT_EQ(tb_send(t.instance, 0, {with_header(pattern(40, 1))}), 1);
    for (int k = 0; k < 7; k++) ASSERT_EQ(tb_send(1, 0, {with_header(pattern(40, 1))}), -EINVAL);

    ASSERT_EQ(sys_ioctl(nif_, 0x40044C22, ubuf_ + 3072), 0);
    u8 rec[200];
    uspace_peek(task_, ubuf_ + 3072, rec, sizeof rec);
    // 28 received chains and 10 transmitted ones took a particle each; 15
    // came back (Linux 4, unknown destination 6, manager drops 3, lost on
    // the way 2); 23 are held by the queues and the rings.
    const struct { const char* name; unsigned off; u32 want; } fields[] = {
        {"particle size", 0, 512},        {"particles", 4, 16384},          {"free", 8, 16361},
        {"dead", 12, 0},                  {"double frees", 16, 0},          {"frees", 20, 16384 + 15},
        {"gets", 24, 38},                 {"quelld queue", 28, 1},          {"PTP queue", 32, 2},
        {"brisd queue", 36, 3},           {"zero", 40, 0},
        {"rx_to head", 44, 28},           {"rx_to tail", 48, 27},           {"rx_to size", 52, 512},
        {"rx_to puts", 56, 28},           {"rx_to gets", 60, 27},
        {"tx_to head", 64, 10},           {"tx_to tail", 68, 0},            {"tx_to size", 72, 2048},
        {"tx_to puts", 76, 10},           {"tx_to gets", 80, 0},
        {"rx_from head", 84, 25},         {"rx_from tail", 88, 24},         {"rx_from size", 92, 512},
        {"rx_from puts", 96, 25},         {"rx_from gets", 100, 24},
        {"to quelld", 104, 1},            {"to PTP", 108, 2},               {"to brisd", 112, 3},
        {"to Linux", 116, 4},             {"to switch", 120, 0},            {"to tesselmgr", 124, 5},
        {"rx drops", 128, 6},
        {"from quelld", 132, 1},          {"from PTP", 136, 2},             {"from brisd", 140, 3},
        {"from Linux", 144, 0},           {"from switch", 148, 28},         {"from tesselmgr", 152, 4},
        {"NPD errors", 156, 0},           {"tx drops", 160, 7},             {"lost to the manager", 164, 2},
        {"manager drops", 168, 3},        {"devices open", 172, 2},
        {"spare", 176, 0}, {"spare", 180, 0}, {"spare", 184, 0}, {"spare", 188, 0}, {"spare", 192, 0}, {"spare", 196, 0},
    };
    for (const auto& f : fields) EXPECT_EQ(be32_load(rec + f.off), f.want) << f.name << " at " << f.off;
}

class NoSlotsTest : public PktPathTest {
protected:
    std::string tarnbus_params() const override { return "fill_slots=0"; }
    bool start_dma() const override { return false; }
};

TEST_F(NoSlotsTest, EveryMissingTarnbusSlotIsReported) {
    for (const char* m : {"nif: ERROR: tarnbus rx -NO indication", "nif: ERROR: tarnbus rx -NO freebuf()",
                          "nif: ERROR: tarnbus rx -NO getbuf()", "nif: ERROR: tarnbus rx -NO get_num_rx_freebufs()",
                          "nif: ERROR: tarnbus tx -NO freebuf()"})
        EXPECT_EQ(log_count(m), 1) << m;
    // No getbuf: the rings stay empty, and nothing breaks.
    ASSERT_EQ(uspace_write_file("/sys/dev/char/npktdrv/npkt_start", "1"), 1);
    EXPECT_EQ(tb(0).lent_rx, 0);
}

}  // namespace
}  // namespace pktpath
