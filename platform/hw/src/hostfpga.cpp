// The host FPGA's register window and the PMBus devices behind its two
// I2C/PMBus masters.
#include "hw/hostfpga.h"
#include <cstdio>
#include <memory>
#include "hw/pcie.h"
#include "kern/io.h"

namespace {
// Master register offsets from the master's base.
constexpr u32 data_in = 0x0, data_out = 0x4, cmd_status = 0x8;
// The byte's index sits in bits 8 to 15 and the byte itself in bits 0 to 7, so writing 0x1028B
// stages 0x8B at index 2. Without this bit a data-in write is ignored.
constexpr u32 strobe = 0x10000;   // data-in: the byte is valid
// Command word fields.
constexpr u32 count_mask = 0x1F, addr_shift = 5, addr_mask = 0x7F, read_bit = 0x1000;
// For example, 0x101382 means one command byte (bits 20 up), a read, address 0x1C and a count of
// 2.
constexpr unsigned cmd_bytes_shift = 20;

// This is the sole address that answers on master 1; the regulators answer on master 0.
constexpr u8 monitor_addr = 0x34;
constexpr u8 dual_rail[] = {0x1C, 0x1B, 0x1D};
constexpr u8 single_rail[] = {0x1E, 0x1F};
constexpr u32 version_value = 0x01020304;

// Each byte brings its own leading space, so callers append the result directly. A space, two
// digits and the terminator exactly fill the buffer.
std::string hexbytes(const std::vector<u8>& b) {
    std::string s;
    char t[4];
    for (u8 v : b) {
        snprintf(t, sizeof(t), " %02x", v);
        s += t;
    }
    return s;
}

// Returns the master's index and puts the register offset, rounded down to a word, in *reg.
// Outside both windows it returns -1 and leaves *reg unset, so callers must test the result first.
int master_of(u64 off, u32* reg) {
    for (int m = 0; m < 2; m++) {
        u32 base = m ? hostfpga_reg::master1 : hostfpga_reg::master0;
        if (off >= base && off < base + 12) {
            *reg = u32(off - base) & ~3u;
            return m;
        }
    }
    return -1;
}
}  // namespace

HostFpgaModel::HostFpgaModel() : RegBlockModel("hostfpga", hostfpga_map::base, hostfpga_map::size) {
    for (u8 a : dual_rail) regulators_[a].pages = 2;
    for (u8 a : single_rail) regulators_[a].pages = 1;
    set_reg(hostfpga_reg::version, version_value);
}

HostFpgaModel::~HostFpgaModel() = default;

// Uses find() rather than indexing, because indexing would create a regulator at a merely probed
// address and start() would then treat it as present.
HostFpgaModel::Pmbus* HostFpgaModel::pmbus(u8 addr) {
    auto it = regulators_.find(addr);
    return it == regulators_.end() ? nullptr : &it->second;
}
const HostFpgaModel::Pmbus* HostFpgaModel::pmbus(u8 addr) const {
    auto it = regulators_.find(addr);
    return it == regulators_.end() ? nullptr : &it->second;
}

u64 HostFpgaModel::mmio_read(u64 off, unsigned size) {
    u32 r;
    int m = master_of(off, &r);
    // Other offsets and accesses that are not aligned 32-bit ones take the plain register path and
    // use up no busy check.
    if (m < 0 || size != 4 || (off & 3)) return RegBlockModel::mmio_read(off, size);
    u32 v = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        Master& ms = masters_[m];
        if (r == cmd_status) {
            v = ms.status;
            if (ms.busy_checks) {
                v |= hostfpga_reg::busy;
                // A positive count drops with each status read: set to 2, two reads show busy and
                // the third does not. A negative count never drops here, so busy holds until
                // set_busy() changes it.
                if (ms.busy_checks > 0) ms.busy_checks--;
            }
        } else if (r == data_out) {
            // Reading does not advance the index; the byte is chosen by an earlier write to
            // data-out. An index past the received bytes reads 0.
            v = ms.out_index < ms.rx.size() ? ms.rx[ms.out_index] : 0;
        }
    }
    record('R', off, size, v);
    return v;
}

void HostFpgaModel::on_write(u64 off, u32 value) {
    u32 r;
    int m = master_of(off, &r);
    if (m < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    Master& ms = masters_[m];
    if (r == data_in) {
        if (value & strobe) ms.in[(value >> 8) & 0xFF] = u8(value);
    } else if (r == data_out) {
        // Bits 8 to 15 select the byte that the next data-out read returns, so 0x100 selects the
        // second one.
        ms.out_index = (value >> 8) & 0xFF;
    } else {
        // Writing the command register runs the whole transfer before returning.
        start(m, value);
    }
}

// Uses up one count of an armed fault: positive is the number of failures left, zero is off,
// negative fails until replaced. On false *status is untouched, so the caller's zero stands.
bool HostFpgaModel::faulted(u8 addr, u32* status) {
    auto it = faults_.find(addr);
    if (it == faults_.end() || it->second.count == 0) return false;
    *status = it->second.nack ? hostfpga_reg::error_nack : hostfpga_reg::error_device;
    if (it->second.count > 0) it->second.count--;
    return true;
}

// Lock held.
void HostFpgaModel::start(int m, u32 word) {
    Master& ms = masters_[m];
    unsigned count = word & count_mask;
    u8 addr = u8((word >> addr_shift) & addr_mask);
    bool read = word & read_bit;
    unsigned cmd_bytes = word >> cmd_bytes_shift;
    // The transfer is already done when software first polls, so this count is what makes it look
    // busy.
    ms.busy_checks = ms.busy_setting;
    ms.status = 0;
    ms.rx.clear();
    char head[16];
    snprintf(head, sizeof(head), "m%d %02x ", m, addr);
    std::vector<u8> sent;
    // In a read the staged bytes are the command and count is how many to receive; in a write
    // count is how many to send.
    unsigned nsent = read ? cmd_bytes : count;
    // An index that was not staged goes out as 0. Clearing the map afterwards keeps these bytes
    // out of the next transfer.
    for (unsigned i = 0; i < nsent; i++) sent.push_back(ms.in.count(i) ? ms.in[i] : 0);
    ms.in.clear();

    // This check is what lets the transfer functions use the result of pmbus() without a null
    // test.
    bool present = m == 0 ? pmbus(addr) != nullptr : addr == monitor_addr;
    u32 fault = 0;
    // An absent device nacks without asking faulted(), so no armed count is spent on it.
    if (!present) fault = hostfpga_reg::error_nack;
    else faulted(addr, &fault);
    if (fault) {
        ms.status = fault;
        bus_log_.push_back(head + std::string(read ? "R" : "W") + hexbytes(sent) + " -> " +
                           (fault == hostfpga_reg::error_nack ? "nack" : "error"));
        // The device stays unchanged and rx stays empty, so data-out then reads 0.
        return;
    }
    if (read) {
        u8 cmd = sent.empty() ? 0 : sent[0];
        transfer_read(m, addr, cmd, count, &ms.rx);
        bus_log_.push_back(std::string(head) + "R" + hexbytes(sent) + " ->" + hexbytes(ms.rx));
    } else {
        transfer_write(m, addr, sent);
        bus_log_.push_back(std::string(head) + "W" + hexbytes(sent));
    }
}

bool HostFpgaModel::transfer_write(int m, u8 addr, const std::vector<u8>& bytes) {
    if (bytes.empty()) return false;
    if (m == 1) {
        if (bytes.size() >= 2) monitor_[bytes[0]] = bytes[1];
        return true;
    }
    Pmbus* d = pmbus(addr);
    u8 cmd = bytes[0];
    if (cmd == pmbus_cmd::page) {
        // A page the device lacks is ignored and the old one stays, as when 1 is written to a
        // single-rail regulator.
        if (bytes.size() >= 2 && bytes[1] < d->pages) d->page = bytes[1];
    } else if (cmd == pmbus_cmd::store_user_all) {
        // Saves the words of every page, whichever is selected. The output voltage reading is left
        // out of the stored copy.
        for (auto& [k, v] : d->words)
            if (k.second != pmbus_cmd::read_vout) d->stored[k] = v;
        d->stores++;
    } else if (bytes.size() >= 3) {
        // Low byte first: bytes 0x21, 0x34, 0x12 set command 0x21 of the current page to 0x1234.
        d->words[{d->page, cmd}] = u16(bytes[1] | bytes[2] << 8);
    }
    return true;
}

bool HostFpgaModel::transfer_read(int m, u8 addr, u8 cmd, unsigned count, std::vector<u8>* rx) {
    if (m == 1) {
        // The register number rises with each byte, and the cast wraps it from 0xFF to 0. Unset
        // registers read 0.
        for (unsigned i = 0; i < count; i++) rx->push_back(monitor_.count(u8(cmd + i)) ? monitor_[u8(cmd + i)] : 0);
        return true;
    }
    Pmbus* d = pmbus(addr);
    u16 w = 0;
    if (cmd == pmbus_cmd::page) w = u16(d->page);
    else if (auto it = d->words.find({d->page, cmd}); it != d->words.end()) w = it->second;
    // The word goes out low byte first, and bytes beyond its two read 0.
    for (unsigned i = 0; i < count; i++) rx->push_back(i < 2 ? u8(w >> (8 * i)) : 0);
    return true;
}

void HostFpgaModel::set_word(u8 addr, int page, u8 cmd, u16 value) {
    std::lock_guard<std::mutex> g(lock_);
    // A single-rail device cannot leave page 0, so the word is put there, where transfer_read()
    // will look. An unknown address is ignored.
    if (Pmbus* d = pmbus(addr)) d->words[{d->pages > 1 ? page : 0, cmd}] = value;
}

u16 HostFpgaModel::word(u8 addr, int page, u8 cmd) const {
    std::lock_guard<std::mutex> g(lock_);
    const Pmbus* d = pmbus(addr);
    if (!d) return 0;
    auto it = d->words.find({page, cmd});
    return it == d->words.end() ? 0 : it->second;
}

// Gives the value as of the last store command, or 0 if none saved that word.
u16 HostFpgaModel::stored_word(u8 addr, int page, u8 cmd) const {
    std::lock_guard<std::mutex> g(lock_);
    const Pmbus* d = pmbus(addr);
    if (!d) return 0;
    auto it = d->stored.find({page, cmd});
    return it == d->stored.end() ? 0 : it->second;
}

int HostFpgaModel::page(u8 addr) const {
    std::lock_guard<std::mutex> g(lock_);
    const Pmbus* d = pmbus(addr);
    return d ? d->page : -1;
}

int HostFpgaModel::stores(u8 addr) const {
    std::lock_guard<std::mutex> g(lock_);
    const Pmbus* d = pmbus(addr);
    return d ? d->stores : 0;
}

void HostFpgaModel::set_monitor(u8 reg, u8 value) {
    std::lock_guard<std::mutex> g(lock_);
    monitor_[reg] = value;
}

void HostFpgaModel::set_busy(int master, int checks) {
    std::lock_guard<std::mutex> g(lock_);
    masters_[master & 1].busy_setting = checks;
    // Later transfers reload from busy_setting; changing the running count too lets "off" release
    // a held master at once.
    masters_[master & 1].busy_checks = checks;
}

void HostFpgaModel::set_fault(u8 addr, bool nack, int count) {
    std::lock_guard<std::mutex> g(lock_);
    faults_[addr] = {nack, count};
}

std::vector<std::string> HostFpgaModel::bus_log() const {
    std::lock_guard<std::mutex> g(lock_);
    return bus_log_;
}

void HostFpgaModel::clear_bus_log() {
    std::lock_guard<std::mutex> g(lock_);
    bus_log_.clear();
}

std::vector<std::string> HostFpgaModel::handle_help() const {
    return {name() + " word ADDR PAGE CMD VALUE   set a regulator's PMBus word (READ_VOUT 0x8b...)",
            name() + " monitor REG VALUE          set a voltage-monitor byte register",
            name() + " busy MASTER N|hold|off     busy for N status reads per transfer, or for good",
            name() + " fault ADDR error|nack|off [COUNT]  fail the next COUNT transfers (default all)",
            name() + " show ADDR PAGE CMD         volatile and stored word",
            name() + " buslog                     the transfers so far"};
}

bool HostFpgaModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs w(args, out);
    const std::string what = args.empty() ? "" : args[0];
    u64 addr, page, cmd, val;
    if (what == "word") {
        if (!w.fits("word ADDR PAGE CMD VALUE") || !w.number(1, "ADDR", 0x7F, &addr) ||
            !w.number(2, "PAGE", 1, &page) || !w.number(3, "CMD", 0xFF, &cmd) || !w.number(4, "VALUE", 0xFFFF, &val))
            return false;
        if (!pmbus(u8(addr))) return w.fail("no regulator at " + args[1]);
        set_word(u8(addr), int(page), u8(cmd), u16(val));
        *out = "ok";
        return true;
    }
    if (what == "monitor") {
        if (!w.fits("monitor REG VALUE") || !w.number(1, "REG", 0xFF, &addr) || !w.number(2, "VALUE", 0xFF, &val))
            return false;
        set_monitor(u8(addr), u8(val));
        *out = "ok";
        return true;
    }
    if (what == "busy") {
        if (!w.fits("busy MASTER N") || !w.number(1, "MASTER", 1, &addr)) return false;
        int checks;
        if (args[2] == "hold") checks = -1;
        else if (args[2] == "off") checks = 0;
        else if (w.number(2, "N", 1000000, &val)) checks = int(val);
        else return false;
        set_busy(int(addr), checks);
        *out = "ok";
        return true;
    }
    if (what == "fault") {
        if (!w.fits("fault ADDR MODE [COUNT]") || !w.number(1, "ADDR", 0x7F, &addr)) return false;
        size_t mode;
        if (!w.choice(2, "MODE", {"error", "nack", "off"}, &mode)) return false;
        u64 count = 0;
        if (args.size() > 3 && !w.number(3, "COUNT", 1000000, &count)) return false;
        // Mode "off" stores a count of 0, and leaving COUNT out stores -1, which fails transfers
        // until replaced.
        set_fault(u8(addr), mode == 1, mode == 2 ? 0 : args.size() > 3 ? int(count) : -1);
        *out = "ok";
        return true;
    }
    if (what == "show") {
        if (!w.fits("show ADDR PAGE CMD") || !w.number(1, "ADDR", 0x7F, &addr) || !w.number(2, "PAGE", 1, &page) ||
            !w.number(3, "CMD", 0xFF, &cmd))
            return false;
        if (!pmbus(u8(addr))) return w.fail("no regulator at " + args[1]);
        char t[64];
        snprintf(t, sizeof(t), "volatile 0x%04x stored 0x%04x page %d", word(u8(addr), int(page), u8(cmd)),
                 stored_word(u8(addr), int(page), u8(cmd)), this->page(u8(addr)));
        *out = t;
        return true;
    }
    if (what == "buslog") {
        if (!w.fits("buslog")) return false;
        std::string s;
        for (const std::string& l : bus_log()) s += (s.empty() ? "" : "\n") + l;
        *out = s.empty() ? "(no transfers)" : s;
        return true;
    }
    return RegBlockModel::handle_action(args, out);
}

// ---- The machine's side ---------------------------------------------------------------------
namespace {
std::unique_ptr<HostFpgaModel> g_hostfpga;
}

void hostfpga_attach() {
    // Unhooks any earlier model first, while its pointer is still held.
    hostfpga_detach();
    g_hostfpga = std::make_unique<HostFpgaModel>();
    phys_map_mmio(hostfpga_map::base, hostfpga_map::size, g_hostfpga.get());
    // The function's BAR 0 decodes the same registers.
    if (PcieEndpoint* ep = pcie_host_fpga()) ep->set_bar0_target(g_hostfpga.get());
}

void hostfpga_detach() {
    if (!g_hostfpga) return;
    // Both routes to the model, the BAR and the physical mapping, must go before it is freed, or
    // they would keep a dangling pointer.
    if (PcieEndpoint* ep = pcie_host_fpga()) ep->set_bar0_target(nullptr);
    phys_unmap_mmio(hostfpga_map::base);
    g_hostfpga.reset();
}

HostFpgaModel* host_fpga() { return g_hostfpga.get(); }
