// The syspage: one kernel page every process maps read-only at 0xBFFFE000.
// User space reads the boot-relative millisecond clock, the timebase, the
// settings, the card-bay masks and the published CPU times from it with
// plain loads; the kernel writes every field from here.
#include <cstdio>
#include "kern/errno.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/sync.h"
#include "kern/sysctl.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/module.h"

namespace syspage_off {
constexpr u32 magic = 0x000;
constexpr u32 log_level = 0x005;        // low byte of vm.syspage_log_level
constexpr u32 chassis_type = 0x006;     // low byte of vm.syspage_chassis_type
constexpr u32 exiting_bays = 0x007;     // bits 0 and 1
constexpr u32 ms_high = 0x008;          // milliseconds since boot, high word
constexpr u32 ms_low = 0x00C;           // ... low word
constexpr u32 tb_freq = 0x010;
constexpr u32 ustime = 0x018;           // slot i at 0x018 + 12 i
constexpr u32 tz_string = 0x618;        // 200 bytes, NUL-terminated
constexpr u32 card_hw_present = 0x6E0;  // bits 0..30
}  // namespace syspage_off

constexpr u32 SYSPAGE_MAGIC = 0x20080214;
constexpr uaddr_t SYSPAGE_UADDR = 0xBFFFE000;
constexpr int SYSPAGE_USTIME_SLOTS = 128;   // slot 0 is never used
constexpr u32 SYSPAGE_USTIME_ENTRY = 12;    // tid, user ms, system ms
constexpr int SYSPAGE_TZ_LEN = 200;

void* syspage_kaddr = nullptr;
page* syspage_pagelist[2] = {nullptr, nullptr};
int syspage_log_level = 0;
int syspage_chassis_type = 0;
int syspage_uaddr[2] = {0, 0};
char syspage_tz_string[SYSPAGE_TZ_LEN] = {};
DEFINE_MUTEX(syspage_mutex);
DEFINE_MUTEX(syspage_exiting_bays_mutex);
DEFINE_MUTEX(syspage_card_hw_present_bays_mutex);

namespace {

u8* sp() { return static_cast<u8*>(syspage_kaddr); }

// Every word is one aligned 32-bit store (user space reads concurrently);
// release order keeps the stores visible in program order.
void sp_store32(u32 off, u32 v) {
    u32 w;
    be32_store(&w, v);
    __atomic_store_n(reinterpret_cast<u32*>(sp() + off), w, __ATOMIC_RELEASE);
}
u32 sp_load32(u32 off) {
    u32 w = __atomic_load_n(reinterpret_cast<u32*>(sp() + off), __ATOMIC_RELAXED);
    return be32_load(&w);
}
void sp_store8(u32 off, u8 v) { __atomic_store_n(sp() + off, v, __ATOMIC_RELEASE); }
u8 sp_load8(u32 off) { return __atomic_load_n(sp() + off, __ATOMIC_RELAXED); }

u32 slot_off(int i) { return syspage_off::ustime + u32(i) * SYSPAGE_USTIME_ENTRY; }
bool slot_valid(int i) { return i >= 1 && i < SYSPAGE_USTIME_SLOTS; }

}  // namespace

// ---- Boot and mapping ---------------------------------------------------------------------
void syspage_init() {
    page* p = alloc_pages(GFP_KERNEL, 0);
    if (!p) {
        printk(KERN_ERR "syspage init failed\n");
        return;
    }
    syspage_kaddr = page_address(p);
    std::memset(syspage_kaddr, 0, PAGE_SIZE);
    sp_store32(syspage_off::magic, SYSPAGE_MAGIC);
    // Never freed: reserved, with a reference of its own.
    SetPageReserved(p);
    p->count++;
    syspage_pagelist[0] = p;
    sp_store32(syspage_off::tb_freq, ppc_tb_freq);
}

void map_syspage(task_struct* t) {
    // The result is not checked: a process without the page faults on it.
    install_special_mapping(t->mm.get(), SYSPAGE_UADDR, PAGE_SIZE, VM_READ | VM_MAYREAD | VM_ALWAYSDUMP,
                            syspage_pagelist);
}

// ---- The tick -----------------------------------------------------------------------------
// Two separate word stores, high word first: readers use this layout
// directly and see a torn value only at the tick where the low word wraps.
void syspage_update_clock() {
    if (!syspage_kaddr) return;
    u64 ms = (jiffies_64 - u64(INITIAL_JIFFIES)) * (1000 / HZ);
    sp_store32(syspage_off::ms_high, u32(ms >> 32));
    sp_store32(syspage_off::ms_low, u32(ms));
}

// Only the owner's own tick writes its slot, so no lock: the release clears
// ustime_index before it zeroes the slot, the claim sets it after filling.
void syspage_update_ustime(task_struct* t) {
    int idx = __atomic_load_n(&t->ustime_index, __ATOMIC_ACQUIRE);
    if (!syspage_kaddr || !slot_valid(idx)) return;
    u64 user = task_utime(t), system = task_stime(t);
    if (t->signal) {
        user += __atomic_load_n(&t->signal->utime, __ATOMIC_RELAXED);
        system += __atomic_load_n(&t->signal->stime, __ATOMIC_RELAXED);
    }
    sp_store32(slot_off(idx) + 4, jiffies_to_msecs(u32(user)));
    sp_store32(slot_off(idx) + 8, jiffies_to_msecs(u32(system)));
}

// ---- CPU-time slots -----------------------------------------------------------------------
int start_export_task_ustime() {
    task_struct* t = current_task();
    if (slot_valid(t->ustime_index)) {
        printk(KERN_INFO "Process %d, %s: duplicate task ustime index %d\n", t->pid, t->comm.c_str(),
               t->ustime_index);
        return t->ustime_index;
    }
    if (!syspage_kaddr) return -EFAULT;
    int ret = mutex_lock_interruptible(&syspage_mutex);
    if (ret) {
        printk(KERN_ERR "Process %d, %s: couldn't lock syspage mutex %s, ret %d\n", t->pid, t->comm.c_str(),
               "start_export_task_ustime", ret);
        // Interrupted: the call fails with the wait's error (a 0 would read
        // as success to a caller that checks for a negative result).
        return ret;
    }
    int idx = 1;
    while (idx < SYSPAGE_USTIME_SLOTS && sp_load32(slot_off(idx))) idx++;
    if (idx == SYSPAGE_USTIME_SLOTS) {
        printk(KERN_ERR "Process %d, %s: export task ustime failed\n", t->pid, t->comm.c_str());
        mutex_unlock(&syspage_mutex);
        return -1;
    }
    sp_store32(slot_off(idx), u32(t->pid));
    sp_store32(slot_off(idx) + 4, jiffies_to_msecs(u32(task_utime(t))));
    sp_store32(slot_off(idx) + 8, jiffies_to_msecs(u32(task_stime(t))));
    __atomic_store_n(&t->ustime_index, s16(idx), __ATOMIC_RELEASE);
    mutex_unlock(&syspage_mutex);
    return idx;
}

void stop_export_task_ustime(task_struct* t) {
    int idx = t->ustime_index;
    if (!slot_valid(idx) || !syspage_kaddr) return;
    mutex_lock(&syspage_mutex);
    __atomic_store_n(&t->ustime_index, s16(0), __ATOMIC_RELEASE);
    sp_store32(slot_off(idx) + 4, 0);
    sp_store32(slot_off(idx) + 8, 0);
    sp_store32(slot_off(idx), 0);
    mutex_unlock(&syspage_mutex);
}

// ---- Card bays ----------------------------------------------------------------------------
void set_syspage_card_hw_present_bays(int v) {
    if (!syspage_kaddr) return;
    int ret = mutex_lock_interruptible(&syspage_card_hw_present_bays_mutex);
    if (ret) {
        task_struct* t = current_task();
        printk(KERN_ERR "Process %d, %s: couldn't lock syspagecard hw present  mutex %s, ret %d\n", t->pid,
               t->comm.c_str(), "set_syspage_card_hw_present_bays", ret);
        return;
    }
    u32 bays = sp_load32(syspage_off::card_hw_present);
    u32 bits = u32(v) & 0x7FFFFFFF;
    sp_store32(syspage_off::card_hw_present, (u32(v) & 0x80000000) ? bays | bits : bays & ~bits);
    mutex_unlock(&syspage_card_hw_present_bays_mutex);
}
EXPORT_SYMBOL(set_syspage_card_hw_present_bays);

void set_syspage_exiting_bays(unsigned v) {
    if (!syspage_kaddr) return;
    int ret = mutex_lock_interruptible(&syspage_exiting_bays_mutex);
    if (ret) {
        task_struct* t = current_task();
        printk(KERN_ERR "Process %d, %s: couldn't lock syspage mutex %s, ret %d\n", t->pid, t->comm.c_str(),
               "set_syspage_exiting_bays", ret);
        return;
    }
    u8 bays = sp_load8(syspage_off::exiting_bays);
    u8 bits = u8(v & 3);
    sp_store8(syspage_off::exiting_bays, (v & 0x80) ? u8(bays | bits) : u8(bays & ~bits));
    mutex_unlock(&syspage_exiting_bays_mutex);
}

namespace {

constexpr size_t bay_write_max = 20;

// One number, base 0; a newline right after it counts as consumed.
ssize_t proc_write_bays(uaddr_t buffer, size_t count, void (*set)(long)) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    char kbuf[bay_write_max + 1] = {};
    size_t n = count < bay_write_max ? count : bay_write_max;
    if (copy_from_user(kbuf, buffer, n)) return -EFAULT;
    char* end = nullptr;
    klong v = simple_strtol(kbuf, &end, 0);
    const char* digits = kbuf[0] == '-' ? kbuf + 1 : kbuf;
    if (end <= digits) return -EIO;
    if (*end == '\n') end++;
    if (!syspage_kaddr) return -EFAULT;
    set(v);
    return end - kbuf;
}

ssize_t proc_read_bays(uaddr_t buffer, size_t count, loff_t* ppos, u32 value) {
    char kbuf[21];
    int len = std::snprintf(kbuf, sizeof kbuf, "%u\n", unsigned(value));
    return simple_read_from_buffer(buffer, count, ppos, kbuf, size_t(len));
}

}  // namespace

ssize_t proc_write_exiting_bays(file*, uaddr_t buffer, size_t count, loff_t*) {
    return proc_write_bays(buffer, count, [](long v) { set_syspage_exiting_bays(unsigned(v)); });
}
ssize_t proc_read_exiting_bays(file*, uaddr_t buffer, size_t count, loff_t* ppos) {
    if (!syspage_kaddr) return -EFAULT;
    return proc_read_bays(buffer, count, ppos, sp_load8(syspage_off::exiting_bays));
}
ssize_t proc_write_card_hw_present(file*, uaddr_t buffer, size_t count, loff_t*) {
    return proc_write_bays(buffer, count, [](long v) { set_syspage_card_hw_present_bays(int(v)); });
}
ssize_t proc_read_card_hw_present(file*, uaddr_t buffer, size_t count, loff_t* ppos) {
    if (!syspage_kaddr) return -EFAULT;
    return proc_read_bays(buffer, count, ppos, sp_load32(syspage_off::card_hw_present));
}

const file_operations proc_exiting_bays_operations = {
    .read = proc_read_exiting_bays,
    .write = proc_write_exiting_bays,
};
const file_operations proc_card_hw_present_operations = {
    .read = proc_read_card_hw_present,
    .write = proc_write_card_hw_present,
};

// ---- Sysctls in /proc/sys/vm ----------------------------------------------------------------
int proc_log_level(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    if (!syspage_kaddr) return -EFAULT;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (write) sp_store8(syspage_off::log_level, u8(syspage_log_level));
    return ret;
}

int proc_chassis_type(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    if (!syspage_kaddr) return -EFAULT;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (write) sp_store8(syspage_off::chassis_type, u8(syspage_chassis_type));
    return ret;
}

int proc_dostring_tz(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    if (!syspage_kaddr) return -EFAULT;
    int ret = proc_dostring(table, write, buffer, lenp, ppos);
    if (write) std::memcpy(sp() + syspage_off::tz_string, syspage_tz_string, SYSPAGE_TZ_LEN);
    return ret;
}

int proc_dointvec_syspage_uaddr(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    syspage_uaddr[0] = 0;
    syspage_uaddr[1] = int(SYSPAGE_UADDR);
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

// ---- Handlers for the sysctl system call ------------------------------------------------------
int sysctl_syspage_uaddr(ctl_table*, uaddr_t oldval, uaddr_t oldlenp, uaddr_t, size_t) {
    if (!oldval || !oldlenp) return -EINVAL;
    u32 len;
    if (get_user(len, oldlenp)) return -EFAULT;
    if (len != 8) return -EINVAL;
    if (put_user(u32(0), oldval) || put_user(u32(SYSPAGE_UADDR), oldval + 4) || put_user(u32(8), oldlenp))
        return -EFAULT;
    return 1;
}

int sysctl_string_tz(ctl_table* table, uaddr_t oldval, uaddr_t oldlenp, uaddr_t newval, size_t newlen) {
    if (!syspage_kaddr) return -EFAULT;
    int ret = sysctl_string(table, oldval, oldlenp, newval, newlen);
    if (newval && newlen) std::memcpy(sp() + syspage_off::tz_string, syspage_tz_string, SYSPAGE_TZ_LEN);
    return ret;
}

namespace {
// A new value of exactly one int; the page byte follows the stored int.
// The value is read into a temporary first: an unreadable one leaves the
// setting as it was (the page keeps showing it).
int sysctl_setting(int* storage, u32 page_off, uaddr_t newval, size_t newlen) {
    if (!syspage_kaddr) return -EFAULT;
    if (!newval || !newlen) return 1;
    if (newlen != 4) return -EINVAL;
    u32 v;
    if (get_user(v, newval)) return -EFAULT;
    *storage = int(v);
    sp_store8(page_off, u8(v));
    return 1;
}
}  // namespace

int sysctl_log_level(ctl_table*, uaddr_t, uaddr_t, uaddr_t newval, size_t newlen) {
    return sysctl_setting(&syspage_log_level, syspage_off::log_level, newval, newlen);
}
int sysctl_chassis_type(ctl_table*, uaddr_t, uaddr_t, uaddr_t newval, size_t newlen) {
    return sysctl_setting(&syspage_chassis_type, syspage_off::chassis_type, newval, newlen);
}

namespace {
ctl_table syspage_vm_table[] = {
    {.ctl_name = 36, .procname = "syspage_uaddr", .data = syspage_uaddr, .maxlen = 8, .mode = 0444,
     .proc_handler_ = proc_dointvec_syspage_uaddr, .strategy = sysctl_syspage_uaddr},
    {.ctl_name = 37, .procname = "syspage_tz_string", .data = syspage_tz_string, .maxlen = SYSPAGE_TZ_LEN,
     .mode = 0644, .proc_handler_ = proc_dostring_tz, .strategy = sysctl_string_tz},
    {.ctl_name = 38, .procname = "syspage_log_level", .data = &syspage_log_level, .maxlen = 4, .mode = 0644,
     .proc_handler_ = proc_log_level, .strategy = sysctl_log_level},
    {.ctl_name = 39, .procname = "syspage_chassis_type", .data = &syspage_chassis_type, .maxlen = 4,
     .mode = 0644, .proc_handler_ = proc_chassis_type, .strategy = sysctl_chassis_type},
    {},
};
ctl_table syspage_vm_root[] = {
    {.ctl_name = 2, .procname = "vm", .mode = 0555, .child = syspage_vm_table},   // CTL_VM
    {},
};
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct syspage_state {
    ctl_table_header* syspage_sysctl_header = nullptr;
};
syspage_state st;
}  // namespace

// proc_root_init's additions: the bay files, and the syspage entries of
// the VM sysctl table (creation results unchecked, as the kernel's).
void proc_syspage_init() {
    proc_create("exiting_bays", 0644, nullptr, &proc_exiting_bays_operations);
    proc_create("card_hw_present", 0644, nullptr, &proc_card_hw_present_operations);
    st.syspage_sysctl_header = register_sysctl_table(syspage_vm_root);
}

namespace {
void syspage_reset() {
    st = {};
    syspage_kaddr = nullptr;
    syspage_pagelist[0] = nullptr;
    syspage_log_level = syspage_chassis_type = 0;
    syspage_uaddr[0] = syspage_uaddr[1] = 0;
    std::memset(syspage_tz_string, 0, sizeof syspage_tz_string);
}
}  // namespace
kernel_reset_hook(syspage_reset);
