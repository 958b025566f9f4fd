// The eSPI pins and the timing framer.
#include "hw/framer.h"
#include <cstdio>
#include "kern/errno.h"

using namespace framer_hw;

namespace {
// Answers SPI transfers for a framer chip with a byte-wide register file. EspiModel::spi_frame
// receives each transfer and passes those for the framer's chip select to FramerModel::frame,
// which decodes the header, reads registers or writes them through write_reg, and logs the frame.
// Line alarms live in two places: alarm_cond_ holds the condition now, the status register what
// has been latched. spi_models_attach builds both models and puts them on the bus;
// spi_models_detach must take them off before they are destroyed.
std::string hex_bytes(const std::vector<u8>& b) {
    std::string s;
    char x[4];
    for (u8 c : b) {
        std::snprintf(x, sizeof x, "%s%02x", s.empty() ? "" : " ", c);
        s += x;
    }
    return s;
}

// Status registers sit at every second address: status_first and status_first + 2 match,
// status_first + 1 does not.
bool is_status(u8 a) { return a >= status_first && a < status_first + 2 * status_count && (a - status_first) % 2 == 0; }

struct AlarmName { const char* name; u8 bit; };
// The order must match the choice list in handle_action, whose result indexes this table.
constexpr AlarmName alarm_names[] = {{"LOF", alarm_lof}, {"LOS", alarm_los}, {"AIS", alarm_ais}, {"YEL", alarm_yel}};
}  // namespace

std::string SpiFrame::text() const { return hex_bytes(mosi) + " -> " + hex_bytes(miso); }

FramerModel::FramerModel() : HwModel("framer") { regs_[id_reg] = id_value; }

void FramerModel::write_reg(u8 a, u8 v) {
    if (is_status(a)) {
        // Write 1 to clear, unless the condition behind the bit is still there.
        u8 held = a == alarm_status ? alarm_cond_ : 0;
        // With 0x05 latched and bit 0x04 still active, writing 0x05 clears just 0x01 and leaves
        // 0x04.
        regs_[a] = u8(regs_[a] & ~(v & ~held));
        return;
    }
    regs_[a] = v;
}

void FramerModel::frame(const std::vector<u8>& mosi, std::vector<u8>* miso) {
    // The reply is as long as the request, and bytes the framer does not drive, the two header
    // bytes among them, read 0xFF. A frame under three bytes touches no register but is still
    // logged.
    miso->assign(mosi.size(), 0xFF);
    if (mosi.size() >= 3) {
        bool read = mosi[0] & read_flag;
        // The address straddles the header: bit 0 of the first byte is its top bit, the upper
        // seven bits of the second are the rest. A first byte with bit 0 set and a second byte
        // 0x2C give 0x96.
        u8 a = u8((mosi[0] & 1) << 7 | mosi[1] >> 1);
        // One byte per frame unless the burst flag asks for the next ones.
        size_t n = mosi[1] & burst_flag ? mosi.size() - 2 : 1;
        // Being a u8, the address wraps from 0xFF to 0x00 in a long burst. A six-byte burst frame
        // covers four registers.
        for (size_t i = 0; i < n; i++, a++) {
            if (read) {
                (*miso)[2 + i] = regs_[a];
                record('R', a, 1, regs_[a]);
            } else {
                record('W', a, 1, mosi[2 + i]);
                write_reg(a, mosi[2 + i]);
            }
        }
    }
    frames_.push_back({mosi, *miso});
}

// Switching an alarm off ends the condition but leaves the latched bit, which then goes when
// software writes a 1 to it.
void FramerModel::set_alarm(u8 bits, bool on) {
    if (on) {
        alarm_cond_ |= bits;
        regs_[alarm_status] |= bits;
    } else {
        alarm_cond_ &= u8(~bits);
    }
}

// Replaces the whole register instead of adding bits, and leaves alarm_cond_ alone, so software
// can clear what was set here unless a real alarm holds it.
void FramerModel::set_status(unsigned index, u8 value) {
    if (index < status_count) regs_[status_first + 2 * index] = value;
}

// Stores the value as it is, without the write-1-to-clear rule of write_reg.
bool FramerModel::handle_set(u64 off, u64 value) {
    if (off >= regs || value > 0xFF) return false;
    regs_[off] = u8(value);
    return true;
}

bool FramerModel::handle_get(u64 off, u64* value) {
    if (off >= regs) return false;
    *value = regs_[off];
    return true;
}

bool FramerModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs a(args, out);
    const std::string what = args.empty() ? "" : args[0];
    if (what == "alarm") {
        if (!a.fits("alarm NAME on|off")) return false;
        size_t which = 0, state = 0;
        if (!a.choice(1, "NAME", {"LOF", "LOS", "AIS", "YEL"}, &which) || !a.choice(2, "STATE", {"on", "off"}, &state))
            return false;
        // The choices are listed as on, off, so index 0 means on.
        set_alarm(alarm_names[which].bit, state == 0);
        char buf[64];
        std::snprintf(buf, sizeof buf, "framer %s %s, status 1 = 0x%02x", args[1].c_str(), args[2].c_str(), regs_[alarm_status]);
        *out = buf;
        return true;
    }
    if (what == "status") {
        u64 index = 0, value = 0;
        if (!a.fits("status INDEX VALUE") || !a.number(1, "INDEX", 0xFF, &index) || !a.number(2, "VALUE", 0xFF, &value))
            return false;
        if (index >= status_count) return a.fail("INDEX " + args[1] + " is above " + std::to_string(status_count - 1));
        set_status(unsigned(index), u8(value));
        char buf[64];
        std::snprintf(buf, sizeof buf, "framer status %u = 0x%02x", unsigned(index), unsigned(value));
        *out = buf;
        return true;
    }
    if (what == "frames") {
        if (!a.fits("frames")) return false;
        std::string s;
        for (const SpiFrame& f : frames_) s += (s.empty() ? "" : "\n") + f.text();
        *out = s.empty() ? "no frames" : s;
        return true;
    }
    return HwModel::handle_action(args, out);
}

std::vector<std::string> FramerModel::handle_help() const {
    return {"framer registers: 256 bytes (hw set framer REG VALUE)",
            "alarm LOF|LOS|AIS|YEL on|off   line alarm comes (latched in register 0x16) or goes",
            "status INDEX VALUE             latch VALUE in status register INDEX (0-4)",
            "frames                         the SPI frames seen, mosi -> miso"};
}

EspiModel::EspiModel(FramerModel* framer) : HwModel("espi"), framer_(framer) {}

int EspiModel::spi_frame(unsigned cs, u32, u8, const std::vector<u8>& mosi, std::vector<u8>* miso) {
    // Logged ahead of the failure check, so failed transfers are recorded here too, though the
    // framer never sees them and miso stays untouched.
    record('W', cs, unsigned(mosi.size()), mosi.empty() ? 0 : mosi[0]);
    // A controller that never sees its transfer complete times out.
    if (failing_) return -ETIMEDOUT;
    if (cs == unsigned(chip_select) && framer_) framer_->frame(mosi, miso);
    else miso->assign(mosi.size(), 0xFF);   // nobody drives MISO
    return 0;
}

bool EspiModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs a(args, out);
    if (!args.empty() && args[0] == "fail") {
        size_t state = 0;
        if (!a.fits("fail on|off") || !a.choice(1, "STATE", {"on", "off"}, &state)) return false;
        failing_ = state == 0;
        *out = std::string("espi transfers ") + (failing_ ? "fail" : "complete");
        return true;
    }
    return HwModel::handle_action(args, out);
}

std::vector<std::string> EspiModel::handle_help() const {
    return {"fail on|off                    every SPI transfer times out (or completes again)"};
}

// The framer comes first because the controller keeps a plain pointer to it. Both live on the
// heap, so returning m by value does not move what the bus points to.
SpiModels spi_models_attach() {
    SpiModels m;
    m.framer = std::make_unique<FramerModel>();
    m.espi = std::make_unique<EspiModel>(m.framer.get());
    spi_wire_attach(bus, m.espi.get());
    return m;
}

// Runs in the reverse order of attach: bus, controller, framer. A second call finds espi empty and
// does nothing.
void spi_models_detach(SpiModels& m) {
    if (m.espi) spi_wire_detach(bus);
    m.espi.reset();
    m.framer.reset();
}
