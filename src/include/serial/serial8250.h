// The 8250/16550 driver's port record and its service routines, for the
// board's own code and tests that drive a port directly.
#pragma once
#include "kern/serial_core.h"
#include "kern/time.h"

constexpr u32 UART_CAP_UUE = 1u << 12;   // IER bit 6 enables the unit (XScale-style UARTs)
constexpr u8 UART_IER_UUE = 0x40;
constexpr u8 UART_MCR_AFE = 0x20;

struct uart_8250_port {
    uart_port port;
    timer_list timer;            // data non-zero: polled (no IRQ) or THRE backup timer
    u8 ier = 0;                  // shadow of IER
    u8 mcr = 0;                  // shadow of MCR (AFE: automatic flow control)
    u8 lcr = 0;                  // shadow of LCR
    unsigned quot = 0;           // programmed divisor
    u8 lsr_saved_flags = 0;      // LSR error bits a polled read saw
    u8 msr_saved_flags = 0;      // MSR delta bits a polled read saw
    u32 capabilities = 0;
    u8 cur_iotype = 0xFF;        // the access method in use; 0xFF until a line is set up
    unsigned virq = 0;           // mapped interrupt while started
};

extern unsigned skip_rdi_check;
uart_8250_port* serial8250_up(int line);
void serial8250_handle_port(uart_8250_port* up, unsigned iir);
void receive_chars(uart_8250_port* up, unsigned* status);
unsigned check_modem_status(uart_8250_port* up);
int serial8250_in_flow_control(uart_port* port);
