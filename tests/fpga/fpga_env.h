// A booted card with the I/O FPGA unit loaded from its test module, and
// helpers to reach it from user space and from the hardware side.
#pragma once
#include <string>
#include <vector>
#include "card_fixture.h"
#include "hw/pcie.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/pci.h"
#include "kern/task.h"

class FpgaEnv : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        module_set_search_dir(CARD_MODULE_DIR);
    }
    void TearDown() override {
        if (user_task_) {
            uspace_destroy_task(user_task_);
            user_task_ = nullptr;
        }
        rmmod_all();
        CardFixture::TearDown();
    }
    bool boot_card(BoardVariant v = BoardVariant::spire) {
        if (!boot(v)) return false;
        module_set_search_dir(CARD_MODULE_DIR);
        return true;
    }
    int load() { return insmod("fx_iofpga"); }
    int unload() { return rmmod("fx_iofpga"); }
    template <typename T> static T* sym(const char* name) { return reinterpret_cast<T*>(ksym_lookup(name)); }

    static pci_dev* iofpga_dev() {
        for (pci_dev* d : pci_all_devices())
            if (d->vendor == PCI_VENDOR_ID_BOARD && d->device == PCI_DEVICE_ID_BOARD_IOFPGA) return d;
        return nullptr;
    }
    std::string sysfs_dir() {
        pci_dev* d = iofpga_dev();
        return d ? d->dev.sysfs_path : std::string();
    }
    // A process of its own for the device files.
    task_struct* proc() {
        if (!user_task_) user_task_ = uspace_create_task("fpgauser", true);
        return user_task_;
    }

private:
    task_struct* user_task_ = nullptr;
};
