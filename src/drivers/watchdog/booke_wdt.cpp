// The cores' own watchdog behind /dev/watchdog.  It runs only while the
// device is open; each core's first expiry without a ping is answered here
// (reported and self-pinged), and a second one (a TIMEHOG) puts the core in
// reset mode and calls the board's core-dump hook before the card resets.
// Every line carries the syspage clock and the time base so the log lines
// up with user space.
#include "board/booke_wdt.h"

#include <array>
#include <cstring>
#include "kern/chrdev.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "board/zenq_mchk.h"
#include "kern/ptrace.h"
#include "kern/reg_booke.h"
#include "kern/smp.h"
#include "kern/sync.h"
#include "kern/task.h"

extern void* syspage_kaddr;

namespace wdt {
constexpr int misc_minor = 130;
constexpr int default_period = 38;
constexpr u32 tsr_clear = TSR_ENW | TSR_WIS;
constexpr u32 tcr_start = booke_tcr_wrc(1) | TCR_WIE;         // reset control 01 and the interrupt
constexpr u32 tcr_stop_mask = TCR_WP_LOW | TCR_WRC | TCR_WIE; // WP low bit, reset control, interrupt enable
constexpr u32 tcr_period_keep = ~TCR_PERIOD;                  // everything but the period selector
constexpr u32 tcr_timehog_keep = ~(TCR_PERIOD | TCR_WIE);     // ... and the interrupt enable
constexpr u32 tcr_timehog_set = booke_tcr_period(29);         // selector 29: the next expiries reset
constexpr u32 options = 0x8080;                               // keep-alive ping, settable timeout
constexpr int enablecard = 2;
constexpr u32 syspage_ms = 8;                                 // u64, big-endian
}  // namespace wdt

namespace wdioc {
constexpr unsigned getsupport = 0x40285700;
constexpr unsigned getstatus = 0x40045701;
constexpr unsigned getbootstatus = 0x40045702;
constexpr unsigned setoptions = 0x40045704;
constexpr unsigned keepalive = 0x40045705;
constexpr unsigned settimeout = 0xC0045706;
constexpr unsigned gettimeout = 0x40045707;
}  // namespace wdioc

int booke_wdt_period = wdt::default_period;
u32 booke_wdt_enabled = 0;
std::atomic<u32> booke_wdt_cpus{0};
std::atomic<u32> booke_wdt_irq{0};
std::atomic<u64> booke_last_ping_time{0};
std::atomic<u64> booke_wdt_tbr_ping{0};
std::atomic<u32> booke_total_pings{0};
std::atomic<u32> booke_change_period{0};
std::atomic<u32> booke_user_enabled{0};
pt_regs* zenq_booke_wdt_register_struct = nullptr;
u32 zenq_booke_wdt_sprn_spr3 = 0;
EXPORT_SYMBOL(zenq_booke_wdt_register_struct);
EXPORT_SYMBOL(zenq_booke_wdt_sprn_spr3);

namespace {

std::atomic<unsigned long> wdt_is_active{0};
DEFINE_SPINLOCK(booke_wdt_lock);
// Taken once and never given back: only the first core with a TIMEHOG
// reports it and calls the hook.
std::atomic_flag booke_wdt_kexec_lock = ATOMIC_FLAG_INIT;
// The interrupted registers outlive the exception frame: the module that
// reads them does so after the handler has returned.
pt_regs timehog_regs;

// watchdog_info: options, firmware version, 32 bytes of identity.
struct watchdog_ident {
    u32 options;
    u32 firmware_version;
    char identity[32];
};
watchdog_ident ident = {wdt::options, 0, "PowerPC Book-E Watchdog"};

std::array<u8, 40> ident_bytes() {
    std::array<u8, 40> b{};
    be32_store(&b[0], ident.options);
    be32_store(&b[4], ident.firmware_version);
    std::memcpy(&b[8], ident.identity, sizeof ident.identity);
    return b;
}

u64 syspage_time() {
    auto* sp = static_cast<const u8*>(syspage_kaddr);
    if (!sp) return 0;
    u32 hi = __atomic_load_n(reinterpret_cast<const u32*>(sp + wdt::syspage_ms), __ATOMIC_RELAXED);
    u32 lo = __atomic_load_n(reinterpret_cast<const u32*>(sp + wdt::syspage_ms + 4), __ATOMIC_RELAXED);
    return u64(be32_load(&hi)) << 32 | be32_load(&lo);
}

// Upper half, lower half, and again until the upper half held still.
u64 timebase() {
    u32 hi, lo;
    do {
        hi = get_tbu();
        lo = get_tbl();
    } while (hi != get_tbu());
    return u64(hi) << 32 | lo;
}

u32 cpu_bit() {
    int cpu = smp_processor_id();
    return cpu >= 0 && cpu < 32 ? 1u << cpu : 0;
}

void __booke_wdt_ping(void*) {
    mtspr(SPRN_TSR, wdt::tsr_clear);
    booke_wdt_cpus.store(0, std::memory_order_relaxed);
    booke_last_ping_time = syspage_time();
    booke_wdt_tbr_ping = timebase();
    if (smp_processor_id() == 0) booke_total_pings++;
    if (!(booke_wdt_irq.load() & cpu_bit())) {
        mtspr(SPRN_TCR, mfspr(SPRN_TCR) | TCR_WIE);
        booke_wdt_irq.fetch_or(cpu_bit());
    }
}

void booke_wdt_ping() { on_each_cpu(__booke_wdt_ping, nullptr, 0); }

void __booke_wdt_enable(void*) {
    u64 sp_time = syspage_time();
    u64 tb = timebase();
    __booke_wdt_ping(nullptr);
    // The whole selector is replaced: bits a TIMEHOG left behind would
    // otherwise merge into the new period.
    u32 val = (mfspr(SPRN_TCR) & wdt::tcr_period_keep) | wdt::tcr_start |
              booke_tcr_period(u32(64 - booke_wdt_period));
    printk(KERN_INFO "PowerPC Watchdog starting at syspage time: %llu with time base bit set to %u\n",
           (unsigned long long)sp_time, unsigned(booke_wdt_period));
    printk(KERN_INFO "PowerPC Watchdog starting at timebase time: %llu with time base bit set to %u\n",
           (unsigned long long)tb, unsigned(booke_wdt_period));
    booke_change_period++;
    printk(KERN_INFO "PowerPC Watchdog driver wrote 0x%x to SPRN_TCR register to set watchdog period of %d\n", val,
           booke_wdt_period);
    mtspr(SPRN_TCR, val);
}

void __booke_wdt_disable(void*) { mtspr(SPRN_TCR, mfspr(SPRN_TCR) & ~wdt::tcr_stop_mask); }

void __booke_wdt_set_period(void*) {
    mtspr(SPRN_TCR, (mfspr(SPRN_TCR) & wdt::tcr_period_keep) | booke_tcr_period(u32(64 - booke_wdt_period)));
}

// ---- /dev/watchdog -----------------------------------------------------------------
ssize_t booke_wdt_write(file*, uaddr_t, size_t count, loff_t*) {
    booke_wdt_ping();
    return ssize_t(count);
}

long booke_wdt_settimeout(uaddr_t arg) {
    u64 sp_time = syspage_time();
    u64 tb = timebase();
    u32 t;
    if (get_user_u32(&t, arg)) return -EFAULT;
    u64 longest = period_to_sec(1);
    if (longest <= 0xFFFFFFFFull && t > longest) return -EINVAL;
    // No period is zero seconds long: the shortest one, two ticks of the
    // time base, expires before anyone could ping it.
    if (t == 0) return -EINVAL;
    int p = 0;
    for (int i = 63; i > 0; i--)
        if (period_to_sec(unsigned(i)) >= t) {
            p = i;
            break;
        }
    booke_wdt_period = p;
    on_each_cpu(__booke_wdt_set_period, nullptr, 0);
    printk(KERN_INFO "PowerPC Book-E Watchdog time base bit set  to %u at syspage time %llu\n", unsigned(p),
           (unsigned long long)sp_time);
    printk(KERN_INFO "PowerPC Book-E Watchdog time base bit set  to %u at timebase time %llu\n", unsigned(p),
           (unsigned long long)tb);
    booke_change_period++;
    booke_user_enabled = 1;
    return 0;
}

long booke_wdt_ioctl(file*, unsigned cmd, kulong arg) {
    switch (cmd) {
    case wdioc::getsupport: {
        auto b = ident_bytes();
        if (copy_to_user(uaddr_t(arg), b.data(), b.size())) return -EFAULT;
        return put_user_u32(ident.options, uaddr_t(arg)) ? -EFAULT : 0;
    }
    case wdioc::getstatus:
        return put_user_u32(ident.options, uaddr_t(arg)) ? -EFAULT : 0;
    case wdioc::getbootstatus:
        return (mfspr(SPRN_TSR) & TSR_WRS) ? 1 : 0;
    case wdioc::setoptions: {
        u32 v;
        if (get_user_u32(&v, uaddr_t(arg)) || s32(v) != wdt::enablecard) return -EINVAL;
        booke_wdt_ping();
        return 0;
    }
    case wdioc::keepalive:
        booke_wdt_ping();
        return 0;
    case wdioc::settimeout:
        return booke_wdt_settimeout(uaddr_t(arg));
    case wdioc::gettimeout:
        return put_user_u32(u32(booke_wdt_period), uaddr_t(arg)) ? -EFAULT : 0;
    default:
        return -ENOTTY;
    }
}

int booke_wdt_open(inode* ino, file* f) {
    printk(KERN_INFO "PowerPC Book-E Watchdog timer device opened at syspage time %llu\n",
           (unsigned long long)syspage_time());
    printk(KERN_INFO "PowerPC Book-E Watchdog timer device opened at timebase time %llu\n",
           (unsigned long long)timebase());
    if (wdt_is_active.fetch_or(1) & 1) return -EBUSY;
    {
        SpinLockIrqSave hold(booke_wdt_lock);
        if (!booke_wdt_enabled) {
            booke_wdt_enabled = 1;
            on_each_cpu(__booke_wdt_enable, nullptr, 0);
            printk(KERN_INFO "PowerPC Book-E Watchdog Timer Enabled (wdt_period=%d)\n", booke_wdt_period);
        }
    }
    return nonseekable_open(ino, f);
}

int booke_wdt_release(inode*, file*) {
    SpinLockIrqSave hold(booke_wdt_lock);
    if (booke_wdt_enabled) {
        booke_wdt_enabled = 0;
        on_each_cpu(__booke_wdt_disable, nullptr, 0);
        printk(KERN_INFO "PowerPC Book-E Watchdog Timer Disabled\n");
        wdt_is_active.fetch_and(~1ul);
    }
    return 0;
}

const file_operations booke_wdt_fops = {
    .llseek = no_llseek,
    .write = booke_wdt_write,
    .unlocked_ioctl = booke_wdt_ioctl,
    .open = booke_wdt_open,
    .release = booke_wdt_release,
};

miscdevice booke_wdt_miscdev = {.minor = wdt::misc_minor, .name = "watchdog", .fops = &booke_wdt_fops};

// ---- Boot parameters -------------------------------------------------------------------
int booke_wdt_setup(char* s) {
    if (s[0] == '0') booke_wdt_enabled = 0;
    return 0;
}
early_param("wdt", booke_wdt_setup);

int booke_wdt_period_setup(char* s) {
    booke_wdt_period = int(simple_strtoul(s, nullptr, 0));
    return 0;
}
early_param("wdt_period", booke_wdt_period_setup);

int booke_wdt_init() {
    printk(KERN_INFO "PowerPC Book-E Watchdog Timer Loaded\n");
    ident.firmware_version = mfspr(SPRN_PVR);
    int ret = misc_register(&booke_wdt_miscdev);
    if (ret) {
        printk(KERN_CRIT "Cannot register miscdev on minor=%d: %d\n", wdt::misc_minor, ret);
        return ret;
    }
    SpinLockIrqSave hold(booke_wdt_lock);
    if (booke_wdt_enabled == 1) on_each_cpu(__booke_wdt_enable, nullptr, 0);
    return 0;
}
device_initcall(booke_wdt_init);

// Before the device model goes: the device is given back, as the exit routine would.
void booke_wdt_reset() {
    if (booke_wdt_miscdev.this_device) misc_deregister(&booke_wdt_miscdev);
    booke_wdt_period = wdt::default_period;
    booke_wdt_enabled = 0;
    wdt_is_active = 0;
    booke_wdt_cpus = 0;
    booke_wdt_irq = 0;
    booke_last_ping_time = 0;
    booke_wdt_tbr_ping = 0;
    booke_total_pings = 0;
    booke_change_period = 0;
    booke_user_enabled = 0;
    booke_wdt_kexec_lock.clear();
    zenq_booke_wdt_register_struct = nullptr;
    zenq_booke_wdt_sprn_spr3 = 0;
    timehog_regs = pt_regs{};
    ident.firmware_version = 0;
}

}  // namespace

static reset_registrar booke_wdt_reset_reg(booke_wdt_reset, -20);

// 2^(64 - p) ticks over two fifths of the time-base rate.
u64 period_to_sec(unsigned period) {
    u64 ticks = 1ull << (64 - period);
    u64 div = ppc_tb_freq;
    div = div / 5 * 2;
    // A tree without a time-base rate: no period has a length in seconds.
    if (!div) return ~0ull;
    return ticks / div;
}

// ---- The expiry ---------------------------------------------------------------------
void WatchdogHandler(pt_regs* regs) {
    u64 sp_time = syspage_time();
    u64 tb = timebase();
    printk(KERN_INFO "PowerPC Book-E Watchdog exception at syspage time %llu\n", (unsigned long long)sp_time);
    printk(KERN_INFO "PowerPC Book-E Watchdog last stroke at syspage time %llu\n",
           (unsigned long long)booke_last_ping_time.load());
    printk(KERN_INFO "PowerPC Book-E Watchdog exception at timebase time %llu\n", (unsigned long long)tb);
    printk(KERN_INFO "PowerPC Book-E Watchdog last stroke at timebase time %llu\n",
           (unsigned long long)booke_wdt_tbr_ping.load());
    printk(KERN_INFO "PowerPC Book-E Watchdog time bit value set to %u\n", unsigned(booke_wdt_period));
    printk(KERN_INFO "PowerPC Book-E Watchdog stroked %u time(s) before exception\n", booke_total_pings.load());
    printk(KERN_INFO "PowerPC Book-E Watchdog time bit value changed %u time(s)\n", booke_change_period.load());
    printk(KERN_INFO "PowerPC Book-E Watchdog TCR register value: 0x%lx\n", (unsigned long)mfspr(SPRN_TCR));

    if (!(booke_wdt_cpus.load() & cpu_bit())) {
        if (booke_user_enabled) printk(KERN_INFO "PowerPC Book-E Watchdog is in monitored mode\n");
        else printk(KERN_INFO "PowerPC Book-E Watchdog is in unmonitored mode\n");
        booke_wdt_cpus.fetch_or(cpu_bit());
        booke_last_ping_time = sp_time;
        booke_wdt_tbr_ping = tb;
        mtspr(SPRN_TSR, wdt::tsr_clear);
        booke_total_pings++;
        return;
    }

    printk(KERN_INFO "PowerPC Book-E Watchdog TIMEHOG event\n");
    mtspr(SPRN_TSR, wdt::tsr_clear);
    booke_wdt_irq = 0;
    mtspr(SPRN_TCR, (mfspr(SPRN_TCR) & wdt::tcr_timehog_keep) | wdt::tcr_timehog_set);
    if (booke_wdt_kexec_lock.test_and_set()) return;
    printk(KERN_EMERG "PowerPC Book-E Watchdog exception at syspage time %llu\n", (unsigned long long)sp_time);
    printk(KERN_EMERG "PowerPC Book-E Watchdog last stroke at syspage time %llu\n",
           (unsigned long long)booke_last_ping_time.load());
    printk(KERN_EMERG "PowerPC Book-E Watchdog exception handler invoking core dumper\n");
    timehog_regs = *regs;
    zenq_booke_wdt_register_struct = &timehog_regs;
    zenq_booke_wdt_sprn_spr3 = mfspr(SPRN_SPRG3);
    if (zenq_mchk) (void)zenq_mchk(regs, ZENQ_MCHK_REASON_WATCHDOG);
}
