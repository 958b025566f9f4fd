// /dev/cpld's ioctl entry: the checks every command passes, the 256-slot
// command table filled once at load from the command rows, and the board's
// switch over the full command number for everything the table does not
// answer.
#include "cpld_core.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"
#include "kern/task.h"

namespace {

namespace cmdbits {
constexpr u32 dir_read = 0x40000000;    // kernel to user: the range must be writeable
constexpr u32 dir_write = 0x80000000;   // user to kernel: the range must be readable
constexpr unsigned size_shift = 16;
// Thirteen bits of size, up to 8191 bytes. The bit above them, 0x20000000, marks the commands with
// neither direction; their size is 0.
constexpr u32 size_mask = 0x1FFF;
constexpr unsigned type_shift = 8;
constexpr u32 type_z = 0x7A;
// Lower numbers are refused at the entry before the table or the switch is consulted.
constexpr u32 first_number = 109;
}  // namespace cmdbits

constexpr unsigned cmd_type(u32 cmd) { return (cmd >> cmdbits::type_shift) & 0xFF; }
constexpr unsigned cmd_nr(u32 cmd) { return cmd & 0xFF; }
constexpr unsigned cmd_size(u32 cmd) { return (cmd >> cmdbits::size_shift) & cmdbits::size_mask; }

// A slot answers only the full number it was registered under.
struct ioctl_slot {
    // Kept in full because the low byte alone is ambiguous: one number can serve several commands
    // that differ in direction or size.
    u32 cmd;
    // Null marks a free slot.
    cpld_ioctl_handler_t handler;
};
ioctl_slot ioctl_hash[256];

// The trace level this file follows.
constexpr int& log_level = cpld_pyxl::zenq_drv_log_level;

// The board's switch: the rows routed to the board, which answer only
// when the table does not.
long cpld_ioctl_switch(u32 cmd, unsigned long arg) {
    for (const cpld_command& c : cpld_commands)
        if (c.route == cpld_route::board && c.number == cmd) return c.handler(arg);
    CPLD_ERR(log_level, "ioctl not implemented: type=%d number=%d\n", int(cmdbits::type_z), int(cmd_nr(cmd)));
    return -ENOTTY;
}

// The legacy entry already runs under the big kernel lock; the compat
// entry takes that same lock so both paths run one command at a time (the
// interrupt queue's head relies on it).  The load fills the command table
// under it too: /dev/cpld is open to callers by then.
class BklHold {
public:
    BklHold() { lock_kernel(); }
    ~BklHold() { unlock_kernel(); }
    BklHold(const BklHold&) = delete;
    BklHold& operator=(const BklHold&) = delete;
};

}  // namespace

// ---- The command table -----------------------------------------------------------------------
int cpld_core_add_ioctl(u32 cmd, cpld_ioctl_handler_t handler) {
    // Replaces whatever the slot held, without a message, and reports success. When two commands
    // share a low byte, the later registration wins. No lock is taken, so registration must not
    // run alongside commands.
    ioctl_hash[cmd_nr(cmd)] = {cmd, handler};
    return 0;
}

int cpld_core_remove_ioctl(u32 cmd) {
    // Clears by the low byte alone: the slot is emptied even if it holds a different full number,
    // so removal must come before a new command takes the slot.
    ioctl_hash[cmd_nr(cmd)] = {0, nullptr};
    return 0;
}

// Success is reported through found rather than the return value, since a handler may return 0 or
// an error of its own. When found is 0, the returned 0 means nothing.
long cpld_core_process_ioctl(u32 cmd, unsigned long arg, int* found) {
    const ioctl_slot& s = ioctl_hash[cmd_nr(cmd)];
    // The handler test comes along with the number because an empty slot has cmd 0 and nothing to
    // call.
    if (s.handler && s.cmd == cmd) {
        *found = 1;
        return s.handler(arg);
    }
    *found = 0;
    return 0;
}

// A slot holds one command: no two rows the table answers share one.
consteval bool table_slots_distinct() {
    for (const cpld_command& a : cpld_commands)
        for (const cpld_command& b : cpld_commands)
            if (&a != &b && a.route != cpld_route::board && b.route != cpld_route::board &&
                cmd_nr(a.number) == cmd_nr(b.number))
                return false;
    return true;
}
static_assert(table_slots_distinct());

long cpld_ioctl_withdrawn(unsigned long) { return -ENOTTY; }
long cpld_ioctl_noop(unsigned long) { return 0; }

void cpld_ioctl_table_fill(void) {
    BklHold hold;   // what cpld_ioctl looks up under it
    for (const cpld_command& c : cpld_commands)
        if (c.route != cpld_route::board) cpld_core_add_ioctl(c.number, c.handler);
    // The board's switch answers those numbers itself.
    for (const cpld_command& c : cpld_commands)
        if (c.route == cpld_route::replaced) cpld_core_remove_ioctl(c.number);
}

// ---- The entries --------------------------------------------------------------------------------
int cpld_ioctl(inode*, file* f, unsigned cmd, kulong arg) {
    const unsigned type = cmd_type(cmd), nr = cmd_nr(cmd);
    if (type != cmdbits::type_z) {
        CPLD_ERR(log_level, "invalid ioctl type: type=%d number=%d\n", int(type), int(nr));
        return -ENOTTY;
    }
    if (nr < cmdbits::first_number) {
        CPLD_ERR(log_level, "invalid ioctl number: type=%d number=%d\n", int(type), int(nr));
        return -ENOTTY;
    }
    // Placed after the number checks, so an unprivileged caller gets -ENOTTY for a foreign command
    // and -EPERM for one that could be valid.
    if (!capable(CAP_SYS_ADMIN)) {
        CPLD_INFO(log_level, "cpld ioctl invalid permission\n");
        return -EPERM;
    }
    // A value command with a direction bit is checked as if it were a
    // pointer, as the kernel has always done here.
    if ((cmd & cmdbits::dir_read) && !access_ok(VERIFY_WRITE, uaddr_t(arg), cmd_size(cmd))) {
        CPLD_ERR(log_level, "address not writeable\n");
        return -EFAULT;
    }
    // The direction is named from the user's side: a write command makes the kernel read the
    // range. For 0x800C7A9C that is 12 bytes from arg. Commands with neither bit skip both checks.
    if ((cmd & cmdbits::dir_write) && !access_ok(VERIFY_READ, uaddr_t(arg), cmd_size(cmd))) {
        CPLD_ERR(log_level, "address not readable\n");
        return -EFAULT;
    }
    // A missing file is treated like a missing context, so both end in -ENODEV.
    auto* ctx = static_cast<cpld_ctx*>(f ? f->private_data : nullptr);
    if (!ctx) {
        CPLD_ERR(log_level, "invalid context\n");
        return -ENODEV;
    }
    if (!ctx->device) {
        CPLD_ERR(log_level, "invalid device\n");
        return -ENODEV;
    }

    int found = 0;
    // The table goes first, so a registered command takes precedence over a switch case with the
    // same full number.
    long rc = cpld_core_process_ioctl(cmd, arg, &found);
    if (found) return int(rc);

    CPLD_TRACE(log_level, "ioctl not found in subscribed list: type=%d number=%d\n", int(cmdbits::type_z), int(nr));
    return int(cpld_ioctl_switch(cmd, arg));
}

long cpld_ioctl32(file* f, unsigned cmd, kulong arg) {
    BklHold serial;
    return cpld_ioctl(nullptr, f, cmd, arg);
}
