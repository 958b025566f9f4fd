// Parameters of modules and of the kernel's own code: the argument parser
// shared with the boot command line, the setters and the sysfs files.
#include <cctype>
#include <cstring>
#include <mutex>

#include "kern/device.h"
#include "kern/errno.h"
#include "kern/fs.h"
#include "kern/kstring.h"
#include "kern/printk.h"
#include "kernel/mod_internal.h"

namespace kmod {

namespace {

constexpr size_t max_string_param = 1024;
constexpr umode_t any_write = 0222;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)); }

// Cuts the next argument off `args`: a quote opens a group in which spaces
// do not split, and the quotes around a value (or the whole argument) go.
char* next_arg(char* args, char** param, char** val) {
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        args++;
        in_quote = quoted = true;
    }
    size_t i = 0, equals = 0;
    for (; args[i]; i++) {
        if (is_space(args[i]) && !in_quote) break;
        if (equals == 0 && args[i] == '=') equals = i;
        if (args[i] == '"') in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
    char* next = args + i;
    if (*next) *next++ = '\0';
    while (is_space(*next)) next++;
    return next;
}

template <typename T> void store_as(void* addr, T v) { *static_cast<T*>(addr) = v; }

int set_signed(const param_slot& p, const char* val) {
    klong v = 0;
    if (!val || strict_strtol(val, 0, &v)) return -EINVAL;
    switch (p.desc.type) {
    case param_type::int_: store_as<int>(p.desc.addr, int(v)); return 0;
    case param_type::long_: store_as<long>(p.desc.addr, long(v)); return 0;
    case param_type::short_:
        if (klong(short(v)) != v) return -EINVAL;
        store_as<short>(p.desc.addr, short(v));
        return 0;
    default: return -EINVAL;
    }
}

int set_unsigned(const param_slot& p, const char* val) {
    kulong v = 0;
    if (!val || strict_strtoul(val, 0, &v)) return -EINVAL;
    switch (p.desc.type) {
    case param_type::uint_: store_as<unsigned>(p.desc.addr, unsigned(v)); return 0;
    case param_type::ulong_: store_as<unsigned long>(p.desc.addr, (unsigned long)v); return 0;
    case param_type::ushort_:
        if (kulong(u16(v)) != v) return -EINVAL;
        store_as<unsigned short>(p.desc.addr, u16(v));
        return 0;
    default: return -EINVAL;
    }
}

}  // namespace

bool parameq(const char* a, const char* b) {
    for (;; a++, b++) {
        char ca = *a == '-' ? '_' : *a, cb = *b == '-' ? '_' : *b;
        if (ca != cb) return false;
        if (!ca) return true;
    }
}

int for_each_arg(char* args, const std::function<int(char*, char*)>& one) {
    while (is_space(*args)) args++;
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        if (int rc = one(param, val)) return rc;
    }
    return 0;
}

int param_set(param_slot& p, const char* val) {
    switch (p.desc.type) {
    case param_type::bool_: {
        // A bare name sets it.
        char c = val ? val[0] : '1';
        if (c == 'y' || c == 'Y' || c == '1') store_as<bool>(p.desc.addr, true);
        else if (c == 'n' || c == 'N' || c == '0') store_as<bool>(p.desc.addr, false);
        else return -EINVAL;
        return 0;
    }
    case param_type::charp:
        if (!val) {
            printk(KERN_ERR "%s: string parameter expected\n", p.desc.name);
            return -EINVAL;
        }
        if (strlen(val) > max_string_param) {
            printk(KERN_ERR "%s: string parameter too long\n", p.desc.name);
            return -ENOSPC;
        }
        p.text = val;
        store_as<char*>(p.desc.addr, p.text.data());
        return 0;
    case param_type::int_:
    case param_type::long_:
    case param_type::short_: return set_signed(p, val);
    case param_type::uint_:
    case param_type::ulong_:
    case param_type::ushort_: return set_unsigned(p, val);
    }
    return -EINVAL;
}

std::string param_show(const param_slot& p) {
    const void* a = p.desc.addr;
    switch (p.desc.type) {
    case param_type::int_: return std::to_string(*static_cast<const int*>(a)) + "\n";
    case param_type::long_: return std::to_string(klong(*static_cast<const long*>(a))) + "\n";
    case param_type::short_: return std::to_string(*static_cast<const short*>(a)) + "\n";
    case param_type::uint_: return std::to_string(*static_cast<const unsigned*>(a)) + "\n";
    case param_type::ulong_: return std::to_string(kulong(*static_cast<const unsigned long*>(a))) + "\n";
    case param_type::ushort_: return std::to_string(*static_cast<const unsigned short*>(a)) + "\n";
    case param_type::bool_: return *static_cast<const bool*>(a) ? "Y\n" : "N\n";
    case param_type::charp: {
        const char* s = *static_cast<char* const*>(a);
        return std::string(s ? s : "(null)") + "\n";
    }
    }
    return "\n";
}

int parse_args(const char* who, const std::string& args, param_list& params,
               const std::function<int(char*, char*)>& unknown) {
    std::string buf = args;
    return parse_args_in_place(who, buf.data(), params, unknown);
}

int parse_args_in_place(const char* who, char* args, param_list& params,
                        const std::function<int(char*, char*)>& unknown) {
    return for_each_arg(args, [&](char* param, char* val) -> int {
        int rc = -ENOENT;
        bool matched = false;
        for (auto& p : params) {
            if (!parameq(param, p->match_name.c_str())) continue;
            matched = true;
            rc = param_set(*p, val);
            break;
        }
        if (!matched && unknown) rc = unknown(param, val);
        switch (rc) {
        case 0: return 0;
        case -ENOENT: printk(KERN_ERR "%s: Unknown parameter `%s'\n", who, param); break;
        case -ENOSPC: printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", who, val ? val : "", param); break;
        default: printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", who, val ? val : "", param); break;
        }
        return rc;
    });
}

// ---- sysfs ------------------------------------------------------------------------------
namespace {

ssize_t param_attr_show(void* priv, char* buf) {
    std::string s = param_show(*static_cast<param_slot*>(priv));
    size_t n = strlcpy(buf, s.c_str(), PAGE_SIZE);
    return ssize_t(n >= PAGE_SIZE ? PAGE_SIZE - 1 : n);
}

ssize_t param_attr_store(void* priv, const char* buf, size_t n) {
    int rc = param_set(*static_cast<param_slot*>(priv), buf);
    return rc ? rc : ssize_t(n);
}

void remove_dir_if_empty(const std::string& path) {
    if (vfs_exists(path) && vfs_list(path).empty()) vfs_remove_node(path);
}

}  // namespace

namespace {
int param_sysfs_add_one(const std::string& owner, param_slot& p) {
    const std::string dir = "/sys/module/" + owner + "/parameters";
    if (!vfs_exists(dir)) vfs_mkdir_p(dir, 0755);
    std::string path = dir + "/" + p.desc.name;
    int rc = sysfs_create_file_at(path, p.desc.perm, param_attr_show,
                                  (p.desc.perm & any_write) ? param_attr_store : nullptr, &p);
    if (rc == 0) p.sysfs_path = path;
    return rc;
}
}  // namespace

int param_sysfs_add(const std::string& owner, param_list& params) {
    for (auto& p : params) {
        if (!p->desc.perm) continue;
        if (int rc = param_sysfs_add_one(owner, *p)) {
            param_sysfs_remove(owner, params);
            return rc;
        }
    }
    return 0;
}

void param_sysfs_remove(const std::string& owner, param_list& params) {
    for (auto& p : params) {
        if (p->sysfs_path.empty()) continue;
        sysfs_remove_file_at(p->sysfs_path);
        p->sysfs_path.clear();
    }
    remove_dir_if_empty("/sys/module/" + owner + "/parameters");
}

// ---- Parameters of the kernel's own code ---------------------------------------------------
namespace {
std::mutex& builtin_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::string prefix_of(const param_slot& p) { return p.match_name.substr(0, p.match_name.rfind('.')); }
}  // namespace

param_list& builtin_params() {
    static auto* l = new param_list;
    return *l;
}

void builtin_params_publish() {
    std::lock_guard<std::mutex> g(builtin_lock());
    for (auto& p : builtin_params()) {
        if (!p->desc.perm || !p->sysfs_path.empty()) continue;
        param_sysfs_add_one(prefix_of(*p), *p);
    }
}

void builtin_params_unpublish() {
    std::lock_guard<std::mutex> g(builtin_lock());
    for (auto& p : builtin_params()) {
        if (p->sysfs_path.empty()) continue;
        sysfs_remove_file_at(p->sysfs_path);
        p->sysfs_path.clear();
        std::string owner = prefix_of(*p);
        remove_dir_if_empty("/sys/module/" + owner + "/parameters");
        remove_dir_if_empty("/sys/module/" + owner);
    }
}

}  // namespace kmod

builtin_param_registrar::builtin_param_registrar(const char* prefix, module_param_desc p) {
    auto slot = std::make_unique<kmod::param_slot>();
    slot->desc = p;
    slot->match_name = std::string(prefix) + "." + p.name;
    kmod::builtin_params().push_back(std::move(slot));
}
