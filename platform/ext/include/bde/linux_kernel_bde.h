// The switch vendor's kernel BDE (module linux_kernel_bde): it finds the
// switch chips, maps each chip's register window, gives its DMA device,
// connects its interrupt and updates the chip's interrupt mask for its
// clients.
//
// The BDE exports the functions below as module symbols; clients import
// them by name with MODULE_IMPORT_FN(name, name_t), so only the types are
// declared here.
#pragma once
#include <string>
#include "kern/types.h"

struct device;

// Device type flags.
constexpr u32 BDE_PCI_DEV_TYPE = 0x00001;      // bus kinds: type & BDE_DEV_BUS_MASK
constexpr u32 BDE_ICS_DEV_TYPE = 0x00008;
constexpr u32 BDE_AXI_DEV_TYPE = 0x00080;
constexpr u32 BDE_DEV_BUS_MASK = 0xF00FF;
constexpr u32 BDE_SWITCH_DEV_TYPE = 0x00100;
constexpr u32 BDE_ETHER_DEV_TYPE = 0x00200;
constexpr u32 BDE_CPU_DEV_TYPE = 0x00400;
constexpr u32 BDE_USER_DEV_TYPE = 0x01000;     // claimed by the user-space BDE

// A device number with this bit set addresses the kernel client's own
// handler slot and mask bits (the user BDE owns the others).
constexpr int LKBDE_ISR2_DEV = 0x8000;

struct ibde_dev_t {
    u16 device;             // PCI device id
    u8 rev;
    u32 base_address;       // low word of the register window's physical address
    u32 base_address1;      // high word
};

using bde_isr_t = void(void* data);

// The operations table linux_bde_create hands out.  On the card each slot is
// one 4-byte pointer, so slot k sits at byte 4·k; clients rely on the slots
// at bytes 4 (num_devices), 12 (get_dev_type) and 52 (interrupt_connect).
struct ibde_t {
    const char* (*name)();                                             // byte 0
    int (*num_devices)(int type);                                      // byte 4: type 0 = all
    const ibde_dev_t* (*get_dev)(int d);                               // byte 8
    u32 (*get_dev_type)(int d);                                        // byte 12
    u32 (*pci_conf_read)(int d, u32 addr);                             // byte 16
    int (*pci_conf_write)(int d, u32 addr, u32 data);                  // byte 20
    void (*pci_bus_features)(int d, int* be_pio, int* be_packet, int* be_other);  // byte 24
    u32 (*read)(int d, u32 addr);                                      // byte 28: register read
    int (*write)(int d, u32 addr, u32 data);                           // byte 32: register write
    u32* (*salloc)(int d, int size, const char* name);                 // byte 36: shared (DMA) memory
    void (*sfree)(int d, void* ptr);                                   // byte 40
    int (*sinval)(int d, void* ptr, int length);                       // byte 44
    int (*sflush)(int d, void* ptr, int length);                       // byte 48
    int (*interrupt_connect)(int d, bde_isr_t* isr, void* data);       // byte 52
    int (*interrupt_disconnect)(int d);                                // byte 56
    u32 (*l2p)(int d, void* laddr);                                    // byte 60: CPU -> bus
    void* (*p2l)(int d, u32 paddr);                                    // byte 64: bus -> CPU
};

// ---- Exported calls ------------------------------------------------------------------
// *bde = the operations table; 0, or negative on failure.  `bus` is unused (NULL).
using linux_bde_create_t = int(void* bus, ibde_t** bde);
using linux_bde_destroy_t = int(ibde_t* bde);
// CPU address (an ioremap cookie) of the device's register window; nullptr for no device.
using lkbde_get_dev_virt_t = void __iomem*(int d);
// The device for the DMA mask and coherent memory; nullptr for no device.
using lkbde_get_hw_dev_t = device*(int d);
// Read-modify-write of the register at `addr`: the bits in `fmask` take
// `mask`'s value, the others stay.  With LKBDE_ISR2_DEV in d only the kernel
// client's bits may change (fmask is limited to them).  0; -1 no such device.
using lkbde_irq_mask_set_t = int(int d, u32 addr, u32 mask, u32 fmask);
using lkbde_irq_mask_get_t = int(int d, u32* mask, u32* fmask);
// Large allocations (virtually contiguous, not for DMA).
using kmalloc_giant_t = void*(int sz);
using kfree_giant_t = void(void* ptr);
// The stand-in's record of what it was asked, one call a line (tests).
using lkbde_call_log_t = std::string();
