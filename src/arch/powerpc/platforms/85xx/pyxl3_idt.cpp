// Configuration of the spire card's IDT PCIe switch over the SoC I2C.
#include "board/marlo.h"
#include "kern/machdep.h"

static unsigned idt_fixup_calls;

// The switch configuration proper comes with the I2C bring-up; for now only
// the call is recorded.
void pyxl3_idt_switch_fixup() { idt_fixup_calls++; }

unsigned pyxl3_idt_switch_fixup_calls() { return idt_fixup_calls; }

static void pyxl3_idt_reset() { idt_fixup_calls = 0; }
kernel_reset_hook(pyxl3_idt_reset);
