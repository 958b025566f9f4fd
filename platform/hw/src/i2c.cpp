// The SoC's I2C controllers and the card's I2C devices.
#include "hw/i2c.h"
#include <cstdio>
#include <ctime>
#include "kern/time.h"

using namespace i2c_hw;

// ---- Segments -------------------------------------------------------------------------------
I2cDevice* I2cSegment::find(u8 addr) {
    // Devices on the segment itself win over those behind a mux, and a mux's own address is
    // matched here whatever channels it has open.
    for (auto& d : devices)
        if (d->addr() == addr) return d.get();
    // Only open channels are followed, through nested muxes too. If several hold the same address,
    // the first in device and channel order answers.
    for (auto& d : devices)
        if (I2cMux* m = d->as_mux())
            for (int c = 0; c < m->channels(); c++)
                if (m->open(c))
                    if (I2cDevice* f = m->channel(c).find(addr)) return f;
    return nullptr;
}

// A stuck device counts only while open channels lead to it, so closing its channel frees the bus.
// The busy flag and the START check both depend on this.
bool I2cSegment::held_low() {
    for (auto& d : devices) {
        if (d->stuck) return true;
        if (I2cMux* m = d->as_mux())
            for (int c = 0; c < m->channels(); c++)
                if (m->open(c) && m->channel(c).held_low()) return true;
    }
    return false;
}

// Unlike find(), this ignores which channels are open, so a fault can be set on a device the bus
// cannot reach at the moment. A negative ch searches just this segment; otherwise the first mux
// that has the channel is searched, one level deep.
I2cDevice* I2cSegment::lookup(u8 addr, int ch) {
    if (ch < 0) {
        for (auto& d : devices)
            if (d->addr() == addr) return d.get();
        return nullptr;
    }
    for (auto& d : devices)
        if (I2cMux* m = d->as_mux())
            if (ch < m->channels()) return m->channel(ch).lookup(addr, -1);
    return nullptr;
}

// ---- PCA954x ------------------------------------------------------------------------------
namespace {
// A nonzero enable means the control byte holds one channel number plus this enable bit; zero
// means it holds one bit per channel.
struct MuxChip { const char* name; int channels; u8 enable; };
// Kinds 1..8.
constexpr MuxChip mux_chips[] = {{"pca9540", 2, 0x04}, {"pca9542", 2, 0x04}, {"pca9543", 2, 0}, {"pca9544", 4, 0x04},
                                 {"pca9545", 4, 0},    {"pca9546", 4, 0},    {"pca9547", 8, 0x08}, {"pca9548", 8, 0}};
// Kinds count from 1. One outside the range is treated as 8, the pca9548, instead of indexing past
// the table.
const MuxChip& chip_of(int kind) { return mux_chips[(kind >= 1 && kind <= 8 ? kind : 8) - 1]; }
}  // namespace

I2cMux::I2cMux(int kind, u8 addr) : I2cDevice(chip_of(kind).name, addr), kind_(kind), ch_(size_t(chip_of(kind).channels)) {}

bool I2cMux::open(int c) const {
    const MuxChip& k = chip_of(kind_);
    if (c < 0 || c >= k.channels) return false;
    // On a pca9547, control 0x0B has the 0x08 bit set and 3 below it, so channel 3 alone is open.
    if (k.enable) return (ctrl_ & k.enable) && (ctrl_ & (k.enable - 1)) == u8(c);
    // On a pca9548, control 0x0A opens channels 1 and 3 together.
    return ctrl_ & (1u << c);
}

// A hung mux refuses its address but keeps its control byte, so channels that were open stay open
// until reset() clears both.
bool I2cMux::start(bool) { return !hung; }
bool I2cMux::write(u8 b) {
    if (hung) return false;
    ctrl_ = b;
    return true;
}
u8 I2cMux::read(bool) { return hung ? 0xFF : ctrl_; }
void I2cMux::reset() {
    ctrl_ = 0;
    hung = false;
    resets_++;
}

// ---- Register devices ------------------------------------------------------------------------
bool I2cRegDevice::start(bool read) {
    // The first byte after a write START is the register pointer and the rest are data. A read
    // START leaves the pointer alone, so writing it and then reading after a repeated START works.
    if (!read) ptr_next_ = true;
    return true;
}
bool I2cRegDevice::write(u8 b) {
    if (ptr_next_) {
        ptr_ = b;
        ptr_next_ = false;
    } else {
        regs_[ptr_++] = b;
    }
    return true;
}
u8 I2cRegDevice::read(bool) { return regs_[ptr_++]; }

// ---- DS1307 -----------------------------------------------------------------------------------
namespace {
// Two decimal digits become two nibbles, so 59 gives 0x59; the argument must be 0 to 99.
u8 bcd(int v) { return u8((v / 10) << 4 | (v % 10)); }
int unbcd(u8 v) { return (v >> 4) * 10 + (v & 0xF); }
constexpr u8 ds_ch = 0x80;   // seconds register: clock halt
}  // namespace

Ds1307::Ds1307(u8 addr) : I2cDevice("ds1307", addr) { set(946684800, true); }   // 2000-01-01, halted

s64 Ds1307::now() const {
    // A halted clock stays at its base; a running one adds the whole seconds of virtual time since
    // the base was set.
    if (halted_) return base_secs_;
    return base_secs_ + s64((vclock_ns() - base_ns_) / 1000000000ull);
}

void Ds1307::set(s64 secs, bool halted) {
    base_secs_ = secs;
    base_ns_ = vclock_ns();
    halted_ = halted;
    // This must come last, since latch() computes the time from the three fields set above.
    latch();
}

// Rewrites registers 0 to 6 only; the others keep what the bus wrote. The weekday gets 1 added
// because tm_wday counts from 0 for Sunday, giving 1 to 7.
void Ds1307::latch() {
    time_t t = time_t(now());
    tm c{};
    gmtime_r(&t, &c);
    regs_[0] = bcd(c.tm_sec) | (halted_ ? ds_ch : 0);
    regs_[1] = bcd(c.tm_min);
    regs_[2] = bcd(c.tm_hour);
    regs_[3] = u8(c.tm_wday + 1);
    regs_[4] = bcd(c.tm_mday);
    regs_[5] = bcd(c.tm_mon + 1);
    regs_[6] = bcd(c.tm_year % 100);
}

// A write of the time registers restarts the count from what they hold.
void Ds1307::store_latched() {
    // The masks drop flag bits before decoding. A year register of 0x24 gives tm_year 124, which
    // is 2024. The weekday register is not used, as latch() works it out from the date, and the
    // halt bit is passed to set() separately.
    tm c{};
    c.tm_sec = unbcd(regs_[0] & 0x7F);
    c.tm_min = unbcd(regs_[1] & 0x7F);
    c.tm_hour = unbcd(regs_[2] & 0x3F);
    c.tm_mday = unbcd(regs_[4] & 0x3F);
    c.tm_mon = unbcd(regs_[5] & 0x1F) - 1;
    c.tm_year = 100 + unbcd(regs_[6]);
    set(s64(timegm(&c)), regs_[0] & ds_ch);
}

bool Ds1307::start(bool read) {
    if (!read) ptr_next_ = true;
    // The time is frozen at START, so a burst read cannot mix fields from before and after a tick.
    latch();
    return true;
}
bool Ds1307::write(u8 b) {
    if (ptr_next_) {
        ptr_ = b & 0x3F;
        ptr_next_ = false;
        return true;
    }
    regs_[ptr_] = b;
    // Registers 0 to 6 set the clock; from 7 up they are plain memory.
    if (ptr_ < 7) store_latched();
    // The pointer covers 64 bytes and wraps from 63 to 0.
    ptr_ = (ptr_ + 1) & 0x3F;
    return true;
}
u8 Ds1307::read(bool) {
    u8 v = regs_[ptr_];
    ptr_ = (ptr_ + 1) & 0x3F;
    return v;
}

// ---- IDT switch SMBus slave ------------------------------------------------------------------
namespace idt_cmd {
constexpr u8 write_block = 0x43;   // count 7, byte enables, address, value
constexpr u8 read_stage = 0x22;    // {0x22, 0x1F, addr low}; alone: fetch command and low address
constexpr u8 read_high = 0x01;     // {0x01, addr high}: the read happens
constexpr u8 fetch_high = 0x00;
constexpr u8 fetch_low16 = 0x20;
constexpr u8 fetch_high16 = 0x21;
}  // namespace idt_cmd

u32 IdtSmbusSlave::config(u16 dword) const {
    auto it = cfg_.find(dword);
    return it == cfg_.end() ? 0 : it->second;
}

bool IdtSmbusSlave::start(bool read) {
    if (read) {
        // A repeated START after a command byte: serve what it chose.
        out_.clear();
        out_pos_ = 0;
        // Only a lone command byte selects an answer. Otherwise out_ stays empty and read()
        // returns 0xFF.
        if (cmd_.size() == 1) {
            switch (cmd_[0]) {
            case idt_cmd::read_stage: out_ = {idt_cmd::read_stage, u8(read_addr_)}; break;
            case idt_cmd::fetch_high: out_ = {u8(read_addr_ >> 8)}; break;
            // Both halves come from the value latched when the high address byte arrived, so they
            // belong together even if the register is written between the two fetches. Each goes
            // out low byte first.
            case idt_cmd::fetch_low16: out_ = {u8(latched_), u8(latched_ >> 8)}; break;
            case idt_cmd::fetch_high16: out_ = {u8(latched_ >> 16), u8(latched_ >> 24)}; break;
            default: break;
            }
        }
        cmd_.clear();
    } else {
        end_command();
    }
    return true;
}

bool IdtSmbusSlave::write(u8 b) {
    cmd_.push_back(b);
    // A block write is complete at its ninth byte and takes effect without waiting for STOP. The
    // buffer is emptied then, so the STOP that follows does not apply it twice.
    if (cmd_.size() == 9 && cmd_[0] == idt_cmd::write_block) end_command();
    return true;
}

u8 IdtSmbusSlave::read(bool) { return out_pos_ < out_.size() ? out_[out_pos_++] : 0xFF; }

void IdtSmbusSlave::stop() { end_command(); }

void IdtSmbusSlave::end_command() {
    const std::vector<u8>& c = cmd_;
    if (c.size() == 9 && c[0] == idt_cmd::write_block && c[1] == 0x07) {
        // Address and value come low byte first: 43 07 0F 34 12 78 56 34 12 writes 0x12345678 to
        // dword 0x1234.
        u16 a = u16(c[3] | c[4] << 8);
        u32 v = u32(c[5]) | u32(c[6]) << 8 | u32(c[7]) << 16 | u32(c[8]) << 24;
        cfg_[a] = v;
        writes_.push_back({a, v});
    } else if (c.size() == 3 && c[0] == idt_cmd::read_stage) {
        // This also zeroes the high byte of the address; the two-byte command below supplies it
        // and then does the lookup.
        read_addr_ = c[2];
    } else if (c.size() == 2 && c[0] == idt_cmd::read_high) {
        read_addr_ = u16((read_addr_ & 0xFF) | c[1] << 8);
        latched_ = config(read_addr_);
    }
    if (!(c.size() == 1)) cmd_.clear();   // a lone command byte waits for the repeated START
}

// ---- Controller ------------------------------------------------------------------------------
std::string I2cTransaction::text() const {
    char head[32];
    snprintf(head, sizeof(head), "%c 0x%02x %s:", read ? 'R' : 'W', addr, ack ? "ack" : "nack");
    std::string s = head;
    // byte_ack runs parallel to bytes, so the two must grow together. An acknowledged write of one
    // zero byte to 0x50, ended by a repeated START, prints as "W 0x50 ack: 00 (no stop)".
    for (size_t i = 0; i < bytes.size(); i++) {
        char b[16];
        snprintf(b, sizeof(b), " %02x%s", bytes[i], byte_ack[i] ? "" : "(nack)");
        s += b;
    }
    if (!stopped) s += " (no stop)";
    return s;
}

I2cControllerModel::I2cControllerModel(int bus) : HwModel("i2c" + std::to_string(bus)), bus_nr_(bus) {}

u8 I2cControllerModel::status() const {
    // Each byte moves within the register access that starts it, so the transfer-complete bit is
    // always set.
    u8 s = sr_mcf;
    // A stuck device makes the bus look busy even when this controller is idle. The cast is needed
    // because held_low() is not const.
    if (master_ || const_cast<I2cSegment&>(bus_).held_low()) s |= sr_mbb;
    if (mal_) s |= sr_mal;
    if (mif_) s |= sr_mif;
    if (rxak_) s |= sr_rxak;
    return s;
}

void I2cControllerModel::begin_transaction(u8 addr_byte) {
    // The low bit is the direction: 0xE1 is a read from address 0x70.
    u8 a = addr_byte >> 1;
    bool rd = addr_byte & 1;
    // The device is looked up afresh for each address byte, so a change of mux channels counts
    // from the next START.
    I2cDevice* d = bus_.find(a);
    bool ack = d && !d->dead && d->start(rd);
    // With no acknowledge this is null, and the bytes that follow are nacked or read as 0xFF. The
    // attempt is still logged, so probes show up in the transcript.
    cur_ = ack ? d : nullptr;
    log_.push_back({a, rd, ack, {}, {}, false});
    open_ = true;
    want_addr_ = false;
    rxak_ = !ack;
    mif_ = true;
}

void I2cControllerModel::end_transaction(bool stopped) {
    // The open_ test keeps back() off an empty log. A repeated START passes false, which leaves
    // the entry marked as unstopped and does not call the device's stop().
    if (open_) log_.back().stopped = stopped;
    if (cur_ && stopped) cur_->stop();
    open_ = false;
}

void I2cControllerModel::control_write(u8 v) {
    u8 old = cr_;
    cr_ = v & ~cr_rsta;   // repeated start reads back as 0
    // START and STOP are edges of the master bit, counted only with the module enabled, so the old
    // and new values are compared.
    bool was = (old & cr_men) && (old & cr_msta);
    bool now = (v & cr_men) && (v & cr_msta);
    if (!(v & cr_men)) {
        // Module off: the bus is let go without a STOP condition.
        if (master_) {
            master_ = false;
            end_transaction(false);
            // The log says no STOP, yet the device must still drop its transfer state, so it is
            // told directly.
            if (cur_) cur_->stop();
            cur_ = nullptr;
        }
        return;
    }
    if (now && !was) {
        // Arbitration is lost either by request, once, or because a reachable device holds the bus
        // low. Dropping the master bit from cr_ lets the next attempt count as a new edge.
        if (arb_once_ || bus_.held_low()) {
            arb_once_ = false;
            mal_ = true;
            mif_ = true;
            cr_ &= ~cr_msta;   // the controller drops to slave mode
            return;
        }
        master_ = true;
        want_addr_ = true;
    } else if (now && (v & cr_rsta) && master_) {
        // The old device stays in cur_ until the next address byte replaces it.
        end_transaction(false);
        want_addr_ = true;
    } else if (!now && was && master_) {
        master_ = false;
        end_transaction(true);
        cur_ = nullptr;
    }
}

void I2cControllerModel::data_write(u8 v) {
    dr_ = v;
    // Outside master transmit mode the byte is merely kept in dr_ and nothing goes on the bus.
    if (!master_ || !(cr_ & cr_mtx)) return;
    // The first byte after a START or repeated START is the address; later ones go to the chosen
    // device.
    if (want_addr_) {
        begin_transaction(v);
        return;
    }
    bool ack = cur_ && !cur_->dead && cur_->write(v);
    if (open_) {
        log_.back().bytes.push_back(v);
        log_.back().byte_ack.push_back(ack);
    }
    rxak_ = !ack;
    mif_ = true;
}

// In receive mode each read hands over the byte already in and clocks
// the next one in, acknowledged unless TXAK is set.
u8 I2cControllerModel::data_read() {
    u8 v = dr_;
    // With master mode dropped or transmit selected, the read returns the byte in hand without
    // clocking another. That is how the last byte is fetched after STOP.
    if (!master_ || (cr_ & cr_mtx)) return v;
    bool ack = !(cr_ & cr_txak);
    u8 b = cur_ && !cur_->dead ? cur_->read(ack) : 0xFF;
    if (open_ && !want_addr_) {
        log_.back().bytes.push_back(b);
        log_.back().byte_ack.push_back(ack);
    }
    // The first read after the address returns the stale address byte and clocks in the first data
    // byte. Receiving two bytes thus takes three reads, the last one after STOP.
    dr_ = b;
    mif_ = true;
    return v;
}

u64 I2cControllerModel::mmio_read(u64 off, unsigned size) {
    std::lock_guard<std::recursive_mutex> g(m_);
    u8 v = 0;
    switch (off) {
    case adr: v = adr_; break;
    case fdr: v = fdr_; break;
    case cr: v = cr_; break;
    case sr: v = status(); break;
    case dr: v = data_read(); break;
    case dfsrr: v = dfsrr_; break;
    default: break;
    }
    record('R', off, size, v);
    return v;
}

void I2cControllerModel::mmio_write(u64 off, unsigned size, u64 val) {
    std::lock_guard<std::recursive_mutex> g(m_);
    record('W', off, size, val);
    u8 v = u8(val);
    switch (off) {
    case adr: adr_ = v; break;
    case fdr: fdr_ = v; break;
    case cr: control_write(v); break;
    case sr:
        // Interrupt flag and arbitration loss are cleared by writing 0.
        if (!(v & sr_mif)) mif_ = false;
        if (!(v & sr_mal)) mal_ = false;
        break;
    case dr: data_write(v); break;
    case dfsrr: dfsrr_ = v; break;
    default: break;
    }
}

// The control, status and data registers are refused here, since writing them drives the bus state
// machine.
bool I2cControllerModel::handle_set(u64 off, u64 value) {
    std::lock_guard<std::recursive_mutex> g(m_);
    switch (off) {
    case adr: adr_ = u8(value); return true;
    case fdr: fdr_ = u8(value); return true;
    case dfsrr: dfsrr_ = u8(value); return true;
    default: return false;
    }
}

bool I2cControllerModel::handle_get(u64 off, u64* value) {
    std::lock_guard<std::recursive_mutex> g(m_);
    switch (off) {
    case adr: *value = adr_; return true;
    case fdr: *value = fdr_; return true;
    case cr: *value = cr_; return true;
    case sr: *value = status(); return true;
    // Returns the byte in hand without going through data_read(), so looking at it clocks nothing
    // on the bus.
    case dr: *value = dr_; return true;
    case dfsrr: *value = dfsrr_; return true;
    default: return false;
    }
}

void I2cControllerModel::reset_mux() {
    std::lock_guard<std::recursive_mutex> g(m_);
    // Looks for the mux at 0x77 on the bus's own segment and does nothing if there is none.
    if (I2cDevice* d = bus_.lookup(0x77, -1))
        if (I2cMux* m = d->as_mux()) m->reset();
}

std::vector<I2cTransaction> I2cControllerModel::transactions() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return log_;
}

std::vector<std::string> I2cControllerModel::transcript() const {
    std::vector<std::string> out;
    // transactions() hands back a copy made under the lock, so the formatting runs without it.
    for (const I2cTransaction& t : transactions()) out.push_back(t.text());
    return out;
}

void I2cControllerModel::clear_transactions() {
    std::lock_guard<std::recursive_mutex> g(m_);
    log_.clear();
    // This must go with the log, or the next byte would call back() on an empty vector. The rest
    // of a running transaction is therefore not logged.
    open_ = false;
}

std::vector<std::string> I2cControllerModel::handle_help() const {
    const std::string n = name();
    return {n + " log | clear: the bus's transactions (address, direction, bytes, ack)",
            n + " dead ADDR[@CH] on|off: a device that never answers (CH: behind the bus's mux channel)",
            n + " stuck ADDR[@CH] on|off: a device holding the bus low while reachable",
            n + " hang: the bus's mux stops answering until the CPLD pulses its reset",
            n + " arblost: the next START loses arbitration",
            n + " devices: what sits on the bus"};
}

namespace {
void list_segment(I2cSegment& s, const std::string& indent, std::string* out) {
    for (auto& d : s.devices) {
        char line[96];
        snprintf(line, sizeof(line), "%s0x%02x %s%s%s\n", indent.c_str(), d->addr(), d->kind().c_str(),
                 d->dead ? " dead" : "", d->stuck ? " stuck" : "");
        *out += line;
        if (I2cMux* m = d->as_mux()) {
            for (int c = 0; c < m->channels(); c++) {
                // Empty channels are left out; devices in the others are listed by recursion,
                // indented four more spaces.
                if (m->channel(c).devices.empty()) continue;
                *out += indent + "  channel " + std::to_string(c) + (m->open(c) ? " (open)" : "") + "\n";
                list_segment(m->channel(c), indent + "    ", out);
            }
        }
    }
}
}  // namespace

bool I2cControllerModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    std::lock_guard<std::recursive_mutex> g(m_);
    HwArgs a(args, out);
    const std::string& act = args.empty() ? std::string() : args[0];
    if (act == "log" && args.size() == 2 && args[1] == "clear") {
        log_.clear();
        open_ = false;
        // "log clear" empties the register access log as well, while plain "clear" drops just the
        // transactions.
        clear_log();
        out->clear();
        return true;
    }
    if (act == "log") {
        if (!a.fits("log")) return false;
        out->clear();
        for (const I2cTransaction& t : log_) *out += t.text() + "\n";
        return true;
    }
    if (act == "clear") {
        if (!a.fits("clear")) return false;
        log_.clear();
        open_ = false;
        out->clear();
        return true;
    }
    if (act == "devices") {
        if (!a.fits("devices")) return false;
        out->clear();
        list_segment(bus_, "", out);
        return true;
    }
    if (act == "arblost") {
        if (!a.fits("arblost")) return false;
        // The next START in control_write() uses this up.
        arb_once_ = true;
        out->clear();
        return true;
    }
    if (act == "hang") {
        if (!a.fits("hang")) return false;
        I2cDevice* d = bus_.lookup(0x77, -1);
        if (!d || !d->as_mux()) return a.fail("no mux on this bus");
        d->as_mux()->hung = true;
        out->clear();
        return true;
    }
    if (act == "dead" || act == "stuck") {
        if (!a.fits(act + " ADDR STATE")) return false;
        std::string where = args[1];
        int ch = -1;
        size_t at = where.find('@');
        u64 addr = 0, c = 0;
        // "0x50@3" splits into address 0x50 and channel 3. Without the @ part ch stays -1, which
        // means the bus's own segment.
        if (at != std::string::npos) {
            if (!hw_parse_number(where.substr(at + 1), 7, &c)) return a.fail("bad channel in " + where);
            ch = int(c);
            where = where.substr(0, at);
        }
        if (!hw_parse_number(where, 0x7F, &addr)) return a.fail("bad ADDR " + args[1]);
        size_t which = 0;
        if (!a.choice(2, "STATE", {"on", "off"}, &which)) return false;
        I2cDevice* d = bus_.lookup(u8(addr), ch);
        if (!d) return a.fail("no device at " + args[1]);
        (act == "dead" ? d->dead : d->stuck) = which == 0;
        out->clear();
        return true;
    }
    return HwModel::handle_action(args, out);
}

// ---- The card's buses ------------------------------------------------------------------------
namespace {
std::unique_ptr<I2cDevice> slot_device() { return std::make_unique<I2cRegDevice>("imslot", 0x70); }
std::unique_ptr<I2cDevice> expander() { return std::make_unique<I2cRegDevice>("expander", 0x20); }

I2cMux* add_mux(I2cSegment& s) {
    // Kind 8 is the eight-channel pca9548. The segment owns the mux; the returned pointer serves
    // to fill its channels.
    return static_cast<I2cMux*>(s.add(std::make_unique<I2cMux>(8)));
}
// Every slot uses the same two addresses, so software must open one channel at a time to tell
// slots apart.
void add_slot(I2cMux* m, int ch) {
    m->channel(ch).add(slot_device());
    m->channel(ch).add(expander());
}
}  // namespace

void i2c_populate_card_buses(I2cControllerModel* const* ctl, int nbuses, bool spire) {
    // Buses 0 and 1 are used unconditionally below, so with fewer nothing is populated.
    if (nbuses < 2) return;
    I2cMux* m0 = add_mux(ctl[0]->bus());
    m0->channel(0).add(std::make_unique<Ds1307>());
    m0->channel(3).add(expander());
    if (spire) m0->channel(5).add(std::make_unique<IdtSmbusSlave>());
    I2cMux* m1 = add_mux(ctl[1]->bus());
    if (spire) {
        for (int i = 0; i < 8; i++) add_slot(m1, i);
        if (nbuses >= 4) {
            I2cMux* m2 = add_mux(ctl[2]->bus());
            for (int i = 0; i < 8; i++) add_slot(m2, i);
            // This bus gets a mux with nothing behind its channels.
            add_mux(ctl[3]->bus());
        }
    } else {
        // Slots run backwards here: the first is on channel 7 and the sixth on channel 2, leaving
        // 0 and 1 empty.
        for (int i = 0; i < 6; i++) add_slot(m1, 7 - i);
    }
}

// The CPLD bits that drive the muxes' reset inputs (asserted while set).
void i2c_cpld_reset_lines(I2cControllerModel* const* ctl, int nbuses, bool spire, u64 off, u32 value) {
    struct Line { u64 reg; u32 bit; int bus; };
    static const Line spire_lines[] = {{0xB8, 0x00100000, 0}, {0x8054, 0x8, 1}, {0x8054, 0x4, 2}, {0x8054, 0x2, 3}};
    static const Line quill_lines[] = {{0xB8, 0x00100000, 0}, {0xB8, 0x00200000, 1}};
    const Line* lines = spire ? spire_lines : quill_lines;
    size_t n = spire ? std::size(spire_lines) : std::size(quill_lines);
    for (size_t i = 0; i < n; i++) {
        const Line& l = lines[i];
        // Writing 0x0C to 0x8054 with spire set resets the muxes of buses 1 and 2. With two buses
        // the second is skipped, which keeps the index into ctl in range. Each write with the bit
        // set resets again.
        if (l.reg != off || !(value & l.bit) || l.bus >= nbuses) continue;
        ctl[l.bus]->reset_mux();
    }
}
