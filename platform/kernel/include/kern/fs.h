// Files: one path namespace for /dev, /proc, /sys and /tmp, inodes, open
// files and file operations as the card's kernel has them.
#pragma once
#include <string>
#include <vector>
#include <sys/types.h>
#include "kern/types.h"

struct module;
struct file;
struct inode;
struct poll_table_struct;
typedef poll_table_struct poll_table;
struct vm_area_struct;

struct file_operations {
    module* owner = nullptr;      // pinned while a file is open
    loff_t (*llseek)(file*, loff_t, int) = nullptr;
    ssize_t (*read)(file*, uaddr_t buf, size_t count, loff_t* pos) = nullptr;
    ssize_t (*write)(file*, uaddr_t buf, size_t count, loff_t* pos) = nullptr;
    unsigned (*poll)(file*, poll_table*) = nullptr;
    // The legacy entry runs under the big kernel lock.
    int (*ioctl)(inode*, file*, unsigned cmd, kulong arg) = nullptr;
    long (*unlocked_ioctl)(file*, unsigned cmd, kulong arg) = nullptr;
    long (*compat_ioctl)(file*, unsigned cmd, kulong arg) = nullptr;
    int (*mmap)(file*, vm_area_struct*) = nullptr;
    int (*open)(inode*, file*) = nullptr;
    int (*release)(inode*, file*) = nullptr;
    int (*fasync)(int, file*, int) = nullptr;
};

// Open flags as the card's libc passes them.
constexpr unsigned O_ACCMODE_K = 3;
constexpr unsigned O_RDONLY_K = 0;
constexpr unsigned O_WRONLY_K = 1;
constexpr unsigned O_RDWR_K = 2;
constexpr unsigned O_CREAT_K = 0100;
constexpr unsigned O_EXCL_K = 0200;
constexpr unsigned O_TRUNC_K = 01000;
constexpr unsigned O_APPEND_K = 02000;
constexpr unsigned O_NONBLOCK_K = 04000;
constexpr unsigned O_DIRECTORY_K = 040000;   // PowerPC values
constexpr unsigned O_NOFOLLOW_K = 0100000;
constexpr unsigned FMODE_READ = 1;
constexpr unsigned FMODE_WRITE = 2;
constexpr unsigned FMODE_LSEEK = 4;          // cleared by nonseekable_open
constexpr unsigned FMODE_PREAD = 8;
constexpr unsigned FMODE_PWRITE = 0x10;
constexpr loff_t MAX_NON_LFS = 0x7FFFFFFF;

struct inode {
    kdev_t i_rdev = 0;          // device number of a device node
    umode_t i_mode = 0;
    unsigned i_uid = 0, i_gid = 0;
    loff_t i_size = 0;
    void* i_private = nullptr; // proc data, sysfs attribute, ...
    const file_operations* i_fop = nullptr;
    std::string path;          // where it sits in the namespace
};
inline unsigned iminor(const inode* i) { return i->i_rdev & 0xFFFFF; }
inline unsigned imajor(const inode* i) { return i->i_rdev >> 20; }
constexpr kdev_t MKDEV(unsigned ma, unsigned mi) { return kdev_t(ma) << 20 | mi; }
constexpr unsigned MAJOR(kdev_t d) { return d >> 20; }
constexpr unsigned MINOR(kdev_t d) { return d & 0xFFFFF; }

struct file {
    const file_operations* f_op = nullptr;
    unsigned f_flags = 0;
    unsigned f_mode = 0;
    loff_t f_pos = 0;
    void* private_data = nullptr;
    inode* f_inode = nullptr;
    std::string path;
};
inline inode* file_inode(const file* f) { return f->f_inode; }

// ---- The namespace ---------------------------------------------------------
enum class NodeKind { dir, chrdev, proc, sysfs, sysctl, regular, symlink };
// Registration of nodes by the services (devices, proc, sysfs, sysctl).
// Paths are absolute ("/dev/cpld").  A node may carry its own file
// operations (proc, sysfs) or a device number (char devices, which are
// looked up at open time).  Returns 0, -EEXIST, or -ENOENT for a missing parent.
int vfs_add_node(const std::string& path, NodeKind kind, umode_t mode, const file_operations* fops,
                 void* priv, kdev_t rdev = 0);
int vfs_remove_node(const std::string& path);   // a directory must be empty
int vfs_mkdir_p(const std::string& path, umode_t mode = 0755);
bool vfs_exists(const std::string& path);
std::vector<std::string> vfs_list(const std::string& dir);   // names, sorted
NodeKind vfs_kind(const std::string& path);

// What stat reports of a node.
struct stat_k {
    umode_t mode = 0;          // type and permission bits
    unsigned uid = 0, gid = 0;
    loff_t size = 0;
    kdev_t rdev = 0;
};
int vfs_stat(const std::string& path, stat_k* st, bool follow = true);   // 0 or -ENOENT...
// Namespace changes with the current task's credentials (a sticky
// directory lets only the file's or the directory's owner remove a name).
int vfs_unlink(const std::string& path);
int vfs_rename(const std::string& from, const std::string& to);
int vfs_symlink(const std::string& target, const std::string& linkpath);
int vfs_mkdir(const std::string& path, umode_t mode);

// Kernel-side file access (filp_open and friends) for in-kernel users such
// as a lock file, with the current task's credentials.  Returns an ERR_PTR
// on failure; the file is no descriptor of any task.  fault: "filp_open".
file* filp_open(const char* path, unsigned flags, umode_t mode);
int filp_close(file* f, void* id);
ssize_t kernel_read_file(file* f, void* buf, size_t n, loff_t* pos);
ssize_t kernel_write_file(file* f, const void* buf, size_t n, loff_t* pos);

// A descriptor of the current task for a file that is no name in the tree
// (sockets): the file's private_data is priv, its release runs on the last
// close.  The descriptor, or a negative errno (then the caller keeps priv).
int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, unsigned flags);

// Generic helpers.
loff_t no_llseek(file*, loff_t, int);
loff_t default_llseek(file*, loff_t, int);
int nonseekable_open(inode*, file*);
ssize_t simple_read_from_buffer(uaddr_t to, size_t count, loff_t* ppos, const void* from, size_t available);

// ---- Whole-file advisory locks (flock) ------------------------------------------------
// As the kernel's flock: one lock per open file, shared or exclusive, on
// the file's inode; a second request on the same file converts its lock.
// The caller drops its lock (F_UNLCK) before closing the file.
constexpr int F_RDLCK = 0;     // shared
constexpr int F_WRLCK = 1;     // exclusive
constexpr int F_UNLCK = 2;
constexpr unsigned FL_FLOCK = 2;
constexpr loff_t OFFSET_MAX = 0x7FFFFFFFFFFFFFFFll;
struct file_lock {
    file* fl_file = nullptr;
    void* fl_owner = nullptr;
    unsigned fl_flags = FL_FLOCK;
    int fl_type = F_UNLCK;
    loff_t fl_start = 0;
    loff_t fl_end = OFFSET_MAX;
    int fl_pid = 0;
};
// Takes, converts or drops fl's lock on filp's inode, sleeping while a
// conflicting lock is held by another file.  0, -EINVAL for a bad type,
// -ERESTARTSYS when a signal ends the wait.  fault: "flock_lock_file_wait".
int flock_lock_file_wait(file* filp, file_lock* fl);
// Drops every flock the file holds (the last close of a file does this).
void locks_remove_flock(file* filp);
// Locks held now on the node at `path` (followed), of the given type.
int flock_count(const std::string& path, int type);
