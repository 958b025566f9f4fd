// PCI fix-ups of the card's PCIe tree (bridge windows, prefetchable memory,
// the interrupt of the I/O FPGA): filled in with the PCIe bring-up.
#include "board/marlo.h"

void marlo_pci_irq_fixup(pci_dev* dev) {}
void marlo_pcibios_fixup_resources(pci_dev* dev) {}
