// The module loader: insmod, rmmod, reference counts, /proc/modules.
//
// A module is a shared object with one descriptor.  Loading follows the
// card's kernel: refuse a second copy, resolve every import (recording
// which module uses which), check the exports, parse the parameters,
// publish the sysfs files and the exports, then run init with the module
// still "coming".  A failure at any step takes back what the earlier ones
// did and closes the object, so nothing of the module stays.
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/inventory.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kernel/mod_internal.h"

namespace kmod {
namespace {

// Where the card's module area starts (vmalloc space); /proc/modules
// shows each module's core at an address in it.
constexpr u32 module_area_start = 0xF1000000u;
constexpr u32 module_area_end = 0xFE000000u;

struct loaded_module {
    module* mod = nullptr;
    bool own_record = false;        // the object has no record of its own
    void* handle = nullptr;
    module_desc* desc = nullptr;
    std::string path;
    std::vector<module*> uses;      // providers this module holds a reference on
    param_list params;
    u32 size = 0;
    u32 base = 0;
};

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct loader_state {
    u32 next_base = module_area_start;
};
// The state with its lock beside it, the directory the host set, and the
// modules (every one is unloaded before the reset; the forced ones are
// closed after it).
struct loader : loader_state {
    std::recursive_mutex lock;
    std::string search_dir = ".";
    std::vector<std::unique_ptr<loaded_module>> mods;   // in load order
    std::vector<std::unique_ptr<loaded_module>> forced; // forced out, closed after the reset
};
loader& L() {
    static auto* l = new loader;   // never destroyed: objects may still be open at exit
    return *l;
}

// Guards a module's state against try_module_get: rmmod's "no references,
// so it goes" is one step, as the card's kernel makes it with the machine
// stopped.  Never held across a module's init or exit.
std::mutex& refs_lock() {
    static auto* m = new std::mutex;
    return *m;
}
void set_state(module* m, module::State s) {
    std::lock_guard<std::mutex> g(refs_lock());
    m->state = s;
}

loaded_module* find_loaded(const std::string& name) {
    for (auto& m : L().mods)
        if (m->mod->name == name) return m.get();
    return nullptr;
}

// The symbol name the dynamic linker could not find, demangled and
// without its parameter list, as the card would name it.
std::string undefined_symbol(const char* err) {
    const char* tag = strstr(err, "undefined symbol: ");
    if (!tag) return "";
    std::string sym = tag + strlen("undefined symbol: ");
    sym = sym.substr(0, sym.find_first_of(" ,\n"));
    int status = 0;
    char* plain = abi::__cxa_demangle(sym.c_str(), nullptr, nullptr, &status);
    if (plain) {
        std::string s = plain;
        free(plain);
        return s.substr(0, s.find('('));
    }
    return sym;
}

bool already_uses(const loaded_module& a, const module* b) {
    return std::find(a.uses.begin(), a.uses.end(), b) != a.uses.end();
}

// a uses a symbol of b: a holds a reference on b until a goes.
bool use_module(loaded_module& a, const std::string& owner) {
    loaded_module* b = find_loaded(owner);
    if (!b || b->mod->state == module::going) return false;
    if (already_uses(a, b->mod)) return true;
    b->mod->refcnt++;
    b->mod->users.insert(b->mod->users.begin(), a.mod->name);
    a.uses.push_back(b->mod);
    return true;
}

void drop_uses(loaded_module& a) {
    for (module* b : a.uses) {
        b->refcnt--;
        auto& u = b->users;
        u.erase(std::remove(u.begin(), u.end(), a.mod->name), u.end());
    }
    a.uses.clear();
}

int resolve_imports(loaded_module& lm) {
    const char* name = lm.desc->name;
    int err = 0;
    for (module_import& imp : lm.desc->imports()) {
        u32 crc = 0;
        std::string owner;
        void* addr = ksym_lookup(imp.name, &crc, &owner);
        bool ok = addr != nullptr;
        if (ok && crc != imp.crc) {
            printk("%s: disagrees about version of symbol %s\n", name, imp.name);
            ok = false;
        }
        if (ok && !owner.empty()) ok = use_module(lm, owner);
        if (!ok) {
            // Every bad import is reported, not just the first.
            printk(KERN_WARNING "%s: Unknown symbol %s\n", name, imp.name);
            err = -ENOENT;
            continue;
        }
        if (imp.slot) *imp.slot = addr;
    }
    return err;
}

int verify_exports(const loaded_module& lm) {
    std::vector<std::string> seen;
    for (const module_export& e : lm.desc->exports()) {
        std::string owner;
        bool taken = ksym_lookup(e.name, nullptr, &owner) != nullptr;
        if (!taken && std::find(seen.begin(), seen.end(), e.name) != seen.end()) {
            taken = true;
            owner = lm.desc->name;
        }
        if (taken) {
            printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", lm.desc->name, e.name,
                   owner.empty() ? "kernel" : owner.c_str());
            return -ENOEXEC;
        }
        seen.push_back(e.name);
    }
    return 0;
}

std::string sysfs_dir(const loaded_module& lm) { return "/sys/module/" + lm.mod->name; }

void sysfs_remove(loaded_module& lm) {
    param_sysfs_remove(lm.mod->name, lm.params);
    std::string dir = sysfs_dir(lm);
    if (vfs_exists(dir) && vfs_list(dir).empty()) vfs_remove_node(dir);
}

// Closes the object and checks that it really went: a module that stays
// mapped would keep its static state into the next load.
void close_object(loaded_module& lm) {
    if (lm.own_record) delete lm.mod;
    lm.mod = nullptr;
    std::vector<object_range> ranges = object_ranges(lm.handle);
    dlclose(lm.handle);
    lm.handle = nullptr;
    poison_ranges(ranges);
    fault_names_unmapped();
    if (void* h = dlopen(lm.path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        printk(KERN_WARNING "module: %s stayed mapped after unload\n", lm.path.c_str());
        dlclose(h);
    }
}

// Takes back the steps of a load (or a live module) up to its exports.
void unlink_module(loaded_module& lm) {
    ksym_remove_owner(lm.mod->name);
    sysfs_remove(lm);
    drop_uses(lm);
}

std::unique_ptr<loaded_module> take_out(loaded_module* lm) {
    auto& v = L().mods;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->get() == lm) {
            std::unique_ptr<loaded_module> p = std::move(*it);
            v.erase(it);
            return p;
        }
    return nullptr;
}

u32 place_in_module_area(u32 size) {
    loader& l = L();
    u32 len = (size + PAGE_SIZE - 1) & PAGE_MASK;
    if (len == 0) len = PAGE_SIZE;
    if (l.next_base + len > module_area_end || l.next_base + len < l.next_base) l.next_base = module_area_start;
    u32 base = l.next_base;
    l.next_base += len;
    return base;
}

int load(const std::string& file, const std::string& args) {
    loader& l = L();
    // A module name names a file in the search directory, nothing else.
    if (file.empty() || file.find('/') != std::string::npos) return -ENOENT;
    std::string path = l.search_dir + "/" + file + ".so";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -ENOENT;
    if (find_loaded(file)) return -EEXIST;

    auto lm = std::make_unique<loaded_module>();
    lm->path = path;
    lm->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lm->handle) {
        const char* err = dlerror();
        std::string sym = undefined_symbol(err ? err : "");
        if (!sym.empty()) {
            printk(KERN_WARNING "%s: Unknown symbol %s\n", file.c_str(), sym.c_str());
            return -ENOENT;
        }
        printk(KERN_WARNING "%s: %s\n", file.c_str(), err ? err : "cannot load object");
        return -ENOEXEC;
    }
    lm->desc = static_cast<module_desc*>(dlsym(lm->handle, "card_module_desc"));
    if (!lm->desc || !lm->desc->name) {
        printk(KERN_WARNING "No module found in object\n");
        dlclose(lm->handle);
        fault_names_unmapped();
        return -ENOEXEC;
    }
    if (find_loaded(lm->desc->name)) {
        dlclose(lm->handle);
        fault_names_unmapped();
        return -EEXIST;
    }

    module* m = lm->desc->this_module ? *lm->desc->this_module : nullptr;
    if (!m) {
        m = new module;
        lm->own_record = true;
        if (lm->desc->this_module) *lm->desc->this_module = m;
    }
    lm->mod = m;
    m->name = lm->desc->name;
    m->refcnt = 0;
    m->users.clear();
    set_state(m, module::coming);
    lm->size = u32(st.st_size);
    lm->base = place_in_module_area(lm->size);

    loaded_module& rec = *lm;
    l.mods.push_back(std::move(lm));
    Unwind undo;
    undo.push([&rec] {
        drop_uses(rec);
        close_object(*take_out(&rec));
    });

    if (int err = resolve_imports(rec)) return err;
    if (int err = verify_exports(rec)) return err;

    for (const module_param_desc& p : rec.desc->params()) {
        auto slot = std::make_unique<param_slot>();
        slot->desc = p;
        slot->match_name = p.name;
        rec.params.push_back(std::move(slot));
    }
    if (int err = parse_args(rec.desc->name, args, rec.params, nullptr)) return err;

    vfs_mkdir_p(sysfs_dir(rec), 0755);
    undo.push([&rec] { sysfs_remove(rec); });
    if (int err = param_sysfs_add(rec.mod->name, rec.params)) return err;

    undo.push([&rec] { ksym_remove_owner(rec.mod->name); });
    for (const module_export& e : rec.desc->exports())
        if (int err = ksym_add(rec.mod->name, e)) return err;

    if (rec.desc->init) {
        int ret = rec.desc->init();
        if (ret < 0) {
            set_state(m, module::going);
            return ret;
        }
        if (ret > 0)
            printk(KERN_WARNING
                   "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
                   "%s: loading module anyway...\n",
                   "sys_init_module", m->name.c_str(), ret, "sys_init_module");
    }
    set_state(m, module::live);
    undo.release();
    return 0;
}

void modules_inventory(Inventory& inv) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    for (auto& m : L().mods) inv.insert("module: " + m->mod->name);
}

struct loader_boot {
    loader_boot() { inventory_register_source("module", modules_inventory); }
} loader_boot_;

// One line of /proc/modules: name, size, use count, users, state, address.
int modules_show(seq_file* s, void*) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    auto& v = L().mods;
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
        const loaded_module& lm = **it;
        const module* m = lm.mod;
        std::string users;
        for (const std::string& u : m->users) users += u + ",";
        if (lm.desc->init && !lm.desc->exit) users += "[permanent],";
        if (users.empty()) users = "-";
        const char* state = m->state == module::going ? "Unloading" : m->state == module::coming ? "Loading" : "Live";
        seq_printf(s, "%s %u %d %s %s 0x%08x\n", m->name.c_str(), lm.size, module_refcount(m), users.c_str(), state,
                   lm.base);
    }
    return 0;
}

}  // namespace

void create_proc_modules() { proc_create("modules", 0, nullptr, single_show_fops<modules_show>()); }

void module_close_forced() {
    std::vector<std::unique_ptr<loaded_module>> v;
    {
        std::lock_guard<std::recursive_mutex> g(L().lock);
        v.swap(L().forced);
    }
    for (auto& lm : v) close_object(*lm);
}

void module_loader_reset() {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    static_cast<loader_state&>(L()) = {};
}

}  // namespace kmod

using namespace kmod;

void module_set_search_dir(const std::string& dir) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    L().search_dir = dir;
}

int insmod(const std::string& name, const std::string& params) {
    if (fault_should_fail("load_module")) return -ENOMEM;
    std::lock_guard<std::recursive_mutex> g(L().lock);
    return load(name, params);
}

int rmmod(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    loaded_module* lm = find_loaded(name);
    if (!lm) return -ENOENT;
    module* m = lm->mod;
    if (!m->users.empty()) return -EWOULDBLOCK;
    if (m->state != module::live) return -EBUSY;
    if (lm->desc->init && !lm->desc->exit) return -EBUSY;
    {
        std::lock_guard<std::mutex> hold(refs_lock());
        if (module_refcount(m) != 0) return -EWOULDBLOCK;
        m->state = module::going;
    }
    if (lm->desc->exit) lm->desc->exit();
    unlink_module(*lm);
    close_object(*take_out(lm));
    return 0;
}

std::string rmmod_error_text(const std::string& name, int err) {
    if (err == 0) return "";
    if (err == -ENOENT) return "ERROR: Module " + name + " does not exist in /proc/modules";
    if (err == -EWOULDBLOCK) {
        std::string users;
        if (module* m = find_module(name))
            for (const std::string& u : m->users) users += (users.empty() ? "" : ",") + u;
        return "ERROR: Module " + name + " is in use" + (users.empty() ? "" : " by " + users);
    }
    return "ERROR: Removing '" + name + "': " + strerror(-err);
}

// Machine shutdown: every module goes, newest first.  One that cannot be
// removed (in use, no exit routine) is forced out: its exit runs if it has
// one, and its object stays open until the services that may still point
// into it have been reset.
void rmmod_all() {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    while (!L().mods.empty()) {
        loaded_module* lm = L().mods.back().get();
        if (rmmod(lm->mod->name) == 0) continue;
        set_state(lm->mod, module::going);
        if (lm->desc->exit) lm->desc->exit();
        unlink_module(*lm);
        L().forced.push_back(take_out(lm));
    }
}

std::vector<lsmod_entry> lsmod() {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    std::vector<lsmod_entry> v;
    for (auto it = L().mods.rbegin(); it != L().mods.rend(); ++it) {
        const module* m = (*it)->mod;
        v.push_back({m->name, module_refcount(m), m->users});
    }
    return v;
}

bool module_is_loaded(const std::string& name) { return find_module(name) != nullptr; }

module* find_module(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    loaded_module* lm = find_loaded(name);
    return lm ? lm->mod : nullptr;
}

bool try_module_get(module* m) {
    if (!m) return true;
    std::lock_guard<std::mutex> g(refs_lock());
    if (m->state == module::going) return false;
    m->refcnt++;
    return true;
}

void module_put(module* m) {
    if (!m) return;
    if (m->refcnt.fetch_sub(1) <= 0) {
        m->refcnt++;
        kernel_warn(__FILE__, __LINE__);
    }
}

int module_refcount(const module* m) { return m ? m->refcnt.load() : 0; }

// The kernel's own code: THIS_MODULE is nullptr there.
module* card_this_module = nullptr;
