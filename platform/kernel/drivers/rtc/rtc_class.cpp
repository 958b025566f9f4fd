// The RTC class, rtc_hctosys, and the DS1307 driver.
#include "kern/rtc.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>
#include "kern/device.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/i2c.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/timekeeping.h"

namespace {
// Guards the device list and the id counter in S(). std::mutex is not recursive, so code that
// holds it must not call rtc_device_register, rtc_device_unregister or rtc_class_open, which take
// it themselves.
std::mutex class_lock;
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct rtc_class_state {
    // The list owns its records: they are allocated in rtc_device_register and freed in
    // rtc_device_unregister or rtc_reset.
    std::vector<rtc_device*> rtcs;
    // Unregistering does not give a number back: after rtc0 goes away the next device is rtc1, and
    // rtc_hctosys, which asks for "rtc0", finds nothing until a reset.
    int next_id = 0;
};
rtc_class_state& S() {
    static rtc_class_state s;
    return s;
}

// 2024 is a leap year by the first test, 1900 is not, and 2000 is by the last.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Takes the full year and a month from 0. month_days(2024, 1) is 28 + 1 = 29. The month indexes
// the table unchecked, so the caller tests its range first.
int month_days(int y, int m) {
    static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return d[m] + (m == 1 && leap(y));
}
}  // namespace

// Failure comes back as an encoded error pointer, not null, so callers test it with IS_ERR. The
// name argument only goes to the log; lookups use the generated "rtcN".
rtc_device* rtc_device_register(const char* name, device* dev, const rtc_class_ops* ops, module*) {
    if (fault_should_fail("rtc_device_register")) return static_cast<rtc_device*>(ERR_PTR(-ENOMEM));
    auto* r = new rtc_device;
    std::lock_guard<std::mutex> g(class_lock);
    // The id is taken and the record listed under one hold of the lock, so two registrations
    // cannot share a number.
    r->id = S().next_id++;
    snprintf(r->name, sizeof(r->name), "rtc%d", r->id);
    r->parent = dev;
    r->ops = ops;
    mutex_init_named(&r->ops_lock, "rtc_ops_lock");
    S().rtcs.push_back(r);
    printk(KERN_INFO "%s %s: rtc core: registered %s as %s\n", name, dev ? dev_name(dev) : "", name, r->name);
    return r;
}

// The record is freed only if the list holds it; a null or unlisted pointer changes nothing.
void rtc_device_unregister(rtc_device* r) {
    std::lock_guard<std::mutex> g(class_lock);
    auto& v = S().rtcs;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == r) {
            v.erase(it);
            delete r;
            return;
        }
}

// Hands out the list's own record without counting a reference, so rtc_class_close has nothing to
// undo. The pointer is good until the device is unregistered or the reset runs.
rtc_device* rtc_class_open(const char* name) {
    std::lock_guard<std::mutex> g(class_lock);
    for (rtc_device* r : S().rtcs)
        if (!strcmp(r->name, name)) return r;
    return nullptr;
}
void rtc_class_close(rtc_device*) {}

int rtc_read_time(rtc_device* r, rtc_time* tm) {
    MutexLock hold(r->ops_lock);
    if (!r->ops || !r->ops->read_time) return -EINVAL;
    // The driver fills a local copy, so the caller's time stays untouched when the read fails.
    rtc_time t;
    int rc = r->ops->read_time(r->parent, &t);
    if (rc == 0) *tm = t;
    return rc;
}

int rtc_set_time(rtc_device* r, rtc_time* tm) {
    // Checked before the lock is taken: an impossible date never reaches the driver.
    if (int rc = rtc_valid_tm(tm)) return rc;
    MutexLock hold(r->ops_lock);
    if (!r->ops || !r->ops->set_time) return -EINVAL;
    return r->ops->set_time(r->parent, tm);
}

int rtc_valid_tm(const rtc_time* tm) {
    // The order matters: the month must be known to be 0 to 11 before month_days indexes with it.
    // Years count from 1900, so 70 is 1970. For 29 February 2023 (123, 1, 29) the month has 28
    // days and the result is -EINVAL. Weekday and day of year are not looked at.
    if (tm->tm_year < 70 || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 ||
        tm->tm_mday > month_days(tm->tm_year + 1900, tm->tm_mon) || tm->tm_hour < 0 || tm->tm_hour > 23 ||
        tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 59)
        return -EINVAL;
    return 0;
}

// Splits seconds since 1970 in UTC: 86400 gives year 70, month 0, day 2, weekday 5, day of year 1.
void rtc_time_to_tm(unsigned long time, rtc_time* tm) {
    time_t t = time_t(time);
    struct tm c{};
    gmtime_r(&t, &c);
    *tm = rtc_time{};
    tm->tm_sec = c.tm_sec;
    tm->tm_min = c.tm_min;
    tm->tm_hour = c.tm_hour;
    tm->tm_mday = c.tm_mday;
    tm->tm_mon = c.tm_mon;
    tm->tm_year = c.tm_year;
    tm->tm_wday = c.tm_wday;
    tm->tm_yday = c.tm_yday;
}

// Reads the fields as UTC, whatever the local zone: midnight on 1 January 2000 (100, 0, 1) gives
// 946684800. timegm normalises fields out of range instead of refusing them, so validate first.
s64 rtc_tm_to_time64(const rtc_time* tm) {
    struct tm c{};
    c.tm_sec = tm->tm_sec;
    c.tm_min = tm->tm_min;
    c.tm_hour = tm->tm_hour;
    c.tm_mday = tm->tm_mday;
    c.tm_mon = tm->tm_mon;
    c.tm_year = tm->tm_year;
    return s64(timegm(&c));
}

// ---- The system time from "rtc0" -----------------------------------------------------
// After the board's late init calls, which may have installed RTC hooks.
static int rtc_hctosys() {
    rtc_device* r = rtc_class_open("rtc0");
    if (!r) {
        printk(KERN_ERR "hctosys: unable to open rtc device (rtc0)\n");
        return -ENODEV;
    }
    rtc_time tm;
    int rc = rtc_read_time(r, &tm);
    if (rc) {
        printk(KERN_ERR "hctosys: unable to read the hardware clock\n");
        return rc;
    }
    // A driver's read_time need not validate what it returns, so the date is checked before it can
    // become the system time.
    if (rtc_valid_tm(&tm)) {
        printk(KERN_ERR "hctosys: invalid date/time\n");
        return -EINVAL;
    }
    timespec tv{};
    tv.tv_sec = time_t(rtc_tm_to_time64(&tm));
    do_settimeofday(&tv);
    printk(KERN_INFO "%s: setting system clock to %d-%02d-%02d %02d:%02d:%02d UTC (%u)\n", r->name,
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unsigned(tv.tv_sec));
    return 0;
}
__define_initcall(INITCALL_LATE, rtc_hctosys, 100);

// ---- DS1307 --------------------------------------------------------------------------------
namespace {
namespace ds {
constexpr u8 reg_secs = 0x00;
constexpr u8 bit_ch = 0x80;   // clock halt: the oscillator is stopped
// Seconds, minutes, hours, weekday, day, month and year, in the order both transfers below use.
constexpr u8 nregs = 7;
}  // namespace ds

// One decimal digit per nibble: 0x59 is 5 * 10 + 9 = 59. bin2bcd goes back, for values from 0 to
// 99.
int bcd2bin(u8 v) { return (v >> 4) * 10 + (v & 0xF); }
u8 bin2bcd(int v) { return u8((v / 10) << 4 | (v % 10)); }

i2c_client* client_of(device* dev) { return static_cast<i2c_client*>(dev_get_drvdata(dev)); }

int ds1307_read_time(device* dev, rtc_time* tm) {
    i2c_client* c = client_of(dev);
    u8 r[ds::nregs] = {};
    int n = i2c_smbus_read_i2c_block_data(c, ds::reg_secs, ds::nregs, r);
    // A bus error is passed on as it is; a short block becomes -EIO, since the missing fields
    // would read as zeros.
    if (n != ds::nregs) return n < 0 ? n : -EIO;
    // The masks drop bits that are not part of the number; here it is bit_ch, so 0xB0 still reads
    // as 30 seconds.
    tm->tm_sec = bcd2bin(r[0] & 0x7F);
    tm->tm_min = bcd2bin(r[1] & 0x7F);
    tm->tm_hour = bcd2bin(r[2] & 0x3F);
    // The chip counts weekdays and months from 1, rtc_time from 0.
    tm->tm_wday = bcd2bin(r[3] & 0x07) - 1;
    tm->tm_mday = bcd2bin(r[4] & 0x3F);
    tm->tm_mon = bcd2bin(r[5] & 0x1F) - 1;
    // Two digits counted from 2000: 0x24 gives 24 + 100 = 124, which is 2024.
    tm->tm_year = bcd2bin(r[6]) + 100;
    return rtc_valid_tm(tm);
}

int ds1307_set_time(device* dev, rtc_time* tm) {
    i2c_client* c = client_of(dev);
    // The inverse of the read. Seconds up to 59 encode to at most 0x59, so bit_ch is written as
    // zero and setting the time also keeps the oscillator running.
    const u8 r[ds::nregs] = {bin2bcd(tm->tm_sec), bin2bcd(tm->tm_min), bin2bcd(tm->tm_hour),
                             bin2bcd(tm->tm_wday + 1), bin2bcd(tm->tm_mday), bin2bcd(tm->tm_mon + 1),
                             bin2bcd(tm->tm_year - 100)};
    int rc = i2c_smbus_write_i2c_block_data(c, ds::reg_secs, ds::nregs, r);
    return rc < 0 ? rc : 0;
}

const rtc_class_ops ds1307_ops = {ds1307_read_time, ds1307_set_time};

int ds1307_probe(i2c_client* client, const i2c_device_id*) {
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_I2C_BLOCK | I2C_FUNC_SMBUS_WRITE_BYTE_DATA))
        return -EIO;
    // Also shows whether the chip answers: an error ends the probe before anything is registered.
    s32 secs = i2c_smbus_read_byte_data(client, ds::reg_secs);
    if (secs < 0) return secs;
    // A halted oscillator is started again; the time it shows is stale.
    if (secs & ds::bit_ch) {
        // Writing zero clears bit_ch and the seconds together.
        i2c_smbus_write_byte_data(client, ds::reg_secs, 0);
        printk(KERN_WARNING "rtc-ds1307 %s: SET TIME!\n", dev_name(&client->dev));
    }
    // Must precede the registration: once the device is listed, a read may arrive, and client_of
    // finds the client through this pointer.
    dev_set_drvdata(&client->dev, client);
    rtc_device* rtc = rtc_device_register("rtc-ds1307", &client->dev, &ds1307_ops, nullptr);
    if (IS_ERR(rtc)) {
        dev_set_drvdata(&client->dev, nullptr);
        return int(PTR_ERR(rtc));
    }
    return 0;
}

int ds1307_remove(i2c_client* client) {
    rtc_device* found = nullptr;
    {
        // The lock covers the search only, because rtc_device_unregister takes it again.
        std::lock_guard<std::mutex> g(class_lock);
        for (rtc_device* r : S().rtcs)
            if (r->parent == &client->dev) found = r;
    }
    if (found) rtc_device_unregister(found);
    dev_set_drvdata(&client->dev, nullptr);
    return 0;
}

const i2c_device_id ds1307_id[] = {{"ds1307", 0}, {nullptr, 0}};

i2c_driver ds1307_driver = [] {
    i2c_driver d;
    d.name = "rtc-ds1307";
    d.probe = ds1307_probe;
    d.remove = ds1307_remove;
    d.id_table = ds1307_id;
    return d;
}();

int ds1307_init() { return i2c_add_driver(&ds1307_driver); }
// Before the muxes' driver brings bus 10 up.
device_initcall_seq(ds1307_init, 15);

// Frees the records and restarts the numbering, so the next boot's first clock is rtc0 again.
void rtc_reset() {
    std::lock_guard<std::mutex> g(class_lock);
    for (rtc_device* r : S().rtcs) delete r;
    S() = {};
}
kernel_reset_hook(rtc_reset);
}  // namespace
