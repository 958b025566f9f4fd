// The switch DMA engine model on its own: descriptors built by hand in
// coherent memory, registers written as the CPU would.
#include "kern/irq.h"
#include "../ringpump/ring_env.h"

namespace {
// A channel's own control and descriptor registers lie 4 bytes apart, so channel 1 uses 0x31144
// and 0x3115C.
constexpr u32 CTRL = 0x31140, STAT = 0x31150, DESC0 = 0x31158, STAT_CLR = 0x311A4, IRQ_STAT = 0x31400,
              IRQ_MASK = 0x31414;
// These go in descriptor word 1, above the byte count. Bits 16 and 17 mean END and START when read
// back from word 15, so the two sets must not be mixed.
constexpr u32 CHAIN = 1u << 16, SG = 1u << 17, RELOAD = 1u << 18;
constexpr u32 END = 1u << 16, START = 1u << 17, DONE = 1u << 31;

class ModelTest : public CardEnv {
protected:
    void SetUp() override {
        CardEnv::SetUp();
        // Room for eight 64-byte descriptors; ring_bus_ receives the address the engine is given.
        ring_ = static_cast<u8*>(dma_alloc_coherent(nullptr, 64 * 8, &ring_bus_, GFP_KERNEL));
        ASSERT_NE(ring_, nullptr);
        memset(ring_, 0, 64 * 8);
    }
    void TearDown() override {
        dma_free_coherent(nullptr, 64 * 8, ring_, ring_bus_);
        CardEnv::TearDown();
    }
    // Register access goes to unit 0 only; tests on unit 1 use its action interface.
    void wr(u32 off, u32 v) { phys_write_val(sw_[0]->window_phys() + off, 4, v); }
    u32 rd(u32 off) { return u32(phys_read_val(sw_[0]->window_phys() + off, 4)); }
    u32 w(int i, int word) { return be32_load(ring_ + 64 * i + 4 * word); }
    // Sets words 0 and 1 and zeroes status word 15, so a reused descriptor loses its done bit. The
    // other words stay as they were.
    void dcb(int i, u32 addr, u32 w1) {
        be32_store(ring_ + 64 * i, addr);
        be32_store(ring_ + 64 * i + 4, w1);
        be32_store(ring_ + 64 * i + 60, 0);
    }
    void start(int ch, int first = 0) {
        // The descriptor address must be in place before the control write sets the channel going.
        wr(DESC0 + 4 * ch, u32(ring_bus_) + 64 * first);
        // Bit 0 is the direction, set for transmit channel 0 only; bit 1 is set for both
        // directions.
        wr(CTRL + 4 * ch, ch == 0 ? 3 : 2);
    }
    u8* ring_ = nullptr;
    dma_addr_t ring_bus_ = 0;
};

TEST_F(ModelTest, ReceiveSplitsPacketOverDescriptorsAndEndsChain) {
    RxBuf b[3];
    for (int i = 0; i < 3; ++i) {
        b[i].mem = alloc_buf();
        // The last descriptor lacks CHAIN, which ends the chain there. 700 bytes split as 320 +
        // 320 + 60.
        dcb(i, b[i].bus(), 320 | SG | (i < 2 ? CHAIN : 0));
    }
    start(1);
    EXPECT_EQ(rd(STAT) & (1u << 9), 1u << 9) << "channel 1 active";
    SwitchDma::RxPacket p;
    p.bytes = pattern(700, 3);
    p.hdr[0] = 0x11223344;
    p.hdr[1] = 0x55667788;
    sw_[0]->inject(0, p);
    EXPECT_EQ(w(0, 15), 0u) << "nothing completes before a step";
    EXPECT_EQ(sw_[0]->step(1), 1);
    EXPECT_EQ(w(0, 15), DONE | START | 320);
    EXPECT_EQ(w(1, 15), 0u);
    // Ten are allowed but two remain; step returns the number completed.
    EXPECT_EQ(sw_[0]->step(10), 2);
    EXPECT_EQ(w(1, 15), DONE | 320);
    EXPECT_EQ(w(2, 15), DONE | END | 60);
    // The packet's header words land in words 2 and 3 of its first descriptor.
    EXPECT_EQ(w(0, 2), 0x11223344u);
    EXPECT_EQ(w(0, 3), 0x55667788u);
    auto want = pattern(700, 3);
    EXPECT_EQ(0, memcmp(b[0].data(), want.data(), 320));
    EXPECT_EQ(0, memcmp(b[1].data(), want.data() + 320, 320));
    EXPECT_EQ(0, memcmp(b[2].data(), want.data() + 640, 60));
    // Chain done (bit 1), descriptor done (bit 5), no longer active.
    EXPECT_EQ(rd(STAT), (1u << 1) | (1u << 5));
    EXPECT_EQ(rd(IRQ_STAT), 0x2000u | 0x1000u);
    // The bit written is the channel number, not a STAT position: writing bit 1 clears bit 5 and
    // leaves chain done at bit 1.
    wr(STAT_CLR, 1u << 1);
    EXPECT_EQ(rd(STAT), 1u << 1) << "STAT_CLR clears descriptor done only";
    auto v = sw_[0]->violations();
    EXPECT_EQ(v.already_done + v.dead_target + v.over_count, 0);
}

TEST_F(ModelTest, ReloadDescriptorWrapsAndDoneBitIsAViolationOnRevisit) {
    RxBuf b[2];
    for (int i = 0; i < 2; ++i) {
        b[i].mem = alloc_buf();
        dcb(i, b[i].bus(), 320 | SG | CHAIN);
    }
    // The address here is the next descriptor to fetch, not a buffer, which turns the chain into a
    // loop.
    dcb(2, u32(ring_bus_), CHAIN | RELOAD);
    start(1);
    sw_[0]->set_free_running(true);
    for (int i = 0; i < 2; ++i) sw_[0]->inject(0, pattern(10, u8(i)));
    EXPECT_EQ(w(2, 15) & DONE, 0u) << "reload not reached yet";
    sw_[0]->inject(0, pattern(10, 9));
    EXPECT_EQ(w(2, 15) & DONE, DONE) << "reload completed with its done bit";
    EXPECT_EQ(b[0].data()[0], 9) << "third packet wrapped into descriptor 0";
    EXPECT_EQ(sw_[0]->violations().already_done, 1) << "descriptor 0 was still done";
}

TEST_F(ModelTest, InterruptOnEachRiseOfTheMaskedStatus) {
    // Static, so the handler needs no capture; reset below because it outlives a run. Its address
    // also identifies the handler to free_irq.
    static int calls;
    calls = 0;
    unsigned irq = sw_[0]->irq();
    ASSERT_EQ(0, request_irq(irq, [](int, void*) { ++calls; return IRQ_HANDLED; }, IRQF_SHARED, "t", &calls));
    RxBuf b[2];
    for (int i = 0; i < 2; ++i) {
        b[i].mem = alloc_buf();
        dcb(i, b[i].bus(), 320 | SG | (i == 0 ? CHAIN : 0));
    }
    start(1);
    sw_[0]->set_free_running(true);
    sw_[0]->inject(0, pattern(10, 1));
    EXPECT_EQ(calls, 0) << "masked";
    // The first packet's status is already pending, so unmasking alone raises the interrupt.
    wr(IRQ_MASK, 0x1000);   // channel 1 descriptor done
    EXPECT_EQ(calls, 1);
    sw_[0]->inject(0, pattern(10, 1));
    EXPECT_EQ(calls, 1) << "the line is still up";
    wr(STAT_CLR, 1u << 1);
    // The two earlier packets used up both descriptors, so status stays clear.
    sw_[0]->inject(0, pattern(10, 1));
    EXPECT_EQ(calls, 1) << "no descriptor left";
    EXPECT_EQ(rd(IRQ_STAT) & 0x1000, 0u);
    free_irq(irq, &calls);
}

TEST_F(ModelTest, DeadTargetAndOverCountAreFlagged) {
    // A buffer address nobody allocated.
    dcb(0, 0x0FF00000, 320 | SG | CHAIN);
    RxBuf b;
    b.mem = alloc_buf();
    dcb(1, b.bus(), 320 | SG);
    start(1);
    // A 10-byte packet reports 18. That still fits the 320-byte buffer, so the flag compares
    // against the bytes really received.
    sw_[0]->set_count_overreport(8);
    sw_[0]->set_free_running(true);
    sw_[0]->inject(0, pattern(10, 1));
    sw_[0]->inject(0, pattern(10, 2));
    auto v = sw_[0]->violations();
    EXPECT_EQ(v.dead_target, 1);
    EXPECT_EQ(v.over_count, 2);
    // The dead target did not stop the chain: the second packet reached descriptor 1.
    EXPECT_EQ(w(1, 15) & 0xFFFF, 18u);
    EXPECT_EQ(b.data()[0], 2);
}

TEST_F(ModelTest, TransmitGathersFragmentsIntoEgress) {
    u8* f1 = alloc_buf(100);
    u8* f2 = alloc_buf(100);
    auto a = pattern(60, 1), c = pattern(40, 100);
    memcpy(f1, a.data(), 60);
    memcpy(f2, c.data(), 40);
    dcb(0, u32(virt_to_bus(f1)), 60 | SG | CHAIN);
    // Without SG this fragment closes the packet, giving 60 + 40 = 100 bytes.
    dcb(1, u32(virt_to_bus(f2)), 40);
    wr(CTRL, 1);   // direction: memory to switch
    start(0);
    EXPECT_EQ(sw_[0]->step(5), 2);
    auto e = sw_[0]->egress();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].descs, 2);
    a.insert(a.end(), c.begin(), c.end());
    EXPECT_EQ(e[0].bytes, a);
    // Unlike receive, the last transmit descriptor reports no END bit.
    EXPECT_EQ(w(1, 15), DONE | 40);
    EXPECT_EQ(rd(STAT) & 1u, 1u) << "chain done";
}

TEST_F(ModelTest, HandleActions) {
    std::string out;
    EXPECT_TRUE(sw_[1]->handle_action({"inject", "2", "0a0b0c"}, &out)) << out;
    EXPECT_EQ(sw_[1]->rx_pending(2), 1u);
    // Queues run from 0 to 2, as the three rx_pending counts below show.
    EXPECT_FALSE(sw_[1]->handle_action({"inject", "3", "00"}, &out));
    EXPECT_FALSE(sw_[1]->handle_action({"inject", "0", "0g"}, &out));
    EXPECT_TRUE(sw_[1]->handle_action({"status"}, &out));
    EXPECT_NE(out.find("rx_pending=0,0,1"), std::string::npos) << out;
    EXPECT_TRUE(sw_[1]->handle_action({"egress"}, &out));
    EXPECT_EQ(out, "no packets");
    EXPECT_TRUE(sw_[1]->handle_action({"step", "4"}, &out));
    EXPECT_EQ(out, "completed 0") << "no channel running";
}

// cardsim's help lists every model's actions under the model's own name.
TEST_F(ModelTest, HelpLinesNameTheirUnit) {
    for (int u = 0; u < 2; ++u) {
        std::vector<std::string> lines = sw_[u]->handle_help();
        // An empty list would let the loop below pass without checking anything.
        ASSERT_FALSE(lines.empty());
        const std::string prefix = "switch" + std::to_string(u) + " ";
        for (const auto& l : lines) EXPECT_EQ(l.rfind(prefix, 0), 0u) << l;
    }
}
}  // namespace
