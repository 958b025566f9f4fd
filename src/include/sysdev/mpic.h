// The kernel's MPIC set-up as the board sees it.
#pragma once
struct mpic;
// Sets the boot CPU's task priority to 0 and, as its last step, maps the
// board's interrupts (marlo_register_interrupts).
void mpic_init(mpic* mpic);
