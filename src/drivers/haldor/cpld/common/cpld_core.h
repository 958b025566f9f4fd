// boardctl's shared declarations: the CPLD window and its accessors, the
// platform devices and misc devices of the "cpld" driver, the per-open
// context, the log levels of the module's source units, the ioctl table,
// and the entry points each unit offers the others.
#pragma once
#include <cstddef>
#include "kern/chrdev.h"
#include "kern/device.h"
#include "kern/fs.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/notifier.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/sysctl.h"
#include "kern/types.h"
#include "kern/wait.h"
#include "kern/workqueue.h"
#include "board/cpld_regs.h"
#include "board/zenq_usb.h"

// ---- Log levels ------------------------------------------------------------------------
// One copy per source unit.  Below 0 nothing prints, 0 errors, above 0
// information, above 1 traces.
namespace cpld_pyxl { extern int zenq_drv_log_level; }   // board driver: the module parameter
namespace cpld_core { extern int zenq_drv_log_level; }   // CPLD core: /proc/sys/cpld/debug
namespace cpld_util { extern int zenq_drv_log_level; }   // redundancy utilities

// /proc/sys/cpld/debug can change the core's level while anything logs
// (the probe among them, once the table is registered): every message
// reads its level as one atomic word, and the handler stores it so.
inline int cpld_log_level_now(const int& lvl) { return __atomic_load_n(&lvl, __ATOMIC_RELAXED); }

#define CPLD_ERR(lvl, fmt, ...)                                                                    \
    do {                                                                                           \
        if (cpld_log_level_now(lvl) >= 0)                                                          \
            printk(KERN_ERR "%s:%s (line %d): " fmt, __FILE__, __func__, __LINE__, ##__VA_ARGS__); \
    } while (0)
#define CPLD_INFO(lvl, fmt, ...)                                          \
    do {                                                                  \
        if (cpld_log_level_now(lvl) > 0) printk(KERN_INFO "%s: " fmt, __func__, ##__VA_ARGS__); \
    } while (0)
#define CPLD_TRACE(lvl, fmt, ...)                                         \
    do {                                                                  \
        if (cpld_log_level_now(lvl) > 1) printk(KERN_INFO "%s: " fmt, __func__, ##__VA_ARGS__); \
    } while (0)

// ---- The CPLD window -------------------------------------------------------------------
// The module's pointer to the window (declared with the FPGA unit).
extern u8 __iomem* cpld_iomem;
u32 cpld_read(u32 offset);
void cpld_write(u32 offset, u32 value);

// 1 while GNSS timing is on; written by the GNSS timing command and read
// by the control-0 disable, both under cpld_lock.
extern u8 gnss_enabled;

// ---- Interrupt lines and resources ----------------------------------------------------
// Rows of cpld_resource.
namespace cpld_res {
constexpr int window = 0, local = 1, chassis = 2, card = 3, duplexa = 4, placeholder = 5,
              virtual_cc = 6, virtual_fp = 7, turv_gpio = 8, count = 9;
}
// MPIC sources of the lines.
namespace cpld_hwirq {
constexpr unsigned local = 0, chassis = 5, card = 6, duplexa = 7, virtual_line = 9, turv_gpio = 4;
}
extern resource cpld_resource[cpld_res::count];
extern unsigned virtual_cc_irq, virtual_fp_irq;

extern platform_device cpld_platform_dev;
extern platform_device cpld_virtual_cc_dev;
extern platform_device cpld_virtual_fp_dev;
extern platform_device cpld_apsd_cc_dev;

// ---- Misc devices and per-open contexts ------------------------------------------------
struct cpld_ctx {
    platform_device* device;       // the device the file stands for
    int pending;                   // virtual devices: an interrupt not yet reported
    wait_queue_head_t* wait;       // virtual devices: where their pollers wait
};

extern miscdevice cpld_miscdev;
extern miscdevice cpld_virtual_cc_miscdev;
extern miscdevice cpld_virtual_fp_miscdev;
extern miscdevice cpld_apsd_cc_miscdev;
extern const file_operations cpld_fops;
extern const file_operations cpld_virtual_fru_fops;

extern wait_queue_head_t cpld_user_sleep_q;
extern wait_queue_head_t cpld_virtual_cc_user_sleep_q;
extern wait_queue_head_t cpld_virtual_fp_user_sleep_q;
extern wait_queue_head_t cpld_apsd_cc_user_sleep_q;
// The one context open on each virtual device, or NULL.
extern cpld_ctx* cpld_virtual_cc_ctx;
extern cpld_ctx* cpld_virtual_fp_ctx;
extern cpld_ctx* cpld_apsd_cc_ctx;
// Sets the pending flag of the context in an opener slot, when there is
// one.  Release takes the same lock to empty the slot, so a context is
// never written after release has freed it (virtual interrupt handler).
void cpld_virtual_ctx_mark_pending(cpld_ctx** slot);

int cpld_open(inode* ino, file* f);
int cpld_release(inode* ino, file* f);
unsigned cpld_poll(file* f, poll_table* pt);
unsigned cpld_virtual_fru_poll(file* f, poll_table* pt);
int cpld_fpga_devfops_mmap(file* f, vm_area_struct* vma);

// ---- Probe, remove and the CPLD core ---------------------------------------------------
int cpld_probe(platform_device* pdev);
int cpld_remove(platform_device* pdev);
int cpld_core_probe(void);
void cpld_core_remove(void);   // gives the probe's window mapping back
void cpld_core_sysfs_create(device* dev);
void cpld_core_sysfs_remove(device* dev);

// ---- Sysctl ---------------------------------------------------------------------------
extern int cpld_debug;
int cpld_log_level(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos);
extern ctl_table cpld_sysctl_root[];
extern ctl_table_header* cpld_sysctl_hdr;

// ---- Kernel callbacks, exports and the crash hand-off --------------------------------
void cpld_rp_usb_led_onoff(int on, int port, int bus);
void cpld_pkt_rdy_ctrl(int flag);
int cpld_read_link_status(void);
// The kernel's crash hook.
extern void (*set_duplexa_state_non_participant)(void);
// Crash-time routine stored in that hook (cpld_core_crash.cpp).
void cpld_set_duplexa_state_non_participant(void);
namespace cpld_i2c {
constexpr u64 phys = 0xFFB118000ull;   // the SoC's I2C controllers
constexpr u32 size = 0x7FFF;
}  // namespace cpld_i2c
extern u8 __iomem* i2c_iomem;
// Polled transfers on SoC I2C bus 0, 1 or 2 through i2c_iomem (crash time only).
int tessel_i2c_read(int bus, int address, int reg, int use_reg, u8* buffer, unsigned length);
int tessel_i2c_write(int bus, int address, int ignored, u8* bytes, unsigned length);
void tessel_pca954x_bus_reset(int bus);

// ---- Interrupt event queue (cpld_core_intr.cpp) ---------------------------------------
int cpld_core_interrupt_init(int reserve);
void cpld_core_interrupt_exit(void);     // destroys the pool and the cache; no event survives
struct cpld_interrupt_event;
cpld_interrupt_event* cpld_core_interrupt_current(void);
irqreturn_t cpld_interrupt_handler(int irq, void* dev_id);
irqreturn_t cpld_virtual_interrupt_handler(int irq, void* dev_id);

// ---- Redundancy (cpld_core_ha.cpp) -------------------------------------------------------
extern notifier_block cpld_panic_block;
extern notifier_block cpld_reboot_block;
int cpld_core_rp_panic_reboot(notifier_block* nb, unsigned long event, void* data);
void cpld_ha_schedule_fastswitch(u32 status, u32 duplexa_status, int who);
// Waits until neither fast-switch work is pending or running (remove).
void cpld_ha_flush_fastswitch(void);
// boardredund's switchover event, for the switchover command.
void cpld_ha_report_switchover(void);
// boardredund's functions as boardctl binds them (results are not used).
using cpld_softirq_fastswitch_t = int(u32 status, u32 duplexa_status);
using cpld_ha_call_all_fastswitch_callbacks_t = int(u32 link_state, u32 status);
using cpld_ha_switchover_event_t = int(void);

// ---- ioctl command table (cpld_core_ioctl.cpp) -------------------------------------------
typedef long (*cpld_ioctl_handler_t)(unsigned long arg);
int cpld_core_add_ioctl(u32 cmd, cpld_ioctl_handler_t handler);
int cpld_core_remove_ioctl(u32 cmd);
long cpld_core_process_ioctl(u32 cmd, unsigned long arg, int* found);
// Called once by the board's load, after its USB callback is registered:
// every command row the table answers (cpld_ioctl_cmds.h).
void cpld_ioctl_table_fill(void);
int cpld_ioctl(inode* ino, file* f, unsigned cmd, kulong arg);
long cpld_ioctl32(file* f, unsigned cmd, kulong arg);
