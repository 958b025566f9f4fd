// The shared part of every hardware model: the access log and the registry.
#include "hw/model.h"
#include <algorithm>
#include <cstdio>

std::string Access::text() const {
    char buf[80];
    snprintf(buf, sizeof(buf), "%c 0x%05llx %u 0x%08llx", kind, (unsigned long long)offset, size,
             (unsigned long long)value);
    return buf;
}

static std::vector<HwModel*>& hw_registry() {
    static std::vector<HwModel*> models;
    return models;
}

HwModel::HwModel(std::string name) : name_(std::move(name)) { hw_registry().push_back(this); }

HwModel::~HwModel() {
    auto& r = hw_registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

std::vector<Access> HwModel::writes() const {
    std::vector<Access> w;
    for (const Access& a : log_)
        if (a.kind == 'W') w.push_back(a);
    return w;
}

bool HwModel::handle_action(const std::vector<std::string>& args, std::string* out) {
    if (out) *out = name_ + ": unknown action" + (args.empty() ? "" : " " + args[0]);
    return false;
}

HwModel* hw_find(const std::string& name) {
    for (HwModel* m : hw_registry())
        if (m->name() == name) return m;
    return nullptr;
}

std::vector<HwModel*> hw_all() { return hw_registry(); }
