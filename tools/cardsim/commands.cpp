// The commands: user space (files, descriptors, ioctls, mappings), the
// module loader, the clock and the hardware models' test handles.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <climits>
#include <sstream>
#include <sys/stat.h>
#include "cardsim.h"
#include "hw/model.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/reboot.h"
#include "kern/time.h"

namespace cardsim {

// Formats the message, prints it as one "error:" line and marks the session failed. It returns
// nothing, so a handler can stop with "return s.error(...)". Descriptor commands such as open,
// read and ioctl print a negative kernel result through rc_text instead: that is an answer, not a
// failed command, and leaves the flag alone.
void Session::error(const char* fmt, ...) {
    // One write per line, so a script running beside this one (bg) never
    // splits it.
    va_list ap;
    va_start(ap, fmt);
    char* text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    // A negative n means the formatting itself failed. The bare format string then takes the
    // message's place, so the failure is still reported.
    std::string line = "error: " + (n >= 0 ? std::string(text, size_t(n)) : std::string(fmt)) + "\n";
    std::free(text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    failed = true;
}

namespace {

using Words = std::vector<std::string>;

// Joins the form of every table row with this name, because one command can have several rows. For
// "as" the result is "usage: as user | as root | as pid N". It goes through error, so wrong usage
// counts as a failed command.
void usage(Session& s, const std::string& name) {
    std::string forms;
    for (const auto& row : command_table())
        if (name == row.name) forms += std::string(forms.empty() ? "" : " | ") + row.form;
    s.error("usage: %s", forms.c_str());
}

// Small numbers that name things (descriptors, maps).
constexpr u64 max_index = 1u << 20;

// On failure the message is already printed, so callers just return. The range in the message is
// the caller's max, which should therefore be the real limit of the value and not a wider one.
bool get_number(Session& s, const std::string& what, const std::string& word, u64* v, u64 max) {
    if (parse_number(word, v, max)) return true;
    s.error("%s \"%s\" is not a number from 0 to %llu (decimal or 0x hex)", what.c_str(), word.c_str(),
            static_cast<unsigned long long>(max));
    return false;
}

// Parses against the full 64-bit range first, to tell two mistakes apart. A word that does not
// parse goes to get_number, which fails again and prints the usual message with max_transfer as
// the range; a number that parses but exceeds max_transfer gets the message about the limit.
bool get_count(Session& s, const std::string& what, const std::string& word, u64* v) {
    if (!parse_number(word, v, ~0ull)) return get_number(s, what, word, v, max_transfer);
    if (*v <= max_transfer) return true;
    s.error("%s %s is more than the limit of %lu bytes", what.c_str(), word.c_str(), max_transfer);
    return false;
}

bool get_hex(Session& s, const std::string& word, std::vector<u8>* bytes) {
    std::string why;
    if (parse_hex(word, bytes, &why)) return true;
    s.error("bad hex \"%s\": %s", word.c_str(), why.c_str());
    return false;
}

// An open descriptor of the simulated process.
bool get_fd(Session& s, const std::string& word, int* fd) {
    u64 v;
    if (!get_number(s, "FD", word, &v, max_index)) return false;
    // The bound of max_index (1048576) has already been applied, so the cast to int cannot change
    // the number. *fd is written only for a descriptor that is open now.
    if (!fget(int(v))) { s.error("fd %s is not open", word.c_str()); return false; }
    *fd = int(v);
    return true;
}

bool get_map(Session& s, const std::string& word, Session::Map* m) {
    u64 v;
    if (!get_number(s, "M", word, &v, max_index)) return false;
    // M is the position in s.maps, where cmd_mmap appends its results. The value is unsigned, so
    // this one comparison covers the whole range. The caller gets a copy of the entry, not a
    // reference into the vector.
    if (v >= s.maps.size()) { s.error("no map %s (mmap makes them)", word.c_str()); return false; }
    *m = s.maps[v];
    return true;
}

}  // namespace

// The scratch buffer, at least `n` bytes long.
bool scratch(Session& s, u64 n, uaddr_t* addr) {
    // One buffer per session is reused by the commands, and this function only grows it. Growing
    // moves it to a new address, so a caller must take *addr from its own call and not keep an
    // older one. The test of s.scratch makes even a request for 0 bytes allocate the first time,
    // so the address is usable.
    if (n > s.scratch_len || !s.scratch) {
        // The largest of three sizes wins: n rounded up to whole pages, twice the old length, and
        // one page. With 4096-byte pages, a first request for 1 byte gives 4096; a request for
        // 10000 with 8192 in hand rounds to 12288, but doubling gives 16384. Doubling keeps a
        // series of slowly rising sizes from allocating each time.
        kulong len = std::max<kulong>({kulong((n + PAGE_SIZE - 1) & PAGE_MASK), 2 * s.scratch_len, PAGE_SIZE});
        uaddr_t a = uspace_alloc(s.task, len);
        if (!a) { s.error("no user memory for %llu bytes", static_cast<unsigned long long>(n)); return false; }
        // The address and the length change together, and only after the allocation has succeeded.
        // After a failure the session still has its earlier buffer.
        s.scratch = a;
        s.scratch_len = len;
    }
    *addr = s.scratch;
    return true;
}

namespace {

// Copies the bytes to the start of the scratch buffer and hands back their user address. The next
// call of place overwrites them, so a command can have only one such argument at a time. An empty
// vector still gives a usable address, but nothing is written.
bool place(Session& s, const std::vector<u8>& bytes, uaddr_t* addr) {
    if (!scratch(s, bytes.size(), addr)) return false;
    if (!bytes.empty() && !uspace_poke(s.task, *addr, bytes.data(), bytes.size())) {
        s.error("cannot write the user buffer at 0x%08x", *addr);
        return false;
    }
    return true;
}

void print_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Prints nothing for n of 0, not even an empty line. ioctl_with depends on this: it calls here
// after each ioctl and passes 0 when there is no buffer to show.
void print_user_bytes(Session& s, uaddr_t addr, u64 n) {
    if (!n) return;
    std::vector<u8> buf(n);
    if (!uspace_peek(s.task, addr, buf.data(), n)) { s.error("cannot read the user buffer at 0x%08x", addr); return; }
    print_line(to_hex(buf.data(), n));
}

// Joins the words from "from" up to but not including "to", with one space between them. An empty
// range gives an empty string, which is what insmod passes on when no parameters are given:
// join(w, 2, 2).
std::string join(const Words& w, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; i++) out += (i > from ? " " : "") + w[i];
    return out;
}

// ---- General ---------------------------------------------------------------------------

void cmd_help(Session&, const Words&) { std::fputs(help_text(true).c_str(), stdout); }

void cmd_quit(Session& s, const Words& w) {
    if (w.size() != 1) return usage(s, w[0]);
    // Only raises the flag. The rest of run_line, including the delivery of pending signals, still
    // happens for this line.
    s.quit = true;
}

void cmd_dmesg(Session& s, const Words& w) {
    // Worked out before anything is printed, so that a second word other than -c ends in the usage
    // message with the log untouched.
    bool clear = w.size() == 2 && w[1] == "-c";
    if (w.size() > 2 || (w.size() == 2 && !clear)) return usage(s, w[0]);
    for (const auto& l : log_lines()) print_line(l.shown());
    if (clear) log_clear();
}

void cmd_sleep(Session& s, const Words& w) {
    u64 ms;
    if (w.size() != 2) return usage(s, w[0]);
    if (!get_number(s, "MS", w[1], &ms, 0xFFFFFFFFull)) return;
    CpuModeScope asleep(cpu_mode::idle);   // the process sleeps: its CPU time stays
    // The idle scope above must already be open when the clock moves, and it lasts until the
    // function returns. MS is at most 4294967295, so the product is about 4.3e15 and fits in 64
    // bits.
    vclock_advance_ns(ms * 1000000ull);
}

void cmd_as(Session& s, const Words& w) {
    if (w.size() == 3 && w[1] == "pid") return cmd_as_pid(s, w);
    if (w.size() != 2 || (w[1] != "user" && w[1] != "root")) return usage(s, w[0]);
    // Both words end in the same call on the acting task: "root" passes true, "user" passes false.
    // The check above has ruled out every other word, so a misspelled "root" cannot quietly drop
    // the capabilities.
    uspace_set_root(s.task, w[1] == "root");
}

// ---- Files by path -------------------------------------------------------------------

void cmd_cat(Session& s, const Words& w) {
    if (w.size() != 2) return usage(s, w[0]);
    int err = 0;
    std::string text = uspace_read_file(w[1], &err);
    if (err < 0) return s.error("cat %s: %s", w[1].c_str(), rc_text(err).c_str());
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Adds a newline only when the text lacks one, so the next command's output starts on its own
    // line. An empty file prints nothing at all.
    if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
}

void cmd_echo(Session& s, const Words& w) {
    // The ">" must stand as a word of its own, second from the end; any earlier ">" is part of the
    // text. "echo > PATH" has three words and passes: join(w, 1, 1) is empty, and the file
    // receives just a newline.
    if (w.size() < 3 || w[w.size() - 2] != ">") return usage(s, w[0]);
    std::string text = join(w, 1, w.size() - 2);
    // Strips one pair of quotes, after joining, and only when the first and last characters are
    // the same quote. "'a b'" becomes "a b"; a single quote mark alone is too short and stays.
    if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0])
        text = text.substr(1, text.size() - 2);
    const std::string& path = w.back();
    int rc = uspace_write_file(path, text + "\n");
    if (rc < 0) s.error("echo > %s: %s", path.c_str(), rc_text(rc).c_str());
}

void cmd_ls(Session& s, const Words& w) {
    if (w.size() != 2) return usage(s, w[0]);
    std::string path = w[1];
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Checked first, since a path that exists but is no directory is answered below by printing
    // it. The message shows the word as typed, with any trailing slashes that were removed from
    // path.
    if (!vfs_exists(path)) return s.error("ls %s: %s", w[1].c_str(), rc_text(-ENOENT).c_str());
    // A link to a directory (each /sys/bus/pci/devices entry) lists the
    // directory, as ls does.
    stat_k st;
    if (vfs_stat(path, &st, true) != 0 || (st.mode & S_IFMT) != S_IFDIR) return print_line(path);
    for (const auto& name : vfs_list(path)) {
        // The root already ends in a slash, so it is joined without adding one: "/" and "sys" give
        // "/sys", not "//sys".
        std::string child = (path == "/" ? "/" : path + "/") + name;
        print_line(name + (vfs_kind(child) == NodeKind::dir ? "/" : ""));
    }
}

// ---- Modules -------------------------------------------------------------------------------

// A module name is a file name in the module directory, never a path.
bool module_name_ok(const std::string& n) {
    // Neither "/" nor "." passes, so the name can hold no directory part and no suffix. The cast
    // is needed because isalnum is undefined for negative values, which a plain char can have.
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

void cmd_insmod(Session& s, const Words& w) {
    if (w.size() < 2) return usage(s, w[0]);
    if (!module_name_ok(w[1])) return s.error("insmod: bad module name \"%s\"", w[1].c_str());
    // Checks every parameter before the load starts, so a bad one leaves no module half set up.
    // "debug=1" and "debug=" pass; "debug" and "=1" are refused.
    for (size_t i = 2; i < w.size(); i++)
        if (w[i].find('=') == std::string::npos || w[i][0] == '=')
            return s.error("insmod %s: parameter \"%s\" is not param=value", w[1].c_str(), w[i].c_str());
    // The loader takes the parameters as one string, separated by spaces. Unlike the descriptor
    // commands, insmod and rmmod report a negative result through error, so a refused load or
    // unload makes the session failed.
    int rc = insmod(w[1], join(w, 2, w.size()));
    if (rc < 0) s.error("insmod %s: %s", w[1].c_str(), rc_text(rc).c_str());
}

void cmd_rmmod(Session& s, const Words& w) {
    if (w.size() != 2) return usage(s, w[0]);
    int rc = rmmod(w[1]);
    if (rc < 0) s.error("rmmod %s: %s", w[1].c_str(), rc_text(rc).c_str());
}

void cmd_lsmod(Session& s, const Words& w) {
    if (w.size() != 1) return usage(s, w[0]);
    std::printf("%-24s %s\n", "Module", "Used by");
    for (const auto& m : lsmod()) {
        std::string users;
        for (const auto& u : m.users) users += (users.empty() ? "" : ",") + u;
        std::string row = m.name;
        // Pads the name to the 24 columns of the heading but never cuts it: a name of 30
        // characters keeps all 30, and its count simply starts further right.
        row.resize(std::max<size_t>(row.size(), 24), ' ');
        row += " " + std::to_string(m.refcnt);
        if (!users.empty()) row += " " + users;
        print_line(row);
    }
}

// ---- Descriptors ---------------------------------------------------------------------------

void cmd_open(Session& s, const Words& w) {
    if (w.size() < 2 || w.size() > 4) return usage(s, w[0]);
    unsigned mode = O_RDONLY_K, extra = 0;
    // The words after the path may come in any order. Of several access modes the last one wins,
    // while nonblock is gathered in a separate variable and so survives a mode word that follows
    // it.
    for (size_t i = 2; i < w.size(); i++) {
        if (w[i] == "rdonly") mode = O_RDONLY_K;
        else if (w[i] == "wronly") mode = O_WRONLY_K;
        else if (w[i] == "rdwr") mode = O_RDWR_K;
        else if (w[i] == "nonblock") extra |= O_NONBLOCK_K;
        else return usage(s, w[0]);
    }
    int fd = sys_open(w[1], mode | extra);
    if (fd < 0) return print_line(rc_text(fd));
    std::printf("fd %d\n", fd);
}

void cmd_close(Session& s, const Words& w) {
    int fd;
    if (w.size() != 2) return usage(s, w[0]);
    if (!get_fd(s, w[1], &fd)) return;
    print_line(rc_text(sys_close(fd)));
}

void cmd_read(Session& s, const Words& w) {
    int fd;
    u64 count;
    uaddr_t buf;
    if (w.size() != 3) return usage(s, w[0]);
    // The words are checked before the buffer is requested, so a bad count or a closed descriptor
    // costs no user memory. The && chain also means only the first mistake is reported.
    if (!get_count(s, "COUNT", w[2], &count) || !get_fd(s, w[1], &fd) || !scratch(s, count, &buf)) return;
    long rc = sys_read(fd, buf, count);
    print_line(rc_text(rc));
    // A driver's read may return more than it was asked for. The smaller of the two numbers keeps
    // the dump within the bytes this command requested, while the rc line above shows the result
    // as it came.
    if (rc > 0) print_user_bytes(s, buf, std::min<u64>(u64(rc), count));
}

void cmd_write(Session& s, const Words& w) {
    int fd;
    std::vector<u8> bytes;
    uaddr_t buf;
    if (w.size() != 3) return usage(s, w[0]);
    // The hex and the descriptor are checked before place, so a refused command leaves the
    // previous contents of the scratch buffer in place.
    if (!get_hex(s, w[2], &bytes) || !get_fd(s, w[1], &fd) || !place(s, bytes, &buf)) return;
    print_line(rc_text(sys_write(fd, buf, bytes.size())));
}

// The body of both ioctl commands, which differ only in the entry point they pass. The optional
// pair of words decides what the third argument is: a plain value, the address of a filled buffer,
// the address of a zeroed buffer, or a raw address. With three words it is 0.
void ioctl_with(Session& s, const Words& w, long (*entry)(int, unsigned, kulong)) {
    int fd;
    u64 cmd;
    if (w.size() != 3 && w.size() != 5) return usage(s, w[0]);
    if (!get_number(s, "CMD", w[2], &cmd, 0xFFFFFFFFull)) return;
    kulong arg = 0;
    u64 shown = 0;   // bytes of the buffer to show after the call
    if (w.size() == 5) {
        const std::string& how = w[3];
        std::vector<u8> bytes;
        uaddr_t buf;
        u64 n;
        if (how == "value") {
            if (!parse_value32(w[4], &arg)) return s.error("V \"%s\" is not a 32-bit number", w[4].c_str());
        } else if (how == "in" || how == "inout") {
            if (!get_hex(s, w[4], &bytes) || !place(s, bytes, &buf)) return;
            arg = buf;
            // For "in" shown stays 0, because the buffer is input only. For "inout" the same
            // number of bytes is read back from the same place, so whatever the driver changed is
            // visible.
            if (how == "inout") shown = bytes.size();
        } else if (how == "out") {
            if (!get_count(s, "N", w[4], &n)) return;
            if (!place(s, std::vector<u8>(n, 0), &buf)) return;   // the driver sees zeros
            arg = buf;
            shown = n;
        } else if (how == "ptr") {
            u64 a;
            // The address is passed on as given and is not tested here, so a script can see how
            // the driver answers a bad pointer. It is not treated as a buffer to show afterwards.
            if (!get_number(s, "ADDR", w[4], &a, 0xFFFFFFFFull)) return;
            arg = kulong(a);
        } else {
            return usage(s, w[0]);
        }
    }
    // Comes last, so mistakes in the argument words are reported ahead of a closed descriptor. By
    // now the scratch buffer may already hold the new bytes.
    if (!get_fd(s, w[1], &fd)) return;
    print_line(rc_text(entry(fd, unsigned(cmd), arg)));
    // Here arg is a buffer address only when shown is not 0; for value, ptr and the short form
    // shown is 0 and arg is not read as memory. The buffer is shown even after a negative rc, so a
    // script can see what a failed call left in it.
    print_user_bytes(s, arg, shown);
}

void cmd_ioctl(Session& s, const Words& w) { ioctl_with(s, w, sys_ioctl); }
void cmd_compat_ioctl(Session& s, const Words& w) { ioctl_with(s, w, sys_compat_ioctl); }

void cmd_poll(Session& s, const Words& w) {
    int fd;
    u64 ms;
    if (w.size() != 3) return usage(s, w[0]);
    // No endless wait: with virtual time nothing else would ever wake it.
    if (!get_number(s, "TIMEOUT_MS", w[2], &ms, INT_MAX) || !get_fd(s, w[1], &fd)) return;
    pollfd_k p{fd, short(POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLWRNORM), 0};
    // A negative timeout means waiting without end. The limit of INT_MAX keeps the cast from
    // producing one: 4294967295 would otherwise arrive as -1.
    int rc = sys_poll(&p, 1, int(ms));
    if (rc < 0) return print_line(rc_text(rc));
    // A timeout is not an error and prints revents=0x0000. The step through u16 stops a set top
    // bit of the short from spreading: 0x8000 would otherwise print as 0xffff8000.
    std::printf("revents=0x%04x\n", unsigned(u16(p.revents)));
}

void cmd_mmap(Session& s, const Words& w) {
    int fd;
    u64 len, off = 0;
    if (w.size() != 3 && w.size() != 4) return usage(s, w[0]);
    if (!get_number(s, "LENGTH", w[2], &len, 0xFFFFFFFFull)) return;
    // The offset reaches 36-bit physical addresses, as mmap2's page offset does.
    if (w.size() == 4 && !get_number(s, "OFFSET", w[3], &off, 0xFFFFFFFFull << PAGE_SHIFT)) return;
    if (!get_fd(s, w[1], &fd)) return;
    // The shift below would silently drop the low bits and map the start of the page instead. With
    // 4096-byte pages, offset 0x1010 would become page 1, so it is answered with EINVAL before the
    // call.
    if (off & (PAGE_SIZE - 1)) return print_line(rc_text(-EINVAL));
    // A shared mapping can be writable only if the file was opened for writing, so the protection
    // follows the descriptor. A file opened rdonly can still be mapped, for reading. get_fd above
    // has established that fget finds the descriptor.
    unsigned prot = PROT_READ_K | (fget(fd)->f_mode & FMODE_WRITE ? PROT_WRITE_K : 0);
    long rc = sys_mmap(0, len, prot, MAP_SHARED_K, fd, off >> PAGE_SHIFT);
    if (rc < 0) return print_line(rc_text(rc));
    // Entries go on the end, so the index printed below is the M that peek and poke take, and
    // earlier numbers keep their meaning.
    s.maps.push_back({uaddr_t(rc), kulong(len)});
    std::printf("map %zu at 0x%08x\n", s.maps.size() - 1, unsigned(rc));
}

// Parses OFFSET and checks that n bytes from there stay inside the map. n must already be known,
// which is why peek and poke parse their count or bytes first.
bool map_range(Session& s, const Session::Map& m, const std::string& off_word, u64 n, u64* off) {
    if (!get_number(s, "OFFSET", off_word, off, 0xFFFFFFFFull)) return false;
    // The offset is at most 32 bits and is added in 64, so the sum does not wrap round to a small
    // number. In a map of 4096 bytes, offset 4092 with 4 bytes gives 4096 and passes; with 5 bytes
    // it gives 4097 and is refused.
    if (*off + n > m.len) {
        s.error("OFFSET %s and %llu bytes go past the map's %u bytes", off_word.c_str(),
                static_cast<unsigned long long>(n), unsigned(m.len));
        return false;
    }
    return true;
}

void cmd_peek(Session& s, const Words& w) {
    Session::Map m;
    u64 off, n;
    if (w.size() != 4) return usage(s, w[0]);
    // Must come before get_map, which would reject "syspage" as not being a number.
    if (w[1] == "syspage") return cmd_peek_syspage(s, w);
    if (!get_map(s, w[1], &m) || !get_count(s, "COUNT", w[3], &n) || !map_range(s, m, w[2], n, &off)) return;
    std::vector<u8> buf(n);
    // A count of 0 skips the read, yet the line below is still printed. This differs from
    // print_user_bytes, which stays silent for 0 bytes.
    if (n && !uspace_peek(s.task, uaddr_t(m.addr + off), buf.data(), n))
        return s.error("peek: map %s at 0x%08llx is not readable", w[1].c_str(),
                       static_cast<unsigned long long>(m.addr + off));
    print_line(to_hex(buf.data(), n));
}

void cmd_poke(Session& s, const Words& w) {
    Session::Map m;
    u64 off;
    std::vector<u8> bytes;
    if (w.size() != 4) return usage(s, w[0]);
    if (!get_map(s, w[1], &m) || !get_hex(s, w[3], &bytes) || !map_range(s, m, w[2], bytes.size(), &off)) return;
    if (!uspace_poke(s.task, uaddr_t(m.addr + off), bytes.data(), bytes.size()))
        s.error("poke: map %s at 0x%08llx is not writable", w[1].c_str(),
                static_cast<unsigned long long>(m.addr + off));
}

// ---- Hardware models ----------------------------------------------------------------------

// A word the hw command itself reads: "missing OFF" when it is not there.
bool hw_word(Session& s, const Words& w, size_t i, const char* what, u64 max, u64* v) {
    // i counts from the start of the command line, so 3 is the first word after the action. The
    // message below reads w[1] and w[2]; callers must have made sure that there are at least three
    // words.
    if (i < w.size()) return get_number(s, what, w[i], v, max);
    s.error("hw %s %s: missing %s", w[1].c_str(), w[2].c_str(), what);
    return false;
}

// n is the largest number of words allowed, counting "hw", the model's name and the action. "get
// OFF" therefore allows 4, and "set OFF VALUE" allows 5.
bool hw_no_more(Session& s, const Words& w, size_t n, const char* form) {
    if (w.size() <= n) return true;
    s.error("hw %s %s: too many arguments (usage: hw NAME %s)", w[1].c_str(), w[2].c_str(), form);
    return false;
}

void cmd_hw(Session& s, const Words& w) {
    // Only the exact two words are the list form. With a further word, "list" is looked up below
    // as the name of a model.
    if (w.size() == 2 && w[1] == "list") {
        for (HwModel* m : hw_all()) print_line(m->name());
        return;
    }
    if (w.size() < 3) return usage(s, w[0]);
    HwModel* m = hw_find(w[1]);
    if (!m) return s.error("no hardware model \"%s\" (hw list shows them)", w[1].c_str());
    const std::string& what = w[2];
    u64 off, value;
    // get, set, log and clear are handled here through the common model interface. Any other word
    // is left to the model itself in the last branch, so a new model action needs no change in
    // this function.
    if (what == "get" || what == "set") {
        bool set = what == "set";
        if (!hw_no_more(s, w, set ? 5 : 4, set ? "set OFF VALUE" : "get OFF")) return;
        unsigned width = 0;
        if (!hw_word(s, w, 3, "OFF", ~0ull, &off)) return;
        // The width depends on the register, so it is asked for after OFF is parsed and before
        // VALUE is judged. A width of 0 is taken to mean that the model has no registers.
        width = m->handle_width(off);
        if (!width) return s.error("hw %s: the model has no registers", w[1].c_str());
        if (!set) {
            if (!m->handle_get(off, &value)) return s.error("hw %s: no register at %s", w[1].c_str(), w[3].c_str());
            std::printf("0x%08llx\n", static_cast<unsigned long long>(value));
            return;
        }
        if (w.size() < 5) return s.error("hw %s set: missing VALUE", w[1].c_str());
        // Shifting a 64-bit value by 64 is undefined, so that width gets its own case. For the
        // others, 16 bits give 0xffff and 32 bits give 0xffffffff.
        u64 max = width >= 64 ? ~0ull : (1ull << width) - 1;
        // The same two steps as in get_count: a word that does not parse gets the usual message
        // with this register's range, and one that is too wide gets its own message below. The
        // void cast drops the bool so it can be returned from here.
        if (!parse_number(w[4], &value, ~0ull)) return void(get_number(s, "VALUE", w[4], &value, max));
        // Refused and not cut to fit: 0x10000 for a 16-bit register would otherwise be written as
        // 0, and the script would never notice.
        if (value > max)
            return s.error("hw %s set: VALUE %s is wider than the register's %u bits", w[1].c_str(), w[4].c_str(), width);
        if (!m->handle_set(off, value)) s.error("hw %s: no register at %s to set", w[1].c_str(), w[3].c_str());
    } else if (what == "log" && !(w.size() == 4 && w[3] == "clear")) {
        // "log clear" does not reach this branch: its condition lets that form through to the next
        // one. Any other fourth word must be a count.
        if (!hw_no_more(s, w, 4, "log [N]")) return;
        // A bus model's log is its transactions, not its register accesses.
        std::string own;
        // The model is asked only when N is absent. If it does not handle "log", the text in own
        // is ignored and the general access log is printed; with N the access log is always the
        // one shown.
        if (w.size() == 3 && m->handle_action({"log"}, &own)) return void(std::fputs(own.c_str(), stdout));
        const auto& log = m->log();
        u64 n = log.size();
        if (w.size() == 4 && !get_count(s, "N", w[3], &n)) return;
        // Starts n entries before the end. With 10 entries, N of 3 prints 7 to 9; N of 50 is cut
        // to 10 and starts at 0, where a plain subtraction would wrap round.
        for (size_t i = log.size() - std::min<u64>(n, log.size()); i < log.size(); i++) print_line(log[i].text());
    } else if (what == "clear" || what == "log") {
        if (!hw_no_more(s, w, what == "log" ? 4 : 3, what == "log" ? "log clear" : "clear")) return;
        // A model whose log its own engine writes clears it under its lock.
        std::string ignored;
        // The model gets the first chance to clear. The general clear_log runs only if it does not
        // take the action, so the log is not cleared by both.
        if (!m->handle_action({"log", "clear"}, &ignored)) m->clear_log();
    } else {
        std::string out;
        // The action's own name stays as the first argument, followed by its words, the same
        // layout as the {"log"} and {"log", "clear"} calls above.
        Words args(w.begin() + 2, w.end());
        // out has two uses: the output when the action succeeds, and the reason when it fails. A
        // model that gives no reason is reported as "failed".
        if (!m->handle_action(args, &out))
            return s.error("hw %s %s: %s", w[1].c_str(), what.c_str(), out.empty() ? "failed" : out.c_str());
        std::fputs(out.c_str(), stdout);
        if (!out.empty() && out.back() != '\n') std::fputc('\n', stdout);
    }
}

// ---- The machine -----------------------------------------------------------------------------

void cmd_reboot(Session& s, const Words& w) {
    if (w.size() > 2) return usage(s, w[0]);
    u32 cmd = LINUX_REBOOT_CMD_RESTART;
    uaddr_t arg = 0;
    if (w.size() == 2) {
        // RESTART2 passes a command string that the kernel reads from user memory, so the word is
        // copied there with a closing NUL. Without a word the command is a plain restart and the
        // address stays 0.
        std::vector<u8> text(w[1].begin(), w[1].end());
        text.push_back(0);
        if (!place(s, text, &arg)) return;
        cmd = LINUX_REBOOT_CMD_RESTART2;
    }
    // Returns only when refused; a restart stops the machine.
    print_line(rc_text(sys_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, cmd, arg)));
}

}  // namespace

// The one list behind dispatch, usage and help. run_line takes the first row whose name matches,
// so rows that share a name must share a handler too: the handler of a later row is not reached.
// Row order is also the order of the help text.
const std::vector<CommandRow>& command_table() {
    // Built on the first call and kept for the life of the program. The language makes that first
    // construction happen once even when several threads arrive together, as scripts on their own
    // threads can.
    static const std::vector<CommandRow> rows = {
        {"help", "help", "this list, then each hardware model's actions", cmd_help},
        {"quit", "quit", "stop at once", cmd_quit},
        {"dmesg", "dmesg [-c]", "the kernel log as <N>text lines; -c then clears it", cmd_dmesg},
        {"cat", "cat PATH", "print a file", cmd_cat},
        {"echo", "echo TEXT > PATH", "write TEXT and a newline to a file", cmd_echo},
        {"ls", "ls PATH", "list a directory (directories end in /)", cmd_ls},
        {"insmod", "insmod NAME [param=value ...]", "load NAME.so from the module directory", cmd_insmod},
        {"rmmod", "rmmod NAME", "unload a module", cmd_rmmod},
        {"lsmod", "lsmod", "loaded modules, their use counts and users", cmd_lsmod},
        {"open", "open PATH [rdonly|wronly|rdwr] [nonblock]", "open a file (rdonly by default) -> fd N", cmd_open},
        {"close", "close FD", "close a descriptor -> rc=R", cmd_close},
        {"read", "read FD COUNT", "read up to COUNT bytes -> rc=R, then the bytes in hex", cmd_read},
        {"write", "write FD HEX", "write the bytes -> rc=R", cmd_write},
        {"ioctl", "ioctl FD CMD [value V | in HEX | inout HEX | out N | ptr ADDR]",
         "ioctl with argument 0, V, a user buffer holding HEX (or N zero bytes), or a raw user"
         " address -> rc=R, then the buffer in hex after inout and out",
         cmd_ioctl},
        {"compat_ioctl", "compat_ioctl FD CMD [...]", "as ioctl, through the compat entry", cmd_compat_ioctl},
        {"poll", "poll FD TIMEOUT_MS", "wait for input, output or an error, moving virtual time -> revents=0x..",
         cmd_poll},
        {"mmap", "mmap FD LENGTH [OFFSET]", "map the file shared at page-aligned OFFSET -> map M at ADDR",
         cmd_mmap},
        {"peek", "peek M OFFSET COUNT", "read COUNT bytes of map M -> the bytes in hex", cmd_peek},
        {"poke", "poke M OFFSET HEX", "write the bytes into map M", cmd_poke},
        {"as", "as user", "drop every capability (CAP_SYS_ADMIN and the rest)", cmd_as},
        {"as", "as root", "regain them", cmd_as},
        {"reboot", "reboot [CMD]",
         "restart the card through the reboot system call (RESTART2 with CMD): the reboot notifiers run, then"
         " the board's restart hook, and cardsim reports the machine stop and exits 3; as user -> rc=-1 EPERM",
         cmd_reboot},
        {"as", "as pid N", "act as process N from now on (its own memory: maps and buffers start afresh)",
         cmd_as},
        {"run", "run NAME SCRIPT [ARGS...]",
         "fork a process from the acting one, exec NAME with the argument vector NAME ARGS... and run the"
         " SCRIPT file's commands as it -> pid N; the program lives on until it exits",
         cmd_run},
        {"bg", "bg NAME SCRIPT",
         "as run, but the SCRIPT file's commands run on a thread of their own while the next commands go on"
         " -> pid N (a blocked command blocks only its own script)",
         cmd_bg},
        {"join", "join NAME",
         "wait until bg NAME's script has ended -> pid N done, or pid N failed when one of its commands failed",
         cmd_join},
        {"thread", "thread SCRIPT",
         "the acting program starts a thread (clone with CLONE_VM and CLONE_THREAD) -> thread N; the thread runs"
         " the SCRIPT file's commands as itself on a host thread of its own, concurrently with the commands that"
         " follow (their output lines interleave), and lives on after it; join threadN waits for the script",
         cmd_thread},
        {"threads", "threads [PID]", "the threads of process PID (the acting one by default): tid, group, state (R, or T"
         " stopped), name", cmd_threads},
        {"ptrace", "ptrace PID REQUEST [ADDR] [DATA|in HEX]",
         "the ptrace system call (26) as the acting process -> rc=R; DATA is a raw user address, in HEX places the"
         " bytes in user memory and passes their address. 0x4221 dumps PID's process live (DATA: the 16-byte"
         " {nice, I/O priority, oom_adj, core limit} record, or 0 for the defaults); 16 attaches (the tracee is"
         " stopped), 17 detaches, 0 is TRACEME",
         cmd_ptrace},
        {"fork", "fork", "fork the acting process -> pid N", cmd_fork},
        {"alloc", "alloc LENGTH",
         "map LENGTH bytes of fresh private memory into the acting process -> at ADDR (when memory runs out the"
         " OOM killer picks a process to kill)",
         cmd_alloc},
        {"exit", "exit [CODE]", "the acting process exits; cardsim acts as its own process again", cmd_exit},
        {"spin", "spin TICKS", "the acting process burns TICKS timer ticks of user CPU", cmd_spin},
        {"prctl", "prctl OPTION", "prctl(OPTION, 0, 0, 0, 0) -> rc=R (17 claims a syspage CPU-time slot)",
         cmd_prctl},
        {"ps", "ps", "the processes: pid, group, parent, CPU ticks, syspage slot, name", cmd_ps},
        {"peek", "peek syspage OFFSET COUNT", "read the acting process's syspage (at 0xBFFFE000) -> hex",
         cmd_peek},
        {"clock", "clock", "jiffies, jiffies_64 and the milliseconds since boot", cmd_clock},
        {"date", "date", "the system time (UTC) and seconds since 1970", cmd_date},
        {"kexec", "kexec load [-p] ENTRY",
         "load a stand-in next kernel entered at ENTRY (-p: the crash kernel, entered when the kernel crashes)"
         " -> rc=R",
         cmd_kexec},
        {"kexec", "kexec exec", "reboot into the loaded kernel (the machine stops with its entry registers)",
         cmd_kexec},
        {"kill", "kill PID SIG",
         "send signal SIG (a number) as the acting process -> rc=R; without a handler the default action runs:"
         " SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGALRM, SIGXCPU, SIGXFSZ, SIGSYS dump core;"
         " SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU stop the whole group (-> pid N stopped by signal S), SIGCONT"
         " continues it",
         cmd_kill},
        {"load", "load ADDR COUNT",
         "the acting program reads its own memory -> hex; a bad access delivers SIGSEGV or SIGBUS", cmd_load},
        {"store", "store ADDR HEX", "the acting program writes its own memory; a bad access delivers its signal",
         cmd_store},
        {"reg", "reg NAME VALUE", "set a user register of the acting program (r0..r31, nip, msr, lr, ctr, xer, ccr)",
         cmd_reg},
        {"ulimit", "ulimit core BYTES|unlimited", "the acting program's core size limit (RLIMIT_CORE)", cmd_ulimit},
        {"wait", "wait [PID] [nohang] [untraced] [continued]",
         "collect an ended child (sleeping until one ends, unless nohang) -> pid N status 0x.. (0x80: core dumped),"
         " or rc=0 (nohang, none yet) / ECHILD; untraced also reports a stopped child (status 0xNN7f), continued"
         " one that went on (0xffff)",
         cmd_wait},
        {"catch", "catch SIG", "the acting program handles SIG (it is delivered and the program lives on)",
         cmd_catch},
        {"cores", "cores", "the files in the --root directory (core files): name, size, mode", cmd_cores},
        {"sleep", "sleep MS", "move the virtual clock on by MS milliseconds (the process sleeps)", cmd_sleep},
        {"serial", "serial cpld-uart",
         "fit the UART whose DTR, DSR and RI go through the CPLD (at CCSR + 0x4500, model uart4500) as the next"
         " 8250 line -> line N",
         cmd_serial},
        {"hw", "hw list", "the hardware models by name", cmd_hw},
        {"hw", "hw NAME get OFF", "read a register through the model's test handle", cmd_hw},
        {"hw", "hw NAME set OFF VALUE",
         "set a register through the test handle; VALUE must fit the register (32 bits, 16 for the MII buses)",
         cmd_hw},
        {"hw", "hw NAME log [N]",
         "the model's last N register accesses (all by default; N at most the COUNT limit); for an I2C bus "
         "(i2c0..i2c3) without N: its transactions (address, direction, bytes, ack)",
         cmd_hw},
        {"hw", "hw NAME clear", "forget the model's access log (also: hw NAME log clear)", cmd_hw},
        {"hw", "hw NAME ACTION ARGS...",
         "a model action (listed below); a bad argument is an error that names it (missing SLOT, no such line, a"
         " value wider than its field, an access past a BAR's end)",
         cmd_hw},
        {"net", "net add NAME [VRFID] [MAC]", "a test Ethernet device, up, in the VRF (0 by default)", cmd_net},
        {"net", "net addr DEV A.B.C.D/LEN|A:B::C/LEN", "an IPv4 or IPv6 address (and its routes) on a device", cmd_net},
        {"net", "net forwarding DEV|all 0|1", "IPv4 forwarding of a device, or of init_net and all its devices", cmd_net},
        {"net", "net neigh DEV A.B.C.D MAC", "a neighbour entry", cmd_net},
        {"net", "net inject DEV FILE|HEX [cpu N]",
         "frames of a pcap file, or one frame in hex, as received on a test device (by CPU N, 0 by default)",
         cmd_net},
        {"net", "net capture DEV FILE", "what a test device sent since the last capture, written as pcap", cmd_net},
        {"net", "net ioctl DEV CMD [VALUE]",
         "a device ioctl (SIOCSIFPUNT, SIOCGIFVRFID, SIOCGIFEXTSTATS..., or a number) naming DEV, the value in"
         " the index field, on a socket of the acting process -> rc=R, then value=V or the statistics record in"
         " hex",
         cmd_net},
        {"asf", "asf policy add in|out|fwd SRC/LEN DST/LEN REMOTE LOCAL|any [VRFID]",
         "an IPsec policy with one tunnel template, in VRF 4 unless named -> its index and whether the fast path"
         " holds it",
         cmd_asf},
        {"asf", "asf sa add SPI REMOTE LOCAL esp|ah [VRFID]", "an IPsec SA (tunnel REMOTE to LOCAL), in VRF 4 unless named",
         cmd_asf},
        {"asf", "asf map ID DEV", "maps fast-path interface ID to the Ethernet device DEV of VRF 4 (ASFMapInterface)",
         cmd_asf},
        {"asf", "asf mcast send SRC GROUP [COUNT]",
         "IPv4 multicast UDP packets handed to the fast path's multicast queue from CPU 0, then the CPUs take their"
         " interrupts -> the polls (cpu -> packets)",
         cmd_asf},
        {"asf", "asf flows", "the fast path's flows: addresses, protocol, IPsec-outbound mark, packet counts", cmd_asf},
        {"asf", "asf gate", "the multicast gate ulMulticastSpdStatus_g", cmd_asf},
        {"asf", "asf esp", "what the IPsec engine's null transform would have encrypted and sent, in order", cmd_asf},
        {"asf", "asf stats", "the fast path's per-CPU counters and the multicast queue's node pool", cmd_asf},
        {"socket", "socket FAMILY TYPE [PROTO]",
         "a socket of the acting process in its VRF (inet|netlink|N, dgram|stream|raw|N) -> fd=N or rc=R", cmd_socket},
        {"setsockopt", "setsockopt FD LEVEL OPT VALUE|\"TEXT\"|hex:HEX [LEN]",
         "an option by number (LEVEL socket|ip|N): the int VALUE, the TEXT and a NUL (\"\" only the NUL), or raw"
         " bytes; LEN bytes of it (its own length by default) -> rc=R",
         cmd_sockopt},
        {"getsockopt", "getsockopt FD LEVEL OPT [LEN]",
         "an option by number into LEN bytes (4) -> rc=R, then value=HEX len=L (the bytes it wrote)", cmd_sockopt},
        {"bind", "bind FD A.B.C.D:PORT", "binds an IPv4 datagram socket -> rc=R", cmd_bind},
        {"recvmsg", "recvmsg FD [LEN] [CTLLEN]",
         "one datagram or netlink message: rc=R, its bytes in hex, flags, then each control message as"
         " cmsg level=L type=T HEX",
         cmd_recvmsg},
        {"netlink", "netlink link set DEV vrf|netns|alias|mtu|name VALUE...",
         "a link change through a routing-netlink socket of the acting process (several KEY VALUE pairs;"
         " netns takes a pid, skip adds the attribute that cancels it) -> its acknowledgement error=E",
         cmd_netlink},
        {"netlink", "netlink link show DEV", "the device's link message, attribute by attribute", cmd_netlink},
        {"netlink", "netlink hex HEX", "netlink messages in hex as sent -> each reply in hex", cmd_netlink},
        {"syscall", "syscall NR [ARGS...]", "system call NR with up to six arguments (numbers) -> rc=R", cmd_syscall},
        {"filter", "filter replace ipv4|ipv6 HEX|FILE",
         "replace the filter table: the request (96-byte header, then the entries) in hex or a file (hex text or"
         " raw); cardsim fills in the old-counters count and buffer -> rc=R, then the old rules' counters",
         cmd_filter},
        {"filter", "filter setopt ipv4|ipv6 replace|add-counters|OPT HEX|FILE [LEN]",
         "a raw filter socket option with these bytes and length (LEN: the bytes' own by default) -> rc=R",
         cmd_filter},
        {"filter", "filter show ipv4|ipv6", "the filter table's hooks, then each rule's counters, log byte and bytes",
         cmd_filter},
        {"route", "route flush [VRFID]", "flush the VRF's IPv4 route cache (0 by default)", cmd_route},
        {"route", "route cache on|off [VRFID]", "switch the VRF's IPv4 route cache on or off", cmd_route},
        {"route", "route stat [VRFID]", "route cache state and statistics", cmd_route},
    };
    return rows;
}

// Word-wraps `text` to `width` columns, every line after the first
// indented by `indent`.
std::string wrap(const std::string& text, size_t indent, size_t width) {
    std::string out, line, word;
    std::istringstream words(text);
    while (words >> word) {
        // The first line is taken to start at column indent already, so the same room applies to
        // each line. The 1 is the joining space: with indent 44 and width 100, a line of 50
        // characters takes a word of 5 (exactly 100) but not one of 6. A word too long for any
        // line is placed alone and not split.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line has not been added to out yet. Empty text still gives one newline, so each
    // help entry ends its line.
    return out + line + "\n";
}

std::string help_text(bool with_models) {
    constexpr size_t form_width = 44, width = 100;
    std::string out = "Commands:\n";
    for (const auto& row : command_table()) {
        std::string line = std::string("  ") + row.form;
        // The form needs at least one blank before the description. Including its two leading
        // spaces it may be 43 characters long and is padded to 44; from 44 on, the description
        // starts on the next line at the same column.
        if (line.size() + 1 > form_width) line += "\n" + std::string(form_width, ' ');
        else line.resize(form_width, ' ');
        out += line + wrap(row.what, form_width, width);
    }
    // The limit is taken from max_transfer itself, so the help stays in step with what get_count
    // accepts.
    out += wrap("Numbers are decimal or 0x hex; HEX is pairs of hex digits; COUNT and N are at most " +
                    std::to_string(max_transfer) +
                    ". A negative rc is the kernel's answer, shown with its errno name (rc=-25 ENOTTY)."
                    " Lines starting \"error:\" are failed commands, and cardsim then exits 1 at the end."
                    " # starts a comment. After every command deferred work runs and the kernel threads it"
                    " woke run until they sleep again; virtual time moves only"
                    " by sleep and by poll timeouts. A command blocked for 2 s of real time with nothing"
                    " to wake it is interrupted as by a signal (rc=-512 ERESTARTSYS) and fails; one still"
                    " blocked 2 s after that ends cardsim with status 4 (\"a command is blocked and cannot be"
                    " interrupted; giving up\"). Scripts started by bg run at the same time as the next"
                    " commands: each has its own watchdog, and at the end of input cardsim waits for them"
                    " (quit stops them after their current command).",
                0, width);
    if (!with_models) return out;
    std::string models;
    for (HwModel* m : hw_all())
        for (const auto& l : m->handle_help()) models += "  " + l + "\n";
    // The heading appears only if at least one model has a help line.
    if (!models.empty()) out += "Hardware models (hw NAME ACTION ARGS...):\n" + models;
    return out;
}

namespace {
// What may still run once the acting task has exited: nothing that acts as it.
bool needs_no_task(const Words& w) {
    // Compared with the first word only, so all forms of a listed command pass. A new command that
    // acts through s.task does not belong in this list.
    static const char* const ok[] = {"help", "quit", "dmesg", "ps", "threads", "cores", "hw", "clock", "date"};
    for (const char* n : ok)
        if (w[0] == n) return true;
    // "as pid N" is the way out of an exited task, because it picks another process. "as user" and
    // "as root" would change the exited task itself and are refused.
    return w[0] == "as" && w.size() == 3 && w[1] == "pid";
}
}  // namespace

// Runs one line of a script: finds the command, checks that its task can still act, runs the
// handler as that task and then delivers pending signals. A line with no words does nothing and is
// not an error.
void run_line(Session& s, const std::string& line) {
    Words w = split_words(line);
    if (w.empty()) return;
    for (const auto& row : command_table()) {
        if (w[0] == row.name) {
            // The task may be ended by something running on another host thread, hence the atomic
            // load. The acquire order makes what was written before the flag was set visible here.
            // Sessions without a task skip the test.
            if (s.task && __atomic_load_n(&s.task->exited, __ATOMIC_ACQUIRE) && !needs_no_task(w))
                return s.error("%s: the acting task, pid %d (%s), has exited: nothing can act as it (as pid N acts as"
                               " a live process)",
                               w[0].c_str(), s.task->pid, s.task->comm.c_str());
            // Both scopes are set up from s.task before the handler runs and stay open until the
            // return, closing in reverse order. The handler and the signal delivery after it
            // therefore run inside them.
            TaskRunScope run(s.task);
            UserScope as_process(s.task);
            row.run(s, w);
            // Signals are delivered after the command, so the handler has finished printing its
            // result by then. It must stay inside the two scopes, since it still belongs to the
            // acting process.
            deliver_pending(s);
            return;
        }
    }
    // The word may be any bytes at all: show it readably.
    std::string shown;
    // The loop variable is unsigned because isprint is undefined for negative values, and so that
    // the hex has two digits. The byte 0x1b is shown as the four characters \x1b and cannot
    // disturb a terminal; printable characters stay as they are.
    for (unsigned char c : w[0]) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        shown += std::isprint(c) ? std::string(1, char(c)) : std::string(esc);
    }
    s.error("unknown command \"%s\" (help lists them)", shown.c_str());
}

}  // namespace cardsim
