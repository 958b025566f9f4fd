// The kernel's PCI Express hot-plug driver, built into the kernel and
// brought up by a device-level init call: binding to the hot-plug ports,
// the event queue, the slot refresh and the power work.
#include "kern/pciehp.h"
#include <cstdio>
#include <memory>
#include <new>
#include "kern/init.h"
#include "kern/module.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"

int pciehp_debug = 0;
builtin_module_param("pciehp", pciehp_debug, 0644);

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct pciehp_state {
    std::vector<std::unique_ptr<controller>> ctrls;
    std::vector<std::unique_ptr<slot>> slots;
    workqueue_struct* wq = nullptr;
};
pciehp_state& S() {
    static pciehp_state s;
    return s;
}

struct event_info {
    u32 event_type;
    slot* p_slot;
    work_struct work;
};

// The driver's event work, under the slot's lock.  The card's slots move
// with their link events; the driver's own events change nothing here.
void interrupt_event_handler(work_struct* w) {
    event_info* info = container_of(w, event_info, work);
    slot* p_slot = info->p_slot;
    {
        MutexLock hold(p_slot->lock);
        switch (info->event_type) {
        case INT_DLL_DOWN:
        case INT_DLL_UP:
            pciehp_datalink_event(p_slot, info->event_type);
            break;
        default:
            break;
        }
    }
    kfree(info);
}

// The power thread: the slot is enabled or disabled outside its lock,
// then its state goes back to static.
void power_work_fn(work_struct* w) {
    power_work_info* info = container_of(w, power_work_info, work);
    slot* p_slot = info->p_slot;
    u8 state;
    {
        MutexLock hold(p_slot->lock);
        state = p_slot->state;
    }
    if (state == POWERON_STATE) pciehp_enable_slot(p_slot);
    else if (state == POWEROFF_STATE) pciehp_disable_slot(p_slot);
    {
        MutexLock hold(p_slot->lock);
        p_slot->state = STATIC_STATE;
    }
    kfree(info);
}

int pcie_port_probe(pci_dev* port) {
    int cap = port->pcie_cap;
    u32 sltcap = 0;
    if (pci_read_config_dword(port, cap + PCI_EXP_SLTCAP, &sltcap) || !(sltcap & PCI_EXP_SLTCAP_HPC)) return -ENODEV;
    auto ctrl = std::make_unique<controller>();
    auto s = std::make_unique<slot>();
    ctrl->port = port;
    ctrl->dev_name = std::string(pci_name(port)) + ":pcie04";
    ctrl->slot_cap = sltcap;
    init_waitqueue_head(&ctrl->queue);
    s->ctrl = ctrl.get();
    s->name = std::to_string(sltcap >> 19);
    ctrl->slot_rec = s.get();
    if (int rc = pci_enable_msi(port); rc) {
        ctrl_err(ctrl.get(), "cannot enable the port's MSI (%d)\n", rc);
        return rc;
    }
    ctrl->irq = port->irq;
    if (int rc = request_irq(ctrl->irq, pcie_isr, IRQF_SHARED, PCIEHP_DRIVER_NAME, ctrl.get()); rc) {
        ctrl_err(ctrl.get(), "Can't get irq %u for the hotplug controller\n", ctrl->irq);
        pci_disable_msi(port);
        return rc;
    }
    S().ctrls.push_back(std::move(ctrl));
    S().slots.push_back(std::move(s));
    return 0;
}


// The hot-plug service of every downstream port that has a hot-plug slot
// when the boot's PCI scan is done; a port that cannot be bound is left
// without it.
int pcied_init() {
    S().wq = create_singlethread_workqueue("pciehpd");
    if (!S().wq) return -ENOMEM;
    for (pci_dev* d : pci_all_devices())
        if (pci_is_pcie(d) && d->pcie_type == PCI_EXP_TYPE_DOWNSTREAM && !d->is_removed) pcie_port_probe(d);
    return 0;
}

// The card goes: each port gives back its interrupt and MSI before the
// PCI and interrupt services reset, and the next boot starts without
// controllers (the work queue service drops the queue with its work).
void pciehp_reset() {
    for (auto& c : S().ctrls) {
        free_irq(c->irq, c.get());
        pci_disable_msi(c->port);
    }
    S() = {};
    pciehp_debug = 0;
}
}  // namespace
// The first of the device level: the drivers/pci directory links before
// the serial, flash and I2C drivers.
device_initcall_seq(pcied_init, -1);
static reset_registrar pciehp_reset_registrar(pciehp_reset, -1);

void ctrl_printk(const char* level, const controller* ctrl, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printk("%s%s %s: %s", level, PCIEHP_DRIVER_NAME, ctrl->dev_name.c_str(), text);
}

int pciehp_readw(controller* ctrl, int reg, u16* value) {
    return pci_read_config_word(ctrl->port, ctrl->port->pcie_cap + reg, value);
}
int pciehp_writew(controller* ctrl, int reg, u16 value) {
    return pci_write_config_word(ctrl->port, ctrl->port->pcie_cap + reg, value);
}

int queue_interrupt_event(slot* p_slot, u32 event_type) {
    void* mem = kmalloc(sizeof(event_info), GFP_ATOMIC);
    if (!mem) return -ENOMEM;
    auto* info = new (mem) event_info{event_type, p_slot, {}};
    INIT_WORK(&info->work, interrupt_event_handler);
    pciehp_queue_work(&info->work);
    return 0;
}

namespace {
// Queues `set` when the slot status has `bit`, `clear` when it has not.
int queue_by_status(slot* p_slot, u16 bit, u32 set, u32 clear) {
    u16 sta = 0;
    pciehp_readw(p_slot->ctrl, PCI_EXP_SLTSTA, &sta);
    queue_interrupt_event(p_slot, (sta & bit) ? set : clear);
    return 1;
}
}  // namespace

int pciehp_handle_switch_change(slot* p_slot) {
    return queue_by_status(p_slot, PCI_EXP_SLTSTA_MRLSS, INT_SWITCH_OPEN, INT_SWITCH_CLOSE);
}
int pciehp_handle_attention_button(slot* p_slot) {
    queue_interrupt_event(p_slot, INT_BUTTON_PRESS);
    return 0;
}
int pciehp_handle_presence_change(slot* p_slot) {
    return queue_by_status(p_slot, PCI_EXP_SLTSTA_PDS, INT_PRESENCE_ON, INT_PRESENCE_OFF);
}
int pciehp_handle_power_fault(slot* p_slot) {
    queue_interrupt_event(p_slot, INT_POWER_FAULT);
    return 1;
}

void pciehp_refresh_slot_info(slot* p_slot) {
    u16 sta = 0;
    if (pciehp_readw(p_slot->ctrl, PCI_EXP_SLTSTA, &sta)) return;
    p_slot->adapter_status = (sta & PCI_EXP_SLTSTA_PDS) ? 1 : 0;
    p_slot->latch_status = (sta & PCI_EXP_SLTSTA_MRLSS) ? 1 : 0;
    p_slot->refreshes++;
}

power_work_info* pciehp_alloc_power_work(slot* p_slot) {
    void* mem = kmalloc(sizeof(power_work_info), GFP_KERNEL);
    if (!mem) return nullptr;
    auto* info = new (mem) power_work_info{p_slot, {}};
    INIT_WORK(&info->work, power_work_fn);
    return info;
}

int pciehp_queue_work(work_struct* w) { return queue_work(S().wq, w); }

int pciehp_enable_slot(slot* p_slot) {
    pci_bus* bus = p_slot->ctrl->port->subordinate;
    if (!bus) return -ENODEV;
    int found = pci_scan_slot(bus, PCI_DEVFN(0, 0));
    if (found <= 0) return -ENODEV;
    pci_bus_assign_resources(bus);
    pci_bus_add_devices(bus);
    return 0;
}

int pciehp_disable_slot(slot* p_slot) {
    pci_bus* bus = p_slot->ctrl->port->subordinate;
    if (!bus) return -ENODEV;
    std::vector<pci_dev*> devs = bus->devices;
    for (pci_dev* d : devs)
        if (!d->is_removed) pci_remove_bus_device(d);
    return 0;
}
