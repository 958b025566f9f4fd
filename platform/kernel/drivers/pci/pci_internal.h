// State shared by the PCI core's files.
#pragma once
#include <map>
#include <utility>
#include <vector>
#include "kern/pci.h"

namespace pci_core {

struct State {
    // Everything still held (this boot's records and the ones waiting for
    // the next reset) is freed with the core at exit.
    ~State();
    // Moves this boot's records to the dead lists.
    void retire();
    // Frees the dead lists.
    void free_dead();

    std::vector<pci_controller*> hoses;
    std::vector<pci_dev*> devices;          // present devices, scan order
    std::vector<pci_driver*> drivers;
    // BAR space handed out inside each window: [start, end] pairs.
    std::map<const resource*, std::vector<std::pair<u64, u64>>> used;
    std::vector<device*> hose_devices;      // "pci0001:05" roots
    // Records that went away while references or reset left them behind;
    // freed at the next reset, once no service can still point at them.
    std::vector<pci_dev*> dead_devs;
    std::vector<pci_bus*> dead_buses;
    std::vector<pci_controller*> dead_hoses;
    std::vector<device*> dead_roots;
};
State& S();
void ensure_inventory();

// pci_probe.cpp
void release_bar_space(pci_dev* dev);
// pci_driver.cpp
void pci_sysfs_add(pci_dev* dev);
void pci_sysfs_remove(pci_dev* dev);
pci_driver* driver_of(device_driver* drv);

}  // namespace pci_core
