// Sockets, routing netlink and system calls by number, as the acting
// process: its descriptors, its VRF, its capabilities.
#include <cstdio>
#include "cardsim.h"
#include "kern/errno.h"
#include "kern/rtnetlink.h"
#include "kern/socket.h"
#include "kernel/syscalls.h"

namespace cardsim {

namespace {

using Words = std::vector<std::string>;

// Names are tried before numbers, and an empty list accepts numbers only. On failure *v is left
// unset and nothing is printed; the caller words the error.
bool word_or_number(const std::string& w, const std::vector<std::pair<const char*, int>>& names, int* v) {
    for (const auto& [n, x] : names)
        if (w == n) { *v = x; return true; }
    kulong k;
    if (!parse_value32(w, &k)) return false;
    *v = int(k);
    return true;
}

// Unlike word_or_number, this prints its own error, so callers just return on false.
bool get_fd(Session& s, const std::string& w, int* fd) {
    u64 v;
    if (!parse_number(w, &v, 0x7FFFFFFF)) { s.error("bad descriptor %s", w.c_str()); return false; }
    *fd = int(v);
    return true;
}

// The device's index by its name in any namespace, or 0.
int dev_index(Session& s, const std::string& name) {
    int ix = 0;
    rtnl_lock();
    // The walk goes through all namespaces and keeps the first match. Only the index leaves the
    // locked section, never the device pointer, which is not held past rtnl_unlock.
    for_each_net(n)
        if (net_device* d = netdev_name_lookup_one(n, name.c_str()); d && !ix) ix = d->ifindex;
    rtnl_unlock();
    if (!ix) s.error("no device %s", name.c_str());
    return ix;
}

// One buffer through a fresh netlink socket of the acting process; the replies.
bool netlink_exchange(Session& s, const std::vector<u8>& msg, std::vector<std::vector<u8>>* replies) {
    // Scratch layout: msghdr at 0, iovec at 0x40, receive buffer from 0x1000 to 0x8000, and the
    // request from 0x8000 on. The receive buffer therefore ends where the request begins, and no
    // reply can overwrite it.
    int fd = sys_socket(AF_NETLINK_K, SOCK_RAW_K, 0);
    if (fd < 0) { s.error("netlink socket: %s", rc_text(fd).c_str()); return false; }
    uaddr_t a;
    if (!scratch(s, 0x10000 + msg.size(), &a)) { sys_close(fd); return false; }
    uspace_poke(s.task, a + 0x8000, msg.data(), msg.size());
    long rc = sys_sendto(fd, a + 0x8000, msg.size(), 0, 0, 0);
    // A failed send is printed but does not end the exchange: the function still reads what is
    // queued and returns true. False means that there was no socket or no scratch memory.
    if (rc < 0) std::printf("send %s\n", rc_text(rc).c_str());
    // Replies are collected until recvmsg returns an error, which is the normal end of the loop
    // and is not reported.
    for (;;) {
        // The header is built and stored again for each round because recvmsg writes results back
        // into the msghdr in user memory.
        u8 h[28] = {};
        be32_store(h + 8, a + 0x40);   // one iovec
        be32_store(h + 12, 1);
        u8 iov[8];
        be32_store(iov, a + 0x1000);
        be32_store(iov + 4, 0x7000);
        uspace_poke(s.task, a, h, sizeof h);
        uspace_poke(s.task, a + 0x40, iov, sizeof iov);
        long n = sys_recvmsg(fd, a, 0);
        if (n < 0) break;
        std::vector<u8> m(static_cast<size_t>(n));
        uspace_peek(s.task, a + 0x1000, m.data(), m.size());
        replies->push_back(std::move(m));
    }
    sys_close(fd);
    return true;
}

void print_ack(const std::vector<std::vector<u8>>& replies) {
    for (const auto& m : replies) {
        // The netlink header takes 16 bytes, with the type at offset 4; an error message has its
        // code at 16, hence the minimum of 20 bytes. Code 0 is a plain acknowledgement and prints
        // "error=0"; -19 prints the number followed by the name of errno 19.
        if (m.size() >= 20 && be16_load(m.data() + 4) == NLMSG_ERROR) {
            s32 err = s32(be32_load(m.data() + 16));
            std::printf("error=%d%s%s\n", err, err ? " " : "", err ? errno_name(-err) : "");
        } else {
            std::printf("reply %s\n", to_hex(m.data(), m.size()).c_str());
        }
    }
}

// The table is indexed by attribute number and has entries 0 to 25. The range test uses IFLA_MAX,
// so the table has to grow whenever that constant does.
const char* ifla_name(int t) {
    static const char* names[] = {"unspec", "address", "broadcast", "ifname", "mtu", "link", "qdisc", "stats",
                                  "cost", "priority", "master", "wireless", "protinfo", "txqlen", "map", "weight",
                                  "operstate", "linkmode", "linkinfo", "net_ns_pid", "vrf", "ifalias", "22",
                                  "ns_pid_skip", "num_vf", "vfinfo_list"};
    return t >= 0 && t <= IFLA_MAX ? names[t] : "?";
}

void link_show(Session& s, int ix) {
    nl_builder b;
    b.begin(RTM_GETLINK, NLM_F_REQUEST, 1, 0, IFINFOMSG_LEN);
    // Offset 4 of the ifinfomsg body is the interface index, which selects the one device to show.
    be32_store(b.b.data() + NLMSG_HDRLEN + 4, u32(ix));
    b.end();
    std::vector<std::vector<u8>> replies;
    if (!netlink_exchange(s, b.b, &replies)) return;
    for (const auto& m : replies) {
        // The size test comes first because the lines below read the index at offset 20 and the
        // flags at 24. Anything that is not a link record, such as an error, goes to print_ack as
        // a list of one.
        if (m.size() < NLMSG_HDRLEN + IFINFOMSG_LEN || be16_load(m.data() + 4) != RTM_NEWLINK) {
            print_ack({m});
            continue;
        }
        std::printf("link index=%d flags=0x%x\n", s32(be32_load(m.data() + 20)), be32_load(m.data() + 24));
        for (size_t at = NLMSG_HDRLEN + IFINFOMSG_LEN; at + 4 <= m.size();) {
            u16 len = be16_load(m.data() + at);
            // The length counts the attribute's own 4-byte header. A smaller value would make n
            // wrap around, and a 0 would keep the walk on the same spot; one that runs past the
            // message ends the walk too.
            if (len < 4 || at + len > m.size()) break;
            int t = be16_load(m.data() + at + 2);
            const u8* d = m.data() + at + 4;
            size_t n = len - 4u;
            // The strnlen bound keeps the print inside the attribute even if the name has no
            // terminating NUL.
            if (t == IFLA_IFNAME || t == IFLA_IFALIAS) std::printf("attr %d %s \"%.*s\"\n", t, ifla_name(t), int(strnlen(reinterpret_cast<const char*>(d), n)), d);
            else if (n == 4 && t != IFLA_ADDRESS) std::printf("attr %d %s %u\n", t, ifla_name(t), be32_load(d));
            else std::printf("attr %d %s %s\n", t, ifla_name(t), to_hex(d, n).c_str());
            // Attributes start on 4-byte boundaries: one of length 7 is followed by the next at
            // +8.
            at += (len + 3u) & ~3u;
        }
    }
}

void link_set(Session& s, int ix, const Words& w) {
    nl_builder b;
    b.begin(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 1, 0, IFINFOMSG_LEN);
    be32_store(b.b.data() + NLMSG_HDRLEN + 4, u32(ix));
    // Words from the fifth on are KEY VALUE pairs, apart from skip, which stands alone. All of
    // them go into one request, and a bad word returns before anything is sent, so no part of the
    // command is applied.
    for (size_t i = 4; i < w.size(); i++) {
        if (w[i] == "skip") { b.put(IFLA_NS_PID_SKIP, nullptr, 0); continue; }
        if (i + 1 >= w.size()) return s.error("%s needs a value", w[i].c_str());
        // The increment moves i onto the value, so the key is w[i - 1] from here on and the loop's
        // own i++ goes to the next key.
        const std::string& v = w[++i];
        u64 n = 0;
        if (w[i - 1] == "alias") b.put_string(IFLA_IFALIAS, v);
        else if (w[i - 1] == "name") b.put_string(IFLA_IFNAME, v);
        else if (!parse_number(v, &n, 0xFFFFFFFF)) return s.error("bad value %s", v.c_str());
        else if (w[i - 1] == "vrf") b.put_u32(IFLA_VRF, u32(n));
        else if (w[i - 1] == "netns") b.put_u32(IFLA_NET_NS_PID, u32(n));
        else if (w[i - 1] == "mtu") b.put_u32(IFLA_MTU, u32(n));
        else return s.error("unknown link attribute %s", w[i - 1].c_str());
    }
    b.end();
    std::vector<std::vector<u8>> replies;
    if (netlink_exchange(s, b.b, &replies)) print_ack(replies);
}

}  // namespace

void cmd_socket(Session& s, const Words& w) {
    if (w.size() < 3 || w.size() > 4) return s.error("usage: socket FAMILY TYPE [PROTO]");
    int fam, type, proto = 0;
    if (!word_or_number(w[1], {{"inet", AF_INET_K}, {"netlink", AF_NETLINK_K}}, &fam))
        return s.error("bad family %s", w[1].c_str());
    if (!word_or_number(w[2], {{"stream", SOCK_STREAM_K}, {"dgram", SOCK_DGRAM_K}, {"raw", SOCK_RAW_K}}, &type))
        return s.error("bad type %s", w[2].c_str());
    if (w.size() == 4 && !word_or_number(w[3], {}, &proto)) return s.error("bad protocol %s", w[3].c_str());
    int fd = sys_socket(fam, type, proto);
    if (fd < 0) std::printf("%s\n", rc_text(fd).c_str());
    else std::printf("fd=%d\n", fd);
}

// An option's value: a number (an int), "TEXT" (the text and a NUL, as a C
// string literal holds it) or hex:HEX (raw bytes, for records).
bool option_value(Session& s, const std::string& w, std::vector<u8>* bytes) {
    // The quotes are still part of the word here. The size test keeps a lone quote character from
    // counting as both the opening and the closing one. "ab" in quotes gives the bytes 61 62 00.
    if (w.size() >= 2 && w.front() == '"' && w.back() == '"') {
        bytes->assign(w.begin() + 1, w.end() - 1);
        bytes->push_back(0);
        return true;
    }
    if (w.rfind("hex:", 0) == 0) {
        std::string why;
        if (parse_hex(w.substr(4), bytes, &why)) return true;
        s.error("bad value %s: %s", w.c_str(), why.c_str());
        return false;
    }
    kulong v;
    if (!parse_value32(w, &v)) {
        s.error("bad value %s", w.c_str());
        return false;
    }
    bytes->resize(4);
    // The acting process's memory holds big-endian ints, so 1 is stored as 00 00 00 01 whatever
    // the host's byte order.
    be32_store(bytes->data(), u32(v));
    return true;
}

void cmd_sockopt(Session& s, const Words& w) {
    // One handler serves both commands and tells them apart by the command word; setsockopt has
    // one more word, VALUE, ahead of the optional LEN.
    bool set = w[0] == "setsockopt";
    if (set ? (w.size() < 5 || w.size() > 6) : (w.size() < 4 || w.size() > 5))
        return s.error(set ? "usage: setsockopt FD LEVEL OPT VALUE|\"TEXT\"|hex:HEX [LEN]"
                           : "usage: getsockopt FD LEVEL OPT [LEN]");
    int fd, level, opt;
    if (!get_fd(s, w[1], &fd)) return;
    if (!word_or_number(w[2], {{"socket", SOL_SOCKET_K}, {"ip", SOL_IP_K}}, &level))
        return s.error("bad level %s", w[2].c_str());
    if (!word_or_number(w[3], {}, &opt)) return s.error("bad option %s", w[3].c_str());
    std::vector<u8> value;
    if (set && !option_value(s, w[4], &value)) return;
    size_t len_at = set ? 5 : 4;
    // Without LEN, a set passes the size of the value it built and a get offers room for one int.
    kulong len = set ? kulong(value.size()) : 4;
    if (w.size() > len_at && !parse_value32(w[len_at], &len)) return s.error("bad length %s", w[len_at].c_str());
    // The value, then zeros up to LEN (within a page), so a longer LEN
    // never shows the kernel an older command's bytes; the length word of
    // a get follows.
    constexpr size_t AREA = 4096;
    uaddr_t a;
    if (!scratch(s, AREA + 4, &a)) return;
    // This only ever lengthens the value. A 4-byte value with LEN 16 gets 12 zero bytes; with LEN
    // 2 it keeps its 4 bytes and the call is merely told 2. For a get the value starts empty, so
    // this yields the zeros that clear the buffer.
    value.resize(std::max<size_t>(value.size(), std::min<size_t>(len, AREA)));
    if (set) {
        uspace_poke(s.task, a, value.data(), value.size());
        std::printf("%s\n", rc_text(sys_setsockopt(fd, level, opt, a, int(len))).c_str());
        return;
    }
    uspace_poke(s.task, a, value.data(), value.size());
    u8 lb[4];
    be32_store(lb, u32(len));
    uspace_poke(s.task, a + AREA, lb, 4);
    int rc = sys_getsockopt(fd, level, opt, a, a + AREA);
    std::printf("%s\n", rc_text(rc).c_str());
    if (rc) return;
    uspace_peek(s.task, a + AREA, lb, 4);
    u32 got = be32_load(lb);
    // The length word now holds what the kernel wrote back, and it is printed as it is. The bytes
    // shown are capped by that, by LEN and by the area: LEN 16 with 4 written back shows 4 bytes.
    std::vector<u8> b(std::min<size_t>({got, len, AREA}));
    uspace_peek(s.task, a, b.data(), b.size());
    std::printf("value=%s len=%u\n", to_hex(b.data(), b.size()).c_str(), got);
}

void cmd_bind(Session& s, const Words& w) {
    unsigned a4[4], port;
    char tail;
    int fd;
    if (w.size() != 3) return s.error("usage: bind FD A.B.C.D:PORT");
    if (!get_fd(s, w[1], &fd)) return;
    if (std::sscanf(w[2].c_str(), "%u.%u.%u.%u:%u%c", &a4[0], &a4[1], &a4[2], &a4[3], &port, &tail) != 5 ||
        a4[0] > 255 || a4[1] > 255 || a4[2] > 255 || a4[3] > 255 || port > 65535)
        return s.error("bad address %s", w[2].c_str());
    // A sockaddr_in: family at 0, port at 2 and address at 4, in network byte order, with the last
    // 8 bytes left zero.
    u8 sin[16] = {};
    be16_store(sin, AF_INET_K);
    be16_store(sin + 2, u16(port));
    for (int i = 0; i < 4; i++) sin[4 + i] = u8(a4[i]);
    uaddr_t a;
    if (!scratch(s, 16, &a)) return;
    uspace_poke(s.task, a, sin, 16);
    std::printf("%s\n", rc_text(sys_bind(fd, a, 16)).c_str());
}

void cmd_recvmsg(Session& s, const Words& w) {
    if (w.size() < 2 || w.size() > 4) return s.error("usage: recvmsg FD [LEN] [CTLLEN]");
    int fd;
    if (!get_fd(s, w[1], &fd)) return;
    u64 len = 2048, ctl = 256;
    if (w.size() > 2 && !parse_number(w[2], &len, 0x8000)) return s.error("bad length %s", w[2].c_str());
    // CTLLEN is limited to 0x1000 so that the control area, which starts at 0x1000, ends at 0x2000
    // at the latest. The data begins at 0x2000 + CTLLEN, clear of it.
    if (w.size() > 3 && !parse_number(w[3], &ctl, 0x1000)) return s.error("bad control length %s", w[3].c_str());
    uaddr_t a;
    if (!scratch(s, 0x2000 + len + ctl, &a)) return;
    // msghdr, iovec, control area, data.
    u8 h[28] = {};
    be32_store(h + 8, a + 0x40);
    be32_store(h + 12, 1);
    // A CTLLEN of 0 passes a null control pointer together with the zero length.
    be32_store(h + 16, ctl ? a + 0x1000 : 0);
    be32_store(h + 20, u32(ctl));
    u8 iov[8];
    be32_store(iov, u32(a + 0x2000 + ctl));
    be32_store(iov + 4, u32(len));
    uspace_poke(s.task, a, h, sizeof h);
    uspace_poke(s.task, a + 0x40, iov, sizeof iov);
    long rc = sys_recvmsg(fd, a, 0);
    std::printf("%s\n", rc_text(rc).c_str());
    if (rc < 0) return;
    std::vector<u8> data(std::min<u64>(u64(rc), len));
    uspace_peek(s.task, a + 0x2000 + ctl, data.data(), data.size());
    // The header is read back because the call updates it: offset 20 now holds the control bytes
    // used, and offset 24 the message flags.
    uspace_peek(s.task, a, h, sizeof h);
    std::printf("data %s\nflags=0x%x\n", data.empty() ? "-" : to_hex(data.data(), data.size()).c_str(),
                be32_load(h + 24));
    u32 used = be32_load(h + 20);
    std::vector<u8> c(used);
    uspace_peek(s.task, a + 0x1000, c.data(), used);
    // Each control message opens with a 12-byte header of length, level and type, and its length
    // includes that header. A length of 20 prints 8 bytes of data and moves on by 20; 21 would
    // move on by 24.
    for (size_t at = 0; at + 12 <= used;) {
        u32 cl = be32_load(&c[at]);
        // The end is capped at the used bytes, so a message that claims more than was returned
        // prints only what is there.
        size_t end = std::min<size_t>(at + cl, used);
        std::printf("cmsg level=%u type=%u %s\n", be32_load(&c[at + 4]), be32_load(&c[at + 8]),
                    end > at + 12 ? to_hex(&c[at + 12], end - at - 12).c_str() : "-");
        at += (cl + 3) & ~3u;
        // A length below the header size ends the walk; with a 0 the position would never advance.
        if (cl < 12) break;
    }
}

void cmd_netlink(Session& s, const Words& w) {
    if (w.size() >= 4 && w[1] == "link" && w[2] == "show" && w.size() == 4) {
        // dev_index has already printed the error when it returns 0, so there is nothing to add
        // here.
        if (int ix = dev_index(s, w[3])) link_show(s, ix);
        return;
    }
    if (w.size() >= 5 && w[1] == "link" && w[2] == "set") {
        if (int ix = dev_index(s, w[3])) link_set(s, ix, w);
        return;
    }
    if (w.size() == 3 && w[1] == "hex") {
        std::vector<u8> bytes;
        std::string why;
        if (!parse_hex(w[2], &bytes, &why)) return s.error("bad hex: %s", why.c_str());
        std::vector<std::vector<u8>> replies;
        // The bytes are sent exactly as typed, so the HEX has to include the netlink header.
        if (netlink_exchange(s, bytes, &replies)) print_ack(replies);
        return;
    }
    s.error("usage: netlink link set DEV KEY VALUE... | netlink link show DEV | netlink hex HEX");
}

void cmd_syscall(Session& s, const Words& w) {
    if (w.size() < 2 || w.size() > 8) return s.error("usage: syscall NR [ARGS...]");
    u64 nr;
    if (!parse_number(w[1], &nr, 0xFFFFFFFF)) return s.error("bad system call number %s", w[1].c_str());
    // Arguments that are not given stay 0. The limit of 8 words leaves at most six arguments,
    // which is what keeps args[i - 2] within the array.
    kulong args[6] = {};
    for (size_t i = 2; i < w.size(); i++)
        if (!parse_value32(w[i], &args[i - 2])) return s.error("bad argument %s", w[i].c_str());
    std::printf("%s\n", rc_text(ppc_system_call(unsigned(nr), args)).c_str());
}

}  // namespace cardsim
