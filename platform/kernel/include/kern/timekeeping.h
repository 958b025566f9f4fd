// System time: the wall clock the kernel keeps on top of virtual time,
// set at boot from the persistent clock and by do_settimeofday.
#pragma once
#include <ctime>
#include "kern/types.h"

constexpr long NSEC_PER_SEC = 1000000000L;
constexpr long TICK_NSEC = NSEC_PER_SEC / 250;   // one jiffy

void getnstimeofday(timespec* ts);
unsigned long get_seconds();
// Sets the wall clock, announces the change, then notify_cmos_timer().
int do_settimeofday(const timespec* tv);
int timekeeping_inject_offset(const timespec* ts);
unsigned long timespec_to_jiffies(const timespec* ts);

// The arch's persistent clock and the clock-sync policy (the card's own
// kernel code; the timekeeping core calls them by name).
void read_persistent_clock(timespec* ts);
int update_persistent_clock(timespec now);
void notify_cmos_timer();
