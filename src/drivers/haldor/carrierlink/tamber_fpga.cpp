// carrierlink: the host FPGA (tamber).  Its PCI function serves only for
// the MSI; the register window sits at a fixed CPU physical address and is
// mapped at module start.  The FPGA character-device core (fpga_iomem.cpp,
// linked into this module under the names below) gives /dev/tamber_pcie
// and /dev/tamber_io; the platform device "0002:10:00.0" carries the
// version, scratch and test files and the power files: the output voltages
// of five PMBus regulators and six inputs of the voltage monitor behind the
// FPGA's two polled I2C/PMBus masters, and the fault limits of the three
// dual-rail regulators.
#include <cstdio>
#include "../cpld/cpld_pyxl3/fpga.h"
#include "board/tamber_regs.h"
#include "kern/errno.h"
#include "kern/io.h"
#include "kern/kstring.h"
#include "kern/module.h"
#include "kern/pci.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/time.h"

const fpga_unit_config fpga_unit_cfg = {"TAMBER_IOMEM", "tamber_io", 12, "TAMBER mmap of physical addr:%llx\n"};

namespace {
constexpr const char* tamber_device_name = "tamber_pcie";
constexpr const char* tamber_msg_name = "tamber";

namespace pmbus {
constexpr u8 page = 0x00, store_user_all = 0x15, iout_oc_fault_limit = 0x46, ot_fault_limit = 0x4F,
             read_vout = 0x8B;
}

constexpr u8 tps40422_addr[] = {0x1C, 0x1B, 0x1D};   // by TPS40422 index
constexpr u8 adm1066_addr = 0x34;
constexpr int write_tries = 3;
constexpr unsigned pmbus_settle_ms = 2000;   // before and after every write transfer
constexpr int rw_busy_checks = 100, vout_busy_checks = 20, monitor_busy_checks = 20;
constexpr unsigned busy_check_us = 1000;

// Voltage monitor (ADM1066).
constexpr u32 adc_code_base = 0x100C0;   // channel codes: register space with the data-in strobe
const u32 adc_table[] = {0x100C0, 0x100C1, 0x100C2, 0x100C3, 0x100C4, 0x100C5,
                         0x100C6, 0x100C7, 0x100C8, 0x100C9, 0x100CA, 0x100CB};
constexpr int adc_table_sz = 12;
const u8 vp_sdf_volt_reg_off[] = {0x05, 0x0D, 0x15, 0x1D};   // VP1-VP4 range registers
constexpr u8 adm_vh_range = 0x25, adm_vh_range_bit = 0x01;
constexpr u8 adm_control = 0x82, adm_averaging = 0x04;   // results are 16-sample sums
constexpr u8 adm_adc_base = 0xA0;                          // channel i: 0xA0 + 2i high, 0xA1 + 2i low
constexpr int adm_vh = 4;
}  // namespace

struct mutex tps40422_lock;   // every transaction on master 0
struct mutex adm1066_lock;    // the voltage-monitor readings on master 1
platform_device tamber_plat_dev;
void __iomem* fpga_regs = nullptr;
int fpga_pcie_majornum = 0;
int fpga_pcie_probe(pci_dev* dev, const pci_device_id* id);
void fpga_pcie_remove(pci_dev* dev);

const pci_device_id fpga_pcie_tbl[] = {
    {0x10EE, 0x7011, PCI_ANY_ID, PCI_ANY_ID},
    {0, 0},
};
pci_driver fpga_pcie_driver = {
    .name = tamber_device_name,
    .id_table = fpga_pcie_tbl,
    .probe = fpga_pcie_probe,
    .remove = fpga_pcie_remove,
};

// ---- Register access -----------------------------------------------------------------------
namespace {
// Set once module start has made /dev/tamber_pcie: from then on a probe
// brings it back when a remove took it away.
bool tamber_device_started = false;

u8 __iomem* tamber_word(u32 off) { return static_cast<u8 __iomem*>(fpga_regs) + off; }
u32 master_read(u32 master, u32 reg) { return in_be32(tamber_word(master + reg)); }
void master_write(u32 master, u32 reg, u32 v) { out_be32(tamber_word(master + reg), v); }

// Polls the busy bit, 1 ms after each busy check, while *budget lasts.
bool wait_idle(u32 master, int* budget) {
    while (master_read(master, tamber_reg::cmd_status) & tamber_reg::busy) {
        if (*budget <= 0) return false;
        --*budget;
        udelay(busy_check_us);
    }
    return true;
}
}  // namespace

// ---- Master 0: the regulators -----------------------------------------------------------------
int data_fpga_pmbus_read(int unused, u8 command, u8* buffer, u8 addr, u32 cmd_bytes, u32 length) {
    const u32 m = tamber_reg::master0;
    master_write(m, tamber_reg::data_in, command | tamber_reg::strobe);
    master_write(m, tamber_reg::cmd_status, pmbus_word::read_form(length, addr, cmd_bytes));
    int budget = rw_busy_checks;
    if (!wait_idle(m, &budget)) return -1;
    for (u32 n = 0; n < length; n++) {
        master_write(m, tamber_reg::data_out, n << tamber_reg::index_shift);
        u8 byte = u8(master_read(m, tamber_reg::data_out));
        if (master_read(m, tamber_reg::cmd_status) & tamber_reg::error) return -1;
        buffer[n] = byte;
    }
    return 0;
}

int data_fpga_pmbus_write(int unused, u8 command, const u8* data, u8 addr, int unused2, u32 count) {
    const u32 m = tamber_reg::master0;
    master_write(m, tamber_reg::data_in, command | tamber_reg::strobe);
    for (u32 n = 1; n < count; n++)
        master_write(m, tamber_reg::data_in, data[n - 1] | tamber_reg::strobe | n << tamber_reg::index_shift);
    // The regulators need the bus quiet around a write that changes their settings.
    msleep(pmbus_settle_ms);
    master_write(m, tamber_reg::cmd_status, pmbus_word::plain_write_form(count, addr));
    int budget = rw_busy_checks;
    if (!wait_idle(m, &budget)) return 0;
    msleep(pmbus_settle_ms);
    return (master_read(m, tamber_reg::cmd_status) & tamber_reg::error) ? 0 : 1;
}

int select_page(int page, u8 addr) {
    u8 data = page ? 1 : 0;
    int ok = 0;
    for (int i = 0; i < write_tries && !ok; i++) ok = data_fpga_pmbus_write(0, pmbus::page, &data, addr, 0, 2);
    return ok;
}

namespace {
// READ_VOUT in millivolts (linear, exponent -9), -1 when the bus stays
// busy.  page < 0: a single-rail regulator.  One busy budget for the
// whole reading; the error bits are not consulted.
int tamber_read_vout(u8 addr, int page) {
    const u32 m = tamber_reg::master0;
    int budget = vout_busy_checks;
    MutexLock hold(tps40422_lock);
    if (page >= 0) {
        master_write(m, tamber_reg::data_in, pmbus::page | tamber_reg::strobe);
        master_write(m, tamber_reg::data_in, tamber_reg::strobe | 1u << tamber_reg::index_shift | u32(page));
        master_write(m, tamber_reg::cmd_status, pmbus_word::cmd_phase_write_form(2, addr));
        if (!wait_idle(m, &budget)) return -1;
    }
    master_write(m, tamber_reg::data_in, pmbus::read_vout | tamber_reg::strobe);
    master_write(m, tamber_reg::cmd_status, pmbus_word::read_form(2, addr, 1));
    if (!wait_idle(m, &budget)) return -1;
    master_write(m, tamber_reg::data_out, 0);
    u32 lo = master_read(m, tamber_reg::data_out) & tamber_reg::byte_mask;
    master_write(m, tamber_reg::data_out, 1u << tamber_reg::index_shift);
    u32 hi = master_read(m, tamber_reg::data_out) & tamber_reg::byte_mask;
    u32 raw = hi << 8 | lo;
    return int((raw * 1000) >> 9);
}

// The raw limit word, or -1.
int tamber_read_limit(int index, int page, u8 command) {
    u8 b[2] = {0, 0};
    MutexLock hold(tps40422_lock);
    select_page(page, tps40422_addr[index]);
    if (data_fpga_pmbus_read(0, command, b, tps40422_addr[index], 1, 2) == -1) return -1;
    return b[1] << 8 | b[0];
}
}  // namespace

// ---- Master 1: the voltage monitor ------------------------------------------------------------
int pmbus_1_read_byte(u32 code) {
    const u32 m = tamber_reg::master1;
    master_write(m, tamber_reg::data_in, code);
    master_write(m, tamber_reg::cmd_status, pmbus_word::read_form(1, adm1066_addr, 1));
    master_write(m, tamber_reg::data_out, 0);
    int budget = monitor_busy_checks;
    if (!wait_idle(m, &budget)) return -1;
    return int(master_read(m, tamber_reg::data_out) & tamber_reg::byte_mask);
}

namespace {
int adm1066_byte(u8 reg) { return pmbus_1_read_byte(tamber_reg::strobe | reg); }

// Attenuation of channel i in thousandths, or -1 on a bus time-out.
int adm1066_attenuation(int i) {
    if (i < adm_vh) {
        int r = adm1066_byte(vp_sdf_volt_reg_off[i]);
        if (r == -1) return -1;
        switch (r & 3) {
        case 2: return 1000;
        case 1: return 2181;
        default: return 4363;
        }
    }
    if (i == adm_vh) {
        int r = adm1066_byte(adm_vh_range);
        if (r == -1) return -1;
        return (r & adm_vh_range_bit) ? 10472 : 4363;
    }
    return 1000;
}
}  // namespace

int adm1066_get_input_voltage(u32 code) {
    MutexLock hold(adm1066_lock);
    u32 i = code - adc_code_base;
    if (i >= u32(adc_table_sz)) return -EINVAL;
    int control = adm1066_byte(adm_control);
    if (control == -1) return -1;
    int a = adm1066_attenuation(int(i));
    if (a == -1) return -1;
    int hi = adm1066_byte(u8(adm_adc_base + 2 * i));
    if (hi == -1) return -1;
    int lo = adm1066_byte(u8(adm_adc_base + 2 * i + 1));
    if (lo == -1) return -1;
    s32 raw = hi << 8 | lo;
    if (control & adm_averaging) raw >>= 4;
    s32 k = a * 2048 / 1000;
    return raw * k / 4095;
}

// ---- Fault limits -------------------------------------------------------------------------------
namespace {
struct limit_setting {
    u8 command;
    u8 data[2];   // low byte first
};
constexpr limit_setting oc_limit = {pmbus::iout_oc_fault_limit, {0x64, 0xF8}};   // 100 x 2^-1 = 50 A
constexpr limit_setting ot_limit = {pmbus::ot_fault_limit, {0xA5, 0x00}};        // 165 x 2^0 = 165 C

// Holds the bus lock for seconds: every write sleeps around its transfer.
// A page that cannot be selected leaves the limit alone: written, it
// would land on whichever page the regulator is on.
bool tamber_set_limit(int index, int page, const limit_setting& s) {
    MutexLock hold(tps40422_lock);
    if (!select_page(page, tps40422_addr[index])) return false;
    for (int i = 0; i < write_tries; i++) {
        if (data_fpga_pmbus_write(0, s.command, s.data, tps40422_addr[index], 0, 3)) return true;
        msleep(pmbus_settle_ms);
    }
    return false;
}

bool tamber_store_user_all(int index, int page) {
    MutexLock hold(tps40422_lock);
    select_page(page, tps40422_addr[index]);
    for (int i = 0; i < write_tries; i++)
        if (data_fpga_pmbus_write(0, pmbus::store_user_all, nullptr, tps40422_addr[index], 0, 1)) return true;
    return false;
}

// ---- sysfs files of the platform device ------------------------------------------------------
enum class tamber_kind { version, scratch, test_msi, vout, monitor, oc, ot, store };
struct tamber_attr {
    device_attribute attr;   // first: the file operations get this back
    tamber_kind kind;
    int index;               // vout: address; monitor: channel code; limits: TPS40422 index
    int page;                // -1: a regulator without pages
};
const tamber_attr* to_tamber_attr(device_attribute* a) { return reinterpret_cast<const tamber_attr*>(a); }

ssize_t show_number(char* buf, int v) { return snprintf(buf, PAGE_SIZE, "%02X\n", unsigned(v)); }

ssize_t tamber_show(device* dev, device_attribute* attr, char* buf) {
    const tamber_attr* t = to_tamber_attr(attr);
    switch (t->kind) {
    case tamber_kind::version:
        return snprintf(buf, PAGE_SIZE, "fpga version: %08X\n", in_be32(tamber_word(tamber_reg::version)));
    case tamber_kind::scratch:
        return snprintf(buf, PAGE_SIZE, "scratch: %08X\n", in_be32(tamber_word(tamber_reg::scratch)));
    case tamber_kind::test_msi:
        // As if the FPGA had raised its MSI; without a bound function nothing is faked.
        if (pci_dev* pdev = fpga_pci_dev.pdev) fpga_msi_interrupt(int(pdev->irq), &fpga_pci_dev);
        return snprintf(buf, PAGE_SIZE, "test msi interrupt\n");
    case tamber_kind::vout: return show_number(buf, tamber_read_vout(u8(t->index), t->page));
    case tamber_kind::monitor: return show_number(buf, adm1066_get_input_voltage(u32(t->index)));
    case tamber_kind::oc: return show_number(buf, tamber_read_limit(t->index, t->page, pmbus::iout_oc_fault_limit));
    case tamber_kind::ot: return show_number(buf, tamber_read_limit(t->index, t->page, pmbus::ot_fault_limit));
    case tamber_kind::store: break;
    }
    return -EIO;
}

// The limit and store files ignore the text written to them.
ssize_t tamber_store(device* dev, device_attribute* attr, const char* buf, size_t count) {
    const tamber_attr* t = to_tamber_attr(attr);
    int x = t->index, y = t->page;
    switch (t->kind) {
    case tamber_kind::scratch:
        // The page is NUL-terminated, so the parse stops inside it.
        out_be32(tamber_word(tamber_reg::scratch), u32(simple_strtoul(buf, nullptr, 16)));
        break;
    case tamber_kind::oc:
        if (tamber_set_limit(x, y, oc_limit))
            printk(KERN_INFO "SET_OC_FAULT_LIMIT: SUCCESS for TPS40422 device %d though page %d\n", x, y);
        else
            printk(KERN_INFO "Failed to set oc_fault_limit for TPS40422 device %d though page %d. tried %d times", x, y,
                   write_tries);
        break;
    case tamber_kind::ot:
        if (tamber_set_limit(x, y, ot_limit))
            printk(KERN_INFO "SET_OT_FAULT_LIMIT: SUCCESS for TPS40422 device  %d though page %d\n", x, y);
        else
            printk(KERN_INFO "Failed to set ot_fault_limit for TPS40422 device %d thoughpage %d. tried %d times", x, y,
                   write_tries);
        break;
    case tamber_kind::store:
        if (tamber_store_user_all(x, y))
            printk(KERN_INFO "STORE_USER_ALL: SUCCESS for TPS40422 device %dthough page %d\n", x, y);
        else
            printk(KERN_INFO "Failed to store oc and ot limits for TPS40422 device %d though page %d. tried %d times",
                   x, y, write_tries);
        break;
    default: break;
    }
    return ssize_t(count);
}

#define TAMBER_RO(name, kind, index, page) {{#name, 0444, tamber_show, nullptr}, tamber_kind::kind, index, page}
#define TAMBER_RW(name, kind, index, page) {{#name, 0644, tamber_show, tamber_store}, tamber_kind::kind, index, page}
#define TAMBER_WO(name, index, page) {{#name, 0200, nullptr, tamber_store}, tamber_kind::store, index, page}

// In the order they are created.
tamber_attr tamber_attrs[] = {
    TAMBER_RO(reg_version, version, 0, 0),
    TAMBER_RW(reg_scratch, scratch, 0, 0),
    TAMBER_RO(reg_test_msi, test_msi, 0, 0),
    TAMBER_RO(reg_00, vout, 0x1C, 0),
    TAMBER_RO(reg_01, vout, 0x1C, 1),
    TAMBER_RO(reg_02, vout, 0x1B, 0),
    TAMBER_RO(reg_03, vout, 0x1B, 1),
    TAMBER_RO(reg_04, vout, 0x1D, 0),
    TAMBER_RO(reg_05, vout, 0x1D, 1),
    TAMBER_RO(reg_06, vout, 0x1E, -1),
    TAMBER_RO(reg_07, vout, 0x1F, -1),
    TAMBER_RO(reg_08, monitor, 0x100C4, 0),   // VH
    TAMBER_RO(reg_09, monitor, 0x100C1, 0),   // VP2
    TAMBER_RO(reg_0a, monitor, 0x100C2, 0),   // VP3
    TAMBER_RO(reg_0b, monitor, 0x100C3, 0),   // VP4
    TAMBER_RO(reg_0c, monitor, 0x100CA, 0),   // AUX1
    TAMBER_RO(reg_0d, monitor, 0x100CB, 0),   // AUX2
    TAMBER_RW(reg_00_oc_fault_limit, oc, 0, 0),
    TAMBER_RW(reg_01_oc_fault_limit, oc, 0, 1),
    TAMBER_RW(reg_10_oc_fault_limit, oc, 1, 0),
    TAMBER_RW(reg_11_oc_fault_limit, oc, 1, 1),
    TAMBER_RW(reg_20_oc_fault_limit, oc, 2, 0),
    TAMBER_RW(reg_21_oc_fault_limit, oc, 2, 1),
    TAMBER_RW(reg_00_ot_fault_limit, ot, 0, 0),
    TAMBER_RW(reg_01_ot_fault_limit, ot, 0, 1),
    TAMBER_RW(reg_10_ot_fault_limit, ot, 1, 0),
    TAMBER_RW(reg_11_ot_fault_limit, ot, 1, 1),
    TAMBER_RW(reg_20_ot_fault_limit, ot, 2, 0),
    TAMBER_RW(reg_21_ot_fault_limit, ot, 2, 1),
    TAMBER_WO(reg_00_store_user_all, 0, 0),
    TAMBER_WO(reg_01_store_user_all, 0, 1),
    TAMBER_WO(reg_10_store_user_all, 1, 0),
    TAMBER_WO(reg_11_store_user_all, 1, 1),
    TAMBER_WO(reg_20_store_user_all, 2, 0),
    TAMBER_WO(reg_21_store_user_all, 2, 1),
};
static_assert(sizeof(tamber_attrs) / sizeof(tamber_attrs[0]) == 35);

void tamber_remove_files() {
    for (tamber_attr& a : tamber_attrs) device_remove_file(&tamber_plat_dev.dev, &a.attr);
}

// A setting holds the bus lock for up to about 30 s.  With the files gone no
// new operation starts; taking each lock once waits for the one in flight,
// so the module's text and locks outlive every sleeper.
void tamber_drain_files() {
    mutex_lock(&tps40422_lock);
    mutex_unlock(&tps40422_lock);
    mutex_lock(&adm1066_lock);
    mutex_unlock(&adm1066_lock);
}

void tamber_destroy_fpga_device() {
    if (!fpga_pci_dev.cdev.devt) return;
    fpga_destroy_devicefs(&fpga_pci_dev.cdev);
    fpga_pci_dev.cdev.devt = 0;
}
}  // namespace

// ---- Probe and remove -------------------------------------------------------------------------
int fpga_pcie_probe(pci_dev* dev, const pci_device_id* id) {
    printk(KERN_INFO "%s: %s enter\n", FPGA_PCIE, __func__);
    // fpga_user_sleep_q is set up at module start: /dev/tamber_pcie exists
    // (and may have pollers) before any probe.
    fpga_pci_dev.pdev = dev;
    Unwind undo;
    undo.push([] {
        tamber_destroy_fpga_device();
        fpga_iomem_disable();
        fpga_pci_dev.pdev = nullptr;
    });
    // A remove took /dev/tamber_pcie away; the function is back.
    int rc;
    if (tamber_device_started && !fpga_pci_dev.cdev.devt &&
        (rc = fpga_pci_create_device(tamber_device_name, unsigned(fpga_pcie_majornum), "fpga_pci_create_device",
                                     __func__)))
        return rc;
    if ((rc = fpga_pci_create_iomem_device(__func__))) return rc;
    if ((rc = pci_enable_msi_block(dev, 1))) {
        printk(KERN_ALERT "\n%s: (%d) failed to enable MSI\n", __func__, rc);
        return rc;
    }
    undo.push([dev] { pci_disable_msi(dev); });
    pci_intx(dev, 1);
    if (request_irq(dev->irq, fpga_msi_interrupt, 0, "fpga_msi", &fpga_pci_dev)) {
        printk(KERN_ALERT "\n%s: failed to request irq %u\n", __func__, dev->irq);
        return -EFAULT;
    }
    undo.release();
    printk(KERN_INFO "%s: %s exit\n", FPGA_PCIE, __func__);
    return 0;
}

void fpga_pcie_remove(pci_dev* dev) {
    printk(KERN_INFO "%s: %s enter\n", FPGA_PCIE, __func__);
    free_irq(dev->irq, &fpga_pci_dev);
    pci_disable_msi(dev);
    tamber_destroy_fpga_device();
    fpga_iomem_disable();
    fpga_pci_dev.pdev = nullptr;
    printk(KERN_INFO "%s: %s exit\n", FPGA_PCIE, __func__);
}

// ---- Module start and stop ----------------------------------------------------------------------
int init_module(void) {
    printk(KERN_INFO "%s: %s enter\n", FPGA_PCIE, __func__);
    mutex_init(&tps40422_lock);
    mutex_init(&adm1066_lock);
    init_waitqueue_head(&fpga_user_sleep_q);
    fpga_pci_dev = {};
    std::snprintf(fpga_pci_dev.msg_name, fpga_unit_cfg.name_len, "%s", tamber_msg_name);
    Unwind undo;

    kdev_t devno = 0;
    int rc = alloc_chrdev_region(&devno, 0, 1, tamber_device_name);
    if (rc) {
        printk(KERN_ALERT "%s: alloc_chrdev_region failed %d (%s)\n", FPGA_PCIE, rc, __func__);
        return -ENODEV;
    }
    fpga_pcie_majornum = int(MAJOR(devno));
    undo.push([devno] { unregister_chrdev_region(devno, 1); });

    fpga_iomem_init();
    undo.push(fpga_iomem_cleanup);

    if ((rc = __pci_register_driver(&fpga_pcie_driver, THIS_MODULE, "carrierlink"))) {
        printk(KERN_ALERT "%s: pci_register_driver failed %d (%s)\n", FPGA_PCIE, rc, __func__);
        return -ENODEV;
    }
    undo.push([] { pci_unregister_driver(&fpga_pcie_driver); });

    undo.push(tamber_destroy_fpga_device);   // also what a failed creation left
    if ((rc = fpga_pci_create_device(tamber_device_name, unsigned(fpga_pcie_majornum), "fpga_pci_create_device",
                                     __func__)))
        return rc;
    printk(KERN_INFO "%s: %s device created (%s)\n", FPGA_PCIE, fpga_pci_dev.cdev.name, __func__);

    // /dev/tamber_pcie is open to mmap already: the length goes last, with
    // release, and the mapping reads it first, with acquire.
    fpga_pci_dev.window_phys = tamber_reg::window_phys;
    __atomic_store_n(&fpga_pci_dev.window_len, tamber_reg::window_len, __ATOMIC_RELEASE);
    fpga_regs = ioremap_nocache(tamber_reg::window_phys, tamber_reg::window_len);
    if (!fpga_regs) {
        printk(KERN_ALERT "%s: ioremap error (%s)\n", FPGA_PCIE, __func__);
        return -EFAULT;
    }
    fpga_pci_dev.regs = fpga_regs;
    undo.push([] {
        iounmap(fpga_regs);
        fpga_regs = nullptr;
        fpga_pci_dev.regs = nullptr;
    });

    tamber_plat_dev.name = "0002:10:00.0";
    tamber_plat_dev.id = -1;
    if ((rc = platform_device_register(&tamber_plat_dev))) return rc;
    int err = 0;
    for (tamber_attr& a : tamber_attrs) err = device_create_file(&tamber_plat_dev.dev, &a.attr);
    undo.release();
    tamber_device_started = true;
    printk(KERN_INFO "%s: %s err:%d exit\n", FPGA_PCIE, __func__, err);
    return 0;
}

void cleanup_module(void) {
    printk(KERN_INFO "%s: %s enter\n", FPGA_PCIE, __func__);
    tamber_remove_files();
    platform_device_unregister(&tamber_plat_dev);
    tamber_drain_files();
    pci_unregister_driver(&fpga_pcie_driver);
    tamber_destroy_fpga_device();
    iounmap(fpga_regs);
    fpga_regs = nullptr;
    fpga_pci_dev.regs = nullptr;
    unregister_chrdev_region(MKDEV(unsigned(fpga_pcie_majornum), 0), 1);
    fpga_iomem_cleanup();
    printk(KERN_INFO "%s: %s exit\n", FPGA_PCIE, __func__);
}

MODULE_DESC("carrierlink", init_module, cleanup_module);
