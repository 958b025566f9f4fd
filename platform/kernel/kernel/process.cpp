// Processes: fork and clone, exit, exec with its fresh address space and
// special mappings, the process's own memory accesses, prctl, signals as
// far as waits need them, and the CPU time the timer tick charges.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/io.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/proc_fs.h"
#include "kern/signal.h"
#include "kern/time.h"
#include "kern/wait.h"
#include "fs/vfs_internal.h"

namespace {

struct Hooks {
    std::mutex m;
    std::vector<task_fork_hook> fork;
    std::vector<task_exit_hook> exit;
};
Hooks& H() {
    static Hooks h;
    return h;
}

// Special mappings hold kernel pages that are never freed with the area.
const vm_operations_struct special_mapping_vmops = {};

thread_local cpu_mode tl_mode __attribute__((tls_model("initial-exec"))) = cpu_mode::system;

u64 ticks_of(const u64& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void add_ticks(u64& v, u64 n) { __atomic_fetch_add(&v, n, __ATOMIC_RELAXED); }

// The child's copy of one area: private memory gets fresh pages with the
// parent's bytes, every other area keeps its frames (and its file).
bool copy_vma(mm_struct* from, mm_struct* to, const vm_area_struct* v) {
    u64 len = u64(v->vm_end) - v->vm_start;
    if (const auto* pages = vma_anon_pages(v)) {
        if (mm_map_anon(to, v->vm_start, static_cast<unsigned long>(len)) != v->vm_start) return false;
        const auto* mine = vma_anon_pages(to->vmas.back().get());
        to->vmas.back()->vm_flags = v->vm_flags;
        for (size_t i = 0; i < pages->size(); i++) {
            u8 buf[PAGE_SIZE];
            read_user_page(page_to_pfn((*pages)[i]), buf);   // other threads may store meanwhile
            phys_write(phys_addr_t(page_to_pfn((*mine)[i])) << PAGE_SHIFT, buf, PAGE_SIZE);
            auto it = from->ptes.find(v->vm_start + uaddr_t(i * PAGE_SIZE));
            bool w = it != from->ptes.end() && it->second.writable;
            mm_set_pte(to, v->vm_start + uaddr_t(i * PAGE_SIZE), user_pte{page_to_pfn((*mine)[i]), w});
        }
        return true;
    }
    vm_area_struct* c = mm_add_vma(to, v->vm_start, len, v->vm_flags);
    c->vm_pgoff = v->vm_pgoff;
    c->vm_page_prot = v->vm_page_prot;
    c->vm_ops = v->vm_ops;
    c->vm_private_data = v->vm_private_data;
    c->vm_file = v->vm_file;
    if (c->vm_file) vfs::file_get(c->vm_file);
    for (auto it = from->ptes.lower_bound(v->vm_start); it != from->ptes.end() && it->first < v->vm_end; ++it)
        mm_set_pte(to, it->first, it->second);
    if (c->vm_ops && c->vm_ops->open) c->vm_ops->open(c);
    return true;
}

std::shared_ptr<mm_struct> dup_mm(mm_struct* from) {
    auto mm = std::make_shared<mm_struct>();
    mm->mmap_base = from->mmap_base;
    mm->dump_filter = from->dump_filter;
    mm->arg_start = from->arg_start;
    mm->arg_end = from->arg_end;
    mm->env_start = from->env_start;
    mm->env_end = from->env_end;
    mm->saved_auxv = from->saved_auxv;
    mm->dumpable = from->dumpable;
    for (const auto& v : from->vmas)
        if (!copy_vma(from, mm.get(), v.get())) {
            mm_drop_all(mm.get());
            return nullptr;
        }
    return mm;
}

// The area holding `a`, or nullptr.
const vm_area_struct* find_vma(const mm_struct* mm, uaddr_t a) {
    for (const auto& v : mm->vmas)
        if (a >= v->vm_start && a < v->vm_end) return v.get();
    return nullptr;
}

// The signal a user access raises, page by page, or 0 when it may go on.
int access_signal(const mm_struct* mm, uaddr_t a, unsigned long n, bool write) {
    if (!mm) return SIGSEGV_K;
    for (u64 p = a & PAGE_MASK; p < u64(a) + n; p += PAGE_SIZE) {
        const vm_area_struct* v = find_vma(mm, uaddr_t(p));
        if (!v || !(v->vm_flags & (write ? VM_WRITE : VM_READ))) return SIGSEGV_K;
        if (!mm->ptes.count(uaddr_t(p))) return SIGBUS_K;   // a special mapping without its page
    }
    return 0;
}

int user_access(task_struct* t, uaddr_t a, void* buf, unsigned long n, bool write) {
    if (!t || u64(a) + n > TASK_SIZE) return SIGSEGV_K;
    if (int sig = access_signal(t->mm.get(), a, n, write)) return sig;
    return copy_through(t->mm.get(), a, buf, n, write) ? SIGBUS_K : 0;
}

struct ProcPidEntry {
    std::string name;
    umode_t mode;
    const file_operations* fops;
};
std::vector<ProcPidEntry>& pid_entries() {
    static std::vector<ProcPidEntry> e;
    return e;
}

void make_proc_pid_dir(int pid) {
    std::string name = std::to_string(pid);
    std::vector<ProcPidEntry> entries;
    {
        std::lock_guard<std::mutex> g(H().m);
        entries = pid_entries();
    }
    if (entries.empty() || vfs_exists("/proc/" + name)) return;
    proc_dir_entry* dir = proc_mkdir(name.c_str(), nullptr);
    if (!dir) return;
    for (const auto& e : entries) {
        // An entry below a directory of its own ("ns/net") makes the directory first.
        size_t slash = e.name.find('/');
        if (slash != std::string::npos && !vfs_exists("/proc/" + name + "/" + e.name.substr(0, slash)))
            proc_mkdir(e.name.substr(0, slash).c_str(), dir);
        proc_create_data(e.name.c_str(), e.mode, dir, e.fops, reinterpret_cast<void*>(intptr_t(pid)));
    }
}

void remove_proc_pid_dir(int pid) {
    std::string name = std::to_string(pid);
    if (!vfs_exists("/proc/" + name)) return;
    std::vector<ProcPidEntry> entries;
    {
        std::lock_guard<std::mutex> g(H().m);
        entries = pid_entries();
    }
    std::vector<std::string> subdirs;
    for (const auto& e : entries) {
        remove_proc_entry((name + "/" + e.name).c_str(), nullptr);
        size_t slash = e.name.find('/');
        if (slash != std::string::npos) subdirs.push_back(name + "/" + e.name.substr(0, slash));
    }
    for (const auto& d : subdirs)
        if (vfs_exists("/proc/" + d)) remove_proc_entry(d.c_str(), nullptr);
    remove_proc_entry(name.c_str(), nullptr);
}

}  // namespace

void register_proc_pid_entry(const char* name, umode_t mode, const file_operations* fops) {
    std::lock_guard<std::mutex> g(H().m);
    auto& e = pid_entries();
    for (auto& x : e)
        if (x.name == name) {
            x = {name, mode, fops};
            return;
        }
    e.push_back({name, mode, fops});
}

int proc_pid_of(const file* f) { return int(reinterpret_cast<intptr_t>(PDE_data(file_inode(f)))); }

void register_task_fork_hook(task_fork_hook fn) {
    std::lock_guard<std::mutex> g(H().m);
    H().fork.push_back(fn);
}

void register_task_exit_hook(task_exit_hook fn) {
    std::lock_guard<std::mutex> g(H().m);
    H().exit.push_back(fn);
}

// ---- Fork and exit ------------------------------------------------------------------
// The machine's memory, which its CPUs share: the host's race detector
// does not judge these bytes.
__attribute__((no_sanitize("thread"))) static void copy_shared_ram(u8* dst, const volatile u8* src) {
    for (unsigned long i = 0; i < PAGE_SIZE; i++) dst[i] = src[i];
}

bool read_user_page(u64 pfn, u8* buf) {
    phys_addr_t pa = phys_addr_t(pfn) << PAGE_SHIFT;
    if (!phys_is_ram(pa, PAGE_SIZE)) return phys_read(pa, buf, PAGE_SIZE);
    copy_shared_ram(buf, static_cast<const volatile u8*>(phys_to_virt(pa)));
    return true;
}

std::shared_ptr<mm_struct> copy_mm_struct(mm_struct* from) { return from ? dup_mm(from) : nullptr; }

task_struct* copy_process(unsigned long clone_flags, int pid, const user_regs32* regs, task_struct* group, int* err) {
    *err = -ENOMEM;
    task_struct* parent = current_task();
    bool live = clone_flags & CLONE_LIVEDUMP_K;
    if (!parent->mm || parent->kthread) return *err = -EINVAL, nullptr;
    // A thread shares the address space; the live dump's copy threads
    // share the handlers of a copy leader without it.
    if ((clone_flags & CLONE_THREAD_K) && (!(clone_flags & (live ? CLONE_SIGHAND_K : CLONE_VM_K)) || !parent->signal))
        return *err = -EINVAL, nullptr;
    if (live && (clone_flags & CLONE_THREAD_K) && (!group || !group->signal || !group->mm))
        return *err = -EINVAL, nullptr;
    if (fault_should_fail("copy_process")) return nullptr;
    std::shared_ptr<mm_struct> mm;
    if (live && (clone_flags & CLONE_THREAD_K)) mm = group->mm;
    else mm = (clone_flags & CLONE_VM_K) ? parent->mm : dup_mm(parent->mm.get());
    if (!mm) return nullptr;
    auto* child = new task_struct;
    child->pid = live && pid ? pid : task_alloc_pid();
    child->ppid = parent->tgid;
    child->comm = parent->comm;
    child->cr = parent->cr;
    child->mm = mm;
    if (clone_flags & CLONE_THREAD_K) {
        // A thread's parent is its group's parent (real_parent).
        child->ppid = parent->ppid;
        child->tgid = parent->tgid;
        child->signal = live ? group->signal : parent->signal;
        child->group_leader = live ? group : leader_of(parent);
    } else {
        child->tgid = child->pid;
        if (clone_flags & CLONE_PARENT_K) child->ppid = parent->ppid;
        child->signal = std::make_shared<signal_struct>();
        child->signal->leader = child->pid;
        child->signal->rlim_core = parent->signal ? parent->signal->rlim_core : ~0ull;
        child->signal->oom_adj = parent->signal ? parent->signal->oom_adj : 0;
    }
    if (live) child->exit_signal = (clone_flags & CLONE_THREAD_K) ? -1 : 0;
    // Inherited: the register set (the child returns where the parent
    // does), the blocked mask, the notification byte, the handlers (the
    // copy leader's for a copy thread).
    child->regs = regs ? *regs : parent->regs;
    child->sigblocked = __atomic_load_n(&parent->sigblocked, __ATOMIC_RELAXED);
    child->fault_notify = parent->fault_notify;
    child->sigcaught = live && (clone_flags & CLONE_THREAD_K) ? group->sigcaught : parent->sigcaught;
    std::copy(std::begin(parent->fpr), std::end(parent->fpr), std::begin(child->fpr));
    child->fpscr = parent->fpscr;
    if (clone_flags & CLONE_STOPPED_K) child->stopped = true;
    // Not inherited: CPU times, pending signals, the syspage slot, the live
    // dump's record and flag.
    {
        std::lock_guard<task_lock_word> g(parent->alloc_lock);
        child->files = parent->files;
    }
    for (file* f : child->files)
        if (f) vfs::file_get(f);
    {
        std::lock_guard<std::mutex> g(task_table_lock());
        child->signal->threads.push_back(child);
        if (!live) task_table()[child->pid] = child;
    }
    std::vector<task_fork_hook> hooks;
    {
        std::lock_guard<std::mutex> g(H().m);
        hooks = H().fork;
    }
    for (task_fork_hook h : hooks) h(parent, child);
    livedump_fork(parent, child, clone_flags);
    *err = 0;
    return child;
}

task_struct* do_fork(unsigned long clone_flags) {
    clone_flags &= ~CLONE_LIVEDUMP_K;   // never from user space
    int err;
    return copy_process(clone_flags, 0, nullptr, nullptr, &err);
}

void do_exit(task_struct* t, int code) {
    if (!t || t->exited) return;
    // A thread of a group being dumped live waits (and clones itself) first.
    if (t == current_task()) livedump_exit_wait(t);
    if (t->exited) return;
    // A copy made for a live dump reaps itself; nobody is told.
    if (t->livedump && t->exit_signal == 0) t->exit_signal = -1;
    std::vector<task_exit_hook> hooks;
    {
        std::lock_guard<std::mutex> g(H().m);
        hooks = H().exit;
    }
    for (task_exit_hook h : hooks) h(t);
    // Before the signal, memory and file state goes.
    stop_export_task_ustime(t);
    // exit_signals: the dead thread's ticks stay with its group.
    if (t->signal) {
        std::lock_guard<std::mutex> g(task_table_lock());
        add_ticks(t->signal->utime, ticks_of(t->utime));
        add_ticks(t->signal->stime, ticks_of(t->stime));
        auto& th = t->signal->threads;
        th.erase(std::remove(th.begin(), th.end(), t), th.end());
        // A thread that leaves a group stop in progress no longer holds it up.
        if (t->signal->group_stop_count > 0 && !__atomic_load_n(&t->stopped, __ATOMIC_ACQUIRE) &&
            --t->signal->group_stop_count == 0 && !th.empty())
            t->signal->stop_stopped = true, t->signal->stop_reported = false;
    }
    if (t->pid == t->tgid && t->exit_signal >= 0) remove_proc_pid_dir(t->pid);
    task_release_resources(t);
    t->exit_code = code;
    livedump_exit(t);
    __atomic_store_n(&t->exited, true, __ATOMIC_RELEASE);
    if (t->exit_signal == -1) reap_self(t);   // nobody is told
    else wake_up_parent_waiters();
}

namespace {
constexpr u64 sigbit(int sig) { return u64(1) << (sig - 1); }

// The group's threads (t alone outside a group).
std::vector<task_struct*> threads_of(task_struct* t) {
    std::lock_guard<std::mutex> g(task_table_lock());
    return t->signal ? t->signal->threads : std::vector<task_struct*>{t};
}

// prepare_signal's job control: SIGCONT resumes every thread and drops the
// pending stops; a stop drops a pending SIGCONT.
void prepare_signal(int sig, task_struct* t) {
    if (sig_kernel_stop(sig)) {
        for (task_struct* th : threads_of(t)) __atomic_fetch_and(&th->sigpending, ~sigbit(SIGCONT_K), __ATOMIC_ACQ_REL);
        return;
    }
    if (sig != SIGCONT_K) return;
    bool was_stopped = false;
    for (task_struct* th : threads_of(t)) {
        __atomic_fetch_and(&th->sigpending, ~SIG_KERNEL_STOP_MASK, __ATOMIC_ACQ_REL);
        if (__atomic_exchange_n(&th->stopped, false, __ATOMIC_ACQ_REL)) was_stopped = true;
        wake_up_process(th);
    }
    if (t->signal) {
        std::lock_guard<std::mutex> g(task_table_lock());
        signal_struct* s = t->signal.get();
        if (s->stop_stopped || s->group_stop_count) was_stopped = true;
        s->group_stop_count = 0;
        s->stop_stopped = false;
        s->stop_reported = true;
        if (was_stopped) s->stop_continued = true, s->continued_reported = false;
    }
    if (was_stopped) wake_up_parent_waiters();
}

// sig_task_ignored for init: a signal it has no handler for never reaches it.
bool init_ignores(const task_struct* t, int sig) {
    return t->pid == 1 && !(t->sigcaught >> (sig - 1) & 1);
}
}  // namespace

void send_sig(int sig, task_struct* t) {
    if (!t || sig < 1 || sig > 64) return;
    if (init_ignores(t, sig) || livedump_drop_signal(t, sig)) return;
    prepare_signal(sig, t);
    __atomic_fetch_or(&t->sigpending, sigbit(sig), __ATOMIC_RELAXED);
    __atomic_store_n(&t->signal_pending, true, __ATOMIC_RELEASE);
    wake_up_process(t);   // an interruptible wait looks again and ends
}

u64 task_utime(const task_struct* t) { return ticks_of(t->utime); }
u64 task_stime(const task_struct* t) { return ticks_of(t->stime); }

u64 thread_group_utime(const task_struct* t) {
    if (!t->signal) return task_utime(t);
    std::lock_guard<std::mutex> g(task_table_lock());
    u64 sum = ticks_of(t->signal->utime);
    for (const task_struct* th : t->signal->threads) sum += ticks_of(th->utime);
    return sum;
}

u64 thread_group_stime(const task_struct* t) {
    if (!t->signal) return task_stime(t);
    std::lock_guard<std::mutex> g(task_table_lock());
    u64 sum = ticks_of(t->signal->stime);
    for (const task_struct* th : t->signal->threads) sum += ticks_of(th->stime);
    return sum;
}

// ---- The tick -------------------------------------------------------------------------
cpu_mode current_cpu_mode() { return tl_mode; }
CpuModeScope::CpuModeScope(cpu_mode m) : prev_(tl_mode) { tl_mode = m; }
CpuModeScope::~CpuModeScope() { tl_mode = prev_; }

namespace {
void do_timer() { syspage_update_clock(); }

void account_process_tick(task_struct* t, u64 ticks, bool user) { add_ticks(user ? t->utime : t->stime, ticks); }

void update_process_times(u64 ticks) {
    if (tl_mode == cpu_mode::idle) return;   // the idle task has nothing to charge
    task_struct* t = current_task();
    __atomic_store_n(&t->cpu, smp_processor_id(), __ATOMIC_RELAXED);   // where it last ran
    account_process_tick(t, ticks, tl_mode == cpu_mode::user);
    syspage_update_ustime(t);
}
}  // namespace

void timer_tick(u64 ticks) {
    do_timer();
    update_process_times(ticks);
}

// ---- Memory accesses of the process -----------------------------------------------------
int uspace_load(task_struct* t, uaddr_t a, void* buf, unsigned long n) { return user_access(t, a, buf, n, false); }
int uspace_store(task_struct* t, uaddr_t a, const void* buf, unsigned long n) {
    return user_access(t, a, const_cast<void*>(buf), n, true);
}

// ---- Exec and special mappings -----------------------------------------------------------
int install_special_mapping(mm_struct* mm, uaddr_t addr, unsigned long len, unsigned long vm_flags, page** pages) {
    if (!mm || (addr & ~PAGE_MASK) || !len) return -EINVAL;
    u64 size = (u64(len) + PAGE_SIZE - 1) & PAGE_MASK;
    if (u64(addr) + size > TASK_SIZE) return -EINVAL;
    for (const auto& v : mm->vmas)
        if (addr < v->vm_end && u64(addr) + size > v->vm_start) return -ENOMEM;
    vm_area_struct* v = mm_add_vma(mm, addr, size, vm_flags | VM_RESERVED);
    v->vm_ops = &special_mapping_vmops;
    v->vm_private_data = pages;
    bool writable = vm_flags & VM_WRITE;
    for (u64 off = 0; pages && off < size && pages[off / PAGE_SIZE]; off += PAGE_SIZE)
        mm_set_pte(mm, uaddr_t(addr + off), user_pte{page_to_pfn(pages[off / PAGE_SIZE]), writable});
    return 0;
}

namespace {

// The auxiliary vector's types.
namespace auxv {
constexpr u32 AT_NULL = 0, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7, AT_FLAGS = 8,
              AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15, AT_HWCAP = 16,
              AT_CLKTCK = 17, AT_DCACHEBSIZE = 19, AT_ICACHEBSIZE = 20, AT_UCACHEBSIZE = 21, AT_IGNOREPPC = 22,
              AT_SECURE = 23, AT_BASE_PLATFORM = 24, AT_RANDOM = 25, AT_EXECFN = 31;
}
// What the e500mc core tells a program: 32-bit Book-E with an MMU and an
// FPU, 64-byte data and instruction cache blocks, no unified cache.
constexpr u32 E500MC_HWCAP = 0x80000000u /*32*/ | 0x04000000u /*MMU*/ | 0x08000000u /*FPU*/ | 0x00008000u /*BOOKE*/;
constexpr u32 E500MC_CACHE_BLOCK = 64;
constexpr char E500MC_PLATFORM[] = "ppce500mc";
constexpr u32 USER_HZ = 100;                    // AT_CLKTCK: times() ticks
constexpr u64 MAX_ARG_STRLEN = 32 * PAGE_SIZE;  // one argument string, NUL included
constexpr u64 MAX_ARG_STACK = 8 * 1024 * 1024 / 4;   // a quarter of the 8 MiB stack limit

// The new program's stack as exec and the ELF loader leave it for a static
// program, built as a byte image of [base, STACK_TOP):
//   STACK_TOP - 4:  a zero word
//   below it:       the file name, then the argument strings (argv[0]
//                   lowest); the environment is empty
//   16-byte aligned below: the platform and base-platform names, 16 random
//                   bytes
//   below, 16-byte aligned: argc, argv[], NULL, envp[] NULL, the
//                   auxiliary vector with its AT_NULL pair; r1 points at argc.
struct exec_stack {
    uaddr_t base = 0, sp = 0;
    std::vector<u8> image;   // the bytes of [base, STACK_TOP)
};

int build_exec_stack(mm_struct* mm, const std::string& filename, const std::vector<std::string>& argv, const cred& c,
                     u32 entry, int pid, exec_stack* out) {
    using namespace auxv;
    u64 p = STACK_TOP - 4;
    std::vector<std::pair<u64, const std::string*>> strings;   // where each string goes
    auto put_string = [&](const std::string& str) -> int {
        u64 len = str.size() + 1;
        if (len > MAX_ARG_STRLEN) return -E2BIG;
        p -= len;
        strings.emplace_back(p, &str);
        return 0;
    };
    if (int rc = put_string(filename)) return rc;
    const u64 execfn = p;
    for (auto it = argv.rbegin(); it != argv.rend(); ++it)
        if (int rc = put_string(*it)) return rc;
    mm->arg_start = uaddr_t(p);
    mm->arg_end = mm->env_start = mm->env_end = uaddr_t(execfn);
    p &= ~u64(15);   // arch_align_stack, without randomisation
    const std::string platform = E500MC_PLATFORM;
    if (int rc = put_string(platform)) return rc;
    const u64 u_platform = p;
    if (int rc = put_string(platform)) return rc;
    const u64 u_base_platform = p;
    p -= 16;
    const u64 u_rand = p;

    std::vector<u32> v;
    auto ent = [&](u32 type, u32 val) { v.push_back(type), v.push_back(val); };
    ent(AT_IGNOREPPC, AT_IGNOREPPC);   // glibc's compatibility pair, twice
    ent(AT_IGNOREPPC, AT_IGNOREPPC);
    ent(AT_DCACHEBSIZE, E500MC_CACHE_BLOCK);
    ent(AT_ICACHEBSIZE, E500MC_CACHE_BLOCK);
    ent(AT_UCACHEBSIZE, 0);
    // No vDSO on the card's platform: no AT_SYSINFO_EHDR.
    ent(AT_HWCAP, E500MC_HWCAP);
    ent(AT_PAGESZ, PAGE_SIZE);
    ent(AT_CLKTCK, USER_HZ);
    // A program here has no ELF image, so there are no program headers
    // to point at (AT_PHDR, AT_PHENT, AT_PHNUM).
    ent(AT_BASE, 0);   // static: no interpreter
    ent(AT_FLAGS, 0);
    ent(AT_ENTRY, entry);
    ent(AT_UID, c.uid);
    ent(AT_EUID, c.euid);
    ent(AT_GID, c.gid);
    ent(AT_EGID, c.gid);
    // cap_bprm_secureexec: a non-root user keeping capabilities, or a set-id.
    ent(AT_SECURE, (c.uid != 0 && c.cap_effective) || c.euid != c.uid ? 1 : 0);
    ent(AT_RANDOM, u32(u_rand));
    ent(AT_EXECFN, u32(execfn));
    ent(AT_PLATFORM, u32(u_platform));
    ent(AT_BASE_PLATFORM, u32(u_base_platform));
    ent(AT_NULL, 0);
    mm->saved_auxv = v;

    const u64 items = (argv.size() + 1) + (0 + 1) + 1;
    u64 sp = (p - 4 * v.size() - 4 * items) & ~u64(15);
    if (STACK_TOP - sp > MAX_ARG_STACK) return -E2BIG;
    u64 base = (sp & PAGE_MASK);
    out->base = uaddr_t(base);
    out->sp = uaddr_t(sp);
    out->image.assign(STACK_TOP - base, 0);
    auto at = [&](u64 a) { return out->image.data() + (a - base); };
    for (auto& [a, str] : strings) std::memcpy(at(a), str->c_str(), str->size() + 1);
    // The kernel's get_random_bytes; the card's virtual machine keeps them
    // reproducible from the pid and the clock.
    u64 seed = (u64(pid) << 32) ^ jiffies_64;
    for (int i = 0; i < 16; i++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        *at(u_rand + i) = u8(seed >> 56);
    }
    u64 w = sp;
    auto word = [&](u32 x) { be32_store(at(w), x); w += 4; };
    word(u32(argv.size()));
    u64 a = mm->arg_start;
    for (const auto& arg : argv) {
        word(u32(a));
        a += arg.size() + 1;
    }
    word(0);
    word(0);   // the empty environment
    for (u32 x : v) word(x);
    return 0;
}

}  // namespace

int sys_execve(const std::string& name) { return sys_execve(name, {name}); }

int sys_execve(const std::string& name, const std::vector<std::string>& argv) {
    task_struct* t = current_task();
    if (!t->mm || t->kthread) return -EINVAL;
    auto mm = std::make_shared<mm_struct>();
    if (t->mm) mm->dump_filter = t->mm->dump_filter;
    // The program starts at its entry; a program of the card's platform has
    // no image, so the entry is 0.
    const u32 entry = 0;
    exec_stack st;
    if (int rc = build_exec_stack(mm.get(), name, argv, t->cr, entry, t->pid, &st)) return rc;
    // bprm_mm_init: the argument stack ends at the stack top.
    if (!mm_map_anon(mm.get(), st.base, STACK_TOP - st.base)) return -ENOMEM;
    copy_through(mm.get(), st.base, st.image.data(), st.image.size(), true);
    // setup_new_exec: a program running with ids other than its own dumps
    // only as suid_dumpable allows.
    mm->dumpable = t->cr.euid == t->cr.uid ? 1 : suid_dumpable;
    // exec_mmap: the new address space goes in under the task's lock, as an
    // exit drops one, so the OOM killer's readers see one or the other.
    std::shared_ptr<mm_struct> old = mm;
    {
        std::lock_guard<task_lock_word> g(t->alloc_lock);
        old.swap(t->mm);
    }
    mm_release(old);
    {
        std::lock_guard<task_lock_word> g(t->alloc_lock);   // set_task_comm
        t->comm = name.substr(name.rfind('/') + 1).substr(0, 15);
    }
    // setup_arg_pages, after the stack is final.
    if (t->pid == t->tgid) {
        map_syspage(t);
        make_proc_pid_dir(t->pid);
    }
    // start_thread: user mode at the entry, the stack pointer below the
    // argument page's top.
    t->sigcaught = 0;   // handlers do not survive exec
    t->regs = user_regs32{};
    t->regs.msr = MSR_USER32_K;
    t->regs.nip = entry;
    t->regs.gpr[1] = st.sp;
    return 0;
}

int suid_dumpable = 0;

namespace {

// commit_creds: new effective or file-system ids, or capabilities beyond
// the permitted ones, and the process may no longer dump as before.
void commit_creds(task_struct* t, const cred& n) {
    const cred& old = t->cr;
    if (t->mm && (n.euid != old.euid || n.fsuid != old.fsuid || (n.cap_permitted & ~old.cap_permitted)))
        t->mm->dumpable = suid_dumpable;
    t->cr = n;
}

}  // namespace

int sys_setresuid(int ruid, int euid, int suid) {
    constexpr int CAP_SETUID = 7;
    task_struct* t = current_task();
    const cred old = t->cr;
    auto allowed = [&](int id) {
        return id == -1 || unsigned(id) == old.uid || unsigned(id) == old.euid || unsigned(id) == old.suid;
    };
    if (!capable(CAP_SETUID) && !(allowed(ruid) && allowed(euid) && allowed(suid))) return -EPERM;
    cred n = old;
    if (ruid != -1) n.uid = unsigned(ruid);
    if (euid != -1) n.euid = unsigned(euid);
    if (suid != -1) n.suid = unsigned(suid);
    n.fsuid = n.euid;
    // cap_emulate_setxuid: leaving every root id drops the capabilities;
    // leaving root as the effective id drops the effective set, and taking
    // it again brings back the permitted set.
    if ((old.uid == 0 || old.euid == 0 || old.suid == 0) && n.uid && n.euid && n.suid)
        n.cap_permitted = n.cap_effective = 0;
    if (old.euid == 0 && n.euid) n.cap_effective = 0;
    if (old.euid && n.euid == 0) n.cap_effective = n.cap_permitted;
    commit_creds(t, n);
    return 0;
}

int sys_prctl(int option, kulong, kulong, kulong, kulong) {
    switch (option) {
    case PR_EXPORT_TASK_USTIME: return start_export_task_ustime();
    case PR_SET_FAULT_NOTIFY: return prctl_set_fault_notify();
    default: return -EINVAL;
    }
}

int sys_getpid() { return current_task()->tgid; }
int sys_gettid() { return current_task()->pid; }
