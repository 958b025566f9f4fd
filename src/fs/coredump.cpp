// The core dump path: the core name from the pattern (with the pid and gz
// suffixes), the file under its temporary name and its rename, pipes to a
// helper run as a host process, the size limit, and the settings.
#include <cstring>
#include <mutex>
#include "core_host.h"
#include "coredump_internal.h"
#include "kern/errno.h"
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/sysctl.h"
#include "kern/task.h"
#include "kern/time.h"

char core_pattern[128] = "core";
int core_uses_pid = 0;
unsigned core_pipe_limit = 0;
int core_gzip = 1;
int core_dump_shm = 0;

namespace {

constexpr size_t CORENAME_MAX_SIZE = 128;
constexpr u64 MIN_COREDUMP = 4096;   // the ELF format's smallest dump
constexpr char TEMP_SUFFIX[] = ".TEMP_IN_PROGRESS";
// The host directory the card's files are under: the host's setting, kept
// from boot to boot.
std::string g_root;
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct coredump_state {
    int core_dump_count = 0;
};
coredump_state st;
std::mutex core_lock;   // the big kernel lock around the name; the dump counter

// Appends when it fits whole (the name buffer keeps its terminating NUL).
bool append(std::string& out, const std::string& piece) {
    if (out.size() + piece.size() > CORENAME_MAX_SIZE - 1) return false;
    out += piece;
    return true;
}

// "|helper arg...": a word after the helper's own.
bool pipe_has_argument(const std::string& name) {
    constexpr char blanks[] = " \t";
    size_t helper = name.find_first_not_of(blanks, 1);
    size_t after = helper == std::string::npos ? helper : name.find_first_of(blanks, helper);
    return after != std::string::npos && name.find_first_not_of(blanks, after) != std::string::npos;
}

u64 core_limit(const task_struct* t) { return t->signal ? t->signal->rlim_core : ~0ull; }

ctl_table core_kern_table[] = {
    {.procname = "core_uses_pid", .data = &core_uses_pid, .maxlen = 4, .mode = 0644, .proc_handler_ = proc_dointvec},
    {.procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
     .proc_handler_ = proc_dostring},
    {.procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = 4, .mode = 0644,
     .proc_handler_ = proc_dointvec},
    {.procname = "core_dump_gzip", .data = &core_gzip, .maxlen = 4, .mode = 0644, .proc_handler_ = proc_dointvec},
    {.procname = "core_dump_shm", .data = &core_dump_shm, .maxlen = 4, .mode = 0644, .proc_handler_ = proc_dointvec},
    {},
};
int zero = 0, two = 2;
ctl_table core_fs_table[] = {
    {.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = 4, .mode = 0644,
     .proc_handler_ = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {},
};
ctl_table core_root[] = {
    {.ctl_name = 1, .procname = "kernel", .mode = 0555, .child = core_kern_table},
    {.ctl_name = 5, .procname = "fs", .mode = 0555, .child = core_fs_table},
    {},
};

int coredump_sysctl_init() {
    register_sysctl_table(core_root);
    return 0;
}

void coredump_reset() {
    st = {};
    std::strcpy(core_pattern, "core");
    core_uses_pid = 0;
    core_pipe_limit = 0;
    core_gzip = 1;
    core_dump_shm = 0;
    suid_dumpable = 0;
    corehost::reap(true);
}

// A name of the card's file system as its directory below the root (the
// card's processes work in "/") and its last component.
void split_name(const std::string& name, std::string* dir, std::string* base) {
    size_t slash = name.rfind('/');
    size_t start = name.find_first_not_of('/');
    *dir = slash == std::string::npos || start == std::string::npos || start > slash
               ? "."
               : name.substr(start, slash - start);
    *base = slash == std::string::npos ? name : name.substr(slash + 1);
}

// The directory a core file is made in, held open from the creation to the
// rename, so both happen in the directory that was checked.
struct core_dir {
    int fd = -1;
    ~core_dir() {
        if (fd >= 0) corehost::close_fd(fd);
    }
};

}  // namespace
core_initcall(coredump_sysctl_init);
kernel_reset_hook(coredump_reset);

void coredump_set_root(const std::string& host_dir) { g_root = host_dir; }
const std::string& coredump_root() { return g_root; }

bool core_file::write(const void* p, size_t n) { return corehost::write_all(fd, p, n); }

bool core_file::seek(size_t n) {
    if (!pipe) return corehost::seek_forward(fd, n);
    static const u8 zeros[4096] = {};
    while (n) {
        size_t c = std::min(n, sizeof zeros);
        if (!write(zeros, c)) return false;
        n -= c;
    }
    return true;
}

std::vector<task_struct*> core_threads(task_struct* t) {
    std::lock_guard<std::mutex> g(task_table_lock());
    if (!t->signal) return {t};
    return t->signal->threads;
}

std::string format_corename(task_struct* t, long signr) {
    std::lock_guard<std::mutex> g(core_lock);
    const std::string pat = core_pattern;
    bool ispipe = !pat.empty() && pat[0] == '|';
    bool pid_in_pattern = false;
    std::string out;
    bool full = false;
    for (size_t i = 0; i < pat.size() && !full; i++) {
        if (pat[i] != '%') {
            full = !append(out, std::string(1, pat[i]));
            continue;
        }
        if (++i == pat.size()) break;   // a lone % at the end is dropped
        std::string piece;
        switch (pat[i]) {
        case '%': piece = "%"; break;
        case 'p': pid_in_pattern = true; piece = std::to_string(t->tgid); break;
        case 'u': piece = std::to_string(t->cr.uid); break;
        case 'g': piece = std::to_string(t->cr.gid); break;
        case 's': piece = std::to_string(signr); break;
        case 't': piece = std::to_string((jiffies_64 - u64(INITIAL_JIFFIES)) / HZ); break;
        case 'h': piece = "card"; break;
        case 'e': piece = t->comm; break;
        case 'c': piece = std::to_string(core_limit(t)); break;
        default: continue;   // an unknown specifier leaves nothing
        }
        full = !append(out, piece);
    }
    if (full) return out;
    if (!ispipe && !pid_in_pattern && core_uses_pid && !append(out, "." + std::to_string(t->tgid))) return out;
    // For a pipe the suffix ends the helper's last argument; a helper
    // without arguments keeps its own path.  Blanks may stand between the
    // bar and the helper.
    if (core_gzip && (!ispipe || pipe_has_argument(out))) append(out, ".gz");
    return out;
}

int do_coredump(long signr, int exit_code, user_regs32* regs) {
    task_struct* t = current_task();
    if (!t->mm || t->kthread) return 0;
    if ((t->signal && t->signal->core_dumping) || !t->mm->dumpable) return 0;
    // The setuid-dump mode: the process's history is not to be trusted, so
    // the core is root's, and a file that already exists is never reused.
    const bool suid_mode = t->mm->dumpable == 2;
    const unsigned fsuid = suid_mode ? 0 : t->cr.fsuid;
    if (t->signal && t->signal->group_exit) return -EAGAIN;
    // coredump_wait: the group stops (its threads run no further here) and
    // is marked exiting with this code.
    if (t->signal) {
        t->signal->core_dumping = true;
        t->signal->group_exit = true;
        t->signal->group_exit_code = exit_code;
    }
    // The file and its directory outlive the undo steps that close and
    // rename it.
    core_file f;
    core_dir dir;
    Unwind undo;  // the end of every dump, run in reverse of the pushes
    if (t->signal) undo.push([t] { t->signal->core_dumping = false; });
    std::string corename = format_corename(t, signr);
    bool ispipe = !corename.empty() && corename[0] == '|';
    u64 limit = core_limit(t);
    if (!ispipe && limit < MIN_COREDUMP) return 0;
    if (ispipe) {
        if (limit == 0) {
            printk("<4>Process %d(%s) has RLIMIT_CORE set to 0\n", t->tgid, t->comm.c_str());
            printk("<4>Aborting core\n");
            return 0;
        }
        {
            std::lock_guard<std::mutex> g(core_lock);
            corehost::reap(false);
            int n = ++st.core_dump_count;
            undo.push([] {
                std::lock_guard<std::mutex> g(core_lock);
                st.core_dump_count--;
            });
            if (core_pipe_limit && core_pipe_limit < unsigned(n)) {
                printk("<4>Pid %d(%s) over core_pipe_limit\n", t->tgid, t->comm.c_str());
                printk("<4>Skipping core dump\n");
                return 0;
            }
        }
        int helper = corehost::start_helper(corename.substr(1), &f.fd);
        if (helper < 0) {
            printk("<6>Core dump to %s pipe failed\n", corename.c_str());
            return 0;
        }
        undo.push([&f, helper] {
            corehost::close_fd(f.fd);
            std::lock_guard<std::mutex> g(core_lock);
            if (core_pipe_limit) corehost::wait_helper(helper);   // the helper has read everything
            else corehost::remember(helper);
        });
        f.pipe = true;
        limit = ~0ull;
    } else {
        const std::string tmpname = corename + TEMP_SUFFIX;
        std::string dirname, base;
        // The card's root is a host directory: the name is resolved beneath
        // it, and one whose ".." or symlinks lead out of it is not created.
        split_name(corename, &dirname, &base);
        bool made = false;
        if (!g_root.empty()) dir.fd = corehost::open_dir_beneath(g_root, dirname);
        if (dir.fd >= 0) f.fd = corehost::create(dir.fd, base + TEMP_SUFFIX, suid_mode, fsuid, &made);
        if (f.fd < 0) {
            printk("<7>Failed to create core file %s\n", tmpname.c_str());
            return 0;
        }
        // The file must be the one this dump made or may take over: one
        // link, a regular file, the dumping fsuid's.  One that fails is left
        // where it is and not moved over the final name.
        if (!corehost::check_and_truncate(f.fd, fsuid, made)) {
            corehost::close_fd(f.fd);
            return 0;
        }
        // Closed, then moved over the final name, whatever the writer did.
        undo.push([&dir, &f, tmpname, corename, base] {
            corehost::close_fd(f.fd);
            if (!corehost::rename_over(dir.fd, base + TEMP_SUFFIX, base))
                printk("Error while renaming file %s as %s\n", tmpname.c_str(), corename.c_str());
        });
    }
    int retval = elf_core_dump(signr, regs, &f, limit);
    if (retval && t->signal) t->signal->group_exit_code |= 0x80;
    return retval;
}

// vma_dump_size: what of a mapping the dump holds (coredump filter bits:
// 0 anonymous private, 1 anonymous shared, 2 mapped private, 3 mapped
// shared, 4 ELF headers).
unsigned long vma_dump_size(const vm_area_struct* vma, unsigned long mm_flags) {
    unsigned long whole = vma->vm_end - vma->vm_start;
    if (vma->vm_flags & VM_ALWAYSDUMP) return whole;
    if (vma->vm_flags & (VM_IO | VM_RESERVED)) return 0;
    if (vma->vm_flags & VM_SHARED) {
        if (core_dump_shm) return whole;
        // Shared memory without a file of its own counts as anonymous.
        bool anon_shared = !vma->vm_file;
        return (mm_flags >> (anon_shared ? 1 : 3) & 1) ? whole : 0;
    }
    if (!vma->vm_file) return (mm_flags & 1) ? whole : 0;
    if (mm_flags >> 2 & 1) return whole;
    return 0;
}
