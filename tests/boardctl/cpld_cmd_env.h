// A booted card with boardredund's stand-in and boardctl loaded at trace
// level, a manager with /dev/cpld open, and every CPU access to the CPLD
// noted with whether cpld_lock was held (interrupts off) when it was made.
// Commands go through the legacy entry or the compat entry by the test's
// parameter, so each expectation is checked through both.
#pragma once
#include <string>
#include <vector>
#include "board/pyxl3.h"
#include "boardredund/boardredund.h"
#include "card_fixture.h"
#include "hw/cpld.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"

using Bytes = std::vector<u8>;

// One CPU access to the CPLD as the fixture notes it: "R 0x0003c 4 0x01000000 locked".
inline std::string cpld_access(char kind, u32 off, u32 v, bool locked) {
    char b[64];
    snprintf(b, sizeof(b), "%c 0x%05x 4 0x%08x %s", kind, off, v, locked ? "locked" : "unlocked");
    return b;
}
inline std::string R(u32 off, u32 v, bool locked = true) { return cpld_access('R', off, v, locked); }
inline std::string W(u32 off, u32 v, bool locked = true) { return cpld_access('W', off, v, locked); }

enum class Entry { legacy, compat };

// One command as its family's interface table lists it.
struct CmdInfo {
    u32 cmd;
    const char* trace;   // the trace line ("<6>" shown), or nullptr when it prints none
    char log;            // 'c' the CPLD core's log level, 'b' the board driver's
    char card;           // 'a' any card, 'r' route processor only, 'n' refused on the route processor
    char arg;            // 'v' value, 'o' reply record (or word) at arg, 'i' request record at arg, '-' none
    u32 reg;             // the register a reply is read from (its first access)
};
inline std::string entry_name(const ::testing::TestParamInfo<Entry>& i) {
    return i.param == Entry::legacy ? "legacy" : "compat";
}

class CpldCmdEnv : public CardFixture, public ::testing::WithParamInterface<Entry> {
protected:
    static constexpr uaddr_t kTop = TASK_SIZE;     // first address outside the caller's space
    static constexpr uaddr_t kUnmapped = 0x10000;  // inside the caller's space, no page there
    static constexpr u8 kFill = 0xEE;              // what the reply buffer holds before a call

    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot(BoardVariant::spire));
        module_set_search_dir(CARD_MODULE_DIR);
        ASSERT_EQ(0, insmod("boardredund"));
        ASSERT_EQ(0, insmod("boardctl", "zenq_drv_log_level=2"));
        mgr_ = uspace_create_task("cpldmgr", true);
        buf_ = uspace_alloc(mgr_, PAGE_SIZE);
        ASSERT_NE(0u, buf_);
        UserScope as(mgr_);
        ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "2\n"));
        fd_ = sys_open("/dev/cpld", O_RDWR_K);
        ASSERT_GE(fd_, 3);
        cpld()->access_observer = [this](const Access& a) {
            const bool locked = spin_is_locked(&cpld_lock) && irqs_disabled();
            seen_.push_back(a.text() + (locked ? " locked" : " unlocked"));
        };
        redund_calls_ = reinterpret_cast<boardredund_test_calls_t*>(ksym_lookup("boardredund_test_calls"));
        redund_call_ = reinterpret_cast<boardredund_test_call_t*>(ksym_lookup("boardredund_test_call"));
        ASSERT_TRUE(redund_calls_ && redund_call_);
    }
    void TearDown() override {
        if (cpld()) cpld()->access_observer = nullptr;
        tolva_gbdtype = 16;
        EXPECT_EQ(0, lockdep_reports());
        if (mgr_) uspace_destroy_task(mgr_);
        mgr_ = nullptr;
        rmmod_all();
        CardFixture::TearDown();
    }

    void set(u32 off, u32 v) { cpld()->set_reg(off, v); }
    u32 reg(u32 off) { return cpld()->reg(off); }

    // The command through the entry under test; the access notes start afresh.
    long ioc(u32 cmd, kulong arg) {
        seen_.clear();
        UserScope as(mgr_);
        return GetParam() == Entry::legacy ? sys_ioctl(fd_, cmd, arg) : sys_compat_ioctl(fd_, cmd, arg);
    }
    // A reply command into a buffer filled with kFill; `n` bytes read back.
    long out(u32 cmd, size_t n, Bytes* got) {
        Bytes fill(n, kFill);
        uspace_poke(mgr_, buf_, fill.data(), n);
        long rc = ioc(cmd, buf_);
        got->assign(n, 0);
        uspace_peek(mgr_, buf_, got->data(), n);
        return rc;
    }
    long in(u32 cmd, const Bytes& rec) {
        uspace_poke(mgr_, buf_, rec.data(), rec.size());
        return ioc(cmd, buf_);
    }
    // "R 0x0003c 4 0x01000000 locked": the accesses of the last command.
    const std::vector<std::string>& seen() const { return seen_; }

    // A reply read from one register: `rec` exactly (the byte after it left
    // alone), the register read once under cpld_lock, nothing acknowledged.
    void expect_reply(u32 cmd, u32 off, u32 value, const Bytes& rec) {
        set(off, value);
        Bytes got;
        EXPECT_EQ(0, out(cmd, rec.size() + 1, &got));
        Bytes want = rec;
        want.push_back(kFill);
        EXPECT_EQ(want, got);
        EXPECT_EQ(std::vector<std::string>{R(off, value)}, seen());
        EXPECT_EQ(value, reg(off));
    }
    // One read-modify-write under cpld_lock.
    void expect_update(u32 cmd, kulong arg, u32 off, u32 before, u32 after) {
        set(off, before);
        EXPECT_EQ(0, ioc(cmd, arg));
        EXPECT_EQ((std::vector<std::string>{R(off, before), W(off, after)}), seen());
    }

    void drop_root() { uspace_set_root(mgr_, false); }
    std::vector<boardredund_call> redund_calls() {
        std::vector<boardredund_call> v(static_cast<size_t>(redund_calls_()));
        for (size_t i = 0; i < v.size(); i++) redund_call_(int(i), &v[i]);
        return v;
    }

    // What every command shares: the refusal without CAP_SYS_ADMIN and on
    // the wrong card (nothing touched), a reply copied to a bad pointer after
    // its register read, a request from one before any access, and the
    // trace line at its unit's log level.
    template <size_t N> void check_common(const CmdInfo (&cmds)[N]) {
        for (const CmdInfo& c : cmds) {
            SCOPED_TRACE(testing::Message() << std::hex << c.cmd);
            drop_root();
            EXPECT_EQ(-EPERM, ioc(c.cmd, buf_));
            EXPECT_TRUE(seen().empty());
            uspace_set_root(mgr_, true);

            if (c.card != 'a') {
                tolva_gbdtype = c.card == 'r' ? 32 : 16;
                EXPECT_EQ(-EINVAL, ioc(c.cmd, buf_));
                EXPECT_TRUE(seen().empty());
                tolva_gbdtype = c.card == 'r' ? 16 : 32;
            }
            if (c.arg == 'o') {
                EXPECT_EQ(-EFAULT, ioc(c.cmd, kUnmapped));
                ASSERT_FALSE(seen().empty());
                EXPECT_EQ(R(c.reg, 0).substr(0, 9), seen()[0].substr(0, 9));
            } else if (c.arg == 'i') {
                EXPECT_EQ(-EFAULT, ioc(c.cmd, kUnmapped));
                EXPECT_TRUE(seen().empty());
            }
            tolva_gbdtype = 16;
        }
        // Each trace follows its own unit's level: first the core's off...
        check_traces(cmds, 'b');
        // ...then the board driver's off (a fresh load at level 0).
        {
            UserScope as(mgr_);
            sys_close(fd_);
        }
        ASSERT_EQ(0, rmmod("boardctl"));
        ASSERT_EQ(0, insmod("boardctl", "zenq_drv_log_level=0"));
        UserScope as(mgr_);
        ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "2\n"));
        fd_ = sys_open("/dev/cpld", O_RDWR_K);
        ASSERT_GE(fd_, 3);
        check_traces(cmds, 'c');
    }
    template <size_t N> void check_traces(const CmdInfo (&cmds)[N], char on) {
        if (on == 'b') {
            UserScope as(mgr_);
            ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "0\n"));
        }
        for (const CmdInfo& c : cmds) {
            SCOPED_TRACE(testing::Message() << std::hex << c.cmd);
            tolva_gbdtype = c.card == 'n' ? 32 : 16;
            clear_log();
            ioc(c.cmd, buf_);
            int lines = 0;
            for (const LogLine& l : log_lines()) {
                if (c.trace) lines += l.shown() == c.trace;
                else lines += l.text.find("ioctl not found in subscribed list") == std::string::npos;
            }
            EXPECT_EQ(c.trace && c.log == on ? 1 : 0, lines) << log_text();
            tolva_gbdtype = 16;
        }
    }

    task_struct* mgr_ = nullptr;
    uaddr_t buf_ = 0;
    int fd_ = -1;

private:
    std::vector<std::string> seen_;
    boardredund_test_calls_t* redund_calls_ = nullptr;
    boardredund_test_call_t* redund_call_ = nullptr;
};
