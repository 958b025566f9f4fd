// The PCI core: host bridges (hoses) with configuration access through a
// controller's address/data register pair, the bus scan with the machine's
// fix-up hooks, BAR and bridge-window resources, drivers and their
// binding, MSI, hot removal and the /sys/bus/pci files.
#pragma once
#include <string>
#include <vector>
#include "kern/device.h"
#include "kern/memory.h"
#include "kern/sync.h"
#include "kern/types.h"

struct device_node;
struct pci_bus;
struct pci_dev;

// ---- Configuration space layout ------------------------------------------------
constexpr int PCI_VENDOR_ID = 0x00;
constexpr int PCI_DEVICE_ID = 0x02;
constexpr int PCI_COMMAND = 0x04;
constexpr u16 PCI_COMMAND_IO = 0x0001;
constexpr u16 PCI_COMMAND_MEMORY = 0x0002;
constexpr u16 PCI_COMMAND_MASTER = 0x0004;
constexpr u16 PCI_COMMAND_PARITY = 0x0040;
constexpr u16 PCI_COMMAND_SERR = 0x0100;
constexpr u16 PCI_COMMAND_INTX_DISABLE = 0x0400;
constexpr int PCI_STATUS = 0x06;
constexpr u16 PCI_STATUS_CAP_LIST = 0x0010;
constexpr int PCI_CLASS_REVISION = 0x08;   // class << 8 | revision
constexpr int PCI_REVISION_ID = 0x08;
constexpr int PCI_CLASS_PROG = 0x09;
constexpr int PCI_CLASS_DEVICE = 0x0A;
constexpr int PCI_CACHE_LINE_SIZE = 0x0C;
constexpr int PCI_LATENCY_TIMER = 0x0D;
constexpr int PCI_HEADER_TYPE = 0x0E;
constexpr u8 PCI_HEADER_TYPE_NORMAL = 0;
constexpr u8 PCI_HEADER_TYPE_BRIDGE = 1;
constexpr u8 PCI_HEADER_TYPE_MULTI = 0x80;
constexpr int PCI_BASE_ADDRESS_0 = 0x10;
constexpr int PCI_BASE_ADDRESS_1 = 0x14;
constexpr int PCI_BASE_ADDRESS_2 = 0x18;
constexpr int PCI_BASE_ADDRESS_5 = 0x24;
constexpr u32 PCI_BASE_ADDRESS_SPACE_IO = 0x01;
constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x04;
constexpr u32 PCI_BASE_ADDRESS_MEM_PREFETCH = 0x08;
constexpr u32 PCI_BASE_ADDRESS_MEM_MASK = ~0x0Fu;
constexpr u32 PCI_BASE_ADDRESS_IO_MASK = ~0x03u;
constexpr int PCI_SUBSYSTEM_VENDOR_ID = 0x2C;
constexpr int PCI_SUBSYSTEM_ID = 0x2E;
constexpr int PCI_CAPABILITY_LIST = 0x34;
constexpr int PCI_INTERRUPT_LINE = 0x3C;
constexpr int PCI_INTERRUPT_PIN = 0x3D;
// Type 1 (bridge) header.
constexpr int PCI_PRIMARY_BUS = 0x18;
constexpr int PCI_SECONDARY_BUS = 0x19;
constexpr int PCI_SUBORDINATE_BUS = 0x1A;
constexpr int PCI_IO_BASE = 0x1C;
constexpr int PCI_IO_LIMIT = 0x1D;
constexpr int PCI_MEMORY_BASE = 0x20;
constexpr int PCI_MEMORY_LIMIT = 0x22;
constexpr int PCI_PREF_MEMORY_BASE = 0x24;
constexpr int PCI_PREF_MEMORY_LIMIT = 0x26;
constexpr int PCI_PREF_BASE_UPPER32 = 0x28;
constexpr int PCI_PREF_LIMIT_UPPER32 = 0x2C;
constexpr int PCI_IO_BASE_UPPER16 = 0x30;
constexpr int PCI_BRIDGE_CONTROL = 0x3E;
constexpr int PCI_CFG_SPACE_SIZE = 256;
constexpr int PCI_CFG_SPACE_EXP_SIZE = 4096;

// Capabilities.
constexpr int PCI_CAP_LIST_ID = 0;
constexpr int PCI_CAP_LIST_NEXT = 1;
constexpr int PCI_CAP_ID_PM = 0x01;
constexpr int PCI_CAP_ID_MSI = 0x05;
constexpr int PCI_CAP_ID_EXP = 0x10;
// MSI capability.
constexpr int PCI_MSI_FLAGS = 2;
constexpr u16 PCI_MSI_FLAGS_ENABLE = 0x0001;
constexpr u16 PCI_MSI_FLAGS_QMASK = 0x000E;
constexpr u16 PCI_MSI_FLAGS_QSIZE = 0x0070;
constexpr u16 PCI_MSI_FLAGS_64BIT = 0x0080;
constexpr int PCI_MSI_ADDRESS_LO = 4;
constexpr int PCI_MSI_ADDRESS_HI = 8;
constexpr int PCI_MSI_DATA_32 = 8;
constexpr int PCI_MSI_DATA_64 = 12;
// PCI Express capability (offsets from the capability).
constexpr int PCI_EXP_FLAGS = 2;
constexpr u16 PCI_EXP_FLAGS_TYPE = 0x00F0;
constexpr u16 PCI_EXP_FLAGS_SLOT = 0x0100;
constexpr int PCI_EXP_TYPE_ENDPOINT = 0x0;
constexpr int PCI_EXP_TYPE_ROOT_PORT = 0x4;
constexpr int PCI_EXP_TYPE_UPSTREAM = 0x5;
constexpr int PCI_EXP_TYPE_DOWNSTREAM = 0x6;
constexpr int PCI_EXP_DEVCAP = 4;
constexpr int PCI_EXP_DEVCTL = 8;
constexpr int PCI_EXP_DEVSTA = 10;
constexpr int PCI_EXP_LNKCAP = 12;
constexpr int PCI_EXP_LNKCTL = 16;
constexpr u16 PCI_EXP_LNKCTL_LD = 0x0010;      // link disable
constexpr u16 PCI_EXP_LNKCTL_RL = 0x0020;      // retrain link
constexpr int PCI_EXP_LNKSTA = 18;
constexpr u16 PCI_EXP_LNKSTA_CLS = 0x000F;     // current link speed
constexpr u16 PCI_EXP_LNKSTA_NLW = 0x03F0;     // negotiated width
constexpr u16 PCI_EXP_LNKSTA_LT = 0x0800;      // link training
constexpr u16 PCI_EXP_LNKSTA_DLLLA = 0x2000;   // data link layer link active
constexpr int PCI_EXP_SLTCAP = 20;
constexpr u32 PCI_EXP_SLTCAP_ABP = 0x00000001;
constexpr u32 PCI_EXP_SLTCAP_PCP = 0x00000002;
constexpr u32 PCI_EXP_SLTCAP_MRLSP = 0x00000004;
constexpr u32 PCI_EXP_SLTCAP_AIP = 0x00000008;
constexpr u32 PCI_EXP_SLTCAP_PIP = 0x00000010;
constexpr u32 PCI_EXP_SLTCAP_HPS = 0x00000020;   // hot-plug surprise
constexpr u32 PCI_EXP_SLTCAP_HPC = 0x00000040;   // hot-plug capable
constexpr u32 PCI_EXP_SLTCAP_PSN = 0xFFF80000;   // physical slot number
constexpr int PCI_EXP_SLTCTL = 24;
constexpr u16 PCI_EXP_SLTCTL_ABPE = 0x0001;
constexpr u16 PCI_EXP_SLTCTL_PFDE = 0x0002;
constexpr u16 PCI_EXP_SLTCTL_MRLSCE = 0x0004;
constexpr u16 PCI_EXP_SLTCTL_PDCE = 0x0008;
constexpr u16 PCI_EXP_SLTCTL_CCIE = 0x0010;
constexpr u16 PCI_EXP_SLTCTL_HPIE = 0x0020;
constexpr u16 PCI_EXP_SLTCTL_AIC = 0x00C0;
constexpr u16 PCI_EXP_SLTCTL_PIC = 0x0300;
constexpr u16 PCI_EXP_SLTCTL_PCC = 0x0400;
constexpr u16 PCI_EXP_SLTCTL_DLLSCE = 0x1000;
constexpr int PCI_EXP_SLTSTA = 26;
constexpr u16 PCI_EXP_SLTSTA_ABP = 0x0001;
constexpr u16 PCI_EXP_SLTSTA_PFD = 0x0002;
constexpr u16 PCI_EXP_SLTSTA_MRLSC = 0x0004;
constexpr u16 PCI_EXP_SLTSTA_PDC = 0x0008;
constexpr u16 PCI_EXP_SLTSTA_CC = 0x0010;
constexpr u16 PCI_EXP_SLTSTA_MRLSS = 0x0020;
constexpr u16 PCI_EXP_SLTSTA_PDS = 0x0040;
constexpr u16 PCI_EXP_SLTSTA_DLLSC = 0x0100;
constexpr int PCI_EXP_LNKCTL2 = 48;
constexpr int PCI_EXP_LNKSTA2 = 50;

// Result codes of the configuration accessors.
constexpr int PCIBIOS_SUCCESSFUL = 0x00;
constexpr int PCIBIOS_DEVICE_NOT_FOUND = 0x86;
constexpr int PCIBIOS_BAD_REGISTER_NUMBER = 0x87;

constexpr unsigned PCI_DEVFN(unsigned slot, unsigned fn) { return ((slot & 0x1F) << 3) | (fn & 7); }
constexpr unsigned PCI_SLOT(unsigned devfn) { return (devfn >> 3) & 0x1F; }
constexpr unsigned PCI_FUNC(unsigned devfn) { return devfn & 7; }

// ---- Ids ---------------------------------------------------------------------------
constexpr u32 PCI_ANY_ID = ~0u;
// The card maker's own PCI vendor id (a build setting shared by the board
// code and boardctl): the I/O FPGA is this vendor's device 0x005F.
constexpr u16 PCI_VENDOR_ID_BOARD = 0x1F2E;
constexpr u16 PCI_DEVICE_ID_BOARD_IOFPGA = 0x005F;
constexpr u16 PCI_DEVICE_ID_BOARD_VORPAL = 0x005E;
constexpr u32 PCI_CLASS_BRIDGE_PCI = 0x0604;

// Where the SoC's MSI block takes message writes: a device's MSI message
// carries the virtual interrupt number as its data.
constexpr u64 PCI_MSI_TARGET = 0xFFB041740ull;

// ---- Resources ----------------------------------------------------------------------
constexpr int PCI_STD_RESOURCES = 0;
constexpr int PCI_STD_RESOURCE_END = 5;
constexpr int PCI_ROM_RESOURCE = 6;
constexpr int PCI_BRIDGE_RESOURCES = 7;     // I/O, memory, prefetchable window
constexpr int PCI_NUM_RESOURCES = 10;
constexpr int PCI_BUS_NUM_RESOURCES = 4;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_SIZEALIGN = 0x00040000;

// ---- Host bridges -------------------------------------------------------------------
struct pci_ops {
    int (*read)(pci_bus* bus, unsigned devfn, int where, int size, u32* val);
    int (*write)(pci_bus* bus, unsigned devfn, int where, int size, u32 val);
};

// One outbound range of a host bridge: CPU [cpu_start, cpu_start+size)
// reaches bus addresses from bus_start on.
struct pci_outbound_range {
    phys_addr_t cpu_start;
    u64 bus_start;
    u64 size;
    unsigned long flags;   // IORESOURCE_MEM, maybe IORESOURCE_PREFETCH
};

struct pci_controller {
    int global_number = 0;           // the PCI domain
    std::string name;                // "pcie@ffe250000"
    device_node* dn = nullptr;
    int first_busno = 0;
    int last_busno = 0xFF;
    int self_busno = 0;              // bus number the controller's own header answers to
    phys_addr_t regs_phys = 0;       // the controller's register block
    void __iomem* regs = nullptr;    // mapping of that block (ATMU, errors)
    void __iomem* cfg_addr = nullptr;
    void __iomem* cfg_data = nullptr;
    pci_ops* ops = nullptr;
    std::vector<pci_outbound_range> ranges;
    resource io_resource;
    resource mem_resources[3];
    u64 dma_window_base_cur = 0;     // inbound window onto card RAM
    u64 dma_window_size = 0;
    pci_bus* bus = nullptr;          // root bus once scanned
};

// Hoses in the order they were added (the order of the scan).
const std::vector<pci_controller*>& pci_hoses();
// Fault: "pcibios_alloc_controller".
pci_controller* pcibios_alloc_controller(device_node* dn);
// Configuration through the address/data pair at those physical
// addresses; the data register is little-endian.
void setup_indirect_pci(pci_controller* hose, phys_addr_t cfg_addr, phys_addr_t cfg_data);
// A host bridge from a device-tree node of type "pci": "reg" (the
// controller's registers; address at +0, data at +4), "bus-range",
// "ranges" (3 PCI cells, 2 parent cells, 2 size cells).  Programs the
// outbound windows from the ranges (window 1 on) and opens an inbound
// window over RAM.  0 or a negative errno.
int fsl_add_bridge(device_node* dn, int is_primary);
pci_controller* pci_bus_to_host(const pci_bus* bus);
// CPU address <-> bus address through the hose's outbound ranges (CPU
// addresses outside every range are returned unchanged).
u64 pcibios_cpu_to_bus(const pci_controller* hose, phys_addr_t cpu);
phys_addr_t pcibios_bus_to_cpu(const pci_controller* hose, u64 bus_addr);

// ---- Buses and devices ----------------------------------------------------------------
struct pci_bus {
    pci_bus* parent = nullptr;
    std::vector<pci_bus*> children;
    std::vector<pci_dev*> devices;       // in scan order
    pci_dev* self = nullptr;             // the bridge leading here (nullptr: root)
    pci_controller* sysdata = nullptr;
    pci_ops* ops = nullptr;
    unsigned char number = 0;
    unsigned char primary = 0;
    unsigned char secondary = 0;
    unsigned char subordinate = 0;
    struct resource* resource[PCI_BUS_NUM_RESOURCES] = {};   // windows this bus forwards
    std::string name;
};

struct pci_driver;
struct pci_dev {
    pci_bus* bus = nullptr;
    pci_bus* subordinate = nullptr;      // bus behind a bridge
    unsigned devfn = 0;
    u16 vendor = 0, device = 0;
    u16 subsystem_vendor = 0, subsystem_device = 0;
    u32 class_ = 0;                      // class code << 8 | programming interface
    u8 revision = 0;
    u8 hdr_type = 0;
    u8 pin = 0;
    bool multifunction = false;
    unsigned irq = 0;                    // virtual interrupt (MSI once enabled)
    int pcie_cap = 0;                    // offset of the PCI Express capability, 0 when none
    int msi_cap = 0;
    u8 pcie_type = 0;
    struct resource resource[PCI_NUM_RESOURCES];   // BARs, ROM, bridge windows
    struct device dev;
    pci_driver* driver = nullptr;
    int enable_cnt = 0;
    bool is_busmaster = false;
    bool msi_enabled = false;
    bool is_added = false;
    bool is_removed = false;
    unsigned irq_before_msi = 0;
    unsigned region_mask = 0;            // BARs claimed by pci_request_regions
    std::string region_name;
    int refcount = 1;
    std::string name;                    // "0001:18:00.0"
};
inline const char* pci_name(const pci_dev* d) { return d->name.c_str(); }
inline int pci_domain_nr(const pci_bus* b) { return b->sysdata ? b->sysdata->global_number : 0; }
pci_dev* to_pci_dev(device* d);
inline void* pci_get_drvdata(pci_dev* d) { return dev_get_drvdata(&d->dev); }
inline void pci_set_drvdata(pci_dev* d, void* p) { dev_set_drvdata(&d->dev, p); }
inline resource_size_t pci_resource_start(const pci_dev* d, int bar) { return d->resource[bar].start; }
inline resource_size_t pci_resource_end(const pci_dev* d, int bar) { return d->resource[bar].end; }
inline unsigned long pci_resource_flags(const pci_dev* d, int bar) { return d->resource[bar].flags; }
inline resource_size_t pci_resource_len(const pci_dev* d, int bar) {
    const resource& r = d->resource[bar];
    return (r.start == 0 && r.end == 0) ? 0 : r.end - r.start + 1;
}
bool pci_is_bridge(const pci_dev* d);

// ---- Configuration access ---------------------------------------------------------------
// Every access takes pci_lock with interrupts saved, so an address write
// and its data access are never split.
extern spinlock_t pci_lock;
int pci_bus_read_config_byte(pci_bus* bus, unsigned devfn, int where, u8* val);
int pci_bus_read_config_word(pci_bus* bus, unsigned devfn, int where, u16* val);
int pci_bus_read_config_dword(pci_bus* bus, unsigned devfn, int where, u32* val);
int pci_bus_write_config_byte(pci_bus* bus, unsigned devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus* bus, unsigned devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus* bus, unsigned devfn, int where, u32 val);
int pci_read_config_byte(pci_dev* dev, int where, u8* val);
int pci_read_config_word(pci_dev* dev, int where, u16* val);
int pci_read_config_dword(pci_dev* dev, int where, u32* val);
int pci_write_config_byte(pci_dev* dev, int where, u8 val);
int pci_write_config_word(pci_dev* dev, int where, u16 val);
int pci_write_config_dword(pci_dev* dev, int where, u32 val);

// Capabilities: offset or 0.
int pci_find_capability(pci_dev* dev, int cap);
int pci_bus_find_capability(pci_bus* bus, unsigned devfn, int cap);
int pci_find_next_capability(pci_dev* dev, int pos, int cap);
inline bool pci_is_pcie(const pci_dev* dev) { return dev->pcie_cap != 0; }
inline int pci_pcie_cap(const pci_dev* dev) { return dev->pcie_cap; }

// ---- Machine fix-ups ---------------------------------------------------------------------
enum pci_fixup_pass { pci_fixup_header, pci_fixup_final };
struct pci_fixup_registrar {
    pci_fixup_registrar(pci_fixup_pass pass, u32 vendor, u32 device, void (*hook)(pci_dev*));
};
// Built-in code only (a module's static registrar would outlive it).
#define DECLARE_PCI_FIXUP_HEADER(vendor, device, hook) \
    static pci_fixup_registrar __pci_fixup_header_##hook(pci_fixup_header, vendor, device, hook)
#define DECLARE_PCI_FIXUP_FINAL(vendor, device, hook) \
    static pci_fixup_registrar __pci_fixup_final_##hook(pci_fixup_final, vendor, device, hook)
// Called by pci_assign_resource before it tries to place a BAR of `dev`
// in the windows of `bus` (the device's own bus first, then each parent
// it falls back to).  nullptr by default.
extern void (*pcibios_assign_resource_hook)(pci_dev* dev, pci_bus* bus);

// ---- Scan and resources ------------------------------------------------------------------
// The boot-time scan (a subsys init call): every hose in order, buses
// numbered one after the other across hoses; header fix-ups then
// ppc_md.pcibios_fixup_resources per device, bus numbers, interrupt lines
// then ppc_md.pci_irq_fixup, BAR assignment, then the devices are added
// (final fix-ups, sysfs, driver binding).
int pcibios_init();
pci_bus* pcibios_scan_hose(pci_controller* hose, int first_busno);
// Hot-plug: scan one slot of a bus; the number of functions found (new ones only).
int pci_scan_slot(pci_bus* bus, unsigned devfn);
// Assign BARs that have none (and record them in the device).
void pci_bus_assign_resources(pci_bus* bus);
int pci_assign_resource(pci_dev* dev, int resno);
// Add the devices not yet added: final fix-ups, sysfs, driver binding.
void pci_bus_add_devices(pci_bus* bus);
// Rescan a bus for new devices (and add them).  Number found.
unsigned pci_rescan_bus(pci_bus* bus);
// Hot removal: removes the subtree (bridges' children first); the bound
// driver's remove runs; the record goes when its last reference is put.
void pci_remove_bus_device(pci_dev* dev);
// Write the device's BARs back from its resources.
void pci_restore_bars(pci_dev* dev);
void pci_update_resource(pci_dev* dev, int resno);

// ---- Lookup ---------------------------------------------------------------------------------
// Each returns a reference that pci_dev_put gives back; pci_get_device
// drops the reference of `from`.
pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from);
// Bus numbers are unique across the card's domains, so any domain matches.
pci_dev* pci_get_bus_and_slot(unsigned bus, unsigned devfn);
pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned bus, unsigned devfn);
pci_dev* pci_dev_get(pci_dev* dev);
void pci_dev_put(pci_dev* dev);
pci_bus* pci_find_bus(int domain, int busnr);
// Every present device in scan order (no references taken).
std::vector<pci_dev*> pci_all_devices();

// ---- Drivers -------------------------------------------------------------------------------------
struct pci_device_id {
    u32 vendor, device;
    u32 subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID;
    u32 class_ = 0, class_mask = 0;
    unsigned long driver_data = 0;
};
#define PCI_DEVICE(vend, dev) (vend), (dev), PCI_ANY_ID, PCI_ANY_ID
struct pci_driver {
    const char* name = nullptr;
    const pci_device_id* id_table = nullptr;   // ends with {0, 0}
    int (*probe)(pci_dev* dev, const pci_device_id* id) = nullptr;
    void (*remove)(pci_dev* dev) = nullptr;
    device_driver driver;
};
extern bus_type pci_bus_type;
// Registers the driver and probes every present unbound device that
// matches.  0 or a negative errno (fault: "pci_register_driver").
int pci_register_driver(pci_driver* drv);
#define __pci_register_driver(drv, owner, name) pci_register_driver(drv)
// Unbinds (remove runs for each bound device) and unregisters.
void pci_unregister_driver(pci_driver* drv);
const pci_device_id* pci_match_id(const pci_device_id* ids, const pci_dev* dev);
// Unbind the device's driver (its remove runs); the device stays.
void pci_dev_unbind(pci_dev* dev);

// ---- Device control ---------------------------------------------------------------------------------
// Turns on the decoding the device's BARs need.  Fault: "pci_enable_device".
int pci_enable_device(pci_dev* dev);
int pci_enable_device_mem(pci_dev* dev);
void pci_disable_device(pci_dev* dev);
void pci_set_master(pci_dev* dev);
void pci_clear_master(pci_dev* dev);
void pci_intx(pci_dev* dev, int enable);
// Claims every BAR with request_mem_region.  -EBUSY when one is taken
// (nothing stays claimed).  Fault: "pci_request_regions".
int pci_request_regions(pci_dev* dev, const char* name);
void pci_release_regions(pci_dev* dev);
int pci_request_region(pci_dev* dev, int bar, const char* name);
void pci_release_region(pci_dev* dev, int bar);
// MSI: one vector.  The device's irq becomes a virtual number of its own
// (irq_alloc_virq) that the device's message raises.  -EINVAL without an
// MSI capability or when already enabled.  Fault: "pci_enable_msi".
int pci_enable_msi(pci_dev* dev);
// Linux semantics: 0, a negative errno, or (nvec > 1) the number that
// could be had (1).
int pci_enable_msi_block(pci_dev* dev, unsigned nvec);
void pci_disable_msi(pci_dev* dev);
