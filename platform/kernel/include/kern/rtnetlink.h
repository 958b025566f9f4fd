// Routing netlink: message and attribute layout (host order, which is
// big-endian on the card), the attribute parser and builder, and the link
// messages.  Link attribute numbers are the card's: the kernel's above 19
// moved up to make room for the VRF attributes.
#pragma once
#include <string>
#include <vector>
#include "kern/netdevice.h"

struct sock;

constexpr unsigned NLMSG_HDRLEN = 16, NLA_HDRLEN = 4, IFINFOMSG_LEN = 16;
inline unsigned NLMSG_ALIGN(unsigned n) { return (n + 3) & ~3u; }
inline unsigned NLA_ALIGN(unsigned n) { return (n + 3) & ~3u; }
constexpr u16 NLMSG_NOOP = 1, NLMSG_ERROR = 2, NLMSG_DONE = 3, NLMSG_MIN_TYPE = 0x10;
constexpr u16 NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_ROOT = 0x100, NLM_F_MATCH = 0x200,
              NLM_F_DUMP = 0x300, NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200, NLM_F_CREATE = 0x400;
constexpr u16 RTM_BASE = 16, RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19, RTM_MAX = 79;
constexpr u16 NLA_F_NESTED = 0x8000, NLA_F_NET_BYTEORDER = 0x4000, NLA_TYPE_MASK = 0x3FFF;

enum {
    IFLA_UNSPEC, IFLA_ADDRESS, IFLA_BROADCAST, IFLA_IFNAME, IFLA_MTU, IFLA_LINK, IFLA_QDISC, IFLA_STATS,
    IFLA_COST, IFLA_PRIORITY, IFLA_MASTER, IFLA_WIRELESS, IFLA_PROTINFO, IFLA_TXQLEN, IFLA_MAP, IFLA_WEIGHT,
    IFLA_OPERSTATE, IFLA_LINKMODE, IFLA_LINKINFO, IFLA_NET_NS_PID,
    IFLA_VRF = 20,            // move to the namespace of a VRF id
    IFLA_IFALIAS = 21,
    IFLA_RESERVED_22 = 22,    // accepted and ignored
    IFLA_NS_PID_SKIP = 23,    // present: no IFLA_NET_NS_PID move in this request
    IFLA_NUM_VF = 24,
    IFLA_VFINFO_LIST = 25,
    IFLA_MAX = 25,
};
enum { IFLA_INFO_UNSPEC, IFLA_INFO_KIND, IFLA_INFO_DATA, IFLA_INFO_XSTATS, IFLA_INFO_MAX = 3 };
constexpr unsigned RTNL_LINK_IFMAP_LEN = 32, RTNL_LINK_STATS_LEN = 112;

// ---- Attributes ------------------------------------------------------------------------------
// An attribute is a pointer to its header inside a buffer that the parser
// has checked: the header and the whole length lie inside it.
inline u16 nla_len_total(const u8* a) { return be16_load(a); }
inline int nla_len(const u8* a) { return int(be16_load(a)) - int(NLA_HDRLEN); }
inline int nla_type(const u8* a) { return be16_load(a + 2) & NLA_TYPE_MASK; }
inline const u8* nla_data(const u8* a) { return a + NLA_HDRLEN; }
inline u32 nla_get_u32(const u8* a) { return be32_load(nla_data(a)); }
inline u8 nla_get_u8(const u8* a) { return *nla_data(a); }
// Copies the string (at most size-1 bytes, up to its NUL) with a NUL.
size_t nla_strlcpy(char* dst, const u8* a, size_t size);

enum nla_kind { NLA_UNSPEC, NLA_U8, NLA_U16, NLA_U32, NLA_U64, NLA_STRING, NLA_FLAG, NLA_MSECS, NLA_NESTED,
                NLA_NESTED_COMPAT, NLA_NUL_STRING, NLA_BINARY };
struct nla_policy {
    nla_kind type = NLA_UNSPEC;
    u16 len = 0;
};
// The kernel's nla_parse: tb[1..maxtype] get the last attribute of each
// type; a policy violation is -ERANGE (-EINVAL for a bad nested header);
// bytes left after the last whole attribute are reported and ignored.
int nla_parse(const u8* tb[], int maxtype, const u8* head, int len, const nla_policy* policy);
int nla_parse_nested(const u8* tb[], int maxtype, const u8* nla, const nla_policy* policy);

// A message being built (one reply).
struct nl_builder {
    std::vector<u8> b;
    size_t msg_start = 0;
    void begin(u16 type, u16 flags, u32 seq, u32 pid, unsigned hdrlen);
    void put(int type, const void* data, unsigned len);
    void put_u32(int type, u32 v);
    void put_u8(int type, u8 v);
    void put_string(int type, const std::string& s);   // with its NUL
    void end();   // writes the message length
};

// ---- Link messages ---------------------------------------------------------------------------
struct ifinfomsg_k {
    u8 family = 0;
    u16 type = 0;
    s32 index = 0;
    u32 flags = 0, change = 0;
};
ifinfomsg_k ifinfomsg_load(const u8* p);
// The link attribute policy and the card's link change (do_setlink).
extern const nla_policy ifla_policy[IFLA_MAX + 1];
int do_setlink(net_device* dev, const ifinfomsg_k& ifm, const u8* tb[], const char* ifname, int modified);
// The card's move into a VRF namespace that keeps the name, the index and
// the sysfs entry (the group's names and indexes are unique already).
int dev_change_net_namespace_nosysfs(net_device* dev, net* n);
// The kernel's namespace of a process for IFLA_NET_NS_PID (a reference),
// or ERR_PTR(-ESRCH).
net* get_net_ns_by_pid(u32 pid);
// A link message of dev (RTM_NEWLINK) appended to out.
void rtnl_fill_ifinfo(nl_builder* out, net_device* dev, u16 type, u32 pid, u32 seq, u32 change, u16 flags);
// Handles one buffer of netlink messages as sent by sk (its namespace,
// its sender's capabilities): the replies, errors and acknowledgements it
// produces are appended to *replies, one message each.
void rtnetlink_rcv_msgs(net* n, bool net_admin, u32 portid, const u8* data, size_t len,
                        std::vector<std::vector<u8>>* replies);
