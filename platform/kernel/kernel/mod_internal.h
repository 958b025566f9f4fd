// Shared inside the module loader, the boot and the command line: the
// argument parser, parameter setters and the symbol table's writers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kern/module.h"
#include "kern/proc_fs.h"

namespace kmod {

// ---- Arguments ("a=1 b=\"two words\"") ---------------------------------------------
// Calls `one(param, val)` for each argument (val == nullptr for a bare
// word); stops at the first non-zero result and returns it.  Quotes group
// spaces and are removed; `args` is cut up in place.
int for_each_arg(char* args, const std::function<int(char* param, char* val)>& one);
// Parameter names match with '-' and '_' taken as equal.
bool parameq(const char* a, const char* b);

// A parameter with its string storage (charp values point into `text`)
// and, once published, its sysfs path.
struct param_slot {
    module_param_desc desc;
    std::string match_name;    // "debug", or "8250.skip_rdi_check" for built-in code
    std::string text;
    std::string sysfs_path;
};
using param_list = std::vector<std::unique_ptr<param_slot>>;
// Sets a parameter from text as the kernel's setters do: 0, -EINVAL,
// -ENOSPC for an over-long string.
int param_set(param_slot& p, const char* val);
// Shows it as sysfs does (value and newline).
std::string param_show(const param_slot& p);
// Parses `args` against `params` and prints the kernel's lines for errors
// under `who` ("boardctl", "Booting kernel").  `unknown` handles names
// that match no parameter (nullptr: -ENOENT).
int parse_args(const char* who, const std::string& args, param_list& params,
               const std::function<int(char* param, char* val)>& unknown);
// The same over a buffer that the handlers may keep pointers into.
int parse_args_in_place(const char* who, char* args, param_list& params,
                        const std::function<int(char* param, char* val)>& unknown);
// /sys/module/<owner>/parameters/<name> for each parameter with non-zero
// perm; 0 or the first error (nothing is left then).
int param_sysfs_add(const std::string& owner, param_list& params);
void param_sysfs_remove(const std::string& owner, param_list& params);

// ---- Unloaded objects -------------------------------------------------------------------
// The page ranges an open object occupies (its loadable segments); empty
// outside the sanitizer builds.
struct object_range { uintptr_t start, len; };
std::vector<object_range> object_ranges(void* handle);
// After dlclose: the ranges stay reserved with no access, so a call or a
// pointer into the unloaded module faults at once (module_poison.cpp).
void poison_ranges(const std::vector<object_range>& ranges);

// ---- Symbol table ------------------------------------------------------------------------
struct ksym_entry { void* addr; u32 crc; std::string owner; };
// A module's export: -ENOEXEC (with the kernel's line) when the name is taken.
int ksym_add(const std::string& owner, const module_export& e);
void ksym_remove_owner(const std::string& owner);

// ---- Built-in parameters (boot command line) ------------------------------------------
// Every built-in parameter, matched by "<prefix>.<name>"; the sysfs owner
// of each is its prefix.
param_list& builtin_params();
void builtin_params_publish();
void builtin_params_unpublish();

// ---- Loader ------------------------------------------------------------------------------
// Closes the objects rmmod_all had to force out (after the services were
// reset, so nothing still points into them).
void module_close_forced();
void module_loader_reset();
void create_proc_modules();

// File operations of a read-only proc file that one show routine fills.
template <int (*Show)(seq_file*, void*)> const file_operations* single_show_fops() {
    static const file_operations o = {
        .llseek = seq_lseek,
        .read = seq_read,
        .open = [](inode*, file* fl) { return single_open(fl, Show, nullptr); },
        .release = single_release,
    };
    return &o;
}

}  // namespace kmod
