// Kernel number parsing and string helpers, with the card's 32-bit long.
#include "kern/kstring.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "kern/errno.h"

namespace {

int lower(int c) { return c | 0x20; }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (std::isxdigit(static_cast<unsigned char>(c))) return lower(c) - 'a' + 10;
    return 99;
}

// Base 0: a leading "0x" followed by a hex digit means 16, a leading 0
// means 8, anything else 10.
unsigned guess_base(const char* cp) {
    if (cp[0] != '0') return 10;
    if (lower(cp[1]) == 'x' && std::isxdigit(static_cast<unsigned char>(cp[2]))) return 16;
    return 8;
}

// The one parser behind every width: stops at the first character that is
// not a digit of the base, wraps at the width of T.
template <typename T> T parse_unsigned(const char* cp, char** endp, unsigned base) {
    if (!base) base = guess_base(cp);
    if (base == 16 && cp[0] == '0' && lower(cp[1]) == 'x') cp += 2;
    T result = 0;
    for (int v; (v = digit_value(*cp)) < int(base); cp++) result = T(result * base + T(v));
    if (endp) *endp = const_cast<char*>(cp);
    return result;
}

}  // namespace

kulong simple_strtoul(const char* cp, char** endp, unsigned base) { return parse_unsigned<kulong>(cp, endp, base); }

klong simple_strtol(const char* cp, char** endp, unsigned base) {
    if (*cp == '-') return klong(0u - simple_strtoul(cp + 1, endp, base));
    return klong(simple_strtoul(cp, endp, base));
}

u64 simple_strtoull(const char* cp, char** endp, unsigned base) { return parse_unsigned<u64>(cp, endp, base); }

// The whole string must be the number, save one trailing newline.
int strict_strtoul(const char* cp, unsigned base, kulong* res) {
    *res = 0;
    size_t len = strlen(cp);
    if (len == 0) return -EINVAL;
    char* tail = nullptr;
    kulong val = simple_strtoul(cp, &tail, base);
    if (tail == cp) return -EINVAL;
    size_t used = size_t(tail - cp);
    if (*tail == '\0' || (*tail == '\n' && used + 1 == len)) {
        *res = val;
        return 0;
    }
    return -EINVAL;
}

int strict_strtol(const char* cp, unsigned base, klong* res) {
    kulong u = 0;
    int rc = strict_strtoul(*cp == '-' ? cp + 1 : cp, base, &u);
    *res = rc ? 0 : (*cp == '-' ? klong(0u - u) : klong(u));
    return rc;
}

size_t strlcpy(char* dest, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        memcpy(dest, src, n);
        dest[n] = '\0';
    }
    return len;
}

// A destination that is already not terminated within `size` is left
// alone (the length it would have needed is still returned).
size_t strlcat(char* dest, const char* src, size_t size) {
    size_t dlen = strnlen(dest, size);
    size_t slen = strlen(src);
    if (dlen >= size) return dlen + slen;
    size_t room = size - dlen - 1;
    size_t n = slen > room ? room : slen;
    memcpy(dest + dlen, src, n);
    dest[dlen + n] = '\0';
    return dlen + slen;
}

int kvscnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    if (size == 0) return 0;
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return size_t(n) >= size ? int(size - 1) : n;
}

int kscnprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kvscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

std::string kasprintf_str(const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        s.resize(size_t(n) + 1);
        vsnprintf(s.data(), s.size(), fmt, ap2);
        s.resize(size_t(n));
    }
    va_end(ap2);
    return s;
}
