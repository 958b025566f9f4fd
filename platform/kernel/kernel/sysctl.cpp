// sysctl tables under /proc/sys and the kernel's proc_do* handlers.
#include <algorithm>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/kstring.h"
#include "kern/printk.h"
#include "kern/sysctl.h"
#include "kern/sync.h"
#include "fs/vfs_internal.h"

struct ctl_table_header {
    ctl_table* table = nullptr;
    std::vector<std::string> created;   // nodes this table made, in creation order
    // Handlers running in the table's entries (from its files or the
    // system call): the unregistration waits for them.  Shared with the
    // files, which may stay open after the header is gone.
    std::shared_ptr<active_ref> use = std::make_shared<active_ref>();
};

namespace {

constexpr size_t TMPBUFLEN = 21;

registry_lock& sc_lock() {
    static registry_lock m("sysctl_lock");
    return m;
}
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct sysctl_state {
    std::vector<ctl_table_header*> headers;
};
sysctl_state& S() {
    static sysctl_state s;
    return s;
}

// What a sysctl file's node holds: its entry and the table's use count.
struct SysctlFile {
    ctl_table* table;
    std::shared_ptr<active_ref> use;
};

// A table being unregistered answers -ENOENT, as the kernel's grab of its
// header does.
ssize_t proc_sys_call_handler(file* f, uaddr_t buf, size_t count, loff_t* ppos, int write) {
    auto* sf = static_cast<SysctlFile*>(f->f_inode->i_private);
    ActiveCall call(sf->use.get());
    if (!call.ok()) return -ENOENT;
    ctl_table* table = sf->table;
    if (!table->proc_handler_) return -EINVAL;
    size_t res = count;
    int error = table->proc_handler_(table, write, buf, &res, ppos);
    return error ? error : ssize_t(res);
}

ssize_t proc_sys_read(file* f, uaddr_t buf, size_t count, loff_t* ppos) {
    return proc_sys_call_handler(f, buf, count, ppos, 0);
}
ssize_t proc_sys_write(file* f, uaddr_t buf, size_t count, loff_t* ppos) {
    return proc_sys_call_handler(f, buf, count, ppos, 1);
}

const file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
};

void unregister_nodes(ctl_table_header* h) {
    for (auto it = h->created.rbegin(); it != h->created.rend(); ++it) vfs_remove_node(*it);
    h->created.clear();
}

// Adds the entries of one table below dir; false on a name already taken.
bool register_table(ctl_table* t, const std::string& dir, ctl_table_header* h) {
    for (; t->procname; t++) {
        std::string path = dir + "/" + t->procname;
        if (t->child) {
            if (!vfs_exists(path)) {
                if (vfs_add_node(path, NodeKind::dir, t->mode ? t->mode : 0555, nullptr, nullptr)) return false;
                h->created.push_back(path);
            } else if (vfs_kind(path) != NodeKind::dir) {
                return false;
            }
            if (!register_table(t->child, path, h)) return false;
        } else {
            auto sf = std::make_shared<SysctlFile>(SysctlFile{t, h->use});
            void* priv = sf.get();
            if (vfs::add_owned_node(path, NodeKind::sysctl, t->mode, &proc_sys_file_operations, std::move(sf), priv)) {
                printk(KERN_ERR "sysctl table check failed: %s Sysctl already exists\n", path.c_str() + 10);
                return false;
            }
            h->created.push_back(path);
        }
    }
    return true;
}

// The kernel's isspace, which counts 0xA0 as a space too.
bool kisspace(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r') || u == 0xA0;
}

using conv_fn = int (*)(bool* neg, kulong* lval, int* valp, int write, void* data);

// The kernel's vector loop: writes take whitespace-separated numbers (an
// optional '-', base 0), reads print the values separated by tabs and end
// with a newline.  A read only answers at offset 0.
int do_proc_vec(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos, conv_fn conv, void* data) {
    int* i = static_cast<int*>(table->data);
    if (!i || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    size_t vleft = size_t(table->maxlen) / sizeof(int);
    size_t left = *lenp;
    uaddr_t s = buffer;
    bool first = true;
    char buf[TMPBUFLEN];
    for (; left && vleft--; i++, first = false) {
        if (write) {
            while (left) {
                char c;
                if (get_user(c, s)) return -EFAULT;
                if (!kisspace(c)) break;
                left--;
                s++;
            }
            if (!left) break;
            bool neg = false;
            size_t len = std::min(left, sizeof buf - 1);
            if (copy_from_user(buf, s, len)) return -EFAULT;
            buf[len] = 0;
            char* p = buf;
            if (*p == '-' && left > 1) {
                neg = true;
                p++;
            }
            if (*p < '0' || *p > '9') break;
            kulong lval = simple_strtoul(p, &p, 0);
            len = size_t(p - buf);
            if (len < left && *p && !kisspace(*p)) break;
            s += uaddr_t(len);
            left -= len;
            if (conv(&neg, &lval, i, 1, data)) break;
        } else {
            bool neg = false;
            kulong lval = 0;
            if (conv(&neg, &lval, i, 0, data)) break;
            char* p = buf;
            if (!first) *p++ = '\t';
            std::snprintf(p, sizeof buf - size_t(p - buf), "%s%u", neg ? "-" : "", unsigned(lval));
            size_t len = std::strlen(buf);
            if (len > left) len = left;
            if (copy_to_user(s, buf, len)) return -EFAULT;
            left -= len;
            s += uaddr_t(len);
        }
    }
    if (!write && !first && left) {
        if (put_user(u8('\n'), s)) return -EFAULT;
        left--;
        s++;
    }
    if (write) {
        while (left) {
            char c;
            if (get_user(c, s++)) return -EFAULT;
            if (!kisspace(c)) break;
            left--;
        }
    }
    if (write && first) return -EINVAL;
    *lenp -= left;
    *ppos += loff_t(*lenp);
    return 0;
}

int conv_int(bool* neg, kulong* lval, int* valp, int write, void*) {
    if (write) {
        *valp = *neg ? -int(*lval) : int(*lval);
    } else {
        int val = *valp;
        *neg = val < 0;
        *lval = *neg ? kulong(-s64(val)) : kulong(val);
    }
    return 0;
}

struct MinMax { int* min; int* max; };
int conv_minmax(bool* neg, kulong* lval, int* valp, int write, void* data) {
    if (!write) return conv_int(neg, lval, valp, 0, nullptr);
    auto* mm = static_cast<MinMax*>(data);
    int val = *neg ? -int(*lval) : int(*lval);
    if ((mm->min && *mm->min > val) || (mm->max && *mm->max < val)) return -EINVAL;
    *valp = val;
    return 0;
}

int conv_uint(bool* neg, kulong* lval, int* valp, int write, void*) {
    if (write) {
        if (*neg) return -EINVAL;
        *reinterpret_cast<unsigned*>(valp) = unsigned(*lval);
    } else {
        *neg = false;
        *lval = *reinterpret_cast<unsigned*>(valp);
    }
    return 0;
}

void sysctl_inventory(Inventory& inv) {
    std::lock_guard<registry_lock> g(sc_lock());
    for (ctl_table_header* h : S().headers)
        inv.insert(std::string("sysctl: table ") + (h->table && h->table->procname ? h->table->procname : "?"));
}

struct SysctlBoot {
    SysctlBoot() { inventory_register_source("sysctl", sysctl_inventory); }
} sysctl_boot;

}  // namespace

ctl_table_header* register_sysctl_table(ctl_table* table) {
    if (fault_should_fail("register_sysctl_table")) return nullptr;
    vfs_mkdir_p("/proc/sys", 0555);
    auto* h = new ctl_table_header;
    h->table = table;
    if (!register_table(table, "/proc/sys", h)) {
        unregister_nodes(h);
        delete h;
        return nullptr;
    }
    std::lock_guard<registry_lock> g(sc_lock());
    S().headers.push_back(h);
    return h;
}

void unregister_sysctl_table(ctl_table_header* h) {
    if (!h) return;
    {
        std::lock_guard<registry_lock> g(sc_lock());
        auto it = std::find(S().headers.begin(), S().headers.end(), h);
        if (it == S().headers.end()) return;
        S().headers.erase(it);
    }
    active_drain(h->use.get());
    // Directories shared with another table stay until the last one goes.
    for (auto it = h->created.rbegin(); it != h->created.rend(); ++it)
        if (vfs_kind(*it) != NodeKind::dir || vfs_list(*it).empty()) vfs_remove_node(*it);
    delete h;
}

// The kernel's own tables stay registered until the machine goes; their
// headers go with it (the nodes go with the namespace's reset).
void vfs::sysctl_reset() {
    std::lock_guard<registry_lock> g(sc_lock());
    for (ctl_table_header* h : S().headers) delete h;
    S() = {};
}

int proc_dointvec(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    return do_proc_vec(table, write, buffer, lenp, ppos, conv_int, nullptr);
}

int proc_dointvec_minmax(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    MinMax mm{static_cast<int*>(table->extra1), static_cast<int*>(table->extra2)};
    return do_proc_vec(table, write, buffer, lenp, ppos, conv_minmax, &mm);
}

int proc_douintvec(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    return do_proc_vec(table, write, buffer, lenp, ppos, conv_uint, nullptr);
}

// Writes take the text up to a NUL or newline (cut to maxlen - 1); reads
// give the string and a newline, honouring the offset.
int proc_dostring(ctl_table* table, int write, uaddr_t buffer, size_t* lenp, loff_t* ppos) {
    auto* data = static_cast<char*>(table->data);
    size_t maxlen = size_t(table->maxlen);
    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        size_t len = 0;
        uaddr_t p = buffer;
        while (len < *lenp) {
            char c;
            if (get_user(c, p++)) return -EFAULT;
            if (c == 0 || c == '\n') break;
            len++;
        }
        if (len >= maxlen) len = maxlen - 1;
        if (copy_from_user(data, buffer, len)) return -EFAULT;
        data[len] = 0;
        *ppos += loff_t(*lenp);
    } else {
        size_t len = strnlen(data, maxlen);
        if (*ppos > loff_t(len)) {
            *lenp = 0;
            return 0;
        }
        data += *ppos;
        len -= size_t(*ppos);
        if (len > *lenp) len = *lenp;
        if (len && copy_to_user(buffer, data, len)) return -EFAULT;
        if (len < *lenp) {
            if (put_user(u8('\n'), buffer + uaddr_t(len))) return -EFAULT;
            len++;
        }
        *lenp = len;
        *ppos += loff_t(len);
    }
    return 0;
}

// ---- The sysctl system call -------------------------------------------------------------------
namespace {

int sysctl_data(ctl_table* t, uaddr_t oldval, uaddr_t oldlenp, uaddr_t newval, size_t newlen) {
    size_t maxlen = size_t(t->maxlen);
    if (oldval && oldlenp) {
        u32 len;
        if (get_user(len, oldlenp)) return -EFAULT;
        if (len) {
            if (len > maxlen) len = u32(maxlen);
            if (copy_to_user(oldval, t->data, len) || put_user(len, oldlenp)) return -EFAULT;
        }
    }
    if (newval && newlen) {
        if (newlen > maxlen) newlen = maxlen;
        if (copy_from_user(t->data, newval, newlen)) return -EFAULT;
    }
    return 0;
}

int do_sysctl_strategy(ctl_table* t, uaddr_t oldval, uaddr_t oldlenp, uaddr_t newval, size_t newlen) {
    unsigned op = (oldval ? 04 : 0) | (newval ? 02 : 0);
    unsigned bits = current_task()->cr.euid == 0 ? (t->mode >> 6) & 7 : t->mode & 7;
    if ((bits & op) != op) return -EPERM;
    if (t->strategy) {
        int rc = t->strategy(t, oldval, oldlenp, newval, newlen);
        if (rc < 0) return rc;
        if (rc > 0) return 0;
    }
    if (t->data && t->maxlen) return sysctl_data(t, oldval, oldlenp, newval, newlen);
    return 0;
}

int parse_table(const int* name, int nlen, ctl_table* t, uaddr_t oldval, uaddr_t oldlenp, uaddr_t newval,
                size_t newlen) {
    for (; t->procname; t++) {
        if (t->ctl_name != *name) continue;
        if (t->child) {
            if (nlen > 1) {
                int rc = parse_table(name + 1, nlen - 1, t->child, oldval, oldlenp, newval, newlen);
                if (rc != -ENOTDIR) return rc;
            }
            continue;
        }
        if (nlen == 1) return do_sysctl_strategy(t, oldval, oldlenp, newval, newlen);
    }
    return -ENOTDIR;
}

}  // namespace

int sys_sysctl(const int* name, int nlen, uaddr_t oldval, uaddr_t oldlenp, uaddr_t newval, size_t newlen) {
    if (nlen <= 0 || nlen >= 10) return -ENOTDIR;
    // Each table is held while it is walked, so an unregistration waits.
    std::vector<std::pair<ctl_table*, std::shared_ptr<active_ref>>> tables;
    {
        std::lock_guard<registry_lock> g(sc_lock());
        for (ctl_table_header* h : S().headers)
            if (active_get(h->use.get())) tables.push_back({h->table, h->use});
    }
    int rc = -ENOTDIR;
    for (auto& [t, use] : tables) {
        if (rc == -ENOTDIR) rc = parse_table(name, nlen, t, oldval, oldlenp, newval, newlen);
        active_put(use.get());
    }
    return rc;
}

int sysctl_string(ctl_table* t, uaddr_t oldval, uaddr_t oldlenp, uaddr_t newval, size_t newlen) {
    auto* data = static_cast<char*>(t->data);
    size_t maxlen = size_t(t->maxlen);
    if (!data || !maxlen) return -ENOTDIR;
    if (oldval && oldlenp) {
        u32 bufsize;
        if (get_user(bufsize, oldlenp)) return -EFAULT;
        if (bufsize) {
            size_t len = std::min(strnlen(data, maxlen), maxlen);
            size_t copied = len >= bufsize ? bufsize - 1 : len;
            if (copy_to_user(oldval, data, copied) || put_user(u8(0), oldval + uaddr_t(copied))) return -EFAULT;
            if (put_user(u32(len), oldlenp)) return -EFAULT;
        }
    }
    if (newval && newlen) {
        size_t len = std::min(newlen, maxlen);
        if (copy_from_user(data, newval, len)) return -EFAULT;
        if (len == maxlen) len--;
        data[len] = 0;
    }
    return 1;
}
