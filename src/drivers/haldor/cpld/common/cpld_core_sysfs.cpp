// sysfs files of the "cpld" platform device: one file per CPLD register
// ("reg_<name>", showing "<name>: %08X"), and the card's identity as text.
// Each access is one 32-bit load or store of the window, without a lock.
#include <cstdio>
#include <string>
#include "board/pyxl3.h"
#include "cpld_core.h"
#include "kern/kstring.h"

namespace {

// Octal modes: everyone may read, and only the owner may write the RW files.
constexpr umode_t RW = 0644, RO = 0444;

// Declared ahead because the register table refers to both functions, while they in turn search
// that table.
ssize_t cpld_reg_show(device* dev, device_attribute* attr, char* buf);
ssize_t cpld_reg_store(device* dev, device_attribute* attr, const char* buf, size_t count);

// The name is used twice, as the file name after "reg_" and as the label in the output. The offset
// is passed separately, so a file name need not match its register constant, as the kolvexspire
// rows show.
#define CPLD_REG_RW(name, off) {{"reg_" #name, RW, cpld_reg_show, cpld_reg_store}, #name, off}
// A null store handler goes with the read-only mode; these registers cannot be written through
// sysfs.
#define CPLD_REG_RO(name, off) {{"reg_" #name, RO, cpld_reg_show, nullptr}, #name, off}

// The attribute is embedded so that its address identifies the row: sysfs hands that address back
// to the handlers, and reg_file_of compares it. The table therefore has to stay in place while the
// files exist.
struct cpld_reg_file {
    device_attribute attr;
    const char* reg_name;
    u32 offset;
};

// In the order the files are created; the groups are ranges of this table.
cpld_reg_file cpld_reg_files[] = {
    // CPLD core
    CPLD_REG_RO(cp_version, cpld_reg::cp_version),
    CPLD_REG_RW(cp_magic_cookie, cpld_reg::cp_magic_cookie),
    CPLD_REG_RO(cp_status, cpld_reg::cp_status),
    CPLD_REG_RW(cp_led_control, cpld_reg::cp_led_control),
    CPLD_REG_RO(cp_reset_reason, cpld_reg::cp_reset_reason),
    CPLD_REG_RW(cp_reset_control, cpld_reg::cp_reset_control),
    CPLD_REG_RW(cp_debug_control, cpld_reg::cp_debug_control),
    // Route processor
    CPLD_REG_RW(rp_reset_control, cpld_reg::rp_reset_control),
    CPLD_REG_RW(rp_led_control, cpld_reg::rp_led_control),
    CPLD_REG_RW(rp_locint_status, cpld_reg::rp_locint_status),
    CPLD_REG_RW(rp_locint_mask, cpld_reg::rp_locint_mask),
    CPLD_REG_RW(rp_chasint_status, cpld_reg::rp_chasint_status),
    CPLD_REG_RW(rp_chasint_mask, cpld_reg::rp_chasint_mask),
    CPLD_REG_RW(rp_cardint_status, cpld_reg::rp_cardint_status),
    CPLD_REG_RW(rp_cardint_mask, cpld_reg::rp_cardint_mask),
    CPLD_REG_RW(rp_duplexaint_status, cpld_reg::rp_duplexaint_status),
    CPLD_REG_RW(rp_duplexaint_mask, cpld_reg::rp_duplexaint_mask),
    CPLD_REG_RW(rp_chasmgmt_control, cpld_reg::rp_chasmgmt_control),
    CPLD_REG_RW(rp_alarm_control, cpld_reg::rp_alarm_control),
    CPLD_REG_RO(rp_dorrit_evfc_test, cpld_reg::rp_dorrit_evfc_test),
    CPLD_REG_RW(rp_control_0, cpld_reg::rp_control_0),
    CPLD_REG_RW(rp_control_1, cpld_reg::rp_control_1),
    // ERP and CP interrupt
    CPLD_REG_RW(cp_erp_config, cpld_reg::cp_erp_config),
    CPLD_REG_RO(cp_erp_status, cpld_reg::cp_erp_status),
    CPLD_REG_RW(cp_interrupt_status, cpld_reg::cp_interrupt_status),
    CPLD_REG_RW(cp_interrupt_mask, cpld_reg::cp_interrupt_mask),
    // Board
    CPLD_REG_RW(cp_bootrom_sel, cpld_reg::cp_bootrom_sel),
    CPLD_REG_RW(rp_control_2, cpld_reg::rp_control_2),
    CPLD_REG_RW(rp_control_3, cpld_reg::rp_control_3),
    CPLD_REG_RW(rp_im_netclk_src, cpld_reg::rp_im_netclk_src),
    CPLD_REG_RW(rp_raveljtag_control, cpld_reg::rp_raveljtag_control),
    CPLD_REG_RW(rp_handoff_fpga_control, cpld_reg::rp_handoff_fpga_control),
    CPLD_REG_RO(rp_duplexa_i2cslave, cpld_reg::rp_duplexa_i2cslave),
    CPLD_REG_RW(rp_pci_hotplug_control, cpld_reg::rp_pci_hotplug_control),
    CPLD_REG_RW(fp_cp_reset_control, cpld_reg::fp_cp_reset_control),
    CPLD_REG_RW(fp_cp_interrupt_status, cpld_reg::fp_cp_interrupt_status),
    CPLD_REG_RW(fp_cp_interrupt_mask, cpld_reg::fp_cp_interrupt_mask),
    CPLD_REG_RW(cc_cp_reset_control, cpld_reg::cc_cp_reset_control),
    CPLD_REG_RW(cc_cp_interrupt_status, cpld_reg::cc_cp_interrupt_status),
    CPLD_REG_RW(cc_cp_interrupt_mask, cpld_reg::cc_cp_interrupt_mask),
    CPLD_REG_RW(fp_reset_control, cpld_reg::fp_reset_control),
    CPLD_REG_RW(rp_im_int_detect, cpld_reg::rp_im_int_detect),
    CPLD_REG_RW(rp_im_int_detect_enable, cpld_reg::rp_im_int_detect_enable),
    CPLD_REG_RW(rp_im_int_detect_test, cpld_reg::rp_im_int_detect_test),
    CPLD_REG_RO(rp_im_presence_detect, cpld_reg::rp_im_presence_detect),
    CPLD_REG_RO(handoff_ver, cpld_reg::handoff_ver),
    CPLD_REG_RW(timing_ctrl, cpld_reg::timing_ctrl),
    CPLD_REG_RW(auxport_ctrl, cpld_reg::auxport_ctrl),
    // Spire card only
    CPLD_REG_RW(kolvexspireImIntDetect, cpld_reg::spire_im_int_detect),
    CPLD_REG_RW(kolvexspireImIntDetectEn, cpld_reg::spire_im_int_detect_enable),
    CPLD_REG_RW(kolvexspireImIntDetectTst, cpld_reg::spire_im_int_detect_test),
    CPLD_REG_RW(kolvexspireImPresenceDetect, cpld_reg::spire_im_presence_detect),
    CPLD_REG_RW(kolvexspire_chasmgmt_control, cpld_reg::spire_chasmgmt_control),
    CPLD_REG_RW(kolvexspire_chasint_status, cpld_reg::spire_chasint_status),
    // Every card
    CPLD_REG_RW(gps_control, cpld_reg::gps_control),
    CPLD_REG_RW(kolvexspire_gpsmod_pwr, cpld_reg::spire_gpsmod_pwr),
    CPLD_REG_RW(misc_ctrl, cpld_reg::misc_ctrl),
    CPLD_REG_RW(timer_control0, cpld_reg::timer_control0),
    CPLD_REG_RW(timer_snap0, cpld_reg::timer_snap0),
    CPLD_REG_RW(timer_snap1, cpld_reg::timer_snap1),
    CPLD_REG_RW(timer_snap2, cpld_reg::timer_snap2),
    CPLD_REG_RW(timer_load0, cpld_reg::timer_load0),
    CPLD_REG_RW(timer_load1, cpld_reg::timer_load1),
    CPLD_REG_RW(timer_load2, cpld_reg::timer_load2),
};
// Computed from the table, and used as the end of the last group.
constexpr size_t NR_REG_FILES = sizeof(cpld_reg_files) / sizeof(cpld_reg_files[0]);
// Group boundaries (first index of each).
constexpr size_t grp_core = 0, grp_rp = 7, grp_erp = 22, grp_board = 26, grp_spire = 48, grp_all = 54;
// Catches a row added or removed without a look at the boundaries above. It does not catch a row
// moved between groups, since the total stays 64. A new row in the core group, for example, means
// raising every boundary from grp_rp on.
static_assert(NR_REG_FILES == 64);

// Finds the row by the attribute's address, not by name, and returns null for an attribute outside
// the table.
const cpld_reg_file* reg_file_of(const device_attribute* attr) {
    for (const cpld_reg_file& r : cpld_reg_files)
        if (&r.attr == attr) return &r;
    return nullptr;
}

ssize_t cpld_reg_show(device*, device_attribute* attr, char* buf) {
    const cpld_reg_file* r = reg_file_of(attr);
    // Zero bytes, so the file reads as empty.
    if (!r) return 0;
    // The label has no "reg_" prefix. For cp_status holding 0x1F the text is "cp_status: 0000001F"
    // and a newline, and the returned length is 20.
    return std::snprintf(buf, PAGE_SIZE, "%s: %08X\n", r->reg_name, cpld_read(r->offset));
}

// The text is read as hexadecimal with or without 0x, so "10" writes 16. Parsing stops at the
// first character that is not a digit, which also takes care of the newline echo adds; text with
// no digits at all gives 0, and that 0 is written.
ssize_t cpld_reg_store(device*, device_attribute* attr, const char* buf, size_t count) {
    const cpld_reg_file* r = reg_file_of(attr);
    if (r) cpld_write(r->offset, u32(simple_strtoul(buf, nullptr, 16)));
    // The whole count is reported as consumed; a smaller value would make the writer send the rest
    // as a second store.
    return ssize_t(count);
}

// ---- Identity ----------------------------------------------------------------------------------
namespace bdtype {
// Values of tolva_gbdtype and tolva_bdtype. Both cc and cc2 are shown as "CC", but they have
// separate model tables.
constexpr int rp = 16, fp = 32, cc = 48, cc2 = 80;
}
// Besides its own names, this subtype has a different slot field in cp_status; see
// slot_number_show.
constexpr int subtype_lumo = 257;
constexpr int fp_subtype_first_variant = 10;

// Tests tolva_bdtype, while the board type and subtype names go by tolva_gbdtype. Subtypes not
// listed, such as 10, share the name "zenq" with boards that are not route processors.
const char* platform_type_name() {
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

// "UN" is the answer for any board type without a case here; the subtype names use the same text.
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
// Searched by value, not indexed, because the numbers have gaps: 33 and 34 are absent and 257
// stands far from the rest. A subtype without a row is shown as "UN".
constexpr subtype_name rp_models[] = {
    {1, "ZRP-1"},    {2, "ZRP-2"},    {3, "ZRP-3"},    {4, "ZRP-4"},    {5, "ZRP-5"},    {6, "ZRP-6"},
    {7, "ZRP-T7"},   {8, "ZRP-F8"},   {9, "ZRP-T9"},   {10, "ZRP-10"},  {11, "ZRP-O11"}, {12, "ZRP-F12"},
    {13, "ZRP-13"},  {14, "ZRP-14"},  {15, "ZRP-15"},  {16, "ZRP-T16"}, {17, "ZRP-T17"}, {18, "ZRP-T18"},
    {19, "ZRP-T19"}, {20, "ZRP-T20"}, {21, "ZRP-F21"}, {22, "ZRP-F22"}, {23, "ZRP-F23"}, {24, "ZRP-F24"},
    {25, "ZRP-25"},  {26, "ZRP-T26"}, {27, "ZRP-T27"}, {28, "ZRP-T28"}, {29, "ZRP-29"},  {30, "ZRP-T30"},
    {31, "ZRP-Q200"}, {32, "ZRP-32"}, {35, "ZRP-Q400"}, {36, "ZRP-S"},  {257, "ZRP-L"},
};
// Pins the number of rows, so adding or dropping a model needs a matching change here.
static_assert(sizeof(rp_models) / sizeof(rp_models[0]) == 35);
// Numbered from 1, so subtype s is entry s - 1.
constexpr const char* fp_models[8] = {"ZFP-1", "ZFP-2", "ZFP-3", "ZFP-4", "ZFP-5", "ZFP-6", "ZFP-7", "ZFP-8"};
// Numbered from 0, unlike the other two model arrays, so the subtype is the index itself.
constexpr const char* cc_models[9] = {"ZCC-0", "ZCC-1", "ZCC-2", "ZCC-3", "ZCC-4",
                                      "ZCC-5", "ZCC-6", "ZCC-7", "ZCC-8"};
constexpr const char* cc2_models[2] = {"ZCX-1", "ZCX-2"};
// The first name is for tolva_fp_subtype 10, the second for every other value.
constexpr const char* lumo_fp_models[2] = {"ZFP-L10", "ZFP-L"};

// Each array is indexed only after a range check on the signed subtype, so zero and negative
// values cannot reach outside it. The limits in the conditions repeat the array sizes and must
// change with them.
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

// The identity files end without a newline, except reset_reason_str; the register files have one.
// Scripts that compare the raw text will notice if that changes.
ssize_t platform_type_show(device*, device_attribute*, char* buf) {
    return std::snprintf(buf, PAGE_SIZE, "%s", platform_type_name());
}
ssize_t board_type_show(device*, device_attribute*, char* buf) {
    return std::snprintf(buf, PAGE_SIZE, "%s", board_type_name());
}
ssize_t board_subtype_show(device*, device_attribute*, char* buf) {
    return std::snprintf(buf, PAGE_SIZE, "%s", board_subtype_name());
}
// Shows the same name as board_subtype, except on a route processor of subtype 257. There
// board_subtype reads "ZRP-L", while this file reads "ZFP-L10" or "ZFP-L".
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
// Several bits may be set, and the lowest one with a name wins: 0x202 shows "LocalSoft". Bit 9 is
// passed over, so 0x600 shows "ThermalTripReset".
ssize_t reset_reason_str_show(device*, device_attribute*, char* buf) {
    const u32 v = cpld_read(cpld_reg::cp_reset_reason);
    const char* name = nullptr;
    for (unsigned b = 0; b < 15 && !name; b++)
        if ((v & (1u << b)) && reset_reasons[b]) name = reset_reasons[b];
    // The kernel's formatter shows a missing name as "(null)".
    return std::snprintf(buf, PAGE_SIZE, "%s\n", name ? name : "(null)");
}

ssize_t slot_number_show(device*, device_attribute*, char* buf) {
    const u32 v = cpld_read(cpld_reg::cp_status);
    // The slot is in bits 8-9 on subtype 257 and in bits 0-2 on the others: a status of 0x205
    // means slot 2 on the former and slot 5 on the latter.
    const int slot = tolva_subtype == subtype_lumo ? int((v >> 8) & 3) : int(v & 7);
    return std::snprintf(buf, PAGE_SIZE, "%d", slot);
}

// Indexed by a two-bit field, so the four entries cover every value the mask 3 lets through.
constexpr const char* duplexa_states[4] = {"Negotiate", "Active", "Standby", "Nonparticipate"};
ssize_t duplexa_negotiation_show(device*, device_attribute*, char* buf) {
    // Read once, so both lines of the output describe the same moment.
    const u32 v = cpld_read(cpld_reg::rp_duplexaint_status);
    return std::snprintf(buf, PAGE_SIZE, "This RP: %s\nOther RP: %s\n",
                         duplexa_states[(v >> cpld_reg::duplexa_state_shift) & 3],
                         duplexa_states[(v >> cpld_reg::duplexa_peer_state_shift) & 3]);
}

// Each DEVICE_ATTR defines a variable named dev_attr_ plus the file name, which the code below
// refers to.
DEVICE_ATTR(platform_type, RO, platform_type_show, nullptr);
DEVICE_ATTR(board_type, RO, board_type_show, nullptr);
DEVICE_ATTR(board_subtype, RO, board_subtype_show, nullptr);
DEVICE_ATTR(board_fp_subtype, RO, board_fp_subtype_show, nullptr);
DEVICE_ATTR(reset_reason_str, RO, reset_reason_str_show, nullptr);
DEVICE_ATTR(slot_number, RO, slot_number_show, nullptr);
// Kept out of identity_attrs because it is created on its own, between the core and
// route-processor register files.
DEVICE_ATTR(duplexa_negotiation, RO, duplexa_negotiation_show, nullptr);

// Files created on every card. Create and remove both walk this list, so an entry added here needs
// no other change.
device_attribute* const identity_attrs[] = {&dev_attr_platform_type, &dev_attr_board_type, &dev_attr_board_subtype,
                                            &dev_attr_board_fp_subtype, &dev_attr_reset_reason_str,
                                            &dev_attr_slot_number};

// The end is exclusive, so one group's end is the next one's start: 7 to 22 covers the fifteen
// files at indexes 7 to 21.
void create_range(device* dev, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) device_create_file(dev, &cpld_reg_files[i].attr);
}
// Must be given the same ranges as create_range, or files are left behind.
void remove_range(device* dev, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) device_remove_file(dev, &cpld_reg_files[i].attr);
}

// Whether the spire files were made, so remove takes back what create made
// even if the variant inputs read differently by then.
bool spire_files_made;

}  // namespace

// The device must stay registered until cpld_core_sysfs_remove has run for it. Files appear one at
// a time, and each can be opened as soon as it is made, so the register window has to be readable
// before this call.
void cpld_core_sysfs_create(device* dev) {
    for (device_attribute* a : identity_attrs) device_create_file(dev, a);
    create_range(dev, grp_core, grp_rp);
    device_create_file(dev, &dev_attr_duplexa_negotiation);
    create_range(dev, grp_rp, grp_erp);
    create_range(dev, grp_erp, grp_board);
    create_range(dev, grp_board, grp_spire);
    // Evaluated once and stored, because removal goes by this answer and does not ask again.
    spire_files_made = pyxl3_is_spire_pyxl() == 1;
    if (spire_files_made) create_range(dev, grp_spire, grp_all);
    // These rows follow the spire group in the table but exist on every card, so they are created
    // outside the condition.
    create_range(dev, grp_all, NR_REG_FILES);
}

// Takes the groups down in the reverse order of creation, though within a group the files still go
// in table order.
void cpld_core_sysfs_remove(device* dev) {
    remove_range(dev, grp_all, NR_REG_FILES);
    if (spire_files_made) remove_range(dev, grp_spire, grp_all);
    // Reset so that a later remove without a create in between does not try the spire files again.
    spire_files_made = false;
    remove_range(dev, grp_board, grp_spire);
    remove_range(dev, grp_erp, grp_board);
    remove_range(dev, grp_rp, grp_erp);
    device_remove_file(dev, &dev_attr_duplexa_negotiation);
    remove_range(dev, grp_core, grp_rp);
    for (device_attribute* a : identity_attrs) device_remove_file(dev, a);
}
