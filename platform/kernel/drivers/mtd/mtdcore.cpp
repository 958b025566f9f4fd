// The MTD core: the device table, partitions, /proc/mtd and the /dev/mtdN
// character devices.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>
#include "kern/chrdev.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/init.h"
#include "kern/inventory.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/mtd.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/sync.h"
#include "kern/task.h"

namespace {

DEFINE_MUTEX(mtd_table_mutex);

// A partition is a device of its own over a window of its master.
struct mtd_part {
    mtd_info mtd;
    mtd_info* master = nullptr;
    u64 offset = 0;
    std::string name;
};
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct mtd_core_state {
    mtd_info* mtd_table[MAX_MTD_DEVICES] = {};
    std::vector<std::unique_ptr<mtd_part>> mtd_parts;
    bool mtd_proc_made = false, mtd_major_held = false;
};
mtd_core_state st;

bool mtd_range_ok(const mtd_info* mtd, loff_t off, u64 len) {
    return off >= 0 && u64(off) <= mtd->size && len <= mtd->size - u64(off);
}

std::string mtd_dev_path(int n) { return "/dev/mtd" + std::to_string(n); }

}  // namespace

int mtd_read(mtd_info* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    *retlen = 0;
    if (!mtd_range_ok(mtd, from, len)) return -EINVAL;
    if (!len) return 0;
    return mtd->read(mtd, from, len, retlen, buf);
}

int mtd_write(mtd_info* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    *retlen = 0;
    if (!(mtd->flags & MTD_WRITEABLE) || !mtd->write) return -EROFS;
    if (!mtd_range_ok(mtd, to, len)) return -EINVAL;
    if (!len) return 0;
    return mtd->write(mtd, to, len, retlen, buf);
}

int mtd_erase(mtd_info* mtd, erase_info* instr) {
    if (!(mtd->flags & MTD_WRITEABLE) || !mtd->erase) return -EROFS;
    if (!mtd_range_ok(mtd, loff_t(instr->addr), instr->len)) return -EINVAL;
    instr->mtd = mtd;
    return mtd->erase(mtd, instr);
}

// ---- Device table --------------------------------------------------------------------
int add_mtd_device(mtd_info* mtd) {
    if (fault_should_fail("add_mtd_device")) return -ENOMEM;
    MutexLock hold(mtd_table_mutex);
    for (int i = 0; i < MAX_MTD_DEVICES; i++) {
        if (st.mtd_table[i]) continue;
        mtd->index = i;
        mtd->usecount = 0;
        st.mtd_table[i] = mtd;
        vfs_mkdir_p("/dev");
        vfs_add_node(mtd_dev_path(i), NodeKind::chrdev, 0600, nullptr, nullptr, MKDEV(MTD_CHAR_MAJOR, 2 * i));
        return 0;
    }
    return -ENFILE;
}

int del_mtd_device(mtd_info* mtd) {
    MutexLock hold(mtd_table_mutex);
    if (mtd->index < 0 || mtd->index >= MAX_MTD_DEVICES || st.mtd_table[mtd->index] != mtd) return -ENODEV;
    if (mtd->usecount) return -EBUSY;
    vfs_remove_node(mtd_dev_path(mtd->index));
    st.mtd_table[mtd->index] = nullptr;
    mtd->index = -1;
    return 0;
}

mtd_info* get_mtd_device(mtd_info* mtd, int num) {
    MutexLock hold(mtd_table_mutex);
    mtd_info* ret = nullptr;
    if (num < 0 && mtd) {
        for (mtd_info* m : st.mtd_table)
            if (m == mtd) ret = m;
    } else if (num >= 0 && num < MAX_MTD_DEVICES) {
        ret = st.mtd_table[num];
        if (mtd && ret != mtd) ret = nullptr;
    }
    if (!ret) return ERR_PTR<mtd_info>(-ENODEV);
    ret->usecount++;
    return ret;
}

void put_mtd_device(mtd_info* mtd) {
    MutexLock hold(mtd_table_mutex);
    if (mtd->usecount > 0) mtd->usecount--;
}

mtd_info* mtd_by_index(int num) {
    if (num < 0 || num >= MAX_MTD_DEVICES) return nullptr;
    MutexLock hold(mtd_table_mutex);
    return st.mtd_table[num];
}

// ---- Partitions -----------------------------------------------------------------------
static mtd_part* part_of(mtd_info* mtd) { return reinterpret_cast<mtd_part*>(mtd); }

static int part_read(mtd_info* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    mtd_part* p = part_of(mtd);
    return mtd_read(p->master, from + loff_t(p->offset), len, retlen, buf);
}

static int part_write(mtd_info* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    mtd_part* p = part_of(mtd);
    if (!(mtd->flags & MTD_WRITEABLE)) return -EROFS;
    return mtd_write(p->master, to + loff_t(p->offset), len, retlen, buf);
}

static int part_erase(mtd_info* mtd, erase_info* instr) {
    mtd_part* p = part_of(mtd);
    if (!(mtd->flags & MTD_WRITEABLE)) return -EROFS;
    erase_info sub = *instr;
    sub.addr += p->offset;
    int ret = mtd_erase(p->master, &sub);
    instr->state = sub.state;
    instr->mtd = mtd;
    return ret;
}

int add_mtd_partitions(mtd_info* master, const mtd_partition* parts, int nbparts) {
    printk(KERN_NOTICE "Creating %d MTD partitions on \"%s\":\n", nbparts, master->name);
    for (int i = 0; i < nbparts; i++) {
        const mtd_partition& pp = parts[i];
        if (pp.offset >= master->size || pp.size > master->size - pp.offset) {
            printk(KERN_ERR "mtd: partition \"%s\" is out of reach of \"%s\", skipped\n", pp.name, master->name);
            continue;
        }
        auto part = std::make_unique<mtd_part>();
        part->name = pp.name;
        part->master = master;
        part->offset = pp.offset;
        part->mtd.type = master->type;
        part->mtd.flags = master->flags & ~pp.mask_flags;
        part->mtd.size = pp.size;
        part->mtd.erasesize = master->erasesize;
        part->mtd.writesize = master->writesize;
        part->mtd.name = part->name.c_str();
        part->mtd.read = part_read;
        part->mtd.write = part_write;
        part->mtd.erase = part_erase;
        part->mtd.owner = master->owner;
        printk(KERN_NOTICE "0x%08llx-0x%08llx : \"%s\"\n", (unsigned long long)pp.offset,
               (unsigned long long)(pp.offset + pp.size), pp.name);
        int ret = add_mtd_device(&part->mtd);
        if (ret) {
            del_mtd_partitions(master);
            return ret;
        }
        st.mtd_parts.push_back(std::move(part));
    }
    return 0;
}

int del_mtd_partitions(mtd_info* master) {
    for (auto it = st.mtd_parts.begin(); it != st.mtd_parts.end();) {
        if ((*it)->master == master) {
            del_mtd_device(&(*it)->mtd);
            it = st.mtd_parts.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

// ---- /proc/mtd --------------------------------------------------------------------------
static int mtd_proc_show(seq_file* m, void*) {
    seq_puts(m, "dev:    size   erasesize  name\n");
    MutexLock hold(mtd_table_mutex);
    for (int i = 0; i < MAX_MTD_DEVICES; i++) {
        mtd_info* mtd = st.mtd_table[i];
        if (mtd)
            seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", i, (unsigned long long)mtd->size, mtd->erasesize, mtd->name);
    }
    return 0;
}
static int mtd_proc_open(inode*, file* f) { return single_open(f, mtd_proc_show, nullptr); }
static const file_operations mtd_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mtd_proc_open,
    .release = single_release,
};

// ---- /dev/mtdN ------------------------------------------------------------------------------
// Bigger transfers go in pieces of this size through a kernel buffer.
constexpr size_t MTD_CHAR_CHUNK = 0x20000;

static int mtdchar_open(inode* ino, file* f) {
    unsigned minor = iminor(ino);
    int devnum = int(minor >> 1);
    // Odd minors are the read-only view.
    if ((minor & 1) && (f->f_mode & FMODE_WRITE)) return -EACCES;
    mtd_info* mtd = get_mtd_device(nullptr, devnum);
    if (IS_ERR(mtd)) return -ENODEV;
    if ((f->f_mode & FMODE_WRITE) && !(mtd->flags & MTD_WRITEABLE)) {
        put_mtd_device(mtd);
        return -EACCES;
    }
    f->private_data = mtd;
    return 0;
}

static int mtdchar_release(inode*, file* f) {
    put_mtd_device(static_cast<mtd_info*>(f->private_data));
    return 0;
}

static loff_t mtdchar_lseek(file* f, loff_t offset, int whence) {
    mtd_info* mtd = static_cast<mtd_info*>(f->private_data);
    loff_t pos;
    switch (whence) {
    case 0: pos = offset; break;
    case 1: pos = f->f_pos + offset; break;
    case 2: pos = loff_t(mtd->size) + offset; break;
    default: return -EINVAL;
    }
    if (pos < 0 || u64(pos) > mtd->size) return -EINVAL;
    f->f_pos = pos;
    return pos;
}

static ssize_t mtdchar_read(file* f, uaddr_t buf, size_t count, loff_t* ppos) {
    mtd_info* mtd = static_cast<mtd_info*>(f->private_data);
    if (*ppos < 0 || u64(*ppos) >= mtd->size) return 0;
    count = size_t(std::min<u64>(count, mtd->size - u64(*ppos)));
    if (!count) return 0;
    u8* kbuf = static_cast<u8*>(kmalloc(std::min(count, MTD_CHAR_CHUNK), GFP_KERNEL));
    if (!kbuf) return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t len = std::min(count, MTD_CHAR_CHUNK), retlen = 0;
        int ret = mtd_read(mtd, *ppos, len, &retlen, kbuf);
        if (ret && !retlen) {
            kfree(kbuf);
            return total ? total : ret;
        }
        if (copy_to_user(buf + uaddr_t(total), kbuf, retlen)) {
            kfree(kbuf);
            return -EFAULT;
        }
        *ppos += loff_t(retlen);
        total += ssize_t(retlen);
        count -= retlen;
        if (retlen < len) break;
    }
    kfree(kbuf);
    return total;
}

static ssize_t mtdchar_write(file* f, uaddr_t buf, size_t count, loff_t* ppos) {
    mtd_info* mtd = static_cast<mtd_info*>(f->private_data);
    if (*ppos < 0 || u64(*ppos) >= mtd->size) return -ENOSPC;
    count = size_t(std::min<u64>(count, mtd->size - u64(*ppos)));
    if (!count) return 0;
    u8* kbuf = static_cast<u8*>(kmalloc(std::min(count, MTD_CHAR_CHUNK), GFP_KERNEL));
    if (!kbuf) return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t len = std::min(count, MTD_CHAR_CHUNK), retlen = 0;
        if (copy_from_user(kbuf, buf + uaddr_t(total), len)) {
            kfree(kbuf);
            return -EFAULT;
        }
        int ret = mtd_write(mtd, *ppos, len, &retlen, kbuf);
        if (ret) {
            kfree(kbuf);
            return total ? total : ret;
        }
        *ppos += loff_t(retlen);
        total += ssize_t(retlen);
        count -= retlen;
    }
    kfree(kbuf);
    return total;
}

static const file_operations mtd_fops = {
    .llseek = mtdchar_lseek,
    .read = mtdchar_read,
    .write = mtdchar_write,
    .open = mtdchar_open,
    .release = mtdchar_release,
};


static int init_mtd() {
    st.mtd_proc_made = proc_create("mtd", 0444, nullptr, &mtd_proc_fops) != nullptr;
    if (!st.mtd_proc_made) printk(KERN_ERR "mtd: cannot create /proc/mtd\n");
    st.mtd_major_held = register_chrdev(MTD_CHAR_MAJOR, "mtd", &mtd_fops) >= 0;
    if (!st.mtd_major_held)
        printk(KERN_NOTICE "Can't allocate major number %d for Memory Technology Devices.\n", MTD_CHAR_MAJOR);
    return 0;
}
subsys_initcall(init_mtd);

static void mtd_inventory(Inventory& inv) {
    for (int i = 0; i < MAX_MTD_DEVICES; i++)
        if (st.mtd_table[i]) inv.insert("mtd: mtd" + std::to_string(i) + " " + (st.mtd_table[i]->name ? st.mtd_table[i]->name : ""));
}
static struct mtd_inventory_registrar {
    mtd_inventory_registrar() { inventory_register_source("mtd", mtd_inventory); }
} mtd_inventory_registrar_;

// The boot state: no devices.  Runs before the file services reset, so the
// major and the proc file are given back while those still exist.
static void mtd_core_reset() {
    for (int i = 0; i < MAX_MTD_DEVICES; i++)
        if (st.mtd_table[i]) vfs_remove_node(mtd_dev_path(i));
    if (st.mtd_major_held) unregister_chrdev(MTD_CHAR_MAJOR, "mtd");
    if (st.mtd_proc_made) remove_proc_entry("mtd", nullptr);
    st = {};
}
static reset_registrar mtd_core_reset_early(mtd_core_reset, -50);
