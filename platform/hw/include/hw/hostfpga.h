// The host FPGA's register window: 1 MiB of 32-bit big-endian registers at
// CPU physical 0xF_E200_0000 (the same window the host FPGA's PCI function,
// "hostfpga_pci", decodes with its BAR 0), holding a version and a scratch
// word and two polled I2C/PMBus masters with the devices behind them.
//
// Master registers (master 0 at 0x16000, master 1 at 0x1600C):
//  - +0 data-in: a write with bit 16 set loads byte bits 7-0 at transfer
//    index bits 15-8 (a write without bit 16 is ignored);
//  - +4 data-out: a write selects a received byte by its index (bits 15-8);
//    a read returns that byte in bits 7-0;
//  - +8 command/status: a write starts a transfer: bits 4-0 byte count,
//    11-5 device address, 12 read, 13 start, 16 command phase, 20 and up
//    the count of command bytes.  A read shows bit 14 busy (for as many
//    status reads as the test asked, or for good) and bits 31-29 an error
//    (NACK: nothing answers at the address; a device error on request).
//    The error stays until the next transfer starts.
//  A read sends the command bytes (data-in from index 0), then receives
//  count bytes; a write sends count bytes from index 0 (the command byte
//  first).  Every transfer is logged as a line in bus_log().
//
// The PMBus devices (master 0: three dual-rail regulators at 0x1C, 0x1B
// and 0x1D with pages 0 and 1, single-rail ones at 0x1E and 0x1F; master
// 1: the voltage monitor at 0x34) answer PAGE (0x00), STORE_USER_ALL
// (0x15), IOUT_OC_FAULT_LIMIT (0x46), OT_FAULT_LIMIT (0x4F) and READ_VOUT
// (0x8B), words low byte first.  Limits written are volatile until
// STORE_USER_ALL copies every page's limits into the stored set.  The
// monitor is a file of 256 byte registers, read one byte per transfer.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "hw/regblock.h"

namespace hostfpga_map {
constexpr phys_addr_t base = 0xFE2000000ull;
constexpr u64 size = 0x100000;
}  // namespace hostfpga_map

namespace hostfpga_reg {
constexpr u32 version = 0x00000, scratch = 0x00008;
constexpr u32 master0 = 0x16000, master1 = 0x1600C;   // data-in; data-out +4, command/status +8
constexpr u32 busy = 0x4000;
constexpr u32 error_nack = 0x20000000, error_device = 0x80000000;
}  // namespace hostfpga_reg

namespace pmbus_cmd {
constexpr u8 page = 0x00, store_user_all = 0x15, iout_oc_fault_limit = 0x46, ot_fault_limit = 0x4F,
             read_vout = 0x8B;
}

class HostFpgaModel : public RegBlockModel {
public:
    HostFpgaModel();
    ~HostFpgaModel() override;
    u64 mmio_read(u64 off, unsigned size) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;

    // A PMBus word of a master-0 device (page ignored by the single-rail ones).
    void set_word(u8 addr, int page, u8 cmd, u16 value);
    u16 word(u8 addr, int page, u8 cmd) const;          // volatile value
    u16 stored_word(u8 addr, int page, u8 cmd) const;   // what STORE_USER_ALL committed
    int page(u8 addr) const;
    int stores(u8 addr) const;                          // STORE_USER_ALL count
    // A voltage-monitor byte register.
    void set_monitor(u8 reg, u8 value);
    // The next `checks` status reads of a master show busy after a
    // transfer starts (-1: busy for good; 0: never).
    void set_busy(int master, int checks);
    // The next `count` transfers to addr end with an error (nack: as if
    // nothing answered); -1 for good, 0 to stop.
    void set_fault(u8 addr, bool nack, int count);

    // One line per transfer: "m0 1b W 46 64 f8" or "m1 34 R a0 -> 08".
    std::vector<std::string> bus_log() const;
    void clear_bus_log();

private:
    struct Master {
        std::map<unsigned, u8> in;     // data-in bytes by index
        std::vector<u8> rx;            // bytes of the last read
        unsigned out_index = 0;
        u32 status = 0;
        int busy_checks = 0;           // set per transfer from busy_setting
        int busy_setting = 0;
    };
    struct Pmbus {
        int pages = 1;
        int page = 0;
        std::map<std::pair<int, u8>, u16> words, stored;
        int stores = 0;
    };
    struct Fault {
        bool nack = false;
        int count = 0;
    };
    void on_write(u64 off, u32 value) override;
    void start(int m, u32 word);
    bool transfer_write(int m, u8 addr, const std::vector<u8>& bytes);
    bool transfer_read(int m, u8 addr, u8 cmd, unsigned count, std::vector<u8>* rx);
    Pmbus* pmbus(u8 addr);
    const Pmbus* pmbus(u8 addr) const;
    bool faulted(u8 addr, u32* status);

    mutable std::mutex lock_;
    Master masters_[2];
    std::map<u8, Pmbus> regulators_;
    std::map<u8, u8> monitor_;
    std::map<u8, Fault> faults_;
    std::vector<std::string> bus_log_;
};

// The machine's side: map the window (idempotent detach).
void hostfpga_attach();
void hostfpga_detach();
HostFpgaModel* host_fpga();
