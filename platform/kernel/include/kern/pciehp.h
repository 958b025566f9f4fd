// The kernel's PCI Express hot-plug driver, as far as the card uses it,
// built in and brought up at the device level of the boot (parameter
// pciehp.pciehp_debug, /sys/module/pciehp/parameters/pciehp_debug): one
// controller per hot-plug capable downstream port the boot's scan found
// (the port's MSI and its interrupt handler pcie_isr), the slot with its lock and state,
// the driver's single-threaded work queue "pciehpd" for events and power
// work, and the power work that enables or disables a slot.
//
// The handler, the link-state events (10, 11) and their event work are
// the card's own code (drivers/pci/hotplug); the driver's own events 0 to
// 9 are queued and reach the event work, which leaves them alone here:
// the card's slots are brought up and down by their link events.
#pragma once
#include <cstdarg>
#include <string>
#include <vector>
#include "kern/irq.h"
#include "kern/pci.h"
#include "kern/sync.h"
#include "kern/wait.h"
#include "kern/workqueue.h"

// Event codes of the driver's queue.
constexpr u32 INT_BUTTON_IGNORE = 0, INT_PRESENCE_ON = 1, INT_BUTTON_PRESS = 2, INT_SWITCH_OPEN = 3;
constexpr u32 INT_SWITCH_CLOSE = 4, INT_PRESENCE_OFF = 5, INT_POWER_FAULT = 6, INT_POWER_FAULT_CLEAR = 7;
constexpr u32 INT_BUTTON_RELEASE = 8, INT_BUTTON_CANCEL = 9;
// The card's link-state events.
constexpr u32 INT_DLL_DOWN = 10, INT_DLL_UP = 11;

// Slot states.
constexpr u8 STATIC_STATE = 0, BLINKINGON_STATE = 1, BLINKINGOFF_STATE = 2, POWERON_STATE = 3, POWEROFF_STATE = 4;

struct controller;
struct slot {
    u8 state = STATIC_STATE;
    controller* ctrl = nullptr;
    std::string name;                 // the physical slot number
    struct mutex lock{"pciehp_slot_lock"};
    // What the last refresh read from the slot.
    u8 adapter_status = 0, latch_status = 0;
    unsigned long refreshes = 0;
};

struct controller {
    pci_dev* port = nullptr;          // the downstream port with the slot
    std::string dev_name;             // the hot-plug service device: "<port>:pcie04"
    u32 slot_cap = 0;
    slot* slot_rec = nullptr;
    bool power_fault_detected = false;
    bool cmd_busy = false;
    wait_queue_head_t queue;          // command completion
    unsigned irq = 0;
};
#define HP_SUPR_RM(ctrl) ((ctrl)->slot_cap & PCI_EXP_SLTCAP_HPS)
constexpr const char* PCIEHP_DRIVER_NAME = "pciehp";

// The driver's debug switch (parameter pciehp_debug), off by default.
extern int pciehp_debug;

// "<level>pciehp <device>: " then the text, as the driver's messages read;
// the debug form prints only with the switch on.
void ctrl_printk(const char* level, const controller* ctrl, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define ctrl_dbg(ctrl, fmt, ...) \
    do { if (pciehp_debug) ctrl_printk("<7>", (ctrl), fmt, ##__VA_ARGS__); } while (0)
#define ctrl_info(ctrl, fmt, ...) ctrl_printk("<6>", (ctrl), fmt, ##__VA_ARGS__)
#define ctrl_err(ctrl, fmt, ...) ctrl_printk("<3>", (ctrl), fmt, ##__VA_ARGS__)
inline const char* slot_name(const slot* s) { return s->name.c_str(); }

// Registers of the port's PCI Express capability (offsets relative to it):
// 0 or the accessor's error.
int pciehp_readw(controller* ctrl, int reg, u16* value);
int pciehp_writew(controller* ctrl, int reg, u16 value);

// The driver's interrupt-side handlers: each queues its event; 1 when queued.
int queue_interrupt_event(slot* p_slot, u32 event_type);
int pciehp_handle_switch_change(slot* p_slot);
int pciehp_handle_attention_button(slot* p_slot);
int pciehp_handle_presence_change(slot* p_slot);
int pciehp_handle_power_fault(slot* p_slot);

// Reads the slot's adapter and latch state into its record.
void pciehp_refresh_slot_info(slot* p_slot);
// A power work item: the driver's power thread enables (POWERON_STATE) or
// disables (POWEROFF_STATE) the slot, then the state goes back to static.
// Allocation is the atomic kmalloc (nullptr when it fails).
struct power_work_info {
    slot* p_slot;
    work_struct work;
};
power_work_info* pciehp_alloc_power_work(slot* p_slot);
// The driver's single-threaded work queue (events and power work).
int pciehp_queue_work(work_struct* w);
// Slot power: the module behind the port scanned and added, or removed.
int pciehp_enable_slot(slot* p_slot);
int pciehp_disable_slot(slot* p_slot);

// The card's own parts, called by name.
irqreturn_t pcie_isr(int irq, void* dev_id);
// The event work of codes 10 and 11, under the slot's lock.
void pciehp_datalink_event(slot* p_slot, u32 event_type);
