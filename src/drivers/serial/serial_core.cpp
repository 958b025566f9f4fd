// The serial core with the board's additions: the polled console that
// queues into the port's transmit ring and sends it by polling the driver,
// the direct-port API for in-kernel clients, and the bookkeeping that lets
// both live beside tty use (the polled driver list, the ownership marks,
// the state flags that keep the static console ring).
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include "kern/chrdev.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/serial_core.h"
#include "kern/task.h"
#include "kern/time.h"

// Stands in as the console port's state before the line has one of its own: uartdrv_console_setup
// points port->state here and hangs console_buffer on its ring. uart_add_one_port later copies
// ring and flags into the line's entry in drv->state, after which tty writes, direct writes and
// console text share one ring, ordered by port->lock.
uart_state console_state;
char console_buffer[UART_XMIT_SIZE];

// The tty layer's side of a uart driver: the device numbers of its lines
// and the cdev that answers them.
struct tty_driver {
    kdev_t base = 0;
    unsigned num = 0;
    cdev chr;
};

namespace {

DEFINE_MUTEX(polled_list_lock);
DEFINE_MUTEX(port_mutex);

constexpr int console_wait_budget = 10000;        // polls 1 us apart per character
// Adds up to about one second of waiting for CTS for a single character.
constexpr int console_flow_budget = 1000000;      // CTS checks 1 us apart
constexpr int WAKEUP_CHARS = 256;

// One /dev node of a line: the tty layer's open, close, read, write and
// modem-line ioctls, with the line's tty while it is open.  The line's
// device is registered with its first port and stays for the life of the
// system.  Made and looked up under port_mutex.
struct tty_line {
    uart_driver* drv;
    int line;
    tty_struct tty;
    device* dev = nullptr;
};
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct serial_core_state {
    uart_driver* polled_list = nullptr;   // in registration order
    std::map<std::pair<uart_driver*, int>, std::unique_ptr<tty_line>> tty_lines;
    std::string sysrq_seen;
};
serial_core_state sc;

tty_line* tty_line_of(uart_driver* drv, int line) {
    auto& p = sc.tty_lines[{drv, line}];
    if (!p) {
        p = std::make_unique<tty_line>();
        p->drv = drv;
        p->line = line;
    }
    return p.get();
}

kdev_t tty_devt(const uart_driver* drv, int line) { return MKDEV(unsigned(drv->major), unsigned(drv->minor + line)); }

// The line a device number opens (the tty layer's driver lookup).
tty_line* tty_line_at(kdev_t devt) {
    MutexLock hold(port_mutex);
    for (auto& [key, tl] : sc.tty_lines)
        if (tty_devt(tl->drv, tl->line) == devt) return tl.get();
    return nullptr;
}

// Swaps the line's tty pointer under the port lock, so code holding that lock does not see it
// change midway. Without a port there is no lock to take and the pointer is simply stored.
void tty_attach(uart_state* st, tty_struct* tty) {
    uart_port* port = st->uart_port_;
    if (!port) {
        st->tty = tty;
        return;
    }
    SpinLockIrqSave hold(port->lock);
    st->tty = tty;
}

int tty_open(inode* ino, file* f) {
    tty_line* tl = tty_line_at(ino->i_rdev);
    if (!tl) return -ENODEV;
    f->private_data = tl;
    uart_driver* drv = tl->drv;
    if (tl->line >= 0 && tl->line < drv->nr && drv->state && drv->state[tl->line].port.count == 0) {
        tty_struct& t = tl->tty;
        t.baud = 9600;
        t.char_bits = 8;
        t.crtscts = t.hw_stopped = t.hungup = false;
        t.flip.clear();
        t.flip_flags.clear();
        t.read_buf.clear();
        t.read_flags.clear();
        t.pushes = 0;
    }
    bool first = tl->line >= 0 && tl->line < drv->nr && drv->state && drv->state[tl->line].port.count == 0;
    int rc = uart_open(drv, tl->line, true);
    if (rc) return rc;
    uart_state* st = &drv->state[tl->line];
    tty_attach(st, &tl->tty);
    // The line takes the tty's settings at its first open.
    uart_port* port = st->uart_port_;
    if (first && port && port->type != PORT_UNKNOWN && port->ops->set_termios) {
        SpinLockIrqSave hold(port->lock);
        port->ops->set_termios(port, tl->tty.baud, int(tl->tty.char_bits), 'n');
    }
    return 0;
}
int tty_release(inode*, file* f) {
    auto* tl = static_cast<tty_line*>(f->private_data);
    uart_close(tl->drv, tl->line);
    return 0;
}
// The line discipline's output processing, the tty's default (OPOST with
// ONLCR): queues the text into the line's transmit ring, a line feed as CR
// LF, and starts the transmitter.  The number of the text's bytes taken
// (a line feed only when both of its characters fit), or -EIO for a line
// with no UART behind it.
int tty_queue_output(uart_state* st, tty_struct* tty, const char* text, int count) {
    uart_port* port = st->uart_port_;
    if (!port) return -EIO;
    SpinLockIrqSave hold(port->lock);
    if (port->type == PORT_UNKNOWN || !st->xmit.buf || tty->hungup) return -EIO;
    circ_buf* ring = &st->xmit;
    int taken = 0;
    for (; taken < count; taken++) {
        char ch = text[taken];
        int room = uart_circ_chars_free(ring);
        if (room < (ch == '\n' ? 2 : 1)) break;
        if (ch == '\n') {
            ring->buf[ring->head] = '\r';
            ring->head = (ring->head + 1) & int(UART_XMIT_SIZE - 1);
        }
        ring->buf[ring->head] = ch;
        ring->head = (ring->head + 1) & int(UART_XMIT_SIZE - 1);
    }
    if (taken && port->ops->start_tx) port->ops->start_tx(port);
    return taken;
}

// Room for a line feed, or a line that can take nothing any more.
bool tty_write_room(uart_state* st, tty_struct* tty) {
    uart_port* port = st->uart_port_;
    if (!port) return true;
    SpinLockIrqSave hold(port->lock);
    return !st->xmit.buf || tty->hungup || uart_circ_chars_free(&st->xmit) >= 2;
}

// write(2) on /dev/ttyS<n>, as the tty layer answers it: everything is
// queued, a full ring making the writer wait for the transmitter to drain
// it; with O_NONBLOCK what fits is queued and a write that fits nothing
// gets -EAGAIN.  A signal, a bad user buffer or a line that goes away ends
// the write with what was queued (their error when nothing was).
ssize_t tty_write(file* f, uaddr_t buf, size_t count, loff_t*) {
    auto* tl = static_cast<tty_line*>(f->private_data);
    uart_state* st = &tl->drv->state[tl->line];
    tty_struct* tty = &tl->tty;
    size_t done = 0;
    auto end = [&](long rc) -> ssize_t { return done ? ssize_t(done) : rc; };
    while (done < count) {
        char chunk[256];
        const size_t n = std::min(count - done, sizeof chunk);
        if (copy_from_user(chunk, buf + uaddr_t(done), n)) return end(-EFAULT);
        size_t used = 0;
        while (used < n) {
            int rc = tty_queue_output(st, tty, chunk + used, int(n - used));
            if (rc < 0) return end(rc);
            used += size_t(rc);
            done += size_t(rc);
            if (used == n) break;
            if (f->f_flags & O_NONBLOCK_K) return end(-EAGAIN);
            if (wait_event_interruptible(tty->write_wait, tty_write_room(st, tty))) return end(-ERESTARTSYS);
        }
    }
    return ssize_t(done);
}

// What the line received and pushed; a blocking read waits for some.
ssize_t tty_read(file* f, uaddr_t buf, size_t count, loff_t*) {
    auto* tl = static_cast<tty_line*>(f->private_data);
    uart_state* st = &tl->drv->state[tl->line];
    uart_port* port = st->uart_port_;
    tty_struct* tty = &tl->tty;
    if (!port) return -EIO;
    // Hang-up counts as ready too, otherwise a reader blocked on a dead line would sleep on. Input
    // that arrived before the hang-up is still handed out first; only then does the read return 0.
    auto ready = [&] {
        SpinLockIrqSave hold(tty->buf_lock);
        return !tty->read_buf.empty() || tty->hungup;
    };
    if (!ready()) {
        if (f->f_flags & O_NONBLOCK_K) return -EAGAIN;
        if (wait_event_interruptible(tty->read_wait, ready())) return -ERESTARTSYS;
    }
    // The bytes are moved to a local string under buf_lock and copied to user space after it is
    // dropped, since that copy may sleep.
    std::string out;
    {
        SpinLockIrqSave hold(tty->buf_lock);
        size_t n = std::min(count, tty->read_buf.size());
        out = tty->read_buf.substr(0, n);
        tty->read_buf.erase(0, n);
        // One flag belongs to each character, so both strings must shrink by the same amount to
        // stay aligned.
        tty->read_flags.erase(0, n);
    }
    if (out.empty()) return 0;   // hung up
    if (copy_to_user(buf, out.data(), out.size())) return -EFAULT;
    return ssize_t(out.size());
}

// Joins the output lines remembered in mctrl with the lines the driver reads from the hardware.
unsigned uart_tiocmget(uart_port* port) {
    SpinLockIrqSave hold(port->lock);
    unsigned result = port->mctrl;
    if (port->ops->get_mctrl) result |= port->ops->get_mctrl(port);
    return result;
}

void uart_update_mctrl(uart_port* port, unsigned set, unsigned clear) {
    SpinLockIrqSave hold(port->lock);
    unsigned old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    // The driver is called only when the value really changes, so setting a line that is already
    // up costs no hardware access.
    if (old != port->mctrl && port->ops->set_mctrl) port->ops->set_mctrl(port, port->mctrl);
}

long tty_ioctl(file* f, unsigned cmd, kulong arg) {
    auto* tl = static_cast<tty_line*>(f->private_data);
    uart_port* port = tl->drv->state[tl->line].uart_port_;
    if (!port || port->type == PORT_UNKNOWN) return -EIO;
    switch (cmd) {
    case TIOCMGET:
        return put_user_u32(uart_tiocmget(port), uaddr_t(arg)) ? -EFAULT : 0;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
        u32 v;
        if (get_user_u32(&v, uaddr_t(arg))) return -EFAULT;
        unsigned set = cmd == TIOCMBIC ? 0 : v;
        // Builds the two masks for uart_update_mctrl. With RTS up and v = DTR, TIOCMBIS gives set
        // = DTR, clear = 0 and leaves both up; TIOCMSET gives clear = ~DTR, so RTS drops; TIOCMBIC
        // gives set = 0, clear = DTR and RTS stays.
        unsigned clear = cmd == TIOCMBIS ? 0 : cmd == TIOCMBIC ? v : ~v;
        constexpr unsigned settable = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
        // Masking both sides keeps input lines such as CTS out of mctrl, whatever bits the user
        // passed.
        uart_update_mctrl(port, set & settable, clear & settable);
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

const file_operations tty_fops = {
    .read = tty_read,
    .write = tty_write,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
};

void tasklet_schedule(uart_state* st) {
    st->tasklet_scheduled = true;
    st->tasklet_runs++;
}
void tasklet_kill(uart_state* st) { st->tasklet_scheduled = false; }

// Gives the line a ring and starts the driver, once per session: ASYNC_INITIALIZED makes later
// opens return at once. uart_open calls it with port.mutex held, which keeps two opens from both
// allocating.
int uart_startup(uart_state* st) {
    uart_port* port = st->uart_port_;
    if (st->port.flags & ASYNC_INITIALIZED) return 0;
    // A line with no UART behind it opens, but nothing is started on it.
    if (port->type == PORT_UNKNOWN) return 0;
    bool fresh_ring = false;
    // The console line arrives with its static ring already in place. fresh_ring then stays false,
    // so a failed startup does not hand console_buffer to the page allocator.
    if (!st->xmit.buf) {
        void* page = get_zeroed_page_ptr(GFP_KERNEL);
        if (!page) return -ENOMEM;
        st->xmit.buf = static_cast<char*>(page);
        st->xmit.head = st->xmit.tail = 0;
        fresh_ring = true;
    }
    int rc = port->ops->startup ? port->ops->startup(port) : 0;
    if (rc) {
        // A port that could not start gives back the ring it just got.
        if (fresh_ring) {
            free_pages_ptr(st->xmit.buf, 0);
            st->xmit.buf = nullptr;
        }
        return rc;
    }
    st->port.flags |= ASYNC_INITIALIZED;
    uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
    return 0;
}

void uart_shutdown(uart_state* st) {
    uart_port* port = st->uart_port_;
    // A line of unknown type never got ASYNC_INITIALIZED from uart_startup, so its driver is not
    // asked to stop something it did not start.
    if (st->port.flags & ASYNC_INITIALIZED && port) {
        // Hang-up on close: the modem lines drop before the port stops.
        uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
        if (port->ops->shutdown) port->ops->shutdown(port);
    }
    if (st->flags & USF_TASKLET_INIT) tasklet_kill(st);
    // The static console ring stays for the life of the system.
    if (!(st->flags & USF_STATIC_XMIT) && st->xmit.buf) {
        free_pages_ptr(st->xmit.buf, 0);
        st->xmit.buf = nullptr;
    }
    st->port.flags &= ~ASYNC_INITIALIZED;
}

// Changes an ownership mark under the port lock, the same lock under which uart_open and the
// locked form of uart_get_direct_port test the marks.
void set_owned(uart_port* port, u32 mark, bool on) {
    SpinLockIrqSave hold(port->lock);
    if (on) port->flags |= mark;
    else port->flags &= ~mark;
}

}  // namespace

// ---- Drivers and ports -------------------------------------------------------------
int uart_register_driver(uart_driver* drv) {
    Unwind undo;
    drv->state = new uart_state[drv->nr];
    undo.push([drv] {
        delete[] drv->state;
        drv->state = nullptr;
    });
    for (int i = 0; i < drv->nr; i++) {
        uart_state* st = &drv->state[i];
        st->close_delay = 500;
        st->closing_wait = 30000;
        if (!(st->flags & USF_TASKLET_INIT)) st->flags |= USF_TASKLET_INIT;
    }
    // The tty driver: the lines' device numbers, answered by the tty side.
    auto* normal = new tty_driver;
    undo.push([normal] { delete normal; });
    normal->base = tty_devt(drv, 0);
    normal->num = unsigned(drv->nr);
    if (int rc = register_chrdev_region(normal->base, normal->num, drv->dev_name)) return rc;
    undo.push([normal] { unregister_chrdev_region(normal->base, normal->num); });
    cdev_init(&normal->chr, &tty_fops);
    if (int rc = cdev_add(&normal->chr, normal->base, normal->num)) return rc;
    undo.release();
    drv->tty_driver_ = normal;
    return 0;
}

void uart_unregister_driver(uart_driver* drv) {
    if (tty_driver* normal = drv->tty_driver_) {
        cdev_del(&normal->chr);
        unregister_chrdev_region(normal->base, normal->num);
        delete normal;
        drv->tty_driver_ = nullptr;
    }
    delete[] drv->state;
    drv->state = nullptr;
}

int uart_add_one_port(uart_driver* drv, uart_port* uport) {
    if (int(uport->line) >= drv->nr) {
        printk(KERN_INFO "%s:%d: uport->line %d >= drv->nr %d\n", __func__, __LINE__, uport->line, drv->nr);
        return -EINVAL;
    }
    uart_state* state = &drv->state[uport->line];
    mutex_lock(&port_mutex);
    mutex_lock(&state->port.mutex);
    if (state->uart_port_) {
        mutex_unlock(&state->port.mutex);
        mutex_unlock(&port_mutex);
        printk(KERN_INFO "%s:%d: state->uart_port already set\n", __func__, __LINE__);
        return -EINVAL;
    }
    state->uart_port_ = uport;
    state->pm_state = -1;
    uport->cons = drv->cons;
    // The console line already points at console_state: its ring (and the
    // static-ring mark) moves over to the line's own state.
    if (uport->state && uport->state != state) {
        SpinLockIrqSave hold(uport->lock);
        state->xmit = uport->state->xmit;
        state->flags |= uport->state->flags;
    }
    uport->state = state;
    if (!(uport->cons && (uport->cons->flags & CON_ENABLED)) && !uport->lock_initialised) {
        spin_lock_init(&uport->lock);
        uport->lock_initialised = true;
    }
    tty_line* tl = tty_line_of(drv, int(uport->line));
    if (!tl->dev) {
        device* tty_dev = device_create_mode(tty_class, nullptr, tty_devt(drv, tl->line), nullptr, 0660, "%s%d",
                                             drv->dev_name, tl->line);
        if (IS_ERR(tty_dev)) printk(KERN_ERR "Cannot register tty device on line %d\n", tl->line);
        else tl->dev = tty_dev;
    }
    uport->flags &= ~UPF_DEAD;
    mutex_unlock(&state->port.mutex);
    mutex_unlock(&port_mutex);
    return 0;
}

int uart_remove_one_port(uart_driver* drv, uart_port* uport) {
    uart_state* state = &drv->state[uport->line];
    mutex_lock(&port_mutex);
    mutex_lock(&state->port.mutex);
    if (state->uart_port_ != uport) printk(KERN_ALERT "Removing wrong port: %p != %p\n", (void*)state->uart_port_, (void*)uport);
    uport->flags |= UPF_DEAD;
    if (state->flags & USF_TASKLET_INIT) tasklet_kill(state);
    state->uart_port_ = nullptr;
    mutex_unlock(&state->port.mutex);
    mutex_unlock(&port_mutex);
    return 0;
}

// The state's tasklet wakes the tty's writers (tty_wakeup); the wake-up
// itself is safe from the driver's interrupt, so it happens here.
void uart_write_wakeup(uart_port* port) {
    uart_state* st = port->state;
    if (!st || !(st->flags & USF_TASKLET_INIT)) return;
    tasklet_schedule(st);
    if (st->tty) wake_up_interruptible(&st->tty->write_wait);
}

// At most two pieces: up to the end of the buffer, then from its start; one
// slot always stays empty.
int uart_circ_write(circ_buf* circ, const char* buf, int count) {
    if (!circ->buf) return 0;
    int ret = 0;
    for (;;) {
        // end is the number of slots after head up to the end of the buffer. In a ring of 8 with
        // head 6 and tail 3, end = 1 and n = (1 + 3) & 7 = 4, so c = end + 1 = 2 fills slots 6 and
        // 7. With head 0, end = 7 and n = 2 fills slots 0 and 1; then n = 0 stops the loop with
        // slot 2 empty. The masks need a power-of-two size.
        int end = int(UART_XMIT_SIZE) - 1 - circ->head;
        int n = (end + circ->tail) & int(UART_XMIT_SIZE - 1);
        int c = n <= end ? n : end + 1;
        if (count < c) c = count;
        if (c <= 0) break;
        std::memcpy(circ->buf + circ->head, buf, size_t(c));
        circ->head = (circ->head + c) & int(UART_XMIT_SIZE - 1);
        buf += c;
        count -= c;
        ret += c;
    }
    return ret;
}

int uart_set_options(uart_port* port, console*, int baud, int parity, int bits, int) {
    // Console set-up may come before uart_add_one_port, so the lock is made ready here if needed,
    // and the mark keeps the later call from initialising it again.
    if (!port->lock_initialised) {
        spin_lock_init(&port->lock);
        port->lock_initialised = true;
    }
    if (port->ops->set_termios) port->ops->set_termios(port, unsigned(baud), bits, parity);
    port->mctrl |= TIOCM_DTR;
    if (port->ops->set_mctrl) port->ops->set_mctrl(port, port->mctrl);
    return 0;
}

// Reads baud, parity letter, data bits and flow letter in that order: "115200n8r" gives 115200,
// 'n', 8 and 'r'. A string that ends early leaves the remaining values as the caller preset them,
// so "9600" changes the baud alone.
void uart_parse_options(char* options, int* baud, int* parity, int* bits, int* flow) {
    char* s = options;
    *baud = int(std::strtoul(s, &s, 10));
    if (*s) *parity = *s++;
    if (*s) *bits = *s++ - '0';
    if (*s) *flow = *s;
}

tty_driver* uart_console_device(console* co, int* index) {
    auto* drv = static_cast<uart_driver*>(co->data);
    *index = co->index;
    return drv ? drv->tty_driver_ : nullptr;
}

// ---- The tty side ------------------------------------------------------------------------
int uart_open(uart_driver* drv, int line, bool) {
    // The range is checked before the slot's address is formed, and a driver without a state array
    // has no lines to open.
    if (line < 0 || line >= drv->nr || !drv->state) return -ENODEV;
    uart_state* st = &drv->state[line];
    if (mutex_lock_interruptible(&st->port.mutex)) return -ERESTARTSYS;
    uart_port* port = st->uart_port_;
    if (!port || (port->flags & UPF_DEAD)) {
        mutex_unlock(&st->port.mutex);
        return -ENXIO;
    }
    st->port.count++;
    {
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        // Test and set happen under one hold of the port lock, so a tty open and a locked direct
        // claim cannot both succeed. On refusal the count raised above must be taken back, or the
        // line would look open for good.
        if (port->flags & UPF_DIRECT_OWNED) {
            spin_unlock_irqrestore(&port->lock, flags);
            st->port.count--;
            mutex_unlock(&st->port.mutex);
            return -EAGAIN;
        }
        port->flags |= UPF_TTY_OWNED;
        spin_unlock_irqrestore(&port->lock, flags);
    }
    port->state = st;   // a console set-up may have pointed it at console_state
    int rc = uart_startup(st);
    // Undoes the mark and the count, so a failed open leaves the port free for a direct client and
    // the next open counts as the first again.
    if (rc) {
        set_owned(port, UPF_TTY_OWNED, false);
        st->port.count--;
    }
    mutex_unlock(&st->port.mutex);
    return rc;
}

void uart_close(uart_driver* drv, int line) {
    uart_state* st = &drv->state[line];
    mutex_lock(&st->port.mutex);
    // Only the last close goes further; earlier ones just lower the count. Falling below zero is
    // corrected to zero below.
    if (--st->port.count > 0) {
        mutex_unlock(&st->port.mutex);
        return;
    }
    st->port.count = 0;
    // The tty is detached before the port stops, so characters that still arrive find no tty and
    // uart_insert_char drops them.
    tty_attach(st, nullptr);
    uart_shutdown(st);
    st->port.flags &= ~ASYNC_NORMAL_ACTIVE;
    // Ownership ends after the shutdown, so that a direct client cannot claim the port while it is
    // being stopped.
    if (st->uart_port_) set_owned(st->uart_port_, UPF_TTY_OWNED, false);
    mutex_unlock(&st->port.mutex);
}

// ---- Polled drivers and the polled console ------------------------------------------------
void uart_register_polled(uart_driver* drv) {
    mutex_lock(&polled_list_lock);
    drv->poll_next = nullptr;
    uart_driver** tail = &sc.polled_list;
    while (*tail) tail = &(*tail)->poll_next;
    *tail = drv;
    mutex_unlock(&polled_list_lock);
    console* co = drv->cons;
    if (!drv->poll_nr || !co || (co->flags & CON_ENABLED)) return;
    co->write = uartdrv_console_write;
    co->device = uart_console_device;
    co->setup = uartdrv_console_setup;
    co->flags = CON_PRINTBUFFER;
    co->index = -1;
    co->data = drv;
    register_console(co);
}
EXPORT_SYMBOL(uart_register_polled);

void uart_unregister_polled(uart_driver* drv) {
    if (drv->poll_nr && drv->cons) unregister_console(drv->cons);
    mutex_lock(&polled_list_lock);
    for (uart_driver** p = &sc.polled_list; *p; p = &(*p)->poll_next)
        if (*p == drv) {
            *p = drv->poll_next;
            break;
        }
    mutex_unlock(&polled_list_lock);
}
EXPORT_SYMBOL(uart_unregister_polled);

int uartdrv_console_setup(console* co, char* options) {
    int baud = 9600, parity = 'n', bits = 8, flow = 'n';
    auto* drv = static_cast<uart_driver*>(co->data);
    if (co->index >= drv->poll_nr) return -ENODEV;
    uart_port* port = drv->poll_ports[co->index];
    // A port with neither an I/O base nor a memory base has no registers to drive, so it cannot
    // carry the console.
    if (!port || (!port->iobase && !port->membase)) return -ENODEV;
    if (port->ops->poll_console_options)
        if (int rc = port->ops->poll_console_options(port, &baud, &parity, &bits, &flow)) return rc;
    // The option string comes last and so wins over what the driver reported, which in turn wins
    // over the defaults of 9600n8.
    if (options) uart_parse_options(options, &baud, &parity, &bits, &flow);
    if (int rc = uart_set_options(port, co, baud, parity, bits, flow)) return rc;
    port->state = &console_state;
    console_state.xmit.buf = console_buffer;
    console_state.xmit.head = console_state.xmit.tail = 0;
    console_state.flags |= USF_STATIC_XMIT;
    return 0;
}

namespace {

// Stores one character of the text (a line feed as CR LF), waiting for
// room within the budget; false when it had to be dropped.
void console_queue_char(uart_port* port, circ_buf* ring, char ch) {
    const uart_ops* ops = port->ops;
    int budget = console_wait_budget;
    for (;;) {
        ops->poll(port, UART_POLL_TX);
        // A line feed takes two slots, for CR and LF, so a single free slot does not do. Waiting
        // for both keeps the pair from being split when the character has to be dropped.
        int room = uart_circ_chars_free(ring);
        if (room != 0 && !(ch == '\n' && room == 1)) break;
        // Gives up after 10000 polls without room, roughly 10 ms plus the time of the polls.
        if (--budget > 0) {
            udelay(1);
            continue;
        }
        // A full ring may just mean that the other end holds CTS back, so with flow control on it
        // gets extra time. The wait feeds the watchdog, since the caller usually spins with
        // interrupts off.
        if (ops->in_flow_control && (port->flags & UPF_CONS_FLOW))
            for (int i = 0; i < console_flow_budget && ops->in_flow_control(port); i++) {
                udelay(1);
                touch_softlockup_watchdog();
            }
        ops->poll(port, UART_POLL_TX);
        budget = console_wait_budget;
        room = uart_circ_chars_free(ring);
        if (room != 0 && !(ch == '\n' && room == 1)) break;
        return;   // the character in hand is lost, not the rest
    }
    if (!ring->buf) return;
    auto put = [&](char c) {
        ring->buf[ring->head] = c;
        ring->head = (ring->head + 1) & int(UART_XMIT_SIZE - 1);
    };
    if (ch == '\n') put('\r');
    put(ch);
}

// Sends what the ring holds; ends when empty or after 10000 polls in a
// row that moved nothing.
void console_drain(uart_port* port, circ_buf* ring) {
    int budget = console_wait_budget;
    while (!uart_circ_empty(ring) && budget > 0) {
        // Progress is judged by the pending count, and any progress restores the full budget. A
        // long text on a slow line is therefore sent to its end, while a stuck port holds the
        // caller for about 10 ms and its text stays in the ring.
        int before = uart_circ_chars_pending(ring);
        port->ops->poll(port, UART_POLL_TX);
        if (uart_circ_chars_pending(ring) != before) {
            budget = console_wait_budget;
        } else {
            budget--;
            udelay(1);
        }
    }
}

}  // namespace

void uartdrv_console_write(console* co, const char* s, unsigned count) {
    auto* drv = static_cast<uart_driver*>(co->data);
    uart_port* port = drv->poll_ports[co->index];
    touch_softlockup_watchdog();
    if (!count) return;
    unsigned long flags = 0;
    bool locked = true;
    // Never wait for a CPU that holds the lock while an oops prints.
    if (port->sysrq || oops_in_progress) {
        local_irq_save(flags);
        // One attempt only: the holder may be the very CPU that is oopsing, and spinning would
        // hang the message. If it fails, printing goes on without the lock, and locked records
        // that there is nothing to release.
        if (!spin_trylock(&port->lock)) {
            local_irq_restore(flags);
            locked = false;
        }
    } else {
        spin_lock_irqsave(&port->lock, flags);
    }
    unsigned saved = 0;
    if (port->ops->poll_startup(port, &saved) == 0) {
        // Console text joins the ring behind tty output already queued there, so draining sends
        // the older characters first.
        circ_buf* ring = &port->state->xmit;
        for (unsigned i = 0; i < count; i++) console_queue_char(port, ring, s[i]);
        console_drain(port, ring);
        // Runs after the drain and gets back the value poll_startup saved; it is skipped when that
        // start failed.
        port->ops->poll_shutdown(port, saved);
    }
    if (locked) spin_unlock_irqrestore(&port->lock, flags);
    // Draining may have made room for tty writers, so they are woken, but only on a line that has
    // been started.
    if (port->state && (port->state->port.flags & ASYNC_INITIALIZED)) uart_write_wakeup(port);
}

// ---- Direct ports ----------------------------------------------------------------------------
uart_port* uart_get_direct_port(const char* dev_name, int line, int nolock) {
    if (!nolock) mutex_lock(&polled_list_lock);
    uart_port* port = nullptr;
    uart_driver* drv = sc.polled_list;
    while (drv && std::strcmp(drv->dev_name, dev_name) != 0) drv = drv->poll_next;
    if (drv && line >= 0 && line < drv->poll_nr && drv->poll_ports[line] &&
        (!drv->owner || try_module_get(drv->owner))) {
        port = drv->poll_ports[line];
        if (nolock) {
            port->flags |= UPF_DIRECT_OWNED;   // forced: neither mark is looked at
        } else {
            unsigned long flags;
            spin_lock_irqsave(&port->lock, flags);
            if (port->flags & (UPF_TTY_OWNED | UPF_DIRECT_OWNED)) {
                spin_unlock_irqrestore(&port->lock, flags);
                if (drv->owner) module_put(drv->owner);
                port = nullptr;
            } else {
                port->flags |= UPF_DIRECT_OWNED;
                spin_unlock_irqrestore(&port->lock, flags);
            }
        }
    }
    if (!nolock) mutex_unlock(&polled_list_lock);
    return port;
}
EXPORT_SYMBOL(uart_get_direct_port);

int uart_put_direct_port(uart_port* port, int nolock) {
    if (!nolock) mutex_lock(&polled_list_lock);
    uart_driver* drv = sc.polled_list;
    for (; drv; drv = drv->poll_next) {
        bool found = false;
        for (int i = 0; i < drv->poll_nr && !found; i++) found = drv->poll_ports[i] == port;
        if (found) break;
    }
    if (!drv) {
        if (!nolock) mutex_unlock(&polled_list_lock);
        return -EINVAL;
    }
    if (nolock) port->flags &= ~UPF_DIRECT_OWNED;
    else set_owned(port, UPF_DIRECT_OWNED, false);
    if (drv->owner) module_put(drv->owner);
    if (!nolock) mutex_unlock(&polled_list_lock);
    return 0;
}
EXPORT_SYMBOL(uart_put_direct_port);

int uart_direct_write(uart_port* port, const char* buf, int count, int lock) {
    unsigned long flags = 0;
    // With lock zero the caller is responsible for serialising access to the ring.
    if (lock) spin_lock_irqsave(&port->lock, flags);
    int n = port->state ? uart_circ_write(&port->state->xmit, buf, count) : 0;
    // The transmitter is started only if something was stored; a full or absent ring returns 0 and
    // leaves the driver alone.
    if (n > 0 && port->ops->start_tx) port->ops->start_tx(port);
    if (lock) spin_unlock_irqrestore(&port->lock, flags);
    return n;
}
EXPORT_SYMBOL(uart_direct_write);

// ---- The tty side of the receive path ------------------------------------------------------
void tty_insert_flip_char(tty_struct* tty, unsigned char ch, unsigned flag) {
    // Characters gather in flip with one flag each, and readers do not see them until
    // tty_flip_buffer_push moves them to read_buf.
    SpinLockIrqSave hold(tty->buf_lock);
    tty->flip.push_back(char(ch));
    tty->flip_flags.push_back(char(flag));
}

void tty_flip_buffer_push(tty_struct* tty) {
    {
        SpinLockIrqSave hold(tty->buf_lock);
        tty->read_buf += tty->flip;
        tty->read_flags += tty->flip_flags;
        tty->flip.clear();
        tty->flip_flags.clear();
        tty->pushes++;
    }
    // Woken after buf_lock is dropped, because the reader's wait condition takes that lock itself.
    wake_up_interruptible(&tty->read_wait);
}

void tty_hangup(tty_struct* tty) {
    {
        SpinLockIrqSave hold(tty->buf_lock);
        tty->hungup = true;
    }
    wake_up_interruptible(&tty->read_wait);
}

// A character goes in unless its status bits are ignored; an overrun the
// port does not ignore adds a character of its own.
void uart_insert_char(uart_port* port, unsigned status, unsigned overrun, unsigned ch, unsigned flag) {
    tty_struct* tty = port->state ? port->state->tty : nullptr;
    if (!tty) return;
    // Overrun is masked out of this test because it concerns a lost later character, not this one.
    // A good character with overrun set is stored as usual, followed by a 0 flagged TTY_OVERRUN if
    // the port reports overruns.
    if ((status & port->ignore_status_mask & ~overrun) == 0) tty_insert_flip_char(tty, u8(ch), flag);
    if (status & ~port->ignore_status_mask & overrun) tty_insert_flip_char(tty, 0, TTY_OVERRUN);
}

namespace {
constexpr unsigned sysrq_window = 5 * HZ;
}  // namespace

void handle_sysrq(int key) { sc.sysrq_seen.push_back(char(key)); }
std::string sysrq_keys() { return sc.sysrq_seen; }

// On the console line the first break opens the sysrq window (and its
// character is dropped); a second break closes it again.
int uart_handle_break(uart_port* port) {
    if (port->cons && port->cons->index == int(port->line)) {
        if (!port->sysrq) {
            // Holds the jiffies value at which the window closes, five seconds ahead; zero means
            // closed.
            port->sysrq = jiffies + sysrq_window;
            return 1;
        }
        port->sysrq = 0;
    }
    return 0;
}

int uart_handle_sysrq_char(uart_port* port, unsigned ch) {
    if (!port->sysrq) return 0;
    // A key within the window is consumed and closes it, so each break admits one command. A zero
    // character or a late key also closes it but returns 0, and the caller treats the character as
    // ordinary input.
    if (ch && time_before(jiffies, u32(port->sysrq))) {
        handle_sysrq(int(ch));
        port->sysrq = 0;
        return 1;
    }
    port->sysrq = 0;
    return 0;
}

void uart_handle_dcd_change(uart_port* port, unsigned status) {
    uart_state* st = port->state;
    port->icount.dcd++;
    if (!st) return;
    // Only a line that watches carrier reacts: carrier arriving wakes openers waiting on
    // open_wait, carrier lost hangs up the tty and so ends blocked reads.
    if (st->port.flags & ASYNC_CHECK_CD) {
        if (status) wake_up_interruptible(&st->port.open_wait);
        else if (st->tty) tty_hangup(st->tty);
    }
}

// Under hardware flow control CTS stops and restarts the transmitter.
void uart_handle_cts_change(uart_port* port, unsigned status) {
    port->icount.cts++;
    tty_struct* tty = port->state ? port->state->tty : nullptr;
    if (!tty || !tty->crtscts) return;
    // hw_stopped remembers the last action, so a repeated report of the same CTS level neither
    // stops nor starts the transmitter again.
    if (tty->hw_stopped) {
        if (status) {
            tty->hw_stopped = false;
            if (port->ops->start_tx) port->ops->start_tx(port);
            uart_write_wakeup(port);
        }
    } else if (!status) {
        tty->hw_stopped = true;
        if (port->ops->stop_tx) port->ops->stop_tx(port);
    }
}

namespace {
void serial_core_reset() {
    sc = {};
    console_state.port.count = 0;
    console_state.port.flags = 0;
    console_state.xmit = circ_buf{};
    console_state.flags = 0;
    console_state.tasklet_scheduled = false;
    console_state.tasklet_runs = 0;
    console_state.uart_port_ = nullptr;
    console_state.direct_ops = nullptr;
    std::memset(console_buffer, 0, sizeof console_buffer);
}

// Before the device model goes: the lines' devices are given back.
void serial_core_devices_reset() {
    MutexLock hold(port_mutex);
    for (auto& [key, tl] : sc.tty_lines) {
        if (!tl->dev) continue;
        device_destroy(tty_class, tty_devt(tl->drv, tl->line));
        tl->dev = nullptr;
    }
}
}  // namespace
kernel_reset_hook(serial_core_reset);
static reset_registrar serial_core_devices_reset_reg(serial_core_devices_reset, -20);
