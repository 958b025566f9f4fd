// A booted card with boardredund's stand-in and boardctl loaded, a manager
// process with /dev/cpld open, and the CPLD model to raise interrupts.
// Every test ends without a lock-order report.
#pragma once
#include <array>
#include <string>
#include <vector>
#include "board/pyxl3.h"
#include "boardredund/boardredund.h"
#include "card_fixture.h"
#include "hw/cpld.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"
#include "kern/workqueue.h"

namespace cmd {
// Bits 16-29 of a status number encode a record length: 0x401B7ABB gives 0x1B, 27 bytes.
// chassis_status encodes 17, yet the tests read 22 bytes with it on the spire card, so size
// buffers by the record and not by the number.
constexpr unsigned irq_status = 0x40047AD8;
constexpr unsigned local_status = 0x401B7ABB, local_clear = 0x20007ABC;
constexpr unsigned chassis_status = 0x40117A7A, chassis_clear = 0x20007A7B, chassis_enable = 0x20007A7D;
constexpr unsigned card_status = 0x40137AC5, card_clear = 0x20007AC6;
constexpr unsigned duplexa_status = 0x40117ACA, duplexa_clear = 0x20007ACB;
}  // namespace cmd

using Bytes = std::vector<u8>;

class CpldEventEnv : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        module_set_search_dir(CARD_MODULE_DIR);
    }
    void TearDown() override {
        EXPECT_EQ(0, lockdep_reports());
        // Null when start() never ran or when a test has already destroyed the manager to start
        // another card. The manager, which holds /dev/cpld open, goes before the modules are
        // unloaded.
        if (mgr_) uspace_destroy_task(mgr_);
        mgr_ = nullptr;
        rmmod_all();
        CardFixture::TearDown();
    }

    // Boots, loads both modules and opens /dev/cpld as the manager.
    void start(BoardVariant v = BoardVariant::spire) {
        // A failed ASSERT returns from start() only; the test body still runs on, with mgr_
        // perhaps null and fd_ still -1.
        ASSERT_TRUE(boot(v));
        module_set_search_dir(CARD_MODULE_DIR);
        ASSERT_EQ(0, insmod("boardredund"));
        ASSERT_EQ(0, insmod("boardctl"));
        mgr_ = uspace_create_task("cpldmgr", true);
        buf_ = uspace_alloc(mgr_, 4096);
        ASSERT_NE(0u, buf_);
        UserScope as(mgr_);
        fd_ = sys_open("/dev/cpld", O_RDWR_K);
        ASSERT_GE(fd_, 3);
        // Looked up on every start(), because a test may unload the modules and start again, after
        // which earlier pointers would be stale.
        calls_ = reinterpret_cast<boardredund_test_calls_t*>(ksym_lookup("boardredund_test_calls"));
        call_ = reinterpret_cast<boardredund_test_call_t*>(ksym_lookup("boardredund_test_call"));
        reset_calls_ = reinterpret_cast<boardredund_test_reset_t*>(ksym_lookup("boardredund_test_reset"));
        ASSERT_TRUE(calls_ && call_ && reset_calls_);
    }

    CpldModel& m() { return *cpld(); }
    u32 reg(u32 off) { return m().reg(off); }
    void set(u32 off, u32 v) { m().set_reg(off, v); }
    // The last value the CPU wrote to a register (or ~0 when none since the log was cleared).
    u32 last_write(u32 off) {
        auto w = m().writes_in(off, 4);
        // A real write of 0xFFFFFFFF also reads as ~0; use writes_in() where the two must be told
        // apart.
        return w.empty() ? ~0u : u32(w.back().value);
    }

    // ioctl through the legacy entry (or the compat one).
    long ioctl_val(unsigned c, kulong v, bool compat = false) {
        UserScope as(mgr_);
        return compat ? sys_compat_ioctl(fd_, c, v) : sys_ioctl(fd_, c, v);
    }
    long ioctl_out(unsigned c, size_t n, Bytes* out) {
        // The 0xEE fill shows which bytes the command left alone: if it copies 17 of 22, the last
        // five come back as 0xEE. n must fit the 4096 bytes of buf_, which ioctl_in() overwrites
        // too.
        std::vector<u8> fill(n, 0xEE);
        uspace_poke(mgr_, buf_, fill.data(), n);
        long rc = ioctl_val(c, buf_);
        out->assign(n, 0);
        uspace_peek(mgr_, buf_, out->data(), n);
        return rc;
    }
    long ioctl_in(unsigned c, const Bytes& in, bool compat = false) {
        uspace_poke(mgr_, buf_, in.data(), in.size());
        return ioctl_val(c, buf_, compat);
    }
    // Not a passive read: it marks the head event as seen, so the next clear of that type removes
    // the event instead of writing the live register.
    Bytes query() {
        Bytes b;
        EXPECT_EQ(0, ioctl_out(cmd::irq_status, 4, &b));
        return b;
    }
    unsigned poll_fd(int fd) {
        UserScope as(mgr_);
        // With a zero timeout this never waits. A waiting event gives 0x41, POLLIN (0x01) with
        // POLLRDNORM (0x40).
        pollfd_k p{fd, short(POLLIN | POLLRDNORM), 0};
        sys_poll(&p, 1, 0);
        return unsigned(u16(p.revents));
    }
    unsigned poll_cpld() { return poll_fd(fd_); }
    int open_dev(const std::string& path) {
        UserScope as(mgr_);
        return sys_open(path, O_RDWR_K);
    }

    // Flag record with the named bytes set to 1.
    static Bytes rec(size_t n, std::initializer_list<size_t> ones) {
        Bytes b(n, 0);
        // Indexes are unchecked and must be below n; rec(22, {0, 17}) sets the first and
        // eighteenth bytes.
        for (size_t i : ones) b[i] = 1;
        return b;
    }

    std::vector<boardredund_call> redund_calls() {
        std::vector<boardredund_call> v(static_cast<size_t>(calls_()));
        for (size_t i = 0; i < v.size(); i++) call_(int(i), &v[i]);
        return v;
    }
    void reset_redund() { reset_calls_(); }

    task_struct* mgr_ = nullptr;
    uaddr_t buf_ = 0;
    int fd_ = -1;
    boardredund_test_calls_t* calls_ = nullptr;
    boardredund_test_call_t* call_ = nullptr;
    boardredund_test_reset_t* reset_calls_ = nullptr;
};
