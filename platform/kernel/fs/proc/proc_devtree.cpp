// /proc/device-tree: the unflattened tree as the kernel shows it, one
// directory per node (named as the node's last path component, unit
// address included) and one read-only file per property holding its raw
// bytes.  User space and kexec tools read the CPUs' release addresses here.
//
// A property file looks its node and value up at each read, so a value
// the board updates later reads current, and a file whose node is gone
// answers -EIO instead of reading freed memory.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "kern/errno.h"
#include "kern/of.h"
#include "kern/proc_fs.h"
#include "kern/task.h"
#include "fs/vfs_internal.h"

namespace {

constexpr const char* proc_dt_root = "/proc/device-tree";

struct DtProp {
    std::string node;   // full name ("/cpus/cpu@1")
    std::string name;   // property name
};

// The property's bytes now.  The kernel's unflatten gives every node a
// "name" property (the node name without its unit address) when the blob
// has none; the tree here does not store it, so it is made up the same way.
bool dt_value(const DtProp& p, std::vector<u8>* out) {
    device_node* np = of_find_node_by_path(p.node.c_str());
    if (!np) return false;
    int len = 0;
    const void* v = of_get_property(np, p.name.c_str(), &len);
    bool found = v != nullptr;
    if (found) {
        auto b = static_cast<const u8*>(v);
        out->assign(b, b + len);
    } else if (p.name == "name") {
        out->assign(np->name.begin(), np->name.end());
        out->push_back(0);
        found = true;
    }
    of_node_put(np);
    return found;
}

ssize_t dt_prop_read(file* f, uaddr_t buf, size_t count, loff_t* ppos) {
    auto* p = static_cast<const DtProp*>(f->f_inode->i_private);
    std::vector<u8> value;
    if (!p || !dt_value(*p, &value)) return -EIO;
    if (*ppos < 0) return -EINVAL;
    if (u64(*ppos) >= value.size()) return 0;
    size_t n = std::min(count, value.size() - size_t(*ppos));
    if (copy_to_user(buf, value.data() + *ppos, n)) return -EFAULT;
    *ppos += loff_t(n);
    return ssize_t(n);
}

loff_t dt_prop_llseek(file* f, loff_t off, int whence) {
    if (whence == 1) off += f->f_pos;
    else if (whence != 0) return -EINVAL;
    if (off < 0) return -EINVAL;
    return f->f_pos = off;
}

const file_operations dt_prop_fops = {
    .llseek = dt_prop_llseek,
    .read = dt_prop_read,
};

void add_prop(const std::string& dir, const device_node* np, const std::string& name) {
    auto p = std::make_shared<DtProp>(DtProp{np->full_name, name});
    DtProp* raw = p.get();
    vfs::add_owned_node(dir + "/" + name, NodeKind::proc, S_IFREG_PROC | 0444, &dt_prop_fops, std::move(p), raw);
}

// Failures leave the entry out, as the kernel's proc_device_tree does.
void add_node(const std::string& dir, const device_node* np) {
    bool has_name = false;
    for (const property& pp : np->properties) {
        has_name |= pp.name == "name";
        add_prop(dir, np, pp.name);
    }
    if (!has_name) add_prop(dir, np, "name");
    for (const device_node* child : np->children) {
        std::string leaf = child->full_name.substr(child->full_name.rfind('/') + 1);
        std::string sub = dir + "/" + leaf;
        if (vfs::add_owned_node(sub, NodeKind::dir, S_IFDIR_PROC | 0555, nullptr, nullptr, nullptr) == 0)
            add_node(sub, child);
    }
}

}  // namespace

void proc_device_tree_init() {
    device_node* root = of_root();
    if (!root || vfs_exists(proc_dt_root)) return;
    if (vfs::add_owned_node(proc_dt_root, NodeKind::dir, S_IFDIR_PROC | 0555, nullptr, nullptr, nullptr) != 0) return;
    add_node(proc_dt_root, root);
}
