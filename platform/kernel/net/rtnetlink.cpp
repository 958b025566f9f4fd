// Routing netlink: the attribute parser and builder, the message loop with
// its acknowledgements, and the link messages (get, dump, set, new for an
// existing device).  The link change itself is the card's (do_setlink).
#include <cstdio>
#include "kern/errno.h"
#include "kern/net_namespace.h"
#include "kern/nsproxy.h"
#include "kern/printk.h"
#include "kern/rtnetlink.h"
#include "kern/socket.h"
#include "kern/task.h"
#include "net/vrf.h"

// ---- Attributes ------------------------------------------------------------------------------
size_t nla_strlcpy(char* dst, const u8* a, size_t size) {
    // The attribute need not end in a NUL: its own length bounds the copy, and one trailing NUL is
    // left out of the count. The result is the source length, not the copied length, so a value of
    // size or more means the string was cut: 20 characters into a 16-byte dst copy 15 and return
    // 20.
    size_t srclen = size_t(nla_len(a));
    const char* src = reinterpret_cast<const char*>(nla_data(a));
    if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
    if (size > 0) {
        size_t len = srclen >= size ? size - 1 : srclen;
        // Clearing all of dst supplies the terminator and leaves no old bytes behind a short
        // string. With size 0 nothing is written, which also keeps size - 1 from wrapping.
        std::memset(dst, 0, size);
        std::memcpy(dst, src, len);
    }
    return srclen;
}

namespace {
// Indexed by the policy's attribute type and consulted only when the policy entry gives no length
// of its own; 0 means no minimum.
const u16 nla_attr_minlen[] = {0, 1, 2, 4, 8, 0, 0, 8, NLA_HDRLEN, 0, 0, 0};

// Types outside 1..maxtype pass unchecked, and that test has to come before policy[type] is
// indexed. The policy's len is a maximum for strings and binary data, but a minimum in the default
// case.
int validate_nla(const u8* a, int maxtype, const nla_policy* policy) {
    int attrlen = nla_len(a), type = nla_type(a);
    if (type <= 0 || type > maxtype) return 0;
    const nla_policy& pt = policy[type];
    int minlen = 0;
    switch (pt.type) {
    case NLA_FLAG:
        if (attrlen > 0) return -ERANGE;
        break;
    case NLA_NUL_STRING:
        // The terminator has to lie within the first len + 1 bytes: with len 15, a 40-byte
        // attribute is searched only through its 16th byte. An empty attribute has no room for a
        // terminator and is refused.
        minlen = pt.len ? std::min(attrlen, int(pt.len) + 1) : attrlen;
        if (!minlen || !std::memchr(nla_data(a), 0, size_t(minlen))) return -EINVAL;
        break;
    case NLA_STRING:
        if (attrlen < 1) return -ERANGE;
        if (pt.len) {
            // A trailing NUL does not count against the maximum, so with len 15 a 16-byte
            // attribute ending in NUL passes and one without it fails.
            if (nla_data(a)[attrlen - 1] == '\0') attrlen--;
            if (attrlen > pt.len) return -ERANGE;
        }
        break;
    case NLA_BINARY:
        if (pt.len && attrlen > pt.len) return -ERANGE;
        break;
    case NLA_NESTED:
        // Empty is allowed; otherwise at least one attribute header.
        if (attrlen == 0) break;
        [[fallthrough]];
    default:
        if (pt.len) minlen = pt.len;
        else if (pt.type != NLA_UNSPEC) minlen = nla_attr_minlen[pt.type];
        if (attrlen < minlen) return -ERANGE;
    }
    return 0;
}
}  // namespace

// The entries of tb point into the message itself, so they live only as long as its buffer. A
// missing attribute is nullptr, a repeated one leaves its last occurrence, and types outside the
// table are skipped. Without a policy no payload length is checked, and the caller must do so
// before reading.
int nla_parse(const u8* tb[], int maxtype, const u8* head, int len, const nla_policy* policy) {
    for (int i = 0; i <= maxtype; i++) tb[i] = nullptr;
    const u8* a = head;
    int rem = len;
    // nla_ok: a whole header, a length that covers it and stays inside.
    while (rem >= int(NLA_HDRLEN) && nla_len_total(a) >= NLA_HDRLEN && int(nla_len_total(a)) <= rem) {
        int type = nla_type(a);
        if (type > 0 && type <= maxtype) {
            if (policy) {
                if (int err = validate_nla(a, maxtype, policy)) return err;
            }
            tb[type] = a;
        }
        // The next header starts at the aligned length, but the last attribute may come without
        // its padding: with 6 bytes left and a length of 6, step is 8 and rem becomes -2. The
        // signed rem then ends the loop, and no leftover is reported.
        int step = int(NLA_ALIGN(nla_len_total(a)));
        rem -= step;
        a += step;
    }
    if (rem > 0) printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes.\n", rem);
    return 0;
}

int nla_parse_nested(const u8* tb[], int maxtype, const u8* nla, const nla_policy* policy) {
    return nla_parse(tb, maxtype, nla_data(nla), nla_len(nla), policy);
}

// ---- Building ---------------------------------------------------------------------------------
void nl_builder::begin(u16 type, u16 flags, u32 seq, u32 pid, unsigned hdrlen) {
    // Remembers where the message starts, since end() needs it to fill in the length field, which
    // stays 0 until then. The resize zeroes the family header as well, so callers store only the
    // fields they need.
    msg_start = b.size();
    b.resize(b.size() + NLMSG_HDRLEN + NLMSG_ALIGN(hdrlen), 0);
    u8* h = b.data() + msg_start;
    be16_store(h + 4, type);
    be16_store(h + 6, flags);
    be32_store(h + 8, seq);
    be32_store(h + 12, pid);
}
// The length field holds the unpadded size while the buffer grows by the aligned one: 5 bytes of
// data give a length of 9 and take up 12, the padding being zero. The resize may move the buffer,
// so pointers taken into b earlier must not be used after a put.
void nl_builder::put(int type, const void* data, unsigned len) {
    size_t at = b.size();
    b.resize(at + NLA_ALIGN(NLA_HDRLEN + len), 0);
    be16_store(b.data() + at, u16(NLA_HDRLEN + len));
    be16_store(b.data() + at + 2, u16(type));
    if (len) std::memcpy(b.data() + at + NLA_HDRLEN, data, len);
}
void nl_builder::put_u32(int type, u32 v) {
    u8 x[4];
    be32_store(x, v);
    put(type, x, 4);
}
void nl_builder::put_u8(int type, u8 v) { put(type, &v, 1); }
// The extra byte is the terminating NUL, which is sent as part of the string.
void nl_builder::put_string(int type, const std::string& s) { put(type, s.c_str(), unsigned(s.size() + 1)); }
void nl_builder::end() { be32_store(b.data() + msg_start, u32(b.size() - msg_start)); }

ifinfomsg_k ifinfomsg_load(const u8* p) {
    ifinfomsg_k m;
    m.family = p[0];
    m.type = be16_load(p + 2);
    m.index = s32(be32_load(p + 4));
    m.flags = be32_load(p + 8);
    m.change = be32_load(p + 12);
    return m;
}

// The caller owns a reference on the returned namespace. An unknown or exited task gives an
// ERR_PTR, not nullptr, so the result needs an IS_ERR style test.
net* get_net_ns_by_pid(u32 pid) {
    task_struct* t = find_task_by_pid(int(pid));
    if (!t || t->exited) return ERR_PTR<net>(-ESRCH);
    nsproxy* ns = task_nsproxy_get(t);
    // The namespace is referenced before the nsproxy is put, because that put may drop the last
    // thing that keeps it alive.
    net* n = get_net(ns->net_ns);
    put_nsproxy(ns);
    return n;
}

void rtnl_fill_ifinfo(nl_builder* out, net_device* dev, u16 type, u32 pid, u32 seq, u32 change, u16 flags) {
    out->begin(type, flags, seq, pid, IFINFOMSG_LEN);
    // This pointer is good only up to the first put below, which may move the buffer; the fixed
    // header is therefore filled before any attribute.
    u8* ifm = out->b.data() + out->msg_start + NLMSG_HDRLEN;
    ifm[0] = 0;   // AF_UNSPEC
    be16_store(ifm + 2, dev->type);
    be32_store(ifm + 4, u32(dev->ifindex));
    be32_store(ifm + 8, dev_get_flags(dev));
    be32_store(ifm + 12, change);
    out->put_string(IFLA_IFNAME, dev->name);
    out->put_u32(IFLA_TXQLEN, u32(dev->tx_queue_len));
    // A device that is not up is reported as down, whatever operstate was last recorded.
    out->put_u8(IFLA_OPERSTATE, (dev->flags & IFF_UP) ? dev->operstate : IF_OPER_DOWN);
    out->put_u8(IFLA_LINKMODE, dev->link_mode);
    out->put_u32(IFLA_MTU, dev->mtu);
    // The lower link is sent only when it is a different device; an iflink equal to the device's
    // own index says nothing.
    if (dev->iflink && dev->iflink != dev->ifindex) out->put_u32(IFLA_LINK, u32(dev->iflink));
    if (dev->master) out->put_u32(IFLA_MASTER, u32(dev->master->ifindex));
    if (dev->has_ifalias) out->put_string(IFLA_IFALIAS, dev->ifalias);
    u8 map[RTNL_LINK_IFMAP_LEN] = {};   // no I/O resources on these devices
    out->put(IFLA_MAP, map, sizeof map);
    if (dev->addr_len) {
        out->put(IFLA_ADDRESS, dev->dev_addr, dev->addr_len);
        out->put(IFLA_BROADCAST, dev->broadcast, dev->addr_len);
    }
    u8 stats[RTNL_LINK_STATS_LEN];
    rtnl_link_stats_fill(dev_get_stats(dev), stats);
    out->put(IFLA_STATS, stats, sizeof stats);
    // No device here has virtual functions (IFLA_NUM_VF, IFLA_VFINFO_LIST).
    out->end();
}

// ---- The message loop ---------------------------------------------------------------------------
namespace {
// The kind must have at least one byte and has no maximum; the data may be empty or must hold an
// attribute header.
const nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
    {}, {NLA_STRING, 0}, {NLA_NESTED, 0}, {},
};

// Addresses shorter than the device's addr_len are refused, longer ones pass. A null device is
// accepted because rtnl_newlink calls this before it knows whether its lookup found anything.
int validate_linkmsg(net_device* dev, const u8* tb[]) {
    if (!dev) return 0;
    if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) return -EINVAL;
    if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len) return -EINVAL;
    return 0;
}

// One message of a batch. nlh points into the caller's buffer and n is borrowed, so a request must
// not outlive the call that handles it.
struct request {
    net* n;
    u32 portid;
    const u8* nlh;
    u32 len;      // nlmsg_len
    std::vector<std::vector<u8>>* replies;
    u16 flags() const { return be16_load(nlh + 6); }
    u32 seq() const { return be32_load(nlh + 8); }
};

// Leaves ifname empty when there is no name attribute, so callers can test either. tb must have
// IFLA_MAX + 1 entries and ifname IFNAMSIZ bytes.
int parse_link(const request& r, const u8* tb[], ifinfomsg_k* ifm, char* ifname) {
    // The header was checked to hold a whole ifinfomsg.
    *ifm = ifinfomsg_load(r.nlh + NLMSG_HDRLEN);
    unsigned off = NLMSG_HDRLEN + NLMSG_ALIGN(IFINFOMSG_LEN);
    int err = nla_parse(tb, IFLA_MAX, r.nlh + off, int(r.len) - int(off), ifla_policy);
    if (err < 0) return err;
    if (tb[IFLA_IFNAME]) nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else ifname[0] = '\0';
    return 0;
}

int rtnl_setlink(const request& r) {
    const u8* tb[IFLA_MAX + 1];
    ifinfomsg_k ifm;
    char ifname[IFNAMSIZ];
    if (int err = parse_link(r, tb, &ifm, ifname)) return err;
    net_device* dev;
    // A positive index decides alone: if it matches nothing, the name is not tried, and the name
    // only travels on to do_setlink.
    if (ifm.index > 0) dev = __dev_get_by_index(r.n, ifm.index);
    else if (tb[IFLA_IFNAME]) dev = __dev_get_by_name(r.n, ifname);
    else return -EINVAL;
    if (!dev) return -ENODEV;
    if (int err = validate_linkmsg(dev, tb)) return err;
    return do_setlink(dev, ifm, tb, ifname, 0);
}

int rtnl_newlink(const request& r) {
    const u8* tb[IFLA_MAX + 1];
    ifinfomsg_k ifm;
    char ifname[IFNAMSIZ];
    if (int err = parse_link(r, tb, &ifm, ifname)) return err;
    net_device* dev = nullptr;
    if (ifm.index > 0) dev = __dev_get_by_index(r.n, ifm.index);
    else if (ifname[0]) dev = __dev_get_by_name(r.n, ifname);
    if (int err = validate_linkmsg(dev, tb)) return err;
    const u8* linkinfo[IFLA_INFO_MAX + 1] = {};
    if (tb[IFLA_LINKINFO]) {
        if (int err = nla_parse_nested(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy)) return err;
    }
    // No link kinds are registered here: a kind names nothing.
    if (dev) {
        // An existing device with both flags set gets -EEXIST, since the exclusive test comes
        // first. Without either flag the request acts like a set.
        if (r.flags() & NLM_F_EXCL) return -EEXIST;
        if (r.flags() & NLM_F_REPLACE) return -EOPNOTSUPP;
        if (linkinfo[IFLA_INFO_DATA]) return -EOPNOTSUPP;
        return do_setlink(dev, ifm, tb, ifname, 0);
    }
    // Without the create flag the answer is that the device is missing; with it, that creation is
    // not supported.
    if (!(r.flags() & NLM_F_CREATE)) return -ENODEV;
    return -EOPNOTSUPP;
}

// Only devices of a link kind can be deleted, and none is registered here.
int rtnl_dellink(const request& r) {
    const u8* tb[IFLA_MAX + 1];
    ifinfomsg_k ifm;
    char ifname[IFNAMSIZ];
    if (int err = parse_link(r, tb, &ifm, ifname)) return err;
    net_device* dev;
    if (ifm.index > 0) dev = __dev_get_by_index(r.n, ifm.index);
    else if (tb[IFLA_IFNAME]) dev = __dev_get_by_name(r.n, ifname);
    else return -EINVAL;
    if (!dev) return -ENODEV;
    return -EOPNOTSUPP;
}

int rtnl_getlink(const request& r) {
    const u8* tb[IFLA_MAX + 1];
    ifinfomsg_k ifm;
    char ifname[IFNAMSIZ];
    if (int err = parse_link(r, tb, &ifm, ifname)) return err;
    if (ifm.index <= 0) return -EINVAL;
    net_device* dev = __dev_get_by_index(r.n, ifm.index);
    if (!dev) return -ENODEV;
    nl_builder out;
    // The reply carries the request's sequence number and port, by which the requester matches it
    // to its question.
    rtnl_fill_ifinfo(&out, dev, RTM_NEWLINK, r.portid, r.seq(), 0, 0);
    r.replies->push_back(std::move(out.b));
    return 0;
}

// A dump walks the socket's own namespace.
void rtnl_dump_ifinfo(const request& r) {
    // Each device becomes a message of its own marked multi-part, and the done message closes the
    // series even when there are no devices.
    for (net_device* dev : net_devices(r.n)) {
        nl_builder out;
        rtnl_fill_ifinfo(&out, dev, RTM_NEWLINK, r.portid, r.seq(), 0, NLM_F_MULTI);
        r.replies->push_back(std::move(out.b));
    }
    nl_builder done;
    done.begin(NLMSG_DONE, NLM_F_MULTI, r.seq(), r.portid, 4);
    done.end();
    r.replies->push_back(std::move(done.b));
}

// The result is 0 or a negative errno, which the caller turns into an acknowledgement. Types below
// NLMSG_MIN_TYPE have been filtered out by the caller, so type - RTM_BASE does not go negative.
int rtnetlink_rcv_msg(const request& r, bool net_admin) {
    u16 type = be16_load(r.nlh + 4);
    if (type > RTM_MAX) return -EOPNOTSUPP;
    if (r.len < NLMSG_HDRLEN + 1) return 0;   // every message has a family byte
    // Message types come in groups of four: new, del, get, set. RTM_GETLINK is 18, and 18 - 16 =
    // 2, so 2 is a get, the one kind open to callers without net_admin.
    int kind = (type - RTM_BASE) & 3;
    if (kind != 2 && !net_admin) return -EPERM;
    bool link = type >= RTM_NEWLINK && type <= RTM_SETLINK;
    // Dumps are answered before the length check below because they do not read the ifinfomsg; a
    // family byte is enough.
    if (kind == 2 && (r.flags() & NLM_F_DUMP)) {   // either of the two bits asks for a dump
        if (!link) return -EOPNOTSUPP;
        rtnl_dump_ifinfo(r);
        return 0;
    }
    // The attributes of the family's table must not pass its maximum.
    unsigned min_len = NLMSG_HDRLEN + IFINFOMSG_LEN;
    if (!link) return -EOPNOTSUPP;
    if (r.len < min_len) return -EINVAL;
    if (r.len > min_len) {
        const u8* a = r.nlh + NLMSG_ALIGN(min_len);
        int rem = int(r.len) - int(NLMSG_ALIGN(min_len));
        while (rem >= int(NLA_HDRLEN) && nla_len_total(a) >= NLA_HDRLEN && int(nla_len_total(a)) <= rem) {
            // The raw type field is compared, so flag bits in it count too and push the value past
            // the maximum.
            if (be16_load(a + 2) > IFLA_MAX) return -EINVAL;
            int step = int(NLA_ALIGN(nla_len_total(a)));
            rem -= step;
            a += step;
        }
    }
    switch (type) {
    case RTM_NEWLINK: return rtnl_newlink(r);
    case RTM_SETLINK: return rtnl_setlink(r);
    case RTM_GETLINK: return rtnl_getlink(r);
    default: return rtnl_dellink(r);
    }
}

// A failed request is echoed whole after the error code, a successful one by its header alone:
// success gives a payload of 4 + 16 = 20 bytes and a message of 36.
void netlink_ack(const request& r, int err) {
    nl_builder out;
    u32 payload = 4 + (err ? r.len : NLMSG_HDRLEN);
    out.begin(NLMSG_ERROR, 0, r.seq(), r.portid, payload);
    u8* p = out.b.data() + out.msg_start + NLMSG_HDRLEN;
    be32_store(p, u32(err));
    std::memcpy(p + 4, r.nlh, err ? r.len : NLMSG_HDRLEN);
    // begin() rounded the payload up; cutting back to the exact size has to precede end(), which
    // takes the length from the buffer. A failed 33-byte request has payload 37, so 56 bytes
    // shrink to 53.
    out.b.resize(out.msg_start + NLMSG_HDRLEN + payload);
    out.end();
    r.replies->push_back(std::move(out.b));
}
}  // namespace

void rtnetlink_rcv_msgs(net* n, bool net_admin, u32 portid, const u8* data, size_t len,
                        std::vector<std::vector<u8>>* replies) {
    // The lock is held over the whole batch, so no other holder of it can change the devices
    // between two messages or between a lookup and its use.
    rtnl_lock();
    while (len >= NLMSG_HDRLEN) {
        u32 msglen = be32_load(data);
        // A length below the header size would not advance properly, and one beyond the data would
        // read outside it; either ends the batch, keeping the replies made so far.
        if (msglen < NLMSG_HDRLEN || len < msglen) break;
        request r{n, portid, data, msglen, replies};
        int err = 0;
        u16 type = be16_load(data + 4);
        if ((r.flags() & NLM_F_REQUEST) && type >= NLMSG_MIN_TYPE) err = rtnetlink_rcv_msg(r, net_admin);
        // An error is reported even when no acknowledgement was asked for, and the loop goes on
        // with the next message. Messages that are not requests run no handler but are still
        // acknowledged on demand.
        if ((r.flags() & NLM_F_ACK) || err) netlink_ack(r, err);
        size_t step = NLMSG_ALIGN(msglen);
        // The last message may lack its padding: 33 bytes left with length 33 give a step of 36,
        // and len is unsigned, so it would wrap without this clamp.
        if (step > len) step = len;
        data += step;
        len -= step;
    }
    rtnl_unlock();
}

void rtnetlink_rcv(sock* sk, const u8* data, size_t len) {
    std::vector<std::vector<u8>> replies;
    // Replies are gathered first and queued after the lock is released. The privilege is read once
    // and applies to every message in the buffer.
    rtnetlink_rcv_msgs(sk->sk_net, capable(CAP_NET_ADMIN), sk->portid, data, len, &replies);
    for (auto& m : replies) {
        sk_buff* skb = alloc_skb(unsigned(m.size()), GFP_KERNEL);
        if (!skb) {
            sk->sk_err = ENOBUFS;
            continue;
        }
        std::memcpy(skb_put(skb, unsigned(m.size())), m.data(), m.size());
        // A nonzero result means the socket did not take the buffer, so it is still ours to free.
        // Later replies are tried all the same.
        if (sock_queue_rcv_skb(sk, skb)) {
            sk->sk_err = ENOBUFS;
            kfree_skb(skb);
        }
    }
}
