// FPGA character-device core shared by the modules that drive an FPGA on
// PCI: the FPGA device (poll on the FPGA's MSI, mmap of its register
// window, a no-op ioctl), the hand-off device that gives user-space FPGA
// software a DMA buffer and its bus address, and the helpers that create
// both.  fpga_iomem.cpp holds the core; every module that carries it
// links its own copy of it, so each has its own records, buffer and devices,
// and defines its own `fpga_unit_cfg` beside its probe (boardctl:
// iofpga_pci.cpp here; carrierlink: drivers/haldor/carrierlink/tamber_fpga.cpp).
#pragma once
#include <array>
#include "kern/chrdev.h"
#include "kern/device.h"
#include "kern/fs.h"
#include "kern/irq.h"
#include "kern/mm.h"
#include "kern/poll.h"
#include "kern/types.h"
#include "kern/wait.h"

struct pci_dev;

// What differs between the modules that carry the core.
struct fpga_unit_config {
    const char* iomem_header;        // "FPGA_IOMEM" in boardctl
    const char* iomem_device_name;   // "pellow" in boardctl
    size_t name_len;                 // name buffers: 10 in boardctl, 12 in carrierlink
    // Printed with the window's physical address before the FPGA device
    // maps it (carrierlink); nullptr prints nothing (boardctl).
    const char* mmap_trace;
};
// Defined by the module's own FPGA PCI unit.
extern const fpga_unit_config fpga_unit_cfg;

constexpr size_t FPGA_NAME_MAX = 12;

// Message headers of the FPGA device's operations, its MSI handler and the
// PCI unit ("FPGA_PCIE") and of the device helpers ("FPGA_CDEV").
constexpr const char* FPGA_PCIE = "FPGA_PCIE";
constexpr const char* FPGA_CDEV = "FPGA_CDEV";   // the larger of the modules' name buffers

// One FPGA character device.
struct fpga_cdev {
    u32 reserved = 0;
    char name[FPGA_NAME_MAX] = {};    // device, class and /dev node name
    kdev_t devt = 0;                  // major << 20, minor 0; 0 when the device does not exist
    const file_operations* fops = nullptr;
    struct cdev cdev;
    class_k* cls = nullptr;
    device* dev = nullptr;
};

// The FPGA PCI device of a module, zeroed when its FPGA unit starts.
struct fpga_pci_dev {
    pci_dev* pdev = nullptr;
    void __iomem* window = nullptr;   // the whole register window (boardctl: BAR 0)
    u64 window_phys = 0;              // start of the register window
    u32 window_len = 0;               // its length in bytes
    void __iomem* regs = nullptr;     // boardctl: the first 32 bytes of BAR 0
    int msi = 0;                      // set by the MSI handler, cleared by poll
    struct fpga_cdev cdev;            // the FPGA device (/dev/cpldpcie in boardctl)
    char msg_name[FPGA_NAME_MAX] = {};   // "fpga0"; /dev/cpld's mmap makes it "cpld0"
};
extern struct fpga_pci_dev fpga_pci_dev;

extern wait_queue_head_t fpga_user_sleep_q;
extern const file_operations fpga_pcie_devfops;

// The hand-off device.
extern struct fpga_cdev fpga_iomem_fpga_cdev;
extern file_operations fpga_iomem_devfops;
extern const char* fpga_iomem_device_name;
extern int fpga_iomem_majornum;
extern int fpga_iomem_chrdev_allocated;
extern u8* fpga_iomemblk;   // the current hand-off buffer (4 KiB aligned), NULL until the first mmap

// The 16-byte hand-off descriptor: start marker, 0, bus address, end marker,
// four big-endian words.  The buffer carries blocks 0, 1 and 2 at offsets
// 0, 0x1000 and 0x2000; a read of the hand-off device returns block 0.
namespace handoff_desc {
constexpr size_t size = 16;
constexpr int blocks = 3;
constexpr u32 block_stride = 0x1000;
constexpr u32 start_marker[blocks] = {0xAAAAAAAA, 0x11111111, 0x33333333};
constexpr u32 end_marker[blocks] = {0x88888888, 0x22222222, 0x44444444};
std::array<u8, size> bytes(int block, u32 bus_addr);
}  // namespace handoff_desc

// Device helpers.
int fpga_create_devicefs(struct fpga_cdev* r);
void fpga_destroy_devicefs(struct fpga_cdev* r);
// The FPGA device (`fpga_pci_dev`.cdev) named `name` on major `major`, owned
// by the module; its failure lines name `where` (the step that failed) and
// `caller`.  -> 0 or the code of fpga_create_devicefs.
int fpga_pci_create_device(const char* name, unsigned major, const char* where, const char* caller);
// The hand-off device, owned by the module; a failure line names `where`.
int fpga_pci_create_iomem_device(const char* where);

// Hand-off device.
int fpga_iomem_init(void);
void fpga_iomem_cleanup(void);
struct fpga_cdev* fpga_iomem_create_device(void);
void fpga_iomem_disable(void);
ssize_t fpga_iomem_read(file* f, uaddr_t buf, size_t count, loff_t* offset);
int fpga_iomem_devfops_mmap(file* f, vm_area_struct* vma);
// Hand-off buffers still allocated (the current one and replaced ones that
// a mapping still uses).
int fpga_iomem_live_buffers(void);

// FPGA device.
unsigned fpga_pcie_devfops_poll(file* f, poll_table* pt);
int fpga_pcie_devfops_ioctl(inode* ino, file* f, unsigned cmd, kulong arg);
long fpga_pcie_devfops_compat_ioctl(file* f, unsigned cmd, kulong arg);
int fpga_pcie_devfops_mmap(file* f, vm_area_struct* vma);
irqreturn_t fpga_msi_interrupt(int irq, void* dev_id);

// The modules' FPGA PCI units (probe and remove in both; the rest boardctl's).
int fpga_pcie_init_module(void);
void fpga_pcie_exit_module(void);
int fpga_pcie_probe(pci_dev* dev, const struct pci_device_id* id);
void fpga_pcie_remove(pci_dev* dev);
void fpga_pcie_module_cleanup(void);
void fpga_pcie_disable(pci_dev* dev);
// The module's pointer to the CPLD window: the probe sets it to its BAR 0
// mapping; the CPLD core's probe later replaces it with a mapping of its own.
extern u8 __iomem* cpld_iomem;
