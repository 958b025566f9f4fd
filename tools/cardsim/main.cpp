// cardsim: boots the card on a board variant, loads the modules in the
// system's load order and runs commands as the card's user space.
#include <unistd.h>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include "cardsim.h"
#include "concurrent.h"
#include "kern/signal.h"
#include "hw/card.h"
#include "kern/machine.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/wait.h"
#include "kern/workqueue.h"

namespace {

// The system's load order: the switch kit's kernel module before ringpump,
// ringpump and the punt module before pktporter, the redundancy module
// before boardctl; the last three need only the kernel.  A module that has
// not been built is skipped.
const char* const load_order[] = {
    "linux_kernel_bde", "ringpump", "tarnbus", "pktporter", "boardredund",
    "boardctl", "carrierlink", "framerctl", "pinctl",
};

constexpr BoardVariant boards[] = {BoardVariant::spire, BoardVariant::quill200, BoardVariant::quill400};

struct Options {
    BoardVariant board = BoardVariant::spire;
    std::string script;   // empty: standard input
};

void usage(FILE* to) {
    std::fprintf(to, "usage: cardsim [--board spire|quill200|quill400] [--script FILE] [--root DIR]\n");
}

bool parse_board(const std::string& name, BoardVariant* v) {
    for (BoardVariant b : boards)
        if (name == board_variant_name(b)) { *v = b; return true; }
    return false;
}

// 0 to run, or the exit status.
int parse_options(int argc, char** argv, Options* opt) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], value;
        bool has_value = false;
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::fputs(cardsim::help_text(false).c_str(), stdout);
            return -1;
        }
        if (a != "--board" && a != "--script" && a != "--root") { usage(stderr); return cardsim::exit_usage; }
        if (!has_value) {
            if (i + 1 >= argc) { usage(stderr); return cardsim::exit_usage; }
            value = argv[++i];
        }
        if (a == "--board" && !parse_board(value, &opt->board)) {
            std::fprintf(stderr, "cardsim: unknown board \"%s\"\n", value.c_str());
            usage(stderr);
            return cardsim::exit_usage;
        }
        if (a == "--script") opt->script = value;
        // The host directory that holds the card's files (core files).
        if (a == "--root") coredump_set_root(value);
    }
    return 0;
}

// The console: each completed kernel line as dmesg shows it.
void console_line(const LogLine& l) {
    std::string s = l.shown() + "\n";
    std::fwrite(s.data(), 1, s.size(), stdout);
}

// A stopped machine has nothing left to shut down: report it and leave
// without tearing the card down.
[[noreturn]] void report_stop(const MachineStop& m) {
    std::printf("machine stopped: %s: %s\n", m.how.c_str(), m.why.c_str());
    if (m.how == "kexec")
        std::printf("entry 0x%08x r3=0x%08x r4=0x%08x r6=0x%08x\n", unsigned(m.entry), unsigned(m.regs[0]),
                    unsigned(m.regs[1]), unsigned(m.regs[3]));
    std::fflush(stdout);
    std::_Exit(cardsim::exit_stopped);
}

void check_stopped() {
    if (const MachineStop* m = machine_stopped()) report_stop(*m);
}

// Runs `fn`; a machine stop ends cardsim, anything else thrown is a
// failed command.
template <typename F> void guarded(cardsim::Session& s, F fn) {
    try {
        fn();
    } catch (const MachineStop& m) {
        report_stop(m);
    } catch (const std::exception& e) {
        s.error("internal: %s", e.what());
    }
    check_stopped();
}

// Deferred work runs, and the kernel threads it (or the command) woke get
// to finish what they were woken for, before the next command.
void drain(cardsim::Session& s) {
    guarded(s, [&s] {
        for (int round = 0; round < 8; ++round) {
            bool settled = kthreads_settle(500);
            if (work_drain() == 0 && settled) break;
        }
        // The host threads that took forced signals (a live dump's) end;
        // a script of its own does not wait for them (they may wait for it).
        if (!s.own_thread) signal_kicks_settle(2000);
    });
}

// A command of the process, under the watchdog.
template <typename F> void command(cardsim::Session& s, cardsim::BlockWatchdog& wd, F fn) {
    wd.begin(s.task);
    s.watchdog = &wd;
    guarded(s, fn);
    s.watchdog = nullptr;
    if (wd.end())
        s.error("the command was blocked with nothing to wake it: interrupted after %lld s",
                static_cast<long long>(cardsim::BlockWatchdog::limit.count()));
    drain(s);
}

}  // namespace

namespace cardsim {
void run_command(Session& s, BlockWatchdog& wd, const std::string& line) {
    command(s, wd, [&] { run_line(s, line); });
}
}  // namespace cardsim

namespace {

bool module_built(const std::string& name) {
    struct stat st;
    return ::stat((std::string(CARD_MODULE_DIR) + "/" + name + ".so").c_str(), &st) == 0;
}

int run(const Options& opt, std::istream& in, bool interactive) {
    Card card(opt.board);
    log_set_console(console_line);
    module_set_search_dir(CARD_MODULE_DIR);
    cardsim::Session s;
    bool booted = false;
    guarded(s, [&] { booted = card.boot(); });
    if (!booted) {
        check_stopped();
        std::printf("error: the card did not boot\n");
        std::fflush(stdout);
        std::_Exit(cardsim::exit_failed);
    }
    guarded(s, [&] {
        s.task = s.home = uspace_create_task("cardsim");
        UserScope as(s.task);
        sys_execve("cardsim");   // its own address space, with the syspage
    });
    if (!s.task) {
        std::printf("error: no user task\n");
        std::fflush(stdout);
        std::_Exit(cardsim::exit_failed);
    }
    cardsim::TarnbusHandle tarnbus_side;
    cardsim::BlockWatchdog watchdog(s.task);
    for (const char* name : load_order) {
        if (!module_built(name)) continue;
        command(s, watchdog, [&] {
            UserScope as_process(s.task);
            if (int rc = insmod(name); rc < 0) s.error("insmod %s: %s", name, cardsim::rc_text(rc).c_str());
        });
    }
    std::fflush(stdout);

    std::string line;
    while (!s.quit) {
        if (interactive) { std::fputs("cardsim> ", stdout); std::fflush(stdout); }
        if (!std::getline(in, line)) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        cardsim::run_command(s, watchdog, line);
        std::fflush(stdout);
    }
    if (interactive && !s.quit) std::fputc('\n', stdout);
    // The scripts still running in the background end first: at a quit
    // after their current command, at the end of input with their script.
    if (cardsim::concurrent_join_all(s.quit)) s.failed = true;
    std::fflush(stdout);

    // Orderly shut-down; the console is off so the output ends with the
    // last command's.
    log_set_console(nullptr);
    guarded(s, [&] {
        signal_kicks_settle(10000);
        // The programs still running go first, as their exit would take them.
        std::vector<task_struct*> programs;
        for (int pid = 2; pid < 1 << 20; pid++)
            if (task_struct* t = find_task_by_pid(pid); t && t != s.home && !t->kthread && !t->exited)
                programs.push_back(t);
        for (task_struct* t : programs) uspace_destroy_task(t);
        uspace_destroy_task(s.home);
    });
    std::fflush(stdout);
    return s.failed ? cardsim::exit_failed : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (int rc = parse_options(argc, argv, &opt)) return rc < 0 ? 0 : rc;
    std::ifstream script;
    if (!opt.script.empty()) {
        struct stat st;
        if (::stat(opt.script.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) script.open(opt.script);
        if (!script.is_open()) {
            std::fprintf(stderr, "cardsim: cannot read script %s\n", opt.script.c_str());
            return cardsim::exit_usage;
        }
    }
    std::istream& in = opt.script.empty() ? std::cin : script;
    bool interactive = opt.script.empty() && ::isatty(STDIN_FILENO);
    return run(opt, in, interactive);
}
