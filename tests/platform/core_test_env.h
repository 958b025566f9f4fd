// Common set-up of the core service tests: a fresh kernel state with card
// RAM, nothing reported yet.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/io.h"
#include "kern/machdep.h"
#include "kern/machine.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/sync.h"

class CoreEnv : public ::testing::Test {
public:
    static constexpr u64 ram_bytes = 64ull << 20;

protected:
    void SetUp() override {
        kernel_reset();
        fault_reset();
        bug_count_reset();
        lockdep_reset();
        printk(KERN_INFO "\n");   // terminate whatever line is open
        log_clear();
        phys_set_ram_size(ram_bytes);
    }
    void TearDown() override { kernel_reset(); }

    // Runs fn and returns how the machine stopped ("" when it did not).
    template <typename F> static std::string stop_of(F fn) {
        try {
            fn();
        } catch (const MachineStop& s) {
            machine_clear_stop();
            return s.how;
        }
        return "";
    }
};
