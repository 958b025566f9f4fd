// The inventory of live items, gathered from every service that hands
// something out.
#include <map>
#include <mutex>
#include "kern/inventory.h"

namespace {
struct InvState {
    std::mutex m;
    std::map<std::string, InventorySource> sources;
};
InvState& I() {
    static InvState s;
    return s;
}
}  // namespace

void inventory_register_source(const std::string& service, InventorySource fn) {
    InvState& s = I();
    std::lock_guard<std::mutex> g(s.m);
    s.sources[service] = std::move(fn);
}

Inventory inventory_snapshot() {
    std::map<std::string, InventorySource> sources;
    {
        InvState& s = I();
        std::lock_guard<std::mutex> g(s.m);
        sources = s.sources;
    }
    // Sources take their own locks: call them without ours.
    Inventory inv;
    for (auto& [name, fn] : sources) fn(inv);
    return inv;
}

std::string inventory_diff(const Inventory& before, const Inventory& after) {
    Inventory left = before;
    std::string out;
    for (const std::string& item : after) {
        auto it = left.find(item);
        if (it != left.end()) left.erase(it);
        else out += item + "\n";
    }
    return out;
}
