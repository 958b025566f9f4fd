// The SoC's register space.
#include "hw/soc.h"

std::vector<std::string> CcsrModel::handle_help() const {
    return {"ccsr registers: 32-bit big-endian; gpio4 data at 0x133008 holds the board-variant bits"};
}
