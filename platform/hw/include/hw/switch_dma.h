// The switch chips' CMIC packet DMA engine, one model per switch unit.
//
// Address map (both fixed by the board, in the PCIe space of the switches):
//   CMIC register window  0xC_0000_0000 + unit * 0x10_0000, 1 MiB
//   slot header           0xC_1000_0000 + unit * 0x1000, 4 KiB (read-only)
// The slot header is how the kernel BDE finds the chips (its bus scan):
//   0x00 device id, 0x04 revision, 0x08/0x0C window base (high/low),
//   0x10 window size, 0x14 interrupt number, 0x18 BDE type flags.
// A slot that does not answer holds no chip.
//
// Four channels: 0 is the transmit channel (direction bit set: memory to
// switch), 1..3 receive.  Descriptors are the 64-byte big-endian `bkn_dcb`
// images, fetched from memory when the engine reaches them (bus address
// - pci_dram_offset = physical address).
//
// Register rules where the chip's documentation leaves room:
// - CTRL[ch]: bit 0 direction, bit 1 start, bit 2 abort.  A 0 -> 1 change of
//   start (abort clear) starts the channel at DESC0[ch] and clears its
//   chain-done bit; clearing start stops it.  Setting abort stops the channel
//   at once (active clear) unless the test made the abort stick.
// - DMA_STAT: bit ch chain done, bit 4+ch descriptor done, bit 8+ch active;
//   read-only.  Descriptor done is set with every completed data descriptor;
//   chain done when the channel completes a descriptor without c_chain (it
//   then stops).  Chain done stays set until the channel is started again.
// - DMA_STAT_CLR: writing 1 << ch clears channel ch's descriptor-done bit.
// - IRQ_STAT: bits 8-15 show the done bits in IRQ_MASK's layout (bit 15-2ch
//   chain done, bit 14-2ch descriptor done of channel ch); read-only.  The
//   interrupt output is (IRQ_STAT & IRQ_MASK) != 0; each rise of the output
//   delivers the unit's interrupt once.
// - A reload descriptor (c_reload) is completed with its done bit set and
//   the channel continues at the bus address in its w0; it takes no data.
// - Receive: a packet fills descriptors from the first; each gets count =
//   bytes placed, done, start on the first, end on the last, and the
//   packet's header words w2..w5 on the first.  A receive descriptor without
//   c_sg ends the packet there (the rest is dropped, error bit 18 set).  When
//   the chain ends inside a packet the rest waits and fills the descriptors
//   of the next start (without a start bit).  Without data the channel waits
//   at its current descriptor, unfetched.
// - Transmit: descriptors are gathered until one without c_sg ends the
//   packet, which joins the unit's egress capture.
// Violations (counted, never expected from a sound driver): a descriptor
// already done when the engine reaches it; DMA (descriptor or buffer) to
// memory that is not a live allocation (nothing is then read or written); a
// status count larger than the descriptor's c_count (only produced by the
// count over-report fault below).
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "hw/model.h"
#include "kern/io.h"

namespace cmic {
constexpr phys_addr_t window_base = 0xC00000000ull;
constexpr u64 window_stride = 0x100000;
constexpr u64 window_size = 0x100000;
constexpr phys_addr_t slot_base = 0xC10000000ull;
constexpr u64 slot_stride = 0x1000;
constexpr int max_slots = 8;
// Slot header.
constexpr u32 slot_device_id = 0x00, slot_revision = 0x04, slot_base_hi = 0x08, slot_base_lo = 0x0C,
              slot_win_size = 0x10, slot_irq = 0x14, slot_type = 0x18;
constexpr u32 chip_device_id = 0x0B57;
constexpr u32 chip_revision = 0x11;
constexpr u32 chip_type_flags = 0x101;   // PCI bus, switch device
// Registers.
constexpr u32 dev_rev_id = 0x10224;
constexpr u32 dma_ctrl0 = 0x31140;       // + 4 * ch
constexpr u32 dma_stat = 0x31150;
constexpr u32 dma_desc0 = 0x31158;       // + 4 * ch
constexpr u32 dma_stat_clr = 0x311A4;
constexpr u32 irq_stat = 0x31400;
constexpr u32 irq_mask = 0x31414;
constexpr u32 ctrl_dir = 1u << 0, ctrl_start = 1u << 1, ctrl_abort = 1u << 2;
// Descriptor words (byte offsets) and bits.
constexpr u32 dcb_w0 = 0, dcb_w1 = 4, dcb_w15 = 60;
constexpr u32 c_count_mask = 0xFFFF, c_chain = 1u << 16, c_sg = 1u << 17, c_reload = 1u << 18;
constexpr u32 st_count_mask = 0xFFFF, st_end = 1u << 16, st_start = 1u << 17, st_err_cell = 1u << 18,
              st_err_data_ecc = 1u << 19, st_err_hdr_ecc = 1u << 20, st_done = 1u << 31;
constexpr int channels = 4;
}  // namespace cmic

class SwitchDma : public HwModel, public MmioRegion {
public:
    // Maps the unit's window and slot header.  The interrupt number is
    // allocated here on a booted kernel, else on first use.
    explicit SwitchDma(int unit);
    ~SwitchDma() override;
    int unit() const { return unit_; }
    phys_addr_t window_phys() const { return cmic::window_base + u64(unit_) * cmic::window_stride; }
    unsigned irq();   // the unit's interrupt number

    // MmioRegion (the CMIC window).
    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;
    std::string mmio_name() const override { return name(); }

    // Engine modes: stepped (the default; descriptors complete only through
    // step) or free-running (the engine runs whenever it can: after every
    // register write and injection).
    void set_free_running(bool on);
    bool free_running() const { return free_running_; }
    // Complete up to k data descriptors (all channels, in channel order);
    // returns how many were completed.
    int step(int k);
    int step_channel(int ch, int k);

    struct RxPacket {
        std::vector<u8> bytes;
        u32 hdr[4] = {0, 0, 0, 0};   // written to w2..w5 of the first descriptor
        u32 err_status = 0;          // status bits (18..20) set on every descriptor
        bool no_start = false;       // hardware fault: first descriptor without start
        bool no_end = false;         // hardware fault: last descriptor without end
    };
    // Queue a received packet for receive ring 0..2 (channel ring + 1).
    void inject(int ring, RxPacket p);
    void inject(int ring, const std::vector<u8>& bytes);
    size_t rx_pending(int ring);     // packets (including a partly placed one) not yet placed

    struct TxPacket { std::vector<u8> bytes; int descs; };
    std::vector<TxPacket> egress();
    void clear_egress();

    struct Violations { int already_done = 0; int dead_target = 0; int over_count = 0; };
    Violations violations();
    // Faults: add `extra` to every receive status count; make aborts stick.
    void set_count_overreport(u32 extra);
    void set_abort_stuck(bool on);

    struct ChannelState { bool active; u64 cur; int completed; };
    ChannelState channel(int ch);
    u32 reg(u32 off);   // a register as the CPU reads it, without logging

    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;

private:
    struct Chan {
        u32 ctrl = 0, desc0 = 0;
        bool active = false, chain_done = false, desc_done = false;
        u64 cur = 0;               // bus address of the next descriptor
        int completed = 0;         // data descriptors completed in total
        // Receive: the packet being placed and where.
        bool in_pkt = false;
        size_t pkt_off = 0;
        bool pkt_first = true;
        // Transmit: the packet being gathered.
        std::vector<u8> tx_bytes;
        int tx_descs = 0;
    };
    class Slot;
    bool run_one(int ch);              // one descriptor; false when the channel cannot go on
    bool fetch_desc(u64 bus, u8* d);
    void put_status(u64 bus, u32 w15);
    u32 stat_value() const;
    u32 irq_stat_value() const;
    bool output() const { return (irq_stat_value() & mask_) != 0; }
    void run_free();
    unsigned rose_virq_locked(bool before);
    unsigned queue_locked(int ring, RxPacket&& p);
    void deliver_virq(unsigned v);
    u32 read_reg(u32 off);
    void write_reg(u32 off, u32 v);

    int unit_;
    std::recursive_mutex mu_;
    Chan ch_[cmic::channels];
    u32 mask_ = 0;
    std::map<u32, u32> plain_;        // other registers: plain storage
    // Packets waiting per receive ring, oldest first: a ring of slots that
    // only grows, so queueing under traffic allocates nothing.
    class RxQueue {
    public:
        bool empty() const { return n_ == 0; }
        size_t size() const { return n_; }
        RxPacket& front() { return slots_[head_]; }
        void pop_front() {
            slots_[head_] = RxPacket();
            head_ = (head_ + 1) % slots_.size();
            --n_;
        }
        void push_back(RxPacket&& p) {
            if (n_ == slots_.size()) grow();
            slots_[(head_ + n_) % slots_.size()] = std::move(p);
            ++n_;
        }
    private:
        void grow() {
            std::vector<RxPacket> more(slots_.empty() ? 64 : slots_.size() * 2);
            for (size_t i = 0; i < n_; ++i) more[i] = std::move(slots_[(head_ + i) % slots_.size()]);
            slots_.swap(more);
            head_ = 0;
        }
        std::vector<RxPacket> slots_;
        size_t head_ = 0, n_ = 0;
    };
    RxQueue rxq_[3];
    static constexpr size_t max_spare = 512;
    std::vector<std::vector<u8>> spare_;   // storage of placed packets, for reuse
    std::vector<TxPacket> egress_;
    Violations viol_;
    u32 overreport_ = 0;
    bool abort_stuck_ = false;
    bool free_running_ = false;
    unsigned virq_ = 0;
    std::unique_ptr<Slot> slot_;
};

// The switch DMA model of a unit, when one exists.
SwitchDma* switch_dma_unit(int unit);
