// Host bridges of the SoC's PCIe controllers: fsl_add_bridge lives with the
// PCI core; no inbound window is set up, so none ends anywhere.
#include "sysdev/fsl_pci.h"
#include "kern/of.h"

u64 fsl_pci_max_inbound_end() { return 0; }
