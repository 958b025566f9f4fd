// The filters' extension registry and the netfilter socket options.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "kern/errno.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "kern/x_tables.h"
#include "net/net_internal.h"

namespace {

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct xt_state {
    // Holds the registrants' own pointers, not copies, so an extension has to stay in memory until
    // it is unregistered.
    std::vector<xt_match*> xt_matches;     // under xt_lock
    std::vector<xt_target*> xt_targets;    // under xt_lock
    std::vector<nf_sockopt_ops*> sockopts;   // under sockopt_lock
};
xt_state st;
std::mutex xt_lock;
std::mutex sockopt_lock;

// Caller holds xt_lock. On success the extension comes back with a reference on its module. On
// failure err tells two cases apart: -ENOENT when no usable entry has the name, -EPROTOTYPE when
// the name exists with another revision. With only revision 0 registered, a request for revision 1
// gives -EPROTOTYPE.
template <typename T> T* find_ext(std::vector<T*>& list, u8 af, const char* name, u8 revision, int* err) {
    *err = -ENOENT;
    // An extension of the exact family wins over one registered for every family, whatever their
    // order in the list.
    for (u8 fam : {af, NFPROTO_UNSPEC}) {
        for (T* x : list) {
            if (x->family != fam || std::strcmp(x->name, name) != 0) continue;
            if (x->revision == revision) {
                // A module on its way out refuses the reference; the search goes on, since a later
                // entry may still serve.
                if (!try_module_get(x->me)) continue;
                *err = 0;
                return x;
            }
            *err = -EPROTOTYPE;
        }
        // For an unspecified family the second pass would only repeat the first.
        if (af == NFPROTO_UNSPEC) break;
    }
    return nullptr;
}

// Not registered yet: the extension's module may bring it.
template <typename T>
const T* request_find(std::vector<T*>& list, u8 af, const char* name, u8 revision, int* err) {
    {
        std::lock_guard<std::mutex> g(xt_lock);
        if (T* x = find_ext(list, af, name, revision, err)) return x;
    }
    // With -EPROTOTYPE the name is already registered in another revision, so no module load is
    // tried.
    if (*err != -ENOENT) return nullptr;
    // The name comes from the rule user space wrote: only a plain module
    // name may become one to load, never a path.
    bool plain = *name != 0;
    // The u8 cast matters: isalnum is undefined for negative char values. The name "tcp" passes
    // and becomes xt_tcp, while "../x" fails at its first dot and leaves err at -ENOENT.
    for (const char* c = name; *c; c++)
        plain &= std::isalnum(u8(*c)) || *c == '_' || *c == '-';
    if (!plain) return nullptr;
    // Runs with xt_lock released, because a module that registers its extension while loading
    // takes that lock, and std::mutex is not recursive. The result of the load is not looked at:
    // the second lookup decides.
    insmod(std::string("xt_") + name);
    std::lock_guard<std::mutex> g(xt_lock);
    return find_ext(list, af, name, revision, err);
}

// Tests a rule's use of an extension against the limits the extension declares; a zero or null
// table, hooks or proto means no limit of that kind. The size has to equal the declared one after
// XT_ALIGN, and ~0u as the declared size turns that test off.
template <typename T, typename P>
int check_ext(const char* kind, const T* x, const P* par, unsigned size, unsigned want, u16 proto, bool inv_proto) {
    if (XT_ALIGN(want) != size && want != ~0u) {
        printk(KERN_ERR "%s_tables: %s %s: invalid size %u != %u\n", xt_prefix(par->family), x->name, kind,
               XT_ALIGN(want), size);
        return -EINVAL;
    }
    if (x->table && std::strcmp(x->table, par->table)) {
        printk(KERN_ERR "%s_tables: %s %s: only valid in %s table, not %s\n", xt_prefix(par->family), x->name, kind,
               x->table, par->table);
        return -EINVAL;
    }
    // Any hook outside the allowed set fails. With hooks 0x0a, a mask of 0x02 leaves 0 and passes,
    // but 0x06 leaves 0x04 and is refused.
    if (x->hooks && (par->hook_mask & ~x->hooks) != 0) {
        printk(KERN_ERR "%s_tables: %s %s: bad hook_mask %#x/%#x\n", xt_prefix(par->family), x->name, kind,
               par->hook_mask, x->hooks);
        return -EINVAL;
    }
    // An inverted protocol is refused even when the number is equal, since "not TCP" matches just
    // the packets the extension cannot handle.
    if (x->proto && (x->proto != proto || inv_proto)) {
        printk(KERN_ERR "%s_tables: %s %s: only valid for protocol %u\n", xt_prefix(par->family), x->name, kind,
               x->proto);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

const char* xt_prefix(u8 af) { return af == NFPROTO_IPV6 ? "ip6" : af == NFPROTO_IPV4 ? "ip" : "x"; }

int xt_register_match(xt_match* m) {
    std::lock_guard<std::mutex> g(xt_lock);
    st.xt_matches.push_back(m);
    return 0;
}
// Drops every entry equal to m, so a pointer registered twice is gone after one call, and an
// unknown one changes nothing.
void xt_unregister_match(xt_match* m) {
    std::lock_guard<std::mutex> g(xt_lock);
    st.xt_matches.erase(std::remove(st.xt_matches.begin(), st.xt_matches.end(), m), st.xt_matches.end());
}
int xt_register_target(xt_target* t) {
    std::lock_guard<std::mutex> g(xt_lock);
    st.xt_targets.push_back(t);
    return 0;
}
void xt_unregister_target(xt_target* t) {
    std::lock_guard<std::mutex> g(xt_lock);
    st.xt_targets.erase(std::remove(st.xt_targets.begin(), st.xt_targets.end(), t), st.xt_targets.end());
}

// Each successful find is paired with one xt_put_match, which gives the module reference back. The
// list is passed by reference without the lock; its contents are read only once request_find holds
// it.
const xt_match* xt_request_find_match(u8 af, const char* name, u8 revision, int* err) {
    return request_find(st.xt_matches, af, name, revision, err);
}
const xt_target* xt_request_find_target(u8 af, const char* name, u8 revision, int* err) {
    return request_find(st.xt_targets, af, name, revision, err);
}
void xt_put_match(const xt_match* m) { module_put(m->me); }
void xt_put_target(const xt_target* t) { module_put(t->me); }

// Returns 1 when the name exists in any revision, with err telling whether the asked one is above
// the highest. With 1 as the highest, asking for 2 returns 1 and sets -EPROTONOSUPPORT. No module
// is loaded and no reference taken.
int xt_find_revision(u8 af, const char* name, u8 revision, bool target, int* err) {
    std::lock_guard<std::mutex> g(xt_lock);
    // Starts below zero because 0 is a valid revision.
    int best = -1;
    auto scan = [&](const auto& list) {
        for (const auto* x : list)
            if ((x->family == af || x->family == NFPROTO_UNSPEC) && std::strcmp(x->name, name) == 0)
                best = std::max(best, int(x->revision));
    };
    if (target) scan(st.xt_targets);
    else scan(st.xt_matches);
    if (best < 0) {
        *err = -ENOENT;
        return 0;
    }
    *err = revision > best ? -EPROTONOSUPPORT : 0;
    return 1;
}

int xt_check_match(const xt_mtchk_param* par, unsigned size, u16 proto, bool inv_proto) {
    const xt_match* m = par->match;
    if (int err = check_ext("match", m, par, size, m->matchsize, proto, inv_proto)) return err;
    // The extension's own check comes last, after the size, table, hook and protocol tests have
    // passed; its false becomes -EINVAL.
    if (m->checkentry && !m->checkentry(par)) return -EINVAL;
    return 0;
}

int xt_check_target(const xt_tgchk_param* par, unsigned size, u16 proto, bool inv_proto) {
    const xt_target* t = par->target;
    if (int err = check_ext("target", t, par, size, t->targetsize, proto, inv_proto)) return err;
    if (t->checkentry && !t->checkentry(par)) return -EINVAL;
    return 0;
}

// ---- Socket options -----------------------------------------------------------------------
namespace {
// Ranges are half-open, so neighbours may touch: 64 to 68 and 68 to 70 do not overlap, 64 to 68
// and 67 to 70 do. An empty range of 0 to 0 overlaps nothing that starts at 0 or above.
bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

// The handler of (pf, optval) with a reference on its owner.
nf_sockopt_ops* nf_sockopt_find(u8 pf, int optval, bool get) {
    std::lock_guard<std::mutex> g(sockopt_lock);
    for (nf_sockopt_ops* ops : st.sockopts) {
        if (ops->pf != pf) continue;
        bool in = get ? (optval >= ops->get_optmin && optval < ops->get_optmax)
                      : (optval >= ops->set_optmin && optval < ops->set_optmax);
        // Registration keeps ranges of one family apart, so the first hit settles the search. If
        // its module is going away, the option counts as unknown.
        if (in) return try_module_get(ops->owner) ? ops : nullptr;
    }
    return nullptr;
}
}  // namespace

int nf_register_sockopt(nf_sockopt_ops* reg) {
    std::lock_guard<std::mutex> g(sockopt_lock);
    for (nf_sockopt_ops* ops : st.sockopts)
        if (ops->pf == reg->pf && (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
                                   overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax)))
            return -EBUSY;
    st.sockopts.push_back(reg);
    return 0;
}

void nf_unregister_sockopt(nf_sockopt_ops* reg) {
    std::lock_guard<std::mutex> g(sockopt_lock);
    st.sockopts.erase(std::remove(st.sockopts.begin(), st.sockopts.end(), reg), st.sockopts.end());
}

int nf_setsockopt(sock* sk, u8 pf, int optval, uaddr_t opt, unsigned len) {
    nf_sockopt_ops* ops = nf_sockopt_find(pf, optval, false);
    if (!ops) return -ENOPROTOOPT;
    // The handler runs without sockopt_lock; the reference taken by the find keeps its module
    // loaded until the put below.
    int rc = ops->set(sk, optval, opt, len);
    module_put(ops->owner);
    return rc;
}

int nf_getsockopt(sock* sk, u8 pf, int optval, uaddr_t opt, int* len) {
    nf_sockopt_ops* ops = nf_sockopt_find(pf, optval, true);
    if (!ops) return -ENOPROTOOPT;
    int rc = ops->get(sk, optval, opt, len);
    module_put(ops->owner);
    return rc;
}

net* nf_sockopt_net(const sock* sk) { return sk && sk->sk_net ? sk->sk_net : current_net(); }

void xt_core_reset() {
    // Takes xt_lock before sockopt_lock; code that needs both must keep this order. Only the lists
    // are emptied, the registered objects belong to their registrants.
    std::lock_guard<std::mutex> g(xt_lock);
    std::lock_guard<std::mutex> o(sockopt_lock);
    st = {};
}

EXPORT_SYMBOL(xt_register_match);
EXPORT_SYMBOL(xt_unregister_match);
EXPORT_SYMBOL(xt_register_target);
EXPORT_SYMBOL(xt_unregister_target);
EXPORT_SYMBOL(nf_register_sockopt);
EXPORT_SYMBOL(nf_unregister_sockopt);
