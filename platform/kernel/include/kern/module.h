// Loadable modules and the kernel symbol table.
//
// A module is a shared object with one descriptor, `card_module_desc`:
// its name, init and exit, parameters, exports and imports.  The loader
// resolves every import from the symbol table before init: a missing one
// fails the load with "<name>: Unknown symbol <sym>", a check-value
// mismatch with "<name>: disagrees about version of symbol <sym>"; either
// leaves nothing behind.  Exports carry a check value computed from the
// symbol's name and C++ type, so a provider and a user that disagree about
// a signature are caught.
//
// The kernel's own services are linked directly; module-to-module symbols
// (and any kernel symbol a module wants checked) are imports: a slot the
// loader fills before init.
#pragma once
#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include "kern/types.h"

struct kernel_param;
struct module;

struct module_export { const char* name; void* addr; u32 crc; };
// slot == nullptr: checked only (a directly linked kernel symbol).
struct module_import { const char* name; void** slot; u32 crc; };

enum class param_type { int_, uint_, long_, ulong_, bool_, charp, short_, ushort_ };
struct module_param_desc {
    const char* name;
    param_type type;
    void* addr;
    umode_t perm;        // /sys/module/<name>/parameters/<param> when non-zero
    const char* desc;
};

struct module_desc {
    const char* name;
    int (*init)();
    void (*exit)();          // nullptr: the module cannot be removed
    std::vector<module_export>& (*exports)();
    std::vector<module_import>& (*imports)();
    std::vector<module_param_desc>& (*params)();
    module** this_module;    // the loader stores the module's record here
};

struct module {
    std::string name;
    std::atomic<int> refcnt{0};
    enum State { coming, live, going } state = coming;
    std::vector<std::string> users;    // modules that use this one's symbols
};

// ---- Check values --------------------------------------------------------------
template <typename T> constexpr std::string_view type_signature() {
    return std::string_view(__PRETTY_FUNCTION__);
}
constexpr u32 symbol_crc(std::string_view name, std::string_view sig) {
    u32 h = 2166136261u;   // FNV-1a over name, a separator and the type
    for (char c : name) h = (h ^ u8(c)) * 16777619u;
    h = (h ^ u8('|')) * 16777619u;
    for (char c : sig) h = (h ^ u8(c)) * 16777619u;
    return h;
}
#define KSYM_CRC(sym) symbol_crc(#sym, type_signature<decltype(&(sym))>())

// ---- The kernel's symbol table ---------------------------------------------------
// Kernel exports are registered when the kernel library loads.
struct ksym_registrar { ksym_registrar(const char* name, void* addr, u32 crc); };
#define EXPORT_SYMBOL(sym) \
    static ksym_registrar __ksym_reg_##sym(#sym, (void*)&(sym), KSYM_CRC(sym))
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)
// Look up a symbol ("" owner = kernel).  nullptr when nobody exports it.
void* ksym_lookup(const std::string& name, u32* crc = nullptr, std::string* owner = nullptr);
std::vector<std::string> ksym_names();

// ---- Declaring a module (in the module's own sources) ----------------------------
// One per module:
//   MODULE_DESC("boardctl", cpld_init_module, cpld_exit_module);
// Exports and imports, anywhere in the module:
//   MODULE_EXPORT(cpld_pkt_rdy_ctrl);
//   MODULE_IMPORT_FN(cpld_softirq_fastswitch, void(int));  // defines a pointer of that name
//   MODULE_IMPORT_CHECK(pyxl3_is_spire_pyxl);              // a directly linked kernel symbol
//   module_param(debug, int, 0644);
struct module_list_adder {
    module_list_adder(std::vector<module_export>& v, module_export e) { v.push_back(e); }
    module_list_adder(std::vector<module_import>& v, module_import e) { v.push_back(e); }
    module_list_adder(std::vector<module_param_desc>& v, module_param_desc e) { v.push_back(e); }
};
#define MODULE_EXPORT(sym) \
    static module_list_adder __mexp_##sym(card_mod_exports(), {#sym, (void*)&(sym), KSYM_CRC(sym)})
#define MODULE_IMPORT_FN(sym, ...)                                               \
    static std::add_pointer_t<__VA_ARGS__> sym = nullptr;                         \
    static module_list_adder __mimp_##sym(card_mod_imports(),                        \
        {#sym, reinterpret_cast<void**>(&sym), symbol_crc(#sym, type_signature<std::add_pointer_t<__VA_ARGS__>>())})
// An imported variable: `MODULE_IMPORT_VAR(tarnbus_region, u32)` gives `u32* tarnbus_region_ptr`.
#define MODULE_IMPORT_VAR(sym, ...)                                              \
    static std::add_pointer_t<__VA_ARGS__> sym##_ptr = nullptr;                   \
    static module_list_adder __mimp_##sym(card_mod_imports(),                        \
        {#sym, reinterpret_cast<void**>(&sym##_ptr), symbol_crc(#sym, type_signature<std::add_pointer_t<__VA_ARGS__>>())})
#define MODULE_IMPORT_CHECK(sym) \
    static module_list_adder __mimp_##sym(card_mod_imports(), {#sym, nullptr, KSYM_CRC(sym)})

// The lists live in function-local statics so registrations from any
// source file of the module work whatever the order of static set-up.
#define MODULE_DESC(modname, initfn, exitfn)                                                             \
    std::vector<module_export>& card_mod_exports() { static std::vector<module_export> v; return v; }    \
    std::vector<module_import>& card_mod_imports() { static std::vector<module_import> v; return v; }    \
    std::vector<module_param_desc>& card_mod_params() { static std::vector<module_param_desc> v; return v; } \
    constinit module card_module_record;                                                                  \
    module* card_this_module = &card_module_record;                                                       \
    extern "C" __attribute__((visibility("default"))) module_desc card_module_desc;                      \
    module_desc card_module_desc = {                                                                      \
        modname, initfn, exitfn, &card_mod_exports, &card_mod_imports, &card_mod_params, &card_this_module}
// Every source file of a module sees these; MODULE_DESC defines them.
// Modules are built with hidden visibility, so each resolves to its own.
// The module's record is constant-initialised, so THIS_MODULE is right
// even in static initialisers (`fops.owner = THIS_MODULE`); the loader
// fills it in.  In the kernel's own code THIS_MODULE is nullptr.
std::vector<module_export>& card_mod_exports();
std::vector<module_import>& card_mod_imports();
std::vector<module_param_desc>& card_mod_params();
extern module* card_this_module;
#define THIS_MODULE (card_this_module)

template <typename T> constexpr param_type param_type_of();
template <> constexpr param_type param_type_of<int>() { return param_type::int_; }
template <> constexpr param_type param_type_of<unsigned>() { return param_type::uint_; }
template <> constexpr param_type param_type_of<bool>() { return param_type::bool_; }
template <> constexpr param_type param_type_of<char*>() { return param_type::charp; }
template <> constexpr param_type param_type_of<short>() { return param_type::short_; }
template <> constexpr param_type param_type_of<unsigned short>() { return param_type::ushort_; }
// A host long holds the card's 32-bit value (parsed and shown as 32 bits).
template <> constexpr param_type param_type_of<long>() { return param_type::long_; }
template <> constexpr param_type param_type_of<unsigned long>() { return param_type::ulong_; }
#define module_param(var, type, perm) \
    static module_list_adder __mpar_##var(card_mod_params(), {#var, param_type_of<decltype(var)>(), (void*)&(var), perm, ""})
#define module_param_named(pname, var, type, perm) \
    static module_list_adder __mpar_##pname(card_mod_params(), {#pname, param_type_of<decltype(var)>(), (void*)&(var), perm, ""})
// A parameter of the kernel's own (built-in) code: "<prefix>.<name>=value"
// on the boot command line, /sys/module/<prefix>/parameters/<name> when
// perm is non-zero.  builtin_module_param("8250", skip_rdi_check, 0644).
struct builtin_param_registrar {
    builtin_param_registrar(const char* prefix, module_param_desc p);
};
#define builtin_module_param(prefix, var, perm) \
    static builtin_param_registrar __bpar_##var(prefix, {#var, param_type_of<decltype(var)>(), (void*)&(var), perm, ""})
#define MODULE_PARM_DESC(var, text)
#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)

// ---- Reference counts ----------------------------------------------------------------
// nullptr means the kernel itself (always succeeds).
bool try_module_get(module* m);
void module_put(module* m);
int module_refcount(const module* m);

// ---- Loader ----------------------------------------------------------------------------
// Where insmod looks for NAME.so (cardsim and tests set it).
void module_set_search_dir(const std::string& dir);
// insmod: params as "a=1 b=text".  0 or a negative errno; failures print
// the kernel's lines.  fault: "load_module"
//   -ENOENT  no NAME.so; an unknown symbol (or one whose check value
//            disagrees: both lines are printed); an unknown parameter
//   -EEXIST  a module of that name is loaded
//   -ENOEXEC no descriptor in the object; a symbol exported twice
//   -EINVAL  a bad parameter value
//   init's own error when init fails.
int insmod(const std::string& name, const std::string& params = "");
// rmmod, as the card's rmmod (non-blocking) gets it from the kernel:
// -ENOENT when not loaded; -EWOULDBLOCK while in use (another module uses
// its symbols, or its reference count is not zero); -EBUSY for a module
// without an exit routine or one still loading or unloading.
int rmmod(const std::string& name);
// What the card's rmmod prints for a failed rmmod(name) ("" for 0).
std::string rmmod_error_text(const std::string& name, int err);
struct lsmod_entry { std::string name; int refcnt; std::vector<std::string> users; };
std::vector<lsmod_entry> lsmod();
bool module_is_loaded(const std::string& name);
module* find_module(const std::string& name);
// Unload every module in reverse load order (machine shutdown, test tear-down).
void rmmod_all();
