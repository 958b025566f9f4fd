// What the fuzz targets check after each input: no packet buffer beyond
// those alive before it, and no BUG; either ends the run with the finding.
#pragma once
#include <cstdio>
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
