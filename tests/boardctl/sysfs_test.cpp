// sysfs files of the "cpld" platform device: register files and identity.
#include "boardctl_env.h"

namespace {

// Files are read and written as the user from mgr(), so the access rights count in these tests as
// well as the contents. The card has to be booted before the module is loaded, and unloaded before
// another variant is booted.
class CpldSysfs : public CpldEnv {
protected:
    // An ASSERT in a helper leaves only the helper: after a failed boot or load the calling test
    // still runs on, and its later failures are just consequences of the first.
    void load_on(BoardVariant v) {
        ASSERT_TRUE(boot_card(v));
        ASSERT_EQ(0, load());
    }
    std::string rd(const std::string& name) {
        UserScope as(mgr());
        int err = 0;
        std::string s = uspace_read_file(std::string(cpld_dir) + "/" + name, &err);
        EXPECT_EQ(0, err) << name;
        return s;
    }
    // Returns what the write returned, the number of bytes taken on success, so callers compare
    // with the text's length, newline included.
    int wr(const std::string& name, const std::string& text) {
        UserScope as(mgr());
        return uspace_write_file(std::string(cpld_dir) + "/" + name, text);
    }
    // A missing file gives 0, which matches neither 0444 nor 0644, so a mode check also proves
    // that the file exists.
    umode_t mode(const std::string& name) {
        stat_k st;
        if (vfs_stat(std::string(cpld_dir) + "/" + name, &st)) return 0;
        return st.mode & 0777;
    }
    // Sets the type variables directly while the module is loaded; the identity files work from
    // them at each read, so no reload is needed. Leaving out fpsub resets it to 0.
    void set_types(int gbd, int bd, int sub, int fpsub = 0) {
        tolva_gbdtype = gbd;
        tolva_bdtype = bd;
        tolva_subtype = sub;
        tolva_fp_subtype = fpsub;
    }
};

TEST_F(CpldSysfs, CpldRegisterFileWritesParseHex) {
    load_on(BoardVariant::spire);
    EXPECT_EQ(4, wr("reg_rp_control_2", "1ff\n"));
    EXPECT_EQ(0x1FFu, cpld()->reg(0xA0));
    EXPECT_EQ("rp_control_2: 000001FF\n", rd("reg_rp_control_2"));
    // Text without a hex digit is not refused: both bytes count as taken and 0 replaces the 0x1FF
    // stored before.
    EXPECT_EQ(2, wr("reg_rp_control_2", "zz"));
    EXPECT_EQ(0u, cpld()->reg(0xA0));
    // The 0x prefix is optional and so is the newline: ten characters in, ten reported.
    EXPECT_EQ(10, wr("reg_timer_load2", "0xdeadbeef"));
    EXPECT_EQ(0xDEADBEEFu, cpld()->reg(0x9018));
}

// A sample of every group: name, register and access, from the register table.
struct RegCase { const char* file; u32 off; bool writable; };
// The writable flag decides both the expected mode, 0644 or 0444, and whether a store is tried.
const RegCase kRegs[] = {
    {"cp_version", 0x000, false},          {"cp_magic_cookie", 0x008, true},
    {"cp_reset_reason", 0x004, false},     {"cp_debug_control", 0x018, true},
    {"rp_duplexaint_status", 0x03C, true}, {"rp_dorrit_evfc_test", 0x350, false},
    {"rp_control_1", 0x05C, true},         {"cp_erp_status", 0x074, false},
    {"cp_interrupt_mask", 0x06C, true},    {"rp_control_3", 0x0B8, true},
    {"rp_duplexa_i2cslave", 0x0A8, false}, {"fp_reset_control", 0x610, true},
    {"rp_im_presence_detect", 0x43C, false}, {"handoff_ver", 0x1000, false},
    {"auxport_ctrl", 0x104C, true},        {"kolvexspire_chasint_status", 0x8014, true},
    {"gps_control", 0x1688, true},         {"kolvexspire_gpsmod_pwr", 0x8030, true},
    {"timer_snap2", 0x9024, true},         {"timer_load0", 0x9010, true},
};

TEST_F(CpldSysfs, CpldRegisterFilesShowTheirRegister) {
    load_on(BoardVariant::spire);
    // Each register gets its own value, so a file tied to a neighbour's offset shows the wrong
    // number. The sum wraps after fifteen steps, to 0x01020303, and still repeats none of the
    // earlier values.
    u32 v = 0x01020304;
    for (const RegCase& c : kRegs) {
        SCOPED_TRACE(c.file);
        const std::string f = std::string("reg_") + c.file;
        EXPECT_EQ(c.writable ? 0644u : 0444u, unsigned(mode(f)));
        cpld()->set_reg(c.off, v);
        char want[64];
        std::snprintf(want, sizeof want, "%s: %08X\n", c.file, v);
        EXPECT_EQ(want, rd(f));
        if (c.writable) {
            // One 32-bit store of the parsed value (status registers clear
            // what is written to them, so the store is checked, not the value).
            const size_t before = cpld()->writes_in(c.off, 4).size();
            EXPECT_EQ(3, wr(f, "abc"));
            std::vector<Access> w = cpld()->writes_in(c.off, 4);
            // (A status write may raise the line, whose handler writes too.)
            ASSERT_LT(before, w.size());
            // The count taken before the store is the index of the first new access, so this looks
            // at the file's own write and not at one the interrupt handler adds after it.
            EXPECT_EQ(4u, w[before].size);
            EXPECT_EQ(0xABCu, w[before].value);
        }
        v += 0x11111111;
    }
}

TEST_F(CpldSysfs, CpldSpireFilesOnlyOnTheSpireCard) {
    const char* spire[] = {"reg_kolvexspireImIntDetect", "reg_kolvexspireImIntDetectEn",
                           "reg_kolvexspireImIntDetectTst", "reg_kolvexspireImPresenceDetect",
                           "reg_kolvexspire_chasmgmt_control", "reg_kolvexspire_chasint_status"};
    load_on(BoardVariant::quill200);
    for (const char* f : spire) EXPECT_FALSE(vfs_exists(std::string(cpld_dir) + "/" + f)) << f;
    // The name alone doesn't make a file spire-only: this one is there on quill too.
    EXPECT_TRUE(vfs_exists(std::string(cpld_dir) + "/reg_kolvexspire_gpsmod_pwr"));
    ASSERT_EQ(0, unload());
    load_on(BoardVariant::spire);
    for (const char* f : spire) EXPECT_TRUE(vfs_exists(std::string(cpld_dir) + "/" + f)) << f;
    ASSERT_EQ(0, unload());
    EXPECT_FALSE(vfs_exists(cpld_dir));
}

TEST_F(CpldSysfs, CpldIdentityFiles) {
    load_on(BoardVariant::spire);
    for (const char* f : {"platform_type", "board_type", "board_subtype", "board_fp_subtype", "reset_reason_str",
                          "slot_number", "duplexa_negotiation"})
        EXPECT_EQ(0444u, unsigned(mode(f))) << f;

    struct Platform { int bd, sub; const char* want; };
    // The subtype counts only with board type 16: 16/31 is tessel but 32/31 falls back to zenq, as
    // does the unlisted subtype 1.
    for (const Platform& p : {Platform{16, 31, "tessel"}, {16, 257, "lumo"}, {16, 11, "otterby"}, {16, 8, "fenn"},
                              {16, 24, "fenn"}, {16, 36, "tessel"}, {16, 1, "zenq"}, {32, 31, "zenq"}}) {
        set_types(16, p.bd, p.sub);
        EXPECT_EQ(p.want, rd("platform_type")) << p.bd << "/" << p.sub;
    }
    struct Board { int gbd; const char* want; };
    for (const Board& b : {Board{16, "RP"}, {32, "FP"}, {48, "CC"}, {80, "CC"}, {64, "UN"}}) {
        set_types(b.gbd, 16, 1);
        EXPECT_EQ(b.want, rd("board_type")) << b.gbd;
    }
    // Subtypes outside a table, and unknown card types, have no model.
    struct Sub { int gbd, sub; bool named; };
    // The limits differ by card type: subtype 0 has a model under 48 but none under 32 or 80, and
    // 32 ends at 8.
    for (const Sub& s : {Sub{16, 258, false}, {16, 257, true}, {32, 0, false}, {32, 8, true}, {32, 9, false},
                         {48, 0, true}, {48, 9, false}, {80, 0, false}, {80, 2, true}, {64, 1, false}}) {
        set_types(s.gbd, 16, s.sub);
        std::string n = rd("board_subtype");
        EXPECT_EQ(s.named, n != "UN") << s.gbd << "/" << s.sub << " " << n;
        EXPECT_EQ(std::string::npos, n.find('\n'));
    }
    // The forwarding-processor model of subtype 257 follows tolva_fp_subtype.
    set_types(16, 16, 257, 10);
    std::string fp10 = rd("board_fp_subtype");
    set_types(16, 16, 257, 3);
    std::string fp3 = rd("board_fp_subtype");
    EXPECT_NE(fp10, fp3);
    EXPECT_NE("UN", fp10);
    // For card type 32 both files must give the same model, with tolva_fp_subtype back at 0.
    set_types(32, 16, 8);
    EXPECT_EQ(rd("board_subtype"), rd("board_fp_subtype"));
}

TEST_F(CpldSysfs, CpldResetReasonSlotAndRedundancyState) {
    load_on(BoardVariant::spire);
    // Two bits are set but only one reason is printed.
    cpld()->set_reg(0x004, (1u << 2) | (1u << 6));
    EXPECT_EQ("RP-CPU\n", rd("reset_reason_str"));
    cpld()->set_reg(0x004, 1u << 14);
    EXPECT_EQ("WarmBootTimeOut\n", rd("reset_reason_str"));
    // Neither bit 9 nor bit 15 has a name, and the file then prints the kernel's text for a null
    // string.
    cpld()->set_reg(0x004, (1u << 9) | (1u << 15));
    EXPECT_EQ("(null)\n", rd("reset_reason_str"));

    cpld()->set_reg(0x00C, 0x2FD);   // bits 8-9 = 2, bits 0-2 = 5
    tolva_subtype = 257;
    EXPECT_EQ("2", rd("slot_number"));
    // The register is unchanged: subtype 257 takes the slot from bits 8-9, subtype 36 from bits
    // 0-2.
    tolva_subtype = 36;
    EXPECT_EQ("5", rd("slot_number"));

    cpld()->set_reg(0x03C, (1u << 24) | (2u << 18));
    EXPECT_EQ("This RP: Active\nOther RP: Standby\n", rd("duplexa_negotiation"));
    // This RP's state starts at bit 24 and the other's at bit 18, with 0 Negotiate, 1 Active, 2
    // Standby and 3 Nonparticipate.
    cpld()->set_reg(0x03C, (3u << 24) | (0u << 18));
    EXPECT_EQ("This RP: Nonparticipate\nOther RP: Negotiate\n", rd("duplexa_negotiation"));
}

}  // namespace
