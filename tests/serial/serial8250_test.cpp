// The board's 8250 changes: the UART whose DTR, DSR and RI go through the
// CPLD, the poll operations, the port handler's IIR/LSR check, the receive
// loop with breaks and direct clients, and the modem-status path; and the
// tty side a user reaches through /dev/ttyS<n>.
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/cpld.h"
#include "hw/soc.h"
#include "hw/uart.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/io.h"
#include "kern/printk.h"
#include "kern/serial_core.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/time.h"
#include "kern/wait.h"
#include "serial/serial8250.h"

// Runs the 8250 driver against UART and CPLD models on a booted card. Tests enter it by the port
// operations, by calling the port handler or the modem-status check directly, or as a user through
// system calls on the tty. What happened is read from the models' access logs and output, the
// tty's buffers, the port's counters and the virtual clock. Where a test plays the interrupt
// itself it keeps interrupts off, or the real handler would take the input first. The Client
// counters, skip_rdi_check and the lock checker's reports outlive a test, so the fixture resets
// them.
extern u32 __iomem* tolva_cpldp;
extern spinlock_t cpld_lock;

namespace {

// Register offsets within a UART. The line status register appears below as a plain 5, and a read
// at offset 0 takes a received character.
constexpr int MSR = 6, MCR = 4, IER = 1, THR = 0;
constexpr u64 rp_locint_status = 0x024, rp_control_0 = 0x058;

// The operations are plain functions that get only the port, so the record has to be static and
// reset() must run before each test.
struct Client {
    static inline std::string chars;
    static inline std::vector<unsigned> flags;
    static inline int breaks = 0, dones = 0, dcd = 0, cts = 0;
    static void reset() {
        chars.clear();
        flags.clear();
        breaks = dones = dcd = cts = 0;
    }
    static void rx_char(uart_port*, unsigned, unsigned overrun, unsigned ch, unsigned flag) {
        // The overrun argument is the line-status bit that means overrun, not a count: it is 0x02
        // for characters that lost nothing too.
        EXPECT_EQ(overrun, 0x02u);
        chars.push_back(char(ch));
        flags.push_back(flag);
    }
    static void rx_break(uart_port*) { breaks++; }
    static void rx_done(uart_port*) { dones++; }
    static void dcd_change(uart_port*, unsigned) { dcd++; }
    static void cts_change(uart_port*, unsigned) { cts++; }
};
const uart_direct_ops full_client = {.rx_break = Client::rx_break, .dcd_change = Client::dcd_change,
                                     .cts_change = Client::cts_change, .rx_char = Client::rx_char,
                                     .rx_done = Client::rx_done};
// The callbacks left out are null, so the driver has to check each one before calling it.
const uart_direct_ops client_without_rx_char = {.rx_done = Client::rx_done};

class Serial8250 : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
        console_loglevel = 0;
        Client::reset();
        skip_rdi_check = 0;
    }
    void TearDown() override {
        // A test may have booted with the parameter set, and the variable would carry that into
        // the next test.
        skip_rdi_check = 0;
        // One test provokes a lock-order report on purpose; it must not count against a later one.
        lockdep_reset();
        CardFixture::TearDown();
    }
    Uart16550Model* uart(int n = 0) { return card().model<Uart16550Model>("uart" + std::to_string(n)); }
    // The UART wired to the CPLD sits at a ...4500 register address; this
    // card's tree has none, so the test adds one as line 2.
    uart_port* add_wired_uart() {
        ccsr()->attach(0x4500, 0x100, &wired_);
        uart_port def;
        def.mapbase = ccsr_map::base + 0x4500;
        def.membase = static_cast<u8 __iomem*>(ioremap(def.mapbase, 0x100));
        def.iotype = UPIO_MEM;
        def.uartclk = 200000000;
        int line = serial8250_register_port(&def);
        EXPECT_EQ(line, 2);
        // def is a local template. Callers need the driver's own port for that line, which
        // outlives this function.
        return serial8250_port(line);
    }
    void publish_cpld() {
        tolva_cpldp = static_cast<u32 __iomem*>(ioremap(cpld_map::base, cpld_map::size));
        // The log starts empty here, so tests count only what the driver does after the mapping is
        // published.
        cpld()->clear_log();
    }
    u32 cpld_reg(u64 off) {
        u64 v = 0;
        cpld()->handle_get(off, &v);
        return u32(v);
    }
    int open_tty(int line) {
        UserScope as(user());
        // Non-blocking, so that tty_read() returns at once when no input is waiting.
        return sys_open("/dev/ttyS" + std::to_string(line), O_RDWR_K | O_NONBLOCK_K);
    }
    // The argument travels as four big-endian bytes in user memory, and the same bytes are read
    // back after the call. If the command stores nothing there, out simply returns in.
    long tty_ioctl(int fd, unsigned cmd, u32 in, u32* out = nullptr) {
        UserScope as(user());
        if (!buf_) buf_ = uspace_alloc(user(), 4096);
        u8 b[4];
        be32_store(b, in);
        uspace_poke(user(), buf_, b, 4);
        long rc = sys_ioctl(fd, cmd, buf_);
        uspace_peek(user(), buf_, b, 4);
        if (out) *out = be32_load(b);
        return rc;
    }
    // An error and an empty tty both give an empty string, so a test that needs the error code
    // must call sys_read() itself. The first call also allocates buf_, which the write tests then
    // use.
    std::string tty_read(int fd) {
        UserScope as(user());
        if (!buf_) buf_ = uspace_alloc(user(), 4096);
        long n = sys_read(fd, buf_, 4096);
        if (n <= 0) return "";
        std::string s(size_t(n), '\0');
        uspace_peek(user(), buf_, s.data(), size_t(n));
        return s;
    }
    // Counts reads of the receive register, including those made when no character was there.
    int rx_reads(Uart16550Model* m) {
        int n = 0;
        for (const Access& a : m->log())
            if (a.kind == 'R' && a.offset == 0) n++;
        return n;
    }
    Uart16550Model wired_{"uart4500"};
    uaddr_t buf_ = 0;
};

TEST_F(Serial8250, WiredUartTakesDsrAndRiFromTheCpld) {
    uart_port* p = add_wired_uart();
    wired_.set_modem_inputs(0x10);   // the UART's own inputs: CTS only
    (void)p->serial_in(p, MSR);       // forget the deltas of the change
    // Before boardctl publishes the CPLD, the placeholder reads as zero.
    EXPECT_EQ(p->serial_in(p, MSR), 0x10u);
    publish_cpld();
    struct Case { u32 cpld; unsigned msr; };
    // Bit 25 becomes DSR (0x20) and bit 24 becomes RI (0x40), on top of the UART's own CTS (0x10).
    // So 0x02000000 gives 0x30, and the last case shows that the other 30 bits have no effect.
    for (Case c : {Case{0x03000000, 0x70}, Case{0x02000000, 0x30}, Case{0x01000000, 0x50}, Case{0, 0x10},
                   Case{0xFCFFFFFF, 0x10}}) {
        SCOPED_TRACE(c.cpld);
        cpld()->handle_set(rp_locint_status, c.cpld);
        EXPECT_EQ(p->serial_in(p, MSR), c.msr);
    }
    // One CPLD read for each of the five cases; setting the value through handle_set() leaves no
    // log entry.
    EXPECT_EQ(cpld()->log().size(), 5u);
    for (const Access& a : cpld()->log()) EXPECT_EQ(a.offset, rp_locint_status);
    // Other registers and other UARTs never look at the CPLD.
    cpld()->clear_log();
    (void)p->serial_in(p, 5);
    uart_port* line0 = serial8250_port(0);
    cpld()->handle_set(rp_locint_status, 0x03000000);
    uart(0)->set_modem_inputs(0x10);
    (void)line0->serial_in(line0, MSR);
    // Both CPLD bits are set at this point, so a stray look at the CPLD would give 0x70 here.
    EXPECT_EQ(line0->serial_in(line0, MSR), 0x10u);
    EXPECT_TRUE(cpld()->log().empty());
}

TEST_F(Serial8250, WiredUartsDtrFollowsEveryMcrWrite) {
    uart_port* p = add_wired_uart();
    publish_cpld();
    // A mixed pattern with bit 8 clear, so that losing or changing any neighbouring bit in the
    // read-modify-write would show.
    cpld()->handle_set(rp_control_0, 0xA5A5A0A5);
    {
        SpinLockIrqSave hold(p->lock);
        // Bit 0 of MCR is DTR and bit 1 is RTS: 0x03 raises both, and the 0x02 further down drops
        // DTR alone. The port lock is held as the driver's callers hold it, which also teaches the
        // checker the lock order.
        p->serial_out(p, MCR, 0x03);
    }
    EXPECT_EQ(cpld_reg(rp_control_0), 0xA5A5A1A5u) << "bit 8 set, nothing else";
    {
        SpinLockIrqSave hold(p->lock);
        p->serial_out(p, MCR, 0x02);
    }
    EXPECT_EQ(cpld_reg(rp_control_0), 0xA5A5A0A5u);
    cpld()->clear_log();
    p->serial_out(p, IER, 0x01);
    p->serial_out(p, THR, 'x');
    EXPECT_TRUE(cpld()->log().empty()) << "IER and THR do not touch the CPLD";
    serial8250_port(0)->serial_out(serial8250_port(0), MCR, 0x03);
    EXPECT_TRUE(cpld()->log().empty()) << "nor does another UART's MCR";

    // Port lock, then cpld_lock: the order the checker has learned.  The
    // other nesting is reported as an inversion.
    EXPECT_EQ(lockdep_reports(), 0);
    {
        // Nothing else holds either lock, so this does not hang; the checker reports on the order
        // alone.
        SpinLockIrqSave outer(cpld_lock);
        SpinLockIrqSave inner(p->lock);
    }
    EXPECT_EQ(lockdep_reports(), 1);
}

TEST_F(Serial8250, ModemLinesThroughTheTty) {
    uart_port* p = add_wired_uart();
    publish_cpld();
    int fd = open_tty(2);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(cpld_reg(rp_control_0) & 0x100, 0x100u) << "the open raises DTR";
    wired_.set_modem_inputs(0x90);   // CTS and DCD on the UART itself
    cpld()->handle_set(rp_locint_status, 0x03000000);
    u32 lines = 0;
    EXPECT_EQ(tty_ioctl(fd, TIOCMGET, 0, &lines), 0);
    // Three sources meet in one answer: DTR and RTS as the open set them, CTS and CAR from the
    // UART's inputs, DSR and RNG from the CPLD.
    EXPECT_EQ(lines, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_DSR | TIOCM_RNG);
    EXPECT_EQ(tty_ioctl(fd, TIOCMBIC, TIOCM_DTR), 0);
    EXPECT_EQ(cpld_reg(rp_control_0) & 0x100, 0u);
    EXPECT_EQ(tty_ioctl(fd, TIOCMBIS, TIOCM_DTR), 0);
    EXPECT_EQ(cpld_reg(rp_control_0) & 0x100, 0x100u);
    cpld()->handle_set(rp_locint_status, 0);
    EXPECT_EQ(tty_ioctl(fd, TIOCMGET, 0, &lines), 0);
    EXPECT_EQ(lines & (TIOCM_DSR | TIOCM_RNG), 0u);
    EXPECT_EQ(tty_ioctl(fd, 0x5401, 0), -ENOTTY);
    UserScope as(user());
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(cpld_reg(rp_control_0) & 0x100, 0u) << "the close drops DTR";
    EXPECT_EQ(lockdep_reports(), 0);
    (void)p;
}

TEST_F(Serial8250, ReadAndWriteThroughTheTty) {
    int fd = open_tty(0);
    ASSERT_GE(fd, 3);
    uart(0)->take_output();
    EXPECT_EQ(tty_read(fd), "") << "nothing yet";
    uart(0)->receive("hello");   // the receive interrupt takes it
    EXPECT_EQ(tty_read(fd), "hello");
    {
        UserScope as(user());
        // buf_ exists by now because tty_read() above allocated it.
        uspace_poke(user(), buf_, "abc", 3);
        EXPECT_EQ(sys_write(fd, buf_, 3), 3);
    }
    EXPECT_EQ(uart(0)->take_output(), "abc");
    // A ring longer than the FIFO goes out through the holding-register interrupt.
    std::string big(100, 'z');
    {
        UserScope as(user());
        uspace_poke(user(), buf_, big.data(), big.size());
        // The call returns 100 because the ring takes all the bytes at once, though the FIFO holds
        // only 16 at a time.
        EXPECT_EQ(sys_write(fd, buf_, big.size()), 100);
    }
    EXPECT_EQ(uart(0)->take_output(), big);
    UserScope as(user());
    sys_close(fd);
}

// write(2) on a tty as the kernel's tty layer answers it: the default
// output processing, a line with no UART, and a full transmit ring.
class TtyWrite : public Serial8250 {
protected:
    int open_line(int line, bool nonblock) {
        UserScope as(user());
        return sys_open("/dev/ttyS" + std::to_string(line), O_RDWR_K | (nonblock ? O_NONBLOCK_K : 0));
    }
    long write_text(int fd, const std::string& text) {
        UserScope as(user());
        uaddr_t b = uspace_alloc(user(), std::max<size_t>(text.size(), 1));
        uspace_poke(user(), b, text.data(), text.size());
        long rc = sys_write(fd, b, text.size());
        sys_munmap(b, std::max<size_t>(text.size(), 1));
        return rc;
    }
    void close_line(int fd) {
        UserScope as(user());
        sys_close(fd);
    }
};

TEST_F(TtyWrite, LineFeedGoesOutAsCarriageReturnLineFeed) {
    struct Case { std::string text; std::string wire; };
    const Case cases[] = {{"hi\n", "hi\r\n"}, {"\n\n", "\r\n\r\n"}, {"a\rb", "a\rb"}, {"", ""}};
    int fd = open_line(1, false);
    ASSERT_GE(fd, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uart(1)->take_output();
        EXPECT_EQ(write_text(fd, c.text), long(c.text.size())) << "the count is of the bytes written";
        EXPECT_EQ(uart(1)->take_output(), c.wire);
    }
    close_line(fd);
}

TEST_F(TtyWrite, LineWithoutUartIsAnIoError) {
    for (bool nonblock : {false, true}) {
        SCOPED_TRACE(nonblock);
        int fd = open_line(3, nonblock);
        ASSERT_GE(fd, 3) << "a line with no UART opens";
        EXPECT_EQ(write_text(fd, "hi\n"), -EIO);
        close_line(fd);
    }
}

// The ring holds 4095 characters; the stuck transmitter's FIFO takes the
// first 16 of them out of it.
TEST_F(TtyWrite, FullRingWithoutBlockingQueuesWhatFitsThenRefuses) {
    uart(1)->set_tx_stuck(true);
    int fd = open_line(1, true);
    ASSERT_GE(fd, 3);
    const long fits = long(UART_XMIT_SIZE) - 1 + long(uart_reg::fifo_size);
    EXPECT_EQ(write_text(fd, std::string(5000, 'x')), fits);
    EXPECT_EQ(write_text(fd, "y"), -EAGAIN);
    uart(1)->set_tx_stuck(false);
    EXPECT_EQ(uart(1)->take_output(), std::string(size_t(fits), 'x'));
    // A line feed needs room for two: with one slot left it is refused.
    uart(1)->set_tx_stuck(true);
    EXPECT_EQ(write_text(fd, std::string(size_t(fits) - 1, 'x')), fits - 1);
    EXPECT_EQ(write_text(fd, "\n"), -EAGAIN);
    EXPECT_EQ(write_text(fd, "z\n"), 1);
    uart(1)->set_tx_stuck(false);
    EXPECT_EQ(uart(1)->take_output(), std::string(size_t(fits) - 1, 'x') + "z");
    close_line(fd);
}

// A blocking write into a full ring sleeps until the transmitter drains
// it, then queues the rest: every byte reaches the wire.  Bounded: a
// writer that is never woken is interrupted and the test fails.
TEST_F(TtyWrite, FullRingBlocksTheWriterUntilThereIsRoom) {
    uart(1)->set_tx_stuck(true);
    int fd = open_line(1, false);
    ASSERT_GE(fd, 3);
    const std::string text = std::string(6000, 'w') + "\n";
    std::atomic<long> rc{1};
    std::thread writer([&] { rc = write_text(fd, text); });
    auto wait_for = [](const std::function<bool()>& done) {
        for (int i = 0; i < 10000 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    tty_struct* tty = serial8250_reg.state[1].tty;
    ASSERT_NE(tty, nullptr);
    bool slept = wait_for([&] { return task_sleeps_on(user(), &tty->write_wait) || rc != 1; });
    EXPECT_TRUE(slept);
    EXPECT_EQ(rc, 1) << "the writer returned with the ring full";
    uart(1)->set_tx_stuck(false);
    bool finished = wait_for([&] { return rc != 1; });
    if (!finished) send_sig(SIGKILL_K, user());
    writer.join();
    EXPECT_TRUE(finished) << "the drained ring never woke the writer";
    EXPECT_EQ(rc, long(text.size()));
    EXPECT_EQ(uart(1)->take_output(), std::string(6000, 'w') + "\r\n");
    close_line(fd);
}

TEST_F(Serial8250, PollOperations) {
    int fd = open_tty(1);
    ASSERT_GE(fd, 3);
    uart_port* p = serial8250_port(1);
    uart_8250_port* up = serial8250_up(1);
    const uart_ops* ops = p->ops;
    {
    LocalIrqSave off;   // the console polls with interrupts off

    unsigned saved = 0;
    // Startup hands back the interrupt enables it found and then clears them, so that polling does
    // not compete with the handler.
    EXPECT_EQ(ops->poll_startup(p, &saved), 0);
    EXPECT_EQ(saved, 0x05u) << "receive and line-status interrupts were on";
    u64 ier = 0;
    uart(1)->handle_get(IER, &ier);
    EXPECT_EQ(ier, 0u);
    // Nothing to send, or a busy transmitter: nothing written.
    uart(1)->clear_log();
    ops->poll(p, UART_POLL_TX);
    EXPECT_TRUE(uart(1)->writes().empty());
    // Queued straight into the ring without starting the transmitter, so only poll() can send
    // these bytes.
    uart_circ_write(&p->state->xmit, "ab", 2);
    uart(1)->set_tx_stuck(true);
    // With the transmitter stuck, a full FIFO stays full and the UART never reports room.
    for (unsigned i = 0; i < uart_reg::fifo_size; i++) p->serial_out(p, THR, '.');
    uart(1)->clear_log();
    ops->poll(p, UART_POLL_TX);
    EXPECT_TRUE(uart(1)->writes().empty());
    uart(1)->set_tx_stuck(false);
    // Throws away the filler dots, so that the next check sees only what poll() sent.
    uart(1)->take_output();
    ops->poll(p, UART_POLL_TX);
    EXPECT_EQ(uart(1)->take_output(), "a") << "one byte a call";
    EXPECT_EQ(p->state->xmit.tail, 1);

    // Receive: characters go where the receive loop sends them; without
    // data the line's error bits are kept for later.
    uart(1)->receive("q");
    ops->poll(p, UART_POLL_RX);
    EXPECT_EQ(p->state->tty->flip, "q");
    uart(1)->receive_with_error('r', uart_reg::lsr_fe);
    // Reading the line status clears its error bits. A poll that leaves the character in place
    // must put them aside, or the framing error would be lost to the later receive.
    ops->poll(p, 0);
    EXPECT_EQ(up->lsr_saved_flags, uart_reg::lsr_fe);

    // CTS: flow control while it is off; the deltas it saw are kept.
    uart(1)->set_modem_inputs(0x00);
    EXPECT_EQ(ops->in_flow_control(p), 1);
    // Reading the modem status clears its change bits, so the CTS change (0x01) has to be saved
    // for the regular modem check.
    EXPECT_EQ(up->msr_saved_flags & 0x01, 0x01);
    uart(1)->set_modem_inputs(0x10);
    EXPECT_EQ(ops->in_flow_control(p), 0);

    // Shutdown restores IER and reports the saved modem changes.
    ops->enable_ms(p);
    // Taken again after enable_ms(), which changed the enables. Restoring the older value from
    // startup would switch the modem-status interrupt off again.
    saved = up->ier;
    unsigned cts_before = p->icount.cts;
    ops->poll_shutdown(p, saved);
    uart(1)->handle_get(IER, &ier);
    EXPECT_EQ(ier, saved);
    EXPECT_EQ(up->msr_saved_flags, 0u);
    EXPECT_GT(p->icount.cts, cts_before);

    // A UART with the unit-enable bit keeps it on while polled.
    up->capabilities |= UART_CAP_UUE;
    uart(1)->clear_log();
    EXPECT_EQ(ops->poll_startup(p, &saved), 0);
    ASSERT_FALSE(uart(1)->writes().empty());
    // The value written is the unit-enable bit alone: every interrupt is still off.
    EXPECT_EQ(uart(1)->writes().back().text(), "W 0x00001 1 0x00000040");
    up->capabilities = 0;
    ops->poll_shutdown(p, saved);
    }
    UserScope as(user());
    sys_close(fd);
}

TEST_F(Serial8250, PortHandlerReconcilesIirWithLsr) {
    int fd = open_tty(1);
    ASSERT_GE(fd, 3);
    uart_8250_port* up = serial8250_up(1);
    tty_struct* tty = serial8250_port(1)->state->tty;
    struct Case { const char* name; bool data; unsigned iir; unsigned skip; int reads; std::string got; };
    // With the check on, the IIR decides. 0xC4 announces received data and 0xC2 does not, so data
    // without the announcement stays in the FIFO, and an announcement without data costs one read
    // whose result is dropped. With the check off, only the data-ready bit of the line status
    // counts.
    const Case cases[] = {
        {"announced data", true, 0xC4, 0, 1, "d"},
        {"data without the announcement", true, 0xC2, 0, 0, ""},
        {"the same with the check off", true, 0xC2, 1, 1, "d"},
        {"an announcement with no data", false, 0xC4, 0, 1, ""},
        {"neither", false, 0xC2, 0, 0, ""},
        {"no data, check off", false, 0xC4, 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalIrqSave off;   // the interrupt itself waits: the test plays it
        skip_rdi_check = c.skip;
        // Characters delivered by the case before would otherwise be compared again.
        tty->read_buf.clear();
        if (c.data) uart(1)->receive("d");
        uart(1)->clear_log();
        serial8250_handle_port(up, c.iir);
        EXPECT_EQ(rx_reads(uart(1)), c.reads);
        EXPECT_EQ(tty->read_buf, c.got);
        // Drains what the handler left behind, as in the second case, so that the byte does not
        // turn up in the next one.
        uart_port* p = &up->port;
        while (p->serial_in(p, 5) & 1) (void)p->serial_in(p, 0);
    }
    UserScope as(user());
    sys_close(fd);
}

TEST_F(Serial8250, BreakWaitsOneCharacterTimeBetweenItsTwoReads) {
    int fd = open_tty(1);
    ASSERT_GE(fd, 3);
    uart_8250_port* up = serial8250_up(1);
    tty_struct* tty = serial8250_port(1)->state->tty;
    struct Case { unsigned baud; unsigned bits; u64 wait_us; };
    // (bits + 3) * 1000000 / baud + 1; a rate of 0 takes the rate the port
    // is programmed with (the open set 9600).
    const Case cases[] = {{9600, 8, 1146}, {115200, 8, 96}, {9600, 5, 834}, {0, 8, 1146}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        LocalIrqSave off;
        tty->baud = c.baud;
        tty->char_bits = c.bits;
        uart(1)->receive_with_error(0, uart_reg::lsr_bi);
        uart(1)->receive("xy");   // the break's two discarded reads take these
        uart(1)->clear_log();
        // Time is virtual, so the handler's delay can be compared exactly.
        u64 t0 = vclock_ns();
        serial8250_handle_port(up, 0xC6);
        EXPECT_EQ(vclock_ns() - t0, c.wait_us * 1000);
        EXPECT_EQ(rx_reads(uart(1)), 3) << "the break character and two more";
    }
    EXPECT_EQ(serial8250_port(1)->icount.brk, 4u);
    // Each break reaches the tty as one zero byte flagged TTY_BREAK; the x and y read after it do
    // not arrive.
    EXPECT_EQ(tty->read_buf, std::string(4, '\0'));
    EXPECT_EQ(tty->read_flags, std::string(4, char(TTY_BREAK)));

    // Without a tty: the divisor the port was programmed with.
    UserScope as(user());
    sys_close(fd);
    uart_port* p = serial8250_port(1);
    p->ops->set_termios(p, 115200, 8, 'n');
    // With no tty to give a rate, the handler has to work it out from the divisor. The close comes
    // first because it still needs the tty.
    p->state->tty = nullptr;
    LocalIrqSave off;
    uart(1)->receive_with_error(0, uart_reg::lsr_bi);
    u64 t0 = vclock_ns();
    serial8250_handle_port(up, 0xC6);
    // 200 MHz / (16 * 108) = 115740 baud.
    EXPECT_EQ(vclock_ns() - t0, u64(11000000 / 115740 + 1) * 1000);
}

TEST_F(Serial8250, BreakOnTheConsoleLineOpensTheSysrqWindow) {
    int fd = open_tty(0);
    ASSERT_GE(fd, 3);
    ASSERT_EQ(serial8250_console.index, 0);
    uart(0)->receive_with_error(0, uart_reg::lsr_bi);
    uart(0)->receive("b");
    // The break opens the window and the next character is taken as a key. That closes it, so the
    // c that follows is ordinary input.
    EXPECT_EQ(sysrq_keys(), "b");
    EXPECT_EQ(tty_read(fd), "") << "neither the break nor the key reaches the tty";
    uart(0)->receive("c");
    EXPECT_EQ(tty_read(fd), "c");
    UserScope as(user());
    sys_close(fd);
}

TEST_F(Serial8250, DirectClientTakesWhatTheTtyWouldGet) {
    uart_port* p = serial8250_port(1);
    ASSERT_EQ(uart_get_direct_port("ttyS", 1, 0), p);
    EXPECT_EQ(open_tty(1), -EAGAIN) << "a direct client owns the line";
    uart_8250_port* up = serial8250_up(1);
    // The client started the port itself.
    ASSERT_EQ(p->ops->startup(p), 0);
    p->ops->set_termios(p, 9600, 8, 'n');
    p->state->direct_ops = &full_client;
    uart(1)->receive("ab");
    EXPECT_EQ(Client::chars, "ab");
    EXPECT_EQ(Client::dones, 1) << "once per pass that received";
    uart(1)->receive_with_error('p', uart_reg::lsr_pe);
    EXPECT_EQ(Client::flags.back(), unsigned(TTY_PARITY));
    uart(1)->receive_with_error(0, uart_reg::lsr_bi);
    EXPECT_EQ(Client::breaks, 1);
    // One for "ab", one for the parity error and one for the break, since a pass that receives
    // only a break counts as well.
    EXPECT_EQ(Client::dones, 3);

    // Modem changes go to the client too.
    p->ops->enable_ms(p);
    uart(1)->set_modem_inputs(0x30);   // DCD off, CTS and DSR on
    EXPECT_EQ(Client::dcd, 1);
    // The inputs began with CTS already on, so only DCD changed.
    EXPECT_EQ(Client::cts, 0);
    uart(1)->set_modem_inputs(0x20);
    EXPECT_EQ(Client::cts, 1);

    // Without rx_char the characters are dropped; rx_done still runs.
    p->state->direct_ops = &client_without_rx_char;
    uart(1)->receive("zz");
    // The four are a, b, p and the zero byte of the break, which goes to rx_char as well as to
    // rx_break.
    EXPECT_EQ(Client::chars.size(), 4u);
    EXPECT_EQ(Client::dones, 4);
    // The port is stopped while the client still owns it; only then are its operations removed and
    // the line given back, after which the tty can open it.
    p->ops->shutdown(p);
    p->state->direct_ops = nullptr;
    EXPECT_EQ(uart_put_direct_port(p, 0), 0);
    int fd = open_tty(1);
    EXPECT_GE(fd, 3);
    UserScope as(user());
    sys_close(fd);
    (void)up;
}

TEST_F(Serial8250, AutomaticFlowControlHidesCtsChanges) {
    int fd = open_tty(1);
    ASSERT_GE(fd, 3);
    uart_port* p = serial8250_port(1);
    uart_8250_port* up = serial8250_up(1);
    {
    LocalIrqSave off;
    p->ops->enable_ms(p);
    (void)p->serial_in(p, MSR);
    // Only the driver's copy of MCR changes, and check_modem_status() goes by that copy.
    up->mcr |= UART_MCR_AFE;
    uart(1)->set_modem_inputs(0x80);   // CTS drops
    unsigned cts_before = p->icount.cts;
    unsigned status = check_modem_status(up);
    // Bit 4 is the CTS level and bit 0 its change. The line is really low here, but with automatic
    // flow control the hardware deals with that, so the caller sees CTS on and unchanged.
    EXPECT_EQ(status & 0x11, 0x10u) << "CTS shown asserted, its change hidden";
    EXPECT_EQ(p->icount.cts, cts_before);
    // A change saved earlier by the flow-control check still counts.
    uart(1)->set_modem_inputs(0x90);
    // This read clears the change bit in the UART and keeps it in the saved flags, from which the
    // next check counts it.
    EXPECT_EQ(serial8250_in_flow_control(p), 0);
    status = check_modem_status(up);
    EXPECT_EQ(p->icount.cts, cts_before + 1);
    // Without AFE the change is reported, with the line as it is.
    up->mcr &= u8(~UART_MCR_AFE);
    uart(1)->set_modem_inputs(0x80);
    status = check_modem_status(up);
    // The level is now low and the change bit is set.
    EXPECT_EQ(status & 0x11, 0x01u);
    EXPECT_EQ(p->icount.cts, cts_before + 2);
    }
    UserScope as(user());
    sys_close(fd);
}

TEST_F(Serial8250, SkipRdiCheckIsABootAndSysfsParameter) {
    EXPECT_EQ(read_file("/sys/module/8250/parameters/skip_rdi_check"), "0\n");
    BootMonitorConfig cfg;
    cfg.bootargs += " 8250.skip_rdi_check=1";
    // The module name in front of the dot routes the setting to this parameter, and a second boot
    // is needed because boot arguments are read only then.
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    EXPECT_EQ(skip_rdi_check, 1u);
}

}  // namespace
