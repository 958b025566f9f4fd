// What every hardware model shares: a name, an ordered access log, and a
// test handle that tests and cardsim's `hw` command drive.
#pragma once
#include <map>
#include <string>
#include <vector>
#include "kern/io.h"
#include "kern/types.h"

struct Access {
    char kind;          // 'R' or 'W'
    u64 offset;         // within the model's region
    unsigned size;
    u64 value;
    std::string text() const;   // "W 0x00c04 4 0x00000000"
};

class HwModel {
public:
    explicit HwModel(std::string name);
    virtual ~HwModel();
    const std::string& name() const { return name_; }

    // Ordered log of accesses by the CPU (not by the test handle).
    const std::vector<Access>& log() const { return log_; }
    std::vector<Access> writes() const;          // only the 'W' entries
    void clear_log() { log_.clear(); }
    void record(char kind, u64 off, unsigned size, u64 val) { log_.push_back({kind, off, size, val}); }

    // Test handle: set or read a register without logging or side effects.
    virtual bool handle_set(u64 off, u64 value) = 0;
    virtual bool handle_get(u64 off, u64* value) = 0;
    // Model-specific actions for `hw NAME ACTION ARGS...` ("raise", ...).
    // Returns false with a message in *out when the action is unknown.
    virtual bool handle_action(const std::vector<std::string>& args, std::string* out);
    // One line per action, for cardsim's help.
    virtual std::vector<std::string> handle_help() const { return {}; }

private:
    std::string name_;
    std::vector<Access> log_;
};

// Every live model by name (cardsim's `hw` finds them here).
HwModel* hw_find(const std::string& name);
std::vector<HwModel*> hw_all();
