// reboot(2) and the kernel's ways down: the reboot notifiers run first,
// then the machine description's hook; a hook that comes back leaves the
// machine halted, as the card's spin after "System Halted" does.
#include "kern/reboot.h"
#include <string>
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/notifier.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct reboot_state {
    bool cad_enabled = true;
};
reboot_state st;

// The way down runs under the big kernel lock; a machine stop unwinds
// through here, so the lock goes with it (a test boots the card again).
struct BigKernelLock {
    BigKernelLock() { lock_kernel(); }
    ~BigKernelLock() { unlock_kernel(); }
    BigKernelLock(const BigKernelLock&) = delete;
    BigKernelLock& operator=(const BigKernelLock&) = delete;
};
void reboot_reset() { st = {}; }

[[noreturn]] void halted(const char* why) {
    printk(KERN_EMERG "System Halted, OK to turn off power\n");
    machine_stop("halt", why);
}

[[noreturn]] void machine_restart(char* cmd) {
    if (ppc_md.restart) ppc_md.restart(cmd);
    halted("restart hook returned");
}

[[noreturn]] void machine_halt() {
    if (ppc_md.halt) ppc_md.halt();
    halted("halt");
}

[[noreturn]] void machine_power_off() {
    if (ppc_md.power_off) ppc_md.power_off();
    halted("power off");
}

}  // namespace

kernel_reset_hook(reboot_reset);

void kernel_restart(char* cmd) {
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
    if (!cmd) printk(KERN_EMERG "Restarting system.\n");
    else printk(KERN_EMERG "Restarting system with command '%s'.\n", cmd);
    machine_restart(cmd);
}

void kernel_halt() {
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_HALT, nullptr);
    printk(KERN_EMERG "System halted.\n");
    machine_halt();
}

void kernel_power_off() {
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_POWER_OFF, nullptr);
    printk(KERN_EMERG "Power down.\n");
    machine_power_off();
}

bool reboot_cad_enabled() { return st.cad_enabled; }

long sys_reboot(u32 magic1, u32 magic2, u32 cmd, uaddr_t arg) {
    if (!capable(CAP_SYS_BOOT)) return -EPERM;
    if (magic1 != LINUX_REBOOT_MAGIC1 ||
        (magic2 != LINUX_REBOOT_MAGIC2 && magic2 != LINUX_REBOOT_MAGIC2A && magic2 != LINUX_REBOOT_MAGIC2B &&
         magic2 != LINUX_REBOOT_MAGIC2C))
        return -EINVAL;
    char buffer[256];
    if (cmd == LINUX_REBOOT_CMD_RESTART2) {
        if (strncpy_from_user(buffer, arg, sizeof buffer - 1) < 0) return -EFAULT;
        buffer[sizeof buffer - 1] = '\0';
    }
    BigKernelLock bkl;
    switch (cmd) {
    case LINUX_REBOOT_CMD_RESTART: kernel_restart(nullptr);
    case LINUX_REBOOT_CMD_RESTART2: kernel_restart(buffer);
    case LINUX_REBOOT_CMD_CAD_ON: st.cad_enabled = true; return 0;
    case LINUX_REBOOT_CMD_CAD_OFF: st.cad_enabled = false; return 0;
    case LINUX_REBOOT_CMD_HALT: kernel_halt();
    case LINUX_REBOOT_CMD_POWER_OFF: kernel_power_off();
    default: return -EINVAL;
    }
}
