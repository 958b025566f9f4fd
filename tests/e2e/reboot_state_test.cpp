// Boot, reset, boot: one host process boots many cards, so whatever a boot
// (or a module's life on it) changes must be put back by the reset.  The
// second boot must show what the first showed: the same inventory, the
// same /proc and /sys trees and the same contents of their files.
#include <cctype>
#include <map>
#include <string>
#include <tuple>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "kern/fs.h"
#include "kern/inventory.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "kern/time.h"

namespace {

// The system's load order (cardsim's).
const char* const load_order[] = {
    "linux_kernel_bde", "ringpump", "tarnbus", "pktporter", "boardredund",
    "boardctl", "carrierlink", "framerctl", "pinctl",
};

// A little use of the modules through their files: reads of their state
// and a write of a setting's boot value.
const char* const module_reads[] = {
    "/proc/bcm/knet/all", "/proc/ringpump", "/proc/sys/cpld/debug", "/proc/modules",
    "/sys/module/tarnbus/parameters/", "/sys/devices/platform/cpld/", "/sys/devices/virtual/misc/gpio/",
};

// A file's contents as read at once: "error N" when it cannot be read.
// Non-blocking, so a file that waits for data reads as what it has.
std::string read_now(const std::string& path) {
    int fd = sys_open(path, O_RDONLY_K | O_NONBLOCK_K);
    if (fd < 0) return "error " + std::to_string(fd);
    task_struct* t = current_task();
    uaddr_t buf = uspace_alloc(t, PAGE_SIZE);
    std::string out;
    for (size_t total = 0; total < 64 * PAGE_SIZE;) {
        long n = sys_read(fd, buf, PAGE_SIZE);
        if (n < 0) {
            out += "\nerror " + std::to_string(n);
            break;
        }
        if (n == 0) break;
        std::string chunk(size_t(n), '\0');
        uspace_peek(t, buf, chunk.data(), unsigned(n));
        out += chunk;
        total += size_t(n);
    }
    sys_munmap(buf, PAGE_SIZE);
    sys_close(fd);
    return out;
}

// Every node below `dir` by path, with its kind; links are not followed.
// The processes' own directories come and go with the tasks and are left
// out.
void walk(const std::string& dir, std::map<std::string, NodeKind>* out) {
    for (const std::string& n : vfs_list(dir)) {
        std::string p = dir + "/" + n;
        if (dir == "/proc" && std::isdigit(static_cast<unsigned char>(n[0]))) continue;
        NodeKind k = vfs_kind(p);
        (*out)[p] = k;
        if (k == NodeKind::dir) walk(p, out);
    }
}

// What user space and the tests can see of a booted card.
struct CardView {
    Inventory inventory;
    std::map<std::string, NodeKind> nodes;
    std::map<std::string, std::string> contents;   // the files that read back the same a while later
};

// The view, with a file's contents kept only when a second read after some
// virtual time gives the same bytes: a clock, a counter of ticks or of
// interrupts is no boot state.  `stable`, when given, names the files to
// keep (those found stable on the first boot) instead.
CardView take_view(const CardView* stable = nullptr) {
    CardView v;
    v.inventory = inventory_snapshot();
    for (const char* root : {"/proc", "/sys"}) walk(root, &v.nodes);
    std::map<std::string, std::string> first;
    for (const auto& [path, kind] : v.nodes)
        if (kind != NodeKind::dir && kind != NodeKind::symlink) first[path] = read_now(path);
    if (stable) {
        for (const auto& [path, text] : first)
            if (stable->contents.count(path)) v.contents[path] = text;
        return v;
    }
    vclock_advance(3 * HZ);
    for (const auto& [path, text] : first)
        if (read_now(path) == text) v.contents[path] = text;
    return v;
}

// What differs, one line per item ("" when nothing).
std::string differences(const CardView& a, const CardView& b) {
    std::string out;
    std::string gone = inventory_diff(b.inventory, a.inventory), added = inventory_diff(a.inventory, b.inventory);
    if (!gone.empty()) out += "inventory items gone:\n" + gone + "\n";
    if (!added.empty()) out += "inventory items added:\n" + added + "\n";
    for (const auto& [path, kind] : a.nodes)
        if (!b.nodes.count(path)) out += "node gone: " + path + "\n";
        else if (b.nodes.at(path) != kind) out += "node changed kind: " + path + "\n";
    for (const auto& [path, kind] : b.nodes)
        if (!a.nodes.count(path)) out += "node added: " + path + "\n";
    for (const auto& [path, text] : a.contents) {
        auto it = b.contents.find(path);
        if (it == b.contents.end()) continue;   // gone: reported above
        if (it->second != text)
            out += "contents differ: " + path + "\n--- first\n" + text + "\n--- second\n" + it->second + "\n";
    }
    return out;
}

class RebootState : public CardFixture {
protected:
    CardView view() {
        UserScope as(user());
        return take_view();
    }
    CardView view_like(const CardView& first) {
        UserScope as(user());
        return take_view(&first);
    }
    // Loads every module, uses each a little through its files, unloads
    // them all again (newest first).
    void run_modules() {
        module_set_search_dir(CARD_MODULE_DIR);
        for (const char* m : load_order) ASSERT_EQ(insmod(m), 0) << m << "\n" << log_text();
        {
            UserScope as(user());
            EXPECT_NE(read_now("/proc/modules").find("pinctl"), std::string::npos);
            for (const char* p : module_reads) {
                std::string path = p;
                if (path.back() != '/') {
                    read_now(path);
                    continue;
                }
                std::map<std::string, NodeKind> below;
                walk(path.substr(0, path.size() - 1), &below);
                for (const auto& [file, kind] : below)
                    if (kind != NodeKind::dir && kind != NodeKind::symlink) read_now(file);
            }
            EXPECT_GT(uspace_write_file("/proc/sys/cpld/debug", "0"), 0);
            vclock_advance(HZ);
        }
        for (auto it = std::rbegin(load_order); it != std::rend(load_order); ++it) ASSERT_EQ(rmmod(*it), 0) << *it;
    }
};

class RebootStateOn : public RebootState, public testing::WithParamInterface<std::tuple<BoardVariant, bool>> {};

// The same card twice in one process, on each variant; with modules, the
// first card also ran every module before it was reset.
TEST_P(RebootStateOn, SecondBootShowsWhatTheFirstShowed) {
    auto [variant, modules] = GetParam();
    ASSERT_TRUE(boot(variant)) << log_text();
    CardView first = view();
    ASSERT_GT(first.nodes.size(), 100u);
    ASSERT_GT(first.contents.size(), 50u);
    ASSERT_TRUE(first.nodes.count("/proc/oom_stats"));
    ASSERT_TRUE(first.contents.count("/proc/sys/kernel/panic"));
    if (modules) run_modules();
    ASSERT_TRUE(boot(variant)) << log_text();
    CardView second = view_like(first);
    EXPECT_EQ(differences(first, second), "");
}

INSTANTIATE_TEST_SUITE_P(Card, RebootStateOn, testing::Combine(testing::ValuesIn(card_variants), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<BoardVariant, bool>>& i) {
                             return std::string(board_variant_name(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) ? "AfterModules" : "Plain");
                         });

// A card of another variant in between, modules and all, leaves nothing
// of its own board behind for the next card of the first variant.
TEST_F(RebootState, AnotherVariantInBetweenLeavesNothing) {
    for (BoardVariant v : card_variants)
        for (BoardVariant between : card_variants) {
            if (between == v) continue;
            SCOPED_TRACE(std::string(board_variant_name(v)) + " then " + board_variant_name(between));
            ASSERT_TRUE(boot(v)) << log_text();
            CardView first = view();
            ASSERT_TRUE(boot(between)) << log_text();
            run_modules();
            ASSERT_TRUE(boot(v)) << log_text();
            EXPECT_EQ(differences(first, view_like(first)), "");
        }
}

}  // namespace
