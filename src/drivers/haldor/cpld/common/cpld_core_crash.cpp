// Crash-time hand-off: the routine the kernel's crash hook calls first on
// every crash entry, and the polled SoC I2C it drives the buses with.
//
// NOT BUILT YET: the routine below does nothing; the mapping of the SoC's
// I2C controllers that it will use is made at load.
#include "cpld_core.h"

u8 __iomem* i2c_iomem = nullptr;

void cpld_set_duplexa_state_non_participant(void) {}
