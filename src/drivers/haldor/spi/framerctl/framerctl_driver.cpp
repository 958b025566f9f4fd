// framerctl's device layer: /dev/framerctl and its 'd' ioctls,
// /proc/driver/framerctl and the sysctls under /proc/sys/framerctl.
#include "kern/chrdev.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/task.h"
#include "framerctl.h"

namespace framerctl_driver_unit { int zenq_drv_log_level = 0; }
module_param_named(zenq_drv_log_level, framerctl_driver_unit::zenq_drv_log_level, int, 0);
// The trace level this file follows.
static constexpr int& log_level = framerctl_driver_unit::zenq_drv_log_level;

// One record serves the whole driver: each open file points at it, and its semaphore is usable
// only after framerctl_register_miscdev has initialised it.
framerctl_data_t framerctl_data;

namespace {
// ---- ioctl numbers (type 'd', PowerPC encoding) ---------------------------------------------
namespace cmd {
// Direction sits in the top bits, the argument size from bit 16, the type in bits 8-15 and the
// command number in the low byte: 0x80046401 is write, 4 bytes, 0x64 ('d'), number 1.
constexpr unsigned set_mode = 0x80046401;
constexpr unsigned framing = 0x80046402;
constexpr unsigned line_code = 0x80046403;
constexpr unsigned bert = 0x80046404;
constexpr unsigned lbo = 0x80046405;
constexpr unsigned get_alarms = 0x40046406;
constexpr unsigned ssm_tx_on = 0x8004640A;
constexpr unsigned ssm_tx_off = 0x8004640B;
constexpr unsigned ssm_rx_on = 0x8004640C;
constexpr unsigned ssm_rx_off = 0x8004640D;
constexpr unsigned lloopback = 0x8004640E;
// The four record commands encode size 2 instead of 4, which is what makes framerctl_ioctl skip
// the value fetch for them.
constexpr unsigned DS2155_IOCG_SR = 0x4002640F;
constexpr unsigned DS2155_IOCS_SR = 0x80026410;
constexpr unsigned DS2155_IOCG_IMR = 0x40026411;
constexpr unsigned DS2155_IOCS_IMR = 0x80026412;
constexpr unsigned int_info = 0x40046413;
constexpr unsigned ssm_read = 0x80046414;
constexpr unsigned ssm_write = 0x80046415;
constexpr unsigned clk_2048 = 0x80046416;
constexpr unsigned tx_on_off = 0x80046417;
constexpr unsigned impedance = 0x80046418;
constexpr unsigned e1_unframed = 0x80046419;
}  // namespace cmd
constexpr unsigned ioc_type_framerctl = 'd';
constexpr unsigned ioc_dir_read = 0x40000000;    // bit 30: the kernel writes the argument
constexpr unsigned ioc_dir_write = 0x80000000;   // bit 31: the kernel reads it
unsigned ioc_type(unsigned c) { return (c >> 8) & 0xFF; }
// The mask keeps 13 size bits and drops the direction bits above them: 0x80026410 gives 0x8002,
// then 2.
unsigned ioc_size(unsigned c) { return (c >> 16) & 0x1FFF; }
constexpr unsigned value_size = 4;
constexpr unsigned record_size = 2;              // {index, value}

// These are the values set_mode accepts; the CC and J1 modes that framerctl_mode can answer cannot
// be requested here.
constexpr int FRAMERCTL_MODE_REQ_T1 = 1, FRAMERCTL_MODE_REQ_E1 = 2;

// ---- Status and interrupt-mask records --------------------------------------------------------
struct RecordCmd {
    bool mask;          // interrupt-mask registers, else status
    bool get;           // copy the register back into the record
    // Names the command in the log when the record cannot be copied in; set_fail does so when it
    // cannot be copied back, so the set commands leave that one empty.
    const char* get_fail;
    const char* set_fail;
};

// Runs with the semaphore held by framerctl_ioctl. The get commands also copy the record in first,
// because its first byte selects the register; the second byte is then overwritten with what the
// chip holds.
int framerctl_record(uaddr_t arg, const RecordCmd& rc) {
    u8 rec[record_size];
    if (copy_from_user(rec, arg, record_size)) {
        FRAMERCTL_ERR(log_level, "%s failed to get user data\n", rc.get_fail);
        return -EFAULT;
    }
    // Valid indexes are 0 to 4. Index 5 would land on 0x1E or 0x1F, which are the E1 control and
    // T1 SSM control registers and no longer status or mask ones.
    if (rec[0] >= framer_reg::status_regs) return -EINVAL;
    // Status and mask registers alternate, hence the step of two: index 2 gives status 0x18 or
    // mask 0x19.
    u8 reg = u8((rc.mask ? framer_reg::mask0 : framer_reg::status0) + 2 * rec[0]);
    if (!rc.get) {
        framerctl_wr(reg, rec[1]);
        return 0;
    }
    rec[1] = framerctl_rd(reg);
    if (copy_to_user(arg, rec, record_size)) {
        FRAMERCTL_ERR(log_level, "%s failed to set user data\n", rc.set_fail);
        return -EFAULT;
    }
    return 0;
}

// Stores a single byte at the user's address although the commands using it encode size 4; the
// three bytes after it stay as the caller left them.
int put_byte(u8 v, uaddr_t arg) { return put_user_u8(v, arg) ? -EFAULT : 0; }

// One command under the semaphore.
int framerctl_dispatch(unsigned c, uaddr_t arg, int value) {
    int rtn = 0;
    // Cases may return directly because the caller releases the semaphore. Those that go through
    // put_byte, framerctl_record or put_user_u32 use arg as a user address; the others work on the
    // value already fetched from it.
    switch (c) {
    case cmd::set_mode:
        if (value == FRAMERCTL_MODE_REQ_T1) return framerctl_t1_defaults();
        if (value == FRAMERCTL_MODE_REQ_E1) return framerctl_e1_defaults();
        FRAMERCTL_ERR(log_level, "Invalid mode requested\n");
        return -EFAULT;
    case cmd::framing:
        // Only the low byte counts as the code, so 0x101 selects the same framing as 1. The line
        // code is cut the same way, while bert and lbo pass the whole value on.
        rtn = framerctl_framing(value & 0xFF);
        FRAMERCTL_INFO(log_level, "framing: %d error: %d\n", value & 0xFF, rtn);
        return rtn;
    case cmd::line_code:
        rtn = framerctl_coding(value & 0xFF);
        FRAMERCTL_INFO(log_level, "linecode: %d error: %d\n", value & 0xFF, rtn);
        return rtn;
    case cmd::bert:
        rtn = framerctl_bertpattern(value);
        FRAMERCTL_INFO(log_level, "bertpattern: %d error: %d\n", value, rtn);
        return rtn;
    case cmd::lbo:
        rtn = framerctl_lbo(value);
        FRAMERCTL_INFO(log_level, "lbo: %d error: %d\n", value, rtn);
        return rtn;
    case cmd::get_alarms: return put_byte(framerctl_get_alarms(), arg);
    case cmd::ssm_tx_on: framerctl_ssm_tx_on_off(true); return 0;
    case cmd::ssm_tx_off: framerctl_ssm_tx_on_off(false); return 0;
    case cmd::ssm_rx_on: framerctl_ssm_rx_on_off(true); return 0;
    case cmd::ssm_rx_off: framerctl_ssm_rx_on_off(false); return 0;
    // The low byte alone decides: 1 turns the loopback on, but 0x100 turns it off. The transmitter
    // switch tx_on_off follows the same rule.
    case cmd::lloopback: framerctl_lloopback_on_off((value & 0xFF) != 0); return 0;
    case cmd::DS2155_IOCG_SR: return framerctl_record(arg, {false, true, "DS2155_IOCG_SR", "DS2155_IOCG_SR"});
    case cmd::DS2155_IOCS_SR: return framerctl_record(arg, {false, false, "DS2155_IOCS_SR", ""});
    case cmd::DS2155_IOCG_IMR: return framerctl_record(arg, {true, true, "framerctl_IOCG_IMR", "DS2155_IOCG_IMR"});
    case cmd::DS2155_IOCS_IMR: return framerctl_record(arg, {true, false, "DS2155_IOCS_IMR", ""});
    case cmd::int_info:
        // Unlike the alarm and SSM reads, this stores a full 32-bit word, with the register's low
        // five bits in it.
        return put_user_u32(framerctl_rd(framer_reg::int_info) & framer_reg::int_info_mask, arg) ? -EFAULT : 0;
    case cmd::ssm_read: return put_byte(framerctl_ssm_read(), arg);
    case cmd::ssm_write: framerctl_ssm_write(u8(value & 0xFF)); return 0;
    case cmd::clk_2048: return framerctl_2048_clk_mode_on_off(value);
    case cmd::tx_on_off: framerctl_tx_on_off((value & 0xFF) != 0); return 0;
    case cmd::impedance: return framerctl_impedance_config(value);
    case cmd::e1_unframed:
        rtn = framerctl_e1_unframed(value);
        FRAMERCTL_INFO(log_level, "E1 unframed : %d error: %d\n", value, rtn);
        return rtn;
    default:
        FRAMERCTL_INFO(log_level, "invalid command\n");
        return -ENOTTY;
    }
}

// Everything that can be refused without the chip is checked first, so a wrong type, a missing
// capability or a bad address range returns before the semaphore is touched.
long framerctl_ioctl(file* f, unsigned c, kulong arg) {
    FRAMERCTL_INFO(log_level, "cmd = %u arg = %08X\n", c, unsigned(arg));
    if (ioc_type(c) != ioc_type_framerctl) {
        FRAMERCTL_ERR(log_level, "invalid ioctl type\n");
        return -ENOTTY;
    }
    if (!capable(CAP_SYS_ADMIN)) {
        FRAMERCTL_INFO_ABOVE(log_level, 0, "invalid permission\n");
        return -EPERM;
    }
    // access_ok checks just the address range, for the size encoded in the command; the user
    // copies further down can still fault and have their own error returns.
    if ((c & ioc_dir_read) && !access_ok(VERIFY_WRITE, arg, ioc_size(c))) {
        FRAMERCTL_ERR(log_level, "address not writeable\n");
        return -EFAULT;
    }
    if ((c & ioc_dir_write) && !access_ok(VERIFY_READ, arg, ioc_size(c))) {
        FRAMERCTL_ERR(log_level, "address not readable\n");
        return -EFAULT;
    }
    auto* data = static_cast<framerctl_data_t*>(f->private_data);
    if (!data) {
        FRAMERCTL_ERR(log_level, "invalid context\n");
        return -ENODEV;
    }
    // The misc device can be opened before registration has stored spidata, and a file can stay
    // open after unregistration has cleared it; both cases end here.
    if (!data->spidata) {
        FRAMERCTL_ERR(log_level, "invalid device\n");
        return -ENODEV;
    }
    // The value is read only as far as the argument reaches: the record
    // commands pass two bytes, and the two after them are not theirs.
    u32 value = 0;
    // Commands that ignore the value, such as ssm_tx_on, also encode size 4, so their callers must
    // still pass a readable 4-byte argument.
    if (ioc_size(c) >= value_size && get_user_u32(&value, arg)) {
        FRAMERCTL_ERR(log_level, "user input-get failed\n");
        return -EFAULT;
    }
    // A signal during the wait ends the call before any register is touched, so the kernel may
    // restart it without repeating a chip operation.
    if (down_interruptible(&data->sem)) {
        FRAMERCTL_ERR(log_level, "semaphore acquire failed\n");
        return -ERESTARTSYS;
    }
    int rtn = framerctl_dispatch(c, arg, int(value));
    up(&data->sem);
    FRAMERCTL_INFO(log_level, "rtn = %d\n", rtn);
    return rtn;
}

int framerctl_open(inode* i, file* f) {
    if (f->private_data) {
        FRAMERCTL_ERR(log_level, "invalid context\n");
        return -ENODEV;
    }
    if (iminor(i) != FRAMERCTL_MINOR) {
        FRAMERCTL_ERR(log_level, "invalid minor number: %d\n", int(iminor(i)));
        return -ENODEV;
    }
    // All open files share the global record; nothing is allocated per open, so release has
    // nothing to free and merely clears the pointer.
    f->private_data = &framerctl_data;
    return 0;
}

int framerctl_release(inode* i, file* f) {
    if (!f->private_data) {
        FRAMERCTL_ERR(log_level, "invalid context\n");
        return -ENODEV;
    }
    f->private_data = nullptr;
    return 0;
}

// The same handler serves 32-bit callers because the arguments are fixed 4-byte values or 2-byte
// records, with no pointers or longs inside to convert.
const file_operations framerctl_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = framerctl_ioctl,
    .compat_ioctl = framerctl_ioctl,
    .open = framerctl_open,
    .release = framerctl_release,
};

miscdevice framerctl_miscdev = {.minor = FRAMERCTL_MINOR, .name = "framerctl", .fops = &framerctl_fops};

// ---- /proc/driver/framerctl ---------------------------------------------------------------------
const char* on_off(u8 alarms, u8 bit) { return alarms & bit ? "On" : "Off"; }

// The semaphore is held over the whole dump, so no ioctl or sysctl write changes the chip between
// the mode line and the last register; ioctls wait until all registers have been read.
int framerctl_proc_show(seq_file* m, void*) {
    down(&framerctl_data.sem);
    const char* mode = framerctl_get_mode_str();
    u8 a = framerctl_get_alarms();
    // Each alarm has its own bit: 0x5 prints LOF=On, LOS=Off, AIS=On, YEL=Off.
    seq_printf(m, "Mode: %s\nAlarms: LOF=%s; LOS=%s; AIS=%s; YEL=%s\n", mode, on_off(a, 0x1), on_off(a, 0x2),
               on_off(a, 0x4), on_off(a, 0x8));
    // The register number is passed as a u8, so size must not exceed 256; a larger one would wrap
    // and show the first registers again.
    for (unsigned r = 0; r < framerctl_data.spidata->size; r++) {
        // Starts a new row every 16 registers; at register 0 it also leaves a blank line below the
        // alarms.
        if (r % 16 == 0) seq_putc(m, '\n');
        u8 v = 0;   // a register that cannot be read shows 00
        framerctl_read_reg(framerctl_data.spidata, u8(r), &v);
        seq_printf(m, " %02X", v);
    }
    seq_putc(m, '\n');
    up(&framerctl_data.sem);
    return 0;
}

int framerctl_proc_open(inode* i, file* f) { return single_open(f, framerctl_proc_show, nullptr); }

const file_operations framerctl_proc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = framerctl_proc_open,
    .release = single_release,
};

// ---- /proc/sys/framerctl ------------------------------------------------------------------------
int framerctl_debug = 0;
// Writing this file just remembers the number; the chip is written when the value file is written.
// Register 32 followed by value 8 puts 0x08 into loopback (0x20), setting the local loopback bit
// and clearing the others.
int framerctl_register = 0;
int framerctl_value = 0;

int framerctl_debug_handler(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    int rc = proc_dointvec(table, write, buffer, lenp, ppos);
    // The level changes only after a successful parse, so a malformed write leaves it alone. The
    // SPI and framer units keep their own levels.
    if (write && rc == 0) log_level = framerctl_debug;
    return rc;
}

// A raw register write: the low byte of the value into the register named
// by the low byte of framerctl_register.
int framerctl_value_handler(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    int rc = proc_dointvec(table, write, buffer, lenp, ppos);
    // Reading the file returns the number last stored here, not the chip's register. A write of no
    // length carries no number and must not send the old one again.
    if (!write || rc != 0 || *lenp == 0) return rc;
    down(&framerctl_data.sem);
    // spidata is tested under the semaphore, the same one that framerctl_unregister_miscdev holds
    // while clearing it.
    if (framerctl_data.spidata) framerctl_wr(u8(framerctl_register & 0xFF), u8(framerctl_value & 0xFF));
    up(&framerctl_data.sem);
    // Logs the full integers, not the bytes sent: a value of 0x1FF appears as 1ff while the
    // register receives 0xFF.
    printk("Write to Addr=%x Value=%x\n", unsigned(framerctl_register), unsigned(framerctl_value));
    return rc;
}

// The empty last entry ends the table for the sysctl code and must stay last.
ctl_table framerctl_ctl_table[] = {
    {.procname = "debug", .data = &framerctl_debug, .maxlen = sizeof(int), .mode = 0644, .proc_handler_ = framerctl_debug_handler},
    {.procname = "register", .data = &framerctl_register, .maxlen = sizeof(int), .mode = 0644, .proc_handler_ = proc_dointvec},
    {.procname = "value", .data = &framerctl_value, .maxlen = sizeof(int), .mode = 0644, .proc_handler_ = framerctl_value_handler},
    {},
};

ctl_table framerctl_root_table[] = {
    {.procname = "framerctl", .mode = 0555, .child = framerctl_ctl_table},
    {},
};
}  // namespace

int framerctl_register_miscdev(framerctl_spidata* sd) {
    sema_init(&framerctl_data.sem, 1);
    // The chip first: a call on any of the files below may come the moment
    // it exists, and the /proc show reads the chip without a check.
    framerctl_data.spidata = sd;
    int rc = misc_register(&framerctl_miscdev);
    if (rc) {
        FRAMERCTL_ERR(log_level, "can't register misc device\n");
        framerctl_data.spidata = nullptr;
        return rc;
    }
    framerctl_data.sysctl = register_sysctl_table(framerctl_root_table);
    framerctl_data.proc = proc_create("driver/framerctl", 0444, nullptr, &framerctl_proc_fops);
    if (!framerctl_data.proc) FRAMERCTL_ERR(log_level, "failed to create /proc entry for driver/%s\n", "framerctl");
    return 0;
}

void framerctl_unregister_miscdev() {
    if (framerctl_data.sysctl) unregister_sysctl_table(framerctl_data.sysctl);
    framerctl_data.sysctl = nullptr;
    // Removed before spidata is cleared, because framerctl_proc_show uses spidata without testing
    // it.
    if (framerctl_data.proc) remove_proc_entry("driver/framerctl", nullptr);
    framerctl_data.proc = nullptr;
    misc_deregister(&framerctl_miscdev);
    // A file opened before stays open: an operation already past its
    // checks finishes before the chip goes, later ones find no device.
    down(&framerctl_data.sem);
    framerctl_data.spidata = nullptr;
    up(&framerctl_data.sem);
}
