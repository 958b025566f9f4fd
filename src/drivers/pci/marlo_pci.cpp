// The interface-module device record, the BAR restore of a slot and the
// configuration lock pair.
#include "board/marlo_pci.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"

pci_dev* marlopciarray[MARLO_PCI_SLOTS] = {};

namespace {
constexpr u16 command_unreadable = 0xFFFF;
// Memory space, bus master, legacy interrupt disabled.
constexpr u16 command_restored = PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER | PCI_COMMAND_INTX_DISABLE;
static_assert(command_restored == 0x0406);
}  // namespace

void marlo_pci_record_device(pci_dev* dev, pci_bus* bus) {
    if (!dev || !bus) return;
    int slot = int(bus->number) - MARLO_PCI_FIRST_BUS;
    if (slot < 0 || slot >= MARLO_PCI_SLOTS) return;
    marlopciarray[slot] = dev;
}

void marlo_pci_restore_bars(int slot) {
    // The record has six entries; any other slot has nothing to restore.
    if (slot < 0 || slot >= MARLO_PCI_SLOTS) {
        printk(KERN_ERR "marlo_pci_restore_bars: slot %d is not an interface-module slot\n", slot);
        return;
    }
    pci_dev* dev = marlopciarray[slot];
    if (!dev) return;
    // A module pulled out since: its record is on the way out, not to be touched.
    if (dev->is_removed) {
        marlopciarray[slot] = nullptr;
        return;
    }
    u16 cmd = command_unreadable;
    if (pci_read_config_word(dev, PCI_COMMAND, &cmd) != 0 || cmd == command_unreadable) {
        printk("Kernel:IM in slot %d is not accessible\n", slot);
        return;
    }
    pci_write_config_word(dev, PCI_COMMAND, 0);
    // Disable and enable again around the BARs.  A module no driver has
    // enabled has nothing to undo: the command write below turns its
    // decoding on, which is all the pair would leave behind.
    bool enabled = dev->enable_cnt > 0;
    if (enabled) pci_disable_device(dev);
    pci_restore_bars(dev);
    if (enabled) pci_enable_device(dev);
    pci_write_config_word(dev, PCI_COMMAND, command_restored);
}
EXPORT_SYMBOL(marlo_pci_restore_bars);

unsigned long lock_globle_pci(void) {
    unsigned long flags;
    spin_lock_irqsave(&pci_lock, flags);
    return flags;
}
EXPORT_SYMBOL_GPL(lock_globle_pci);

void unlock_globle_pci(unsigned long flags) { spin_unlock_irqrestore(&pci_lock, flags); }
EXPORT_SYMBOL_GPL(unlock_globle_pci);

// The kernel's BAR assignment asks before each bus it tries; the hook is
// in place before the boot-time scan (a subsys init call).
static int marlo_pci_record_init() {
    pcibios_assign_resource_hook = marlo_pci_record_device;
    return 0;
}
arch_initcall(marlo_pci_record_init);

static void marlo_pci_reset() {
    for (pci_dev*& d : marlopciarray) d = nullptr;
}
kernel_reset_hook(marlo_pci_reset);
