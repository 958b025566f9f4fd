// The "MARK" target (revision 2) of both packet filters: the packet's mark
// becomes (mark & ~mask) ^ value, and the walk goes on.  Its data
// (8 bytes): mark, mask (u32 each).
#include "kern/module.h"
#include "kern/x_tables.h"

namespace {
unsigned mark_tg(sk_buff* skb, const xt_target_param* par) {
    u32 mark = be32_load(par->targinfo), mask = be32_load(par->targinfo + 4);
    skb->mark = (skb->mark & ~mask) ^ mark;
    return XT_CONTINUE;
}

xt_target mark_tg_reg = {.name = "MARK", .revision = 2, .family = NFPROTO_UNSPEC, .target = mark_tg,
                         .targetsize = 8, .me = THIS_MODULE};
}  // namespace

static int mark_tg_init() { return xt_register_target(&mark_tg_reg); }
static void mark_tg_exit() { xt_unregister_target(&mark_tg_reg); }

MODULE_DESC("xt_MARK", mark_tg_init, mark_tg_exit);
MODULE_IMPORT_CHECK(xt_register_target);
MODULE_IMPORT_CHECK(xt_unregister_target);
