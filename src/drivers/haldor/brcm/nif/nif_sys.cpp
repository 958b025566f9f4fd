// /sys/dev/char/nif/nif_stats: the text of nif_print; writes are accepted
// and ignored.
#include "kern/device.h"
#include "kern/fs.h"
#include "kern/printk.h"
#include "nif_npkt.h"

namespace {

constexpr const char* NIF_SYS_DIR = "/sys/dev/char/nif";
constexpr const char* NIF_SYS_STATS = "/sys/dev/char/nif/nif_stats";
// These record which nodes were really made, so nif_sysfs_delete removes just those, also after a
// nif_sysfs_init that failed at the file.
bool dir_made = false, file_made = false;

ssize_t nif_stats_show(void*, char* buf) { return nif_print(buf, 4096); }
// Returning n reports the whole input as consumed, so a writer does not retry the rest.
ssize_t nif_stats_store(void*, const char*, size_t n) { return ssize_t(n); }

}  // namespace

int nif_sysfs_init() {
    if (!vfs_exists("/sys/dev/char")) vfs_mkdir_p("/sys/dev/char");
    if (vfs_add_node(NIF_SYS_DIR, NodeKind::dir, 0755, nullptr, nullptr)) {
        printk(KERN_ALERT "NPKT: Failed to create top kobject\n");
        return -ENOMEM;
    }
    dir_made = true;
    int err = sysfs_create_file_at(NIF_SYS_STATS, 0666, nif_stats_show, nif_stats_store, nullptr);
    if (err) {
        printk(KERN_ALERT "NPKT: Failed to create nif_stats attribute (%d)\n", err);
        return err;
    }
    file_made = true;
    return 0;
}

void nif_sysfs_delete() {
    // The file goes before the directory that holds it. Both flags are then cleared, so a second
    // call does nothing.
    if (file_made) sysfs_remove_file_at(NIF_SYS_STATS);
    if (dir_made) vfs_remove_node(NIF_SYS_DIR);
    file_made = dir_made = false;
}
