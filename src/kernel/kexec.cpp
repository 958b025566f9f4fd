// The kernel's crash-kernel reservation record, the loaded images and
// crash_kexec.
#include <atomic>
#include <memory>
#include "kern/crash.h"
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"

resource crashk_res = {0, 0, "Crash kernel", IORESOURCE_BUSY | IORESOURCE_MEM};

static void crashk_res_reset() {
    crashk_res.start = 0;
    crashk_res.end = 0;
}
kernel_reset_hook(crashk_res_reset);

// ---- Images and the crash entry -------------------------------------------------------------
// A loaded image stands in for the next kernel: its entry is where the
// trampoline jumps; nothing of it runs here.

struct kimage {
    u32 start = 0;
    bool crash = false;
};

// boardctl's crash hook sits beside the kexec state (crash_hook.cpp).
namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one
// (which frees the images).
struct kexec_state {
    std::unique_ptr<kimage> kexec_image, kexec_crash_image;
    pt_regs crash_saved_regs{};
};
kexec_state st;
// The kernel's kexec mutex, tried once on the crash path.
std::atomic<bool> kexec_mutex{false};
bool kexec_trylock() { return !kexec_mutex.exchange(true, std::memory_order_acquire); }
void kexec_unlock() { kexec_mutex.store(false, std::memory_order_release); }
// The hook running on this CPU: a crash inside it must not call it again
// (it would recurse without end before anything else could run).
thread_local bool in_crash_hook = false;

void kexec_images_reset() {
    st = {};
    kexec_mutex = false;
    // A machine stop inside the hook unwinds past the line that clears
    // the mark: the host thread that resets is the one it was left on.
    in_crash_hook = false;
}
}  // namespace
kernel_reset_hook(kexec_images_reset);

void machine_kexec(kimage* image);
void machine_crash_shutdown(pt_regs* regs);
void machine_shutdown();

int sys_kexec_load(u32 entry, unsigned long flags) {
    if (!capable(CAP_SYS_BOOT)) return -EPERM;
    if (flags & ~KEXEC_ON_CRASH) return -EINVAL;
    if (!kexec_trylock()) return -EBUSY;
    auto img = std::make_unique<kimage>();
    img->start = entry;
    img->crash = flags & KEXEC_ON_CRASH;
    (img->crash ? st.kexec_crash_image : st.kexec_image) = std::move(img);
    kexec_unlock();
    return 0;
}

bool kexec_crash_loaded() { return st.kexec_crash_image != nullptr; }

static bool kexec_should_crash(const task_struct* p) {
    return in_interrupt() || !p->pid || p->pid == 1 || panic_on_oops;
}
bool kexec_should_crash_current() { return kexec_should_crash(current_task()); }

void crash_kexec(pt_regs* regs) {
    // Before the mutex, on every call, image or not: the card leaves
    // redundancy whatever else happens.
    if (set_duplexa_state_non_participant && !in_crash_hook) {
        in_crash_hook = true;
        set_duplexa_state_non_participant();
        in_crash_hook = false;
    }
    if (!kexec_trylock()) return;
    if (st.kexec_crash_image) {
        pt_regs fixed;
        if (regs) fixed = *regs;
        st.crash_saved_regs = fixed;
        machine_crash_shutdown(&fixed);
        machine_kexec(st.kexec_crash_image.get());
    }
    kexec_unlock();
}
EXPORT_SYMBOL(crash_kexec);

void kernel_kexec() {
    if (!st.kexec_image) machine_stop("halt", "kexec: no image loaded");
    machine_shutdown();
    machine_kexec(st.kexec_image.get());
    machine_stop("halt", "kexec returned");
}

u32 kimage_entry(const kimage* image) { return image->start; }
kimage* kexec_crash_image_ptr() { return st.kexec_crash_image.get(); }
