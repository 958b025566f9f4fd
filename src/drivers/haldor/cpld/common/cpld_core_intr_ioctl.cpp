// The manager's side of the interrupt event queue on /dev/cpld: the type
// query marks the head seen, a status command of the head's type returns
// the status as queued, and the clear command of that type removes it.
// Without a seen head of their type the status and clear commands work on
// the live registers instead.  Registers are read and written under
// cpld_lock; the queue's lock is taken separately, never nested inside it,
// and no lock is held across a user copy.
#include <array>
#include "board/pyxl3.h"
#include "cpld_cmd_table.h"
#include "cpld_core.h"
#include "cpld_core_intr.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"
#include "kern/task.h"

using namespace cpld_reg;

namespace {

// One reply or request byte per entry, in record order.
struct FlagBit { u8 bit; u8 width; };
// The zero width sends put_flags down its zero branch, so the bit number 0xFF never becomes a
// shift count; shifting a 32-bit word that far would be undefined.
constexpr FlagBit none{0xFF, 0};   // a byte that is always 0

// An entry's position is its reply byte, so reordering the table changes the layout user space
// sees. Bit 16 lands in byte 11, for example, because the constant zero takes byte 10.
constexpr FlagBit local_status_rec[] = {{0, 1},  {3, 1},  {4, 1},  {5, 1},  {6, 1},  {7, 1},  {8, 1},
                                        {9, 1},  {10, 1}, {11, 1}, none,    {16, 1}, {18, 1}, {19, 1},
                                        {20, 1}, {21, 1}, {24, 1}, {25, 1}, {26, 1}, {27, 1}};
// Longer than the table: its 20 entries fill bytes 0-19, and bytes 20-26 go out as the zeros the
// record was initialised with.
constexpr size_t local_status_len = 27;

// The same bits in the same order as cpld_chassis_mask_bits, so bytes 0-13 name the same sources
// in the status reply and in the mask record. Bytes 14-16 stay zero.
constexpr FlagBit chassis_status_rec[] = {{0, 1},  {1, 1},  {2, 1},  {3, 1},  {6, 1},  {8, 1},  {12, 1},
                                          {16, 1}, {17, 1}, {20, 1}, {21, 1}, {22, 1}, {25, 1}, {26, 1}};
// Not in bit order: bit 1 comes last, in byte 21, after bit 5 in byte 20.
constexpr FlagBit chassis2_status_rec[] = {{0, 1}, {3, 1}, {4, 1}, {5, 1}, {1, 1}};   // bytes 17-21
// The spire reply is the plain 17 bytes followed by the five of chassis2_status_rec, 17 + 5 = 22.
constexpr size_t chassis_status_len = 17, chassis_status_len_spire = 22, chassis2_first = 17;

constexpr FlagBit card_status_rec[] = {{0, 1},  {1, 1},  {2, 1},  {8, 1},  {16, 1}, {10, 1}, {18, 1},
                                       {26, 1}, {11, 1}, {19, 1}, {27, 1}, {12, 1}, {20, 1}, {13, 1},
                                       {21, 1}, {14, 1}, {22, 1}, {15, 1}, {23, 1}};
constexpr size_t card_status_len = 19;

// Bytes 5-7 come from link_state_tbl.
constexpr FlagBit duplexa_status_head[] = {{0, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
// A width of 2 puts a whole two-bit field into one byte, so bytes 9, 10, 12 and 13 can hold 0 to 3
// where the others hold 0 or 1.
constexpr FlagBit duplexa_status_tail[] = {{13, 1}, {16, 2}, {18, 2}, {20, 1}, {24, 2},
                                           {26, 2}, {28, 1}, {30, 1}, {31, 1}};   // bytes 8-16
// Five head bytes, three from link_state_tbl and nine tail bytes.
constexpr size_t duplexa_status_len = 17;

// Must be at least the longest record length, now 27: put_flags, put_rec and get_rec do not check
// their positions or lengths against it.
constexpr size_t max_rec = 32;
using Rec = std::array<u8, max_rec>;

// Spreads bit fields of one register word over consecutive bytes from `at`. With the entry {16, 2}
// and the word 0x00020000, the shift gives 2 and the mask 3 keeps it, so the byte is 2.
template <size_t N> void put_flags(Rec& r, size_t at, const FlagBit (&table)[N], u32 word) {
    for (size_t i = 0; i < N; i++) {
        const FlagBit& f = table[i];
        r[at + i] = f.width ? u8((word >> f.bit) & ((1u << f.width) - 1)) : 0;
    }
}

bool rp_card() { return tolva_gbdtype == 16; }
bool spire() { return pyxl3_is_spire_pyxl() == 1; }
int& core_level() { return cpld_core::zenq_drv_log_level; }
int& board_level() { return cpld_pyxl::zenq_drv_log_level; }

// For a single access by a caller that does not hold cpld_lock. Where two accesses must belong
// together, the commands take the lock themselves and use cpld_read and cpld_write.
u32 read_locked(u32 reg) { return cpld_read_locked(reg); }
void write_locked(u32 reg, u32 value) { cpld_write_locked(reg, value); }

// copy_to_user returns the number of bytes it could not copy, so a partial copy is also reported
// as -EFAULT. The copy may sleep on a page fault, which is why callers build the record on the
// stack and come here with no spinlock held.
long put_rec(unsigned long arg, const Rec& r, size_t len) {
    return copy_to_user(uaddr_t(arg), r.data(), len) ? -EFAULT : 0;
}
// The fill comes first because callers pass an uninitialised record; bytes past `len` then read as
// "not requested".
long get_rec(unsigned long arg, Rec& r, size_t len) {
    r.fill(0);
    return copy_from_user(r.data(), uaddr_t(arg), len) ? -EFAULT : 0;
}

u32 bit_if(bool on, unsigned bit) { return on ? 1u << bit : 0; }

}  // namespace

// A nibble is valid only when its bits 1 and 2 differ. The row is then bit 2, bit 3 and bit 0:
// nibble 5 (0101) gives {1, 0, 1}, nibble 10 (1010) gives {0, 1, 0}. Nibble 6 has both bits set,
// so its whole row is 0xFF.
const u8 link_state_tbl[16][3] = {
#define CPLD_LINK_ROW(i) \
    {(((i) >> 1) & 1) != (((i) >> 2) & 1) ? u8(((i) >> 2) & 1) : u8(0xFF), \
     (((i) >> 1) & 1) != (((i) >> 2) & 1) ? u8(((i) >> 3) & 1) : u8(0xFF), \
     (((i) >> 1) & 1) != (((i) >> 2) & 1) ? u8((i) & 1) : u8(0xFF)}
    CPLD_LINK_ROW(0),  CPLD_LINK_ROW(1),  CPLD_LINK_ROW(2),  CPLD_LINK_ROW(3),
    CPLD_LINK_ROW(4),  CPLD_LINK_ROW(5),  CPLD_LINK_ROW(6),  CPLD_LINK_ROW(7),
    CPLD_LINK_ROW(8),  CPLD_LINK_ROW(9),  CPLD_LINK_ROW(10), CPLD_LINK_ROW(11),
    CPLD_LINK_ROW(12), CPLD_LINK_ROW(13), CPLD_LINK_ROW(14), CPLD_LINK_ROW(15),
#undef CPLD_LINK_ROW
};

// Marking the head here is what lets the later status and clear commands of its type act on the
// queued event. The reply has one byte per type: a chassis head (type 2) gives 0, 1, 0, 0, and an
// empty queue gives four zeros. The mark stays even if the copy to the user fails.
long cpld_ioctl_rp_irq_status(unsigned long arg) {
    CPLD_TRACE(core_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_rp_irq_status"));
    u32 type = cpld_core_interrupt_mark_head_seen();
    Rec r{};
    if (type >= cpld_intr_type::local && type <= cpld_intr_type::duplexa) r[type - 1] = 1;
    return put_rec(arg, r, 4);
}

// ---- Local ---------------------------------------------------------------------------------
long cpld_ioctl_pyxl_local_interrupt_status(unsigned long arg) {
    CPLD_TRACE(board_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_pyxl_local_interrupt_status"));
    if (!rp_card()) return -EINVAL;
    Rec r{};
    put_flags(r, 0, local_status_rec, read_locked(rp_locint_status));   // always the live register
    return put_rec(arg, r, local_status_len);
}

long cpld_ioctl_pyxl_local_interrupt_clear(unsigned long arg) {
    CPLD_TRACE(board_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_pyxl_local_interrupt_clear"));
    if (!rp_card()) return -EINVAL;
    // The argument is the request itself, not a pointer. Its bits are renumbered for the register:
    // 0x42 asks for register bits 3 and 10, so 0x408 is written.
    u32 v = u32(arg);
    // The result is not used: the register write below happens whether or not an event was
    // removed.
    cpld_core_interrupt_remove_seen(cpld_intr_type::local);
    u32 w = bit_if(v & 1, 0) | bit_if(v & 2, 3) | bit_if(v & 4, 4) | bit_if(v & 0x40, 10) | bit_if(v & 0x10000, 26);
    write_locked(rp_locint_status, w);
    return 0;
}

// ---- Chassis -------------------------------------------------------------------------------
long cpld_ioctl_pyxl_chassis_interrupt_status(unsigned long arg) {
    CPLD_TRACE(board_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_pyxl_chassis_interrupt_status"));
    if (!rp_card()) return -EINVAL;
    bool sp = spire();
    u32 s1 = 0, s2 = 0;
    // A seen head supplies both words as the handler queued them. Otherwise both registers are
    // read in one hold of cpld_lock, so no other holder can change them between the two reads.
    if (!cpld_core_interrupt_seen_head(cpld_intr_type::chassis, &s1, &s2)) {
        SpinLockIrqSave hold(cpld_lock);
        s1 = cpld_read(rp_chasint_status);
        if (sp) s2 = cpld_read(spire_chasint_status);
    }
    Rec r{};
    put_flags(r, 0, chassis_status_rec, s1);
    if (sp) put_flags(r, chassis2_first, chassis2_status_rec, s2);
    return put_rec(arg, r, sp ? chassis_status_len_spire : chassis_status_len);
}

long cpld_ioctl_pyxl_chassis_interrupt_clear(unsigned long arg) {
    CPLD_TRACE(board_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_pyxl_chassis_interrupt_clear"));
    bool sp = spire();
    Rec r;
    // Copied before the queue is touched, so a bad pointer fails with the event still queued.
    if (get_rec(arg, r, sp ? chassis_status_len_spire : chassis_status_len)) return -EFAULT;
    if (cpld_core_interrupt_remove_seen(cpld_intr_type::chassis)) {
        // Paired with the removal of one chassis event. cpld_core_rp_unthrottle_chasint_check
        // waits for this count to reach zero.
        cpld_core_rp_decr_pending_cnt();
        return 0;
    }
    // The request has the layout of the status reply. Bytes 4 and 12, which report bits 6 and 25,
    // both ask for register bit 2.
    u32 w = bit_if(r[0], 0) | bit_if(r[1], 1) | bit_if(r[4] || r[12], 2);
    if (w) write_locked(rp_chasint_status, w);
    // The second word has a source of its own (byte 17), so it is written
    // whatever the first word's request.
    if (sp) write_locked(spire_chasint_status, r[17] ? 1 : 0);
    return 0;
}

long cpld_ioctl_pyxl_chassis_interrupt_enable(unsigned long arg) {
    CPLD_TRACE(board_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_pyxl_chassis_interrupt_enable"));
    bool sp = spire();
    Rec r;
    if (get_rec(arg, r, sp ? cpld_chassis_mask_len_spire : cpld_chassis_mask_len)) return -EFAULT;
    // While the throttle is on and events are still pending, the command returns 0 and leaves the
    // masks alone; a later call, after the count has drained, does the unmasking.
    if (!cpld_core_rp_unthrottle_chasint_check()) return 0;
    CPLD_TRACE(board_level(), "Enabling RP chassis interrupt\n");
    // A set mask bit blocks its source, so enabling means clearing. Request bytes 0 and 4 name
    // bits 0 and 6, which makes this 0x41.
    u32 clear = 0;
    // The mask bits the request's bytes name are unmasked.
    for (size_t i = 0; i < sizeof(cpld_chassis_mask_bits); i++) clear |= bit_if(r[i], cpld_chassis_mask_bits[i]);
    {
        // The read and the write share one hold; otherwise a mask bit set in between by
        // cpld_core_rp_disable_chasint would be lost.
        SpinLockIrqSave hold(cpld_lock);
        cpld_write(rp_chasint_mask, cpld_read(rp_chasint_mask) & ~clear);
    }
    if (sp) {
        u32 clear2 = 0;
        for (auto& b : cpld_chassis2_mask_bits) clear2 |= bit_if(r[b.byte], b.bit);
        SpinLockIrqSave hold(cpld_lock);
        cpld_write(spire_chasint_mask, cpld_read(spire_chasint_mask) & ~clear2);
    }
    return 0;
}

// ---- Card ----------------------------------------------------------------------------------
long cpld_ioctl_rp_card_interrupt_status(unsigned long arg) {
    CPLD_TRACE(core_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_rp_card_interrupt_status"));
    if (!rp_card()) return -EINVAL;
    u32 s = 0, s2 = 0;
    // Only one status word matters for this line; s2 is there because the call fills two.
    if (!cpld_core_interrupt_seen_head(cpld_intr_type::card, &s, &s2)) s = read_locked(rp_cardint_status);
    Rec r{};
    put_flags(r, 0, card_status_rec, s);
    return put_rec(arg, r, card_status_len);
}

long cpld_ioctl_rp_card_interrupt_clear(unsigned long arg) {
    CPLD_TRACE(board_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_rp_card_interrupt_clear"));
    if (!rp_card()) return -EINVAL;
    if (cpld_core_interrupt_remove_seen(cpld_intr_type::card)) return 0;
    u32 v = u32(arg);
    // Request bit 3 moves to register bit 17, and register bit 3 is set only when the request is
    // exactly 15. So 8 writes 0x20000, while 15 writes 0x2000F.
    u32 w = (v & 7) | bit_if(v & 8, 17) | bit_if(v == 15, 3);
    write_locked(rp_cardint_status, w);
    return 0;
}

// ---- Duplexa -------------------------------------------------------------------------------
long cpld_ioctl_rp_duplexa_interrupt_status(unsigned long arg) {
    CPLD_TRACE(core_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_rp_duplexa_interrupt_status"));
    if (!rp_card()) return -EINVAL;
    u32 s = 0, s2 = 0;
    if (!cpld_core_interrupt_seen_head(cpld_intr_type::duplexa, &s, &s2)) s = read_locked(rp_duplexaint_status);
    Rec r{};
    put_flags(r, 0, duplexa_status_head, s);
    // Bits 8-11 select the row; the mask keeps the index within the 16 rows. A status of 0x500
    // selects row 5, so bytes 5-7 become 1, 0, 1.
    const u8* row = link_state_tbl[(s >> 8) & 15];
    r[5] = row[0];
    r[6] = row[1];
    r[7] = row[2];
    put_flags(r, 8, duplexa_status_tail, s);
    return put_rec(arg, r, duplexa_status_len);
}

long cpld_ioctl_rp_duplexa_interrupt_clear(unsigned long arg) {
    CPLD_TRACE(board_level(), "%s\n", cpld_cmd_trace("cpld_ioctl_rp_duplexa_interrupt_clear"));
    if (!rp_card()) return -EINVAL;
    if (cpld_core_interrupt_remove_seen(cpld_intr_type::duplexa)) return 0;
    u32 v = u32(arg);
    // Request bit 5 is the one that moves far, to register bit 30: 0x21 becomes 0x40000001.
    u32 set = bit_if(v & 1, 0) | bit_if(v & 2, 2) | bit_if(v & 4, 3) | bit_if(v & 8, 4) | bit_if(v & 0x10, 5) |
              bit_if(v & 0x20, 30);
    // The sources are write-one-to-clear: the word read back carries every
    // latched one, so only the state bits are kept and the named sources set.
    SpinLockIrqSave hold(cpld_lock);
    cpld_write(rp_duplexaint_status, cpld_write_back(rp_duplexaint_status, cpld_read(rp_duplexaint_status)) | set);
    return 0;
}
