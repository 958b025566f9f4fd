// Host bridges and configuration access: the controller's address/data
// register pair (data little-endian), the shared accessors under pci_lock
// and the capability walk.
#include <cinttypes>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "drivers/pci/pci_internal.h"

DEFINE_SPINLOCK(pci_lock);

namespace pci_core {
State& S() {
    static State s;
    return s;
}
}  // namespace pci_core
using pci_core::S;

const std::vector<pci_controller*>& pci_hoses() { return S().hoses; }

pci_controller* pcibios_alloc_controller(device_node* dn) {
    if (fault_should_fail("pcibios_alloc_controller")) return nullptr;
    pci_core::ensure_inventory();
    auto* hose = new pci_controller;
    hose->global_number = int(S().hoses.size());
    hose->dn = dn;
    hose->name = dn ? dn->name : "pci";
    S().hoses.push_back(hose);
    return hose;
}

pci_controller* pci_bus_to_host(const pci_bus* bus) { return bus ? bus->sysdata : nullptr; }

namespace {

// Address word of a configuration cycle: enable, extended register bits,
// bus, device, function, dword register.
u32 cfg_address(unsigned bus, unsigned devfn, int where) {
    return 0x80000000u | (u32(where & 0xF00) << 16) | (bus & 0xFF) << 16 | (devfn & 0xFF) << 8 | u32(where & 0xFC);
}

int indirect_access(pci_bus* bus, unsigned devfn, int where, int size, u32* rd, u32 wr) {
    pci_controller* hose = pci_bus_to_host(bus);
    if (!hose || !hose->cfg_addr) return PCIBIOS_DEVICE_NOT_FOUND;
    if (ppc_md.pci_exclude_device && ppc_md.pci_exclude_device(hose, bus->number, u8(devfn)))
        return PCIBIOS_DEVICE_NOT_FOUND;
    // The controller's own header answers on its root bus as bus self_busno.
    unsigned bus_no = bus->number == hose->first_busno ? unsigned(hose->self_busno) : bus->number;
    out_be32(hose->cfg_addr, cfg_address(bus_no, devfn, where));
    volatile u8* data = static_cast<volatile u8*>(hose->cfg_data) + (where & 3);
    if (rd) {
        switch (size) {
        case 1: *rd = in_8(data); break;
        case 2: *rd = in_le16(data); break;
        default: *rd = in_le32(data); break;
        }
    } else {
        switch (size) {
        case 1: out_8(data, u8(wr)); break;
        case 2: out_le16(data, u16(wr)); break;
        default: out_le32(data, wr); break;
        }
    }
    return PCIBIOS_SUCCESSFUL;
}

int indirect_read_config(pci_bus* bus, unsigned devfn, int where, int size, u32* val) {
    return indirect_access(bus, devfn, where, size, val, 0);
}
int indirect_write_config(pci_bus* bus, unsigned devfn, int where, int size, u32 val) {
    return indirect_access(bus, devfn, where, size, nullptr, val);
}
pci_ops indirect_pci_ops = {indirect_read_config, indirect_write_config};

int bus_read(pci_bus* bus, unsigned devfn, int where, int size, u32* val) {
    if (where & (size - 1)) return PCIBIOS_BAD_REGISTER_NUMBER;
    if (!bus || !bus->ops) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    int rc;
    {
        SpinLockIrqSave hold(pci_lock);
        rc = bus->ops->read(bus, devfn, where, size, val);
    }
    if (rc) *val = ~0u;
    return rc;
}

int bus_write(pci_bus* bus, unsigned devfn, int where, int size, u32 val) {
    if (where & (size - 1)) return PCIBIOS_BAD_REGISTER_NUMBER;
    if (!bus || !bus->ops) return PCIBIOS_DEVICE_NOT_FOUND;
    SpinLockIrqSave hold(pci_lock);
    return bus->ops->write(bus, devfn, where, size, val);
}

u64 cells(const u8* p, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v = v << 32 | be32_load(p + 4 * i);
    return v;
}

int prop_cells(const device_node* np, const char* name, int dflt) {
    int len = 0;
    const void* p = np ? of_get_property(np, name, &len) : nullptr;
    return p && len >= 4 ? int(be32_load(p)) : dflt;
}

int log2_ceil(u64 v) {
    int n = 0;
    while ((1ull << n) < v) n++;
    return n;
}

}  // namespace

void setup_indirect_pci(pci_controller* hose, phys_addr_t cfg_addr, phys_addr_t cfg_data) {
    phys_addr_t page = cfg_addr & ~phys_addr_t(PAGE_SIZE - 1);
    u8* base = static_cast<u8*>(ioremap(page, PAGE_SIZE));
    hose->cfg_addr = base ? base + (cfg_addr - page) : nullptr;
    if (base && (cfg_data & ~phys_addr_t(PAGE_SIZE - 1)) == page) {
        hose->cfg_data = base + (cfg_data - page);
    } else {
        hose->cfg_data = ioremap(cfg_data, 4);
    }
    hose->ops = &indirect_pci_ops;
}

u64 pcibios_cpu_to_bus(const pci_controller* hose, phys_addr_t cpu) {
    if (hose)
        for (const auto& r : hose->ranges)
            if (cpu >= r.cpu_start && cpu - r.cpu_start < r.size) return r.bus_start + (cpu - r.cpu_start);
    return cpu;
}

phys_addr_t pcibios_bus_to_cpu(const pci_controller* hose, u64 bus_addr) {
    if (hose)
        for (const auto& r : hose->ranges)
            if (bus_addr >= r.bus_start && bus_addr - r.bus_start < r.size) return r.cpu_start + (bus_addr - r.bus_start);
    return bus_addr;
}

// Outbound ATMU of a controller: window n at 0xC00 + 0x20 * n.
namespace atmu {
constexpr u32 window(int n) { return 0xC00 + 0x20 * u32(n); }
constexpr u32 potar = 0x0, potear = 0x4, powbar = 0x8, powar = 0x10;
constexpr u32 powar_mem_rw = 0x80044000;   // enabled, memory read and write
}

int fsl_add_bridge(device_node* dn, int is_primary) {
    if (!dn) return -ENODEV;
    int len = 0;
    const u8* reg = static_cast<const u8*>(of_get_property(dn, "reg", &len));
    int pac = prop_cells(dn->parent, "#address-cells", 2);
    int psc = prop_cells(dn->parent, "#size-cells", 1);
    if (!reg || len < 4 * (pac + psc)) {
        printk(KERN_WARNING "Can't get pci register base!\n");
        return -ENOMEM;
    }
    phys_addr_t regs = cells(reg, pac);
    pci_controller* hose = pcibios_alloc_controller(dn);
    if (!hose) return -ENOMEM;
    hose->name = dn->full_name;
    hose->regs_phys = regs;
    const u8* br = static_cast<const u8*>(of_get_property(dn, "bus-range", &len));
    if (br && len >= 8) {
        hose->first_busno = int(be32_load(br));
        hose->last_busno = int(be32_load(br + 4));
    }
    hose->regs = ioremap(regs, 0x1000);
    setup_indirect_pci(hose, regs + 0x000, regs + 0x004);
    printk(KERN_INFO "Found FSL PCI host bridge at 0x%016" PRIx64 ". Firmware bus number: %d->%d\n", regs,
           hose->first_busno, hose->last_busno);

    // ranges: 3 PCI cells (space, address), parent address, 2 size cells.
    const u8* rg = static_cast<const u8*>(of_get_property(dn, "ranges", &len));
    int entry = 4 * (3 + pac + 2);
    int nmem = 0;
    if (hose->regs)
        for (int n = 1; n < 5; n++) out_be32(static_cast<u8*>(hose->regs) + atmu::window(n) + atmu::powar, 0);
    for (int off = 0; rg && off + entry <= len; off += entry) {
        u32 space = be32_load(rg + off);
        u64 bus_addr = cells(rg + off + 4, 2);
        u64 cpu = cells(rg + off + 12, pac);
        u64 size = cells(rg + off + 12 + 4 * pac, 2);
        if (!size) continue;
        if (((space >> 24) & 3) == 1) {   // I/O space
            hose->io_resource = {cpu, cpu + size - 1, "PCI I/O", IORESOURCE_IO};
            continue;
        }
        if (nmem == 3) continue;
        unsigned long flags = IORESOURCE_MEM | ((space & 0x40000000) ? IORESOURCE_PREFETCH : 0);
        hose->mem_resources[nmem] = {cpu, cpu + size - 1, "PCI mem", flags};
        hose->ranges.push_back({cpu, bus_addr, size, flags});
        nmem++;
        if (hose->regs && nmem < 5) {
            u8* w = static_cast<u8*>(hose->regs) + atmu::window(nmem);
            out_be32(w + atmu::potar, u32(bus_addr >> 12));
            out_be32(w + atmu::potear, u32(bus_addr >> 44));
            out_be32(w + atmu::powbar, u32(cpu >> 12));
            out_be32(w + atmu::powar, atmu::powar_mem_rw | u32(log2_ceil(size) - 1));
        }
    }
    // One inbound window over RAM, from bus address 0.
    hose->dma_window_base_cur = 0;
    hose->dma_window_size = 1ull << log2_ceil(phys_ram_size() ? phys_ram_size() : 1);
    (void)is_primary;
    return 0;
}

// ---- Accessors -----------------------------------------------------------------------

int pci_bus_read_config_byte(pci_bus* bus, unsigned devfn, int where, u8* val) {
    u32 v = 0;
    int rc = bus_read(bus, devfn, where, 1, &v);
    *val = u8(v);
    return rc;
}
int pci_bus_read_config_word(pci_bus* bus, unsigned devfn, int where, u16* val) {
    u32 v = 0;
    int rc = bus_read(bus, devfn, where, 2, &v);
    *val = u16(v);
    return rc;
}
int pci_bus_read_config_dword(pci_bus* bus, unsigned devfn, int where, u32* val) {
    return bus_read(bus, devfn, where, 4, val);
}
int pci_bus_write_config_byte(pci_bus* bus, unsigned devfn, int where, u8 val) { return bus_write(bus, devfn, where, 1, val); }
int pci_bus_write_config_word(pci_bus* bus, unsigned devfn, int where, u16 val) { return bus_write(bus, devfn, where, 2, val); }
int pci_bus_write_config_dword(pci_bus* bus, unsigned devfn, int where, u32 val) { return bus_write(bus, devfn, where, 4, val); }

int pci_read_config_byte(pci_dev* dev, int where, u8* val) { return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val); }
int pci_read_config_word(pci_dev* dev, int where, u16* val) { return pci_bus_read_config_word(dev->bus, dev->devfn, where, val); }
int pci_read_config_dword(pci_dev* dev, int where, u32* val) { return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val); }
int pci_write_config_byte(pci_dev* dev, int where, u8 val) { return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val); }
int pci_write_config_word(pci_dev* dev, int where, u16 val) { return pci_bus_write_config_word(dev->bus, dev->devfn, where, val); }
int pci_write_config_dword(pci_dev* dev, int where, u32 val) { return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val); }

// ---- Capabilities ------------------------------------------------------------------------

namespace {
int find_cap_from(pci_bus* bus, unsigned devfn, u8 pos, int cap) {
    for (int ttl = 48; ttl-- > 0;) {
        pci_bus_read_config_byte(bus, devfn, pos, &pos);
        pos &= 0xFC;
        if (pos < 0x40) break;
        u8 id = 0;
        pci_bus_read_config_byte(bus, devfn, pos + PCI_CAP_LIST_ID, &id);
        if (id == 0xFF) break;
        if (id == cap) return pos;
        pos += PCI_CAP_LIST_NEXT;
    }
    return 0;
}
}  // namespace

int pci_bus_find_capability(pci_bus* bus, unsigned devfn, int cap) {
    u16 status = 0;
    pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
    if (status == 0xFFFF || !(status & PCI_STATUS_CAP_LIST)) return 0;
    return find_cap_from(bus, devfn, PCI_CAPABILITY_LIST, cap);
}

int pci_find_capability(pci_dev* dev, int cap) { return pci_bus_find_capability(dev->bus, dev->devfn, cap); }

int pci_find_next_capability(pci_dev* dev, int pos, int cap) {
    return find_cap_from(dev->bus, dev->devfn, u8(pos + PCI_CAP_LIST_NEXT), cap);
}

EXPORT_SYMBOL(pci_lock);
EXPORT_SYMBOL(pci_bus_read_config_byte);
EXPORT_SYMBOL(pci_bus_read_config_word);
EXPORT_SYMBOL(pci_bus_read_config_dword);
EXPORT_SYMBOL(pci_bus_write_config_byte);
EXPORT_SYMBOL(pci_bus_write_config_word);
EXPORT_SYMBOL(pci_bus_write_config_dword);
EXPORT_SYMBOL(pci_read_config_byte);
EXPORT_SYMBOL(pci_read_config_word);
EXPORT_SYMBOL(pci_read_config_dword);
EXPORT_SYMBOL(pci_write_config_byte);
EXPORT_SYMBOL(pci_write_config_word);
EXPORT_SYMBOL(pci_write_config_dword);
EXPORT_SYMBOL(pci_find_capability);
EXPORT_SYMBOL(pci_bus_find_capability);
