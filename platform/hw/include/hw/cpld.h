// The board CPLD inside the I/O FPGA: a 1 MiB window of 32-bit big-endian
// registers at physical 0xF_C000_0000.  Plain registers for now, except the
// reset register: the guard word written to it restarts the card (the stop
// takes effect at the CPU's next cpu_relax).
#pragma once
#include "hw/regblock.h"

namespace cpld_map {
constexpr phys_addr_t base = 0xFC0000000ull;
constexpr u64 size = 0x100000;
}  // namespace cpld_map

class CpldModel : public RegBlockModel {
public:
    CpldModel() : RegBlockModel("cpld", cpld_map::base, cpld_map::size) {}
    std::vector<std::string> handle_help() const override;
protected:
    void on_write(u64 off, u32 value) override;
};
