// The CPLD core: its own mapping of the CPLD window, the pollers' wait
// queue of /dev/cpld, and /proc/sys/cpld/debug, which sets this unit's log
// level.
#include <cstdint>
#include "cpld_core.h"
#include "kern/errno.h"

namespace cpld_core { int zenq_drv_log_level = 0; }

u8 __iomem* cpld_iomem = nullptr;
wait_queue_head_t cpld_user_sleep_q;

namespace {
// What cpld_iomem held before the core mapped its own window (the I/O
// FPGA probe's BAR 0 mapping, or NULL): it comes back when the core's
// mapping goes, so nothing keeps using an unmapped window.
u8 __iomem* cpld_iomem_before_core = nullptr;
u8 __iomem* cpld_core_window = nullptr;
}  // namespace

int cpld_core_probe(void) {
    init_waitqueue_head(&cpld_user_sleep_q);
    void __iomem* m = ioremap(cpld_window::phys, cpld_window::size);
    if (!m) {
        CPLD_ERR(cpld_core::zenq_drv_log_level, "cpld ioremap failed: addr=%d size=%d\n", int(u32(cpld_window::phys)),
                 int(cpld_window::size));
        return -ENOMEM;
    }
    cpld_iomem_before_core = cpld_iomem;
    cpld_core_window = static_cast<u8 __iomem*>(m);
    cpld_iomem = cpld_core_window;
    CPLD_TRACE(cpld_core::zenq_drv_log_level, "\t\t****\nCPLD_CORE_PROBE: ADDR OF CPLD_IOMEM IS [%x]\n\t*****\n",
               unsigned(uintptr_t(cpld_iomem)));
    return 0;
}

void cpld_core_remove(void) {
    if (!cpld_core_window) return;
    if (cpld_iomem == cpld_core_window) cpld_iomem = cpld_iomem_before_core;
    iounmap(cpld_core_window);
    cpld_core_window = nullptr;
    cpld_iomem_before_core = nullptr;
}

// ---- /proc/sys/cpld/debug ---------------------------------------------------------------------
int cpld_debug = 0;
ctl_table_header* cpld_sysctl_hdr = nullptr;

int cpld_log_level(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    int rc = proc_dointvec(table, write, buffer, lenp, ppos);
    if (write) __atomic_store_n(&cpld_core::zenq_drv_log_level, cpld_debug, __ATOMIC_RELAXED);
    return rc;
}

namespace {
ctl_table cpld_ctl_table[] = {
    {.procname = "debug", .data = &cpld_debug, .maxlen = sizeof(int), .mode = 0644, .proc_handler_ = cpld_log_level},
    {},
};
}  // namespace

ctl_table cpld_sysctl_root[] = {
    {.procname = "cpld", .mode = 0555, .child = cpld_ctl_table},
    {},
};
