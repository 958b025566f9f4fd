// LED, alarm and debug commands of /dev/cpld: the records, each
// read-modify-write with cpld_lock held, and the kernel's PCIe error
// switch made by the route processor's LED-on command inside that hold.
#include "board/pyxl3_pci.h"
#include "board/zenq_usb.h"
#include "cpld_cmd_env.h"

namespace {

class CpldLed : public CpldCmdEnv {
protected:
    void TearDown() override {
        is_active_pyxl = 1;
        CpldCmdEnv::TearDown();
    }
};
INSTANTIATE_TEST_SUITE_P(Cpld, CpldLed, ::testing::Values(Entry::legacy, Entry::compat), entry_name);

constexpr CmdInfo kLedCmds[] = {
    {0x40037A8E, "<6>cpld_core_ioctl_cp_led_status: CPLD_IOCGCPLESTATUS", 'c', 'a', 'o', 0x014},
    {0x20007A8F, "<6>cpld_core_ioctl_front_led_set: CPLD_IOCTCPFRONTLEDSET", 'c', 'a', 'v', 0x014},
    {0x20007A90, "<6>cpld_core_ioctl_debug_led_set: CPLD_IOCTCPDEBUGLEDSET", 'c', 'a', 'v', 0x014},
    {0x20007A91, "<6>cpld_core_ioctl_power_led_set: ", 'c', 'n', 'v', 0x014},
    {0x40027A95, "<6>cpld_core_ioctl_debug_status: CPLD_IOCGCPDEBUGSTATUS", 'c', 'a', 'o', 0x018},
    {0x20007A96, "<6>cpld_core_ioctl_debug_out_set: CPLD_IOCTCPDEBUGOUTSET", 'c', 'a', 'v', 0x018},
    {0x40067AB7, "<6>cpld_ioctl_pyxl_led_status: CPLD_IOCGRPLEDSTATUS", 'b', 'r', 'o', 0x020},
    {0x20007AB8, "<6>cpld_ioctl_pyxl_led_on: CPLD_IOCTRPLEDON", 'b', 'r', 'v', 0x020},
    {0x20007AB9, "<6>cpld_ioctl_pyxl_led_on_yellow: CPLD_IOCTRPLEDONY", 'b', 'r', 'v', 0x020},
    {0x20007AB7, "<6>cpld_ioctl_pyxl_led_on_green: CPLD_IOCTPYXLLEDONG", 'b', 'r', 'v', 0x020},
    {0x20007ABB, "<6>cpld_ioctl_pyxl_led_on_blinking: CPLD_IOCTPYXLLEDONB", 'b', 'r', 'v', 0x020},
    {0x20007ABA, "<6>cpld_ioctl_pyxl_led_off: CPLD_IOCTRPLEDOFF", 'b', 'r', 'v', 0x020},
    {0x40067AD4, "<6>cpld_ioctl_rp_alarm_control_status: CPLD_IOCGRPALARMCONTROLSTATUS", 'c', 'r', 'o', 0x048},
    {0x20007AD5, "<6>cpld_ioctl_rp_alarm_control_enable: CPLD_IOCTRPALARMCONTROLENABLE", 'c', 'r', 'v', 0x048},
    {0x20007AD6, "<6>cpld_ioctl_rp_alarm_control_disable: CPLD_IOCTRPALARMCONTROLDISABLE", 'c', 'r', 'v', 0x048},
    {0x40057A75, "<6>cpld_ioctl_rp_pyxl_ext_alarm_status: CPLD_IOCGRPPYXLEXTALMSTATUS", 'b', 'r', 'o', 0x034},
};

TEST_P(CpldLed, CpldLedRefusalsBadPointersAndTraces) { check_common(kLedCmds); }

TEST_P(CpldLed, CpldLedStatusRecords) {
    struct Case { u32 cmd, off, value; int gbdtype; Bytes rec; };
    const Case cases[] = {
        // Front LED, debug LEDs, power LED (0xFF on the route processor).
        {0x40037A8E, 0x014, 0x7B, 16, {3, 14, 0xFF}},
        {0x40037A8E, 0x014, 0x7B, 32, {3, 14, 1}},
        {0x40037A8E, 0x014, 0xFFFFFFBC, 32, {0, 15, 0}},
        // Debug inputs and outputs.
        {0x40027A95, 0x018, 0x0605, 16, {5, 6}},
        {0x40027A95, 0x018, 0xFFFFF8F8, 16, {0, 0}},
        // Route processor LEDs: 8 bytes although the number encodes 6.
        {0x40067AB7, 0x020, 0x800320C6, 16, {0, 1, 1, 0, 1, 2, 3, 0}},
        {0x40067AB7, 0x020, 0x00000131, 16, {1, 0, 0, 1, 0, 0, 0, 3}},
        // Alarm control bits 0, 1, 2, 8, 9, 10.
        {0x40067AD4, 0x048, 0x505, 16, {1, 0, 1, 1, 0, 1}},
        {0x40067AD4, 0x048, 0xFFFFFAF8, 16, {0, 0, 0, 0, 1, 0}},
        // External alarm inputs, bits 17 and 28-31 of the card status.
        {0x40057A75, 0x034, 0xA0020000, 16, {1, 0, 1, 0, 1}},
        {0x40057A75, 0x034, 0x4FFDFFF0, 16, {0, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cmd << " " << c.value);
        tolva_gbdtype = c.gbdtype;
        expect_reply(c.cmd, c.off, c.value, c.rec);
    }
}

TEST_P(CpldLed, CpldLedWrites) {
    struct Case { u32 cmd; kulong arg; int gbdtype; u32 off, before, after; };
    const Case cases[] = {
        // Front LED: 1 to 3 as given, anything else 0.
        {0x20007A8F, 2, 16, 0x014, 0xFF, 0xFE},
        {0x20007A8F, 3, 16, 0x014, 0x00, 0x03},
        {0x20007A8F, 4, 16, 0x014, 0x03, 0x00},
        {0x20007A8F, 0x101, 16, 0x014, 0x43, 0x40},
        // Debug LEDs: bits 2-5 := value & 15.
        {0x20007A90, 0x1A, 16, 0x014, 0xFFFFFFFF, 0xFFFFFFEB},
        // Power LED, off the route processor only: lit (bit 6 clear) by non-zero.
        {0x20007A91, 1, 32, 0x014, 0x7F, 0x3F},
        {0x20007A91, 0, 32, 0x014, 0x00, 0x40},
        // Debug outputs: bits 8-10 := value & 7; the inputs stay as read.
        {0x20007A96, 0xD, 16, 0x018, 0x0007, 0x0507},
        {0x20007A96, 0x8, 16, 0x018, 0xFFFFFFFF, 0xFFFFF8FF},
        // Route processor LEDs; bits 6-7 (USB activity) always kept.
        {0x20007AB8, 0x21C, 16, 0x020, 0xC0, 0x800001E8},
        {0x20007AB8, 0x3, 16, 0x020, 0xC0, 0xC3},
        {0x20007AB8, 0x4, 16, 0x020, 0xC, 0x8},
        {0x20007AB8, 0x60, 16, 0x020, 0xC0, 0xC0},
        {0x20007AB9, 0x20, 16, 0x020, 0x1000, 0x2000},
        {0x20007AB9, 0x4, 16, 0x020, 0xC, 0x4},
        {0x20007AB7, 0x20, 16, 0x020, 0x1000, 0x3000},
        {0x20007AB7, 0x40, 16, 0x020, 0x20000, 0x10000},
        {0x20007ABB, 0x60, 16, 0x020, 0x33000, 0x21000},
        {0x20007ABA, 0x260, 16, 0x020, 0x330F1, 0xC1},
        {0x20007ABA, 0x21F, 16, 0x020, 0x8000013F, 0x0},
        // Alarm control: argument bits 0-5 onto register bits 0-2, 8-10.
        {0x20007AD5, 0x3F, 16, 0x048, 0x0, 0x707},
        {0x20007AD6, 0x09, 16, 0x048, 0xFFFFFFFF, 0xFFFFFEFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cmd << " " << c.arg);
        tolva_gbdtype = c.gbdtype;
        expect_update(c.cmd, c.arg, c.off, c.before, c.after);
    }
}

// The kernel's PCIe error switch runs in argument-bit order inside the
// LED register's read-modify-write; is_active_pyxl tells which ran last.
TEST_P(CpldLed, CpldLedOnSwitchesPciErrorReportingInsideTheUpdate) {
    std::vector<std::string> at;
    cpld()->access_observer = [&](const Access& a) {
        const bool locked = spin_is_locked(&cpld_lock) && irqs_disabled();
        at.push_back(std::string(1, a.kind) + (locked ? " locked" : " unlocked") + " active=" +
                     std::to_string(is_active_pyxl));
    };
    struct Case { kulong arg; u8 active_before; std::vector<std::string> at; u8 active_after; };
    const Case cases[] = {
        {0x1, 0, {"R locked active=0", "W locked active=1"}, 1},
        {0x2, 1, {"R locked active=1", "W locked active=0"}, 0},
        // Enable first, then disable: reporting ends up off from either state.
        {0x3, 0, {"R locked active=0", "W locked active=0"}, 0},
        {0x3, 1, {"R locked active=1", "W locked active=0"}, 0},
        {0x21C, 0, {"R locked active=0", "W locked active=0"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        is_active_pyxl = c.active_before;
        at.clear();
        EXPECT_EQ(0, ioc(0x20007AB8, c.arg));
        EXPECT_EQ(c.at, at);
        EXPECT_EQ(c.active_after, is_active_pyxl);
    }
    // The LED-off command makes no call.
    is_active_pyxl = 0;
    EXPECT_EQ(0, ioc(0x20007ABA, 0x3));
    EXPECT_EQ(0, is_active_pyxl);
    // Refused off the route processor: no call, no access.
    tolva_gbdtype = 32;
    at.clear();
    EXPECT_EQ(-EINVAL, ioc(0x20007AB8, 0x1));
    EXPECT_TRUE(at.empty());
    EXPECT_EQ(0, is_active_pyxl);
}

// The USB activity callback and the LED commands share register 0x020
// under cpld_lock: neither loses the other's bits.
TEST_P(CpldLed, CpldLedKeepsTheUsbActivityBits) {
    set(0x020, 0);
    zenq_usb_cbs[ZENQ_USB_CB_ACTIVITY](1, 0, 1);
    EXPECT_EQ(0, ioc(0x20007AB7, 0x60));
    EXPECT_EQ(0x80u | 0x3000u | 0x10000u, reg(0x020));
    zenq_usb_cbs[ZENQ_USB_CB_ACTIVITY](0, 0, 1);
    EXPECT_EQ(0x3000u | 0x10000u, reg(0x020));
}

}  // namespace
