// /dev/cpld commands of the interrupt masks, the CP interrupts of the
// carrier and forwarding cards and the interface-module interrupt detect.
// One-register commands are rows; by hand: the chassis mask (two registers,
// one hold of cpld_lock each, a record whose size follows the card), the
// card mask (a bit that only the full set unmasks), the CP interrupt status
// (acknowledged whatever the copy's result) and the TURV state (a slot from
// user space).
#include "board/pyxl3.h"
#include "cpld_cmd_table.h"
#include "cpld_core.h"
#include "cpld_core_intr.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"

using namespace cpld_reg;

namespace {

// ---- Local mask: argument bit -> register bit ---------------------------------------------
constexpr cpld_arg_bit local_mask_bits[] = {
    {0, 0},   {1, 3},   {2, 4},   {3, 5},   {4, 8},   {5, 9},   {6, 10},  {7, 11},
    {8, 13},  {9, 16},  {10, 18}, {11, 19}, {12, 20}, {13, 21}, {14, 6},  {15, 7},
    {16, 26}, {17, 27}, {18, 28}, {19, 29}, {20, 30}, {21, 31}};

// ---- Duplexa mask: bits 0, 2-5 unmasked by the enable; bit 31 the other way round --------
constexpr cpld_arg_bit duplexa_enable_bits[] = {
    {0, 0, 1, 0}, {1, 2, 1, 0}, {2, 3, 1, 0}, {3, 4, 1, 0}, {4, 5, 1, 0}, {6, 31, 1, 1}};
constexpr cpld_arg_bit duplexa_disable_bits[] = {
    {0, 0, 1, 1}, {1, 2, 1, 1}, {2, 3, 1, 1}, {3, 4, 1, 1}, {4, 5, 1, 1}, {6, 31, 1, 0}};

constexpr cpld_arg_bit cp_interrupt_bits[] = {{1, 1}};

constexpr size_t cp_interrupt_status_len = 15;
constexpr size_t turv_state_len = 9;
constexpr unsigned turv_slot_byte = 1, turv_present_byte = 2;
constexpr u8 last_slot = 15, last_quill_slot = 5;

// Card mask value bits: 0-2 their own sources, 3 the bit-17 source; bit 3
// of the register only with all four.
u32 card_mask_for(u32 v) {
    return (v & 7) | (v & 8 ? 1u << 17 : 0) | (v == 15 ? 1u << 3 : 0);
}

long card_mask_change(const char* fn, const char* trace, unsigned long arg, bool mask) {
    if (long rc = cpld_cmd_begin({fn, trace, cpld_log::board, cpld_card::rp, rp_cardint_mask})) return rc;
    const u32 bits = card_mask_for(u32(arg));
    cpld_rmw_locked(rp_cardint_mask, bits, mask ? bits : 0);
    return 0;
}

u32 chassis_mask_bits(const cpld_rec& r) {
    u32 w = 0;
    for (size_t i = 0; i < sizeof(cpld_chassis_mask_bits); i++)
        if (r[i]) w |= 1u << cpld_chassis_mask_bits[i];
    return w;
}
u32 chassis2_mask_bits(const cpld_rec& r) {
    u32 w = 0;
    for (const auto& b : cpld_chassis2_mask_bits)
        if (r[b.byte]) w |= 1u << b.bit;
    return w;
}

long cp_interrupt_status_reply(const cpld_cmd& c, unsigned long arg) {
    static constexpr cpld_flag_bit rec[] = {F0, F0, F0, F(1), F_LINK(cp_link_shift, 0), F_LINK(cp_link_shift, 1),
                                            F_LINK(cp_link_shift, 2)};
    if (long rc = cpld_cmd_begin(c)) return rc;
    cpld_rec r;
    cpld_flags_encode(r, rec, sizeof(rec) / sizeof(rec[0]), cpld_read_locked(c.reg));
    long rc = cpld_copy_out(arg, r.data(), cp_interrupt_status_len);
    // The CP's interrupt is acknowledged even when the manager's buffer
    // was bad: it has been read once.
    cpld_write_locked(c.reg, cp_interrupt_bit);
    return rc;
}

}  // namespace

// ---- Local mask --------------------------------------------------------------------------
CPLD_STATUS_CMD(cpld_ioctl_pyxl_local_interrupt_mask_status, board, rp, rp_locint_mask, 25, F(0), F(3), F(4), F(5),
                F(6), F(7), F(8), F(9), F(10), F(11), F(13), F(16), F(18), F(19), F(20), F(21), F0, F0, F(26), F(27),
                F(28), F(29), F(30), F(31))
CPLD_BITS_CMD(cpld_ioctl_pyxl_local_interrupt_enable, board, rp, rp_locint_mask, clear, local_mask_bits)
CPLD_BITS_CMD(cpld_ioctl_pyxl_local_interrupt_disable, board, rp, rp_locint_mask, set, local_mask_bits)

// ---- Chassis mask ------------------------------------------------------------------------
long cpld_ioctl_pyxl_chassis_interrupt_mask_status(unsigned long arg) {
    if (long rc = cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_pyxl_chassis_interrupt_mask_status"),
                                  cpld_log::board, cpld_card::rp, rp_chasint_mask}))
        return rc;
    const bool sp = cpld_is_spire_card();
    const u32 m1 = cpld_read_locked(rp_chasint_mask);
    const u32 m2 = sp ? cpld_read_locked(spire_chasint_mask) : 0;
    cpld_rec r{};
    for (size_t i = 0; i < sizeof(cpld_chassis_mask_bits); i++) r[i] = u8((m1 >> cpld_chassis_mask_bits[i]) & 1);
    if (sp)
        for (const auto& b : cpld_chassis2_mask_bits) r[b.byte] = u8((m2 >> b.bit) & 1);
    return cpld_copy_out(arg, r.data(), sp ? cpld_chassis_mask_len_spire : cpld_chassis_mask_len);
}

long cpld_ioctl_pyxl_chassis_interrupt_disable(unsigned long arg) {
    cpld_cmd_begin({__func__, cpld_cmd_trace("cpld_ioctl_pyxl_chassis_interrupt_disable"), cpld_log::board,
                    cpld_card::any, rp_chasint_mask});
    const bool sp = cpld_is_spire_card();
    cpld_rec r{};
    if (cpld_copy_in(r.data(), arg, sp ? cpld_chassis_mask_len_spire : cpld_chassis_mask_len)) return -EFAULT;
    const u32 m1 = chassis_mask_bits(r);
    cpld_rmw_locked(rp_chasint_mask, m1, m1);
    if (sp) {
        const u32 m2 = chassis2_mask_bits(r);
        cpld_rmw_locked(spire_chasint_mask, m2, m2);
    }
    return 0;
}

// ---- Card mask ---------------------------------------------------------------------------
CPLD_STATUS_CMD(cpld_ioctl_rp_card_interrupt_mask_status, core, rp, rp_cardint_mask, 3, F(0), F(1), F(2))

long cpld_ioctl_rp_card_interrupt_enable(unsigned long arg) {
    return card_mask_change(__func__, cpld_cmd_trace("cpld_ioctl_rp_card_interrupt_enable"), arg, false);
}

long cpld_ioctl_rp_card_interrupt_disable(unsigned long arg) {
    return card_mask_change(__func__, cpld_cmd_trace("cpld_ioctl_rp_card_interrupt_disable"), arg, true);
}

// ---- Duplexa mask ------------------------------------------------------------------------
CPLD_STATUS_CMD(cpld_ioctl_rp_duplexa_interrupt_mask_status, board, rp, rp_duplexaint_mask, 5, F(0), F(2), F(3), F(4),
                F(5))
CPLD_BITS_CMD(cpld_ioctl_rp_duplexa_interrupt_enable, board, rp, rp_duplexaint_mask, assign, duplexa_enable_bits)
CPLD_BITS_CMD(cpld_ioctl_rp_duplexa_interrupt_disable, board, rp, rp_duplexaint_mask, assign, duplexa_disable_bits)

// ---- CP interrupts of the carrier and forwarding cards ------------------------------------
long cpld_ioctl_cp_interrupt_status_cc(unsigned long arg) {
    return cp_interrupt_status_reply({__func__, cpld_cmd_trace("cpld_ioctl_cp_interrupt_status_cc"), cpld_log::board,
                                      cpld_card::any, cc_cp_interrupt_status},
                                     arg);
}

long cpld_ioctl_cp_interrupt_status_fp(unsigned long arg) {
    return cp_interrupt_status_reply({__func__, cpld_cmd_trace("cpld_ioctl_cp_interrupt_status_fp"), cpld_log::board,
                                      cpld_card::any, fp_cp_interrupt_status},
                                     arg);
}

CPLD_BITS_CMD(cpld_ioctl_cp_interrupt_enable_cc, board, any, cpld_reg::cc_cp_interrupt_mask, clear, cp_interrupt_bits)
CPLD_BITS_CMD(cpld_ioctl_cp_interrupt_enable_fp, board, any, cpld_reg::fp_cp_interrupt_mask, clear, cp_interrupt_bits)

// ---- Interface-module interrupt detect (no board test: the manager knows its card) -----------
CPLD_WORD_CMD(cpld_ioctl_cc_gpio_int_status, board, any, rp_im_int_detect)
CPLD_WRITE_CMD(cpld_ioctl_cc_gpio_int_enable, board, any, cpld_reg::rp_im_int_detect_enable)
CPLD_WRITE_CMD(cpld_ioctl_cc_gpio_int_clear, board, any, rp_im_int_detect)
CPLD_WORD_CMD(cpld_ioctl_pyxl3_cc_gpio_int_status, board, any, spire_im_int_detect)
CPLD_WRITE_CMD(cpld_ioctl_pyxl3_im_int_detect_enable, board, any, cpld_reg::spire_im_int_detect_enable)
CPLD_WRITE_CMD(cpld_ioctl_pyxl3_cc_gpio_int_clear, board, any, spire_im_int_detect)

// ---- Interface-module presence -------------------------------------------------------------
long cpld_ioctl_cc_turv_state(unsigned long arg) {
    cpld_rec r{};
    if (cpld_copy_in(r.data(), arg, turv_state_len)) return -EFAULT;
    cpld_cmd_begin(
        {__func__, cpld_cmd_trace("cpld_ioctl_cc_turv_state"), cpld_log::board, cpld_card::any, rp_im_presence_detect});
    const u8 slot = r[turv_slot_byte];
    if (slot > last_slot) return -EINVAL;
    // Slots 0-5 are bits 1-6 of the first register, 6-15 bits 0-9 of the
    // spire card's; no board test.
    const u32 reg = slot <= last_quill_slot ? rp_im_presence_detect : spire_im_presence_detect;
    const unsigned bit = slot <= last_quill_slot ? slot + 1u : slot - 6u;
    r[turv_present_byte] = u8((cpld_read_locked(reg) >> bit) & 1);
    for (size_t i = turv_present_byte + 1; i < turv_state_len; i++) r[i] = 0;
    return cpld_copy_out(arg, r.data(), turv_state_len);
}
