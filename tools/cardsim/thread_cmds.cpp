// Threads of a program and ptrace: `thread SCRIPT` makes the acting program
// start a thread that runs the script's commands on a host thread of its
// own, concurrently with the commands that follow; `threads` lists a
// group; `ptrace` is the ptrace system call.
#include "cardsim.h"
#include "concurrent.h"
#include "kern/signal.h"
#include "kernel/syscalls.h"

namespace cardsim {

namespace {

using Words = std::vector<std::string>;

bool exited(const task_struct* t) { return __atomic_load_n(&t->exited, __ATOMIC_ACQUIRE); }

bool num(Session& s, const char* what, const std::string& w, u64* v, u64 max) {
    if (parse_number(w, v, max)) return true;
    s.error("%s \"%s\" is not a number from 0 to %llu (decimal or 0x hex)", what, w.c_str(),
            static_cast<unsigned long long>(max));
    return false;
}

}  // namespace

void cmd_thread(Session& s, const Words& w) {
    if (w.size() != 2) return s.error("usage: thread SCRIPT");
    if (s.task == s.home) return s.error("thread: cardsim's own process starts no threads (run a program first)");
    std::vector<std::string> lines;
    if (!read_script(w[1], &lines)) return s.error("thread: cannot read script %s", w[1].c_str());
    task_struct* t = do_fork(CLONE_VM_K | CLONE_THREAD_K);
    if (!t) return s.error("thread: clone failed");
    std::printf("thread %d\n", t->pid);
    std::fflush(stdout);
    // Its script runs as a concurrent one, named after the thread (join threadN).
    if (!concurrent_start(s, "thread" + std::to_string(t->pid), t, std::move(lines))) do_exit(t, 0);
}

void cmd_threads(Session& s, const Words& w) {
    u64 pid = s.task->tgid;
    if (w.size() > 2) return s.error("usage: threads [PID]");
    if (w.size() == 2 && !num(s, "PID", w[1], &pid, 0x7FFFFFFF)) return;
    task_struct* t = find_task_by_pid(int(pid));
    if (!t || exited(t) || t->kthread || !t->signal) return s.error("threads: no such process %llu", static_cast<unsigned long long>(pid));
    std::vector<int> tids = thread_group_tids(t);
    std::printf("%6s %6s %5s %s\n", "TID", "TGID", "STATE", "COMM");
    for (int tid : tids) {
        task_struct* th = find_task_by_pid(tid);
        if (!th || exited(th)) continue;
        std::printf("%6d %6d %5s %s\n", th->pid, th->tgid, task_is_stopped(th) ? "T" : "R", th->comm.c_str());
    }
}

void cmd_ptrace(Session& s, const Words& w) {
    u64 pid, request, addr = 0, data = 0;
    if (w.size() < 3 || w.size() > 6 || (w.size() == 6 && w[4] != "in"))
        return s.error("usage: ptrace PID REQUEST [ADDR] [DATA|in HEX]");
    if (!num(s, "PID", w[1], &pid, 0x7FFFFFFF) || !num(s, "REQUEST", w[2], &request, 0xFFFFFFFF)) return;
    if (w.size() >= 4 && !num(s, "ADDR", w[3], &addr, 0xFFFFFFFF)) return;
    if (w.size() == 5 && !num(s, "DATA", w[4], &data, 0xFFFFFFFF)) return;
    if (w.size() == 6) {
        std::vector<u8> bytes;
        std::string why;
        if (!parse_hex(w[5], &bytes, &why)) return s.error("ptrace: %s", why.c_str());
        if (bytes.size() > max_transfer) return s.error("ptrace: more than %lu bytes", max_transfer);
        uaddr_t a;
        if (!scratch(s, bytes.size(), &a)) return;
        if (!uspace_poke(s.task, a, bytes.data(), bytes.size()))
            return s.error("ptrace: cannot write the user buffer at 0x%08x", unsigned(a));
        data = a;
    }
    kulong args[6] = {kulong(request), kulong(pid), kulong(addr), kulong(data), 0, 0};
    std::printf("%s\n", rc_text(ppc_system_call(NR_PPC_ptrace, args)).c_str());
}

}  // namespace cardsim
