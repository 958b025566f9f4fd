// The kernel's host-bridge set-up for the SoC's PCIe controllers.
#pragma once
#include "kern/types.h"
struct device_node;
// Creates the host bridge of one controller node; 0 or a negative errno.
int fsl_add_bridge(device_node* dev, int is_primary);
// Highest end of the inbound windows of the bridges made so far.
u64 fsl_pci_max_inbound_end();
