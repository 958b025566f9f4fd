// What every hardware model shares: a name, an ordered access log, and a
// test handle that tests and cardsim's `hw` command drive.
#pragma once
#include <map>
#include <mutex>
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

    // Ordered log of accesses by the CPU (not by the test handle).  A card
    // left running (a timer polling a register) would grow it without end,
    // so past log_limit entries the older half is dropped.
    static constexpr size_t log_limit = size_t(1) << 22;
    // Two CPUs (or a CPU and a device engine) may access one block at
    // once, so recording and clearing take the log's lock; log() is for a
    // test looking at a card that is quiet.
    const std::vector<Access>& log() const { return log_; }
    std::vector<Access> writes() const;          // only the 'W' entries
    void clear_log() {
        std::lock_guard<std::mutex> g(log_lock_);
        log_.clear();
    }
    void record(char kind, u64 off, unsigned size, u64 val) {
        std::lock_guard<std::mutex> g(log_lock_);
        if (log_.size() >= log_limit) log_.erase(log_.begin(), log_.begin() + long(log_limit / 2));
        log_.push_back({kind, off, size, val});
    }

    // Test handle: set or read a register without logging or side effects.
    virtual bool handle_set(u64 off, u64 value) = 0;
    virtual bool handle_get(u64 off, u64* value) = 0;
    // Model-specific actions for `hw NAME ACTION ARGS...` ("raise", ...).
    // Returns false with a message in *out when the action is unknown.
    virtual bool handle_action(const std::vector<std::string>& args, std::string* out);
    // One line per action, for cardsim's help.
    virtual std::vector<std::string> handle_help() const { return {}; }
    // Width in bits of the register handle_set writes at `off`: a wider
    // value is refused before it reaches the model.
    virtual unsigned handle_width(u64 off) const { (void)off; return 32; }

private:
    std::string name_;
    mutable std::mutex log_lock_;
    std::vector<Access> log_;
};

// Words of a model action (handle_action's args, the action first).  Each
// check fails with *why naming what is wrong: "missing SLOT", "too many
// arguments (usage: link SLOT down|up)", "VALUE 0x100000000 is wider than
// 32 bits", so a known action with a bad argument never reads as unknown.
class HwArgs {
public:
    HwArgs(const std::vector<std::string>& words, std::string* why) : w_(words), why_(why) {}
    size_t size() const { return w_.size(); }
    const std::string& operator[](size_t i) const { return w_[i]; }
    // The words fit `form` ("insert SLOT [VENDOR DEVICE]": the action,
    // its words, optional groups in brackets that come whole or not at all).
    bool fits(const std::string& form);
    // Word i as a number (decimal or 0x hex, no sign) of at most `max`.
    bool number(size_t i, const std::string& what, u64 max, u64* v);
    // Word i as one of `options` (its index in *which).
    bool choice(size_t i, const std::string& what, const std::vector<std::string>& options, size_t* which);
    // Word i as pairs of hex digits (at least one byte).
    bool bytes(size_t i, const std::string& what, std::vector<u8>* out);
    bool fail(const std::string& why) { *why_ = why; return false; }
private:
    const std::vector<std::string>& w_;
    std::string* why_;
};
// The one parse of the number words of actions and the handle: decimal
// or 0x hex, no sign, no trailing characters, at most `max`.
bool hw_parse_number(const std::string& s, u64 max, u64* v);

// Every live model by name (cardsim's `hw` finds them here).
HwModel* hw_find(const std::string& name);
std::vector<HwModel*> hw_all();
