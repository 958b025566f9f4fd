// The device model: buses, drivers, devices, classes and their sysfs
// files.  A registered device appears under /sys/devices/...; a class
// device with a device number also gets its node in /dev.
#pragma once
#include <string>
#include <sys/types.h>
#include "kern/memory.h"
#include "kern/types.h"

struct module;
struct device;
struct device_driver;

struct bus_type {
    const char* name = nullptr;
    int (*match)(device* dev, device_driver* drv) = nullptr;
    int (*probe)(device* dev) = nullptr;
    int (*remove)(device* dev) = nullptr;
};
extern bus_type platform_bus_type;

struct device_driver {
    const char* name = nullptr;
    bus_type* bus = nullptr;
    module* owner = nullptr;
    int (*probe)(device* dev) = nullptr;
    int (*remove)(device* dev) = nullptr;
};

struct device_attribute;
struct device {
    device* parent = nullptr;
    std::string init_name;            // the name the device registers with
    bus_type* bus = nullptr;
    device_driver* driver = nullptr;
    void* driver_data = nullptr;
    void* platform_data = nullptr;
    kdev_t devt = 0;
    struct class_k* cls = nullptr;
    void (*release)(device* dev) = nullptr;
    u64* dma_mask = nullptr;
    // Managed by the core.
    std::string sysfs_path;           // "/sys/devices/platform/cpld"
    bool registered = false;
};
inline void dev_set_drvdata(device* d, void* p) { d->driver_data = p; }
inline void* dev_get_drvdata(const device* d) { return d->driver_data; }
const char* dev_name(const device* d);
int dev_set_name(device* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int device_register(device* dev);       // fault: "device_register"
void device_unregister(device* dev);
int device_add(device* dev);
void device_del(device* dev);
void device_initialize(device* dev);
device* get_device(device* dev);
void put_device(device* dev);

int driver_register(device_driver* drv);   // fault: "driver_register"
void driver_unregister(device_driver* drv);

// ---- sysfs attributes ---------------------------------------------------------
// show fills buf (PAGE_SIZE bytes) and returns the length; store gets the
// written bytes and returns what it consumed or a negative errno.
struct device_attribute {
    const char* name;
    umode_t mode;
    ssize_t (*show)(device* dev, device_attribute* attr, char* buf);
    ssize_t (*store)(device* dev, device_attribute* attr, const char* buf, size_t count);
};
#define DEVICE_ATTR(_name, _mode, _show, _store) \
    device_attribute dev_attr_##_name = {#_name, _mode, _show, _store}
int device_create_file(device* dev, device_attribute* attr);   // fault: "device_create_file"
void device_remove_file(device* dev, device_attribute* attr);
// A plain sysfs file at an absolute path (for files outside a device
// directory); the parent directory must exist.  fault: "sysfs_create_file"
int sysfs_create_file_at(const std::string& path, umode_t mode,
                         ssize_t (*show)(void* priv, char* buf),
                         ssize_t (*store)(void* priv, const char* buf, size_t n), void* priv);
void sysfs_remove_file_at(const std::string& path);

// ---- kobjects -------------------------------------------------------------------
// A bare sysfs directory under a parent kobject.  kobject_put removes it.
struct kobject {
    std::string sysfs_path;
};
extern kobject* const sysfs_dev_char_kobj;   // /sys/dev/char
kobject* kobject_create_and_add(const char* name, kobject* parent);   // nullptr on failure
void kobject_put(kobject* kobj);

// Attribute files in a kobject's directory.  The kobjects above carry
// kobj_attributes: show and store get the kobject and the attribute the
// file was made with (so an attribute embedded in a larger record finds
// it).  Removing a file waits for the shows and stores running in it.
struct attribute {
    const char* name;
    umode_t mode;
};
struct kobj_attribute {
    struct attribute attr;
    ssize_t (*show)(kobject* kobj, kobj_attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, kobj_attribute* attr, const char* buf, size_t count);
};
#define __ATTR(_name, _mode, _show, _store) {{#_name, _mode}, _show, _store}
int sysfs_create_file(kobject* kobj, const attribute* attr);   // fault: "sysfs_create_file"
void sysfs_remove_file(kobject* kobj, const attribute* attr);

// ---- Classes ---------------------------------------------------------------------
struct class_k {
    std::string name;
    module* owner = nullptr;
};
class_k* class_create(module* owner, const char* name);   // ERR_PTR on failure; fault: "class_create"
void class_destroy(class_k* cls);
// Creates /sys/class/<class>/<name> and, for a non-zero devt, /dev/<name>.
device* device_create(class_k* cls, device* parent, kdev_t devt, void* drvdata, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));   // ERR_PTR on failure; fault: "device_create"
// The same with the mode of the /dev node (0: the default, 0600).
device* device_create_mode(class_k* cls, device* parent, kdev_t devt, void* drvdata, umode_t mode, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
void device_destroy(class_k* cls, kdev_t devt);

// ---- Platform bus ---------------------------------------------------------------
struct platform_device {
    const char* name = nullptr;
    int id = -1;
    device dev;
    resource* resource_ = nullptr;
    unsigned num_resources = 0;
};
struct platform_driver {
    int (*probe)(platform_device*) = nullptr;
    int (*remove)(platform_device*) = nullptr;
    void (*shutdown)(platform_device*) = nullptr;
    device_driver driver;
};
int platform_device_register(platform_device* pdev);      // fault: "platform_device_register"
void platform_device_unregister(platform_device* pdev);
int platform_driver_register(platform_driver* drv);        // fault: "platform_driver_register"
void platform_driver_unregister(platform_driver* drv);
inline void* platform_get_drvdata(const platform_device* p) { return p->dev.driver_data; }
inline void platform_set_drvdata(platform_device* p, void* d) { p->dev.driver_data = d; }
platform_device* to_platform_device(device* d);
