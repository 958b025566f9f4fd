// Crash-kernel reservation, as the kernel's kexec code keeps it.
#pragma once
#include "kern/memory.h"

// [start, end] of the crash kernel's memory (physical); both 0 when none.
extern resource crashk_res;
