// A booted card with the packet path loaded (linux_kernel_bde, ringpump,
// tarnbus, pktporter), the switch DMA started, and a ravel manager process
// that opens /dev/nif and /dev/nif_tx.  Helpers speak the devices' byte
// formats as the ravel manager does; expected values in the tests are the
// documented ones, written out by hand.
#pragma once
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "card_fixture.h"
#include "hw/card.h"
#include "hw/switch_dma.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "kern/time.h"
#include "tarnbus/tarnbus.h"

namespace pktpath {

using Bytes = std::vector<u8>;

template <typename T> T* sym(const char* name) { return reinterpret_cast<T*>(ksym_lookup(name)); }

inline Bytes pattern(size_t n, u8 seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = u8(seed + i * 7 + (i >> 8));
    return b;
}

// One record read from a device, parsed.
struct Record {
    long rc = 0;
    Bytes raw;
    u8 version() const { return raw[0]; }
    u16 sect_len() const { return be16_load(&raw[2]); }
    u32 word1() const { return be32_load(&raw[4]); }
    u32 flags() const { return be32_load(&raw[8]); }
    u32 cookie() const { return be32_load(&raw[16]); }
    u32 pkt_len() const { return be32_load(&raw[20]); }
    u32 seq() const { return be32_load(&raw[24]); }
    // Section 2 (punt header) and section 4 (packet head), empty when absent.
    Bytes punt() const {
        if (!(flags() & 2)) return {};
        u32 n = be32_load(&raw[32]);
        return Bytes(raw.begin() + 36, raw.begin() + 36 + n);
    }
    Bytes head() const {
        size_t off = 32;
        if (flags() & 2) off += 4 + be32_load(&raw[32]);
        u16 n = be16_load(&raw[off]);
        return Bytes(raw.begin() + long(off) + 2, raw.begin() + long(off) + 2 + n);
    }
};

// A verdict: header word 1 and the sections in the order they are laid out.
struct Verdict {
    u32 qid = 0, unit = 0, dest = 0;
    bool drop = false;
    Bytes s1, s2, s10, s8_new;
    bool has_s2 = false, has_s10 = false, has_s8 = false, has_s4 = false;
    u16 s8_old = 0;
    Bytes s4;
    Bytes bytes() const {
        Bytes v(32, 0);
        v[0] = 1;
        u32 flags = (s1.empty() ? 0 : 1) | (has_s2 ? 2 : 0) | (has_s4 ? 4 : 0) | (has_s8 ? 8 : 0) | (has_s10 ? 0x10 : 0);
        be32_store(&v[4], qid << 27 | unit << 25 | dest << 21 | (drop ? 1u << 20 : 0));
        be32_store(&v[8], flags);
        auto put32 = [&](u32 x) { u8 b[4]; be32_store(b, x); v.insert(v.end(), b, b + 4); };
        auto put16 = [&](u16 x) { u8 b[2]; be16_store(b, x); v.insert(v.end(), b, b + 2); };
        if (!s1.empty()) v.insert(v.end(), s1.begin(), s1.end());
        if (has_s2) { put32(u32(s2.size())); v.insert(v.end(), s2.begin(), s2.end()); }
        if (has_s4) { put16(u16(s4.size())); v.insert(v.end(), s4.begin(), s4.end()); }
        if (has_s10) { put32(u32(s10.size())); v.insert(v.end(), s10.begin(), s10.end()); }
        if (has_s8) { put16(s8_old); put16(u16(s8_new.size())); v.insert(v.end(), s8_new.begin(), s8_new.end()); }
        return v;
    }
};

// Destination codes and where each lands.
constexpr u32 DEST_QUELLD = 0, DEST_SWITCH = 1, DEST_PTP = 2, DEST_LINUX = 3, DEST_BRISD = 4, DEST_TESSELMGR = 5;

class PktPathTest : public CardFixture {
protected:
    virtual BoardVariant variant() const { return BoardVariant::spire; }
    virtual std::string tarnbus_params() const { return "pool_bufs=4096"; }
    virtual bool start_dma() const { return true; }

    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot(variant()));
        module_set_search_dir(CARD_MODULE_DIR);
        for (int u = 0; u < 2; u++) {
            if (!switch_dma_unit(u)) own_models_.push_back(std::make_unique<SwitchDma>(u));
            dma_[u] = switch_dma_unit(u);
            ASSERT_NE(dma_[u], nullptr);
            dma_[u]->set_free_running(true);
        }
        task_ = uspace_create_task("ravelmgr", true);
        scope_ = std::make_unique<UserScope>(task_);
        ubuf_ = uspace_alloc(task_, 4 * PAGE_SIZE);
        ASSERT_NE(ubuf_, 0u);
        before_ = inventory_snapshot();
        ASSERT_EQ(insmod("linux_kernel_bde"), 0);
        ASSERT_EQ(insmod("ringpump"), 0);
        ASSERT_EQ(insmod("tarnbus", tarnbus_params()), 0);
        ASSERT_EQ(insmod("pktporter"), 0);
        counts_ = sym<tarnbus_test_counts_t>("tarnbus_test_counts");
        transmit_ = sym<tarnbus_test_transmit_t>("tarnbus_test_transmit");
        hold_ = sym<tarnbus_test_hold_t>("tarnbus_test_hold");
        unhold_ = sym<tarnbus_test_unhold_t>("tarnbus_test_unhold");
        deliveries_ = sym<tarnbus_test_deliveries_t>("tarnbus_test_deliveries");
        delivery_ = sym<tarnbus_test_delivery_t>("tarnbus_test_delivery");
        reset_record_ = sym<tarnbus_test_reset_record_t>("tarnbus_test_reset_record");
        set_autopull_ = sym<tarnbus_test_set_autopull_t>("tarnbus_test_set_autopull");
        pull_ = sym<tarnbus_test_pull_t>("tarnbus_test_pull");
        set_keep_ = sym<tarnbus_test_set_keep_t>("tarnbus_test_set_keep");
        refill_ = sym<tarnbus_test_refill_t>("tarnbus_test_refill");
        ASSERT_TRUE(counts_ && transmit_ && hold_ && unhold_ && deliveries_ && delivery_ && reset_record_);
        nif_ = sys_open("/dev/nif", O_RDWR_K | O_NONBLOCK_K);
        nif_tx_ = sys_open("/dev/nif_tx", O_RDWR_K | O_NONBLOCK_K);
        ASSERT_GE(nif_, 3);
        ASSERT_GE(nif_tx_, 3);
        if (start_dma()) {
            ASSERT_EQ(uspace_write_file("/sys/dev/char/npktdrv/npkt_start", "1\n"), 2);
        }
    }

    void TearDown() override {
        if (nif_ >= 0) sys_close(nif_);
        if (nif_tx_ >= 0) sys_close(nif_tx_);
        scope_.reset();
        if (task_) uspace_destroy_task(task_);
        rmmod_all();
        own_models_.clear();
        CardFixture::TearDown();
    }

    // Waits until `cond` holds.  Before each check the kernel threads finish
    // what was set in motion (nif-rx and its kin sleep with no wake-up
    // pending); after a failed one virtual time moves one tick, so that
    // ringpump's timer runs.  Gives up after `max_ticks` ticks: the card
    // time a test sees is the same on a fast host and on a loaded one.
    template <typename F> bool settle(F cond, u32 max_ticks = 10 * HZ) {
        for (u32 tick = 0;; tick++) {
            EXPECT_TRUE(kthreads_settle(10000)) << "a kernel thread stayed busy";
            if (cond()) return true;
            if (tick == max_ticks) return false;
            vclock_advance(1);
        }
    }
    // Waits (real time, bounded; the clock does not move) until a host
    // thread running the ravel manager sleeps on a wait queue.
    bool manager_asleep() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!task_sleep_queue(task_))
            if (std::chrono::steady_clock::now() > end) return false;
            else std::this_thread::yield();
        return true;
    }
    unsigned revents(int fd) {
        pollfd_k p{fd, short(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM), 0};
        sys_poll(&p, 1, 0);
        return unsigned(u16(p.revents));
    }
    bool readable(int fd) { return revents(fd) & POLLIN; }

    Record read_record(int fd, size_t count = 255) {
        Record r;
        EXPECT_TRUE(settle([&] { return readable(fd); })) << "no record arrived";
        r.rc = sys_read(fd, ubuf_, count);
        if (r.rc > 0) {
            r.raw.resize(size_t(r.rc));
            uspace_peek(task_, ubuf_, r.raw.data(), r.raw.size());
        }
        return r;
    }
    long write_verdict(int fd, const Bytes& v) {
        uspace_poke(task_, ubuf_ + 2048, v.data(), v.size());
        return sys_write(fd, ubuf_ + 2048, v.size());
    }
    long write_verdict(int fd, const Verdict& v) { return write_verdict(fd, v.bytes()); }

    // nif_stats through the ioctl: the 32-bit word at `off`.
    u32 stat(u32 off) {
        EXPECT_EQ(sys_ioctl(nif_, 0x40044C22, ubuf_ + 3072), 0);
        u8 rec[200];
        uspace_peek(task_, ubuf_ + 3072, rec, sizeof rec);
        return be32_load(rec + off);
    }

    void inject(int unit, int ring, const Bytes& b) { dma_[unit]->inject(ring, b); }

    // Sends a packet from tarnbus with the given fragments.
    int tb_send(int instance, int q_id, const std::vector<Bytes>& frags) {
        std::vector<const u8*> p;
        std::vector<int> l;
        for (auto& f : frags) { p.push_back(f.data()); l.push_back(int(f.size())); }
        return transmit_(instance, q_id, int(frags.size()), p.data(), l.data());
    }

    // A punt header of `hdr` bytes for a packet of `pkt` bytes: u16 packet
    // length at byte 6, u16 total length at byte 8.
    static Bytes punt_header(size_t hdr, size_t pkt) {
        Bytes h = pattern(hdr, 0x40);
        be16_store(&h[6], u16(pkt));
        be16_store(&h[8], u16(pkt + hdr));
        return h;
    }

    // One fragment: a 16-byte punt header followed by the payload.
    static Bytes with_header(const Bytes& payload) {
        Bytes f = punt_header(16, payload.size());
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }

    // What the path's modules left behind: the inventory against the
    // baseline, less the switch models' own interrupt numbers.
    std::string leftovers() {
        std::string diff = inventory_diff(before_, inventory_snapshot()), out;
        size_t pos = 0;
        while (pos < diff.size()) {
            size_t nl = diff.find('\n', pos);
            std::string line = diff.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
            if (line.rfind("virq: ", 0) != 0 || line.find(" switch") == std::string::npos) out += line;
            pos = nl == std::string::npos ? diff.size() : nl + 1;
        }
        return out;
    }

    tarnbus_counts tb(int inst) { return counts_(inst); }
    long lent(int inst) { auto c = tb(inst); return c.lent_rx + c.lent_tx; }
    long bad_returns() {
        long n = 0;
        for (int i : {0, 2, 3, 4}) n += tb(i).bad_returns;
        return n;
    }
    std::vector<tarnbus_delivery> deliveries() {
        std::vector<tarnbus_delivery> v;
        for (int k = 0; k < deliveries_(); k++) {
            tarnbus_delivery d{};
            delivery_(k, &d);
            v.push_back(d);
        }
        return v;
    }
    static Bytes bytes_of(const tarnbus_delivery& d) { return Bytes(d.data, d.data + d.len); }

    std::vector<std::unique_ptr<SwitchDma>> own_models_;
    SwitchDma* dma_[2] = {nullptr, nullptr};
    Inventory before_;
    task_struct* task_ = nullptr;
    std::unique_ptr<UserScope> scope_;
    uaddr_t ubuf_ = 0;
    int nif_ = -1, nif_tx_ = -1;
    tarnbus_test_counts_t* counts_ = nullptr;
    tarnbus_test_transmit_t* transmit_ = nullptr;
    tarnbus_test_hold_t* hold_ = nullptr;
    tarnbus_test_unhold_t* unhold_ = nullptr;
    tarnbus_test_deliveries_t* deliveries_ = nullptr;
    tarnbus_test_delivery_t* delivery_ = nullptr;
    tarnbus_test_reset_record_t* reset_record_ = nullptr;
    tarnbus_test_set_autopull_t* set_autopull_ = nullptr;
    tarnbus_test_pull_t* pull_ = nullptr;
    tarnbus_test_set_keep_t* set_keep_ = nullptr;
    tarnbus_test_refill_t* refill_ = nullptr;
};

}  // namespace pktpath
