// Interrupts: the SoC's interrupt controller (MPIC) with hardware sources,
// an irq domain that maps them to virtual numbers, and the handler API.
// A model raising a line runs the handlers in hard-interrupt context at
// once, or when the target CPU turns its interrupts back on.
#pragma once
#include <string>
#include "kern/types.h"

typedef int irqreturn_t;
constexpr irqreturn_t IRQ_NONE = 0;
constexpr irqreturn_t IRQ_HANDLED = 1;
constexpr irqreturn_t IRQ_WAKE_THREAD = 2;
typedef irqreturn_t (*irq_handler_t)(int irq, void* dev_id);

constexpr unsigned long IRQF_SHARED = 0x00000080;
constexpr unsigned long IRQF_DISABLED = 0x00000020;
constexpr unsigned long IRQF_TRIGGER_RISING = 0x1;
constexpr unsigned long IRQF_TRIGGER_FALLING = 0x2;
constexpr unsigned long IRQF_TRIGGER_HIGH = 0x4;
constexpr unsigned long IRQF_TRIGGER_LOW = 0x8;

constexpr unsigned IRQ_TYPE_NONE = 0;
constexpr unsigned IRQ_TYPE_EDGE_RISING = 1;
constexpr unsigned IRQ_TYPE_EDGE_FALLING = 2;
constexpr unsigned IRQ_TYPE_EDGE_BOTH = 3;
constexpr unsigned IRQ_TYPE_LEVEL_HIGH = 4;
constexpr unsigned IRQ_TYPE_LEVEL_LOW = 8;

constexpr unsigned NO_IRQ = 0;
typedef unsigned long irq_hw_number_t;

// The irq domain ("irq host" in this kernel).  Virtual numbers start at 16
// and are handed out in order of mapping, so they differ from hardware numbers.
struct irq_host;
irq_host* irq_default_host();
// Fault-injectable as "irq_create_mapping" (then returns NO_IRQ).
unsigned irq_create_mapping(irq_host* host, irq_hw_number_t hw);
unsigned irq_find_mapping(irq_host* host, irq_hw_number_t hw);
void irq_dispose_mapping(unsigned virq);
irq_hw_number_t virq_to_hw(unsigned virq);
int set_irq_type(unsigned virq, unsigned type);
unsigned get_irq_type(unsigned virq);

// The MPIC object of the interrupt set-up.
struct mpic {
    irq_host* irqhost;
    const char* name;
};

// request_irq fails with -EBUSY when the line is taken and either side is
// not shared, -EINVAL for an unmapped number.  Fault-injectable as "request_irq".
int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id);
int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char* name, void* dev_id);
void free_irq(unsigned irq, void* dev_id);
void enable_irq(unsigned irq);
void disable_irq(unsigned irq);
void disable_irq_nosync(unsigned irq);

// ---- The hardware side (models, tests) ----------------------------------------
// Levels stay asserted until lowered; an edge is one delivery.
void irq_hw_raise(irq_hw_number_t hw);   // assert a level source / deliver an edge
void irq_hw_lower(irq_hw_number_t hw);
void irq_hw_pulse(irq_hw_number_t hw);   // one edge
// Deliver a virtual number directly (MSI and other non-MPIC sources).
void irq_deliver_virq(unsigned virq);
// Allocate a virtual number that belongs to no MPIC source (MSI).
unsigned irq_alloc_virq(const std::string& name);
void irq_free_virq(unsigned virq);
// Handler calls per virtual number, for tests.
unsigned long irq_count(unsigned virq);
std::string irq_name(unsigned virq);   // the name given to request_irq, "" when free
