// I/O FPGA PCI unit of boardctl: the "cpldpcie" PCI driver that claims the
// I/O FPGA (the board CPLD sits behind its BAR 0), lets the kernel finish
// the FPGA's PCIe set-up, creates /dev/cpldpcie and /dev/pellow through the
// FPGA character-device core, arms the MSI, and detects the card it runs on
// for the kernel's board globals.  Starts first in the module's load and
// stops last in its unload.
#include <cstdio>
#include "board/iofpga_regs.h"
#include "board/pyxl3.h"
#include "board/pyxl3_pci.h"
#include "fpga.h"
#include "kern/errno.h"
#include "kern/io.h"
#include "kern/kstring.h"
#include "kern/module.h"
#include "kern/pci.h"
#include "kern/printk.h"

const fpga_unit_config fpga_unit_cfg = {"FPGA_IOMEM", "pellow", 10, nullptr};

namespace {
// This unit's copy of the module's log level: it gates only the
// board-detection traces, and nothing sets it at load.
int zenq_drv_log_level = 0;

namespace cpld_board {
constexpr u32 board_type = 0x80;           // the card's board-type word
constexpr u32 board_type_absent = 0xBADDACE5;
}  // namespace cpld_board

constexpr int subtype_quill_400 = 35, subtype_quill_200 = 31, subtype_spire = 36;
constexpr int bdtype_rp = 16;
}  // namespace

const char* const fpga_pcie_device_name = "cpldpcie";
const pci_device_id fpga_pcie_tbl[] = {
    {PCI_DEVICE(PCI_VENDOR_ID_BOARD, PCI_DEVICE_ID_BOARD_IOFPGA)},
    {0, 0},
};
pci_driver fpga_pcie_driver = {
    .name = fpga_pcie_device_name,
    .id_table = fpga_pcie_tbl,
    .probe = fpga_pcie_probe,
    .remove = fpga_pcie_remove,
};

void __iomem* fpga_regs = nullptr;   // the first 32 bytes of BAR 0
void __iomem* cpld_regs = nullptr;   // the whole BAR 0
int fpga_pcie_majornum = 0;
int fpga_pcie_chrdev_allocated = 0;
int fpga_pcie_driver_registered = 0;

// ---- sysfs files of the FPGA's PCI device ------------------------------------------------
namespace {
u8 __iomem* fpga_word(u32 off) { return static_cast<u8 __iomem*>(fpga_regs) + off; }

ssize_t reg_version_show(device* dev, device_attribute* attr, char* buf) {
    return snprintf(buf, PAGE_SIZE, "fpga version: %08X\n", in_le32(fpga_word(iofpga_reg::version)));
}

ssize_t reg_scratch_show(device* dev, device_attribute* attr, char* buf) {
    return snprintf(buf, PAGE_SIZE, "scratch: %08X\n", in_le32(fpga_word(iofpga_reg::scratch)));
}

ssize_t reg_scratch_store(device* dev, device_attribute* attr, const char* buf, size_t count) {
    out_le32(fpga_word(iofpga_reg::scratch), simple_strtoul(buf, nullptr, 16));
    return ssize_t(count);
}

// As if the FPGA had raised its MSI.
ssize_t reg_test_msi_show(device* dev, device_attribute* attr, char* buf) {
    pci_dev* pdev = to_pci_dev(dev);
    fpga_msi_interrupt(pdev ? int(pdev->irq) : 0, &fpga_pci_dev);
    return snprintf(buf, PAGE_SIZE, "test msi interrupt\n");
}

DEVICE_ATTR(reg_version, 0444, reg_version_show, nullptr);
DEVICE_ATTR(reg_scratch, 0644, reg_scratch_show, reg_scratch_store);
DEVICE_ATTR(reg_test_msi, 0400, reg_test_msi_show, nullptr);
device_attribute* const fpga_attrs[] = {&dev_attr_reg_version, &dev_attr_reg_scratch, &dev_attr_reg_test_msi};

// ---- Board detection ----------------------------------------------------------------------
void fpga_detect_board() {
    if (pyxl3_is_quill_400_pyxl() == 1) {
        tolva_subtype = subtype_quill_400;
        tolva_gbdtype = tolva_bdtype = bdtype_rp;
    } else if (pyxl3_is_quill_200_pyxl() == 1) {
        tolva_subtype = subtype_quill_200;
        tolva_gbdtype = tolva_bdtype = bdtype_rp;
    } else if (pyxl3_is_spire_pyxl() == 1) {
        tolva_subtype = subtype_spire;
        tolva_gbdtype = tolva_bdtype = bdtype_rp;
    } else {
        u32 w = in_be32(reinterpret_cast<u8 __iomem*>(tolva_cpldp) + cpld_board::board_type);
        if (zenq_drv_log_level > 1) printk(KERN_INFO "%s: CP Board type - %X\n", __func__, w);
        if (w != cpld_board::board_type_absent) {
            // Bits 24-31 become bits 4-11, bits 0-3 stay.
            tolva_subtype = int(((w >> 20) & 0xFF0) | (w & 0xF));
            tolva_gbdtype = tolva_bdtype = int(w & 0xF0);
        }
    }
    if (zenq_drv_log_level > 1) {
        printk(KERN_INFO "%s: cpld_pyxl_driver: tolva_subtype = %X\n", __func__, unsigned(tolva_subtype));
        printk(KERN_INFO "%s: cpld_pyxl_driver: tolva_bdtype  = %X\n", __func__, unsigned(tolva_bdtype));
    }
}

// The kernel keeps using the BAR 0 mapping published in tolva_cpldp after a
// remove or an unload; a later probe takes that mapping over instead of
// making another one that the first would be lost behind.
bool bar0_published(phys_addr_t start) {
    return tolva_cpldp && is_ioremap_cookie(tolva_cpldp) && iomem_to_phys(tolva_cpldp) == start;
}

// What the probe mapped and did not publish goes with a failed probe.
void fpga_unmap_unpublished() {
    if (cpld_regs && cpld_regs != static_cast<void __iomem*>(tolva_cpldp)) iounmap(cpld_regs);
    cpld_regs = nullptr;
    if (fpga_regs) iounmap(fpga_regs);
    fpga_regs = nullptr;
    fpga_pci_dev.window = nullptr;
    fpga_pci_dev.regs = nullptr;
}
}  // namespace

// ---- Start and stop --------------------------------------------------------------------------
int fpga_pcie_init_module(void) {
    fpga_pci_dev = {};
    std::snprintf(fpga_pci_dev.msg_name, fpga_unit_cfg.name_len, "%s", "fpga0");

    kdev_t dev = 0;
    int rc = alloc_chrdev_region(&dev, 0, 1, fpga_pcie_device_name);
    if (rc) {
        printk(KERN_ALERT "%s: alloc_chrdev_region failed %d (%s)\n", FPGA_PCIE, rc, __func__);
        fpga_pcie_module_cleanup();
        return -ENODEV;
    }
    fpga_pcie_chrdev_allocated = 1;
    fpga_pcie_majornum = int(MAJOR(dev));

    fpga_iomem_init();

    rc = __pci_register_driver(&fpga_pcie_driver, THIS_MODULE, "boardctl");
    if (rc) {
        printk(KERN_ALERT "%s: pci_register_driver failed %d (%s)\n", FPGA_PCIE, rc, __func__);
        fpga_pcie_module_cleanup();
        return -ENODEV;
    }
    fpga_pcie_driver_registered = 1;
    printk(KERN_INFO "%s: %s err:%d exit\n", FPGA_PCIE, __func__, rc);
    return 0;
}

void fpga_pcie_module_cleanup(void) {
    if (fpga_pcie_driver_registered) {
        pci_unregister_driver(&fpga_pcie_driver);
        fpga_pcie_driver_registered = 0;
    }
    if (fpga_pcie_chrdev_allocated) {
        unregister_chrdev_region(MKDEV(unsigned(fpga_pcie_majornum), 0), 1);
        fpga_pcie_chrdev_allocated = 0;
    }
}

void fpga_pcie_exit_module(void) {
    printk(KERN_INFO "%s: %s enter\n", FPGA_PCIE, __func__);
    fpga_pcie_module_cleanup();
    if (fpga_regs) {
        iounmap(fpga_regs);
        fpga_regs = nullptr;
        fpga_pci_dev.regs = nullptr;
    }
    fpga_iomem_cleanup();
    printk(KERN_INFO "%s: %s exit\n", FPGA_PCIE, __func__);
}

// ---- Probe and remove ---------------------------------------------------------------------------
void fpga_pcie_disable(pci_dev* dev) {
    fpga_iomem_disable();
    pci_release_regions(dev);
    pci_disable_device(dev);
}

namespace {
// Every probe message names the probe, whichever step reports it.
constexpr const char* probe_fn = "fpga_pcie_probe";

// Enable the device and claim its regions; a failure undoes the enable.
int fpga_pci_enable(pci_dev* dev) {
    Unwind undo;
    int rc = pci_enable_device(dev);
    if (rc) {
        printk(KERN_ALERT "%s: pci_enable_device failed %d (%s)\n", FPGA_PCIE, rc, probe_fn);
        return rc;
    }
    undo.push([dev] { pci_disable_device(dev); });
    rc = pci_request_regions(dev, fpga_pcie_device_name);
    if (rc) {
        printk(KERN_ALERT "%s: pci_request_regions failed %d (%s)\n", FPGA_PCIE, rc, probe_fn);
        return rc;
    }
    undo.release();
    return 0;
}

// Map the identification words and the whole BAR 0.  The caller unmaps
// what a failure leaves (fpga_unmap_unpublished).
int fpga_pci_map(u64 start, u64 len) {
    // An earlier probe's identification mapping (the device came back).
    if (fpga_regs) {
        iounmap(fpga_regs);
        fpga_regs = nullptr;
        fpga_pci_dev.regs = nullptr;
    }
    fpga_regs = ioremap(start, iofpga_reg::window);
    // The kernel opens the CPU's window onto the FPGA before anything reads it.
    pyxl3_fixup_iofpga();
    dump_pci_config_space();
    if (fpga_regs) printk(KERN_ERR "%s: fpga word 0: %08X\n", FPGA_PCIE, in_le32(fpga_word(iofpga_reg::version)));

    cpld_regs = nullptr;
    if (fpga_regs) cpld_regs = bar0_published(start) ? static_cast<void __iomem*>(tolva_cpldp) : ioremap(start, len);
    if (!fpga_regs || !cpld_regs) {
        printk(KERN_ALERT "%s: ioremap error (%s)\n", FPGA_PCIE, probe_fn);
        printk(KERN_ALERT "%s: fpga_pci_enable failed: %d (%s)\n", FPGA_PCIE, -EFAULT, probe_fn);
        return -EFAULT;
    }
    return 0;
}

// Arm the FPGA's MSI and its interrupt; a refused interrupt disarms the MSI.
int fpga_pci_arm_msi(pci_dev* dev) {
    Unwind undo;
    int rc = pci_enable_msi_block(dev, 1);
    if (rc) {
        printk(KERN_ALERT "\n%s: (%d) failed to enable MSI\n", probe_fn, rc);
        return rc;
    }
    undo.push([dev] { pci_disable_msi(dev); });
    rc = request_threaded_irq(dev->irq, fpga_msi_interrupt, nullptr, IRQF_SHARED, "fpga_msi", &fpga_pci_dev);
    if (rc) {
        printk(KERN_ALERT "\n%s: failed to request irq %u\n", probe_fn, dev->irq);
        return -EFAULT;
    }
    undo.release();
    return 0;
}
}  // namespace

int fpga_pcie_probe(pci_dev* dev, const pci_device_id* id) {
    init_waitqueue_head(&fpga_user_sleep_q);

    int rc = fpga_pci_enable(dev);
    if (rc) {
        printk(KERN_ALERT "%s: fpga_pci_enable failed: %d (%s)\n", FPGA_PCIE, rc, __func__);
        return rc;
    }
    Unwind undo;   // undoes the steps below in reverse unless released
    undo.push([dev] { fpga_pcie_disable(dev); });   // also frees the hand-off buffer and /dev/pellow

    u64 start = pci_resource_start(dev, 0);
    u64 len = pci_resource_len(dev, 0);
    undo.push(fpga_unmap_unpublished);
    if ((rc = fpga_pci_map(start, len))) return rc;

    fpga_pci_dev.window = cpld_regs;
    fpga_pci_dev.regs = fpga_regs;
    fpga_pci_dev.window_phys = start;
    fpga_pci_dev.window_len = u32(len);
    fpga_pci_dev.pdev = dev;
    undo.push([] {
        fpga_pci_dev.window_phys = 0;
        fpga_pci_dev.window_len = 0;
        fpga_pci_dev.pdev = nullptr;
    });
    pci_set_master(dev);

    // Whatever of /dev/cpldpcie a failed creation left goes too.
    undo.push([] {
        fpga_destroy_devicefs(&fpga_pci_dev.cdev);
        fpga_pci_dev.cdev.devt = 0;
    });
    if ((rc = fpga_pci_create_device(fpga_pcie_device_name, unsigned(fpga_pcie_majornum), probe_fn,
                                      "fpga_pci_create_device")))
        return rc;
    if ((rc = fpga_pci_create_iomem_device(probe_fn))) return rc;
    if ((rc = fpga_pci_arm_msi(dev))) return rc;
    undo.release();

    // Publish the window: the kernel reaches the CPLD through it from now on.
    cpld_iomem = static_cast<u8 __iomem*>(cpld_regs);
    tolva_cpldp = static_cast<u32 __iomem*>(cpld_regs);
    fpga_detect_board();

    for (device_attribute* a : fpga_attrs) device_create_file(&dev->dev, a);
    printk(KERN_INFO "%s: %s exit\n", FPGA_PCIE, __func__);
    return 0;
}

void fpga_pcie_remove(pci_dev* dev) {
    printk(KERN_INFO "%s: %s enter\n", FPGA_PCIE, __func__);
    for (device_attribute* a : fpga_attrs) device_remove_file(&dev->dev, a);
    free_irq(dev->irq, &fpga_pci_dev);
    pci_disable_msi(dev);
    fpga_destroy_devicefs(&fpga_pci_dev.cdev);
    fpga_pci_dev.cdev.devt = 0;
    fpga_pcie_disable(dev);
    // The PCI core may free the device after this; an MSI handler call
    // must not reach it through the record.
    fpga_pci_dev.pdev = nullptr;
    printk(KERN_INFO "%s: %s exit\n", FPGA_PCIE, __func__);
}
