// PCI drivers and devices in the device model: id matching, probe and
// remove, enable/disable, regions, bus mastering, MSI, the sysfs files of
// /sys/bus/pci/devices, the inventory and the reset.
#include <algorithm>
#include <cinttypes>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/inventory.h"
#include "kern/irq.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "drivers/pci/pci_internal.h"

using pci_core::S;

namespace {

// The driver list, for lookups from the bus (which may run on a hot-plug
// thread while a module registers its driver).  Never held across a probe.
registry_lock& pci_drivers_lock() {
    static registry_lock m("pci_drivers_lock");
    return m;
}

pci_dev* find_pci_dev(device* d) {
    for (pci_dev* p : S().devices) if (&p->dev == d) return p;
    for (pci_dev* p : S().dead_devs) if (&p->dev == d) return p;
    return nullptr;
}

int pci_bus_match(device* dev, device_driver* drv) {
    pci_driver* pdrv = pci_core::driver_of(drv);
    pci_dev* pdev = find_pci_dev(dev);
    return pdrv && pdev && pci_match_id(pdrv->id_table, pdev) ? 1 : 0;
}

int pci_device_probe(device* dev) {
    pci_driver* pdrv = pci_core::driver_of(dev->driver);
    pci_dev* pdev = find_pci_dev(dev);
    if (!pdrv || !pdev) return -ENODEV;
    const pci_device_id* id = pci_match_id(pdrv->id_table, pdev);
    if (!id || !pdrv->probe) return -ENODEV;
    pdev->driver = pdrv;
    pci_dev_get(pdev);
    int rc = pdrv->probe(pdev, id);
    if (rc < 0) {
        pdev->driver = nullptr;
        pci_dev_put(pdev);
        return rc;
    }
    return 0;
}

int pci_device_remove(device* dev) {
    pci_dev* pdev = find_pci_dev(dev);
    if (!pdev || !pdev->driver) return 0;
    if (pdev->driver->remove) pdev->driver->remove(pdev);
    pdev->driver = nullptr;
    pci_dev_put(pdev);
    return 0;
}

// ---- sysfs ------------------------------------------------------------------------------

pci_dev* attr_dev(device* d) { return find_pci_dev(d); }

ssize_t show_vendor(device* d, device_attribute*, char* buf) {
    return kscnprintf(buf, PAGE_SIZE, "0x%04x\n", attr_dev(d)->vendor);
}
ssize_t show_device(device* d, device_attribute*, char* buf) {
    return kscnprintf(buf, PAGE_SIZE, "0x%04x\n", attr_dev(d)->device);
}
ssize_t show_subsystem_vendor(device* d, device_attribute*, char* buf) {
    return kscnprintf(buf, PAGE_SIZE, "0x%04x\n", attr_dev(d)->subsystem_vendor);
}
ssize_t show_subsystem_device(device* d, device_attribute*, char* buf) {
    return kscnprintf(buf, PAGE_SIZE, "0x%04x\n", attr_dev(d)->subsystem_device);
}
ssize_t show_class(device* d, device_attribute*, char* buf) {
    return kscnprintf(buf, PAGE_SIZE, "0x%06x\n", attr_dev(d)->class_);
}
ssize_t show_irq(device* d, device_attribute*, char* buf) {
    return kscnprintf(buf, PAGE_SIZE, "%u\n", attr_dev(d)->irq);
}
ssize_t show_enable(device* d, device_attribute*, char* buf) {
    return kscnprintf(buf, PAGE_SIZE, "%u\n", attr_dev(d)->enable_cnt > 0 ? 1u : 0u);
}
ssize_t show_resource(device* d, device_attribute*, char* buf) {
    pci_dev* p = attr_dev(d);
    int n = 0;
    int lines = pci_is_bridge(p) ? PCI_NUM_RESOURCES : PCI_ROM_RESOURCE + 1;
    for (int i = 0; i < lines; i++) {
        const resource& r = p->resource[i];
        n += kscnprintf(buf + n, PAGE_SIZE - size_t(n), "0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64 "\n",
                        r.flags ? r.start : 0, r.flags ? r.end : 0, u64(r.flags));
    }
    return n;
}
// The raw configuration space; as on the card's kernel, a reader without
// CAP_SYS_ADMIN sees only the standard 64-byte header.
ssize_t show_config(device* d, device_attribute*, char* buf) {
    pci_dev* p = attr_dev(d);
    int size = pci_is_pcie(p) ? PCI_CFG_SPACE_EXP_SIZE : PCI_CFG_SPACE_SIZE;
    if (!capable(CAP_SYS_ADMIN)) size = 64;
    for (int off = 0; off < size; off += 4) {
        u32 v = 0;
        pci_read_config_dword(p, off, &v);
        le32_store(buf + off, v);
    }
    return size;
}

device_attribute pci_attrs[] = {
    {"vendor", 0444, show_vendor, nullptr},
    {"device", 0444, show_device, nullptr},
    {"subsystem_vendor", 0444, show_subsystem_vendor, nullptr},
    {"subsystem_device", 0444, show_subsystem_device, nullptr},
    {"class", 0444, show_class, nullptr},
    {"irq", 0444, show_irq, nullptr},
    {"enable", 0444, show_enable, nullptr},
    {"resource", 0444, show_resource, nullptr},
    {"config", 0444, show_config, nullptr},
};

const std::string bus_devices_dir = "/sys/bus/pci/devices";

// The "pci0001:05" device above a hose's root bus.
device* hose_root_device(pci_controller* hose) {
    std::string name = kasprintf_str("pci%04x:%02x", hose->global_number, hose->first_busno);
    for (device* d : S().hose_devices) if (d->init_name == name) return d;
    auto* d = new device;
    d->init_name = name;
    if (device_register(d)) {
        S().dead_roots.push_back(d);
        return nullptr;
    }
    S().hose_devices.push_back(d);
    return d;
}

std::string describe(const pci_dev* d) { return std::string(pci_name(d)); }

void pci_inventory(Inventory& inv) {
    {
        std::lock_guard<registry_lock> g(pci_drivers_lock());
        for (pci_driver* drv : S().drivers) inv.insert(std::string("pci: driver ") + drv->name);
    }
    auto add_dev = [&](const pci_dev* d) {
        if (d->driver) inv.insert("pci: " + describe(d) + " bound to " + d->driver->name);
        for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
            if (d->region_mask & (1u << i))
                inv.insert("pci: " + describe(d) + " region " + std::to_string(i) + " " + d->region_name);
        if (d->msi_enabled) inv.insert("pci: " + describe(d) + " msi virq " + std::to_string(d->irq));
        if (d->enable_cnt > 0) inv.insert("pci: " + describe(d) + " enabled");
        if (d->is_busmaster) inv.insert("pci: " + describe(d) + " bus master");
        // One reference belongs to the bus while present, one to a bound driver.
        int base = (d->is_removed ? 0 : 1) + (d->driver ? 1 : 0);
        for (int i = base; i < d->refcount; i++) inv.insert("pci: reference to " + describe(d));
    };
    for (const pci_dev* d : S().devices) add_dev(d);
    for (const pci_dev* d : S().dead_devs)
        if (d->refcount > 0) add_dev(d);
}

void pci_reset() {
    pci_core::State& s = S();
    // Free what the previous reset left behind: no service refers to it now.
    // This boot's records stay until the next reset (the device core may
    // still walk its own lists while it resets).
    s.free_dead();
    s.retire();
    // Everything else goes back to its boot value by assignment; the
    // records just retired carry over into the fresh state.
    auto devs = std::move(s.dead_devs);
    auto buses = std::move(s.dead_buses);
    auto hoses = std::move(s.dead_hoses);
    auto roots = std::move(s.dead_roots);
    s = pci_core::State{};
    s.dead_devs = std::move(devs);
    s.dead_buses = std::move(buses);
    s.dead_hoses = std::move(hoses);
    s.dead_roots = std::move(roots);
    pcibios_assign_resource_hook = nullptr;
}
kernel_reset_hook(pci_reset);

}  // namespace

void pci_core::State::free_dead() {
    for (pci_dev* d : dead_devs) delete d;
    for (pci_bus* b : dead_buses) delete b;
    for (pci_controller* h : dead_hoses) delete h;
    for (device* d : dead_roots) delete d;
    dead_devs.clear();
    dead_buses.clear();
    dead_hoses.clear();
    dead_roots.clear();
}

void pci_core::State::retire() {
    for (pci_dev* d : devices) dead_devs.push_back(d);
    for (pci_controller* h : hoses) {
        if (h->bus) {
            std::vector<pci_bus*> stack{h->bus};
            while (!stack.empty()) {
                pci_bus* b = stack.back();
                stack.pop_back();
                for (pci_bus* c : b->children) stack.push_back(c);
                dead_buses.push_back(b);
            }
        }
        dead_hoses.push_back(h);
    }
    for (device* d : hose_devices) dead_roots.push_back(d);
    devices.clear();
    hoses.clear();
    hose_devices.clear();
}

pci_core::State::~State() {
    retire();
    free_dead();
}

bus_type pci_bus_type = {"pci", pci_bus_match, pci_device_probe, pci_device_remove};

void pci_core::ensure_inventory() {
    static bool done = false;
    // The bus's directories exist as long as the PCI core runs.
    vfs_mkdir_p(bus_devices_dir, 0755);
    vfs_mkdir_p("/sys/bus/pci/drivers", 0755);
    if (done) return;
    done = true;
    inventory_register_source("pci", pci_inventory);
}

pci_driver* pci_core::driver_of(device_driver* drv) {
    std::lock_guard<registry_lock> g(pci_drivers_lock());
    for (pci_driver* d : S().drivers) if (&d->driver == drv) return d;
    return nullptr;
}

pci_dev* to_pci_dev(device* d) { return find_pci_dev(d); }

void pci_core::pci_sysfs_add(pci_dev* dev) {
    if (!dev->dev.parent) dev->dev.parent = hose_root_device(pci_bus_to_host(dev->bus));
    // device_add binds the first matching driver.
    if (device_register(&dev->dev)) {
        printk(KERN_ERR "PCI: %s: cannot register device\n", pci_name(dev));
        return;
    }
    for (device_attribute& a : pci_attrs) device_create_file(&dev->dev, &a);
    vfs_mkdir_p(bus_devices_dir, 0755);
    vfs_add_node(bus_devices_dir + "/" + dev->name, NodeKind::symlink, 0777, nullptr,
                 const_cast<char*>(dev->dev.sysfs_path.c_str()));
}

void pci_core::pci_sysfs_remove(pci_dev* dev) {
    if (!dev->dev.registered) return;
    vfs_remove_node(bus_devices_dir + "/" + dev->name);
    device_unregister(&dev->dev);   // unbinds: the driver's remove runs
}

const pci_device_id* pci_match_id(const pci_device_id* ids, const pci_dev* dev) {
    for (; ids && (ids->vendor || ids->device || ids->class_mask); ids++) {
        if ((ids->vendor == PCI_ANY_ID || ids->vendor == dev->vendor) &&
            (ids->device == PCI_ANY_ID || ids->device == dev->device) &&
            (ids->subvendor == PCI_ANY_ID || ids->subvendor == dev->subsystem_vendor) &&
            (ids->subdevice == PCI_ANY_ID || ids->subdevice == dev->subsystem_device) &&
            !((ids->class_ ^ dev->class_) & ids->class_mask))
            return ids;
    }
    return nullptr;
}

int pci_register_driver(pci_driver* drv) {
    if (fault_should_fail("pci_register_driver")) return -ENOMEM;
    pci_core::ensure_inventory();
    drv->driver.name = drv->name;
    drv->driver.bus = &pci_bus_type;
    {
        std::lock_guard<registry_lock> g(pci_drivers_lock());
        S().drivers.push_back(drv);
    }
    int rc = driver_register(&drv->driver);   // probes the matching devices
    if (rc) {
        std::lock_guard<registry_lock> g(pci_drivers_lock());
        auto& v = S().drivers;
        v.erase(std::remove(v.begin(), v.end(), drv), v.end());
    }
    return rc;
}

void pci_unregister_driver(pci_driver* drv) {
    {
        std::lock_guard<registry_lock> g(pci_drivers_lock());
        auto& v = S().drivers;
        if (std::find(v.begin(), v.end(), drv) == v.end()) return;
    }
    driver_unregister(&drv->driver);   // remove runs for each bound device
    std::lock_guard<registry_lock> g(pci_drivers_lock());
    auto& v = S().drivers;
    v.erase(std::remove(v.begin(), v.end(), drv), v.end());
}

void pci_dev_unbind(pci_dev* dev) {
    if (!dev || !dev->dev.driver) return;
    pci_device_remove(&dev->dev);
    dev->dev.driver = nullptr;
}

// ---- Device control ----------------------------------------------------------------------

namespace {
int do_enable(pci_dev* dev, unsigned long mask) {
    if (dev->enable_cnt++ > 0) return 0;
    u16 cmd = 0, old;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    old = cmd;
    for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
        const resource& r = dev->resource[i];
        if (!(r.flags & mask)) continue;
        if (!r.start && r.end) {
            printk(KERN_ERR "PCI: Device %s not available because of resource collisions\n", pci_name(dev));
            dev->enable_cnt--;
            return -EINVAL;
        }
        if (r.flags & IORESOURCE_IO) cmd |= PCI_COMMAND_IO;
        if (r.flags & IORESOURCE_MEM) cmd |= PCI_COMMAND_MEMORY;
    }
    if (cmd != old) pci_write_config_word(dev, PCI_COMMAND, cmd);
    return 0;
}

void set_command_bits(pci_dev* dev, u16 set, u16 clear) {
    u16 cmd = 0;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    u16 n = u16((cmd & ~clear) | set);
    if (n != cmd) pci_write_config_word(dev, PCI_COMMAND, n);
}
}  // namespace

int pci_enable_device(pci_dev* dev) {
    if (fault_should_fail("pci_enable_device")) return -EIO;
    return do_enable(dev, IORESOURCE_IO | IORESOURCE_MEM);
}

int pci_enable_device_mem(pci_dev* dev) {
    if (fault_should_fail("pci_enable_device")) return -EIO;
    return do_enable(dev, IORESOURCE_MEM);
}

void pci_disable_device(pci_dev* dev) {
    if (WARN_ON(dev->enable_cnt <= 0)) return;
    if (--dev->enable_cnt > 0) return;
    if (dev->is_busmaster) set_command_bits(dev, 0, PCI_COMMAND_MASTER);
    dev->is_busmaster = false;
}

void pci_set_master(pci_dev* dev) {
    set_command_bits(dev, PCI_COMMAND_MASTER, 0);
    dev->is_busmaster = true;
}

void pci_clear_master(pci_dev* dev) {
    set_command_bits(dev, 0, PCI_COMMAND_MASTER);
    dev->is_busmaster = false;
}

void pci_intx(pci_dev* dev, int enable) {
    if (enable) set_command_bits(dev, 0, PCI_COMMAND_INTX_DISABLE);
    else set_command_bits(dev, PCI_COMMAND_INTX_DISABLE, 0);
}

int pci_request_region(pci_dev* dev, int bar, const char* name) {
    if (fault_should_fail("pci_request_region")) return -EBUSY;
    if (pci_resource_len(dev, bar) == 0) return 0;
    if (dev->region_mask & (1u << bar)) return -EBUSY;
    if (!(pci_resource_flags(dev, bar) & IORESOURCE_MEM)) return 0;   // the card decodes no I/O space
    if (!request_mem_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar), name)) {
        printk(KERN_WARNING "PCI: Unable to reserve mem region #%d:%" PRIx64 "@%" PRIx64 " for device %s\n", bar + 1,
               pci_resource_len(dev, bar), pci_resource_start(dev, bar), pci_name(dev));
        return -EBUSY;
    }
    dev->region_mask |= 1u << bar;
    dev->region_name = name ? name : "";
    return 0;
}

void pci_release_region(pci_dev* dev, int bar) {
    if (!(dev->region_mask & (1u << bar))) return;
    release_mem_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
    dev->region_mask &= ~(1u << bar);
}

int pci_request_regions(pci_dev* dev, const char* name) {
    if (fault_should_fail("pci_request_regions")) return -EBUSY;
    for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
        int rc = pci_request_region(dev, i, name);
        if (rc) {
            while (--i >= 0) pci_release_region(dev, i);
            return rc;
        }
    }
    return 0;
}

void pci_release_regions(pci_dev* dev) {
    for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) pci_release_region(dev, i);
}

int pci_enable_msi(pci_dev* dev) {
    if (fault_should_fail("pci_enable_msi")) return -ENOMEM;
    if (!dev->msi_cap || dev->msi_enabled) return -EINVAL;
    unsigned virq = irq_alloc_virq(std::string("msi ") + pci_name(dev));
    if (virq == NO_IRQ) return -ENOSPC;
    int c = dev->msi_cap;
    u16 flags = 0;
    pci_read_config_word(dev, c + PCI_MSI_FLAGS, &flags);
    pci_write_config_dword(dev, c + PCI_MSI_ADDRESS_LO, u32(PCI_MSI_TARGET));
    int data = c + PCI_MSI_DATA_32;
    if (flags & PCI_MSI_FLAGS_64BIT) {
        pci_write_config_dword(dev, c + PCI_MSI_ADDRESS_HI, u32(PCI_MSI_TARGET >> 32));
        data = c + PCI_MSI_DATA_64;
    }
    pci_write_config_word(dev, data, u16(virq));
    flags = u16((flags & ~PCI_MSI_FLAGS_QSIZE) | PCI_MSI_FLAGS_ENABLE);
    pci_write_config_word(dev, c + PCI_MSI_FLAGS, flags);
    pci_intx(dev, 0);
    dev->irq_before_msi = dev->irq;
    dev->irq = virq;
    dev->msi_enabled = true;
    return 0;
}

int pci_enable_msi_block(pci_dev* dev, unsigned nvec) {
    if (nvec > 1) return 1;   // one vector per function here
    if (nvec == 0) return -EINVAL;
    return pci_enable_msi(dev);
}

void pci_disable_msi(pci_dev* dev) {
    if (!dev || !dev->msi_enabled) return;
    u16 flags = 0;
    pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &flags);
    pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, flags & ~PCI_MSI_FLAGS_ENABLE);
    pci_intx(dev, 1);
    irq_free_virq(dev->irq);
    dev->irq = dev->irq_before_msi;
    dev->msi_enabled = false;
}

EXPORT_SYMBOL(pci_register_driver);
EXPORT_SYMBOL(pci_unregister_driver);
EXPORT_SYMBOL(pci_match_id);
EXPORT_SYMBOL(pci_enable_device);
EXPORT_SYMBOL(pci_enable_device_mem);
EXPORT_SYMBOL(pci_disable_device);
EXPORT_SYMBOL(pci_set_master);
EXPORT_SYMBOL(pci_clear_master);
EXPORT_SYMBOL(pci_intx);
EXPORT_SYMBOL(pci_request_regions);
EXPORT_SYMBOL(pci_release_regions);
EXPORT_SYMBOL(pci_request_region);
EXPORT_SYMBOL(pci_release_region);
EXPORT_SYMBOL(pci_enable_msi);
EXPORT_SYMBOL(pci_enable_msi_block);
EXPORT_SYMBOL(pci_disable_msi);
EXPORT_SYMBOL(to_pci_dev);
