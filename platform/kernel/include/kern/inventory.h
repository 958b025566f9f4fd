// What the kernel holds on behalf of its callers: every service that hands
// out something that must be given back (devices, files, interrupts,
// mappings, regions, allocations, timers, hooks, symbols) reports its live
// items here, so a test can prove that a failed load or an unload left
// nothing behind.
#pragma once
#include <functional>
#include <set>
#include <string>

// Each item is described as "<service>: <what>", e.g. "irq: 18 cpld" or
// "kmalloc: 64 bytes at 0x...".  A multiset, since items may repeat.
using Inventory = std::multiset<std::string>;
using InventorySource = std::function<void(Inventory&)>;

void inventory_register_source(const std::string& service, InventorySource fn);
Inventory inventory_snapshot();
// Items in `after` that are not in `before`, one per line ("" when none).
std::string inventory_diff(const Inventory& before, const Inventory& after);
