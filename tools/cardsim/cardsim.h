// cardsim: the virtual card's user space.  One simulated process (a task
// with its own address space) runs every command; the command table below
// both dispatches and documents them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "hw/model.h"
#include "kern/task.h"
#include "kern/types.h"

namespace cardsim {

// cardsim's exit statuses: a command failed; a bad option; the machine
// stopped (a restart, a crash); a command stayed blocked even through the
// watchdog's signal (an uninterruptible wait: a deadlock, as a rule).
constexpr int exit_failed = 1, exit_usage = 2, exit_stopped = 3, exit_stuck = 4;

// Reads, writes and buffers larger than this are refused with a message:
// the simulated user memory is real card RAM and a typo should not eat it.
constexpr unsigned long max_transfer = 1ul << 20;

class BlockWatchdog;

struct Session {
    task_struct* task = nullptr;   // the process commands act as
    task_struct* home = nullptr;   // cardsim's own process
    bool failed = false;      // some command printed an error
    bool own_thread = false;  // a script on a host thread of its own (bg, thread): a stop sleeps there
    bool quit = false;
    BlockWatchdog* watchdog = nullptr;   // watching the command that runs now

    struct Map { uaddr_t addr; kulong len; };
    std::vector<Map> maps;    // "map M" indexes this

    // One scratch buffer in user memory for read, write and ioctl data; it
    // only grows (user memory has no free in this process).
    uaddr_t scratch = 0;
    kulong scratch_len = 0;

    // "error: <text>" on stdout, in order with everything else; the
    // command counts as failed.
    void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Interrupts a command that stays blocked for `limit` of real time (it can
// only be waiting for something that never comes), as a signal would: the
// blocked call returns -ERESTARTSYS.  One that ignores the signal as long
// again, with the virtual clock standing still, ends cardsim (exit_stuck).
class BlockWatchdog {
public:
    static constexpr std::chrono::seconds limit{2};
    // A command still moving the virtual clock is interrupted only after
    // this long (it works through virtual time rather than waits).
    static constexpr std::chrono::seconds busy_limit{60};
    explicit BlockWatchdog(task_struct* t);
    ~BlockWatchdog();
    BlockWatchdog(const BlockWatchdog&) = delete;
    BlockWatchdog& operator=(const BlockWatchdog&) = delete;
    void begin(task_struct* acting);   // a command of `acting` starts
    bool end();     // it ended; true when it had to be interrupted
private:
    void loop();
    task_struct* task_;
    std::mutex m_;
    std::condition_variable cv_;
    u64 generation_ = 0;
    bool busy_ = false, fired_ = false, stop_ = false;
    std::thread thread_;   // last: starts once the rest is set up
};

// One row of the command table (help prints the rows in order).
struct CommandRow {
    const char* name;        // first word
    const char* form;        // how it is written
    const char* what;        // what it does
    void (*run)(Session&, const std::vector<std::string>& words);
};
const std::vector<CommandRow>& command_table();
// net.cpp: the network commands.
void cmd_net(Session& s, const std::vector<std::string>& words);
// asf.cpp: the fast-path commands.
void cmd_asf(Session& s, const std::vector<std::string>& words);
// sock_cmds.cpp: sockets, routing netlink and system calls by number.
void cmd_socket(Session& s, const std::vector<std::string>& words);
void cmd_sockopt(Session& s, const std::vector<std::string>& words);
void cmd_bind(Session& s, const std::vector<std::string>& words);
void cmd_recvmsg(Session& s, const std::vector<std::string>& words);
void cmd_netlink(Session& s, const std::vector<std::string>& words);
void cmd_syscall(Session& s, const std::vector<std::string>& words);
// The acting process's scratch buffer, at least n bytes (commands.cpp).
bool scratch(Session& s, u64 n, uaddr_t* addr);
void cmd_filter(Session& s, const std::vector<std::string>& words);
void cmd_route(Session& s, const std::vector<std::string>& words);
// The help text: the table, then the hardware models' own actions.
std::string help_text(bool with_models);

// Runs one input line (comment stripped, blank ignored).  MachineStop
// passes through to the caller.
void run_line(Session& s, const std::string& line);
// One line as a command of the session's process (main.cpp): under the
// watchdog, a machine stop ending cardsim, then the deferred work drained.
void run_command(Session& s, BlockWatchdog& wd, const std::string& line);

// `hw tarnbus ...`: the punt module's side of the packet path through the
// stand-in's test handle (sending paks, holding buffers, deliveries, pool
// counts).  No registers.
class TarnbusHandle : public HwModel {
public:
    TarnbusHandle();
    bool handle_set(u64, u64) override { return false; }
    bool handle_get(u64, u64*) override { return false; }
    unsigned handle_width(u64) const override { return 0; }
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;
private:
    bool send(const std::vector<std::string>& args, std::string* out);
};
// ---- Process commands (process_cmds.cpp) ------------------------------------------
void act_as(Session& s, task_struct* t);
void cmd_run(Session& s, const std::vector<std::string>& w);
void cmd_bg(Session& s, const std::vector<std::string>& w);
void cmd_join(Session& s, const std::vector<std::string>& w);
void cmd_as_pid(Session& s, const std::vector<std::string>& w);
void cmd_spin(Session& s, const std::vector<std::string>& w);
void cmd_prctl(Session& s, const std::vector<std::string>& w);
void cmd_fork(Session& s, const std::vector<std::string>& w);
void cmd_alloc(Session& s, const std::vector<std::string>& w);
void cmd_exit(Session& s, const std::vector<std::string>& w);
void cmd_ps(Session& s, const std::vector<std::string>& w);
void cmd_peek_syspage(Session& s, const std::vector<std::string>& w);
void cmd_date(Session& s, const std::vector<std::string>& w);
void cmd_clock(Session& s, const std::vector<std::string>& w);
void cmd_kexec(Session& s, const std::vector<std::string>& w);
// ---- Signal and core commands (signal_cmds.cpp) ------------------------------------------
// The acting program's return to user mode: pending signals are delivered.
void deliver_pending(Session& s);
void cmd_kill(Session& s, const std::vector<std::string>& w);
void cmd_load(Session& s, const std::vector<std::string>& w);
void cmd_store(Session& s, const std::vector<std::string>& w);
void cmd_reg(Session& s, const std::vector<std::string>& w);
void cmd_ulimit(Session& s, const std::vector<std::string>& w);
void cmd_wait(Session& s, const std::vector<std::string>& w);
void cmd_catch(Session& s, const std::vector<std::string>& w);
void cmd_cores(Session& s, const std::vector<std::string>& w);
void cmd_serial(Session& s, const std::vector<std::string>& w);
// ---- Threads and ptrace (thread_cmds.cpp) -------------------------------------------------
void cmd_thread(Session& s, const std::vector<std::string>& w);
void cmd_threads(Session& s, const std::vector<std::string>& w);
void cmd_ptrace(Session& s, const std::vector<std::string>& w);

// ---- Parsing helpers ---------------------------------------------------------------
// Whitespace-separated words; a word starting with '#' ends the line.
std::vector<std::string> split_words(const std::string& line);
// Decimal or 0x hex, no sign, no trailing characters, within `max`.
bool parse_number(const std::string& s, u64* v, u64 max = ~0ull);
// As parse_number, and a leading '-' gives the 32-bit two's complement.
bool parse_value32(const std::string& s, kulong* v);
// Pairs of hex digits, with an optional 0x prefix; at least one byte.
bool parse_hex(const std::string& s, std::vector<u8>* out, std::string* why);
// A.B.C.D (network order), with /LEN when len is given (net.cpp).
bool parse_ipv4(const std::string& s, u32* a, int* len);
std::string to_hex(const u8* p, size_t n);
// "rc=0", "rc=-25 ENOTTY".
std::string rc_text(long rc);

}  // namespace cardsim
