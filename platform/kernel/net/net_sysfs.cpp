// /sys/class/net/<device>/statistics: one file per counter, in decimal with
// a newline; the four totals print all 64 bits.
#include <map>
#include <memory>
#include <mutex>
#include <cstdio>
#include "kern/device.h"
#include "kern/fs.h"
#include "net/net_internal.h"

namespace {

struct StatFile {
    const char* name;
    u64 (*get)(const net_device_stats*);
};
// The field's name becomes the file's name, and the captureless lambda converts to a plain
// function pointer that widens the field to u64.
#define STAT(f) {#f, [](const net_device_stats* s) { return u64(s->f); }}
const StatFile stat_files[] = {
    STAT(rx_packets), STAT(tx_packets), STAT(rx_bytes), STAT(tx_bytes), STAT(rx_errors), STAT(tx_errors),
    STAT(rx_dropped), STAT(tx_dropped), STAT(multicast), STAT(collisions), STAT(rx_length_errors),
    STAT(rx_over_errors), STAT(rx_crc_errors), STAT(rx_frame_errors), STAT(rx_fifo_errors),
    STAT(rx_missed_errors), STAT(tx_aborted_errors), STAT(tx_carrier_errors), STAT(tx_fifo_errors),
    STAT(tx_heartbeat_errors), STAT(tx_window_errors), STAT(rx_compressed), STAT(tx_compressed),
};
#undef STAT

struct FilePriv {
    net_device* dev;
    const StatFile* stat;
};
struct DevFiles {
    std::string dir;
    std::vector<std::unique_ptr<FilePriv>> files;
};
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct net_sysfs_state {
    std::map<net_device*, DevFiles> registered;
};
net_sysfs_state& S() {
    static net_sysfs_state s;
    return s;
}
std::mutex sysfs_lock;

ssize_t stat_show(void* priv, char* buf) {
    auto* p = static_cast<FilePriv*>(priv);
    return std::snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)p->stat->get(dev_get_stats(p->dev)));
}

}  // namespace

// A private namespace's devices may repeat a name of the group: those get
// no files (the kernel tags them per namespace; here one tree is shown).
void netdev_sysfs_add(net_device* dev) {
    std::string dir = std::string("/sys/class/net/") + dev->name;
    if (vfs_exists(dir)) return;
    if (vfs_mkdir_p(dir + "/statistics")) return;
    DevFiles df{dir, {}};
    for (const StatFile& st : stat_files) {
        auto p = std::make_unique<FilePriv>(FilePriv{dev, &st});
        if (sysfs_create_file_at(df.dir + "/statistics/" + st.name, 0444, stat_show, nullptr, p.get()) == 0)
            df.files.push_back(std::move(p));
    }
    std::lock_guard<std::mutex> g(sysfs_lock);
    S().registered[dev] = std::move(df);
}

void netdev_sysfs_del(net_device* dev) {
    DevFiles df;
    {
        std::lock_guard<std::mutex> g(sysfs_lock);
        auto it = S().registered.find(dev);
        if (it == S().registered.end()) return;
        df = std::move(it->second);
        S().registered.erase(it);
    }
    for (auto& f : df.files) sysfs_remove_file_at(df.dir + "/statistics/" + f->stat->name);
    vfs_remove_node(df.dir + "/statistics");
    vfs_remove_node(df.dir);
}

void netdev_sysfs_reset() {
    std::lock_guard<std::mutex> g(sysfs_lock);
    S() = {};
}
