// The secondary cores, their spin loop and the boot page window.
#include "hw/cpus.h"

#include "hw/soc.h"
#include "kern/memory.h"

using namespace cpus_map;

// Plays the secondary cores from reset release to their jump out of the spin loop, and the boot
// page window they start in. Window accesses go to RAM when the CCSR boot translation is enabled,
// otherwise to the private page_. ccsr_written follows the release and reset registers and calls
// start, which fills in the core's spin table entry; a later mmio_write over the entry's address
// word makes check_jump read the entry and call entry_fn_. set_entry has to come before that
// release, or the core ends up in State::elsewhere.
SecondaryCpus::SecondaryCpus(CcsrModel* ccsr) : HwModel("cpus"), ccsr_(ccsr), page_(boot_page_size, 0) {}

SecondaryCpus::~SecondaryCpus() = default;

void SecondaryCpus::set_entry(phys_addr_t pa, EntryFn fn) {
    entry_pa_ = pa;
    entry_fn_ = fn;
}

// The target joins two registers: bstrh 0x1 and bstrl 0x2000 give 0x100002000. Without a CCSR
// model or the enable bit, target is left alone and callers use page_.
bool SecondaryCpus::translated(u64* target) const {
    if (!ccsr_ || !(ccsr_->reg(bstar) & bstar_enable)) return false;
    *target = u64(ccsr_->reg(bstrh)) << 32 | ccsr_->reg(bstrl);
    return true;
}

u32 SecondaryCpus::load(u64 off) const {
    u64 target = 0;
    if (translated(&target)) return u32(phys_read_val(target + off, 4));
    return be32_load(&page_[off]);
}

void SecondaryCpus::store(u64 off, u32 v) {
    u64 target = 0;
    if (translated(&target)) phys_write_val(target + off, 4, v);
    else be32_store(&page_[off], v);
}

// Goes by where the entry was placed at start, not by the translation as it stands now, so a later
// change of the window does not move a spinning core's entry.
u32 SecondaryCpus::entry_word(const Core& c, u32 field) const {
    if (c.entry_in_ram) return u32(phys_read_val(c.entry + field, 4));
    return be32_load(&page_[c.entry + field]);
}

void SecondaryCpus::put_entry_word(const Core& c, u32 field, u32 v) {
    if (c.entry_in_ram) phys_write_val(c.entry + field, 4, v);
    else be32_store(&page_[c.entry + field], v);
}

// The core fetches from the boot page as the translation stands now and
// announces itself in its entry, the address word last.
void SecondaryCpus::start(int core) {
    Core& c = cores_[core];
    // A silent core never writes its entry, so software waiting for addr_waiting sees nothing. The
    // flag is looked at here alone and does not affect a core already spinning.
    if (c.silent) {
        c.state = State::silent;
        return;
    }
    u64 target = 0;
    u32 off = spin_table + entry_size * u32(core);
    c.entry_in_ram = translated(&target);
    c.entry = c.entry_in_ram ? target + off : off;
    put_entry_word(c, entry_addr_hi, 0);
    put_entry_word(c, entry_r3_hi, 0);
    put_entry_word(c, entry_r3_lo, 0);
    put_entry_word(c, entry_pir, u32(core));
    put_entry_word(c, entry_addr_lo, addr_waiting);
    c.state = State::spinning;
    c.starts++;
}

// The low address word is the trigger: once it differs from addr_waiting, the high half and r3 are
// taken as they stand, so software must store those first.
void SecondaryCpus::check_jump(int core) {
    Core& c = cores_[core];
    u32 lo = entry_word(c, entry_addr_lo);
    if (lo == addr_waiting) return;
    u64 addr = u64(entry_word(c, entry_addr_hi)) << 32 | lo;
    c.jumped = addr;
    if (addr != entry_pa_ || !entry_fn_) {
        c.state = State::elsewhere;
        return;
    }
    // The core took the address but never reaches the entry function; jumped still shows where it
    // was sent.
    if (c.no_ack) {
        c.state = State::lost;
        return;
    }
    // Set before the call, so window writes made while entry_fn_ runs do not release the core a
    // second time.
    c.state = State::entered;
    entry_fn_(entry_word(c, entry_r3_lo), entry_word(c, entry_pir));
}

void SecondaryCpus::ccsr_written(u64 off, u32 value) {
    if (off == brr) {
        // Just 0 to 1 changes count: brr_ 0x1 written as 0x3 gives 0x2, core 1. Core 0 is skipped
        // throughout, and a core whose PIR bit is set stays down.
        u32 rising = value & ~brr_;
        brr_ = value;
        for (int core = 1; core < nr_cores; core++)
            if ((rising >> core & 1) && cores_[core].state == State::held && !(pir_ >> core & 1)) start(core);
    } else if (off == mpic_pir) {
        u32 rising = value & ~pir_, falling = pir_ & ~value;
        pir_ = value;
        for (int core = 1; core < nr_cores; core++) {
            Core& c = cores_[core];
            if (rising >> core & 1) {
                c.state = State::reset;
                c.resets++;
            } else if (falling >> core & 1) {
                c.state = State::held;
                // A core leaving reset restarts without a new BRR write if its release bit is
                // still set, as no rising edge would come for it.
                if (ccsr_ && (ccsr_->reg(brr) >> core & 1)) start(core);
            }
        }
    }
}

u64 SecondaryCpus::mmio_read(u64 off, unsigned size) {
    u64 target = 0, v = 0;
    if (translated(&target)) {
        v = phys_read_val(target + off, size);
    } else if (off + size <= boot_page_size) {
        // Big-endian: bytes 12 34 read as 0x1234. An access reaching past the page reads 0.
        for (unsigned i = 0; i < size; i++) v = v << 8 | page_[off + i];
    }
    record('R', off, size, v);
    return v;
}

void SecondaryCpus::mmio_write(u64 off, unsigned size, u64 val) {
    record('W', off, size, val);
    u64 target = 0;
    bool ram = translated(&target);
    if (ram) {
        phys_write_val(target + off, size, val);
    } else if (off + size <= boot_page_size) {
        for (unsigned i = 0; i < size; i++) page_[off + i] = u8(val >> (8 * (size - 1 - i)));
    }
    // A spinning core notices a store to its address word.
    for (int core = 1; core < nr_cores; core++) {
        Core& c = cores_[core];
        // A core whose entry lies on the other side of the translation cannot see this store.
        if (c.state != State::spinning || c.entry_in_ram != ram) continue;
        u64 word = c.entry + entry_addr_lo;
        u64 from = ram ? target + off : off;
        // Overlap test, so a wider store counts too: with the word at 0x104, an 8-byte write at
        // 0x100 covers it.
        if (from < word + 4 && word < from + size) check_jump(core);
    }
}

// Goes through the translation like a CPU store but does not call check_jump, so it releases no
// spinning core.
bool SecondaryCpus::handle_set(u64 off, u64 value) {
    if (off % 4 || off + 4 > boot_page_size) return false;
    store(off, u32(value));
    return true;
}

bool SecondaryCpus::handle_get(u64 off, u64* value) {
    if (off % 4 || off + 4 > boot_page_size) return false;
    *value = load(off);
    return true;
}

std::vector<std::string> SecondaryCpus::handle_help() const {
    return {"cpus: boot page window at 0xFFFFF000 (32-bit words, through the boot-space translation)"};
}

SecondaryCpus::State SecondaryCpus::state(int core) const { return valid(core) ? cores_[core].state : State::held; }
u64 SecondaryCpus::jumped_to(int core) const { return valid(core) ? cores_[core].jumped : 0; }
int SecondaryCpus::starts(int core) const { return valid(core) ? cores_[core].starts : 0; }
int SecondaryCpus::resets(int core) const { return valid(core) ? cores_[core].resets : 0; }
phys_addr_t SecondaryCpus::entry_phys(int core) const { return valid(core) ? cores_[core].entry : 0; }

void SecondaryCpus::set_silent(int core, bool on) {
    if (valid(core)) cores_[core].silent = on;
}
void SecondaryCpus::set_no_ack(int core, bool on) {
    if (valid(core)) cores_[core].no_ack = on;
}

// For a core that is already up without having gone through the spin loop. Both brr_ and the CCSR
// register get the bit, so a later write of the same value is no rising edge.
void SecondaryCpus::set_running(int core) {
    if (!valid(core)) return;
    cores_[core].state = State::elsewhere;
    brr_ |= 1u << core;
    if (ccsr_) ccsr_->set_reg(brr, ccsr_->reg(brr) | 1u << core);
}
