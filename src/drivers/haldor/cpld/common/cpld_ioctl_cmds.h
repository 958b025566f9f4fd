// /dev/cpld's commands: one row each, by family.  A row names the full
// command number, how the ioctl entry reaches it, its handler and its trace
// name.  The ioctl entry, the load's command table and every handler's
// trace read these rows.
//
//   route  table     the 256-slot command table filled at load
//          board     the board driver's own switch, asked when the table
//                    does not answer
//          replaced  the core's handler of a number the board answers
//                    itself: filled into the table and taken out again
//   trace  the command's trace name; "" for a command traced by its
//          handler's name alone, nullptr for one that prints no trace.
//          A command is named by its trace name where it has one, else by
//          its handler's name.
//
// Every handler takes the ioctl argument unchanged and returns the ioctl's
// result.
#pragma once
#include <cstddef>
#include <string_view>
#include "kern/types.h"

// Interrupt event queue protocol (cpld_core_intr.cpp).
#define CPLD_INTR_COMMANDS(X)                                                                             \
    X(0x40047AD8, table, cpld_ioctl_rp_irq_status, "CPLD_IOCGRPIRQSTATUS")                                \
    X(0x401B7ABB, board, cpld_ioctl_pyxl_local_interrupt_status, "CPLD_IOCGPYXLLOCALINTERRUPTSTATUS")     \
    X(0x20007ABC, board, cpld_ioctl_pyxl_local_interrupt_clear, "CPLD_IOCTPYXLLOCALINTERRUPTCLEAR")       \
    X(0x40117A7A, board, cpld_ioctl_pyxl_chassis_interrupt_status, "CPLD_IOCGPYXLCHASSISINTERRUPTSTATUS") \
    X(0x20007A7B, board, cpld_ioctl_pyxl_chassis_interrupt_clear, "CPLD_IOCTPYXLCHASSISINTERRUPTCLEAR")   \
    X(0x20007A7D, board, cpld_ioctl_pyxl_chassis_interrupt_enable, "CPLD_IOCTPYXLCHASSISINTERRUPTENABLE") \
    X(0x40137AC5, table, cpld_ioctl_rp_card_interrupt_status, "CPLD_IOCGRPCARDINTERRUPTSTATUS")           \
    X(0x20007AC6, board, cpld_ioctl_rp_card_interrupt_clear, "CPLD_IOCTRPCARDINTERRUPTCLEAR")             \
    X(0x40117ACA, table, cpld_ioctl_rp_duplexa_interrupt_status, "CPLD_IOCGRPDUPLEXAINTERRUPTSTATUS")     \
    X(0x20007ACB, board, cpld_ioctl_rp_duplexa_interrupt_clear, "CPLD_IOCTRPDUPLEXAINTERRUPTCLEAR")

// Card identity, CP records and boot-ROM select.
#define CPLD_IDENTITY_COMMANDS(X)                                                         \
    X(0x40147A81, board, cpld_core_ioctl_get_version, nullptr)                            \
    X(0x40047A82, table, cpld_core_ioctl_get_reset_reason, nullptr)                       \
    X(0x40087A83, table, cpld_core_ioctl_get_magic_cookie, nullptr)                       \
    X(0x80087A84, replaced, cpld_core_ioctl_set_magic_cookie, "CPLD_IOCSCPMAGICCOOKIE")   \
    X(0x80087A84, board, cpld_ioctl_pyxl_cp_board_reset, "CPLD_IOCSCPMAGICCOOKIE")        \
    X(0x40057A85, table, cpld_core_ioctl_get_status, nullptr)                             \
    X(0x40087A8B, table, cpld_core_ioctl_get_cp_control, "CPLD_IOCGCPCONTROL")            \
    X(0x20007A8C, table, cpld_core_ioctl_cp_control_enable, "CPLD_IOCTCPCONTROLENABLE")   \
    X(0x20007A8D, table, cpld_core_ioctl_cp_control_disable, "CPLD_IOCTCPCONTROLDISABLE") \
    X(0x80047AA2, board, cpld_ioctl_cp_bootrom_sel, "CPLD_IOCTCPBOOTROMSEL")              \
    X(0x40047AB1, board, cpld_ioctl_cp_bootrom_sel_status, "")

// LED, alarm and debug.
#define CPLD_LED_COMMANDS(X)                                                                    \
    X(0x40037A8E, table, cpld_core_ioctl_cp_led_status, "CPLD_IOCGCPLESTATUS")                  \
    X(0x20007A8F, table, cpld_core_ioctl_front_led_set, "CPLD_IOCTCPFRONTLEDSET")               \
    X(0x20007A90, table, cpld_core_ioctl_debug_led_set, "CPLD_IOCTCPDEBUGLEDSET")               \
    X(0x20007A91, table, cpld_core_ioctl_power_led_set, "")                                     \
    X(0x40027A95, table, cpld_core_ioctl_debug_status, "CPLD_IOCGCPDEBUGSTATUS")                \
    X(0x20007A96, table, cpld_core_ioctl_debug_out_set, "CPLD_IOCTCPDEBUGOUTSET")               \
    X(0x40067AB7, board, cpld_ioctl_pyxl_led_status, "CPLD_IOCGRPLEDSTATUS")                    \
    X(0x20007AB7, board, cpld_ioctl_pyxl_led_on_green, "CPLD_IOCTPYXLLEDONG")                   \
    X(0x20007AB8, board, cpld_ioctl_pyxl_led_on, "CPLD_IOCTRPLEDON")                            \
    X(0x20007AB9, board, cpld_ioctl_pyxl_led_on_yellow, "CPLD_IOCTRPLEDONY")                    \
    X(0x20007ABA, board, cpld_ioctl_pyxl_led_off, "CPLD_IOCTRPLEDOFF")                          \
    X(0x20007ABB, board, cpld_ioctl_pyxl_led_on_blinking, "CPLD_IOCTPYXLLEDONB")                \
    X(0x40067AD4, table, cpld_ioctl_rp_alarm_control_status, "CPLD_IOCGRPALARMCONTROLSTATUS")   \
    X(0x20007AD5, table, cpld_ioctl_rp_alarm_control_enable, "CPLD_IOCTRPALARMCONTROLENABLE")   \
    X(0x20007AD6, table, cpld_ioctl_rp_alarm_control_disable, "CPLD_IOCTRPALARMCONTROLDISABLE") \
    X(0x40057A75, board, cpld_ioctl_rp_pyxl_ext_alarm_status, "CPLD_IOCGRPPYXLEXTALMSTATUS")

// Redundancy state, backplane lock and link.
#define CPLD_DUPLEXA_COMMANDS(X)                                                                          \
    X(0x40127A76, board, cpld_ioctl_pyxl_duplexa_interrupt_status, "CPLD_IOCGPYXLDUPLEXAINTERRUPTSTATUS") \
    X(0x20007A77, board, cpld_ioctl_rp_duplexa_bplock2_state, "CPLD_IOCTRPDUPLEXABPLOCK2STATE")           \
    X(0x80017A97, table, cpld_ioctl_rp_duplexa_link_state_set, "CPLD_IOCTRPDUPLEXALNKSTSET")              \
    X(0x400A7A9D, board, cpld_ioctl_pyxl_duplexa_i2c_slave_status, "CPLD_IOCGPYXLDUPLEXAI2CSLAVESTATUS")  \
    X(0x20007ACF, table, cpld_ioctl_rp_duplexa_state, "CPLD_IOCTRPDUPLEXASTATE")                          \
    X(0x20007AD0, table, cpld_ioctl_rp_duplexa_bplock_state, "CPLD_IOCTRPDUPLEXABPLOCKSTATE")             \
    X(0x20007AD9, table, cpld_ioctl_rp_ha_switchover, "CPLD_IOCTRPHASWITCHOVER")

// Interrupt masks, CP interrupts of the carrier and forwarding cards,
// interface-module interrupt detect.
#define CPLD_MASK_COMMANDS(X)                                                                                      \
    X(0x400F7A7C, board, cpld_ioctl_pyxl_chassis_interrupt_mask_status, "CPLD_IOCGPYXLCHASSISINTERRUPTMASKSTATUS") \
    X(0x20007A7E, board, cpld_ioctl_pyxl_chassis_interrupt_disable, "CPLD_IOCTPYXLCHASSISINTERRUPTDISABLE")        \
    X(0x40197ABD, board, cpld_ioctl_pyxl_local_interrupt_mask_status, "CPLD_IOCGPYXLLOCALINTERRUPTMASKSTATUS")     \
    X(0x20007ABE, board, cpld_ioctl_pyxl_local_interrupt_enable, "CPLD_IOCTPYXLLOCALINTERRUPTENABLE")              \
    X(0x20007ABF, board, cpld_ioctl_pyxl_local_interrupt_disable, "CPLD_IOCTPYXLLOCALINTERRUPTDISABLE")            \
    X(0x40037AC7, table, cpld_ioctl_rp_card_interrupt_mask_status, "CPLD_IOCGRPCARDINTERRUPTMASKSTATUS")           \
    X(0x20007AC8, board, cpld_ioctl_rp_card_interrupt_enable, "CPLD_IOCTRPCARDINTERRUPTENABLE")                    \
    X(0x20007AC9, board, cpld_ioctl_rp_card_interrupt_disable, "CPLD_IOCTRPCARDINTERRUPTDISABLE")                  \
    X(0x40057ACC, board, cpld_ioctl_rp_duplexa_interrupt_mask_status, "CPLD_IOCGRPDUPLEXAINTERRUPTMASKSTATUS")     \
    X(0x20007ACD, board, cpld_ioctl_rp_duplexa_interrupt_enable, "CPLD_IOCTRPDUPLEXAINTERRUPTENABLE")              \
    X(0x20007ACE, board, cpld_ioctl_rp_duplexa_interrupt_disable, "CPLD_IOCTRPDUPLEXAINTERRUPTDISABLE")            \
    X(0x20007AE8, board, cpld_ioctl_cp_interrupt_status_cc, "CPLD_IOCGCPINTERRUPTSTATUS_CC")                       \
    X(0x20007AEA, board, cpld_ioctl_cp_interrupt_enable_cc, "CPLD_IOCTCPINTERRUPTENABLE_CC")                       \
    X(0x20007AEB, board, cpld_ioctl_cp_interrupt_status_fp, "CPLD_IOCGCPINTERRUPTSTATUS_FP")                       \
    X(0x20007AED, board, cpld_ioctl_cp_interrupt_enable_fp, "CPLD_IOCTCPINTERRUPTENABLE_FP")                       \
    X(0x40047AFA, board, cpld_ioctl_cc_gpio_int_status, "CPLD_IOCTCCGPIOINTSTATUS")                                \
    X(0x80047AF9, board, cpld_ioctl_cc_gpio_int_enable, "CPLD_IOCTCCGPIOINTENABLE")                                \
    X(0x80047AFB, board, cpld_ioctl_cc_gpio_int_clear, "CPLD_IOCTCCGPIOINTCLEAR")                                  \
    X(0x40047ADD, board, cpld_ioctl_pyxl3_cc_gpio_int_status, "CPLD_IOCGPYXL3CCGPIOINTSTATUS")                     \
    X(0x80047AE0, board, cpld_ioctl_pyxl3_im_int_detect_enable, "")                                                \
    X(0x80047AFE, board, cpld_ioctl_pyxl3_cc_gpio_int_clear, "CPLD_IOCTPYXL3CCGPIOINTCLEAR")                       \
    X(0x40097AE2, board, cpld_ioctl_cc_turv_state, "CPLD_IOCGCCTURV_STATE")

// Board control registers.
#define CPLD_CONTROL_COMMANDS(X)                                                                              \
    X(0x20007A86, board, cpld_ioctl_pyxl_control0_enable, "CPLD_IOCTPYXLCONTROL0ENABLE")                      \
    X(0x40047A87, board, cpld_ioctl_pyxl_control0_status, "CPLD_IOCGPYXLCONTROL0STATUS")                      \
    X(0x20007A98, board, cpld_ioctl_pyxl_control0_disable, "CPLD_IOCTPYXLCONTROL0DISABLE")                    \
    X(0x20007A8A, board, cpld_ioctl_pyxl_control2_enable, "CPLD_IOCTPYXLCONTROL2ENABLE")                      \
    X(0x40047A91, board, cpld_ioctl_pyxl_control2_status, "CPLD_IOCGPYXLCONTROL2STATUS")                      \
    X(0x20007AA5, board, cpld_ioctl_pyxl_control2_disable, "CPLD_IOCTPYXLCONTROL2DISABLE")                    \
    X(0x20007A88, board, cpld_ioctl_pyxl_control3_enable, "CPLD_IOCTPYXLCONTROL3ENABLE")                      \
    X(0x40047A89, board, cpld_ioctl_pyxl_control3_status, "CPLD_IOCGPYXLCONTROL3STATUS")                      \
    X(0x20007A9A, board, cpld_ioctl_pyxl_control3_disable, "CPLD_IOCTPYXLCONTROL3DISABLE")                    \
    X(0x400B7AD1, board, cpld_ioctl_pyxl_chassis_control_status, "CPLD_IOCGPYXLCHASSISCONTROLSTATUS")         \
    X(0x20007AD2, board, cpld_ioctl_pyxl_chassis_control_enable, "CPLD_IOCTPYXLCHASSISCONTROLENABLE")         \
    X(0x20007AD3, board, cpld_ioctl_pyxl_chassis_control_disable, "CPLD_IOCTPYXLCHASSISCONTROLDISABLE")       \
    X(0x400B7ADE, board, cpld_ioctl_pyxl3_chassis_control_status, "")                                         \
    X(0x20007ADF, board, cpld_ioctl_pyxl3_chassis_control_enable, "CPLD_IOCTPYXL3CHASSISCONTROLENABLE")       \
    X(0x20007AE1, board, cpld_ioctl_pyxl3_chassis_control_disable, "CPLD_IOCTPYXL3CHASSISCONTROLDISABLE")     \
    X(0x40157AB4, board, cpld_ioctl_pyxl_reset_status, "CPLD_IOCGPYXLRESETSTATUS")                            \
    X(0x20007AB5, board, cpld_ioctl_pyxl_reset_enable, "CPLD_IOCTPYXLRESETENABLE")                            \
    X(0x20007AB6, board, cpld_ioctl_pyxl_reset_disable, "CPLD_IOCTPYXLRESETDISABLE")                          \
    X(0x400F7AA6, board, cpld_ioctl_pyxl_fp_reset_status, "CPLD_IOCGPYXLFPRESETSTATUS")                       \
    X(0x20007AA7, board, cpld_ioctl_pyxl_fp_reset_enable, "CPLD_IOCTPYXLFPRESETENABLE")                       \
    X(0x20007AA8, board, cpld_ioctl_pyxl_fp_reset_disable, "CPLD_IOCTPYXLFPRESETDISABLE")                     \
    X(0x80047A92, board, cpld_ioctl_fp_cp_reset_control, "CPLD_IOCTFPCPRESETCONTROL")                         \
    X(0x40047A93, board, cpld_ioctl_fp_cp_reset_control_status, "CPLD_IOCGFPCPRESETCONTROLSTATUS")            \
    X(0x20007AFC, board, cpld_ioctl_cc_cp_control_enable, "CPLD_IOCTCCCPCONTROLENABLE")                       \
    X(0x20007AFD, board, cpld_ioctl_cc_cp_control_disable, "CPLD_IOCTCCCPCONTROLDISABLE")                     \
    X(0x40097AE3, board, cpld_ioctl_pyxl_handoff_fpga_control_status, "CPLD_IOCGPYXLHANDFPGACONTROLSTATUS")   \
    X(0x20007AE4, board, cpld_ioctl_pyxl_handoff_fpga_control_enable, "CPLD_IOCTPYXLHANDFPGACONTROLENABLE")   \
    X(0x20007AE5, board, cpld_ioctl_pyxl_handoff_fpga_control_disable, "CPLD_IOCTPYXLHANDFPGACONTROLDISABLE") \
    X(0x40067A9E, board, cpld_ioctl_pyxl_raveljtag_status, "CPLD_IOCGPYXLRAVELJTAGSTATUS")                    \
    X(0x20007A9F, board, cpld_ioctl_pyxl_raveljtag_control_enable, "")                                        \
    X(0x20007AA0, board, cpld_ioctl_pyxl_raveljtag_control_disable, "")                                       \
    X(0x40147AAC, board, cpld_ioctl_pyxl_pci_hotplug_control_status, "CPLD_IOCTPYXLHOTPLUGPCISTATUS")         \
    X(0x20007AAA, board, cpld_ioctl_pyxl_pci_hotplug_control_enable, "CPLD_IOCTPYXLHOTPLUGPCIENABLE")         \
    X(0x20007AAB, board, cpld_ioctl_pyxl_pci_hotplug_control_disable, "")

// Timing, network clock and GPS.
#define CPLD_TIMING_COMMANDS(X)                                                 \
    X(0x40047A9B, board, cpld_ioctl_im_nwclk_status, "CPLD_IOCGIMNWCLKSTATUS")  \
    X(0x800C7A9C, board, cpld_ioctl_set_im_nwclk_src, "CPLD_IOCTSETIMNWCLKSRC") \
    X(0x20007AD7, table, cpld_ioctl_pyxl_timing_ctrl_config, nullptr)           \
    X(0x80047AB4, table, cpld_ioctl_pyxl_gps_led_ctrl, nullptr)                 \
    X(0x80047ADA, table, cpld_ioctl_pyxl_gps_ctrl, nullptr)                     \
    X(0x80047ADB, table, cpld_ioctl_pyxl_gps_timing, nullptr)                   \
    X(0x40047ADC, table, cpld_ioctl_pyxl_gps_check, nullptr)

// Withdrawn numbers, refused with -ENOTTY and no message, and numbers kept
// for old managers, accepted with nothing to do.
#define CPLD_RESERVED_COMMANDS(X)                       \
    X(0x40117AC0, board, cpld_ioctl_withdrawn, nullptr) \
    X(0x20007AC1, board, cpld_ioctl_withdrawn, nullptr) \
    X(0x400F7AC2, board, cpld_ioctl_withdrawn, nullptr) \
    X(0x20007AC3, board, cpld_ioctl_withdrawn, nullptr) \
    X(0x20007AC4, board, cpld_ioctl_withdrawn, nullptr) \
    X(0x40027AD7, board, cpld_ioctl_withdrawn, nullptr) \
    X(0x40027ADA, board, cpld_ioctl_withdrawn, nullptr) \
    X(0x20007ADB, board, cpld_ioctl_withdrawn, nullptr) \
    X(0x20007ADC, board, cpld_ioctl_withdrawn, nullptr) \
    X(0x20007AE9, board, cpld_ioctl_noop, nullptr)      \
    X(0x20007AEC, board, cpld_ioctl_noop, nullptr)

// This list joins the eight family lists, and the declarations and the cpld_commands array both
// come from it, so a family left out here has no declared handlers and no rows. One number appears
// twice: 0x80087A84 has a replaced row and a board row, and the two must stay together because
// they describe the same command before and after the board takes it over. The low byte alone does
// not identify a command: 0x80047AB4 is a table row and 0x40157AB4 a board row.
#define CPLD_COMMANDS(X) \
    CPLD_INTR_COMMANDS(X) \
    CPLD_IDENTITY_COMMANDS(X) \
    CPLD_LED_COMMANDS(X) \
    CPLD_DUPLEXA_COMMANDS(X) \
    CPLD_MASK_COMMANDS(X) \
    CPLD_CONTROL_COMMANDS(X) \
    CPLD_TIMING_COMMANDS(X) \
    CPLD_RESERVED_COMMANDS(X)

// Only the handler column is used here; the other three are dropped. Every handler gets the same
// signature at global scope, so a definition with another parameter list would be a separate
// overload, and the row would still point at a function nobody defined, which shows up at link
// time. A definition inside a namespace would miss its row in the same way.
#define CPLD_DECLARE_HANDLER(number, route, handler, trace) long handler(unsigned long arg);
// The declarations must come before cpld_commands, which takes the address of each handler.
// cpld_ioctl_withdrawn is declared nine times and cpld_ioctl_noop twice, once for each of their
// rows; C++ allows this because the repeated declarations are identical. The semicolon is part of
// the macro, so none follows the list.
CPLD_COMMANDS(CPLD_DECLARE_HANDLER)
#undef CPLD_DECLARE_HANDLER

enum class cpld_route : u8 { table, board, replaced };

// One command row as data. The rows are filled by position, so the field order here has to match
// the braces in CPLD_COMMAND_ROW, which differ from the column order of the lists: the handler
// column is used twice, as text in third place and as a pointer in last place. handler_name and
// trace have the same type, so swapping just those two fields would still compile and would
// exchange the names without any message.
struct cpld_command {
    // The full command number, not only its low byte. It must be compared whole, since 0x20007A91
    // sets the power LED while 0x40047A91 reads control 2. It is not a unique key either: a search
    // by number for 0x80087A84 meets the replaced row first and the board row second, so such a
    // search has to look at the route as well.
    u32 number;
    // Decides which of two rows with the same number is live. Only
    // cpld_core_ioctl_set_magic_cookie carries the replaced route, and its number is answered by
    // cpld_ioctl_pyxl_cp_board_reset on the board route. Code that counts or lists the commands by
    // number has to leave the replaced row out, or it sees that number twice.
    cpld_route route;
    // The handler's identifier as text, and the key cpld_cmd_trace searches by. It is never null,
    // because it comes from stringizing the handler column. It is not unique: the withdrawn
    // numbers all carry the same name, and so do the two accepted ones that do nothing.
    const char* handler_name;
    // Test for nullptr before reading this as text, because cpld_core_ioctl_get_version and others
    // have no string at all, while an empty string is a valid pointer with a meaning of its own.
    // The name does not identify the handler: both handlers of 0x80087A84 trace as
    // CPLD_IOCSCPMAGICCOOKIE, and cpld_ioctl_pyxl_led_on traces as CPLD_IOCTRPLEDON.
    const char* trace;
    // Never null, since each row names a declared function. What the argument means depends on the
    // command: the hot-plug enable narrows it to a u32 of request bits, while the hot-plug status
    // passes it to cpld_copy_out as the place for its record. A caller therefore must not check or
    // convert it before the call.
    long (*handler)(unsigned long arg);
};

// The handler token gives both the string and the pointer, so the name and the function in a row
// cannot drift apart. The route column is placed after cpld_route::, so a route that is not an
// enumerator stops the build. For example, the row for 0x20007AE9 becomes {0x20007AE9,
// cpld_route::board, "cpld_ioctl_noop", nullptr, cpld_ioctl_noop}. The trailing comma lets the
// rows follow one another with no separator in the lists.
#define CPLD_COMMAND_ROW(number, route, handler, trace) {number, cpld_route::route, #handler, trace, handler},
// It has to be constexpr because cpld_cmd_trace reads it during compilation, and inline gives all
// the sources that include this header one shared array. The length follows from the rows, so
// adding a command needs no count changed. Rows stand in family order, not in number order:
// 0x401B7ABB comes before 0x20007ABC and 0x40117A7A, so a binary search by number would not work.
inline constexpr cpld_command cpld_commands[] = {CPLD_COMMANDS(CPLD_COMMAND_ROW)};
#undef CPLD_COMMAND_ROW

// The trace name of the command `handler` answers; a name that is no
// row's handler does not compile.
consteval const char* cpld_cmd_trace(std::string_view handler) {
    // The comparison is on the text, and the first matching row wins. That makes no difference for
    // the shared handlers, as all their rows have nullptr, but a handler given two rows with
    // different trace names would be traced under the first one for both. A nullptr result means
    // the handler was found and prints no trace; it does not mean the search failed.
    for (const cpld_command& c : cpld_commands)
        if (handler == c.handler_name) return c.trace;
    // This is never thrown at run time. The function is consteval, so reaching the throw means the
    // call is not a constant expression, and the compiler rejects it. A call with
    // "cpld_ioctl_pyxl_control1_enable", for instance, would end here. The check catches only
    // unknown names: passing the name of a different existing handler compiles, and the command is
    // then traced under that handler's name.
    throw "no /dev/cpld command has this handler";
}
