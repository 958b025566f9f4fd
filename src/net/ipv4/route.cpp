// Route-cache hooks: a module outside the stack mirrors the IPv4 route
// cache (told of each entry installed or walked past, and of each entry
// about to be released) and may answer cached input lookups itself.  The
// three pointers are read without a lock wherever the kernel routes; the
// lookup pointer is never NULL.
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/route.h"

route_hook_add_fn route_hook_add = nullptr;
route_hook_del_fn route_hook_del = nullptr;
route_hook_lookup_fn route_hook_lookup = route_hook_lookup_dummy;

rtable* route_hook_lookup_dummy(short, short, __be32, __be32, u8) { return nullptr; }

void route_hook_register(route_hook_add_fn add, route_hook_del_fn del, route_hook_lookup_fn lookup) {
    __atomic_store_n(&route_hook_add, add, __ATOMIC_RELEASE);
    __atomic_store_n(&route_hook_del, del, __ATOMIC_RELEASE);
    __atomic_store_n(&route_hook_lookup, lookup ? lookup : route_hook_lookup_dummy, __ATOMIC_RELEASE);
}
EXPORT_SYMBOL(route_hook_register);

// Once this returns no call into the old hooks is running, so their module
// may go.
void route_hook_unregister() {
    __atomic_store_n(&route_hook_add, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&route_hook_del, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&route_hook_lookup, &route_hook_lookup_dummy, __ATOMIC_RELEASE);
    synchronize_net();
}
EXPORT_SYMBOL(route_hook_unregister);

namespace {
// The hooks carry interface indexes as shorts: the low 16 bits,
// sign-extended, which loses nothing up to 65535.  A larger index would
// name another device to the mirror (65538 reads as 2), so such entries
// and lookups stay with the kernel's cache.
bool index_fits(int idx) { return unsigned(idx) <= 0xFFFF; }
bool key_fits(const rtable* rt) { return index_fits(rt->fl.iif) && index_fits(rt->fl.oif); }
}  // namespace

// Every hook call runs inside an RCU read section, so that unregistration's
// grace period waits for it.
rtable* _route_hook_lookup(int iif, int oif, __be32 daddr, __be32 saddr, u8 tos) {
    if (!index_fits(iif) || !index_fits(oif)) return nullptr;
    rcu_read_lock();
    route_hook_lookup_fn fn = __atomic_load_n(&route_hook_lookup, __ATOMIC_ACQUIRE);
    rtable* rt = fn(short(iif), short(oif), daddr, saddr, tos);
    rcu_read_unlock();
    return rt;
}

void _route_hook_add(rtable* rt) {
    if (!key_fits(rt)) return;
    rcu_read_lock();
    if (route_hook_add_fn fn = __atomic_load_n(&route_hook_add, __ATOMIC_ACQUIRE)) {
        int err = fn(short(rt->fl.iif), short(rt->fl.oif), rt->fl.fl4_dst, rt->fl.fl4_src, rt->fl.fl4_tos, rt);
        // The addresses as the card's u32 of network order reads them.
        if (err < 0)
            printk(KERN_DEBUG "%s: add fail: %d %d %u %u %u\n", "_route_hook_add", rt->fl.iif, rt->fl.oif,
                   ntohl(rt->fl.fl4_dst), ntohl(rt->fl.fl4_src), unsigned(rt->fl.fl4_tos));
    }
    rcu_read_unlock();
}

void _route_hook_del(rtable* rt) {
    if (!key_fits(rt)) return;
    rcu_read_lock();
    if (route_hook_del_fn fn = __atomic_load_n(&route_hook_del, __ATOMIC_ACQUIRE))
        fn(short(rt->fl.iif), short(rt->fl.oif), rt->fl.fl4_dst, rt->fl.fl4_src, rt->fl.fl4_tos);
    rcu_read_unlock();
}
