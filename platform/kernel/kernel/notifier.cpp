// Notifier chains: callbacks in priority order (higher first, then in
// order of registration); a callback returning NOTIFY_STOP_MASK ends the walk.
#include <cinttypes>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "kern/active.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/notifier.h"
#include "kern/sync.h"

atomic_notifier_head panic_notifier_list;
blocking_notifier_head reboot_notifier_list;

namespace {

registry_lock& chains_lock() {
    static registry_lock m("notifier_chains_lock");
    return m;
}

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct notifier_state {
    // Chains that have had members, for the inventory.
    std::map<notifier_block**, std::string> chains;
    // The calls running in each registered block: unregistering it waits
    // for them (the kernel's RCU or rwsem around a chain walk).
    std::map<notifier_block*, std::shared_ptr<active_ref>> users;
};
notifier_state& S() {
    static notifier_state s;
    return s;
}

std::string chain_name(notifier_block** head) {
    if (head == &panic_notifier_list.head) return "panic";
    if (head == &reboot_notifier_list.head) return "reboot";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "chain %p", static_cast<void*>(head));
    return buf;
}

int chain_register(notifier_block** head, notifier_block* nb) {
    std::lock_guard<registry_lock> g(chains_lock());
    S().chains.emplace(head, chain_name(head));
    notifier_block** p = head;
    while (*p && (*p)->priority >= nb->priority) {
        if (*p == nb) return -EEXIST;
        p = &(*p)->next;
    }
    nb->next = *p;
    *p = nb;
    S().users[nb] = std::make_shared<active_ref>();
    return 0;
}

int chain_unregister(notifier_block** head, notifier_block* nb) {
    std::shared_ptr<active_ref> u;
    {
        std::lock_guard<registry_lock> g(chains_lock());
        notifier_block** p = head;
        while (*p && *p != nb) p = &(*p)->next;
        if (!*p) return -ENOENT;
        *p = nb->next;
        nb->next = nullptr;
        auto it = S().users.find(nb);
        if (it != S().users.end()) {
            u = std::move(it->second);
            S().users.erase(it);
        }
    }
    if (u) active_drain(u.get());
    return 0;
}

// The chain as it stands, each block held for the walk: a block
// unregistered meanwhile (by a callback, say) is skipped, and its
// unregistration waits for a call already in it.
int chain_call(notifier_block** head, unsigned long val, void* v) {
    std::vector<std::pair<notifier_block*, std::shared_ptr<active_ref>>> walk;
    {
        std::lock_guard<registry_lock> g(chains_lock());
        for (notifier_block* nb = *head; nb; nb = nb->next) {
            auto it = S().users.find(nb);
            if (it == S().users.end()) walk.push_back({nb, nullptr});   // a chain that keeps its own list
            else if (active_get(it->second.get())) walk.push_back({nb, it->second});
        }
    }
    int ret = NOTIFY_DONE;
    bool stopped = false;
    for (auto& [nb, u] : walk) {
        if (!stopped && !(u && active_dead(u.get()))) {
            ret = nb->notifier_call(nb, val, v);
            stopped = ret & NOTIFY_STOP_MASK;
        }
        if (u) active_put(u.get());
    }
    return ret;
}

void notifier_reset() {
    std::lock_guard<registry_lock> g(chains_lock());
    for (auto& [head, name] : S().chains) *head = nullptr;
    S() = {};
    panic_notifier_list.head = nullptr;
    reboot_notifier_list.head = nullptr;
}

struct NotifierBoot {
    NotifierBoot() {
        inventory_register_source("notifier", [](Inventory& inv) {
            std::lock_guard<registry_lock> g(chains_lock());
            for (auto& [head, name] : S().chains)
                for (notifier_block* nb = *head; nb; nb = nb->next) {
                    char buf[96];
                    std::snprintf(buf, sizeof(buf), "notifier: %s %p", name.c_str(), static_cast<void*>(nb));
                    inv.insert(buf);
                }
        });
    }
} notifier_boot;

}  // namespace

kernel_reset_hook(notifier_reset);

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* nb) { return chain_register(&nh->head, nb); }
int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* nb) {
    return chain_unregister(&nh->head, nb);
}
int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v) { return chain_call(&nh->head, val, v); }

int register_reboot_notifier(notifier_block* nb) {
    if (fault_should_fail("register_reboot_notifier")) return -ENOMEM;
    return chain_register(&reboot_notifier_list.head, nb);
}
int unregister_reboot_notifier(notifier_block* nb) { return chain_unregister(&reboot_notifier_list.head, nb); }
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v) { return chain_call(&nh->head, val, v); }
