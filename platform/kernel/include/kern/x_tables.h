// The packet filters' shared layer: match and target extensions found by
// family, name and revision (loaded as module "xt_NAME" when missing),
// and the netfilter socket options through which user space replaces
// tables and reads them.
#pragma once
#include "kern/inet.h"

struct module;

constexpr u8 NFPROTO_UNSPEC = 0;
constexpr unsigned XT_FUNCTION_MAXNAMELEN = 30;
constexpr unsigned XT_TABLE_MAXNAMELEN = 32;
constexpr unsigned XT_EXTENSION_NAME_LEN = 29;   // the name field of a match or target header
// Entries, matches and targets are aligned as a u64 is on the card.
constexpr unsigned XT_ALIGN(unsigned n) { return (n + 7u) & ~7u; }
// The header of a match or of a target inside an entry: size (u16), name
// (29 bytes), revision (u8).
constexpr unsigned XT_ENTRY_HDR_LEN = 32;
constexpr unsigned XT_CONTINUE = 0xFFFFFFFFu;   // a target's "go on with the next rule"
constexpr int XT_RETURN = -int(NF_REPEAT) - 1;
constexpr int NF_MAX_VERDICT = int(NF_STOP);

struct xt_match_param {
    const net_device* in;
    const net_device* out;
    const struct xt_match* match;
    const u8* matchinfo;        // the match's data in the entry (card byte order)
    int fragoff;
    unsigned thoff;
    unsigned hooknum;
    u8 family;
    bool* hotdrop;
};
struct xt_mtchk_param {
    const char* table;
    const u8* entryinfo;
    const struct xt_match* match;
    const u8* matchinfo;
    unsigned hook_mask;
    u8 family;
};
struct xt_target_param {
    const net_device* in;
    const net_device* out;
    unsigned hooknum;
    const struct xt_target* target;
    const u8* targinfo;
    u8 family;
};
struct xt_tgchk_param {
    const char* table;
    const u8* entryinfo;
    const struct xt_target* target;
    const u8* targinfo;
    unsigned hook_mask;
    u8 family;
};

struct xt_match {
    const char* name = "";
    u8 revision = 0;
    u8 family = NFPROTO_UNSPEC;
    bool (*match)(const sk_buff* skb, const xt_match_param* par) = nullptr;
    bool (*checkentry)(const xt_mtchk_param* par) = nullptr;
    unsigned matchsize = 0;
    const char* table = nullptr;   // only in this table
    unsigned hooks = 0;            // only at these hooks (0: any)
    u16 proto = 0;                 // only for this protocol
    module* me = nullptr;
};
struct xt_target {
    const char* name = "";
    u8 revision = 0;
    u8 family = NFPROTO_UNSPEC;
    // nullptr: the standard target (its verdict is in the entry).
    unsigned (*target)(sk_buff* skb, const xt_target_param* par) = nullptr;
    bool (*checkentry)(const xt_tgchk_param* par) = nullptr;
    unsigned targetsize = 0;
    const char* table = nullptr;
    unsigned hooks = 0;
    u16 proto = 0;
    module* me = nullptr;
};

int xt_register_match(xt_match* m);
void xt_unregister_match(xt_match* m);
int xt_register_target(xt_target* t);
void xt_unregister_target(xt_target* t);
// The extension of that family (or of any family), with a reference on
// its module; nullptr with *err -ENOENT (no such name, also after trying to
// load "xt_NAME") or -EPROTOTYPE (the name exists, not that revision).
const xt_match* xt_request_find_match(u8 af, const char* name, u8 revision, int* err);
const xt_target* xt_request_find_target(u8 af, const char* name, u8 revision, int* err);
void xt_put_match(const xt_match* m);
void xt_put_target(const xt_target* t);
// The highest revision registered for the name (-ENOENT, -EPROTONOSUPPORT
// when the asked revision is above it): the revision socket options.
int xt_find_revision(u8 af, const char* name, u8 revision, bool target, int* err);
// Size, table, hook and protocol restrictions, then the extension's own
// check: 0 or -EINVAL (each refusal printed as the kernel prints it).
int xt_check_match(const xt_mtchk_param* par, unsigned size, u16 proto, bool inv_proto);
int xt_check_target(const xt_tgchk_param* par, unsigned size, u16 proto, bool inv_proto);
const char* xt_prefix(u8 af);   // "ip", "ip6"

// ---- Netfilter socket options ---------------------------------------------------------
// A range of option numbers of one family; set and get run in process
// context with the caller's user buffer.
struct nf_sockopt_ops {
    int pf = 0;
    int set_optmin = 0, set_optmax = 0;   // [min, max)
    int (*set)(sock* sk, int optval, uaddr_t user, unsigned len) = nullptr;
    int get_optmin = 0, get_optmax = 0;
    int (*get)(sock* sk, int optval, uaddr_t user, int* len) = nullptr;
    module* owner = nullptr;
};
// 0, or -EBUSY when a range of the same family overlaps one registered.
int nf_register_sockopt(nf_sockopt_ops* reg);
void nf_unregister_sockopt(nf_sockopt_ops* reg);
// The option's handler, or -ENOPROTOOPT when none has that number.
int nf_setsockopt(sock* sk, u8 pf, int optval, uaddr_t opt, unsigned len);
int nf_getsockopt(sock* sk, u8 pf, int optval, uaddr_t opt, int* len);
// The namespace a socket option acts in: the socket's, else the caller's.
net* nf_sockopt_net(const sock* sk);
