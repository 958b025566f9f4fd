// procfs: entries with their own file operations or the legacy
// read_proc/write_proc pair, and seq_file.
#include <algorithm>
#include <cstdarg>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/sync.h"
#include "fs/vfs_internal.h"

namespace {

constexpr unsigned long PROC_BLOCK_SIZE = PAGE_SIZE - 1024;
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

proc_dir_entry proc_root_entry = {.path = "/proc", .mode = S_IFDIR_PROC | 0555};

registry_lock& pde_lock() {
    static registry_lock m("proc_subdir_lock");
    return m;
}
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct procfs_state {
    std::set<std::string> entries;
};
procfs_state& S() {
    static procfs_state s;
    return s;
}

// ---- Legacy read_proc/write_proc --------------------------------------------------
// The kernel's loop: read_proc fills a page, may point *start inside it (or
// use a small integer in *start to report how far the offset moves).
ssize_t proc_file_read(file* f, uaddr_t buf, size_t nbytes, loff_t* ppos) {
    proc_dir_entry* dp = PDE(f->f_inode);
    loff_t pos = *ppos;
    if (pos > MAX_NON_LFS) return 0;
    if (loff_t(nbytes) > MAX_NON_LFS - pos) nbytes = size_t(MAX_NON_LFS - pos);
    std::vector<char> pagebuf(PAGE_SIZE, 0);
    char* page = pagebuf.data();
    ssize_t retval = 0;
    int eof = 0;
    while (nbytes > 0 && !eof) {
        size_t count = std::min<size_t>(PROC_BLOCK_SIZE, nbytes);
        char* start = nullptr;
        if (!dp->read_proc) break;
        ssize_t n = dp->read_proc(page, &start, *ppos, int(count), &eof, dp->data);
        if (n == 0) break;
        if (n < 0) {
            if (retval == 0) retval = n;
            break;
        }
        bool small_start = start && reinterpret_cast<uintptr_t>(start) < reinterpret_cast<uintptr_t>(page);
        if (!start) {
            if (n > ssize_t(PAGE_SIZE)) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = PAGE_SIZE;
            }
            n -= *ppos;
            if (n <= 0) break;
            if (n > ssize_t(count)) n = ssize_t(count);
            start = page + *ppos;
        } else if (small_start) {
            if (n > ssize_t(PAGE_SIZE)) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = PAGE_SIZE;
            }
            if (n > ssize_t(count)) printk(KERN_WARNING "proc_file_read: Read count exceeded\n");
        } else {
            size_t startoff = size_t(start - page);
            if (n > ssize_t(PAGE_SIZE - startoff)) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = ssize_t(PAGE_SIZE - startoff);
            }
            if (n > ssize_t(count)) n = ssize_t(count);
        }
        n -= ssize_t(copy_to_user(buf, small_start ? page : start, size_t(n)));
        if (n == 0) {
            if (retval == 0) retval = -EFAULT;
            break;
        }
        *ppos += small_start ? loff_t(reinterpret_cast<uintptr_t>(start)) : n;
        nbytes -= size_t(n);
        buf += uaddr_t(n);
        retval += n;
    }
    return retval;
}

ssize_t proc_file_write(file* f, uaddr_t buf, size_t count, loff_t*) {
    proc_dir_entry* dp = PDE(f->f_inode);
    if (!dp->write_proc) return -EIO;
    return dp->write_proc(f, buf, count, dp->data);
}

loff_t proc_file_lseek(file* f, loff_t offset, int orig) {
    switch (orig) {
    case 1: offset += f->f_pos; [[fallthrough]];
    case 0:
        if (offset < 0 || offset > MAX_NON_LFS) return -EINVAL;
        f->f_pos = offset;
        return offset;
    default: return -EINVAL;
    }
}

const file_operations proc_file_operations = {
    .llseek = proc_file_lseek,
    .read = proc_file_read,
    .write = proc_file_write,
};

// ---- Forwarding to the entry's operations --------------------------------------------
// Each call into the entry's proc_fops is counted in its pde_users for as
// long as it runs; once the entry's removal has begun, calls answer -EIO
// (an open -ENOENT), as the kernel's proc_reg_* do.
class PdeCall {
public:
    explicit PdeCall(file* f) : f_(static_cast<vfs::FileImpl*>(f)), pde_(PDE(f->f_inode)), call_(&pde_->pde_users) {}
    const file_operations* fops() const { return call_.ok() && !f_->released ? pde_->proc_fops : nullptr; }
    PdeCall(const PdeCall&) = delete;
    PdeCall& operator=(const PdeCall&) = delete;
private:
    vfs::FileImpl* f_;
    proc_dir_entry* pde_;
    ActiveCall call_;
};

int reg_open(inode* i, file* f) {
    proc_dir_entry* pde = PDE(i);
    ActiveCall call(&pde->pde_users);
    if (!call.ok()) return -ENOENT;
    const file_operations* o = pde->proc_fops;
    return o && o->open ? o->open(i, f) : 0;
}
// Runs once per open file, from its last close or from the removal (which
// waits for a close's release already under way, see release_openers).
int reg_release(inode* i, file* f) {
    proc_dir_entry* pde = PDE(i);
    active_get_always(&pde->pde_users);
    const file_operations* o = pde->proc_fops;
    int rc = o && o->release ? o->release(i, f) : 0;
    active_put(&pde->pde_users);
    return rc;
}
ssize_t reg_read(file* f, uaddr_t b, size_t n, loff_t* p) {
    PdeCall c(f);
    const file_operations* o = c.fops();
    return o && o->read ? o->read(f, b, n, p) : -EIO;
}
ssize_t reg_write(file* f, uaddr_t b, size_t n, loff_t* p) {
    PdeCall c(f);
    const file_operations* o = c.fops();
    return o && o->write ? o->write(f, b, n, p) : -EIO;
}
loff_t reg_llseek(file* f, loff_t off, int wh) {
    PdeCall c(f);
    const file_operations* o = c.fops();
    return o && o->llseek ? o->llseek(f, off, wh) : -EINVAL;
}
unsigned reg_poll(file* f, poll_table* pt) {
    PdeCall c(f);
    const file_operations* o = c.fops();
    return o && o->poll ? o->poll(f, pt) : DEFAULT_POLLMASK;
}
long reg_unlocked_ioctl(file* f, unsigned cmd, kulong arg) {
    PdeCall c(f);
    const file_operations* o = c.fops();
    if (!o) return -ENOTTY;
    if (o->unlocked_ioctl) return o->unlocked_ioctl(f, cmd, arg);
    if (o->ioctl) {
        lock_kernel();
        long rv = o->ioctl(f->f_inode, f, cmd, arg);
        unlock_kernel();
        return rv;
    }
    return -ENOTTY;
}
long reg_compat_ioctl(file* f, unsigned cmd, kulong arg) {
    PdeCall c(f);
    const file_operations* o = c.fops();
    return o && o->compat_ioctl ? o->compat_ioctl(f, cmd, arg) : -ENOTTY;
}
int reg_mmap(file* f, vm_area_struct* v) {
    PdeCall c(f);
    const file_operations* o = c.fops();
    return o && o->mmap ? o->mmap(f, v) : -EIO;
}

const file_operations proc_reg_file_ops = {
    .llseek = reg_llseek,
    .read = reg_read,
    .write = reg_write,
    .poll = reg_poll,
    .unlocked_ioctl = reg_unlocked_ioctl,
    .compat_ioctl = reg_compat_ioctl,
    .mmap = reg_mmap,
    .open = reg_open,
    .release = reg_release,
};

std::string join(const std::string& base, const std::string& name) { return base + "/" + name; }

proc_dir_entry* proc_register(const char* name, umode_t mode, proc_dir_entry* parent, const file_operations* fops,
                              void* data) {
    if (fault_should_fail("create_proc_entry")) return nullptr;
    if (!name || !*name) return nullptr;
    if (!parent) parent = &proc_root_entry;
    std::string path = join(parent->path, name);
    std::string leaf = path.substr(path.rfind('/') + 1);
    if (leaf.empty()) return nullptr;
    auto e = std::make_shared<proc_dir_entry>();
    e->name = leaf;
    e->path = path;
    e->parent = parent;
    e->data = data;
    bool dir = (mode & 0170000) == S_IFDIR_PROC;
    if (dir) {
        if (!(mode & 07777)) mode |= 0555;
        e->mode = umode_t(S_IFDIR_PROC | (mode & 07777));
    } else {
        if (!(mode & 0777)) mode |= 0444;
        e->mode = umode_t(S_IFREG_PROC | (mode & 07777));
        e->proc_fops = fops ? fops : &proc_file_operations;
    }
    proc_dir_entry* raw = e.get();
    int rc = vfs::add_owned_node(path, dir ? NodeKind::dir : NodeKind::proc, e->mode, dir ? nullptr : &proc_reg_file_ops,
                                 e, raw);
    if (rc) {
        if (rc == -EEXIST) printk(KERN_WARNING "proc_dir_entry '%s' already registered\n", path.c_str());
        return nullptr;
    }
    std::lock_guard<registry_lock> g(pde_lock());
    S().entries.insert(path);
    return raw;
}

void remove_tree(const std::string& path) {
    for (const std::string& c : vfs_list(path)) remove_tree(path + "/" + c);
    bool ours;
    {
        std::lock_guard<registry_lock> g(pde_lock());
        ours = S().entries.erase(path) != 0;
    }
    // Calls running in the entry finish before its files are let go.
    if (std::shared_ptr<void> pde = ours ? vfs::node_owned(path) : nullptr)
        active_drain(&static_cast<proc_dir_entry*>(pde.get())->pde_users);
    vfs_remove_node(path);
}

}  // namespace

proc_dir_entry* proc_root = &proc_root_entry;

proc_dir_entry* create_proc_entry(const char* name, umode_t mode, proc_dir_entry* parent) {
    return proc_register(name, mode, parent, nullptr, nullptr);
}

proc_dir_entry* proc_create(const char* name, umode_t mode, proc_dir_entry* parent, const file_operations* fops) {
    return proc_register(name, mode, parent, fops, nullptr);
}

proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent, const file_operations* fops,
                                 void* data) {
    return proc_register(name, mode, parent, fops, data);
}

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) {
    return proc_register(name, S_IFDIR_PROC | 0555, parent, nullptr, nullptr);
}

void remove_proc_entry(const char* name, proc_dir_entry* parent) {
    if (!name) return;
    if (!parent) parent = &proc_root_entry;
    std::string path = join(parent->path, name);
    {
        std::lock_guard<registry_lock> g(pde_lock());
        if (!S().entries.count(path)) {
            printk(KERN_WARNING "remove_proc_entry: %s: no such entry\n", path.c_str());
            return;
        }
    }
    std::vector<std::string> kids = vfs_list(path);
    if (!kids.empty())
        printk(KERN_WARNING "remove_proc_entry: removing non-empty directory '%s', leaking at least '%s'\n",
               path.c_str(), kids.front().c_str());
    remove_tree(path);
}

proc_dir_entry* PDE(const inode* i) { return static_cast<proc_dir_entry*>(i->i_private); }
void* PDE_data(const inode* i) { return PDE(i)->data; }

namespace {
void proc_root_dirs() {
    for (const char* d : {"/proc/sys", "/proc/driver", "/proc/fs", "/proc/bus", "/proc/tty"}) vfs_mkdir_p(d, 0555);
}
}  // namespace

void proc_root_init() {
    proc_root_dirs();
    proc_device_tree_init();
}

// The device tree is shown again by the next boot's proc_root_init, from
// that boot's tree.
void vfs::procfs_reset() {
    {
        std::lock_guard<registry_lock> g(pde_lock());
        S() = {};
    }
    proc_root_dirs();
}

// ---- seq_file ------------------------------------------------------------------------------
namespace {

bool seq_grow(seq_file* m) {
    if (fault_should_fail("kmalloc")) return false;
    m->size = m->size ? m->size * 2 : PAGE_SIZE;
    m->buf.assign(m->size, '\0');
    return true;
}

// Walks the records from the start until `offset`, as the kernel does
// when a reader seeks or reads from a new position.
int traverse(seq_file* m, loff_t offset) {
    loff_t pos = 0, index = 0;
    int error = 0;
    m->count = m->from = 0;
    if (!offset) {
        m->index = index;
        return 0;
    }
    if (m->buf.empty() && !seq_grow(m)) return -ENOMEM;
    void* p = m->op->start(m, &index);
    while (p) {
        error = int(PTR_ERR(p));
        if (IS_ERR(p)) break;
        error = m->op->show(m, p);
        if (error < 0) break;
        if (error) {
            error = 0;
            m->count = 0;
        }
        if (m->count == m->size) {
            m->op->stop(m, p);
            return seq_grow(m) ? -EAGAIN : -ENOMEM;
        }
        if (pos + loff_t(m->count) > offset) {
            m->from = size_t(offset - pos);
            m->count -= m->from;
            m->index = index;
            break;
        }
        pos += loff_t(m->count);
        m->count = 0;
        if (pos == offset) {
            index++;
            m->index = index;
            break;
        }
        p = m->op->next(m, p, &index);
    }
    m->op->stop(m, p);
    m->index = index;
    return error;
}

void seq_reset_pos(seq_file* m) {
    m->read_pos = 0;
    m->index = 0;
    m->count = 0;
}

void* single_start(seq_file*, loff_t* pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void* single_next(seq_file*, void*, loff_t* pos) {
    ++*pos;
    return nullptr;
}
void single_stop(seq_file*, void*) {}

}  // namespace

int seq_open(file* f, const seq_operations* op) {
    if (fault_should_fail("kmalloc")) return -ENOMEM;
    auto* m = new seq_file;
    m->op = op;
    f->private_data = m;
    f->f_mode &= ~FMODE_PWRITE;
    return 0;
}

int seq_release(inode*, file* f) {
    delete static_cast<seq_file*>(f->private_data);
    f->private_data = nullptr;
    return 0;
}

namespace {

// Shows records from the read position on until one leaves bytes in the
// buffer, growing the buffer and starting again for a record that did not
// fit.  Returns that record, still started, with *pos its position; or
// nullptr once the records ended or failed (with *err why), stopped.
void* seq_show_first(seq_file* m, loff_t* pos, int* err) {
    *pos = m->index;
    void* p = m->op->start(m, pos);
    while (p && !IS_ERR(p)) {
        *err = m->op->show(m, p);
        if (*err < 0) break;
        if (*err) m->count = 0;   // a positive result skips the record
        if (!m->count) {
            p = m->op->next(m, p, pos);
            m->index = *pos;
            continue;
        }
        if (m->count < m->size) return p;
        m->op->stop(m, p);
        if (!seq_grow(m)) {
            *err = -ENOMEM;   // what was shown stays in the buffer
            return nullptr;
        }
        m->count = 0;
        *pos = m->index;
        p = m->op->start(m, pos);
    }
    if (!p || IS_ERR(p)) *err = int(PTR_ERR(p));
    m->op->stop(m, p);
    m->count = 0;
    return nullptr;
}

// Adds the records after `p` while the reader has room for them; one that
// does not fit the buffer, or fails, is taken out again and left for the
// next read.  Stops the records.
void seq_show_more(seq_file* m, void* p, loff_t* pos, size_t size, int* err) {
    while (m->count < size) {
        size_t offs = m->count;
        loff_t next = *pos;
        p = m->op->next(m, p, &next);
        if (!p || IS_ERR(p)) {
            *err = int(PTR_ERR(p));
            break;
        }
        *err = m->op->show(m, p);
        if (m->count == m->size || *err) {
            m->count = offs;
            if (*err <= 0) break;
        }
        *pos = next;
    }
    m->op->stop(m, p);
}

// The read proper: adds what it hands to the reader to *copied and returns
// the error that ended it, or 0.
int seq_read_records(seq_file* m, uaddr_t buf, size_t size, loff_t* ppos, size_t* copied) {
    if (*ppos != m->read_pos) {
        m->read_pos = *ppos;
        int err;
        while ((err = traverse(m, *ppos)) == -EAGAIN) {}
        if (err) {
            seq_reset_pos(m);
            return err;
        }
    }
    if (m->buf.empty() && !seq_grow(m)) return -ENOMEM;
    // Flush what an earlier read left over first.
    if (m->count) {
        size_t n = std::min(m->count, size);
        if (copy_to_user(buf, m->buf.data() + m->from, n)) return -EFAULT;
        m->count -= n;
        m->from += n;
        size -= n;
        buf += uaddr_t(n);
        *copied += n;
        if (!m->count) m->index++;
        if (!size) return 0;
    }
    // At least one record in the buffer, then as many as fit.
    loff_t pos;
    int err = 0;
    void* p = seq_show_first(m, &pos, &err);
    if (!p) return err;
    seq_show_more(m, p, &pos, size, &err);
    size_t n = std::min(m->count, size);
    if (copy_to_user(buf, m->buf.data(), n)) return -EFAULT;
    *copied += n;
    m->count -= n;
    if (m->count) m->from = n;
    else pos++;
    m->index = pos;
    return err;
}

}  // namespace

ssize_t seq_read(file* f, uaddr_t buf, size_t size, loff_t* ppos) {
    auto* m = static_cast<seq_file*>(f->private_data);
    size_t copied = 0;
    int err = seq_read_records(m, buf, size, ppos, &copied);
    if (!copied) return err;
    *ppos += loff_t(copied);
    m->read_pos += loff_t(copied);
    return ssize_t(copied);
}

loff_t seq_lseek(file* f, loff_t offset, int origin) {
    auto* m = static_cast<seq_file*>(f->private_data);
    loff_t retval = -EINVAL;
    switch (origin) {
    case 1: offset += f->f_pos; [[fallthrough]];
    case 0:
        if (offset < 0) break;
        retval = offset;
        if (offset != m->read_pos) {
            while ((retval = traverse(m, offset)) == -EAGAIN) {}
            if (retval) {
                f->f_pos = 0;
                seq_reset_pos(m);
            } else {
                m->read_pos = offset;
                retval = f->f_pos = offset;
            }
        }
    }
    return retval;
}

int seq_printf(seq_file* m, const char* fmt, ...) {
    if (m->count < m->size) {
        va_list ap;
        va_start(ap, fmt);
        int len = std::vsnprintf(m->buf.data() + m->count, m->size - m->count, fmt, ap);
        va_end(ap);
        if (len >= 0 && m->count + size_t(len) < m->size) {
            m->count += size_t(len);
            return 0;
        }
    }
    m->count = m->size;
    return -1;
}

int seq_puts(seq_file* m, const char* s) {
    size_t len = std::strlen(s);
    if (m->count + len < m->size) {
        std::memcpy(m->buf.data() + m->count, s, len);
        m->count += len;
        return 0;
    }
    m->count = m->size;
    return -1;
}

int seq_putc(seq_file* m, char c) {
    if (m->count < m->size) {
        m->buf[m->count++] = c;
        return 0;
    }
    return -1;
}

int single_open(file* f, int (*show)(seq_file*, void*), void* data) {
    if (fault_should_fail("kmalloc")) return -ENOMEM;
    auto* op = new seq_operations;
    op->start = single_start;
    op->next = single_next;
    op->stop = single_stop;
    op->show = show;
    int rc = seq_open(f, op);
    if (rc) {
        delete op;
        return rc;
    }
    static_cast<seq_file*>(f->private_data)->private_ = data;
    return 0;
}

int single_release(inode* i, file* f) {
    const seq_operations* op = static_cast<seq_file*>(f->private_data)->op;
    int rc = seq_release(i, f);
    delete op;
    return rc;
}

namespace {
void proc_inventory(Inventory& inv) {
    std::lock_guard<registry_lock> g(pde_lock());
    for (const std::string& p : S().entries) inv.insert("proc: " + p);
}
struct ProcBoot {
    ProcBoot() { inventory_register_source("proc", proc_inventory); }
} proc_boot;
}  // namespace
