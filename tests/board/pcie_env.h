// Shared by the PCIe bring-up tests: a booted card of a variant, the CCSR
// access log decoded into configuration cycles and register writes, and
// the card's bus numbers and port maps written out by hand.
#pragma once
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/pcie.h"
#include "hw/soc.h"
#include "kern/pci.h"
#include "kern/printk.h"

namespace pcibring {

constexpr u64 pcie1 = 0x240000, pcie2 = 0x250000, pcie4 = 0x270000;   // CCSR offsets

inline bool is_quill(BoardVariant v) { return v == BoardVariant::quill200 || v == BoardVariant::quill400; }

// One CPU write seen in the CCSR log: a configuration write through
// controller 2 ("cfg 07:12.0 020 = f00ff000") or a register write
// ("reg 250c10 = 00000000").  Reads are left out.
inline std::string cfg_text(unsigned bus, unsigned dev, unsigned reg, u32 v) {
    char b[64];
    std::snprintf(b, sizeof b, "cfg %02x:%02x.0 %03x = %08x", bus, dev, reg, v);
    return b;
}
inline std::string reg_text(u64 off, u32 v) {
    char b[64];
    std::snprintf(b, sizeof b, "reg %06llx = %08x", static_cast<unsigned long long>(off), v);
    return b;
}

inline std::vector<std::string> decode_writes(const std::vector<Access>& log) {
    std::vector<std::string> out;
    u32 addr = 0;
    for (const Access& a : log) {
        if (a.kind != 'W') continue;
        if (a.offset == pcie2 + pex_reg::cfg_addr) {
            addr = u32(a.value);
            continue;
        }
        if (a.offset == pcie2 + pex_reg::cfg_data && a.size == 4) {
            unsigned reg = ((addr >> 24) & 0xF) << 8 | (addr & 0xFC);
            // The data register is little-endian: the CPU's view is swapped.
            out.push_back(cfg_text((addr >> 16) & 0xFF, (addr >> 11) & 0x1F, reg, __builtin_bswap32(u32(a.value))));
            continue;
        }
        out.push_back(reg_text(a.offset, u32(a.value)));
    }
    return out;
}

// The configuration cycles of the log (reads too), as "R/W bus:dev reg".
inline std::vector<std::string> cfg_cycles(const std::vector<Access>& log) {
    std::vector<std::string> out;
    u32 addr = 0;
    for (const Access& a : log) {
        if (a.kind == 'W' && a.offset == pcie2 + pex_reg::cfg_addr) addr = u32(a.value);
        else if (a.offset == pcie2 + pex_reg::cfg_data) {
            char b[48];
            std::snprintf(b, sizeof b, "%c %02x:%02x %03x", a.kind, (addr >> 16) & 0xFF, (addr >> 11) & 0x1F,
                          ((addr >> 24) & 0xF) << 8 | (addr & 0xFC));
            out.push_back(b);
        }
    }
    return out;
}

// Interface-module slot -> port device, hot-plug ports in device order.
inline std::vector<unsigned> slot_ports(BoardVariant v) {
    if (is_quill(v)) return {4, 6, 8, 1, 5, 7};
    return {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17};
}
inline std::vector<unsigned> hotplug_ports(BoardVariant v) {
    if (is_quill(v)) return {1, 4, 5, 6, 7, 8};
    return {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17};
}
inline unsigned fpga_port(BoardVariant v) { return is_quill(v) ? 9 : 18; }
inline unsigned fpga_bus(BoardVariant v) { return is_quill(v) ? 0xE : 0x18; }
inline unsigned c4_root_bus(BoardVariant v) { return is_quill(v) ? 15 : 25; }

// Log lines (level and text) since the last clear.
inline std::vector<std::string> texts() {
    std::vector<std::string> t;
    for (const LogLine& l : log_lines()) t.push_back(l.text);
    return t;
}

// The same without the board-variant predicates' lines.
inline std::vector<std::string> texts_without_predicates() {
    std::vector<std::string> t;
    for (const std::string& s : texts())
        if (s.rfind("pyxl3_is_quill", 0) != 0) t.push_back(s);
    return t;
}

inline std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}
inline std::string hex3(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%03x", v & 0xFFF);
    return b;
}

// The level of the first line whose text starts with `text`, or -1.
inline int level_of(const std::string& text) {
    for (const LogLine& l : log_lines())
        if (l.text.rfind(text, 0) == 0) return l.level;
    return -1;
}

// Lines whose text is exactly `text`.
inline int line_count(const std::string& text) {
    int n = 0;
    for (const LogLine& l : log_lines()) n += l.text == text;
    return n;
}

class PcieCard : public CardFixture {
protected:
    PcieController* ctrl(int n) { return pcie_controller(n); }
    PcieSwitch* sw() { return pcie_switch(); }
    // A function's configuration dword as the hardware holds it.
    u32 cfg(int ctrl_no, unsigned bus, unsigned dev, unsigned reg) {
        PcieFunction* f = pcie_controller(ctrl_no)->target(u8(bus), u8(PCI_DEVFN(dev, 0)));
        EXPECT_NE(f, nullptr) << "no function at " << bus << ":" << dev;
        return f ? f->raw32(reg) : 0xDEADBEEF;
    }
    static pci_dev* dev_at(unsigned bus, unsigned dev) {
        pci_dev* d = pci_get_bus_and_slot(bus, PCI_DEVFN(dev, 0));
        if (d) pci_dev_put(d);
        return d;
    }
};

}  // namespace pcibring
