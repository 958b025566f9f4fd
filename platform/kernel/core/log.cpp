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

struct LogState {
    std::mutex m;
    std::deque<LogLine> lines;     // completed lines
    bool new_text_line = true;
    LogLine open;                  // valid while !new_text_line
    u64 seq = 0;
    ConsoleSink console = nullptr;
    int bugs = 0;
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
    s.open.seq = ++s.seq;
    s.lines.push_back(s.open);
    if (s.lines.size() > log_max_lines) s.lines.pop_front();
    done->push_back(s.open);
    s.open = LogLine{};
    s.new_text_line = true;
}

void log_reset() {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    s.lines.clear();
    s.new_text_line = true;
    s.open = LogLine{};
    s.bugs = 0;
}

}  // namespace

kernel_reset_hook(log_reset);

int vprintk(const char* fmt, va_list ap) {
    char buf[1024];
    va_list aq;
    va_copy(aq, ap);
    int n = std::vsnprintf(buf, sizeof(buf), fmt, aq);
    va_end(aq);
    std::string text;
    if (n >= int(sizeof(buf))) {
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(size_t(n));
    } else if (n > 0) {
        text.assign(buf, size_t(n));
    }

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
                if (!s.new_text_line) complete_line(s, &done);
                p += 3;
            } else if (c == 'd') {
                if (!s.new_text_line) complete_line(s, &done);
                p += 3;
            } else if (c == 'c') {
                p += 3;
            }
        }
        for (; *p; p++) {
            if (s.new_text_line) {
                s.open = LogLine{0, level, {}};
                s.new_text_line = false;
            }
            if (*p == '\n') complete_line(s, &done);
            else s.open.text.push_back(*p);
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
    std::vector<LogLine> out(s.lines.begin(), s.lines.end());
    if (!s.new_text_line) out.push_back(s.open);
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
    s.lines.clear();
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
    s.bugs++;
}

int bug_count() {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    return s.bugs;
}

void bug_count_reset() {
    LogState& s = L();
    std::lock_guard<std::mutex> g(s.m);
    s.bugs = 0;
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
    case ENODATA: return "ENODATA";
    case ETIME: return "ETIME";
    case ENOSR: return "ENOSR";
    case EPROTO: return "EPROTO";
    case EOVERFLOW: return "EOVERFLOW";
    case EBADFD: return "EBADFD";
    case ENOTSOCK: return "ENOTSOCK";
    case EMSGSIZE: return "EMSGSIZE";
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
