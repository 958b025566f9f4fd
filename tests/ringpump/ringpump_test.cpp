// ringpump through its exported ring API, on the switch DMA model.
#include <dlfcn.h>
#include <cstdarg>
#include <map>
#include "kern/chrdev.h"
#include "kern/fs.h"
#include "kern/irq.h"
#include "kern/sync.h"
#include "inventory_check.h"
#include "kern/task.h"
#include "ring_env.h"

namespace {
// Loads the module into a booted card model, looks up its exported calls by symbol and checks what
// they do against hand-computed packets, statistics records, register values and dump text. The
// usual order is load, init for a unit, add buffers to a ring, start it, inject packets, then take
// them with get. Two hooks append to the file-scope vectors rx_events and tx_events, which the
// fixture clears before a test and the tests read afterwards. Descriptors move either when a test
// calls step or, once a unit is set free running, as packets arrive; timer work runs when the
// virtual clock is advanced. Later tests cover failed loads, unloading, record layouts, module
// parameters, messages and the proc dump.
struct RxEvent { int unit, ring; bool irqs_off; };
struct TxEvent { int unit; void* cookie; bool irqs_off; };
std::vector<RxEvent> rx_events;
std::vector<TxEvent> tx_events;
// The hook records the call and the interrupt state but leaves the packet on the ring. Tests
// therefore decide when to call get, and can see the module call again for a packet still waiting.
void on_rx(int unit, int ring) { rx_events.push_back({unit, ring, irqs_disabled()}); }
void on_tx(int unit, void* cookie) { tx_events.push_back({unit, cookie, irqs_disabled()}); }

// These addresses belong to one loaded copy of the module, so load() looks them up anew each time;
// a test that unloads and loads again must not use pointers taken before.
struct Api {
    bkn_set_function_ptr_t* set_fns;
    bkn_dma_op_init_t* init;
    bkn_rx_op_add_buffers_t* add;
    bkn_rx_op_start_t* start;
    bkn_rx_op_get_packet_t* get;
    bkn_tx_op_send_pkt_t* send;
    bkn_get_rx_stats_t* rx_stats;
    bkn_get_tx_stats_t* tx_stats;
    bkn_get_intr_info_t* intr_info;
};

// The arrays have 256 entries because a packet may cover all usable descriptors of a ring. They
// start uninitialised, so only the first n entries of addr and len may be read after a call; n
// stays 0 when nothing was taken.
struct Pkt {
    int n = 0;
    u32 addr[256], len[256];
    void* cookie = nullptr;
    u32 meta[2] = {0, 0};
    u32 err = 0;
};

// Record fields are 32-bit big-endian words, and off counts bytes from the start of the record,
// not words.
u32 be(const u8* rec, unsigned off) { return be32_load(rec + off); }

class RingpumpTest : public CardEnv {
protected:
    void SetUp() override {
        CardEnv::SetUp();
        // The vectors live at file scope and outlast a fixture object, so events of the previous
        // test would otherwise be counted in this one.
        rx_events.clear();
        tx_events.clear();
    }
    // The kernel BDE goes in first because ringpump imports its symbols and does not load without
    // it. The hooks are installed last, which leaves the rings without memory: a test still has to
    // call init for each unit it uses. The function returns void because the ASSERT macros need
    // that.
    void load(const std::string& params = "") {
        ASSERT_EQ(0, insmod("linux_kernel_bde"));
        ASSERT_EQ(0, insmod("ringpump", params));
        api_ = {ksym<bkn_set_function_ptr_t>("bkn_set_function_ptr"), ksym<bkn_dma_op_init_t>("bkn_dma_op_init"),
                ksym<bkn_rx_op_add_buffers_t>("bkn_rx_op_add_buffers"), ksym<bkn_rx_op_start_t>("bkn_rx_op_start"),
                ksym<bkn_rx_op_get_packet_t>("bkn_rx_op_get_packet"), ksym<bkn_tx_op_send_pkt_t>("bkn_tx_op_send_pkt"),
                ksym<bkn_get_rx_stats_t>("bkn_get_rx_stats"), ksym<bkn_get_tx_stats_t>("bkn_get_tx_stats"),
                ksym<bkn_get_intr_info_t>("bkn_get_intr_info")};
        ASSERT_TRUE(api_.set_fns && api_.init && api_.add && api_.start && api_.get && api_.send && api_.rx_stats);
        // Static storage keeps the table alive after load() returns, so it stays valid for as long
        // as the module might refer to it.
        static const bkn_fn_ptrs fns = {on_rx, on_tx};
        api_.set_fns(&fns);
    }
    // Loads `count` fresh buffers into a ring and starts it; returns their bus addresses.
    std::vector<u32> fill(int unit, int ring, int count, void* cookie = nullptr) {
        // The length is what remains of a 512-byte buffer behind its first 192 bytes: 512 - 192 =
        // 320. Expected descriptor counts in the tests follow from it, for example 700 bytes = 320
        // + 320 + 60.
        std::vector<u32> a(static_cast<size_t>(count)), l(static_cast<size_t>(count), 320);
        for (auto& x : a) {
            // RxBuf is just a view; the fixture's bufs_ list owns the memory and frees it in
            // TearDown or in an early free_bufs().
            RxBuf b{alloc_buf()};
            x = b.bus();
        }
        // All buffers go in with one call and share one cookie. The ring must have been set up by
        // init and must have room for count more descriptors.
        EXPECT_EQ(0, api_.add(unit, ring, count, a.data(), l.data(), cookie));
        return a;
    }
    // Takes the oldest complete packet off the ring, so a second call returns the next one, or n =
    // 0 when none is complete. Its buffers then belong to the test until it adds them again.
    Pkt get(int unit, int ring) {
        Pkt p;
        api_.get(unit, ring, &p.n, p.addr, p.len, &p.cookie, p.meta, &p.err);
        return p;
    }
    // Each call fetches a new record, so two calls around an action show its effect. The record
    // starts zeroed; a failed fetch is reported by the EXPECT and then reads as 0.
    u32 rx_field(int unit, int ring, unsigned off) {
        brcm_rx_stats_rec r{};
        EXPECT_EQ(0, api_.rx_stats(unit, ring, &r));
        return be(r.bytes, off);
    }
    void expect_no_violations() {
        // Both units are checked even where a test drives one of them, so an operation that
        // reached the wrong unit's engine shows up too.
        for (auto* m : sw_) {
            auto v = m->violations();
            EXPECT_EQ(v.already_done, 0) << m->name();
            EXPECT_EQ(v.dead_target, 0) << m->name();
            EXPECT_EQ(v.over_count, 0) << m->name();
        }
    }
    Api api_{};
};

TEST_F(RingpumpTest, NeedsTheKernelBde) {
    // load() cannot be used here, since it would insert the missing module first. Snapshots on
    // both sides of the failed insert must give an empty difference, so a half-finished load may
    // not keep resources.
    Inventory before = inventory_snapshot();
    EXPECT_LT(insmod("ringpump"), 0);
    EXPECT_TRUE(log_contains("ringpump: Unknown symbol")) << log_text();
    EXPECT_FALSE(module_is_loaded("ringpump"));
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
}

TEST_F(RingpumpTest, LoadConnectsUnitsAndShowsBanner) {
    load();
    EXPECT_EQ(read_file("/proc/ringpump"), "Broadcom BCM DNX KNET Linux Network Driver\n");
    EXPECT_TRUE(vfs_exists("/proc/bcm/knet/all"));
    // Minors 0 and 255 are the two ends of the range, so registering a single minor would not
    // pass.
    EXPECT_NE(chrdev_lookup(MKDEV(122, 0)), nullptr);
    EXPECT_NE(chrdev_lookup(MKDEV(122, 255)), nullptr);
    // The interrupt line carries the BDE's name because ringpump connects its handler through the
    // BDE rather than requesting the line itself.
    for (auto* m : sw_) EXPECT_EQ(irq_name(m->irq()), "linux-kernel-bde");
    auto* log = ksym<lkbde_call_log_t>("lkbde_call_log");
    ASSERT_NE(log, nullptr);
    std::string calls = log();
    for (const char* want : {"linux_bde_create", "num_devices 0", "get_dev_type 0", "get_dev_type 1",
                             "lkbde_irq_mask_set 0x8000 0x31414 0x0 0xff00", "interrupt_connect 0x8000",
                             "interrupt_connect 0x8001"})
        EXPECT_NE(calls.find(want), std::string::npos) << want << "\n" << calls;
    // Loaded: interrupts masked, no ring memory, no timer yet.
    for (auto* m : sw_) EXPECT_EQ(m->reg(0x31414) & 0xFF00, 0u);
    // With init not yet called there is no ring memory, so the add has to be refused before the
    // made-up address 0x1000 is put to use.
    EXPECT_EQ(api_.add(0, 0, 1, std::vector<u32>{0x1000}.data(), std::vector<u32>{320}.data(), nullptr), -1);
    // Unknown units.
    EXPECT_EQ(api_.init(5), -1);
    Pkt p;
    // 77 is a marker that get would overwrite, even with 0, if it wrote its outputs before
    // checking the unit number.
    p.n = 77;
    api_.get(5, 0, &p.n, p.addr, p.len, &p.cookie, p.meta, &p.err);
    EXPECT_EQ(p.n, 77) << "not written for an unknown unit";
}

TEST_F(RingpumpTest, ReceivesOnEveryRingOfBothUnits) {
    load();
    std::vector<u32> bufs[2][3];
    for (int u = 0; u < 2; ++u) {
        ASSERT_EQ(0, api_.init(u));
        for (int r = 0; r < 3; ++r) {
            // The cookie encodes its origin: unit 1, ring 2 gives 0x100 + 16 + 2 = 0x112. A packet
            // credited to another ring or unit would come back with a different value.
            bufs[u][r] = fill(u, r, 256, reinterpret_cast<void*>(uintptr_t(0x100 + 16 * u + r)));
            api_.start(u, r);
        }
        // From here on packets complete as they are injected, so the loops below need no step()
        // calls.
        sw_[u]->set_free_running(true);
    }
    for (int u = 0; u < 2; ++u)
        for (int r = 0; r < 3; ++r) {
            SwitchDma::RxPacket a;
            // Seeds differ by unit and ring, so data stored in another ring's buffer fails the
            // compare. Unit 1, ring 2 uses 5 for the short packet and 45 for the long one.
            a.bytes = pattern(100, u8(u * 3 + r));
            a.hdr[0] = 0xA0000000u | u32(u << 4 | r);
            a.hdr[1] = 0xB1;
            sw_[u]->inject(r, a);
            sw_[u]->inject(r, pattern(700, u8(40 + u * 3 + r)));
        }
    // Two units, three rings and two packets make 12 calls. The hook runs once per packet, not per
    // buffer: the 700-byte packet fills three buffers but adds one event.
    ASSERT_EQ(rx_events.size(), 12u);
    for (size_t i = 0; i < rx_events.size(); ++i) {
        // Events follow injection order, six to a unit and two to a ring. Event 9 gives unit 9 / 6
        // = 1 and ring 9 % 6 / 2 = 1.
        EXPECT_EQ(rx_events[i].unit, int(i / 6));
        EXPECT_EQ(rx_events[i].ring, int(i % 6 / 2));
        EXPECT_TRUE(rx_events[i].irqs_off);
    }
    for (int u = 0; u < 2; ++u)
        for (int r = 0; r < 3; ++r) {
            SCOPED_TRACE("unit " + std::to_string(u) + " ring " + std::to_string(r));
            void* cookie = reinterpret_cast<void*>(uintptr_t(0x100 + 16 * u + r));
            Pkt a = get(u, r);
            ASSERT_EQ(a.n, 1);
            EXPECT_EQ(a.addr[0], bufs[u][r][0]);
            EXPECT_EQ(a.len[0], 100u);
            EXPECT_EQ(a.meta[0], 0xA0000000u | u32(u << 4 | r));
            EXPECT_EQ(a.meta[1], 0xB1u);
            EXPECT_EQ(a.cookie, cookie);
            EXPECT_EQ(0, memcmp(bus_to_virt(a.addr[0]), pattern(100, u8(u * 3 + r)).data(), 100));
            Pkt b = get(u, r);
            // 700 bytes spread over buffers 1 to 3 as 320, 320 and 60; buffer 0 went to the short
            // packet, so the addresses also show that buffers are used in load order.
            ASSERT_EQ(b.n, 3);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(b.addr[i], bufs[u][r][size_t(1 + i)]);
            EXPECT_EQ(b.len[0], 320u);
            EXPECT_EQ(b.len[1], 320u);
            EXPECT_EQ(b.len[2], 60u);
            EXPECT_EQ(b.err, 0u);
            EXPECT_EQ(get(u, r).n, 0);
            // All 256 descriptors were loaded, which left none free; taking packets of one and
            // three buffers gives back 4. The receive positions below have moved by the same 4,
            // and no complete packet is left waiting.
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::free), 4u);
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::recv_start), 4u);
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::recv_end), 4u);
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::dcb_occupied), 4u);
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::packets), 0u);
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::running), 1u);
        }
    expect_no_violations();
}

TEST_F(RingpumpTest, RingFillsExactlyAndWrapsThroughTheReloadDescriptor) {
    load();
    ASSERT_EQ(0, api_.init(0));
    std::vector<u32> loaded = fill(0, 1, 255);
    // The last slot is filled by a separate one-buffer add, so the step from nearly full to full
    // is covered as well as the large batch.
    std::vector<u32> one = fill(0, 1, 1);
    loaded.push_back(one[0]);
    std::vector<u32> a{RxBuf{alloc_buf()}.bus()}, l{320};
    // 256 buffers are the limit although the ring memory holds 257 descriptors: the one at index
    // 256 is the reload descriptor and takes no buffer.
    EXPECT_EQ(api_.add(0, 1, 1, a.data(), l.data(), nullptr), -1) << "ring is full";
    EXPECT_EQ(rx_field(0, 1, brcm_rx_stats::free), 0u);
    EXPECT_EQ(rx_field(0, 1, brcm_rx_stats::last), 255u);
    api_.start(0, 1);
    sw_[0]->set_free_running(true);
    // 600 one-buffer packets: each taken and its buffer loaded again.
    for (int k = 0; k < 600; ++k) {
        sw_[0]->inject(1, pattern(64, u8(k)));
        // Taking the packet at once frees one slot, and the add below refills it before the next
        // packet. The ring therefore stays started for all 600 rounds.
        Pkt p = get(0, 1);
        ASSERT_EQ(p.n, 1) << k;
        // A taken buffer returns to the slot it came from, so the order repeats every 256 packets;
        // round 256 expects loaded[0] again, after the first pass through the reload descriptor.
        ASSERT_EQ(p.addr[0], loaded[size_t(k % 256)]) << k;
        ASSERT_EQ(0, api_.add(0, 1, 1, p.addr, l.data(), nullptr)) << k;
        loaded.push_back(p.addr[0]);
    }
    // 600 packets are two full turns of 256 plus 88, so the receive position must read 88.
    EXPECT_EQ(rx_field(0, 1, brcm_rx_stats::recv_end), u32(600 % 256));
    // Receive ring r runs on channel r + 1, because channel 0 transmits. The count is 600 exactly,
    // so the two passes through the reload descriptor are not counted as completed buffers.
    EXPECT_EQ(sw_[0]->channel(2).completed, 600);
    expect_no_violations();   // the reload descriptor's done bit was cleared at each wrap
}

TEST_F(RingpumpTest, TransmitGathersIntoEgressAndCompletesOncePerPacket) {
    load();
    ASSERT_EQ(0, api_.init(1));
    brcm_tx_stats_rec t{};
    ASSERT_EQ(0, api_.tx_stats(1, &t));
    // The base address is read before the first send, while nothing has moved, and is the
    // reference for the register and restart checks below.
    u32 base = be(t.bytes, brcm_tx_stats::base_addr);
    std::vector<std::vector<u8>> sent;
    for (int k = 0; k < 3; ++k) {
        u8* f1 = alloc_buf(256);
        u8* f2 = alloc_buf(256);
        // The second fragment grows with k, so the packets are 120, 121 and 122 bytes long and a
        // mixed-up length or order is visible.
        auto p1 = pattern(90, u8(k)), p2 = pattern(30 + k, u8(k + 50));
        memcpy(f1, p1.data(), p1.size());
        memcpy(f2, p2.data(), p2.size());
        u32 a[2] = {u32(virt_to_bus(f1)), u32(virt_to_bus(f2))}, l[2] = {90, u32(30 + k)};
        ASSERT_EQ(0, api_.send(1, 2, a, l, reinterpret_cast<void*>(uintptr_t(0x5000 + k))));
        if (k == 0) {
            EXPECT_EQ(sw_[1]->reg(0x31158), base) << "first send starts at the ring base";
        }
        // This unit is not free running, so after the send the descriptors wait until step() moves
        // them; an event here would mean completion was reported too early.
        EXPECT_EQ(tx_events.size(), size_t(k)) << "stepped engine: nothing done yet";
        // One step per fragment. The completion hook runs once during these two steps, with the
        // packet's own cookie, and not once per fragment.
        EXPECT_EQ(sw_[1]->step(2), 2);
        // p1 becomes the expected wire image, both fragments joined. Its bytes were already copied
        // to f1, so extending it does not change what was sent.
        p1.insert(p1.end(), p2.begin(), p2.end());
        sent.push_back(p1);
        ASSERT_EQ(tx_events.size(), size_t(k + 1));
        EXPECT_EQ(tx_events[size_t(k)].unit, 1);
        EXPECT_EQ(tx_events[size_t(k)].cookie, reinterpret_cast<void*>(uintptr_t(0x5000 + k)));
        EXPECT_TRUE(tx_events[size_t(k)].irqs_off);
    }
    auto e = sw_[1]->egress();
    ASSERT_EQ(e.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(e[k].bytes, sent[k]);
        EXPECT_EQ(e[k].descs, 2);
    }
    ASSERT_EQ(0, api_.tx_stats(1, &t));
    // Completed packets have given back all their descriptors, yet the position stays where it got
    // to: three packets of two fragments leave next at 6, and at 64 bytes a descriptor the restart
    // address is base + 384.
    EXPECT_EQ(be(t.bytes, brcm_tx_stats::free), 256u);
    EXPECT_EQ(be(t.bytes, brcm_tx_stats::next), 6u);
    EXPECT_EQ(be(t.bytes, brcm_tx_stats::packets), 0u);
    EXPECT_EQ(be(t.bytes, brcm_tx_stats::restart_addr), base + 6 * 64);
    EXPECT_TRUE(sw_[0]->egress().empty());
    expect_no_violations();
}

TEST_F(RingpumpTest, FullTransmitRingRefusesButCollectsCompletions) {
    load();
    ASSERT_EQ(0, api_.init(0));
    std::vector<u32> a(256), l(256, 64);
    for (auto& x : a) x = u32(virt_to_bus(alloc_buf(64)));
    // One packet takes all 256 descriptors, leaving no slot. The address of tx_events serves
    // merely as a recognisable cookie.
    ASSERT_EQ(0, api_.send(0, 256, a.data(), l.data(), &tx_events));
    u32 one[1] = {a[0]}, len1[1] = {64};
    EXPECT_EQ(api_.send(0, 1, one, len1, nullptr), -1);
    local_irq_disable();   // the chain completes while this CPU cannot take the interrupt
    // The step asks for more than there is and gets 256. Interrupts are off on this CPU, so the
    // handler has not yet collected the completion.
    EXPECT_EQ(sw_[0]->step(300), 256);
    EXPECT_EQ(api_.send(0, 1, one, len1, nullptr), -1) << "still full when the add is decided";
    ASSERT_EQ(tx_events.size(), 1u) << "the refused send collected the completion";
    EXPECT_EQ(tx_events[0].cookie, &tx_events);
    // The held-back interrupt may now be taken. Its packet was already handed back by the refused
    // send, so the count must stay at 1; a second call would return the same cookie twice.
    local_irq_enable();
    EXPECT_EQ(tx_events.size(), 1u);
    EXPECT_EQ(sw_[0]->egress().size(), 1u);
    EXPECT_EQ(sw_[0]->egress()[0].descs, 256);
}

TEST_F(RingpumpTest, TimerHandsOutWaitingPacketsAndRestartsTheRing) {
    load();
    ASSERT_EQ(0, api_.init(0));
    vclock_advance(30);   // the timer's first run, then every jiffy
    std::vector<u32> bufs = fill(0, 0, 2);
    api_.start(0, 0);
    // Three one-buffer packets meet two buffers. The third waits at the switch until the ring is
    // refilled and restarted.
    for (int k = 0; k < 3; ++k) sw_[0]->inject(0, pattern(50, u8(k)));
    EXPECT_EQ(sw_[0]->step(5), 2) << "the chain ends after the two buffers";
    EXPECT_EQ(rx_events.size(), 2u);
    rx_events.clear();
    vclock_advance(3);
    // Two packets wait but three calls arrive, one per tick: the timer calls the hook for the
    // ring, not for each packet.
    EXPECT_EQ(rx_events.size(), 3u) << "once per jiffy while packets wait";
    EXPECT_EQ(rx_field(0, 0, brcm_rx_stats::chain_complete), 1u);
    // The initialisers run left to right, so p1 is the older packet.
    Pkt p1 = get(0, 0), p2 = get(0, 0);
    EXPECT_EQ(p1.addr[0], bufs[0]);
    EXPECT_EQ(p2.addr[0], bufs[1]);
    // The channel stopped at the end of the old chain, so loading buffers alone does not revive
    // it; the restart comes with the next timer tick.
    std::vector<u32> more = fill(0, 0, 2);
    rx_events.clear();
    vclock_advance(1);
    EXPECT_EQ(rx_field(0, 0, brcm_rx_stats::chain_complete), 0u);
    // Ring 0 uses channel 1, whose start register lies 4 bytes after channel 0's. It must hold the
    // address the ring reports as its restart point, so reception goes on behind the two used
    // buffers.
    EXPECT_EQ(sw_[0]->reg(0x31158 + 4), rx_field(0, 0, brcm_rx_stats::restart_addr));
    EXPECT_TRUE(sw_[0]->channel(1).active);
    // The packet held back since the beginning now lands in the first new buffer; seed 2 below
    // identifies it as the third one injected.
    EXPECT_EQ(sw_[0]->step(5), 1);
    Pkt p3 = get(0, 0);
    ASSERT_EQ(p3.n, 1);
    EXPECT_EQ(p3.addr[0], more[0]);
    EXPECT_EQ(0, memcmp(bus_to_virt(p3.addr[0]), pattern(50, 2).data(), 50));
    expect_no_violations();
}

TEST_F(RingpumpTest, PacketPastTheLastBufferIsClosedAndItsRestFollows) {
    load();
    ASSERT_EQ(0, api_.init(0));
    vclock_advance(30);
    std::vector<u32> bufs = fill(0, 2, 2);
    api_.start(0, 2);
    // 700 bytes need three buffers and the ring has two, so 640 bytes are stored and 60 remain at
    // the switch.
    sw_[0]->inject(2, pattern(700, 1));
    EXPECT_EQ(sw_[0]->step(5), 2);
    Pkt p = get(0, 2);
    ASSERT_EQ(p.n, 2);
    EXPECT_EQ(p.err, ringpump::RX_ERR_CELL) << "end and error set on the last buffer";
    // The packet has been handed over, but the ring notes that it was cut in the middle, so that
    // what follows can be joined to this state after the restart.
    EXPECT_EQ(rx_field(0, 2, brcm_rx_stats::mop), 1u);
    fill(0, 2, 2);
    vclock_advance(1);
    EXPECT_EQ(sw_[0]->step(5), 1);
    Pkt rest = get(0, 2);
    ASSERT_EQ(rest.n, 1);
    // The remainder, 700 - 640 = 60 bytes, arrives as a packet of its own, and its end clears the
    // mid-packet state checked next.
    EXPECT_EQ(rest.len[0], 60u);
    EXPECT_EQ(rx_field(0, 2, brcm_rx_stats::mop), 0u);
}

// The packet cut at the last buffer has been handed over already: a new
// start after the restart (its rest never came) begins a packet of its own
// and does not close the cut one a second time.
TEST_F(RingpumpTest, StartAfterAPacketCutAtTheLastBufferIsFramedRight) {
    load();
    ASSERT_EQ(0, api_.init(0));
    vclock_advance(30);
    fill(0, 1, 2);
    api_.start(0, 1);
    SwitchDma::RxPacket cut;
    // 640 bytes fill both buffers exactly, and no_end withholds the end mark. The chain then ends
    // with the packet still open and with nothing left to send.
    cut.bytes = pattern(640, 1);
    cut.no_end = true;
    sw_[0]->inject(1, cut);
    EXPECT_EQ(sw_[0]->step(5), 2);
    Pkt p = get(0, 1);
    ASSERT_EQ(p.n, 2);
    EXPECT_EQ(p.err, ringpump::RX_ERR_CELL);
    EXPECT_EQ(rx_field(0, 1, brcm_rx_stats::mop), 1u);
    // Four new buffers leave room for the two packets below, which take three: one for 100 bytes
    // and two for 400.
    fill(0, 1, 4);
    vclock_advance(1);
    sw_[0]->inject(1, pattern(100, 2));
    sw_[0]->inject(1, pattern(400, 3));
    EXPECT_EQ(sw_[0]->step(8), 3);
    // The third get must find nothing. Closing the cut packet again would produce an extra packet
    // and push a and b out of place.
    Pkt a = get(0, 1), b = get(0, 1), none = get(0, 1);
    ASSERT_EQ(a.n, 1);
    EXPECT_EQ(a.len[0], 100u);
    ASSERT_EQ(b.n, 2);
    EXPECT_EQ(b.len[0], 320u);
    EXPECT_EQ(b.len[1], 80u);
    EXPECT_EQ(b.err, 0u);
    EXPECT_EQ(none.n, 0);
    expect_no_violations();
}

TEST_F(RingpumpTest, ByteCountIsNotTrustedPastTheBuffer) {
    load();
    ASSERT_EQ(0, api_.init(0));
    fill(0, 0, 8);
    api_.start(0, 0);
    // The model now reports 100 bytes more than it wrote. 300 becomes 400, which is cut to the
    // buffer's 320; for the 400-byte packet, 320 + 80 is reported as 420 and 180. The 180 is
    // passed on as it is, because the limit is the buffer length and not the true amount.
    sw_[0]->set_count_overreport(100);
    sw_[0]->set_free_running(true);
    sw_[0]->inject(0, pattern(300, 1));   // status count 400 in a 320-byte buffer
    sw_[0]->inject(0, pattern(400, 2));   // 420 and 180
    Pkt a = get(0, 0), b = get(0, 0);
    ASSERT_EQ(a.n, 1);
    EXPECT_EQ(a.len[0], 320u);
    ASSERT_EQ(b.n, 2);
    EXPECT_EQ(b.len[0], 320u);
    EXPECT_EQ(b.len[1], 180u);
}

// Broken framing from the switch must not shift every later packet.
struct FramingCase {
    const char* name;
    std::vector<SwitchDma::RxPacket> in;
    std::vector<int> descs;    // descriptors of each packet taken, in order
    std::vector<u32> errs;     // its error flags
};

// The size decides how many descriptors a packet takes: 320 bytes fit in one, 321 need two. The
// flags remove the start or end mark, and err is handed to the model as the packet's error status
// bits.
SwitchDma::RxPacket pkt(size_t n, bool no_start = false, bool no_end = false, u32 err = 0) {
    SwitchDma::RxPacket p;
    p.bytes = pattern(n, u8(n));
    p.no_start = no_start;
    p.no_end = no_end;
    p.err_status = err;
    return p;
}

class FramingTest : public RingpumpTest, public ::testing::WithParamInterface<int> {};

// In the second and third rows the first packet has no end; the next start closes it as three
// descriptors with error 1, and the new packet begins cleanly, whether its first descriptor
// carries a start alone or start and end together. A lone descriptor without a start is delivered
// as a normal packet, while a headless one of three descriptors gets error 1. The last row shows
// that an error bit on a single-descriptor packet gives 0, but on a longer packet it is reported.
const FramingCase framing_cases[] = {
    {"well formed", {pkt(100), pkt(700), pkt(320), pkt(321)}, {1, 3, 1, 2}, {0, 0, 0, 0}},
    {"start while open, then start-only", {pkt(700, false, true), pkt(700), pkt(100)}, {3, 3, 1}, {1, 0, 0}},
    {"start while open, then a one-descriptor packet", {pkt(700, false, true), pkt(100), pkt(700)}, {3, 1, 3},
     {1, 0, 0}},
    {"end with no packet open", {pkt(100, true), pkt(100), pkt(700)}, {1, 1, 3}, {0, 0, 0}},
    {"headless multi-descriptor packet", {pkt(700, true), pkt(100)}, {3, 1}, {1, 0}},
    {"single-descriptor errors are not examined", {pkt(100, false, false, 1u << 18), pkt(700, false, false, 1u << 20)},
     {1, 3}, {0, 2}},
};

TEST_P(FramingTest, EveryPacketAfterABrokenOneIsFramedRight) {
    const FramingCase& c = framing_cases[GetParam()];
    SCOPED_TRACE(c.name);
    load();
    ASSERT_EQ(0, api_.init(0));
    // 64 buffers exceed what a row of the table needs, so the chain does not run out and framing
    // is the sole thing under test.
    std::vector<u32> bufs = fill(0, 0, 64);
    api_.start(0, 0);
    sw_[0]->set_free_running(true);
    for (const auto& p : c.in) sw_[0]->inject(0, p);
    EXPECT_EQ(rx_events.size(), c.descs.size());
    // The counter runs on across packets, so the addresses must follow load order without a gap or
    // repeat. The second row, with 3 + 3 + 1 descriptors, walks through buffers 0 to 6.
    size_t next = 0;
    for (size_t k = 0; k < c.descs.size(); ++k) {
        Pkt p = get(0, 0);
        ASSERT_EQ(p.n, c.descs[k]) << "packet " << k;
        EXPECT_EQ(p.err, c.errs[k]) << "packet " << k;
        for (int i = 0; i < p.n; ++i) EXPECT_EQ(p.addr[i], bufs[next++]);
    }
    EXPECT_EQ(get(0, 0).n, 0);
    EXPECT_EQ(rx_field(0, 0, brcm_rx_stats::packets), 0u);
    // Equal positions mean that no descriptor was left behind as part of an unfinished packet.
    EXPECT_EQ(rx_field(0, 0, brcm_rx_stats::recv_start), rx_field(0, 0, brcm_rx_stats::recv_end));
}
// Range leaves out its upper end, so the parameters are valid row indexes, and a row added to the
// table becomes a test with no change here.
INSTANTIATE_TEST_SUITE_P(Cases, FramingTest, ::testing::Range(0, int(ARRAY_SIZE(framing_cases))));

TEST_F(RingpumpTest, UnloadLeavesNothing) {
    // Taken before load(), so the BDE's resources count too; both modules must be gone before the
    // second snapshot is compared.
    Inventory before = inventory_snapshot();
    size_t timers = timers_pending();
    load();
    for (int u = 0; u < 2; ++u) {
        ASSERT_EQ(0, api_.init(u));
        fill(u, 0, 16);
        api_.start(u, 0);
    }
    u32 a[1] = {u32(virt_to_bus(alloc_buf(64)))}, l[1] = {64};
    ASSERT_EQ(0, api_.send(0, 1, a, l, nullptr));   // channel 0 left running
    vclock_advance(30);
    EXPECT_GT(timers_pending(), timers);
    // Removed in reverse order of loading, because ringpump uses the BDE's symbols.
    ASSERT_EQ(0, rmmod("ringpump"));
    ASSERT_EQ(0, rmmod("linux_kernel_bde"));
    // The receive and transmit buffers were allocated after the first snapshot and belong to the
    // test, so they have to go before the comparison.
    free_bufs();
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
    EXPECT_EQ(timers_pending(), timers);
    EXPECT_FALSE(vfs_exists("/proc/bcm"));
    EXPECT_FALSE(vfs_exists("/proc/ringpump"));
    EXPECT_EQ(chrdev_lookup(MKDEV(122, 0)), nullptr);
    for (auto* m : sw_) {
        // Channel 0 transmits and channels 1 to 3 serve receive rings 0 to 2. All must have
        // stopped, since the descriptors they would read have been freed.
        for (int ch = 0; ch < 4; ++ch) EXPECT_FALSE(m->channel(ch).active) << m->name() << " ch" << ch;
        EXPECT_EQ(m->reg(0x31414) & 0xFF00, 0u);
    }
    // A second load starts from fresh state.
    load();
    EXPECT_EQ(api_.init(0), 0);
    // The first load left 16 buffers on this ring, so a count of 256 shows that no ring state was
    // carried over.
    EXPECT_EQ(rx_field(0, 0, brcm_rx_stats::free), 256u);
}

TEST_F(RingpumpTest, EmptyHooksStopEveryUnitUntilTheNextSetUp) {
    load();
    auto* rx_ring = ksym<bkn_get_rx_ring_stats_t>("bkn_get_rx_ring_stats");
    ASSERT_NE(rx_ring, nullptr);
    vclock_advance(30);   // the timers run
    for (int u = 0; u < 2; ++u) {
        ASSERT_EQ(0, api_.init(u));
        for (int r = 0; r < 3; ++r) {
            // The cookie is non-null on purpose: the later scan looks for leftover cookies, and a
            // null one could not be told from a cleared slot.
            fill(u, r, 4, &rx_events);
            api_.start(u, r);
        }
        sw_[u]->set_free_running(true);
        // One packet taken, one complete and waiting on every ring.
        for (int r = 0; r < 3; ++r) {
            sw_[u]->inject(r, pattern(100, u8(r)));
            sw_[u]->inject(r, pattern(100, u8(r + 1)));
            ASSERT_EQ(get(u, r).n, 1);
        }
    }
    // Back to stepped mode for unit 1, so that the two sends below stay queued. Their different
    // cookies let the order of the hand-back be checked.
    sw_[1]->set_free_running(false);
    u32 a[1] = {u32(virt_to_bus(alloc_buf(64)))}, l[1] = {64};
    ASSERT_EQ(0, api_.send(1, 1, a, l, &tx_events));   // still on the transmit ring
    ASSERT_EQ(0, api_.send(1, 1, a, l, &rx_events));
    ASSERT_TRUE(sw_[1]->channel(0).active);
    ASSERT_TRUE(tx_events.empty());

    static const bkn_fn_ptrs none = {nullptr, nullptr};
    // Passing null hooks is the shutdown signal. It has to stop both units' channels, mask their
    // interrupts and empty the rings before it returns, because the client frees its buffers right
    // after.
    api_.set_fns(&none);
    // The packets that never went out are handed back through the departing
    // transmit hook, in ring order, once each.
    ASSERT_EQ(tx_events.size(), 2u);
    EXPECT_EQ(tx_events[0].unit, 1);
    EXPECT_EQ(tx_events[0].cookie, static_cast<void*>(&tx_events));
    EXPECT_EQ(tx_events[1].cookie, static_cast<void*>(&rx_events));
    EXPECT_TRUE(tx_events[0].irqs_off && tx_events[1].irqs_off);
    for (int u = 0; u < 2; ++u) {
        SCOPED_TRACE("unit " + std::to_string(u));
        for (int ch = 0; ch < 4; ++ch) EXPECT_FALSE(sw_[u]->channel(ch).active) << "ch" << ch;
        EXPECT_EQ(sw_[u]->reg(0x31414) & 0xFF00, 0u);
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::free), 256u);
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::packets), 0u);
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::running), 0u);
            // Goes through the 256 client descriptors and counts those whose first word, the
            // buffer address, or cookie is not zero. The record is zeroed for each call, so a
            // stale value from the previous index cannot be counted. Index 256 is left out: the
            // reload descriptor holds a ring address, not a client's buffer.
            int holding = 0;
            for (int i = 0; i < 256; ++i) {
                brcm_rx_stats_rec rec{};
                ASSERT_EQ(0, rx_ring(u, r, i, &rec));
                if (be32_load(rec.bytes + brcm_rx_stats::dcb) || be(rec.bytes, brcm_rx_stats::cookie + 4 * unsigned(i)))
                    ++holding;
            }
            EXPECT_EQ(holding, 0) << "ring " << r << ": descriptors still holding a client's buffer";
        }
        brcm_tx_stats_rec t{};
        ASSERT_EQ(0, api_.tx_stats(u, &t));
        EXPECT_EQ(be(t.bytes, brcm_tx_stats::free), 256u);
        EXPECT_EQ(be(t.bytes, brcm_tx_stats::packets), 0u);
    }
    free_bufs();   // the client's buffers go back to their owner

    // A new client's hooks, before its set-up: whatever arrives waits at the
    // switch, and neither the handler nor the timer touches the rings.
    static const bkn_fn_ptrs fns = {on_rx, on_tx};
    api_.set_fns(&fns);
    rx_events.clear();
    tx_events.clear();
    for (int u = 0; u < 2; ++u) {
        // Free running does not start a channel. With the channels stopped, the packets injected
        // below stay pending at the switch.
        sw_[u]->set_free_running(true);
        for (int r = 0; r < 3; ++r) sw_[u]->inject(r, pattern(80, u8(10 * u + r)));
    }
    // The clock moves over several timer periods, so timer work that ignored the stopped state
    // would show up as events.
    vclock_advance(20);
    EXPECT_TRUE(rx_events.empty());
    EXPECT_TRUE(tx_events.empty());
    for (int u = 0; u < 2; ++u)
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(sw_[u]->rx_pending(r), 1u);
            EXPECT_EQ(get(u, r).n, 0);
        }
    expect_no_violations();

    // Its set-up starts from clean rings.
    for (int u = 0; u < 2; ++u) {
        ASSERT_EQ(0, api_.init(u));
        for (int r = 0; r < 3; ++r) {
            SCOPED_TRACE("unit " + std::to_string(u) + " ring " + std::to_string(r));
            std::vector<u32> bufs = fill(u, r, 4);
            // Four buffers loaded from index 0 make the last index 3. A ring that kept its old
            // position would report a higher one.
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::last), 3u);
            // The unit is free running and a packet is already waiting, so the start lets it
            // arrive at once and get finds it without a step.
            api_.start(u, r);
            Pkt p = get(u, r);
            ASSERT_EQ(p.n, 1);
            EXPECT_EQ(p.addr[0], bufs[0]);
            EXPECT_EQ(p.cookie, nullptr);
            EXPECT_EQ(0, memcmp(bus_to_virt(p.addr[0]), pattern(80, u8(10 * u + r)).data(), 80));
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::recv_start), 1u);
            // 256 less the four loaded plus the one taken: 253.
            EXPECT_EQ(rx_field(u, r, brcm_rx_stats::free), 253u);
        }
        brcm_tx_stats_rec t{};
        ASSERT_EQ(0, api_.tx_stats(u, &t));
        // The record just above was fetched before this send, so its base address can be compared
        // with the start register afterwards.
        u32 b[1] = {u32(virt_to_bus(alloc_buf(64)))}, n[1] = {64};
        ASSERT_EQ(0, api_.send(u, 1, b, n, reinterpret_cast<void*>(uintptr_t(0x700 + u))));
        EXPECT_EQ(sw_[u]->reg(0x31158), be(t.bytes, brcm_tx_stats::base_addr)) << "first send starts at the base";
    }
    // One waiting packet on each of three rings of two units gives six receive events, all
    // reported after the new set-up.
    EXPECT_EQ(rx_events.size(), 6u);
    ASSERT_EQ(tx_events.size(), 2u);
    EXPECT_EQ(tx_events[0].cookie, reinterpret_cast<void*>(uintptr_t(0x700)));
    EXPECT_EQ(tx_events[1].cookie, reinterpret_cast<void*>(uintptr_t(0x701)));
    expect_no_violations();
}

// Describes one failing call: the nth use of service fails and the load must return rc. An empty
// message means that the log is not checked.
struct LoadFault { const char* service; int nth; int rc; const char* message; };
// googletest finds this overload by argument type and prints the service and call number on
// failure instead of the raw bytes of the struct.
void PrintTo(const LoadFault& f, std::ostream* os) { *os << f.service << " call " << f.nth; }
class LoadFaultTest : public RingpumpTest, public ::testing::WithParamInterface<LoadFault> {};

TEST_P(LoadFaultTest, FailedLoadLeavesNothing) {
    const LoadFault& f = GetParam();
    ASSERT_EQ(0, insmod("linux_kernel_bde"));
    // The snapshot follows the BDE's load, so the difference covers what ringpump's own failed
    // load left behind.
    Inventory before = inventory_snapshot();
    fault_inject(f.service, f.nth);
    EXPECT_EQ(insmod("ringpump"), f.rc);
    if (*f.message) {
        EXPECT_TRUE(log_contains(f.message)) << log_text();
    }
    EXPECT_FALSE(module_is_loaded("ringpump"));
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
    EXPECT_EQ(irq_name(sw_[0]->irq()), "") << "first unit's handler disconnected";
}
// The return codes are the Linux errors ENODEV (-19), EIO (-5) and ENOMEM (-12). The DMA mask
// fails at its second call, so the work that followed the first has to be undone. Test names are
// taken from the service, so a second entry for the same service needs another naming scheme.
INSTANTIATE_TEST_SUITE_P(Steps, LoadFaultTest,
                         ::testing::Values(LoadFault{"linux_bde_create", 1, -19, ""},
                                           LoadFault{"dma_set_mask", 2, -5, "No suitable DMA available for SKBs"},
                                           LoadFault{"create_proc_entry", 1, -12, ""}),
                         [](const ::testing::TestParamInfo<LoadFault>& i) { return std::string(i.param.service); });

TEST_F(RingpumpTest, EveryFailingStepOfLoadAndSetUpGivesEverythingBack) {
    ASSERT_EQ(0, insmod("linux_kernel_bde"));
    auto load = walk_module_load_faults("ringpump");
    EXPECT_EQ(load.clean_rc, 0);
    // Without this check the walk could pass by having made no load fail at all.
    EXPECT_GT(load.failed_loads(), 0);
    EXPECT_EQ(load.problems(), "");
    // Load, set up both units and start a ring: a failed ring allocation
    // must still leave nothing once the module is gone.
    auto setup = walk_load_faults(
        [this] {
            int rc = insmod("ringpump");
            if (rc) return rc;
            auto* init = ksym<bkn_dma_op_init_t>("bkn_dma_op_init");
            // The result of init is ignored because a failed ring allocation still returns 0. What
            // counts is that the inventory is clean again after the module is removed.
            for (int u = 0; u < 2; ++u) init(u);
            return 0;
        },
        [] { rmmod("ringpump"); });
    EXPECT_EQ(setup.clean_rc, 0);
    EXPECT_EQ(setup.problems(), "");
    int ring_allocs = 0;
    // The comparison adds 1 for each matching step. With one transmit and three receive rings on
    // two units the sum must be 2 * 4 = 8.
    for (const auto& st : setup.steps) ring_allocs += st.service == "dma_alloc_coherent";
    EXPECT_EQ(ring_allocs, 8) << "four rings on each unit";
}

TEST_F(RingpumpTest, RingMemoryFailureLeavesTheUnitUnused) {
    load();
    // The first allocation is the transmit ring, so by this point the unit is partly set up. The
    // size in the message is 257 descriptors of 64 bytes, 16448, which includes the reload
    // descriptor.
    fault_inject("dma_alloc_coherent", 2);   // the first receive ring
    // Failure is not visible in the return value. A client notices it when add and send are
    // refused with -1, as checked below.
    EXPECT_EQ(api_.init(0), 0);
    EXPECT_TRUE(log_contains("ringpump (")) << log_text();
    EXPECT_TRUE(log_contains("DCB memory allocation for RX Chain (16448 bytes) failed.")) << log_text();
    std::vector<u32> a{RxBuf{alloc_buf()}.bus()}, l{320};
    EXPECT_EQ(api_.add(0, 0, 1, a.data(), l.data(), nullptr), -1);
    EXPECT_EQ(api_.send(0, 1, a.data(), l.data(), nullptr), -1);
    api_.start(0, 0);
    EXPECT_FALSE(sw_[0]->channel(1).active);
    vclock_advance(30);   // the timer runs without touching the rings
    EXPECT_EQ(api_.init(1), 0) << "the other unit is unaffected";
}

TEST_F(RingpumpTest, DumpAndRingSnapshots) {
    load();
    ASSERT_EQ(0, api_.init(0));
    std::vector<u32> bufs = fill(0, 0, 4, &rx_events);
    api_.start(0, 0);
    std::string dump = read_file("/proc/bcm/knet/all");
    // rfind with position 0 tests whether the dump begins with this text. The first (0) belongs to
    // the heading and the second is the unit number.
    EXPECT_EQ(dump.rfind("KNET CPU DS(0)(0)\nList Next(", 0), 0u) << dump.substr(0, 200);
    EXPECT_NE(dump.find("(1)\nList Next("), std::string::npos) << "unit 1 follows";
    EXPECT_NE(dump.find("\nTx[256]Address=0x"), std::string::npos) << "the reload descriptor is shown";
    EXPECT_NE(dump.find(" Available[0]=252, last[0]=3, recv_start[0]=0, recv_end[0]=0 \n"), std::string::npos);
    EXPECT_NE(dump.find("CMICM_DMA_CTRLr[0]=0x1 CMICM_DMA_CTRLr[1]=0x2 CMICM_DMA_CTRLr[2]=0x0 CMICM_DMA_CTRLr[3]=0x0 \n"),
              std::string::npos);
    // Reading the dump rewrites the mask: 0x3F00 sets two bits for each of channels 1 to 3 and
    // leaves channel 0's bits, 0x8000 and 0x4000, clear.
    EXPECT_EQ(sw_[0]->reg(0x31414), 0x3F00u);
    auto* rx_ring = ksym<bkn_get_rx_ring_stats_t>("bkn_get_rx_ring_stats");
    ASSERT_NE(rx_ring, nullptr);
    brcm_rx_stats_rec r;
    // A filled record makes untouched bits recognisable. The descriptor's second word must come
    // back as 0xEEE80000 | 0x20000 | 320 = 0xEEEA0140, so its upper 13 bits are the caller's.
    memset(r.bytes, 0xEE, sizeof r.bytes);
    ASSERT_EQ(0, rx_ring(0, 0, 3, &r));
    const u8* img = r.bytes + brcm_rx_stats::dcb;
    EXPECT_EQ(be32_load(img), bufs[3]);
    EXPECT_EQ(be32_load(img + 4), 0xEEE80000u | (1u << 17) | 320) << "c_sg, no c_chain on the last; other bits kept";
    EXPECT_EQ(be32_load(img + 8), 0xEEEEEEEEu) << "header words kept";
    // Cookies are 32-bit entries, so index 3 lies 12 bytes into the array.
    EXPECT_NE(be32_load(r.bytes + brcm_rx_stats::cookie + 12), 0u);
    log_clear();
    // 256 is one past the largest index this call accepts, although the ring memory has a
    // descriptor there. A negative ring and an unknown unit give the same -14.
    EXPECT_EQ(rx_ring(0, 0, 256, &r), -14);
    EXPECT_TRUE(log_contains("Fatal error: Invalid channel or Ring id")) << log_text();
    EXPECT_EQ(rx_ring(0, -1, 0, &r), -14);
    EXPECT_EQ(rx_ring(9, 0, 0, &r), -14);
}

TEST_F(RingpumpTest, IntrInfoRewritesTheMask) {
    load();
    ASSERT_EQ(0, api_.init(0));
    fill(0, 0, 4);
    api_.start(0, 0);
    u32 out[12];
    ASSERT_EQ(0, api_.intr_info(0, out));
    // Word 11 is the mask as it was before the call, with ring 0's bit alone; the register read
    // further down shows 0x3F00. The snapshot is therefore taken before the rewrite.
    EXPECT_EQ(out[11] & 0xFF00, 0x1000u) << "ring 0's descriptor-done enable";
    EXPECT_EQ(out[1] & 3, 2u) << "channel 1 started, receive direction";
    EXPECT_EQ(out[0] & 1, 1u) << "channel 0 transmits";
    EXPECT_EQ(sw_[0]->reg(0x31414), 0x3F00u);
    EXPECT_EQ(api_.intr_info(7, out), -14);
}

// The diagnostic records leave the kernel through /dev/brcmdrv: their byte
// layout is a contract with user space, so it is written out here field by
// field, by hand.  Every record starts filled with 0xEE: a field must land
// at its offset with the value the ring holds, and every byte the call does
// not own must come back as it was passed.
static_assert(sizeof(brcm_tx_stats_rec) == 1144);
static_assert(sizeof(brcm_rx_stats_rec) == 1176);
// off is in bytes, and want is the value after conversion from big-endian.
struct Field { const char* name; unsigned off; u32 want; };

// The first pass checks the listed fields and notes their four bytes as owned; the second requires
// 0xEE in all other bytes. The caller must fill the record beforehand and also list the fields it
// stored itself, such as unit and ring. For the receive record, 14 fields own 56 of 1176 bytes, so
// 1120 must be unchanged.
template <size_t N>
void expect_layout(const u8* rec, size_t size, const Field (&fields)[N]) {
    std::vector<std::pair<unsigned, unsigned>> owned;
    for (const Field& f : fields) {
        EXPECT_EQ(be32_load(rec + f.off), f.want) << f.name << " at " << f.off;
        owned.push_back({f.off, 4});
    }
    for (size_t i = 0; i < size; i++) {
        bool mine = false;
        for (auto [off, len] : owned) mine |= i >= off && i < off + len;
        if (!mine) {
            EXPECT_EQ(rec[i], 0xEE) << "byte " << i << " is not the call's to write";
        }
    }
}

TEST_F(RingpumpTest, DiagnosticRecordsKeepTheirLayout) {
    load();
    ASSERT_EQ(0, api_.init(0));
    auto* rx_ring = ksym<bkn_get_rx_ring_stats_t>("bkn_get_rx_ring_stats");
    auto* tx_ring = ksym<bkn_get_tx_ring_stats_t>("bkn_get_tx_ring_stats");
    ASSERT_TRUE(rx_ring && tx_ring);

    vclock_advance(30);   // the timer's first run, then every jiffy
    // Receive ring 1: six buffers, then packets of 1, 3 and 2 buffers, the
    // last one cut at the end of the chain, which the timer sees end; the
    // first packet is taken.
    std::vector<u32> bufs = fill(0, 1, 6, reinterpret_cast<void*>(uintptr_t(0x1234)));
    api_.start(0, 1);
    // Read straight after the start, before a step, while the register still holds the address of
    // descriptor 0.
    u32 base = sw_[0]->reg(0x31158 + 4 * 2);   // channel 2 starts at descriptor 0
    sw_[0]->inject(1, pattern(100, 1));
    sw_[0]->inject(1, pattern(700, 2));
    sw_[0]->inject(1, pattern(700, 3));
    // The packets would need 1 + 3 + 3 buffers. With six loaded, the third packet gets two and is
    // cut there.
    ASSERT_EQ(sw_[0]->step(10), 6);
    vclock_advance(1);
    ASSERT_EQ(get(0, 1).n, 1);

    brcm_rx_stats_rec r;
    memset(r.bytes, 0xEE, sizeof r.bytes);
    // The record carries the unit and ring in its first two words as well as in the arguments, so
    // they are stored before the call and appear among the expected fields.
    be32_store(r.bytes + 0, 0);
    be32_store(r.bytes + 4, 1);
    ASSERT_EQ(0, api_.rx_stats(0, 1, &r));
    // Six loaded and one taken leave 256 - 6 + 1 = 251 free. The receive window runs from 1 to 6
    // and holds two packets. dcb_occupied is 256 because it also counts the six completed
    // descriptors besides the 250 without a buffer.
    const Field rx_fields[] = {
        {"unit", 0, 0},           {"ring", 4, 1},
        {"free", 36, 251},        {"last", 40, 5},          {"recv_start", 44, 1},      {"recv_end", 48, 6},
        {"running", 52, 1},       {"all_done", 56, 0},      {"chain_complete", 60, 1},  {"packets", 64, 2},
        {"restart", 68, base + 6 * 64},
        {"MOP", 1100, 1},         {"dcb_occupied", 1104, 256},
        {"maxretry", 1108, 101},   // the timer's walk past the chain's end: 100 + 1 empty looks
    };
    expect_layout(r.bytes, sizeof r.bytes, rx_fields);

    // Descriptor 2 (the middle one of the three-buffer packet).
    memset(r.bytes, 0xEE, sizeof r.bytes);
    ASSERT_EQ(0, rx_ring(0, 1, 2, &r));
    // These are the bits the call must preserve. Word 1 gives up its low 19 bits, leaving
    // 0xEEE80000; word 15 gives up the count, the three flags above it and bit 31, leaving
    // 0x6EE80000.
    const u32 w1_kept = 0xEEEEEEEEu & ~0x7FFFFu, w15_kept = 0xEEEEEEEEu & ~(0xFFFFu | 7u << 16 | 1u << 31);
    // The cookie array starts at byte 76, so entry 2 is at 84, and its 256 entries end at 1100,
    // where MOP begins. In word 15 the start and end flags must be clear, since this is the middle
    // of a packet.
    const Field rx_desc[] = {
        {"cookie[2]", 76 + 4 * 2, 0x1234},
        {"dcb w0", 1112, bufs[2]},
        {"dcb w1", 1116, w1_kept | 1u << 17 | 1u << 16 | 320},   // c_sg, c_chain, c_count
        {"dcb w15", 1112 + 60, w15_kept | 320},                  // count; the walk cleared done
    };
    expect_layout(r.bytes, sizeof r.bytes, rx_desc);

    // Transmit ring: a packet of two fragments done, one of three queued.
    brcm_tx_stats_rec t;
    memset(t.bytes, 0xEE, sizeof t.bytes);
    be32_store(t.bytes, 0);
    ASSERT_EQ(0, api_.tx_stats(0, &t));
    u32 tx_base = be32_load(t.bytes + 40);
    std::vector<u32> frag(5);
    for (auto& a : frag) a = u32(virt_to_bus(alloc_buf(64)));
    u32 len[5] = {10, 20, 30, 40, 50};
    ASSERT_EQ(0, api_.send(0, 2, frag.data(), len, reinterpret_cast<void*>(uintptr_t(0x5001))));
    ASSERT_EQ(sw_[0]->step(2), 2);
    ASSERT_EQ(0, api_.send(0, 3, frag.data() + 2, len + 2, reinterpret_cast<void*>(uintptr_t(0x5002))));

    memset(t.bytes, 0xEE, sizeof t.bytes);
    be32_store(t.bytes, 0);
    ASSERT_EQ(0, api_.tx_stats(0, &t));
    // Three fragments are queued, so 253 are free. They occupy descriptors 2 to 4, which gives
    // next 2, last 4 and a restart address of base + 128.
    const Field tx_fields[] = {
        {"unit", 0, 0},        {"free", 20, 253},  {"last", 24, 4},        {"next", 28, 2},
        {"packets", 32, 1},    {"restart", 36, tx_base + 2 * 64},          {"base", 40, tx_base},
        {"chain_complete", 1068, 0},
        {"maxretry", 1072, 101},   // the second send's walk found nothing done
    };
    expect_layout(t.bytes, sizeof t.bytes, tx_fields);

    // Descriptor 4, the last of the queued packet: its cookie and image.
    memset(t.bytes, 0xEE, sizeof t.bytes);
    ASSERT_EQ(0, tx_ring(0, 4, &t));
    // Transmit descriptors use more of word 1 than receive ones: the low 23 bits, leaving
    // 0xEE800000. Word 15 gives up the count and bit 31, leaving 0x6EEE0000.
    const u32 tx_w1_kept = 0xEEEEEEEEu & ~0x7FFFFFu, tx_w15_kept = 0xEEEEEEEEu & ~(0xFFFFu | 1u << 31);
    // The packet's cookie is found at its last descriptor, index 4, at byte 44 + 16 = 60.
    const Field tx_desc[] = {
        {"cookie[4]", 44 + 4 * 4, 0x5002},
        {"dcb w0", 1076, frag[4]},
        {"dcb w1", 1080, tx_w1_kept | 50},                // last descriptor loaded: no c_chain, no c_sg
        {"dcb w15", 1076 + 60, tx_w15_kept},              // not done yet
    };
    expect_layout(t.bytes, sizeof t.bytes, tx_desc);

    // The register snapshot: CTRL[0..3], DESC0[0..3], STAT, STAT_CLR,
    // IRQ_STAT, IRQ_MASK, as the chip holds them.
    const u32 regs[12] = {0x31140, 0x31144, 0x31148, 0x3114C, 0x31158, 0x3115C,
                          0x31160, 0x31164, 0x31150, 0x311A4, 0x31400, 0x31414};
    u32 want[12];
    // The registers must be read first, because the call below rewrites the interrupt mask and
    // word 11 would no longer match.
    for (int i = 0; i < 12; i++) want[i] = sw_[0]->reg(regs[i]);
    u32 out[12];
    ASSERT_EQ(0, api_.intr_info(0, out));
    for (int i = 0; i < 12; i++) EXPECT_EQ(out[i], want[i]) << "word " << i;
}

// The module's parameters as its object declares them (the platform keeps
// no description texts).
TEST_F(RingpumpTest, ParametersNamesTypesDefaultsAndTexts) {
    load();
    const std::string path = std::string(CARD_MODULE_DIR) + "/ringpump.so";
    // RTLD_NOLOAD returns a handle to the copy already in memory and loads nothing, so the values
    // read below are the variables of the running module. It depends on load() having come first.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr) << dlerror();
    auto* desc = static_cast<module_desc*>(dlsym(h, "card_module_desc"));
    ASSERT_NE(desc, nullptr);
    struct Want { const char* name; int def; };
    const Want ints[] = {{"debug", 0x1000},     {"rxtx_sync_retry", 100},      {"use_proxy", 1},
                         {"napi_weight", 16},   {"use_napi", 0},               {"check_rcpu_signature", 0},
                         {"num_rx_prio", 1},    {"default_mtu", 1500},         {"rx_buffer_size", 9216}};
    auto find = [&](const char* name) -> const module_param_desc* {
        for (const auto& p : desc->params())
            if (std::string(p.name) == name) return &p;
        return nullptr;
    };
    for (const auto& w : ints) {
        SCOPED_TRACE(w.name);
        const module_param_desc* p = find(w.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, param_type::int_);
        // The module was loaded without parameters, so the live variables still hold their
        // defaults.
        EXPECT_EQ(*static_cast<int*>(p->addr), w.def);
    }
    const module_param_desc* mac = find("mac_addr");
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac->type, param_type::charp);
    EXPECT_EQ(*static_cast<char**>(mac->addr), nullptr);
    // Nine integers and mac_addr make ten. A parameter added to the module fails here until it is
    // listed above.
    EXPECT_EQ(desc->params().size(), 10u);
    dlclose(h);
}

// Messages go through the kit's print routine: "ringpump (<pid>): " in front,
// no level of their own, each gated by its bit of `debug`.
TEST_F(RingpumpTest, MessagesFollowTheDebugMaskWithTheKitsPrefix) {
    // One column for each debug bit: 0x1, 0x2, 0x40 and 0x1000. The first row's 0x1043 sets all
    // four, and the last leaves 0x1000 alone.
    struct Case { int debug; bool on1, on2, on40, on1000; };
    for (const Case& c : {Case{0x1043, true, true, true, true}, Case{0, false, false, false, false},
                          Case{0x1000, false, false, false, true}}) {
        SCOPED_TRACE("debug=" + std::to_string(c.debug));
        // The mask is passed as a load parameter, so each case needs a fresh load, and the log is
        // emptied to keep lines of the previous case out.
        rmmod_all();
        log_clear();
        load("debug=" + std::to_string(c.debug));
        task_struct* t = current_task();
        const std::string pfx = "ringpump (" + std::to_string(t ? t->pid : 0) + "): ";
        ASSERT_EQ(0, api_.init(0));
        EXPECT_EQ(api_.init(7), -1);
        // Both values are off by two on purpose: the bus address is not a multiple of 4, and
        // neither is 318. The add succeeds all the same and merely prints two messages.
        std::vector<u32> a{RxBuf{alloc_buf()}.bus() | 2}, l{318};
        ASSERT_EQ(0, api_.add(0, 0, 1, a.data(), l.data(), nullptr));
        api_.start(0, 0);
        sw_[0]->inject(0, pattern(60, 1));
        sw_[0]->step(1);
        get(0, 0);
        // Compares the whole line, prefix included, and then requires level 4, the level a line
        // without one of its own is logged at. any() below searches for a part of a line, for
        // messages whose remaining text varies.
        auto has = [&](const std::string& text, bool with_prefix = true) {
            for (const auto& line : log_lines())
                if (line.text == (with_prefix ? pfx : std::string()) + text) return line.level == 4;
            return false;
        };
        auto any = [&](const std::string& text) {
            for (const auto& line : log_lines())
                if (line.text.find(text) != std::string::npos) return true;
            return false;
        };
        EXPECT_EQ(any("): Found device type 0x"), c.on1) << log_text();
        EXPECT_EQ(has("channel init(0) expected=1 actual=1 "), c.on1) << log_text();
        EXPECT_EQ(has("channel init(1) expected=0 actual=0 "), c.on1);
        // "\n base and DMA ...": the prefix stands alone on the line before.
        EXPECT_EQ(has(""), c.on1);
        EXPECT_EQ(any(" base and DMA "), c.on1);
        EXPECT_EQ(has("Start Rx DMA, first DCB @ 0x" +
                      [&] { char b[16]; snprintf(b, sizeof b, "%08x", sw_[0]->reg(0x31158 + 4)); return std::string(b); }() +
                      "."),
                  c.on2)
            << log_text();
        EXPECT_EQ(has("Pull the rx packet "), c.on2);
        EXPECT_EQ(any("): Got interrupt on device 0 (0x"), c.on40) << log_text();
        EXPECT_EQ(any("): Rx desc done "), c.on40);
        EXPECT_EQ(has("Invalid sinfo "), c.on1000) << log_text();
        EXPECT_EQ(has("Rx buffer address is not 4 byte aligned"), c.on1000);
        EXPECT_EQ(has("Rx buffer len is not multiple of 4 bytes"), c.on1000);
    }
}

// ---- /proc/bcm/knet/all, byte for byte ---------------------------------------------------------------

// Expected dump text is built from the documented formats; two marks stand
// for what no test can know beforehand: PTR, a host object's address as
// "%p" prints it (eight hex digits or "(null)"), and NUM, a decimal number.
constexpr char PTR = '\x01', NUM = '\x02';
// The attribute lets the compiler check arguments against the format. It needs this separate
// declaration, as GCC does not accept it in that position on a definition.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // vsnprintf cuts the result at 511 characters, so longer dump text has to be built from
    // several calls, as the functions below do.
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}
// Where `got` first leaves `want`; npos when they match.
size_t mismatch(const std::string& want, const std::string& got) {
    // The two texts are walked with separate indexes, because one mark in want stands for several
    // characters in got: six for (null), eight lower-case hex digits, or a run of decimal digits.
    size_t g = 0;
    for (size_t w = 0; w < want.size(); w++) {
        if (want[w] == PTR) {
            if (got.compare(g, 6, "(null)") == 0) { g += 6; continue; }
            for (int k = 0; k < 8; k++, g++)
                if (g >= got.size() || !isxdigit(u8(got[g])) || isupper(u8(got[g]))) return g;
        } else if (want[w] == NUM) {
            size_t s0 = g;
            while (g < got.size() && isdigit(u8(got[g]))) g++;
            if (g == s0) return g;
        } else if (g >= got.size() || got[g++] != want[w]) {
            return g - 1;
        }
    }
    // Text left over in got counts as a mismatch at its first extra byte.
    return g == got.size() ? std::string::npos : g;
}
std::string hex8(u32 v) { return fmt("%08x", v); }

// Sixteen words are one 64-byte descriptor. The default, all zero, is what the dump shows for an
// unused one. The cookie is separate because it is not part of the descriptor's words.
struct Desc { u32 w[16] = {}; u32 cookie = 0; };
// Word 1 holds the byte count in its low 16 bits and single flags from bit 16 upwards; word 15
// holds the sent count and, in bit 31, done. The reload descriptor's 0x50000 therefore prints as
// count 0 with c_chain and c_reload set.
std::string tx_desc(int i, const Desc& d) {
    const u32* w = d.w;
    return fmt("\nTx[%d]Address=0x%x c_count(%u)cookie(0x%x)\n", i, w[0], w[1] & 0xFFFF, d.cookie) +
           fmt("Tx[%d]FLAGS c_chain(%u) c_sg(%u) c_reload(%u) c_higig(%u)\n", i, w[1] >> 16 & 1, w[1] >> 17 & 1,
               w[1] >> 18 & 1, w[1] >> 19 & 1) +
           fmt("Tx[%d]FLAGS c_rsvd(%u) c_pause(%u) c_purge(%u)", i, w[1] >> 20 & 1, w[1] >> 21 & 1, w[1] >> 22 & 1) +
           fmt(" header word=0x%x 0x%x 0x%x 0x%x \n", w[2], w[3], w[4], w[5]) +
           fmt("Tx[%d]used=0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", i, w[6], w[7], w[8], w[9], w[10], w[11],
               w[12], w[13], w[14]) +
           fmt(" actually Tx sent=%d done(%u)", int(w[15] & 0xFFFF), w[15] >> 31);
}
// The receive form prints fewer words than the transmit one. In word 15, bits 16, 17 and 18 are
// end, start and error, and bit 31 is done.
std::string rx_desc(int r, int i, const Desc& d) {
    const u32* w = d.w;
    return fmt("\nRx[%d][%d] Desc Addr=%x c_count(%d) cookies(0x%x)\n", r, i, w[0], int(w[1] & 0xFFFF), d.cookie) +
           fmt("Rx[%d][%d] c_chain(%u) c_sg(%u) c_reload(%u) \n", r, i, w[1] >> 16 & 1, w[1] >> 17 & 1,
               w[1] >> 18 & 1) +
           fmt("Rx[%d][%d] count(%u) end(%u) start(%u) error(%u) done(%u)", r, i, w[15] & 0xFFFF, w[15] >> 16 & 1,
               w[15] >> 17 & 1, w[15] >> 18 & 1, w[15] >> 31);
}

// Filled by position in the dump test, so the order of the members matters. cpu is text because it
// is either eight hex digits or (null).
struct TxState { std::string cpu; int free, last, next; unsigned packets; int chain_complete; u64 restart, base; int maxretry; };
struct RxState {
    std::string cpu;
    int free, last, recv_start, recv_end, running, all_done, chain_complete, packets;
    u64 restart;
    int mop, occupied, maxretry;
};
struct UnitState {
    int unit;
    bool timer;   // set up: the timer is queued
    u32 irq_mask;
    TxState tx;
    RxState rx[3];
    std::map<int, Desc> tx_descs, rx_descs[3];   // descriptors that are not all zero
    // False for a unit without ring memory; the descriptor listings are then left out entirely
    // instead of being printed as zeros.
    bool rings;
    // The order is that of the register snapshot: four control words, four start addresses,
    // status, status clear, interrupt status and mask. unit_text prints them by index.
    u32 regs[12], rev;
};

std::string unit_text(const UnitState& u) {
    const std::string P(1, PTR), N(1, NUM);
    std::string t = fmt("(%d)\n", u.unit);
    t += "List Next(0x" + P + ") Prev(0x" + P + ")" + " PCI base address=0x" + P + " PCI dev=0x" + P + "\n";
    t += "Timer list next(0x(null)) prev(0x(null))";
    t += " Timer function(0x" + P + ") Expire(" + N + ")\n";   // set at load, expiry from jiffies
    t += " Timer Base(0x(null))";
    // The run count is fixed at 0, so the text fits a dump taken before the clock has been
    // advanced after init.
    t += fmt(" Timer Queued=%d Timer Runs=%d\n", u.timer ? 1 : 0, 0);
    t += "Timer list next(0x(null)) prev(0x(null)) Timer function(0x(null)) Expire(0)\n Timer Base(0x(null))\n";
    t += fmt("DCB type=%d, DCB size(in words)=%d", 0, 0) + fmt(" CMIC type=%d, IRQ Mask(0x%x)\n", 0, u.irq_mask);
    t += " DCB memory (CPU view)=0x(null) (Switch view)=0x(null)\n";
    t += fmt(" DCB size=%d DMA events=%u \n", 0, 0u);
    const TxState& T = u.tx;
    t += "TX Descriptor \n Descriptor=0x" + T.cpu;
    t += fmt(" Free Tx DCB(%d) Last DCB(%d) Next DCB(%d)\n", T.free, T.last, T.next);
    t += fmt(" Packets(%u) chain_complete(%d) DMA addr(HW)=0x%llx DMA base=0x%llx", T.packets, T.chain_complete,
             (unsigned long long)T.restart, (unsigned long long)T.base);
    t += fmt("\n maxretry[%d]", T.maxretry);
    if (u.rings)
        for (int i = 0; i <= 256; i++) t += tx_desc(i, u.tx_descs.count(i) ? u.tx_descs.at(i) : Desc{});
    for (int r = 0; r < 3; r++) {
        const RxState& R = u.rx[r];
        t += fmt("\nDescriptor[%d]=0x", r) + R.cpu + "\n";
        t += fmt(" Available[%d]=%d, last[%d]=%d, recv_start[%d]=%d, recv_end[%d]=%d \n", r, R.free, r, R.last, r,
                 R.recv_start, r, R.recv_end);
        t += fmt(" Running[%d]=%d, all_done[%d]=%d, chain_complete[%d]=%d\n", r, R.running, r, R.all_done, r,
                 R.chain_complete);
        t += fmt(" Packets[%d]=%d, dcb[%d]=0x%llx", r, R.packets, r, (unsigned long long)R.restart);
        // Here the brackets hold the values themselves, unlike the lines before, where they hold
        // the ring number.
        t += fmt("\n MOP[%d] dcb_occupied[%d]", R.mop, R.occupied) + fmt(" maxretry[%d]", R.maxretry);
        if (u.rings)
            for (int i = 0; i <= 256; i++) t += rx_desc(r, i, u.rx_descs[r].count(i) ? u.rx_descs[r].at(i) : Desc{});
    }
    const u32* g = u.regs;
    t += "\n";
    t += fmt("CMICM_DMA_CTRLr[0]=0x%x CMICM_DMA_CTRLr[1]=0x%x CMICM_DMA_CTRLr[2]=0x%x CMICM_DMA_CTRLr[3]=0x%x \n", g[0],
             g[1], g[2], g[3]);
    t += fmt("CMICM_DMA_DESC0r[0]=0x%x CMICM_DMA_DESC0r[1]=0x%x CMICM_DMA_DESC0r[2]=0x%x CMICM_DMA_DESC0r[3]=0x%x \n",
             g[4], g[5], g[6], g[7]);
    t += fmt("CMICM_DMA_STATr=0x%x CMICM_DMA_STAT_CLRr=0x%x CMICM_IRQ_STATr=0x%x CMICM_IRQ_MASKr=0x%x \n", g[8], g[9],
             g[10], g[11]);
    t += fmt("CMICM_DEV_REV_IDr = 0x%x", u.rev) + "\n";
    return t;
}

TEST_F(RingpumpTest, KnetDumpIsExactForAScriptedRingState) {
    load();
    ASSERT_EQ(0, api_.init(0));   // unit 1 stays without rings
    // Ring 0: two buffers with one cookie, not started.  Transmit: one
    // packet of one 60-byte fragment, queued and not yet done.
    std::vector<u32> bufs = fill(0, 0, 2, reinterpret_cast<void*>(uintptr_t(0x1234)));
    u32 frag = u32(virt_to_bus(alloc_buf(64))), flen = 60;
    ASSERT_EQ(0, api_.send(0, 1, &frag, &flen, reinterpret_cast<void*>(uintptr_t(0x5001))));

    // Ring base bus addresses, from the snapshots; the CPU view is the same
    // memory in the card's linear map.
    brcm_tx_stats_rec t{};
    ASSERT_EQ(0, api_.tx_stats(0, &t));
    const u32 tx_base = be(t.bytes, brcm_tx_stats::base_addr);
    u32 rx_base[3];
    for (int r = 0; r < 3; r++) {
        brcm_rx_stats_rec rr{};
        ASSERT_EQ(0, api_.rx_stats(0, r, &rr));
        // With no packet received, the restart address still equals the base of the ring and can
        // stand in for it.
        rx_base[r] = be(rr.bytes, brcm_rx_stats::restart_addr);
    }
    auto cpu = [](u32 bus) { return hex8(u32(bus - pci_dram_offset + PAGE_OFFSET)); };

    UnitState u0{};
    u0.unit = 0;
    u0.timer = true;
    u0.rings = true;
    u0.irq_mask = 0x8000;   // the transmit channel's chain-done enable, from its start
    // By position: 255 free, last and next at 0, one packet queued, chain not complete, restart
    // and base both at the start of the ring, no retries counted.
    u0.tx = {cpu(tx_base), 255, 0, 0, 1, 0, tx_base, tx_base, 0};
    u0.rx[0] = {cpu(rx_base[0]), 254, 1, 0, 0, 0, 0, 0, 0, rx_base[0], 0, 254, 0};
    // An empty ring reports its last index as -1, so that the first buffer loaded lands at 0.
    for (int r = 1; r < 3; r++) u0.rx[r] = {cpu(rx_base[r]), 256, -1, 0, 0, 0, 0, 0, 0, rx_base[r], 0, 256, 0};
    Desc d;
    d.w[0] = frag;
    d.w[1] = 60;   // the packet's only descriptor: no c_chain, no c_sg
    d.cookie = 0x5001;
    u0.tx_descs[0] = d;
    Desc reload;
    reload.w[1] = 1u << 16 | 1u << 18;   // c_chain | c_reload
    // The reload descriptor's address word points back at its own ring's base, which closes the
    // ring.
    reload.w[0] = tx_base;
    u0.tx_descs[256] = reload;
    for (int r = 0; r < 3; r++) {
        // The map stores a copy, so changing the one reload object for the next ring leaves the
        // earlier entries as they were.
        reload.w[0] = rx_base[r];
        u0.rx_descs[r][256] = reload;
    }
    Desc b0, b1;
    b0.w[0] = bufs[0];
    // 0x10000 | 0x20000 | 320 gives 0x30140. The chain bit is set because another buffer follows;
    // the second descriptor, with none after it, holds 0x20140.
    b0.w[1] = 1u << 16 | 1u << 17 | 320;   // c_chain, c_sg
    b0.cookie = 0x1234;
    b1.w[0] = bufs[1];
    b1.w[1] = 1u << 17 | 320;   // the last loaded: c_sg only
    b1.cookie = 0x1234;
    u0.rx_descs[0][0] = b0;
    u0.rx_descs[0][1] = b1;

    UnitState u1{};
    u1.unit = 1;
    // A unit that was never set up prints null pointers and zeros, and its last index is 0, not
    // the -1 of an empty ring.
    u1.tx = {"(null)", 0, 0, 0, 0, 0, 0, 0, 0};
    for (auto& r : u1.rx) r = {"(null)", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    const u32 regs[12] = {0x31140, 0x31144, 0x31148, 0x3114C, 0x31158, 0x3115C,
                          0x31160, 0x31164, 0x31150, 0x311A4, 0x31400, 0x31414};
    UnitState* us[2] = {&u0, &u1};
    for (int k = 0; k < 2; k++) {
        // The registers are read before the dump, which prints the mask it finds and then rewrites
        // it.
        for (int i = 0; i < 12; i++) us[k]->regs[i] = sw_[k]->reg(regs[i]);
        us[k]->rev = sw_[k]->reg(0x10224);
    }
    ASSERT_EQ(u0.regs[11] & 0xFF00, 0x8000u);
    // The heading appears once, followed directly by each unit's own number, so the text begins
    // with KNET CPU DS(0)(0).
    std::string want = fmt("KNET CPU DS(%d)", 0) + unit_text(u0) + unit_text(u1);

    std::string got = read_file("/proc/bcm/knet/all");
    size_t at = mismatch(want, got);
    EXPECT_EQ(at, std::string::npos) << "at byte " << at << ": got \"" << got.substr(at > 80 ? at - 80 : 0, 160)
                                     << "\"";
    EXPECT_EQ(got.find("0x0x"), std::string::npos);
    // The dump rewrote both units' masks: channels 1-3 enabled, channel 0 not.
    EXPECT_EQ(sw_[0]->reg(0x31414), 0x3F00u);
    EXPECT_EQ(sw_[1]->reg(0x31414), 0x3F00u);
    // The next mask update of the ring engine puts the copy back.
    api_.start(0, 1);
    // The driver's own copy still had the transmit bit 0x8000, and starting ring 1 adds 0x0400.
    // The result, 0x8400, drops the bits that the dump had set in the chip.
    EXPECT_EQ(sw_[0]->reg(0x31414) & 0xFF00, 0x8000u | 0x0400u);
}

// The file is world-readable; a reader without CAP_SYS_ADMIN sees the same
// registers but leaves the chip's interrupt mask as it was.
TEST_F(RingpumpTest, KnetDumpOfAnUnprivilegedReaderLeavesTheMask) {
    load();
    ASSERT_EQ(0, api_.init(0));
    fill(0, 0, 2);
    api_.start(0, 0);
    const u32 mask = sw_[0]->reg(0x31414);
    // The mask must differ from 0x3F00 beforehand, or the check after the read could not tell a
    // rewrite from no rewrite.
    ASSERT_EQ(mask & 0xFF00, 0x1000u);
    stat_k st;
    ASSERT_EQ(vfs_stat("/proc/bcm/knet/all", &st), 0);
    EXPECT_EQ(st.mode & 0777, 0444u);
    task_struct* user = uspace_create_task("reader", false);
    std::string text;
    {
        // The user task is current inside these braces. The scope has to end before the task is
        // destroyed, and the later read_file runs with the original rights again.
        UserScope as(user);
        int err = 0;
        text = uspace_read_file("/proc/bcm/knet/all", &err);
        EXPECT_EQ(err, 0);
    }
    uspace_destroy_task(user);
    EXPECT_NE(text.find(fmt("CMICM_IRQ_MASKr=0x%x \n", mask)), std::string::npos);
    EXPECT_EQ(sw_[0]->reg(0x31414), mask);
    // An administrator's read (and the register snapshot call) rewrite it.
    read_file("/proc/bcm/knet/all");
    EXPECT_EQ(sw_[0]->reg(0x31414), 0x3F00u);
}

}  // namespace
