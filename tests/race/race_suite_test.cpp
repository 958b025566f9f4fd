// Unloading under use: for every module and every file and device it puts
// in /dev, /proc and /sys, one user thread hammers the file (opens it, reads,
// writes, polls, maps, sends its ioctls, sometimes across an unload) while
// the test unloads and reloads the module, with the modules that use it.
// Each row must end with the module loaded and working again, the
// inventory as it was before the module's first load, no kernel BUG or lock
// report, and (in the sanitizer build, where the loader poisons the
// address range of an unloaded module) no call into unloaded code.  A row
// that does not end within its time limit fails the whole program at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "inventory_check.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/mm.h"
#include "kern/module.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/task.h"

namespace {

// Unload-reload rounds per row.
constexpr int race_rounds = 20;
// Real time one row may take, rounds and final checks included (a TSan
// build on a loaded machine runs tens of times slower than a plain one).
constexpr std::chrono::seconds row_limit{120};

// The system's load order (cardsim's).
const char* const load_order[] = {
    "linux_kernel_bde", "ringpump", "tarnbus", "pktporter", "boardredund",
    "boardctl", "carrierlink", "framerctl", "pinctl",
};

// What uses each module: they go before it and come back after it.
const std::map<std::string, std::vector<std::string>> users = {
    {"linux_kernel_bde", {"pktporter", "ringpump"}},
    {"ringpump", {"pktporter"}},
    {"tarnbus", {"pktporter"}},
    {"boardredund", {"boardctl"}},
};

// rmmod order: the users, newest first, then the module.
std::vector<std::string> unload_chain(const std::string& m) {
    std::vector<std::string> v;
    if (auto it = users.find(m); it != users.end()) v = it->second;
    v.push_back(m);
    return v;
}

enum Op : unsigned {
    rd = 1,        // read a page's worth
    wr = 2,        // write the row's text
    pl = 4,        // poll without waiting
    mm = 8,        // map one page shared and unmap it again
    io = 16,       // the row's ioctls, each with a zeroed buffer of its encoded size
    cio = 32,      // the same through the compat entry
};

struct RaceRow {
    const char* module;          // unloaded and reloaded (with its users)
    const char* node;            // a file, or a directory ending in "/": every file below it
    unsigned ops;
    const char* text = nullptr;  // what wr writes
    std::vector<u32> ioctls = {};
};

// Only commands that read state: the card must stay up under the hammer
// (a reset-control ioctl or register file would stop the machine).
const RaceRow race_rows[] = {
    // ringpump: the knet diagnostics.
    {"ringpump", "/proc/bcm/knet/all", rd},
    {"ringpump", "/proc/ringpump", rd},
    // pktporter: the switch driver's and packet path's devices and files.
    {"pktporter", "/dev/brcmdrv", rd | pl | io, nullptr, {0x40044C22, 0x40044C25}},
    {"pktporter", "/dev/nif", rd | pl | io, nullptr, {0x40044C22}},
    {"pktporter", "/dev/nif_tx", rd | pl},
    {"pktporter", "/sys/dev/char/nif/nif_stats", rd | wr, "0"},
    {"pktporter", "/sys/dev/char/npktdrv/", rd},
    {"pktporter", "/sys/devices/virtual/brcmdrv/", rd},
    {"pktporter", "/sys/devices/virtual/nif/", rd},
    {"pktporter", "/sys/devices/virtual/nif_tx/", rd},
    // tarnbus (the punt module's stand-in): its parameters.
    {"tarnbus", "/sys/module/tarnbus/parameters/", rd},
    // boardctl: the CPLD, its virtual FRUs and the I/O FPGA.
    {"boardctl", "/dev/cpld", rd | pl | mm | io | cio, nullptr, {0x40047AD8, 0x40117A7A, 0x40137AC5}},
    {"boardctl", "/dev/cpld-virtual-cc", rd | pl},
    {"boardctl", "/dev/cpld-virtual-fp", rd | pl},
    {"boardctl", "/dev/cpld-apsd-cc", rd | pl},
    {"boardctl", "/dev/cpldpcie", rd | pl | mm | io | cio, nullptr, {0x40047AD8}},
    {"boardctl", "/dev/pellow", rd | mm},
    {"boardctl", "/proc/sys/cpld/debug", rd | wr, "0"},
    {"boardctl", "/sys/devices/platform/cpld/", rd},
    // The I/O FPGA's register files on its PCI device (the device's own
    // files are the PCI core's).
    {"boardctl", "/sys/devices/pci0001:05/0001:05:00.0/0001:06:00.0/0001:07:12.0/0001:18:00.0/reg_scratch", rd},
    {"boardctl", "/sys/devices/pci0001:05/0001:05:00.0/0001:06:00.0/0001:07:12.0/0001:18:00.0/reg_test_msi", rd},
    {"boardctl", "/sys/devices/pci0001:05/0001:05:00.0/0001:06:00.0/0001:07:12.0/0001:18:00.0/reg_version", rd},
    {"boardctl", "/sys/devices/virtual/misc/cpld/", rd},
    {"boardctl", "/sys/devices/virtual/misc/cpld-virtual-cc/", rd},
    {"boardctl", "/sys/devices/virtual/misc/cpld-virtual-fp/", rd},
    {"boardctl", "/sys/devices/virtual/misc/cpld-apsd-cc/", rd},
    {"boardctl", "/sys/devices/virtual/cpldpcie/", rd},
    {"boardctl", "/sys/devices/virtual/pellow/", rd},
    // carrierlink: the host FPGA's devices and the power files.
    {"carrierlink", "/dev/tamber_io", rd | mm},
    {"carrierlink", "/dev/tamber_pcie", rd | pl | mm | io | cio, nullptr, {0x40047AD8}},
    {"carrierlink", "/sys/devices/platform/0002:10:00.0/", rd},
    {"carrierlink", "/sys/devices/virtual/tamber_io/", rd},
    {"carrierlink", "/sys/devices/virtual/tamber_pcie/", rd},
    // framerctl: the timing framer.
    {"framerctl", "/dev/framerctl", rd | io, nullptr, {0x40046406, 0x4002640F}},
    {"framerctl", "/proc/driver/framerctl", rd},
    {"framerctl", "/proc/sys/framerctl/debug", rd | wr, "0"},
    {"framerctl", "/proc/sys/framerctl/register", rd | wr, "8"},
    {"framerctl", "/proc/sys/framerctl/value", rd | wr, "0"},
    {"framerctl", "/sys/devices/virtual/misc/framerctl/", rd},
    // The loader's own list, read while modules come and go.
    {"framerctl", "/proc/modules", rd},
    // pinctl: the GPIO soft-error device.
    {"pinctl", "/dev/gpio", rd | pl},
    {"pinctl", "/sys/devices/virtual/misc/gpio/", rd},
};

bool is_dir_row(const RaceRow& r) { return std::string(r.node).back() == '/'; }

// Every node below `dir`: files by path, links left out (a link has no
// callbacks of its own; its target's files are rows of their own).
void walk(const std::string& dir, std::set<std::string>* out) {
    for (const std::string& n : vfs_list(dir)) {
        std::string p = (dir == "/" ? "/" : dir + "/") + n;
        NodeKind k = vfs_kind(p);
        if (k == NodeKind::dir) walk(p, out);
        else if (k != NodeKind::symlink) out->insert(p);
    }
}

std::set<std::string> card_nodes() {
    std::set<std::string> s;
    for (const char* root : {"/dev", "/proc", "/sys"}) walk(root, &s);
    // The processes' own directories come and go with the tasks.
    for (auto it = s.begin(); it != s.end();)
        it = it->size() > 6 && it->compare(0, 6, "/proc/") == 0 && std::isdigit(static_cast<unsigned char>((*it)[6]))
                 ? s.erase(it)
                 : std::next(it);
    return s;
}

bool row_covers(const RaceRow& r, const std::string& path) {
    std::string node = r.node;
    return is_dir_row(r) ? path.compare(0, node.size(), node) == 0 : path == node;
}

// The files a row hammers, found while its module is loaded.
std::vector<std::string> row_files(const RaceRow& r) {
    if (!is_dir_row(r)) return {r.node};
    std::set<std::string> s;
    std::string dir = r.node;
    dir.pop_back();
    walk(dir, &s);
    return {s.begin(), s.end()};
}

// The user thread: each pass opens one of the row's files and uses it a
// few times (so a /proc or /sys file is often held open across an
// unload), then closes it.  Every call may fail while the module is away;
// none may crash, hang or report.
class Hammer {
public:
    Hammer(const RaceRow& row, std::vector<std::string> files) : row_(row), files_(std::move(files)) {
        task_ = uspace_create_task("hammer", true);
        buf_ = uspace_alloc(task_, 2 * PAGE_SIZE);
        thread_ = std::thread([this] { loop(); });
    }
    ~Hammer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (task_) uspace_destroy_task(task_);
        task_ = nullptr;
    }
    long successes() const { return ok_; }
    // Returns once the thread has made `n` more opens (or tried to), so
    // each state of the module is met by some calls; at most 2 s.
    void passes(long n) {
        long until = tries_ + n;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (tries_ < until && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    }
private:
    void loop() {
        UserScope as(task_);
        unsigned n = 0;
        while (!stop_) {
            const std::string& path = files_[n++ % files_.size()];
            unsigned mode = (row_.ops & wr) ? O_RDWR_K : O_RDONLY_K;
            tries_++;
            int fd = sys_open(path, mode | O_NONBLOCK_K);
            if (fd < 0 && (row_.ops & wr)) fd = sys_open(path, O_WRONLY_K | O_NONBLOCK_K);
            if (fd < 0) {
                std::this_thread::yield();
                continue;
            }
            for (unsigned k = 0; k < 1 + n % 6 && !stop_; k++) use(fd);
            sys_close(fd);
        }
    }
    void count(long rc) {
        if (rc >= 0) ok_++;
    }
    void use(int fd) {
        if (row_.ops & rd) {
            sys_lseek(fd, 0, 0);
            count(sys_read(fd, buf_, PAGE_SIZE));
        }
        if ((row_.ops & wr) && row_.text) {
            std::string t = std::string(row_.text) + "\n";
            uspace_poke(task_, buf_, t.data(), t.size());
            sys_lseek(fd, 0, 0);
            count(sys_write(fd, buf_, t.size()));
        }
        if (row_.ops & pl) {
            pollfd_k p{fd, short(POLLIN | POLLOUT), 0};
            count(sys_poll(&p, 1, 0));
        }
        if (row_.ops & mm) {
            long at = sys_mmap(0, PAGE_SIZE, PROT_READ_K, MAP_SHARED_K, fd, 0);
            count(at);
            if (at >= 0) {
                u8 b;
                uspace_peek(task_, uaddr_t(at), &b, 1);
                sys_munmap(uaddr_t(at), PAGE_SIZE);
            }
        }
        for (u32 cmd : row_.ioctls) {
            std::vector<u8> zero(std::min<u32>((cmd >> 16) & 0x1FFF, PAGE_SIZE), 0);
            if (!zero.empty()) uspace_poke(task_, buf_, zero.data(), zero.size());
            count(sys_ioctl(fd, cmd, buf_));
            if (row_.ops & cio) count(sys_compat_ioctl(fd, cmd, buf_));
        }
    }
    const RaceRow& row_;
    std::vector<std::string> files_;
    task_struct* task_ = nullptr;
    uaddr_t buf_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> ok_{0}, tries_{0};
    std::thread thread_;
};

// Fails the whole program when a row runs past its limit: a hang must end
// the run, not stall it.
class RowTimer {
public:
    explicit RowTimer(std::string what) : what_(std::move(what)), thread_([this] { watch(); }) {}
    ~RowTimer() {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void at(std::string step) {
        std::lock_guard<std::mutex> g(m_);
        step_ = std::move(step);
    }
private:
    void watch() {
        std::unique_lock<std::mutex> lk(m_);
        if (cv_.wait_for(lk, row_limit, [&] { return done_; })) return;
        std::fprintf(stderr, "race row %s: no end within %lld s (at %s): a hang\n", what_.c_str(),
                     static_cast<long long>(row_limit.count()), step_.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::string what_, step_ = "start";
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// rmmod, again while something holds the module (an open device).
int unload(const std::string& m) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int rc = rmmod(m);
        if ((rc != -EWOULDBLOCK && rc != -EBUSY) || std::chrono::steady_clock::now() > until) return rc;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

class RaceSuite : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_TRUE(boot());
        module_set_search_dir(CARD_MODULE_DIR);
    }
    void TearDown() override {
        rmmod_all();
        CardFixture::TearDown();
    }
    void load_all() {
        for (const char* m : load_order) ASSERT_EQ(insmod(m), 0) << m << "\n" << log_text();
    }
    // Unloads the chain; "" or what went wrong.
    std::string unload_all(const std::vector<std::string>& chain) {
        for (const std::string& m : chain)
            if (int rc = unload(m)) return "rmmod " + m + ": " + std::to_string(rc);
        return "";
    }
    std::string load_back(const std::vector<std::string>& chain) {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if (int rc = insmod(*it)) return "insmod " + *it + ": " + std::to_string(rc);
        return "";
    }
};

std::string row_name(const RaceRow& r) { return std::string(r.module) + " " + r.node; }

// Every node a module makes is some row of that module: a new file without
// a row fails here.
TEST_F(RaceSuite, EveryModuleNodeHasARow) {
    for (const char* m : load_order) {
        SCOPED_TRACE(m);
        std::set<std::string> before = card_nodes();
        ASSERT_EQ(insmod(m), 0) << log_text();
        for (const std::string& p : card_nodes()) {
            // The loader's own /sys/module files need a row only where the
            // module has parameters.
            bool loader_file = p.rfind("/sys/module/", 0) == 0 && p.find("/parameters/") == std::string::npos;
            if (before.count(p) || loader_file) continue;
            bool covered = std::any_of(std::begin(race_rows), std::end(race_rows),
                                       [&](const RaceRow& r) { return r.module == std::string(m) && row_covers(r, p); });
            EXPECT_TRUE(covered) << p << " has no race row for " << m;
        }
    }
}

class RaceRowTest : public RaceSuite, public testing::WithParamInterface<size_t> {};

TEST_P(RaceRowTest, HammerWhileUnloading) {
    const RaceRow& row = race_rows[GetParam()];
    RowTimer timer(row_name(row));
    load_all();
    std::vector<std::string> chain = unload_chain(row.module);
    std::vector<std::string> files = row_files(row);
    ASSERT_FALSE(files.empty()) << row.node << " has no files";

    // The starting point: the chain unloaded once, so what the first load
    // makes is what the last unload must give back.
    // The checking process and its buffer are part of the starting point.
    uaddr_t buf = uspace_alloc(user(), PAGE_SIZE);
    ASSERT_NE(buf, 0u);
    timer.at("first unload");
    ASSERT_EQ(unload_all(chain), "");
    InventoryGuard inventory;
    ASSERT_EQ(load_back(chain), "");

    long used = 0;
    {
        Hammer hammer(row, files);
        for (int round = 0; round < race_rounds; round++) {
            timer.at("round " + std::to_string(round));
            ASSERT_EQ(unload_all(chain), "") << "round " << round << "\n" << log_text();
            hammer.passes(2);
            ASSERT_EQ(load_back(chain), "") << "round " << round << "\n" << log_text();
            hammer.passes(4);
        }
        timer.at("hammer stop");
        hammer.stop();
        used = hammer.successes();
    }
    EXPECT_GT(used, 0) << "the hammer never reached " << row.node;

    // The reload works: the module's files open and answer again (a read
    // may be refused, never with "no such device").
    {
        UserScope as(user());
        for (const std::string& f : files) {
            int fd = sys_open(f, O_RDONLY_K | O_NONBLOCK_K);
            if (fd == -EACCES) fd = sys_open(f, O_WRONLY_K | O_NONBLOCK_K);   // a store-only file
            ASSERT_GE(fd, 0) << f;
            long rc = sys_read(fd, buf, PAGE_SIZE);
            EXPECT_TRUE(rc != -ENODEV && rc != -ENXIO && rc != -ENOENT) << f << ": " << rc;
            sys_close(fd);
        }
    }
    timer.at("last unload");
    ASSERT_EQ(unload_all(chain), "");
    EXPECT_EQ(inventory.leftovers(), "");
}

std::string param_name(const testing::TestParamInfo<size_t>& i) {
    std::string n = row_name(race_rows[i.param]);
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return std::to_string(i.param) + "_" + n;
}

INSTANTIATE_TEST_SUITE_P(Rows, RaceRowTest, testing::Range<size_t>(0, std::size(race_rows)), param_name);

}  // namespace
