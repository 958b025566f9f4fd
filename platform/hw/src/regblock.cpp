// Sparse 32-bit big-endian register blocks with an ordered access log.
#include "hw/regblock.h"

// Stores registers in a map keyed by word offset, so a word with no entry reads as zero.
// Memory-mapped accesses are split into bytes, most significant first, and logged through
// record(); a write then passes the resulting word to on_write. The handle methods reach the same
// map without a log entry or a call to on_write.
RegBlockModel::RegBlockModel(std::string name, phys_addr_t base, u64 size)
    : HwModel(std::move(name)), base_(base), size_(size) {}

RegBlockModel::~RegBlockModel() = default;

u8 RegBlockModel::get_byte(u64 off) const {
    auto it = regs_.find(off & ~3ull);
    u32 w = it == regs_.end() ? 0 : it->second;
    // Byte 0 is the top byte: with the word 0x11223344, off & 3 = 1 shifts by 16 and gives 0x22.
    return u8(w >> (8 * (3 - (off & 3))));
}

void RegBlockModel::put_byte(u64 off, u8 v) {
    u32& w = regs_[off & ~3ull];
    unsigned sh = unsigned(8 * (3 - (off & 3)));
    w = (w & ~(0xFFu << sh)) | u32(v) << sh;
}

u64 RegBlockModel::mmio_read(u64 off, unsigned size) {
    u64 v = 0;
    for (unsigned i = 0; i < size; i++) v = v << 8 | get_byte(off + i);
    record('R', off, size, v);
    return v;
}

void RegBlockModel::mmio_write(u64 off, unsigned size, u64 val) {
    record('W', off, size, val);
    for (unsigned i = 0; i < size; i++) put_byte(off + i, u8(val >> (8 * (size - 1 - i))));
    on_write(off & ~3ull, reg(off));
}

bool RegBlockModel::handle_set(u64 off, u64 value) {
    if (off >= size_ || (off & 3)) return false;
    regs_[off] = u32(value);
    return true;
}

bool RegBlockModel::handle_get(u64 off, u64* value) {
    if (off >= size_ || (off & 3)) return false;
    *value = reg(off);
    return true;
}

u32 RegBlockModel::reg(u64 off) const {
    auto it = regs_.find(off & ~3ull);
    return it == regs_.end() ? 0 : it->second;
}

void RegBlockModel::set_reg(u64 off, u32 value) { regs_[off & ~3ull] = value; }

std::vector<Access> RegBlockModel::log_in(u64 from, u64 len) const {
    std::vector<Access> v;
    // Subtracting after the lower-bound test avoids the wrap that from + len could have.
    for (const Access& a : log())
        if (a.offset >= from && a.offset - from < len) v.push_back(a);
    return v;
}

std::vector<Access> RegBlockModel::writes_in(u64 from, u64 len) const {
    std::vector<Access> v;
    for (const Access& a : log_in(from, len))
        if (a.kind == 'W') v.push_back(a);
    return v;
}
