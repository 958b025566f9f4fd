// The device tree as a tree of nodes, built from the flat blob once the
// early scan is done.  Lookups hand out counted references; the tree's
// own reference keeps every node at 1, so the inventory can name nodes
// that someone forgot to put.
#include <libfdt.h>

#include <strings.h>

#include <cstring>
#include <mutex>

#include "kern/errno.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/of.h"
#include "kern/printk.h"

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct of_state {
    device_node* root = nullptr;
    std::vector<device_node*> allnodes;              // tree order
    std::vector<std::vector<u8>> dead_values;        // replaced values stay readable
};
of_state& S() {
    static auto* s = new of_state;
    return *s;
}
std::recursive_mutex& of_lock() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

const u8 empty_value[1] = {0};

std::string prop_string(const device_node* np, const char* name) {
    int len = 0;
    const char* p = static_cast<const char*>(of_get_property(np, name, &len));
    return (p && len > 0) ? std::string(p, strnlen(p, size_t(len))) : std::string();
}

device_node* make_node(const void* fdt, int off, device_node* parent) {
    auto* np = new device_node;
    const char* uname = fdt_get_name(fdt, off, nullptr);
    std::string unit = uname ? uname : "";
    np->name = unit.substr(0, unit.find('@'));
    np->parent = parent;
    // "/" for the root, "/cpus/cpu@0" below it.
    if (parent && parent->parent) np->full_name = parent->full_name;
    if (parent || np->full_name.empty()) np->full_name.push_back('/');
    if (parent) np->full_name += unit;
    int poff;
    fdt_for_each_property_offset(poff, fdt, off) {
        const char* pname = nullptr;
        int len = 0;
        const void* v = fdt_getprop_by_offset(fdt, poff, &pname, &len);
        if (!v || !pname || len < 0) continue;
        const u8* b = static_cast<const u8*>(v);
        np->properties.push_back({pname, std::vector<u8>(b, b + len)});
    }
    np->type = prop_string(np, "device_type");
    return np;
}

void free_tree() {
    of_state& s = S();
    for (device_node* np : s.allnodes) delete np;
    s.allnodes.clear();
    s.root = nullptr;
    s.dead_values.clear();
}

void of_inventory(Inventory& inv) {
    of_state& s = S();
    std::lock_guard<std::recursive_mutex> g(of_lock());
    for (const device_node* np : s.allnodes)
        for (int i = 1; i < np->refcount; i++) inv.insert("of_node: " + np->full_name);
}

struct of_boot {
    of_boot() { inventory_register_source("of_node", of_inventory); }
} of_boot_;

void of_reset() {
    std::lock_guard<std::recursive_mutex> g(of_lock());
    free_tree();
    S() = {};
    initial_boot_params = nullptr;
}

// Next node in tree order after `from` (the start when nullptr) that
// matches; drops the reference on `from`, takes one on the result.
template <typename Match> device_node* find_from(device_node* from, Match match) {
    of_state& s = S();
    std::lock_guard<std::recursive_mutex> g(of_lock());
    size_t i = 0;
    if (from) {
        while (i < s.allnodes.size() && s.allnodes[i] != from) i++;
        i++;
    }
    device_node* found = nullptr;
    for (; i < s.allnodes.size(); i++)
        if (match(s.allnodes[i])) {
            found = of_node_get(s.allnodes[i]);
            break;
        }
    of_node_put(from);
    return found;
}

property* find_prop(device_node* np, const std::string& name) {
    for (property& p : np->properties)
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace

kernel_reset_hook(of_reset);

void unflatten_device_tree() {
    of_state& s = S();
    std::lock_guard<std::recursive_mutex> g(of_lock());
    free_tree();
    const void* fdt = initial_boot_params;
    if (!fdt || fdt_check_header(fdt) != 0) {
        printk(KERN_ERR "unflatten_device_tree: no valid device tree\n");
        return;
    }
    std::vector<device_node*> stack;   // the path to the current node
    int depth = 0;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(fdt, off, &depth)) {
        stack.resize(size_t(depth));
        device_node* parent = stack.empty() ? nullptr : stack.back();
        device_node* np = make_node(fdt, off, parent);
        if (parent) parent->children.push_back(np);
        else s.root = np;
        s.allnodes.push_back(np);
        stack.push_back(np);
    }
}

device_node* of_root() { return S().root; }

device_node* of_node_get(device_node* n) {
    if (n) {
        std::lock_guard<std::recursive_mutex> g(of_lock());
        n->refcount++;
    }
    return n;
}

void of_node_put(device_node* n) {
    if (!n) return;
    std::lock_guard<std::recursive_mutex> g(of_lock());
    // The tree's own reference is never given back.
    if (n->refcount <= 1) {
        printk(KERN_ERR "of_node_put: %s put once too often\n", n->full_name.c_str());
        kernel_warn(__FILE__, __LINE__);
        return;
    }
    n->refcount--;
}

device_node* of_find_node_by_path(const char* path) {
    if (!path) return nullptr;
    return find_from(nullptr, [&](device_node* np) { return strcasecmp(np->full_name.c_str(), path) == 0; });
}

device_node* of_find_node_by_type(device_node* from, const char* type) {
    return find_from(from, [&](device_node* np) { return type && strcasecmp(np->type.c_str(), type) == 0; });
}

device_node* of_find_node_by_name(device_node* from, const char* name) {
    return find_from(from, [&](device_node* np) { return name && strcasecmp(np->name.c_str(), name) == 0; });
}

device_node* of_find_compatible_node(device_node* from, const char* type, const char* compat) {
    return find_from(from, [&](device_node* np) {
        if (type && strcasecmp(np->type.c_str(), type) != 0) return false;
        return of_device_is_compatible(np, compat);
    });
}

device_node* of_get_next_child(const device_node* node, device_node* prev) {
    if (!node) return nullptr;
    std::lock_guard<std::recursive_mutex> g(of_lock());
    const auto& c = node->children;
    size_t i = 0;
    if (prev) {
        while (i < c.size() && c[i] != prev) i++;
        i++;
    }
    device_node* next = i < c.size() ? of_node_get(c[i]) : nullptr;
    of_node_put(prev);
    return next;
}

const void* of_get_property(const device_node* np, const char* name, int* lenp) {
    if (!np || !name) return nullptr;
    std::lock_guard<std::recursive_mutex> g(of_lock());
    for (const property& p : np->properties) {
        if (p.name != name) continue;
        if (lenp) *lenp = int(p.value.size());
        return p.value.empty() ? empty_value : p.value.data();
    }
    return nullptr;
}

// "compatible" is a list of NUL-terminated strings; any one may match.
bool of_device_is_compatible(const device_node* np, const char* compat) {
    if (!compat) return false;
    int len = 0;
    const char* p = static_cast<const char*>(of_get_property(np, "compatible", &len));
    if (!p) return false;
    for (int i = 0; i < len;) {
        // A prefix match, as the card's kernel compares.
        size_t l = strnlen(p + i, size_t(len - i));
        if (strncasecmp(p + i, compat, strlen(compat)) == 0) return true;
        i += int(l) + 1;
    }
    return false;
}

int prom_add_property(device_node* np, const std::string& name, const std::vector<u8>& value) {
    if (!np) return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(of_lock());
    if (find_prop(np, name)) return -EEXIST;
    np->properties.push_back({name, value});
    if (name == "device_type") np->type = prop_string(np, "device_type");
    return 0;
}

// The old value stays allocated: a caller may still hold a pointer to it.
int prom_update_property(device_node* np, const std::string& name, const std::vector<u8>& value) {
    if (!np) return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(of_lock());
    property* p = find_prop(np, name);
    if (!p) {
        np->properties.push_back({name, value});
    } else {
        S().dead_values.push_back(std::move(p->value));
        p->value = value;
    }
    if (name == "device_type") np->type = prop_string(np, "device_type");
    return 0;
}
