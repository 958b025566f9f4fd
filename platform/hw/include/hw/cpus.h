// The SoC's secondary cores and their boot page.  Each core waits in hold
// until its bit in the device-configuration boot release register is set;
// it then runs the ePAPR spin loop of the 4 KiB boot page at 0xFFFFF000
// (translated by the boot-space translation registers when they are
// enabled): it writes its spin-table entry (address 1 = waiting, its PIR)
// and spins on the entry's address word.  When that word is written with
// anything but 1 the core jumps there with r3 and PIR from the entry; at the
// kernel's secondary entry it runs the entry function the card gave it.  A
// core whose bit in the MPIC's processor initialisation register is set is
// in reset; clearing the bit starts it again from the boot page when it is
// released.
//
// The boot page window is this model's MMIO region: every access to
// 0xFFFFF000-0xFFFFFFFF goes through it and is logged (offsets within the
// page).  Without translation the page is the model's own 4 KiB.
#pragma once
#include <array>
#include <vector>
#include "hw/model.h"

class CcsrModel;

namespace cpus_map {
constexpr phys_addr_t boot_page = 0xFFFFF000;
constexpr u64 boot_page_size = 0x1000;
// CCSR: boot-space translation.
constexpr u64 bstrh = 0x20;
constexpr u64 bstrl = 0x24;
constexpr u64 bstar = 0x28;
constexpr u32 bstar_enable = 0x80000000;
// CCSR: device configuration boot release, one bit per core.
constexpr u64 brr = 0xE00E4;
// CCSR: the MPIC's processor initialisation register, one bit per core.
constexpr u64 mpic_pir = 0x41090;
// ePAPR spin table inside the boot page: entry n at spin_table + 0x20 * n.
constexpr u32 spin_table = 0x180;
constexpr u32 entry_size = 0x20;
constexpr u32 entry_addr_hi = 0x00;
constexpr u32 entry_addr_lo = 0x04;
constexpr u32 entry_r3_hi = 0x08;
constexpr u32 entry_r3_lo = 0x0C;
constexpr u32 entry_pir = 0x14;
constexpr u32 addr_waiting = 1;
constexpr int nr_cores = 4;
}  // namespace cpus_map

class SecondaryCpus : public HwModel, public MmioRegion {
public:
    enum class State {
        held,        // boot release bit clear
        reset,       // held in reset by the MPIC
        spinning,    // in the spin loop, entry written
        silent,      // released, but never reaches its spin loop (test knob)
        entered,     // jumped to the kernel's secondary entry and ran it
        lost,        // jumped to the secondary entry but never acknowledged (test knob)
        elsewhere,   // jumped to some other address, or runs code of its own
    };
    using EntryFn = void (*)(u32 r3, u32 pir);

    explicit SecondaryCpus(CcsrModel* ccsr);
    ~SecondaryCpus() override;

    // The card forwards every CCSR write here (boot release, MPIC reset).
    void ccsr_written(u64 off, u32 value);
    // The code the core runs when it jumps to physical `pa`.
    void set_entry(phys_addr_t pa, EntryFn fn);

    State state(int core) const;
    u64 jumped_to(int core) const;     // last address a core jumped to
    int starts(int core) const;        // times it entered its spin loop
    int resets(int core) const;        // MPIC resets seen
    // Where the core's spin-table entry is (physical, or the boot page
    // offset when translation was off at its start).
    phys_addr_t entry_phys(int core) const;

    // Test knobs.
    void set_silent(int core, bool on);    // the next start never writes its entry
    void set_no_ack(int core, bool on);    // a jump to the entry never runs it
    // A core the boot monitor left running code of its own: its release
    // bit is set in the CCSR model and it is not in any spin loop.
    void set_running(int core);

    // MmioRegion: the boot page window.
    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;
    std::string mmio_name() const override { return name(); }
    // Test handle: 32-bit words of the boot page window (through the translation).
    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    std::vector<std::string> handle_help() const override;

private:
    struct Core {
        State state = State::held;
        bool silent = false, no_ack = false;
        bool entry_in_ram = false;   // entry lies in RAM (translated) or in the local page
        phys_addr_t entry = 0;
        u64 jumped = 0;
        int starts = 0, resets = 0;
    };
    bool translated(u64* target) const;
    u32 load(u64 off) const;                // boot page word, through the translation
    void store(u64 off, u32 v);
    u32 entry_word(const Core& c, u32 field) const;
    void put_entry_word(const Core& c, u32 field, u32 v);
    void start(int core);
    void check_jump(int core);
    bool valid(int core) const { return core > 0 && core < cpus_map::nr_cores; }

    CcsrModel* ccsr_;
    std::array<Core, cpus_map::nr_cores> cores_{};
    std::vector<u8> page_;
    u32 brr_ = 0, pir_ = 0;
    phys_addr_t entry_pa_ = ~0ull;
    EntryFn entry_fn_ = nullptr;
};
