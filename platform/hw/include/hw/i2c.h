// The SoC's I2C controllers and the devices on the card's I2C buses.
//
// A controller is a block of byte registers (own address, frequency
// divider, control, status, data, sampling rate) in front of one bus
// segment.  It runs START, repeated START and STOP, sends the address and
// data bytes, clocks a byte in on each data-register read in receive mode
// (so the first read after the address is the dummy one), sends the
// master's acknowledge or, with TXAK, no acknowledge, and loses
// arbitration when the bus is held by someone else.  A byte completes at
// once: the interrupt flag is set when the register access that started
// it returns.  Each controller keeps one transaction log (address,
// direction, bytes, acknowledge) besides the register access log.
//
// Behind a controller: PCA954x muxes whose channels gate further segments
// and whose reset input the CPLD drives, a DS1307 clock that ticks with
// virtual time, 8-bit register devices (the expanders), and the IDT
// switch's SMBus slave with its configuration space.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "hw/model.h"

namespace i2c_hw {
constexpr u64 adr = 0x00, fdr = 0x04, cr = 0x08, sr = 0x0C, dr = 0x10, dfsrr = 0x14;
constexpr u64 block_size = 0x100;
constexpr u8 cr_men = 0x80, cr_mien = 0x40, cr_msta = 0x20, cr_mtx = 0x10, cr_txak = 0x08, cr_rsta = 0x04;
constexpr u8 sr_mcf = 0x80, sr_mbb = 0x20, sr_mal = 0x10, sr_mif = 0x02, sr_rxak = 0x01;
// Controller blocks in CCSR: buses 0 and 1 in the first pair, 2 and 3 in the second.
constexpr u64 ccsr_bus_offset[4] = {0x118000, 0x118100, 0x119000, 0x119100};
}  // namespace i2c_hw

class I2cDevice {
public:
    I2cDevice(std::string kind, u8 addr) : kind_(std::move(kind)), addr_(addr) {}
    virtual ~I2cDevice() = default;
    const std::string& kind() const { return kind_; }
    u8 addr() const { return addr_; }
    // Bus protocol: the address phase (true = acknowledge), a written byte
    // (true = acknowledge), a byte read (ack: the master acknowledges it),
    // and the end of the transaction (STOP, or the controller switched off).
    virtual bool start(bool read) { (void)read; return true; }
    virtual bool write(u8 b) { (void)b; return true; }
    virtual u8 read(bool ack) { (void)ack; return 0xFF; }
    virtual void stop() {}
    // Model actions: a dead device never answers; a stuck one holds SDA
    // low (the bus reads busy and every START loses arbitration) for as
    // long as it is reachable.
    bool dead = false;
    bool stuck = false;
    virtual class I2cMux* as_mux() { return nullptr; }

private:
    std::string kind_;
    u8 addr_;
};

// The devices one wire pair reaches directly.
struct I2cSegment {
    std::vector<std::unique_ptr<I2cDevice>> devices;
    I2cDevice* add(std::unique_ptr<I2cDevice> d) { devices.push_back(std::move(d)); return devices.back().get(); }
    // The device answering `addr` through the muxes' open channels.
    I2cDevice* find(u8 addr);
    bool held_low();
    // The first device at addr on this segment or behind mux channel `ch` (-1: here).
    I2cDevice* lookup(u8 addr, int ch);
};

// PCA954x: one control byte; kinds 1..8 as the chips 9540, 9542, 9543,
// 9544, 9545, 9546, 9547, 9548.  A hung mux holds its control byte and
// stops answering until its reset input is pulsed.
class I2cMux : public I2cDevice {
public:
    I2cMux(int kind, u8 addr = 0x77);
    I2cMux* as_mux() override { return this; }
    bool start(bool read) override;
    bool write(u8 b) override;
    u8 read(bool ack) override;
    int channels() const { return int(ch_.size()); }
    I2cSegment& channel(int c) { return ch_[c]; }
    bool open(int c) const;
    u8 control() const { return ctrl_; }
    void reset();                 // the reset input: all channels off, answering again
    unsigned resets() const { return resets_; }
    bool hung = false;

private:
    int kind_;
    u8 ctrl_ = 0;
    unsigned resets_ = 0;
    std::vector<I2cSegment> ch_;
};

// 8-bit registers behind a register pointer (the first byte written).
class I2cRegDevice : public I2cDevice {
public:
    I2cRegDevice(std::string kind, u8 addr) : I2cDevice(std::move(kind), addr) {}
    bool start(bool read) override;
    bool write(u8 b) override;
    u8 read(bool ack) override;
    u8 reg(u8 r) const { return regs_[r]; }
    void set_reg(u8 r, u8 v) { regs_[r] = v; }

private:
    u8 regs_[256] = {};
    u8 ptr_ = 0;
    bool ptr_next_ = false;
};

// DS1307: seven BCD time registers (seconds with the clock-halt bit 7,
// minutes, hours in 24-hour form, day, date, month, year of 2000-2099),
// a control register and 56 bytes of RAM.  The time registers are
// latched at each START, as the chip copies them into its buffer.
class Ds1307 : public I2cDevice {
public:
    explicit Ds1307(u8 addr = 0x68);
    bool start(bool read) override;
    bool write(u8 b) override;
    u8 read(bool ack) override;
    // Seconds since 1970 the clock shows now (frozen while halted).
    s64 now() const;
    void set(s64 unix_seconds, bool halted = false);
    bool halted() const { return halted_; }

private:
    void latch();
    void store_latched();
    u8 regs_[64] = {};
    u8 ptr_ = 0;
    bool ptr_next_ = false;
    bool dirty_ = false;
    s64 base_secs_ = 0;
    u64 base_ns_ = 0;
    bool halted_ = true;   // a fresh chip powers up with the oscillator halted
};

// The switch's SMBus slave.  A register write is the block 0x43, 0x07,
// byte enables, address low and high, value LSB first; a read is staged
// in three writes ({0x22, 0x1F, addr low}, {0x01, addr high}) and then
// fetched with command bytes that choose what the next read returns:
// 0x22 the command and low address, 0x00 the high address, 0x20 value
// bits 15-0, 0x21 bits 31-16 (LSB first).
class IdtSmbusSlave : public I2cDevice {
public:
    explicit IdtSmbusSlave(u8 addr = 0x76) : I2cDevice("idt", addr) {}
    bool start(bool read) override;
    bool write(u8 b) override;
    u8 read(bool ack) override;
    void stop() override;
    u32 config(u16 dword) const;
    void set_config(u16 dword, u32 v) { cfg_[dword] = v; }
    const std::vector<std::pair<u16, u32>>& writes() const { return writes_; }

private:
    void end_command();
    std::map<u16, u32> cfg_;
    std::vector<u8> cmd_;
    std::vector<u8> out_;
    size_t out_pos_ = 0;
    u16 read_addr_ = 0;
    u32 latched_ = 0;
    std::vector<std::pair<u16, u32>> writes_;
};

struct I2cTransaction {
    u8 addr;
    bool read;
    bool ack;                 // the address was acknowledged
    std::vector<u8> bytes;
    std::vector<bool> byte_ack;
    bool stopped = false;     // ended with STOP (false: repeated START or the module switched off)
    std::string text() const; // "W 0x77 ack: 20" / "R 0x68 ack: 00 01 02(nack)"
};

class I2cControllerModel : public HwModel, public MmioRegion {
public:
    explicit I2cControllerModel(int bus);
    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;
    std::string mmio_name() const override { return name(); }
    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;
    unsigned handle_width(u64) const override { return 8; }

    I2cSegment& bus() { return bus_; }
    std::vector<I2cTransaction> transactions() const;
    std::vector<std::string> transcript() const;   // text() of each
    void clear_transactions();
    // The CPLD's reset input of the bus's mux at 0x77 (under the bus's lock).
    void reset_mux();
    // The next START loses arbitration (another master took the bus).
    void lose_arbitration_once() { arb_once_ = true; }

private:
    u8 status() const;
    void begin_transaction(u8 addr_byte);
    void end_transaction(bool stopped);
    void control_write(u8 v);
    void data_write(u8 v);
    u8 data_read();
    mutable std::recursive_mutex m_;
    int bus_nr_;
    I2cSegment bus_;
    u8 adr_ = 0, fdr_ = 0, cr_ = 0, dr_ = 0, dfsrr_ = 0;
    bool mif_ = false, mal_ = false, rxak_ = false;
    bool master_ = false, want_addr_ = false, arb_once_ = false;
    I2cDevice* cur_ = nullptr;
    std::vector<I2cTransaction> log_;
    bool open_ = false;
};

// The card's buses for a variant: bus 0's mux (RTC on channel 0, the
// expander 0x20 on channel 3, the switch on channel 5 of the spire card),
// bus 1's mux with the interface-module slots (each a 0x70 device and a
// 0x20 expander), on the spire card bus 2's mux with slots 8-15 and bus
// 3's mux.  `spire` chooses the layout.
void i2c_populate_card_buses(I2cControllerModel* const* ctl, int nbuses, bool spire);
// The CPLD's mux reset outputs: called with each CPLD register write.
void i2c_cpld_reset_lines(I2cControllerModel* const* ctl, int nbuses, bool spire, u64 off, u32 value);
