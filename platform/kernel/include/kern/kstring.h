// Kernel string and number helpers with the kernel's behaviour (and the
// card's 32-bit long).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>
#include "kern/types.h"

// Accepts an optional "0x" in base 16 (and base 0 picks 8, 10 or 16 from
// the prefix), stops at the first bad character, wraps at 32 bits.
kulong simple_strtoul(const char* cp, char** endp, unsigned base);
klong simple_strtol(const char* cp, char** endp, unsigned base);
u64 simple_strtoull(const char* cp, char** endp, unsigned base);
// The whole string must be the number (one trailing newline allowed):
// 0, or -EINVAL with *res set to 0.
int strict_strtoul(const char* cp, unsigned base, kulong* res);
int strict_strtol(const char* cp, unsigned base, klong* res);
size_t strlcpy(char* dest, const char* src, size_t size);
size_t strlcat(char* dest, const char* src, size_t size);
int kscnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int kvscnprintf(char* buf, size_t size, const char* fmt, va_list ap);
std::string kasprintf_str(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
