// Redundancy glue between the CPLD's card and duplexa interrupts and the
// outside module boardredund: the fast-switch slots and works, the shared
// I2C lock file around boardredund's callbacks, and the panic and reboot
// notifier that takes the card out of redundancy.
#include "cpld_cmd_table.h"
#include "cpld_core.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/task.h"

// boardredund is loaded first; its functions are bound at load.
MODULE_IMPORT_FN(cpld_softirq_fastswitch, cpld_softirq_fastswitch_t);
MODULE_IMPORT_FN(cpld_ha_call_all_fastswitch_callbacks, cpld_ha_call_all_fastswitch_callbacks_t);
MODULE_IMPORT_FN(cpld_ha_switchover_event, cpld_ha_switchover_event_t);

void cpld_ha_fp_fastswitch_tasklet_handler(work_struct* work);
void cpld_ha_rp_fastswitch_tasklet_handler(work_struct* work);
int cpld_ha_i2c_flock(const char* path, int type);
void cpld_core_panic_reboot(void);

namespace {

namespace duplexa_state {
constexpr u32 active = 1, standby = 2;
inline u32 own(u32 d) { return (d >> 24) & 3; }      // this card
inline u32 second(u32 d) { return (d >> 16) & 3; }   // the second state field
inline u32 link(u32 d) { return (d >> 8) & 15; }
constexpr u32 source_bit3 = 0x8;
}  // namespace duplexa_state

namespace card_bits {
constexpr u32 sources = 0x7;                                   // bits 0-2
constexpr u32 set_a = (1u << 26) | (1u << 18) | (1u << 10);
constexpr u32 set_b = (1u << 27) | (1u << 19) | (1u << 11);
constexpr u32 bit26 = 1u << 26, bit27 = 1u << 27;
}  // namespace card_bits

// The lock file's flock types.
constexpr int flock_shared = 0, flock_unlock = 2;

// Single slots: a later interrupt overwrites them before the work reads
// them, and the work acts on the latest values (single 32-bit accesses).
u32 cpld_fp_fastswitch_status;
u32 cpld_rp_fastswitch_status;
u32 cpld_fastswitch_duplexa_status;
u32 slot_load(const u32& s) { return __atomic_load_n(&s, __ATOMIC_RELAXED); }
void slot_store(u32& s, u32 v) { __atomic_store_n(&s, v, __ATOMIC_RELAXED); }

work_struct cpld_fp_fastswitch_wq{cpld_ha_fp_fastswitch_tasklet_handler, false, "cpld_fp_fastswitch_wq"};
work_struct cpld_rp_fastswitch_wq{cpld_ha_rp_fastswitch_tasklet_handler, false, "cpld_rp_fastswitch_wq"};

const char cpld_i2c_lock_fname[] = "/tmp/sysctrl_i2c.lck";
// The lock file between a shared lock and its unlock (only the FP work locks it).
file* cpld_i2c_lock_filp = nullptr;

// Written by nothing in the system; the fixed word below skips the ready-bit actions.
u32 bypass_reboot_notification = 0;
constexpr u32 cpld_bypass_reboot_value = 0xB7A55EED;

int& core_level() { return cpld_core::zenq_drv_log_level; }

void call_callbacks(u32 link_state, u32 status) {
    int locked = cpld_ha_i2c_flock(cpld_i2c_lock_fname, flock_shared) == 0;
    cpld_ha_call_all_fastswitch_callbacks(link_state, status);
    if (locked) cpld_ha_i2c_flock(cpld_i2c_lock_fname, flock_unlock);
}

}  // namespace

// Hard interrupt context with cpld_pyxl_global_irq_lock held (and cpld_lock
// for the duplexa line): only slots, scheduling and the non-sleeping call.
void cpld_ha_schedule_fastswitch(u32 status, u32 duplexa_status, int who) {
    slot_store(cpld_fastswitch_duplexa_status, duplexa_status);
    if (who == 0) {
        slot_store(cpld_rp_fastswitch_status, status);
        schedule_work(&cpld_rp_fastswitch_wq);
    } else if (who == 1) {
        slot_store(cpld_fp_fastswitch_status, status);
        schedule_work(&cpld_fp_fastswitch_wq);
        cpld_softirq_fastswitch(status, duplexa_status);
    }
}

void cpld_ha_fp_fastswitch_tasklet_handler(work_struct*) {
    u32 s = slot_load(cpld_fp_fastswitch_status);
    u32 d = slot_load(cpld_fastswitch_duplexa_status);
    if ((s & card_bits::sources) && duplexa_state::own(d) == duplexa_state::active) {
        u32 link = duplexa_state::link(d);
        bool a = (s & card_bits::set_a) == card_bits::set_a;
        bool b = (s & card_bits::set_b) == card_bits::set_b;
        if (a && !b) call_callbacks(link & ~1u, s);
        else if (!a && (s & card_bits::bit27)) call_callbacks(link | 1u, s);
        else if (!a && (s & card_bits::bit26)) call_callbacks(link & ~1u, s);
    }
    wake_up_interruptible(&cpld_user_sleep_q);
}

void cpld_ha_rp_fastswitch_tasklet_handler(work_struct*) {
    u32 s = slot_load(cpld_rp_fastswitch_status);
    if ((s & duplexa_state::source_bit3) && duplexa_state::own(s) == duplexa_state::standby &&
        duplexa_state::second(s) != duplexa_state::active)
        cpld_ha_switchover_event();
    wake_up_interruptible(&cpld_user_sleep_q);
}

// The lock file sits in world-writable /tmp: it is opened without following
// a symlink in its last component, so a link planted there cannot make the
// kernel create or lock a file elsewhere.  Access mode 3: locked only,
// never read or written.
int cpld_ha_i2c_flock(const char* path, int type) {
    file_lock fl;
    fl.fl_flags = FL_FLOCK;
    fl.fl_type = type;
    fl.fl_start = 0;
    fl.fl_end = OFFSET_MAX;
    fl.fl_owner = current_task();
    if (type == flock_unlock) {
        file* f = cpld_i2c_lock_filp;
        if (!f) return -1;
        fl.fl_file = f;
        int rc = flock_lock_file_wait(f, &fl);
        cpld_i2c_lock_filp = nullptr;
        filp_close(f, nullptr);
        return rc;
    }
    file* f = filp_open(path, O_CREAT_K | O_NOFOLLOW_K | O_ACCMODE_K, 0666);
    if (IS_ERR(f)) return -1;
    fl.fl_file = f;
    int rc = flock_lock_file_wait(f, &fl);
    if (rc) {
        filp_close(f, nullptr);
        return rc;
    }
    cpld_i2c_lock_filp = f;
    return 0;
}

void cpld_ha_flush_fastswitch(void) {
    // The interrupts are freed, so neither work can be scheduled again.
    // Runs what is pending now (the latest slot values) and sleeps until a
    // work already running has returned: the FP work may sit in the lock
    // file for as long as a user-space I2C tool holds it, and the event
    // pool and this module's code must outlive it.
    flush_work(&cpld_fp_fastswitch_wq);
    flush_work(&cpld_rp_fastswitch_wq);
}

void cpld_ha_report_switchover(void) { cpld_ha_switchover_event(); }

// Panic context on one CPU, or the rebooting task: no lock, so a stopped
// lock holder cannot block it.
int cpld_core_rp_panic_reboot(notifier_block*, unsigned long, void*) {
    CPLD_TRACE(core_level(), "==RECEIVED PANIC/REBOOT NOTIFICATION==\n");
    CPLD_TRACE(core_level(), "Setting DUPLEXA state bits to non-participate\n");
    // The latched interrupt sources are written 0, so none is acknowledged.
    cpld_write(cpld_reg::rp_duplexaint_status,
               cpld_write_back(cpld_reg::rp_duplexaint_status, cpld_read(cpld_reg::rp_duplexaint_status)) |
                   cpld_reg::duplexa_state_nonparticipate);
    cpld_core_panic_reboot();
    return 0;
}

void cpld_core_panic_reboot(void) {
    CPLD_TRACE(core_level(), "==RECEIVED PANIC/REBOOT NOTIFICATION==\n");
    if (bypass_reboot_notification == cpld_bypass_reboot_value) {
        printk(KERN_ALERT "==PANIC/REBOOT ACTIONS BYPASSED AT USER REQUEST==\n");
        return;
    }
    CPLD_TRACE(core_level(), "Deasserting CP_READY bit\n");
    cpld_write(cpld_reg::cp_reset_control, cpld_read(cpld_reg::cp_reset_control) & ~cpld_reg::cp_ready);
}
