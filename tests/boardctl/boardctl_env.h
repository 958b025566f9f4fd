// A booted card with boardctl loadable: the redundancy module it binds
// first, then boardctl, and a manager process for its device files.
#pragma once
#include <string>
#include <vector>
#include "board/pyxl3.h"
#include "board/zenq_usb.h"
#include "card_fixture.h"
#include "hw/cpld.h"
#include "inventory_check.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/pci.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/task.h"

// boardctl's crash hook slot in the kernel.
extern void (*set_duplexa_state_non_participant)(void);

class CpldEnv : public CardFixture {
protected:
    static constexpr const char* redund = "boardredund";
    static constexpr const char* cpld_dir = "/sys/devices/platform/cpld";

    void SetUp() override {
        CardFixture::SetUp();
        module_set_search_dir(CARD_MODULE_DIR);
    }
    void TearDown() override {
        if (mgr_) {
            uspace_destroy_task(mgr_);
            mgr_ = nullptr;
        }
        rmmod_all();
        // The lock order holds in every test, the unload included.
        EXPECT_EQ(0, lockdep_reports());
        CardFixture::TearDown();
    }
    bool boot_card(BoardVariant v = BoardVariant::spire) {
        if (mgr_) {
            uspace_destroy_task(mgr_);
            mgr_ = nullptr;
        }
        if (!boot(v)) return false;
        module_set_search_dir(CARD_MODULE_DIR);
        return insmod(redund) == 0;
    }
    int load(const std::string& params = "") { return insmod("boardctl", params); }
    // Boots, loads boardctl with both units tracing and opens /dev/cpld as
    // the manager, with a page of its memory for records.
    void start_traced(BoardVariant v, int* fd, uaddr_t* buf) {
        ASSERT_TRUE(boot_card(v));
        ASSERT_EQ(0, load("zenq_drv_log_level=2"));
        UserScope as(mgr());
        ASSERT_EQ(2, uspace_write_file("/proc/sys/cpld/debug", "2\n"));
        *fd = sys_open("/dev/cpld", O_RDWR_K);
        ASSERT_GE(*fd, 3);
        *buf = uspace_alloc(mgr(), PAGE_SIZE);
        ASSERT_NE(0u, *buf);
    }
    int unload() { return rmmod("boardctl"); }
    // Loads and unloads once, so the BAR 0 mapping that the kernel keeps
    // using afterwards is published before a test counts what is live.
    void publish_window() {
        ASSERT_EQ(0, load());
        ASSERT_EQ(0, unload());
    }

    task_struct* mgr() {
        if (!mgr_) mgr_ = uspace_create_task("cpldmgr", true);
        return mgr_;
    }
    // Index of the first log line containing `text` at or after `from`, or -1.
    static int log_index(const std::string& text, int from = 0) {
        std::vector<LogLine> lines = log_lines();
        for (int i = from; i < int(lines.size()); i++)
            if (lines[size_t(i)].text.find(text) != std::string::npos) return i;
        return -1;
    }
    static pci_dev* iofpga_dev() {
        for (pci_dev* d : pci_all_devices())
            if (d->vendor == PCI_VENDOR_ID_BOARD && d->device == PCI_DEVICE_ID_BOARD_IOFPGA) return d;
        return nullptr;
    }

private:
    task_struct* mgr_ = nullptr;
};
