// The device model: buses, drivers, devices and their sysfs directories,
// sysfs attribute files, classes and the platform bus.
#include <algorithm>
#include <cstdarg>
#include "kern/device.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "fs/vfs_internal.h"

namespace {

// The model's own record of a device, kept beside the device and keyed by its address in dm_state.
// It normally lives from device_initialize to the last put_device; a failed platform registration
// erases it directly. The fields are read and changed under dm_lock.
struct DevState {
    // Held across the device's probe and remove (the kernel's device lock),
    // never the model's own lock: a driver's callbacks may call back into
    // the model, and user space may be inside the driver meanwhile.
    std::shared_ptr<std::mutex> bind = std::make_shared<std::mutex>();
    int refs = 0;
    // True from device_add to device_del, which clears it, so a second device_del does nothing.
    bool added = false;
    // Stays null for a device that is not a platform device, which is how to_platform_device tells
    // them apart.
    platform_device* pdev = nullptr;
    bool created = false;       // made by device_create, freed at its last put
    // Memory ranges that platform_device_register put into the iomem tree and that must be
    // released with the device.
    std::vector<resource*> claimed;
};

registry_lock& dm_lock() {
    static registry_lock m("dm_lock");
    return m;
}
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct dm_state {
    std::map<device*, DevState> devices;
    std::vector<device*> device_order;   // registration order, for driver binding
    std::vector<device_driver*> drivers;
    // Leads from the generic driver, which is what a device points to, back to the platform_driver
    // holding the typed callbacks.
    std::map<device_driver*, platform_driver*> platform_drivers;
    std::vector<class_k*> classes;
};
dm_state& S() {
    static dm_state s;
    return s;
}

// Compares the platform device's base name, not its instance name: a device "uart" with id 1 is
// called "uart.1" but still matches the driver "uart".
int platform_match(device* dev, device_driver* drv) {
    platform_device* p = to_platform_device(dev);
    return p && p->name && drv->name && std::strcmp(p->name, drv->name) == 0;
}

platform_driver* platform_driver_of(device* dev) {
    // Held for the lookup only. The callers run probe or remove after it is dropped, so those
    // callbacks can call back into the model.
    std::lock_guard<registry_lock> g(dm_lock());
    auto it = S().platform_drivers.find(dev->driver);
    return it == S().platform_drivers.end() ? nullptr : it->second;
}

int platform_drv_probe(device* dev) {
    platform_driver* pd = platform_driver_of(dev);
    // A driver without a probe yields 0, which counts as a successful bind.
    return pd && pd->probe ? pd->probe(to_platform_device(dev)) : 0;
}

int platform_drv_remove(device* dev) {
    platform_driver* pd = platform_driver_of(dev);
    return pd && pd->remove ? pd->remove(to_platform_device(dev)) : 0;
}

// Whether dev is still on the device list: a probe or remove run from a
// walk over a snapshot of the list may have removed (and freed) others.
bool still_added(device* dev) {
    // The caller holds dm_lock; still_added_locked is the variant that takes it. Only the address
    // is compared, so dev may already be freed.
    const auto& order = S().device_order;
    return std::find(order.begin(), order.end(), dev) != order.end();
}

bool driver_registered(device_driver* drv) {
    return std::find(S().drivers.begin(), S().drivers.end(), drv) != S().drivers.end();
}

// The device's bind lock, nullptr for a device the model does not know.
std::shared_ptr<std::mutex> bind_lock_of(device* dev) {
    std::lock_guard<registry_lock> g(dm_lock());
    auto it = S().devices.find(dev);
    return it == S().devices.end() ? nullptr : it->second.bind;
}

// Binds dev to drv when they match; the driver's probe runs here, under
// the device's bind lock only.  The driver and the device are checked again
// under it: an unregistration that came first has the last word.
void try_bind(device* dev, device_driver* drv) {
    // The shared pointer keeps the mutex alive even if the device's record is erased while this
    // thread holds or waits for it.
    std::shared_ptr<std::mutex> bl = bind_lock_of(dev);
    if (!bl) return;
    // Lock order is the bind lock first, then dm_lock inside it. Waiting for a bind lock under
    // dm_lock could deadlock with a probe that calls into the model.
    std::lock_guard<std::mutex> hold(*bl);
    {
        std::lock_guard<registry_lock> g(dm_lock());
        if (!still_added(dev) || !driver_registered(drv)) return;
    }
    // A bound device is left alone, which makes the first matching driver win. A driver and a
    // device that both lack a bus pass this test, and with no match callback to ask they go
    // straight on to the probe.
    if (dev->driver || dev->bus != drv->bus) return;
    bus_type* bus = drv->bus;
    if (bus && bus->match && !bus->match(dev, drv)) return;
    // Set before the probe because platform_driver_of finds the callbacks through dev->driver; a
    // failed probe takes it back.
    dev->driver = drv;
    int rc = 0;
    if (bus && bus->probe) rc = bus->probe(dev);
    else if (drv->probe) rc = drv->probe(dev);
    if (rc) {
        dev->driver = nullptr;
        // -ENODEV and -ENXIO mean the driver declined the device, so they pass silently. The
        // device stays unbound, free for another driver.
        if (rc != -ENODEV && rc != -ENXIO)
            printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), rc);
    }
}

// Runs the remove of dev's driver (of `only` that driver, when given).
void unbind(device* dev, device_driver* only = nullptr) {
    std::shared_ptr<std::mutex> bl = bind_lock_of(dev);
    if (!bl) return;
    // Waits for a probe in progress, whose binding is then seen and undone below.
    std::lock_guard<std::mutex> hold(*bl);
    device_driver* drv = dev->driver;
    if (!drv || (only && drv != only)) return;
    // dev->driver is cleared only after the callback, since platform_drv_remove looks the driver
    // up through it. The result of remove is ignored: the unbind goes ahead regardless.
    if (dev->bus && dev->bus->remove) dev->bus->remove(dev);
    else if (drv->remove) drv->remove(dev);
    dev->driver = nullptr;
}

bool still_added_locked(device* dev) {
    std::lock_guard<registry_lock> g(dm_lock());
    return still_added(dev);
}

// Works bottom up, so a directory is removed after its contents. Attribute files go through
// vfs::sysfs_remove, other nodes through vfs_remove_node.
void remove_tree(const std::string& path) {
    for (const std::string& c : vfs_list(path)) {
        std::string p = path + "/" + c;
        if (vfs_kind(p) == NodeKind::dir) remove_tree(p);
        else if (vfs_kind(p) == NodeKind::sysfs) vfs::sysfs_remove(p);
        else vfs_remove_node(p);
    }
    vfs_remove_node(path);
}

// The first rule that fits wins. A child "b" of a device at /sys/devices/platform/a lands in
// /sys/devices/platform/a/b, even if it has a class. A parent that has not been added has an empty
// path and is passed over.
std::string device_dir(device* dev) {
    const char* name = dev_name(dev);
    if (dev->parent && !dev->parent->sysfs_path.empty()) return dev->parent->sysfs_path + "/" + name;
    if (dev->bus == &platform_bus_type) return std::string("/sys/devices/platform/") + name;
    if (dev->cls) return "/sys/devices/virtual/" + dev->cls->name + "/" + name;
    return std::string("/sys/devices/") + name;
}

// sysfs file "dev" of a device with a number: "major:minor\n".
ssize_t show_dev(void* priv, char* buf) {
    kdev_t d = static_cast<device*>(priv)->devt;
    return kscnprintf(buf, PAGE_SIZE, "%u:%u\n", MAJOR(d), MINOR(d));
}

}  // namespace

bus_type platform_bus_type = {"platform", platform_match, platform_drv_probe, platform_drv_remove};

const char* dev_name(const device* d) { return d->init_name.c_str(); }

int dev_set_name(device* d, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[128];
    // Names are cut at 127 characters; the result is still 0.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    d->init_name = buf;
    return 0;
}

void device_initialize(device* dev) {
    std::lock_guard<registry_lock> g(dm_lock());
    DevState& s = S().devices[dev];
    // This first reference belongs to whoever initialized the device and is dropped by the final
    // put_device.
    s.refs = 1;
}

device* get_device(device* dev) {
    if (!dev) return nullptr;
    std::lock_guard<registry_lock> g(dm_lock());
    S().devices[dev].refs++;
    return dev;
}

void put_device(device* dev) {
    if (!dev) return;
    bool last, created;
    {
        std::lock_guard<registry_lock> g(dm_lock());
        auto it = S().devices.find(dev);
        if (it == S().devices.end()) return;
        // Both facts are copied out because the erase ends the record. The callbacks then run
        // without dm_lock, so a release may use the model again.
        last = --it->second.refs <= 0;
        created = it->second.created;
        if (last) S().devices.erase(it);
    }
    if (!last) return;
    if (dev->release) dev->release(dev);
    if (created) delete dev;
}

// Needs an initialized device. A failure leaves the caller's reference in place, and the caller
// must deal with it. A failed probe does not fail the add: the device then just stays unbound.
int device_add(device* dev) {
    std::vector<device_driver*> drvs;
    {
        std::lock_guard<registry_lock> g(dm_lock());
        if (dev->init_name.empty()) return -EINVAL;
        std::string path = device_dir(dev);
        if (vfs_exists(path)) {
            printk(KERN_ERR "kobject_add_internal failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
                   dev_name(dev));
            return -EEXIST;
        }
        int rc = vfs_mkdir_p(path, 0755);
        if (rc) return rc;
        dev->sysfs_path = path;
        // Set before drivers are tried, because a probe may call device_create_file, which refuses
        // an unregistered device.
        dev->registered = true;
        S().devices[dev].added = true;
        S().device_order.push_back(dev);
        if (dev->devt) vfs::sysfs_add(path + "/dev", vfs::sysfs_attr(show_dev, nullptr, dev, 0444));
        if (dev->bus == &platform_bus_type)
            vfs_add_node("/sys/bus/platform/devices/" + dev->init_name, NodeKind::symlink, 0777, nullptr,
                         const_cast<char*>(path.c_str()));
        // The device joins the list and the drivers are copied under one hold of dm_lock, and
        // driver registration does the mirror image. Whichever comes second sees the other, so no
        // pair is missed.
        drvs = S().drivers;
    }
    for (device_driver* drv : drvs) try_bind(dev, drv);   // the first that matches binds
    return 0;
}

int device_register(device* dev) {
    if (fault_should_fail("device_register")) return -ENOMEM;
    device_initialize(dev);
    int rc = device_add(dev);
    // Drops the reference from device_initialize, which normally runs release, so dev may be gone
    // when an error from device_add is returned. The injected -ENOMEM above comes before
    // initialization and runs no release.
    if (rc) put_device(dev);
    return rc;
}

// The device leaves the list first, so no driver binds it meanwhile; its
// driver's remove then runs with the device's directory still in place.
void device_del(device* dev) {
    {
        std::lock_guard<registry_lock> g(dm_lock());
        auto it = S().devices.find(dev);
        if (it == S().devices.end() || !it->second.added) return;
        it->second.added = false;
        auto& order = S().device_order;
        order.erase(std::remove(order.begin(), order.end(), dev), order.end());
    }
    // Must run without dm_lock: it waits for the bind lock and calls the driver's remove.
    unbind(dev);
    if (dev->bus == &platform_bus_type) vfs_remove_node("/sys/bus/platform/devices/" + dev->init_name);
    remove_tree(dev->sysfs_path);
    std::lock_guard<registry_lock> g(dm_lock());
    dev->registered = false;
    // With the path empty, device_dir no longer places children under this device.
    dev->sysfs_path.clear();
}

// Takes the device out of sight at once, but its memory stays until the last reference is dropped.
void device_unregister(device* dev) {
    device_del(dev);
    put_device(dev);
}

int driver_register(device_driver* drv) {
    if (fault_should_fail("driver_register")) return -ENOMEM;
    std::vector<device*> order;
    {
        std::lock_guard<registry_lock> g(dm_lock());
        // This catches the same driver object registered twice. A different object with the same
        // name is caught by the directory check below, where the bus has a drivers directory.
        if (std::find(S().drivers.begin(), S().drivers.end(), drv) != S().drivers.end()) return -EBUSY;
        // The driver's directory appears where its bus has one (/sys/bus/platform).
        std::string drivers_dir = drv->bus ? std::string("/sys/bus/") + drv->bus->name + "/drivers" : "";
        if (drv->bus && vfs_exists(drivers_dir)) {
            std::string dir = drivers_dir + "/" + drv->name;
            if (vfs_exists(dir)) {
                printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
                return -EBUSY;
            }
            vfs_mkdir_p(dir, 0755);
        }
        S().drivers.push_back(drv);
        order = S().device_order;
    }
    for (device* dev : order) try_bind(dev, drv);
    return 0;
}

// The driver leaves the list first, so no device binds it meanwhile; a
// probe already running is waited for by its device's bind lock.
void driver_unregister(device_driver* drv) {
    std::vector<device*> order;
    {
        std::lock_guard<registry_lock> g(dm_lock());
        auto it = std::find(S().drivers.begin(), S().drivers.end(), drv);
        if (it == S().drivers.end()) return;
        S().drivers.erase(it);
        order = S().device_order;
    }
    // A driver's remove may take down other devices of the snapshot (the
    // class devices it made): only those still added are looked at.
    for (device* dev : order)
        if (still_added_locked(dev)) unbind(dev, drv);
    // The driver's directory goes only after its remove has run for the devices bound to it.
    std::string dir = drv->bus ? std::string("/sys/bus/") + drv->bus->name + "/drivers/" + drv->name : "";
    if (drv->bus && vfs_exists(dir)) remove_tree(dir);
}

// ---- sysfs attributes ------------------------------------------------------------------
int device_create_file(device* dev, device_attribute* attr) {
    if (fault_should_fail("device_create_file")) return -ENOMEM;
    // Before device_add there is no sysfs_path to put the file in.
    if (!dev || !attr || !dev->registered) return -EINVAL;
    // The file takes over this small record, but dev and attr are only pointed to, so they must
    // outlive the file.
    auto a = std::make_unique<vfs::SysfsAttr>();
    a->dev = dev;
    a->attr = attr;
    a->mode = attr->mode;
    return vfs::sysfs_add(dev->sysfs_path + "/" + attr->name, std::move(a));
}

void device_remove_file(device* dev, device_attribute* attr) {
    // During a driver's remove the device still counts as registered, so the driver can take its
    // files away. After device_del this does nothing, as the whole directory has gone.
    if (!dev || !attr || !dev->registered) return;
    vfs::sysfs_remove(dev->sysfs_path + "/" + attr->name);
}

int sysfs_create_file_at(const std::string& path, umode_t mode, ssize_t (*show)(void* priv, char* buf),
                         ssize_t (*store)(void* priv, const char* buf, size_t n), void* priv) {
    if (fault_should_fail("sysfs_create_file")) return -ENOMEM;
    return vfs::sysfs_add(path, vfs::sysfs_attr(show, store, priv, mode));
}

void sysfs_remove_file_at(const std::string& path) { vfs::sysfs_remove(path); }

// ---- kobjects ------------------------------------------------------------------------
namespace {
kobject dev_char_kobj{"/sys/dev/char"};
}  // namespace
// Points to a static object, so it must not be passed to kobject_put, which deletes its argument.
kobject* const sysfs_dev_char_kobj = &dev_char_kobj;

kobject* kobject_create_and_add(const char* name, kobject* parent) {
    const std::string& base = parent ? parent->sysfs_path : std::string("/sys");
    // The kernel's own parents exist from boot; here they are made on first use.
    if (!vfs_exists(base)) vfs_mkdir_p(base);
    std::string path = base + "/" + name;
    // A failure, such as a name already taken, gives nullptr rather than an ERR_PTR. On success
    // the caller owns the object and ends it with kobject_put.
    if (vfs_add_node(path, NodeKind::dir, 0755, nullptr, nullptr)) return nullptr;
    return new kobject{path};
}

// No references are counted: a single put removes the directory and frees the object.
void kobject_put(kobject* kobj) {
    if (!kobj) return;
    vfs_remove_node(kobj->sysfs_path);
    delete kobj;
}

int sysfs_create_file(kobject* kobj, const attribute* attr) {
    if (fault_should_fail("sysfs_create_file")) return -ENOMEM;
    if (!kobj || !attr) return -EINVAL;
    auto a = std::make_unique<vfs::SysfsAttr>();
    a->kobj = kobj;
    // The attribute must be the first member of a kobj_attribute, because the pointer is
    // reinterpreted as one. A bare attribute passed here would be read as something it is not.
    a->kattr = const_cast<kobj_attribute*>(reinterpret_cast<const kobj_attribute*>(attr));
    a->mode = attr->mode;
    return vfs::sysfs_add(kobj->sysfs_path + "/" + attr->name, std::move(a));
}

void sysfs_remove_file(kobject* kobj, const attribute* attr) {
    if (kobj && attr) vfs::sysfs_remove(kobj->sysfs_path + "/" + attr->name);
}

// ---- Classes ----------------------------------------------------------------------------
class_k* class_create(module* owner, const char* name) {
    if (fault_should_fail("class_create")) return ERR_PTR<class_k>(-ENOMEM);
    std::lock_guard<registry_lock> g(dm_lock());
    std::string dir = std::string("/sys/class/") + name;
    if (vfs_exists(dir)) return ERR_PTR<class_k>(-EEXIST);
    int rc = vfs_mkdir_p(dir, 0755);
    if (rc) return ERR_PTR<class_k>(rc);
    vfs_mkdir_p(std::string("/sys/devices/virtual/") + name, 0755);   // where its devices live
    auto* c = new class_k;
    c->name = name;
    c->owner = owner;
    S().classes.push_back(c);
    return c;
}

void class_destroy(class_k* cls) {
    if (IS_ERR_OR_NULL(cls)) return;
    std::lock_guard<registry_lock> g(dm_lock());
    // The pointer is looked up before it is read, so a class not on the list is ignored. Destroy
    // the class's devices first: device_destroy reads cls->name.
    auto it = std::find(S().classes.begin(), S().classes.end(), cls);
    if (it == S().classes.end()) return;
    S().classes.erase(it);
    remove_tree("/sys/class/" + cls->name);
    remove_tree("/sys/devices/virtual/" + cls->name);
    delete cls;
}

namespace {
// Builds the device, its class link and its /dev node in that order; a failing step undoes the
// earlier ones. The returned device belongs to the model and is deleted at its last put_device.
device* device_create_v(class_k* cls, device* parent, kdev_t devt, void* drvdata, umode_t mode, const char* fmt,
                        va_list ap) {
    if (fault_should_fail("device_create")) return ERR_PTR<device>(-ENOMEM);
    if (IS_ERR_OR_NULL(cls)) return ERR_PTR<device>(-ENODEV);
    char name[128];
    std::vsnprintf(name, sizeof name, fmt, ap);
    std::string link = "/sys/class/" + cls->name + "/" + name;
    // The /dev name matters only for a device with a number; with devt 0 no node is made.
    if (vfs_exists(link) || (devt && vfs_exists(std::string("/dev/") + name))) return ERR_PTR<device>(-EEXIST);
    auto* dev = new device;
    dev->init_name = name;
    dev->cls = cls;
    dev->parent = parent;
    dev->devt = devt;
    dev->driver_data = drvdata;
    device_initialize(dev);
    {
        std::lock_guard<registry_lock> g(dm_lock());
        // Marked before device_add so that the put_device on its failure path deletes the device.
        S().devices[dev].created = true;
    }
    int rc = device_add(dev);
    if (rc) {
        put_device(dev);
        return ERR_PTR<device>(rc);
    }
    vfs_add_node(link, NodeKind::symlink, 0777, nullptr, const_cast<char*>(dev->sysfs_path.c_str()));
    if (devt) {
        rc = vfs::dev_node_add(name, devt, mode);
        if (rc) {
            vfs_remove_node(link);
            device_unregister(dev);
            return ERR_PTR<device>(rc);
        }
    }
    return dev;
}
}  // namespace

device* device_create(class_k* cls, device* parent, kdev_t devt, void* drvdata, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    device* d = device_create_v(cls, parent, devt, drvdata, vfs::DEV_NODE_MODE, fmt, ap);
    va_end(ap);
    return d;
}

device* device_create_mode(class_k* cls, device* parent, kdev_t devt, void* drvdata, umode_t mode, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A mode of 0 selects the default node mode.
    device* d = device_create_v(cls, parent, devt, drvdata, mode ? mode : vfs::DEV_NODE_MODE, fmt, ap);
    va_end(ap);
    return d;
}

void device_destroy(class_k* cls, kdev_t devt) {
    device* found = nullptr;
    {
        std::lock_guard<registry_lock> g(dm_lock());
        // Only devices made by device_create qualify, and the first in registration order is
        // taken. The lock is dropped before the teardown, which takes dm_lock itself and may run a
        // driver's remove.
        for (device* d : S().device_order)
            if (d->cls == cls && d->devt == devt && S().devices[d].created) { found = d; break; }
    }
    if (!found) return;
    // The /dev node and class link go first, so the device can no longer be reached by those names
    // while its driver is being removed.
    if (found->devt) vfs_remove_node("/dev/" + found->init_name);
    vfs_remove_node("/sys/class/" + cls->name + "/" + found->init_name);
    device_unregister(found);
}

// ---- Platform bus ----------------------------------------------------------------------------
platform_device* to_platform_device(device* d) {
    std::lock_guard<registry_lock> g(dm_lock());
    auto it = S().devices.find(d);
    return it == S().devices.end() ? nullptr : it->second.pdev;
}

namespace {
// Platform devices' ranges never share an address; a range over claims of
// other kinds (a PCI bridge window, a BAR) nests with them, as the kernel's
// insert_resource has it.
int claim_platform_range(resource* r) {
    // The caller holds dm_lock. Ends are inclusive: against a claim of 0x1000-0x1fff, a range
    // 0x1800-0x27ff overlaps and fails, while one starting at 0x2000 passes.
    for (auto& [d, st] : S().devices)
        for (resource* c : st.claimed)
            if (c != r && c->start <= r->end && c->end >= r->start) return -EBUSY;
    return insert_resource(&iomem_resource, r);
}
}  // namespace

int platform_device_register(platform_device* pdev) {
    if (fault_should_fail("platform_device_register")) return -ENOMEM;
    device* dev = &pdev->dev;
    dev->bus = &platform_bus_type;
    // An id of -1 means a single instance: "uart" stays "uart", while id 0 gives "uart.0".
    if (pdev->id == -1) dev->init_name = pdev->name;
    else dev->init_name = std::string(pdev->name) + "." + std::to_string(pdev->id);
    device_initialize(dev);
    {
        std::lock_guard<registry_lock> g(dm_lock());
        DevState& s = S().devices[dev];
        // Must be set before device_add, because platform_match and the probe get the platform
        // device from here.
        s.pdev = pdev;
        // Claim the memory ranges first: a conflict fails the registration.
        for (unsigned i = 0; i < pdev->num_resources; i++) {
            resource* r = &pdev->resource_[i];
            if (!r->name) r->name = dev_name(dev);
            // Ranges that are not memory need no claim. One that already has a parent is in the
            // tree by someone else's doing; it is not noted as claimed, so unregistering leaves it
            // there.
            if (!(r->flags & IORESOURCE_MEM) || r->parent) continue;
            if (claim_platform_range(r)) {
                printk(KERN_ERR "%s: failed to claim resource %u\n", dev_name(dev), i);
                // If the third range conflicts, the first two are given back.
                for (resource* c : S().devices[dev].claimed) release_resource(c);
                S().devices.erase(dev);
                return -EBUSY;
            }
            S().devices[dev].claimed.push_back(r);
        }
    }
    int rc = device_add(dev);
    std::lock_guard<registry_lock> g(dm_lock());
    if (rc) {
        // The record is erased directly instead of through put_device, so release does not run and
        // pdev remains the caller's after a failure.
        for (resource* c : S().devices[dev].claimed) release_resource(c);
        S().devices.erase(dev);
    }
    return rc;
}

void platform_device_unregister(platform_device* pdev) {
    device* dev = &pdev->dev;
    std::vector<resource*> claimed;
    {
        std::lock_guard<registry_lock> g(dm_lock());
        auto it = S().devices.find(dev);
        if (it == S().devices.end()) return;
        // Taken out while the record is sure to exist. The ranges stay claimed through device_del,
        // so the driver's remove still has them. They are released before put_device, which may
        // free the pdev that holds the resource array.
        claimed = it->second.claimed;
        it->second.claimed.clear();
    }
    device_del(dev);
    for (resource* r : claimed) release_resource(r);
    put_device(dev);
}

int platform_driver_register(platform_driver* drv) {
    if (fault_should_fail("platform_driver_register")) return -ENOMEM;
    drv->driver.bus = &platform_bus_type;
    {
        std::lock_guard<registry_lock> g(dm_lock());
        // Recorded before a device is tried, since the probe finds the platform_driver through
        // this map.
        S().platform_drivers[&drv->driver] = drv;
    }
    // driver_register's own fault counter is not consulted twice for one call.
    std::vector<device*> order;
    {
        std::lock_guard<registry_lock> g(dm_lock());
        if (std::find(S().drivers.begin(), S().drivers.end(), &drv->driver) != S().drivers.end()) return -EBUSY;
        std::string dir = std::string("/sys/bus/platform/drivers/") + drv->driver.name;
        if (vfs_exists(dir)) {
            printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->driver.name);
            S().platform_drivers.erase(&drv->driver);
            return -EBUSY;
        }
        vfs_mkdir_p(dir, 0755);
        S().drivers.push_back(&drv->driver);
        order = S().device_order;
    }
    for (device* dev : order) try_bind(dev, &drv->driver);
    return 0;
}

void platform_driver_unregister(platform_driver* drv) {
    // The map entry must outlast this call: the remove callbacks it runs are found through it.
    driver_unregister(&drv->driver);
    std::lock_guard<registry_lock> g(dm_lock());
    S().platform_drivers.erase(&drv->driver);
}

// ---- Inventory and reset ----------------------------------------------------------------------
namespace {
// Writes one line per object, for example "driver: platform/uart"; a driver without a bus is
// listed under "none".
void dm_inventory(Inventory& inv) {
    std::lock_guard<registry_lock> g(dm_lock());
    for (device* d : S().device_order) inv.insert("device: " + d->sysfs_path);
    for (device_driver* d : S().drivers)
        inv.insert(std::string("driver: ") + (d->bus ? d->bus->name : "none") + "/" + d->name);
    for (class_k* c : S().classes) inv.insert("class: " + c->name);
}

}  // namespace

void vfs::device_model_reset() {
    std::lock_guard<registry_lock> g(dm_lock());
    // The list owns its classes, and resetting the state drops only the pointers. The /sys
    // directories are not touched here.
    for (class_k* c : S().classes) delete c;
    S() = {};
}

// Unlike class_create, this has no injected failure and accepts a directory that already exists,
// so it returns a class rather than an error value.
class_k* vfs::class_create_boot(const char* name) {
    std::lock_guard<registry_lock> g(dm_lock());
    vfs_mkdir_p(std::string("/sys/class/") + name, 0755);
    vfs_mkdir_p(std::string("/sys/devices/virtual/") + name, 0755);
    auto* c = new class_k;
    c->name = name;
    S().classes.push_back(c);
    return c;
}

namespace {
struct DmBoot {
    // Runs during static initialization, so it only hands over the function and does not touch the
    // model's state.
    DmBoot() { inventory_register_source("device", dm_inventory); }
} dm_boot;
}  // namespace
