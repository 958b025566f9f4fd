// A booted card with the I/O FPGA unit loaded from its test module, and
// helpers to reach it from user space and from the hardware side.
#pragma once
#include <array>
#include <string>
#include <vector>
#include "card_fixture.h"
#include "hw/cpld.h"
#include "hw/pcie.h"
#include "kern/fs.h"
#include "kern/memory.h"
#include "kern/module.h"
#include "kern/pci.h"
#include "kern/poll.h"
#include "kern/task.h"

// The card RAM's bus addresses differ from its physical ones here, so a
// bus address that is really a physical one shows.
constexpr u64 kTestDramOffset = 0x40000000;
// Where the kernel assigns the I/O FPGA's BAR 0 (the CPLD window).
constexpr phys_addr_t kBar0 = 0xFC0000000ull;
constexpr u32 kBar0Len = 0x100000;

class FpgaEnv : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        module_set_search_dir(CARD_MODULE_DIR);
    }
    void TearDown() override {
        drop_proc();
        rmmod_all();
        CardFixture::TearDown();
    }
    bool boot_card(BoardVariant v = BoardVariant::spire) {
        drop_proc();
        rmmod_all();
        if (!boot(v)) return false;
        module_set_search_dir(CARD_MODULE_DIR);
        pci_dram_offset = kTestDramOffset;
        return true;
    }
    int load() { return insmod("fx_iofpga"); }
    int unload() { return rmmod("fx_iofpga"); }
    template <typename T> static T* sym(const char* name) { return reinterpret_cast<T*>(ksym_lookup(name)); }
    static int live_buffers() {
        auto* fn = sym<int()>("fpga_iomem_live_buffers");
        return fn ? fn() : -1;
    }

    static pci_dev* iofpga_dev() {
        for (pci_dev* d : pci_all_devices())
            if (d->vendor == PCI_VENDOR_ID_BOARD && d->device == PCI_DEVICE_ID_BOARD_IOFPGA) return d;
        return nullptr;
    }
    static std::string sysfs_dir() {
        pci_dev* d = iofpga_dev();
        return d ? d->dev.sysfs_path : std::string();
    }

    // A process of its own for the device files.
    task_struct* proc() {
        if (!proc_) proc_ = uspace_create_task("fpgauser", true);
        return proc_;
    }
    void drop_proc() {
        if (proc_) uspace_destroy_task(proc_);
        proc_ = nullptr;
    }
    // A child of the process made by fork: its files and mappings are copies.
    task_struct* fork_proc() {
        UserScope as(proc());
        return do_fork(0);
    }
    static int use_count(const char* module_name) {
        module* m = find_module(module_name);
        return m ? module_refcount(m) : -1;
    }
    int open_dev(const char* path) {
        UserScope as(proc());
        return sys_open(path, O_RDWR_K);
    }
    long map(int fd, unsigned long len) {
        UserScope as(proc());
        return sys_mmap(0, len, PROT_READ_K | PROT_WRITE_K, MAP_SHARED_K, fd, 0);
    }
    int unmap(long addr, unsigned long len) {
        UserScope as(proc());
        return sys_munmap(uaddr_t(addr), len);
    }
    std::vector<u8> peek(long addr, unsigned n) {
        std::vector<u8> b(n);
        EXPECT_TRUE(uspace_peek(proc(), uaddr_t(addr), b.data(), n));
        return b;
    }
    void poke(long addr, const std::vector<u8>& bytes) {
        EXPECT_TRUE(uspace_poke(proc(), uaddr_t(addr), bytes.data(), bytes.size()));
    }
    short poll_now(int fd) {
        UserScope as(proc());
        pollfd_k p{fd, short(POLLIN | POLLRDNORM), 0};
        int rc = sys_poll(&p, 1, 0);
        return rc < 0 ? short(rc) : p.revents;
    }
    int close_fd(int fd) {
        UserScope as(proc());
        return sys_close(fd);
    }
    std::string sysfs_read(const std::string& name) {
        UserScope as(proc());
        return uspace_read_file(sysfs_dir() + "/" + name);
    }

private:
    task_struct* proc_ = nullptr;
};

// The hand-off descriptor written out by hand: start marker, 0, bus
// address, end marker, big-endian.
inline std::vector<u8> desc(u32 start, u32 bus, u32 end) {
    std::vector<u8> d(16, 0);
    for (int i = 0; i < 4; i++) {
        d[i] = u8(start >> (24 - 8 * i));
        d[8 + i] = u8(bus >> (24 - 8 * i));
        d[12 + i] = u8(end >> (24 - 8 * i));
    }
    return d;
}
// What a load and unload may leave: the BAR 0 mapping published in
// tolva_cpldp and the kernel's own mappings of its PCIe register blocks
// (made by the I/O FPGA fix-up), both of which the kernel keeps using.
inline std::string unexpected_leftovers(const std::string& left) {
    std::string out, line;
    for (size_t i = 0; i <= left.size(); i++) {
        if (i < left.size() && left[i] != '\n') { line += left[i]; continue; }
        bool kept = line.rfind("ioremap: 0xffb", 0) == 0 || line == "ioremap: 0xfc0000000 size 0x100000";
        if (!line.empty() && !kept) out += line + "\n";
        line.clear();
    }
    return out;
}
inline u32 be_word(const std::vector<u8>& b, size_t off) {
    return u32(b[off]) << 24 | u32(b[off + 1]) << 16 | u32(b[off + 2]) << 8 | b[off + 3];
}
