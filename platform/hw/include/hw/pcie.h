// The card's PCIe hardware: the SoC's PCIe controllers 1, 2 and 4 (each a
// register block in CCSR with the configuration address/data pair, the
// outbound windows and the error registers, and its root port), the PCIe
// switch behind controller 2 with its hot-plug ports and interface-module
// slots, the I/O FPGA endpoint whose BAR 0 is the board CPLD's register
// window, and the host FPGA's PCI function behind controller 4.
//
// Bus numbers are whatever the kernel's enumeration writes into the
// bridges: a configuration cycle is routed by each bridge's secondary and
// subordinate bus registers, as the hardware does.  With the kernel's
// numbering the tree reads (spire / quill):
//   controller 1: root 0:0 -> bridge 1:0 -> bridges 2:1, 2:2 (buses 3, 4)
//   controller 2: root 5:0 -> switch upstream 6:0 -> ports 7:d
//                 hot-plug ports spire 1-8, 10-17 / quill 1, 4-8, buses 8...
//                 I/O FPGA port 7:18 / 7:9 -> I/O FPGA 0x18:0 / 0xE:0
//   controller 4: root 25:0 / 15:0 -> host FPGA function 26:0 / 16:0
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "hw/card.h"
#include "hw/model.h"
#include "kern/io.h"
#include "kern/types.h"

// The card maker's PCI ids as the board's own functions answer them.
namespace board_pci_id {
constexpr u16 vendor = 0x1F2E;
constexpr u16 iofpga = 0x005F;   // the I/O FPGA endpoint
}  // namespace board_pci_id

// ---- Register blocks ---------------------------------------------------------------------
constexpr phys_addr_t PCIE_CCSR_BASE = 0xFFB000000ull;
constexpr phys_addr_t PCIE1_REGS = PCIE_CCSR_BASE + 0x240000;
constexpr phys_addr_t PCIE2_REGS = PCIE_CCSR_BASE + 0x250000;
constexpr phys_addr_t PCIE4_REGS = PCIE_CCSR_BASE + 0x270000;
constexpr u64 PCIE_REGS_SIZE = 0x1000;

namespace pex_reg {
constexpr u32 cfg_addr = 0x000;       // configuration address (big-endian register)
constexpr u32 cfg_data = 0x004;       // configuration data, little-endian bytes
constexpr u32 otb_cpl_tor = 0x00C;    // outbound completion time-out
constexpr u32 otb_cpl_tor_mask = 0x00FFFFFF;
constexpr u32 window0 = 0xC00;        // outbound window n at window0 + 0x20 * n
constexpr u32 window_stride = 0x20;
constexpr u32 potar = 0x0, potear = 0x4, powbar = 0x8, powar = 0x10;
constexpr int windows = 5;
constexpr u32 powar_enable = 0x80000000;
constexpr u32 err_dr = 0xE00;         // error detect, write one to clear
constexpr u32 err_en = 0xE08;         // error interrupt enable
constexpr u32 err_disr = 0xE10;       // error detect disable
constexpr u32 err_cpl_timeout = 0x00400000;   // outbound completion time-out detected
constexpr u32 cfg_enable = 0x80000000;
}

// ---- One PCI function's configuration space ---------------------------------------------------
class PcieFunction {
public:
    PcieFunction(HwModel* owner, std::string label, u16 vendor, u16 device, u32 class_code, bool bridge);
    virtual ~PcieFunction() = default;
    PcieFunction(const PcieFunction&) = delete;
    PcieFunction& operator=(const PcieFunction&) = delete;

    const std::string& label() const { return label_; }
    HwModel* owner() const { return owner_; }
    bool is_bridge() const { return bridge_; }

    // A configuration cycle (logged by the owner at (bus << 20 | devfn << 12 | reg)).
    // Values are the little-endian bus value of `size` bytes.
    u32 cfg_read(u8 bus, u8 devfn, unsigned reg, unsigned size);
    void cfg_write(u8 bus, u8 devfn, unsigned reg, unsigned size, u32 val);
    // Test handle: raw access, no masks, no side effects.
    u32 raw32(unsigned reg) const;
    void set_raw32(unsigned reg, u32 v);
    u16 raw16(unsigned reg) const;
    void set_raw16(unsigned reg, u16 v);
    u8 raw8(unsigned reg) const { return cfg_[reg & 0xFFF]; }

    // Set-up.
    void add_bar(int i, u32 size, u32 type_bits);   // memory BAR of `size` bytes (power of two)
    int add_cap(u8 id, unsigned off, unsigned len);  // chained after the last one
    int add_msi_cap(unsigned off);                   // 64-bit, one vector
    int add_pcie_cap(unsigned off, int type, bool slot);
    int pcie_cap() const { return pcie_cap_; }
    int msi_cap() const { return msi_cap_; }

    // Bridges: the functions on the secondary bus, by devfn.
    u8 primary() const { return cfg_[0x18]; }
    u8 secondary() const { return cfg_[0x19]; }
    u8 subordinate() const { return cfg_[0x1A]; }
    void attach(unsigned devfn, PcieFunction* f);
    void detach(unsigned devfn);
    PcieFunction* child(unsigned devfn) const;
    // The function a cycle to (bus, devfn) below this bridge reaches, or nullptr.
    PcieFunction* route(u8 bus, u8 devfn);
    // A port whose link is down forwards nothing to its secondary bus.
    virtual bool forwards() const { return true; }

    // MSI: delivers the programmed message when MSI is enabled.  False
    // with the reason in *why when nothing could be sent.
    bool msi_enabled() const;
    bool raise_msi(std::string* why = nullptr);
    unsigned long msi_sent() const { return msi_sent_; }
    // Memory decoding of a BAR: offset inside it, or false when the BAR is
    // not decoding (memory space off, BAR not programmed).
    bool bar_decodes(int i) const;
    u32 bar_size(int i) const { return bar_size_[i]; }

protected:
    virtual void after_write(unsigned reg, unsigned size, u32 old_dword) {}
    u8 cfg_[4096] = {};
    u8 wmask_[4096] = {};
    u8 w1c_[4096] = {};

private:
    HwModel* owner_;
    std::string label_;
    bool bridge_;
    int last_cap_ = 0;
    int pcie_cap_ = 0;
    int msi_cap_ = 0;
    u32 bar_size_[6] = {};
    std::vector<std::pair<unsigned, PcieFunction*>> children_;
    unsigned long msi_sent_ = 0;
};

// A root port or switch port: one end of a link, maybe with a hot-plug slot.
class PciePort : public PcieFunction {
public:
    PciePort(HwModel* owner, std::string label, u16 vendor, u16 device, unsigned cap_off, int type,
             bool slot, unsigned msi_off);
    bool forwards() const override { return link_up(); }
    bool link_up() const { return partner_ && !forced_down_ && !link_disabled(); }
    bool partner_present() const { return partner_; }
    // The far end of the link arrives or leaves (presence and link change).
    void set_partner(bool present);
    // The link is held down (or released) whatever is at the far end.
    void force_link_down(bool down);
    void set_hot_plug_surprise(bool on);
    void set_slot_number(unsigned n);
    unsigned long retrains() const { return retrains_; }
    unsigned long hotplug_interrupts() const { return hp_irqs_; }

protected:
    void after_write(unsigned reg, unsigned size, u32 old_dword) override;

private:
    bool link_disabled() const;
    void update_link(bool notify);
    void slot_event(u16 status_bits);
    bool partner_ = false;
    bool forced_down_ = false;
    bool was_up_ = false;
    unsigned long retrains_ = 0;
    unsigned long hp_irqs_ = 0;
};

// ---- The SoC's PCIe controller -------------------------------------------------------------------
class PcieController : public HwModel, public MmioRegion {
public:
    PcieController(int number, phys_addr_t base);   // number 1, 2 or 4; name "pcie1"...
    ~PcieController() override;
    int number() const { return number_; }
    phys_addr_t base() const { return base_; }
    PciePort* root() { return &root_; }

    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;
    std::string mmio_name() const override { return name(); }

    // A configuration cycle as the address register would make it (no log
    // of the register block): tests and the hw command.
    PcieFunction* target(u8 bus, u8 devfn);
    u32 reg(u32 off) const;                    // register block word
    // Outbound window n translated: CPU address -> bus address; false when
    // no enabled window covers it.
    bool outbound(phys_addr_t cpu, u64* bus_addr) const;
    // An error detected by the controller: sets the detect bits (those not
    // disabled); when one of them is enabled the error interrupt fires.
    void detect_error(u32 bits);
    // The error interrupt (the SoC routes it through the MPIC, on this card
    // to the machine check): called with the pending enabled bits.
    void set_error_sink(std::function<void(u32)> sink) { error_sink_ = std::move(sink); }
    unsigned long error_interrupts() const { return error_irqs_; }

    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;

private:
    u32 cfg_cycle_read(unsigned lane, unsigned size);
    void cfg_cycle_write(unsigned lane, unsigned size, u32 val);
    int number_;
    phys_addr_t base_;
    PciePort root_;
    u32 regs_[PCIE_REGS_SIZE / 4] = {};
    std::function<void(u32)> error_sink_;
    unsigned long error_irqs_ = 0;
};

// ---- The PCIe switch behind controller 2 ------------------------------------------------------------
class PcieSwitch : public HwModel {
public:
    explicit PcieSwitch(BoardVariant v);   // name "pcie_switch"
    ~PcieSwitch() override;
    BoardVariant variant() const { return variant_; }
    PciePort* upstream() { return &up_; }
    // Offset of the PCI Express capability in every port (0x40 spire, 0x68 quill).
    unsigned cap_offset() const;
    // Interface-module slots in slot order and the port device number of each.
    int slots() const { return int(slot_dev_.size()); }
    int slot_device(int slot) const { return slot_dev_.at(slot); }
    PciePort* slot_port(int slot);
    PciePort* port(unsigned dev);              // by device number on the switch's bus
    PciePort* iofpga_port() { return port(iofpga_dev_); }
    unsigned iofpga_device() const { return iofpga_dev_; }
    // An interface module in a slot: a plain endpoint (board vendor) with one
    // 16 MiB 64-bit prefetchable BAR and MSI.  Insert makes it present (a
    // new card: configuration at reset values); remove takes it away.
    void insert_card(int slot, u16 vendor = 0, u16 device = 0);
    void remove_card(int slot);
    PcieFunction* card(int slot);
    // Connect the I/O FPGA endpoint behind its port (the machine does this).
    void connect_iofpga(PcieFunction* ep);

    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;

    static constexpr u16 vendor_id = 0x111D;
    static constexpr u16 im_device_id = 0x0060;

private:
    PcieFunction* find_fn(u64 off);
    BoardVariant variant_;
    PciePort up_;
    std::vector<std::unique_ptr<PciePort>> ports_;
    std::vector<unsigned> slot_dev_;
    unsigned iofpga_dev_;
    std::vector<std::unique_ptr<PcieFunction>> cards_;
};

// ---- Endpoints ---------------------------------------------------------------------------------------
// An endpoint model: one function, BAR 0 and an MSI.  The I/O FPGA
// ("iofpga", board vendor 0x005F) forwards BAR 0 (1 MiB) to the board
// CPLD's registers; the host FPGA's function ("hostfpga_pci", 10EE:7011)
// serves only for its MSI.
class PcieEndpoint : public HwModel {
public:
    PcieEndpoint(std::string name, u16 vendor, u16 device, u32 class_code, u32 bar0_size);
    PcieFunction* fn() { return &fn_; }
    // BAR 0 as the bus sees it: forwarded to the target region (for the
    // I/O FPGA the model named "cpld", unless set); all ones when the BAR
    // does not decode or nothing is behind it.
    u64 bar0_read(u64 off, unsigned size);
    void bar0_write(u64 off, unsigned size, u64 val);
    void set_bar0_target(MmioRegion* r) { target_ = r; }
    void set_bar0_target_name(std::string model) { target_name_ = std::move(model); }
    bool raise_msi(std::string* why = nullptr) { return fn_.raise_msi(why); }

    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;

private:
    MmioRegion* bar0_target();
    PcieFunction fn_;
    MmioRegion* target_ = nullptr;
    std::string target_name_;
};

// ---- The machine's side ----------------------------------------------------------------------------------
// Creates the controllers, the switch of the variant, the I/O FPGA behind
// it and the host FPGA function behind controller 4.  The I/O FPGA's BAR 0
// reaches the model named "cpld" whenever it exists.  A controller's
// register block is mapped on its own only where nothing answers yet; when
// a model of the whole CCSR space is mapped first, that model forwards the
// blocks with pcie_regs_at.  Detach removes them all (idempotent).
void pcie_models_attach(BoardVariant v);
void pcie_models_detach();
// The controller region behind a CCSR physical address and the offset in
// it, or nullptr (for a CCSR model that forwards the blocks).
MmioRegion* pcie_regs_at(phys_addr_t pa, u64* off);
PcieController* pcie_controller(int number);   // 1, 2 or 4; nullptr when not attached
PcieSwitch* pcie_switch();
// The slots that the next switch model is built without hot-plug surprise
// capability (a board whose slots lack it, as the boot's hot-plug driver
// then finds them); applies to one model.
void pcie_switch_next_without_surprise(std::vector<int> slots);
PcieEndpoint* pcie_iofpga();
PcieEndpoint* pcie_host_fpga();
