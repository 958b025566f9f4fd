// The kernel's symbol table: the kernel's own exports (registered as the
// kernel library loads) and those of loaded modules.
#include <map>
#include <mutex>

#include "kern/errno.h"
#include "kern/inventory.h"
#include "kern/printk.h"
#include "kernel/mod_internal.h"

namespace kmod {
namespace {

struct table {
    std::mutex lock;
    std::map<std::string, ksym_entry> syms;
};
table& symtab() {
    static auto* t = new table;   // never destroyed: modules may outlive static tear-down
    return *t;
}

// Module exports are what a load adds and an unload must take away; the
// kernel's own never change.
void ksym_inventory(Inventory& inv) {
    table& t = symtab();
    std::lock_guard<std::mutex> g(t.lock);
    for (const auto& [name, e] : t.syms)
        if (!e.owner.empty()) inv.insert("ksym: " + name + " [" + e.owner + "]");
}

struct ksym_boot {
    ksym_boot() { inventory_register_source("ksym", ksym_inventory); }
} ksym_boot_;

}  // namespace

int ksym_add(const std::string& owner, const module_export& e) {
    table& t = symtab();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.syms.find(e.name);
    if (it != t.syms.end()) {
        printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", owner.c_str(), e.name,
               it->second.owner.empty() ? "kernel" : it->second.owner.c_str());
        return -ENOEXEC;
    }
    t.syms.emplace(e.name, ksym_entry{e.addr, e.crc, owner});
    return 0;
}

void ksym_remove_owner(const std::string& owner) {
    table& t = symtab();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto it = t.syms.begin(); it != t.syms.end();) {
        if (it->second.owner == owner) it = t.syms.erase(it);
        else ++it;
    }
}

}  // namespace kmod

ksym_registrar::ksym_registrar(const char* name, void* addr, u32 crc) {
    kmod::table& t = kmod::symtab();
    std::lock_guard<std::mutex> g(t.lock);
    // Two kernel exports of one name would be a link error on the card.
    if (!t.syms.emplace(name, kmod::ksym_entry{addr, crc, ""}).second)
        printk(KERN_ERR "kernel: exports duplicate symbol %s\n", name);
}

void* ksym_lookup(const std::string& name, u32* crc, std::string* owner) {
    kmod::table& t = kmod::symtab();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.syms.find(name);
    if (it == t.syms.end()) return nullptr;
    if (crc) *crc = it->second.crc;
    if (owner) *owner = it->second.owner;
    return it->second.addr;
}

std::vector<std::string> ksym_names() {
    kmod::table& t = kmod::symtab();
    std::lock_guard<std::mutex> g(t.lock);
    std::vector<std::string> v;
    v.reserve(t.syms.size());
    for (const auto& kv : t.syms) v.push_back(kv.first);
    return v;
}
