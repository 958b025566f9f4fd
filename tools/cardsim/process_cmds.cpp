// Process commands: start a program, act as a process, burn CPU, prctl,
// fork and exit, the syspage and the clock.
#include <fstream>
#include "cardsim.h"
#include "concurrent.h"
#include "kern/crash.h"
#include "kern/timekeeping.h"
#include <ctime>
#include "kern/errno.h"
#include "kern/signal.h"
#include "kern/time.h"

namespace cardsim {

namespace {

using Words = std::vector<std::string>;

// peek syspage adds its OFFSET to this base. With OFFSET at most 4095 and COUNT at most 4096 -
// OFFSET, a read stays inside the one page that starts here.
constexpr uaddr_t syspage_uaddr = 0xBFFFE000;
constexpr int max_script_depth = 4;   // run inside run: a script may not loop on itself forever
thread_local int script_depth = 0;   // per script thread (bg)

// The text goes out with its newline in one fwrite and is not used as a format string, so a % in
// it prints as it stands.
void print_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Reports the failure itself, so a caller only has to return on false. The bound max is inclusive.
bool number(Session& s, const char* what, const std::string& w, u64* v, u64 max) {
    if (parse_number(w, v, max)) return true;
    s.error("%s \"%s\" is not a number from 0 to %llu (decimal or 0x hex)", what, w.c_str(),
            static_cast<unsigned long long>(max));
    return false;
}

}  // namespace

// The scratch buffer and the maps live in the acting process's address space.
void act_as(Session& s, task_struct* t) {
    // The session's task and the current task have to change together: commands such as alloc pass
    // s.task explicitly, while calls such as sys_prctl or do_fork get no task from the session.
    s.task = t;
    s.scratch = 0;
    s.scratch_len = 0;
    s.maps.clear();
    set_current_task(t);
}

// Forks a child, makes the session act as it, execs NAME and feeds the script's lines to run_line
// on this same thread. The checks before the fork can simply return; after it, each way out has to
// put the parent back with act_as.
void cmd_run(Session& s, const Words& w) {
    if (w.size() < 3) return s.error("usage: run NAME SCRIPT [ARGS...]");
    std::ifstream in(w[2]);
    if (!in.is_open()) return s.error("run: cannot read script %s", w[2].c_str());
    // The depth is counted per thread and tested before it is raised, so four scripts can be
    // nested (depths 0 to 3) and a fifth is refused.
    if (script_depth >= max_script_depth) return s.error("run: scripts nested deeper than %d", max_script_depth);
    task_struct* child = do_fork(0);
    if (!child) return s.error("run: fork failed");
    task_struct* parent = s.task;
    act_as(s, child);
    // The program name takes the place of argv[0] and the script path is left out: "run a s.txt x
    // y" gives {a, x, y}.
    Words argv{w[1]};
    argv.insert(argv.end(), w.begin() + 3, w.end());
    if (int rc = sys_execve(w[1], argv); rc < 0) {
        do_exit(child, 1);
        act_as(s, parent);
        return s.error("run %s: exec: %s", w[1].c_str(), rc_text(rc).c_str());
    }
    std::printf("pid %d\n", child->pid);
    script_depth++;
    std::string line;
    // A line of the script can end the child or switch the session to another process, for example
    // with exit or as pid; either one ends the loop before the next line is read. A nested run
    // puts its own parent back, so the outer script carries on after it.
    while (!s.quit && !child->exited && s.task == child && std::getline(in, line)) {
        // getline removes only the \n, so a script with CRLF line ends would otherwise pass a
        // trailing \r into the last word of a command.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        run_line(s, line);
    }
    script_depth--;
    // The program lives on (as pid N acts as it again) unless it exited.
    act_as(s, parent);
}

// A program started like run's, its script on a thread of its own.
void cmd_bg(Session& s, const Words& w) {
    if (w.size() != 3) return s.error("usage: bg NAME SCRIPT");
    std::vector<std::string> lines;
    // The whole script is read before the fork, so an unreadable file leaves no child behind to
    // clean up.
    if (!read_script(w[2], &lines)) return s.error("bg: cannot read script %s", w[2].c_str());
    task_struct* child = do_fork(0);
    if (!child) return s.error("bg: fork failed");
    {
        // The exec has to run as the child, but only for this block: unlike run, bg never changes
        // s.task, and the session goes on as the process it was.
        UserScope as_child(child);
        if (int rc = sys_execve(w[1]); rc < 0) {
            do_exit(child, 1);
            return s.error("bg %s: exec: %s", w[1].c_str(), rc_text(rc).c_str());
        }
    }
    // The pid line comes before anything the script prints.
    std::printf("pid %d\n", child->pid);
    std::fflush(stdout);
    // The child has been forked and has its program by now, so if no thread takes the script it is
    // ended here, with exit code 1, instead of staying around with nothing to drive it.
    if (!concurrent_start(s, w[1], child, std::move(lines))) {
        UserScope as_child(child);
        do_exit(child, 1);
    }
}

void cmd_join(Session& s, const Words& w) {
    if (w.size() != 2) return s.error("usage: join NAME");
    task_struct* t = nullptr;
    bool failed = false;
    // Waiting for a script that has a watchdog of its own is not a
    // blocked command.
    if (s.watchdog) s.watchdog->end();
    bool found = concurrent_join(w[1], &t, &failed);
    if (s.watchdog) s.watchdog->begin(s.task);
    // This return has to come before t is used: t is still null when no script of that name was
    // found.
    if (!found) return s.error("join: no script %s is running", w[1].c_str());
    // Its failed commands printed their errors already; cardsim's status
    // counts them.
    std::printf("pid %d %s\n", t->pid, failed ? "failed" : "done");
    if (failed) s.failed = true;
}

// The words are not counted here, so the caller has to pass at least three, with the pid in w[2].
void cmd_as_pid(Session& s, const Words& w) {
    u64 pid;
    if (!number(s, "N", w[2], &pid, 0x7FFFFFFF)) return;
    task_struct* t = find_task_by_pid(int(pid));
    // Kernel threads and tasks without an mm are refused because the commands that follow work on
    // the acting process's user memory.
    if (!t || t->exited || !t->mm || t->kthread) return s.error("as pid %s: no such process", w[2].c_str());
    if (task_is_stopped(t))
        return s.error("as pid %s: the process is stopped (kill %s 18 continues it)", w[2].c_str(), w[2].c_str());
    act_as(s, t);
}

void cmd_spin(Session& s, const Words& w) {
    u64 ticks;
    if (w.size() != 2) return s.error("usage: spin TICKS");
    if (!number(s, "TICKS", w[1], &ticks, 0xFFFFFFFFull)) return;
    // The scope has to be open before the clock moves, so that the ticks pass with the CPU in user
    // mode.
    CpuModeScope user(cpu_mode::user);
    vclock_advance(u32(ticks));
}

void cmd_prctl(Session& s, const Words& w) {
    u64 option;
    if (w.size() != 2) return s.error("usage: prctl OPTION");
    if (!number(s, "OPTION", w[1], &option, 0x7FFFFFFF)) return;
    print_line(rc_text(sys_prctl(int(option), 0, 0, 0, 0)));
}

void cmd_fork(Session& s, const Words& w) {
    if (w.size() != 1) return s.error("usage: fork");
    // The session keeps acting as the parent; the printed pid is what as pid takes to switch to
    // the child.
    task_struct* c = do_fork(0);
    if (!c) return s.error("fork failed");
    std::printf("pid %d\n", c->pid);
}

// Fresh private memory for the acting process, page by page as its faults
// would take it: when memory runs out, the OOM killer chooses who pays.
void cmd_alloc(Session& s, const Words& w) {
    u64 len;
    if (w.size() != 2) return s.error("usage: alloc LENGTH");
    // A LENGTH of 0 parses correctly and then returns without allocating or printing an error.
    if (!number(s, "LENGTH", w[1], &len, 0xBFFFFFFFull) || !len) return;
    uaddr_t at = uspace_alloc(s.task, static_cast<unsigned long>(len));
    if (!at) return s.error("alloc: out of memory");
    std::printf("at 0x%08x\n", unsigned(at));
}

void cmd_exit(Session& s, const Words& w) {
    task_struct* home = s.home;
    u64 code = 0;
    if (w.size() > 2) return s.error("usage: exit [CODE]");
    if (w.size() == 2 && !number(s, "CODE", w[1], &code, 255)) return;
    if (s.task == home) return s.error("exit: cardsim's own process does not exit (quit ends cardsim)");
    task_struct* t = s.task;
    // The session moves to the home process only after the exit is done. When a run script issued
    // this command, its loop then stops and run puts its own parent back.
    do_exit(t, int(code));
    act_as(s, home);
}

void cmd_ps(Session&, const Words&) {
    std::printf("%6s %6s %6s %8s %8s %4s %s\n", "PID", "TGID", "PPID", "UTIME", "STIME", "SLOT", "COMM");
    // Pids are probed one by one from 1 to 1048575, so the list comes out in pid order and gaps
    // are skipped.
    for (int pid = 1; pid < 1 << 20; pid++) {
        task_struct* t = find_task_by_pid(pid);
        if (!t || t->exited) continue;
        std::printf("%6d %6d %6d %8llu %8llu %4d %s\n", t->pid, t->tgid, t->ppid,
                    static_cast<unsigned long long>(task_utime(t)), static_cast<unsigned long long>(task_stime(t)),
                    t->ustime_index, t->comm.c_str());
    }
}

void cmd_peek_syspage(Session& s, const Words& w) {
    u64 off, n;
    // OFFSET has to be parsed first, since the limit for COUNT depends on it: offset 4000 allows
    // at most 96 bytes. The || keeps that order and stops at the first bad number.
    if (!number(s, "OFFSET", w[2], &off, 4095) || !number(s, "COUNT", w[3], &n, 4096 - off)) return;
    std::vector<u8> buf(n);
    // A COUNT of 0 skips the access altogether, so it cannot raise a signal.
    if (int sig = n ? uspace_load(s.task, uaddr_t(syspage_uaddr + off), buf.data(), n) : 0)
        return s.error("peek syspage: the access raises signal %d", sig);
    print_line(to_hex(buf.data(), n));
}

void cmd_date(Session& s, const Words& w) {
    if (w.size() != 1) return s.error("usage: date");
    timespec now;
    getnstimeofday(&now);
    struct tm c{};
    time_t t = now.tv_sec;
    gmtime_r(&t, &c);
    char text[64];
    strftime(text, sizeof(text), "%a %b %e %H:%M:%S UTC %Y", &c);
    std::printf("%s (%lld.%09ld)\n", text, static_cast<long long>(now.tv_sec), now.tv_nsec);
}

void cmd_clock(Session& s, const Words& w) {
    if (w.size() != 1) return s.error("usage: clock");
    // jiffies_64 starts at INITIAL_JIFFIES, not at 0, so that is subtracted before ticks become
    // milliseconds. With an HZ of 250, for instance, each tick would count as 4 ms.
    std::printf("jiffies=0x%08x jiffies_64=0x%016llx ms=%llu\n", unsigned(jiffies),
                static_cast<unsigned long long>(jiffies_64),
                static_cast<unsigned long long>((jiffies_64 - u64(INITIAL_JIFFIES)) * (1000 / HZ)));
}

void cmd_kexec(Session& s, const Words& w) {
    u64 entry;
    if (w.size() == 2 && w[1] == "exec") return kernel_kexec();
    // Only the four-word form can carry -p, and any other word in that place gives the usage
    // error. ENTRY is the last word in both forms, which is why it is read with w.back().
    bool crash = w.size() == 4 && w[2] == "-p";
    if (w.size() < 3 || w.size() > 4 || w[1] != "load" || (w.size() == 4 && !crash))
        return s.error("usage: kexec load [-p] ENTRY | kexec exec");
    if (!number(s, "ENTRY", w.back(), &entry, 0xFFFFFFFFull)) return;
    print_line(rc_text(sys_kexec_load(u32(entry), crash ? KEXEC_ON_CRASH : 0)));
}

}  // namespace cardsim
