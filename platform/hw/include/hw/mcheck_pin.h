// The machine-check input of CPU 0 as a line of its own: what a source
// other than the MPIC (a bus error, a cache parity error) raises.  The
// test handle reads and sets CPU 0's syndrome register (offset 0).
#pragma once
#include "hw/model.h"

class McheckPinModel : public HwModel {
public:
    McheckPinModel() : HwModel("mcheck") {}
    bool handle_set(u64 off, u64 value) override;
    bool handle_get(u64 off, u64* value) override;
    bool handle_action(const std::vector<std::string>& args, std::string* out) override;
    std::vector<std::string> handle_help() const override;
};
