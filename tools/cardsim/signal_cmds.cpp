// Signal and core-file commands: kill, the program's own memory accesses
// (a bad one delivers its signal), registers, the core size limit, wait,
// handlers, and the host directory's core files.
#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include "cardsim.h"
#include "kern/signal.h"

namespace cardsim {

namespace {

using Words = std::vector<std::string>;

bool num(Session& s, const char* what, const std::string& w, u64* v, u64 max) {
    if (parse_number(w, v, max)) return true;
    s.error("%s \"%s\" is not a number from 0 to %llu", what, w.c_str(), static_cast<unsigned long long>(max));
    return false;
}

// Delivers what is pending to the acting program on its way back to user
// mode; a program that died hands the session back to cardsim's process.
void return_to_user(Session& s, task_struct* t) {
    if (!t || t == s.home || t->exited || !signal_pending(t)) return;
    // A signal an exception raised carries its code and address.
    if (int f = t->fault_info.signo; t->fault_info.seq && f >= 1 && f <= 64 && (t->sigpending >> (f - 1) & 1))
        std::printf("pid %d: signal %d code %d at 0x%08x\n", t->pid, f, t->fault_info.code, t->fault_info.addr);
    bool was_stopped = task_is_stopped(t);
    // Another host thread that runs t (a thread's script) delivers itself.
    int rc = t == s.task ? int(do_signal(t)) : do_signal_nowait(t);
    if (rc < 0) return;
    bool died = rc;
    if (!died && !was_stopped && task_is_stopped(t)) {
        if (t->pid == t->tgid || t == s.task)
            std::printf("pid %d stopped by signal %d\n", t->pid, t->signal ? t->signal->stop_signal : 0);
        // A thread with a host thread of its own sleeps until SIGCONT; the
        // program cardsim acted as hands the session back.
        if (s.task != t) return;
        if (!s.own_thread) return act_as(s, s.home);
        died = do_signal_stop_wait(t);
    }
    if (!died) return;
    int sig = t->fatal_signal;
    std::printf("pid %d killed by signal %d%s\n", t->pid, sig, (t->exit_code & 0x80) ? " (core dumped)" : "");
    if (s.task == t) act_as(s, s.home);
}

// A fault cannot be blocked; it is delivered as the access returns.
void fault(Session& s, int sig) {
    s.task->sigblocked &= ~(u64(1) << (sig - 1));
    send_sig(sig, s.task);
    return_to_user(s, s.task);
}

}  // namespace

void deliver_pending(Session& s) { return_to_user(s, s.task); }

void cmd_kill(Session& s, const Words& w) {
    u64 pid, sig;
    if (w.size() != 3) return s.error("usage: kill PID SIG");
    if (!num(s, "PID", w[1], &pid, 0x7FFFFFFF) || !num(s, "SIG", w[2], &sig, 64)) return;
    int rc = sys_kill(int(pid), int(sig));
    std::printf("%s\n", rc_text(rc).c_str());
    // The target's threads take it when they next return to user mode: now,
    // for those that neither act nor run a script of their own.
    task_struct* t = find_task_by_pid(int(pid));
    if (rc != 0 || !t || t->kthread || !t->signal) return;
    for (int tid : thread_group_tids(t))
        if (task_struct* th = find_task_by_pid(tid); th && th != s.task) return_to_user(s, th);
}

void cmd_load(Session& s, const Words& w) {
    u64 a, n;
    if (w.size() != 3) return s.error("usage: load ADDR COUNT");
    if (!num(s, "ADDR", w[1], &a, 0xFFFFFFFFull) || !num(s, "COUNT", w[2], &n, 4096)) return;
    std::vector<u8> buf(n);
    s.task->regs.dar = u32(a);
    if (int sig = uspace_load(s.task, uaddr_t(a), buf.data(), n)) return fault(s, sig);
    std::printf("%s\n", to_hex(buf.data(), n).c_str());
}

void cmd_store(Session& s, const Words& w) {
    u64 a;
    std::vector<u8> bytes;
    std::string why;
    if (w.size() != 3) return s.error("usage: store ADDR HEX");
    if (!num(s, "ADDR", w[1], &a, 0xFFFFFFFFull)) return;
    if (!parse_hex(w[2], &bytes, &why)) return s.error("store: %s", why.c_str());
    s.task->regs.dar = u32(a);
    if (int sig = uspace_store(s.task, uaddr_t(a), bytes.data(), bytes.size()))
        return fault(s, sig);
}

void cmd_reg(Session& s, const Words& w) {
    u64 v;
    if (w.size() != 3) return s.error("usage: reg NAME VALUE (r0..r31, nip, msr, lr, ctr, xer, ccr)");
    if (!num(s, "VALUE", w[2], &v, 0xFFFFFFFFull)) return;
    user_regs32& r = s.task->regs;
    const std::string& n = w[1];
    u64 idx;
    if (n.size() > 1 && n[0] == 'r' && parse_number(n.substr(1), &idx, 31)) r.gpr[idx] = u32(v);
    else if (n == "nip") r.nip = u32(v);
    else if (n == "msr") r.msr = u32(v);
    else if (n == "lr") r.link = u32(v);
    else if (n == "ctr") r.ctr = u32(v);
    else if (n == "xer") r.xer = u32(v);
    else if (n == "ccr") r.ccr = u32(v);
    else s.error("reg: no register \"%s\"", n.c_str());
}

void cmd_ulimit(Session& s, const Words& w) {
    u64 v;
    if (w.size() != 3 || w[1] != "core") return s.error("usage: ulimit core BYTES|unlimited");
    if (w[2] == "unlimited") v = ~0ull;
    else if (!num(s, "BYTES", w[2], &v, ~0ull - 1)) return;
    if (s.task->signal) s.task->signal->rlim_core = v;
}

void cmd_wait(Session& s, const Words& w) {
    int pid = -1, options = 0;
    for (size_t i = 1; i < w.size(); i++) {
        u64 v;
        if (w[i] == "nohang") options |= WNOHANG_K;
        else if (w[i] == "untraced") options |= WUNTRACED_K;
        else if (w[i] == "continued") options |= WCONTINUED_K;
        else if (i == 1 && parse_number(w[i], &v, 0x7FFFFFFF)) pid = int(v);
        else return s.error("usage: wait [PID] [nohang] [untraced] [continued]");
    }
    int status = 0;
    int rc = sys_wait4(pid, &status, options);
    if (rc > 0) std::printf("pid %d status 0x%x\n", rc, unsigned(status));
    else std::printf("%s\n", rc_text(rc).c_str());
}

void cmd_catch(Session& s, const Words& w) {
    u64 sig;
    if (w.size() != 2) return s.error("usage: catch SIG");
    if (!num(s, "SIG", w[1], &sig, 64) || !sig) return;
    s.task->sigcaught |= u64(1) << (sig - 1);
}

void cmd_cores(Session& s, const Words& w) {
    if (w.size() != 1) return s.error("usage: cores");
    const std::string& root = coredump_root();
    if (root.empty()) return s.error("cores: no --root directory");
    DIR* d = opendir(root.c_str());
    if (!d) return s.error("cores: cannot read %s", root.c_str());
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        struct stat st;
        if (::stat((root + "/" + n).c_str(), &st) == 0)
            std::printf("%s %llu %o\n", n.c_str(), static_cast<unsigned long long>(st.st_size), unsigned(st.st_mode & 0777));
    }
}

}  // namespace cardsim
