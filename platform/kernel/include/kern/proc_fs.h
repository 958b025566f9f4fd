// procfs: entries under /proc with file operations or the legacy
// read_proc/write_proc pair, and seq_file.
#pragma once
#include <string>
#include "kern/active.h"
#include "kern/fs.h"

struct proc_dir_entry;
typedef int (read_proc_t)(char* page, char** start, loff_t off, int count, int* eof, void* data);
typedef int (write_proc_t)(file* f, uaddr_t buffer, unsigned long count, void* data);
struct proc_dir_entry {
    std::string name;
    std::string path;                  // "/proc/cpuinfo"
    umode_t mode = 0;
    const file_operations* proc_fops = nullptr;
    read_proc_t* read_proc = nullptr;
    write_proc_t* write_proc = nullptr;
    void* data = nullptr;
    proc_dir_entry* parent = nullptr;
    // Calls running in the entry's operations: remove_proc_entry waits
    // for them, and later calls on files still open answer -EIO.
    active_ref pde_users;
};
extern proc_dir_entry* proc_root;
// fault: "create_proc_entry" (also counts proc_create and proc_mkdir).
// A name may hold a path below the parent ("driver/framerctl"); its
// directories must exist.  A mode without type bits makes a file (0444
// when no permission bits are given); S_IFDIR in it makes a directory.
proc_dir_entry* create_proc_entry(const char* name, umode_t mode, proc_dir_entry* parent);
proc_dir_entry* proc_create(const char* name, umode_t mode, proc_dir_entry* parent, const file_operations* fops);
proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data);
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
// Waits for the calls running in the entry's operations (not the caller's
// own), then releases the files still open on it.
void remove_proc_entry(const char* name, proc_dir_entry* parent);
void* PDE_data(const inode* i);
proc_dir_entry* PDE(const inode* i);
// Makes /proc/sys, /proc/driver, /proc/fs, /proc/bus and /proc/tty, and
// /proc/device-tree from the unflattened tree (idempotent).
void proc_root_init();
// /proc/device-tree: a directory per node, a file per property with its
// raw bytes (nothing without a tree, or when it exists already).
void proc_device_tree_init();
constexpr umode_t S_IFDIR_PROC = 0040000;
constexpr umode_t S_IFREG_PROC = 0100000;

// ---- seq_file ---------------------------------------------------------------------
struct seq_file;
struct seq_operations {
    void* (*start)(seq_file*, loff_t*) = nullptr;
    void (*stop)(seq_file*, void*) = nullptr;
    void* (*next)(seq_file*, void*, loff_t*) = nullptr;
    int (*show)(seq_file*, void*) = nullptr;
};
// buf holds `size` bytes of which `count` are filled; a record that does
// not fit marks the buffer full (count == size) and seq_read retries it
// with a buffer twice as large.
struct seq_file {
    std::string buf;
    const seq_operations* op = nullptr;
    void* private_ = nullptr;
    loff_t index = 0;
    size_t from = 0;
    bool done = false;
    size_t size = 0;
    size_t count = 0;
    loff_t read_pos = 0;
};
#define SEQ_START_TOKEN ((void*)1)
int seq_open(file* f, const seq_operations* op);
int seq_release(inode* i, file* f);
ssize_t seq_read(file* f, uaddr_t buf, size_t size, loff_t* ppos);
loff_t seq_lseek(file* f, loff_t off, int whence);
int seq_printf(seq_file* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int seq_puts(seq_file* m, const char* s);
int seq_putc(seq_file* m, char c);
int single_open(file* f, int (*show)(seq_file*, void*), void* data);
int single_release(inode* i, file* f);
