// The CPLD interrupt event queue: the event record, the queue and pool
// and the chassis throttle (the four CPLD lines' registers are in
// board/cpld_regs.h).  The handlers append; only the /dev/cpld commands
// inspect, mark and remove the head.
#pragma once
#include "kern/irq.h"
#include "kern/types.h"

// One queued interrupt.  On the card the two links are 4-byte pointers, so
// the record is 24 bytes there.
struct cpld_interrupt_event {
    cpld_interrupt_event* next;
    cpld_interrupt_event* prev;
    u32 type;      // cpld_intr_type
    u32 status;    // the line's status register as the handler read it
    u32 status2;   // chassis: the second chassis status word; 0 otherwise
    u32 seen;      // set by the type query while the event is the head
};
static_assert(sizeof(void*) != 4 || sizeof(cpld_interrupt_event) == 24);

namespace cpld_intr_type {
constexpr u32 local = 1, chassis = 2, card = 3, duplexa = 4;
}

// The chassis mask record (the chassis enable's request, the mask disable's
// request, the mask status reply): bytes 0-13 name bits of the first mask,
// and on the spire card bytes 15-20 bits of the second (byte 17 unused).
constexpr u8 cpld_chassis_mask_bits[14] = {0, 1, 2, 3, 6, 8, 12, 16, 17, 20, 21, 22, 25, 26};
struct cpld_chassis2_mask_byte { u8 byte; u8 bit; };
constexpr cpld_chassis2_mask_byte cpld_chassis2_mask_bits[] = {{15, 0}, {16, 1}, {18, 3}, {19, 4}, {20, 5}};
constexpr unsigned cpld_chassis_mask_len = 15, cpld_chassis_mask_len_spire = 21;

// The chassis throttle.
constexpr unsigned cpld_chasint_threshold = 300;
constexpr u32 cpld_chasint_throttle_flags = 0x3801B;
constexpr u32 cpld_chasint_throttle_sources = 0x1B;   // chassis sources 0, 1, 3 and 4

// Queue: 0, or -ENOMEM when no element could be had (the event is lost).
int cpld_core_interrupt_enqueue(u32 type, u32 status, u32 status2);
void cpld_core_interrupt_dequeue(cpld_interrupt_event* event);
// The head's type when there is one (0 when the queue is empty); marks it seen.
u32 cpld_core_interrupt_mark_head_seen(void);
// When the head is a seen event of `type`: its status words, true.
bool cpld_core_interrupt_seen_head(u32 type, u32* status, u32* status2);
// Removes the head when it is a seen event of `type`, in one hold of the
// queue's lock, so two callers can never remove one event twice.
bool cpld_core_interrupt_remove_seen(u32 type);

void cpld_core_rp_incr_pending_cnt(void);
void cpld_core_rp_decr_pending_cnt(void);
int cpld_core_rp_throttle_chasint(void);
int cpld_core_rp_unthrottle_chasint_check(void);
void cpld_core_rp_disable_chasint(u32 flags);
void cpld_core_rp_clear_chasint(u32 flags);

irqreturn_t cpld_core_rp_local_interrupt_handler(void);
irqreturn_t cpld_pyxl_rp_card_interrupt_handler(void);

// Indexed by the duplexa link-state nibble (register 0x03C bits 8-11):
// byte 0 the slot that holds the link, or 0xFF for a nibble that names none.
extern const u8 link_state_tbl[16][3];
