// The syspage: its image as every process sees it, the clock, the CPU-time
// slots, the bay files and the vm sysctls.
#include <gtest/gtest.h>
#include "../cores/procs_env.h"
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/sysctl.h"

// Boots the simulated kernel for each test, changes the syspage through /proc files, sysctls,
// prctl and clock ticks, and reads the result back through a process's own mapping, so the write
// path and the user view are checked together. Expected values are raw bytes at fixed offsets,
// stored big-endian. State builds up within a test: the clock only moves forward, claimed slots
// stay taken until their task exits, and bay masks carry over from one write to the next, so the
// order of steps matters. One fixture boots normally, while a second leaves the boot to its test
// so that the page allocation can be made to fail.
extern struct mutex syspage_mutex;
// Null when the page could not be allocated, which the last test relies on.
extern void* syspage_kaddr;
void set_syspage_card_hw_present_bays(int v);

namespace {

// Layout used below: clock at 0x008, CPU-time slots of 12 bytes from 0x018, time zone string at
// 0x618, card mask at 0x6E0. Slot 127 starts at 0x018 + 12 * 127 = 0x60C and so ends exactly where
// the string begins.
constexpr uaddr_t syspage = 0xBFFFE000;

class Syspage : public ProcFixture {
protected:
    void SetUp() override {
        ProcFixture::SetUp();
        ASSERT_TRUE(boot());
    }
    // Moves the clock (as the boot task) to `n` ticks after the initial jiffies.
    static void clock_to(u64 n) {
        // Jiffies do not start at 0, so the start value is subtracted to count ticks since boot.
        u64 now = get_jiffies_64() - u64(INITIAL_JIFFIES);
        // The clock cannot go back: a target already passed fails here, but the assertion leaves
        // only this helper and the calling test runs on.
        ASSERT_LE(now, n);
        while (now < n) {
            // A step has to fit in 32 bits although the target has 64, so long distances are
            // covered in pieces of at most 0x40000000 ticks.
            u32 step = u32(std::min<u64>(n - now, 0x40000000));
            vclock_advance(step);
            now += step;
        }
    }
    // Loads both words as one big-endian 64-bit count of milliseconds.
    static u64 clock_ms(task_struct* t) { return be64_load(user_bytes(t, syspage + 0x008, 8).data()); }
};

TEST_F(Syspage, GoldenImageAfterAScriptedRun) {
    task_struct* p = spawn("golden");
    EXPECT_EQ(write_once(p, "/proc/sys/vm/syspage_log_level", "4660\n"), 5);
    EXPECT_EQ(write_once(p, "/proc/sys/vm/syspage_chassis_type", "3\n"), 2);
    EXPECT_EQ(write_once(p, "/proc/sys/vm/syspage_tz_string", "CET-1CEST\n"), 10);
    // Bit 7 asks for bits to be set and is not stored itself: 0x83 leaves 0x03 in the page.
    EXPECT_EQ(write_once(p, "/proc/exiting_bays", "0x83\n"), 5);
    // For this file the set flag is bit 31, so 0x80000005 leaves 5.
    EXPECT_EQ(write_once(p, "/proc/card_hw_present", "0x80000005\n"), 11);
    EXPECT_EQ(prctl17(p), 1);
    burn(p, 10, cpu_mode::user);
    burn(p, 5, cpu_mode::system);
    // The target is absolute, so the expected clock does not depend on how many ticks the steps
    // above used.
    clock_to(300000);

    // Starting from zeros makes the comparison also prove that no byte outside the listed fields
    // was written.
    std::vector<u8> want(4096, 0);
    auto put = [&](size_t off, std::initializer_list<u8> bytes) {
        for (u8 b : bytes) want[off++] = b;
    };
    put(0x000, {0x20, 0x08, 0x02, 0x14});         // magic
    put(0x005, {0x34, 0x03, 0x03});               // log level 4660 & 0xFF, chassis 3, bays 0 and 1
    put(0x008, {0, 0, 0, 0, 0x00, 0x12, 0x4F, 0x80});   // 300000 ticks x 4 ms
    be32_store(&want[0x010], ppc_tb_freq);
    // A slot holds the tid, then user and system milliseconds. Slot 1 lies at 0x018 + 12 = 0x024.
    be32_store(&want[0x024], u32(p->pid));        // slot 1: tid
    put(0x028, {0, 0, 0, 0x28});                  // 10 user ticks: 40 ms
    put(0x02C, {0, 0, 0, 0x14});                  // 5 system ticks: 20 ms
    const char tz[] = "CET-1CEST";
    for (size_t i = 0; i < sizeof tz - 1; i++) want[0x618 + i] = u8(tz[i]);
    put(0x6E0, {0, 0, 0, 0x05});                  // card bays 0 and 2
    std::vector<u8> got = user_bytes(p, syspage, 4096);
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << "offset 0x" << std::hex << i;
    // Another process maps the same page.
    task_struct* q = spawn("other");
    EXPECT_EQ(user_bytes(q, syspage, 4096), want);
}

TEST_F(Syspage, ClockRunsAcrossTheJiffiesWrapAndTheLowWord) {
    task_struct* p = spawn("clock");
    // The 32-bit jiffies start 75000 ticks before their wrap, so this is the last tick before 0.
    // The page clock must go on from 299996 to 300000 ms regardless.
    clock_to(74999);   // jiffies 0xFFFFFFFF
    EXPECT_EQ(jiffies, 0xFFFFFFFFu);
    EXPECT_EQ(clock_ms(p), 299996u);
    vclock_advance(1);
    EXPECT_EQ(jiffies, 0u);
    EXPECT_EQ(clock_ms(p), 300000u);
    vclock_advance(1);
    EXPECT_EQ(clock_ms(p), 300004u);
    // At 4 ms a tick, 0x40000000 ticks make 2^32 ms. One tick earlier the low word is 0xFFFFFFFC
    // and the high word still 0.
    clock_to(0x40000000 - 1);   // the last tick before the low word wraps
    EXPECT_EQ(user_word(p, syspage + 0x008), 0u);
    EXPECT_EQ(user_word(p, syspage + 0x00C), 0xFFFFFFFCu);
    vclock_advance(1);
    EXPECT_EQ(user_word(p, syspage + 0x008), 1u);
    EXPECT_EQ(user_word(p, syspage + 0x00C), 0u);
}

TEST_F(Syspage, SlotsAreClaimedReusedLimitedAndReleased) {
    auto slot_tid = [&](task_struct* viewer, int i) { return user_word(viewer, syspage + 0x018 + 12 * i); };
    task_struct* a = spawn("a");
    EXPECT_EQ(prctl17(a), 1);
    clear_log();
    // A repeated claim succeeds with the slot already held and only logs a notice; it must not use
    // up a second slot.
    EXPECT_EQ(prctl17(a), 1);
    char want[96];
    std::snprintf(want, sizeof want, "Process %d, a: duplicate task ustime index 1", a->pid);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_EQ(lines[0].text, want);
    EXPECT_EQ(lines[0].level, 6);

    // Never inherited, by fork or by a thread.
    task_struct* child = fork_of(a);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->ustime_index, 0);
    EXPECT_EQ(prctl17(child), 2);
    task_struct* thread = fork_of(a, CLONE_VM_K | CLONE_THREAD_K);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->ustime_index, 0);
    EXPECT_EQ(prctl17(thread), 3);
    burn(thread, 6);
    // Six ticks of 4 ms, at offset 4 of slot 3.
    EXPECT_EQ(user_word(a, syspage + 0x018 + 12 * 3 + 4), 24u);
    do_exit(thread, 0);
    EXPECT_EQ(thread->ustime_index, 0);
    EXPECT_EQ(user_bytes(a, syspage + 0x018 + 12 * 3, 12), std::vector<u8>(12, 0));
    // The dead thread's ticks stay with the group: the leader's slot shows them.
    burn(a, 1);
    // 28 ms is 7 ticks: the thread's 6 and the leader's 1.
    EXPECT_EQ(user_word(a, syspage + 0x018 + 12 * 1 + 4), 28u);

    // 3 is free again; fill up to 127.
    std::vector<task_struct*> more;
    // Slot 1 belongs to the first process and slot 2 to its child, which is still alive, so these
    // 125 claims use up the rest.
    for (int i = 3; i <= 127; i++) {
        more.push_back(spawn("t" + std::to_string(i)));
        ASSERT_EQ(prctl17(more.back()), i);
    }
    EXPECT_EQ(slot_tid(a, 127), u32(more.back()->pid));
    task_struct* late = spawn("late");
    clear_log();
    EXPECT_EQ(prctl17(late), -EPERM);
    std::snprintf(want, sizeof want, "Process %d, late: export task ustime failed", late->pid);
    lines = log_lines();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_EQ(lines[0].text, want);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(late->ustime_index, 0);

    // An exit releases the slot; the next claim takes it.
    do_exit(a, 0);
    // Read through another process, since the former viewer has just exited.
    EXPECT_EQ(slot_tid(late, 1), 0u);
    EXPECT_EQ(prctl17(late), 1);
    EXPECT_EQ(slot_tid(late, 1), u32(late->pid));
    EXPECT_EQ(slot_tid(late, 0), 0u) << "slot 0 is never handed out";
}

TEST_F(Syspage, InterruptedClaimFailsAndChangesNothing) {
    task_struct* p = spawn("intr");
    // With the mutex held here the claim has to wait, and the pending signal ends that wait with
    // -EINTR, the -4 in the log line. The signal must be set before the call, or the claim would
    // have nothing to wake it.
    mutex_lock(&syspage_mutex);
    p->signal_pending = true;
    clear_log();
    EXPECT_EQ(prctl17(p), -EINTR);
    mutex_unlock(&syspage_mutex);
    p->signal_pending = false;
    EXPECT_EQ(p->ustime_index, 0);
    char want[128];
    std::snprintf(want, sizeof want, "Process %d, intr: couldn't lock syspage mutex start_export_task_ustime, ret -4",
                  p->pid);
    EXPECT_TRUE(log_contains(want)) << log_text();
    EXPECT_EQ(user_word(p, syspage + 0x018 + 12), 0u);
    // Slot 1 is handed out now, so the interrupted attempt did not use it up.
    EXPECT_EQ(prctl17(p), 1);
}

// One write and its outcome. The rows run in order on the same boot, so each mask depends on the
// rows before it.
struct BayWrite {
    const char* file;
    std::string text;
    long rc;
    u32 after;   // the mask the page and the file show afterwards
};

TEST_F(Syspage, BayFileWritersFollowTheProcConvention) {
    // With the flag bit set a write adds bits, otherwise it removes them: 2147483649 is 0x80000001
    // and sets bit 0, then 1 clears it. The return value counts the characters used, including one
    // newline at most, so two newlines after 0x80000006 give 11, not 12. Text without a leading
    // number gives -EIO and keeps the mask. The exiting mask keeps only bits 0 and 1: 0x84 adds
    // nothing and 0xFF gives 3.
    const BayWrite cases[] = {
        {"/proc/card_hw_present", "2147483649\n", 11, 0x1},
        {"/proc/card_hw_present", "1\n", 2, 0x0},
        {"/proc/card_hw_present", "0", 1, 0x0},
        {"/proc/card_hw_present", "-2147483647", 11, 0x1},   // 0x80000001
        {"/proc/card_hw_present", "0x80000006\n\n", 11, 0x7},
        {"/proc/card_hw_present", "0x80000008 junk", 10, 0xF},
        {"/proc/card_hw_present", "abc", -EIO, 0xF},
        {"/proc/card_hw_present", "-", -EIO, 0xF},
        {"/proc/card_hw_present", "\n", -EIO, 0xF},
        {"/proc/card_hw_present", std::string(29, '0') + "1", 20, 0xF},   // cut to 20 zeros
        {"/proc/card_hw_present", "010", 3, 0x7},   // octal 8, bit 31 clear: clears bit 3
        {"/proc/exiting_bays", "129", 3, 0x1},
        {"/proc/exiting_bays", "1", 1, 0x0},
        {"/proc/exiting_bays", "131\n", 4, 0x3},
        {"/proc/exiting_bays", "4", 1, 0x3},
        {"/proc/exiting_bays", "0x84", 4, 0x3},
        {"/proc/exiting_bays", "2", 1, 0x1},
        {"/proc/exiting_bays", "0xFF", 4, 0x3},
        {"/proc/exiting_bays", "x1", -EIO, 0x3},
    };
    task_struct* root = spawn("root");
    u32 card_hw = 0, exiting = 0;
    for (const BayWrite& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " <- \"" + c.text + "\"");
        EXPECT_EQ(write_once(root, c.file, c.text), c.rc);
        bool card = std::string(c.file) == "/proc/card_hw_present";
        (card ? card_hw : exiting) = c.after;
        EXPECT_EQ(read_as(root, c.file), std::to_string(c.after) + "\n");
        // The card mask is a whole word in the page, the exiting mask a single byte.
        EXPECT_EQ(card ? user_word(root, syspage + 0x6E0) : u32(user_bytes(root, syspage + 0x007, 1)[0]), c.after);
    }
    // Without CAP_SYS_ADMIN nothing changes: uid 0 without the capability
    // passes the file mode and is refused by the writer.
    task_struct* user = spawn("user", false);
    task_struct* nocap = spawn("nocap");
    nocap->cr.cap_effective &= ~(u64(1) << CAP_SYS_ADMIN);
    EXPECT_EQ(write_once(nocap, "/proc/card_hw_present", "0x80000010"), -EPERM);
    EXPECT_EQ(write_once(nocap, "/proc/exiting_bays", "0"), -EPERM);
    EXPECT_EQ(write_once(user, "/proc/exiting_bays", "0"), -EACCES) << "mode 0644";
    EXPECT_EQ(user_word(user, syspage + 0x6E0), card_hw);
    EXPECT_EQ(user_bytes(user, syspage + 0x007, 1)[0], exiting);
    EXPECT_EQ(read_as(user, "/proc/card_hw_present"), "7\n") << "anyone may read";
    // The exported setter, as a module would call it.
    set_syspage_card_hw_present_bays(int(0x80000000u | 0x40000000u));
    EXPECT_EQ(user_word(user, syspage + 0x6E0), 0x40000007u) << "bit 31 of the word stays 0";
}

TEST_F(Syspage, SysctlsMirrorIntoThePage) {
    task_struct* p = spawn("sysctl");
    // The address appears as two signed 32-bit numbers, high word first: 0xBFFFE000 - 2^32 =
    // -1073750016.
    EXPECT_EQ(read_as(p, "/proc/sys/vm/syspage_uaddr"), "0\t-1073750016\n");
    EXPECT_LT(write_once(p, "/proc/sys/vm/syspage_uaddr", "1 2\n"), 0);
    EXPECT_EQ(read_as(p, "/proc/sys/vm/syspage_uaddr"), "0\t-1073750016\n");

    EXPECT_EQ(write_once(p, "/proc/sys/vm/syspage_log_level", "4660"), 4);
    EXPECT_EQ(read_as(p, "/proc/sys/vm/syspage_log_level"), "4660\n");
    // The sysctl keeps the full 4660 (0x1234), while the page has one byte for it and shows the
    // low part, 0x34.
    EXPECT_EQ(user_bytes(p, syspage + 0x005, 1)[0], 0x34);
    EXPECT_EQ(write_once(p, "/proc/sys/vm/syspage_chassis_type", "511"), 3);
    EXPECT_EQ(user_bytes(p, syspage + 0x006, 1)[0], 0xFF);

    std::string longtz(250, 'z');
    // The write reports all 250 characters as taken, although only 199 and a NUL fit in the 200
    // bytes of storage.
    EXPECT_EQ(write_once(p, "/proc/sys/vm/syspage_tz_string", longtz), 250);
    EXPECT_EQ(read_as(p, "/proc/sys/vm/syspage_tz_string"), std::string(199, 'z') + "\n");
    // One byte more than the string's storage is read: 0x618 + 200 = 0x6E0, the first byte of the
    // card mask, which an overlong copy would overwrite.
    std::vector<u8> tz = user_bytes(p, syspage + 0x618, 201);
    EXPECT_EQ(std::vector<u8>(tz.begin(), tz.begin() + 199), std::vector<u8>(199, 'z'));
    EXPECT_EQ(tz[199], 0);
    EXPECT_EQ(tz[200], 0) << "the card mask after the string";
    EXPECT_EQ(write_once(p, "/proc/sys/vm/syspage_tz_string", "UTC\n"), 4);
    // The whole storage is copied: the old tail stays behind the NUL.
    EXPECT_EQ(user_bytes(p, syspage + 0x618, 5), (std::vector<u8>{'U', 'T', 'C', 0, 'z'}));
}

TEST_F(Syspage, SysctlSystemCallHandlers) {
    task_struct* p = spawn("sysctl2");
    UserScope as(p);
    uaddr_t buf = uspace_alloc(p, PAGE_SIZE);
    // The old value, its length and the new value share one user page, 0x100 bytes apart.
    uaddr_t old = buf, lenp = buf + 0x100, nv = buf + 0x200;
    auto put32 = [&](uaddr_t a, u32 v) { ASSERT_EQ(put_user(v, a), 0); };
    auto get32 = [&](uaddr_t a) { u32 v = 0; EXPECT_EQ(get_user(v, a), 0); return v; };
    const int uaddr[] = {2, 36}, tz[] = {2, 37}, level[] = {2, 38}, chassis[] = {2, 39};

    put32(lenp, 8);
    EXPECT_EQ(sys_sysctl(uaddr, 2, old, lenp, 0, 0), 0);
    EXPECT_EQ(get32(old), 0u);
    EXPECT_EQ(get32(old + 4), 0xBFFFE000u);
    EXPECT_EQ(get32(lenp), 8u);
    // The address needs 8 bytes; a shorter buffer or a missing length pointer is refused instead
    // of giving half of it.
    put32(lenp, 4);
    EXPECT_EQ(sys_sysctl(uaddr, 2, old, lenp, 0, 0), -EINVAL);
    EXPECT_EQ(sys_sysctl(uaddr, 2, old, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_sysctl(uaddr, 2, old, lenp, nv, 8), -EPERM) << "mode 0444";

    put32(nv, 0x1234);
    EXPECT_EQ(sys_sysctl(level, 2, 0, 0, nv, 4), 0);
    EXPECT_EQ(user_bytes(p, syspage + 0x005, 1)[0], 0x34);
    EXPECT_EQ(read_as(p, "/proc/sys/vm/syspage_log_level"), "4660\n");
    EXPECT_EQ(sys_sysctl(level, 2, 0, 0, nv, 2), -EINVAL);
    // 0xBFFFF000 is the address just past the syspage, and reading the new value from there
    // faults.
    EXPECT_EQ(sys_sysctl(chassis, 2, 0, 0, 0xBFFFF000, 4), -EFAULT);
    EXPECT_EQ(sys_sysctl(level, 2, 0, 0, 0xBFFFF000, 4), -EFAULT);
    EXPECT_EQ(read_as(p, "/proc/sys/vm/syspage_log_level"), "4660\n") << "a failed write keeps the setting";
    // A read through the call is handled without data.
    put32(old, 0xAAAAAAAA);
    put32(lenp, 4);
    EXPECT_EQ(sys_sysctl(level, 2, old, lenp, 0, 0), 0);
    EXPECT_EQ(get32(old), 0xAAAAAAAAu);
    EXPECT_EQ(get32(lenp), 4u);

    // No NUL is passed in; the stored string must be terminated all the same.
    ASSERT_TRUE(uspace_poke(p, nv, "UTC", 3));
    EXPECT_EQ(sys_sysctl(tz, 2, 0, 0, nv, 3), 0);
    EXPECT_EQ(user_bytes(p, syspage + 0x618, 4), (std::vector<u8>{'U', 'T', 'C', 0}));
    put32(lenp, 2);
    EXPECT_EQ(sys_sysctl(tz, 2, old, lenp, 0, 0), 0);
    EXPECT_EQ(user_bytes(p, old, 2), (std::vector<u8>{'U', 0}));
    // The two-byte buffer gets one character and a NUL, but the length returned is that of the
    // whole string, 3.
    EXPECT_EQ(get32(lenp), 3u);
    const int missing[] = {2, 99};
    EXPECT_EQ(sys_sysctl(missing, 2, old, lenp, 0, 0), -ENOTDIR);
}

// Has no SetUp of its own, because the test must arrange the failing allocation before the boot.
class SyspageWithoutPage : public ProcFixture {};

TEST_F(SyspageWithoutPage, FailedAllocationLeavesAFaultingMapping) {
    // The boot's page allocations come in order; find the syspage's.
    int n = boot_failing("alloc_pages", [] { return log_contains("syspage init failed"); });
    ASSERT_GT(n, 0);
    ASSERT_EQ(syspage_kaddr, nullptr);
    task_struct* p = spawn("nopage");
    u8 b;
    // The address stays mapped without a page behind it, so a load ends in SIGBUS.
    EXPECT_EQ(uspace_load(p, syspage, &b, 1), SIGBUS_K);
    int err = 0;
    read_as(p, "/proc/sys/vm/syspage_log_level", &err);
    EXPECT_EQ(err, -EFAULT);
    EXPECT_EQ(write_once(p, "/proc/sys/vm/syspage_tz_string", "UTC"), -EFAULT);
    EXPECT_LT(prctl17(p), 0);
    EXPECT_EQ(p->ustime_index, 0);
    // No assertion follows: the test passes if the ticks get by without using the null page
    // address.
    vclock_advance(3);   // the tick skips the page
}

}  // namespace
