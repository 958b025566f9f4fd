// /dev/brcmdrv and the npktdrv files: the switch half watched and driven
// from user space.  Record offsets, ioctl numbers and texts are the
// documented ones, written out here by hand.
#include "kern/fault.h"
#include "pktpath_fixture.h"

namespace pktpath {
namespace {

// None of these numbers tells the length of its record, so each call has to pair the number with
// the right size from the constants below.
constexpr unsigned IOC_CLEAR = 0x20004C20, IOC_RX_STATS = 0x40044C22, IOC_PACKET_STATS = 0x40044C25,
                   IOC_RX_RING = 0xC0044C26, IOC_TX_STATS = 0xC0044C27, IOC_TX_RING = 0xC0044C28,
                   IOC_INTR_INFO = 0xC0044C29, IOC_DEBUG = 0x80044C2A;
// Sizes are in bytes. INTR_REC is the unit word and twelve register words, 4 + 12 * 4 = 52;
// PKT_REC holds fourteen 64-bit values, 112 bytes, and 16 bytes more.
constexpr size_t TX_REC = 1144, RX_REC = 1176, PKT_REC = 128, INTR_REC = 52, DEBUG_REQ = 8;
constexpr const char* NPKT = "/sys/dev/char/npktdrv/";

// The log as "<N>text\n" lines: `s` may hold a level and a line end.
int in_log(const std::string& s) {
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    std::string t = log_text();
    int n = 0;
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) n++;
    return n;
}
// A path that cannot be looked up gives mode 0, which matches none of the modes the tests expect.
umode_t mode_of(const std::string& p) {
    stat_k st;
    return vfs_stat(p, &st) ? 0 : st.mode;
}

// Reads four bytes without a bounds check: off + 4 must not pass the end of b.
u32 be(const Bytes& b, size_t off) { return be32_load(&b[off]); }
u64 be64(const Bytes& b, size_t off) { return u64(be(b, off)) << 32 | be(b, off + 4); }
// Values go in from byte 0 and the rest stays zero, so words({1, 2, 255}, RX_REC) puts the unit at
// 0, the ring at 4 and the index at 8. The list must fit in `size`.
Bytes words(std::initializer_list<u32> w, size_t size) {
    Bytes b(size, 0);
    size_t off = 0;
    for (u32 x : w) { be32_store(&b[off], x); off += 4; }
    return b;
}

// Adds an open /dev/brcmdrv and a page with an unmapped end to the loaded packet path. A test that
// closes brcm_ itself sets it to -1, so that TearDown does not close the descriptor a second time.
class BrcmDrvTest : public PktPathTest {
protected:
    void SetUp() override {
        // The base set-up comes first: it loads the modules and creates the task whose memory
        // edge_ is taken from.
        PktPathTest::SetUp();
        brcm_ = sys_open("/dev/brcmdrv", O_RDWR_K);
        ASSERT_GE(brcm_, 3);
        // A page followed by nothing mapped: a record placed at its end is cut short.
        edge_ = uspace_alloc(task_, PAGE_SIZE);
        ASSERT_NE(edge_, 0u);
        u8 probe;
        // If the byte after the page could be read, ioc_short would pass a complete record and its
        // checks would mean nothing.
        ASSERT_FALSE(uspace_peek(task_, edge_ + PAGE_SIZE, &probe, 1));
    }
    void TearDown() override {
        // Closed before the base class unloads the modules and destroys the task.
        if (brcm_ >= 0) sys_close(brcm_);
        PktPathTest::TearDown();
    }
    // An ioctl with `in` placed in user memory; the record after the call in *out.
    long ioc(unsigned cmd, const Bytes& in, Bytes* out = nullptr) {
        // The record is placed at the start of ubuf_, which read_record also uses, so whatever an
        // earlier call left there is overwritten.
        uspace_poke(task_, ubuf_, in.data(), in.size());
        long rc = sys_ioctl(brcm_, cmd, ubuf_);
        // Read back whatever the call returned, so a test can also see what a refused ioctl did to
        // the record.
        if (out) {
            out->assign(in.size(), 0);
            uspace_peek(task_, ubuf_, out->data(), out->size());
        }
        return rc;
    }
    // The same with the record running `short_by` bytes into the unmapped page.
    long ioc_short(unsigned cmd, const Bytes& in, size_t short_by) {
        // With a 1176-byte record and short_by 1, the record starts 1175 bytes before the end of
        // the page and only its last byte is unmapped.
        uaddr_t at = edge_ + PAGE_SIZE - (in.size() - short_by);
        uspace_poke(task_, at, in.data(), in.size() - short_by);
        return sys_ioctl(brcm_, cmd, at);
    }
    // The assertion ends this helper only; the calling test is marked failed but runs on.
    void debug(u32 which, u32 value) { ASSERT_EQ(ioc(IOC_DEBUG, words({which, value}, DEBUG_REQ)), 0); }
    std::string stats_text() { return read_file(std::string(NPKT) + "brcm_drv_show_stats"); }
    // Gives ~0 when the name is not in the text. The line end before the name and " = " after it
    // make the whole name match; those four characters are what the + 4 skips to reach the number.
    unsigned long stat_line(const std::string& name) {
        std::string t = stats_text();
        size_t at = t.find("\n" + name + " = ");
        if (at == std::string::npos) return ~0ul;
        return std::stoul(t.substr(at + name.size() + 4));
    }
    // Receives one packet on (unit, ring) and lets the manager pass it on.
    void receive(int unit, int ring, const Bytes& b) {
        inject(unit, ring, b);
        Record r = read_record(nif_);
        // A record is a 32-byte header, a 2-byte length and at most 112 bytes of the packet: 98
        // for a 64-byte packet, 146 for anything of 112 bytes or more.
        ASSERT_EQ(r.rc, long(32 + 2 + std::min<size_t>(b.size(), 112)));
        // A default verdict is the bare 32-byte header: no sections, unit 0, destination 0, drop
        // bit clear.
        ASSERT_EQ(write_verdict(nif_, Verdict{}), 32);
    }
    int brcm_ = -1;
    uaddr_t edge_ = 0;
};

// ---- ioctls ------------------------------------------------------------------------------------------

// Each record ioctl by number: a good record, one cut short by the end of
// the mapping, and records naming a unit, ring or index out of range.
TEST_F(BrcmDrvTest, EveryIoctlByNumberWithGoodShortAndBadArguments) {
    struct Case {
        const char* name;
        unsigned cmd;
        Bytes good;
        std::vector<Bytes> bad;   // refused
        long refused;             // what a refusal gives
    };
    // The highest good values are unit 1, ring 2 and index 255. The bad ones go one past a limit,
    // or are 0xFFFFFFFF, which a signed comparison against the upper limit alone would let through
    // as -1.
    const Case cases[] = {
        {"rx stats", IOC_RX_STATS, words({0, 2}, RX_REC),
         {words({2, 0}, RX_REC), words({0xFFFFFFFF, 0}, RX_REC), words({0, 3}, RX_REC), words({0, 0xFFFFFFFF}, RX_REC)},
         -22},
        {"packet stats", IOC_PACKET_STATS, Bytes(PKT_REC, 0), {}, -22},
        {"rx ring", IOC_RX_RING, words({1, 2, 255}, RX_REC),
         {words({2, 0, 0}, RX_REC), words({0, 3, 0}, RX_REC), words({0, 0, 256}, RX_REC),
          words({0, 0, 0xFFFFFFFF}, RX_REC), words({0, 0xFFFFFFFF, 0}, RX_REC)},
         -22},
        {"tx stats", IOC_TX_STATS, words({1}, TX_REC), {words({2}, TX_REC), words({0x80000000}, TX_REC)}, -22},
        {"tx ring", IOC_TX_RING, words({0, 255}, TX_REC),
         {words({2, 0}, TX_REC), words({0, 256}, TX_REC), words({0, 0xFFFFFFFF}, TX_REC)}, -22},
        {"intr info", IOC_INTR_INFO, words({1}, INTR_REC), {words({2}, INTR_REC), words({0xFFFFFFFF}, INTR_REC)},
         -14},
        {"debug", IOC_DEBUG, words({5, 1}, DEBUG_REQ), {}, -22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(ioc(c.cmd, c.good, &out), 0);
        // A refused record is not copied back.
        for (const Bytes& b : c.bad) {
            // The last byte is marked so that a copy-back which cleared or rewrote the end of the
            // record would show in the comparison.
            Bytes marked = b;
            marked.back() = 0xA5;
            EXPECT_EQ(ioc(c.cmd, marked, &out), c.refused) << "unit/ring/index " << be(b, 0) << " " << be(b, 4);
            EXPECT_EQ(out, marked);
        }
        // Cases with an empty `bad` list are refused only here and on the next line, once for a
        // missing last byte and once for address 0.
        EXPECT_EQ(ioc_short(c.cmd, c.good, 1), c.refused);
        EXPECT_EQ(sys_ioctl(brcm_, c.cmd, 0), c.refused) << "no buffer at all";
    }
    // The log is not cleared between cases, so these texts may come from any of the calls above.
    EXPECT_TRUE(in_log("Fatal error: Invalid channel\n"));
    EXPECT_TRUE(in_log("Fatal error: Invalid channel or Ring id\n"));
    EXPECT_TRUE(in_log("Fatal error: Invalid Ring id \n"));
    // Two matches the debug case's two failing calls, the short record and the null address.
    EXPECT_EQ(in_log("<1>NPD debug : copy failure\n"), 2);
    // The clear and every other number take no argument and answer 0.
    EXPECT_EQ(sys_ioctl(brcm_, IOC_CLEAR, 0), 0);
    // 0x80044C2A with one higher bit flipped still ends in the debug number's low half. Taken for
    // the debug request, it would give -22 for its null argument.
    for (unsigned other : {0x20004C21u, 0x40044C23u, 0xC0044C2Bu, 0x80044C2Au ^ 0x00010000u, 0u})
        EXPECT_EQ(sys_ioctl(brcm_, other, 0), 0) << std::hex << other;
}

TEST_F(BrcmDrvTest, RecordsCarryTheCountersOfTheirUnitAndRing) {
    receive(1, 2, pattern(64, 1));
    receive(1, 2, pattern(64, 2));
    SwitchDma::RxPacket bad;
    // The ring buffers hold 320 bytes each, as the descriptor check below shows, so 700 bytes
    // split into 320 + 320 + 60.
    bad.bytes = pattern(700, 3);   // three descriptors: the flags come from the later ones
    bad.err_status = 1u << 18 | 1u << 20;   // cell and header ECC errors: still delivered
    dma_[0]->inject(1, bad);
    // receive() cannot be used here, because it injects plain bytes and has no way to set the
    // error status.
    ASSERT_EQ(read_record(nif_).rc, 32 + 2 + 112);
    ASSERT_EQ(write_verdict(nif_, Verdict{}), 32);

    Bytes out;
    Bytes in = words({1, 2}, RX_REC);
    // Everything after unit and ring is filled with 0xEE, so a field the driver does not write can
    // be told from one it sets to zero.
    std::fill(in.begin() + 8, in.end(), 0xEE);
    ASSERT_EQ(ioc(IOC_RX_STATS, in, &out), 0);
    EXPECT_EQ(be(out, 0), 1u);
    EXPECT_EQ(be(out, 4), 2u);
    EXPECT_EQ(be(out, 8), 0xEEEEEEEEu) << "index kept";
    EXPECT_EQ(be(out, 12), 0xEEEEEEEEu) << "spare kept";
    EXPECT_EQ(be64(out, 16), 2u) << "received on unit 1 ring 2";
    EXPECT_EQ(be(out, 24), 0u);
    EXPECT_EQ(be(out, 28), 0u) << "no errors there";
    EXPECT_EQ(be(out, 72), 0xEEEEEEEEu) << "spare kept";
    ASSERT_EQ(ioc(IOC_RX_STATS, words({0, 1}, RX_REC), &out), 0);
    EXPECT_EQ(be64(out, 16), 1u);
    // Two status bits on one packet count as two errors, though the packet itself is counted once.
    EXPECT_EQ(be(out, 28), 2u) << "cell + header ECC";

    // Two packets sent on unit 0, one on both units.
    dma_[0]->clear_egress();
    ASSERT_GT(uspace_write_file(std::string(NPKT) + "test_tx_asic0", "0a0b\n"), 0);
    // Waits for the packet to leave first; a zero counter read before the send would prove
    // nothing.
    ASSERT_TRUE(settle([&] { return dma_[0]->egress().size() == 1; }));
    Bytes tx = words({0}, TX_REC);
    ASSERT_EQ(ioc(IOC_TX_STATS, tx, &out), 0);
    EXPECT_EQ(be64(out, 8), 0u) << "test packets are not the path's sends";

    ASSERT_EQ(ioc(IOC_PACKET_STATS, Bytes(PKT_REC, 0xEE), &out), 0);
    // The index is 3 * unit + ring: entry 1 is the faulty packet on unit 0 ring 1, entry 5 the two
    // packets on unit 1 ring 2.
    const u64 rx_want[6] = {0, 1, 0, 0, 0, 2};
    for (int k = 0; k < 6; k++) EXPECT_EQ(be64(out, 8 * k), rx_want[k]) << "received [" << k / 3 << "][" << k % 3 << "]";
    const u64 err_want[6] = {0, 2, 0, 0, 0, 0};
    // Errors follow the six 8-byte receive counts, hence the 48; the expected 2 for unit 0 ring 1
    // is at byte 56.
    for (int k = 0; k < 6; k++) EXPECT_EQ(be64(out, 48 + 8 * k), err_want[k]) << "errors [" << k / 3 << "][" << k % 3 << "]";
    EXPECT_EQ(be64(out, 96), 0u);
    EXPECT_EQ(be64(out, 104), 0u);
    // The request was filled with 0xEE, so zeros here were written by the driver: this record is
    // overwritten to its end, unlike the receive one with its kept fields.
    EXPECT_EQ(Bytes(out.begin() + 112, out.end()), Bytes(16, 0));

    // Descriptor 0 of unit 1 ring 2 held the first packet's buffer.
    Bytes ring_in = words({1, 2, 0}, RX_REC);
    ASSERT_EQ(ioc(IOC_RX_RING, ring_in, &out), 0);
    // Only the low 16 bits of the descriptor's second word are the count, so the upper half is
    // masked off.
    EXPECT_EQ(be(out, 1112 + 4) & 0xFFFF, 320u) << "c_count";
    EXPECT_NE(be(out, 1112), 0u) << "buffer address";

    // The register snapshot as the chip holds it, then the mask rewritten.
    const u32 regs[12] = {0x31140, 0x31144, 0x31148, 0x3114C, 0x31158, 0x3115C,
                          0x31160, 0x31164, 0x31150, 0x311A4, 0x31400, 0x31414};
    u32 want[12];
    // Sampled before the ioctl, because the call itself changes 0x31414, the last register of the
    // list. The list follows the order of the record, which is not ascending.
    for (int i = 0; i < 12; i++) want[i] = dma_[1]->reg(regs[i]);
    ASSERT_EQ(ioc(IOC_INTR_INFO, words({1}, INTR_REC), &out), 0);
    EXPECT_EQ(be(out, 0), 1u);
    for (int i = 0; i < 12; i++) EXPECT_EQ(be(out, 4 + 4 * i), want[i]) << "word " << i;
    EXPECT_EQ(dma_[1]->reg(0x31414), 0x3F00u);

    // The clear zeroes the per-unit and per-ring counters only.
    unsigned long ind = stat_line("rx pkt indication"), refill = stat_line("rx refill buffers"),
                  note = stat_line("Packet notification");
    // The counter has to be non-zero before the clear, or the zero expected after it would show
    // nothing.
    ASSERT_EQ(stat_line("cell error"), 1u);
    ASSERT_EQ(sys_ioctl(brcm_, IOC_CLEAR, 0), 0);
    ASSERT_EQ(ioc(IOC_PACKET_STATS, Bytes(PKT_REC, 0xEE), &out), 0);
    EXPECT_EQ(out, Bytes(PKT_REC, 0));
    EXPECT_EQ(stat_line("cell error"), 0u);
    EXPECT_EQ(stat_line("pkt hdr ecc error"), 0u);
    // These counters belong to no unit or ring, and the clear must leave them at the values saved
    // above.
    EXPECT_EQ(stat_line("rx pkt indication"), ind);
    EXPECT_EQ(stat_line("rx refill buffers"), refill);
    EXPECT_EQ(stat_line("Packet notification"), note);
}

// A single-unit card: unit 1 is refused and its entries are zero.
class SingleUnitTest : public BrcmDrvTest {
protected:
    // Called from the base SetUp when it boots the board, so this override alone changes the card
    // under the whole fixture.
    BoardVariant variant() const override { return BoardVariant::quill200; }
};
TEST_F(SingleUnitTest, UnitOneIsRefusedAndHasNoFiles) {
    Bytes out;
    EXPECT_EQ(ioc(IOC_RX_STATS, words({1, 0}, RX_REC), &out), -22);
    EXPECT_EQ(ioc(IOC_TX_STATS, words({1}, TX_REC), &out), -22);
    // The same unit number that the two counter ioctls refuse is accepted here, so this command
    // does not share their unit check.
    EXPECT_EQ(ioc(IOC_INTR_INFO, words({1}, INTR_REC), &out), 0) << "ringpump knows unit 1";
    ASSERT_EQ(ioc(IOC_PACKET_STATS, Bytes(PKT_REC, 0xEE), &out), 0);
    EXPECT_EQ(out, Bytes(PKT_REC, 0));
    // Unit 0's file shows that the directory was built, so the two missing files are due to the
    // unit and not to a failed set-up.
    EXPECT_TRUE(vfs_exists(std::string(NPKT) + "test_tx_asic0"));
    EXPECT_FALSE(vfs_exists(std::string(NPKT) + "test_tx_asic1"));
    EXPECT_FALSE(vfs_exists(std::string(NPKT) + "test_rx_asic1"));
}

// ---- trace switches ------------------------------------------------------------------------------------

TEST_F(BrcmDrvTest, EveryTraceSwitchOnAndOffWithItsLines) {
    struct Case {
        const char* name;
        u32 which;
        const char* line;
    };
    // What each switch shows for: a packet received and passed on, a test
    // packet sent, a send from an instance tarnbus does not route.
    auto traffic = [&] {
        receive(0, 0, pattern(16, 9));
        dma_[0]->clear_egress();
        // Taken before the write, to be compared after it: once the count is back, the transmit
        // completion has run and its trace lines are in the log.
        long lent = tb(0).lent_rx;
        ASSERT_GT(uspace_write_file(std::string(NPKT) + "test_tx_asic0", "c0ffee\n"), 0);
        ASSERT_TRUE(settle([&] { return dma_[0]->egress().size() == 1; }));
        ASSERT_TRUE(settle([&] { return tb(0).lent_rx == lent; })) << "the transmit hook gave the buffer back";
        // The first argument is the instance: 1 is the one tarnbus does not route, which triggers
        // the error line.
        tb_send(1, 0, {with_header(pattern(8, 1))});
    };
    const Case cases[] = {
        {"rx", 0, "<6>parts 1 "},
        {"tx", 1, "<6>packet sent "},
        {"err", 2, "<3>nif_tarnbus_tx_pak() - Unknown TARNBUS Instance !\n"},
        {"general", 3, "NPKT: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The switch is set before the log is cleared, so lines from the previous pass or from the
        // switching itself are not counted.
        debug(c.which, 1);
        log_clear();
        traffic();
        EXPECT_TRUE(in_log(c.line)) << log_text();
        // Entries are compared by address, so the current case is skipped and each other switch is
        // checked to stay silent.
        for (const Case& other : cases)
            if (&other != &c) {
                EXPECT_FALSE(in_log(other.line)) << other.name << " stays off";
            }
        debug(c.which, 0);
        log_clear();
        traffic();
        EXPECT_FALSE(in_log(c.line));
    }
    // The general switch's entry traces, and the test file's own lines.
    debug(3, 1);
    log_clear();
    traffic();
    EXPECT_TRUE(in_log("Entering nif_do_rx_processing\n")) << log_text();
    EXPECT_TRUE(in_log("Entering post_fixup_callback\n"));
    EXPECT_TRUE(in_log("<6>Input c0ffee\n"));
    // The three lines are searched as one string: each byte has its own line, in packet order,
    // with nothing logged between them.
    EXPECT_TRUE(in_log("<6>c0\n<6>ff\n<6>ee\n")) << log_text();
    sys_close(brcm_);
    // Marked closed until the reopen below, so that TearDown never closes a stale descriptor; the
    // debug calls that follow need the new one.
    brcm_ = -1;
    EXPECT_TRUE(in_log("<6>brcm device 0  \n"));
    brcm_ = sys_open("/dev/brcmdrv", O_RDWR_K);
    // 4 sets all four; 5 changes nothing.
    debug(4, 0);
    // The value is 1 and the four switches have just been turned off, so if 5 were taken for a
    // switch its lines would appear in the traffic below.
    debug(5, 1);
    log_clear();
    traffic();
    for (const Case& c : cases) EXPECT_FALSE(in_log(c.line)) << c.name;
    debug(4, 1);
    log_clear();
    traffic();
    for (const Case& c : cases) EXPECT_TRUE(in_log(c.line)) << c.name;
    debug(4, 0);
}

// ---- npktdrv files ----------------------------------------------------------------------------------------

TEST_F(BrcmDrvTest, FilesAndModes) {
    const std::pair<const char*, unsigned> files[] = {
        {"npkt_start", 0644},    {"brcm_drv_show_stats", 0444}, {"test_tx_asic0", 0200},
        {"test_tx_asic1", 0200}, {"test_rx_asic0", 0200},       {"test_rx_asic1", 0200},
    };
    for (auto [name, mode] : files) {
        std::string p = std::string(NPKT) + name;
        EXPECT_TRUE(vfs_exists(p)) << p;
        // The mask drops the file type bits and leaves the permissions to compare.
        EXPECT_EQ(mode_of(p) & 0777, mode) << p;
    }
    // The fixture wrote 1 to this file in its set-up, and reading it now gives the started state.
    EXPECT_EQ(read_file(std::string(NPKT) + "npkt_start"), "BRCM packet driver initialized\n");
}

TEST_F(BrcmDrvTest, TestTxSendsTheHexWrittenAndRefusesWhatItCannotSend) {
    struct Case {
        const char* name;
        const char* file;
        std::string text;
        int unit;        // -1: nothing sent
        Bytes sent;
        const char* line;
    };
    Bytes b255 = pattern(255, 4);
    std::string h255;
    // t holds two digits and the terminating zero. 255 bytes give 510 digits, the longest text
    // this test expects to be sent; 512 are refused.
    for (u8 x : b255) { char t[3]; std::snprintf(t, sizeof t, "%02x", x); h255 += t; }
    const Case cases[] = {
        {"eight digits", "test_tx_asic0", "deadBEEF\n", 0, {0xDE, 0xAD, 0xBE, 0xEF}, nullptr},
        {"unit 1, blanks around", "test_tx_asic1", "  0102 \n", 1, {1, 2}, nullptr},
        {"the longest word", "test_tx_asic0", h255 + "\n", 0, b255, nullptr},
        {"odd length", "test_tx_asic0", "abc\n", -1, {},
         "<1>Packet is incomplete, cannot have odd len of string char"},
        {"512 characters", "test_tx_asic0", std::string(512, 'a') + "\n", -1, {}, "<1>packet is too large"},
        {"640 characters", "test_tx_asic1", std::string(640, '0') + "\n", -1, {}, "<1>packet is too large"},
        {"not hexadecimal", "test_tx_asic0", "zz11\n", -1, {}, nullptr},
        {"nothing", "test_tx_asic0", "\n", -1, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both units are emptied, because the test also checks that nothing left through the other
        // one.
        dma_[0]->clear_egress();
        dma_[1]->clear_egress();
        log_clear();
        long lent = tb(0).lent_rx;
        int rc = uspace_write_file(std::string(NPKT) + c.file, c.text);
        if (c.unit < 0) {
            EXPECT_EQ(rc, -22) << "refused, so a writer does not retry for ever";
            if (c.line) {
                EXPECT_TRUE(in_log(c.line)) << log_text();
            }
            // That nothing was sent can only be judged after a while: two ticks and a settling of
            // the threads give a wrongly queued packet the time to come out.
            vclock_advance(2);
            ASSERT_TRUE(kthreads_settle(5000));
            EXPECT_TRUE(dma_[0]->egress().empty());
            EXPECT_TRUE(dma_[1]->egress().empty());
        } else {
            // A write that succeeds reports the whole text as consumed, blanks and line end
            // included: "  0102 \n" gives 8 though only two bytes are sent.
            EXPECT_EQ(rc, int(c.text.size()));
            ASSERT_TRUE(settle([&] { return dma_[c.unit]->egress().size() == 1; }));
            EXPECT_EQ(dma_[c.unit]->egress()[0].bytes, c.sent);
            EXPECT_EQ(dma_[c.unit]->egress()[0].descs, 1);
            EXPECT_TRUE(dma_[1 - c.unit]->egress().empty());
        }
        // The transmit hook gave the buffer back to tarnbus.
        EXPECT_TRUE(settle([&] { return tb(0).lent_rx == lent; }));
    }
    EXPECT_EQ(bad_returns(), 0);
}

TEST_F(BrcmDrvTest, TestTxWithoutABufferSendsNothing) {
    int free0 = tb(0).free;
    // Taking every free buffer makes the allocation behind the test write fail; the buffers go
    // back at the end of the test.
    ASSERT_EQ(hold_(0, free0), free0);   // q_id 1 draws on instance 0
    dma_[0]->clear_egress();
    EXPECT_EQ(uspace_write_file(std::string(NPKT) + "test_tx_asic0", "0102\n"), -ENOBUFS);
    EXPECT_TRUE(dma_[0]->egress().empty());
    unhold_(0, free0);
}

TEST_F(BrcmDrvTest, TestRxWakesNifRxWithoutCountingAPacket) {
    unsigned long ind = stat_line("rx pkt indication");
    debug(3, 1);
    log_clear();
    EXPECT_EQ(uspace_write_file(std::string(NPKT) + "test_rx_asic0", "1\n"), 2);
    // nif-rx must finish the first wake-up before the second write. Two writes in a row could
    // merge into one run, and the count below would be 1.
    EXPECT_TRUE(kthreads_settle(5000));
    EXPECT_EQ(uspace_write_file(std::string(NPKT) + "test_rx_asic1", "1\n"), 2);
    EXPECT_TRUE(kthreads_settle(5000));
    EXPECT_EQ(in_log("Entering nif_do_rx_processing\n"), 2) << "nif-rx ran once per write" << log_text();
    EXPECT_EQ(stat_line("rx pkt indication"), ind) << "the file is not a received packet";
    EXPECT_FALSE(readable(nif_));
    debug(3, 0);
}

// ---- counters -----------------------------------------------------------------------------------------

TEST_F(BrcmDrvTest, CounterTextAndTheLowBufferDropCounter) {
    // The whole text is compared, so the names, order and blank lines of the file are fixed here
    // as well as the zeros.
    const std::string zero =
        " --Rx--\nrx pkt indication = 0\nrx refill buffers = 0\ncell error = 0\npkt hdr ecc error = 0\n"
        "pkt data ecc error = 0\npkt drop low tarnbus bufs = 0\nNo particle error = 0\nNo Buffer error = 0\n"
        "Add Buffer error = 0\n\n --TX--\nPacket notification = 0\nPacket send request = 0\n";
    EXPECT_EQ(stats_text(), zero);

    // Ring 2 draws on instance 2: leave it 99 free buffers and the ring drops.
    int free2 = tb(2).free;
    // Holding free2 - 99 buffers leaves exactly 99 free, and the returned count proves that they
    // were all taken.
    ASSERT_EQ(hold_(2, free2 - 99), free2 - 99);
    for (int k = 1; k <= 3; k++) {
        inject(1, 2, pattern(64, u8(k)));
        // An empty ring shows that the packet was consumed, not left waiting; the settling and two
        // ticks after it let the drop be counted before the check.
        ASSERT_TRUE(settle([&] { return dma_[1]->rx_pending(2) == 0; }));
        ASSERT_TRUE(kthreads_settle(5000));
        vclock_advance(2);
        ASSERT_TRUE(kthreads_settle(5000));
        EXPECT_EQ(stat_line("pkt drop low tarnbus bufs"), unsigned(k));
    }
    EXPECT_FALSE(readable(nif_));
    unhold_(2, free2);
    // Ring 2 is used again, now on unit 0: with the buffers returned, the same instance delivers
    // once more.
    receive(0, 2, pattern(64, 7));
    // The indication count is 4, three dropped packets and one delivered, while the drop counter
    // stays at 3.
    const std::string after =
        " --Rx--\nrx pkt indication = 4\nrx refill buffers = 0\ncell error = 0\npkt hdr ecc error = 0\n"
        "pkt data ecc error = 0\npkt drop low tarnbus bufs = 3\nNo particle error = 0\nNo Buffer error = 0\n"
        "Add Buffer error = 0\n\n --TX--\nPacket notification = 0\nPacket send request = 0\n";
    EXPECT_EQ(stats_text(), after);
    Bytes out;
    ASSERT_EQ(ioc(IOC_PACKET_STATS, Bytes(PKT_REC, 0), &out), 0);
    EXPECT_EQ(be64(out, 8 * 2), 1u) << "unit 0 ring 2 delivered";
    EXPECT_EQ(be64(out, 8 * 5), 0u) << "drops are not received packets";
    ASSERT_EQ(sys_ioctl(brcm_, IOC_CLEAR, 0), 0);
    EXPECT_EQ(stat_line("pkt drop low tarnbus bufs"), 0u);
    // The clear resets the drop counter but not the indications, so after a clear the two can no
    // longer be set against each other.
    EXPECT_EQ(stat_line("rx pkt indication"), 4u);
}

}  // namespace
}  // namespace pktpath

namespace pktpath {
namespace {

// A file that cannot be made stops the ones after it; the load goes on.
TEST_F(BrcmDrvTest, AFailedFileStopsTheRestOfTheDirectory) {
    // This is the order in which the driver creates the files. The test depends on it, since the
    // position in the list decides which creation is made to fail.
    const char* files[] = {"npkt_start",    "brcm_drv_show_stats", "test_tx_asic0",
                           "test_rx_asic0", "test_tx_asic1",       "test_rx_asic1"};
    // A null entry is a file whose failure logs nothing while the error trace is off, as it is
    // here.
    const char* lines[] = {"<1>BRCM: Failed to create npkt asic start attribute\n",
                           "<1>BRCM: Failed to create brcm drv show attribute\n", nullptr, nullptr, nullptr, nullptr};
    // Open descriptors would keep the module in use and rmmod would fail. The -1 values tell both
    // TearDown steps that there is nothing left to close.
    sys_close(brcm_);
    sys_close(nif_);
    sys_close(nif_tx_);
    brcm_ = nif_ = nif_tx_ = -1;
    for (int k = 0; k < 6; k++) {
        SCOPED_TRACE(files[k]);
        ASSERT_EQ(rmmod("pktporter"), 0);
        log_clear();
        // The count starts at 1, so k = 0 fails the first creation. It is armed after the unload
        // and before the load, so that the load's own calls are the ones counted.
        fault_inject("sysfs_create_file", k + 1);   // the directory's files are the module's first
        ASSERT_EQ(insmod("pktporter"), 0);
        // Only files before the failing one exist: with k = 2, npkt_start and brcm_drv_show_stats
        // are there and the four test files are not.
        for (int j = 0; j < 6; j++) EXPECT_EQ(vfs_exists(std::string(NPKT) + files[j]), j < k) << files[j];
        if (lines[k]) {
            EXPECT_EQ(in_log(lines[k]), 1) << log_text();
        }
        // The shorter text catches a message for any file, so a failure expected to be silent
        // gives 0 and the others give no second line.
        EXPECT_EQ(in_log("BRCM: Failed"), lines[k] ? 1 : 0) << "the test files' messages need the error trace";
    }
}

}  // namespace
}  // namespace pktpath
