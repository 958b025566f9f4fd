// A booted card with carrierlink loadable, the host FPGA's register model,
// and a process for its files.
#pragma once
#include <string>
#include <vector>
#include "../boardctl/fpga_env.h"
#include "hw/hostfpga.h"
#include "inventory_check.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/pci.h"
#include "kern/poll.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "kern/time.h"

// The user-space helpers (a process, open, poll, mmap, peek) are the FPGA
// core's, from its own suite.
class CarrierEnv : public FpgaEnv {
protected:
    static constexpr const char* dir = "/sys/devices/platform/0002:10:00.0";

    void TearDown() override {
        vclock_set_autoadvance(true);
        FpgaEnv::TearDown();
    }
    int load() { return insmod("carrierlink"); }
    int unload() { return rmmod("carrierlink"); }
    HostFpgaModel* fpga() { return host_fpga(); }

    static pci_dev* host_dev() {
        for (pci_dev* d : pci_all_devices())
            if (d->vendor == 0x10EE && d->device == 0x7011) return d;
        return nullptr;
    }
    std::string read(const std::string& name, int* err = nullptr) {
        UserScope as(proc());
        return uspace_read_file(std::string(dir) + "/" + name, err);
    }
    int write(const std::string& name, const std::string& text) {
        UserScope as(proc());
        return uspace_write_file(std::string(dir) + "/" + name, text);
    }
    std::vector<u8> read_dev(int fd, size_t n) {
        UserScope as(proc());
        uaddr_t buf = uspace_alloc(proc(), 4096);
        long rc = sys_read(fd, buf, n);
        std::vector<u8> b(rc > 0 ? size_t(rc) : 0);
        if (rc > 0) uspace_peek(proc(), buf, b.data(), b.size());
        return b;
    }
    // The master-0/1 register writes of the log (offset, value), in order.
    std::vector<std::pair<u32, u32>> master_writes() {
        std::vector<std::pair<u32, u32>> v;
        for (const Access& a : fpga()->writes_in(0x16000, 0x18))
            v.push_back({u32(a.offset), u32(a.value)});
        return v;
    }
    void clear_logs() {
        fpga()->clear_log();
        fpga()->clear_bus_log();
        log_clear();
    }
};

using Writes = std::vector<std::pair<u32, u32>>;
using Lines = std::vector<std::string>;
