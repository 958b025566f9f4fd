// The switch kit's module skeleton (see kit/gmodule.h).
#include "kit/gmodule.h"
#include <cstdarg>
#include <cstdio>
#include <string>
#include "kern/chrdev.h"
#include "kern/errno.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/task.h"

namespace {
// Wraps a client's gmodule_t hooks in a kernel module: file operations on a character device
// forward to its open, ioctl and close, and a proc entry shows its banner. Loading runs the
// client's init, then registers the device, then the proc entry; unloading reverses that order.
// While the banner is shown, g_banner_out carries the seq_file from the show routine to pprintf.
seq_file* g_banner_out;   // the banner being shown (proc reads are serialised by the caller)
bool g_chrdev;
bool g_proc;

int kit_banner_show(seq_file* m, void*) {
    gmodule_t* g = gmodule_get();
    g_banner_out = m;
    if (g->pprint) g->pprint();
    g_banner_out = nullptr;
    return 0;
}
int kit_proc_open(inode*, file* f) { return single_open(f, kit_banner_show, nullptr); }
const file_operations kit_proc_fops = {
    .owner = nullptr, .llseek = seq_lseek, .read = seq_read, .open = kit_proc_open, .release = single_release};

int kit_dev_ioctl(inode*, file*, unsigned cmd, kulong arg) {
    gmodule_t* g = gmodule_get();
    return g->ioctl ? g->ioctl(cmd, arg) : -ENOTTY;
}
int kit_dev_open(inode*, file*) {
    gmodule_t* g = gmodule_get();
    return g->open ? g->open() : 0;
}
int kit_dev_release(inode*, file*) {
    gmodule_t* g = gmodule_get();
    return g->close ? g->close() : 0;
}
file_operations kit_dev_fops = {};

// The flags make this work after a partial load: if proc_create failed, g_proc is still false and
// just the device is unregistered. Clearing them makes a repeat call harmless.
void kit_undo() {
    gmodule_t* g = gmodule_get();
    if (g_proc) remove_proc_entry(g->name, nullptr);
    g_proc = false;
    if (g_chrdev) unregister_chrdev(unsigned(g->major), g->name);
    g_chrdev = false;
}

int kit_init_module() {
    gmodule_t* g = gmodule_get();
    kit_dev_fops.owner = THIS_MODULE;
    kit_dev_fops.ioctl = kit_dev_ioctl;
    kit_dev_fops.open = kit_dev_open;
    kit_dev_fops.release = kit_dev_release;
    if (g->init) {
        int rc = g->init();
        // A failing init must undo its own work, because cleanup is not called on this path.
        if (rc) return rc;
    }
    int rc = register_chrdev(unsigned(g->major), g->name, &kit_dev_fops);
    if (rc < 0) {
        gprintk("can't get major %d\n", g->major);
        if (g->cleanup) g->cleanup();
        return rc;
    }
    g_chrdev = true;
    if (g->pprint) {
        if (!proc_create(g->name, 0666, nullptr, &kit_proc_fops)) {
            kit_undo();
            if (g->cleanup) g->cleanup();
            return -ENOMEM;
        }
        g_proc = true;
    }
    return 0;
}

void kit_cleanup_module() {
    gmodule_t* g = gmodule_get();
    kit_undo();
    // Runs last, after the device and proc entry that lead to the client's hooks are gone.
    if (g->cleanup) g->cleanup();
}
}  // namespace

int gprintk(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    task_struct* t = current_task();
    // Without a current task the pid prints as 0.
    return printk("%s (%d): %s", gmodule_get()->name, t ? t->pid : 0, text);
}

int pprintf(const char* fmt, ...) {
    // Outside a banner show there is no output target, so the text is dropped.
    if (!g_banner_out) return 0;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    seq_puts(g_banner_out, text);
    // The untruncated length: 1500 formatted characters return 1500 though 1023 were written.
    return n;
}

MODULE_DESC(kit_module_name, kit_init_module, kit_cleanup_module);
