// The bus scan: devices and bridges, bus numbers, BARs and bridge windows,
// the machine's fix-ups, BAR assignment, adding and removing devices, and
// the lookups.
#include <algorithm>
#include <cinttypes>
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/irq.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "drivers/pci/pci_internal.h"

using pci_core::S;

void (*pcibios_assign_resource_hook)(pci_dev* dev, pci_bus* bus) = nullptr;

namespace {

struct Fixup { pci_fixup_pass pass; u32 vendor, device; void (*hook)(pci_dev*); };
std::vector<Fixup>& fixups() {
    static std::vector<Fixup> v;
    return v;
}

void run_fixups(pci_fixup_pass pass, pci_dev* dev) {
    for (const Fixup& f : fixups())
        if (f.pass == pass && (f.vendor == PCI_ANY_ID || f.vendor == dev->vendor) &&
            (f.device == PCI_ANY_ID || f.device == dev->device))
            f.hook(dev);
}

u64 align_up(u64 v, u64 a) { return a ? (v + a - 1) / a * a : v; }

// Sizes one BAR (write all ones, read back, restore) into `res`.  Returns
// true for a 64-bit BAR (which uses the next register too).
bool read_bar(pci_dev* dev, int reg, resource* res) {
    pci_controller* hose = pci_bus_to_host(dev->bus);
    u32 l = 0, sz = 0;
    pci_read_config_dword(dev, reg, &l);
    pci_write_config_dword(dev, reg, ~0u);
    pci_read_config_dword(dev, reg, &sz);
    pci_write_config_dword(dev, reg, l);
    *res = resource{};
    if (!sz || sz == ~0u) return false;
    res->name = dev->name.c_str();
    if (l & PCI_BASE_ADDRESS_SPACE_IO) {
        u64 size = u64(~(sz & PCI_BASE_ADDRESS_IO_MASK) & 0xFFFF) + 1;
        u64 base = l & PCI_BASE_ADDRESS_IO_MASK;
        res->flags = IORESOURCE_IO | IORESOURCE_SIZEALIGN;
        res->start = base;
        res->end = base + size - 1;
        return false;
    }
    bool is64 = l & PCI_BASE_ADDRESS_MEM_TYPE_64;
    u64 mask = sz & PCI_BASE_ADDRESS_MEM_MASK;
    u64 base = l & PCI_BASE_ADDRESS_MEM_MASK;
    if (is64) {
        u32 lh = 0, szh = 0;
        pci_read_config_dword(dev, reg + 4, &lh);
        pci_write_config_dword(dev, reg + 4, ~0u);
        pci_read_config_dword(dev, reg + 4, &szh);
        pci_write_config_dword(dev, reg + 4, lh);
        mask |= u64(szh) << 32;
        base |= u64(lh) << 32;
    } else {
        mask |= 0xFFFFFFFF00000000ull;
    }
    u64 size = ~mask + 1;
    res->flags = IORESOURCE_MEM | IORESOURCE_SIZEALIGN | (is64 ? IORESOURCE_MEM_64 : 0) |
                 ((l & PCI_BASE_ADDRESS_MEM_PREFETCH) ? IORESOURCE_PREFETCH : 0);
    // An unprogrammed BAR keeps start 0 until it is assigned.
    res->start = base ? pcibios_bus_to_cpu(hose, base) : 0;
    res->end = res->start + size - 1;
    return is64;
}

// Windows of a bridge as its registers stand (all-zero registers: none).
void read_bridge_windows(pci_dev* dev) {
    pci_controller* hose = pci_bus_to_host(dev->bus);
    resource* r = &dev->resource[PCI_BRIDGE_RESOURCES];
    u8 io_base = 0, io_limit = 0;
    pci_read_config_byte(dev, PCI_IO_BASE, &io_base);
    pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit);
    u64 base = u64(io_base & 0xF0) << 8, limit = u64(io_limit & 0xF0) << 8;
    r[0] = resource{};
    if ((io_base || io_limit) && base <= limit)
        r[0] = {base, limit + 0xFFF, dev->name.c_str(), IORESOURCE_IO};
    u16 mb = 0, ml = 0;
    pci_read_config_word(dev, PCI_MEMORY_BASE, &mb);
    pci_read_config_word(dev, PCI_MEMORY_LIMIT, &ml);
    base = u64(mb & 0xFFF0) << 16;
    limit = u64(ml & 0xFFF0) << 16 | 0xFFFFF;
    r[1] = resource{};
    if ((mb || ml) && base <= limit)
        r[1] = {pcibios_bus_to_cpu(hose, base), pcibios_bus_to_cpu(hose, base) + (limit - base), dev->name.c_str(),
                IORESOURCE_MEM};
    u16 pb = 0, pl = 0;
    u32 pbu = 0, plu = 0;
    pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &pb);
    pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &pl);
    if (pb & 1) {
        pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &pbu);
        pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &plu);
    }
    base = u64(pbu) << 32 | u64(pb & 0xFFF0) << 16;
    limit = u64(plu) << 32 | u64(pl & 0xFFF0) << 16 | 0xFFFFF;
    r[2] = resource{};
    if (((pb & 0xFFF0) || (pl & 0xFFF0) || pbu || plu) && base <= limit)
        r[2] = {pcibios_bus_to_cpu(hose, base), pcibios_bus_to_cpu(hose, base) + (limit - base), dev->name.c_str(),
                IORESOURCE_MEM | IORESOURCE_PREFETCH | ((pb & 1) ? IORESOURCE_MEM_64 : 0)};
}

pci_dev* scan_device(pci_bus* bus, unsigned devfn) {
    u32 l = 0;
    if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, &l)) return nullptr;
    if (l == 0xFFFFFFFF || l == 0 || l == 0x0000FFFF || l == 0xFFFF0000) return nullptr;
    auto* dev = new pci_dev;
    dev->bus = bus;
    dev->devfn = devfn;
    dev->vendor = u16(l);
    dev->device = u16(l >> 16);
    dev->name = kasprintf_str("%04x:%02x:%02x.%u", pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));
    u32 cls = 0;
    pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
    dev->revision = u8(cls);
    dev->class_ = cls >> 8;
    u8 hdr = 0;
    pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr);
    dev->multifunction = hdr & PCI_HEADER_TYPE_MULTI;
    dev->hdr_type = hdr & 0x7F;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &dev->pin);
    int nbars = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? 2 : 6;
    for (int i = 0; i < nbars; i++)
        if (read_bar(dev, PCI_BASE_ADDRESS_0 + 4 * i, &dev->resource[i]) && i + 1 < nbars) i++;
    if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
        read_bridge_windows(dev);
    } else {
        pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
    }
    dev->pcie_cap = pci_find_capability(dev, PCI_CAP_ID_EXP);
    if (dev->pcie_cap) {
        u16 flags = 0;
        pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_FLAGS, &flags);
        dev->pcie_type = u8((flags & PCI_EXP_FLAGS_TYPE) >> 4);
    }
    dev->msi_cap = pci_find_capability(dev, PCI_CAP_ID_MSI);
    dev->dev.init_name = dev->name;
    dev->dev.bus = &pci_bus_type;
    dev->dev.parent = bus->self ? &bus->self->dev : nullptr;

    // The machine's resource fix-up comes after the kernel's own (the
    // bus-to-CPU conversion above), then the header fix-ups by id.
    if (ppc_md.pcibios_fixup_resources) ppc_md.pcibios_fixup_resources(dev);
    run_fixups(pci_fixup_header, dev);
    bus->devices.push_back(dev);
    S().devices.push_back(dev);
    return dev;
}

pci_dev* find_on_bus(pci_bus* bus, unsigned devfn) {
    for (pci_dev* d : bus->devices) if (d->devfn == devfn) return d;
    return nullptr;
}

std::vector<resource*> bus_windows(pci_bus* bus) {
    std::vector<resource*> w;
    for (resource* r : bus->resource)
        if (r && (r->flags & IORESOURCE_MEM) && r->end > r->start) w.push_back(r);
    return w;
}

bool overlaps(u64 a0, u64 a1, u64 b0, u64 b1) { return a0 <= b1 && b0 <= a1; }

void note_used(resource* win, u64 start, u64 end) { S().used[win].push_back({start, end}); }

bool alloc_in(resource* win, u64 size, u64* start) {
    u64 s = align_up(win->start, size);
    const auto& used = S().used[win];
    for (bool moved = true; moved;) {
        moved = false;
        if (s + size - 1 > win->end || s + size - 1 < s) return false;
        for (const auto& u : used)
            if (overlaps(s, s + size - 1, u.first, u.second)) {
                s = align_up(u.second + 1, size);
                moved = true;
            }
    }
    *start = s;
    return true;
}

// Records where BARs that already have an address sit, so assignment
// places new ones around them.
void note_assigned(pci_dev* dev) {
    for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
        resource* r = &dev->resource[i];
        if (!(r->flags & IORESOURCE_MEM) || !r->start) continue;
        for (pci_bus* b = dev->bus; b; b = b->parent)
            for (resource* w : bus_windows(b))
                if (r->start >= w->start && r->end <= w->end) {
                    note_used(w, r->start, r->end);
                    r->parent = w;
                    goto next;
                }
    next:;
    }
}

int scan_child_bus(pci_bus* bus);

int scan_bridge(pci_bus* bus, pci_dev* dev, int max) {
    auto* child = new pci_bus;
    child->parent = bus;
    child->self = dev;
    child->sysdata = bus->sysdata;
    child->ops = bus->ops;
    child->primary = bus->number;
    child->number = child->secondary = u8(max + 1);
    child->name = kasprintf_str("PCI Bus %04x:%02x", pci_domain_nr(bus), child->number);
    for (int i = 0; i < 3; i++) child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
    bus->children.push_back(child);
    dev->subordinate = child;
    u32 buses = 0;
    pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
    buses = (buses & 0xFF000000) | bus->number | u32(child->secondary) << 8 | 0xFFu << 16;
    pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
    max = scan_child_bus(child);
    child->subordinate = u8(max);
    pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, u8(max));
    return max;
}

int scan_child_bus(pci_bus* bus) {
    for (unsigned devfn = 0; devfn < 0x100; devfn += 8) pci_scan_slot(bus, devfn);
    int max = bus->secondary;
    std::vector<pci_dev*> devs = bus->devices;
    for (pci_dev* d : devs)
        if (d->hdr_type == PCI_HEADER_TYPE_BRIDGE && !d->subordinate) max = scan_bridge(bus, d, max);
    return max;
}

// Interrupt line of each new device, then the machine's fix-up.
void setup_irqs(pci_bus* bus) {
    for (pci_dev* d : bus->devices) {
        if (d->is_added) continue;
        u8 line = 0;
        pci_read_config_byte(d, PCI_INTERRUPT_LINE, &line);
        if (d->pin && line && line != 0xFF && !d->irq) d->irq = irq_create_mapping(irq_default_host(), line);
        if (ppc_md.pci_irq_fixup) ppc_md.pci_irq_fixup(d);
        if (d->subordinate) setup_irqs(d->subordinate);
    }
}

void add_device(pci_dev* dev) {
    run_fixups(pci_fixup_final, dev);
    dev->is_added = true;
    pci_core::pci_sysfs_add(dev);   // device_add binds a matching driver
}

void free_bus_tree(pci_bus* bus) {
    for (pci_bus* c : bus->children) free_bus_tree(c);
    bus->children.clear();
    S().dead_buses.push_back(bus);
}

}  // namespace

pci_fixup_registrar::pci_fixup_registrar(pci_fixup_pass pass, u32 vendor, u32 device, void (*hook)(pci_dev*)) {
    fixups().push_back({pass, vendor, device, hook});
}

bool pci_is_bridge(const pci_dev* d) { return d->hdr_type == PCI_HEADER_TYPE_BRIDGE; }

int pci_scan_slot(pci_bus* bus, unsigned devfn) {
    int found = 0;
    for (unsigned fn = 0; fn < 8; fn++) {
        pci_dev* d = find_on_bus(bus, devfn + fn);
        if (!d) {
            d = scan_device(bus, devfn + fn);
            if (d) found++;
        }
        if (fn == 0 && (!d || !d->multifunction)) break;
    }
    return found;
}

pci_bus* pcibios_scan_hose(pci_controller* hose, int first_busno) {
    pci_core::ensure_inventory();
    auto* bus = new pci_bus;
    bus->sysdata = hose;
    bus->ops = hose->ops;
    bus->number = bus->secondary = u8(first_busno);
    bus->name = kasprintf_str("PCI Bus %04x:%02x", hose->global_number, first_busno);
    bus->resource[0] = &hose->io_resource;
    for (int i = 0; i < 3; i++) bus->resource[i + 1] = &hose->mem_resources[i];
    hose->first_busno = first_busno;
    hose->bus = bus;
    int max = scan_child_bus(bus);
    bus->subordinate = u8(max);
    hose->last_busno = max;
    setup_irqs(bus);
    pci_bus_assign_resources(bus);
    return bus;
}

int pci_assign_resource(pci_dev* dev, int resno) {
    resource* r = &dev->resource[resno];
    if (!(r->flags & IORESOURCE_MEM)) return -EINVAL;
    u64 size = r->end - r->start + 1;
    bool pref = r->flags & IORESOURCE_PREFETCH;
    for (pci_bus* b = dev->bus; b; b = b->parent) {
        if (pcibios_assign_resource_hook) pcibios_assign_resource_hook(dev, b);
        std::vector<resource*> wins = bus_windows(b);
        // A prefetchable BAR prefers a prefetchable window; a
        // non-prefetchable one never goes into one.
        std::stable_sort(wins.begin(), wins.end(), [](resource* x, resource* y) {
            return (x->flags & IORESOURCE_PREFETCH) > (y->flags & IORESOURCE_PREFETCH);
        });
        for (resource* w : wins) {
            if ((w->flags & IORESOURCE_PREFETCH) && !pref) continue;
            u64 start;
            if (!alloc_in(w, size, &start)) continue;
            r->start = start;
            r->end = start + size - 1;
            r->parent = w;
            note_used(w, r->start, r->end);
            pci_update_resource(dev, resno);
            return 0;
        }
    }
    printk(KERN_ERR "PCI: Failed to allocate mem resource #%d:%" PRIx64 "@%" PRIx64 " for %s\n", resno, size,
           r->start, pci_name(dev));
    return -EBUSY;
}

void pci_bus_assign_resources(pci_bus* bus) {
    for (pci_dev* d : bus->devices) note_assigned(d);
    for (pci_dev* d : bus->devices) {
        int nbars = pci_is_bridge(d) ? 2 : 6;
        for (int i = 0; i < nbars; i++) {
            resource* r = &d->resource[i];
            if ((r->flags & IORESOURCE_MEM) && r->start == 0 && !r->parent) pci_assign_resource(d, i);
        }
        if (d->subordinate) pci_bus_assign_resources(d->subordinate);
    }
}

void pci_update_resource(pci_dev* dev, int resno) {
    resource* r = &dev->resource[resno];
    if (resno > PCI_STD_RESOURCE_END || !r->flags) return;
    int reg = PCI_BASE_ADDRESS_0 + 4 * resno;
    u64 bus_addr = pcibios_cpu_to_bus(pci_bus_to_host(dev->bus), r->start);
    u32 type = 0;
    if (r->flags & IORESOURCE_IO) type = PCI_BASE_ADDRESS_SPACE_IO;
    if (r->flags & IORESOURCE_MEM_64) type |= PCI_BASE_ADDRESS_MEM_TYPE_64;
    pci_write_config_dword(dev, reg, u32(bus_addr) | type);
    if (r->flags & IORESOURCE_MEM_64) pci_write_config_dword(dev, reg + 4, u32(bus_addr >> 32));
}

void pci_restore_bars(pci_dev* dev) {
    int nbars = pci_is_bridge(dev) ? 2 : 6;
    for (int i = 0; i < nbars; i++) pci_update_resource(dev, i);
}

void pci_bus_add_devices(pci_bus* bus) {
    std::vector<pci_dev*> devs = bus->devices;
    for (pci_dev* d : devs)
        if (!d->is_added) add_device(d);
    for (pci_dev* d : devs)
        if (d->subordinate && !d->is_removed) pci_bus_add_devices(d->subordinate);
}

unsigned pci_rescan_bus(pci_bus* bus) {
    unsigned found = 0;
    for (unsigned devfn = 0; devfn < 0x100; devfn += 8) found += unsigned(pci_scan_slot(bus, devfn));
    setup_irqs(bus);
    pci_bus_assign_resources(bus);
    pci_bus_add_devices(bus);
    return found;
}

void pci_core::release_bar_space(pci_dev* dev) {
    for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
        resource* r = &dev->resource[i];
        if (!r->parent) continue;
        auto& used = S().used[r->parent];
        std::erase_if(used, [r](const auto& u) { return u.first == r->start && u.second == r->end; });
        r->parent = nullptr;
    }
}

void pci_remove_bus_device(pci_dev* dev) {
    if (!dev || dev->is_removed) return;
    if (pci_bus* sub = dev->subordinate) {
        std::vector<pci_dev*> kids = sub->devices;
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) pci_remove_bus_device(*it);
        auto& sib = dev->bus->children;
        sib.erase(std::remove(sib.begin(), sib.end(), sub), sib.end());
        free_bus_tree(sub);
    }
    if (dev->is_added) pci_core::pci_sysfs_remove(dev);   // the driver's remove runs here
    pci_core::release_bar_space(dev);
    auto& on_bus = dev->bus->devices;
    on_bus.erase(std::remove(on_bus.begin(), on_bus.end(), dev), on_bus.end());
    auto& all = S().devices;
    all.erase(std::remove(all.begin(), all.end(), dev), all.end());
    dev->is_removed = true;
    S().dead_devs.push_back(dev);
    pci_dev_put(dev);
}

// ---- Lookup -------------------------------------------------------------------------------

pci_dev* pci_dev_get(pci_dev* dev) {
    if (dev) dev->refcount++;
    return dev;
}

void pci_dev_put(pci_dev* dev) {
    if (!dev) return;
    if (WARN_ON(dev->refcount <= 0)) return;
    dev->refcount--;   // a removed record is freed at the next reset
}

pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from) {
    const auto& all = S().devices;
    auto it = all.begin();
    if (from) {
        it = std::find(all.begin(), all.end(), from);
        if (it != all.end()) ++it;
    }
    pci_dev* found = nullptr;
    for (; it != all.end(); ++it)
        if ((vendor == PCI_ANY_ID || (*it)->vendor == vendor) && (device == PCI_ANY_ID || (*it)->device == device)) {
            found = pci_dev_get(*it);
            break;
        }
    pci_dev_put(from);
    return found;
}

pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned bus, unsigned devfn) {
    for (pci_dev* d : S().devices)
        if ((domain < 0 || pci_domain_nr(d->bus) == domain) && d->bus->number == bus && d->devfn == devfn)
            return pci_dev_get(d);
    return nullptr;
}

pci_dev* pci_get_bus_and_slot(unsigned bus, unsigned devfn) { return pci_get_domain_bus_and_slot(-1, bus, devfn); }

namespace {
pci_bus* find_bus_in(pci_bus* b, int busnr) {
    if (!b) return nullptr;
    if (b->number == busnr) return b;
    for (pci_bus* c : b->children)
        if (pci_bus* r = find_bus_in(c, busnr)) return r;
    return nullptr;
}
}  // namespace

pci_bus* pci_find_bus(int domain, int busnr) {
    for (pci_controller* h : S().hoses)
        if (h->global_number == domain)
            if (pci_bus* b = find_bus_in(h->bus, busnr)) return b;
    return nullptr;
}

std::vector<pci_dev*> pci_all_devices() { return S().devices; }

// ---- Boot-time scan -------------------------------------------------------------------------

int pcibios_init() {
    int next = 0;
    for (pci_controller* hose : S().hoses) {
        if (hose->bus) continue;
        pcibios_scan_hose(hose, next);
        next = hose->last_busno + 1;
    }
    for (pci_controller* hose : S().hoses)
        if (hose->bus) pci_bus_add_devices(hose->bus);
    return 0;
}
subsys_initcall(pcibios_init);

EXPORT_SYMBOL(pci_get_device);
EXPORT_SYMBOL(pci_get_bus_and_slot);
EXPORT_SYMBOL(pci_dev_get);
EXPORT_SYMBOL(pci_dev_put);
EXPORT_SYMBOL(pci_find_bus);
EXPORT_SYMBOL(pci_scan_slot);
EXPORT_SYMBOL(pci_bus_assign_resources);
EXPORT_SYMBOL(pci_bus_add_devices);
EXPORT_SYMBOL(pci_remove_bus_device);
EXPORT_SYMBOL(pci_restore_bars);
EXPORT_SYMBOL(pci_assign_resource);
