// The mask, CP interrupt and interface-module detect commands of /dev/cpld
// that do more than one read-modify-write of one register: the chassis
// mask (two registers, one hold of cpld_lock each, a record whose size
// follows the card), the card mask (a bit that only the full set unmasks),
// the CP interrupt status (acknowledged whatever the copy's result) and
// the TURV state (a slot from user space).
#include "cpld_board_regs.h"
#include "cpld_cmd_util.h"
#include "cpld_core_intr.h"
#include "cpld_ioctl_cmds.h"

using namespace cpld_cmd;
using namespace cpld_board_reg;

namespace {

constexpr size_t cp_interrupt_status_len = 15;
constexpr size_t turv_state_len = 9;
constexpr unsigned turv_slot_byte = 1, turv_present_byte = 2;
constexpr u8 last_slot = 15, last_quill_slot = 5;

// Card mask value bits: 0-2 their own sources, 3 the bit-17 source; bit 3
// of the register only with all four.
constexpr u32 card_mask_for(u32 v) {
    return (v & 7) | bit_if(v & 8, 17) | bit_if(v == 15, 3);
}

u32 chassis_mask_bits(const Rec& r) {
    u32 w = 0;
    for (size_t i = 0; i < sizeof(cpld_chassis_mask_bits); i++) w |= bit_if(r[i], cpld_chassis_mask_bits[i]);
    return w;
}
u32 chassis2_mask_bits(const Rec& r) {
    u32 w = 0;
    for (const auto& b : cpld_chassis2_mask_bits) w |= bit_if(r[b.byte], b.bit);
    return w;
}

long cp_interrupt_status(unsigned long arg, u32 reg) {
    u32 s = read_locked(reg);
    Rec r{};
    r[3] = flag(s, 1);
    const u8* row = link_state_tbl[(s >> cp_link_shift) & 15];
    r[4] = row[0];
    r[5] = row[1];
    r[6] = row[2];
    long rc = put_rec(arg, r, cp_interrupt_status_len);
    // The CP's interrupt is acknowledged even when the manager's buffer
    // was bad: it has been read once.
    write_locked(reg, cp_interrupt_bit);
    return rc;
}

}  // namespace

// ---- Chassis mask ----------------------------------------------------------------------------
long cpld_ioctl_pyxl_chassis_interrupt_mask_status(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCGPYXLCHASSISINTERRUPTMASKSTATUS\n");
    if (!rp_card()) return -EINVAL;
    bool sp = spire();
    u32 m1 = read_locked(cpld_intr_reg::chassis_mask);
    u32 m2 = sp ? read_locked(cpld_intr_reg::chassis2_mask) : 0;
    Rec r{};
    for (size_t i = 0; i < sizeof(cpld_chassis_mask_bits); i++) r[i] = flag(m1, cpld_chassis_mask_bits[i]);
    if (sp)
        for (const auto& b : cpld_chassis2_mask_bits) r[b.byte] = flag(m2, b.bit);
    return put_rec(arg, r, sp ? cpld_chassis_mask_len_spire : cpld_chassis_mask_len);
}

long cpld_ioctl_pyxl_chassis_interrupt_disable(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCTPYXLCHASSISINTERRUPTDISABLE\n");
    bool sp = spire();
    Rec r;
    if (get_rec(arg, r, sp ? cpld_chassis_mask_len_spire : cpld_chassis_mask_len)) return -EFAULT;
    {
        SpinLockIrqSave hold(cpld_lock);
        cpld_write(cpld_intr_reg::chassis_mask, cpld_read(cpld_intr_reg::chassis_mask) | chassis_mask_bits(r));
    }
    if (sp) {
        SpinLockIrqSave hold(cpld_lock);
        cpld_write(cpld_intr_reg::chassis2_mask, cpld_read(cpld_intr_reg::chassis2_mask) | chassis2_mask_bits(r));
    }
    return 0;
}

// ---- Card mask -------------------------------------------------------------------------------
long cpld_ioctl_rp_card_interrupt_enable(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCTRPCARDINTERRUPTENABLE\n");
    if (!rp_card()) return -EINVAL;
    SpinLockIrqSave hold(cpld_lock);
    cpld_write(cpld_intr_reg::card_mask, cpld_read(cpld_intr_reg::card_mask) & ~card_mask_for(u32(arg)));
    return 0;
}

long cpld_ioctl_rp_card_interrupt_disable(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCTRPCARDINTERRUPTDISABLE\n");
    if (!rp_card()) return -EINVAL;
    SpinLockIrqSave hold(cpld_lock);
    cpld_write(cpld_intr_reg::card_mask, cpld_read(cpld_intr_reg::card_mask) | card_mask_for(u32(arg)));
    return 0;
}

// ---- CP interrupts of the carrier and forwarding cards --------------------------------------
long cpld_ioctl_cp_interrupt_status_cc(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCGCPINTERRUPTSTATUS_CC\n");
    return cp_interrupt_status(arg, cc_cp_interrupt_status);
}

long cpld_ioctl_cp_interrupt_status_fp(unsigned long arg) {
    CPLD_TRACE(board_level(), "CPLD_IOCGCPINTERRUPTSTATUS_FP\n");
    return cp_interrupt_status(arg, fp_cp_interrupt_status);
}

// ---- Interface-module presence -----------------------------------------------------------------
long cpld_ioctl_cc_turv_state(unsigned long arg) {
    Rec r;
    if (get_rec(arg, r, turv_state_len)) return -EFAULT;
    CPLD_TRACE(board_level(), "CPLD_IOCGCCTURV_STATE\n");
    u8 slot = r[turv_slot_byte];
    if (slot > last_slot) return -EINVAL;
    // Slots 0-5 are bits 1-6 of the first register, 6-15 bits 0-9 of the
    // spire card's; no board test, as the manager knows its slots.
    u32 reg = slot <= last_quill_slot ? im_presence_detect : spire_im_presence_detect;
    unsigned bit = slot <= last_quill_slot ? slot + 1u : slot - 6u;
    r[turv_present_byte] = flag(read_locked(reg), bit);
    for (size_t i = turv_present_byte + 1; i < turv_state_len; i++) r[i] = 0;
    return put_rec(arg, r, turv_state_len);
}
