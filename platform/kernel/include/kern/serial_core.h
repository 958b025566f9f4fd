// The serial core: UART drivers, their ports and per-line states, the
// transmit ring, the polled driver list and the direct-port clients.
#pragma once
#include "kern/console.h"
#include "kern/sync.h"
#include "kern/types.h"
#include "kern/wait.h"

struct module;
struct device;
struct uart_port;

constexpr unsigned UART_XMIT_SIZE = 4096;   // a power of two: indices wrap with a mask
struct circ_buf {
    char* buf = nullptr;
    int head = 0;
    int tail = 0;
};
inline int uart_circ_chars_pending(const circ_buf* c) { return (c->head - c->tail) & (UART_XMIT_SIZE - 1); }
inline int uart_circ_chars_free(const circ_buf* c) { return (c->tail - c->head - 1) & (UART_XMIT_SIZE - 1); }
inline bool uart_circ_empty(const circ_buf* c) { return c->head == c->tail; }

// Port flags.
constexpr u32 UPF_CONS_FLOW = 1u << 23;
constexpr u32 UPF_TTY_OWNED = 0x02000000;     // the tty layer has the port open (or an open is in progress)
constexpr u32 UPF_DIRECT_OWNED = 0x04000000;  // an in-kernel client holds it (uart_get_direct_port)
constexpr u32 UPF_BOOT_AUTOCONF = 1u << 28;
constexpr u32 UPF_DEAD = 1u << 30;

constexpr unsigned char UPIO_PORT = 0, UPIO_MEM = 2, UPIO_MEM32 = 3;
constexpr unsigned PORT_UNKNOWN = 0, PORT_16550A = 4;

// Flags of a port's state.
constexpr u32 USF_TASKLET_INIT = 0x1;   // the wake-up tasklet exists: it may be scheduled and killed
constexpr u32 USF_STATIC_XMIT = 0x2;    // the ring is console_buffer: shutdown never frees it
constexpr u32 ASYNC_INITIALIZED = 0x80000000;
constexpr u32 ASYNC_NORMAL_ACTIVE = 0x20000000;

struct uart_ops {
    unsigned (*tx_empty)(uart_port*) = nullptr;
    void (*set_mctrl)(uart_port*, unsigned mctrl) = nullptr;
    unsigned (*get_mctrl)(uart_port*) = nullptr;
    void (*stop_tx)(uart_port*) = nullptr;
    void (*start_tx)(uart_port*) = nullptr;
    void (*send_xchar)(uart_port*, char) = nullptr;
    void (*stop_rx)(uart_port*) = nullptr;
    void (*enable_ms)(uart_port*) = nullptr;
    void (*break_ctl)(uart_port*, int) = nullptr;
    int (*startup)(uart_port*) = nullptr;
    void (*shutdown)(uart_port*) = nullptr;
    void (*flush_buffer)(uart_port*) = nullptr;
    void (*set_termios)(uart_port*, unsigned baud, int bits, int parity) = nullptr;
    void (*set_ldisc)(uart_port*) = nullptr;
    void (*pm)(uart_port*, unsigned state, unsigned oldstate) = nullptr;
    int (*set_wake)(uart_port*, unsigned state) = nullptr;
    // The board's polled operations.
    int (*poll_startup)(uart_port*, unsigned* saved) = nullptr;
    void (*poll_shutdown)(uart_port*, unsigned saved) = nullptr;
    void (*poll)(uart_port*, unsigned mask) = nullptr;
    int (*in_flow_control)(uart_port*) = nullptr;
    int (*poll_console_options)(uart_port*, int* baud, int* parity, int* bits, int* flow) = nullptr;
    const char* (*type)(uart_port*) = nullptr;
    void (*release_port)(uart_port*) = nullptr;
    int (*request_port)(uart_port*) = nullptr;
    void (*config_port)(uart_port*, int) = nullptr;
    int (*verify_port)(uart_port*) = nullptr;
    int (*ioctl)(uart_port*, unsigned, unsigned long) = nullptr;
};
// poll() mask bits.
constexpr unsigned UART_POLL_RX = 0x1, UART_POLL_TX = 0x2, UART_POLL_MS = 0x4;

// The direct client's callbacks (the first member is the client's own).
struct uart_direct_ops {
    void* client = nullptr;
    void (*rx_break)(uart_port*) = nullptr;
    void (*dcd_change)(uart_port*, unsigned dcd) = nullptr;
    void (*cts_change)(uart_port*, unsigned cts) = nullptr;
    void (*rx_char)(uart_port*, unsigned lsr, unsigned overrun, unsigned ch, unsigned flag) = nullptr;
    void (*rx_done)(uart_port*) = nullptr;
};

// Modem lines as the tty layer names them (TIOCMGET/TIOCMSET).
constexpr unsigned TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040,
                   TIOCM_RNG = 0x080, TIOCM_DSR = 0x100, TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000,
                   TIOCM_LOOP = 0x8000;
// tty ioctls of the modem lines (PowerPC numbers).
constexpr unsigned TIOCMGET = 0x5415, TIOCMBIS = 0x5416, TIOCMBIC = 0x5417, TIOCMSET = 0x5418;
// Receive flags of a character.
constexpr unsigned TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4;

struct uart_icount {
    unsigned cts = 0, dsr = 0, rng = 0, dcd = 0;
    unsigned rx = 0, tx = 0;
    unsigned frame = 0, overrun = 0, parity = 0, brk = 0;
};

struct uart_state;
struct uart_port {
    spinlock_t lock{"port->lock"};
    unsigned long iobase = 0;
    u8 __iomem* membase = nullptr;
    unsigned irq = 0;
    unsigned uartclk = 0;
    unsigned fifosize = 0;
    unsigned char regshift = 0;
    unsigned char iotype = 0;
    unsigned type = PORT_UNKNOWN;
    const uart_ops* ops = nullptr;
    unsigned line = 0;
    phys_addr_t mapbase = 0;
    device* dev = nullptr;
    u32 flags = 0;
    unsigned long sysrq = 0;          // pending sysrq break deadline
    unsigned (*serial_in)(uart_port*, int offset) = nullptr;          // the register accessors
    void (*serial_out)(uart_port*, int offset, int value) = nullptr;
    unsigned read_status_mask = 0;    // LSR bits a received character reports
    unsigned ignore_status_mask = 0;  // LSR bits whose characters are dropped
    unsigned mctrl = 0;               // TIOCM_* output lines as last set
    uart_icount icount;
    console* cons = nullptr;
    uart_state* state = nullptr;
    bool lock_initialised = false;
};

// The tty side of a line: open count and the tty-port mutex.
struct tty_port {
    struct mutex mutex{"tty_port.mutex"};
    int count = 0;
    u32 flags = 0;
    wait_queue_head_t open_wait;
    wait_queue_head_t delta_msr_wait;   // modem-status waiters
};
constexpr u32 ASYNC_CHECK_CD = 0x02000000;   // hang up when carrier goes

// An open tty of a line: its settings, the flip buffer the driver fills
// and the data a reader gets once the flip buffer was pushed.
struct tty_struct {
    unsigned baud = 9600;   // current rate (0: hung up)
    unsigned char_bits = 8; // CSIZE: 5 to 8
    bool crtscts = false;   // hardware flow control
    bool hw_stopped = false;
    bool hungup = false;
    // The buffers are shared by the receive path (inside the port lock, or
    // after it for the push) and readers: they nest inside the port lock.
    spinlock_t buf_lock{"tty->buf.lock"};
    std::string flip, flip_flags;   // characters and their TTY_* flags, not yet pushed
    std::string read_buf, read_flags;
    unsigned pushes = 0;
    wait_queue_head_t read_wait;
    wait_queue_head_t write_wait;   // writers waiting for room in the transmit ring
};
void tty_insert_flip_char(tty_struct* tty, unsigned char ch, unsigned flag);
void tty_flip_buffer_push(tty_struct* tty);
void tty_hangup(tty_struct* tty);
// The serial core's receive helpers for drivers.
void uart_insert_char(uart_port* port, unsigned status, unsigned overrun, unsigned ch, unsigned flag);
int uart_handle_break(uart_port* port);           // 1: the character is to be skipped
int uart_handle_sysrq_char(uart_port* port, unsigned ch);
void uart_handle_dcd_change(uart_port* port, unsigned status);
void uart_handle_cts_change(uart_port* port, unsigned status);
// The sysrq handler (the keys it got, for tests).
void handle_sysrq(int key);
std::string sysrq_keys();

struct uart_state {
    tty_port port;
    int pm_state = 0;
    circ_buf xmit;
    u32 flags = 0;                    // USF_*
    bool tasklet_scheduled = false;   // the wake-up tasklet (woken writers)
    unsigned tasklet_runs = 0;
    uart_port* uart_port_ = nullptr;
    unsigned close_delay = 0, closing_wait = 0;
    const uart_direct_ops* direct_ops = nullptr;
    tty_struct* tty = nullptr;        // while the line is open through the tty layer
};

struct tty_driver;
struct uart_driver {
    module* owner = nullptr;
    const char* driver_name = nullptr;
    const char* dev_name = nullptr;
    int major = 0;
    int minor = 0;
    int nr = 0;
    console* cons = nullptr;
    int poll_nr = 0;                  // ports offered for polled console and direct use
    uart_port** poll_ports = nullptr; // indexed by line; entries may be NULL
    uart_state* state = nullptr;
    tty_driver* tty_driver_ = nullptr;
    uart_driver* poll_next = nullptr; // link on polled_list
};

// ---- The serial core -------------------------------------------------------------
int uart_register_driver(uart_driver* drv);   // fails as its cdev_add does
void uart_unregister_driver(uart_driver* drv);
int uart_add_one_port(uart_driver* drv, uart_port* uport);
int uart_remove_one_port(uart_driver* drv, uart_port* uport);
void uart_write_wakeup(uart_port* port);
int uart_circ_write(circ_buf* circ, const char* buf, int count);
int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow);
void uart_parse_options(char* options, int* baud, int* parity, int* bits, int* flow);
tty_driver* uart_console_device(console* co, int* index);
// The tty entries of a line (what /dev/ttyS<n> does).
int uart_open(uart_driver* drv, int line, bool clocal);
void uart_close(uart_driver* drv, int line);

// ---- Polled console and direct ports ----------------------------------------------
void uart_register_polled(uart_driver* drv);
void uart_unregister_polled(uart_driver* drv);
uart_port* uart_get_direct_port(const char* dev_name, int line, int nolock);
int uart_put_direct_port(uart_port* port, int nolock);
int uart_direct_write(uart_port* port, const char* buf, int count, int lock);
void uartdrv_console_write(console* co, const char* s, unsigned count);
int uartdrv_console_setup(console* co, char* options);
extern uart_state console_state;
extern char console_buffer[UART_XMIT_SIZE];

// ---- The 8250 driver ----------------------------------------------------------------
extern uart_driver serial8250_reg;
extern console serial8250_console;
extern console serial8250_cri_con;
extern console* cri_msg_con_driver;
extern unsigned nr_uarts;
int serial8250_get_port_def(uart_port* port, int line);
int serial8250_register_port(uart_port* port);
uart_port* serial8250_port(int line);
