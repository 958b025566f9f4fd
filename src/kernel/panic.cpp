// panic: the card restarts one second after a panic, and the notifiers run
// before the crash kernel is tried, so the card leaves redundancy first.
#include <atomic>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include "kern/console.h"
#include "kern/init.h"
#include "kern/crash.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/notifier.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/sysctl.h"
#include "kern/time.h"

int panic_on_oops = 1;
int panic_timeout = 1;

namespace {

long no_blink(long) { return 0; }

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct panic_state {
    char panic_buf[1024] = {};
    long (*panic_blink)(long) = nullptr;
};
panic_state st;
// The thread that panics first owns the panic; another one that panics
// meanwhile only stops, and a panic inside the panic ends the machine at
// once, so neither hangs nor overwrites the first crash's record.  An
// atomic, so beside the state; the reset clears it too.
std::atomic<const void*> panic_owner{nullptr};
thread_local char panic_self;

void bust_spinlocks(int yes) {
    if (yes) ++oops_in_progress;
    else if (oops_in_progress) --oops_in_progress;
}

ctl_table panic_kern_table[] = {
    {.ctl_name = 15, .procname = "panic", .data = &panic_timeout, .maxlen = 4, .mode = 0644,
     .proc_handler_ = proc_dointvec},
    {.ctl_name = 53, .procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = 4, .mode = 0644,
     .proc_handler_ = proc_dointvec},
    {},
};
ctl_table panic_root[] = {
    {.ctl_name = 1, .procname = "kernel", .mode = 0555, .child = panic_kern_table},
    {},
};

int panic_sysctl_init() {
    register_sysctl_table(panic_root);
    return 0;
}

void panic_reset() {
    st = {};
    panic_owner = nullptr;
    panic_on_oops = 1;
    panic_timeout = 1;
}

}  // namespace
core_initcall(panic_sysctl_init);
kernel_reset_hook(panic_reset);

// A CPU that takes no further part: it waits for the machine to end.
[[noreturn]] static void panic_smp_self_stop() {
    for (;;) {
        if (const MachineStop* m = machine_stopped()) throw MachineStop(*m);
        cpu_relax();
        std::this_thread::yield();
    }
}

void panic(const char* fmt, ...) {
    const void* none = nullptr;
    if (!panic_owner.compare_exchange_strong(none, &panic_self)) {
        if (none != &panic_self) panic_smp_self_stop();
        char again[256];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(again, sizeof again, fmt, ap);
        va_end(ap);
        printk(KERN_EMERG "Kernel panic - not syncing: %s (while panicking)\n", again);
        machine_stop("halt", std::string("panic while panicking: ") + st.panic_buf);
    }
    bust_spinlocks(1);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(st.panic_buf, sizeof st.panic_buf, fmt, ap);
    va_end(ap);
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", st.panic_buf);
    smp_send_stop();
    atomic_notifier_call_chain(&panic_notifier_list, 0, st.panic_buf);
    bust_spinlocks(0);
    crash_kexec(nullptr);
    if (!st.panic_blink) st.panic_blink = no_blink;
    if (panic_timeout > 0) {
        printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
        for (long i = 0; i < long(panic_timeout) * 1000; i++) {
            touch_softlockup_watchdog();
            st.panic_blink(i);
            mdelay(1);
        }
        emergency_restart();
    }
    // The card spins here for good: the machine ends.
    local_irq_enable();
    touch_softlockup_watchdog();
    machine_stop("panic", st.panic_buf);
}

void emergency_restart() { machine_restart(nullptr); }
