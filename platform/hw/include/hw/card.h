// The card: the machine that assembles the models, places the boot
// monitor's records in RAM and boots the kernel.  Tests and cardsim make
// one, choose the variant, maybe adjust what the boot monitor leaves, and
// boot it.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "kern/types.h"

enum class BoardVariant { spire, quill200, quill400, unknown1 };
const char* board_variant_name(BoardVariant v);            // "spire", "quill200", ...
bool board_variant_parse(const std::string& s, BoardVariant* v);

// What the boot monitor leaves in RAM.  The defaults are the card's
// normal boot: a version 5 record, with version string, environment,
// console log and POST results, 2 GiB of RAM, 4 CPUs.
struct BootMonitorConfig {
    u16 bi_version = 5;
    u32 isord_start = 0x01000000;
    u32 isord_end = 0x01400000;
    std::string version_string = "prekern 3.2.1 (built Nov  4 2014)";
    std::vector<std::string> env = {"bootdev=flash0", "ipaddr=10.0.0.2", "PKRN_ENV_VAR=TRUE"};
    u32 env_len_override = 0;        // non-zero: store this as bi_env_len
    bool console_log = true;
    bool post_results = true;
    u32 num_cpus = 4;
    std::string bootargs = "console=ttyS0,115200 root=/dev/ram";
    bool bdinfo_property = true;     // /chosen "linux,bdinfo" present
    unsigned bdinfo_cells = 1;       // cells in the property (the last is the address)
    // Raw overrides of record fields (offset -> 32-bit value), applied last.
    std::vector<std::pair<u32, u32>> record_words;
    // Non-zero: "linux,bdinfo" names this address instead of the record's.
    u32 bdinfo_phys_override = 0;
    u64 ram_size = 0x80000000ull;    // 2 GiB
    // The tree's reservation map as old kexec tools wrote it: 32-bit
    // (base, size) pairs, one entry at legacy_rsv_base.
    bool legacy_rsvmap = false;
};
constexpr u32 legacy_rsv_base = 0x2F000000, legacy_rsv_size = 0x1000;

class Card {
public:
    explicit Card(BoardVariant v = BoardVariant::spire, BootMonitorConfig cfg = {});
    ~Card();   // resets the kernel and removes the models
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    BoardVariant variant() const;
    BootMonitorConfig& config();
    // Builds the device tree for the variant (from the built-in blob, with
    // /chosen and /memory filled from the config), places everything in
    // RAM and runs start_kernel.  Returns false when the machine stopped
    // during boot (see machine_stopped()).
    bool boot();
    // Physical addresses where the boot monitor put things.
    phys_addr_t dt_phys() const;
    phys_addr_t bdinfo_phys() const;

    // The models (nullptr until boot places them): "ccsr" (CcsrModel),
    // "cpld" (CpldModel), "flash" (NorFlashModel), "cpus" (SecondaryCpus),
    // "framer" (FramerModel), "espi" (EspiModel).
    template <typename T> T* model(const std::string& name);
    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
    void* find_model(const std::string& name);
};
template <typename T> T* Card::model(const std::string& name) { return static_cast<T*>(find_model(name)); }

// The built-in device tree blob of a variant.
const unsigned char* card_dtb(BoardVariant v, size_t* size);
