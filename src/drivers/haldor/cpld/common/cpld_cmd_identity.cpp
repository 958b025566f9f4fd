// /dev/cpld commands that identify the card and its CPLD: the version
// with the card's class and subtype codes, the reset reason, the magic
// cookie, the status word with the slot number, the CP control register and
// the boot-ROM select register.
#include "board/pyxl3.h"
#include "cpld_cmd_table.h"
#include "cpld_core.h"
#include "cpld_ioctl_cmds.h"
#include "kern/errno.h"
#include "kern/task.h"

namespace {

// ---- cpld_version_rec ----------------------------------------------------------------
constexpr size_t version_len = 20;

// Card class by `tolva_gbdtype`.
constexpr struct { int gbdtype; u32 cls; } card_classes[] = {{16, 1}, {32, 2}, {48, 3}, {80, 5}};
constexpr u32 class_rp = 1, class_fp = 2, class_cc = 3;

struct subtype_code { int subtype; u32 code; };
// Route processor (class 1): every subtype not listed gives 0.
constexpr subtype_code rp_codes[] = {
    {0, 1},   {1, 2},   {2, 3},   {3, 4},   {5, 7},   {6, 9},   {7, 11},  {9, 11},  {8, 13},
    {21, 13}, {10, 8},  {11, 10}, {13, 14}, {14, 5},  {15, 6},  {16, 15}, {17, 16}, {18, 17},
    {19, 19}, {20, 19}, {22, 20}, {23, 21}, {24, 22}, {26, 24}, {27, 25}, {28, 26}, {30, 33},
    {31, 30}, {32, 27}, {33, 29}, {35, 31}, {36, 32}, {39, 28}, {257, 18}};
// Forwarding card (class 2).
constexpr subtype_code fp_codes[] = {{1, 2}, {2, 3}, {3, 1}, {4, 4}, {7, 9}, {8, 10}};
// Carrier card (class 3): the subtypes that name themselves.
constexpr subtype_code cc_codes[] = {{0, 0}, {4, 4}, {8, 8}};

template <size_t N> u32 code_of(const subtype_code (&t)[N], int subtype) {
    for (const subtype_code& s : t)
        if (s.subtype == subtype) return s.code;
    return 0;
}

u32 card_class(int gbdtype) {
    for (auto& c : card_classes)
        if (c.gbdtype == gbdtype) return c.cls;
    return 0;
}

u8 from_bcd(u32 b) { return u8(((b >> 4) & 15) * 10 + (b & 15)); }

std::array<u8, version_len> version_rec(u32 v, int gbdtype, int subtype, int bdtype) {
    std::array<u8, version_len> r{};
    r[0] = u8(v);
    r[1] = from_bcd((v >> 8) & 0xFF);
    r[2] = from_bcd((v >> 16) & 0xFF);
    r[3] = from_bcd((v >> 24) & 0xFF);
    const u32 cls = card_class(gbdtype);
    be32_store(&r[4], cls);
    be32_store(&r[8], cls == class_fp ? code_of(fp_codes, subtype) : cls == class_cc ? code_of(cc_codes, subtype) : 0);
    be32_store(&r[12], cls == class_rp ? code_of(rp_codes, subtype) : 0);
    r[16] = bdtype == 0x40 ? 1 : 0;
    return r;
}

// ---- Reset reason: the lowest set bit among 0-11 decides ------------------------------
constexpr u32 reset_codes[12] = {
    10,   // 0 PowerOn
    9,    // 1 LocalSoft
    8,    // 2 RP-CPU
    7,    // 3 RP-Reset
    6,    // 4 BootRomUpgrade
    5,    // 5 BootRomUpgradeFail
    4,    // 6 Watchdog
    3,    // 7 Manual
    2,    // 8 COP
    1,    // 9 (no name)
    11,   // 10 ThermalTripReset
    12,   // 11 CpuCatastrophicError
};

u32 reset_code(u32 v) {
    for (unsigned b = 0; b < 12; b++)
        if (v & (1u << b)) return reset_codes[b];
    return 0;
}

// ---- cpld_magic_cookie_rec -----------------------------------------------------------
std::array<u8, 8> magic_cookie_rec(u32 v) {
    std::array<u8, 8> r{};
    r[0] = u8(v >> 31);
    r[1] = u8((v >> 28) & 7);
    r[2] = u8(v);
    be32_store(&r[4], v & 0x7FFFFFFF);
    return r;
}

// CP control: argument bit -> register bit; 3 and 4 only where the bits exist.
constexpr cpld_arg_bit cp_control_bits[] = {
    {0, 0}, {1, 1}, {2, 2}, {.arg_bit = 3, .reg_bit = 3, .not_on_rp = true},
    {.arg_bit = 4, .reg_bit = 4, .not_on_rp = true}, {5, 5}, {6, 6}, {7, 7}};

}  // namespace

// The version and reset-reason registers are read-only: one read each, no lock.
long cpld_core_ioctl_get_version(unsigned long arg) {
    const auto r = version_rec(cpld_read(cpld_reg::cp_version), tolva_gbdtype, tolva_subtype, tolva_bdtype);
    return cpld_copy_out(arg, r.data(), r.size());
}

long cpld_core_ioctl_get_reset_reason(unsigned long arg) {
    u8 r[4];
    be32_store(r, reset_code(cpld_read(cpld_reg::cp_reset_reason)));
    return cpld_copy_out(arg, r, sizeof(r));
}

long cpld_core_ioctl_get_magic_cookie(unsigned long arg) {
    const auto r = magic_cookie_rec(cpld_read_locked(cpld_reg::cp_magic_cookie));
    return cpld_copy_out(arg, r.data(), r.size());
}

// The table's magic-cookie write; the board's switch answers that number
// with cpld_ioctl_pyxl_cp_board_reset instead.
CPLD_WRITE_CMD(cpld_core_ioctl_set_magic_cookie, core, any, cpld_reg::cp_magic_cookie)
CPLD_WRITE_CMD(cpld_ioctl_pyxl_cp_board_reset, board, any, cpld_reg::cp_magic_cookie)

CPLD_STATUS_CMD(cpld_core_ioctl_get_status, core, any, cpld_reg::cp_status, 5, F(6), F(5), F(4), F(3), F(0, 3))

CPLD_STATUS_CMD(cpld_core_ioctl_get_cp_control, core, any, cpld_reg::cp_reset_control, 8, F(0), F(1), F(2), F_NOT_RP(3),
                F_NOT_RP(4), F(5), F(6), F(7))
CPLD_BITS_CMD(cpld_core_ioctl_cp_control_enable, core, any, cpld_reg::cp_reset_control, set, cp_control_bits)
CPLD_BITS_CMD(cpld_core_ioctl_cp_control_disable, core, any, cpld_reg::cp_reset_control, clear, cp_control_bits)

CPLD_WRITE_CMD(cpld_ioctl_cp_bootrom_sel, board, rp, cpld_reg::cp_bootrom_sel)

CPLD_WORD_CMD(cpld_ioctl_cp_bootrom_sel_status, board, rp, cpld_reg::cp_bootrom_sel)
