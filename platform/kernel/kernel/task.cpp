// Tasks, credentials, the 32-bit user address space, user copies and
// user mappings (mmap, remap_pfn_range, munmap).
#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <sched.h>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/oom.h"
#include "fs/vfs_internal.h"

namespace {

constexpr unsigned ROOT_UID = 0, USER_UID = 1000;

std::mutex& task_lock() {
    static std::mutex m;
    return m;
}

// The init task as each boot finds it.
task_struct fresh_init_task() {
    task_struct i;
    i.pid = i.tgid = 1;
    i.comm = "init";
    i.mm = std::make_shared<mm_struct>();
    return i;
}

task_struct& init_task() {
    static task_struct t = fresh_init_task();
    return t;
}

thread_local task_struct* tl_current __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local mm_struct* tl_uaccess_mm __attribute__((tls_model("initial-exec"))) = nullptr;
// What a boot changes, at its boot values; the reset assigns a fresh one
// (the init task too, which stays where it is).
struct task_state {
    int next_pid = 2;
    std::map<int, task_struct*> user_tasks;
    // Which mm each vma lives in (remap_pfn_range is handed only the vma).
    std::map<const vm_area_struct*, mm_struct*> vma_owner;
};
task_state& S() {
    static task_state s;
    return s;
}

void set_cred(cred& c, bool root) {
    unsigned id = root ? ROOT_UID : USER_UID;
    c.uid = c.euid = c.gid = c.suid = c.fsuid = id;
    c.cap_effective = c.cap_permitted = root ? ~0ull : 0;
}

// ---- Anonymous memory ------------------------------------------------------------
void anon_close(vm_area_struct* vma) {
    auto* pages = static_cast<std::vector<page*>*>(vma->vm_private_data);
    if (!pages) return;
    for (page* p : *pages) __free_page(p);
    delete pages;
    vma->vm_private_data = nullptr;
}
const vm_operations_struct anon_vm_ops = {
    .close = anon_close,
};

bool range_free(const mm_struct* mm, uaddr_t start, u64 len) {
    if (u64(start) + len > TASK_SIZE) return false;
    for (const auto& v : mm->vmas)
        if (u64(start) < v->vm_end && u64(start) + len > v->vm_start) return false;
    return true;
}

// The lowest free page-aligned range from mmap_base on (or the hint when free).
uaddr_t pick_range(const mm_struct* mm, uaddr_t hint, u64 len) {
    if (hint && !(hint & ~PAGE_MASK) && range_free(mm, hint, len)) return hint;
    u64 a = mm->mmap_base;
    for (;;) {
        if (a + len > TASK_SIZE) return 0;
        bool moved = false;
        for (const auto& v : mm->vmas)
            if (a < v->vm_end && a + len > v->vm_start) { a = v->vm_end; moved = true; }
        if (!moved) return uaddr_t(a);
    }
}

void zap_range(mm_struct* mm, uaddr_t start, uaddr_t end) { mm_clear_ptes(mm, start, end); }

// Unmaps one vma: page-table entries first, then vm_ops->close, then the file.
void remove_vma(mm_struct* mm, vm_area_struct* vma) {
    zap_range(mm, vma->vm_start, vma->vm_end);
    if (vma->vm_ops && vma->vm_ops->close) vma->vm_ops->close(vma);
    if (vma->vm_file) vfs::file_put(vma->vm_file);
    {
        std::lock_guard<std::mutex> g(task_lock());
        S().vma_owner.erase(vma);
    }
    auto it = std::find_if(mm->vmas.begin(), mm->vmas.end(), [&](auto& p) { return p.get() == vma; });
    if (it != mm->vmas.end()) {
        mm->total_vm -= (u64(vma->vm_end) - vma->vm_start) >> PAGE_SHIFT;
        mm->vmas.erase(it);
    }
}

vm_area_struct* add_vma(mm_struct* mm, uaddr_t start, u64 len, unsigned long flags) {
    auto v = std::make_unique<vm_area_struct>();
    v->vm_start = start;
    v->vm_end = uaddr_t(u64(start) + len);
    v->vm_flags = flags;
    vm_area_struct* raw = v.get();
    mm->vmas.push_back(std::move(v));
    mm->total_vm += len >> PAGE_SHIFT;
    std::lock_guard<std::mutex> g(task_lock());
    S().vma_owner[raw] = mm;
    return raw;
}

// ---- User copies -------------------------------------------------------------------
// Moved by every change of any page table (and when an address space goes):
// the calling thread's last translations hold while it stays.
constinit std::atomic<u64> pte_gen{1};
struct Xlate {
    const mm_struct* mm = nullptr;
    u64 gen = 0;
    uaddr_t page = 0;
    user_pte pte{0, false};
};
constinit thread_local Xlate xlate_hits[4] __attribute__((tls_model("initial-exec"))) = {};

// The entry for a page-aligned address, or false when it is not mapped.
bool translate(mm_struct* mm, uaddr_t page, user_pte* out) {
    u64 gen = pte_gen.load(std::memory_order_acquire);
    Xlate& h = xlate_hits[(page >> PAGE_SHIFT) % std::size(xlate_hits)];
    if (h.mm == mm && h.page == page && h.gen == gen) {
        *out = h.pte;
        return true;
    }
    auto it = mm->ptes.find(page);
    if (it == mm->ptes.end()) return false;
    h = {mm, gen, page, it->second};
    *out = it->second;
    return true;
}

// Copies through the page tables of `mm`; returns the bytes not copied.
// A missing page, or a read-only one for a store, stops the copy.
unsigned long mm_copy(mm_struct* mm, uaddr_t ua, void* kbuf, unsigned long n, bool to_user) {
    if (!mm) return n;
    auto* k = static_cast<u8*>(kbuf);
    unsigned long done = 0;
    while (done < n) {
        u64 a = u64(ua) + done;
        if (a >= TASK_SIZE) break;
        user_pte pte;
        if (!translate(mm, uaddr_t(a) & PAGE_MASK, &pte) || (to_user && !pte.writable)) break;
        unsigned long off = static_cast<unsigned long>(a & ~u64(PAGE_MASK));
        unsigned long chunk = std::min<unsigned long>(PAGE_SIZE - off, n - done);
        phys_addr_t pa = (phys_addr_t(pte.pfn) << PAGE_SHIFT) + off;
        bool ok = to_user ? phys_write(pa, k + done, chunk) : phys_read(pa, k + done, chunk);
        if (!ok) break;
        done += chunk;
    }
    return n - done;
}

}  // namespace

mm_struct* uaccess_mm() { return tl_uaccess_mm ? tl_uaccess_mm : current_task()->mm.get(); }

uaddr_t mm_alloc_anon(mm_struct* mm, unsigned long len) { return mm_map_anon(mm, 0, len); }

uaddr_t mm_map_anon(mm_struct* mm, uaddr_t at, unsigned long len) {
    if (!mm || !len) return 0;
    u64 size = (u64(len) + PAGE_SIZE - 1) & PAGE_MASK;
    uaddr_t start = at;
    if (at && ((at & ~PAGE_MASK) || !range_free(mm, at, size))) return 0;
    if (!at) start = pick_range(mm, 0, size);
    if (!start) return 0;
    // As the kernel counts a mapping being filled: the area first (total_vm),
    // then each page as its entry is set (rss), so the killer judges this
    // address space with what it has taken so far and is asking for.
    auto* pages = new std::vector<page*>;
    vm_area_struct* v = add_vma(mm, start, size, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    v->vm_ops = &anon_vm_ops;
    v->vm_private_data = pages;
    for (u64 off = 0; off < size; off += PAGE_SIZE) {
        page* p = alloc_pages(GFP_HIGHUSER, 0);
        // Out of memory: the killer frees someone else's memory, then once more.
        if (!p && out_of_memory(GFP_HIGHUSER, 0, mm)) p = alloc_pages(GFP_HIGHUSER, 0);
        if (!p) {
            remove_vma(mm, v);   // the entries, the pages taken and the area's count
            return 0;
        }
        static const u8 zero[PAGE_SIZE] = {};
        phys_write(phys_addr_t(page_to_pfn(p)) << PAGE_SHIFT, zero, PAGE_SIZE);
        pages->push_back(p);
        mm_set_pte(mm, start + uaddr_t(off), user_pte{page_to_pfn(p), true});
    }
    return start;
}

vm_area_struct* mm_add_vma(mm_struct* mm, uaddr_t start, u64 len, unsigned long flags) {
    return add_vma(mm, start, len, flags);
}

const std::vector<page*>* vma_anon_pages(const vm_area_struct* v) {
    return v->vm_ops == &anon_vm_ops ? static_cast<const std::vector<page*>*>(v->vm_private_data) : nullptr;
}

void mm_release(std::shared_ptr<mm_struct>& mm) {
    if (mm && mm.use_count() == 1) mm_drop_all(mm.get());
    mm.reset();
}

std::mutex& task_table_lock() { return task_lock(); }
std::map<int, task_struct*>& task_table() { return S().user_tasks; }
unsigned long copy_through(mm_struct* mm, uaddr_t ua, void* kbuf, unsigned long n, bool to_user) {
    return mm_copy(mm, ua, kbuf, n, to_user);
}

void mm_drop_all(mm_struct* mm) {
    while (!mm->vmas.empty()) remove_vma(mm, mm->vmas.back().get());
    mm->ptes.clear();
    pte_gen.fetch_add(1);
}

KernelBuffer::KernelBuffer(unsigned long n) : mm_(std::make_shared<mm_struct>()), prev_(tl_uaccess_mm) {
    addr_ = mm_alloc_anon(mm_.get(), std::max<unsigned long>(n, 1));
    tl_uaccess_mm = mm_.get();
}

KernelBuffer::~KernelBuffer() {
    tl_uaccess_mm = prev_;
    mm_drop_all(mm_.get());
}

// Each change moves the generation after it is made: a translation cached
// from before is never taken for one made after.
mm_struct::~mm_struct() { pte_gen.fetch_add(1); }
// A mapped page counts as anonymous in a private anonymous area, as a
// file page in any other; an entry outside every area is not counted.
static std::atomic<unsigned long>* rss_counter(mm_struct* mm, uaddr_t page) {
    for (const auto& v : mm->vmas)
        if (page >= v->vm_start && page < v->vm_end) return vma_anon_pages(v.get()) ? &mm->anon_rss : &mm->file_rss;
    return nullptr;
}
void mm_set_pte(mm_struct* mm, uaddr_t page, user_pte pte) {
    auto [it, fresh] = mm->ptes.insert_or_assign(page, pte);
    if (fresh)
        if (auto* c = rss_counter(mm, page)) ++*c;
    pte_gen.fetch_add(1);
}
void mm_clear_ptes(mm_struct* mm, uaddr_t start, uaddr_t end) {
    auto from = mm->ptes.lower_bound(start), to = mm->ptes.lower_bound(end);
    for (auto it = from; it != to; ++it)
        if (auto* c = rss_counter(mm, it->first)) --*c;
    mm->ptes.erase(from, to);
    pte_gen.fetch_add(1);
}

// ---- Tasks and credentials ----------------------------------------------------------
task_struct* current_task() { return tl_current ? tl_current : &init_task(); }
void set_current_task(task_struct* t) { tl_current = t; }

void task_lock_word::lock() {
    while (held.exchange(true, std::memory_order_acquire))
        while (held.load(std::memory_order_relaxed)) sched_yield();
}

int task_alloc_pid() {
    std::lock_guard<std::mutex> g(task_lock());
    return S().next_pid++;
}

task_struct* find_task_by_pid(int pid) {
    if (pid == init_task().pid) return &init_task();
    std::lock_guard<std::mutex> g(task_lock());
    auto it = S().user_tasks.find(pid);
    return it == S().user_tasks.end() ? nullptr : it->second;
}

bool capable(int cap) { return cap >= 0 && cap < 64 && (current_task()->cr.cap_effective >> cap & 1); }
// Set from another thread (a signal, cardsim's watchdog) while the task waits.
bool signal_pending(const task_struct* t) { return t && __atomic_load_n(&t->signal_pending, __ATOMIC_ACQUIRE); }

task_struct* uspace_create_task(const std::string& comm, bool root) {
    auto* t = new task_struct;
    t->pid = t->tgid = task_alloc_pid();
    t->ppid = init_task().pid;
    t->comm = comm.substr(0, 15);
    set_cred(t->cr, root);
    t->mm = std::make_shared<mm_struct>();
    t->signal = std::make_shared<signal_struct>();
    t->signal->leader = t->pid;
    std::lock_guard<std::mutex> g(task_lock());
    t->signal->threads.push_back(t);
    S().user_tasks[t->pid] = t;
    return t;
}

void uspace_destroy_task(task_struct* t) {
    if (!t) return;
    if (!t->exited) do_exit(t, 0);
    {
        std::lock_guard<std::mutex> g(task_lock());
        S().user_tasks.erase(t->pid);
    }
    if (tl_current == t) tl_current = nullptr;
    if (t != &init_task()) delete t;
}

// The exit's release of descriptors and memory, as the exiting task.
void task_release_resources(task_struct* t) {
    UserScope as(t);   // close and munmap run as the exiting task
    std::vector<file*> files;
    {
        std::lock_guard<task_lock_word> g(t->alloc_lock);
        files.swap(t->files);
    }
    for (file* f : files)
        if (f) vfs::file_put(f);
    if (t != &init_task()) {
        // Under the task's lock, so whoever reads t->mm under it (the OOM
        // killer's walk) sees the address space or none, never a torn one.
        std::shared_ptr<mm_struct> mm;
        {
            std::lock_guard<task_lock_word> g(t->alloc_lock);
            mm.swap(t->mm);
        }
        mm_release(mm);
    }
    else if (t->mm) mm_drop_all(t->mm.get());
}

void uspace_set_root(task_struct* t, bool root) { set_cred(t->cr, root); }

uaddr_t uspace_alloc(task_struct* t, unsigned long len) { return t ? mm_alloc_anon(t->mm.get(), len) : 0; }

bool uspace_peek(task_struct* t, uaddr_t a, void* buf, unsigned long n) {
    return t && mm_copy(t->mm.get(), a, buf, n, false) == 0;
}

bool uspace_poke(task_struct* t, uaddr_t a, const void* buf, unsigned long n) {
    return t && mm_copy(t->mm.get(), a, const_cast<void*>(buf), n, true) == 0;
}

// ---- uaccess ------------------------------------------------------------------------
// As the 32-bit kernel computes it: addr <= TASK_SIZE - 1 and, for a
// non-empty range, size - 1 <= TASK_SIZE - 1 - addr (no overflow).
bool access_ok(int, uaddr_t addr, unsigned long size) {
    const u64 seg = TASK_SIZE - 1;
    if (u64(addr) > seg) return false;
    return size == 0 || u64(size) - 1 <= seg - addr;
}

unsigned long copy_to_user(uaddr_t to, const void* from, unsigned long n) {
    if (!access_ok(VERIFY_WRITE, to, n)) return n;
    return mm_copy(uaccess_mm(), to, const_cast<void*>(from), n, true);
}

unsigned long copy_from_user(void* to, uaddr_t from, unsigned long n) {
    unsigned long left = access_ok(VERIFY_READ, from, n) ? mm_copy(uaccess_mm(), from, to, n, false) : n;
    if (left) std::memset(static_cast<u8*>(to) + (n - left), 0, left);   // the kernel zeroes the rest
    return left;
}

unsigned long clear_user(uaddr_t to, unsigned long n) {
    std::vector<u8> z(n, 0);
    return copy_to_user(to, z.data(), n);
}

long strncpy_from_user(char* dst, uaddr_t src, long count) {
    if (count <= 0) return 0;
    for (long i = 0; i < count; i++) {
        u8 c;
        if (!access_ok(VERIFY_READ, uaddr_t(src + u32(i)), 1) ||
            mm_copy(uaccess_mm(), uaddr_t(src + u32(i)), &c, 1, false))
            return -EFAULT;
        dst[i] = char(c);
        if (!c) return i;
    }
    return count;
}

namespace {
template <unsigned N> int get_be(u64* v, uaddr_t a) {
    u8 b[N];
    if (!access_ok(VERIFY_READ, a, N) || mm_copy(uaccess_mm(), a, b, N, false)) return -EFAULT;
    u64 x = 0;
    for (unsigned i = 0; i < N; i++) x = x << 8 | b[i];
    *v = x;
    return 0;
}
template <unsigned N> int put_be(u64 v, uaddr_t a) {
    u8 b[N];
    for (unsigned i = 0; i < N; i++) b[i] = u8(v >> (8 * (N - 1 - i)));
    if (!access_ok(VERIFY_WRITE, a, N) || mm_copy(uaccess_mm(), a, b, N, true)) return -EFAULT;
    return 0;
}
}  // namespace

// A failed get_user leaves the value zero, as the kernel does.
int get_user_u8(u8* v, uaddr_t a) { u64 x = 0; int r = get_be<1>(&x, a); *v = u8(x); return r; }
int get_user_u16(u16* v, uaddr_t a) { u64 x = 0; int r = get_be<2>(&x, a); *v = u16(x); return r; }
int get_user_u32(u32* v, uaddr_t a) { u64 x = 0; int r = get_be<4>(&x, a); *v = u32(x); return r; }
int put_user_u8(u8 v, uaddr_t a) { return put_be<1>(v, a); }
int put_user_u16(u16 v, uaddr_t a) { return put_be<2>(v, a); }
int put_user_u32(u32 v, uaddr_t a) { return put_be<4>(v, a); }

// ---- User mappings ----------------------------------------------------------------------
pgprot_t pgprot_noncached(pgprot_t p) {
    p.pgprot |= 0x600;   // cache-inhibited, guarded
    return p;
}

int remap_pfn_range(vm_area_struct* vma, uaddr_t addr, unsigned long pfn, unsigned long size, pgprot_t) {
    if (fault_should_fail("remap_pfn_range")) return -ENOMEM;
    mm_struct* mm;
    {
        std::lock_guard<std::mutex> g(task_lock());
        auto it = S().vma_owner.find(vma);
        if (it == S().vma_owner.end()) return -EINVAL;
        mm = it->second;
    }
    u64 len = (u64(size) + PAGE_SIZE - 1) & PAGE_MASK;
    if ((addr & ~PAGE_MASK) || addr < vma->vm_start || u64(addr) + len > vma->vm_end || !len) return -EINVAL;
    vma->vm_flags |= VM_IO | VM_RESERVED;
    bool writable = vma->vm_flags & VM_WRITE;
    for (u64 off = 0; off < len; off += PAGE_SIZE)
        mm_set_pte(mm, uaddr_t(addr + off), user_pte{u64(pfn) + off / PAGE_SIZE, writable});
    return 0;
}

int io_remap_pfn_range(vm_area_struct* vma, uaddr_t addr, unsigned long pfn, unsigned long size, pgprot_t prot) {
    return remap_pfn_range(vma, addr, pfn, size, prot);
}

long sys_mmap(uaddr_t addr, unsigned long len, unsigned prot, unsigned flags, int fd, unsigned long pgoff) {
    if (!len) return -EINVAL;
    u64 size = (u64(len) + PAGE_SIZE - 1) & PAGE_MASK;
    if (size > TASK_SIZE) return -ENOMEM;
    bool shared = flags & MAP_SHARED_K;
    if (!shared && !(flags & MAP_PRIVATE_K)) return -EINVAL;
    mm_struct* mm = current_task()->mm.get();
    if (!mm) return -EINVAL;
    file* f = fget(fd);
    if (!f) return -EBADF;
    if (!f->f_op || !f->f_op->mmap) return -ENODEV;
    if (!(f->f_mode & FMODE_READ)) return -EACCES;
    if (shared && (prot & PROT_WRITE_K) && !(f->f_mode & FMODE_WRITE)) return -EACCES;
    uaddr_t start = pick_range(mm, addr, size);
    if (!start) return -ENOMEM;
    if (fault_should_fail("vm_area_alloc")) return -ENOMEM;
    unsigned long vflags = 0;
    if (prot & PROT_READ_K) vflags |= VM_READ;
    if (prot & PROT_WRITE_K) vflags |= VM_WRITE;
    if (shared) vflags |= VM_SHARED;
    vm_area_struct* vma = add_vma(mm, start, size, vflags);
    vma->vm_pgoff = pgoff;
    vma->vm_file = f;
    vfs::file_get(f);
    int rc = f->f_op->mmap(f, vma);
    if (rc) {
        // A failed mmap leaves no mapping: no close, the file reference goes.
        zap_range(mm, vma->vm_start, vma->vm_end);
        vma->vm_ops = nullptr;
        remove_vma(mm, vma);
        return rc;
    }
    return long(start);
}

int sys_munmap(uaddr_t addr, unsigned long len) {
    if ((addr & ~PAGE_MASK) || !len) return -EINVAL;
    mm_struct* mm = current_task()->mm.get();
    if (!mm) return -EINVAL;
    u64 end = u64(addr) + ((u64(len) + PAGE_SIZE - 1) & PAGE_MASK);
    if (end > TASK_SIZE) return -EINVAL;
    std::vector<vm_area_struct*> victims;
    for (auto& v : mm->vmas) {
        if (v->vm_end <= addr || v->vm_start >= end) continue;
        // Areas are unmapped whole; splitting one is not supported.
        if (v->vm_start < addr || v->vm_end > end) return -EINVAL;
        victims.push_back(v.get());
    }
    for (vm_area_struct* v : victims) remove_vma(mm, v);
    return 0;
}

// ---- Inventory and reset -----------------------------------------------------------------
namespace {
void list_mm(const task_struct* t, Inventory& inv) {
    if (!t->mm) return;
    for (const auto& v : t->mm->vmas) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "uspace: mapping %d 0x%08x-0x%08x ", t->pid, unsigned(v->vm_start),
                      unsigned(v->vm_end));
        inv.insert(buf + (v->vm_file ? v->vm_file->path : std::string("anon")));
    }
}

void task_inventory(Inventory& inv) {
    list_mm(&init_task(), inv);
    std::lock_guard<std::mutex> g(task_lock());
    for (auto& [pid, t] : S().user_tasks) {
        inv.insert("uspace: task " + std::to_string(pid) + " " + t->comm);
        list_mm(t, inv);
    }
}

}  // namespace

// Back to the boot state: drivers and the page allocator are reset on
// their own, so nothing is released into them here.
void task_reset() {
    std::map<int, task_struct*> old;
    {
        std::lock_guard<std::mutex> g(task_lock());
        old.swap(S().user_tasks);
        S() = {};
    }
    for (auto& [pid, t] : old) delete t;
    init_task() = fresh_init_task();
    set_cred(init_task().cr, true);
    tl_current = nullptr;
    tl_uaccess_mm = nullptr;
}

namespace {
struct TaskBoot {
    TaskBoot() { inventory_register_source("uspace", task_inventory); }
} task_boot;
}  // namespace
