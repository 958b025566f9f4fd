// Parsing of command words: numbers, hex byte strings, comments.
#include <cctype>
#include "cardsim.h"
#include "kern/errno.h"

namespace cardsim {

// Turns command text into words, numbers and bytes, and turns bytes and result codes back into
// text. The number and byte parsers share one digit test and one prefix test, and signed 32-bit
// values are built on the plain number parser, so 0x is accepted alike in all of them. Failure is
// a false return, with a reason in words for hex strings, and nothing is kept between calls.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
        // The mark counts only at the start of a word: a#b stays one word.
        if (i >= line.size() || line[i] == '#') break;   // a comment runs to the end
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static bool has_hex_prefix(const std::string& s) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

bool parse_number(const std::string& s, u64* v, u64 max) {
    bool hex = has_hex_prefix(s);
    size_t i = hex ? 2 : 0;
    // Refuses an empty string and a bare 0x.
    if (i >= s.size()) return false;
    unsigned base = hex ? 16 : 10;
    u64 n = 0;
    for (; i < s.size(); i++) {
        int d = hex ? hex_digit(s[i]) : (std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : -1);
        if (d < 0) return false;
        // Tests before multiplying, so n cannot overflow. With max 255 and n at 25, digit 5
        // passes, as 250 / 10 is 25, while digit 6 gives 24 and is refused.
        if (n > (max - u64(d)) / base) return false;   // would pass `max`
        n = n * base + u64(d);
    }
    *v = n;
    return true;
}

bool parse_value32(const std::string& s, kulong* v) {
    bool neg = !s.empty() && s[0] == '-';
    u64 n;
    // The magnitude after a minus may reach 0x80000000, the lowest signed 32-bit value; -1 becomes
    // 0xFFFFFFFF.
    if (!parse_number(neg ? s.substr(1) : s, &n, neg ? 0x80000000ull : 0xFFFFFFFFull)) return false;
    *v = neg ? kulong(0u - u32(n)) : kulong(n);
    return true;
}

bool parse_hex(const std::string& s, std::vector<u8>* out, std::string* why) {
    size_t i = has_hex_prefix(s) ? 2 : 0;
    size_t digits = s.size() - i;
    if (digits == 0) { *why = "no bytes"; return false; }
    if (digits % 2) { *why = "odd number of hex digits"; return false; }
    if (digits / 2 > max_transfer) { *why = "more than " + std::to_string(max_transfer) + " bytes"; return false; }
    // The length checks leave out untouched; a bad digit later leaves the bytes decoded before it.
    out->clear();
    for (; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) { *why = "not a hex digit in \"" + s + "\""; return false; }
        out->push_back(u8(hi << 4 | lo));
    }
    return true;
}

std::string to_hex(const u8* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

std::string rc_text(long rc) {
    std::string s = "rc=" + std::to_string(rc);
    if (rc < 0) s += std::string(" ") + errno_name(int(-rc));
    return s;
}

}  // namespace cardsim
