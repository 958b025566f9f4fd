// Shared state of the files, devices and user-space services: the path
// namespace and its files here, the device model, procfs, sysfs, and the
// tasks with their address spaces.  Only the kernel's own services include
// it.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "kern/device.h"
#include "kern/active.h"
#include "kern/fs.h"
#include "kern/wait.h"
#include "kern/task.h"

struct module;

// Tasks and their address spaces (kernel/task.cpp, process.cpp, signal.cpp).

// A task that reaps itself at exit (exit signal -1): freed once no host
// thread can still be running it (signal.cpp).
void reap_self(task_struct* t);

// The mm that user copies of the calling thread go through (the current
// task's, or a kernel scratch mm while a kernel read runs).
mm_struct* uaccess_mm();
// Runs fn with a scratch user buffer of n bytes at `*ua`, in a private mm.
class KernelBuffer {
public:
    explicit KernelBuffer(unsigned long n);
    ~KernelBuffer();
    uaddr_t addr() const { return addr_; }
    bool ok() const { return addr_ != 0; }
    KernelBuffer(const KernelBuffer&) = delete;
    KernelBuffer& operator=(const KernelBuffer&) = delete;
private:
    std::shared_ptr<mm_struct> mm_;
    mm_struct* prev_;
    uaddr_t addr_ = 0;
};
uaddr_t mm_alloc_anon(mm_struct* mm, unsigned long len);
void mm_drop_all(mm_struct* mm);   // closes every vma
// Fresh zeroed private memory at `at` (0: the lowest free range from mmap_base).
uaddr_t mm_map_anon(mm_struct* mm, uaddr_t at, unsigned long len);
vm_area_struct* mm_add_vma(mm_struct* mm, uaddr_t start, u64 len, unsigned long flags);
// The pages of a private anonymous area, or nullptr for any other area.
const std::vector<page*>* vma_anon_pages(const vm_area_struct* v);
// The live user tasks by pid (under task_table_lock(), kern/task.h).
std::map<int, task_struct*>& task_table();
// Copies through mm's page tables; the bytes not copied.
unsigned long copy_through(mm_struct* mm, uaddr_t ua, void* kbuf, unsigned long n, bool to_user);
// Closes the task's descriptors and drops its address space.
void task_release_resources(task_struct* t);
// The task table's reset, run before the services' boot state (vfs.cpp).
void task_reset();

namespace vfs {

// Type bits of i_mode as the card's kernel has them.
constexpr umode_t S_IFMT_K = 0170000;
constexpr umode_t S_IFDIR_K = 0040000;
constexpr umode_t S_IFCHR_K = 0020000;
constexpr umode_t S_IFREG_K = 0100000;
constexpr umode_t S_IFLNK_K = 0120000;
constexpr umode_t S_ISVTX_K = 01000;

struct FileImpl;

// One name in the namespace.  Open files keep their node alive after it
// is removed, so a removed proc or sysfs file answers -EIO/-ENODEV.
struct Node {
    std::string name;
    NodeKind kind = NodeKind::dir;
    Node* parent = nullptr;
    std::map<std::string, std::shared_ptr<Node>> children;
    inode ino;
    std::string data;             // regular file contents, symlink target
    bool removed = false;
    bool creatable = false;       // regular files may be created here (/tmp)
    std::shared_ptr<void> owned;  // what ino.i_private points to, when the node owns it
    std::set<FileImpl*> openers;
    // Releases run by a last close now (under lock()): a removal waits for
    // them before its owner may go.
    int releasing = 0;
    // Opens between their entry's open and their joining `openers` (under
    // lock()): a removal waits for them, so none joins after it has let the
    // openers go and calls a release into an owner already gone.
    int opening = 0;
    wait_queue_head_t released;
};

struct FileImpl : file {
    std::shared_ptr<Node> node;
    // Descriptors, mappings and calls in progress that hold it.  Taken
    // under lock() (from a descriptor or a mapping); a put that leaves
    // others needs no lock, the last one takes it.
    std::atomic<int> refs{1};
    module* pinned[2] = {nullptr, nullptr};
    // Release already ran (entry removed).  Set under lock(); read also
    // without it where the node's removal does not matter (see FdRef).
    std::atomic<bool> released{false};
    std::string sysfs_page;       // per-open sysfs buffer and whether show filled it
    bool sysfs_filled = false;
};

// The one lock of the namespace, descriptor tables and file refcounts.
// Never held across a call into a driver.
std::mutex& lock();

// Path lookup; nullptr when missing.  follow_last: resolve a symlink in
// the last component.
std::shared_ptr<Node> lookup_locked(const std::string& path, bool follow_last = true, int* err = nullptr);
std::string node_path(const Node* n);

// Permission of the current credentials: mask of 4 (read), 2 (write), 1 (search).
bool may_access(const Node* n, int mask);

// Open a node as the kernel's dentry_open does: pins owners, calls
// f_op->open.  Returns a FileImpl or an ERR_PTR.
file* open_path(const std::string& path, unsigned flags, umode_t mode);
void file_get(file* f);
void file_put(file* f);

// Calls release on every file still open on the node (an entry removed
// under its users) and waits for the releases a close runs now; later
// operations on them fail.
void release_openers(Node* n);
// The private data of the node at path that the node owns, held; nullptr
// when there is none.
std::shared_ptr<void> node_owned(const std::string& path, NodeKind* kind = nullptr);

// Char devices: file operations for a device number and the owners to pin.
struct ChrdevTarget {
    const file_operations* fops = nullptr;
    module* cdev_owner = nullptr;
    module* fops_owner = nullptr;
    bool misc = false;
};
bool chrdev_find(kdev_t dev, ChrdevTarget* out);
// Looks the device up and pins its owners (cdev_owner, fops_owner) under
// the registry's lock, so that an open racing with the unregistration
// either finds nothing or holds the module, which then cannot be removed
// until the file is closed.  0, -ENXIO (nothing there or the cdev's owner
// going) or, for a misc device whose owner is going, -ENODEV.
int chrdev_get(kdev_t dev, ChrdevTarget* out);
// Misc opens run under the misc layer's mutex.
void misc_lock();
void misc_unlock();

// sysfs nodes: kept in Node::ino.i_private.
struct SysfsAttr {
    device* dev = nullptr;
    device_attribute* attr = nullptr;
    ssize_t (*show)(void* priv, char* buf) = nullptr;
    ssize_t (*store)(void* priv, const char* buf, size_t n) = nullptr;
    void* priv = nullptr;
    kobject* kobj = nullptr;          // a kobject's attribute: kattr's calls
    kobj_attribute* kattr = nullptr;
    umode_t mode = 0;
    // Shows and stores running now; a removal waits for them to return and
    // turns later calls away, so an unloading owner's code is not entered
    // once its files are gone.
    active_ref active;
};
int sysfs_add(const std::string& path, std::unique_ptr<SysfsAttr> a);
// An attribute file of plain show and store calls on priv.
inline std::unique_ptr<SysfsAttr> sysfs_attr(ssize_t (*show)(void*, char*), ssize_t (*store)(void*, const char*, size_t),
                                             void* priv, umode_t mode) {
    auto a = std::make_unique<SysfsAttr>();
    a->show = show;
    a->store = store;
    a->priv = priv;
    a->mode = mode;
    return a;
}
void sysfs_remove(const std::string& path);
// Adds a node that owns its private data (freed with the node, after the
// last open file on it is closed).
int add_owned_node(const std::string& path, NodeKind kind, umode_t mode, const file_operations* fops,
                   std::shared_ptr<void> owned, void* priv, kdev_t rdev = 0);

// Boot state of each service, run in this order at load and at reset.
void namespace_init();
void device_model_reset();
void sysfs_reset();
void chrdev_reset();
void procfs_reset();
void sysctl_reset();
// Internal class creation (no fault counting), for the boot-time classes.
class_k* class_create_boot(const char* name);

// The default /dev node mode (as devtmpfs makes them).
constexpr umode_t DEV_NODE_MODE = 0600;
int dev_node_add(const std::string& name, kdev_t devt, umode_t mode);

}  // namespace vfs
