// Common set-up of the module loader tests: a fresh kernel with card RAM,
// modules from the build's module directory, an empty log.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/printk.h"

class ModEnv : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_reset();
        fault_reset();
        phys_set_ram_size(64ull << 20);
        mem_init();
        module_set_search_dir(CARD_MODULE_DIR);
        log_clear();
    }
    void TearDown() override {
        kernel_reset();
        fault_reset();
    }
    // A complete log line as dmesg shows it ("<4>fx: Unknown symbol x").
    static bool logged(const std::string& shown) {
        for (const LogLine& l : log_lines())
            if (l.shown() == shown) return true;
        return false;
    }
    template <typename T> static T* sym(const std::string& name) { return reinterpret_cast<T*>(ksym_lookup(name)); }
};
