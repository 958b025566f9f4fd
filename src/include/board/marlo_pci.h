// The card's changes to the kernel's PCI core: the record of the
// interface-module devices with the BAR restore, and the configuration
// lock pair for modules.
#pragma once
#include "kern/pci.h"

// Index = bus number - 6, for the interface-module buses 6 to 11: the last
// device whose BAR the kernel placed on that bus (NULL until one is).
constexpr int MARLO_PCI_FIRST_BUS = 6;
constexpr int MARLO_PCI_SLOTS = 6;
extern pci_dev* marlopciarray[MARLO_PCI_SLOTS];
// Called by the kernel's BAR assignment for each bus it tries.
void marlo_pci_record_device(pci_dev* dev, pci_bus* bus);
// Exported: puts back the BARs of the device recorded for slot 0 to 5.
void marlo_pci_restore_bars(int slot);
// Exported for GPL modules: the kernel's configuration lock, interrupts saved.
unsigned long lock_globle_pci(void);
void unlock_globle_pci(unsigned long flags);
