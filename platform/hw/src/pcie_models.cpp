// The SoC's PCIe controllers, the switch behind controller 2, the I/O FPGA
// and host FPGA endpoints, and how the machine puts them together.
#include <cstdio>
#include <cstdlib>
#include "hw/pcie.h"
#include "kern/pci.h"

namespace {

constexpr u16 soc_vendor_id = 0x1957;
constexpr u16 soc_root_port_id = 0x0830;
constexpr u16 host_fpga_vendor = 0x10EE;
constexpr u16 host_fpga_device = 0x7011;
constexpr unsigned root_cap = 0x4C;
constexpr unsigned root_msi = 0x70;
constexpr u64 bar_log_base = 0x100000000ull;   // BAR accesses in an endpoint's log

std::string hex(u64 v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
    return b;
}
// Converts between the controller's big-endian register lanes and little-endian configuration
// space: a 2-byte 0x1234 becomes 0x3412. One byte needs no swap and is only masked.
u32 swap_bytes(u32 v, unsigned size) {
    if (size == 4) return __builtin_bswap32(v);
    if (size == 2) return __builtin_bswap16(u16(v));
    return v & 0xFF;
}
// Eight bytes are a case of their own because shifting a 64-bit value by 64 is undefined.
u64 all_ones(unsigned size) { return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1; }

// "cfg REG [VALUE]" on one function, shared by the models' hw actions.
bool cfg_action(PcieFunction* f, const std::vector<std::string>& args, size_t at, std::string* out) {
    // at is the index of REG in args, which differs between callers because some take a bus,
    // device or port first. A VALUE, if present, follows directly after it.
    HwArgs a(args, out);
    u64 reg, val;
    // Callers pass the result of their lookup unchecked; a null function is reported here.
    if (!f) return a.fail("no such function");
    // 0xFFC is the last dword of a 4 KB configuration space.
    if (!a.number(at, "REG", 0xFFC, &reg)) return false;
    if (reg & 3) return a.fail("REG " + args[at] + " is not a dword offset");
    if (args.size() > at + 1) {
        if (!a.number(at + 1, "VALUE", 0xFFFFFFFFull, &val)) return false;
        f->set_raw32(unsigned(reg), u32(val));
    }
    *out = f->label() + " " + hex(reg) + " = " + hex(f->raw32(unsigned(reg)));
    return true;
}

}  // namespace

// ---- Controller ---------------------------------------------------------------------------

PcieController::PcieController(int number, phys_addr_t base)
    : HwModel("pcie" + std::to_string(number)), number_(number), base_(base),
      root_(this, "pcie" + std::to_string(number) + " root port", soc_vendor_id, soc_root_port_id, root_cap,
            PCI_EXP_TYPE_ROOT_PORT, false, root_msi) {
    // What the boot monitor leaves: the default window 0 open, time-out at reset value.
    regs_[pex_reg::otb_cpl_tor / 4] = 0x000FFFFF;
    regs_[(pex_reg::window0 + pex_reg::powar) / 4] = pex_reg::powar_enable | 0x00044027;
}

PcieController::~PcieController() = default;

// Offsets inside a word are rounded down to it, and offsets past the register block give 0.
u32 PcieController::reg(u32 off) const { return off < PCIE_REGS_SIZE ? regs_[off / 4] : 0; }

PcieFunction* PcieController::target(u8 bus, u8 devfn) {
    // The root port answers on bus 0 as well as on its programmed primary bus, so it can be
    // reached before bus numbers are assigned. It has a single function; other devfn values there
    // find nothing.
    if (bus == 0 || bus == root_.primary()) return devfn == 0 ? &root_ : nullptr;
    return root_.route(bus, devfn);
}

// Completes a read of the data register as a configuration cycle, using the address latched
// earlier in cfg_addr. Software must therefore write the address first. lane is the byte offset
// within the data register.
u32 PcieController::cfg_cycle_read(unsigned lane, unsigned size) {
    u32 a = regs_[pex_reg::cfg_addr / 4];
    if (!(a & pex_reg::cfg_enable)) return u32(all_ones(size));
    u8 bus = u8(a >> 16), devfn = u8(a >> 8);
    // The register number is split: bits 27..24 give its upper four bits and bits 7..2 the dword
    // below. An upper field of 1 with a low byte of 0x04 gives 0x104, and lane then picks the
    // byte.
    unsigned where = ((a >> 24) & 0xF) << 8 | (a & 0xFC);
    PcieFunction* f = target(bus, devfn);
    if (!f) return u32(all_ones(size));   // no device answers: the read completes as all ones
    return swap_bytes(f->cfg_read(bus, devfn, where + lane, size), size);
}

void PcieController::cfg_cycle_write(unsigned lane, unsigned size, u32 val) {
    u32 a = regs_[pex_reg::cfg_addr / 4];
    if (!(a & pex_reg::cfg_enable)) return;
    u8 bus = u8(a >> 16), devfn = u8(a >> 8);
    unsigned where = ((a >> 24) & 0xF) << 8 | (a & 0xFC);
    // A write that no function claims is dropped silently, the counterpart of the all-ones read.
    if (PcieFunction* f = target(bus, devfn)) f->cfg_write(bus, devfn, where + lane, size, swap_bytes(val, size));
}

u64 PcieController::mmio_read(u64 off, unsigned size) {
    u64 v;
    // An access that lies wholly inside the data register becomes a configuration cycle; it does
    // not return the stored word.
    if (off >= pex_reg::cfg_data && off + size <= pex_reg::cfg_data + 4 && size <= 4) {
        v = cfg_cycle_read(unsigned(off - pex_reg::cfg_data), size);
    } else if (off < PCIE_REGS_SIZE && size <= 4) {
        u32 w = regs_[off / 4];
        // Registers are big-endian, so byte offset 0 is the most significant byte: one byte at
        // offset 0 shifts by 24, two bytes at offset 2 shift by 0.
        unsigned shift = unsigned(8 * (4 - (off & 3) - size));
        v = (w >> shift) & all_ones(size);
    } else {
        v = all_ones(size);
    }
    record('R', off, size, v);
    return v;
}

void PcieController::mmio_write(u64 off, unsigned size, u64 val) {
    // Logged before decoding, so writes that are ignored below still appear in the log. Reads are
    // logged last because their value is needed.
    record('W', off, size, val);
    if (off >= pex_reg::cfg_data && off + size <= pex_reg::cfg_data + 4 && size <= 4) {
        cfg_cycle_write(unsigned(off - pex_reg::cfg_data), size, u32(val));
        return;
    }
    if (off >= PCIE_REGS_SIZE || size != 4 || (off & 3)) return;   // registers take whole words
    u32 v = u32(val);
    // The error detect register is write-one-to-clear: holding 0x5, a write of 0x4 leaves 0x1.
    if (off == pex_reg::err_dr) {
        regs_[off / 4] &= ~v;
        return;
    }
    regs_[off / 4] = v;
}

// Translates a CPU address to a bus address through the windows as software has programmed them.
// The lowest-numbered enabled window that covers the address wins, and *bus_addr is left alone
// when none does.
bool PcieController::outbound(phys_addr_t cpu, u64* bus_addr) const {
    // Window 0, the default one, is skipped, so an address that only it would cover counts as
    // untranslated.
    for (int n = 1; n < pex_reg::windows; n++) {
        u32 w = pex_reg::window0 + pex_reg::window_stride * u32(n);
        u32 powar = reg(w + pex_reg::powar);
        if (!(powar & pex_reg::powar_enable)) continue;
        // The low six bits hold log2 of the size minus one: 0x13 means 2^20, or 1 MB.
        u64 size = 1ull << ((powar & 0x3F) + 1);
        // Base and target are kept in 4 KB units. With POWBAR 0xC0000, POTAR 0x80000, POTEAR 0 and
        // a 1 MB window, CPU address 0xC0000010 becomes bus address 0x80000010.
        u64 base = u64(reg(w + pex_reg::powbar)) << 12;
        u64 trans = u64(reg(w + pex_reg::potear)) << 44 | u64(reg(w + pex_reg::potar)) << 12;
        // Comparing the distance from the base avoids computing base + size, which could wrap.
        if (cpu >= base && cpu - base < size) {
            *bus_addr = trans + (cpu - base);
            return true;
        }
    }
    return false;
}

void PcieController::detect_error(u32 bits) {
    // Disabled errors are removed first, so they are neither latched nor able to interrupt.
    bits &= ~regs_[pex_reg::err_disr / 4];
    regs_[pex_reg::err_dr / 4] |= bits;
    u32 pending = regs_[pex_reg::err_dr / 4] & regs_[pex_reg::err_en / 4];
    // Only the bits of this call decide whether to interrupt, but the sink receives every latched
    // and enabled bit. With err_en 0x3 and 0x1 already latched, detecting 0x2 passes 0x3;
    // detecting 0x4 is latched without an interrupt.
    if (!(bits & regs_[pex_reg::err_en / 4])) return;
    error_irqs_++;
    if (error_sink_) error_sink_(pending);
}

bool PcieController::handle_set(u64 off, u64 value) {
    if (off >= PCIE_REGS_SIZE || (off & 3)) return false;
    // A direct store that bypasses mmio_write: it is not logged, and on the error detect register
    // it sets the given value where a bus write would clear bits.
    regs_[off / 4] = u32(value);
    return true;
}

bool PcieController::handle_get(u64 off, u64* value) {
    if (off >= PCIE_REGS_SIZE || (off & 3)) return false;
    *value = regs_[off / 4];
    return true;
}

std::vector<std::string> PcieController::handle_help() const {
    return {name() + " error BITS                 set error detect bits (interrupt when enabled)",
            name() + " cfg BUS DEV FN REG [VALUE] read or set a configuration dword",
            name() + " outbound ADDR              translate a CPU address through the outbound windows"};
}

bool PcieController::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs w(args, out);
    u64 a, b, c;
    const std::string what = args.empty() ? "" : args[0];
    if (what == "error") {
        // fits runs first, so the number calls after it can rely on the required words being
        // there.
        if (!w.fits("error BITS") || !w.number(1, "BITS", 0xFFFFFFFFull, &a)) return false;
        detect_error(u32(a));
        *out = "PEX_ERR_DR = " + hex(reg(pex_reg::err_dr));
        return true;
    }
    if (what == "cfg") {
        if (!w.fits("cfg BUS DEV FN REG [VALUE]") || !w.number(1, "BUS", 0xFF, &a) || !w.number(2, "DEV", 31, &b) ||
            !w.number(3, "FN", 7, &c))
            return false;
        // Goes through the same target lookup as a configuration cycle, so bus numbers must be
        // programmed before devices behind the root port can be found. REG is word 4.
        return cfg_action(target(u8(a), u8(PCI_DEVFN(unsigned(b), unsigned(c)))), args, 4, out);
    }
    if (what == "outbound") {
        // CPU addresses are accepted up to 36 bits.
        if (!w.fits("outbound ADDR") || !w.number(1, "ADDR", 0xFFFFFFFFFull, &a)) return false;
        if (!outbound(a, &b)) return w.fail("no outbound window covers " + hex(a));
        *out = hex(a) + " -> bus " + hex(b);
        return true;
    }
    return HwModel::handle_action(args, out);
}

// ---- Switch -----------------------------------------------------------------------------------

namespace {
// Every variant other than the two quill boards is treated as spire, so a newly added variant gets
// the spire layout unless it is named here.
bool is_spire(BoardVariant v) { return v != BoardVariant::quill200 && v != BoardVariant::quill400; }
// Slots whose hot-plug surprise capability the next PcieSwitch will switch off. It lives outside
// the switch because the request comes before the switch exists.
std::vector<int>& next_without_surprise() {
    static std::vector<int> v;
    return v;
}
}

PcieSwitch::PcieSwitch(BoardVariant v)
    : HwModel("pcie_switch"), variant_(v),
      up_(this, "switch upstream port", vendor_id, is_spire(v) ? 0x803A : 0x8039, is_spire(v) ? 0x40 : 0x68,
          PCI_EXP_TYPE_UPSTREAM, false, is_spire(v) ? 0x80 : 0x48) {
    // These values repeat those given to the upstream port in the initializer list, and cap_offset
    // repeats the capability offset. All three places must change together.
    bool spire = is_spire(v);
    u16 dev_id = spire ? 0x803A : 0x8039;
    unsigned cap = spire ? 0x40 : 0x68, msi = spire ? 0x80 : 0x48;
    std::vector<unsigned> hotplug;
    if (spire) {
        // The index is the slot number, the value the device number of its port. Device 9 is left
        // out here, so slot 8 sits at device 10.
        slot_dev_ = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17};
        hotplug = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17};
        iofpga_dev_ = 18;
    } else {
        // Slots are not in device order on this layout: slot 0 is device 4 and slot 3 is device 1.
        // hotplug holds the same devices in ascending order, the order in which the ports are
        // attached.
        slot_dev_ = {4, 6, 8, 1, 5, 7};
        hotplug = {1, 4, 5, 6, 7, 8};
        iofpga_dev_ = 9;
    }
    up_.set_partner(true);   // the link to the root port
    std::vector<unsigned> devs = hotplug;
    devs.push_back(iofpga_dev_);
    for (unsigned d : devs) {
        // The I/O FPGA's port, appended last, is the only downstream port created without a slot.
        bool slot = d != iofpga_dev_;
        auto p = std::make_unique<PciePort>(this, "switch port " + std::to_string(d), vendor_id, dev_id, cap,
                                            PCI_EXP_TYPE_DOWNSTREAM, slot, msi);
        // The upstream port keeps a plain pointer; ports_ owns the object.
        up_.attach(PCI_DEVFN(d, 0), p.get());
        ports_.push_back(std::move(p));
    }
    // One entry per slot; a null entry means the slot is empty.
    cards_.resize(slot_dev_.size());
    // slot_port looks ports up through the upstream port, so this has to follow the attach loop.
    for (int s = 0; s < slots(); s++) slot_port(s)->set_slot_number(unsigned(s));
    // Slot numbers that this board does not have yield a null port and are ignored.
    for (int s : next_without_surprise())
        if (PciePort* p = slot_port(s)) p->set_hot_plug_surprise(false);
    // The request applies to one switch only; a later one starts with surprise enabled as its
    // ports come.
    next_without_surprise().clear();
}

PcieSwitch::~PcieSwitch() = default;

unsigned PcieSwitch::cap_offset() const { return is_spire(variant_) ? 0x40 : 0x68; }

PciePort* PcieSwitch::port(unsigned dev) {
    // The cast relies on the constructor attaching nothing but PciePort objects below the upstream
    // port. A device number without a port gives null.
    return static_cast<PciePort*>(up_.child(PCI_DEVFN(dev, 0)));
}

PciePort* PcieSwitch::slot_port(int slot) {
    if (slot < 0 || slot >= slots()) return nullptr;
    return port(slot_dev_[size_t(slot)]);
}

PcieFunction* PcieSwitch::card(int slot) {
    if (slot < 0 || slot >= slots()) return nullptr;
    return cards_[size_t(slot)].get();
}

void PcieSwitch::insert_card(int slot, u16 vendor, u16 device) {
    PciePort* p = slot_port(slot);
    // A bad slot number or an occupied slot leaves everything as it was, without an error; the
    // insert action checks both itself to be able to report them.
    if (!p || cards_[size_t(slot)]) return;
    // A zero vendor or device selects the default ID, which is what the insert action passes when
    // the IDs are omitted.
    auto f = std::make_unique<PcieFunction>(this, "im" + std::to_string(slot), vendor ? vendor : board_pci_id::vendor,
                                            device ? device : im_device_id, 0x028000, false);
    f->add_bar(0, 16u << 20, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH);
    f->add_msi_cap(0x50);
    f->add_pcie_cap(0x60, PCI_EXP_TYPE_ENDPOINT, false);
    p->attach(0, f.get());
    cards_[size_t(slot)] = std::move(f);
    // The link partner is announced last, once the function is attached and owned, so the port
    // does not see a link with nothing behind it.
    p->set_partner(true);
}

void PcieSwitch::remove_card(int slot) {
    PciePort* p = slot_port(slot);
    if (!p || !cards_[size_t(slot)]) return;
    // The port holds a plain pointer to the card, so it must let go before the card is destroyed.
    p->detach(0);
    cards_[size_t(slot)].reset();
    p->set_partner(false);
}

void PcieSwitch::connect_iofpga(PcieFunction* ep) {
    PciePort* p = iofpga_port();
    // The endpoint stays owned by the caller. Passing null disconnects it and removes the link
    // partner.
    if (ep) p->attach(0, ep); else p->detach(0);
    p->set_partner(ep != nullptr);
}

// Handle offsets: unit << 12 | register; unit 0 the upstream port, 1..31
// the downstream port of that device number, 0x100 + slot the card in a slot.
PcieFunction* PcieSwitch::find_fn(u64 off) {
    // Offset 0x103010 is unit 0x103, the card in slot 3, at register 0x10. Units 32 to 0xFF name
    // nothing, and an empty slot also gives null.
    u64 unit = off >> 12;
    if (unit == 0) return &up_;
    if (unit < 32) return port(unsigned(unit));
    if (unit >= 0x100) return card(int(unit - 0x100));
    return nullptr;
}

bool PcieSwitch::handle_set(u64 off, u64 value) {
    PcieFunction* f = find_fn(off);
    if (!f) return false;
    f->set_raw32(unsigned(off & 0xFFF), u32(value));
    return true;
}

bool PcieSwitch::handle_get(u64 off, u64* value) {
    PcieFunction* f = find_fn(off);
    if (!f) return false;
    *value = f->raw32(unsigned(off & 0xFFF));
    return true;
}

std::vector<std::string> PcieSwitch::handle_help() const {
    return {"pcie_switch link SLOT down|up            hold a slot's link down or let it train",
            "pcie_switch remove SLOT                  take the interface module out of a slot",
            "pcie_switch insert SLOT [VENDOR DEVICE]  put an interface module into a slot",
            "pcie_switch surprise SLOT on|off         hot-plug surprise capability of a slot",
            "pcie_switch status SLOT                  link status and slot status of a slot",
            "pcie_switch cfg DEV REG [VALUE]          configuration dword of port DEV (0: upstream)"};
}

bool PcieSwitch::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs w(args, out);
    u64 s = 0, a = 0, b = 0;
    size_t which = 0;
    const std::string what = args.empty() ? "" : args[0];
    // SLOT, the first word of every action but cfg, names a slot that exists.
    auto slot = [&](const char* form) -> PciePort* {
        if (!w.fits(form) || !w.number(1, "SLOT", ~0ull, &s)) return nullptr;
        // The range is checked at 64 bits before the cast; 0x100000000 would otherwise be cut down
        // to slot 0.
        PciePort* p = s < u64(slots()) ? slot_port(int(s)) : nullptr;
        if (!p) w.fail("no such slot " + args[1] + " (slots 0 to " + std::to_string(slots() - 1) + ")");
        return p;
    };
    PciePort* p = nullptr;
    if (what == "link") {
        if (!(p = slot("link SLOT down|up")) || !w.choice(2, "link", {"down", "up"}, &which)) return false;
        // which follows the order of the options, so 0 is "down". The reply then reports link_up()
        // as it stands afterwards, not the word that was typed.
        p->force_link_down(which == 0);
        *out = std::string("slot ") + args[1] + " link " + (p->link_up() ? "up" : "down");
        return true;
    }
    if (what == "remove") {
        if (!(p = slot("remove SLOT"))) return false;
        // Removing from an empty slot changes nothing and still succeeds.
        remove_card(int(s));
        *out = "slot " + args[1] + " empty";
        return true;
    }
    if (what == "insert") {
        if (!(p = slot("insert SLOT [VENDOR DEVICE]"))) return false;
        // fits has let through either no IDs or both, so four words are the only case with IDs to
        // parse.
        if (args.size() == 4 && (!w.number(2, "VENDOR", 0xFFFF, &a) || !w.number(3, "DEVICE", 0xFFFF, &b))) return false;
        // insert_card would ignore an occupied slot silently, and the reply would then describe
        // the old module.
        if (card(int(s))) return w.fail("slot " + args[1] + " already holds a module");
        insert_card(int(s), u16(a), u16(b));
        *out = "slot " + args[1] + " holds " + hex(card(int(s))->raw32(0));
        return true;
    }
    if (what == "surprise") {
        if (!(p = slot("surprise SLOT on|off")) || !w.choice(2, "surprise", {"on", "off"}, &which)) return false;
        p->set_hot_plug_surprise(which == 0);
        *out = "slot " + args[1] + " surprise " + args[2];
        return true;
    }
    if (what == "status") {
        if (!(p = slot("status SLOT"))) return false;
        unsigned c = cap_offset();
        *out = "slot " + args[1] + " device " + std::to_string(slot_device(int(s))) + " link " +
               hex(p->raw32(c + PCI_EXP_LNKCTL)) + " slot " + hex(p->raw32(c + PCI_EXP_SLTCTL));
        return true;
    }
    if (what == "cfg") {
        if (!w.fits("cfg DEV REG [VALUE]") || !w.number(1, "DEV", 31, &s)) return false;
        PcieFunction* f = s == 0 ? &up_ : port(unsigned(s));
        if (!f) return w.fail("no port at device " + args[1]);
        return cfg_action(f, args, 2, out);
    }
    return HwModel::handle_action(args, out);
}

// ---- Endpoints --------------------------------------------------------------------------------------

PcieEndpoint::PcieEndpoint(std::string name, u16 vendor, u16 device, u32 class_code, u32 bar0_size)
    : HwModel(name), fn_(this, name, vendor, device, class_code, false) {
    fn_.add_bar(0, bar0_size, 0);
    fn_.add_msi_cap(0x50);
    fn_.add_pcie_cap(0x70, PCI_EXP_TYPE_ENDPOINT, false);
}

MmioRegion* PcieEndpoint::bar0_target() {
    // A target set directly takes precedence. A name is looked up again on each access, so the
    // named model may be created after this endpoint or replaced later; a model that is no
    // MmioRegion counts as no target.
    if (target_) return target_;
    if (target_name_.empty()) return nullptr;
    return dynamic_cast<MmioRegion*>(hw_find(target_name_));
}

u64 PcieEndpoint::bar0_read(u64 off, unsigned size) {
    MmioRegion* t = bar0_target();
    // The value the read returns when the BAR does not decode, has no target, or the access runs
    // past its end.
    u64 v = all_ones(size);
    if (fn_.bar_decodes(0) && t && off + size <= fn_.bar_size(0)) v = t->mmio_read(off, size);
    record('R', bar_log_base + off, size, v);
    return v;
}

void PcieEndpoint::bar0_write(u64 off, unsigned size, u64 val) {
    // Offset 0x10 is logged as 0x100000010, which marks it as a BAR access. The entry is made even
    // if the write is dropped below.
    record('W', bar_log_base + off, size, val);
    MmioRegion* t = bar0_target();
    if (fn_.bar_decodes(0) && t && off + size <= fn_.bar_size(0)) t->mmio_write(off, size, val);
}

bool PcieEndpoint::handle_set(u64 off, u64 value) {
    if (off > 0xFFC) return false;
    fn_.set_raw32(unsigned(off), u32(value));
    return true;
}

bool PcieEndpoint::handle_get(u64 off, u64* value) {
    if (off > 0xFFC) return false;
    *value = fn_.raw32(unsigned(off));
    return true;
}

std::vector<std::string> PcieEndpoint::handle_help() const {
    return {name() + " msi                     send the function's MSI",
            name() + " read OFF [SIZE]         read through BAR 0",
            name() + " write OFF VALUE [SIZE]  write through BAR 0",
            name() + " cfg REG [VALUE]         configuration dword"};
}

bool PcieEndpoint::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs w(args, out);
    u64 off, val, size = 4;
    const std::string what = args.empty() ? "" : args[0];
    // OFF and SIZE: an access of 1, 2 or 4 bytes that lies inside BAR 0.
    auto access = [&](size_t size_at) {
        if (!w.number(1, "OFF", ~0ull, &off)) return false;
        if (args.size() > size_at && !w.number(size_at, "SIZE", 4, &size)) return false;
        if (size != 1 && size != 2 && size != 4) return w.fail("SIZE is 1, 2 or 4");
        u64 bar = fn_.bar_size(0);
        // Testing off first keeps bar - off from wrapping. In a 1 MB BAR, offset 0xFFFFE leaves 2
        // bytes, so a 4-byte access is refused.
        if (off >= bar || size > bar - off)
            return w.fail("OFF " + args[1] + " and SIZE " + std::to_string(size) + " go past the end of BAR 0 (" +
                          hex(bar) + " bytes)");
        return true;
    };
    if (what == "msi") {
        if (!w.fits("msi")) return false;
        std::string why;
        if (!raise_msi(&why)) return w.fail(why);
        *out = "MSI sent";
        return true;
    }
    if (what == "read") {
        if (!w.fits("read OFF [SIZE]") || !access(2)) return false;
        *out = hex(off) + " = " + hex(bar0_read(off, unsigned(size)));
        return true;
    }
    if (what == "write") {
        if (!w.fits("write OFF VALUE [SIZE]") || !access(3)) return false;
        // SIZE must be known before this, as it bounds VALUE: "write 0x10 0x100 1" fails because
        // 0x100 is wider than 8 bits.
        if (!w.number(2, "VALUE", all_ones(unsigned(size)), &val)) return false;
        bar0_write(off, unsigned(size), val);
        *out = "ok";
        return true;
    }
    if (what == "cfg") {
        if (!w.fits("cfg REG [VALUE]")) return false;
        return cfg_action(&fn_, args, 1, out);
    }
    return HwModel::handle_action(args, out);
}

// ---- The machine's side ---------------------------------------------------------------------------------

namespace {
// Owns the whole PCIe tree. Members are destroyed from last to first, so endpoints go before the
// switch, then the bridges, then the controllers; the tree links them by plain pointers, so
// reordering members changes which side of a link goes first.
struct PcieModels {
    std::unique_ptr<PcieController> ctrl[3];
    std::unique_ptr<PciePort> c1_bridges[3];   // 1:0, 2:1, 2:2 behind controller 1
    std::unique_ptr<PcieSwitch> sw;
    std::unique_ptr<PcieEndpoint> iofpga, hostfpga;
    // Set for the register blocks that attach mapped itself, so that detach leaves other mappings
    // alone.
    bool mapped[3] = {};
};
PcieModels* g_models = nullptr;
}

void pcie_models_attach(BoardVariant v) {
    // Frees the previous set first: its mappings would otherwise occupy the register addresses,
    // and its models would still be found by name.
    pcie_models_detach();
    auto* m = new PcieModels;
    const phys_addr_t bases[3] = {PCIE1_REGS, PCIE2_REGS, PCIE4_REGS};
    // Parallel to bases: index 2 is controller 4, so indexes into ctrl are not controller numbers.
    const int numbers[3] = {1, 2, 4};
    for (int i = 0; i < 3; i++) m->ctrl[i] = std::make_unique<PcieController>(numbers[i], bases[i]);

    // Controller 1: a bridge with two downstream bridges, nothing behind them.
    PcieController* c1 = m->ctrl[0].get();
    m->c1_bridges[0] = std::make_unique<PciePort>(c1, "pcie1 bridge", soc_vendor_id, 0x0831, 0x40,
                                                  PCI_EXP_TYPE_UPSTREAM, false, 0);
    m->c1_bridges[0]->set_partner(true);
    for (int i = 1; i < 3; i++) {
        m->c1_bridges[i] = std::make_unique<PciePort>(c1, "pcie1 bridge " + std::to_string(i), soc_vendor_id,
                                                      0x0832, 0x40, PCI_EXP_TYPE_DOWNSTREAM, false, 0);
        m->c1_bridges[0]->attach(PCI_DEVFN(unsigned(i), 0), m->c1_bridges[i].get());
    }
    c1->root()->attach(0, m->c1_bridges[0].get());
    c1->root()->set_partner(true);

    // Controller 2: the switch, the I/O FPGA behind its last port.
    m->sw = std::make_unique<PcieSwitch>(v);
    m->iofpga = std::make_unique<PcieEndpoint>("iofpga", board_pci_id::vendor, board_pci_id::iofpga, 0x058000,
                                               1u << 20);
    // Only the name is stored, so no model called "cpld" needs to exist yet.
    m->iofpga->set_bar0_target_name("cpld");
    m->sw->connect_iofpga(m->iofpga->fn());
    m->ctrl[1]->root()->attach(0, m->sw->upstream());
    m->ctrl[1]->root()->set_partner(true);

    // Controller 4: the host FPGA's function.
    m->hostfpga = std::make_unique<PcieEndpoint>("hostfpga_pci", host_fpga_vendor, host_fpga_device, 0x058000,
                                                 1u << 20);
    m->ctrl[2]->root()->attach(0, m->hostfpga->fn());
    m->ctrl[2]->root()->set_partner(true);

    for (int i = 0; i < 3; i++)
        if (!phys_is_mmio(bases[i])) {
            // A register block that is already mapped is left as it is; pcie_regs_at can still
            // find the new controller for such an address.
            phys_map_mmio(bases[i], PCIE_REGS_SIZE, m->ctrl[i].get());
            m->mapped[i] = true;
        }
    // Published only when complete; until then the lookups below return null.
    g_models = m;
}

void pcie_models_detach() {
    if (!g_models) return;
    // The mappings refer to the controllers, so they are removed before the controllers are
    // deleted.
    for (int i = 0; i < 3; i++)
        if (g_models->mapped[i]) phys_unmap_mmio(g_models->ctrl[i]->base());
    delete g_models;
    g_models = nullptr;
}

PcieController* pcie_controller(int number) {
    if (!g_models) return nullptr;
    // Matches the controller's own number, not the array index: 4 finds ctrl[2] and 3 finds
    // nothing.
    for (auto& c : g_models->ctrl) if (c->number() == number) return c.get();
    return nullptr;
}
// Finds the controller whose register block contains a physical address, without depending on how
// the address is mapped. *off is written only on a hit.
MmioRegion* pcie_regs_at(phys_addr_t pa, u64* off) {
    if (!g_models) return nullptr;
    for (auto& c : g_models->ctrl)
        if (pa >= c->base() && pa - c->base() < PCIE_REGS_SIZE) {
            *off = pa - c->base();
            return c.get();
        }
    return nullptr;
}
// Has to be called before pcie_models_attach, whose switch constructor consumes the list. A second
// call replaces the first list and does not add to it.
void pcie_switch_next_without_surprise(std::vector<int> slots) { next_without_surprise() = std::move(slots); }

// The pointers returned here and by the two functions below stay owned by the model set and end
// with the next attach or detach.
PcieSwitch* pcie_switch() { return g_models ? g_models->sw.get() : nullptr; }
PcieEndpoint* pcie_iofpga() { return g_models ? g_models->iofpga.get() : nullptr; }
PcieEndpoint* pcie_host_fpga() { return g_models ? g_models->hostfpga.get() : nullptr; }
