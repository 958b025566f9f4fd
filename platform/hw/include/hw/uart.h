// A 16550 UART: byte registers (register shift 0), 16-byte FIFOs, the line
// status, the divisor latch, a transmitter that can be held stuck, and the
// interrupt output.  What the transmitter sends is kept as the line's
// output; the test handle feeds received bytes.
#pragma once
#include <deque>
#include <mutex>
#include <string>
#include "hw/model.h"

namespace uart_reg {
constexpr u64 rbr_thr = 0;   // receive buffer / transmit holding (DLL with DLAB)
constexpr u64 ier = 1;       // interrupt enable (DLM with DLAB)
constexpr u64 iir_fcr = 2;   // interrupt identification / FIFO control
constexpr u64 lcr = 3;       // line control; bit 7 DLAB
constexpr u64 mcr = 4;
constexpr u64 lsr = 5;
constexpr u64 msr = 6;
constexpr u64 scr = 7;
constexpr u8 ier_rdi = 0x01, ier_thri = 0x02;
constexpr u8 lcr_dlab = 0x80;
constexpr u8 lsr_dr = 0x01, lsr_oe = 0x02, lsr_thre = 0x20, lsr_temt = 0x40;
constexpr u8 iir_no_int = 0x01, iir_thri = 0x02, iir_rdi = 0x04;
constexpr unsigned fifo_size = 16;
}  // namespace uart_reg

class Uart16550Model : public HwModel, public MmioRegion {
public:
    explicit Uart16550Model(std::string name);
    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;
    std::string mmio_name() const override { return name(); }
    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;

    // What the transmitter put on the line so far; take_output also forgets it.
    std::string output() const;
    std::string take_output();
    // A stuck transmitter keeps what it holds: the FIFO fills and THRE stays clear.
    void set_tx_stuck(bool stuck);
    void receive(const std::string& bytes);
    bool irq_asserted() const;
    u16 divisor() const;

private:
    void update_irq_locked();
    mutable std::mutex m_;
    u8 ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, msr_ = 0xB0, fcr_ = 0;   // CTS, DSR, DCD
    u8 dll_ = 0, dlm_ = 0;
    bool overrun_ = false;
    bool tx_stuck_ = false;
    bool thri_pending_ = false;   // THRE interrupt, cleared by reading IIR or writing THR
    bool irq_ = false;
    std::deque<u8> tx_, rx_;
    std::string wire_;
};
