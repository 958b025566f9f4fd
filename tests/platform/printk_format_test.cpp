// printk's kernel formats for addresses, beside the host's conversions.
#include <gtest/gtest.h>
#include "kern/printk.h"
#include "kern/types.h"

namespace {

// Takes the variadic arguments as a printk caller would pass them and hands them on as a va_list,
// so each row below exercises the real formatter.
std::string fmt(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    std::string s = kvasprintf_k(f, ap);
    va_end(ap);
    return s;
}

TEST(PrintkFormats, AddressesAndPlainConversions) {
    const u8 v4[4] = {10, 0, 0, 1};
    const u8 mac[6] = {0x00, 0x1b, 0x7c, 0xaa, 0x0f, 0x5a};
    const u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Groups 1 to 3 and groups 5 and 6 are zero. Only the longer run becomes "::", so the shorter
    // one must stay as "0:0".
    const u8 v6_two_runs[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0, 0, 0, 0, 0, 0x5a};
    // Ten zero bytes, then ff ff, mark an IPv4-mapped address, whose last four bytes are printed
    // as dotted decimal.
    const u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 9};
    const u8 none[16] = {};
    struct Case { std::string got, want; };
    const Case cases[] = {
        {fmt("martian destination %pI4 from %pI4, dev %s", v4, v4, "eth0"), "martian destination 10.0.0.1 from 10.0.0.1, dev eth0"},
        {fmt("%pM", mac), "00:1b:7c:aa:0f:5a"},
        {fmt("%pm", mac), "001b7caa0f5a"},
        {fmt("%pI6c", v6), "2001:db8::1"},
        {fmt("%pI6c", v6_two_runs), "fe80::21b:0:0:5a"},
        {fmt("%pI6c", mapped), "::ffff:192.168.1.9"},
        {fmt("%pI6c", none), "::"},
        {fmt("%pI6", v6), "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {fmt("%pi4", v4), "10.0.0.1"},
        {fmt("[%5d|%-4s|%*u|%.3s|%llx|%%|%c]", 42, "ab", 4, 7u, "abcdef", 0x1234567890ull, 'z'),
         "[   42|ab  |   7|abc|1234567890|%|z]"},
        {fmt("%p", reinterpret_cast<void*>(0x1000)), "0x1000"},
    };
    // EXPECT rather than ASSERT, so one wrong format doesn't hide the rows after it.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
