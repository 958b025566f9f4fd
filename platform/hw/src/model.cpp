// The shared part of every hardware model: the access log and the registry.
#include "hw/model.h"
#include <algorithm>
#include <cstdio>
#include <sstream>

// Holds what every hardware model needs: a process-wide registry, a locked log of accesses, and
// the checking of typed action words. A model enters the registry in its constructor and leaves it
// in its destructor; in between, hw_find and hw_all can reach it. A model's handle_action checks
// its words through HwArgs and hands a word it does not know to the base version, which answers
// with an error. The HwArgs checks report through fail, so callers chain them with || and stop at
// the first one that fails.
std::string Access::text() const {
    char buf[80];
    snprintf(buf, sizeof(buf), "%c 0x%05llx %u 0x%08llx", kind, (unsigned long long)offset, size,
             (unsigned long long)value);
    return buf;
}

// Never destroyed: models held in statics of their own are destroyed at
// exit after this function's statics would be.
static std::vector<HwModel*>& hw_registry() {
    // Built on first use, so a model constructed during static initialization elsewhere can
    // already register.
    static auto* models = new std::vector<HwModel*>;
    return *models;
}

HwModel::HwModel(std::string name) : name_(std::move(name)) { hw_registry().push_back(this); }

HwModel::~HwModel() {
    auto& r = hw_registry();
    // The registry only borrows its pointers; the remaining models keep their order of
    // construction.
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

std::vector<Access> HwModel::writes() const {
    std::lock_guard<std::mutex> g(log_lock_);
    std::vector<Access> w;
    for (const Access& a : log_)
        if (a.kind == 'W') w.push_back(a);
    return w;
}

bool HwModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    if (out) *out = args.empty() ? "missing action" : "unknown action \"" + args[0] + "\" (help lists the actions)";
    return false;
}

// ---- Action words ----------------------------------------------------------------------

bool hw_parse_number(const std::string& s, u64 max, u64* v) {
    // A bare "0x" is too short to count as hex; it is read as decimal and rejected at the 'x'.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    size_t i = hex ? 2 : 0;
    if (i >= s.size()) return false;
    unsigned base = hex ? 16 : 10;
    u64 n = 0;
    for (; i < s.size(); i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        // n * base + d <= max, without wrapping when d itself is above max.
        if (u64(d) > max || n > (max - u64(d)) / base) return false;
        n = n * base + u64(d);
    }
    *v = n;
    return true;
}

bool HwArgs::fits(const std::string& form) {
    // Word names of the form after the action, and which counts it allows.
    std::vector<std::string> names;
    std::vector<size_t> counts;
    size_t given = 0;
    bool in_group = false;
    std::istringstream in(form);
    std::string word;
    in >> word;   // the action itself
    while (in >> word) {
        bool opens = word.front() == '[', closes = word.back() == ']';
        // The count before a group is a legal place to stop: "insert SLOT [VENDOR DEVICE]" allows
        // 1 or 3 words, and 2 gives "missing DEVICE".
        if (opens && !in_group) counts.push_back(given);
        in_group = in_group || opens;
        std::string name = word.substr(opens ? 1 : 0);
        if (closes) name.pop_back();
        names.push_back(name);
        given++;
        if (closes) in_group = false;
    }
    counts.push_back(given);
    // The action word itself is not counted, so w_ must already hold it.
    size_t n = w_.size() - 1;
    if (std::find(counts.begin(), counts.end(), n) != counts.end()) return true;
    if (n > given) return fail("too many arguments (usage: " + form + ")");
    return fail("missing " + names[n]);
}

bool HwArgs::number(size_t i, const std::string& what, u64 max, u64* v) {
    if (i >= w_.size()) return fail("missing " + what);
    if (hw_parse_number(w_[i], max, v)) return true;
    u64 any;
    // Parsing again without the limit tells a malformed word from a number that is merely too
    // large.
    if (!hw_parse_number(w_[i], ~0ull, &any))
        return fail(what + " \"" + w_[i] + "\" is not a number (decimal or 0x hex)");
    // Limits of the form 2^n - 1 are reported as a width: 0xFFF gives 12 bits. Others, such as
    // 0xFFC or 31, are printed as the limit itself.
    if (max && (max & (max + 1)) == 0 && max >= 0xFF)
        return fail(what + " " + w_[i] + " is wider than " + std::to_string(64 - __builtin_clzll(max)) + " bits");
    char limit[24];
    std::snprintf(limit, sizeof limit, max > 0xFF ? "0x%llx" : "%llu", static_cast<unsigned long long>(max));
    return fail(what + " " + w_[i] + " is above " + limit);
}

bool HwArgs::choice(size_t i, const std::string& what, const std::vector<std::string>& options, size_t* which) {
    if (i >= w_.size()) return fail("missing " + what);
    for (size_t k = 0; k < options.size(); k++)
        if (w_[i] == options[k]) { *which = k; return true; }
    std::string list;
    for (const auto& o : options) list += (list.empty() ? "" : "|") + o;
    return fail(what + " \"" + w_[i] + "\" is not " + list);
}

bool HwArgs::bytes(size_t i, const std::string& what, std::vector<u8>* out) {
    if (i >= w_.size()) return fail("missing " + what);
    const std::string& s = w_[i];
    size_t at = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 2 : 0;
    if (at == s.size() || s.empty()) return fail(what + ": no bytes");
    if ((s.size() - at) % 2) return fail(what + ": odd number of hex digits");
    out->clear();
    for (; at < s.size(); at += 2) {
        u64 b;
        // The added prefix forces hex, so the pair "10" becomes 16 and not ten.
        if (!hw_parse_number("0x" + s.substr(at, 2), 0xFF, &b)) return fail(what + ": not a hex digit in \"" + s + "\"");
        out->push_back(u8(b));
    }
    return true;
}

HwModel* hw_find(const std::string& name) {
    // With duplicate names, the model registered first wins.
    for (HwModel* m : hw_registry())
        if (m->name() == name) return m;
    return nullptr;
}

// Returns a copy, so a caller's loop is not disturbed when models come or go.
std::vector<HwModel*> hw_all() { return hw_registry(); }
