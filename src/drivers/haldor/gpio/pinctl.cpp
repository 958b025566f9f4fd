// pinctl: the search processors' soft-error signals.  Both KBP units pull
// a pin of the SoC's third GPIO block low on a soft error; the block
// raises SoC source 86, and /dev/gpio reports one readable event per
// interrupt to whoever polls.  kbp_unit says which unit it was.
#include "board/pyxl3.h"
#include "kern/chrdev.h"
#include "kern/device.h"
#include "kern/errno.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/wait.h"

namespace {

int zenq_drv_log_level = 0;

constexpr int GPIO_MINOR = 238;
constexpr const char* GPIO_DEV = "/dev/gpio";

namespace gpio_reg {
constexpr u64 block = 0x132000;     // within CCSR
constexpr u32 block_size = 0x1000;
constexpr u32 data = 0x08;          // the units' signals, active low
constexpr u32 event = 0x0C;         // write one to clear
constexpr u32 mask = 0x10;
constexpr u32 control = 0x14;       // 1: falling edge
constexpr u32 pins = 0x0000000F;    // the four pins of bits 0x1 to 0x8
constexpr u32 kbp_a = 0x2;          // unit 0 on quill 400, unit 1 on spire
constexpr u32 kbp_b = 0x8;          // unit 1 on quill 400, unit 0 on spire
}  // namespace gpio_reg

constexpr irq_hw_number_t gpio_hw_irq = 86;

int kbp_unit = 0;
bool gpio_sbe_interrupt = false;
DECLARE_WAIT_QUEUE_HEAD(gpio_kbp_wq);
DEFINE_SPINLOCK(gpio_reglock);
u8 __iomem* gpio_regs = nullptr;
unsigned gpio_virq = NO_IRQ;

#define GPIO_ERR(fmt, ...) \
    do { if (zenq_drv_log_level >= 0) printk(KERN_ERR "%s:%s (line %d): " fmt, "pinctl", __func__, __LINE__, ##__VA_ARGS__); } while (0)

u32 gpio_read(u32 off) { return in_be32(gpio_regs + off); }
void gpio_write(u32 off, u32 v) { out_be32(gpio_regs + off, v); }

// Only the misc minor is ours.
int gpio_check_minor(inode* ino, const char* fn) {
    int minor = int(iminor(ino));
    if (minor == GPIO_MINOR) return 0;
    if (zenq_drv_log_level > 1) printk(KERN_INFO "%s: %s: invalid minor number: %d\n", "pinctl", fn, minor);
    return -ENODEV;
}

int gpio_open(inode* ino, file*) { return gpio_check_minor(ino, __func__); }
int gpio_release(inode* ino, file*) { return gpio_check_minor(ino, __func__); }

// The flag is tested without the lock first: an interrupt that lands
// between the test and the clearing is reported together with this one.
unsigned gpio_poll(file* f, poll_table* pt) {
    poll_wait(f, &gpio_kbp_wq, pt);
    if (__atomic_load_n(&gpio_sbe_interrupt, __ATOMIC_ACQUIRE)) {
        SpinLockIrqSave hold(gpio_reglock);
        __atomic_store_n(&gpio_sbe_interrupt, false, __ATOMIC_RELEASE);
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

const file_operations gpio_fops = {
    .owner = THIS_MODULE,
    .poll = gpio_poll,
    .open = gpio_open,
    .release = gpio_release,
};

miscdevice gpio_misc = {.minor = GPIO_MINOR, .name = "gpio", .fops = &gpio_fops};

// Which unit pulled its pin: the two quill cards and the spire card wire
// the units to the pins the other way round; the quill 200 has one unit.
void gpio_decode_unit(u32 data) {
    if (pyxl3_is_quill_200_pyxl()) {
        kbp_unit = 0;
    } else if (pyxl3_is_quill_400_pyxl()) {
        if (!(data & gpio_reg::kbp_a)) kbp_unit = 0;
        if (!(data & gpio_reg::kbp_b)) kbp_unit = 1;
    } else {
        if (!(data & gpio_reg::kbp_b)) kbp_unit = 0;
        if (!(data & gpio_reg::kbp_a)) kbp_unit = 1;
    }
}

irqreturn_t gpio_intr_handler(int, void*) {
    SpinLockIrqSave hold(gpio_reglock);
    u32 events = gpio_read(gpio_reg::event);
    gpio_write(gpio_reg::event, events);
    gpio_decode_unit(gpio_read(gpio_reg::data));
    __atomic_store_n(&gpio_sbe_interrupt, true, __ATOMIC_RELEASE);
    wake_up_interruptible(&gpio_kbp_wq);
    return IRQ_HANDLED;
}

ssize_t kbp_unit_show(device*, device_attribute*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", __atomic_load_n(&kbp_unit, __ATOMIC_RELAXED));
}
DEVICE_ATTR(kbp_unit, 0444, kbp_unit_show, nullptr);

int gpio_init_module() {
    Unwind undo;
    const u64 base = zenq_ccsrbar + gpio_reg::block;
    if (misc_register(&gpio_misc)) {
        printk("%s: unable to register character device %s\n", __func__, GPIO_DEV);
        return -EIO;
    }
    undo.push([] { misc_deregister(&gpio_misc); });
    if (!request_mem_region(base, gpio_reg::block_size, "gpio")) {
        GPIO_ERR("gpio request mem region failed addr %08x size %u\n", unsigned(u32(base)), gpio_reg::block_size);
        printk("%s: unable to memory map character device %s\n", __func__, GPIO_DEV);
        return -ENOMEM;
    }
    undo.push([base] { release_mem_region(base, gpio_reg::block_size); });
    gpio_regs = static_cast<u8 __iomem*>(ioremap_nocache(base, gpio_reg::block_size));
    if (!gpio_regs) {
        GPIO_ERR("gpio ioremap failed addr %08x size %u\n", unsigned(u32(base)), gpio_reg::block_size);
        printk("%s: unable to memory map character device %s\n", __func__, GPIO_DEV);
        return -ENOMEM;
    }
    undo.push([] { iounmap(gpio_regs); gpio_regs = nullptr; });
    if (zenq_drv_log_level > 0) printk(KERN_INFO "%s: gpio iomem = %p\n", __func__, static_cast<void*>(gpio_regs));
    printk("gpio iomem = %p\n", static_cast<void*>(gpio_regs));

    // Edge sense first, then drop whatever the pins latched before the
    // driver came, and only then let the four pins interrupt.
    gpio_write(gpio_reg::control, gpio_reg::pins);
    gpio_write(gpio_reg::event, 0xFFFFFFFF);
    gpio_write(gpio_reg::mask, gpio_reg::pins);

    gpio_virq = irq_find_mapping(nullptr, gpio_hw_irq);
    printk("gpio_init_module: virq:%d\n", int(gpio_virq));
    if (int ret = request_irq(gpio_virq, gpio_intr_handler, 0, "GPIO", nullptr)) {
        printk("gpio_init_module: Unable to allocate IRQ ret:%d\n", ret);
        return ret;
    }
    if (int ret = device_create_file(gpio_misc.this_device, &dev_attr_kbp_unit))
        printk(KERN_EMERG "device_create_file kbp_unit(%p, %p) ret 0x%x\n", static_cast<void*>(gpio_misc.this_device),
               static_cast<void*>(&dev_attr_kbp_unit), unsigned(ret));
    printk("GPIO module loaded\n");
    undo.release();
    return 0;
}

void gpio_cleanup_module() {
    free_irq(gpio_virq, nullptr);
    device_remove_file(gpio_misc.this_device, &dev_attr_kbp_unit);
    misc_deregister(&gpio_misc);
    iounmap(gpio_regs);
    gpio_regs = nullptr;
    release_mem_region(zenq_ccsrbar + gpio_reg::block, gpio_reg::block_size);
    printk("GPIO module unloaded\n");
}

}  // namespace

MODULE_IMPORT_CHECK(zenq_ccsrbar);
MODULE_IMPORT_CHECK(pyxl3_is_quill_200_pyxl);
MODULE_IMPORT_CHECK(pyxl3_is_quill_400_pyxl);
module_param(zenq_drv_log_level, int, 0);
MODULE_DESC("pinctl", gpio_init_module, gpio_cleanup_module);
