// The device tree, read with libfdt.  During early boot the flat tree is
// read in place (of_scan_flat_dt and friends); unflatten_device_tree then
// builds the node tree that drivers search.
#pragma once
#include <string>
#include <vector>
#include "kern/types.h"

// The tree as the boot monitor left it (a kernel pointer into card RAM).
extern void* initial_boot_params;

// ---- Flat tree (early boot) ---------------------------------------------------
// Calls it(node, uname, depth, data) for every node until it returns non-zero.
int of_scan_flat_dt(int (*it)(unsigned long node, const char* uname, int depth, void* data), void* data);
// The property's bytes (big-endian cells) and their length, or nullptr.
const void* of_get_flat_dt_prop(unsigned long node, const char* name, unsigned long* size);
int of_flat_dt_is_compatible(unsigned long node, const char* compat);
unsigned long of_get_flat_dt_root();
unsigned long of_get_flat_dt_path(const char* path);   // 0 when missing... see below
bool of_flat_dt_path_exists(const char* path);

// ---- Node tree ---------------------------------------------------------------------
struct property {
    std::string name;
    std::vector<u8> value;
};
struct device_node {
    std::string name;                 // "cpu"
    std::string full_name;            // "/cpus/cpu@0"
    std::string type;                 // "device_type" property
    device_node* parent = nullptr;
    std::vector<device_node*> children;
    std::vector<property> properties;
    int refcount = 1;
};
// Builds the tree from initial_boot_params (boot, after the early scan).
void unflatten_device_tree();
device_node* of_find_node_by_path(const char* path);          // takes a reference
device_node* of_find_node_by_type(device_node* from, const char* type);
device_node* of_find_compatible_node(device_node* from, const char* type, const char* compat);
device_node* of_find_node_by_name(device_node* from, const char* name);
device_node* of_get_next_child(const device_node* node, device_node* prev);
device_node* of_node_get(device_node* n);
void of_node_put(device_node* n);
const void* of_get_property(const device_node* np, const char* name, int* lenp);
bool of_device_is_compatible(const device_node* np, const char* compat);
// Adds (or, for an existing name, fails with -EEXIST) a property.
int prom_add_property(device_node* np, const std::string& name, const std::vector<u8>& value);
int prom_update_property(device_node* np, const std::string& name, const std::vector<u8>& value);
device_node* of_root();
