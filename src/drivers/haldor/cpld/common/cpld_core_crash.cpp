// Crash-time hand-off: the routine the kernel's crash hook calls first on
// every crash entry, and the polled SoC I2C it drives the buses with.
//
// At crash time the kernel's I2C drivers cannot be trusted (their holder
// may be the crashing context), so the controllers are driven here by hand
// with fixed delays standing in for the transfer-complete flag.  Nothing
// here takes cpld_lock or sleeps: its holder may never run again.
#include <atomic>
#include "board/pyxl3.h"
#include "cpld_cmd_table.h"
#include "cpld_core.h"
#include "cpld_core_intr.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/smp.h"
#include "kern/time.h"

u8 __iomem* i2c_iomem = nullptr;

namespace {

// The controllers' byte registers, relative to i2c_iomem.
namespace soc_i2c {
constexpr u32 bus_base[3] = {0x000, 0x100, 0x1000};
constexpr u32 cr = 0x08, sr = 0x0C, dr = 0x10;
constexpr u8 sr_rxak = 0x01;
constexpr u8 cr_start_tx = 0xB0, cr_rep_start = 0xA4, cr_rx_ack = 0xA0, cr_rx_noack = 0xA8, cr_stop = 0x80,
             cr_off = 0x00;
constexpr unsigned byte_us = 400;
}  // namespace soc_i2c

namespace addr {
constexpr int mux = 0x77, im_expander = 0x70, expander = 0x20, slow_device = 0x4E;
}

u8 __iomem* ctl(int bus, u32 reg) { return i2c_iomem + soc_i2c::bus_base[bus] + reg; }
void cr_set(int bus, u8 v) { out_8(ctl(bus, soc_i2c::cr), v); }
void dr_set(int bus, u8 v) { out_8(ctl(bus, soc_i2c::dr), v); }
u8 dr_get(int bus) { return in_8(ctl(bus, soc_i2c::dr)); }
bool no_ack(int bus) { return in_8(ctl(bus, soc_i2c::sr)) & soc_i2c::sr_rxak; }

// STOP and switch the controller off after a byte nobody acknowledged.
int abandon(int bus) {
    cr_set(bus, soc_i2c::cr_stop);
    udelay(soc_i2c::byte_us);
    cr_set(bus, soc_i2c::cr_off);
    return -1;
}

// Ten 1 ms busy-waits.
void wait_10ms() {
    for (int i = 0; i < 10; i++) mdelay(1);
}

struct MuxReset { u32 reg; u32 bit; };
constexpr MuxReset spire_resets[4] = {{cpld_reg::rp_control_3, cpld_reg::mux_reset_bus0},
                                      {cpld_reg::misc_ctrl, cpld_reg::mux_reset_spire_bus1},
                                      {cpld_reg::misc_ctrl, cpld_reg::mux_reset_spire_bus2},
                                      {cpld_reg::misc_ctrl, cpld_reg::mux_reset_spire_bus3}};
constexpr MuxReset quill_resets[2] = {{cpld_reg::rp_control_3, cpld_reg::mux_reset_bus0},
                                      {cpld_reg::rp_control_3, cpld_reg::mux_reset_quill_bus1}};

// More than one CPU may enter the crash path at once; two walks on the
// same controllers would interleave their register writes and corrupt
// both transfers, so one CPU drives the buses at a time.  A caller on
// another CPU waits for that walk to end and returns: the hand-off is
// done.  A walker whose CPU has been stopped (panic stops the other CPUs
// before its own call of the hook) never ends its walk, so the caller
// takes it over, or no later call of this crash would hand off.  The wait
// is bounded: a walk still going on after the longest one's time is left
// to its CPU.  The walking CPU entering again (an oops inside the walk)
// returns at once.
std::atomic<int> handoff_cpu{-1};
constexpr unsigned handoff_wait_ms = 1000;   // a whole walk on the spire card takes about 0.75 s

// True when this caller is to walk.  Busy-waits: crash context.
bool handoff_claim() {
    const int me = smp_processor_id();
    int owner = -1;
    if (handoff_cpu.compare_exchange_strong(owner, me)) return true;
    if (owner == me) return false;
    for (unsigned ms = 0;; ms++) {
        if (owner == -1) return false;
        if (!cpu_online(owner) && handoff_cpu.compare_exchange_strong(owner, me)) return true;
        if (ms == handoff_wait_ms) return false;
        mdelay(1);
        owner = handoff_cpu.load();
    }
}

// Only the current walker lets go: a stopped walker that runs on after its
// walk was taken over leaves the new claim alone.
void handoff_release() {
    int me = smp_processor_id();
    handoff_cpu.compare_exchange_strong(me, -1);
}

struct HandoffClaim {
    HandoffClaim() : walk(handoff_claim()) {}
    ~HandoffClaim() {
        if (walk) handoff_release();
    }
    HandoffClaim(const HandoffClaim&) = delete;
    HandoffClaim& operator=(const HandoffClaim&) = delete;
    const bool walk;
};
}  // namespace

int tessel_i2c_write(int bus, int address, int /*ignored*/, u8* bytes, unsigned length) {
    cr_set(bus, soc_i2c::cr_start_tx);
    dr_set(bus, u8(address << 1));
    udelay(soc_i2c::byte_us);
    if (no_ack(bus)) return abandon(bus);
    for (unsigned i = 0; i < length; i++) {
        dr_set(bus, bytes[i]);
        udelay(soc_i2c::byte_us);
    }
    if (no_ack(bus)) return abandon(bus);
    cr_set(bus, soc_i2c::cr_stop);
    udelay(soc_i2c::byte_us);
    if (address == addr::slow_device) udelay(soc_i2c::byte_us);
    cr_set(bus, soc_i2c::cr_off);
    return 0;
}

int tessel_i2c_read(int bus, int address, int reg, int use_reg, u8* buffer, unsigned length) {
    for (unsigned i = 0; i < length; i++) buffer[i] = 0;
    if (use_reg) {
        cr_set(bus, soc_i2c::cr_start_tx);
        dr_set(bus, u8(address << 1));
        udelay(soc_i2c::byte_us);
        if (no_ack(bus)) return abandon(bus);
        dr_set(bus, u8(reg));
        udelay(soc_i2c::byte_us);
        cr_set(bus, soc_i2c::cr_rep_start);
    }
    cr_set(bus, soc_i2c::cr_start_tx);
    dr_set(bus, u8(address << 1 | 1));
    udelay(soc_i2c::byte_us);
    if (no_ack(bus)) return abandon(bus);
    cr_set(bus, soc_i2c::cr_rx_ack);
    (void)dr_get(bus);   // the dummy read starts the first byte
    for (unsigned i = 0; i < length; i++) {
        udelay(soc_i2c::byte_us);
        buffer[i] = dr_get(bus);
    }
    udelay(soc_i2c::byte_us);
    cr_set(bus, soc_i2c::cr_rx_noack);
    udelay(soc_i2c::byte_us);
    (void)dr_get(bus);
    udelay(soc_i2c::byte_us);
    cr_set(bus, soc_i2c::cr_stop);
    udelay(soc_i2c::byte_us);
    cr_set(bus, soc_i2c::cr_off);
    return 0;
}

void tessel_pca954x_bus_reset(int bus) {
    if (!cpld_iomem) return;
    bool spire = pyxl3_is_spire_pyxl() == 1;
    int count = spire ? 4 : 2;
    if (bus < 0 || bus >= count) {
        printk("CPLD reset invalid bus no:%d\n", bus);
        return;
    }
    const MuxReset& r = spire ? spire_resets[bus] : quill_resets[bus];
    u32 v = cpld_read(r.reg);
    cpld_write(r.reg, v | r.bit);
    udelay(10);
    cpld_write(r.reg, v & ~r.bit);
    udelay(10);
}

namespace {
void write2(int bus, int address, u8 a, u8 b) {
    u8 bytes[2] = {a, b};
    tessel_i2c_write(bus, address, 0, bytes, 2);
}
void write1(int bus, int address, u8 a) { tessel_i2c_write(bus, address, 0, &a, 1); }

// Toggles the interface-module expander's register 1 so the module's
// I2C devices come out of whatever state the crash left them in.
void reinit_slot(int slot) {
    int bus;
    u8 channel;
    if (pyxl3_is_spire_pyxl() != 1) {
        bus = 1;
        channel = u8(1u << (7 - slot));
    } else if (slot < 8) {
        bus = 1;
        channel = u8(1u << slot);
    } else {
        bus = 2;
        channel = u8(1u << (slot - 8));
    }
    wait_10ms();
    tessel_pca954x_bus_reset(bus);
    wait_10ms();
    write1(bus, addr::mux, channel);
    wait_10ms();
    u8 t = 0;
    // A module that did not answer keeps its register: a value made up
    // from a failed read must not be written to it.
    bool read_ok = tessel_i2c_read(bus, addr::im_expander, 1, 1, &t, 1) == 0;
    bool same = bool(t & 0x4) == bool(t & 0x8);
    if (same) t ^= 0x4;
    if (bool(t & 0x1) != bool(t & 0x2)) t ^= 0x1;
    u8 v = same ? u8(t ^ 0x1) : u8(t ^ 0x4);
    if (read_ok) {
        write2(bus, addr::im_expander, 0x01, v);
        write2(bus, addr::im_expander, 0x01, t);
    }
    wait_10ms();
    write2(bus, addr::expander, 0x06, 0x03);
    write2(bus, addr::expander, 0x07, 0x2C);
    write2(bus, addr::expander, 0x02, 0x00);
}
}  // namespace

void cpld_set_duplexa_state_non_participant(void) {
    HandoffClaim claim;
    if (!claim.walk) return;
    int slot = int(cpld_read(cpld_reg::cp_status) & cpld_reg::cp_status_slot);
    u32 d = cpld_read(cpld_reg::rp_duplexaint_status);
    // Latched interrupt sources are written 0 (none acknowledged).
    cpld_write(cpld_reg::rp_duplexaint_status,
               cpld_write_back(cpld_reg::rp_duplexaint_status, d) & ~cpld_reg::duplexa_bplocks);
    int e = link_state_tbl[(d >> cpld_reg::duplexa_link_shift) & 15][0];
    if (e != slot) {
        cpld_write(cpld_reg::rp_duplexaint_status, cpld_reg::duplexa_state_nonparticipate);
        return;
    }
    u32 c = cpld_read(cpld_reg::rp_cardint_status);
    bool peer = c & (e == 1 ? cpld_reg::cardint_peer_slot1 : cpld_reg::cardint_peer_other);
    if (peer) {
        cpld_write(cpld_reg::rp_duplexaint_status, cpld_reg::duplexa_state_nonparticipate);
        tessel_pca954x_bus_reset(0);
        write1(0, addr::mux, 0x08);
        wait_10ms();
        write2(0, addr::expander, 0x03, 0x08);
        return;
    }
    int slots = pyxl3_is_spire_pyxl() == 1 ? 16 : 6;
    for (int i = 0; i < slots; i++) reinit_slot(i);
    tessel_pca954x_bus_reset(0);
    wait_10ms();
    write1(0, addr::mux, 0x08);
    wait_10ms();
    write2(0, addr::expander, 0x02, 0x20);
    wait_10ms();
    write2(0, addr::expander, 0x02, 0x00);
}
