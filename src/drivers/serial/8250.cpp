// The 8250/16550 driver: four lines, registered for polling at console
// time (so the console works before the tty layer knows the lines) and
// with the tty layer at device init; a registration of line 0 arms the
// crash console.
#include <cstring>
#include "kern/device.h"
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/serial_core.h"
#include "kern/time.h"
#include "board/cpld_regs.h"
#include "board/pyxl3.h"
#include "kern/irq.h"
#include "serial/serial8250.h"

namespace uart {
// Several registers share an offset. Offset 0 is the receive buffer on a read, the transmit
// register on a write and the low divisor byte while lcr_dlab is set; offset 1 is likewise ier or
// dlm, and offset 2 reads as iir but writes as fcr.
constexpr int rx = 0, tx = 0, dll = 0, ier = 1, dlm = 1, iir = 2, fcr = 2, lcr = 3, mcr = 4, lsr = 5, msr = 6;
constexpr u8 ier_rdi = 0x01, ier_thri = 0x02, ier_rlsi = 0x04, ier_msi = 0x08;
constexpr u8 iir_no_int = 0x01, iir_rx = 0x04;   // data, line status or time-out: all have bit 2
constexpr u8 lcr_dlab = 0x80, lcr_sbc = 0x40, lcr_wlen8 = 0x03;
constexpr u8 lsr_dr = 0x01, lsr_oe = 0x02, lsr_pe = 0x04, lsr_fe = 0x08, lsr_bi = 0x10, lsr_thre = 0x20,
             lsr_temt = 0x40;
constexpr u8 lsr_brk_error_bits = 0x1E;
constexpr u8 both_empty = lsr_temt | lsr_thre;
constexpr u8 mcr_dtr = 0x01, mcr_rts = 0x02, mcr_out1 = 0x04, mcr_out2 = 0x08, mcr_loop = 0x10;
constexpr u8 msr_dcts = 0x01, msr_ddsr = 0x02, msr_teri = 0x04, msr_ddcd = 0x08, msr_any_delta = 0x0F;
constexpr u8 msr_cts = 0x10, msr_dsr = 0x20, msr_ri = 0x40, msr_dcd = 0x80;
constexpr u8 fcr_enable_fifo = 0x01, fcr_clear = 0x06;
}  // namespace uart

constexpr unsigned UART_NR = 4;
constexpr unsigned SERIAL_PLATFORM_CLOCK = 200000000;   // the SoC's platform clock / 2 when the tree says 0
unsigned nr_uarts = UART_NR;

// IIR reconciled with LSR before each receive pass, unless set.
unsigned skip_rdi_check = 0;
builtin_module_param("8250", skip_rdi_check, 0644);

namespace {

constexpr int receive_budget = 256;   // characters after the first in one pass
constexpr int xmitr_polls = 10000;    // 1 us apart
constexpr int cts_polls = 1000000;    // 1 us apart, with console flow control
constexpr unsigned poll_period = HZ / 50;
constexpr unsigned fallback_baud = 9600;   // the console's rate, when nothing else says

// The ports hold their locks and are known to the serial core by address:
// the reset puts back what a boot changed in them, field by field.
uart_8250_port serial8250_ports[UART_NR];

// The lines the device tree describes (the legacy serial table), by cell-index.
struct old_serial_port {
    phys_addr_t mapbase = 0;
    unsigned irq = 0;
    unsigned uartclk = 0;
    // Separates a line the tree describes from an empty entry. serial8250_isa_init_ports gives the
    // others no address, which leaves their slots open to serial8250_register_port.
    bool present = false;
};

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct serial8250_state {
    uart_port* serial8250_pollable_ports[UART_NR] = {};
    old_serial_port old_serial_ports[UART_NR];
    bool legacy_scanned = false;
    bool polled_init_done = false;
    bool isa_dev_added = false;
};
serial8250_state drv;

// The cast holds only while port is the first member of uart_8250_port and p points into such a
// structure. A bare uart_port, like the local def in serial8250_init, must not be passed here.
uart_8250_port* up_of(uart_port* p) { return reinterpret_cast<uart_8250_port*>(p); }

// ---- Register access, with the CPLD-wired modem lines --------------------------------------
// One UART has DTR, DSR and RI wired to the board CPLD instead of itself:
// the one at the ...4500 register address.
bool cpld_wired(const uart_port* p) { return (p->mapbase & 0xFFFF) == 0x4500; }
u8 __iomem* cpld_addr(u32 off) { return reinterpret_cast<u8 __iomem*>(tolva_cpldp) + off; }

unsigned cpld_modem_status(uart_port* p, int offset) {
    if (offset != uart::msr || !cpld_wired(p)) return 0;
    u32 v = in_be32(cpld_addr(cpld_reg::rp_locint_status));
    return (v & cpld_reg::uart_dsr ? uart::msr_dsr : 0) | (v & cpld_reg::uart_ri ? uart::msr_ri : 0);
}

// Inside the port lock; boardctl changes the same register under cpld_lock
// and never takes a port lock.
void cpld_follow_dtr(uart_port* p, int offset, int value) {
    if (offset != uart::mcr || !cpld_wired(p)) return;
    unsigned long flags;
    spin_lock_irqsave(&cpld_lock, flags);
    u32 v = in_be32(cpld_addr(cpld_reg::rp_control_0));
    if (value & uart::mcr_dtr) v |= cpld_reg::uart_dtr;
    else v &= ~cpld_reg::uart_dtr;
    out_be32(cpld_addr(cpld_reg::rp_control_0), v);
    spin_unlock_irqrestore(&cpld_lock, flags);
}

unsigned mem_serial_in(uart_port* p, int offset) {
    unsigned extra = cpld_modem_status(p, offset);
    return in_8(p->membase + (offset << p->regshift)) | extra;
}
void mem_serial_out(uart_port* p, int offset, int value) {
    out_8(p->membase + (offset << p->regshift), u8(value));
    cpld_follow_dtr(p, offset, value);
}
unsigned mem32_serial_in(uart_port* p, int offset) {
    unsigned extra = cpld_modem_status(p, offset);
    return (in_le32(p->membase + (offset << p->regshift)) & 0xFF) | extra;
}
void mem32_serial_out(uart_port* p, int offset, int value) {
    out_le32(p->membase + (offset << p->regshift), u32(value));
    cpld_follow_dtr(p, offset, value);
}
unsigned io_serial_in(uart_port* p, int offset) {
    unsigned extra = cpld_modem_status(p, offset);
    return inb(p->iobase + (unsigned(offset) << p->regshift)) | extra;
}
void io_serial_out(uart_port* p, int offset, int value) {
    outb(u8(value), p->iobase + (unsigned(offset) << p->regshift));
    cpld_follow_dtr(p, offset, value);
}

// Must run after iotype is set and before any register access, since serial_in and serial_out call
// through these pointers unchecked. An iotype not listed is treated as byte-wide memory.
void set_io_from_upio(uart_port* p) {
    uart_8250_port* up = up_of(p);
    switch (p->iotype) {
    case UPIO_MEM32:
        p->serial_in = mem32_serial_in;
        p->serial_out = mem32_serial_out;
        break;
    case UPIO_PORT:
        p->serial_in = io_serial_in;
        p->serial_out = io_serial_out;
        break;
    default:
        p->serial_in = mem_serial_in;
        p->serial_out = mem_serial_out;
        break;
    }
    up->cur_iotype = p->iotype;
}

unsigned serial_in(uart_8250_port* up, int offset) { return up->port.serial_in(&up->port, offset); }
void serial_out(uart_8250_port* up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }

// ---- Port operations -------------------------------------------------------------------
unsigned serial8250_tx_empty(uart_port* p) {
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    unsigned lsr = serial_in(up_of(p), uart::lsr);
    // Reading LSR clears its error bits in the UART. They are kept in lsr_saved_flags, which
    // receive_chars merges into the status of the next character, so asking for an empty
    // transmitter does not lose a break or an overrun.
    up_of(p)->lsr_saved_flags |= u8(lsr & uart::lsr_brk_error_bits);
    spin_unlock_irqrestore(&p->lock, flags);
    return (lsr & uart::both_empty) == uart::both_empty ? 1 : 0;
}

void serial8250_set_mctrl(uart_port* p, unsigned mctrl) {
    uart_8250_port* up = up_of(p);
    u8 mcr = 0;
    if (mctrl & TIOCM_RTS) mcr |= uart::mcr_rts;
    if (mctrl & TIOCM_DTR) mcr |= uart::mcr_dtr;
    if (mctrl & TIOCM_OUT1) mcr |= uart::mcr_out1;
    if (mctrl & TIOCM_OUT2) mcr |= uart::mcr_out2;
    if (mctrl & TIOCM_LOOP) mcr |= uart::mcr_loop;
    // AFE has no TIOCM bit here, so it is carried over from the last MCR value; rebuilt from mctrl
    // alone, MCR would switch automatic flow control off.
    mcr |= up->mcr & UART_MCR_AFE;
    up->mcr = mcr;
    serial_out(up, uart::mcr, mcr);
}

unsigned serial8250_get_mctrl(uart_port* p) {
    unsigned status = check_modem_status(up_of(p));
    unsigned ret = 0;
    if (status & uart::msr_dcd) ret |= TIOCM_CAR;
    if (status & uart::msr_ri) ret |= TIOCM_RNG;
    if (status & uart::msr_dsr) ret |= TIOCM_DSR;
    if (status & uart::msr_cts) ret |= TIOCM_CTS;
    return ret;
}

void serial8250_stop_tx(uart_port* p) {
    uart_8250_port* up = up_of(p);
    if (up->ier & uart::ier_thri) {
        up->ier &= u8(~uart::ier_thri);
        serial_out(up, uart::ier, up->ier);
    }
}

void transmit_chars(uart_8250_port* up) {
    uart_port* p = &up->port;
    if (!p->state || !p->state->xmit.buf) return;
    circ_buf* xmit = &p->state->xmit;
    tty_struct* tty = p->state->tty;
    if (uart_circ_empty(xmit) || (tty && tty->hw_stopped)) {
        serial8250_stop_tx(p);
        return;
    }
    // With the FIFO on, THRE means the whole transmit FIFO is empty, so a full fifosize, 16 for
    // the tree's lines, may be written without reading LSR again. Callers must therefore have seen
    // THRE first. A fifosize of 0 counts as one character.
    unsigned count = p->fifosize ? p->fifosize : 1;
    do {
        serial_out(up, uart::tx, u8(xmit->buf[xmit->tail]));
        xmit->tail = (xmit->tail + 1) & int(UART_XMIT_SIZE - 1);
        p->icount.tx++;
        if (uart_circ_empty(xmit)) break;
    } while (--count > 0);
    if (uart_circ_chars_pending(xmit) < 256) uart_write_wakeup(p);
    if (uart_circ_empty(xmit)) serial8250_stop_tx(p);
}

// What the transmitter takes now goes at once; the holding-register
// interrupt sends the rest.
void serial8250_start_tx(uart_port* p) {
    uart_8250_port* up = up_of(p);
    if (!p->state || !p->state->xmit.buf) return;
    if (serial_in(up, uart::lsr) & uart::lsr_thre) transmit_chars(up);
    if (!uart_circ_empty(&p->state->xmit) && !(up->ier & uart::ier_thri)) {
        up->ier |= uart::ier_thri;
        serial_out(up, uart::ier, up->ier);
    }
}

void serial8250_stop_rx(uart_port* p) {
    uart_8250_port* up = up_of(p);
    up->ier &= u8(~uart::ier_rlsi);
    p->read_status_mask &= ~unsigned(uart::lsr_dr);
    serial_out(up, uart::ier, up->ier);
}

void serial8250_enable_ms(uart_port* p) {
    uart_8250_port* up = up_of(p);
    up->ier |= uart::ier_msi;
    serial_out(up, uart::ier, up->ier);
}

void serial8250_break_ctl(uart_port* p, int on) {
    uart_8250_port* up = up_of(p);
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    if (on) up->lcr |= uart::lcr_sbc;
    else up->lcr &= u8(~uart::lcr_sbc);
    serial_out(up, uart::lcr, up->lcr);
    spin_unlock_irqrestore(&p->lock, flags);
}

irqreturn_t serial8250_interrupt(int, void* dev_id) {
    auto* up = static_cast<uart_8250_port*>(dev_id);
    unsigned iir = serial_in(up, uart::iir);
    // The bit is active low: set means no interrupt is pending. The line is requested as shared,
    // so another device may have raised it, and IRQ_NONE says so.
    if (iir & uart::iir_no_int) return IRQ_NONE;
    serial8250_handle_port(up, iir);
    return IRQ_HANDLED;
}

// A port without an interrupt is polled.
void serial8250_timeout(unsigned long data) {
    auto* up = reinterpret_cast<uart_8250_port*>(data);
    unsigned iir = serial_in(up, uart::iir);
    if (!(iir & uart::iir_no_int)) serial8250_handle_port(up, iir);
    mod_timer(&up->timer, jiffies + poll_period);
}

// The order matters: the FIFOs are emptied and stale status is read, then the handler or the timer
// is set up, and IER is written last, so that receive interrupts are enabled only when something
// can serve them. If request_irq fails, the function returns before that write.
int serial8250_startup(uart_port* p) {
    uart_8250_port* up = up_of(p);
    serial_out(up, uart::fcr, uart::fcr_enable_fifo | uart::fcr_clear);
    // Clear what the line left pending before the interrupts go on.
    (void)serial_in(up, uart::lsr);
    (void)serial_in(up, uart::rx);
    (void)serial_in(up, uart::iir);
    (void)serial_in(up, uart::msr);
    up->lcr = uart::lcr_wlen8;
    serial_out(up, uart::lcr, up->lcr);
    up->virq = p->irq ? irq_create_mapping(irq_default_host(), p->irq) : NO_IRQ;
    if (up->virq != NO_IRQ) {
        set_irq_type(up->virq, IRQ_TYPE_LEVEL_LOW);
        if (int rc = request_irq(up->virq, serial8250_interrupt, IRQF_SHARED, "serial", up)) {
            up->virq = NO_IRQ;
            return rc;
        }
    } else {
        // The nonzero timer.data doubles as the mark of a polled port. serial8250_handle_port
        // tests it to skip the IIR check, and serial8250_shutdown to know that there is a timer to
        // delete.
        setup_timer(&up->timer, serial8250_timeout, reinterpret_cast<unsigned long>(up));
        up->timer.name = "serial8250";
        mod_timer(&up->timer, jiffies + poll_period);
    }
    up->lsr_saved_flags = 0;
    up->msr_saved_flags = 0;
    up->ier = uart::ier_rlsi | uart::ier_rdi;
    serial_out(up, uart::ier, up->ier);
    return 0;
}

void serial8250_shutdown(uart_port* p) {
    uart_8250_port* up = up_of(p);
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    up->ier = 0;
    serial_out(up, uart::ier, 0);
    up->lcr &= u8(~uart::lcr_sbc);
    serial_out(up, uart::lcr, up->lcr);
    serial_out(up, uart::fcr, uart::fcr_enable_fifo | uart::fcr_clear);
    (void)serial_in(up, uart::rx);
    spin_unlock_irqrestore(&p->lock, flags);
    // Done after the port lock is dropped: free_irq waits for a running handler and del_timer_sync
    // for a running timeout, and both of those take that lock in serial8250_handle_port. Waiting
    // with it held could hang.
    if (up->virq != NO_IRQ) free_irq(up->virq, up);
    up->virq = NO_IRQ;
    if (up->timer.data) {
        del_timer_sync(&up->timer);
        up->timer.data = 0;
    }
}

void serial8250_set_termios(uart_port* p, unsigned baud, int bits, int) {
    uart_8250_port* up = up_of(p);
    // The UART divides its clock by 16 times the divisor. With 200000000 Hz and 9600 baud the
    // quotient is 200000000 / 153600 = 1302, or 0x516, so DLL gets 0x16 and DLM 0x05. A baud or
    // clock of 0 yields 0 rather than a division by zero.
    unsigned quot = baud && p->uartclk ? p->uartclk / (16 * baud) : 0;
    u8 wlen = bits >= 5 && bits <= 8 ? u8(bits - 5) : uart::lcr_wlen8;
    up->quot = quot;
    up->lcr = wlen;
    p->read_status_mask = uart::lsr_oe | uart::lsr_thre | uart::lsr_dr | uart::lsr_bi | uart::lsr_fe | uart::lsr_pe;
    p->ignore_status_mask = 0;
    // While DLAB is set, offsets 0 and 1 reach the divisor instead of the data and interrupt
    // registers. The last write closes it again, and up->lcr is kept without DLAB so that a later
    // serial8250_break_ctl cannot reopen it.
    serial_out(up, uart::lcr, uart::lcr_dlab | wlen);
    serial_out(up, uart::dll, u8(quot));
    serial_out(up, uart::dlm, u8(quot >> 8));
    serial_out(up, uart::lcr, wlen);
}

void serial8250_set_ldisc(uart_port*) {}
void serial8250_pm(uart_port*, unsigned, unsigned) {}

// ---- Polled operations ------------------------------------------------------------------
// Waits for the transmitter (and, with console flow control, for CTS),
// keeping what the reads would otherwise lose.
void wait_for_xmitr(uart_8250_port* up, unsigned bits) {
    // Both waits are bounded, so a dead transmitter or peer cannot hang the caller: about 10 ms
    // for the transmitter and about 1 s for CTS, plus the time of the register reads. A time-out
    // is not reported, and the caller goes on regardless.
    for (int tmout = xmitr_polls;;) {
        unsigned status = serial_in(up, uart::lsr);
        up->lsr_saved_flags |= u8(status & uart::lsr_brk_error_bits);
        if ((status & bits) == bits) break;
        if (--tmout == 0) break;
        udelay(1);
    }
    if (up->port.flags & UPF_CONS_FLOW) {
        for (int tmout = cts_polls; tmout; tmout--) {
            unsigned msr = serial_in(up, uart::msr);
            up->msr_saved_flags |= u8(msr & uart::msr_any_delta);
            if (msr & uart::msr_cts) break;
            udelay(1);
            touch_softlockup_watchdog();
        }
    }
}

int serial8250_poll_startup(uart_port* p, unsigned* saved) {
    uart_8250_port* up = up_of(p);
    *saved = serial_in(up, uart::ier);
    // Only the register changes; up->ier keeps the driver's own value. A port with UART_CAP_UUE
    // keeps its unit-enable bit, because clearing it would switch the unit off.
    serial_out(up, uart::ier, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
    return 0;
}

void serial8250_poll_shutdown(uart_port* p, unsigned saved) {
    uart_8250_port* up = up_of(p);
    // The transmitter must be empty, shift register included, before the interrupts return. The
    // modem changes that the CTS wait collected are delivered last, since reading them has already
    // cleared them in the UART and no interrupt will announce them.
    wait_for_xmitr(up, uart::both_empty);
    serial_out(up, uart::ier, int(saved));
    if (up->msr_saved_flags) check_modem_status(up);
}

void serial8250_poll(uart_port* p, unsigned mask) {
    uart_8250_port* up = up_of(p);
    unsigned lsr = serial_in(up, uart::lsr);
    if ((mask & UART_POLL_RX) && (lsr & uart::lsr_dr)) {
        // receive_chars overwrites its argument with the last LSR value it read. The copy leaves
        // lsr as first read, so the transmit test below still sees the original THRE bit.
        unsigned status = lsr;
        receive_chars(up, &status);
    } else {
        up->lsr_saved_flags |= u8(lsr & uart::lsr_brk_error_bits);
    }
    if (mask & UART_POLL_MS) check_modem_status(up);
    // One character a call, from the tail of the ring.
    if ((mask & UART_POLL_TX) && (lsr & uart::lsr_thre) && p->state && p->state->xmit.buf &&
        !uart_circ_empty(&p->state->xmit)) {
        circ_buf* xmit = &p->state->xmit;
        serial_out(up, uart::tx, u8(xmit->buf[xmit->tail]));
        xmit->tail = (xmit->tail + 1) & int(UART_XMIT_SIZE - 1);
        p->icount.tx++;
    }
}

const char* serial8250_type(uart_port*) { return "16550A"; }
void serial8250_release_port(uart_port*) {}
int serial8250_request_port(uart_port*) { return 0; }
void serial8250_config_port(uart_port* p, int) { p->type = PORT_16550A; }
int serial8250_verify_port(uart_port*) { return 0; }

const uart_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .poll_startup = serial8250_poll_startup,
    .poll_shutdown = serial8250_poll_shutdown,
    .poll = serial8250_poll,
    .in_flow_control = serial8250_in_flow_control,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
};

// Microseconds of one character on the line.  The tty's rate; without a
// tty, or with its rate at 0 (hung up), the rate and word length the port
// is programmed with, so a break never divides by zero.
unsigned char_time_us(uart_8250_port* up) {
    uart_port* p = &up->port;
    tty_struct* tty = p->state ? p->state->tty : nullptr;
    unsigned baud = tty ? tty->baud : 0;
    // LCR's low two bits plus 5 give the data bits, and 3 more allow for start, parity and stop.
    // With 8 data bits at 9600 baud that is 11 * 1000000 / 9600 = 1145, plus 1 to round up: 1146
    // us.
    unsigned bits = tty ? tty->char_bits + 3 : (up->lcr & 3) + 8;
    if (!baud && up->quot && p->uartclk) baud = p->uartclk / (16 * up->quot);
    if (!baud) baud = fallback_baud;
    return bits * 1000000 / baud + 1;
}

// A break: the line sends a zero character or two more while it lasts.
void drain_break(uart_8250_port* up) {
    (void)serial_in(up, uart::rx);
    // One character time lets the extra zero arrive, so that the second read discards it. This is
    // a busy wait, about 1.1 ms at 9600 baud, and serial8250_handle_port holds the port lock with
    // interrupts off meanwhile.
    udelay(char_time_us(up));
    (void)serial_in(up, uart::rx);
}

}  // namespace

uart_8250_port* serial8250_up(int line) {
    return line >= 0 && unsigned(line) < UART_NR ? &serial8250_ports[line] : nullptr;
}

// Each turn takes one character, attaches the line errors to it, hands it to the direct hooks or
// the tty, and reads LSR for the next. On return *status holds the last LSR value, which
// serial8250_handle_port uses for its transmit test. Pushing the received burst on is left to the
// caller. A port with neither hooks nor tty still has its receiver emptied and counted, but the
// characters are dropped.
void receive_chars(uart_8250_port* up, unsigned* status) {
    uart_port* p = &up->port;
    uart_state* st = p->state;
    const uart_direct_ops* direct = st ? st->direct_ops : nullptr;
    unsigned lsr = *status;
    int max_count = receive_budget;
    do {
        // Entered on a break bit alone, there is no character to read, so 0 stands for it.
        unsigned ch = (lsr & uart::lsr_dr) ? serial_in(up, uart::rx) : 0;
        unsigned flag = TTY_NORMAL;
        p->icount.rx++;
        lsr |= up->lsr_saved_flags;
        up->lsr_saved_flags = 0;
        bool skip = false;
        if (lsr & uart::lsr_brk_error_bits) {
            if (lsr & uart::lsr_bi) {
                p->icount.brk++;
                drain_break(up);
                if (direct) {
                    if (direct->rx_break) direct->rx_break(p);
                } else {
                    skip = uart_handle_break(p);
                }
                // A break also looks like a framing or parity error to the UART; dropping those
                // bits leaves the event flagged as a break and nothing else.
                lsr &= ~unsigned(uart::lsr_fe | uart::lsr_pe);
            } else if (lsr & uart::lsr_pe) {
                p->icount.parity++;
            } else if (lsr & uart::lsr_fe) {
                p->icount.frame++;
            }
            if (lsr & uart::lsr_oe) p->icount.overrun++;
            lsr &= p->read_status_mask;
            flag = (lsr & uart::lsr_bi) ? TTY_BREAK : (lsr & uart::lsr_pe) ? TTY_PARITY
                 : (lsr & uart::lsr_fe) ? TTY_FRAME : TTY_NORMAL;
        }
        if (!skip && !uart_handle_sysrq_char(p, ch)) {
            if (direct) {
                if (direct->rx_char) direct->rx_char(p, lsr, uart::lsr_oe, ch, flag);
            } else if (st && st->tty) {
                uart_insert_char(p, lsr, uart::lsr_oe, ch, flag);
            }
        }
        lsr = serial_in(up, uart::lsr);
    } while ((lsr & (uart::lsr_dr | uart::lsr_bi)) && max_count-- > 0);
    *status = lsr;
}

// The MSR read clears the delta bits, so those put aside by the polled reads are merged in and the
// store emptied. Changes are counted and reported only with the modem interrupt enabled in up->ier
// and a state attached; otherwise they are dropped here. The full status is returned for
// serial8250_get_mctrl.
unsigned check_modem_status(uart_8250_port* up) {
    uart_port* p = &up->port;
    unsigned status = serial_in(up, uart::msr);
    // Under automatic flow control the UART itself follows CTS.
    if ((up->ier & uart::ier_msi) && (up->mcr & UART_MCR_AFE)) {
        status &= ~unsigned(uart::msr_dcts);
        status |= uart::msr_cts;
    }
    status |= up->msr_saved_flags;
    up->msr_saved_flags = 0;
    if ((status & uart::msr_any_delta) && (up->ier & uart::ier_msi) && p->state) {
        const uart_direct_ops* direct = p->state->direct_ops;
        if (status & uart::msr_teri) p->icount.rng++;
        if (status & uart::msr_ddsr) p->icount.dsr++;
        if (status & uart::msr_ddcd) {
            if (direct) {
                if (direct->dcd_change) direct->dcd_change(p, status & uart::msr_dcd);
            } else {
                uart_handle_dcd_change(p, status & uart::msr_dcd);
            }
        }
        if (status & uart::msr_dcts) {
            if (direct) {
                if (direct->cts_change) direct->cts_change(p, status & uart::msr_cts);
            } else {
                uart_handle_cts_change(p, status & uart::msr_cts);
            }
        }
        wake_up_interruptible(&p->state->port.delta_msr_wait);
    }
    return status;
}

int serial8250_in_flow_control(uart_port* p) {
    uart_8250_port* up = up_of(p);
    unsigned msr = serial_in(up, uart::msr);
    up->msr_saved_flags |= u8(msr & uart::msr_any_delta);
    return (msr & uart::msr_cts) ? 0 : 1;
}

// Serves both the interrupt and the poll timer: receive first, then modem status, then transmit,
// starting from one IIR and one LSR value. It takes the port lock itself, so the caller must not
// hold it.
void serial8250_handle_port(uart_8250_port* up, unsigned iir) {
    uart_port* p = &up->port;
    unsigned long flags;
    spin_lock_irqsave(&p->lock, flags);
    unsigned status = serial_in(up, uart::lsr);
    // An interrupt-driven port receives only what IIR announced; an
    // announcement with nothing behind it is cleared by one read.
    if (!skip_rdi_check && !up->timer.data) {
        // With IIR 0x02 and LSR 0x61, data is ready but only the transmitter was announced: DR is
        // masked out, status becomes 0x60, and the character waits for its own interrupt while
        // transmission goes ahead. With IIR 0xCC, a time-out, and DR clear, the single read of the
        // receive buffer ends the announcement.
        bool ready = status & uart::lsr_dr, rx_int = iir & uart::iir_rx;
        if (ready && !rx_int) status &= ~unsigned(uart::lsr_dr);
        else if (!ready && rx_int) (void)serial_in(up, uart::rx);
    }
    if (status & (uart::lsr_dr | uart::lsr_bi)) {
        receive_chars(up, &status);
        // The end of the burst runs without the port lock.
        spin_unlock_irqrestore(&p->lock, flags);
        // With the lock free, a consumer may call back into operations that take it, such as
        // serial8250_tx_empty or serial8250_break_ctl; under the lock that would deadlock.
        uart_state* st = p->state;
        if (st && st->direct_ops) {
            if (st->direct_ops->rx_done) st->direct_ops->rx_done(p);
        } else if (st && st->tty) {
            tty_flip_buffer_push(st->tty);
        }
        spin_lock_irqsave(&p->lock, flags);
    }
    check_modem_status(up);
    if (status & uart::lsr_thre) transmit_chars(up);
    spin_unlock_irqrestore(&p->lock, flags);
}

namespace {

// The legacy serial table from the device tree: ns16550 nodes under the
// SoC node, at the SoC's base plus their reg, numbered by cell-index.
void legacy_serial_scan() {
    device_node* soc = of_find_node_by_type(nullptr, "soc");
    if (!soc) return;
    int len = 0;
    const u8* ranges = static_cast<const u8*>(of_get_property(soc, "ranges", &len));
    phys_addr_t base = ranges && len >= 12 ? (phys_addr_t(be32_load(ranges + 4)) << 32 | be32_load(ranges + 8)) : 0;
    for (device_node* np = of_find_compatible_node(nullptr, nullptr, "ns16550"); np;
         np = of_find_compatible_node(np, nullptr, "ns16550")) {
        const void* idx = of_get_property(np, "cell-index", &len);
        const void* reg = of_get_property(np, "reg", &len);
        if (!idx || !reg) continue;
        u32 line = be32_load(idx);
        if (line >= UART_NR) continue;
        old_serial_port& o = drv.old_serial_ports[line];
        o.mapbase = base + be32_load(reg);
        const void* irq = of_get_property(np, "interrupts", &len);
        o.irq = irq ? be32_load(irq) : 0;
        const void* clk = of_get_property(np, "clock-frequency", &len);
        o.uartclk = clk && be32_load(clk) ? be32_load(clk) : SERIAL_PLATFORM_CLOCK;
        o.present = true;
    }
    of_node_put(soc);
}

void serial8250_isa_init_ports() {
    if (!drv.legacy_scanned) {
        legacy_serial_scan();
        drv.legacy_scanned = true;
    }
    for (unsigned i = 0; i < nr_uarts; i++) {
        uart_port& p = serial8250_ports[i].port;
        p.line = i;
        if (!p.lock_initialised) {
            spin_lock_init(&p.lock);
            p.lock_initialised = true;
        }
        const old_serial_port& o = drv.old_serial_ports[i];
        if (!o.present) continue;
        p.mapbase = o.mapbase;
        p.irq = o.irq;
        p.uartclk = o.uartclk;
        p.fifosize = 16;
        p.iotype = UPIO_MEM;
        p.regshift = 0;
        p.flags = UPF_BOOT_AUTOCONF;
        if (!p.membase) p.membase = static_cast<u8 __iomem*>(ioremap(o.mapbase, 0x100));
        p.type = PORT_16550A;
        set_io_from_upio(&p);
    }
}

platform_device serial8250_isa_devs = {.name = "serial8250", .id = -1};
platform_driver serial8250_isa_driver;

}  // namespace

console serial8250_console = {.name = "ttyS"};
uart_driver serial8250_reg = {
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .nr = int(UART_NR),
    .cons = &serial8250_console,
};
// Line 0's crash console: never registered, fed by printk during an oops.
console serial8250_cri_con = {.name = "ttyS", .device = uart_console_device, .flags = CON_PRINTBUFFER, .index = 0,
                              .data = &serial8250_reg};

uart_port* serial8250_port(int line) {
    return line >= 0 && unsigned(line) < UART_NR ? &serial8250_ports[line].port : nullptr;
}

int serial8250_polled_init() {
    if (drv.polled_init_done) return 0;
    drv.polled_init_done = true;
    if (nr_uarts > UART_NR) nr_uarts = UART_NR;
    serial8250_isa_init_ports();
    for (unsigned i = 0; i < nr_uarts; i++) {
        serial8250_ports[i].port.ops = &serial8250_pops;
        drv.serial8250_pollable_ports[i] = &serial8250_ports[i].port;
    }
    serial8250_reg.poll_ports = drv.serial8250_pollable_ports;
    serial8250_reg.poll_nr = int(nr_uarts);
    uart_register_polled(&serial8250_reg);
    return 0;
}
console_initcall(serial8250_polled_init);

// Copies what describes the hardware; the line's state, operations and lock stay behind, so the
// result can be fed to serial8250_register_port but is not a working port. A line without an
// address, or whose mapping failed, gives -ENODEV.
int serial8250_get_port_def(uart_port* port, int line) {
    if (line < 0 || unsigned(line) >= nr_uarts) return -ENODEV;
    const uart_port& p = serial8250_ports[line].port;
    if (!p.iobase && !p.membase) return -ENODEV;
    port->iobase = p.iobase;
    port->membase = p.membase;
    port->irq = p.irq;
    port->uartclk = p.uartclk;
    port->fifosize = p.fifosize;
    port->regshift = p.regshift;
    port->iotype = p.iotype;
    port->flags = p.flags;
    port->mapbase = p.mapbase;
    port->dev = p.dev;
    return 0;
}
EXPORT_SYMBOL_GPL(serial8250_get_port_def);

namespace {
DEFINE_MUTEX(serial_mutex);

// The slot a registration takes: the line with the same base, else the
// first line without a port.
uart_8250_port* serial8250_find_match_or_unused(const uart_port* port) {
    // A base of 0 never matches, as it marks a line without an address. Matching comes first so
    // that a UART registered again keeps its line instead of taking a second one. If both loops
    // fail, the null result becomes -ENOSPC in the caller.
    for (unsigned i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.mapbase && serial8250_ports[i].port.mapbase == port->mapbase)
            return &serial8250_ports[i];
    for (unsigned i = 0; i < nr_uarts; i++)
        if (!serial8250_ports[i].port.mapbase && !serial8250_ports[i].port.iobase) return &serial8250_ports[i];
    return nullptr;
}
}  // namespace

int serial8250_register_port(uart_port* port) {
    int ret = -ENOSPC;
    mutex_lock(&serial_mutex);
    uart_8250_port* slot = serial8250_find_match_or_unused(port);
    if (slot) {
        // The serial core may already know this slot, since serial8250_init adds its lines before
        // registering the tree's, so the port is withdrawn before its fields change underneath it.
        uart_remove_one_port(&serial8250_reg, &slot->port);
        slot->port.iobase = port->iobase;
        slot->port.membase = port->membase;
        slot->port.irq = port->irq;
        slot->port.uartclk = port->uartclk;
        slot->port.fifosize = port->fifosize;
        slot->port.regshift = port->regshift;
        slot->port.iotype = port->iotype;
        slot->port.flags = port->flags | UPF_BOOT_AUTOCONF;
        slot->port.mapbase = port->mapbase;
        slot->port.dev = port->dev;
        slot->port.type = PORT_16550A;
        slot->port.ops = &serial8250_pops;
        if (!slot->port.fifosize) slot->port.fifosize = 16;
        set_io_from_upio(&slot->port);
        ret = uart_add_one_port(&serial8250_reg, &slot->port);
        if (ret == 0) ret = int(slot->port.line);
    }
    mutex_unlock(&serial_mutex);
    // Whatever the serial core said: line 0 arms the crash console.
    if (slot && slot->port.line == 0) {
        serial8250_cri_con.write = serial8250_console.write;
        cri_msg_con_driver = &serial8250_cri_con;
    }
    return ret;
}

int serial8250_init() {
    if (nr_uarts > UART_NR) nr_uarts = UART_NR;
    printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", int(nr_uarts), "dis");
    serial8250_polled_init();
    serial8250_reg.nr = int(UART_NR);
    int ret = uart_register_driver(&serial8250_reg);
    if (ret) return ret;
    ret = platform_device_register(&serial8250_isa_devs);
    if (ret) {
        uart_unregister_driver(&serial8250_reg);
        uart_unregister_polled(&serial8250_reg);
        return -ENOMEM;
    }
    drv.isa_dev_added = true;
    for (unsigned i = 0; i < nr_uarts; i++) serial8250_ports[i].cur_iotype = 0xFF;
    serial8250_isa_init_ports();
    for (unsigned i = 0; i < nr_uarts; i++) {
        serial8250_ports[i].port.dev = &serial8250_isa_devs.dev;
        uart_add_one_port(&serial8250_reg, &serial8250_ports[i].port);
    }
    serial8250_isa_driver.driver.name = "serial8250";
    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret) {
        platform_device_unregister(&serial8250_isa_devs);
        drv.isa_dev_added = false;
        uart_unregister_driver(&serial8250_reg);
        uart_unregister_polled(&serial8250_reg);
        return ret;
    }
    // The tree's lines, as the legacy serial platform device's probe
    // registers them.
    for (unsigned i = 0; i < nr_uarts; i++)
        if (drv.old_serial_ports[i].present) {
            uart_port def;
            if (serial8250_get_port_def(&def, int(i)) == 0) serial8250_register_port(&def);
        }
    return 0;
}
device_initcall(serial8250_init);

namespace {
void serial8250_reset() {
    drv = {};
    nr_uarts = UART_NR;
    for (unsigned i = 0; i < UART_NR; i++) {
        uart_port& p = serial8250_ports[i].port;
        p.membase = nullptr;
        p.mapbase = 0;
        p.iobase = 0;
        p.flags = 0;
        p.state = nullptr;
        p.cons = nullptr;
        p.ops = nullptr;
        p.lock_initialised = false;
        p.serial_in = nullptr;
        p.serial_out = nullptr;
        p.read_status_mask = p.ignore_status_mask = 0;
        p.mctrl = 0;
        p.icount = uart_icount{};
        p.sysrq = 0;
        p.type = PORT_UNKNOWN;
        uart_8250_port& up = serial8250_ports[i];
        up.ier = up.mcr = up.lcr = 0;
        up.quot = 0;
        up.lsr_saved_flags = up.msr_saved_flags = 0;
        up.capabilities = 0;
        up.cur_iotype = 0xFF;
        up.virq = 0;
        up.timer = timer_list{};
    }
    serial8250_reg.poll_nr = 0;
    serial8250_reg.poll_ports = nullptr;
    uart_unregister_driver(&serial8250_reg);
    serial8250_console.flags = 0;
    serial8250_console.index = -1;
    serial8250_console.write = nullptr;
    serial8250_cri_con.write = nullptr;
}
}  // namespace
kernel_reset_hook(serial8250_reset);
