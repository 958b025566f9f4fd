// Memory regions for the punt module tarnbus.  It needs large physically
// contiguous blocks, which are only certain to exist right after boot, so
// the kernel takes them here and publishes them; it never uses them itself.
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/task.h"

void* tarnbus_region_start = nullptr;
void* tarnbus_region_start_stby = nullptr;
void* tarnbus_region_start_app[3] = {nullptr, nullptr, nullptr};
EXPORT_SYMBOL(tarnbus_region_start);
EXPORT_SYMBOL(tarnbus_region_start_stby);
EXPORT_SYMBOL(tarnbus_region_start_app);

namespace {

// One order-11 block: 8 MiB, naturally aligned.  tarnbus uses the first
// 1613 pages; those are held reserved so nothing ever takes them back.
constexpr unsigned tarnbus_region_order = 11;
constexpr unsigned tarnbus_region_reserved_pages = 1613;

void* tarnbus_region_alloc() {
    page* p = alloc_pages(GFP_KERNEL | __GFP_COMP, tarnbus_region_order);
    if (!p) return nullptr;
    for (unsigned i = 0; i < tarnbus_region_reserved_pages; i++) {
        SetPageReserved(p + i);
        get_page(p + i);
    }
    return page_address(p);
}

void tarnbus_region_reset() {
    tarnbus_region_start = tarnbus_region_start_stby = nullptr;
    for (void*& r : tarnbus_region_start_app) r = nullptr;
}

}  // namespace

void tarnbus_region_init() {
    tarnbus_region_start = tarnbus_region_alloc();
    if (!tarnbus_region_start) {
        printk(KERN_ERR "tarnbus_region_init failed (insufficient memory)\n");
        return;
    }
    tarnbus_region_start_stby = tarnbus_region_alloc();
    if (!tarnbus_region_start_stby) printk(KERN_ERR "tarnbus_region_init failed to get stby tarnbus memory)\n");
    for (int i = 0; i < 3; i++) {
        tarnbus_region_start_app[i] = tarnbus_region_alloc();
        if (!tarnbus_region_start_app[i])
            printk(KERN_ERR "tarnbus_region_init failed to get APP region %d tarnbus memory)\n", i);
    }
}

kernel_reset_hook(tarnbus_region_reset);
