// /sys/dev/char/nif/nif_stats: the text of nif_print; writes are accepted
// and ignored.
#include "kern/device.h"
#include "kern/fs.h"
#include "kern/printk.h"
#include "nif_npkt.h"

namespace {

kobject* nif_kobj = nullptr;
bool file_made = false;

ssize_t nif_stats_show(kobject*, kobj_attribute*, char* buf) { return nif_print(buf, 4096); }
ssize_t nif_stats_store(kobject*, kobj_attribute*, const char*, size_t n) { return ssize_t(n); }

kobj_attribute nif_stats_attr = __ATTR(nif_stats, 0666, nif_stats_show, nif_stats_store);

}  // namespace

int nif_sysfs_init() {
    nif_kobj = kobject_create_and_add("nif", sysfs_dev_char_kobj);
    if (!nif_kobj) {
        printk(KERN_ALERT "NPKT: Failed to create top kobject\n");
        return -ENOMEM;
    }
    int err = sysfs_create_file(nif_kobj, &nif_stats_attr.attr);
    if (err) {
        printk(KERN_ALERT "NPKT: Failed to create nif_stats attribute (%d)\n", err);
        return err;
    }
    file_made = true;
    return 0;
}

void nif_sysfs_delete() {
    if (file_made) sysfs_remove_file(nif_kobj, &nif_stats_attr.attr);
    kobject_put(nif_kobj);
    nif_kobj = nullptr;
    file_made = false;
}
