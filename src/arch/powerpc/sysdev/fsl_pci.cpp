// Host bridges of the SoC's PCIe controllers.  The bridge set-up proper is
// built with the PCIe bring-up; until then each controller node is accepted
// without a bridge and without inbound windows.
#include "sysdev/fsl_pci.h"
#include "kern/of.h"

int fsl_add_bridge(device_node* dev, int is_primary) { return 0; }
u64 fsl_pci_max_inbound_end() { return 0; }
