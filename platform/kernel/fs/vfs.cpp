// The path namespace (/dev, /proc, /sys, /tmp), open files and the file
// system calls of the current task.
#include <algorithm>
#include <climits>
#include "kern/chrdev.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "fs/vfs_internal.h"

namespace vfs {

namespace {
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct vfs_state {
    std::shared_ptr<Node> root;
    unsigned umask = 022;
};
vfs_state st;
constexpr int MAX_SYMLINKS = 40;
constexpr size_t NR_OPEN = 1024;
// The largest byte count that fits an int, rounded down to a page boundary; with 4096-byte pages
// that is 0x7ffff000. sys_read() and sys_write() cut longer requests to it.
constexpr size_t MAX_RW_COUNT = INT_MAX & PAGE_MASK;

// Empty components are dropped, so "/a//b/" gives {"a", "b"} and "/" gives an empty list. A
// trailing slash therefore leaves no trace in the result.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Kinds without a file type of their own, such as proc and sysctl entries, show up as regular
// files in the mode.
umode_t type_bits(NodeKind k) {
    switch (k) {
    case NodeKind::dir: return S_IFDIR_K;
    case NodeKind::chrdev: return S_IFCHR_K;
    case NodeKind::symlink: return S_IFLNK_K;
    default: return S_IFREG_K;
    }
}

// Walks `path`; on success *leaf is the node (or nullptr with *parent set
// when only the last name is missing).
int walk(const std::string& path, bool follow_last, std::shared_ptr<Node>* leaf,
         std::shared_ptr<Node>* parent, std::string* last, bool perms = true) {
    if (path.empty() || path[0] != '/') return -ENOENT;
    std::vector<std::string> todo = split(path);
    std::reverse(todo.begin(), todo.end());
    std::shared_ptr<Node> cur = st.root;
    int links = 0;
    while (!todo.empty()) {
        std::string name = todo.back();
        todo.pop_back();
        if (cur->kind != NodeKind::dir) return -ENOTDIR;
        if (perms && !may_access(cur.get(), 1)) return -EACCES;
        if (name == ".") continue;
        if (name == "..") {
            if (cur->parent) {
                Node* p = cur->parent;
                cur = p->parent ? p->parent->children.at(p->name) : st.root;
            }
            continue;
        }
        auto it = cur->children.find(name);
        if (it == cur->children.end()) {
            if (!todo.empty()) return -ENOENT;
            if (parent) *parent = cur;
            if (last) *last = name;
            *leaf = nullptr;
            return 0;
        }
        std::shared_ptr<Node> n = it->second;
        if (n->kind == NodeKind::symlink && (!todo.empty() || follow_last)) {
            if (++links > MAX_SYMLINKS) return -ELOOP;
            std::vector<std::string> t = split(n->data);
            for (auto r = t.rbegin(); r != t.rend(); ++r) todo.push_back(*r);
            if (!n->data.empty() && n->data[0] == '/') cur = st.root;
            continue;
        }
        if (todo.empty()) {
            if (parent) *parent = cur;
            if (last) *last = name;
            *leaf = n;
            return 0;
        }
        cur = n;
    }
    // The path named a directory itself ("/", "/tmp/").
    if (parent) *parent = cur->parent ? cur->parent->children.at(cur->name) : st.root;
    if (last) *last = cur->name;
    *leaf = cur;
    return 0;
}

// Builds the node but does not link it: the caller puts it into parent->children, under the same
// lock() as the walk that found the name free.
std::shared_ptr<Node> make_node(const std::string& name, NodeKind kind, umode_t mode, Node* parent) {
    auto n = std::make_shared<Node>();
    n->name = name;
    n->kind = kind;
    n->parent = parent;
    n->ino.i_mode = umode_t(type_bits(kind) | (mode & 07777));
    // node_path() gives "/" for the root, so a parent that is the root contributes an empty
    // prefix; otherwise "/dev" would come out as "//dev".
    if (parent) n->ino.path = (parent->parent ? node_path(parent) : "") + "/" + name;
    // Inherited at creation time, which is how directories made below /tmp come to accept new
    // entries as well.
    n->creatable = parent && parent->creatable;
    return n;
}

// Only marks the nodes. An open file holds its node by shared_ptr, so the node can outlive its
// place in the tree, and FdRef::gone() reads the mark.
void detach(Node* n) {
    n->removed = true;
    for (auto& c : n->children) detach(c.second.get());
}

// In a sticky directory an entry may be removed or replaced only by root, by the owner of the
// entry or by the owner of the directory, even if the mode lets everyone write there.
bool sticky_denies(const Node* dir, const Node* n) {
    if (!(dir->ino.i_mode & S_ISVTX_K)) return false;
    const cred& c = current_task()->cr;
    if (c.euid == 0 || c.euid == n->ino.i_uid || c.euid == dir->ino.i_uid) return false;
    return true;
}

// ---- Regular files of /tmp ---------------------------------------------------
ssize_t reg_read(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    auto* fi = static_cast<FileImpl*>(f);
    std::string snapshot;
    {
        // The bytes are copied out under the lock and handed to the user after it is dropped, so
        // copy_to_user() does not run with the namespace locked. substr() cuts the count at the
        // end: 10 bytes of data, position 8 and count 100 give a 2-byte snapshot.
        std::lock_guard<std::mutex> g(lock());
        const std::string& d = fi->node->data;
        if (*pos >= loff_t(d.size())) return 0;
        snapshot = d.substr(size_t(*pos), count);
    }
    unsigned long left = copy_to_user(buf, snapshot.data(), snapshot.size());
    size_t done = snapshot.size() - left;
    // A partial copy counts as a short read; the call fails only if nothing got through. The size
    // test lets a read of zero bytes return 0.
    if (!done && snapshot.size()) return -EFAULT;
    *pos += loff_t(done);
    return ssize_t(done);
}

ssize_t reg_write(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    auto* fi = static_cast<FileImpl*>(f);
    std::string bytes(count, '\0');
    // User memory is read before lock() is taken. If only part of it can be read, that part is
    // written and its length returned.
    unsigned long left = copy_from_user(bytes.data(), buf, count);
    size_t done = count - left;
    if (!done && count) return -EFAULT;
    std::lock_guard<std::mutex> g(lock());
    std::string& d = fi->node->data;
    // The end is looked up under the same lock that covers the write, so two appending writers
    // cannot choose the same position.
    if (f->f_flags & O_APPEND_K) *pos = loff_t(d.size());
    // A position past the end, reached by seeking, leaves a gap that reads as zeros.
    if (size_t(*pos) > d.size()) d.resize(size_t(*pos), '\0');
    // Overwrites what overlaps and lets the string grow for the rest. With 6 bytes of data,
    // position 4 and 5 new bytes, min(5, 2) = 2 old bytes are replaced by 5, giving 9.
    d.replace(size_t(*pos), std::min(done, d.size() - size_t(*pos)), bytes.data(), done);
    *pos += loff_t(done);
    // Kept in step with the data because default_llseek() measures from i_size when seeking
    // relative to the end.
    fi->node->ino.i_size = loff_t(d.size());
    return ssize_t(done);
}

const file_operations reg_fops = {
    .llseek = default_llseek,
    .read = reg_read,
    .write = reg_write,
};

// Without this handler sys_read() on an open directory would answer -EINVAL instead of -EISDIR.
ssize_t dir_read(file*, uaddr_t, size_t, loff_t*) { return -EISDIR; }
const file_operations dir_fops = {
    .read = dir_read,
};

// Clears each slot after dropping it, so a second call does nothing. That matters because
// release_openers() calls it and a later file_put() calls it again for the same file.
void pin_release(FileImpl* fi) {
    for (auto& m : fi->pinned) {
        if (m) module_put(m);
        m = nullptr;
    }
}

// The open itself, after the node is found and checked.  `path` is the
// node's, taken under the tree lock by the caller: once the lock is gone a
// removal may free the node's parents.
// The files of proc, sysfs and sysctl entries pin no module: their removal
// lets every opener go itself, so an open it did not see must not finish.
bool released_by_removal(const Node* n) {
    return n->kind == NodeKind::proc || n->kind == NodeKind::sysfs || n->kind == NodeKind::sysctl;
}

// Counts an open of such a node from before its entry's open until the file
// joins the openers or is given up; refused once the node is removed.
class OpenWindow {
public:
    explicit OpenWindow(Node* n) : n_(released_by_removal(n) ? n : nullptr) {
        if (!n_) return;
        std::lock_guard<std::mutex> g(lock());
        if (n_->removed) {
            refused_ = true;
            n_ = nullptr;
            return;
        }
        n_->opening++;
    }
    ~OpenWindow() {
        if (!n_) return;
        {
            std::lock_guard<std::mutex> g(lock());
            n_->opening--;
        }
        wake_up_all(&n_->released);
    }
    bool refused() const { return refused_; }
    OpenWindow(const OpenWindow&) = delete;
    OpenWindow& operator=(const OpenWindow&) = delete;
private:
    Node* n_;
    bool refused_ = false;
};

file* do_dentry_open(std::shared_ptr<Node> n, unsigned flags, std::string path) {
    if (fault_should_fail("get_empty_filp")) return ERR_PTR<file>(-ENFILE);
    OpenWindow window(n.get());
    if (window.refused()) return ERR_PTR<file>(-ENOENT);
    auto* fi = new FileImpl;
    fi->node = n;
    fi->f_flags = flags;
    unsigned acc = flags & O_ACCMODE_K;
    fi->f_mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    if (acc == O_RDONLY_K || acc == O_RDWR_K) fi->f_mode |= FMODE_READ;
    if (acc == O_WRONLY_K || acc == O_RDWR_K) fi->f_mode |= FMODE_WRITE;
    fi->f_inode = &n->ino;
    fi->path = std::move(path);
    bool misc = false;
    if (n->kind == NodeKind::chrdev) {
        ChrdevTarget t;
        if (int rc = chrdev_get(n->ino.i_rdev, &t)) { delete fi; return ERR_PTR<file>(rc); }
        misc = t.misc;
        fi->pinned[0] = t.cdev_owner;
        fi->pinned[1] = t.fops_owner;
        fi->f_op = t.fops;
    } else if (n->kind == NodeKind::regular) {
        fi->f_op = &reg_fops;
    } else if (n->kind == NodeKind::dir) {
        fi->f_op = &dir_fops;
    } else {
        fi->f_op = n->ino.i_fop;
    }
    if (n->kind != NodeKind::chrdev && fi->f_op && fi->f_op->owner) {
        if (!try_module_get(fi->f_op->owner)) {
            pin_release(fi);
            delete fi;
            return ERR_PTR<file>(misc ? -ENODEV : -ENXIO);
        }
        fi->pinned[1] = fi->f_op->owner;
    }
    int rc = 0;
    if (fi->f_op && fi->f_op->open) {
        if (misc) misc_lock();
        rc = fi->f_op->open(&n->ino, fi);
        if (misc) misc_unlock();
    }
    if (rc) {
        pin_release(fi);
        delete fi;
        return ERR_PTR<file>(rc);
    }
    std::lock_guard<std::mutex> g(lock());
    n->openers.insert(fi);
    return fi;
}

}  // namespace

// A function-local static is built on first use, so the lock is ready even for calls made from
// static constructors. It is not recursive: a function that takes it must not be called by one
// that holds it.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

// Builds the path from the node upwards: "char", then "dev/char", then "sys/dev/char", each with
// its leading slash. A node without a parent, such as one from anon_inode_getfd(), yields "/".
std::string node_path(const Node* n) {
    if (!n->parent) return "/";
    std::string p;
    for (const Node* c = n; c->parent; c = c->parent) p = "/" + c->name + p;
    return p;
}

// The mask uses the usual bits: 4 read, 2 write, 1 search or execute. Exactly one class of mode
// bits applies, so an owner shut out by the owner bits gets no help from the group or other bits.
bool may_access(const Node* n, int mask) {
    const cred& c = current_task()->cr;
    umode_t m = n->ino.i_mode;
    if (c.euid == 0) {
        // Root passes read and write; search/exec needs some x bit on non-directories.
        if ((mask & 1) && n->kind != NodeKind::dir && !(m & 0111)) return false;
        return true;
    }
    unsigned bits;
    if (c.euid == n->ino.i_uid) bits = (m >> 6) & 7;
    else if (c.gid == n->ino.i_gid) bits = (m >> 3) & 7;
    else bits = m & 7;
    // All requested bits must be there. With mode 0640 the owner has 6, so mask 3 (write and
    // search) leaves 2 and is refused.
    return (bits & unsigned(mask)) == unsigned(mask);
}

// The caller holds lock(). Unlike walk(), a missing last name is an error here, so a null result
// always comes with a nonzero *err.
std::shared_ptr<Node> lookup_locked(const std::string& path, bool follow_last, int* err) {
    std::shared_ptr<Node> leaf;
    int rc = walk(path, follow_last, &leaf, nullptr, nullptr);
    if (!rc && !leaf) rc = -ENOENT;
    if (err) *err = rc;
    return rc ? nullptr : leaf;
}

file* open_path(const std::string& path, unsigned flags, umode_t mode) {
    std::shared_ptr<Node> n;
    std::string node_at;
    {
        std::lock_guard<std::mutex> g(lock());
        std::shared_ptr<Node> parent;
        std::string last;
        bool follow = !(flags & O_NOFOLLOW_K) && !((flags & O_CREAT_K) && (flags & O_EXCL_K));
        int rc = walk(path, follow, &n, &parent, &last);
        if (rc) return ERR_PTR<file>(rc);
        if (n && (flags & O_CREAT_K) && (flags & O_EXCL_K)) return ERR_PTR<file>(-EEXIST);
        if (n && n->kind == NodeKind::symlink) return ERR_PTR<file>(-ELOOP);
        if (!n) {
            if (!(flags & O_CREAT_K)) return ERR_PTR<file>(-ENOENT);
            if (!parent->creatable) return ERR_PTR<file>(parent->removed ? -ENOENT : -EACCES);
            if (!may_access(parent.get(), 3)) return ERR_PTR<file>(-EACCES);
            n = make_node(last, NodeKind::regular, umode_t(mode & ~st.umask & 07777), parent.get());
            const cred& c = current_task()->cr;
            n->ino.i_uid = c.euid;
            n->ino.i_gid = c.gid;
            n->ino.i_fop = &reg_fops;
            parent->children[last] = n;
        } else {
            unsigned acc = flags & O_ACCMODE_K;
            int want = 0;
            if (acc == O_RDONLY_K || acc == O_RDWR_K) want |= 4;
            if (acc == O_WRONLY_K || acc == O_RDWR_K) want |= 2;
            if ((flags & O_DIRECTORY_K) && n->kind != NodeKind::dir) return ERR_PTR<file>(-ENOTDIR);
            if (n->kind == NodeKind::dir && (want & 2)) return ERR_PTR<file>(-EISDIR);
            if (n->kind == NodeKind::sysctl) {
                // sysctl files check their mode bits, root against the owner's.
                const cred& c = current_task()->cr;
                umode_t m = n->ino.i_mode;
                unsigned bits = c.euid == 0 ? (m >> 6) & 7 : (c.gid == 0 ? (m >> 3) & 7 : m & 7);
                if ((bits & unsigned(want)) != unsigned(want)) return ERR_PTR<file>(-EACCES);
            } else if (!may_access(n.get(), want)) {
                return ERR_PTR<file>(-EACCES);
            }
            if (n->kind == NodeKind::regular && (flags & O_TRUNC_K) && (want & 2)) {
                n->data.clear();
                n->ino.i_size = 0;
            }
        }
        node_at = node_path(n.get());
    }
    return do_dentry_open(n, flags, std::move(node_at));
}

void file_get(file* f) {
    std::lock_guard<std::mutex> g(lock());
    static_cast<FileImpl*>(f)->refs++;
}

void file_put(file* f) {
    auto* fi = static_cast<FileImpl*>(f);
    bool run_release;
    // Not the last reference: nothing to tear down.  (A reference is only
    // taken by one who holds another, or from a descriptor under its task's
    // alloc_lock while the table still holds one, so after the last one goes
    // none can be taken.)
    int n = fi->refs.load(std::memory_order_relaxed);
    while (n > 1)
        if (fi->refs.compare_exchange_weak(n, n - 1, std::memory_order_release, std::memory_order_relaxed)) return;
    {
        std::lock_guard<std::mutex> g(lock());
        if (fi->refs.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
        fi->node->openers.erase(fi);
        run_release = !fi->released;
        fi->released = true;
        if (run_release) fi->node->releasing++;
    }
    // A lock the holder never dropped goes with the file, before the driver lets go.
    locks_remove_flock(fi);
    if (run_release && fi->f_op && fi->f_op->release) fi->f_op->release(fi->f_inode, fi);
    pin_release(fi);
    if (run_release) {
        std::shared_ptr<Node> n = fi->node;
        {
            std::lock_guard<std::mutex> g(lock());
            n->releasing--;
        }
        wake_up_all(&n->released);
    }
    delete fi;
}

void release_openers(Node* n) {
    // An open already past its entry's open joins the openers first.
    wait_event(n->released, [&] {
        std::lock_guard<std::mutex> g(lock());
        return n->opening == 0;
    }());
    std::vector<FileImpl*> todo;
    {
        std::lock_guard<std::mutex> g(lock());
        // Each file is held while it is let go here, so a close racing
        // with the removal cannot free it (or drop its pins) under us.
        for (FileImpl* fi : n->openers)
            if (!fi->released) {
                fi->released = true;
                fi->refs.fetch_add(1, std::memory_order_relaxed);
                todo.push_back(fi);
            }
    }
    for (FileImpl* fi : todo) {
        if (fi->f_op && fi->f_op->release) fi->f_op->release(fi->f_inode, fi);
        pin_release(fi);
        file_put(fi);
    }
    // A close that took its release before us may still be in it.
    wait_event(n->released, [&] {
        std::lock_guard<std::mutex> g(lock());
        return n->releasing == 0;
    }());
}

std::shared_ptr<void> node_owned(const std::string& path, NodeKind* kind) {
    std::lock_guard<std::mutex> g(lock());
    std::shared_ptr<Node> n;
    if (walk(path, false, &n, nullptr, nullptr, false) || !n) return nullptr;
    if (kind) *kind = n->kind;
    return n->owned;
}

void namespace_init() {
    st = {};
    st.root = make_node("", NodeKind::dir, 0755, nullptr);
    for (const char* d : {"/dev", "/proc", "/sys", "/sys/devices", "/sys/devices/platform",
                          "/sys/devices/virtual", "/sys/class", "/sys/bus", "/sys/bus/platform",
                          "/sys/bus/platform/devices", "/sys/bus/platform/drivers", "/sys/dev",
                          "/sys/dev/char", "/sys/module"})
        vfs_mkdir_p(d, 0755);
    vfs_mkdir_p("/tmp", 01777);
    std::lock_guard<std::mutex> g(lock());
    st.root->children.at("tmp")->creatable = true;
}

}  // namespace vfs

using namespace vfs;

// ---- Registration by the services -------------------------------------------------
int vfs_add_node(const std::string& path, NodeKind kind, umode_t mode, const file_operations* fops,
                 void* priv, kdev_t rdev) {
    return add_owned_node(path, kind, mode, fops, nullptr, priv, rdev);
}

// Entry point for kernel services: it checks neither permissions nor the creatable mark. An
// existing name gives -EEXIST and the old node stays as it was.
int vfs::add_owned_node(const std::string& path, NodeKind kind, umode_t mode, const file_operations* fops,
                        std::shared_ptr<void> owned, void* priv, kdev_t rdev) {
    std::lock_guard<std::mutex> g(lock());
    std::shared_ptr<Node> n, parent;
    std::string last;
    int rc = walk(path, false, &n, &parent, &last, false);
    if (rc) return rc;
    if (n) return -EEXIST;
    if (parent->kind != NodeKind::dir) return -ENOTDIR;
    n = make_node(last, kind, mode, parent.get());
    n->ino.i_fop = fops;
    n->ino.i_private = priv;
    n->ino.i_rdev = rdev;
    // For a symlink priv doubles as the target, a C string that is copied into the node.
    if (kind == NodeKind::symlink && priv) n->data = static_cast<const char*>(priv);
    // Ties the object's lifetime to the node, which an open file can prolong beyond the removal of
    // the entry.
    n->owned = std::move(owned);
    parent->children[last] = n;
    return 0;
}

int vfs_remove_node(const std::string& path) {
    std::shared_ptr<Node> n;
    {
        std::lock_guard<std::mutex> g(lock());
        std::shared_ptr<Node> parent;
        int rc = walk(path, false, &n, &parent, nullptr, false);
        if (rc) return rc;
        // The root has no parent and cannot be removed.
        if (!n || !n->parent) return -ENOENT;
        if (n->kind == NodeKind::dir && !n->children.empty()) return -ENOTEMPTY;
        n->parent->children.erase(n->name);
        detach(n.get());
    }
    // The node is unlinked first, so no new lookup finds it, and the existing openers are let go
    // afterwards; release_openers() takes lock() itself and must be called without it.
    release_openers(n.get());
    return 0;
}

int vfs_mkdir_p(const std::string& path, umode_t mode) {
    std::vector<std::string> parts = split(path);
    std::string cur;
    for (const std::string& p : parts) {
        cur += "/" + p;
        int rc = vfs_add_node(cur, NodeKind::dir, mode, nullptr, nullptr);
        // An entry that is already there is passed over. If it is not a directory, adding the next
        // name below it fails with -ENOTDIR.
        if (rc && rc != -EEXIST) return rc;
    }
    return 0;
}

// Looks at the entry itself, so a dangling link exists, and ignores the permissions of the current
// task.
bool vfs_exists(const std::string& path) {
    std::lock_guard<std::mutex> g(lock());
    std::shared_ptr<Node> n, parent;
    return walk(path, false, &n, &parent, nullptr, false) == 0 && n;
}

std::vector<std::string> vfs_list(const std::string& dir) {
    std::lock_guard<std::mutex> g(lock());
    std::vector<std::string> out;
    auto n = lookup_locked(dir);
    if (n && n->kind == NodeKind::dir)
        for (auto& c : n->children) out.push_back(c.first);
    return out;
}

NodeKind vfs_kind(const std::string& path) {
    std::lock_guard<std::mutex> g(lock());
    auto n = lookup_locked(path, false);
    // A path that cannot be found also answers dir; callers who need to tell the two apart must
    // ask vfs_exists() first.
    return n ? n->kind : NodeKind::dir;
}

// *st is written only on success.
int vfs_stat(const std::string& path, stat_k* st, bool follow) {
    std::lock_guard<std::mutex> g(lock());
    int err = 0;
    auto n = lookup_locked(path, follow, &err);
    if (!n) return err;
    st->mode = n->ino.i_mode;
    st->uid = n->ino.i_uid;
    st->gid = n->ino.i_gid;
    st->size = n->kind == NodeKind::regular ? loff_t(n->data.size()) : n->ino.i_size;
    st->rdev = n->ino.i_rdev;
    return 0;
}

int vfs_unlink(const std::string& path) {
    std::shared_ptr<Node> n;
    {
        std::lock_guard<std::mutex> g(lock());
        std::shared_ptr<Node> parent;
        int rc = walk(path, false, &n, &parent, nullptr);
        if (rc) return rc;
        if (!n || !n->parent) return -ENOENT;
        if (n->kind == NodeKind::dir) return -EISDIR;
        if (!parent->creatable) return -EPERM;
        if (!may_access(parent.get(), 3)) return -EACCES;
        if (sticky_denies(parent.get(), n.get())) return -EPERM;
        parent->children.erase(n->name);
        // Open descriptors are left alone: the data lives on through their shared_ptr, and
        // FdRef::gone() makes an exception for regular files, so they can still be read and
        // written.
        n->removed = true;
    }
    return 0;
}

int vfs_rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> g(lock());
    std::shared_ptr<Node> n, np, t, tp;
    std::string tlast;
    int rc = walk(from, false, &n, &np, nullptr);
    if (rc) return rc;
    if (!n || !n->parent) return -ENOENT;
    rc = walk(to, false, &t, &tp, &tlast);
    if (rc) return rc;
    // Both ends must lie in creatable directories; anything else is reported as a move between
    // file systems.
    if (!np->creatable || !tp->creatable) return -EXDEV;
    if (!may_access(np.get(), 3) || !may_access(tp.get(), 3)) return -EACCES;
    if (sticky_denies(np.get(), n.get())) return -EPERM;
    if (t) {
        // Renaming an entry to itself succeeds and changes nothing; going on would mark the node
        // as removed while it stays in the tree.
        if (t == n) return 0;
        if (t->kind == NodeKind::dir) return n->kind == NodeKind::dir && t->children.empty() ? 0 : -EISDIR;
        if (sticky_denies(tp.get(), t.get())) return -EPERM;
        t->removed = true;
    }
    // The old name is still the key in the map, so the entry must be erased before the node gets
    // its new name.
    np->children.erase(n->name);
    n->name = tlast;
    n->parent = tp.get();
    tp->children[tlast] = n;
    return 0;
}

int vfs_symlink(const std::string& target, const std::string& linkpath) {
    std::lock_guard<std::mutex> g(lock());
    std::shared_ptr<Node> n, parent;
    std::string last;
    int rc = walk(linkpath, false, &n, &parent, &last);
    if (rc) return rc;
    if (n) return -EEXIST;
    if (!parent->creatable) return -EPERM;
    if (!may_access(parent.get(), 3)) return -EACCES;
    n = make_node(last, NodeKind::symlink, 0777, parent.get());
    // The target is stored as given and not looked up; walk() resolves it each time the link is
    // followed, so it may name something that does not exist yet.
    n->data = target;
    n->ino.i_uid = current_task()->cr.euid;
    n->ino.i_gid = current_task()->cr.gid;
    parent->children[last] = n;
    return 0;
}

int vfs_mkdir(const std::string& path, umode_t mode) {
    std::lock_guard<std::mutex> g(lock());
    std::shared_ptr<Node> n, parent;
    std::string last;
    int rc = walk(path, false, &n, &parent, &last);
    if (rc) return rc;
    if (n) return -EEXIST;
    if (!parent->creatable) return -EPERM;
    if (!may_access(parent.get(), 3)) return -EACCES;
    n = make_node(last, NodeKind::dir, umode_t(mode & ~st.umask & 07777), parent.get());
    n->ino.i_uid = current_task()->cr.euid;
    n->ino.i_gid = current_task()->cr.gid;
    parent->children[last] = n;
    return 0;
}

// ---- Kernel-side file access ------------------------------------------------------
file* filp_open(const char* path, unsigned flags, umode_t mode) {
    if (fault_should_fail("filp_open")) return ERR_PTR<file>(-ENOMEM);
    return open_path(path, flags, mode);
}

int filp_close(file* f, void*) {
    // Null and error pointers are accepted, so the result of a failed filp_open() may be passed
    // in.
    if (!f || IS_ERR(f)) return -EBADF;
    file_put(f);
    return 0;
}

ssize_t kernel_read_file(file* f, void* buf, size_t n, loff_t* pos) {
    if (!(f->f_mode & FMODE_READ)) return -EBADF;
    if (!f->f_op || !f->f_op->read) return -EINVAL;
    // The file operations take user-style addresses, so the data goes through a KernelBuffer and
    // is copied to the caller's memory afterwards. The position belongs to the caller; f_pos is
    // not touched here.
    KernelBuffer kb(n);
    if (!kb.ok()) return -ENOMEM;
    ssize_t r = f->f_op->read(f, kb.addr(), n, pos);
    if (r > 0 && copy_from_user(buf, kb.addr(), size_t(r))) return -EFAULT;
    return r;
}

ssize_t kernel_write_file(file* f, const void* buf, size_t n, loff_t* pos) {
    if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
    if (!f->f_op || !f->f_op->write) return -EINVAL;
    KernelBuffer kb(n);
    if (!kb.ok()) return -ENOMEM;
    if (copy_to_user(kb.addr(), buf, n)) return -EFAULT;
    return f->f_op->write(f, kb.addr(), n, pos);
}

// ---- Generic helpers -------------------------------------------------------------------
loff_t no_llseek(file*, loff_t, int) { return -ESPIPE; }

// With an i_size of 100, an offset of -10 and whence 2 the result is 90. A negative result is
// refused before f_pos changes, while one past the end is allowed, and reg_write() fills the gap.
loff_t default_llseek(file* f, loff_t off, int whence) {
    switch (whence) {
    case 0: break;
    case 1: off += f->f_pos; break;
    case 2: off += f->f_inode ? f->f_inode->i_size : 0; break;
    default: return -EINVAL;
    }
    if (off < 0) return -EINVAL;
    f->f_pos = off;
    return off;
}

// With FMODE_LSEEK cleared, sys_lseek() picks no_llseek() and answers -ESPIPE whatever the
// driver's table holds. Returning 0 lets an open handler end with this call.
int nonseekable_open(inode*, file* f) {
    f->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

ssize_t simple_read_from_buffer(uaddr_t to, size_t count, loff_t* ppos, const void* from, size_t available) {
    loff_t pos = *ppos;
    if (pos < 0) return -EINVAL;
    if (size_t(pos) >= available || !count) return 0;
    // The test above makes sure pos is below available, so the subtraction cannot wrap. With 10
    // bytes available, position 8 and count 5, this call gives 2 and the next one 0.
    if (count > available - size_t(pos)) count = available - size_t(pos);
    unsigned long left = copy_to_user(to, static_cast<const char*>(from) + pos, count);
    if (left == count) return -EFAULT;
    count -= left;
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

// ---- System calls --------------------------------------------------------------------------
namespace {
// Lowest free descriptor from 3 on.
int fd_install(file* f) {
    task_struct* t = current_task();
    std::lock_guard<task_lock_word> g(t->alloc_lock);
    if (t->files.size() < 3) t->files.resize(3, nullptr);
    for (size_t i = 3; i < NR_OPEN; i++) {
        if (i == t->files.size()) t->files.push_back(nullptr);
        if (!t->files[i]) { t->files[i] = f; return int(i); }
    }
    return -EMFILE;
}

// The file of a descriptor with a reference held for the call.
class FdRef {
public:
    explicit FdRef(int fd) {
        // The table holds a reference of its own while the descriptor is in
        // it, and a descriptor leaves it only under alloc_lock: the file
        // cannot go while the reference is taken here.
        task_struct* t = current_task();
        std::lock_guard<task_lock_word> g(t->alloc_lock);
        if (fd >= 0 && size_t(fd) < t->files.size() && t->files[size_t(fd)]) {
            f_ = static_cast<FileImpl*>(t->files[size_t(fd)]);
            f_->refs++;
        }
    }
    ~FdRef() { if (f_) file_put(f_); }
    FdRef(const FdRef&) = delete;
    FdRef& operator=(const FdRef&) = delete;
    FileImpl* get() const { return f_; }
    // The entry was removed under this open file (asked under the lock the
    // removal sets it with).
    // A device or regular file is gone only once released (its node's
    // kind never changes): no lock for the common call.
    bool gone() const {
        NodeKind kind = f_->node->kind;
        if (kind == NodeKind::chrdev || kind == NodeKind::regular) return f_->released.load();
        std::lock_guard<std::mutex> g(lock());
        return f_->released || f_->node->removed;
    }
    long gone_err() const { return f_->node->kind == NodeKind::sysfs ? -ENODEV : -EIO; }
private:
    FileImpl* f_ = nullptr;
};
}  // namespace

int sys_open(const std::string& path, unsigned flags, umode_t mode) {
    file* f = open_path(path, flags, mode);
    if (IS_ERR(f)) return int(PTR_ERR(f));
    int fd = fd_install(f);
    // With no free descriptor the open is undone completely, including the driver's release
    // handler.
    if (fd < 0) file_put(f);
    return fd;
}

int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, unsigned flags) {
    auto n = make_node(name, NodeKind::proc, 0600, nullptr);
    n->ino.i_fop = fops;
    file* f = do_dentry_open(n, flags, "/");
    if (IS_ERR(f)) return int(PTR_ERR(f));
    f->private_data = priv;
    int fd = fd_install(f);
    if (fd < 0) {
        f->private_data = nullptr;   // the caller keeps priv
        file_put(f);
    }
    return fd;
}

int sys_close(int fd) {
    task_struct* t = current_task();
    file* f;
    {
        std::lock_guard<task_lock_word> g(t->alloc_lock);
        if (fd < 0 || size_t(fd) >= t->files.size() || !t->files[size_t(fd)]) return -EBADF;
        f = t->files[size_t(fd)];
        t->files[size_t(fd)] = nullptr;
    }
    file_put(f);
    return 0;
}

file* fget_ref(int fd) {
    task_struct* t = current_task();
    std::lock_guard<task_lock_word> g(t->alloc_lock);
    if (fd < 0 || size_t(fd) >= t->files.size() || !t->files[size_t(fd)]) return nullptr;
    auto* f = static_cast<FileImpl*>(t->files[size_t(fd)]);
    f->refs++;
    return f;
}

void fput(file* f) { file_put(f); }

file* fget(int fd) {
    task_struct* t = current_task();
    std::lock_guard<task_lock_word> g(t->alloc_lock);
    if (fd < 0 || size_t(fd) >= t->files.size()) return nullptr;
    return t->files[size_t(fd)];
}

long sys_read(int fd, uaddr_t buf, size_t count) {
    FdRef r(fd);
    FileImpl* f = r.get();
    if (!f || !(f->f_mode & FMODE_READ)) return -EBADF;
    if (!f->f_op || !f->f_op->read) return -EINVAL;
    // The range is checked with the full count, before it is cut to MAX_RW_COUNT, so an oversized
    // request with a bad range fails instead of being shortened.
    if (!access_ok(VERIFY_WRITE, buf, count)) return -EFAULT;
    if (r.gone()) return r.gone_err();
    count = std::min(count, MAX_RW_COUNT);
    // The handler works on a copy of the position, which is stored back whatever it returns.
    loff_t pos = f->f_pos;
    ssize_t ret = f->f_op->read(f, buf, count, &pos);
    f->f_pos = pos;
    return klong(ret);
}

long sys_write(int fd, uaddr_t buf, size_t count) {
    FdRef r(fd);
    FileImpl* f = r.get();
    if (!f || !(f->f_mode & FMODE_WRITE)) return -EBADF;
    if (!f->f_op || !f->f_op->write) return -EINVAL;
    if (!access_ok(VERIFY_READ, buf, count)) return -EFAULT;
    if (r.gone()) return r.gone_err();
    count = std::min(count, MAX_RW_COUNT);
    loff_t pos = f->f_pos;
    ssize_t ret = f->f_op->write(f, buf, count, &pos);
    f->f_pos = pos;
    return klong(ret);
}

loff_t sys_lseek(int fd, loff_t off, int whence) {
    FdRef r(fd);
    FileImpl* f = r.get();
    if (!f) return -EBADF;
    if (whence < 0 || whence > 2) return -EINVAL;
    loff_t (*fn)(file*, loff_t, int) = no_llseek;
    // Seeking needs the mode bit first; a file that has it but no llseek of its own gets
    // default_llseek().
    if (f->f_mode & FMODE_LSEEK) fn = f->f_op && f->f_op->llseek ? f->f_op->llseek : default_llseek;
    return fn(f, off, whence);
}

long sys_ioctl(int fd, unsigned cmd, kulong arg) {
    FdRef r(fd);
    FileImpl* f = r.get();
    if (!f) return -EBADF;
    if (!f->f_op) return -ENOTTY;
    if (f->f_op->unlocked_ioctl) {
        if (r.gone()) return r.gone_err();
        long e = f->f_op->unlocked_ioctl(f, cmd, arg);
        // The driver's "unknown command" code is internal and is translated: to -EINVAL here, but
        // to -ENOTTY in sys_compat_ioctl().
        return klong(e == -ENOIOCTLCMD ? -EINVAL : e);
    }
    if (f->f_op->ioctl) {
        if (r.gone()) return r.gone_err();
        // The older ioctl handler is used only when there is no unlocked_ioctl, and it runs under
        // the kernel lock.
        lock_kernel();
        int e = f->f_op->ioctl(f->f_inode, f, cmd, arg);
        unlock_kernel();
        return e;
    }
    return -ENOTTY;
}

long sys_compat_ioctl(int fd, unsigned cmd, kulong arg) {
    FdRef r(fd);
    FileImpl* f = r.get();
    if (!f) return -EBADF;
    if (!f->f_op || !f->f_op->compat_ioctl) return -ENOTTY;
    if (r.gone()) return r.gone_err();
    long e = f->f_op->compat_ioctl(f, cmd, arg);
    return klong(e == -ENOIOCTLCMD ? -ENOTTY : e);
}

int sys_unlink(const std::string& path) { return vfs_unlink(path); }
int sys_rename(const std::string& from, const std::string& to) { return vfs_rename(from, to); }
int sys_symlink(const std::string& target, const std::string& linkpath) { return vfs_symlink(target, linkpath); }
int sys_mkdir(const std::string& path, umode_t mode) { return vfs_mkdir(path, mode); }
int sys_stat(const std::string& path, stat_k* st) { return vfs_stat(path, st, true); }
unsigned sys_umask(unsigned mask) {
    std::lock_guard<std::mutex> g(lock());
    unsigned old = st.umask;
    st.umask = mask & 0777;
    return old;
}

// ---- Whole-file helpers for tests and cardsim ------------------------------------------------
std::string uspace_read_file(const std::string& path, int* err) {
    if (err) *err = 0;
    int fd = sys_open(path, O_RDONLY_K);
    if (fd < 0) { if (err) *err = fd; return ""; }
    task_struct* t = current_task();
    // The data has to pass through the task's own address space, so a task without an mm gets
    // -EFAULT and an empty string.
    uaddr_t buf = t->mm ? uspace_alloc(t, PAGE_SIZE) : 0;
    std::string out;
    if (!buf) {
        if (err) *err = -EFAULT;
    } else {
        char chunk[PAGE_SIZE];
        for (;;) {
            long n = sys_read(fd, buf, PAGE_SIZE);
            // Text read before the error is still returned, so callers must look at *err and not
            // only at the string.
            if (n < 0) { if (err) *err = int(n); break; }
            if (n == 0) break;
            uspace_peek(t, buf, chunk, unsigned(n));
            out.append(chunk, size_t(n));
        }
        sys_munmap(buf, PAGE_SIZE);
    }
    sys_close(fd);
    return out;
}

int uspace_write_file(const std::string& path, const std::string& text) {
    int fd = sys_open(path, O_WRONLY_K | O_CREAT_K | O_TRUNC_K, 0644);
    if (fd < 0) return fd;
    task_struct* t = current_task();
    // At least one byte is asked for, so that an empty text still gets a buffer. The file is then
    // created or emptied, no write takes place and the result is 0.
    unsigned long len = std::max<unsigned long>(text.size(), 1);
    uaddr_t buf = t->mm ? uspace_alloc(t, len) : 0;
    int rc = 0;
    if (!buf) {
        rc = -EFAULT;
    } else {
        uspace_poke(t, buf, text.data(), text.size());
        size_t done = 0;
        // A short write is continued from where it stopped; a write of 0 ends the loop so that it
        // cannot spin. The result is the number of bytes written, or the error if a write failed.
        while (done < text.size()) {
            long n = sys_write(fd, buf + uaddr_t(done), text.size() - done);
            if (n < 0) { rc = int(n); break; }
            if (n == 0) break;
            done += size_t(n);
        }
        if (!rc) rc = int(done);
        sys_munmap(buf, len);
    }
    sys_close(fd);
    return rc;
}

// ---- Inventory and reset -----------------------------------------------------------------------
namespace {
// Lists what lies below n but not n itself. Files already let go by release_openers() are left out
// although their descriptors may still be open.
void list_nodes(const Node* n, Inventory& inv) {
    for (auto& c : n->children) {
        inv.insert("vfs: node " + node_path(c.second.get()));
        list_nodes(c.second.get(), inv);
        for (FileImpl* fi : c.second->openers)
            if (!fi->released) inv.insert("vfs: open file " + fi->path);
    }
}

void vfs_inventory(Inventory& inv) {
    std::lock_guard<std::mutex> g(lock());
    if (st.root) list_nodes(st.root.get(), inv);
}

// One boot and one reset for every service that shares vfs_internal.h, in an order
// that lets each find the ones it builds on (the namespace first).
void fs_boot_state() {
    namespace_init();
    sysfs_reset();
    device_model_reset();
    chrdev_reset();
    procfs_reset();
    sysctl_reset();
}

void fs_reset() {
    // Tasks are reset while the old tree is still in place; fs_boot_state() then replaces it.
    task_reset();
    fs_boot_state();
}

// The static constructor brings the services up once and registers the inventory source. A reset
// repeats only fs_boot_state(), so the source is not registered a second time.
struct VfsBoot {
    VfsBoot() {
        fs_boot_state();
        inventory_register_source("vfs", vfs_inventory);
    }
} vfs_boot;
}  // namespace

kernel_reset_hook(fs_reset);
