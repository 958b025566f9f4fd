// sysfs files of the "cpld" platform device: one file per CPLD register
// ("reg_<name>", showing "<name>: %08X"), and the card's identity as text.
// Each access is one 32-bit load or store of the window, without a lock.
#include <cstdio>
#include <string>
#include "board/pyxl3.h"
#include "cpld_core.h"
#include "kern/kstring.h"

namespace {

// The mode and the store pointer must agree: the macros below pair RW with cpld_reg_store and RO
// with a null store. 0644 lets the owner write and everyone read, while 0444 gives read access
// alone.
constexpr umode_t RW = 0644, RO = 0444;

// Declared ahead of the table because the two depend on each other: the table's rows take the
// addresses of these functions, and their bodies search the table.
ssize_t cpld_reg_show(device* dev, device_attribute* attr, char* buf);
ssize_t cpld_reg_store(device* dev, device_attribute* attr, const char* buf, size_t count);

// The name is used purely as text. CPLD_REG_RW(cp_magic_cookie, 0x008) makes a file
// "reg_cp_magic_cookie" whose line starts with "cp_magic_cookie: ", so renaming a row changes both
// the path and the output that user space sees.
#define CPLD_REG_RW(name, off) {{"reg_" #name, RW, cpld_reg_show, cpld_reg_store}, #name, off}
#define CPLD_REG_RO(name, off) {{"reg_" #name, RO, cpld_reg_show, nullptr}, #name, off}

// The attribute is embedded rather than pointed to, and its address is what identifies the record.
// A copy of a record would not be found by reg_file_of, so files must be created from the table's
// own elements.
struct cpld_reg_file {
    device_attribute attr;
    const char* reg_name;
    // Byte offset handed unchanged to cpld_read and cpld_write.
    u32 offset;
};

// In the order the files are created; the groups are ranges of this table.
cpld_reg_file cpld_reg_files[] = {
    // CPLD core
    CPLD_REG_RO(cp_version, 0x000),
    CPLD_REG_RW(cp_magic_cookie, 0x008),
    CPLD_REG_RO(cp_status, 0x00C),
    CPLD_REG_RW(cp_led_control, 0x014),
    CPLD_REG_RO(cp_reset_reason, 0x004),
    CPLD_REG_RW(cp_reset_control, 0x010),
    CPLD_REG_RW(cp_debug_control, 0x018),
    // Route processor
    CPLD_REG_RW(rp_reset_control, 0x01C),
    CPLD_REG_RW(rp_led_control, 0x020),
    CPLD_REG_RW(rp_locint_status, 0x024),
    CPLD_REG_RW(rp_locint_mask, 0x028),
    CPLD_REG_RW(rp_chasint_status, 0x02C),
    CPLD_REG_RW(rp_chasint_mask, 0x030),
    CPLD_REG_RW(rp_cardint_status, 0x034),
    CPLD_REG_RW(rp_cardint_mask, 0x038),
    CPLD_REG_RW(rp_duplexaint_status, 0x03C),
    CPLD_REG_RW(rp_duplexaint_mask, 0x040),
    CPLD_REG_RW(rp_chasmgmt_control, 0x044),
    CPLD_REG_RW(rp_alarm_control, 0x048),
    CPLD_REG_RO(rp_dorrit_evfc_test, 0x350),
    CPLD_REG_RW(rp_control_0, 0x058),
    CPLD_REG_RW(rp_control_1, 0x05C),
    // ERP and CP interrupt
    CPLD_REG_RW(cp_erp_config, 0x070),
    CPLD_REG_RO(cp_erp_status, 0x074),
    CPLD_REG_RW(cp_interrupt_status, 0x068),
    CPLD_REG_RW(cp_interrupt_mask, 0x06C),
    // Board
    CPLD_REG_RW(cp_bootrom_sel, 0x078),
    CPLD_REG_RW(rp_control_2, 0x0A0),
    CPLD_REG_RW(rp_control_3, 0x0B8),
    CPLD_REG_RW(rp_im_netclk_src, 0x0A4),
    CPLD_REG_RW(rp_raveljtag_control, 0x0AC),
    CPLD_REG_RW(rp_handoff_fpga_control, 0x0B0),
    CPLD_REG_RO(rp_duplexa_i2cslave, 0x0A8),
    CPLD_REG_RW(rp_pci_hotplug_control, 0x0B4),
    CPLD_REG_RW(fp_cp_reset_control, 0x604),
    CPLD_REG_RW(fp_cp_interrupt_status, 0x608),
    CPLD_REG_RW(fp_cp_interrupt_mask, 0x60C),
    CPLD_REG_RW(cc_cp_reset_control, 0x404),
    CPLD_REG_RW(cc_cp_interrupt_status, 0x408),
    CPLD_REG_RW(cc_cp_interrupt_mask, 0x40C),
    CPLD_REG_RW(fp_reset_control, 0x610),
    CPLD_REG_RW(rp_im_int_detect, 0x430),
    CPLD_REG_RW(rp_im_int_detect_enable, 0x434),
    CPLD_REG_RW(rp_im_int_detect_test, 0x438),
    CPLD_REG_RO(rp_im_presence_detect, 0x43C),
    CPLD_REG_RO(handoff_ver, 0x1000),
    CPLD_REG_RW(timing_ctrl, 0x1010),
    CPLD_REG_RW(auxport_ctrl, 0x104C),
    // Spire card only
    CPLD_REG_RW(kolvexspireImIntDetect, 0x8000),
    CPLD_REG_RW(kolvexspireImIntDetectEn, 0x8004),
    CPLD_REG_RW(kolvexspireImIntDetectTst, 0x8008),
    CPLD_REG_RW(kolvexspireImPresenceDetect, 0x800C),
    CPLD_REG_RW(kolvexspire_chasmgmt_control, 0x8010),
    CPLD_REG_RW(kolvexspire_chasint_status, 0x8014),
    // Every card
    CPLD_REG_RW(gps_control, 0x1688),
    CPLD_REG_RW(kolvexspire_gpsmod_pwr, 0x8030),
    CPLD_REG_RW(misc_ctrl, 0x8054),
    CPLD_REG_RW(timer_control0, 0x9000),
    CPLD_REG_RW(timer_snap0, 0x901C),
    CPLD_REG_RW(timer_snap1, 0x9020),
    CPLD_REG_RW(timer_snap2, 0x9024),
    CPLD_REG_RW(timer_load0, 0x9010),
    CPLD_REG_RW(timer_load1, 0x9014),
    CPLD_REG_RW(timer_load2, 0x9018),
};
constexpr size_t NR_REG_FILES = sizeof(cpld_reg_files) / sizeof(cpld_reg_files[0]);
// Group boundaries (first index of each).
constexpr size_t grp_core = 0, grp_rp = 7, grp_erp = 22, grp_board = 26, grp_spire = 48, grp_all = 54;
// This catches a changed row count, but not a row moved across a group boundary. A row added to
// the ERP group, for example, also moves grp_board, grp_spire and grp_all up by one and makes this
// number 65.
static_assert(NR_REG_FILES == 64);

// Recovers the record from the attribute pointer that sysfs passes back, by comparing addresses
// along the table. The result is null for an attribute that is not a table element, and both
// callers test for that before using it.
const cpld_reg_file* reg_file_of(const device_attribute* attr) {
    for (const cpld_reg_file& r : cpld_reg_files)
        if (&r.attr == attr) return &r;
    return nullptr;
}

// The register is loaded once per read of the file, and the value is padded to eight digits: 0x1F
// in cp_status shows as "cp_status: 0000001F". The longest name gives a line of about 40
// characters, far below PAGE_SIZE, so the value snprintf returns is the true length.
ssize_t cpld_reg_show(device*, device_attribute* attr, char* buf) {
    const cpld_reg_file* r = reg_file_of(attr);
    if (!r) return 0;
    return std::snprintf(buf, PAGE_SIZE, "%s: %08X\n", r->reg_name, cpld_read(r->offset));
}

// The text is taken as hexadecimal with or without a 0x prefix, so "10" stores 16. Parsing stops
// at the first character that is not a hex digit, which is how the newline added by echo is
// ignored. The store replaces the whole register; a caller who wants to change one bit has to read
// the file first and write the merged value.
ssize_t cpld_reg_store(device*, device_attribute* attr, const char* buf, size_t count) {
    const cpld_reg_file* r = reg_file_of(attr);
    if (r) cpld_write(r->offset, u32(simple_strtoul(buf, nullptr, 16)));
    // Reporting the full count marks the input as consumed. A smaller number would make ordinary
    // writers call again with the remainder, which would be parsed as a new value.
    return ssize_t(count);
}

// ---- Identity ----------------------------------------------------------------------------------
namespace bdtype {
// cc and cc2 give the same board type text, "CC", but they stay separate values because their
// subtypes are looked up in different model tables.
constexpr int rp = 16, fp = 32, cc = 48, cc2 = 80;
}
constexpr int subtype_lumo = 257;
constexpr int fp_subtype_first_variant = 10;

// Works from tolva_bdtype, whereas the board type and model functions below switch on
// tolva_gbdtype. Subtypes without a case of their own, such as 13, fall back to "zenq", as do
// boards that are not route processors.
const char* platform_type_name() {
    // The board type has to be tested first because subtype numbers repeat between board types: 7
    // is ZRP-T7 on a route processor but ZFP-7 on a forwarding card.
    if (tolva_bdtype != bdtype::rp) return "zenq";
    switch (tolva_subtype) {
    case 11: return "otterby";
    case 7: case 9: case 16: case 17: case 18: case 19: case 20: case 26: case 27: case 28: case 30: case 31:
    case 35: case 36:
        return "tessel";
    case 8: case 12: case 21: case 22: case 23: case 24: return "fenn";
    case subtype_lumo: return "lumo";
    default: return "zenq";
    }
}

const char* board_type_name() {
    switch (tolva_gbdtype) {
    case bdtype::rp: return "RP";
    case bdtype::fp: return "FP";
    case bdtype::cc: case bdtype::cc2: return "CC";
    default: return "UN";
    }
}

// Model names of the route-processor subtypes that have one.
struct subtype_name { int subtype; const char* name; };
// Searched by number rather than indexed, since the subtypes have gaps: 33, 34 and 37 to 256 are
// absent. The order of rows therefore does not matter.
constexpr subtype_name rp_models[] = {
    {1, "ZRP-1"},    {2, "ZRP-2"},    {3, "ZRP-3"},    {4, "ZRP-4"},    {5, "ZRP-5"},    {6, "ZRP-6"},
    {7, "ZRP-T7"},   {8, "ZRP-F8"},   {9, "ZRP-T9"},   {10, "ZRP-10"},  {11, "ZRP-O11"}, {12, "ZRP-F12"},
    {13, "ZRP-13"},  {14, "ZRP-14"},  {15, "ZRP-15"},  {16, "ZRP-T16"}, {17, "ZRP-T17"}, {18, "ZRP-T18"},
    {19, "ZRP-T19"}, {20, "ZRP-T20"}, {21, "ZRP-F21"}, {22, "ZRP-F22"}, {23, "ZRP-F23"}, {24, "ZRP-F24"},
    {25, "ZRP-25"},  {26, "ZRP-T26"}, {27, "ZRP-T27"}, {28, "ZRP-T28"}, {29, "ZRP-29"},  {30, "ZRP-T30"},
    {31, "ZRP-Q200"}, {32, "ZRP-32"}, {35, "ZRP-Q400"}, {36, "ZRP-S"},  {257, "ZRP-L"},
};
static_assert(sizeof(rp_models) / sizeof(rp_models[0]) == 35);
constexpr const char* fp_models[8] = {"ZFP-1", "ZFP-2", "ZFP-3", "ZFP-4", "ZFP-5", "ZFP-6", "ZFP-7", "ZFP-8"};
// Subtypes of this type start at 0, so this table is indexed directly. The FP and cc2 tables start
// at 1 and are indexed with s - 1.
constexpr const char* cc_models[9] = {"ZCC-0", "ZCC-1", "ZCC-2", "ZCC-3", "ZCC-4",
                                      "ZCC-5", "ZCC-6", "ZCC-7", "ZCC-8"};
constexpr const char* cc2_models[2] = {"ZCX-1", "ZCX-2"};
constexpr const char* lumo_fp_models[2] = {"ZFP-L10", "ZFP-L"};

// The same subtype gives a different model for each board type: 3 is "ZRP-3" on RP, "ZFP-3" on FP,
// "ZCC-3" on cc and "UN" on cc2, which has two models. The bounds in each case mirror the array
// sizes, so a longer table needs its bound raised too, or the new name is never shown.
const char* board_subtype_name() {
    const int s = tolva_subtype;
    switch (tolva_gbdtype) {
    case bdtype::rp:
        for (const subtype_name& m : rp_models)
            if (m.subtype == s) return m.name;
        return "UN";
    case bdtype::fp: return s >= 1 && s <= 8 ? fp_models[s - 1] : "UN";
    case bdtype::cc: return s >= 0 && s <= 8 ? cc_models[s] : "UN";
    case bdtype::cc2: return s >= 1 && s <= 2 ? cc2_models[s - 1] : "UN";
    default: return "UN";
    }
}

// The text has no trailing newline, and the same holds for the other identity files except
// reset_reason_str. Scripts that compare the exact bytes depend on this.
ssize_t platform_type_show(device*, device_attribute*, char* buf) {
    return std::snprintf(buf, PAGE_SIZE, "%s", platform_type_name());
}
ssize_t board_type_show(device*, device_attribute*, char* buf) {
    return std::snprintf(buf, PAGE_SIZE, "%s", board_type_name());
}
ssize_t board_subtype_show(device*, device_attribute*, char* buf) {
    return std::snprintf(buf, PAGE_SIZE, "%s", board_subtype_name());
}
// Shows the same text as board_subtype except on a route processor of subtype 257. There
// board_subtype says "ZRP-L", while this file says "ZFP-L10" when tolva_fp_subtype is 10 and
// "ZFP-L" for other values.
ssize_t board_fp_subtype_show(device*, device_attribute*, char* buf) {
    const char* n = board_subtype_name();
    if (tolva_gbdtype == bdtype::rp && tolva_subtype == subtype_lumo)
        n = tolva_fp_subtype == fp_subtype_first_variant ? lumo_fp_models[0] : lumo_fp_models[1];
    return std::snprintf(buf, PAGE_SIZE, "%s", n);
}

// Reset reasons by bit; bit 9 and bits above 14 have no name.
constexpr const char* reset_reasons[15] = {
    "PowerOn", "LocalSoft", "RP-CPU", "RP-Reset", "BootRomUpgrade", "BootRomUpgradeFail", "Watchdog", "Manual",
    "COP", nullptr, "ThermalTripReset", "CpuCatastrophicError", "LocalSoftADR", "ColdBootTimeOut",
    "WarmBootTimeOut",
};
// Several bits may be set, and the lowest one with a name wins: 0x42 (bits 1 and 6) shows
// "LocalSoft". Unnamed bits are passed over, so 0x600 (bits 9 and 10) shows "ThermalTripReset" and
// 0x200 alone shows "(null)". The loop bound of 15 must match the size of reset_reasons.
ssize_t reset_reason_str_show(device*, device_attribute*, char* buf) {
    const u32 v = cpld_read(0x004);
    const char* name = nullptr;
    for (unsigned b = 0; b < 15 && !name; b++)
        if ((v & (1u << b)) && reset_reasons[b]) name = reset_reasons[b];
    // The kernel's formatter shows a missing name as "(null)".
    return std::snprintf(buf, PAGE_SIZE, "%s\n", name ? name : "(null)");
}

// The slot sits in a different field of the status register depending on the subtype: bits 8-9 for
// 257, otherwise bits 0-2. A value of 0x205 is slot 2 in the first case and slot 5 in the second.
ssize_t slot_number_show(device*, device_attribute*, char* buf) {
    const u32 v = cpld_read(0x00C);
    const int slot = tolva_subtype == subtype_lumo ? int((v >> 8) & 3) : int(v & 7);
    return std::snprintf(buf, PAGE_SIZE, "%d", slot);
}

constexpr const char* duplexa_states[4] = {"Negotiate", "Active", "Standby", "Nonparticipate"};
// Both states come from one load, so the two lines describe the same moment. With 0x01080000, bits
// 24-25 hold 1 and bits 18-19 hold 2, giving "Active" for this RP and "Standby" for the other. The
// two-bit masks keep the index inside the four-entry table.
ssize_t duplexa_negotiation_show(device*, device_attribute*, char* buf) {
    const u32 v = cpld_read(0x03C);
    return std::snprintf(buf, PAGE_SIZE, "This RP: %s\nOther RP: %s\n", duplexa_states[(v >> 24) & 3],
                         duplexa_states[(v >> 18) & 3]);
}

DEVICE_ATTR(platform_type, RO, platform_type_show, nullptr);
DEVICE_ATTR(board_type, RO, board_type_show, nullptr);
DEVICE_ATTR(board_subtype, RO, board_subtype_show, nullptr);
DEVICE_ATTR(board_fp_subtype, RO, board_fp_subtype_show, nullptr);
DEVICE_ATTR(reset_reason_str, RO, reset_reason_str_show, nullptr);
DEVICE_ATTR(slot_number, RO, slot_number_show, nullptr);
// Left out of identity_attrs because create places this file between the core and route-processor
// registers, and remove takes it away at the matching point.
DEVICE_ATTR(duplexa_negotiation, RO, duplexa_negotiation_show, nullptr);

device_attribute* const identity_attrs[] = {&dev_attr_platform_type, &dev_attr_board_type, &dev_attr_board_subtype,
                                            &dev_attr_board_fp_subtype, &dev_attr_reset_reason_str,
                                            &dev_attr_slot_number};

// The range is half-open, so each group ends at the index where the next begins and the boundaries
// cover the table without gaps or overlap.
void create_range(device* dev, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) device_create_file(dev, &cpld_reg_files[i].attr);
}
void remove_range(device* dev, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) device_remove_file(dev, &cpld_reg_files[i].attr);
}

// Whether the spire files were made, so remove takes back what create made
// even if the variant inputs read differently by then.
bool spire_files_made;

}  // namespace

void cpld_core_sysfs_create(device* dev) {
    for (device_attribute* a : identity_attrs) device_create_file(dev, a);
    create_range(dev, grp_core, grp_rp);
    device_create_file(dev, &dev_attr_duplexa_negotiation);
    create_range(dev, grp_rp, grp_erp);
    create_range(dev, grp_erp, grp_board);
    create_range(dev, grp_board, grp_spire);
    // The answer is stored before it is used, because remove tests the stored flag and does not
    // ask again. A result other than 1 leaves the spire files out.
    spire_files_made = pyxl3_is_spire_pyxl() == 1;
    if (spire_files_made) create_range(dev, grp_spire, grp_all);
    create_range(dev, grp_all, NR_REG_FILES);
}

// Takes the groups down in the reverse of the order in which create made them, with the identity
// files last. The spire flag is cleared on the way, so the next create starts from a clean state.
void cpld_core_sysfs_remove(device* dev) {
    remove_range(dev, grp_all, NR_REG_FILES);
    if (spire_files_made) remove_range(dev, grp_spire, grp_all);
    spire_files_made = false;
    remove_range(dev, grp_board, grp_spire);
    remove_range(dev, grp_erp, grp_board);
    remove_range(dev, grp_rp, grp_erp);
    device_remove_file(dev, &dev_attr_duplexa_negotiation);
    remove_range(dev, grp_core, grp_rp);
    for (device_attribute* a : identity_attrs) device_remove_file(dev, a);
}
