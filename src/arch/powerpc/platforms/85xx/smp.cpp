// Secondary-core release (spin table) and the kexec CPU shutdown.
#include "board/marlo.h"

// Spin-table properties and SMP operations: filled in with the secondary
// CPU release.
void mpc85xx_smp_init() {}

// Stops the watchdog on each CPU on the way into the next kernel.
void smp_kexec_cpu_down_wdt_disabled(int crash_shutdown, int secondary) {}
