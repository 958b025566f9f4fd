// The platform device's files: their order and modes, the text each shows
// and the register writes and bus transfers behind it, the fault-limit
// setting and store with their timing on virtual time, and bus faults.
#include "carrierlink_env.h"

namespace {
// In the order the module creates them.
const char* const files[] = {
    "reg_version", "reg_scratch", "reg_test_msi", "reg_00", "reg_01", "reg_02", "reg_03", "reg_04", "reg_05",
    "reg_06", "reg_07", "reg_08", "reg_09", "reg_0a", "reg_0b", "reg_0c", "reg_0d",
    "reg_00_oc_fault_limit", "reg_01_oc_fault_limit", "reg_10_oc_fault_limit", "reg_11_oc_fault_limit",
    "reg_20_oc_fault_limit", "reg_21_oc_fault_limit",
    "reg_00_ot_fault_limit", "reg_01_ot_fault_limit", "reg_10_ot_fault_limit", "reg_11_ot_fault_limit",
    "reg_20_ot_fault_limit", "reg_21_ot_fault_limit",
    "reg_00_store_user_all", "reg_01_store_user_all", "reg_10_store_user_all", "reg_11_store_user_all",
    "reg_20_store_user_all", "reg_21_store_user_all",
};
constexpr int nfiles = 35;

u64 ms_since(u64 t0) { return (vclock_ns() - t0) / 1000000; }

class CarrierSysfs : public CarrierEnv {
protected:
    void SetUp() override {
        CarrierEnv::SetUp();
        ASSERT_TRUE(boot_card());
        ASSERT_EQ(0, load());
        clear_logs();
    }
};

TEST_F(CarrierSysfs, FilesInOrderWithTheirModes) {
    for (int i = 0; i < nfiles; i++) {
        SCOPED_TRACE(files[i]);
        stat_k st;
        ASSERT_EQ(0, vfs_stat(std::string(dir) + "/" + files[i], &st));
        umode_t want = i < 3 ? (i == 1 ? 0644 : 0444) : i < 17 ? 0444 : i < 29 ? 0644 : 0200;
        EXPECT_EQ(want, st.mode & 0777);
    }
    // The creation order: failing the nth creation leaves out the nth file
    // only, and the load still succeeds.
    for (int n : {1, 2, 3, 4, 12, 18, 24, 30, 35}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(0, unload());
        fault_reset();
        fault_inject("device_create_file", n);
        ASSERT_EQ(0, load());
        fault_reset();
        for (int i = 0; i < nfiles; i++)
            EXPECT_EQ(i != n - 1, vfs_exists(std::string(dir) + "/" + files[i])) << files[i];
    }
}

TEST_F(CarrierSysfs, VersionAndScratch) {
    fpga()->set_reg(0x0, 0x1A2B3C4D);
    EXPECT_EQ("fpga version: 1A2B3C4D\n", read("reg_version"));
    EXPECT_EQ(2, write("reg_scratch", "5a"));
    EXPECT_EQ(0x5Au, fpga()->reg(0x8));
    EXPECT_EQ("scratch: 0000005A\n", read("reg_scratch"));
    // Big-endian word accesses at offsets 0 and 8.
    std::vector<std::string> acc;
    for (const Access& a : fpga()->log()) acc.push_back(a.text());
    EXPECT_EQ(acc, (Lines{"R 0x00000 4 0x1a2b3c4d", "W 0x00008 4 0x0000005a", "R 0x00008 4 0x0000005a"}));
    // A 0x prefix is accepted; the parse stops at the first non-hex
    // character; a long text keeps its low 32 bits.
    struct Case { const char* text; u32 want; } cases[] = {
        {"0xdeadBEEF\n", 0xDEADBEEF}, {"12zz", 0x12}, {"123456789", 0x23456789}, {"zz", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(int(strlen(c.text)), write("reg_scratch", c.text));
        EXPECT_EQ(c.want, fpga()->reg(0x8));
    }
    // A page of digits without an end: the parse stays inside the page.
    std::string page(4095, 'f');
    EXPECT_GT(write("reg_scratch", page), 0);
    EXPECT_EQ(0xFFFFFFFFu, fpga()->reg(0x8));
}

TEST_F(CarrierSysfs, OutputVoltage0200Is3E8) {
    fpga()->set_word(0x1C, 0, 0x8B, 0x0200);
    EXPECT_EQ("3E8\n", read("reg_00"));
    EXPECT_EQ(master_writes(), (Writes{{0x16000, 0x10000}, {0x16000, 0x10100}, {0x16008, 0x112382},
                                       {0x16000, 0x1008B}, {0x16008, 0x113382},
                                       {0x16004, 0x0}, {0x16004, 0x100}}));
    EXPECT_EQ(fpga()->bus_log(), (Lines{"m0 1c W 00 00", "m0 1c R 8b -> 00 02"}));
}

TEST_F(CarrierSysfs, OutputVoltageFilesReachTheirRegulatorAndPage) {
    struct Case { const char* file; u8 addr; int page; u16 raw; const char* text; } cases[] = {
        {"reg_01", 0x1C, 1, 0x0180, "2EE\n"},   // 384 -> 750 mV
        {"reg_02", 0x1B, 0, 0x0266, "4AF\n"},   // 614 -> 1199 mV
        {"reg_03", 0x1B, 1, 0x0001, "01\n"},    // 1000 >> 9 = 1
        {"reg_04", 0x1D, 0, 0x0000, "00\n"},
        {"reg_05", 0x1D, 1, 0x0A00, "1388\n"},  // 2560 -> 5000 mV
        {"reg_06", 0x1E, -1, 0x0680, "CB2\n"},  // 1664 -> 3250 mV
        {"reg_07", 0x1F, -1, 0xFFFF, "1F3FE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fpga()->set_word(c.addr, c.page < 0 ? 0 : c.page, 0x8B, c.raw);
        clear_logs();
        EXPECT_EQ(c.text, read(c.file));
        char a[8];
        snprintf(a, sizeof(a), "%02x", c.addr);
        char rd[40];
        snprintf(rd, sizeof(rd), "m0 %s R 8b -> %02x %02x", a, c.raw & 0xFF, c.raw >> 8);
        Lines want;
        if (c.page >= 0) want.push_back(std::string("m0 ") + a + " W 00 0" + char('0' + c.page));
        want.push_back(rd);
        EXPECT_EQ(fpga()->bus_log(), want);
    }
}

TEST_F(CarrierSysfs, BusyThatNeverClearsShowsMinusOneAfter20ms) {
    fpga()->set_word(0x1C, 0, 0x8B, 0x0200);
    fpga()->set_busy(0, -1);
    u64 t0 = vclock_ns();
    EXPECT_EQ("FFFFFFFF\n", read("reg_00"));
    EXPECT_GE(ms_since(t0), 20u);
    EXPECT_LT(ms_since(t0), 25u);
    // The budget is shared: the read after the PAGE write never starts.
    EXPECT_EQ(fpga()->bus_log(), (Lines{"m0 1c W 00 00"}));
    // A busy bit that clears within the budget costs only the wait.
    fpga()->set_busy(0, 5);
    EXPECT_EQ("3E8\n", read("reg_00"));
}

TEST_F(CarrierSysfs, MonitorVp2AndAveraging) {
    fpga()->set_monitor(0x0D, 0x01);   // VP2 range: low bits 1
    fpga()->set_monitor(0xA2, 0x08);
    fpga()->set_monitor(0xA3, 0x00);
    EXPECT_EQ("8B9\n", read("reg_09"));   // 2048 x 4466 / 4095 = 2233
    EXPECT_EQ(master_writes(), (Writes{{0x1600C, 0x10082}, {0x16014, 0x113681}, {0x16010, 0},
                                       {0x1600C, 0x1000D}, {0x16014, 0x113681}, {0x16010, 0},
                                       {0x1600C, 0x100A2}, {0x16014, 0x113681}, {0x16010, 0},
                                       {0x1600C, 0x100A3}, {0x16014, 0x113681}, {0x16010, 0}}));
    EXPECT_EQ(fpga()->bus_log(), (Lines{"m1 34 R 82 -> 00", "m1 34 R 0d -> 01", "m1 34 R a2 -> 08",
                                        "m1 34 R a3 -> 00"}));
    // 16-sample sums: 32768 is first shifted to 2048.
    fpga()->set_monitor(0x82, 0x04);
    fpga()->set_monitor(0xA2, 0x80);
    EXPECT_EQ("8B9\n", read("reg_09"));
}

TEST_F(CarrierSysfs, MonitorChannelsAndRanges) {
    struct Case { const char* file; u8 range_reg; u8 range; u8 adc; const char* text; } cases[] = {
        {"reg_08", 0x25, 0x01, 0xA8, "53C6\n"},   // VH high range: 4095 x 21446 / 4095
        {"reg_08", 0x25, 0x00, 0xA8, "22E7\n"},   // VH low range: 8935
        {"reg_0a", 0x15, 0x02, 0xA4, "800\n"},    // VP3 range 2: 2048
        {"reg_0b", 0x1D, 0x03, 0xA6, "22E7\n"},   // VP4 range 3: 8935
        {"reg_0b", 0x1D, 0x00, 0xA6, "22E7\n"},   // VP4 range 0: 8935
        {"reg_0c", 0, 0, 0xB4, "800\n"},          // AUX1: no attenuation
        {"reg_0d", 0, 0, 0xB6, "800\n"},          // AUX2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " range " + std::to_string(c.range));
        if (c.range_reg) fpga()->set_monitor(c.range_reg, c.range);
        fpga()->set_monitor(c.adc, 0x0F);   // raw 4095
        fpga()->set_monitor(u8(c.adc + 1), 0xFF);
        EXPECT_EQ(c.text, read(c.file));
    }
    fpga()->set_busy(1, -1);
    u64 t0 = vclock_ns();
    EXPECT_EQ("FFFFFFFF\n", read("reg_0c"));
    EXPECT_GE(ms_since(t0), 20u);
    EXPECT_LT(ms_since(t0), 25u);
}

TEST_F(CarrierSysfs, SettingTakes8sAndStaysVolatileUntilStored) {
    u64 t0 = vclock_ns();
    EXPECT_EQ(1, write("reg_10_oc_fault_limit", "0"));
    u64 took = ms_since(t0);
    EXPECT_GE(took, 8000u);
    EXPECT_LT(took, 8100u);
    EXPECT_EQ(master_writes(), (Writes{{0x16000, 0x10000}, {0x16000, 0x10100}, {0x16008, 0x2362},
                                       {0x16000, 0x10046}, {0x16000, 0x10164}, {0x16000, 0x102F8},
                                       {0x16008, 0x2363}}));
    EXPECT_EQ(fpga()->bus_log(), (Lines{"m0 1b W 00 00", "m0 1b W 46 64 f8"}));
    EXPECT_TRUE(log_contains("SET_OC_FAULT_LIMIT: SUCCESS for TPS40422 device 1 though page 0"));
    EXPECT_EQ(0xF864, fpga()->word(0x1B, 0, 0x46));
    EXPECT_EQ(0, fpga()->stored_word(0x1B, 0, 0x46));
    EXPECT_EQ("F864\n", read("reg_10_oc_fault_limit"));

    EXPECT_EQ(1, write("reg_21_ot_fault_limit", "x"));
    EXPECT_TRUE(log_contains("SET_OT_FAULT_LIMIT: SUCCESS for TPS40422 device  2 though page 1"));
    EXPECT_EQ("A5\n", read("reg_21_ot_fault_limit"));
    EXPECT_EQ(1, fpga()->page(0x1D));

    clear_logs();
    EXPECT_EQ(3, write("reg_10_store_user_all", "abc"));
    EXPECT_EQ(fpga()->bus_log(), (Lines{"m0 1b W 00 00", "m0 1b W 15"}));
    EXPECT_EQ(master_writes(), (Writes{{0x16000, 0x10000}, {0x16000, 0x10100}, {0x16008, 0x2362},
                                       {0x16000, 0x10015}, {0x16008, 0x2361}}));
    EXPECT_TRUE(log_contains("STORE_USER_ALL: SUCCESS for TPS40422 device 1though page 0"));
    EXPECT_EQ(0xF864, fpga()->stored_word(0x1B, 0, 0x46));
    EXPECT_EQ(0, fpga()->stored_word(0x1D, 1, 0x4F));   // another regulator keeps its own
}

TEST_F(CarrierSysfs, FailuresAfterThreeTries) {
    fpga()->set_fault(0x1D, false, -1);
    u64 t0 = vclock_ns();
    EXPECT_EQ(2, write("reg_20_oc_fault_limit", "1\n"));
    // Three PAGE writes of 4 s; without the page no limit write follows.
    EXPECT_GE(ms_since(t0), 12000u);
    EXPECT_LT(ms_since(t0), 12100u);
    EXPECT_EQ(fpga()->bus_log(), (Lines{"m0 1d W 00 00 -> error", "m0 1d W 00 00 -> error", "m0 1d W 00 00 -> error"}));
    EXPECT_TRUE(log_contains("Failed to set oc_fault_limit for TPS40422 device 2 though page 0. tried 3 times"));
    EXPECT_EQ(1, write("reg_21_ot_fault_limit", "1"));
    EXPECT_TRUE(log_contains("Failed to set ot_fault_limit for TPS40422 device 2 thoughpage 1. tried 3 times"));
    clear_logs();
    EXPECT_EQ(1, write("reg_20_store_user_all", "1"));
    EXPECT_EQ(6u, fpga()->bus_log().size());
    EXPECT_TRUE(log_contains("Failed to store oc and ot limits for TPS40422 device 2 though page 0. tried 3 times"));
    EXPECT_EQ(0, fpga()->stores(0x1D));
    // A reading with an error shows -1.
    EXPECT_EQ("FFFFFFFF\n", read("reg_20_ot_fault_limit"));

    // Only the PAGE writes fail: the limit, which the regulator would take
    // on its current page, is not written, and the failure is reported.
    fpga()->set_fault(0x1D, false, 0);
    EXPECT_EQ(0, fpga()->page(0x1D));
    fpga()->set_word(0x1D, 0, 0x4F, 0x0055);
    fpga()->set_word(0x1D, 1, 0x4F, 0x0066);
    fpga()->set_fault(0x1D, false, 3);
    clear_logs();
    EXPECT_EQ(1, write("reg_21_ot_fault_limit", "1"));
    EXPECT_EQ(fpga()->bus_log(), (Lines{"m0 1d W 00 01 -> error", "m0 1d W 00 01 -> error", "m0 1d W 00 01 -> error"}));
    EXPECT_TRUE(log_contains("Failed to set ot_fault_limit for TPS40422 device 2 thoughpage 1. tried 3 times"));
    EXPECT_FALSE(log_contains("SUCCESS"));
    EXPECT_EQ(0x0055, fpga()->word(0x1D, 0, 0x4F));
    EXPECT_EQ(0x0066, fpga()->word(0x1D, 1, 0x4F));

    // A NACK that clears after the first try: the second limit write lands.
    fpga()->set_fault(0x1D, true, 0);
    fpga()->set_fault(0x1B, true, 1);   // the first PAGE write
    clear_logs();
    EXPECT_EQ(1, write("reg_11_ot_fault_limit", "1"));
    EXPECT_EQ(fpga()->bus_log(), (Lines{"m0 1b W 00 01 -> nack", "m0 1b W 00 01", "m0 1b W 4f a5 00"}));
    EXPECT_TRUE(log_contains("SET_OT_FAULT_LIMIT: SUCCESS for TPS40422 device  1 though page 1"));
}

// A limit read whose transfer stays busy: the PAGE writes time out, then
// the read does, and the file shows -1.
TEST_F(CarrierSysfs, LimitReadBusyShowsMinusOne) {
    fpga()->set_busy(0, -1);
    EXPECT_EQ("FFFFFFFF\n", read("reg_00_oc_fault_limit"));
    fpga()->set_busy(0, 0);
    fpga()->set_word(0x1C, 1, 0x46, 0x1234);
    EXPECT_EQ("1234\n", read("reg_01_oc_fault_limit"));
}
}  // namespace
