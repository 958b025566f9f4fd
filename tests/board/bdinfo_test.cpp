// The boot monitor's board-info record, its copies, the command line, the
// reservations and the memory helpers.
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "board/marlo.h"
#include "board/pyxl3.h"
#include "card_fixture.h"
#include "kern/init.h"
#include "kern/io.h"
#include "kern/memory.h"
#include "kern/of.h"
#include "kern/printk.h"
#include "kern/machdep.h"

namespace {

// Boots a card from a BootMonitorConfig and then compares kernel globals, log lines and the
// reservation list with what the board-info record in physical memory asked for. Every test calls
// boot() before it looks at anything, because the boot is what fills those globals. Parameterized
// suites vary the record version, a bad address or the isord range, while the other tests each
// change one setting or call a memory helper on the booted card. Expected bytes are often fetched
// with phys_read, so the kernel's copy is checked against the source and not against itself.
class BoardInfo : public CardFixture {};

bool all_zero(const void* p, size_t n) {
    const u8* b = static_cast<const u8*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

// sizeof counts the terminator, so the comparison covers 19 bytes: 18 characters and the NUL.
const char kEnvDefault[] = "PKRN_ENV_VAR=FALSE";

// Both halves are needed: the text must match through its terminator and the rest of the buffer
// must be zero. A copy that wrote anything beyond the default text would fail the second half.
bool env_is_default() {
    return memcmp(prekern_env, kEnvDefault, sizeof(kEnvDefault)) == 0 &&
           all_zero(prekern_env + sizeof(kEnvDefault), PREKERN_ENV_SIZE - sizeof(kEnvDefault));
}

// Which boot-monitor copies each record version brings.
struct VersionCase {
    u16 version;
    bool bver, env, logs;
};

class RecordVersion : public CardFixture, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(RecordVersion, CopiesFollowTheVersion) {
    const VersionCase& c = GetParam();
    BootMonitorConfig cfg;
    // Only the version changes from case to case. The environment and log settings keep their
    // defaults, so an empty copy below is due to the version and not to a missing source.
    cfg.bi_version = c.version;
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));

    // The record itself, the isord range and the command line always come.
    std::vector<u8> rec(bdinfo::size);
    ASSERT_TRUE(phys_read(card().bdinfo_phys(), rec.data(), rec.size()));
    EXPECT_EQ(memcmp(bd_info, rec.data(), rec.size()), 0);
    EXPECT_EQ(bd_info_u16(bdinfo::bi_version), c.version);
    EXPECT_EQ(isord_start, 0x01000000u);
    EXPECT_EQ(isord_end, 0x01400000u);
    EXPECT_TRUE(log_contains("isord_start:0x1000000, isord_end:0x1400000"));
    // The leading space is part of the match: the option has to be separated from the argument
    // before it.
    EXPECT_NE(std::string(cmd_line).find(" isolcpus=2-3"), std::string::npos);

    EXPECT_EQ(std::string(prekern_bver), c.bver ? card().config().version_string : "");
    if (c.env) {
        EXPECT_STREQ(prekern_env, "bootdev=flash0");
        // The environment is a run of NUL-terminated strings. The first has 14 characters, so the
        // second starts at offset 15; finding it there shows that the copy does not stop at the
        // first NUL.
        EXPECT_STREQ(prekern_env + strlen("bootdev=flash0") + 1, "ipaddr=10.0.0.2");
    } else {
        EXPECT_TRUE(env_is_default());
    }
    if (c.logs) {
        // These buffers have a fixed size, so only a prefix of known length is compared: 21 bytes
        // here and 18 below, both counting the newline.
        EXPECT_EQ(std::string(prekern_console_log, 21), "prekern: step 0 done\n");
        EXPECT_EQ(std::string(prekern_post_results, 18), "POST: memory PASS\n");
    } else {
        // The addresses are set in the record, but older records do not have the fields.
        EXPECT_NE(bd_info_u32(bdinfo::bi_console_log_addr), 0u);
        EXPECT_TRUE(all_zero(prekern_console_log, PREKERN_CONSOLE_LOG_SIZE));
        EXPECT_TRUE(all_zero(prekern_post_results, PREKERN_POST_RESULTS_SIZE));
    }
    // Copies left out because of the version must be skipped silently. A refusal line here would
    // mean that an address had been tried.
    EXPECT_EQ(log_count("outside low memory"), 0) << log_text();
}

// The copies build up: version 2 brings none of the three, 3 adds the version string, 4 the
// environment and 5 both logs. Version 4, for example, must fill prekern_env and still leave the
// console log and the POST results zero.
INSTANTIATE_TEST_SUITE_P(Versions, RecordVersion,
                         ::testing::Values(VersionCase{2, false, false, false}, VersionCase{3, true, false, false},
                                           VersionCase{4, true, true, false}, VersionCase{5, true, true, true}),
                         [](const auto& info) { return "v" + std::to_string(info.param.version); });

TEST_F(BoardInfo, WelcomeLineAndCrashPointers) {
    ASSERT_TRUE(boot());
    bool found = false;
    // The flag takes the level check of the last matching line, so a missing line and a line
    // logged at a level other than 1 both fail.
    for (const LogLine& l : log_lines())
        if (l.text == "Welcome to PYXL3") found = l.level == 1;
    EXPECT_TRUE(found);
    EXPECT_EQ(crash_bd_info, static_cast<void*>(bd_info));
    EXPECT_EQ(crash_boot_params, phys_to_virt(card().dt_phys()));
    // The hand-over passes physical addresses on: the copy must have one,
    // and it must hold the record the boot monitor left.
    ASSERT_TRUE(virt_is_ram(crash_bd_info));
    phys_addr_t copy = virt_to_phys(crash_bd_info);
    u8 seen[0x5E0];
    ASSERT_TRUE(phys_read(copy, seen, sizeof seen));
    u8 left[0x5E0];
    ASSERT_TRUE(phys_read(card().bdinfo_phys(), left, sizeof left));
    EXPECT_EQ(0, memcmp(seen, left, 0x4E));   // fields the kernel leaves as they were
}

TEST_F(BoardInfo, EnvironmentLengthIsClampedInTheCopyAndTheRecord) {
    BootMonitorConfig cfg;
    // The source holds 0x500 letters, more than the 0x400 claimed in the record and the 0x3FC
    // finally copied. The end of the copy is therefore set by the length and not by the data
    // running out.
    cfg.env = {std::string(0x500, 'A')};
    cfg.env_len_override = 0x400;
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    // The limit is written back to the kernel's record as well, 0x400 becoming 0x3FC, so later
    // readers of bi_env_len see the length that was really copied.
    EXPECT_EQ(bd_info_u32(bdinfo::bi_env_len), 0x3FCu);
    EXPECT_EQ(std::string(prekern_env, 0x3FC), std::string(0x3FC, 'A'));
    EXPECT_TRUE(all_zero(prekern_env + 0x3FC, PREKERN_ENV_SIZE - 0x3FC));
}

TEST_F(BoardInfo, LongVersionStringIsCutTo511Characters) {
    BootMonitorConfig cfg;
    cfg.version_string = std::string(600, 'v');
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    // strlen stops at 511 only if a terminator follows the cut, so this checks the length and the
    // termination together.
    EXPECT_EQ(strlen(prekern_bver), 511u);
}

TEST_F(BoardInfo, ZeroLogAddressesLeaveTheCopiesZero) {
    BootMonitorConfig cfg;
    cfg.console_log = false;
    cfg.post_results = false;
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    EXPECT_TRUE(all_zero(prekern_console_log, PREKERN_CONSOLE_LOG_SIZE));
    EXPECT_TRUE(all_zero(prekern_post_results, PREKERN_POST_RESULTS_SIZE));
    // An absent log is skipped without a message, unlike an address that is set but bad, which the
    // BadAddress cases expect to be logged.
    EXPECT_EQ(log_count("outside low memory"), 0);
}

TEST_F(BoardInfo, OnlyTheLastCellOfTheProperty) {
    BootMonitorConfig cfg;
    // The property is three cells long here. The match with the record at bdinfo_phys() shows that
    // the boot took the address from the right cell.
    cfg.bdinfo_cells = 3;
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    std::vector<u8> rec(bdinfo::size);
    ASSERT_TRUE(phys_read(card().bdinfo_phys(), rec.data(), rec.size()));
    EXPECT_EQ(memcmp(bd_info, rec.data(), rec.size()), 0);
    EXPECT_EQ(log_count("outside low memory"), 0);
}

TEST_F(BoardInfo, MissingPropertyLeavesEverythingAtBoot) {
    BootMonitorConfig cfg;
    cfg.bdinfo_property = false;
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    EXPECT_TRUE(all_zero(bd_info, bdinfo::size));
    EXPECT_EQ(isord_start, 0u);
    EXPECT_EQ(isord_end, 0u);
    EXPECT_EQ(prekern_bver[0], '\0');
    EXPECT_TRUE(env_is_default());
    // Without a record nothing is appended: isolcpus=2-3 arrives only when the record was found.
    EXPECT_EQ(std::string(cmd_line), "console=ttyS0,115200 root=/dev/ram");
    EXPECT_EQ(log_count("isord_start:"), 0);
    // The crash pointers do not depend on the record. They are set even though bd_info holds only
    // zeros.
    EXPECT_EQ(crash_bd_info, static_cast<void*>(bd_info));
    EXPECT_EQ(crash_boot_params, phys_to_virt(card().dt_phys()));
    for (const LmbRegion& r : lmb_reserved_regions()) EXPECT_NE(r.base, 0x01000000u);
}

// Addresses named by the record come from outside the kernel: those
// outside low memory are refused and that copy alone is skipped.
struct BadAddressCase {
    const char* name;
    // Offset of the address word within the record, which the test overwrites with addr.
    u32 field;
    u32 addr;
    // Name of the copy as it appears in the log after "ZENQ: ".
    const char* what;
};

class BadAddress : public CardFixture, public ::testing::WithParamInterface<BadAddressCase> {};

TEST_P(BadAddress, IsRefusedWithALogLine) {
    const BadAddressCase& c = GetParam();
    BootMonitorConfig cfg;
    cfg.record_words = {{c.field, c.addr}};
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    // One line naming this copy and one refusal in total: together they show that the other three
    // addresses were accepted.
    EXPECT_EQ(log_count(std::string("ZENQ: ") + c.what), 1) << log_text();
    EXPECT_EQ(log_count("outside low memory, not copied"), 1);
    // Each flag is false only for the field under test, so the four checks below expect one empty
    // copy and three filled ones. For the environment, "empty" means that the text does not start
    // with "bootdev=".
    bool bver = c.field != bdinfo::bi_bver_addr, env = c.field != bdinfo::bi_env_addr;
    bool log = c.field != bdinfo::bi_console_log_addr, post = c.field != bdinfo::bi_post_results_addr;
    EXPECT_EQ(prekern_bver[0] != '\0', bver);
    EXPECT_EQ(std::string(prekern_env).rfind("bootdev=", 0) == 0, env);
    EXPECT_EQ(!all_zero(prekern_console_log, PREKERN_CONSOLE_LOG_SIZE), log);
    EXPECT_EQ(!all_zero(prekern_post_results, PREKERN_POST_RESULTS_SIZE), post);
}

// Each case breaks the range in its own way. With 2 GiB of RAM, 0x40000000 is real memory but
// above low memory, and 0x90000000 is past the end of RAM. 0x2FFFF000 starts inside low memory and
// its length carries it out. 0xFFFFFF00 is 0x100 bytes short of 4 GiB, so a 32-bit start plus size
// would wrap to a small number and pass a simple upper-limit check.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadAddress,
    ::testing::Values(BadAddressCase{"bver_above_lowmem", bdinfo::bi_bver_addr, 0x40000000, "version string"},
                      BadAddressCase{"env_beyond_ram", bdinfo::bi_env_addr, 0x90000000, "environment"},
                      BadAddressCase{"log_across_lowmem_end", bdinfo::bi_console_log_addr, 0x2FFFF000, "console log"},
                      BadAddressCase{"post_wrapping", bdinfo::bi_post_results_addr, 0xFFFFFF00, "POST results"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused record leaves the same state as a missing property, plus one log line. Nothing is
// copied in part and none of its addresses are followed.
TEST_F(BoardInfo, RecordOutsideLowMemoryIsRefused) {
    BootMonitorConfig cfg;
    cfg.bdinfo_phys_override = 0x7FFFFF00;   // runs past the end of RAM
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    EXPECT_EQ(log_count("ZENQ: board-info record at 0x7fffff00"), 1) << log_text();
    EXPECT_TRUE(all_zero(bd_info, bdinfo::size));
    EXPECT_EQ(isord_start, 0u);
    EXPECT_EQ(prekern_bver[0], '\0');
    EXPECT_TRUE(env_is_default());
}

TEST_F(BoardInfo, CommandLineGainsIsolcpus) {
    ASSERT_TRUE(boot());
    std::string cl = read_file("/proc/cmdline");
    while (!cl.empty() && cl.back() == '\n') cl.pop_back();
    EXPECT_EQ(cl, "console=ttyS0,115200 root=/dev/ram isolcpus=2-3");
    // Appended before the parameters are parsed, so the scheduler sees it.
    EXPECT_EQ(cpu_isolated_map, 0xCul);
}

TEST_F(BoardInfo, LongCommandLineKeepsWhatFits) {
    BootMonitorConfig cfg;
    // 505 characters plus the 13 of " isolcpus=2-3" make 518, but only 511 fit before the
    // terminator. Six characters of the option remain, " isolc".
    cfg.bootargs = std::string(505, 'x');
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    EXPECT_EQ(strlen(cmd_line), 511u);
    EXPECT_EQ(std::string(cmd_line + 505), " isolc");
    EXPECT_EQ(cmd_line[511], '\0');
}

TEST_F(BoardInfo, CpuinfoEndsWithTheMemoryLine) {
    ASSERT_TRUE(boot());
    std::string s = read_file("/proc/cpuinfo");
    const std::string tail = "Memory\t\t: 2048 MB\n";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(s.size(), tail.size()) << s;
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail) << s;
}

// ---- Reservations --------------------------------------------------------------------------
bool region_reserved(u64 base, u64 size) {
    for (const LmbRegion& r : lmb_reserved_regions())
        if (r.base <= base && base + size <= r.base + r.size) return true;
    return false;
}

struct IsordCase {
    const char* name;
    u32 start, end;
    bool reserved;
};

class IsordReservation : public CardFixture, public ::testing::WithParamInterface<IsordCase> {};

TEST_P(IsordReservation, ReservedOnlyForAProperRange) {
    const IsordCase& c = GetParam();
    BootMonitorConfig cfg;
    cfg.isord_start = c.start;
    cfg.isord_end = c.end;
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    if (c.reserved) {
        EXPECT_TRUE(region_reserved(c.start, c.end - c.start));
    } else {
        for (const LmbRegion& r : lmb_reserved_regions()) {
            // A zero start is exempt, since something else may be reserved at address 0. That case
            // rests on the next check, which looks for base 0 with exactly the size 0x01400000.
            EXPECT_FALSE(c.start && r.base == c.start) << std::hex << r.base;
            EXPECT_FALSE(r.size == u64(c.end) - c.start && r.base == c.start);
        }
    }
    // The fixed 12 MiB region is reserved whatever the record says.
    EXPECT_TRUE(region_reserved(0x30000000, 0x00C00000));
}

// A proper range has a nonzero start strictly below its end, so "empty", where both are
// 0x01400000, must not be reserved either.
INSTANTIATE_TEST_SUITE_P(Ranges, IsordReservation,
                         ::testing::Values(IsordCase{"normal", 0x01000000, 0x01400000, true},
                                           IsordCase{"zero_start", 0, 0x01400000, false},
                                           IsordCase{"inverted", 0x01400000, 0x01000000, false},
                                           IsordCase{"empty", 0x01400000, 0x01400000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reservation map of 32-bit pairs ends the walk early: its entries and
// the isord range are reserved, the fixed 12 MiB region is not.
TEST_F(BoardInfo, LegacyReservationMapLeavesTheFixedRegionOut) {
    BootMonitorConfig cfg;
    cfg.legacy_rsvmap = true;
    ASSERT_TRUE(boot(BoardVariant::spire, cfg));
    EXPECT_TRUE(region_reserved(legacy_rsv_base, legacy_rsv_size));
    EXPECT_TRUE(region_reserved(0x01000000, 0x00400000));
    // Twelve probes, one per MiB, are stricter than a negated region_reserved(), which would also
    // be satisfied if only part of the region were free.
    for (u64 pa = 0x30000000; pa < 0x30C00000; pa += 0x100000) EXPECT_FALSE(lmb_is_reserved(pa)) << std::hex << pa;
}

TEST_F(BoardInfo, FreeIsordHighmemFreesWholePages) {
    ASSERT_TRUE(boot());
    unsigned long before = totalram_pages;
    // The page has to start out reserved, or finding it unreserved afterwards would prove nothing.
    ASSERT_TRUE(PageReserved(pfn_to_page(0x1000)));
    // The range is 0x1800 bytes, one and a half pages. The log reports the bytes, 6k, but the
    // half-covered page 0x1001 is freed whole, so the page count rises by 2. Page 0x1002 lies
    // outside and stays reserved.
    free_isord_highmem(0x01000000, 0x01001800);
    EXPECT_TRUE(log_contains("Freeing isord high memory: 6k freed")) << log_text();
    EXPECT_EQ(totalram_pages, before + 2);
    EXPECT_FALSE(PageReserved(pfn_to_page(0x1000)));
    EXPECT_FALSE(PageReserved(pfn_to_page(0x1001)));
    EXPECT_TRUE(pfn_to_page(0x1001)->on_free_list);
    EXPECT_TRUE(PageReserved(pfn_to_page(0x1002)));
}

TEST_F(BoardInfo, FreeIsordHighmemIgnoresEmptyAndInvertedRanges) {
    ASSERT_TRUE(boot());
    unsigned long before = totalram_pages;
    free_isord_highmem(0x01001000, 0x01001000);
    // An inverted range must be caught before any size is computed, as the unsigned difference
    // would wrap to a huge one.
    free_isord_highmem(0x01002000, 0x01001000);
    EXPECT_EQ(totalram_pages, before);
    EXPECT_EQ(log_count("Freeing isord high memory"), 0);
}

TEST_F(BoardInfo, FreeIsordMemLeavesTheCrashKernelOut) {
    ASSERT_TRUE(boot());
    crashk_res.start = 0x01100000;
    // The end is inclusive: the crash kernel covers 1 MiB, pages 0x1100 to 0x11FF.
    crashk_res.end = 0x011FFFFF;
    // A nonzero fill makes the later zero check meaningful, as the memory might have been zero
    // already.
    memset(phys_to_virt(0x01000000), 0xAB, 0x400000);
    unsigned long before = totalram_pages;
    free_isord_mem(0x01000000, 0x01400000);
    EXPECT_TRUE(log_contains("free_isord_mem:")) << log_text();
    // The isord bounds are logged as physical addresses, but those of the crash kernel as virtual
    // ones: 0x01100000 appears as 0xc1100000.
    EXPECT_TRUE(log_contains(" - rd_start 0x1000000 rd_end 0x1400000 crashk_start 0xc1100000 crashk_end 0xc11fffff"))
        << log_text();
    // The whole range is cleared before the pages around the crash kernel
    // go back; those are the allocator's now, so only the part that stays
    // reserved is read back.
    EXPECT_TRUE(all_zero(phys_to_virt(0x01100000), 0x100000));
    // Pages 0x1000 to 0x10FF (0x100) and 0x1200 to 0x13FF (0x200) go back. The 0x100 pages between
    // them are kept. The four checks below look at both sides of each border.
    EXPECT_EQ(totalram_pages, before + 0x100 + 0x200);
    EXPECT_FALSE(PageReserved(pfn_to_page(0x10FF)));
    EXPECT_TRUE(PageReserved(pfn_to_page(0x1100)));
    EXPECT_TRUE(PageReserved(pfn_to_page(0x11FF)));
    EXPECT_FALSE(PageReserved(pfn_to_page(0x1200)));
    // crashk_res is a global, so it is emptied again to keep this range from outliving the test.
    crashk_res.start = crashk_res.end = 0;
}

TEST_F(BoardInfo, FreeHighmemPagesIgnoresAddressZero) {
    ASSERT_TRUE(boot());
    unsigned long free_before = nr_free_pages();
    free_highmem_pages(0, 0);
    EXPECT_EQ(nr_free_pages(), free_before);
}

TEST_F(BoardInfo, MemorySizeFromTheTree) {
    ASSERT_TRUE(boot());
    // Starts at a value the lookup should never give, so an untouched output shows up.
    u64 size = 1;
    EXPECT_EQ(zenq_dt_find_memory_size(&size), 0);
    EXPECT_EQ(size, 0x80000000ull);
    bool found = false;
    for (const LogLine& l : log_lines())
        if (l.text == "zenq_dt_find_memory_size: Memory Size: 2147483648d") found = l.level == 7;
    EXPECT_TRUE(found) << log_text();

    // On a tree of one address and one size cell the size is the second cell.
    device_node* np = of_find_node_by_path("/memory");
    ASSERT_NE(np, nullptr);
    const std::vector<u8> one = {0, 0, 0, 1};
    ASSERT_EQ(prom_update_property(of_root(), "#address-cells", one), 0);
    ASSERT_EQ(prom_update_property(of_root(), "#size-cells", one), 0);
    // With one cell each this reads as base 0x10000000 and size 0x40000000. The nonzero base makes
    // a mix-up of the two cells visible.
    ASSERT_EQ(prom_update_property(np, "reg", {0x10, 0, 0, 0, 0x40, 0, 0, 0}), 0);
    EXPECT_EQ(zenq_dt_find_memory_size(&size), 0);
    EXPECT_EQ(size, 0x40000000ull);
    EXPECT_TRUE(log_contains("zenq_dt_find_memory_size: Memory Size: 1073741824d"));

    // A "reg" too short to hold a range counts as missing.
    ASSERT_EQ(prom_update_property(np, "reg", {}), 0);
    // Gives back the reference taken by of_find_node_by_path; np is not used after this.
    of_node_put(np);
    // The two earlier lookups logged their sizes, so the log is emptied to let the count below
    // cover the failing call alone.
    clear_log();
    // Set back to 1 to show that the failing lookup itself writes the zero.
    size = 1;
    EXPECT_EQ(zenq_dt_find_memory_size(&size), -1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(log_count("Memory Size"), 0);
}

}  // namespace
