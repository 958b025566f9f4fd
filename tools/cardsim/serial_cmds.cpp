// Serial commands: the UART whose DTR, DSR and RI go through the board
// CPLD sits at a ...4500 register address, which this card's tree does not
// describe; `serial cpld-uart` fits one at CCSR + 0x4500 and registers it
// with the 8250 driver as the next line, so its modem lines can be watched
// through the CPLD.
#include <memory>
#include "cardsim.h"
#include "hw/soc.h"
#include "hw/uart.h"
#include "kern/io.h"
#include "kern/serial_core.h"

namespace cardsim {

namespace {
constexpr u64 wired_uart_off = 0x4500;
constexpr unsigned wired_uart_clock = 200000000;
// Lives as long as cardsim: the card's CCSR forgets it when the card goes.
std::unique_ptr<Uart16550Model> wired_uart;
}  // namespace

void cmd_serial(Session& s, const std::vector<std::string>& w) {
    if (w.size() != 2 || w[1] != "cpld-uart") return s.error("usage: serial cpld-uart");
    if (wired_uart) return s.error("the CPLD-wired UART is already fitted");
    auto* ccsr = dynamic_cast<CcsrModel*>(hw_find("ccsr"));
    if (!ccsr) return s.error("no CCSR on this card");
    wired_uart = std::make_unique<Uart16550Model>("uart4500");
    ccsr->attach(wired_uart_off, ccsr_map::uart_size, wired_uart.get());
    uart_port def;
    def.mapbase = ccsr_map::base + wired_uart_off;
    def.membase = static_cast<u8 __iomem*>(ioremap(def.mapbase, ccsr_map::uart_size));
    def.iotype = UPIO_MEM;
    def.uartclk = wired_uart_clock;
    int line = serial8250_register_port(&def);
    if (line < 0) return s.error("the 8250 driver took no line: rc=%d", line);
    std::printf("line %d (/dev/ttyS%d, model uart4500, polled)\n", line, line);
}

}  // namespace cardsim
