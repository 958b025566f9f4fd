// VRF namespaces and the card's device extensions.
#pragma once
#include "kern/inet.h"

constexpr int VRFID_PRIVATE = 0xff;
extern net* asf_net;
net* get_net_ns_by_vrfid(int vrfid);
struct socket_k;
int net_sock_create_kern(net* n, int family, int type, int protocol, socket_k** res);
// Device uevent broadcast filter: 1 withholds the event from a listener.
struct kobject_k {
    bool has_ns_type = true;   // the object's class has namespace type operations
    net* ns = nullptr;
};
int kobj_bcast_filter(net* listener, const kobject_k* kobj);

// Device extensions.
net_device* dev_get_by_opqindex(u32 index);
void dev_promisc_mf(net_device* dev, int value);
constexpr int HALDOR_DEV_STATS_LEN = 144;
int haldor_dev_get_stats(net_device* dev, uaddr_t to);
// The 112-byte IFLA_STATS payload of a link message.
void rtnl_link_stats_fill(const net_device_stats* st, u8 out[112]);

constexpr unsigned SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCGIFINDEX = 0x8933,
                   SIOCDEVDRVIOCTL = 0x8928, SIOCSIFOPQINDEX = 0x8939, SIOCSIFEXTA = 0x893a,
                   SIOCSIFEXTB = 0x893b, SIOCGIFVRFID = 0x893c, SIOCGIFOPQINDEX = 0x893d,
                   SIOCGIFEXTSTATS = 0x893e, SIOCSIFPUNT = 0x893f, SIOCADDVLANVID = 0x89c4,
                   SIOCDELVLANVID = 0x89c5;

// The card's 32-bit ifreq: the name, then a 16-byte union (an int index or
// value, a user pointer, the flags) in the card's byte order.
struct ifreq_k {
    u8 b[32] = {};
    const char* name() const { return reinterpret_cast<const char*>(b); }
    s32 ifindex() const { return s32(be32_load(b + 16)); }
    void set_ifindex(s32 v) { be32_store(b + 16, u32(v)); }
    uaddr_t data() const { return be32_load(b + 16); }
    u16 flags() const { return be16_load(b + 16); }
    void set_flags(u16 v) { be16_store(b + 16, v); }
};
