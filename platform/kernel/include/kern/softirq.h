// Soft interrupts beside the timers: an action per number, raised per CPU
// context and run at the next point where softirqs may run (bottom halves
// back on, an interrupt's end, a spinlock's release), in softirq context.
#pragma once

enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    NR_SOFTIRQS = 10
};
void open_softirq(int nr, void (*action)());
// Marks nr pending on the calling context; runs at once only when called
// where softirqs may run and the caller then reaches such a point.
void raise_softirq(int nr);
// Runs what is pending now, when the calling context may.
void do_softirq();
// Softirqs run so far (all numbers): tests see that a raise was served.
unsigned long softirqs_run();
