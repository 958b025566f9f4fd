// The SoC's eSPI pins and the T1/E1/J1 timing framer on chip select 0.
//
// The framer has 256 byte registers reached by frames of one chip-select
// assertion: byte 0 carries the read flag (bit 7) and address bit 7 (bit 0),
// byte 1 address bits 6-0 (bits 7-1) and the burst flag (bit 0); a write
// frame's third byte is the data, a read frame's third byte clocks the
// register out.  The status registers latch: a bit set by its condition
// stays until written with 1 while the condition is gone.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>
#include "hw/model.h"
#include "kern/spi.h"

namespace framer_hw {
constexpr unsigned regs = 256;
constexpr u8 read_flag = 0x80;
constexpr u8 burst_flag = 0x01;
constexpr u8 id_reg = 0x10;
constexpr u8 id_value = 0xB2;           // device id in bits 7-4, die revision in 3-0
constexpr u8 status_first = 0x14;       // status registers 0x14, 0x16, ... 0x1C
constexpr u8 status_count = 5;
constexpr u8 alarm_status = 0x16;       // status register 1: the line alarms
constexpr u8 alarm_lof = 0x01, alarm_los = 0x02, alarm_ais = 0x04, alarm_yel = 0x08;
constexpr int chip_select = 0;
constexpr int bus = 0;
}  // namespace framer_hw

// One frame as the chip saw it.
struct SpiFrame {
    std::vector<u8> mosi;
    std::vector<u8> miso;
    std::string text() const;   // "80 20 00 -> ff ff b2"
};

class FramerModel : public HwModel {
public:
    FramerModel();
    // One chip-select assertion; fills miso byte for byte.
    void frame(const std::vector<u8>& mosi, std::vector<u8>* miso);

    const std::vector<SpiFrame>& frames() const { return frames_; }
    void clear_frames() { frames_.clear(); clear_log(); }
    u8 reg(unsigned a) const { return regs_[a & 0xFF]; }
    void set_reg(unsigned a, u8 v) { regs_[a & 0xFF] = v; }
    // A line alarm comes (latched in register 0x16) or goes (the latch stays
    // until cleared by a write of 1).
    void set_alarm(u8 bits, bool on);
    u8 alarms() const { return alarm_cond_; }
    // Status register index (0 to 4) latches value.
    void set_status(unsigned index, u8 value);

    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;
    unsigned handle_width(u64) const override { return 8; }

private:
    void write_reg(u8 a, u8 v);
    std::array<u8, framer_hw::regs> regs_{};
    u8 alarm_cond_ = 0;
    std::vector<SpiFrame> frames_;
};

// The eSPI's pins: routes each frame to the chip on its chip select, and
// can be told to fail every transfer (a controller that times out).
class EspiModel : public HwModel, public SpiWire {
public:
    explicit EspiModel(FramerModel* framer);
    int spi_frame(unsigned cs, u32 speed_hz, u8 mode, const std::vector<u8>& mosi, std::vector<u8>* miso) override;
    void set_failing(bool f) { failing_ = f; }
    bool handle_set(u64, u64) override { return false; }
    bool handle_get(u64, u64*) override { return false; }
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;
private:
    FramerModel* framer_;
    bool failing_ = false;
};

// The card's SPI hardware, attached to bus 0's pins (boot) and removed.
struct SpiModels {
    std::unique_ptr<FramerModel> framer;
    std::unique_ptr<EspiModel> espi;
};
SpiModels spi_models_attach();
void spi_models_detach(SpiModels& m);
