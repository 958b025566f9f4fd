// The kernel log: line assembly as the card's kernel does it, the console,
// BUG/WARN and error names.
#include <set>
#include <thread>
#include "core_test_env.h"

namespace {

// Feeds text to printk and checks how the log assembles it into lines with levels, what reaches a
// console callback, and that lines stay whole when four threads print at once. A table of cases
// runs through one parameterized test; the other tests cover numbering after a reset, the count
// kept by BUG and WARN_ON, and error names. The console tests collect into a shared global, so
// they clear it first and detach the callback before they end.
struct Expected { int level; const char* text; };
struct LogCase {
    const char* name;
    std::vector<std::string> calls;   // each printed as printk("%s", call)
    std::vector<Expected> lines;
};

class CoreLogAssembly : public CoreEnv, public ::testing::WithParamInterface<LogCase> {};

TEST_P(CoreLogAssembly, LinesAndLevels) {
    // The level prefix arrives in the argument and not in the format string, so printk has to find
    // it in the formatted text.
    for (const std::string& c : GetParam().calls) printk("%s", c.c_str());
    auto lines = log_lines();
    // This has to be an assertion that ends the test, because the loop below uses one index for
    // both lists.
    ASSERT_EQ(lines.size(), GetParam().lines.size()) << log_text();
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].level, GetParam().lines[i].level);
        EXPECT_EQ(lines[i].text, GetParam().lines[i].text);
    }
}

// A call without a prefix, or with <c>, goes on with the open line, while a level or <d> closes it
// first. So in leading_newline the second call ends "ext irq: 0 virq: 16", and its own newline
// then yields an empty line at level 1. <9> is no level and stays in the text, at the default
// level 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreLogAssembly,
    ::testing::Values(
        LogCase{"level", {"<6>hello\n"}, {{6, "hello"}}},
        LogCase{"default_level", {"no level\n"}, {{4, "no level"}}},
        LogCase{"continued", {"<3>part", "ial\n"}, {{3, "partial"}}},
        // The board's interrupt lines: a leading newline, none at the end.
        LogCase{"leading_newline",
                {"<1>\next irq: 0 virq: 16", "<1>\next irq: 1 virq: 17", "<6>x\n"},
                {{1, ""}, {1, "ext irq: 0 virq: 16"}, {1, ""}, {1, "ext irq: 1 virq: 17"}, {6, "x"}}},
        LogCase{"kern_cont", {"<4>open", "<c>more\n"}, {{4, "openmore"}}},
        LogCase{"kern_default_breaks", {"open", "<d>x\n"}, {{4, "open"}, {4, "x"}}},
        LogCase{"two_lines_one_call", {"<2>a\nb\n"}, {{2, "a"}, {2, "b"}}},
        LogCase{"not_a_level", {"<9>x\n"}, {{4, "<9>x"}}},
        LogCase{"open_line_last", {"<5>done\n", "<7>still open"}, {{5, "done"}, {7, "still open"}}}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> console_seen;
void console_sink(const LogLine& l) { console_seen.push_back(l.shown()); }

TEST_F(CoreEnv, CoreLogConsoleGetsCompletedLinesOnly) {
    console_seen.clear();
    log_set_console(console_sink);
    // The newline completes "a" and leaves "b" open at level 5. The console gets "b" later, when
    // "c" and a newline complete it as "bc".
    printk(KERN_NOTICE "a\nb");
    EXPECT_EQ(console_seen, std::vector<std::string>{"<5>a"});
    EXPECT_EQ(log_text(), "<5>a\n<5>b\n");   // the open line is shown last
    printk("c\n");
    EXPECT_EQ(console_seen, (std::vector<std::string>{"<5>a", "<5>bc"}));
    log_set_console(nullptr);
    EXPECT_EQ(log_count("a"), 1);
    EXPECT_TRUE(log_contains("bc"));
    log_clear();
    EXPECT_TRUE(log_lines().empty());
}

// A reset card logs as a fresh one: its lines are numbered from 1 again,
// and the console the host set still gets them.
TEST_F(CoreEnv, CoreLogNumbersLinesFromOneAfterAReset) {
    console_seen.clear();
    log_set_console(console_sink);
    printk(KERN_INFO "first card\n");
    // Left open across the reset on purpose: the text must neither stay in the log nor join the
    // next card's first line.
    printk(KERN_INFO "first card, still open");
    kernel_reset();
    EXPECT_TRUE(log_lines().empty());
    printk(KERN_INFO "second card\n");
    log_set_console(nullptr);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_EQ(lines[0].seq, 1u);
    EXPECT_EQ(lines[0].text, "second card");
    ASSERT_FALSE(console_seen.empty());
    // The console list is the host's and still holds lines of the first card, so the check looks
    // at the last entry.
    EXPECT_EQ(console_seen.back(), "<6>second card");
}

TEST_F(CoreEnv, CoreLogThreadsKeepLinesWhole) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < 200; i++) printk(KERN_INFO "thread %d line %d\n", t, i);
        });
    for (auto& t : ts) t.join();
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 800u);
    std::set<std::string> texts;
    for (const LogLine& l : lines) {
        EXPECT_EQ(l.level, 6);
        texts.insert(l.text);
    }
    // The count of 800 would also hold if one line were doubled and another lost; 800 different
    // texts rule that out.
    EXPECT_EQ(texts.size(), 800u);
    EXPECT_TRUE(texts.count("thread 3 line 199"));
}

TEST_F(CoreEnv, CoreLogBugStopsTheMachineAndCounts) {
    // BUG does not return normally, so it runs inside stop_of, which catches the stop and names
    // its kind.
    EXPECT_EQ(stop_of([] { BUG(); }), "panic");
    EXPECT_TRUE(log_contains("kernel BUG at"));
    EXPECT_EQ(bug_count(), 1);
    // WARN_ON hands back its condition and lets the code go on, but it raises the same counter as
    // BUG, hence 2.
    EXPECT_TRUE(WARN_ON(1 + 1 == 2));
    EXPECT_EQ(bug_count(), 2);
    bug_count_reset();
}

TEST(CoreErrno, Names) {
    // The sign does not matter: -25 and ENOTTY give the same name. A number without a name gives
    // "E?" and not a null pointer.
    EXPECT_STREQ(errno_name(-25), "ENOTTY");
    EXPECT_STREQ(errno_name(ENOTTY), "ENOTTY");
    EXPECT_STREQ(errno_name(-EBUSY), "EBUSY");
    EXPECT_STREQ(errno_name(-ERESTARTSYS), "ERESTARTSYS");
    EXPECT_STREQ(errno_name(-ENOIOCTLCMD), "ENOIOCTLCMD");
    EXPECT_STREQ(errno_name(-40), "ELOOP");
    EXPECT_STREQ(errno_name(-91), "EPROTOTYPE");
    EXPECT_STREQ(errno_name(9999), "E?");
}

}  // namespace
