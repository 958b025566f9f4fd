// Configuration of the spire card's IDT PCIe switch over the SoC I2C.
//
// This runs during interrupt set-up, long before the kernel's I2C drivers
// exist, on the boot CPU alone: a small polled driver of the SoC's first
// I2C controller steers bus 0's mux to the switch's channel and talks the
// switch's SMBus slave protocol.  Every wait is a busy wait and every poll
// is bounded; no step aborts the sequence, failures only leave messages.
#include "board/marlo.h"
#include "board/pyxl3_switch_regs.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/time.h"

namespace {
namespace p40xx {
constexpr u32 controller1 = 0x118000;   // CCSR offset of the first controller
constexpr u32 adr = 0x00, cr = 0x08, sr = 0x0C, dr = 0x10, dfsrr = 0x14;
constexpr u8 cr_off = 0x00, cr_enable = 0x80, cr_rx_noack_stop = 0x88, cr_rx = 0xA0, cr_rx_noack = 0xA8,
             cr_tx = 0xB0, cr_master_only = 0x20, cr_rsta = 0x04;
constexpr u8 sr_mcf = 0x80, sr_mbb = 0x20, sr_mal = 0x10, sr_mif = 0x02, sr_rxak = 0x01;
constexpr u8 sampling_rate = 0x10;
constexpr int polls = 100;
constexpr unsigned poll_us = 200;
}  // namespace p40xx

enum i2c_result { I2C_OK = 0, I2C_ERR_DIR = -1, I2C_ERR_ARB_LOST = -3, I2C_ERR_NOT_DONE = -4, I2C_ERR_NO_RXACK = -5,
                  I2C_ERR_BUS_BUSY = -6, I2C_ERR_TIMEOUT = -7 };

constexpr u8 mux_addr = 0x77;
constexpr u8 mux_idt_channel = 0x20;
constexpr u8 idt_addr = 0x76;

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct pyxl3_idt_state {
    u8 __iomem* iicbus = nullptr;
    unsigned idt_fixup_calls = 0;
};
pyxl3_idt_state st;

u8 rd(u8 __iomem* i2c, u32 reg) {
    u8 v = in_8(i2c + reg);
    ppc_sync();
    return v;
}
void wr(u8 __iomem* i2c, u32 reg, u8 v) {
    out_8(i2c + reg, v);
    ppc_sync();
}
}  // namespace

void p40xx_i2c_init(u8 __iomem* i2c, u8 own_address) {
    wr(i2c, p40xx::cr, p40xx::cr_off);
    udelay(100);
    wr(i2c, p40xx::dfsrr, p40xx::sampling_rate);
    wr(i2c, p40xx::adr, own_address);
    wr(i2c, p40xx::sr, 0);
}

void p40xx_i2c_stop(u8 __iomem* i2c) { wr(i2c, p40xx::cr, p40xx::cr_enable); }

void p40xx_i2c_shutdown(u8 __iomem* i2c) {
    wr(i2c, p40xx::cr, p40xx::cr_off);
    wr(i2c, p40xx::adr, 0);
    wr(i2c, p40xx::sr, 0);
}

int p40xx_i2c_wait_bus(u8 __iomem* i2c) {
    for (int i = 0; i < p40xx::polls; i++) {
        if (!(rd(i2c, p40xx::sr) & p40xx::sr_mbb)) return I2C_OK;
        udelay(p40xx::poll_us);
    }
    return I2C_ERR_BUS_BUSY;
}

int p40xx_i2c_wait_ack(u8 __iomem* i2c, int reading) {
    u8 s = rd(i2c, p40xx::sr);
    for (int i = 0; !(s & p40xx::sr_mif); i++) {
        if (i == p40xx::polls) return I2C_ERR_TIMEOUT;
        udelay(p40xx::poll_us);
        s = rd(i2c, p40xx::sr);
    }
    wr(i2c, p40xx::sr, 0);
    if (s & p40xx::sr_mal) {
        printk("<1>Returning I2C_ERR_ARB_LOST\n");
        return I2C_ERR_ARB_LOST;
    }
    if (!(s & p40xx::sr_mcf)) {
        printk("<1>Returning I2C_ERR_NOT_DONE\n");
        return I2C_ERR_NOT_DONE;
    }
    if (!reading && (s & p40xx::sr_rxak)) {
        printk("<1>Returning I2C_ERR_NO_RXACK\n");
        return I2C_ERR_NO_RXACK;
    }
    return I2C_OK;
}

int p40xx_i2c_select_slave(u8 __iomem* i2c, u8 address, int direction, u8 repeated_start) {
    if (direction != 0 && direction != 1) return I2C_ERR_DIR;
    wr(i2c, p40xx::cr, p40xx::cr_tx | repeated_start);
    wr(i2c, p40xx::dr, u8(address << 1 | direction));
    return p40xx_i2c_wait_ack(i2c, 0);
}

int p40xx_i2c_write_bytes(u8 __iomem* i2c, const u8* buf, int len) {
    wr(i2c, p40xx::cr, p40xx::cr_tx);
    int sent = 0;
    for (; sent < len; sent++) {
        wr(i2c, p40xx::dr, buf[sent]);
        if (p40xx_i2c_wait_ack(i2c, 0) != I2C_OK) break;
    }
    return sent;
}

// Receive: the first read of the data register only starts the first
// byte; no acknowledge goes out after the last byte, and the STOP is set
// before that byte is taken so that no further byte is clocked in.
int p40xx_i2c_read_bytes(u8 __iomem* i2c, u8* buf, int len) {
    wr(i2c, p40xx::cr, len == 1 ? p40xx::cr_rx_noack : p40xx::cr_rx);
    (void)rd(i2c, p40xx::dr);
    int i = 0;
    for (; i < len; i++) {
        if (p40xx_i2c_wait_ack(i2c, 1) != I2C_OK) break;
        if (i == len - 2) wr(i2c, p40xx::cr, p40xx::cr_rx_noack);
        if (i == len - 1) wr(i2c, p40xx::cr, p40xx::cr_rx_noack_stop);
        buf[i] = rd(i2c, p40xx::dr);
    }
    return i;
}

// Reads the mux's control byte with fixed delays, not status polling.
int p40xx_i2c_read_mux(u8* value) {
    u8 __iomem* i2c = st.iicbus;
    *value = 0;
    wr(i2c, p40xx::cr, p40xx::cr_tx);
    wr(i2c, p40xx::dr, u8(mux_addr << 1 | 1));
    udelay(200);
    if (rd(i2c, p40xx::sr) & p40xx::sr_rxak) {
        printk("<1>I2C Bus busy, please check the Wendle/DIP IDPROM\n");
        wr(i2c, p40xx::cr, p40xx::cr_enable);
        udelay(90);
        wr(i2c, p40xx::cr, p40xx::cr_off);
        return -1;
    }
    wr(i2c, p40xx::cr, p40xx::cr_rx);
    printk("<1>dummy read returns %x\n", rd(i2c, p40xx::dr));
    udelay(200);
    *value = rd(i2c, p40xx::dr);
    udelay(100);
    udelay(90);
    wr(i2c, p40xx::cr, p40xx::cr_rx_noack);
    udelay(90);
    (void)rd(i2c, p40xx::dr);
    udelay(90);
    wr(i2c, p40xx::cr, p40xx::cr_enable);
    udelay(90);
    wr(i2c, p40xx::cr, p40xx::cr_off);
    return 0;
}

// One register write: command 0x43, byte count 7, all four byte enables,
// the dword address and the value, least significant byte first.
int pes34h16_write_config(u8 __iomem* i2c, u8 address, u16 reg, u32 value) {
    if (p40xx_i2c_wait_bus(i2c) != I2C_OK) {
        printk("<1>[%s]: I2C Bus busy\n", "pes34h16_write_config");
        return 0;
    }
    if (p40xx_i2c_select_slave(i2c, address, 0, 0) != I2C_OK)
        printk("<1>IDT Switch SMBUS I2C init failure! device(%x), offset(%x) data(%x)\n", address, reg, value);
    const u8 bytes[9] = {idt_smbus::cmd_write_dword, idt_smbus::write_byte_count, idt_smbus::all_byte_enables,
                         u8(reg), u8(reg >> 8), u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
    for (int i = 0; i < 9; i++) {
        if (p40xx_i2c_write_bytes(i2c, &bytes[i], 1) != 1)
            printk("<1>IDT Switch SMBUS write of %d bytes failed ! device(%x), code(%x)\n", 1, address, bytes[i]);
        if (i == 8)
            udelay(100);
        else if (i != 6)
            udelay(10);
    }
    // The module is switched off rather than sending a STOP.
    p40xx_i2c_shutdown(i2c);
    return 0;
}

namespace {
// Select positions in a register read, for the failure lines.
void select_or_report(u8 __iomem* i2c, u8 address, int direction, u8 rs, int position) {
    int rc = p40xx_i2c_select_slave(i2c, address, direction, rs);
    if (rc != I2C_OK) printk("<1>i2c_select_slave:%d error: %d\n", position, rc);
}
void write_or_report(u8 __iomem* i2c, const u8* buf, int len) {
    int sent = p40xx_i2c_write_bytes(i2c, buf, len);
    if (sent != len) printk("<1>i2c_write:%d failed, code:%d\n", sent, buf[sent]);
}
void stop_and_wait(u8 __iomem* i2c) {
    p40xx_i2c_stop(i2c);
    udelay(100);
}
// A write of one command byte, then a read of `len` bytes after a repeated START.
void fetch(u8 __iomem* i2c, u8 address, u8 cmd, u8* buf, int len, int position, const char* what) {
    select_or_report(i2c, address, 0, 0, position);
    write_or_report(i2c, &cmd, 1);
    udelay(100);
    select_or_report(i2c, address, 1, p40xx::cr_rsta, position + 1);
    int got = p40xx_i2c_read_bytes(i2c, buf, len);
    if (got != len) printk("<1>i2c_read:(%s):%d failed, code:%d\n", what, position, got);
}
}  // namespace

int pes34h16_read_config(u8 __iomem* i2c, u8 address, u16 reg, u32* value) {
    if (p40xx_i2c_wait_bus(i2c) != I2C_OK) {
        printk("<1>[%s]: I2C Bus busy\n", "pes34h16_read_config");
        return 0;
    }
    // 1, 2: stage the read (command, byte enables, address low; then address high).
    const u8 stage_low[3] = {idt_smbus::cmd_read_stage, idt_smbus::read_stage_enables, u8(reg)};
    select_or_report(i2c, address, 0, 0, 1);
    write_or_report(i2c, stage_low, 3);
    stop_and_wait(i2c);
    const u8 stage_high[2] = {idt_smbus::cmd_read_stage_high, u8(reg >> 8)};
    select_or_report(i2c, address, 0, 0, 2);
    write_or_report(i2c, stage_high, 2);
    stop_and_wait(i2c);
    // 3, 4: the command and address echoes (not used).
    u8 echo[2] = {};
    fetch(i2c, address, idt_smbus::cmd_read_stage, echo, 2, 3, "CMD+ADDRL");
    stop_and_wait(i2c);
    fetch(i2c, address, idt_smbus::cmd_read_addr_high, echo, 1, 5, "ADDRU");
    stop_and_wait(i2c);
    // 5, 6: the value, low half then high half.
    u8 lo[2] = {}, hi[2] = {};
    fetch(i2c, address, idt_smbus::cmd_read_low, lo, 2, 7, "DLL+DLM");
    stop_and_wait(i2c);
    *value = u32(lo[0]) | u32(lo[1]) << 8;
    fetch(i2c, address, idt_smbus::cmd_read_high, hi, 2, 9, "DUM+DUU");
    udelay(100);
    *value |= u32(hi[0]) << 16 | u32(hi[1]) << 24;
    p40xx_i2c_shutdown(i2c);
    return 0;
}

void pyxl3_idt_switch_fixup() {
    st.idt_fixup_calls++;
    if (!g_ccsrbp) return;   // CCSR was never mapped: nothing to drive
    st.iicbus = g_ccsrbp + p40xx::controller1;
    u8 __iomem* i2c = st.iicbus;
    p40xx_i2c_init(i2c, 0);

    u8 mux = 0;
    p40xx_i2c_read_mux(&mux);
    printk("<1>MUX channel select (before):%x\n", mux);

    // Free the bus: a master receive with one read clocks out whatever a
    // half-finished transfer of the boot monitor left on it.
    wr(i2c, p40xx::cr, p40xx::cr_master_only);
    wr(i2c, p40xx::cr, p40xx::cr_rx);
    (void)rd(i2c, p40xx::dr);
    udelay(90);
    wr(i2c, p40xx::cr, p40xx::cr_enable);
    udelay(90);

    // Steer the mux to the switch's channel.
    wr(i2c, p40xx::cr, p40xx::cr_tx);
    wr(i2c, p40xx::dr, u8(mux_addr << 1));
    udelay(200);
    if (rd(i2c, p40xx::sr) & p40xx::sr_rxak) {
        printk("<3>I2C Bus busy, please reset to attempt recovery 1\n");
    } else {
        wr(i2c, p40xx::dr, mux_idt_channel);
        udelay(200);
        if (rd(i2c, p40xx::sr) & p40xx::sr_rxak) printk("<3>I2C Bus busy, please reset to attempt recovery 2\n");
    }
    wr(i2c, p40xx::cr, p40xx::cr_enable);
    udelay(90);
    wr(i2c, p40xx::cr, p40xx::cr_off);

    p40xx_i2c_read_mux(&mux);
    printk("<1>MUX channel select (after):%x\n", mux);

    u32 v = 0;
    pes34h16_write_config(i2c, idt_addr, idt_reg::switch_ctrl, idt_reg::switch_ctrl_value | idt_reg::switch_ctrl_setup);
    pes34h16_read_config(i2c, idt_addr, idt_reg::switch_ctrl, &v);
    printk("<1>Read IDT switch ctrldata:%08x\n", v);
    for (const auto& w : idt_reg::port_settings) pes34h16_write_config(i2c, idt_addr, w.reg, w.value);

    for (int p = 0; p < 2; p++) {
        using namespace pyxl3_switch;
        pes34h16_read_config(i2c, idt_addr, idt_reg::port_dword(p, spire_pcie_cap), &v);
        printk("<1>IDT:slot:%d:Register 0x40:%08x\n", p, v);
        pes34h16_read_config(i2c, idt_addr, idt_reg::port_dword(p, spire_slot_cap), &v);
        printk("<1>IDT:slot:%d:Register 0x54:%08x\n", p, v);
        // The third line is labelled 0x76 but shows the slot control dword.
        pes34h16_read_config(i2c, idt_addr, idt_reg::port_dword(p, spire_slot_ctl), &v);
        printk("<1>IDT:slot:%d:Register 0x76:%08x\n", p, v);
    }
    pes34h16_write_config(i2c, idt_addr, idt_reg::switch_ctrl, idt_reg::switch_ctrl_value);
}

unsigned pyxl3_idt_switch_fixup_calls() { return st.idt_fixup_calls; }

static void pyxl3_idt_reset() {
    st = {};
}
kernel_reset_hook(pyxl3_idt_reset);
