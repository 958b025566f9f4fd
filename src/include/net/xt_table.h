// The rule tables of the IPv4 and IPv6 packet filters: one engine over the
// card's entry layouts.  A table's rules are kept as the byte image user
// space wrote (big-endian), checked once when loaded; the walk reads them
// in place and keeps the counters beside them.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include "kern/x_tables.h"

// The card's counters record: pcnt, bcnt, 16 reserved bytes.
constexpr unsigned XT_COUNTERS_LEN = 32;
// The socket options of both filters.
constexpr int IPT_BASE_CTL = 64;
constexpr int IPT_SO_SET_REPLACE = 64, IPT_SO_SET_ADD_COUNTERS = 65, IPT_SO_SET_MAX = 65;
constexpr int IPT_SO_GET_INFO = 64, IPT_SO_GET_ENTRIES = 65, IPT_SO_GET_REVISION_MATCH = 66,
              IPT_SO_GET_REVISION_TARGET = 67, IPT_SO_GET_MAX = 67;
// Request headers, the same for both families on the card.
constexpr unsigned XT_REPLACE_LEN = 96;        // name, valid_hooks, num_entries, size, hook_entry[5],
                                               // underflow[5], num_counters, counters (user pointer), pad
constexpr unsigned XT_GETINFO_LEN = 84;        // name, valid_hooks, hook_entry[5], underflow[5], num_entries, size
constexpr unsigned XT_GET_ENTRIES_LEN = 40;    // name, size, pad
constexpr unsigned XT_COUNTERS_INFO_LEN = 40;  // name, num_counters, pad
constexpr unsigned XT_REVISION_LEN = 30;       // name[29], revision
constexpr unsigned XT_STANDARD_TARGET_LEN = 40;
constexpr unsigned XT_ERROR_TARGET_LEN = 64;

// Where a family's entry keeps its fields, and what only the family knows.
struct xt_family {
    u8 af;
    unsigned entry_size;         // the fixed part; matches start there
    unsigned ip_size;            // the address part at the entry's start
    unsigned off_proto, off_flags, off_invflags;
    unsigned off_target_offset, off_next_offset, off_comefrom, off_counters, off_acl_log;
    u8 flags_mask, invflags_mask, inv_proto, f_goto;
    // The address part against the packet: fragment offset and transport
    // offset found on the way; hotdrop for a packet too broken to judge.
    bool (*packet_match)(const sk_buff* skb, const u8* ip, const char* indev, const char* outdev, int* fragoff,
                         unsigned* thoff, bool* hotdrop);
    u32 (*packet_bytes)(const sk_buff* skb);   // what a match adds to bcnt
    void (*acl_log)(const sk_buff* skb, bool denied);
};

struct xt_rule {
    unsigned off = 0;
    unsigned target_offset = 0, next_offset = 0;
    bool acl_log = false;
    bool standard = false;       // the verdict is in the entry
    bool goto_ = false;
    int verdict = 0;
    unsigned jump = 0;           // a standard verdict >= 0: the rule it names
    const xt_target* target = nullptr;
    std::vector<std::pair<const xt_match*, unsigned>> matches;   // extension, its data's offset in the entry
};

struct xt_table_info {
    std::vector<u8> entries;
    unsigned size = 0, number = 0;
    unsigned hook_entry[NF_INET_NUMHOOKS] = {}, underflow[NF_INET_NUMHOOKS] = {};
    unsigned hook_rule[NF_INET_NUMHOOKS] = {}, underflow_rule[NF_INET_NUMHOOKS] = {};
    std::vector<xt_rule> rules;
    std::unique_ptr<std::atomic<u64>[]> pcnt, bcnt;
};

struct xt_table {
    const xt_family* fam = nullptr;
    const char* name = "";
    unsigned valid_hooks = 0;
    net* net_ = nullptr;
    xt_table_info* private_ = nullptr;   // read under RCU by the walk, replaced under lock
    std::mutex lock;
};

// Checks and compiles a blob of `number` entries (the kernel's own copy):
// 0, or -EINVAL (bad offsets, sizes, hooks, flags), -ELOOP (a chain loop,
// a bad verdict or jump), -ENOENT/-EPROTOTYPE (an unknown extension).
int xt_translate_table(const xt_family& fam, const char* table, unsigned valid_hooks, xt_table_info* info,
                       const u32 hook_entry[NF_INET_NUMHOOKS], const u32 underflow[NF_INET_NUMHOOKS], unsigned number);
void xt_free_table_info(xt_table_info* info);
// The walk of one hook: the verdict for skb.
unsigned xt_do_table(sk_buff* skb, unsigned hook, const net_device* in, const net_device* out, xt_table* table);

// Tables by family, namespace and name.
xt_table* xt_register_table(const xt_family& fam, net* n, const char* name, unsigned valid_hooks,
                            const std::vector<u8>& initial, const u32 hook_entry[NF_INET_NUMHOOKS], unsigned number,
                            int* err);
void xt_unregister_table(xt_table* t);
xt_table* xt_find_table(u8 af, net* n, const char* name);

// The socket options, over the caller's user buffer.
int xt_do_replace(const xt_family& fam, net* n, uaddr_t user, unsigned len);
int xt_do_add_counters(const xt_family& fam, net* n, uaddr_t user, unsigned len);
int xt_get_info(const xt_family& fam, net* n, uaddr_t user, int* len);
int xt_get_entries(const xt_family& fam, net* n, uaddr_t user, int* len);
int xt_get_revision(const xt_family& fam, int optval, uaddr_t user, int* len);
// The table's entries as a read returns them (counters summed in place).
std::vector<u8> xt_table_image(xt_table* t);
// Each rule's packets and bytes.
std::vector<std::pair<u64, u64>> xt_table_counters(xt_table* t);

// The standard and error targets (registered by each family).
unsigned xt_error_target(sk_buff* skb, const xt_target_param* par);
// An initial table: an ACCEPT policy for each valid hook, then the error entry.
std::vector<u8> xt_initial_table(const xt_family& fam, unsigned valid_hooks, u32 hook_entry[NF_INET_NUMHOOKS],
                                 unsigned* number);

// The two families' walks, as their hooks call them.
unsigned ipt_do_table(sk_buff* skb, unsigned hook, const net_device* in, const net_device* out, xt_table* table);
unsigned ip6t_do_table(sk_buff* skb, unsigned hook, const net_device* in, const net_device* out, xt_table* table);
const xt_family& ipt_family();
const xt_family& ip6t_family();

// What both families share around the engine: the inverse-flag test and
// the masked interface-name compare of the address part.
inline bool xt_fwinv(bool cond, u8 invflags, u8 flag) { return cond ^ bool(invflags & flag); }
inline bool xt_ifname_differs(const char* dev, const u8* name, const u8* mask) {
    unsigned ret = 0;
    for (int i = 0; i < 16; i++) ret |= (u8(dev[i]) ^ name[i]) & mask[i];
    return ret != 0;
}
// The filter table (LOCAL_IN, FORWARD, LOCAL_OUT) of a namespace.
constexpr unsigned XT_FILTER_VALID_HOOKS = 1u << NF_INET_LOCAL_IN | 1u << NF_INET_FORWARD | 1u << NF_INET_LOCAL_OUT;
int xt_filter_table_init(const xt_family& fam, net* n);
void xt_filter_table_exit(const xt_family& fam, net* n);
// The hooks' walk of the namespace's filter table (in's, else out's).
unsigned xt_filter_hook(const xt_family& fam, unsigned hooknum, sk_buff* skb, const net_device* in,
                        const net_device* out);
// The socket options (CAP_NET_ADMIN), in the socket's namespace.
int xt_set_ctl(const xt_family& fam, sock* sk, int cmd, uaddr_t user, unsigned len);
int xt_get_ctl(const xt_family& fam, sock* sk, int cmd, uaddr_t user, int* len);
