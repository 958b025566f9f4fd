// boardctl's board driver: module load and unload, the "cpld" platform
// devices and driver, the four misc devices through which user space
// reaches the CPLD (/dev/cpld and the three virtual interrupt devices) with
// their per-open contexts, poll and mmap.
#include <cstdint>
#include <cstdio>
#include "../common/cpld_core.h"
#include "board/pyxl3.h"
#include "fpga.h"
#include "kern/errno.h"
#include "kern/kstring.h"
#include "kern/memory.h"
#include "kern/mm.h"
#include "kern/module.h"

namespace cpld_pyxl { int zenq_drv_log_level = 0; }
module_param_named(zenq_drv_log_level, cpld_pyxl::zenq_drv_log_level, int, 0);

// The trace level this file follows.
static constexpr int& log_level = cpld_pyxl::zenq_drv_log_level;

namespace {

// cpld_open picks the kind of context by these minors, so they must match the miscdevice entries
// below.
constexpr int CPLD_MINOR = 13, VIRTUAL_CC_MINOR = 15, VIRTUAL_FP_MINOR = 16, APSD_CC_MINOR = 17;
constexpr const char* CPLD_PCIE = "CPLD_PCIE";
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
}  // namespace

// ---- Resources and platform devices ------------------------------------------------------------
resource cpld_resource[cpld_res::count] = {
    {cpld_window::phys, cpld_window::phys + cpld_window::size - 1, "cpld", IORESOURCE_MEM},
    {0, 0, "cpld-local", IORESOURCE_IRQ},
    {0, 0, "cpld-chassis", IORESOURCE_IRQ},
    {0, 0, "cpld-card", IORESOURCE_IRQ},
    {0, 0, "cpld-duplexa", IORESOURCE_IRQ},
    // Read by nobody; flagged as no memory so registering claims no range.
    {0, 0, "cpld-reserved", 0},
    {0, 0, "cpld-virtual-cc", IORESOURCE_IRQ},
    {0, 0, "cpld-virtual-fp", IORESOURCE_IRQ},
    {0, 0, "cpld-turv-gpio", IORESOURCE_IRQ},
};
// Hardware line numbers, not the mapped ones: cpld_request_irqs loads both with the same line and
// then maps each into its resource row.
unsigned virtual_cc_irq = 0, virtual_fp_irq = 0;

// The interrupt rows of its resources start at 0. cpld_init_module fills the local, chassis, card
// and duplexa rows before it registers this device; cpld_request_irqs fills the virtual and TURV
// rows during probe.
platform_device cpld_platform_dev = {
    .name = "cpld", .id = -1, .resource_ = cpld_resource, .num_resources = cpld_res::count};
// The virtual devices have no resources. This one and the FP one are the cookies their interrupt
// lines are requested and freed with, and all three tell the contexts of cpld_open apart.
platform_device cpld_virtual_cc_dev = {.name = "cpld-virtual-cc", .id = -1};
platform_device cpld_virtual_fp_dev = {.name = "cpld-virtual-fp", .id = -1};
platform_device cpld_apsd_cc_dev = {.name = "cpld-apsd-cc", .id = -1};

namespace {
// The name is what binds the driver to cpld_platform_dev; the virtual devices have other names, so
// probe does not run for them.
platform_driver cpld_drv = {
    .probe = cpld_probe,
    .remove = cpld_remove,
    .driver = {.name = "cpld", .owner = THIS_MODULE},
};

// What the load registered, so unload undoes exactly that.
bool cpld_dev_registered, cpld_virtual_cc_registered, cpld_virtual_fp_registered, cpld_apsd_cc_registered;
// Says that the driver was registered, not that probe succeeded; cpld_unregister_driver has to
// cope with both.
bool cpld_drv_registered;
bool cpld_usb_cb_registered;
// Stay false when the registration failed, since the load carries on without the callback and
// unload must not take out a block that was not added.
bool cpld_panic_registered, cpld_reboot_registered;
}  // namespace

// Priority -1 puts the callback behind the notifiers of default priority 0 in the chain.
notifier_block cpld_panic_block = {
    .notifier_call = cpld_core_rp_panic_reboot,
    .priority = -1,
};
notifier_block cpld_reboot_block = {
    .notifier_call = cpld_core_rp_panic_reboot,
    .priority = -1,
};

// ---- Misc devices -----------------------------------------------------------------------------------
const file_operations cpld_fops = {
    .owner = THIS_MODULE,
    .poll = cpld_poll,
    .ioctl = cpld_ioctl,
    .compat_ioctl = cpld_ioctl32,
    .mmap = cpld_fpga_devfops_mmap,
    .open = cpld_open,
    .release = cpld_release,
};
// No ioctl and no mmap: an opener of a virtual device can do nothing but poll for its interrupt.
const file_operations cpld_virtual_fru_fops = {
    .owner = THIS_MODULE,
    .poll = cpld_virtual_fru_poll,
    .open = cpld_open,
    .release = cpld_release,
};

miscdevice cpld_miscdev = {.minor = CPLD_MINOR, .name = "cpld", .fops = &cpld_fops};
miscdevice cpld_virtual_cc_miscdev = {
    .minor = VIRTUAL_CC_MINOR, .name = "cpld-virtual-cc", .fops = &cpld_virtual_fru_fops};
miscdevice cpld_virtual_fp_miscdev = {
    .minor = VIRTUAL_FP_MINOR, .name = "cpld-virtual-fp", .fops = &cpld_virtual_fru_fops};
miscdevice cpld_apsd_cc_miscdev = {.minor = APSD_CC_MINOR, .name = "cpld-apsd-cc", .fops = &cpld_virtual_fru_fops};

// The three queues are initialised at the start of cpld_probe, before the misc devices that hand
// them to poll exist.
wait_queue_head_t cpld_virtual_cc_user_sleep_q;
wait_queue_head_t cpld_virtual_fp_user_sleep_q;
wait_queue_head_t cpld_apsd_cc_user_sleep_q;
// The one opener of each virtual device, null while it is closed. The context belongs to the open
// file; the slot just borrows it, and cpld_release clears the slot before it frees the context.
cpld_ctx* cpld_virtual_cc_ctx = nullptr;
cpld_ctx* cpld_virtual_fp_ctx = nullptr;
cpld_ctx* cpld_apsd_cc_ctx = nullptr;

namespace {
// Serialises the opener slots' release against the virtual interrupt
// handler; taken inside cpld_lock's users, never around it.
DEFINE_SPINLOCK(cpld_virtual_ctx_lock);
}  // namespace

// Takes the slot and not the context so that the pointer is read under the lock; a pointer fetched
// earlier could be freed by cpld_release in between. With nobody holding the device open the event
// is dropped. Waking the poller is left to the caller.
void cpld_virtual_ctx_mark_pending(cpld_ctx** slot) {
    SpinLockIrqSave hold(cpld_virtual_ctx_lock);
    if (*slot) (*slot)->pending = 1;
}

// Gives the file its own context. /dev/cpld takes any number of openers, a virtual device one at a
// time; a second opener gets -ENOSPC until the first has closed.
int cpld_open(inode* ino, file* f) {
    if (f->private_data) {
        CPLD_ERR(log_level, "non-null context passed to open\n");
        return -ENODEV;
    }
    // Allocated before the minor is looked at, so each path that refuses the open has to free it
    // again.
    auto* ctx = static_cast<cpld_ctx*>(kmalloc(sizeof(cpld_ctx), GFP_KERNEL));
    if (!ctx) {
        CPLD_ERR(log_level, "failed to allocate context\n");
        return -ENOMEM;
    }
    // kmalloc does not clear memory, so the fields start out undefined. A stale pending would
    // report an interrupt that never came.
    ctx->device = nullptr;
    ctx->pending = 0;
    ctx->wait = nullptr;

    // Opens are serialised by the misc layer: test and set of a slot need no lock.
    auto take = [&](cpld_ctx** slot, platform_device* dev, wait_queue_head_t* q) {
        // Device and queue are filled in before the slot is set: from then on the interrupt
        // handler can reach the context.
        ctx->device = dev;
        ctx->wait = q;
        {
            SpinLockIrqSave hold(cpld_virtual_ctx_lock);
            *slot = ctx;
        }
        f->private_data = ctx;
        return 0;
    };
    const int minor = int(iminor(ino));
    switch (minor) {
    // No slot and no queue: these contexts are not marked by the virtual interrupt, and cpld_poll
    // waits on the common queue.
    case CPLD_MINOR:
        ctx->device = &cpld_platform_dev;
        f->private_data = ctx;
        return 0;
    case VIRTUAL_CC_MINOR:
        // The break leads to the common exit below the switch, which frees the new context and
        // leaves the present opener's slot alone.
        if (cpld_virtual_cc_ctx) {
            CPLD_ERR(log_level, "Virtual CC IRQ already used");
            break;
        }
        return take(&cpld_virtual_cc_ctx, &cpld_virtual_cc_dev, &cpld_virtual_cc_user_sleep_q);
    case VIRTUAL_FP_MINOR:
        if (cpld_virtual_fp_ctx) {
            CPLD_ERR(log_level, "Virtual FP IRQ already used");
            break;
        }
        return take(&cpld_virtual_fp_ctx, &cpld_virtual_fp_dev, &cpld_virtual_fp_user_sleep_q);
    case APSD_CC_MINOR:
        if (cpld_apsd_cc_ctx) {
            CPLD_ERR(log_level, "Virtual CC IRQ already used");
            break;
        }
        return take(&cpld_apsd_cc_ctx, &cpld_apsd_cc_dev, &cpld_apsd_cc_user_sleep_q);
    default:
        CPLD_ERR(log_level, "invalid device minor number: %d\n", minor);
        kfree(ctx);
        return -EINVAL;
    }
    // Reached by the breaks above, when the virtual device already has its opener.
    kfree(ctx);
    return -ENOSPC;
}

int cpld_release(inode*, file* f) {
    auto* ctx = static_cast<cpld_ctx*>(f->private_data);
    if (!ctx) {
        CPLD_ERR(log_level, "null context passed to release\n");
        return -ENODEV;
    }
    {
        // Once this section ends no handler can still be writing the context.
        SpinLockIrqSave hold(cpld_virtual_ctx_lock);
        // A /dev/cpld context is in none of the slots, so for it the loop changes nothing.
        for (cpld_ctx** slot : {&cpld_virtual_cc_ctx, &cpld_virtual_fp_ctx, &cpld_apsd_cc_ctx})
            if (*slot == ctx) *slot = nullptr;
    }
    ctx->device = nullptr;
    f->private_data = nullptr;
    // Must stay after the locked section, since a handler that found the slot set before it may
    // have been writing pending until then.
    kfree(ctx);
    return 0;
}

unsigned cpld_poll(file* f, poll_table* pt) {
    if (!f->private_data) {
        CPLD_ERR(log_level, "null context passed poll\n");
        return POLLERR;
    }
    // Joins the queue before the state is tested, so an interrupt arriving between the two still
    // wakes the caller.
    poll_wait(f, &cpld_user_sleep_q, pt);
    return cpld_core_interrupt_current() ? (POLLIN | POLLRDNORM) : 0;
}

// Reports a virtual interrupt once: the poll that sees pending also clears it. Two interrupts
// before a poll therefore give one POLLIN, and the next poll gives 0 until another interrupt
// comes.
unsigned cpld_virtual_fru_poll(file* f, poll_table* pt) {
    auto* ctx = static_cast<cpld_ctx*>(f->private_data);
    if (!ctx) {
        CPLD_ERR(log_level, "null context passed poll\n");
        return POLLERR;
    }
    // Queued before pending is tested, so that an interrupt in between is not missed. The kernel
    // passes a null table when the caller will not wait.
    if (pt && ctx->wait) poll_wait(f, ctx->wait, pt);
    bool report = false;
    {
        // Test and clear share one hold with cpld_virtual_ctx_mark_pending; without it an
        // interrupt marked between the two would be wiped unreported.
        SpinLockIrqSave hold(cpld_virtual_ctx_lock);
        if (ctx->pending) {
            ctx->pending = 0;
            report = true;
        }
    }
    if (!report) return 0;
    CPLD_TRACE(log_level, "Virtual FRU IRQ Event\n");
    return POLLIN | POLLRDNORM;
}

// The window user space maps is the I/O FPGA's BAR 0 as its probe found it.
int cpld_fpga_devfops_mmap(file*, vm_area_struct* vma) {
    // The name is rewritten on every mmap because the messages below print it.
    std::snprintf(fpga_pci_dev.msg_name, fpga_unit_cfg.name_len, "%s", "cpld0");
    unsigned long size = vma->vm_end - vma->vm_start;
    // Compares the size before rounding. With a window_len of 0 any non-empty mapping is refused.
    if (fpga_pci_dev.window_len < size) {
        printk(KERN_ALERT "%s(%s): invalid size 0x%08x expected 0x%08x (%s)\n", CPLD_PCIE, fpga_pci_dev.msg_name,
               unsigned(size), unsigned(fpga_pci_dev.window_len), __func__);
        return -ENODEV;
    }
    if (size % PAGE_SIZE) {
        // Rounds up to whole pages: with 4 KiB pages 0x1001 becomes 0x2000, while 0x2000 does not
        // get here.
        size = (size + PAGE_SIZE - 1) & ~(unsigned long)(PAGE_SIZE - 1);
        printk(KERN_ALERT "%s(%s): rounded size to %d (%s)\n", CPLD_PCIE, fpga_pci_dev.msg_name, int(size), __func__);
    }
    // Marks the area as device memory, which keeps it out of core dumps and away from the swapper.
    vma->vm_flags |= VM_IO | VM_RESERVED;
    // Uncached, so that user loads and stores reach the registers instead of a cache line.
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    // The mapping starts at the base of the window; the offset given to mmap plays no part.
    if (remap_pfn_range(vma, vma->vm_start, (unsigned long)(fpga_pci_dev.window_phys >> PAGE_SHIFT), size,
                        vma->vm_page_prot)) {
        printk(KERN_ALERT "%s(%s): remap_pfn_range error (%s)\n", CPLD_PCIE, fpga_pci_dev.msg_name, __func__);
        return -EAGAIN;
    }
    return 0;
}

// ---- Probe and remove -------------------------------------------------------------------------------
namespace {
// One interrupt line to request. The row indexes cpld_resource, where the mapped number is kept;
// dev is the cookie that picks out this handler on a shared line, so free_irq must be given the
// same one.
struct cpld_irq_req {
    int row;
    const char* name;
    platform_device* dev;
    irq_handler_t handler;
    const char* failure;
};
// The order matters: the virtual CC row has to precede the virtual FP row, because handling it
// loads the line numbers of both. cpld_irq_obtained and cpld_irq_free_order go by positions in
// this table, so a moved or added row means changing the free order too.
const cpld_irq_req cpld_irq_reqs[] = {
    {cpld_res::local, "cpld", &cpld_platform_dev, cpld_interrupt_handler, "IRQ_LOCAL"},
    {cpld_res::chassis, "cpld", &cpld_platform_dev, cpld_interrupt_handler, "IRQ_CHASSIS"},
    {cpld_res::card, "cpld", &cpld_platform_dev, cpld_interrupt_handler, "IRQ_CARD"},
    {cpld_res::duplexa, "cpld", &cpld_platform_dev, cpld_interrupt_handler, "IRQ_DUPLEXA"},
    {cpld_res::virtual_cc, "cpld-virtual-cc", &cpld_virtual_cc_dev, cpld_virtual_interrupt_handler, "IRQ_VIRTUAL_CC"},
    {cpld_res::virtual_fp, "cpld-virtual-fp", &cpld_virtual_fp_dev, cpld_virtual_interrupt_handler, "IRQ_VIRTUAL_FP"},
    {cpld_res::turv_gpio, "cpld-virtual-cc", &cpld_virtual_cc_dev, cpld_virtual_interrupt_handler, "IRQ_TURV_GPIO"},
};
constexpr int CPLD_NR_IRQS = int(sizeof(cpld_irq_reqs) / sizeof(cpld_irq_reqs[0]));
// Indexed like cpld_irq_reqs, not by resource row.
bool cpld_irq_obtained[CPLD_NR_IRQS];
// True between a successful cpld_core_interrupt_init and its exit, so that the exit runs once and
// just when there is something to undo.
bool cpld_pool_made;
bool cpld_sysfs_made;

unsigned cpld_irq_of(int row) { return unsigned(cpld_resource[row].start); }

// A single line is a range of one, hence the same number in start and end.
void cpld_set_irq_row(int row, unsigned virq) {
    cpld_resource[row].start = virq;
    cpld_resource[row].end = virq;
}

// Frees what was obtained, last first, and clears each flag. A second call finds nothing to do,
// which cpld_probe_fail relies on when cpld_request_irqs has already given up.
void cpld_free_irqs_reverse() {
    for (int i = CPLD_NR_IRQS - 1; i >= 0; i--) {
        if (!cpld_irq_obtained[i]) continue;
        free_irq(cpld_irq_of(cpld_irq_reqs[i].row), cpld_irq_reqs[i].dev);
        cpld_irq_obtained[i] = false;
    }
}

// All lines or none: if one request fails, those before it are freed. The failure is logged but
// not returned, so probe goes on and the devices exist without interrupts.
void cpld_request_irqs() {
    irq_host* host = irq_default_host();
    for (int i = 0; i < CPLD_NR_IRQS; i++) {
        const cpld_irq_req& r = cpld_irq_reqs[i];
        // Both virtual interrupts sit on one hardware line; they are told apart by the device
        // cookie of each request.
        if (r.row == cpld_res::virtual_cc) {
            virtual_cc_irq = cpld_hwirq::virtual_line;
            virtual_fp_irq = cpld_hwirq::virtual_line;
        }
        // The first four rows were mapped by cpld_init_module; the virtual and TURV rows are
        // mapped here, just before they are requested.
        if (r.row == cpld_res::virtual_cc || r.row == cpld_res::virtual_fp || r.row == cpld_res::turv_gpio) {
            unsigned hw = r.row == cpld_res::turv_gpio ? cpld_hwirq::turv_gpio
                          : r.row == cpld_res::virtual_cc ? virtual_cc_irq : virtual_fp_irq;
            unsigned virq = irq_find_mapping(host, hw);
            cpld_set_irq_row(r.row, virq);
            if (r.row == cpld_res::virtual_cc) CPLD_TRACE(log_level, "IRQ%d -> CPLD_GSI_VIRTUAL_CC\n", int(virq));
            if (r.row == cpld_res::virtual_fp) CPLD_TRACE(log_level, "IRQ%d -> CPLD_GSI_VIRTUAL_FP\n", int(virq));
            if (r.row == cpld_res::turv_gpio) CPLD_TRACE(log_level, "IRQ%d -> CPLD_IRQ_TURV_GPIO\n", int(virq));
        }
        // Without a thread function the handler does its work in interrupt context and must not
        // sleep. IRQF_SHARED needs a non-null cookie.
        if (request_threaded_irq(cpld_irq_of(r.row), r.handler, nullptr, IRQF_SHARED, r.name, r.dev)) {
            CPLD_ERR(log_level, "%s request failed\n", r.failure);
            cpld_free_irqs_reverse();
            return;
        }
        cpld_irq_obtained[i] = true;
    }
}

// The order remove gives the lines back in.
constexpr int cpld_irq_free_order[] = {0, 1, 2, 3, 6, 5, 4};

// A misc device with the wording of its messages and whether it is registered now.
struct cpld_misc_entry {
    miscdevice* misc;
    const char* reg_label;     // "misc <label> register failed"
    const char* dereg_label;   // "failed to dereg <label>: <code>"
    bool registered;
};
// Entry 0 has to remain /dev/cpld: cpld_probe registers it before the sysfs files and the other
// three after them.
cpld_misc_entry cpld_miscs[] = {
    {&cpld_miscdev, "device", "device", false},
    {&cpld_virtual_cc_miscdev, "virtual CC device", "virtual-cc device", false},
    {&cpld_virtual_fp_miscdev, "virtual FP device", "virtual-fp device", false},
    {&cpld_apsd_cc_miscdev, "apsd CC device", "apsd-cc device", false},
};

void cpld_misc_deregister_all() {
    for (cpld_misc_entry& m : cpld_miscs) {
        if (!m.registered) continue;
        if (int rc = misc_deregister(m.misc)) CPLD_ERR(log_level, "failed to dereg %s: %d\n", m.dereg_label, rc);
        // Cleared even when deregistering failed, so a later pass does not try again.
        m.registered = false;
    }
}

int cpld_misc_register(cpld_misc_entry& m) {
    int rc = misc_register(m.misc);
    if (rc) {
        CPLD_ERR(log_level, "misc %s register failed\n", m.reg_label);
        return rc;
    }
    m.registered = true;
    return 0;
}

// Undoes the probe after a failed misc registration.  The sysfs files and
// the core's window go too: nothing would remove them later, since remove
// never runs for a device whose probe failed.
int cpld_probe_fail(int rc) {
    // Goes first so that no new opener arrives while the rest is being taken down.
    cpld_misc_deregister_all();
    if (cpld_sysfs_made) {
        cpld_core_sysfs_remove(&cpld_platform_dev.dev);
        cpld_sysfs_made = false;
    }
    // Before the flush and the pool: once the lines are free no handler can queue further work or
    // use the pool. If cpld_request_irqs failed, this finds nothing left.
    cpld_free_irqs_reverse();
    // An interrupt taken before the failure may have scheduled a work.
    cpld_ha_flush_fastswitch();
    if (cpld_pool_made) {
        cpld_core_interrupt_exit();
        cpld_pool_made = false;
    }
    // Last, since the steps above may still need the registers.
    cpld_core_remove();
    return rc;
}
}  // namespace

// Brings up the core, then the interrupts, then the devices user space opens. Interrupt trouble is
// logged and tolerated; a failed core probe or misc registration fails the probe.
int cpld_probe(platform_device*) {
    // First of all, because the virtual interrupts and pollers use the queues as soon as lines and
    // devices exist.
    init_waitqueue_head(&cpld_virtual_cc_user_sleep_q);
    init_waitqueue_head(&cpld_virtual_fp_user_sleep_q);
    init_waitqueue_head(&cpld_apsd_cc_user_sleep_q);

    int rc = cpld_core_probe();
    // Nothing has been set up yet that cpld_probe_fail would have to undo.
    if (rc) return rc;

    // The acknowledge is written only if the status bit is found set.
    if (cpld_read(cpld_reg::probe_status) & cpld_reg::probe_status_bit) cpld_write(cpld_reg::probe_ack, 1);

    // Without the pool no line is requested, as the handlers would have nothing to work with;
    // /dev/cpld still comes up for its commands.
    if (cpld_core_interrupt_init(32)) {
        CPLD_ERR(log_level, "Failed to initialize interrupt caching\n");
    } else {
        cpld_pool_made = true;
        cpld_request_irqs();
    }

    if ((rc = cpld_misc_register(cpld_miscs[0]))) return cpld_probe_fail(rc);
    cpld_core_sysfs_create(&cpld_platform_dev.dev);
    cpld_sysfs_made = true;
    for (int i = 1; i < 4; i++)
        if ((rc = cpld_misc_register(cpld_miscs[i]))) return cpld_probe_fail(rc);
    return 0;
}

// Takes the devices from user space first, then stops the interrupts, then the work they queued,
// and drops the core last.
int cpld_remove(platform_device*) {
    cpld_misc_deregister_all();
    // The numbers are positions in cpld_irq_reqs: the four board lines, then TURV, virtual FP and
    // virtual CC.
    for (int i : cpld_irq_free_order) {
        if (!cpld_irq_obtained[i]) continue;
        free_irq(cpld_irq_of(cpld_irq_reqs[i].row), cpld_irq_reqs[i].dev);
        cpld_irq_obtained[i] = false;
    }
    // Cleared before the flush and the core's removal, so that a crash from here on does not call
    // into a core that is going away.
    set_duplexa_state_non_participant = nullptr;
    cpld_ha_flush_fastswitch();
    if (cpld_pool_made) {
        cpld_core_interrupt_exit();
        cpld_pool_made = false;
    }
    if (cpld_sysfs_made) {
        cpld_core_sysfs_remove(&cpld_platform_dev.dev);
        cpld_sysfs_made = false;
    }
    cpld_core_remove();
    return 0;
}

// ---- Load and unload --------------------------------------------------------------------------------
namespace {
// Like the helpers below it checks and clears its own flag or pointer, so it may be queued for
// undo whether or not the registration worked, and a repeated call does nothing.
void cpld_unregister_panic() {
    if (cpld_panic_registered && atomic_notifier_chain_unregister(&panic_notifier_list, &cpld_panic_block))
        CPLD_ERR(log_level, "Failed to unregister panic callback\n");
    cpld_panic_registered = false;
}

void cpld_unregister_reboot() {
    if (cpld_reboot_registered && unregister_reboot_notifier(&cpld_reboot_block))
        CPLD_ERR(log_level, "Failed to unregister reboot callback\n");
    cpld_reboot_registered = false;
}

void cpld_unregister_sysctl() {
    if (cpld_sysctl_hdr) unregister_sysctl_table(cpld_sysctl_hdr);
    cpld_sysctl_hdr = nullptr;
}

void cpld_unregister_usb_cb() {
    if (cpld_usb_cb_registered) zenq_usb_callback_unregister(1);
    cpld_usb_cb_registered = false;
}

// Unregistering the driver runs cpld_remove if the device was bound, which frees lines, misc
// devices and core; hence it must happen before the platform devices go.
void cpld_unregister_driver() {
    if (cpld_drv_registered) platform_driver_unregister(&cpld_drv);
    cpld_drv_registered = false;
    // Remove clears the crash hook, but remove never runs when the driver
    // could not register or its probe failed: the hook must not outlive
    // the module's code either way.
    if (set_duplexa_state_non_participant == cpld_set_duplexa_state_non_participant)
        set_duplexa_state_non_participant = nullptr;
}

// Takes the flag by pointer so that one helper serves the four devices. cpld_init_module may have
// dropped cpld_platform_dev already, and then the call from cleanup does nothing.
void cpld_unregister_pdev(platform_device* p, bool* registered) {
    if (*registered) platform_device_unregister(p);
    *registered = false;
}

void cpld_unmap_i2c() {
    if (i2c_iomem) iounmap(i2c_iomem);
    i2c_iomem = nullptr;
}
}  // namespace

// Registers everything in dependency order. Returning before undo.release() runs the steps pushed
// so far, last first. Sysctl, notifier and driver failures do not stop the load; a failed platform
// device, USB callback or i2c mapping does.
int cpld_init_module(void) {
    CPLD_TRACE(log_level, "cpld pyxl module init\n");
    // A failed step undoes the ones before it in reverse order.
    Unwind undo;

    fpga_pcie_init_module();
    undo.push([] { fpga_pcie_exit_module(); });

    // The result is not treated as an error; the undo step skips a null header.
    cpld_sysctl_hdr = register_sysctl_table(cpld_sysctl_root);
    undo.push(cpld_unregister_sysctl);

    CPLD_TRACE(log_level, "Registering panic callback\n");
    if (atomic_notifier_chain_register(&panic_notifier_list, &cpld_panic_block))
        CPLD_ERR(log_level, "Failed to register panic callback\n");
    else
        cpld_panic_registered = true;
    // Pushed in either case, as the step looks at the flag itself.
    undo.push(cpld_unregister_panic);
    CPLD_TRACE(log_level, "Registering reboot callback\n");
    if (register_reboot_notifier(&cpld_reboot_block))
        CPLD_ERR(log_level, "Failed to register reboot callback\n");
    else
        cpld_reboot_registered = true;
    undo.push(cpld_unregister_reboot);

    irq_host* host = irq_default_host();
    // The four board lines must be in their rows before the driver is registered below, because
    // probe requests them from there.
    cpld_set_irq_row(cpld_res::local, irq_find_mapping(host, cpld_hwirq::local));
    CPLD_TRACE(log_level, "IRQ%d -> CPLD_IRQ_LOCAL\n", int(cpld_irq_of(cpld_res::local)));
    cpld_set_irq_row(cpld_res::chassis, irq_find_mapping(host, cpld_hwirq::chassis));
    CPLD_TRACE(log_level, "IRQ%d -> CPLD_IRQ_CHASSIS\n", int(cpld_irq_of(cpld_res::chassis)));
    cpld_set_irq_row(cpld_res::card, irq_find_mapping(host, cpld_hwirq::card));
    CPLD_TRACE(log_level, "IRQ%d -> CPLD_IRQ_CARD\n", int(cpld_irq_of(cpld_res::card)));
    cpld_set_irq_row(cpld_res::duplexa, irq_find_mapping(host, cpld_hwirq::duplexa));
    CPLD_TRACE(log_level, "IRQ%d -> CPLD_IRQ_DUPLEXA\n", int(cpld_irq_of(cpld_res::duplexa)));

    if (platform_device_register(&cpld_platform_dev)) {
        CPLD_ERR(log_level, "device register failed\n");
        return -ERESTARTSYS;
    }
    // The flag is set and the undo pushed only after success, so a failed registration is not
    // itself undone.
    cpld_dev_registered = true;
    undo.push([] { cpld_unregister_pdev(&cpld_platform_dev, &cpld_dev_registered); });
    if (platform_device_register(&cpld_virtual_cc_dev)) {
        CPLD_ERR(log_level, "virtual CC device register failed\n");
        return -ERESTARTSYS;
    }
    cpld_virtual_cc_registered = true;
    undo.push([] { cpld_unregister_pdev(&cpld_virtual_cc_dev, &cpld_virtual_cc_registered); });
    if (platform_device_register(&cpld_virtual_fp_dev)) {
        CPLD_ERR(log_level, "virtual FP device register failed\n");
        return -ERESTARTSYS;
    }
    cpld_virtual_fp_registered = true;
    undo.push([] { cpld_unregister_pdev(&cpld_virtual_fp_dev, &cpld_virtual_fp_registered); });
    if (platform_device_register(&cpld_apsd_cc_dev)) {
        CPLD_ERR(log_level, "APSd CC device register failed\n");
        return -ERESTARTSYS;
    }
    cpld_apsd_cc_registered = true;
    undo.push([] { cpld_unregister_pdev(&cpld_apsd_cc_dev, &cpld_apsd_cc_registered); });

    // Without the driver the module stays loaded with no devices of its own.
    if (platform_driver_register(&cpld_drv)) {
        CPLD_ERR(log_level, "driver register failed\n");
        // The device has no use without its driver. The undo step pushed for it earlier then finds
        // the flag clear and does nothing.
        cpld_unregister_pdev(&cpld_platform_dev, &cpld_dev_registered);
    } else {
        cpld_drv_registered = true;
    }
    // Pushed after the devices, so an unwind removes the driver, and with it the probe's work,
    // while they still exist.
    undo.push(cpld_unregister_driver);

    int rc = zenq_usb_callback_register(1, cpld_rp_usb_led_onoff);
    // Only a negative result counts as failure.
    if (rc < 0) {
        CPLD_ERR(log_level, "usb callback register failed\n");
        return rc;
    }
    cpld_usb_cb_registered = true;
    undo.push(cpld_unregister_usb_cb);

    cpld_ioctl_table_fill();

    // The last step that can fail, so it needs no undo entry; cleanup unmaps it.
    i2c_iomem = static_cast<u8 __iomem*>(ioremap(cpld_i2c::phys, cpld_i2c::size));
    if (!i2c_iomem) {
        CPLD_ERR(log_level, "i2c ioremap failed: addr=%d size=%d\n", int(u32(cpld_i2c::phys)), int(cpld_i2c::size));
        return -ENOMEM;
    }

    // Installed once nothing can fail any more, so an aborted load does not leave the hook
    // pointing into the module.
    set_duplexa_state_non_participant = cpld_set_duplexa_state_non_participant;
    // Drops the collected steps; otherwise leaving the function would undo the successful load.
    undo.release();
    return 0;
}

// The notifiers go first, so a panic or reboot during unload does not call into a driver being
// dismantled. The driver goes before the devices so that cpld_remove runs while they are
// registered.
void cpld_cleanup_module(void) {
    cpld_unregister_panic();
    cpld_unregister_reboot();
    cpld_unregister_sysctl();
    cpld_unregister_usb_cb();
    cpld_unregister_driver();
    cpld_unregister_pdev(&cpld_virtual_cc_dev, &cpld_virtual_cc_registered);
    cpld_unregister_pdev(&cpld_virtual_fp_dev, &cpld_virtual_fp_registered);
    cpld_unregister_pdev(&cpld_apsd_cc_dev, &cpld_apsd_cc_registered);
    cpld_unregister_pdev(&cpld_platform_dev, &cpld_dev_registered);
    // After the driver, because mmap on /dev/cpld uses the FPGA's window until cpld_remove has
    // deregistered the device.
    fpga_pcie_exit_module();
    cpld_unmap_i2c();
    CPLD_TRACE(log_level, "module cleanup\n");
}

MODULE_DESC("boardctl", cpld_init_module, cpld_cleanup_module);
