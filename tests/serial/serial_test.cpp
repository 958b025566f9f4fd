// The polled console, the ring and its hand-over, direct ports and the
// 8250 lines, on the card's UART model and on a fake driver where the
// driver's answers have to be chosen.
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "hw/uart.h"
#include "kern/console.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/printk.h"
#include "kern/serial_core.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/time.h"

namespace {

// Boots a card for each fixture test and checks serial output from the bytes the UART model
// collected. Console text goes through the port's transmit ring and is polled out, while tty text
// enters through system calls made as a user process. Where a driver must refuse or count calls,
// FakeDriver supplies a console, driver, port and ring of its own, with the FakePort functions
// behind it. Reading the model's output also empties it, so each comparison covers only what was
// sent since the last one. The SerialBoot tests boot their own card, because their faults must be
// in place beforehand.
class Serial : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
        console_loglevel = 0;   // keep the kernel's own lines off the port
        // Drops what the boot printed; otherwise the first exact comparison in a test would see
        // those lines too.
        uart()->take_output();
    }
    Uart16550Model* uart(int n = 0) { return card().model<Uart16550Model>("uart" + std::to_string(n)); }
    static void write_console(const std::string& s) {
        uartdrv_console_write(&serial8250_console, s.data(), unsigned(s.size()));
    }
    static circ_buf* ring() { return &serial8250_port(0)->state->xmit; }
    int open_tty(int line) {
        UserScope as(user());
        return sys_open("/dev/ttyS" + std::to_string(line), O_RDWR_K);
    }
    int close_fd(int fd) {
        UserScope as(user());
        return sys_close(fd);
    }
};

TEST_F(Serial, ConsoleWritesCarriageReturnBeforeLineFeed) {
    write_console("a\nb");
    EXPECT_EQ(uart()->take_output(), "a\r\nb");
    // The write drains what it queued before it returns, so nothing is left for a later interrupt
    // to send.
    EXPECT_TRUE(uart_circ_empty(ring()));
    // The kernel's lines take the same road.
    console_loglevel = 7;
    printk(KERN_INFO "hello\n");
    EXPECT_EQ(uart()->take_output(), "hello\r\n");
}

TEST_F(Serial, ZeroBytesOnlyTouchTheWatchdog) {
    unsigned long before = softlockup_touches();
    uart()->clear_log();
    uartdrv_console_write(&serial8250_console, "", 0);
    EXPECT_EQ(softlockup_touches(), before + 1);
    EXPECT_TRUE(uart()->log().empty()) << "no lock, no poll";
}

// With interrupts off no transmit interrupt can empty the ring, so the text can only get out by
// polling.
TEST_F(Serial, ConsoleWritesWhileInterruptsAreOff) {
    unsigned long flags;
    local_irq_save(flags);
    write_console("irqs off\n");
    local_irq_restore(flags);
    EXPECT_EQ(uart()->take_output(), "irqs off\r\n");
}

TEST_F(Serial, StuckTransmitterCostsTenMillisecondsPerDroppedCharacter) {
    uart()->set_tx_stuck(true);
    // Fill the ring but for one slot: a line feed needs two.
    circ_buf* r = ring();
    // One slot always stays unused so that head equal to tail can mean empty. Here the ring counts
    // as holding (98 - 100) & 4095 = 4094 characters of its 4095.
    r->tail = 100;
    r->head = 98;   // free = (100 - 98 - 1) = 1
    ASSERT_EQ(uart_circ_chars_free(r), 1);
    // The UART holds its FIFO full, so nothing moves.
    for (unsigned i = 0; i < uart_reg::fifo_size; i++) out_8(serial8250_port(0)->membase, 'f');
    u64 t0 = vclock_ns();
    write_console("\n");
    u64 spent_lf = vclock_ns() - t0;
    EXPECT_EQ(r->head, 98) << "the line feed was dropped";
    t0 = vclock_ns();
    // This takes the last slot, so its time is the drain's stall alone, the baseline for the line
    // feed's extra wait.
    write_console("x");
    u64 spent_x = vclock_ns() - t0;
    EXPECT_EQ(r->head, 99) << "one slot takes a plain character at once";
    // The dropped character waited 10000 polls 1 us apart; both writes
    // then stall in the drain.
    EXPECT_GE(spent_lf - spent_x, 9999000ull);
    // The subtraction cancels the drain stall that both writes pay. What remains is 10000 polls of
    // 1000 ns, or 10,000,000 ns, and the two bounds allow one poll either way.
    EXPECT_LT(spent_lf - spent_x, 10001000ull);
    EXPECT_GE(spent_x, 10000000ull) << "the drain gives up after 10000 polls without progress";
    // Equal indices discard the made-up contents before the transmitter runs again, so no later
    // write sends them.
    r->head = r->tail = 0;
    uart()->set_tx_stuck(false);
}

// A driver whose answers the test chooses.
struct FakePort {
    // The operations are plain function pointers with no object behind them, so their settings and
    // counters are static and shared by all tests.
    static inline int poll_startup_rc = 0;
    static inline int shutdowns = 0, start_tx_calls = 0, polls = 0;
    // The value 0x5A is a marker: poll_shutdown() checks that the caller hands back what startup
    // stored.
    static int poll_startup(uart_port*, unsigned* saved) { *saved = 0x5A; return poll_startup_rc; }
    static void poll_shutdown(uart_port*, unsigned saved) { EXPECT_EQ(saved, 0x5Au); shutdowns++; }
    static void poll(uart_port* p, unsigned mask) {
        polls++;
        circ_buf* x = &p->state->xmit;
        // Sends at most one character per call, so the caller has to keep polling until the ring
        // is empty. The mask wraps the tail: after 4095 comes 4096 & 4095 = 0.
        if ((mask & UART_POLL_TX) && !uart_circ_empty(x)) sent.push_back(x->buf[x->tail]), x->tail = (x->tail + 1) & 4095;
    }
    static void start_tx(uart_port*) { start_tx_calls++; }
    static inline std::string sent;
};
const uart_ops fake_ops = {
    .start_tx = FakePort::start_tx,
    .poll_startup = FakePort::poll_startup,
    .poll_shutdown = FakePort::poll_shutdown,
    .poll = FakePort::poll,
};

// Links the chain a console write follows: console to driver, to the port table, to the port, to
// its state and ring. The links point at the object's own members, so it must not be copied or
// moved.
struct FakeDriver {
    uart_port port;
    uart_state state;
    std::vector<char> buf = std::vector<char>(UART_XMIT_SIZE);
    uart_port* ports[1] = {&port};
    uart_driver drv;
    console co;
    FakeDriver() {
        port.ops = &fake_ops;
        // The fake operations never access this address; it only has to be non-null, since console
        // setup refuses a port without a base.
        port.membase = reinterpret_cast<u8*>(0x1000);
        port.state = &state;
        state.xmit.buf = buf.data();
        drv.dev_name = "ttyF";
        drv.poll_nr = 1;
        drv.poll_ports = ports;
        co.data = &drv;
        co.index = 0;
        // Clears what an earlier test left in the statics. A test must therefore choose its
        // startup result after constructing the driver, not before.
        FakePort::poll_startup_rc = 0;
        FakePort::shutdowns = FakePort::start_tx_calls = FakePort::polls = 0;
        FakePort::sent.clear();
    }
};

TEST_F(Serial, RefusedPollStartupSendsNothing) {
    FakeDriver f;
    FakePort::poll_startup_rc = 1;
    uartdrv_console_write(&f.co, "abc", 3);
    EXPECT_EQ(FakePort::polls, 0);
    EXPECT_EQ(FakePort::shutdowns, 0);
    // The refused text is dropped, not kept in the ring; otherwise the next write would send
    // "abcabc".
    EXPECT_TRUE(uart_circ_empty(&f.state.xmit));
    FakePort::poll_startup_rc = 0;
    uartdrv_console_write(&f.co, "abc", 3);
    EXPECT_EQ(FakePort::sent, "abc");
    // One shutdown for two writes: only a startup that succeeded is paired with a shutdown.
    EXPECT_EQ(FakePort::shutdowns, 1);
}

TEST_F(Serial, ConsoleSetupNeedsAPortWithABase) {
    // Works on a copy, so the registered console keeps its index. Lines run from 0 to 3, which
    // makes 4 the first one out of range.
    console co = serial8250_console;
    co.index = 4;
    EXPECT_EQ(uartdrv_console_setup(&co, nullptr), -ENODEV);
    FakeDriver f;
    f.port.membase = nullptr;
    EXPECT_EQ(uartdrv_console_setup(&f.co, nullptr), -ENODEV);
}

TEST_F(Serial, CircWriteBoundsTheRingAndDirectWriteStartsOnce) {
    FakeDriver f;
    std::string big(5000, 'q');
    // The ring holds 4096 - 1 characters, so 4095 of the 5000 are taken and the caller learns that
    // 905 were not.
    EXPECT_EQ(uart_direct_write(&f.port, big.data(), int(big.size()), 1), 4095);
    EXPECT_EQ(FakePort::start_tx_calls, 1);
    // The fake start_tx() only counts and moves nothing, so the ring is still full here.
    EXPECT_EQ(uart_direct_write(&f.port, big.data(), 10, 1), 0);
    EXPECT_EQ(FakePort::start_tx_calls, 1) << "nothing queued, no start";
    // Two pieces around the end of the buffer.
    circ_buf c{f.buf.data(), 4090, 4090};
    EXPECT_EQ(uart_circ_write(&c, "0123456789", 10), 10);
    // Six characters fill slots 4090 to 4095 and four go to slots 0 to 3, leaving the head at
    // (4090 + 10) & 4095 = 4.
    EXPECT_EQ(c.head, 4);
    EXPECT_EQ(std::string(f.buf.data() + 4090, 6) + std::string(f.buf.data(), 4), "0123456789");
    // A ring without a buffer accepts nothing, and the null pointer is not written through.
    circ_buf none{};
    EXPECT_EQ(uart_circ_write(&none, "x", 1), 0);
}

TEST_F(Serial, ConsoleLineKeepsTheStaticRingThroughTtyUse) {
    uart_state* st = serial8250_port(0)->state;
    ASSERT_EQ(st, &serial8250_reg.state[0]) << "the line's own state took over";
    EXPECT_EQ(st->flags, USF_TASKLET_INIT | USF_STATIC_XMIT);
    EXPECT_EQ(st->xmit.buf, console_buffer);
    int fd = open_tty(0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(st->xmit.buf, console_buffer) << "the open allocates no ring";
    EXPECT_EQ(close_fd(fd), 0);
    EXPECT_EQ(st->xmit.buf, console_buffer) << "the last close frees nothing";
    // Line 1 has a ring of its own for as long as it is open.
    fd = open_tty(1);
    ASSERT_GE(fd, 3);
    EXPECT_NE(serial8250_reg.state[1].xmit.buf, nullptr);
    {
        UserScope as(user());
        // The write call takes a user address, so the text is first placed in the process's own
        // memory.
        uaddr_t b = uspace_alloc(user(), 4);
        uspace_poke(user(), b, "tty\n", 4);
        EXPECT_EQ(sys_write(fd, b, 4), 4);
    }
    EXPECT_EQ(uart(1)->take_output(), "tty\r\n") << "the tty's output processing: a line feed as CR LF";
    EXPECT_EQ(close_fd(fd), 0);
    // Unlike the console's static ring, this one is released by the last close.
    EXPECT_EQ(serial8250_reg.state[1].xmit.buf, nullptr);
}

TEST_F(Serial, DirectPortsAreOwnedExclusively) {
    int fd = open_tty(1);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(uart_get_direct_port("ttyS", 1, 0), nullptr) << "the tty owns it";
    EXPECT_EQ(close_fd(fd), 0);
    uart_port* p = uart_get_direct_port("ttyS", 1, 0);
    ASSERT_EQ(p, serial8250_port(1));
    EXPECT_EQ(p->flags & (UPF_TTY_OWNED | UPF_DIRECT_OWNED), UPF_DIRECT_OWNED);
    // Ownership excludes in both directions: a direct owner also keeps the tty from opening the
    // line.
    EXPECT_EQ(open_tty(1), -EAGAIN);
    EXPECT_EQ(uart_get_direct_port("ttyS", 1, 0), nullptr) << "one owner at a time";
    EXPECT_EQ(uart_put_direct_port(p, 0), 0);
    fd = open_tty(1);
    EXPECT_GE(fd, 3);
    // Forced: both marks.
    uart_port* forced = uart_get_direct_port("ttyS", 1, 1);
    ASSERT_EQ(forced, p);
    EXPECT_EQ(p->flags & (UPF_TTY_OWNED | UPF_DIRECT_OWNED), UPF_TTY_OWNED | UPF_DIRECT_OWNED);
    // Each side clears only its own mark, so both the forced put and the close are needed before
    // the flags read 0.
    EXPECT_EQ(uart_put_direct_port(p, 1), 0);
    EXPECT_EQ(close_fd(fd), 0);
    EXPECT_EQ(p->flags & (UPF_TTY_OWNED | UPF_DIRECT_OWNED), 0u);

    EXPECT_EQ(uart_get_direct_port("ttyS", 4, 0), nullptr);
    EXPECT_EQ(uart_get_direct_port("ttyS", -1, 0), nullptr);
    EXPECT_EQ(uart_get_direct_port("ttyS1", 1, 0), nullptr) << "the name is without the line";
    // A port that was never handed out cannot be given back.
    uart_port stray;
    EXPECT_EQ(uart_put_direct_port(&stray, 0), -EINVAL);
}

TEST_F(Serial, PortDefinitionsAndRegistrationChecks) {
    uart_port def;
    EXPECT_EQ(serial8250_get_port_def(&def, 7), -ENODEV);
    EXPECT_EQ(serial8250_get_port_def(&def, 2), -ENODEV) << "the tree has no third UART";
    ASSERT_EQ(serial8250_get_port_def(&def, 1), 0);
    EXPECT_EQ(def.mapbase, 0xFFB11C600ull);
    EXPECT_EQ(def.iotype, UPIO_MEM);
    EXPECT_EQ(def.fifosize, 16u);
    clear_log();
    uart_port bad;
    bad.line = 4;
    EXPECT_EQ(uart_add_one_port(&serial8250_reg, &bad), -EINVAL);
    EXPECT_TRUE(log_contains("uport->line 4 >= drv->nr 4")) << log_text();
    EXPECT_EQ(uart_add_one_port(&serial8250_reg, serial8250_port(1)), -EINVAL);
    EXPECT_TRUE(log_contains("state->uart_port already set"));
}

// The 8250 lines are the tty driver's character devices (major 4 from
// minor 64); lines 0 and 1, registered again from the tree at boot, keep
// their nodes.
TEST_F(Serial, TtyLinesAreCharDevicesOfTheTtyDriver) {
    for (int line = 0; line < 4; line++) {
        std::string name = "ttyS" + std::to_string(line);
        stat_k st;
        ASSERT_EQ(vfs_stat("/dev/" + name, &st), 0) << name;
        EXPECT_EQ(vfs_kind("/dev/" + name), NodeKind::chrdev) << name;
        // The mask strips the file type bits, leaving the permissions to compare.
        EXPECT_EQ(st.mode & 07777, 0660u) << name;
        // The minor is 64 plus the line, so ttyS3 is 4:67.
        EXPECT_EQ(st.rdev, MKDEV(4u, 64u + unsigned(line))) << name;
        EXPECT_TRUE(vfs_exists("/sys/class/tty/" + name)) << name;
    }
    int fd = open_tty(1);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(close_fd(fd), 0);
}

TEST(SerialBoot, LineWithoutItsDeviceIsReportedAndTheOthersStay) {
    fault_reset();
    // The boot's third device: line 2's, which the tree does not register
    // again (a line it does gets its device then).
    fault_inject("device_create", 3);
    {
        Card card;
        ASSERT_TRUE(card.boot());
        EXPECT_TRUE(log_contains("Cannot register tty device on line 2")) << log_text();
        EXPECT_FALSE(vfs_exists("/dev/ttyS2"));
        EXPECT_TRUE(vfs_exists("/dev/ttyS1"));
        EXPECT_TRUE(vfs_exists("/dev/ttyS3"));
    }
    // Injected faults outlive the card, so they are cleared once it is gone and cannot reach the
    // next test's boot.
    fault_reset();
}

TEST(SerialBoot, FailedTtyRegistrationLeavesThePolledConsole) {
    fault_reset();
    fault_inject("cdev_add", 1);   // the boot's first cdev: the 8250 tty driver's
    {
        Card card;
        ASSERT_TRUE(card.boot());
        auto* u = card.model<Uart16550Model>("uart0");
        u->take_output();
        // KERN_INFO is level 6 and only levels below the console's are printed, so 7 is the lowest
        // setting that lets the line through.
        console_loglevel = 7;
        printk(KERN_INFO "still here\n");
        EXPECT_EQ(u->take_output(), "still here\r\n");
        EXPECT_FALSE(vfs_exists("/dev/ttyS0"));
    }
    // A failure after the tty driver was registered takes the polled
    // registration down with it.
    fault_reset();
    fault_inject("platform_device_register", 1);
    {
        Card card;
        // The boot is still expected to complete; losing the serial registration does not stop the
        // machine.
        ASSERT_TRUE(card.boot());
        EXPECT_EQ(serial8250_reg.state, nullptr);
        EXPECT_EQ(uart_get_direct_port("ttyS", 0, 0), nullptr) << "off the polled list";
        EXPECT_FALSE(serial8250_console.flags & CON_ENABLED);
    }
    fault_reset();
}

}  // namespace
