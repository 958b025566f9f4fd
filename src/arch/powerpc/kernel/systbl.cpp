// The system-call table: the entries this card's platform carries, by
// their PowerPC numbers; setns and the two reserved VRF calls close it.
#include "kernel/syscalls.h"
#include "kern/errno.h"
#include "kern/net_namespace.h"
#include "kern/signal.h"
#include "kern/socket.h"
#include "kern/task.h"

namespace {
using syscall_fn = long (*)(const kulong* a);
// Fills the unused slots, so an unassigned number within the table gives the same answer as one
// beyond it.
long sys_ni_syscall(const kulong*) { return -ENOSYS; }
long do_close(const kulong* a) { return sys_close(int(a[0])); }
long do_getpid(const kulong*) { return sys_getpid(); }
// The request goes through s32 so that its sign survives: 0xFFFFFFFF arrives as -1, whatever the
// width of the argument word.
long do_ptrace(const kulong* a) { return sys_ptrace(long(s32(a[0])), int(a[1]), uaddr_t(a[2]), uaddr_t(a[3])); }
long do_socketcall(const kulong* a) { return sys_socketcall(int(a[0]), uaddr_t(a[1])); }
long do_prctl(const kulong* a) { return sys_prctl(int(a[0]), a[1], a[2], a[3], a[4]); }
long do_gettid(const kulong*) { return sys_gettid(); }
long do_unshare(const kulong* a) { return sys_unshare(a[0]); }
long do_recvmmsg(const kulong* a) { return sys_recvmmsg(int(a[0]), uaddr_t(a[1]), unsigned(a[2]), unsigned(a[3]), uaddr_t(a[4])); }
long do_setns(const kulong* a) { return sys_setns(int(a[0]), int(a[1])); }
// Reserved for the VRF of a task; the socket options do that job.
long sys_setvrf(const kulong*) { return -ENOSYS; }
long sys_getvrf(const kulong*) { return -ENOSYS; }

// Built at compile time, so it needs no setup before the first call.
struct table {
    syscall_fn e[NR_syscalls];
    constexpr table() : e() {
        // The default goes in first and the real entries then replace it; in the other order they
        // would be lost. No slot stays null, which lets the dispatcher call without a test.
        for (auto& f : e) f = sys_ni_syscall;
        e[NR_PPC_close] = do_close;
        e[NR_PPC_getpid] = do_getpid;
        e[NR_PPC_ptrace] = do_ptrace;
        e[NR_PPC_socketcall] = do_socketcall;
        e[NR_PPC_prctl] = do_prctl;
        e[NR_PPC_gettid] = do_gettid;
        e[NR_PPC_unshare] = do_unshare;
        e[NR_PPC_recvmmsg] = do_recvmmsg;
        e[NR_PPC_setns] = do_setns;
        e[NR_PPC_setvrf] = sys_setvrf;
        e[NR_PPC_getvrf] = sys_getvrf;
    }
};
constexpr table sys_call_table;
}  // namespace

long ppc_system_call(unsigned nr, const kulong args[6]) {
    // As nr is unsigned, a negative number arrives as a very large one and is refused here too.
    if (nr >= NR_syscalls) return -ENOSYS;
    return sys_call_table.e[nr](args);
}
