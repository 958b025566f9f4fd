// The kernel's crash-kernel reservation record.
#include "kern/machdep.h"

resource crashk_res = {0, 0, "Crash kernel", IORESOURCE_BUSY | IORESOURCE_MEM};

static void crashk_res_reset() {
    crashk_res.start = 0;
    crashk_res.end = 0;
}
kernel_reset_hook(crashk_res_reset);
