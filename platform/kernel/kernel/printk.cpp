// The kernel log: printk's line assembly, the ring of lines, the console,
// BUG/WARN and the error-number names.
//
// Line assembly follows the card kernel's vprintk exactly:
//  - each call formats its text, then looks at its first three characters;
//    "<0>".."<7>" sets the level for this call (otherwise the level is the
//    default, 4), and when the previous line is still open the level
//    prefix first terminates it, as if a "\n" had arrived;
//  - "<d>" (default level) terminates an open line the same way, "<c>"
//    (continuation) is only skipped;
//  - the remaining characters are copied one by one; the level marker is
//    emitted only when a character starts a new line, and a "\n" completes
//    the line.
// So printk("<1>\next irq: %d virq: %d", 0, 16) on a fresh line gives an
// empty level-1 line and leaves "ext irq: 0 virq: 16" open at level 1; the
// same call again terminates that line, gives another empty line and opens
// the next; a later printk("<6>x\n") terminates the open line and logs "x"
// at level 6.  A call without a prefix continues an open line.
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include "kern/console.h"
#include "kern/crash.h"
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/printk.h"

namespace {

constexpr int default_message_loglevel = 4;
constexpr size_t log_max_lines = 100000;   // the ring drops the oldest beyond this

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct log_state {
    std::deque<LogLine> lines;     // completed lines
    bool new_text_line = true;
    LogLine open{};                // valid while !new_text_line
    u64 seq = 0;
    int bugs = 0;
};
// The state under its lock, with the console the host sets beside it (the
// console stays across a reset).
struct LogState {
    std::mutex m;
    log_state st;
    ConsoleSink console = nullptr;
};

LogState& L() {
    static LogState s;
    return s;
}

// The console is called outside the log lock (it may printk itself), one
// caller at a time so lines reach it in order.
std::recursive_mutex& console_lock() {
    static std::recursive_mutex m;
    return m;
}

void complete_line(LogState& s, std::vector<LogLine>* done) {
    s.st.open.seq = ++s.st.seq;
    s.st.lines.push_back(s.st.open);
    if (s.st.lines.size() > log_max_lines) s.st.lines.pop_front();
    done->push_back(s.st.open);
    s.st.open = LogLine{};
    s.st.new_text_line = true;
}

void log_reset() {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    s.st = {};
}

}  // namespace

kernel_reset_hook(log_reset);

namespace {

// The kernel's pointer extensions, which the host's vsnprintf lacks:
// %pI4/%pi4 (dotted quad, the address as it lies in memory), %pI6/%pI6c
// (colon form, c: compressed), %pM/%pm (MAC address with and without
// colons).  `spec` is the text after "%p"; returns how much it used, or 0.
size_t format_pointer_ext(std::string& out, const char* spec, const void* ptr) {
    auto b = static_cast<const u8*>(ptr);
    char tmp[64];
    if ((spec[0] == 'I' || spec[0] == 'i') && spec[1] == '4') {
        if (!b) { out += "(null)"; return 2; }
        std::snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        out += tmp;
        return 2;
    }
    if ((spec[0] == 'I' || spec[0] == 'i') && spec[1] == '6') {
        bool compressed = spec[0] == 'I' && spec[2] == 'c';
        if (!b) { out += "(null)"; return compressed ? 3 : 2; }
        u16 w[8];
        for (int i = 0; i < 8; i++) w[i] = be16_load(b + 2 * i);
        if (spec[0] == 'i') {
            for (int i = 0; i < 8; i++) { std::snprintf(tmp, sizeof tmp, "%04x", w[i]); out += tmp; }
            return 2;
        }
        if (!compressed) {
            for (int i = 0; i < 8; i++) { std::snprintf(tmp, sizeof tmp, i ? ":%04x" : "%04x", w[i]); out += tmp; }
            return 2;
        }
        // The longest run of zero words (two or more) becomes "::".
        int best = -1, best_len = 1;
        for (int i = 0; i < 8;) {
            if (w[i]) { i++; continue; }
            int j = i;
            while (j < 8 && !w[j]) j++;
            if (j - i > best_len) { best = i; best_len = j - i; }
            i = j;
        }
        bool v4mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xFFFF;
        int words = v4mapped ? 6 : 8;
        for (int i = 0; i < words; i++) {
            if (i == best) { out += "::"; i += best_len - 1; continue; }
            if (i && i != best + best_len) out += ':';
            std::snprintf(tmp, sizeof tmp, "%x", w[i]);
            out += tmp;
        }
        if (v4mapped) {
            std::snprintf(tmp, sizeof tmp, ":%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
            out += tmp;
        }
        return 3;
    }
    if (spec[0] == 'M' || spec[0] == 'm') {
        if (!b) { out += "(null)"; return 1; }
        const char* f = spec[0] == 'M' ? "%02x:%02x:%02x:%02x:%02x:%02x" : "%02x%02x%02x%02x%02x%02x";
        std::snprintf(tmp, sizeof tmp, f, b[0], b[1], b[2], b[3], b[4], b[5]);
        out += tmp;
        return 1;
    }
    return 0;
}

}  // namespace

// vsnprintf with the kernel's extensions: every conversion other than an
// extended %p goes to the host's formatter one at a time.
std::string kvasprintf_k(const char* fmt, va_list ap) {
    std::string out;
    const char* p = fmt;
    while (*p) {
        if (*p != '%') { out += *p++; continue; }
        const char* start = p++;
        if (*p == '%') { out += '%'; p++; continue; }
        std::string spec(1, '%');
        int stars[2] = {0, 0};
        int nstars = 0;
        while (*p && std::strchr("-+ #0", *p)) spec += *p++;
        if (*p == '*') { stars[nstars++] = va_arg(ap, int); spec += *p++; }
        else while (*p >= '0' && *p <= '9') spec += *p++;
        if (*p == '.') {
            spec += *p++;
            if (*p == '*') { stars[nstars++] = va_arg(ap, int); spec += *p++; }
            else while (*p >= '0' && *p <= '9') spec += *p++;
        }
        std::string len;
        while (*p && std::strchr("hlLqjzt", *p)) len += *p++;
        char conv = *p ? *p++ : 0;
        if (!conv) { out += start; break; }
        spec += len;
        spec += conv;
        char tmp[512];
        auto emit = [&](auto value) {
            int n = nstars == 2 ? std::snprintf(tmp, sizeof tmp, spec.c_str(), stars[0], stars[1], value)
                  : nstars == 1 ? std::snprintf(tmp, sizeof tmp, spec.c_str(), stars[0], value)
                                : std::snprintf(tmp, sizeof tmp, spec.c_str(), value);
            if (n >= int(sizeof tmp)) {
                std::string big(size_t(n) + 1, '\0');
                if (nstars == 2) std::snprintf(big.data(), big.size(), spec.c_str(), stars[0], stars[1], value);
                else if (nstars == 1) std::snprintf(big.data(), big.size(), spec.c_str(), stars[0], value);
                else std::snprintf(big.data(), big.size(), spec.c_str(), value);
                big.resize(size_t(n));
                out += big;
            } else if (n > 0) {
                out.append(tmp, size_t(n));
            }
        };
        switch (conv) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
            if (len == "ll" || len == "q" || len == "L" || len == "j") emit(va_arg(ap, long long));
            else if (len == "l") emit(va_arg(ap, long));
            else if (len == "z" || len == "t") emit(va_arg(ap, size_t));
            else emit(va_arg(ap, int));
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            if (len == "L") emit(va_arg(ap, long double));
            else emit(va_arg(ap, double));
            break;
        case 's': emit(va_arg(ap, const char*)); break;
        case 'p': {
            const void* ptr = va_arg(ap, const void*);
            size_t used = format_pointer_ext(out, p, ptr);
            if (used) p += used;
            else emit(ptr);
            break;
        }
        case 'n': (void)va_arg(ap, int*); break;
        default: out.append(start, size_t(p - start)); break;
        }
    }
    return out;
}

int vprintk(const char* fmt, va_list ap) {
    va_list aq;
    va_copy(aq, ap);
    std::string text = kvasprintf_k(fmt, aq);
    va_end(aq);
    int n = int(text.size());

    std::vector<LogLine> done;
    ConsoleSink sink;
    {
        LogState& s = L();
        std::lock_guard<std::mutex> g(s.m);
        int level = default_message_loglevel;
        const char* p = text.c_str();
        if (p[0] == '<' && p[1] && p[2] == '>') {
            char c = p[1];
            if (c >= '0' && c <= '7') {
                level = c - '0';
                if (!s.st.new_text_line) complete_line(s, &done);
                p += 3;
            } else if (c == 'd') {
                if (!s.st.new_text_line) complete_line(s, &done);
                p += 3;
            } else if (c == 'c') {
                p += 3;
            }
        }
        for (; *p; p++) {
            if (s.st.new_text_line) {
                s.st.open = LogLine{0, level, {}};
                s.st.new_text_line = false;
            }
            if (*p == '\n') complete_line(s, &done);
            else s.st.open.text.push_back(*p);
        }
        sink = s.console;
    }
    if (!done.empty()) {
        std::lock_guard<std::recursive_mutex> g(console_lock());
        for (const LogLine& l : done) {
            if (sink) sink(l);
            std::string t = l.text + "\n";
            call_console_drivers(t.data(), unsigned(t.size()), l.level);
        }
    }
    return n < 0 ? 0 : n;
}

int printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

std::vector<LogLine> log_lines() {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    std::vector<LogLine> out(s.st.lines.begin(), s.st.lines.end());
    if (!s.st.new_text_line) out.push_back(s.st.open);
    return out;
}

std::string log_text() {
    std::string out;
    for (const LogLine& l : log_lines()) out += l.shown() + "\n";
    return out;
}

bool log_contains(const std::string& needle) { return log_count(needle) > 0; }

int log_count(const std::string& needle) {
    int n = 0;
    for (const LogLine& l : log_lines())
        if (l.text.find(needle) != std::string::npos) n++;
    return n;
}

void log_clear() {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    s.st.lines.clear();
}

void log_set_console(ConsoleSink sink) {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    s.console = sink;
}

// ---- BUG / WARN ----------------------------------------------------------------------
void bug_count_add() {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    s.st.bugs++;
}

int bug_count() {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    return s.st.bugs;
}

void bug_count_reset() {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    s.st.bugs = 0;
}

void kernel_bug(const char* file, int line) {
    printk(KERN_CRIT "kernel BUG at %s:%d!\n", file, line);
    bug_count_add();
    machine_stop("panic", "kernel BUG at " + std::string(file) + ":" + std::to_string(line) + "!");
}

void kernel_warn(const char* file, int line) {
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    printk(KERN_WARNING "WARNING: at %s:%d\n", file, line);
    dump_stack();   // its lines reach the serial port whatever the console level
    bug_count_add();
}

// ---- Error names -----------------------------------------------------------------------
const char* errno_name(int err) {
    if (err < 0) err = -err;
    switch (err) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ESRCH: return "ESRCH";
    case EINTR: return "EINTR";
    case EIO: return "EIO";
    case ENXIO: return "ENXIO";
    case E2BIG: return "E2BIG";
    case ENOEXEC: return "ENOEXEC";
    case EBADF: return "EBADF";
    case ECHILD: return "ECHILD";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case ENOTBLK: return "ENOTBLK";
    case EBUSY: return "EBUSY";
    case EEXIST: return "EEXIST";
    case EXDEV: return "EXDEV";
    case ENODEV: return "ENODEV";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case EINVAL: return "EINVAL";
    case ENFILE: return "ENFILE";
    case EMFILE: return "EMFILE";
    case ENOTTY: return "ENOTTY";
    case ETXTBSY: return "ETXTBSY";
    case EFBIG: return "EFBIG";
    case ENOSPC: return "ENOSPC";
    case ESPIPE: return "ESPIPE";
    case EROFS: return "EROFS";
    case EMLINK: return "EMLINK";
    case EPIPE: return "EPIPE";
    case EDOM: return "EDOM";
    case ERANGE: return "ERANGE";
    case EDEADLK: return "EDEADLK";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    case ENOSYS: return "ENOSYS";
    case ENOTEMPTY: return "ENOTEMPTY";
    case ELOOP: return "ELOOP";
    case ENODATA: return "ENODATA";
    case ETIME: return "ETIME";
    case ENOSR: return "ENOSR";
    case EPROTO: return "EPROTO";
    case EOVERFLOW: return "EOVERFLOW";
    case EBADFD: return "EBADFD";
    case ENOTSOCK: return "ENOTSOCK";
    case EMSGSIZE: return "EMSGSIZE";
    case EPROTOTYPE: return "EPROTOTYPE";
    case ENOPROTOOPT: return "ENOPROTOOPT";
    case ESOCKTNOSUPPORT: return "ESOCKTNOSUPPORT";
    case EPROTONOSUPPORT: return "EPROTONOSUPPORT";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EAFNOSUPPORT: return "EAFNOSUPPORT";
    case EADDRINUSE: return "EADDRINUSE";
    case EADDRNOTAVAIL: return "EADDRNOTAVAIL";
    case ENETDOWN: return "ENETDOWN";
    case ENETUNREACH: return "ENETUNREACH";
    case ENOBUFS: return "ENOBUFS";
    case EISCONN: return "EISCONN";
    case ENOTCONN: return "ENOTCONN";
    case ETIMEDOUT: return "ETIMEDOUT";
    case ECONNREFUSED: return "ECONNREFUSED";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case EALREADY: return "EALREADY";
    case EINPROGRESS: return "EINPROGRESS";
    case ENOMEDIUM: return "ENOMEDIUM";
    case ECANCELED: return "ECANCELED";
    case ERESTARTSYS: return "ERESTARTSYS";
    case ERESTARTNOINTR: return "ERESTARTNOINTR";
    case ENOIOCTLCMD: return "ENOIOCTLCMD";
    case ENOTSUPP: return "ENOTSUPP";
    default: return "E?";
    }
}
