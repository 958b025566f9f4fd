// Configuration space of one PCI function and of a PCIe port: write masks
// per byte, write-one-to-clear status bytes, bridge routing by the bus
// number registers, link state, hot-plug slot events and MSI delivery.
#include "hw/pcie.h"
#include "kern/irq.h"
#include "kern/pci.h"

namespace {
// Stores configuration space as bytes in cfg_, with wmask_ and w1c_ deciding per bit what a
// software write may change. The constructors and add_ methods fill in the registers and masks;
// after that cfg_read and cfg_write log and obey the masks, while the raw accessors do neither and
// serve the model itself. cfg_write ends in after_write, where a port reacts to link and slot
// control. Those writes, like a change of partner, go through update_link and slot_event, which
// refresh the status registers first and may then send an MSI.
u64 cfg_log_offset(u8 bus, u8 devfn, unsigned reg) { return u64(bus) << 20 | u64(devfn) << 12 | (reg & 0xFFF); }
}

PcieFunction::PcieFunction(HwModel* owner, std::string label, u16 vendor, u16 device, u32 class_code, bool bridge)
    : owner_(owner), label_(std::move(label)), bridge_(bridge) {
    set_raw16(PCI_VENDOR_ID, vendor);
    set_raw16(PCI_DEVICE_ID, device);
    cfg_[PCI_REVISION_ID] = 1;
    // The class code is split low byte first: a port passes 0x060400, which puts 0x00, 0x04 and
    // 0x06 in these three bytes.
    cfg_[0x09] = u8(class_code);
    cfg_[0x0A] = u8(class_code >> 8);
    cfg_[0x0B] = u8(class_code >> 16);
    cfg_[PCI_HEADER_TYPE] = bridge ? PCI_HEADER_TYPE_BRIDGE : PCI_HEADER_TYPE_NORMAL;
    // COMMAND: I/O, memory, master, parity, SERR, INTx disable.
    wmask_[PCI_COMMAND] = 0x47;
    wmask_[PCI_COMMAND + 1] = 0x05;
    w1c_[PCI_STATUS + 1] = 0xF9;   // error bits of STATUS
    wmask_[PCI_CACHE_LINE_SIZE] = 0xFF;
    wmask_[PCI_LATENCY_TIMER] = 0xFF;
    wmask_[PCI_INTERRUPT_LINE] = 0xFF;
    if (!bridge) {
        cfg_[PCI_INTERRUPT_PIN] = 1;   // INTA
        // An endpoint is done here; its BAR masks come later from add_bar. The rest is the bridge
        // header.
        return;
    }
    for (int r = PCI_PRIMARY_BUS; r <= 0x1B; r++) wmask_[r] = 0xFF;
    wmask_[PCI_IO_BASE] = wmask_[PCI_IO_LIMIT] = 0xF0;
    w1c_[0x1F] = 0xF9;   // secondary status
    for (int r = PCI_MEMORY_BASE; r < PCI_PREF_MEMORY_BASE; r += 2) { wmask_[r] = 0xF0; wmask_[r + 1] = 0xFF; }
    // Prefetchable window: 64-bit capable.
    for (int r = PCI_PREF_MEMORY_BASE; r < PCI_PREF_BASE_UPPER32; r += 2) {
        // The low nibble has no write mask, so the 1 that announces 64-bit addressing survives
        // writes from software.
        wmask_[r] = 0xF0; wmask_[r + 1] = 0xFF; cfg_[r] = 0x01;
    }
    for (int r = PCI_PREF_BASE_UPPER32; r < 0x34; r++) wmask_[r] = 0xFF;
    wmask_[PCI_BRIDGE_CONTROL] = 0xFF;
    wmask_[PCI_BRIDGE_CONTROL + 1] = 0x0F;
}

// Builds the value little-endian whatever the host's byte order. The mask rounds reg down to a
// dword and keeps it inside the 4 KB array.
u32 PcieFunction::raw32(unsigned reg) const {
    reg &= 0xFFC;
    return u32(cfg_[reg]) | u32(cfg_[reg + 1]) << 8 | u32(cfg_[reg + 2]) << 16 | u32(cfg_[reg + 3]) << 24;
}
void PcieFunction::set_raw32(unsigned reg, u32 v) {
    reg &= 0xFFC;
    for (int i = 0; i < 4; i++) cfg_[reg + i] = u8(v >> (8 * i));
}
u16 PcieFunction::raw16(unsigned reg) const { reg &= 0xFFE; return u16(cfg_[reg] | cfg_[reg + 1] << 8); }
void PcieFunction::set_raw16(unsigned reg, u16 v) { reg &= 0xFFE; cfg_[reg] = u8(v); cfg_[reg + 1] = u8(v >> 8); }

u32 PcieFunction::cfg_read(u8 bus, u8 devfn, unsigned reg, unsigned size) {
    reg &= 0xFFF;
    u32 v = 0;
    // Bytes past the end of the space are skipped and read as 0.
    for (unsigned i = 0; i < size && reg + i < 4096; i++) v |= u32(cfg_[reg + i]) << (8 * i);
    if (owner_) owner_->record('R', cfg_log_offset(bus, devfn, reg), size, v);
    return v;
}

void PcieFunction::cfg_write(u8 bus, u8 devfn, unsigned reg, unsigned size, u32 val) {
    reg &= 0xFFF;
    if (owner_) owner_->record('W', cfg_log_offset(bus, devfn, reg), size, val);
    // Taken before the loop, because after_write receives the dword as it was before the write.
    u32 old = raw32(reg);
    for (unsigned i = 0; i < size && reg + i < 4096; i++) {
        unsigned r = reg + i;
        u8 b = u8(val >> (8 * i));
        // With mask 0xF0, an old byte 0x01 and a written 0xFF, the result is 0xF1. The next step
        // clears status bits written as 1; written zeros leave them set.
        cfg_[r] = u8((cfg_[r] & ~wmask_[r]) | (b & wmask_[r]));
        cfg_[r] = u8(cfg_[r] & ~(b & w1c_[r]));
    }
    after_write(reg, size, old);
}

// size must be a power of two, since the mask comes from size - 1. For 16 MB the writable bits are
// 0xFF000000, so software that writes all ones reads back the size plus the type bits. A 64-bit
// BAR also takes the next BAR's register for its upper half.
void PcieFunction::add_bar(int i, u32 size, u32 type_bits) {
    unsigned reg = PCI_BASE_ADDRESS_0 + 4 * unsigned(i);
    bar_size_[i] = size;
    set_raw32(reg, type_bits & 0xF);
    u32 mask = ~(size - 1) & PCI_BASE_ADDRESS_MEM_MASK;
    for (int b = 0; b < 4; b++) wmask_[reg + b] = u8(mask >> (8 * b));
    if (type_bits & PCI_BASE_ADDRESS_MEM_TYPE_64)
        for (int b = 0; b < 4; b++) wmask_[reg + 4 + b] = 0xFF;
}

// Appends to the capability list, so the order of calls is the order in which software walks it.
// last_cap_ is 0 while the list is empty, and then the header pointer is set instead of the
// previous entry's next byte.
int PcieFunction::add_cap(u8 id, unsigned off, unsigned len) {
    cfg_[off] = id;
    cfg_[off + 1] = 0;
    if (last_cap_) cfg_[last_cap_ + 1] = u8(off);
    else cfg_[PCI_CAPABILITY_LIST] = u8(off);
    cfg_[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
    last_cap_ = int(off);
    (void)len;
    return int(off);
}

int PcieFunction::add_msi_cap(unsigned off) {
    msi_cap_ = add_cap(PCI_CAP_ID_MSI, off, 14);
    set_raw16(off + PCI_MSI_FLAGS, PCI_MSI_FLAGS_64BIT);
    wmask_[off + PCI_MSI_FLAGS] = 0x71;   // enable, vectors granted
    // The two lowest address bits stay read-only, which keeps the message address dword aligned.
    for (int b = 0; b < 4; b++) wmask_[off + PCI_MSI_ADDRESS_LO + b] = b ? 0xFF : 0xFC;
    for (int b = 0; b < 4; b++) wmask_[off + PCI_MSI_ADDRESS_HI + b] = 0xFF;
    wmask_[off + PCI_MSI_DATA_64] = wmask_[off + PCI_MSI_DATA_64 + 1] = 0xFF;
    return msi_cap_;
}

int PcieFunction::add_pcie_cap(unsigned off, int type, bool slot) {
    pcie_cap_ = add_cap(PCI_CAP_ID_EXP, off, 0x3C);
    // Version 2, with the port type from bit 4: a downstream port (6) with a slot gives 0x0162.
    set_raw16(off + PCI_EXP_FLAGS, u16(2 | type << 4 | (slot ? PCI_EXP_FLAGS_SLOT : 0)));
    wmask_[off + PCI_EXP_DEVCTL] = 0xFF;
    wmask_[off + PCI_EXP_DEVCTL + 1] = 0x7F;
    w1c_[off + PCI_EXP_DEVSTA] = 0x0F;
    // 2.5 GT/s, x1, data-link-active reporting.
    set_raw32(off + PCI_EXP_LNKCAP, 0x00100011);
    // Retrain has to be writable so that after_write can see it set and clear it again.
    wmask_[off + PCI_EXP_LNKCTL] = 0xFB | PCI_EXP_LNKCTL_RL;
    wmask_[off + PCI_EXP_LNKCTL + 1] = 0x03;
    w1c_[off + PCI_EXP_LNKSTA + 1] = 0xC0;   // bandwidth status bits
    set_raw16(off + PCI_EXP_LNKSTA, 0x0001);
    if (slot) {
        wmask_[off + PCI_EXP_SLTCTL] = 0xFF;
        wmask_[off + PCI_EXP_SLTCTL + 1] = 0x1F;
        w1c_[off + PCI_EXP_SLTSTA] = 0x1F;    // ABP, PFD, MRLSC, PDC, CC
        w1c_[off + PCI_EXP_SLTSTA + 1] = 0x01; // DLLSC
    }
    wmask_[off + PCI_EXP_LNKCTL2] = 0xFF;
    wmask_[off + PCI_EXP_LNKCTL2 + 1] = 0xFF;
    set_raw16(off + PCI_EXP_LNKCTL2, 1);
    return pcie_cap_;
}

// Replaces whatever held this devfn. The pointer is not owned, so the function must be detached
// before it is destroyed.
void PcieFunction::attach(unsigned devfn, PcieFunction* f) {
    detach(devfn);
    children_.emplace_back(devfn, f);
}
void PcieFunction::detach(unsigned devfn) {
    std::erase_if(children_, [devfn](const auto& c) { return c.first == devfn; });
}
PcieFunction* PcieFunction::child(unsigned devfn) const {
    for (auto& c : children_) if (c.first == devfn) return c.second;
    return nullptr;
}

// Walks down the bridges as a configuration cycle would. With secondary bus 1 and subordinate bus
// 4, bus 1 looks up a direct child, bus 3 is offered to the children in turn, and bus 5 ends here.
// A child that is not a bridge returns nullptr at once.
PcieFunction* PcieFunction::route(u8 bus, u8 devfn) {
    if (!bridge_ || !forwards() || secondary() == 0) return nullptr;
    if (bus == secondary()) return child(devfn);
    if (bus < secondary() || bus > subordinate()) return nullptr;
    for (auto& c : children_)
        if (PcieFunction* f = c.second->route(bus, devfn)) return f;
    return nullptr;
}

bool PcieFunction::msi_enabled() const {
    return msi_cap_ && (raw16(unsigned(msi_cap_) + PCI_MSI_FLAGS) & PCI_MSI_FLAGS_ENABLE);
}

// The message data is used directly as the virtual interrupt number, and the full 64-bit address
// has to match. msi_sent_ leaves out failed attempts.
bool PcieFunction::raise_msi(std::string* why) {
    if (!msi_enabled()) {
        if (why) *why = label_ + ": MSI not enabled";
        return false;
    }
    unsigned c = unsigned(msi_cap_);
    u64 addr = u64(raw32(c + PCI_MSI_ADDRESS_HI)) << 32 | raw32(c + PCI_MSI_ADDRESS_LO);
    u16 data = raw16(c + PCI_MSI_DATA_64);
    if (addr != PCI_MSI_TARGET) {
        if (why) *why = label_ + ": MSI address reaches nothing";
        return false;
    }
    msi_sent_++;
    irq_deliver_virq(data);
    return true;
}

bool PcieFunction::bar_decodes(int i) const {
    if (!(cfg_[PCI_COMMAND] & PCI_COMMAND_MEMORY) || !bar_size_[i]) return false;
    // A 64-bit BAR placed at a multiple of 4 GB has a zero lower half, so the upper dword is
    // checked before calling it unassigned.
    return (raw32(PCI_BASE_ADDRESS_0 + 4 * unsigned(i)) & PCI_BASE_ADDRESS_MEM_MASK) != 0 ||
           ((cfg_[PCI_BASE_ADDRESS_0 + 4 * i] & PCI_BASE_ADDRESS_MEM_TYPE_64) &&
            raw32(PCI_BASE_ADDRESS_0 + 4 * unsigned(i) + 4) != 0);
}

// ---- Ports --------------------------------------------------------------------------

PciePort::PciePort(HwModel* owner, std::string label, u16 vendor, u16 device, unsigned cap_off, int type,
                   bool slot, unsigned msi_off)
    : PcieFunction(owner, std::move(label), vendor, device, PCI_CLASS_BRIDGE_PCI << 8, true) {
    // Adds the two capabilities in ascending offset order, whichever comes first on this device.
    // An msi_off of 0 means a port without MSI.
    if (msi_off && msi_off < cap_off) add_msi_cap(msi_off);
    add_pcie_cap(cap_off, type, slot);
    if (msi_off && msi_off > cap_off) add_msi_cap(msi_off);
    if (slot) set_raw32(cap_off + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC | PCI_EXP_SLTCAP_HPS);
    // Sets the initial link status without reporting a change.
    update_link(false);
}

bool PciePort::link_disabled() const { return raw16(unsigned(pcie_cap()) + PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_LD; }

void PciePort::set_hot_plug_surprise(bool on) {
    unsigned r = unsigned(pcie_cap()) + PCI_EXP_SLTCAP;
    set_raw32(r, on ? raw32(r) | PCI_EXP_SLTCAP_HPS : raw32(r) & ~PCI_EXP_SLTCAP_HPS);
}

void PciePort::set_slot_number(unsigned n) {
    unsigned r = unsigned(pcie_cap()) + PCI_EXP_SLTCAP;
    // The slot number starts at bit 19, so slot 5 is stored as 0x00280000.
    set_raw32(r, (raw32(r) & ~PCI_EXP_SLTCAP_PSN) | (n << 19));
}

void PciePort::update_link(bool notify) {
    bool up = link_up();
    unsigned c = unsigned(pcie_cap());
    // Keeps the two write-one-to-clear bandwidth bits and rebuilds the rest: 0x2011 when up,
    // 0x0001 when down.
    u16 sta = raw16(c + PCI_EXP_LNKSTA) & 0xC000;
    sta |= up ? (PCI_EXP_LNKSTA_DLLLA | 0x0010 | 0x0001) : 0x0001;
    set_raw16(c + PCI_EXP_LNKSTA, sta);
    bool slot = raw16(c + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_SLOT;
    if (slot) {
        u16 s = raw16(c + PCI_EXP_SLTSTA);
        set_raw16(c + PCI_EXP_SLTSTA, partner_ ? s | PCI_EXP_SLTSTA_PDS : s & ~PCI_EXP_SLTSTA_PDS);
    }
    // Sent after the registers are updated, so an interrupt handler finds the new state, and just
    // on a change from was_up_.
    if (notify && up != was_up_) slot_event(PCI_EXP_SLTSTA_DLLSC);
    was_up_ = up;
}

void PciePort::slot_event(u16 bits) {
    unsigned c = unsigned(pcie_cap());
    if (!(raw16(c + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_SLOT)) return;
    // Status is latched even with interrupts off, so software that polls still sees the event.
    set_raw16(c + PCI_EXP_SLTSTA, raw16(c + PCI_EXP_SLTSTA) | bits);
    u16 ctl = raw16(c + PCI_EXP_SLTCTL);
    if (!(ctl & PCI_EXP_SLTCTL_HPIE)) return;
    struct { u16 status, enable; } const events[] = {
        {PCI_EXP_SLTSTA_ABP, PCI_EXP_SLTCTL_ABPE}, {PCI_EXP_SLTSTA_PFD, PCI_EXP_SLTCTL_PFDE},
        {PCI_EXP_SLTSTA_MRLSC, PCI_EXP_SLTCTL_MRLSCE}, {PCI_EXP_SLTSTA_PDC, PCI_EXP_SLTCTL_PDCE},
        {PCI_EXP_SLTSTA_CC, PCI_EXP_SLTCTL_CCIE}, {PCI_EXP_SLTSTA_DLLSC, PCI_EXP_SLTCTL_DLLSCE},
    };
    bool fire = false;
    // Looks at the new bits alone: a presence change with just the link-change enable set raises
    // nothing, even if an older link event is still pending.
    for (auto& e : events) if ((bits & e.status) && (ctl & e.enable)) fire = true;
    if (!fire) return;
    hp_irqs_++;
    raise_msi();   // legacy INTx of the ports is not wired on this card
}

void PciePort::set_partner(bool present) {
    // Repeating the current state must not produce another presence event.
    if (present == partner_) return;
    partner_ = present;
    unsigned c = unsigned(pcie_cap());
    u16 s = raw16(c + PCI_EXP_SLTSTA);
    set_raw16(c + PCI_EXP_SLTSTA, present ? s | PCI_EXP_SLTSTA_PDS : s & ~PCI_EXP_SLTSTA_PDS);
    slot_event(PCI_EXP_SLTSTA_PDC);
    update_link(true);
}

void PciePort::force_link_down(bool down) {
    forced_down_ = down;
    update_link(true);
}

void PciePort::after_write(unsigned reg, unsigned size, u32 old_dword) {
    unsigned c = unsigned(pcie_cap());
    // Tests single bytes, so a dword write that starts at the control register counts as well as a
    // byte write to its upper half.
    auto covers = [&](unsigned r) { return reg <= r && r < reg + size; };
    if (covers(c + PCI_EXP_LNKCTL) || covers(c + PCI_EXP_LNKCTL + 1)) {
        u16 ctl = raw16(c + PCI_EXP_LNKCTL);
        if (ctl & PCI_EXP_LNKCTL_RL) {
            // Retrain reads back 0; a link that can come up comes up.
            set_raw16(c + PCI_EXP_LNKCTL, ctl & ~PCI_EXP_LNKCTL_RL);
            retrains_++;
        }
        // Runs after any link control write, because the disable bit lives in the same register.
        update_link(true);
    }
    // cfg_write has already applied the clear bits, so command-completed set here survives a dword
    // write that also cleared slot status.
    if ((covers(c + PCI_EXP_SLTCTL) || covers(c + PCI_EXP_SLTCTL + 1)) &&
        (raw16(c + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_SLOT))
        slot_event(PCI_EXP_SLTSTA_CC);   // every slot control write is a command
    (void)old_dword;
}
