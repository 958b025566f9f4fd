// FPGA character-device core: the device helpers, the DMA hand-off device
// and the FPGA device's file operations and MSI handler.  Every module that
// drives an FPGA on PCI links its own copy of this file, so the records,
// buffers and devices below are that module's own; its names come from its
// `fpga_unit_cfg`.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "fpga.h"
#include "kern/errno.h"
#include "kern/io.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/pci.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"

namespace {
const char* iomem_hdr() { return fpga_unit_cfg.iomem_header; }
std::string fmt_mmap_trace(u64 phys) {
    char line[96];
    std::snprintf(line, sizeof(line), fpga_unit_cfg.mmap_trace, (unsigned long long)phys);
    return line;
}
}  // namespace

struct fpga_pci_dev fpga_pci_dev;
wait_queue_head_t fpga_user_sleep_q;

const file_operations fpga_pcie_devfops = {
    .owner = THIS_MODULE,
    .poll = fpga_pcie_devfops_poll,
    .ioctl = fpga_pcie_devfops_ioctl,
    .compat_ioctl = fpga_pcie_devfops_compat_ioctl,
    .mmap = fpga_pcie_devfops_mmap,
};

struct fpga_cdev fpga_iomem_fpga_cdev;
// The owner is set by the probe that creates the device.
file_operations fpga_iomem_devfops = {
    .read = fpga_iomem_read,
    .mmap = fpga_iomem_devfops_mmap,
};
const char* fpga_iomem_device_name = fpga_unit_cfg.iomem_device_name;
int fpga_iomem_majornum = 0;
int fpga_iomem_chrdev_allocated = 0;
u8* fpga_iomemblk = nullptr;

// ---- Hand-off buffers ---------------------------------------------------------------
// A buffer lives while it is the current one or a user mapping still uses
// it: a later mmap or a device removal only retires it, and the last unmap
// of a retired buffer frees it.  User pages never alias freed memory.
namespace {
struct iomem_buf {
    void* alloc;      // start of the allocation, for kfree
    u8* blk;          // first 4 KiB aligned address in it
    int maps = 0;     // user mappings of it
    bool current = false;
};
std::vector<iomem_buf*> iomem_bufs;
DEFINE_MUTEX(fpga_iomem_lock);   // the buffer list and fpga_iomemblk

void iomem_buf_free(iomem_buf* b) {
    iomem_bufs.erase(std::remove(iomem_bufs.begin(), iomem_bufs.end(), b), iomem_bufs.end());
    kfree(b->alloc);
    delete b;
}

// Lock held.  The current buffer stops being current; it goes now unless mapped.
void iomem_retire_current() {
    for (iomem_buf* b : iomem_bufs) {
        if (!b->current) continue;
        b->current = false;
        if (!b->maps) iomem_buf_free(b);
        break;
    }
    fpga_iomemblk = nullptr;
}

// Each mapping also holds the module: the close below is module code, and
// the mapping can outlive the device node (and the file's hold on the
// module) when the FPGA is removed.
//
// A fork copies the parent's mappings into the child and calls open for
// each copy: the copy maps the same buffer and is closed on its own when
// the child exits, so it counts as a mapping and holds the module too.
void iomem_vma_open(vm_area_struct* vma) {
    auto* b = static_cast<iomem_buf*>(vma->vm_private_data);
    if (!b) return;
    {
        MutexLock hold(fpga_iomem_lock);
        b->maps++;
    }
    // The parent's mapping holds the module, so this cannot fail here.
    try_module_get(THIS_MODULE);
}

void iomem_vma_close(vm_area_struct* vma) {
    auto* b = static_cast<iomem_buf*>(vma->vm_private_data);
    if (!b) return;
    {
        MutexLock hold(fpga_iomem_lock);
        vma->vm_private_data = nullptr;
        if (--b->maps == 0 && !b->current) iomem_buf_free(b);
    }
    module_put(THIS_MODULE);
}

const vm_operations_struct iomem_vm_ops = {
    .open = iomem_vma_open,
    .close = iomem_vma_close,
};

u32 iomem_bus_addr(const u8* blk) { return blk ? u32(virt_to_bus(blk)) : 0; }
}  // namespace

std::array<u8, handoff_desc::size> handoff_desc::bytes(int block, u32 bus_addr) {
    std::array<u8, size> d{};
    be32_store(&d[0], start_marker[block]);
    be32_store(&d[4], 0);
    be32_store(&d[8], bus_addr);
    be32_store(&d[12], end_marker[block]);
    return d;
}

int fpga_iomem_live_buffers(void) {
    MutexLock hold(fpga_iomem_lock);
    return int(iomem_bufs.size());
}

// ---- Device helpers -------------------------------------------------------------------
int fpga_create_devicefs(struct fpga_cdev* r) {
    r->cdev.ops = r->fops;
    int rc = cdev_add(&r->cdev, r->devt, 1);
    if (rc) {
        printk(KERN_ALERT "%s(%s): cdev_add error %d (%s)\n", FPGA_CDEV, r->name, rc, __func__);
        return rc;
    }
    class_k* cls = class_create(r->cdev.owner, r->name);
    if (IS_ERR_OR_NULL(cls)) {
        printk(KERN_ALERT "%s(%s): class_create error %d (%s)\n", FPGA_CDEV, r->name, int(PTR_ERR(cls)), __func__);
        return -EFAULT;
    }
    r->cls = cls;
    device* dev = device_create(cls, nullptr, r->devt, nullptr, "%s", r->name);
    if (IS_ERR_OR_NULL(dev)) {
        printk(KERN_ALERT "%s(%s): create_drvdata error %d (%s)\n", FPGA_CDEV, r->name, int(PTR_ERR(dev)), __func__);
        return -EFAULT;
    }
    r->dev = dev;
    return 0;
}

void fpga_destroy_devicefs(struct fpga_cdev* r) {
    if (r->cls) {
        device_destroy(r->cls, r->devt);
        class_destroy(r->cls);
        r->cls = nullptr;
        r->dev = nullptr;
    }
    if (r->cdev.added) cdev_del(&r->cdev);
}

int fpga_pci_create_device(const char* name, unsigned major, const char* where, const char* caller) {
    struct fpga_cdev* r = &fpga_pci_dev.cdev;
    std::snprintf(r->name, fpga_unit_cfg.name_len, "%s%c", name, '\0');
    r->devt = MKDEV(major, 0);
    r->fops = &fpga_pcie_devfops;
    cdev_init(&r->cdev, r->fops);
    r->cdev.owner = THIS_MODULE;
    int rc = fpga_create_devicefs(r);
    if (rc) {
        printk(KERN_ALERT "%s(%s): fpga_create_devicefs(pci) failed: %d (%s)\n", FPGA_PCIE, r->name, rc, where);
        printk(KERN_ALERT "%s: fpga_pci_create_device failed: %d (%s)\n", FPGA_PCIE, rc, caller);
    }
    return rc;
}

int fpga_pci_create_iomem_device(const char* where) {
    struct fpga_cdev* io = fpga_iomem_create_device();
    fpga_iomem_devfops.owner = THIS_MODULE;
    cdev_init(&io->cdev, io->fops);
    io->cdev.owner = THIS_MODULE;
    int rc = fpga_create_devicefs(io);
    if (rc)
        printk(KERN_ALERT "%s(%s): fpga_create_devicefs(iomem) failed: %d (%s)\n", FPGA_PCIE, io->name, rc, where);
    return rc;
}

// ---- Hand-off device ----------------------------------------------------------------------
int fpga_iomem_init(void) {
    printk(KERN_INFO "%s: %s enter\n", iomem_hdr(), __func__);
    kdev_t dev = 0;
    int rc = alloc_chrdev_region(&dev, 0, 1, fpga_iomem_device_name);
    if (rc) {
        printk(KERN_ALERT "%s: alloc_chrdev_region failed %d (%s)\n", iomem_hdr(), rc, __func__);
        fpga_iomem_cleanup();
        return -ENODEV;
    }
    fpga_iomem_majornum = int(MAJOR(dev));
    fpga_iomem_chrdev_allocated = 1;
    printk(KERN_INFO "%s: %s exit\n", iomem_hdr(), __func__);
    return 0;
}

void fpga_iomem_cleanup(void) {
    if (fpga_iomem_chrdev_allocated) {
        unregister_chrdev_region(MKDEV(unsigned(fpga_iomem_majornum), 0), 1);
        fpga_iomem_chrdev_allocated = 0;
    }
    {
        // Mappings keep the module, so none is left by now.
        MutexLock hold(fpga_iomem_lock);
        while (!iomem_bufs.empty()) iomem_buf_free(iomem_bufs.back());
        fpga_iomemblk = nullptr;
    }
    printk(KERN_INFO "%s: %s exit\n", iomem_hdr(), __func__);
}

struct fpga_cdev* fpga_iomem_create_device(void) {
    struct fpga_cdev* r = &fpga_iomem_fpga_cdev;
    std::snprintf(r->name, fpga_unit_cfg.name_len, "%s%c", fpga_iomem_device_name, '\0');
    r->fops = &fpga_iomem_devfops;
    r->devt = MKDEV(unsigned(fpga_iomem_majornum), 0);
    cdev_init(&r->cdev, r->fops);
    return r;
}

void fpga_iomem_disable(void) {
    {
        MutexLock hold(fpga_iomem_lock);
        iomem_retire_current();
    }
    fpga_destroy_devicefs(&fpga_iomem_fpga_cdev);
    fpga_iomem_fpga_cdev.devt = 0;
    printk(KERN_INFO "%s: %s iomem destroyed\n", iomem_hdr(), __func__);
}

int fpga_iomem_devfops_mmap(file* f, vm_area_struct* vma) {
    unsigned major = MAJOR(file_inode(f)->i_rdev);
    if (int(major) != fpga_iomem_majornum) {
        printk(KERN_ALERT "%s invalid major %d, expected %d (%s)\n", iomem_hdr(), int(major), fpga_iomem_majornum,
               __func__);
        return -ENODEV;
    }
    kulong size = vma->vm_end - vma->vm_start;

    MutexLock hold(fpga_iomem_lock);
    void* alloc = kmalloc(size + PAGE_SIZE, GFP_KERNEL | GFP_DMA);
    if (!alloc) {
        printk(KERN_ALERT "%s: kmalloc(iomem) failed (%s)\n", iomem_hdr(), __func__);
        printk(KERN_ALERT "%s: alloc fpga iomemory failed %d (%s)\n", iomem_hdr(), -ENOMEM, __func__);
        return -ENOMEM;
    }
    // The buffer starts on the allocation's first page boundary; the extra
    // page of the allocation leaves room for the shift.
    phys_addr_t pa = (virt_to_phys(alloc) + PAGE_SIZE - 1) & ~phys_addr_t(PAGE_SIZE - 1);
    u8* blk = static_cast<u8*>(alloc) + (pa - virt_to_phys(alloc));
    iomem_retire_current();
    auto* b = new iomem_buf{alloc, blk, 0, true};
    iomem_bufs.push_back(b);
    fpga_iomemblk = blk;
    std::memset(blk, 0, size);
    printk(KERN_INFO "%s: iomem kmalloc success, size=%d (%s)\n", iomem_hdr(), int(size), __func__);

    if (size % PAGE_SIZE) {
        size = (size + PAGE_SIZE - 1) & PAGE_MASK;
        printk(KERN_INFO "%s:fpga malloc rounded size is %d (%s)\n", iomem_hdr(), int(size), __func__);
    }

    vma->vm_flags |= VM_IO | VM_RESERVED;
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    unsigned long pfn = static_cast<unsigned long>(pa >> PAGE_SHIFT);
    // The open file holds the module, so this cannot fail here.
    try_module_get(THIS_MODULE);
    if (remap_pfn_range(vma, vma->vm_start, pfn, size, vma->vm_page_prot)) {
        module_put(THIS_MODULE);
        printk(KERN_ALERT "%s: fpga malloc remap_pfn_range error (%s)\n", iomem_hdr(), __func__);
        return -EAGAIN;
    }
    b->maps++;
    vma->vm_private_data = b;
    vma->vm_ops = &iomem_vm_ops;

    u32 bus = iomem_bus_addr(blk);
    for (int i = 0; i < handoff_desc::blocks; i++) {
        kulong off = kulong(i) * handoff_desc::block_stride;
        if (off + handoff_desc::size > size) break;
        auto d = handoff_desc::bytes(i, bus);
        std::memcpy(blk + off, d.data(), d.size());
    }
    printk(KERN_INFO "fpga malloc: 0x%x memfn:0x%x v2p:0x%x\n", virt_to_kaddr(blk), unsigned(pfn), unsigned(pa));
    printk(KERN_INFO "%s:fpga malloc: 0x%x 0x%x 0x%x 0x%x 0x%x \n", __func__, virt_to_kaddr(blk), be32_load(blk),
           be32_load(blk + 4), be32_load(blk + 8), be32_load(blk + 12));
    return 0;
}

// The descriptor is 16 bytes; a shorter user buffer gets only what fits.
ssize_t fpga_iomem_read(file* f, uaddr_t buf, size_t count, loff_t* offset) {
    u32 bus;
    {
        MutexLock hold(fpga_iomem_lock);
        bus = iomem_bus_addr(fpga_iomemblk);
    }
    auto d = handoff_desc::bytes(0, bus);
    size_t n = std::min(count, d.size());
    if (copy_to_user(buf, d.data(), n)) {
        printk(KERN_ALERT "handoff fpga copy_to_user failed\n");
        return -EFAULT;
    }
    return ssize_t(n);
}

// ---- FPGA device -------------------------------------------------------------------------
unsigned fpga_pcie_devfops_poll(file* f, poll_table* pt) {
    if (pt) poll_wait(f, &fpga_user_sleep_q, pt);
    // An MSI that lands between the test and the clear is reported with this one.
    if (__atomic_exchange_n(&fpga_pci_dev.msi, 0, __ATOMIC_ACQ_REL)) return POLLIN | POLLRDNORM;
    return 0;
}

int fpga_pcie_devfops_ioctl(inode* ino, file* f, unsigned cmd, kulong arg) {
    printk(KERN_INFO "%s(fpga%d): ioctl completed (%s)\n", FPGA_PCIE, int(iminor(ino)), __func__);
    return 0;
}

long fpga_pcie_devfops_compat_ioctl(file* f, unsigned cmd, kulong arg) {
    return fpga_pcie_devfops_ioctl(file_inode(f), f, cmd, arg);
}

int fpga_pcie_devfops_mmap(file* f, vm_area_struct* vma) {
    unsigned major = MAJOR(file_inode(f)->i_rdev);
    unsigned expected = MAJOR(fpga_pci_dev.cdev.devt);
    if (major != expected) {
        printk(KERN_ALERT "%s: invalid major %d, expected: %d (%s)\n", FPGA_PCIE, int(major), int(expected), __func__);
        return -ENODEV;
    }
    kulong size = vma->vm_end - vma->vm_start;
    // The window's length is stored last, with release, once the window is
    // set: the device can be open before its module's start has done so.
    u32 window_len = __atomic_load_n(&fpga_pci_dev.window_len, __ATOMIC_ACQUIRE);
    if (window_len < size) {
        printk(KERN_ALERT "%s(%s): invalid size 0x%08x expected 0x%08x (%s)\n", FPGA_PCIE, fpga_pci_dev.msg_name,
               unsigned(size), unsigned(window_len), __func__);
        return -ENODEV;
    }
    if (size % PAGE_SIZE) {
        size = (size + PAGE_SIZE - 1) & PAGE_MASK;
        printk(KERN_ALERT "%s(%s): rounded size to %d (%s)\n", FPGA_PCIE, fpga_pci_dev.msg_name, int(size), __func__);
    }
    if (fpga_unit_cfg.mmap_trace)
        printk(KERN_INFO "%s", fmt_mmap_trace(fpga_pci_dev.window_phys).c_str());
    vma->vm_flags |= VM_IO | VM_RESERVED;
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    unsigned long pfn = static_cast<unsigned long>(fpga_pci_dev.window_phys >> PAGE_SHIFT);
    if (remap_pfn_range(vma, vma->vm_start, pfn, size, vma->vm_page_prot)) {
        printk(KERN_ALERT "%s(%s): remap_pfn_range error (%s)\n", FPGA_PCIE, fpga_pci_dev.msg_name, __func__);
        return -EAGAIN;
    }
    return 0;
}

irqreturn_t fpga_msi_interrupt(int irq, void* dev_id) {
    auto* r = static_cast<struct fpga_pci_dev*>(dev_id);
    if (!r) {
        printk(KERN_ALERT "\n%s: fpga device irq %d null device\n", FPGA_PCIE, irq);
        return IRQ_NONE;
    }
    if (!r->pdev) {
        printk(KERN_ALERT "\n%s: fpga pdev irq %d null device\n", FPGA_PCIE, irq);
        return IRQ_NONE;
    }
    if (unsigned(irq) != r->pdev->irq) {
        printk(KERN_ALERT "\n%s: unexpected fpga irq %d\n", FPGA_PCIE, irq);
        return IRQ_NONE;
    }
    __atomic_store_n(&r->msi, 1, __ATOMIC_RELEASE);
    wake_up_interruptible(&fpga_user_sleep_q);
    return IRQ_HANDLED;
}
