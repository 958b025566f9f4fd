// The board CPLD's register window.
#include "hw/cpld.h"
#include <cstdio>
#include "board/cpld_regs.h"
#include "kern/machine.h"

void CpldModel::on_write(u64 off, u32 value) {
    if (off == pyxl3_cpld::reset && value == pyxl3_cpld::reset_guard) {
        char why[64];
        snprintf(why, sizeof(why), "CPLD reset register 0x%02x written 0x%08x", unsigned(off), value);
        machine_request_stop("restart", why);
    }
}

std::vector<std::string> CpldModel::handle_help() const {
    return {"cpld registers: 32-bit big-endian; the guard word in register 0x08 restarts the card"};
}
