// What user space sees of the machine itself: the device tree under
// /proc/device-tree, judged by dtc against the blob the boot monitor handed
// over, and the reboot system call.
#include <libfdt.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "card_fixture.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/io.h"
#include "kern/machine.h"
#include "kern/notifier.h"
#include "kern/printk.h"
#include "kern/reboot.h"
#include "kern/task.h"

namespace {

// Runs a shell command and returns what it printed. Stderr is folded into stdout, so a tool's
// complaint becomes part of the text the callers compare. The exit status is dropped, and a pipe
// that cannot be opened gives an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// mkdtemp overwrites the XXXXXX in place, so it gets a writable, NUL-terminated copy of the
// template instead of the string itself.
std::string temp_dir(const std::string& name) {
    std::string path = testing::TempDir() + "/" + name + "_XXXXXX";
    std::vector<char> b(path.begin(), path.end());
    b.push_back('\0');
    EXPECT_NE(mkdtemp(b.data()), nullptr);
    return b.data();
}

class MachineTest : public CardFixture {
protected:
    // The tree under /proc/device-tree copied to the host, byte for byte.
    void copy_tree(const std::string& from, const std::string& to) {
        // A directory that already exists is accepted. A failed ASSERT leaves only the current
        // level of the recursion: the caller goes on with its next entry, and the test is still
        // marked failed.
        ASSERT_EQ(::mkdir(to.c_str(), 0755) == 0 || errno == EEXIST, true) << to;
        for (const std::string& name : vfs_list(from)) {
            std::string src = from + "/" + name, dst = to + "/" + name;
            if (vfs_kind(src) == NodeKind::dir) {
                copy_tree(src, dst);
                continue;
            }
            int err = 0;
            std::string bytes = read_file(src, &err);
            ASSERT_EQ(err, 0) << src;
            std::ofstream(dst, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        }
    }

    // The blob the boot monitor handed over, as found in RAM after the boot.
    std::vector<u8> booted_blob() {
        // The length comes from the blob's own header. The bytes are copied out, so the expected
        // tree can be edited without touching card RAM. The card must have booted first.
        const void* fdt = phys_to_virt(card().dt_phys());
        auto b = static_cast<const u8*>(fdt);
        return std::vector<u8>(b, b + fdt_totalsize(fdt));
    }

    // Reads one big-endian word of the board info, at a byte offset.
    u32 bdinfo_word(u32 off) { return be32_load(phys_to_virt(card().bdinfo_phys() + off)); }
};

// The node of CPU n under /cpus (by its "reg"), or a negative offset.
int cpu_node(const void* fdt, u32 n) {
    int cpus = fdt_path_offset(fdt, "/cpus");
    int off;
    fdt_for_each_subnode(off, fdt, cpus) {
        int len = 0;
        const void* reg = fdt_getprop(fdt, off, "reg", &len);
        // Only a "reg" of exactly one 32-bit cell is compared; a node with any other length is
        // passed over.
        if (reg && len == 4 && be32_load(reg) == n) return off;
    }
    return -FDT_ERR_NOTFOUND;
}

// A property the blob already carries wins; only a missing one is added. Adding it moves the nodes
// that follow but not the start of this node, so the caller may keep using the same offset for it.
void set_if_missing(void* fdt, int node, const char* name, const void* v, int len) {
    if (!fdt_getprop(fdt, node, name, nullptr)) {
        ASSERT_EQ(fdt_setprop(fdt, node, name, v, len), 0) << name;
    }
}
void set_string_if_missing(void* fdt, int node, const char* name, const char* s) {
    // The terminating NUL belongs to a device tree string: "okay" is stored as 5 bytes.
    set_if_missing(fdt, node, name, s, int(std::strlen(s)) + 1);
}

// What the kernel's tree holds: the blob, plus the "name" property unflatten
// gives every node (its name without the unit address), plus the secondary
// CPUs' release properties.
std::vector<u8> expected_tree(std::vector<u8> blob, u32 spin_table, u32 ncpus) {
    // libfdt edits in place and cannot enlarge the buffer, so 8192 bytes of slack are set aside
    // for the added properties.
    std::vector<u8> out(blob.size() + 8192);
    EXPECT_EQ(fdt_open_into(blob.data(), out.data(), int(out.size())), 0);
    void* fdt = out.data();
    // /proc/device-tree has no reservation map.
    while (fdt_num_mem_rsv(fdt) > 0) fdt_del_mem_rsv(fdt, 0);
    // Paths first: adding properties moves the nodes after them.
    std::vector<std::string> paths;
    // The walk ends on a negative offset, or when depth drops below 0 on leaving the root.
    for (int off = 0, depth = 0; off >= 0 && depth >= 0; off = fdt_next_node(fdt, off, &depth)) {
        char path[512];
        EXPECT_EQ(fdt_get_path(fdt, off, path, sizeof path), 0);
        paths.push_back(path);
    }
    for (const std::string& path : paths) {
        int off = fdt_path_offset(fdt, path.c_str());
        std::string unit = fdt_get_name(fdt, off, nullptr);
        // "cpu@1" gives "cpu". A name without '@' is kept whole, because find then returns npos.
        // The root's empty name becomes a single NUL byte.
        set_string_if_missing(fdt, off, "name", unit.substr(0, unit.find('@')).c_str());
    }
    set_string_if_missing(fdt, cpu_node(fdt, 0), "status", "okay");
    for (u32 n = 1; n < ncpus; n++) {
        // Looked up afresh for each CPU, since the properties added for the one before may have
        // moved this node.
        int node = cpu_node(fdt, n);
        if (node < 0) continue;
        set_string_if_missing(fdt, node, "status", "disabled");
        set_string_if_missing(fdt, node, "enable-method", "spin-table");
        u8 addr[8];
        // Entries are 0x20 bytes apart and the address is stored as a big-endian 64-bit value: CPU
        // 2 gets spin_table + 0x40.
        be64_store(addr, u64(spin_table) + 0x20 * n);
        if (n <= 3) set_if_missing(fdt, node, "cpu-release-addr", addr, 8);
    }
    // Packing removes the unused slack, so the total size read next is the real one.
    EXPECT_EQ(fdt_pack(fdt), 0);
    out.resize(fdt_totalsize(fdt));
    return out;
}

struct TreeCase {
    BoardVariant board;
    u32 cpus;
};

class ProcDeviceTree : public MachineTest, public testing::WithParamInterface<TreeCase> {};

// dtc reads the host copy as a file-system tree (-I fs); sorted, its source
// must be the booted blob's with only the kernel's additions.
TEST_P(ProcDeviceTree, DtcRebuildsTheBootedTreeWithTheReleaseProperties) {
    BootMonitorConfig cfg;
    cfg.num_cpus = GetParam().cpus;
    ASSERT_TRUE(boot(GetParam().board, cfg));
    std::string dir = temp_dir("proc_dt");
    copy_tree("/proc/device-tree", dir + "/device-tree");

    std::vector<u8> want = expected_tree(booted_blob(), bdinfo_word(0xAC), GetParam().cpus);
    std::string want_path = dir + "/want.dtb";
    std::ofstream(want_path, std::ios::binary).write(reinterpret_cast<const char*>(want.data()), std::streamsize(want.size()));

    std::string shown = run("dtc -q -s -I fs -O dts -o - " + dir + "/device-tree");
    std::string expect = run("dtc -q -s -I dtb -O dts -o - " + want_path);
    // Two runs of dtc that fail alike would print the same error and compare equal. Finding a
    // known property in the expected text shows that dtc really produced a tree.
    ASSERT_NE(expect.find("cpu-release-addr"), std::string::npos) << expect;
    EXPECT_EQ(shown, expect);

    // The one value user space is told to read here, as fdtget sees it.
    std::string rebuilt = dir + "/shown.dtb";
    run("dtc -q -I fs -O dtb -o " + rebuilt + " " + dir + "/device-tree");
    char want_addr[32];
    // fdtget prints the 64-bit property as two decimal cells, high word first. With the table at
    // 0x1000, CPU 1's entry is 0x1020 and the text is "0 4128".
    std::snprintf(want_addr, sizeof want_addr, "0 %u\n", bdinfo_word(0xAC) + 0x20);
    int cpu1 = cpu_node(want.data(), 1);
    ASSERT_GE(cpu1, 0);
    std::string path = "/cpus/" + std::string(fdt_get_name(want.data(), cpu1, nullptr));
    EXPECT_EQ(run("fdtget " + rebuilt + " " + path + " cpu-release-addr"), want_addr);
    run("rm -rf " + dir);
}

// Two CPUs: only CPU 1 is described for release, CPUs 2 and 3 keep their nodes as they came.
INSTANTIATE_TEST_SUITE_P(Cards, ProcDeviceTree,
                         testing::Values(TreeCase{BoardVariant::spire, 4}, TreeCase{BoardVariant::quill200, 2},
                                         TreeCase{BoardVariant::quill400, 4}),
                         [](const auto& info) {
                             return std::string(board_variant_name(info.param.board)) + "_" +
                                    std::to_string(info.param.cpus) + "cpus";
                         });

TEST_F(MachineTest, DeviceTreeFilesAreReadOnlyAndReadInPieces) {
    ASSERT_TRUE(boot());
    UserScope as(user());
    // Root would pass over the mode bits, so the refusal shows only without it.
    uspace_set_root(user(), false);
    EXPECT_EQ(sys_open("/proc/device-tree/compatible", O_WRONLY_K), -EACCES);
    uspace_set_root(user(), true);
    stat_k st;
    ASSERT_EQ(vfs_stat("/proc/device-tree/cpus", &st, true), 0);
    EXPECT_EQ(st.mode & 0777, 0555u);
    ASSERT_EQ(vfs_stat("/proc/device-tree/compatible", &st, true), 0);
    EXPECT_EQ(st.mode & 0777, 0444u);
    // Reads in pieces give the same bytes as one read.
    int fd = sys_open("/proc/device-tree/compatible", O_RDONLY_K);
    ASSERT_GE(fd, 0);
    uaddr_t buf = uspace_alloc(user(), PAGE_SIZE);
    std::string pieces;
    // Zero at the end of the file and a negative error both end the loop; an early error then
    // shows as a mismatch below. The last piece may be short: 5 bytes arrive as 3 and 2.
    for (long n; (n = sys_read(fd, buf, 3)) > 0;) {
        char b[3];
        uspace_peek(user(), buf, b, size_t(n));
        pieces.append(b, size_t(n));
    }
    sys_close(fd);
    EXPECT_EQ(pieces, read_file("/proc/device-tree/compatible"));
    EXPECT_EQ(pieces.back(), '\0');
}

// ---- reboot(2) ------------------------------------------------------------------------------

int notified = 0;
unsigned long notified_action = 0;
std::string notified_cmd;
// A notifier is a plain function with no link to the test object, so it leaves what it saw in the
// globals above. NOTIFY_DONE lets the chain go on.
int note_reboot(notifier_block*, unsigned long action, void* data) {
    notified++;
    notified_action = action;
    notified_cmd = data ? static_cast<const char*>(data) : "(none)";
    return NOTIFY_DONE;
}
notifier_block reboot_watch = {.notifier_call = note_reboot};

TEST_F(MachineTest, RebootRefusesBadCallsAndRestartsThroughTheBoard) {
    ASSERT_TRUE(boot());
    UserScope as(user());
    uaddr_t arg = uspace_alloc(user(), PAGE_SIZE);
    // One call and the result it must give. The two CAD rows are valid calls that return 0 and
    // leave the machine running.
    struct Refused { u32 magic1, magic2, cmd; uaddr_t arg; long rc; };
    const Refused refused[] = {
        {0xfee1deae, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART, 0, -EINVAL},
        {LINUX_REBOOT_MAGIC1, 12345, LINUX_REBOOT_CMD_RESTART, 0, -EINVAL},
        {LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2C, 0x12345678, 0, -EINVAL},
        {LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2A, LINUX_REBOOT_CMD_RESTART2, 0x10, -EFAULT},
        {LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2B, LINUX_REBOOT_CMD_CAD_OFF, 0, 0},
        {LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_CAD_ON, 0, 0},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.cmd);
        EXPECT_EQ(sys_reboot(r.magic1, r.magic2, r.cmd, r.arg), r.rc);
    }
    // The same arguments would restart the machine for root, so privilege is the only reason left
    // for a refusal.
    uspace_set_root(user(), false);
    EXPECT_EQ(sys_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART, 0), -EPERM);
    uspace_set_root(user(), true);
    EXPECT_EQ(machine_stopped(), nullptr);

    ASSERT_EQ(register_reboot_notifier(&reboot_watch), 0);
    const char cmd[] = "bootrom";
    uspace_poke(user(), arg, cmd, sizeof cmd);
    // Cleared so that the restart line found below can only come from this call.
    clear_log();
    notified = 0;
    try {
        sys_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART2, arg);
        // Reached only if the call returns. The failure is not fatal, so the notifier is still
        // unregistered below.
        ADD_FAILURE() << "reboot came back";
    } catch (const MachineStop& m) {
        // The board's restart hook pulls the CPLD's reset register.
        EXPECT_EQ(m.how, "restart");
        // rfind from position 0 tests for a prefix, which leaves the written value out of the
        // check.
        EXPECT_EQ(m.why.rfind("CPLD reset register 0x08 written ", 0), 0u) << m.why;
    }
    unregister_reboot_notifier(&reboot_watch);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(notified_action, SYS_RESTART);
    EXPECT_EQ(notified_cmd, "bootrom");
    bool said = false;
    for (const auto& l : log_lines()) said |= l.shown() == "<0>Restarting system with command 'bootrom'.";
    EXPECT_TRUE(said);
    EXPECT_FALSE(kernel_locked()) << "the big kernel lock went with the stop";
}

}  // namespace
