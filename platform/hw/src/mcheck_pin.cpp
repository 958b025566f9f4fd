// The CPU's machine-check input line.
#include "hw/mcheck_pin.h"
#include "kern/mcheck.h"

namespace {
constexpr u32 mcsr_mcp = 0x80000000;   // the input pin's syndrome bit
}

// Offset 0 is the one register here. Setting it stores the syndrome bits without calling
// machine_check_input(), which the "raise" action does.
bool McheckPinModel::handle_set(u64 off, u64 value) {
    if (off != 0) return false;
    mcsr_set(0, u32(value));
    return true;
}

bool McheckPinModel::handle_get(u64 off, u64* value) {
    if (off != 0) return false;
    *value = mcsr_peek(0);
    return true;
}

std::vector<std::string> McheckPinModel::handle_help() const {
    return {name() + " raise [MCSR]                take a machine check on CPU 0 (syndrome bits, default 0x80000000)"};
}

bool McheckPinModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs w(args, out);
    if (args.empty() || args[0] != "raise") return HwModel::handle_action(args, out);
    // This default stands when no MCSR argument is given; a given one replaces it and may use all
    // 32 bits.
    u64 bits = mcsr_mcp;
    if (!w.fits("raise [MCSR]") || (args.size() > 1 && !w.number(1, "MCSR", 0xFFFFFFFFull, &bits))) return false;
    machine_check_input(u32(bits));
    *out = "machine checks taken: " + std::to_string(machine_checks_taken());
    return true;
}
