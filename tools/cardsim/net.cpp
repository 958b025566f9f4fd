// The network commands: test Ethernet devices on the card's wires, frames
// injected from pcap files or hex, what a device sent written as pcap, and
// the device ioctls by name.
#include <cstdio>
#include <map>
#include <mutex>
#include "cardsim.h"
#include "kern/errno.h"
#include "kern/ipv6.h"
#include "kern/machdep.h"
#include "kern/simnet.h"
#include "kern/socket.h"
#include "kern/workqueue.h"
#include "net/diverter.h"
#include "net/vrf.h"

namespace cardsim {

bool parse_ipv4(const std::string& s, __be32* a, int* len) {
    unsigned b[4], l = 32;
    char tail = 0;
    int n = std::sscanf(s.c_str(), "%u.%u.%u.%u/%u%c", &b[0], &b[1], &b[2], &b[3], &l, &tail);
    if (n != 4 && n != 5) return false;
    if (b[0] > 255 || b[1] > 255 || b[2] > 255 || b[3] > 255 || l > 32) return false;
    *a = inet_addr(u8(b[0]), u8(b[1]), u8(b[2]), u8(b[3]));
    if (len) *len = int(l);
    return len || n == 4;
}

namespace {

using Words = std::vector<std::string>;

// A:B::C, with /LEN when len is given.
bool parse_ipv6(const std::string& s, in6_addr* a, int* len) {
    std::string addr = s;
    // The prefix is cut off here, before the address is parsed; without one the length is 128, a
    // single host.
    if (len) {
        size_t slash = s.find('/');
        u64 l = 128;
        if (slash != std::string::npos) {
            if (!parse_number(s.substr(slash + 1), &l, 128)) return false;
            addr = s.substr(0, slash);
        }
        *len = int(l);
    }
    return in6_pton(addr.c_str(), a);
}

bool parse_mac(const std::string& s, u8 mac[6]) {
    unsigned b[6];
    char tail;
    // Exactly six fields must match: a seventh conversion means text follows the last byte, fewer
    // mean the address is short. %x takes numbers wider than a byte, hence the range check in the
    // loop.
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) return false;
    for (int i = 0; i < 6; i++) {
        if (b[i] > 255) return false;
        mac[i] = u8(b[i]);
    }
    return true;
}

// Looks in every network namespace, so a command names a device without its VRF; when two
// namespaces hold the same name, the first one visited wins. The lock is released before
// returning, so callers that change the device take it again themselves. On null the error is
// already reported and the caller just returns.
net_device* find_dev(Session& s, const std::string& name) {
    rtnl_lock();
    net_device* dev = nullptr;
    for_each_net(n) {
        // The test on `dev` keeps the first match while the walk runs on through the remaining
        // namespaces.
        if (!dev) dev = netdev_name_lookup_one(n, name.c_str());
    }
    rtnl_unlock();
    if (!dev) s.error("no device %s", name.c_str());
    return dev;
}

// Names accepted by net ioctl in place of a number. The lookup there uses 0 for "not found", so an
// entry must not have the value 0.
struct IoctlName { const char* name; unsigned cmd; };
constexpr IoctlName ioctl_names[] = {
    {"SIOCDEVDRVIOCTL", SIOCDEVDRVIOCTL}, {"SIOCSIFOPQINDEX", SIOCSIFOPQINDEX}, {"SIOCSIFEXTA", SIOCSIFEXTA},
    {"SIOCSIFEXTB", SIOCSIFEXTB},         {"SIOCGIFVRFID", SIOCGIFVRFID},       {"SIOCGIFOPQINDEX", SIOCGIFOPQINDEX},
    {"SIOCGIFEXTSTATS", SIOCGIFEXTSTATS}, {"SIOCSIFPUNT", SIOCSIFPUNT},         {"SIOCADDVLANVID", SIOCADDVLANVID},
    {"SIOCDELVLANVID", SIOCDELVLANVID},   {"SIOCGIFFLAGS", SIOCGIFFLAGS},       {"SIOCGIFINDEX", SIOCGIFINDEX},
};

void print_rc(long rc) { std::printf("%s\n", rc_text(rc).c_str()); }

void net_add(Session& s, const Words& w) {
    if (w.size() < 3 || w.size() > 5) return s.error("usage: net add NAME [VRFID] [MAC]");
    u64 vrf = 0;
    if (w.size() >= 4 && !parse_number(w[3], &vrf, 0xff)) return s.error("bad VRF id %s", w[3].c_str());
    // The default address is locally administered (the 02 bit), with a counter in the last byte:
    // the first device gets 02:00:00:00:00:01. The counter advances even when a MAC is given, as
    // that overwrites the default afterwards.
    u8 mac[6] = {0x02, 0, 0, 0, 0, 0};
    static u8 next = 1;
    mac[5] = next++;
    if (w.size() == 5 && !parse_mac(w[4], mac)) return s.error("bad MAC %s", w[4].c_str());
    net* n = get_net_ns_by_vrfid(int(vrf));
    if (!n) return s.error("no VRF %llu", (unsigned long long)vrf);
    int err = 0;
    net_device* dev = simnet_create(n, w[2].c_str(), mac, &err);
    // The namespace reference is needed only across the creation, so it is dropped before the
    // result is looked at, on success and failure alike.
    put_net(n);
    // The comma prints the kernel's error code first and then records the command as failed, in
    // one return.
    if (!dev) return print_rc(err), s.error("net add %s failed", w[2].c_str());
    std::printf("%s index %d vrf %d %02x:%02x:%02x:%02x:%02x:%02x\n", dev->name, dev->ifindex, int(vrf), mac[0], mac[1],
                mac[2], mac[3], mac[4], mac[5]);
}

void net_addr(Session& s, const Words& w) {
    __be32 a;
    in6_addr a6;
    int len;
    // A colon in the address selects IPv6. The size is tested first because w[3] exists only with
    // enough words; the same order protects the parsing below.
    bool v6 = w.size() == 4 && w[3].find(':') != std::string::npos;
    if (w.size() != 4 || (v6 ? !parse_ipv6(w[3], &a6, &len) : !parse_ipv4(w[3], &a, &len)))
        return s.error("usage: net addr DEV A.B.C.D/LEN|A:B::C/LEN");
    net_device* dev = find_dev(s, w[2]);
    if (!dev) return;
    rtnl_lock();
    int rc = v6 ? inet6_addr_add(dev, a6, len) : inet_addr_add(dev, a, len);
    rtnl_unlock();
    // A refusal by the kernel is shown as the command's result, not raised through `s.error`, so a
    // script can provoke one on purpose.
    print_rc(rc);
}

void net_forwarding(Session& s, const Words& w) {
    bool v6 = w.size() == 5 && w[4] == "ipv6";
    if ((w.size() != 4 && !v6) || (w[3] != "0" && w[3] != "1"))
        return s.error("usage: net forwarding DEV|all 0|1 [ipv6]");
    int on = w[3] == "1";
    auto set = v6 ? inet6_set_forwarding : inet_set_forwarding;
    // "all" is the setting of the initial namespace, passed as a null device; other VRFs are not
    // visited. A named device is set in the namespace it belongs to.
    if (w[2] == "all") {
        set(&init_net, nullptr, on);
    } else {
        net_device* dev = find_dev(s, w[2]);
        if (!dev) return;
        set(dev_net(dev), dev, on);
    }
}

void net_neigh(Session& s, const Words& w) {
    __be32 a;
    in6_addr a6;
    u8 mac[6];
    bool v6 = w.size() == 5 && w[3].find(':') != std::string::npos;
    // The null length makes `parse_ipv4` refuse a prefix: a neighbour is one address.
    if (w.size() != 5 || (v6 ? !parse_ipv6(w[3], &a6, nullptr) : !parse_ipv4(w[3], &a, nullptr)) || !parse_mac(w[4], mac))
        return s.error("usage: net neigh DEV A.B.C.D|A:B::C MAC");
    net_device* dev = find_dev(s, w[2]);
    if (!dev) return;
    if (v6) ndisc_neigh_update(dev, a6, mac);
    else neigh_update_k(dev, a, mac);
}

// A device with an inject operation (tovu) takes each frame's packet, its
// Ethernet header stripped, as a module hands it over.
int inject_op(net_device* dev, const std::vector<u8>& f) {
    // A frame shorter than its Ethernet header would make the subtraction below wrap round. One of
    // exactly that length passes, as an empty packet.
    if (f.size() < ETH_HLEN) return NET_RX_DROP;
    sk_buff* skb = alloc_skb(unsigned(f.size()) + NET_SKB_PAD + ETH_HLEN, GFP_KERNEL);
    if (!skb) return NET_RX_DROP;
    // Headroom must be reserved before any data is put. It also gives the mac header, set below at
    // minus ETH_HLEN, a place inside the buffer: a 60-byte frame becomes 46 bytes of data with 14
    // bytes of header room before it.
    skb_reserve(skb, int(NET_SKB_PAD + ETH_HLEN));
    std::memcpy(skb_put(skb, unsigned(f.size() - ETH_HLEN)), f.data() + ETH_HLEN, f.size() - ETH_HLEN);
    skb_reset_network_header(skb);
    skb_set_mac_header(skb, -ETH_HLEN);
    skb->dev = dev;
    dev->netdev_ops->ndo_inject(skb, dev);
    return NET_RX_SUCCESS;
}

void net_inject(Session& s, const Words& w) {
    if (w.size() != 4 && (w.size() != 6 || w[4] != "cpu")) return s.error("usage: net inject DEV FILE|HEX [cpu N]");
    u64 cpu = 0;
    if (w.size() == 6 && (!parse_number(w[5], &cpu, NR_CPUS - 1) || !cpu_online(int(cpu))))
        return s.error("no online CPU %s", w[5].c_str());
    net_device* dev = find_dev(s, w[2]);
    if (!dev) return;
    // A test Ethernet device takes whole frames through `simnet_rx` even if it has an inject
    // operation; that path is only for other devices.
    bool via_inject = !simnet_is(dev) && dev->netdev_ops && dev->netdev_ops->ndo_inject;
    if (!simnet_is(dev) && !via_inject)
        return s.error("%s is neither a test Ethernet device nor one with an inject operation", w[2].c_str());
    std::vector<std::vector<u8>> frames;
    // The argument is tried as a pcap file first, and only if that fails as hex, which makes a
    // single frame.
    if (!pcap_read(w[3], &frames)) {
        std::vector<u8> bytes;
        std::string why;
        if (!parse_hex(w[3], &bytes, &why))
            return s.error("%s is neither a pcap file nor hex (%s)", w[3].c_str(), why.c_str());
        frames.push_back(bytes);
    }
    // The frames arrive on that CPU: its receive softirq takes them.
    int dropped = 0;
    set_current_cpu(int(cpu));
    for (const auto& f : frames) dropped += (via_inject ? inject_op(dev, f) : simnet_rx(dev, f)) != NET_RX_SUCCESS;
    // Back to CPU 0, or the commands that follow on this thread would go on acting as the chosen
    // CPU.
    set_current_cpu(0);
    std::printf("injected %zu frame%s into %s", frames.size(), frames.size() == 1 ? "" : "s", dev->name);
    if (dropped) std::printf(" (%d dropped at the backlog)", dropped);
    std::printf("\n");
}

// The tap: a diverter, the newest when it was made, that keeps every frame
// a tapped device's transmit offers (the UDP code, its data at the network
// header; kept as sent, from the Ethernet header) and declines it, so that
// older diverters still decide.  A datagram received on the device is
// offered with the same code at its UDP header: not a sent frame.
std::mutex tap_lock;
// The frames kept for each tapped device, guarded by `tap_lock`, since transmits and commands of
// several scripts can meet here. A key with an empty list means tapped with nothing sent yet; keys
// are not removed.
std::map<net_device*, std::vector<std::vector<u8>>> tapped;
// Every path returns 1, which declines the packet, so tapping does not change what becomes of it.
int tap_handler(int proto, sk_buff* skb) {
    std::lock_guard<std::mutex> g(tap_lock);
    auto it = tapped.find(skb->dev);
    if (proto != IPPROTO_UDP || it == tapped.end() || !skb_mac_header_was_set(skb)) return 1;
    if (skb->data != skb_network_header(skb)) return 1;
    // The distance back from the data to the Ethernet header, 14 for an untagged frame. Copying
    // from offset -pre puts that header back in front: 100 bytes of packet give a 114-byte frame.
    int pre = int(skb->data - skb_mac_header(skb));
    if (pre < 0) return 1;
    std::vector<u8> f(skb->len + unsigned(pre));
    if (skb_copy_bits(skb, -pre, f.data(), int(f.size())) == 0) it->second.push_back(f);
    return 1;
}
dualstack_diverter tap_div = {tap_handler, nullptr};

void net_up(Session& s, const Words& w) {
    if (w.size() != 3) return s.error("usage: net up DEV");
    net_device* dev = find_dev(s, w[2]);
    if (!dev) return;
    rtnl_lock();
    int rc = dev_open(dev);
    rtnl_unlock();
    print_rc(rc);
}

void net_tap(Session& s, const Words& w) {
    if (w.size() != 3) return s.error("usage: net tap DEV");
    net_device* dev = find_dev(s, w[2]);
    if (!dev) return;
    bool first;
    {
        std::lock_guard<std::mutex> g(tap_lock);
        first = tapped.empty();
        // Indexing creates the empty list that marks the device as tapped; for one already tapped
        // it leaves the frames collected so far.
        tapped[dev];
    }
    // The handler serves all tapped devices, so it is registered once, with the first. That
    // happens after the lock is released, as the handler takes the same lock.
    if (first) register_dualstack_diverter(&tap_div);
    std::printf("tapping what %s offers\n", dev->name);
}

void net_capture(Session& s, const Words& w) {
    if (w.size() != 4) return s.error("usage: net capture DEV FILE");
    net_device* dev = find_dev(s, w[2]);
    if (!dev) return;
    std::vector<std::vector<u8>> frames;
    if (simnet_is(dev)) {
        frames = simnet_tx(dev);
    } else {
        std::lock_guard<std::mutex> g(tap_lock);
        auto it = tapped.find(dev);
        if (it == tapped.end()) return s.error("%s is not a test Ethernet device and not tapped (net tap)", w[2].c_str());
        // The swap takes the frames and leaves an empty list: the device stays tapped, and the
        // next capture holds only what was sent since. The file is then written without the lock.
        frames.swap(it->second);
    }
    if (!pcap_write(w[3], frames)) return s.error("cannot write %s", w[3].c_str());
    std::printf("%zu frame%s sent by %s written to %s\n", frames.size(), frames.size() == 1 ? "" : "s", dev->name,
                w[3].c_str());
}

void net_ioctl(Session& s, const Words& w) {
    if (w.size() != 4 && w.size() != 5) return s.error("usage: net ioctl DEV CMD [VALUE]");
    unsigned cmd = 0;
    u64 v = 0;
    for (const auto& e : ioctl_names)
        if (w[3] == e.name) cmd = e.cmd;
    // A name from the table wins; anything else must be a number of at most 32 bits.
    if (!cmd && !parse_number(w[3], &v, 0xFFFFFFFF)) return s.error("unknown device ioctl %s", w[3].c_str());
    if (!cmd) cmd = unsigned(v);
    u64 value = 0;
    if (w.size() == 5 && !parse_number(w[4], &value, 0xFFFFFFFF)) return s.error("bad value %s", w[4].c_str());
    // The request and, for the statistics record, its buffer in user memory.
    uaddr_t a = uspace_alloc(s.task, 4096);
    if (!a) return s.error("out of user memory");
    u8 req[32] = {};
    std::snprintf(reinterpret_cast<char*>(req), IFNAMSIZ, "%s", w[2].c_str());
    // The request is laid out as the card's 32-bit big-endian user space would: the name in the
    // first 16 bytes, then one word. For the statistics command that word is the address of a
    // buffer 256 bytes into the same page, otherwise the value given, or 0.
    be32_store(req + 16, cmd == SIOCGIFEXTSTATS ? a + 256 : u32(value));
    uspace_poke(s.task, a, req, sizeof req);
    // As user space asks: on a socket of the acting process, in its VRF.
    int fd = sys_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    if (fd < 0) return s.error("socket: %s", rc_text(fd).c_str());
    int rc = int(sys_ioctl(fd, cmd, a));
    sys_close(fd);
    print_rc(rc);
    if (rc) return;
    if (cmd == SIOCGIFEXTSTATS) {
        u8 rec[HALDOR_DEV_STATS_LEN];
        uspace_peek(s.task, a + 256, rec, sizeof rec);
        for (size_t i = 0; i < sizeof rec; i++) std::printf("%02x%s", rec[i], (i % 16 == 15) ? "\n" : "");
        return;
    }
    // The request is read back because the kernel answers in place: a query such as SIOCGIFINDEX
    // leaves its result in the word that carried the value.
    uspace_peek(s.task, a, req, sizeof req);
    std::printf("value=%u\n", be32_load(req + 16));
}

}  // namespace

// Handlers get the whole command line, so their own arguments start at w[2], and each checks its
// word count itself.
void cmd_net(Session& s, const Words& w) {
    if (w.size() < 2) return s.error("usage: net add|addr|up|forwarding|neigh|inject|tap|capture|ioctl ...");
    static const std::map<std::string, void (*)(Session&, const Words&)> subs = {
        {"add", net_add},       {"addr", net_addr},       {"forwarding", net_forwarding}, {"neigh", net_neigh},
        {"inject", net_inject}, {"capture", net_capture}, {"ioctl", net_ioctl},           {"tap", net_tap},
        {"up", net_up},
    };
    auto it = subs.find(w[1]);
    if (it == subs.end()) return s.error("unknown net command %s", w[1].c_str());
    it->second(s, w);
}

}  // namespace cardsim
