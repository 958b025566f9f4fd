// Stand-in for the switch vendor's kernel BDE (module linux_kernel_bde).
//
// At load it scans the board's switch slots (a read-only header per slot,
// see below), maps each chip's register window and gives each a DMA device.
// Clients reach a chip only through what it hands out: the register window
// cookie, the DMA device, the interrupt connection and the mask update.
// Every call it is asked is recorded (lkbde_call_log) for tests.
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>
#include "bde/linux_kernel_bde.h"
#include "kern/device.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/io.h"
#include "kern/irq.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"

MODULE_LICENSE("GPL");

namespace {
// The board's switch slots: header i at slot_base + i * slot_stride.
constexpr phys_addr_t slot_base = 0xC10000000ull;
constexpr u64 slot_stride = 0x1000;
constexpr int max_slots = 8;
constexpr u32 slot_device_id = 0x00, slot_revision = 0x04, slot_base_hi = 0x08, slot_base_lo = 0x0C,
              slot_win_size = 0x10, slot_irq = 0x14, slot_type = 0x18;

struct bde_dev {
    ibde_dev_t id{};
    u32 type = 0;
    phys_addr_t phys = 0;
    u32 size = 0;
    unsigned irq = 0;
    void __iomem* base = nullptr;
    device dma_dev;
    u64 dma_mask = 0xFFFFFFFFull;
    bde_isr_t* isr = nullptr;     // the user-space BDE's slot
    void* isr_data = nullptr;
    bde_isr_t* isr2 = nullptr;    // the kernel client's slot (LKBDE_ISR2_DEV)
    void* isr2_data = nullptr;
    bool irq_requested = false;
};
bde_dev g_devs[max_slots];
int g_ndevs;
DEFINE_SPINLOCK(bde_lock);
// The most recent calls only: every interrupt updates the mask twice, so
// under traffic an unbounded record would grow without end.  A call is kept
// as its format and arguments and put in words only when the record is read
// (formatting on every interrupt would cost more than the update itself).
constexpr size_t log_keep = 4096;
struct Call {
    const char* fmt;
    unsigned a[4];
};
Call g_log[log_keep];
size_t g_log_next = 0, g_log_count = 0;

// note_locked: the caller holds bde_lock already (a call that updates state
// under it notes itself in the same hold).
template <typename... A> void note_locked(const char* fmt, A... args) {
    static_assert(sizeof...(A) <= 4 && (std::is_integral_v<A> && ...), "a call notes at most four numbers");
    g_log[g_log_next] = Call{fmt, {unsigned(args)...}};
    g_log_next = (g_log_next + 1) % log_keep;
    if (g_log_count < log_keep) g_log_count++;
}
template <typename... A> void note(const char* fmt, A... args) {
    SpinLockIrqSave hold(bde_lock);
    note_locked(fmt, args...);
}

bde_dev* dev_of(int d) {
    d &= ~LKBDE_ISR2_DEV;
    return d >= 0 && d < g_ndevs ? &g_devs[d] : nullptr;
}

irqreturn_t bde_isr(int, void* dev_id) {
    auto* dv = static_cast<bde_dev*>(dev_id);
    bde_isr_t *h1, *h2;
    void *d1, *d2;
    {
        SpinLockIrqSave hold(bde_lock);
        h1 = dv->isr; d1 = dv->isr_data;
        h2 = dv->isr2; d2 = dv->isr2_data;
    }
    if (h1) h1(d1);
    if (h2) h2(d2);
    return h1 || h2 ? IRQ_HANDLED : IRQ_NONE;
}

// ---- The operations table ------------------------------------------------------------
const char* op_name() { return "linux-kernel-bde"; }
int op_num_devices(int type) {
    note("num_devices %d", type);
    return g_ndevs;
}
const ibde_dev_t* op_get_dev(int d) {
    bde_dev* dv = dev_of(d);
    return dv ? &dv->id : nullptr;
}
u32 op_get_dev_type(int d) {
    note("get_dev_type %d", d);
    bde_dev* dv = dev_of(d);
    return dv ? dv->type : 0;
}
u32 op_pci_conf_read(int, u32) { return 0xFFFFFFFF; }
int op_pci_conf_write(int, u32, u32) { return -1; }
void op_pci_bus_features(int, int* be_pio, int* be_packet, int* be_other) {
    *be_pio = 1; *be_packet = 0; *be_other = 1;   // registers big-endian, packets as memory
}
u32 op_read(int d, u32 addr) {
    bde_dev* dv = dev_of(d);
    return dv && addr + 4 <= dv->size ? in_be32(static_cast<u8 __iomem*>(dv->base) + addr) : 0xFFFFFFFF;
}
int op_write(int d, u32 addr, u32 data) {
    bde_dev* dv = dev_of(d);
    if (!dv || addr + 4 > dv->size) return -1;
    out_be32(static_cast<u8 __iomem*>(dv->base) + addr, data);
    return 0;
}
u32* op_salloc(int, int, const char*) { return nullptr; }   // shared memory is the user BDE's
void op_sfree(int, void*) {}
int op_sinval(int, void*, int) { return 0; }
int op_sflush(int, void*, int) { return 0; }

int op_interrupt_connect(int d, bde_isr_t* isr, void* data) {
    note("interrupt_connect 0x%x", unsigned(d));
    bde_dev* dv = dev_of(d);
    if (!dv || !isr) return -1;
    if (!dv->irq_requested) {
        int rc = request_irq(dv->irq, bde_isr, IRQF_SHARED, "linux-kernel-bde", dv);
        if (rc) return -1;
        dv->irq_requested = true;
    }
    SpinLockIrqSave hold(bde_lock);
    if (d & LKBDE_ISR2_DEV) { dv->isr2 = isr; dv->isr2_data = data; }
    else { dv->isr = isr; dv->isr_data = data; }
    return 0;
}

int op_interrupt_disconnect(int d) {
    note("interrupt_disconnect 0x%x", unsigned(d));
    bde_dev* dv = dev_of(d);
    if (!dv) return -1;
    bool none;
    {
        SpinLockIrqSave hold(bde_lock);
        if (d & LKBDE_ISR2_DEV) { dv->isr2 = nullptr; dv->isr2_data = nullptr; }
        else { dv->isr = nullptr; dv->isr_data = nullptr; }
        none = !dv->isr && !dv->isr2;
    }
    if (none && dv->irq_requested) {
        free_irq(dv->irq, dv);
        dv->irq_requested = false;
    }
    return 0;
}
u32 op_l2p(int, void* laddr) { return laddr ? u32(virt_to_bus(laddr)) : 0; }
void* op_p2l(int, u32 paddr) { return paddr ? bus_to_virt(paddr) : nullptr; }

ibde_t g_ops = {op_name, op_num_devices, op_get_dev, op_get_dev_type, op_pci_conf_read, op_pci_conf_write,
                op_pci_bus_features, op_read, op_write, op_salloc, op_sfree, op_sinval, op_sflush,
                op_interrupt_connect, op_interrupt_disconnect, op_l2p, op_p2l};

// ---- Load and unload -----------------------------------------------------------------
u32 slot_read(int i, u32 off) { return u32(phys_read_val(slot_base + u64(i) * slot_stride + off, 4)); }

void bde_release() {
    for (int i = 0; i < g_ndevs; ++i) {
        bde_dev& dv = g_devs[i];
        if (dv.irq_requested) free_irq(dv.irq, &dv);
        if (dv.base) iounmap(dv.base);
        dv = bde_dev();
    }
    g_ndevs = 0;
}

int linux_kernel_bde_init() {
    g_log_next = g_log_count = 0;
    g_ndevs = 0;
    for (int i = 0; i < max_slots; ++i) {
        phys_addr_t hdr = slot_base + u64(i) * slot_stride;
        if (!phys_is_mmio(hdr)) continue;
        bde_dev& dv = g_devs[g_ndevs];
        dv.id.device = u16(slot_read(i, slot_device_id));
        dv.id.rev = u8(slot_read(i, slot_revision));
        dv.phys = phys_addr_t(slot_read(i, slot_base_hi)) << 32 | slot_read(i, slot_base_lo);
        dv.id.base_address = u32(dv.phys);
        dv.id.base_address1 = u32(dv.phys >> 32);
        dv.size = slot_read(i, slot_win_size);
        dv.irq = slot_read(i, slot_irq);
        dv.type = slot_read(i, slot_type);
        dv.base = ioremap_nocache(dv.phys, dv.size);
        if (!dv.base) {
            printk(KERN_ERR "linux-kernel-bde: cannot map device %d\n", g_ndevs);
            bde_release();
            return -ENOMEM;
        }
        char name[32];
        snprintf(name, sizeof name, "bde-switch%d", g_ndevs);
        dv.dma_dev.init_name = name;
        dv.dma_dev.dma_mask = &dv.dma_mask;
        ++g_ndevs;
    }
    printk(KERN_INFO "linux-kernel-bde: %d device(s)\n", g_ndevs);
    return 0;
}

void linux_kernel_bde_exit() { bde_release(); }
}  // namespace

// ---- Exports ---------------------------------------------------------------------------
int linux_bde_create(void* bus, ibde_t** bde) {
    note("linux_bde_create");
    if (fault_should_fail("linux_bde_create")) return -ENODEV;
    if (!bde) return -EINVAL;
    *bde = &g_ops;
    return 0;
}
int linux_bde_destroy(ibde_t*) {
    note("linux_bde_destroy");
    return 0;
}
void __iomem* lkbde_get_dev_virt(int d) {
    note("lkbde_get_dev_virt %d", d);
    bde_dev* dv = dev_of(d);
    return dv ? dv->base : nullptr;
}
device* lkbde_get_hw_dev(int d) {
    note("lkbde_get_hw_dev %d", d);
    bde_dev* dv = dev_of(d);
    return dv ? &dv->dma_dev : nullptr;
}
int lkbde_irq_mask_set(int d, u32 addr, u32 mask, u32 fmask) {
    // Every interrupt updates the mask: the note and the update share one hold.
    SpinLockIrqSave hold(bde_lock);
    note_locked("lkbde_irq_mask_set 0x%x 0x%x 0x%x 0x%x", unsigned(d), addr, mask, fmask);
    bde_dev* dv = dev_of(d);
    if (!dv || addr + 4 > dv->size) return -1;
    auto reg = static_cast<u8 __iomem*>(dv->base) + addr;
    out_be32(reg, (in_be32(reg) & ~fmask) | (mask & fmask));
    return 0;
}
int lkbde_irq_mask_get(int d, u32* mask, u32* fmask) {
    bde_dev* dv = dev_of(d);
    if (!dv || !mask || !fmask) return -1;
    *mask = in_be32(static_cast<u8 __iomem*>(dv->base) + 0x31414);
    *fmask = (d & LKBDE_ISR2_DEV) ? 0xFF00 : 0xFFFFFFFF;
    return 0;
}
void* kmalloc_giant(int sz) { return sz > 0 ? vmalloc(unsigned(sz)) : nullptr; }
void kfree_giant(void* ptr) { vfree(ptr); }
// Tests: the calls recorded since load (the last 4096), one per line.
std::string lkbde_call_log() {
    SpinLockIrqSave hold(bde_lock);
    std::string s;
    for (size_t i = 0; i < g_log_count; i++) {
        const Call& c = g_log[(g_log_next + log_keep - g_log_count + i) % log_keep];
        char b[160];
        // The formats are this file's own literals, each taking the numbers noted with it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        snprintf(b, sizeof b, c.fmt, c.a[0], c.a[1], c.a[2], c.a[3]);
#pragma GCC diagnostic pop
        s += b;
        s += "\n";
    }
    return s;
}

MODULE_EXPORT(linux_bde_create);
MODULE_EXPORT(linux_bde_destroy);
MODULE_EXPORT(lkbde_get_dev_virt);
MODULE_EXPORT(lkbde_get_hw_dev);
MODULE_EXPORT(lkbde_irq_mask_set);
MODULE_EXPORT(lkbde_irq_mask_get);
MODULE_EXPORT(kmalloc_giant);
MODULE_EXPORT(kfree_giant);
MODULE_EXPORT(lkbde_call_log);

MODULE_DESC("linux_kernel_bde", linux_kernel_bde_init, linux_kernel_bde_exit);
