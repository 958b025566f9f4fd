// Character devices: misc devices (major 10), char-device regions and cdevs.
#pragma once
#include "kern/device.h"
#include "kern/fs.h"

constexpr int MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255;
struct miscdevice {
    int minor = 0;
    const char* name = nullptr;
    const file_operations* fops = nullptr;
    device* parent = nullptr;
    device* this_device = nullptr;   // set by misc_register
    umode_t mode = 0;
};
// /dev/<name>; -EBUSY when the minor is taken.  fault: "misc_register"
int misc_register(miscdevice* misc);
int misc_deregister(miscdevice* misc);

// The tty layer's class (/sys/class/tty), made at boot: the tty drivers'
// line devices join it (tty_register_device's device_create).
extern class_k* tty_class;

// Dynamic majors are handed out from 254 downwards.  fault: "register_chrdev"
int register_chrdev(unsigned major, const char* name, const file_operations* fops);
void unregister_chrdev(unsigned major, const char* name);
int alloc_chrdev_region(kdev_t* dev, unsigned baseminor, unsigned count, const char* name);  // fault: "alloc_chrdev_region"
int register_chrdev_region(kdev_t from, unsigned count, const char* name);
void unregister_chrdev_region(kdev_t from, unsigned count);

struct cdev {
    const file_operations* ops = nullptr;
    module* owner = nullptr;
    kdev_t dev = 0;
    unsigned count = 0;
    bool added = false;
};
void cdev_init(cdev* c, const file_operations* fops);
int cdev_add(cdev* c, kdev_t dev, unsigned count);   // fault: "cdev_add"
void cdev_del(cdev* c);
// The file operations that answer a device number (open-time lookup).
const file_operations* chrdev_lookup(kdev_t dev);
