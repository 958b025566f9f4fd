// What the fuzz targets check after each input: no packet buffer beyond
// those alive before it, and no BUG; either ends the run with the finding.
#pragma once
#include <cstdio>
#include <vector>
#include "hw/card.h"
#include "hw/model.h"
#include "kern/net_namespace.h"
#include "kern/printk.h"
#include "kern/skbuff.h"

inline void fuzz_check_after_input(long live_before) {
    if (skb_live_count() != live_before) {
        std::fprintf(stderr, "packet buffers leaked: %ld\n", skb_live_count() - live_before);
        __builtin_trap();
    }
    if (bug_count()) {
        std::fputs(log_text().c_str(), stderr);
        __builtin_trap();
    }
}

// Every namespace's reference count, in list order: an input must leave
// them as it found them.
inline std::vector<int> fuzz_net_refs() {
    std::vector<int> counts;
    for_each_net(n) counts.push_back(atomic_read(&n->count));
    return counts;
}
inline void fuzz_check_net_refs(const std::vector<int>& before) {
    size_t i = 0;
    for_each_net(n) {
        if (i >= before.size() || atomic_read(&n->count) != before[i]) {
            std::fprintf(stderr, "namespace %d references changed\n", n->vrfid);
            __builtin_trap();
        }
        i++;
    }
}

// The kernel's warnings reach the serial console, whose models keep every
// register access: forget them, as a long run would otherwise grow.
inline void fuzz_forget_console_log(Card* card) {
    for (const char* m : {"ccsr", "uart0", "uart1"})
        if (auto* hw = card->model<HwModel>(m)) hw->clear_log();
}
