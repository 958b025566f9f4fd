// Scan-time fix-ups of the card's PCIe tree: every bridge of the card gets
// fixed forwarding windows from the variant's table, memory behind the
// switch is marked prefetchable, buses 13 and 14 get memory decoding, and
// the root port of controller 2 takes MPIC source 2 as its interrupt.
#include "board/marlo.h"
#include "board/pyxl3.h"
#include "board/pyxl3_pci.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/pci.h"
#include "kern/printk.h"

// ---- Variant ------------------------------------------------------------------------------
// Without the GPIO mapping no variant can be told.
static int pex_variant_code() {
    if (!gccsr_gpio) return -1;
    return pyxl3_gpio::variant_code(in_be32(gccsr_gpio + pyxl3_gpio::data));
}

static bool pex_variant_bits_clear() { return pex_variant_code() == pyxl3_gpio::code_spire; }

// Tests the quill helpers before the GPIO bits, so quill wins if both tests hold.
// pyxl3_pex_board_scan asks in the opposite order and would answer spire there; swapping one for
// the other can change which bridge table and ports a card gets.
pyxl3_pex_board pyxl3_pex_board_asked() {
    if (pyxl3_is_quill_400_pyxl() || pyxl3_is_quill_200_pyxl()) return pyxl3_pex_board::quill;
    if (pex_variant_bits_clear()) return pyxl3_pex_board::spire;
    return pyxl3_pex_board::unknown;
}

// The GPIO code is asked first here, so the quill helpers are not called at all once it reads as
// spire.
pyxl3_pex_board pyxl3_pex_board_scan() {
    if (pex_variant_bits_clear()) return pyxl3_pex_board::spire;
    if (pyxl3_is_quill_400_pyxl() || pyxl3_is_quill_200_pyxl()) return pyxl3_pex_board::quill;
    return pyxl3_pex_board::unknown;
}

// Decides from a single variant read and never calls the quill helpers. Both quill codes give the
// same board, since the tables do not tell them apart.
pyxl3_pex_board pyxl3_pex_board_quiet() {
    switch (pex_variant_code()) {
    case pyxl3_gpio::code_spire: return pyxl3_pex_board::spire;
    case pyxl3_gpio::code_quill_200:
    case pyxl3_gpio::code_quill_400: return pyxl3_pex_board::quill;
    default: return pyxl3_pex_board::unknown;
    }
}

// ---- Slot maps ------------------------------------------------------------------------------
const u8 pyxl3_quill_slot_dev[pyxl3_switch::quill_slots] = {4, 6, 8, 1, 5, 7};
// Device 9 has no slot, so the offset changes halfway: slot 7 is device 8, but slot 8 is device 10
// and slot 15 is device 17.
const u8 pyxl3_spire_slot_dev[pyxl3_switch::spire_slots] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17};

// Slots count from 0 and the result is a device number on the switch's bus: slot 3 is device 1 on
// quill but device 4 on spire. An unknown board or a slot out of range gives -1, which callers
// must test before using it as a device.
int pyxl3_slot_port(pyxl3_pex_board board, int slot) {
    if (board == pyxl3_pex_board::quill && slot >= 0 && slot < pyxl3_switch::quill_slots)
        return pyxl3_quill_slot_dev[slot];
    if (board == pyxl3_pex_board::spire && slot >= 0 && slot < pyxl3_switch::spire_slots)
        return pyxl3_spire_slot_dev[slot];
    return -1;
}

// ---- Bridge-window tables -------------------------------------------------------------------
// Every listed bridge forwards one prefetchable range and nothing else.
namespace {
constexpr unsigned long pref_flags = IORESOURCE_MEM | IORESOURCE_PREFETCH;
constexpr u64 im_window_base = 0x400000000ull;
constexpr u64 im_window_size = 0x80000000ull;   // 2 GiB per hot-plug port

constexpr pci_bridge_fixup_rec pref(u32 bus, u32 dev, u64 start, u64 end) {
    pci_bridge_fixup_rec r{};
    r.bus = bus;
    r.devfn = PCI_DEVFN(dev, 0);
    r.res[2].start = start;
    r.res[2].end = end;
    r.res[2].flags = pref_flags;
    return r;
}
// The k-th hot-plug port of the switch.
constexpr pci_bridge_fixup_rec im_port(u32 dev, u64 k) {
    return pref(pyxl3_switch::bus, dev, im_window_base + k * im_window_size,
                im_window_base + (k + 1) * im_window_size - 1);
}
}  // namespace

#define PYXL3_COMMON_BRIDGES                                \
    pref(0, 0, 0xFE0000000ull, 0xFE0FFFFFFull),             \
    pref(1, 0, 0xFE0000000ull, 0xFE0FFFFFFull),             \
    pref(2, 1, 0xFE0000000ull, 0xFE07FFFFFull),             \
    pref(2, 2, 0xFE0800000ull, 0xFE0FFFFFFull),             \
    pref(5, 0, 0x400000000ull, 0xFFFFFFFFFull),             \
    pref(6, 0, 0x400000000ull, 0xFFFFFFFFFull)

const pci_bridge_fixup_rec pci_bridge_fixup_tbl_pyxl3_spire[PYXL3_SPIRE_BRIDGE_ROWS] = {
    PYXL3_COMMON_BRIDGES,
    im_port(1, 0), im_port(2, 1), im_port(3, 2), im_port(4, 3),
    im_port(5, 4), im_port(6, 5), im_port(7, 6), im_port(8, 7),
    im_port(10, 8), im_port(11, 9), im_port(12, 10), im_port(13, 11),
    im_port(14, 12), im_port(15, 13), im_port(16, 14), im_port(17, 15),
    // the port to the I/O FPGA
    pref(pyxl3_switch::bus, pyxl3_switch::spire_fpga_port, 0xFC0000000ull, 0xFC00FFFFFull),
    pref(25, 0, 0xFE2000000ull, 0xFE20FFFFFull),    // controller 4's root port
};

const pci_bridge_fixup_rec pci_bridge_fixup_tbl_pyxl3_quill[PYXL3_QUILL_BRIDGE_ROWS] = {
    PYXL3_COMMON_BRIDGES,
    im_port(1, 0), im_port(4, 1), im_port(5, 2), im_port(6, 3), im_port(7, 4), im_port(8, 5),
    pref(pyxl3_switch::bus, pyxl3_switch::quill_fpga_port, 0xFC0000000ull, 0xFC00FFFFFull),
    pref(15, 0, 0xFE2000000ull, 0xFE20FFFFFull),
};

#undef PYXL3_COMMON_BRIDGES

const pci_irq_fixup_rec pci_irq_fixup_tbl[1] = {{5, PCI_DEVFN(0, 0), 2}};

// ---- Bridge windows and BAR types -------------------------------------------------------------
namespace {
constexpr unsigned prefetch_bus_first = 3, prefetch_bus_last = 26;
constexpr unsigned mem_enable_bus_a = 13, mem_enable_bus_b = 14;
constexpr int board_subtype_vorpal_bus = 14;
// Hexadecimal, so this is 20 and not the bus number 14 of the line before.
constexpr int tolva_subtype_vorpal = 0x14;

// Any board other than spire selects the quill table, so the caller must rule out unknown first. A
// null result means the device is not a listed bridge.
const pci_bridge_fixup_rec* find_bridge_row(pyxl3_pex_board board, unsigned bus, unsigned devfn) {
    const pci_bridge_fixup_rec* tbl = board == pyxl3_pex_board::spire ? pci_bridge_fixup_tbl_pyxl3_spire
                                                                      : pci_bridge_fixup_tbl_pyxl3_quill;
    int rows = board == pyxl3_pex_board::spire ? PYXL3_SPIRE_BRIDGE_ROWS : PYXL3_QUILL_BRIDGE_ROWS;
    for (int i = 0; i < rows; i++)
        if (tbl[i].bus == bus && tbl[i].devfn == devfn) return &tbl[i];
    return nullptr;
}

// Packs base and limit into one register pair, base in the low half, in steps of 1 MiB. For
// 0xFE0800000 to 0xFE0FFFFFF the base half is 0xE080 and the limit half 0xE0F0, giving 0xE0F0E080.
// Bits 32 and up are lost here and must be written separately.
u32 window_word(const resource& r) {
    return u32((r.start >> 16) & 0xFFF0) | u32(r.end & 0xFFF00000);
}

// The bridge's header follows the windows just copied into its resources.
void program_bridge_windows(pci_dev* dev) {
    const resource& io = dev->resource[PCI_BRIDGE_RESOURCES];
    const resource& mem = dev->resource[PCI_BRIDGE_RESOURCES + 1];
    const resource& pf = dev->resource[PCI_BRIDGE_RESOURCES + 2];
    // No row of either table sets I/O flags, so listed bridges take the closing branch.
    if (io.flags) {
        pci_write_config_word(dev, PCI_IO_BASE, u16(((io.start >> 8) & 0xF0) | (io.end & 0xF000)));
        pci_write_config_dword(dev, PCI_IO_BASE_UPPER16, u32(io.end & 0xFFFF0000));
    } else {
        pci_write_config_word(dev, PCI_IO_BASE, 0x00F0);   // base above limit: closed
        pci_write_config_dword(dev, PCI_IO_BASE_UPPER16, 0x0000FFFF);
    }
    // The closed value puts the base at 0xFFF00000 and the limit at 0x000FFFFF, so no address can
    // match.
    pci_write_config_dword(dev, PCI_MEMORY_BASE, mem.flags ? window_word(mem) : 0x0000FFF0);
    if (pf.flags) {
        pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, window_word(pf));
        // The port windows start above 4 GiB, so the upper words are essential: 0x400000000 has a
        // low base of 0 and an upper word of 4.
        pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, u32(pf.start >> 32));
        pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, u32(pf.end >> 32));
    } else {
        pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000FFF0);
        pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xFFFFFFFF);
        pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
    }
}
}  // namespace

void marlo_pcibios_fixup_resources(pci_dev* dev) {
    printk(KERN_INFO "marlo_pcibios_fixup_resources vendor:%x device:%x\n", dev->vendor, dev->device);
    if (dev->vendor == PCI_VENDOR_ID_BOARD && dev->device == PCI_DEVICE_ID_BOARD_VORPAL) {
        printk(KERN_ALERT "vorpal found!!");
        if (dev->bus && dev->bus->number == board_subtype_vorpal_bus) tolva_subtype = tolva_subtype_vorpal;
    }
    // Runs before the variant is looked up, so these buses get memory decoding even on a board
    // that is not recognised.
    if (dev->bus && (dev->bus->number == mem_enable_bus_a || dev->bus->number == mem_enable_bus_b)) {
        u16 cmd = 0;
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY);
        printk(KERN_INFO "Enabling MEM space for bus:%d and %04X:%04X\n", dev->bus->number, dev->vendor,
               dev->device);
    }

    pyxl3_pex_board board = pyxl3_pex_board_scan();
    if (board == pyxl3_pex_board::unknown) {
        printk(KERN_INFO "PCIfixup, invalid boardtype exiting\n");
        return;
    }
    if (!dev->bus) return;

    unsigned bus = dev->bus->number;
    if (const pci_bridge_fixup_rec* row = find_bridge_row(board, bus, dev->devfn)) {
        for (int i = 0; i < 3; i++) {
            resource& r = dev->resource[PCI_BRIDGE_RESOURCES + i];
            // Clears the whole resource first, so that fields the table does not carry keep
            // nothing from the earlier scan.
            r = resource{};
            r.start = row->res[i].start;
            r.end = row->res[i].end;
            r.flags = row->res[i].flags;
            r.name = pci_name(dev);
        }
        program_bridge_windows(dev);
        // A listed bridge is finished here and never reaches the prefetch marking below, even on a
        // bus within that range.
        return;
    }
    if (bus < prefetch_bus_first || bus > prefetch_bus_last) return;
    for (int i = PCI_STD_RESOURCES; i <= PCI_STD_RESOURCE_END; i++) {
        resource& r = dev->resource[i];
        if (!(r.flags & IORESOURCE_MEM)) continue;
        // Only the kernel's view changes; the BAR itself is not written. The listed bridges have
        // their non-prefetchable windows closed, so memory behind them must count as prefetchable
        // to fit a window that is forwarded.
        r.flags |= IORESOURCE_PREFETCH;
        printk(KERN_INFO "Setting prefetch type for bus:%d\n", int(bus));
    }
}

// ---- Interrupt routing ------------------------------------------------------------------------
void marlo_pci_irq_fixup(pci_dev* dev) {
    if (!dev->bus) return;
    for (const pci_irq_fixup_rec& row : pci_irq_fixup_tbl) {
        if (dev->bus->number != row.bus || dev->devfn != row.devfn) continue;
        // The source was mapped when the board's interrupts were set up.
        unsigned virq = irq_find_mapping(irq_default_host(), row.mpic_source);
        // Leaving before any write keeps the device's irq and its interrupt line register as they
        // were.
        if (virq == NO_IRQ) {
            printk(KERN_ERR "marlo_pci_irq_fixup: MPIC source %u is not mapped, %s keeps irq %u\n", row.mpic_source,
                   pci_name(dev), dev->irq);
            return;
        }
        dev->irq = virq;
        set_irq_type(virq, IRQ_TYPE_LEVEL_LOW);
        // The register holds one byte, so a number above 255 is cut here, while dev->irq keeps it
        // whole.
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, u8(virq));
        return;
    }
}
