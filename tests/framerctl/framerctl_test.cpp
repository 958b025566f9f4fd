// framerctl through its device file, /proc and sysctl files, watched at the
// framer's pins: every frame and every register access in order.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "fault_walk.h"
#include "hw/framer.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/inventory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/spi.h"
#include "kern/task.h"

namespace {

// Boots a card, loads framerctl and drives it from a user process, while the framer model records
// each register access. A test normally calls load_and_open, prepares registers behind the
// driver's back, issues ioctls or file accesses through the helpers and compares accesses() with
// the expected list. The helpers share one process, one descriptor and one user buffer, so ioctl()
// works only after load_and_open.
class Framerctl : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
        module_set_search_dir(CARD_MODULE_DIR);
    }
    // The order matters. An open descriptor pins the module, so the file is closed first, while
    // the process that owns it still exists. Only then can the process go and the modules be
    // removed, and the card is taken down last.
    void TearDown() override {
        close_dev();
        if (proc_) uspace_destroy_task(proc_);
        proc_ = nullptr;
        rmmod_all();
        CardFixture::TearDown();
    }
    FramerModel* framer() { return card().model<FramerModel>("framer"); }
    EspiModel* espi() { return card().model<EspiModel>("espi"); }
    // Created on first use, so a test that never enters user space makes no process. TearDown
    // destroys it.
    task_struct* proc() {
        if (!proc_) proc_ = uspace_create_task("timing", true);
        return proc_;
    }
    void load_and_open(const std::string& params = "") {
        ASSERT_EQ(0, insmod("framerctl", params));
        UserScope as(proc());
        fd_ = sys_open("/dev/framerctl", O_RDWR_K);
        // Descriptor 3 is the first one the new process hands out; another number would mean that
        // something else was already open in it.
        ASSERT_EQ(3, fd_);
        buf_ = uspace_alloc(proc(), 4096);
        ASSERT_NE(0u, buf_);
        // Drops the probe's identification read, so that a test's first recorded access is its
        // own.
        framer()->clear_frames();
    }
    // Does nothing without an open file, so a test may close early and TearDown can call it again.
    void close_dev() {
        if (fd_ < 0) return;
        UserScope as(proc());
        sys_close(fd_);
        fd_ = -1;
    }
    // The ioctl with `in` placed in the user buffer; *out gets `out_len`
    // bytes of it afterwards.
    long ioctl(unsigned cmd, std::vector<u8> in, std::vector<u8>* out = nullptr, size_t out_len = 4) {
        // Short input is padded with zero bytes to out_len, so that the whole range read back
        // afterwards has known contents. {0, 0x77} with the default length becomes 00 77 00 00.
        in.resize(std::max(in.size(), out_len));
        uspace_poke(proc(), buf_, in.data(), in.size());
        long rc;
        {
            UserScope as(proc());
            rc = sys_ioctl(fd_, cmd, buf_);
        }
        // The buffer is read back even when the call failed, which lets a test show that a refused
        // command copied nothing to the user.
        if (out) {
            out->assign(out_len, 0);
            uspace_peek(proc(), buf_, out->data(), out_len);
        }
        return rc;
    }
    // Lays the value out most significant byte first, the order in which the driver takes a 32-bit
    // argument: 0x103 becomes 00 00 01 03.
    long ioctl_value(unsigned cmd, u32 v) { return ioctl(cmd, {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}); }
    // The chip's accesses since the last clear: "W 31 bf", "R 08".
    std::vector<std::string> accesses() {
        std::vector<std::string> v;
        char s[16];
        for (const Access& a : framer()->log()) {
            if (a.kind == 'W') std::snprintf(s, sizeof s, "W %02x %02x", unsigned(a.offset), unsigned(a.value));
            else std::snprintf(s, sizeof s, "R %02x", unsigned(a.offset));
            v.push_back(s);
        }
        // Each call empties the record, so successive calls in one test return only the accesses
        // made since the previous one.
        framer()->clear_frames();
        return v;
    }
    // Turns register and value pairs into the text form that accesses() produces, so that {0x31,
    // 0xBF} becomes "W 31 bf". Both formats have to change together.
    std::vector<std::string> writes(const std::vector<std::pair<u8, u8>>& w) {
        std::vector<std::string> v;
        char s[16];
        for (auto [r, x] : w) {
            std::snprintf(s, sizeof s, "W %02x %02x", r, x);
            v.push_back(s);
        }
        return v;
    }
    static std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // Returns the result of the write, so callers expect a number above zero for accepted text.
    int write_sysctl(const std::string& name, const std::string& text) {
        UserScope as(proc());
        return uspace_write_file("/proc/sys/framerctl/" + name, text);
    }
    std::string read_path(const std::string& path) {
        UserScope as(proc());
        return uspace_read_file(path);
    }
    // Puts the chip in a line mode without going through the driver.
    void set_mode_reg(u8 v) { framer()->set_reg(0x08, v); }

    task_struct* proc_ = nullptr;
    int fd_ = -1;
    // An address in the process's memory, not a pointer the test may follow; it is reached through
    // uspace_poke and uspace_peek. It is 0 until load_and_open has run.
    uaddr_t buf_ = 0;
};

// ---- Loading -----------------------------------------------------------------------------------

TEST_F(Framerctl, ProbeReadsTheIdAndCreatesTheFiles) {
    Inventory before = inventory_snapshot();
    ASSERT_EQ(0, insmod("framerctl"));
    // Exactly one frame: the probe reads the identification and leaves the chip's configuration
    // untouched.
    ASSERT_EQ(1u, framer()->frames().size());
    // One exchange: read flag with address bit 7, then address bits 6-0.
    const SpiFrame& id = framer()->frames()[0];
    // The second byte is the address shifted left by one, so 0x20 stands for register 0x10. The
    // chip's answer arrives during the third byte, which is why miso[2] is examined.
    EXPECT_EQ(std::vector<u8>({0x80, 0x20, 0x00}), id.mosi);
    EXPECT_EQ(0xB2, id.miso[2]);
    for (const char* p : {"/dev/framerctl", "/proc/driver/framerctl", "/proc/sys/framerctl/debug",
                          "/proc/sys/framerctl/register", "/proc/sys/framerctl/value"})
        EXPECT_TRUE(vfs_exists(p)) << p;
    bool listed = false;
    for (const lsmod_entry& e : lsmod()) listed |= e.name == "framerctl";
    EXPECT_TRUE(listed);
    EXPECT_EQ(0, rmmod("framerctl"));
    EXPECT_EQ("", inventory_diff(before, inventory_snapshot()));
}

TEST_F(Framerctl, WithoutTheFramerOnlyTheDriverExists) {
    spi_master* m = spi_busnum_to_master(0);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(1u, m->devices.size());
    // The framer is the only device on this bus. With it gone before the load, the driver
    // registers but has nothing to probe, so no file appears and no frame is sent.
    spi_unregister_device(m->devices[0]);
    ASSERT_EQ(0, insmod("framerctl"));
    EXPECT_FALSE(vfs_exists("/dev/framerctl"));
    EXPECT_FALSE(vfs_exists("/proc/driver/framerctl"));
    EXPECT_FALSE(vfs_exists("/proc/sys/framerctl"));
    EXPECT_TRUE(framer()->frames().empty());
}

TEST_F(Framerctl, TheOpenDevicePinsTheModule) {
    load_and_open();
    // The open file holds a reference to the module. The refusal must leave the module usable,
    // since the same file is then closed and the removal tried again.
    EXPECT_EQ(-EWOULDBLOCK, rmmod("framerctl"));
    close_dev();
    EXPECT_EQ(0, rmmod("framerctl"));
}

// The chip's SPI device goes while the file is open: the file stays, its
// operations fail and reach no chip.
TEST_F(Framerctl, TheDeviceGoesWhileTheFileIsOpen) {
    load_and_open();
    spi_master* m = spi_busnum_to_master(0);
    ASSERT_EQ(1u, m->devices.size());
    spi_unregister_device(m->devices[0]);
    EXPECT_FALSE(vfs_exists("/proc/driver/framerctl"));
    clear_log();
    // Any negative code is accepted; what matters is that the call fails cleanly and, as the next
    // check shows, sends no frame.
    EXPECT_LT(ioctl_value(0x80046401, 1), 0);
    EXPECT_TRUE(framer()->frames().empty());
    // Closing after the device has gone must still release the file's hold on the module, or the
    // rmmod below would be refused.
    close_dev();
    EXPECT_EQ(0, rmmod("framerctl"));
}

// Every fallible call of the load fails once: the module loads anyway
// (only a misc device that cannot register fails the probe), and once it
// is gone nothing is left.
TEST_F(Framerctl, LoadFaultWalk) {
    FaultWalkSpec spec;
    spec.run = [] { return insmod("framerctl"); };
    spec.undo = [] { rmmod("framerctl"); };
    // A failed misc_register has to end the probe before it reaches the sysctl table. If the
    // directory exists after that fault, settings are on offer for a device that has no file.
    spec.check = [](const FaultWalkStep& s) -> std::string {
        if (s.service == "misc_register" && vfs_exists("/proc/sys/framerctl")) return "sysctls without the device";
        return "";
    };
    // One row per service the load may call: what insmod should return when it fails and, where
    // given, the line that must be logged. Only failures of loading the module or registering the
    // driver stop the load; the probe's own calls let it carry on.
    spec.table = {
        {"load_module", fault_any_error},
        {"spi_register_driver", -ENOMEM},
        // The identification read only informs.
        {"spi_sync", fault_carries_on},
        {"misc_register", fault_carries_on, "registering miscdev failed!"},
        {"device_create", fault_carries_on},
        {"driver_register", fault_any_error},
        {"register_sysctl_table", fault_carries_on},
        {"create_proc_entry", fault_carries_on, "failed to create /proc entry for driver/framerctl"},
    };
    FaultWalkReport r = walk_faults(spec);
    EXPECT_EQ("", r.problems());
    EXPECT_FALSE(module_is_loaded("framerctl"));
}

// ---- Frames ---------------------------------------------------------------------------------------

TEST_F(Framerctl, FramesByteForByte) {
    load_and_open();
    // A raw write of register 0xFF: address bit 7 in byte 0, bits 6-0 in byte 1.
    ASSERT_GT(write_sysctl("register", "0xff\n"), 0);
    // Storing the register number sends nothing. Writing the value file starts the transfer, so
    // the register has to be set first.
    ASSERT_GT(write_sysctl("value", "0x5a\n"), 0);
    // A read of 0x13 (interrupt information) and a write of 0x30 | 1 after a read of 0x30.
    framer()->set_reg(0x30, 0x40);
    ASSERT_EQ(0, ioctl(0x40046413, {}));
    ASSERT_EQ(0, ioctl_value(0x80046417, 1));
    const auto& f = framer()->frames();
    // One frame for the raw write, one for the read of 0x13, and two for the transmitter command,
    // which reads 0x30 before writing it.
    ASSERT_EQ(4u, f.size());
    EXPECT_EQ(std::vector<u8>({0x01, 0xFE, 0x5A}), f[0].mosi);
    // 0x13 shifted left by one is 0x26, and the 0x80 in front marks a read of a register below
    // 0x80.
    EXPECT_EQ(std::vector<u8>({0x80, 0x26, 0x00}), f[1].mosi);
    EXPECT_EQ(std::vector<u8>({0x80, 0x60, 0x00}), f[2].mosi);
    // The 0x40 answered here is the base of the last frame: 0x40 with bit 0 set is 0x41, so the
    // other bits of the register survive.
    EXPECT_EQ(0x40, f[2].miso[2]);
    EXPECT_EQ(std::vector<u8>({0x00, 0x60, 0x41}), f[3].mosi);
}

// ---- Defaults ---------------------------------------------------------------------------------------

TEST_F(Framerctl, T1DefaultsThenT1Framing2AndLineCode2) {
    load_and_open();
    ASSERT_EQ(0, ioctl_value(0x80046401, 1));
    // The whole sequence is compared, not just the final values. Registers 0x00, 0x03 and 0x31 are
    // written more than once, so a final state alone could not show a missing or misplaced write.
    auto expect = writes({{0x00, 0x00}, {0x00, 0x01}, {0x31, 0xBF}, {0x31, 0x40}, {0x09, 0x04}, {0x0A, 0x00},
                          {0x01, 0x02}, {0x03, 0x00}, {0x03, 0x3D}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x00},
                          {0x07, 0x02}, {0x15, 0x00}, {0x17, 0x00}, {0x19, 0x00}, {0x1B, 0x00}, {0x1F, 0x16},
                          {0x20, 0x00}, {0x30, 0x1A}, {0x31, 0x18}, {0x33, 0x12}, {0x51, 0x1C},
                          {0x08, 0x11}});
    // The last six accesses are the line code. They work on values the defaults have just written:
    // 0x04 goes from 00 to 20, 0x06 from 00 to 80 and 0x07 from 02 to 00. The T1LineCode5 row
    // further down reverses exactly these bits.
    expect = cat(expect, {"R 06", "W 06 00", "W 51 7e", "R 04", "W 04 20", "R 06", "W 06 80", "R 07", "W 07 00"});
    EXPECT_EQ(expect, accesses());
}

TEST_F(Framerctl, E1DefaultsThenE1Framing5AndLineCode3) {
    load_and_open();
    ASSERT_EQ(0, ioctl_value(0x80046401, 2));
    auto expect = writes({{0x00, 0x00}, {0x00, 0x01}, {0x30, 0x1A}, {0x31, 0xBF}, {0x31, 0x40}, {0x09, 0x4C},
                          {0x0A, 0x00}, {0x01, 0x02}, {0x1D, 0x04}, {0x1E, 0x10}, {0x43, 0x2C}, {0x4A, 0xDF},
                          {0x15, 0x00}, {0x17, 0x00}, {0x19, 0x00}, {0x1B, 0x00}, {0x40, 0x1B}, {0x41, 0x40},
                          {0x20, 0x00}, {0x31, 0x10}, {0x33, 0x1B}, {0x08, 0x66}});
    // Each read returns what an earlier step wrote. Register 0x1E starts at 10 from the defaults,
    // gets bit 3 from the framing (18) and bit 1 from the line code (1a). In the same way 0x4A
    // loses its top two bits, from DF to 1F, and 0x41 gains bit 7, from 40 to C0.
    expect = cat(expect, {"R 1e", "W 1e 18", "R 4a", "W 4a 1f", "R 41", "W 41 c0",   // framing 5
                          "R 1d", "W 1d 24", "R 1e", "W 1e 1a"});                   // line code 3
    EXPECT_EQ(expect, accesses());
    EXPECT_EQ(0x66, framer()->reg(0x08));
}

TEST_F(Framerctl, AnUnknownModeFailsAndWritesNothing) {
    load_and_open();
    clear_log();
    // The mode is checked before the first write, so a refused request cannot leave the chip half
    // configured.
    EXPECT_EQ(-EFAULT, ioctl_value(0x80046401, 3));
    EXPECT_TRUE(log_contains("Invalid mode requested"));
    EXPECT_TRUE(accesses().empty());
}

// ---- Framing, line code, build-out, impedance ------------------------------------------------------

struct OpCase {
    const char* name;
    u8 mode_reg;                         // register 0x08 before
    std::vector<std::pair<u8, u8>> regs; // other registers before
    unsigned cmd;
    u32 value;
    long rc;
    // The complete expected trace in the form used by accesses(). An empty list means that the
    // command must not touch the chip at all.
    std::vector<std::string> accesses;
};

// Runs one ioctl per row on a freshly loaded driver, so rows cannot influence each other through
// register contents.
class FramerctlOps : public Framerctl, public ::testing::WithParamInterface<OpCase> {};

TEST_P(FramerctlOps, RegisterAccessesInOrder) {
    const OpCase& c = GetParam();
    load_and_open();
    // The preset goes straight into the model and leaves no access in the record, so the trace
    // compared below holds only what the driver did.
    set_mode_reg(c.mode_reg);
    for (auto [r, v] : c.regs) framer()->set_reg(r, v);
    EXPECT_EQ(c.rc, ioctl_value(c.cmd, c.value));
    EXPECT_EQ(c.accesses, accesses());
}

// Where a trace reads a register first, the written value is the preset with some bits changed.
// T1Framing3 turns 80 in 0x06 into c0 and 17 in 0x1F into 16; its argument 0x103 counts as 3, as
// only the low byte is used. Lbo266 makes 0A into 2b by adding bit 0 and 20, while Lbo133 has no
// pattern of its own and leaves an earlier 20 standing. Refused framings and line codes stop after
// reading the mode in 0x08, and Lbo5 is refused before any access.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramerctlOps,
    ::testing::Values(
        // Framing by mode.
        OpCase{"E1Framing2Refused", 0x04, {}, 0x80046402, 2, -EINVAL, {"R 08"}},
        OpCase{"J1Framing1DoesNothing", 0x02, {}, 0x80046402, 1, 0, {"R 08"}},
        OpCase{"T1Framing1Refused", 0x01, {}, 0x80046402, 1, -EINVAL, {"R 08"}},
        OpCase{"T1Framing0Refused", 0x01, {}, 0x80046402, 0, -EINVAL, {"R 08"}},
        OpCase{"T1Framing3", 0x11, {{0x06, 0x80}, {0x1F, 0x17}}, 0x80046402, 0x103, 0,
               {"R 08", "W 08 00", "R 06", "W 06 c0", "R 1f", "W 1f 16", "W 51 1c"}},
        OpCase{"E1Framing1", 0x66, {}, 0x80046402, 1, 0, {"R 08", "W 08 88", "W 1d 20", "W 1e 82"}},
        // 8 reads as 2048 in /proc but as E1 here.
        OpCase{"ClockModeIsE1", 0x08, {}, 0x80046402, 1, 0, {"R 08", "W 08 88", "W 1d 20", "W 1e 82"}},
        OpCase{"E1Framing4", 0x66, {{0x1E, 0x08}, {0x41, 0x80}, {0x4A, 0x1F}}, 0x80046402, 4, 0,
               {"R 08", "W 08 44", "R 1e", "W 1e 18", "W 40 1b", "R 41", "W 41 00", "R 1e", "W 1e 10", "R 4a",
                "W 4a df"}},
        OpCase{"E1Framing6", 0x66, {{0x1E, 0x08}, {0x41, 0x80}, {0x4A, 0x1F}}, 0x80046402, 6, 0,
               {"R 08", "W 08 55", "R 1e", "W 1e 00", "R 4a", "W 4a df", "R 41", "W 41 00"}},
        OpCase{"E1Framing7", 0x66, {{0x41, 0x80}, {0x4A, 0xDF}}, 0x80046402, 7, 0,
               {"R 08", "W 08 77", "R 1e", "W 1e 08", "R 4a", "W 4a 1f", "R 41", "W 41 00"}},
        OpCase{"E1Framing8Refused", 0x66, {}, 0x80046402, 8, -EINVAL, {"R 08"}},
        // Line code by mode.
        OpCase{"E1LineCode5", 0x66, {{0x1D, 0x24}, {0x1E, 0x1A}}, 0x80046403, 5, 0,
               {"R 08", "R 1d", "W 1d 04", "R 1e", "W 1e 18"}},
        OpCase{"T1LineCode5", 0x11, {{0x04, 0x20}, {0x06, 0x80}}, 0x80046403, 5, 0,
               {"R 08", "R 04", "W 04 00", "R 06", "W 06 00", "R 07", "W 07 02"}},
        OpCase{"T1LineCode3Refused", 0x11, {}, 0x80046403, 3, -EINVAL, {"R 08"}},
        OpCase{"J1LineCodeDoesNothing", 0x03, {}, 0x80046403, 7, 0, {"R 08"}},
        OpCase{"BitErrorTestDoesNothing", 0x11, {}, 0x80046404, 1, 0, {}},
        // Line build-out: bit 0 and the pattern ORed into 0x30.
        OpCase{"Lbo266", 0x11, {{0x30, 0x0A}}, 0x80046405, 266, 0, {"R 30", "W 30 2b"}},
        OpCase{"Lbo4", 0x11, {}, 0x80046405, 4, 0, {"R 30", "W 30 f1"}},
        OpCase{"Lbo133KeepsThePattern", 0x11, {{0x30, 0x20}}, 0x80046405, 133, 0, {"R 30", "W 30 21"}},
        OpCase{"Lbo5Refused", 0x11, {}, 0x80046405, 5, -EINVAL, {}},
        // Impedance.
        OpCase{"Impedance1", 0x11, {{0x30, 0x1A}}, 0x80046418, 1, 0, {"R 30", "W 33 09", "W 30 1a"}},
        OpCase{"Impedance2", 0x11, {{0x30, 0x1A}}, 0x80046418, 2, 0, {"R 30", "W 33 12", "W 30 1a"}},
        OpCase{"Impedance3", 0x11, {{0x30, 0x1A}}, 0x80046418, 3, 0, {"R 30", "W 33 1b", "W 30 3a"}},
        OpCase{"Impedance4Nothing", 0x11, {{0x30, 0x1A}}, 0x80046418, 4, 0, {"R 30"}},
        // Transmitter and local loopback: the low byte decides.
        OpCase{"TxOn", 0x11, {{0x30, 0x1A}}, 0x80046417, 1, 0, {"R 30", "W 30 1b"}},
        OpCase{"TxOffByLowByte", 0x11, {{0x30, 0x1B}}, 0x80046417, 0x100, 0, {"R 30", "W 30 1a"}},
        OpCase{"LoopbackOn", 0x11, {}, 0x8004640E, 0xFF, 0, {"R 20", "W 20 08"}},
        OpCase{"LoopbackOff", 0x11, {{0x20, 0x0C}}, 0x8004640E, 0, 0, {"R 20", "W 20 04"}},
        // SSM in T1, J1 and E1.
        OpCase{"T1SsmTxOn", 0x11, {}, 0x8004640A, 0, 0, {"R 08", "W 1f 01"}},
        OpCase{"T1SsmTxOff", 0x11, {}, 0x8004640B, 0, 0, {"R 08", "W 1f fe"}},
        OpCase{"T1SsmRxOn", 0x11, {}, 0x8004640C, 0, 0, {"R 08", "W 1f 10"}},
        OpCase{"T1SsmRxOff", 0x11, {}, 0x8004640D, 0, 0, {"R 08", "W 1f ef"}},
        OpCase{"J1SsmRxOnNothing", 0x02, {}, 0x8004640C, 0, 0, {"R 08"}},
        OpCase{"J1SsmTxOn", 0x02, {}, 0x8004640A, 0, 0, {"R 08", "W 1f 01"}},
        OpCase{"E1SsmTxOnNothing", 0x66, {}, 0x8004640A, 0, 0, {"R 08"}},
        OpCase{"E1SsmTxOff", 0x66, {{0x4A, 0xDF}}, 0x8004640B, 0, 0, {"R 08", "R 4a", "W 4a cf"}},
        OpCase{"E1SsmRxOffNothing", 0x66, {}, 0x8004640D, 0, 0, {"R 08"}},
        OpCase{"T1SsmWrite", 0x11, {}, 0x80046415, 0x1A5, 0, {"R 08", "W 51 a5"}},
        OpCase{"E1SsmWrite", 0x66, {{0x4A, 0xC0}}, 0x80046415, 0x0F, 0, {"R 08", "W 45 0f", "R 4a", "W 4a d0"}},
        // Nothing but a trace.
        OpCase{"ClockMode", 0x11, {}, 0x80046416, 1, 0, {}},
        OpCase{"E1Unframed", 0x66, {}, 0x80046419, 1, 0, {}}),
    [](const ::testing::TestParamInfo<OpCase>& i) { return std::string(i.param.name); });

// ---- Reads: SSM, alarms, status, masks, interrupt information -----------------------------------------

TEST_F(Framerctl, SsmReadT1RearmsTheReceiver) {
    load_and_open();
    set_mode_reg(0x11);
    framer()->set_reg(0x50, 0xFF);
    std::vector<u8> out;
    EXPECT_EQ(0, ioctl(0x80046414, {0xAA, 0xAA, 0xAA, 0xAA}, &out));
    // The message is the low six bits, FF becoming 3F, and goes into the first byte of the buffer.
    // The other three must keep the caller's AA.
    EXPECT_EQ(std::vector<u8>({0x3F, 0xAA, 0xAA, 0xAA}), out);
    // Reading in T1 ends with the two writes that the receiver-off and receiver-on commands make,
    // in that order.
    EXPECT_EQ(std::vector<std::string>({"R 08", "R 50", "W 1f ef", "W 1f 10"}), accesses());
    set_mode_reg(0x66);
    framer()->set_reg(0x5B, 0xF9);
    EXPECT_EQ(0, ioctl(0x80046414, {0, 0, 0, 0}, &out));
    // In E1 the message comes from another register, only its low four bits count (F9 becomes 09),
    // and no writes follow.
    EXPECT_EQ(0x09, out[0]);
    EXPECT_EQ(std::vector<std::string>({"R 08", "R 5b"}), accesses());
}

TEST_F(Framerctl, AlarmsReportWhatPersists) {
    load_and_open();
    framer()->set_alarm(framer_hw::alarm_los, true);
    framer()->set_alarm(framer_hw::alarm_lof, true);
    // The alarm is raised and withdrawn before anyone reads it, so only the chip's latch still
    // remembers it. A driver that read the latch just once would report it as present.
    framer()->set_alarm(framer_hw::alarm_lof, false);   // gone, still latched
    std::vector<u8> out;
    EXPECT_EQ(0, ioctl(0x40046406, {0, 0, 0, 0}, &out));
    EXPECT_EQ(std::vector<u8>({0x02, 0, 0, 0}), out);
    // For each alarm the driver writes its bit to clear the latch, then reads to see whether it
    // returns. LOS is still active and comes back as 02; LOF does not. The bits are taken in the
    // order 04, 01, 02, 08.
    EXPECT_EQ(std::vector<std::string>(
                  {"W 16 04", "R 16", "W 16 01", "R 16", "W 16 02", "R 16", "W 16 08", "R 16"}),
              accesses());
}

TEST_F(Framerctl, StatusAndMaskRecords) {
    load_and_open();
    framer()->set_status(2, 0x5A);
    std::vector<u8> out;
    // The record is two bytes, index and value. The caller supplies the index, and the driver
    // fills in the second byte from the register that belongs to it.
    EXPECT_EQ(0, ioctl(0x4002640F, {2, 0}, &out, 2));
    EXPECT_EQ(std::vector<u8>({2, 0x5A}), out);
    EXPECT_EQ(std::vector<std::string>({"R 18"}), accesses());

    framer()->set_reg(0x1D, 0x33);
    EXPECT_EQ(0, ioctl(0x40026411, {4, 0}, &out, 2));
    EXPECT_EQ(std::vector<u8>({4, 0x33}), out);
    EXPECT_EQ(0, ioctl(0x80026412, {0, 0x77}));
    EXPECT_EQ(0, ioctl(0x80026410, {1, 0x02}));
    // The index selects every second register: mask 4 is 0x1D and mask 0 is 0x15, while status 1
    // is 0x16 and status 2, read above, is 0x18. Writes go straight out without a read first.
    EXPECT_EQ(std::vector<std::string>({"R 1d", "W 15 77", "W 16 02"}), accesses());

    // Index 5 is refused and nothing is copied back.
    for (unsigned c : {0x4002640Fu, 0x80026410u, 0x40026411u, 0x80026412u}) {
        SCOPED_TRACE(c);
        // Valid indexes end at 4. The EE in the value byte is a marker: if the driver copied its
        // record back despite the refusal, the marker could change.
        EXPECT_EQ(-EINVAL, ioctl(c, {5, 0xEE}, &out, 2));
        EXPECT_EQ(std::vector<u8>({5, 0xEE}), out);
    }
    EXPECT_TRUE(accesses().empty());
}

// A 2-byte record at the very end of the process's memory: only its two
// bytes are the command's to read.
TEST_F(Framerctl, RecordAtTheEndOfMappedMemory) {
    load_and_open();
    uaddr_t page = uspace_alloc(proc(), 4096);
    uaddr_t next = uspace_alloc(proc(), 4096);
    // The test depends on the two allocations being neighbours, so that unmapping the second
    // leaves a hole right behind the first page.
    ASSERT_EQ(page + 4096, next);
    {
        UserScope as(proc());
        ASSERT_EQ(0, sys_munmap(next, 4096));
    }
    u8 probe;
    // Confirms that the byte after the page really cannot be reached; otherwise an oversized copy
    // would go unnoticed.
    ASSERT_FALSE(uspace_peek(proc(), next, &probe, 1));
    // Offsets 4094 and 4095 are the last two of the page. A driver that copied four bytes, as it
    // does for the other commands, would run into the hole and fail.
    uaddr_t rec = page + 4094;
    const u8 in[2] = {3, 0};
    uspace_poke(proc(), rec, in, 2);
    framer()->set_status(3, 0x81);
    long rc;
    {
        UserScope as(proc());
        // Called directly because the ioctl helper always passes buf_, which lies elsewhere.
        rc = sys_ioctl(fd_, 0x4002640F, rec);
    }
    EXPECT_EQ(0, rc);
    u8 out[2] = {};
    uspace_peek(proc(), rec, out, 2);
    EXPECT_EQ(0x81, out[1]);
}

TEST_F(Framerctl, InterruptInformationIsTheLowFiveBits) {
    load_and_open();
    framer()->set_reg(0x13, 0xEF);
    std::vector<u8> out;
    EXPECT_EQ(0, ioctl(0x40046413, {0xFF, 0xFF, 0xFF, 0xFF}, &out));
    // EF masked with 1F leaves 0F. This answer is a 32-bit number with its low byte last, unlike
    // the alarm and SSM answers, which use the first byte of the buffer.
    EXPECT_EQ(std::vector<u8>({0, 0, 0, 0x0F}), out);
}

// ---- Checks before dispatch --------------------------------------------------------------------------

TEST_F(Framerctl, EntryChecks) {
    load_and_open();
    clear_log();
    // The type byte is 7A instead of 64, and that alone decides the refusal.
    EXPECT_EQ(-ENOTTY, ioctl(0x80047A01, {0, 0, 0, 1}));
    EXPECT_TRUE(log_contains("invalid ioctl type"));
    EXPECT_EQ(-ENOTTY, ioctl(0x80046420, {0, 0, 0, 1}));   // 'd', not a command
    EXPECT_EQ(-ENOTTY, ioctl(0x80046407, {0, 0, 0, 1}));
    {
        UserScope as(proc());
        // Four bytes from 0xBFFFFFFE end at 0xC0000002, so the range check refuses the address
        // before anything is copied.
        EXPECT_EQ(-EFAULT, sys_ioctl(fd_, 0x80046401, 0xBFFFFFFE));   // past the top of user space
        EXPECT_EQ(-EFAULT, sys_ioctl(fd_, 0x40046406, 0xBFFFFFFE));
        // This address lies within user space and passes the range check; the copy itself then
        // fails, which gives the third of the messages below.
        EXPECT_EQ(-EFAULT, sys_ioctl(fd_, 0x80046401, 0x10000));      // unmapped
    }
    EXPECT_TRUE(log_contains("address not readable"));
    EXPECT_TRUE(log_contains("address not writeable"));
    EXPECT_TRUE(log_contains("user input-get failed"));
    // The compat entry is the same handler.
    uspace_poke(proc(), buf_, std::vector<u8>{0, 0, 0, 3}.data(), 4);
    {
        UserScope as(proc());
        // -EFAULT is the answer to the unknown mode 3 just placed in the buffer, which shows that
        // the compat call got as far as the command itself.
        EXPECT_EQ(-EFAULT, sys_compat_ioctl(fd_, 0x80046401, buf_));
    }
    // Only the type is tested before the capability.
    uspace_set_root(proc(), false);
    EXPECT_EQ(-EPERM, ioctl_value(0x80046401, 1));
    // The command does not exist, yet the answer is -EPERM: without the capability a caller cannot
    // find out which numbers are valid. A wrong type, on the next line, is still reported as
    // -ENOTTY.
    EXPECT_EQ(-EPERM, ioctl_value(0x80046420, 1));
    EXPECT_EQ(-ENOTTY, ioctl_value(0x80047A01, 1));
    EXPECT_TRUE(accesses().empty());
}

TEST_F(Framerctl, TracesFollowTheDeviceLayersLevel) {
    load_and_open("zenq_drv_log_level=2");
    clear_log();
    set_mode_reg(0x11);
    ioctl_value(0x80046402, 2);
    char arg[64];
    // The trace prints the command in decimal: 2147771394 is 0x80046402, the framing command
    // issued above.
    std::snprintf(arg, sizeof arg, "framerctl_ioctl: cmd = 2147771394 arg = %08X", unsigned(buf_));
    EXPECT_TRUE(log_contains(arg));
    EXPECT_TRUE(log_contains("framing: 2 error: 0"));
    EXPECT_TRUE(log_contains("rtn = 0"));
    // The sysctl changes the same level that the module parameter set at load, so writing 0
    // silences the traces at once.
    ASSERT_GT(write_sysctl("debug", "0\n"), 0);
    clear_log();
    ioctl_value(0x80046402, 2);
    EXPECT_FALSE(log_contains("rtn = "));
}

TEST_F(Framerctl, DebugSysctlSetsTheLevel) {
    load_and_open();
    clear_log();
    // This command makes no register access, so the trace is its only effect and the level can be
    // tested on its own.
    ioctl_value(0x80046404, 1);
    EXPECT_FALSE(log_contains("bertpattern"));
    ASSERT_GT(write_sysctl("debug", "2\n"), 0);
    EXPECT_EQ("2\n", read_path("/proc/sys/framerctl/debug"));
    ioctl_value(0x80046404, 1);
    EXPECT_TRUE(log_contains("bertpattern: 1 error: 0"));
    // At 1 only the permission line is added.
    ASSERT_GT(write_sysctl("debug", "1\n"), 0);
    clear_log();
    // The capability is dropped only after the level has been written, since the sysctl writes
    // here are made as the same process.
    uspace_set_root(proc(), false);
    EXPECT_EQ(-EPERM, ioctl_value(0x80046404, 1));
    EXPECT_TRUE(log_contains("framerctl_ioctl: invalid permission"));
    EXPECT_FALSE(log_contains("cmd = "));
}

// ---- SPI failures -----------------------------------------------------------------------------------

TEST_F(Framerctl, ASilentChipStillAnswersZero) {
    load_and_open();
    espi()->set_failing(true);
    clear_log();
    // Transfer errors are logged but not passed on: the caller gets 0 although each access timed
    // out with -110, and the driver carries on through the sequence.
    EXPECT_EQ(0, ioctl_value(0x80046401, 1));
    EXPECT_TRUE(log_contains("offset write =  0, data =  0, err = -110"));
    // The failure of the first write did not stop the command; this read of register 6 belongs to
    // the framing step that follows the defaults.
    EXPECT_TRUE(log_contains("offset read =  6, data =  0, err = -110"));
    std::vector<u8> out;
    EXPECT_EQ(0, ioctl(0x40046413, {0xFF, 0xFF, 0xFF, 0xFF}, &out));
    // A failed read counts as 0, which replaces the FF bytes the caller had in the buffer.
    EXPECT_EQ(std::vector<u8>({0, 0, 0, 0}), out);
    std::string text = read_path("/proc/driver/framerctl");
    // With each register reading as 0, the mode comes out as T1, the name for 0 in register 0x08,
    // and no alarm is shown.
    EXPECT_NE(std::string::npos, text.find("Mode: T1\nAlarms: LOF=Off; LOS=Off; AIS=Off; YEL=Off\n\n 00 00"));
}

// ---- /proc/driver/framerctl ---------------------------------------------------------------------------

TEST_F(Framerctl, ProcShowsModeAlarmsAndEveryRegister) {
    load_and_open();
    for (unsigned r = 0; r < 256; r++) framer()->set_reg(r, u8(r));
    // The loop has just stored 16 in the alarm register, which would count as latched alarms. It
    // is cleared before the two wanted alarms are raised.
    framer()->set_reg(0x16, 0);
    framer()->set_alarm(framer_hw::alarm_lof | framer_hw::alarm_yel, true);
    std::string text = read_path("/proc/driver/framerctl");
    // Register 0x08 is 0x08: the clock mode's name.
    std::string expect = "Mode: 2048\nAlarms: LOF=On; LOS=Off; AIS=Off; YEL=On\n";
    char hex[8];
    for (unsigned r = 0; r < 256; r++) {
        if (r % 16 == 0) expect += "\n";
        // Each register holds its own number, so a skipped or repeated one shifts the dump
        // visibly. The exception is 0x16, which holds the two raised alarms: 01 for LOF and 08 for
        // YEL make 09.
        std::snprintf(hex, sizeof hex, " %02X", r == 0x16 ? 0x09 : r);
        expect += hex;
    }
    expect += "\n";
    EXPECT_EQ(expect, text);
    // 2 header lines, then 16 lines each begun by a line feed, then the last one.
    EXPECT_EQ(2 + 16 + 1, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(Framerctl, ProcModeNames) {
    load_and_open();
    // The rows fit a choice by the low four bits of register 0x08: 0 and 1 are T1, 2 and 3 J1, 4
    // to 7 E1, 8 is 2048 and anything above is CC. That is why 11, 77 and 88 are named like 1, 7
    // and 8.
    struct { u8 reg; const char* name; } rows[] = {
        {0x00, "T1"}, {0x11, "T1"}, {0x02, "J1"}, {0x03, "J1"}, {0x44, "E1"}, {0x77, "E1"},
        {0x88, "2048"}, {0x09, "CC"}, {0x0F, "CC"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        set_mode_reg(r.reg);
        std::string text = read_path("/proc/driver/framerctl");
        // Position 0 and the closing line feed make this a match of the whole first line, not of a
        // name that merely begins the same way.
        EXPECT_EQ(0u, text.find(std::string("Mode: ") + r.name + "\n"));
    }
}

// ---- /proc/sys/framerctl ------------------------------------------------------------------------------

TEST_F(Framerctl, RawRegisterWrite) {
    load_and_open();
    clear_log();
    ASSERT_GT(write_sysctl("register", "0x1ff\n"), 0);
    EXPECT_TRUE(framer()->frames().empty());
    ASSERT_GT(write_sysctl("value", "0x1234\n"), 0);
    ASSERT_EQ(1u, framer()->frames().size());
    // Only the low eight bits of each number reach the chip: 0x1FF becomes register 0xFF and
    // 0x1234 becomes 34. The log line below shows both numbers uncut.
    EXPECT_EQ(std::vector<u8>({0x01, 0xFE, 0x34}), framer()->frames()[0].mosi);
    EXPECT_EQ(0x34, framer()->reg(0xFF));
    EXPECT_TRUE(log_contains("Write to Addr=1ff Value=1234"));
    // The value file reads back what was written, not the register.
    EXPECT_EQ("4660\n", read_path("/proc/sys/framerctl/value"));
    // Values are entered in hexadecimal here but always shown in decimal: 0x1FF reads back as 511,
    // as 0x1234 did as 4660.
    EXPECT_EQ("511\n", read_path("/proc/sys/framerctl/register"));
}

TEST_F(Framerctl, RawWriteOfBadTextWritesNothing) {
    load_and_open();
    ASSERT_GT(write_sysctl("register", "0x20\n"), 0);
    // Letters, a sign without digits, a number far too long for an int, and blanks that fill more
    // than a page: each takes the parser down a different path.
    for (const std::string& bad : std::vector<std::string>{"zz\n", "-\n", std::string(200, '9') + "\n", std::string(5000, ' ')}) {
        SCOPED_TRACE(bad.substr(0, 10));
        // The result is ignored on purpose of the check below, which looks only at frames: any
        // that were sent must still address register 0x20, whose address byte is 40.
        write_sysctl("value", bad);
    }
    // Whatever the parser made of the long input, a register took it only
    // where a number was found.
    for (const SpiFrame& f : framer()->frames()) EXPECT_EQ(0x40, f.mosi[1]) << f.text();
    // After all the bad input a plain number must still work, here without a closing line feed.
    ASSERT_GT(write_sysctl("value", "7"), 0);
    EXPECT_EQ(0x07, framer()->reg(0x20));
}

TEST_F(Framerctl, AnEmptyValueWriteWritesNothing) {
    load_and_open();
    ASSERT_GT(write_sysctl("register", "0x20\n"), 0);
    ASSERT_GT(write_sysctl("value", "0x33\n"), 0);
    framer()->clear_frames();
    clear_log();
    {
        UserScope as(proc());
        int fd = sys_open("/proc/sys/framerctl/value", O_WRONLY_K);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(0, sys_write(fd, buf_, 0));
        sys_close(fd);
    }
    EXPECT_TRUE(framer()->frames().empty());
    EXPECT_FALSE(log_contains("Write to Addr"));
}

}  // namespace
