// The RTC class ("rtc0", "rtc1"... in registration order), the kernel's
// calendar helpers, and rtc_hctosys: the system time from "rtc0" at late
// init.
#pragma once
#include "kern/sync.h"
#include "kern/types.h"

struct device;
struct module;

// Year since 1900, month 0 to 11, as the kernel's.
struct rtc_time {
    int tm_sec = 0, tm_min = 0, tm_hour = 0, tm_mday = 0, tm_mon = 0, tm_year = 0, tm_wday = 0, tm_yday = 0,
        tm_isdst = 0;
};

struct rtc_class_ops {
    int (*read_time)(device* dev, rtc_time* tm) = nullptr;
    int (*set_time)(device* dev, rtc_time* tm) = nullptr;
};

struct rtc_device {
    char name[20] = {};    // "rtc0"
    int id = 0;
    device* parent = nullptr;
    const rtc_class_ops* ops = nullptr;
    struct mutex ops_lock;
};

// fault: "rtc_device_register"; ERR_PTR on failure.
rtc_device* rtc_device_register(const char* name, device* dev, const rtc_class_ops* ops, module* owner);
void rtc_device_unregister(rtc_device* rtc);
rtc_device* rtc_class_open(const char* name);   // nullptr when absent
void rtc_class_close(rtc_device* rtc);
int rtc_read_time(rtc_device* rtc, rtc_time* tm);
int rtc_set_time(rtc_device* rtc, rtc_time* tm);
int rtc_valid_tm(const rtc_time* tm);   // 0 or -EINVAL
void rtc_time_to_tm(unsigned long time, rtc_time* tm);
// Seconds since 1970 (negative before it).
s64 rtc_tm_to_time64(const rtc_time* tm);
