// sysfs attribute files: show fills a page on the first read (or a read
// at offset 0), store gets the written bytes in a NUL-terminated page.
#include "kern/errno.h"
#include "kern/inventory.h"
#include "kern/printk.h"
#include "fs/vfs_internal.h"

namespace vfs {
namespace {

constexpr umode_t S_IRUGO_K = 0444, S_IWUGO_K = 0222;

std::mutex& reg_lock() {
    static std::mutex m;
    return m;
}
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct sysfs_state {
    // Held here too, so an entry outlives a node removed with its directory.
    std::map<std::string, std::shared_ptr<SysfsAttr>> attrs;
};
sysfs_state& S() {
    static sysfs_state s;
    return s;
}

SysfsAttr* attr_of(const file* f) { return static_cast<SysfsAttr*>(f->f_inode->i_private); }

bool has_show(const SysfsAttr* a) {
    return a->attr ? a->attr->show != nullptr : a->kattr ? a->kattr->show != nullptr : a->show != nullptr;
}
bool has_store(const SysfsAttr* a) {
    return a->attr ? a->attr->store != nullptr : a->kattr ? a->kattr->store != nullptr : a->store != nullptr;
}
ssize_t call_show(SysfsAttr* a, char* page) {
    if (a->attr) return a->attr->show ? a->attr->show(a->dev, a->attr, page) : -EIO;
    if (a->kattr) return a->kattr->show ? a->kattr->show(a->kobj, a->kattr, page) : -EIO;
    return a->show(a->priv, page);
}
ssize_t call_store(SysfsAttr* a, const char* page, size_t count) {
    if (a->attr) return a->attr->store ? a->attr->store(a->dev, a->attr, page, count) : -EIO;
    if (a->kattr) return a->kattr->store ? a->kattr->store(a->kobj, a->kattr, page, count) : -EIO;
    return a->store(a->priv, page, count);
}

int sysfs_open(inode* i, file* f) {
    SysfsAttr* a = static_cast<SysfsAttr*>(i->i_private);
    // The attribute may live in a module that is going: look at it only
    // as a call in the entry, which the removal waits for.
    ActiveCall call(&a->active);
    if (!call.ok()) return -ENODEV;
    if ((f->f_mode & FMODE_WRITE) && (!(a->mode & S_IWUGO_K) || !has_store(a))) return -EACCES;
    if ((f->f_mode & FMODE_READ) && (!(a->mode & S_IRUGO_K) || !has_show(a))) return -EACCES;
    return 0;
}

ssize_t sysfs_read(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    auto* fi = static_cast<FileImpl*>(f);
    SysfsAttr* a = attr_of(f);
    if (!fi->sysfs_filled || *pos == 0) {
        std::string page(PAGE_SIZE, '\0');
        ssize_t n;
        {
            ActiveCall call(&a->active);
            if (!call.ok()) return -ENODEV;
            n = call_show(a, page.data());
        }
        if (n < 0) return n;
        if (n >= ssize_t(PAGE_SIZE)) {
            printk(KERN_ERR "fill_read_buffer: %s returned bad count\n", f->path.c_str());
            n = PAGE_SIZE - 1;
        }
        page.resize(size_t(n));
        fi->sysfs_page = std::move(page);
        fi->sysfs_filled = true;
    }
    return simple_read_from_buffer(buf, count, pos, fi->sysfs_page.data(), fi->sysfs_page.size());
}

ssize_t sysfs_write(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    SysfsAttr* a = attr_of(f);
    if (count >= PAGE_SIZE) count = PAGE_SIZE - 1;
    std::string page(PAGE_SIZE, '\0');
    if (copy_from_user(page.data(), buf, count)) return -EFAULT;
    page[count] = 0;
    ssize_t len;
    {
        ActiveCall call(&a->active);
        if (!call.ok()) return -ENODEV;
        len = call_store(a, page.data(), count);
    }
    if (len > 0) *pos += len;
    return len;
}

const file_operations sysfs_fops = {
    .llseek = default_llseek,
    .read = sysfs_read,
    .write = sysfs_write,
    .open = sysfs_open,
};

void sysfs_inventory(Inventory& inv) {
    std::lock_guard<std::mutex> g(reg_lock());
    for (const auto& [p, a] : S().attrs) inv.insert("sysfs: " + p);
}

struct SysfsBoot {
    SysfsBoot() { inventory_register_source("sysfs", sysfs_inventory); }
} sysfs_boot;

}  // namespace

int sysfs_add(const std::string& path, std::unique_ptr<SysfsAttr> a) {
    SysfsAttr* raw = a.get();
    std::shared_ptr<SysfsAttr> held(std::move(a));
    std::shared_ptr<void> owned = held;
    int rc = add_owned_node(path, NodeKind::sysfs, raw->mode, &sysfs_fops, owned, raw);
    if (rc == -EEXIST) printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s'\n", path.c_str());
    if (rc) return rc;
    std::lock_guard<std::mutex> g(reg_lock());
    S().attrs[path] = std::move(held);
    return 0;
}

void sysfs_remove(const std::string& path) {
    std::shared_ptr<SysfsAttr> a;
    {
        std::lock_guard<std::mutex> g(reg_lock());
        auto it = S().attrs.find(path);
        if (it == S().attrs.end()) return;
        a = std::move(it->second);
        S().attrs.erase(it);
    }
    // The node (and so the attribute) lives on while files hold it open;
    // what runs in its show or store now is waited for.
    active_drain(&a->active);
    vfs_remove_node(path);
}

void sysfs_reset() {
    std::lock_guard<std::mutex> g(reg_lock());
    S() = {};
}

int dev_node_add(const std::string& name, kdev_t devt, umode_t mode) {
    return vfs_add_node("/dev/" + name, NodeKind::chrdev, mode, nullptr, nullptr, devt);
}

}  // namespace vfs
