// The flattened device tree as the boot monitor left it, read in place
// with libfdt during early boot.  A node is its structure offset.
#include <libfdt.h>

#include "kern/of.h"

void* initial_boot_params = nullptr;

namespace {
const void* blob() { return initial_boot_params; }
}  // namespace

// Every node in tree order; depth 0 is the root (named "").
int of_scan_flat_dt(int (*it)(unsigned long node, const char* uname, int depth, void* data), void* data) {
    if (!blob()) return 0;
    int depth = 0;
    for (int off = 0; off >= 0; off = fdt_next_node(blob(), off, &depth)) {
        if (depth < 0) break;
        const char* uname = fdt_get_name(blob(), off, nullptr);
        if (int rc = it(static_cast<unsigned long>(off), uname ? uname : "", depth, data)) return rc;
    }
    return 0;
}

const void* of_get_flat_dt_prop(unsigned long node, const char* name, unsigned long* size) {
    if (!blob()) return nullptr;
    int len = 0;
    const void* p = fdt_getprop(blob(), int(node), name, &len);
    if (!p) return nullptr;
    if (size) *size = static_cast<unsigned long>(len);
    return p;
}

int of_flat_dt_is_compatible(unsigned long node, const char* compat) {
    if (!blob()) return 0;
    return fdt_node_check_compatible(blob(), int(node), compat) == 0;
}

unsigned long of_get_flat_dt_root() { return 0; }

// The root is offset 0 too: of_flat_dt_path_exists tells the two apart.
unsigned long of_get_flat_dt_path(const char* path) {
    if (!blob()) return 0;
    int off = fdt_path_offset(blob(), path);
    return off < 0 ? 0 : static_cast<unsigned long>(off);
}

bool of_flat_dt_path_exists(const char* path) { return blob() && fdt_path_offset(blob(), path) >= 0; }
