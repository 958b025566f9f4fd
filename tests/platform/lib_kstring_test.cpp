// Kernel number parsing and string helpers, with the card's 32-bit long.
#include <gtest/gtest.h>

#include "kern/errno.h"
#include "kern/kstring.h"

namespace {

// consumed is how far the end pointer moved. It tells a parsed zero from no number at all: "08" in
// base 0 gives 0 after one character, "ff" in base 10 gives 0 after none.
struct StrtoulCase {
    const char* text;
    unsigned base;
    kulong value;
    int consumed;
};

TEST(ModKstring, SimpleStrtoulFollowsTheKernel) {
    // A bare "0x" depends on the base: 16 skips the prefix and consumes 2, while 0 finds no hex
    // digit after the x, falls back to octal and consumes just the "0". Blanks and signs are not
    // skipped.
    const StrtoulCase cases[] = {
        {"0x1f", 16, 0x1F, 4},   {"0X1F", 16, 0x1F, 4},   {"1f", 16, 0x1F, 2},     {"0x1f", 0, 0x1F, 4},
        {"017", 0, 15, 3},       {"017", 10, 17, 3},      {"19", 8, 1, 1},         {"08", 0, 0, 1},
        {"0x", 16, 0, 2},        {"0x", 0, 0, 1},         {"0xg", 0, 0, 1},        {"12abc", 10, 12, 2},
        {" 12", 10, 0, 0},       {"+1", 10, 0, 0},        {"-1", 10, 0, 0},        {"ff", 10, 0, 0},
        {"", 0, 0, 0},           {"101", 2, 5, 3},        {"4294967295", 10, 0xFFFFFFFFu, 10},
        // 32-bit long: wraps.
        {"4294967296", 10, 0, 10}, {"4294967297", 0, 1, 10}, {"0x123456789", 16, 0x23456789, 11},
    };
    for (const StrtoulCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        char* end = nullptr;
        EXPECT_EQ(simple_strtoul(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.consumed);
    }
    EXPECT_EQ(simple_strtoul("42", nullptr, 10), 42u);
}

TEST(ModKstring, SignedAndWideParsers) {
    char* end = nullptr;
    EXPECT_EQ(simple_strtol("-5", &end, 10), -5);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(simple_strtol("-0x10", nullptr, 16), -16);
    EXPECT_EQ(simple_strtol("-010", nullptr, 0), -8);
    // The digits are read as an unsigned 32-bit value, 0x80000000, and then taken as signed, which
    // gives the smallest klong. In the same way 4294967295 becomes -1.
    EXPECT_EQ(simple_strtol("2147483648", nullptr, 10), klong(-2147483647 - 1));
    EXPECT_EQ(simple_strtol("4294967295", nullptr, 10), -1);
    EXPECT_EQ(simple_strtoull("0x100000000", nullptr, 16), 0x100000000ull);
    // The text is 2 to the power 64, one more than 64 bits hold, so it wraps to 0.
    EXPECT_EQ(simple_strtoull("18446744073709551616", nullptr, 10), 0u);
}

TEST(ModKstring, StrictParsersWantTheWholeString) {
    const struct {
        const char* text;
        int rc;
        kulong value;
    } cases[] = {
        {"12", 0, 12}, {"12\n", 0, 12}, {"0x12", 0, 0x12}, {"12\n\n", -EINVAL, 0},
        {"", -EINVAL, 0}, {"12x", -EINVAL, 0}, {"x", -EINVAL, 0}, {"\n", -EINVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts nonzero so that the expected 0 in the failing cases proves the parser writes the
        // result even when it refuses the text.
        kulong v = 99;
        EXPECT_EQ(strict_strtoul(c.text, 0, &v), c.rc);
        EXPECT_EQ(v, c.value);
    }
    klong s = 0;
    EXPECT_EQ(strict_strtol("-7\n", 10, &s), 0);
    EXPECT_EQ(s, -7);
    EXPECT_EQ(strict_strtol("--7", 10, &s), -EINVAL);
}

TEST(ModKstring, BoundedCopiesAndFormats) {
    char buf[8];
    // The result is the length of the source, not of the copy: 10 against a buffer of 8 tells the
    // caller that the text was cut to 7 characters and a terminator.
    EXPECT_EQ(strlcpy(buf, "abcdefghij", sizeof buf), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    buf[0] = 'Z';
    EXPECT_EQ(strlcpy(buf, "x", 0), 1u);
    EXPECT_EQ(buf[0], 'Z');

    char cat[8] = "abc";
    // Returns the length it wanted, 3 + 5 = 8, which does not fit with a terminator. The next call
    // finds the buffer full and reports 7 + 3 = 10.
    EXPECT_EQ(strlcat(cat, "defgh", sizeof cat), 8u);
    EXPECT_STREQ(cat, "abcdefg");
    EXPECT_EQ(strlcat(cat, "xyz", sizeof cat), 10u);
    EXPECT_STREQ(cat, "abcdefg");

    char out[6];
    // Unlike strlcpy, this returns what was stored: 5 characters and the terminator fill the 6
    // bytes.
    EXPECT_EQ(kscnprintf(out, sizeof out, "%d-%s", 42, "long text"), 5);
    EXPECT_STREQ(out, "42-lo");
    EXPECT_EQ(kscnprintf(out, sizeof out, "%s", "ab"), 2);
    EXPECT_EQ(kscnprintf(out, 0, "%s", "ab"), 0);
    EXPECT_EQ(kasprintf_str("%u:%s", 7u, "x"), "7:x");
}

}  // namespace
