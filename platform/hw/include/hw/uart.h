// A 16550 UART: byte registers (register shift 0), 16-byte FIFOs, the line
// status with each received character's error bits (break, framing,
// parity) shown while it is at the head of the FIFO, the modem status with
// its delta bits (set when an input changes, cleared by reading MSR), the
// divisor latch, a transmitter that can be held stuck, and the interrupt
// output (line status, received data, transmitter empty, modem status, in
// that priority).  What the transmitter sends is kept as the line's output;
// the test handle feeds received bytes and moves the modem inputs.
#pragma once
#include <deque>
#include <functional>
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
constexpr u8 ier_rdi = 0x01, ier_thri = 0x02, ier_rlsi = 0x04, ier_msi = 0x08;
constexpr u8 lcr_dlab = 0x80;
constexpr u8 lsr_dr = 0x01, lsr_oe = 0x02, lsr_pe = 0x04, lsr_fe = 0x08, lsr_bi = 0x10, lsr_thre = 0x20,
             lsr_temt = 0x40;
constexpr u8 iir_no_int = 0x01, iir_msi = 0x00, iir_thri = 0x02, iir_rdi = 0x04, iir_rlsi = 0x06;
constexpr u8 msr_dcts = 0x01, msr_ddsr = 0x02, msr_teri = 0x04, msr_ddcd = 0x08;
constexpr u8 msr_cts = 0x10, msr_dsr = 0x20, msr_ri = 0x40, msr_dcd = 0x80;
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
    // One character with line-status error bits (lsr_bi, lsr_fe, lsr_pe).
    void receive_with_error(u8 ch, u8 errors);
    // The modem inputs (the MSR's upper four bits); changed ones set their
    // delta bits (a ring's trailing edge sets TERI).
    void set_modem_inputs(u8 status);
    bool irq_asserted() const;
    // The interrupt output's wire, told of each change (outside the model's lock).
    std::function<void(bool asserted)> irq_out;
    u16 divisor() const;

private:
    void update_irq_locked();
    void notify(bool was, bool news = false);
    u8 iir_locked();
    mutable std::mutex m_;
    u8 ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, msr_ = 0xB0, fcr_ = 0;   // CTS, DSR, DCD
    u8 dll_ = 0, dlm_ = 0;
    bool overrun_ = false;
    bool tx_stuck_ = false;
    bool thri_pending_ = false;   // THRE interrupt, cleared by reading IIR or writing THR
    bool irq_ = false;
    std::deque<u8> tx_;
    std::deque<std::pair<u8, u8>> rx_;   // character, its error bits
    std::string wire_;
};
