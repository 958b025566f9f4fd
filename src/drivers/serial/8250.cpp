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

namespace uart {
constexpr u32 rx = 0, tx = 0, dll = 0, ier = 1, dlm = 1, fcr = 2, lcr = 3, mcr = 4, lsr = 5, msr = 6;
constexpr u8 ier_rdi = 0x01;
constexpr u8 lcr_dlab = 0x80, lcr_wlen8 = 0x03;
constexpr u8 lsr_dr = 0x01, lsr_thre = 0x20, lsr_temt = 0x40;
constexpr u8 fcr_enable_fifo = 0x01, fcr_clear = 0x06;
}  // namespace uart

constexpr unsigned UART_NR = 4;
constexpr unsigned SERIAL_PLATFORM_CLOCK = 200000000;   // the SoC's platform clock / 2 when the tree says 0
unsigned nr_uarts = UART_NR;

namespace {

struct uart_8250_port {
    uart_port port;
    u8 ier = 0;
    u8 cur_iotype = 0xFF;  // the access method in use; 0xFF until a line is set up
};
uart_8250_port serial8250_ports[UART_NR];
uart_port* serial8250_pollable_ports[UART_NR];

// The lines the device tree describes (the legacy serial table), by cell-index.
struct old_serial_port {
    phys_addr_t mapbase = 0;
    unsigned irq = 0;
    unsigned uartclk = 0;
    bool present = false;
};
old_serial_port old_serial_ports[UART_NR];

u8 serial_in(uart_port* p, u32 reg) { return in_8(p->membase + (reg << p->regshift)); }
void serial_out(uart_port* p, u32 reg, u8 v) { out_8(p->membase + (reg << p->regshift), v); }
uart_8250_port* up_of(uart_port* p) { return reinterpret_cast<uart_8250_port*>(p); }

// ---- Port operations -------------------------------------------------------------------
unsigned serial8250_tx_empty(uart_port* p) { return (serial_in(p, uart::lsr) & uart::lsr_temt) ? 1 : 0; }
void serial8250_set_mctrl(uart_port* p, unsigned mctrl) { serial_out(p, uart::mcr, u8(mctrl & 0x1F)); }
unsigned serial8250_get_mctrl(uart_port* p) { return serial_in(p, uart::msr); }

// Sends what the transmitter takes now, as the THRE interrupt would.
void serial8250_tx_chars(uart_port* p) {
    circ_buf* xmit = &p->state->xmit;
    unsigned n = p->fifosize ? p->fifosize : 1;
    while (n-- && !uart_circ_empty(xmit) && (serial_in(p, uart::lsr) & uart::lsr_thre)) {
        serial_out(p, uart::tx, u8(xmit->buf[xmit->tail]));
        xmit->tail = (xmit->tail + 1) & int(UART_XMIT_SIZE - 1);
    }
    if (uart_circ_chars_pending(xmit) < 256) uart_write_wakeup(p);
}
void serial8250_start_tx(uart_port* p) {
    if (p->state && p->state->xmit.buf) serial8250_tx_chars(p);
}
void serial8250_stop_tx(uart_port*) {}

int serial8250_startup(uart_port* p) {
    serial_out(p, uart::fcr, uart::fcr_enable_fifo | uart::fcr_clear);
    up_of(p)->ier = uart::ier_rdi;
    serial_out(p, uart::ier, up_of(p)->ier);
    return 0;
}
void serial8250_shutdown(uart_port* p) {
    up_of(p)->ier = 0;
    serial_out(p, uart::ier, 0);
}

void serial8250_set_termios(uart_port* p, unsigned baud, int, int) {
    unsigned quot = baud && p->uartclk ? p->uartclk / (16 * baud) : 0;
    serial_out(p, uart::lcr, uart::lcr_dlab | uart::lcr_wlen8);
    serial_out(p, uart::dll, u8(quot));
    serial_out(p, uart::dlm, u8(quot >> 8));
    serial_out(p, uart::lcr, uart::lcr_wlen8);
}

// Polled operations: interrupts masked while the console polls.
int serial8250_poll_startup(uart_port* p, unsigned* saved) {
    *saved = serial_in(p, uart::ier);
    serial_out(p, uart::ier, 0);
    return 0;
}
void serial8250_poll_shutdown(uart_port* p, unsigned saved) {
    for (int i = 0; i < 10000 && !(serial_in(p, uart::lsr) & uart::lsr_temt); i++) udelay(1);
    serial_out(p, uart::ier, u8(saved));
}
void serial8250_poll(uart_port* p, unsigned mask) {
    if (mask & UART_POLL_RX)
        for (int i = 0; i < 256 && (serial_in(p, uart::lsr) & uart::lsr_dr); i++) serial_in(p, uart::rx);
    if ((mask & UART_POLL_TX) && p->state && !uart_circ_empty(&p->state->xmit) &&
        (serial_in(p, uart::lsr) & uart::lsr_thre)) {
        circ_buf* xmit = &p->state->xmit;
        serial_out(p, uart::tx, u8(xmit->buf[xmit->tail]));
        xmit->tail = (xmit->tail + 1) & int(UART_XMIT_SIZE - 1);
    }
    if (mask & UART_POLL_MS) serial_in(p, uart::msr);
}
const char* serial8250_type(uart_port*) { return "16550A"; }

const uart_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .set_termios = serial8250_set_termios,
    .poll_startup = serial8250_poll_startup,
    .poll_shutdown = serial8250_poll_shutdown,
    .poll = serial8250_poll,
    .type = serial8250_type,
};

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
        old_serial_port& o = old_serial_ports[line];
        o.mapbase = base + be32_load(reg);
        const void* irq = of_get_property(np, "interrupts", &len);
        o.irq = irq ? be32_load(irq) : 0;
        const void* clk = of_get_property(np, "clock-frequency", &len);
        o.uartclk = clk && be32_load(clk) ? be32_load(clk) : SERIAL_PLATFORM_CLOCK;
        o.present = true;
    }
    of_node_put(soc);
}

bool legacy_scanned = false;

void serial8250_isa_init_ports() {
    if (!legacy_scanned) {
        legacy_serial_scan();
        legacy_scanned = true;
    }
    for (unsigned i = 0; i < nr_uarts; i++) {
        uart_port& p = serial8250_ports[i].port;
        p.line = i;
        if (!p.lock_initialised) {
            spin_lock_init(&p.lock);
            p.lock_initialised = true;
        }
        const old_serial_port& o = old_serial_ports[i];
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
    }
}

bool polled_init_done = false;
platform_device serial8250_isa_devs = {.name = "serial8250", .id = -1};
platform_driver serial8250_isa_driver;
bool isa_dev_added = false;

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
    if (polled_init_done) return 0;
    polled_init_done = true;
    if (nr_uarts > UART_NR) nr_uarts = UART_NR;
    serial8250_isa_init_ports();
    for (unsigned i = 0; i < nr_uarts; i++) {
        serial8250_ports[i].port.ops = &serial8250_pops;
        serial8250_pollable_ports[i] = &serial8250_ports[i].port;
    }
    serial8250_reg.poll_ports = serial8250_pollable_ports;
    serial8250_reg.poll_nr = int(nr_uarts);
    uart_register_polled(&serial8250_reg);
    return 0;
}
console_initcall(serial8250_polled_init);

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
    isa_dev_added = true;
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
        isa_dev_added = false;
        uart_unregister_driver(&serial8250_reg);
        uart_unregister_polled(&serial8250_reg);
        return ret;
    }
    // The tree's lines, as the legacy serial platform device's probe
    // registers them.
    for (unsigned i = 0; i < nr_uarts; i++)
        if (old_serial_ports[i].present) {
            uart_port def;
            if (serial8250_get_port_def(&def, int(i)) == 0) serial8250_register_port(&def);
        }
    return 0;
}
device_initcall(serial8250_init);

namespace {
void serial8250_reset() {
    polled_init_done = false;
    legacy_scanned = false;
    isa_dev_added = false;
    nr_uarts = UART_NR;
    for (auto& o : old_serial_ports) o = old_serial_port{};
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
        serial8250_pollable_ports[i] = nullptr;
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
