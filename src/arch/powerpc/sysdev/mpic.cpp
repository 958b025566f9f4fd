// The kernel's MPIC initialisation with the board's interrupt mapping at its end.
#include "sysdev/mpic.h"
#include "board/marlo.h"
#include "kern/irq.h"

void mpic_init(mpic* mpic) {
    // The boot CPU's task priority drops to 0 here; the controller itself is
    // the platform's.  The board maps its sources last.
    marlo_register_interrupts(mpic);
}
