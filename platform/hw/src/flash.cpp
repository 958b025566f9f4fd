// The boot flash's NOR array and its command protocol.
#include "hw/flash.h"
#include <algorithm>

// Keeps the flash contents in sparse blocks and runs the program and erase commands as a small
// state machine. A command word written in read mode selects program or erase_setup, and the next
// write completes or drops it and returns to read mode. Reads return array data whatever the mode.
// handle_set and load go straight to the array.
NorFlashModel::NorFlashModel() : HwModel("flash") {}
NorFlashModel::~NorFlashModel() = default;

// A block missing from the map counts as erased, so a blank flash takes no memory.
u8 NorFlashModel::get(u64 off) const {
    auto it = blocks_.find(off / flash_map::block);
    return it == blocks_.end() ? 0xFF : it->second[off % flash_map::block];
}

void NorFlashModel::set(u64 off, u8 v) {
    auto& b = blocks_[off / flash_map::block];
    if (b.empty()) b.assign(flash_map::block, 0xFF);
    b[off % flash_map::block] = v;
}

u64 NorFlashModel::mmio_read(u64 off, unsigned size) {
    u64 v = 0;
    for (unsigned i = 0; i < size; i++) v = v << 8 | (off + i < flash_map::size ? get(off + i) : 0xFF);
    return v;
}

// Each program command covers one data write. Old 0xF0 programmed with 0x3C gives 0x30; getting 1
// bits back takes an erase.
void NorFlashModel::mmio_write(u64 off, unsigned size, u64 val) {
    record('W', off, size, val);
    u16 word = u16(val);
    switch (mode_) {
    case Mode::program:
        // Programming only clears bits.
        for (unsigned i = 0; i < size && off + i < flash_map::size; i++)
            set(off + i, get(off + i) & u8(val >> (8 * (size - 1 - i))));
        programs_++;
        mode_ = Mode::read;
        return;
    case Mode::erase_setup:
        if (word == nor_chip_cmd::erase_confirm && off < flash_map::size) {
            // Dropping the block makes all of it read 0xFF. Any word but the confirmation cancels
            // the erase.
            blocks_.erase(off / flash_map::block);
            erases_++;
        }
        mode_ = Mode::read;
        return;
    case Mode::read:
        if (word == nor_chip_cmd::program) mode_ = Mode::program;
        else if (word == nor_chip_cmd::erase_setup) mode_ = Mode::erase_setup;
        return;   // read_array and anything else: stay in read mode
    }
}

// Stores big-endian and can turn 0 bits into 1, which programming cannot.
bool NorFlashModel::handle_set(u64 off, u64 value) {
    if (off + 4 > flash_map::size) return false;
    for (int i = 0; i < 4; i++) set(off + i, u8(value >> (8 * (3 - i))));
    return true;
}

bool NorFlashModel::handle_get(u64 off, u64* value) {
    if (off + 4 > flash_map::size) return false;
    *value = 0;
    for (int i = 0; i < 4; i++) *value = *value << 8 | get(off + i);
    return true;
}

// Data beyond the end of the flash is dropped.
void NorFlashModel::load(u64 off, const void* data, size_t n) {
    const u8* p = static_cast<const u8*>(data);
    for (size_t i = 0; i < n && off + i < flash_map::size; i++) set(off + i, p[i]);
}

std::vector<u8> NorFlashModel::contents(u64 off, size_t n) const {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = off + i < flash_map::size ? get(off + i) : 0xFF;
    return v;
}

std::vector<std::string> NorFlashModel::handle_help() const {
    return {"flash: 64 MiB NOR; words by offset (raw, no command protocol)"};
}
