// The boot flash: 64 MiB of NOR at physical 0xF_FC00_0000 on a 16-bit bus.
// Reads return the array (an erased block reads 0xFF).  Writes are
// commands (nor_chip_cmd): 0x0040 then a data word programs that word
// (bits can only be cleared); 0x0020 then 0x00D0 erases the 128 KiB block
// of the second address; 0x00FF returns to read mode; any other write is
// ignored.  Only writes are logged: reads of a flash image would drown the log.
#pragma once
#include <map>
#include "hw/model.h"

namespace flash_map {
constexpr phys_addr_t base = 0xFFC000000ull;
constexpr u64 size = 0x04000000;
constexpr u64 block = 0x20000;
}  // namespace flash_map

// The chip's command words.
namespace nor_chip_cmd {
constexpr u16 program = 0x0040;
constexpr u16 erase_setup = 0x0020;
constexpr u16 erase_confirm = 0x00D0;
constexpr u16 read_array = 0x00FF;
}  // namespace nor_chip_cmd

class NorFlashModel : public HwModel, public MmioRegion {
public:
    NorFlashModel();
    ~NorFlashModel() override;
    u64 mmio_read(u64 off, unsigned size) override;
    void mmio_write(u64 off, unsigned size, u64 val) override;
    std::string mmio_name() const override { return name(); }
    // Test handle: raw 32-bit big-endian words of the array.
    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    void load(u64 off, const void* data, size_t n);    // raw, no protocol
    std::vector<u8> contents(u64 off, size_t n) const;
    unsigned programs() const { return programs_; }
    unsigned erases() const { return erases_; }
    std::vector<std::string> handle_help() const override;

private:
    u8 get(u64 off) const;
    void set(u64 off, u8 v);
    enum class Mode { read, program, erase_setup } mode_ = Mode::read;
    std::map<u64, std::vector<u8>> blocks_;   // block index -> contents; absent = erased
    unsigned programs_ = 0, erases_ = 0;
};
