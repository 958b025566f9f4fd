// /dev/cpld's register commands as a manager drives them: a booted card of
// a chosen variant with boardctl loaded and tracing, /dev/cpld open, and
// every CPU access of the CPLD in one timeline, each marked when the CPU
// made it without cpld_lock held with interrupts off, and the PCIe switch's
// configuration cycles (a link retrain) between them.
//
// A command case gives the registers before, the argument, the result, the
// reply bytes and the timeline, all written out by hand; one run checks it
// through the legacy or the compat entry, then with a bad user pointer, on
// a card that is no route processor, and without CAP_SYS_ADMIN.
#pragma once
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include "boardctl_env.h"
#include "kern/memory.h"
#include "kern/mm.h"

namespace board_cmds {

using Bytes = std::vector<u8>;
using Log = std::vector<std::string>;
using Regs = std::vector<std::pair<u32, u32>>;

enum class Entry { legacy, compat };

// How the command takes its argument.
enum class Arg {
    value,   // the ioctl argument itself
    in,      // `in` copied from the user buffer
    out,     // `out` bytes copied to it
    inout,   // `in` copied in, `out` bytes copied back over it
};

struct Cmd {
    const char* name;
    u32 cmd;
    bool rp;                // refused with -EINVAL off the route processor
    BoardVariant board;
    Regs before;            // CPLD registers set before the call
    Arg arg;
    kulong value;           // Arg::value
    Bytes in;               // Arg::in and Arg::inout
    long rc;
    Bytes reply;            // the user buffer after the call (a record and the byte after it)
    Log log;                // the timeline of the call
    Log bad_log;            // the timeline with a buffer the card cannot use (record commands)
};

inline Log& timeline() {
    static Log t;
    return t;
}

inline bool cpld_lock_held() {
    if (!irqs_disabled()) return false;
    for (const std::string& l : lockdep_held())
        if (l == "cpld_lock") return true;
    return false;
}

// Configuration cycles of the PCIe switch so far (a link retrain makes some).
inline size_t pcie_cycles() {
    HwModel* sw = hw_find("pcie_switch");
    return sw ? sw->log().size() : 0;
}

// Notes one CPLD access: "R 0x0b4", "W 0x0b4=0x00000084", with " unlocked"
// when cpld_lock was not held with interrupts off; "pcie" first when the
// PCIe switch saw configuration cycles since the last note.
inline void note_access(const Access& a, size_t* cycles) {
    const size_t now = pcie_cycles();
    if (now != *cycles) timeline().push_back("pcie");
    *cycles = now;
    char b[64];
    if (a.kind == 'R')
        std::snprintf(b, sizeof b, "R 0x%03llx", (unsigned long long)a.offset);
    else
        std::snprintf(b, sizeof b, "W 0x%03llx=0x%08llx", (unsigned long long)a.offset, (unsigned long long)a.value);
    timeline().push_back(std::string(b) + (cpld_lock_held() ? "" : " unlocked"));
}

// A reply of n bytes, 0 but those named, and the buffer's next byte
// untouched (0xEE): the copy is exactly n bytes long.
inline Bytes reply(size_t n, std::initializer_list<std::pair<size_t, u8>> bytes = {}) {
    Bytes b(n, 0);
    for (const auto& [i, v] : bytes) b.at(i) = v;
    b.push_back(0xEE);
    return b;
}
// The same with the named bytes 1 (a flag record).
inline Bytes flags(size_t n, std::initializer_list<size_t> ones) {
    Bytes b(n, 0);
    for (size_t i : ones) b.at(i) = 1;
    b.push_back(0xEE);
    return b;
}
// A big-endian u32 and the untouched byte after it.
inline Bytes word(u32 v) { return {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v), 0xEE}; }
// A big-endian u32 argument.
inline Bytes be32(u32 v) { return {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }

inline void PrintTo(const Cmd& c, std::ostream* os) { *os << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<std::tuple<Cmd, Entry>>& i) {
    return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) == Entry::legacy ? "_legacy" : "_compat");
}

}  // namespace board_cmds

class BoardCmdEnv : public CpldEnv {
protected:
    static constexpr uaddr_t kUnmapped = 0x00001000;   // no area of the manager's
    static constexpr uaddr_t kReadOnly = 0x30000000;   // a page the manager may only read
    static constexpr u32 kTop = TASK_SIZE;

    void start(BoardVariant v) {
        start_traced(v, &fd_, &buf_);
        ASSERT_FALSE(HasFatalFailure());
        ro_page_ = alloc_pages(GFP_KERNEL, 0);
        ASSERT_NE(nullptr, ro_page_);
        ro_pages_[0] = ro_page_;
        ASSERT_EQ(0, install_special_mapping(mgr()->mm.get(), kReadOnly, PAGE_SIZE, VM_READ, ro_pages_));
        u8 probe;
        ASSERT_FALSE(uspace_peek(mgr(), kUnmapped, &probe, 1));
        board_cmds::timeline().clear();
        cpld()->access_observer = [this](const Access& a) { board_cmds::note_access(a, &cycles_); };
    }
    void TearDown() override {
        if (cpld()) cpld()->access_observer = nullptr;
        tolva_gbdtype = 16;
        CpldEnv::TearDown();
        if (ro_page_) __free_page(ro_page_);
        ro_page_ = nullptr;
    }

    long ioc(board_cmds::Entry e, u32 cmd, kulong arg) {
        UserScope as(mgr());
        return e == board_cmds::Entry::legacy ? sys_ioctl(fd_, cmd, arg) : sys_compat_ioctl(fd_, cmd, arg);
    }
    // Runs one command with a fresh timeline and returns the timeline.
    board_cmds::Log run(board_cmds::Entry e, u32 cmd, kulong arg, long* rc) {
        board_cmds::timeline().clear();
        cycles_ = board_cmds::pcie_cycles();
        *rc = ioc(e, cmd, arg);
        if (board_cmds::pcie_cycles() != cycles_) board_cmds::timeline().push_back("pcie");
        board_cmds::Log t = board_cmds::timeline();
        board_cmds::timeline().clear();
        return t;
    }
    void poke(uaddr_t a, const board_cmds::Bytes& b) { ASSERT_TRUE(uspace_poke(mgr(), a, b.data(), b.size())); }
    board_cmds::Bytes peek(uaddr_t a, size_t n) {
        board_cmds::Bytes b(n, 0);
        EXPECT_TRUE(uspace_peek(mgr(), a, b.data(), n));
        return b;
    }
    // The read-only page's bytes, written from the kernel's side.
    void fill_read_only(const board_cmds::Bytes& b) {
        std::memcpy(page_address(ro_page_), b.data(), b.size());
    }
    void set_regs(const board_cmds::Regs& regs) {
        for (const auto& [off, v] : regs) cpld()->set_reg(off, v);
    }
    u32 reg(u32 off) { return cpld()->reg(off); }
    // Level of the first log line containing `text`, or -1 when none does.
    static int level_of(const std::string& text) {
        for (const LogLine& l : log_lines())
            if (l.text.find(text) != std::string::npos) return l.level;
        return -1;
    }
    // Every CPLD register the case's timeline names starts from 0 (then
    // from the case's values), so each run of the case sees the same card.
    void zero_case_regs(const board_cmds::Cmd& c) {
        for (const std::string& e : c.log)
            if (e.size() > 4 && (e[0] == 'R' || e[0] == 'W')) cpld()->set_reg(std::stoul(e.substr(2), nullptr, 16), 0);
    }

    // Everything a command case shows, through one entry.
    void check_cmd(const board_cmds::Cmd& c, board_cmds::Entry e);

    int fd_ = -1;
    uaddr_t buf_ = 0;

private:
    size_t cycles_ = 0;
    page* ro_page_ = nullptr;
    page* ro_pages_[2] = {nullptr, nullptr};
};

inline void BoardCmdEnv::check_cmd(const board_cmds::Cmd& c, board_cmds::Entry e) {
    using namespace board_cmds;
    long rc = 0;
    const bool record = c.arg != Arg::value;
    const kulong arg = record ? kulong(buf_) : c.value;

    // Good input.
    zero_case_regs(c);
    set_regs(c.before);
    poke(buf_, Bytes(64, 0xEE));
    if (!c.in.empty()) poke(buf_, c.in);
    clear_log();
    EXPECT_EQ(c.log, run(e, c.cmd, arg, &rc)) << "good input";
    EXPECT_EQ(c.rc, rc) << "good input";
    if (!c.reply.empty()) {
        EXPECT_EQ(c.reply, peek(buf_, c.reply.size())) << "reply bytes";
    }
    EXPECT_EQ(0, lockdep_reports());

    // A buffer the card cannot use: an unmapped one, and for a record
    // copied in and back a page it may read but not write.
    if (record && c.rc == 0) {
        zero_case_regs(c);
        set_regs(c.before);
        uaddr_t bad = kUnmapped;
        if (c.arg == Arg::inout) {
            Bytes in = c.in;
            in.resize(64, 0);
            fill_read_only(in);
            bad = kReadOnly;
        }
        EXPECT_EQ(c.bad_log, run(e, c.cmd, bad, &rc)) << "bad pointer";
        EXPECT_EQ(-EFAULT, rc) << "bad pointer";
        if (c.arg == Arg::inout) {
            // Nothing comes in at all from an unmapped buffer.
            zero_case_regs(c);
            set_regs(c.before);
            EXPECT_EQ(Log{}, run(e, c.cmd, kUnmapped, &rc)) << "unmapped in-out buffer";
            EXPECT_EQ(-EFAULT, rc);
        }
    }

    // A card that is no route processor.
    zero_case_regs(c);
    set_regs(c.before);
    if (!c.in.empty()) poke(buf_, c.in);
    tolva_gbdtype = 0x13;
    Log t = run(e, c.cmd, arg, &rc);
    tolva_gbdtype = 0x10;
    if (c.rp) {
        EXPECT_EQ(-EINVAL, rc) << "not a route processor";
        EXPECT_EQ(Log{}, t) << "not a route processor";
    } else {
        EXPECT_EQ(c.rc, rc) << "any card";
        EXPECT_EQ(c.log, t) << "any card";
    }

    // No CAP_SYS_ADMIN: refused before anything is read.
    zero_case_regs(c);
    set_regs(c.before);
    uspace_set_root(mgr(), false);
    EXPECT_EQ(Log{}, run(e, c.cmd, arg, &rc)) << "no CAP_SYS_ADMIN";
    EXPECT_EQ(-EPERM, rc);
    uspace_set_root(mgr(), true);
}

// A suite of command cases, each run through both entries.
class BoardCmdCase : public BoardCmdEnv,
                     public ::testing::WithParamInterface<std::tuple<board_cmds::Cmd, board_cmds::Entry>> {
protected:
    void run_case() {
        const auto& [c, e] = GetParam();
        start(c.board);
        check_cmd(c, e);
    }
};
#define BOARD_CMD_SUITE(suite, cases)                                                                         \
    class suite : public BoardCmdCase {};                                                                     \
    TEST_P(suite, Runs) { run_case(); }                                                                       \
    INSTANTIATE_TEST_SUITE_P(Cpld, suite,                                                                     \
                             ::testing::Combine(::testing::ValuesIn(cases),                                   \
                                                ::testing::Values(board_cmds::Entry::legacy,                  \
                                                                  board_cmds::Entry::compat)),                \
                             board_cmds::case_name)
