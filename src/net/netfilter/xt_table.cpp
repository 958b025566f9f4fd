// The rule-table engine of both packet filters over the card's entry
// layouts: loading (every offset, size, hook, jump and chain checked before
// anything is read through it), the walk with its counters and ACL log,
// and the socket options that replace tables, add to their counters and
// read them back.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include "kern/errno.h"
#include "kern/machdep.h"
#include "kern/memory.h"
#include "kern/printk.h"
#include "kern/task.h"
#include "net/xt_table.h"

namespace {

std::mutex tables_lock;
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct xt_state {
    std::vector<xt_table*> tables;
};
xt_state st;

// A name field of `len` bytes as a string, never past the field.
std::string field_name(const u8* p, unsigned len) {
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), len));
}

// Looks at the address part alone. A rule with matches can still pass, so callers also compare
// target_offset with entry_size to know that no matches sit in between.
bool unconditional(const xt_family& fam, const u8* e) {
    for (unsigned i = 0; i < fam.ip_size; i++)
        if (e[i]) return false;
    return true;
}

// May run twice on one rule: xt_translate_table releases after a failed load, and the caller's
// xt_free_table_info then goes over the same rules. Clearing the pointers here stops a second put.
// A null match or target is one the load did not reach or did not find.
void release_rule(xt_rule& r) {
    for (auto& [m, off] : r.matches)
        if (m) xt_put_match(m);
    r.matches.clear();
    if (r.target) xt_put_target(r.target);
    r.target = nullptr;
}

// Pass one: every entry's offsets within the blob and within itself, and
// which entries the hooks name.
int check_entry_sizes(const xt_family& fam, xt_table_info* info, const u32* hook_entry, const u32* underflow,
                      unsigned valid_hooks, unsigned number) {
    const u8* base = info->entries.data();
    const unsigned size = info->size;
    // No entry can start at this value, so it marks a hook whose rule has not been met; the last
    // loop looks for it.
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) info->hook_entry[h] = info->underflow[h] = 0xFFFFFFFFu;
    for (unsigned off = 0; off < size;) {
        const u8* e = base + off;
        // The fixed part must fit, with bytes to spare, before its fields are read. Since off is
        // below size, the subtraction cannot wrap, where off + entry_size might.
        if (off % 8 || size - off <= fam.entry_size) return -EINVAL;
        unsigned next = be16_load(e + fam.off_next_offset), tgt = be16_load(e + fam.off_target_offset);
        // next must cover the fixed part and a target header and stay within the blob, which also
        // keeps the loop moving forward. tgt must leave room for that header, so the size read at
        // e + tgt is inside the entry.
        if (next < fam.entry_size + XT_ENTRY_HDR_LEN || next > size - off) return -EINVAL;
        if (tgt < fam.entry_size || tgt > next - XT_ENTRY_HDR_LEN) return -EINVAL;
        unsigned tsize = be16_load(e + tgt);
        if (tsize < XT_ENTRY_HDR_LEN || tsize > next - tgt) return -EINVAL;
        xt_rule r;
        // The matches must fill the gap between fixed part and target exactly: each is at least a
        // header long and none may cross tgt, so the loop ends with m equal to tgt.
        for (unsigned m = fam.entry_size; m < tgt;) {
            if (tgt - m < XT_ENTRY_HDR_LEN) return -EINVAL;
            unsigned msize = be16_load(e + m);
            if (msize < XT_ENTRY_HDR_LEN || msize > tgt - m) return -EINVAL;
            r.matches.push_back({nullptr, m});
            m += msize;
        }
        // This rule is not in the list yet, so its index is the list's present size. Several hooks
        // may name one entry, and one entry may be both a hook's start and its underflow.
        for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) {
            if (!(valid_hooks & (1u << h))) continue;
            if (off == hook_entry[h]) info->hook_entry[h] = off, info->hook_rule[h] = unsigned(info->rules.size());
            if (off == underflow[h]) info->underflow[h] = off, info->underflow_rule[h] = unsigned(info->rules.size());
        }
        r.off = off;
        r.target_offset = tgt;
        r.next_offset = next;
        r.acl_log = e[fam.off_acl_log] != 0;
        r.goto_ = e[fam.off_flags] & fam.f_goto;
        info->rules.push_back(std::move(r));
        if (info->rules.size() > number) return -EINVAL;
        off += next;
    }
    if (info->rules.size() != number) return -EINVAL;
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) {
        if (!(valid_hooks & (1u << h))) continue;
        if (info->hook_entry[h] == 0xFFFFFFFFu || info->underflow[h] == 0xFFFFFFFFu) return -EINVAL;
    }
    return 0;
}

// The standard target's verdict (its size checked first), and where a
// jump lands: only ever at the start of an entry.
int read_verdicts(const xt_family& fam, xt_table_info* info) {
    const u8* base = info->entries.data();
    for (xt_rule& r : info->rules) {
        const u8* t = base + r.off + r.target_offset;
        if (field_name(t + 2, XT_EXTENSION_NAME_LEN) != "") continue;
        if (be16_load(t) != XT_STANDARD_TARGET_LEN) return -EINVAL;
        r.standard = true;
        // Zero or more is a byte offset from the start of the blob. Below zero is a verdict stored
        // as -verdict - 1, so -1 is NF_DROP and -2 is NF_ACCEPT.
        r.verdict = int(be32_load(t + XT_ENTRY_HDR_LEN));
        if (r.verdict >= 0) {
            // Pass one appended the rules in rising offset, so a binary search works. The index
            // found goes into r.jump, which spares the packet walk the search.
            auto it = std::lower_bound(info->rules.begin(), info->rules.end(), unsigned(r.verdict),
                                       [](const xt_rule& a, unsigned off) { return a.off < off; });
            if (it == info->rules.end() || it->off != unsigned(r.verdict)) return -ELOOP;
            r.jump = unsigned(it - info->rules.begin());
        } else if (r.verdict < -NF_MAX_VERDICT - 1) {
            return -ELOOP;
        }
    }
    return 0;
}

// A base chain's underflow is where a return from it lands: it must end
// the walk, so only an unconditional accept or drop will do.
int check_underflows(const xt_family& fam, const xt_table_info* info, unsigned valid_hooks) {
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) {
        if (!(valid_hooks & (1u << h))) continue;
        const xt_rule& r = info->rules[info->underflow_rule[h]];
        if (!unconditional(fam, info->entries.data() + r.off) || r.target_offset != fam.entry_size || !r.standard ||
            (r.verdict != -int(NF_DROP) - 1 && r.verdict != -int(NF_ACCEPT) - 1))
            return -EINVAL;
    }
    return 0;
}

// Follows every chain from each hook: a rule reached again while its own
// chain is still being walked is a loop.  Records in comefrom which hooks
// reach each rule.  Falling off the last rule is refused too.
int mark_source_chains(const xt_family& fam, xt_table_info* info, unsigned valid_hooks, std::vector<u32>* comefrom) {
    const unsigned n = info->number;
    constexpr unsigned none = ~0u;
    std::vector<u8> on_path(n, 0);
    // back[i] is the rule from which the walk came to i. It takes the place of a recursion stack,
    // so deep chains need no deep calls. A hook's first rule points to itself, which marks the
    // bottom.
    std::vector<unsigned> back(n, none);
    comefrom->assign(n, 0);
    for (unsigned hook = 0; hook < NF_INET_NUMHOOKS; hook++) {
        if (!(valid_hooks & (1u << hook))) continue;
        unsigned pos = info->hook_rule[hook];
        back[pos] = pos;
        for (;;) {
            const xt_rule& r = info->rules[pos];
            // A rule marked for this hook but no longer on the path leads into a chain already
            // explored, so the walk turns back instead of repeating it. A rule still on the path
            // is marked too, hence the loop test comes first.
            bool visited = (*comefrom)[pos] & (1u << hook);
            if (on_path[pos]) {
                printk("iptables: loop hook %u pos %u %08X.\n", hook, r.off, (*comefrom)[pos]);
                return -ELOOP;
            }
            (*comefrom)[pos] |= 1u << hook;
            on_path[pos] = 1;
            // Only a rule that every packet hits ends a chain; a conditional accept does not,
            // since a packet that misses it goes on.
            bool ends = r.target_offset == fam.entry_size && r.standard && r.verdict < 0 &&
                        unconditional(fam, info->entries.data() + r.off);
            if (ends || visited) {
                // Return: back through the rules walked in a row to the
                // jump that led here, then on past it.
                unsigned oldpos;
                // Example: rule 0 jumps to 2, rule 2 runs on to 3, and 3 returns. From 3 the walk
                // steps back to 2 (one apart, so go on), then to 0 (not one apart, so this was the
                // jump), and continues at rule 1 with back[1] = 0. If rule 1 ends the chain, the
                // walk steps back to 0, whose back is itself, and the hook is done.
                do {
                    on_path[pos] = 0;
                    oldpos = pos;
                    pos = back[oldpos];
                    back[oldpos] = none;
                    if (pos == oldpos) goto next_hook;
                } while (oldpos == pos + 1);
                if (pos + 1 >= n) return -ELOOP;
                back[pos + 1] = pos;
                pos++;
            } else {
                unsigned newpos = (r.standard && r.verdict >= 0) ? r.jump : pos + 1;
                if (newpos >= n) return -ELOOP;
                back[newpos] = pos;
                pos = newpos;
            }
        }
    next_hook:;
    }
    return 0;
}

// Binds a rule to its extensions, relying on the sizes pass one has proved. m and r.target are
// stored before their checks run, so release_rule can put them when a check fails. hook_mask comes
// from mark_source_chains and tells an extension from which hooks the rule can be reached.
int find_check_entry(const xt_family& fam, const char* table, xt_table_info* info, xt_rule& r, u32 hook_mask) {
    const u8* e = info->entries.data() + r.off;
    if ((e[fam.off_flags] & ~fam.flags_mask) || (e[fam.off_invflags] & ~fam.invflags_mask)) return -EINVAL;
    u16 proto = be16_load(e + fam.off_proto);
    bool inv_proto = e[fam.off_invflags] & fam.inv_proto;
    int err = 0;
    for (auto& [m, off] : r.matches) {
        const u8* h = e + off;
        std::string name = field_name(h + 2, XT_EXTENSION_NAME_LEN);
        m = xt_request_find_match(fam.af, name.c_str(), h[31], &err);
        if (!m) return err;
        xt_mtchk_param par{table, e, m, h + XT_ENTRY_HDR_LEN, hook_mask, fam.af};
        if ((err = xt_check_match(&par, be16_load(h) - XT_ENTRY_HDR_LEN, proto, inv_proto))) return err;
    }
    const u8* t = e + r.target_offset;
    std::string name = field_name(t + 2, XT_EXTENSION_NAME_LEN);
    r.target = xt_request_find_target(fam.af, name.c_str(), t[31], &err);
    if (!r.target) return err;
    xt_tgchk_param par{table, e, r.target, t + XT_ENTRY_HDR_LEN, hook_mask, fam.af};
    return xt_check_target(&par, be16_load(t) - XT_ENTRY_HDR_LEN, proto, inv_proto);
}

xt_table_info* xt_alloc_table_info(unsigned size) {
    // The kernel's limit: a table larger than memory is refused.
    if ((((size + 63u) & ~63u) >> 12) + 2 > totalram_pages) return nullptr;
    auto* info = new (std::nothrow) xt_table_info;
    if (!info) return nullptr;
    try {
        info->entries.resize(size);
    } catch (const std::bad_alloc&) {
        delete info;
        return nullptr;
    }
    info->size = size;
    return info;
}

void get_counters(const xt_table_info* info, std::vector<u8>* out) {
    out->assign(size_t(info->number) * XT_COUNTERS_LEN, 0);
    for (unsigned i = 0; i < info->number; i++) {
        be64_store(out->data() + i * XT_COUNTERS_LEN, info->pcnt[i].load());
        be64_store(out->data() + i * XT_COUNTERS_LEN + 8, info->bcnt[i].load());
    }
}

xt_table* find_table_locked(u8 af, net* n, const std::string& name) {
    for (xt_table* t : st.tables)
        if (t->fam->af == af && t->net_ == n && name == t->name) return t;
    return nullptr;
}

// Swaps the rules in; the walks still on the old ones finish before the
// caller reads their counters.
xt_table_info* xt_replace_table(xt_table* t, unsigned num_counters, xt_table_info* newinfo, int* err) {
    xt_table_info* old;
    {
        // On success the caller owns the old rules; on failure it still owns newinfo. num_counters
        // must equal the old rule count, because one record per old rule goes back to the user;
        // another count gives -EAGAIN.
        std::lock_guard<std::mutex> g(t->lock);
        old = t->private_;
        if (num_counters != old->number) {
            *err = -EAGAIN;
            return nullptr;
        }
        rcu_assign_pointer(t->private_, newinfo);
    }
    // Waits outside the table lock. Once it returns, no walk still holds old, so its counters are
    // final and the caller may free it.
    synchronize_net();
    return old;
}

std::string request_name(const u8* p) { return field_name(p, XT_TABLE_MAXNAMELEN - 1); }

}  // namespace

// Each pass leans on the ones before: verdicts need proven sizes, the chain walk needs resolved
// jumps, and the extensions need the hook masks. On failure the extensions are released, but info
// remains the caller's to free. info must not be published before this succeeds.
int xt_translate_table(const xt_family& fam, const char* table, unsigned valid_hooks, xt_table_info* info,
                       const u32 hook_entry[NF_INET_NUMHOOKS], const u32 underflow[NF_INET_NUMHOOKS], unsigned number) {
    info->number = number;
    info->rules.clear();
    int err = check_entry_sizes(fam, info, hook_entry, underflow, valid_hooks, number);
    if (!err) err = read_verdicts(fam, info);
    if (!err) err = check_underflows(fam, info, valid_hooks);
    std::vector<u32> comefrom;
    if (!err) err = mark_source_chains(fam, info, valid_hooks, &comefrom);
    for (size_t i = 0; !err && i < info->rules.size(); i++) err = find_check_entry(fam, table, info, info->rules[i], comefrom[i]);
    if (err) {
        for (xt_rule& r : info->rules) release_rule(r);
        return err;
    }
    // Loaded: every counters record zeroed (reserved bytes included), the
    // reaching hooks in comefrom, the log byte as written.
    for (unsigned i = 0; i < number; i++) {
        u8* e = info->entries.data() + info->rules[i].off;
        std::memset(e + fam.off_counters, 0, XT_COUNTERS_LEN);
        be32_store(e + fam.off_comefrom, comefrom[i]);
    }
    info->pcnt.reset(new std::atomic<u64>[number]());
    info->bcnt.reset(new std::atomic<u64>[number]());
    return 0;
}

// Gives up the extension references along with the rules. No walk may still be on info, so rules
// that were published need a synchronize_net first.
void xt_free_table_info(xt_table_info* info) {
    if (!info) return;
    for (xt_rule& r : info->rules) release_rule(r);
    delete info;
}

unsigned xt_do_table(sk_buff* skb, unsigned hook, const net_device* in, const net_device* out, xt_table* table) {
    // A missing device leaves an empty name. strncpy pads with zeros, so all 16 bytes are set for
    // the masked compare.
    char indev[16] = {}, outdev[16] = {};
    if (in) std::strncpy(indev, in->name, sizeof indev);
    if (out) std::strncpy(outdev, out->name, sizeof outdev);
    int fragoff = 0;
    unsigned thoff = 0;
    bool hotdrop = false;
    unsigned verdict = NF_DROP;
    // Held for the whole walk, because replaced rules are freed once the readers have left. The
    // pointer is fetched once, so a packet is judged by one set of rules even if a replace comes
    // in between.
    rcu_read_lock();
    const xt_table_info* info = rcu_dereference(table->private_);
    const xt_family& fam = *table->fam;
    const u8* base = info->entries.data();
    unsigned idx = info->hook_rule[hook];
    // The rules to come back to after each jump into a user chain.
    std::vector<unsigned> back;
    for (;;) {
        // Loading proved every road ends on a rule; this only keeps a
        // broken table from taking the walk past its end.
        if (idx >= info->number) {
            verdict = NF_DROP;
            break;
        }
        const xt_rule& r = info->rules[idx];
        const u8* e = base + r.off;
        bool hit = fam.packet_match(skb, e, indev, outdev, &fragoff, &thoff, &hotdrop);
        for (size_t i = 0; hit && i < r.matches.size(); i++) {
            const auto& [m, off] = r.matches[i];
            xt_match_param par{in, out, m, e + off + XT_ENTRY_HDR_LEN, fragoff, thoff, hook, fam.af, &hotdrop};
            hit = m->match(skb, &par);
        }
        if (!hit) {
            if (hotdrop) break;
            idx++;
            continue;
        }
        // Counted for each rule hit, jumps included, and before a target gets the packet. Relaxed
        // order is enough for plain tallies.
        info->pcnt[idx].fetch_add(1, std::memory_order_relaxed);
        info->bcnt[idx].fetch_add(fam.packet_bytes(skb), std::memory_order_relaxed);
        if (r.standard) {
            int v = r.verdict;
            // A drop is logged as denied; any other standard verdict, jumps and returns included,
            // as permitted.
            if (r.acl_log && net_ratelimit()) fam.acl_log(skb, v == -int(NF_DROP) - 1);
            if (v < 0) {
                if (v != XT_RETURN) {
                    verdict = unsigned(-v) - 1;
                    break;
                }
                // A return with nothing to go back to leaves the base chain, so the underflow rule
                // decides; check_underflows has made sure that it does.
                if (back.empty()) {
                    idx = info->underflow_rule[hook];
                } else {
                    idx = back.back();
                    back.pop_back();
                }
                continue;
            }
            // Rule 4 jumping to 9 pushes 5, and a return resumes at 5. A goto pushes nothing, so a
            // later return goes to the jump before it, or to the underflow. A jump to the very
            // next rule is plain fall-through and is not stacked, which agrees with how
            // mark_source_chains unwinds.
            if (r.jump != idx + 1 && !r.goto_) back.push_back(idx + 1);
            idx = r.jump;
        } else {
            xt_target_param par{in, out, hook, r.target, e + r.target_offset + XT_ENTRY_HDR_LEN, fam.af};
            verdict = r.target->target(skb, &par);
            if (verdict != XT_CONTINUE) break;
            idx++;
        }
        // A match may set hotdrop and still hit; a jump or XT_CONTINUE must not carry that packet
        // further.
        if (hotdrop) break;
    }
    rcu_read_unlock();
    // hotdrop wins over verdict, which may still hold XT_CONTINUE from an earlier target.
    return hotdrop ? NF_DROP : verdict;
}

unsigned xt_error_target(sk_buff*, const xt_target_param* par) {
    if (net_ratelimit())
        printk("%s_tables: error: `%.*s'\n", xt_prefix(par->family), int(XT_FUNCTION_MAXNAMELEN),
               reinterpret_cast<const char*>(par->targinfo));
    return NF_DROP;
}

// Builds a table that lets packets through: an unconditional accept for each valid hook, then one
// ERROR rule. Three hooks give four rules, at 0, std_len, 2 * std_len and 3 * std_len. Each accept
// is both its hook's start and its underflow, which is why xt_register_table passes hook_entry for
// both.
std::vector<u8> xt_initial_table(const xt_family& fam, unsigned valid_hooks, u32 hook_entry[NF_INET_NUMHOOKS],
                                 unsigned* number) {
    const unsigned std_len = fam.entry_size + XT_STANDARD_TARGET_LEN, err_len = fam.entry_size + XT_ERROR_TARGET_LEN;
    std::vector<u8> blob;
    *number = 0;
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) {
        hook_entry[h] = 0;
        if (!(valid_hooks & (1u << h))) continue;
        hook_entry[h] = u32(blob.size());
        size_t at = blob.size();
        blob.resize(at + std_len, 0);
        be16_store(&blob[at + fam.off_target_offset], u16(fam.entry_size));
        be16_store(&blob[at + fam.off_next_offset], u16(std_len));
        be16_store(&blob[at + fam.entry_size], u16(XT_STANDARD_TARGET_LEN));
        be32_store(&blob[at + fam.entry_size + XT_ENTRY_HDR_LEN], u32(-int(NF_ACCEPT) - 1));
        ++*number;
    }
    size_t at = blob.size();
    blob.resize(at + err_len, 0);
    be16_store(&blob[at + fam.off_target_offset], u16(fam.entry_size));
    be16_store(&blob[at + fam.off_next_offset], u16(err_len));
    be16_store(&blob[at + fam.entry_size], u16(XT_ERROR_TARGET_LEN));
    std::memcpy(&blob[at + fam.entry_size + 2], "ERROR", 5);
    std::memcpy(&blob[at + fam.entry_size + XT_ENTRY_HDR_LEN], "ERROR", 5);
    ++*number;
    return blob;
}

xt_table* xt_register_table(const xt_family& fam, net* n, const char* name, unsigned valid_hooks,
                            const std::vector<u8>& initial, const u32 hook_entry[NF_INET_NUMHOOKS], unsigned number,
                            int* err) {
    xt_table_info* info = xt_alloc_table_info(unsigned(initial.size()));
    if (!info) {
        *err = -ENOMEM;
        return nullptr;
    }
    std::memcpy(info->entries.data(), initial.data(), initial.size());
    if ((*err = xt_translate_table(fam, name, valid_hooks, info, hook_entry, hook_entry, number))) {
        xt_free_table_info(info);
        return nullptr;
    }
    auto* t = new (std::nothrow) xt_table;
    if (!t) {
        xt_free_table_info(info);
        *err = -ENOMEM;
        return nullptr;
    }
    t->fam = &fam;
    t->name = name;
    t->valid_hooks = valid_hooks;
    t->net_ = n;
    t->private_ = info;
    std::lock_guard<std::mutex> g(tables_lock);
    if (find_table_locked(fam.af, n, name)) {
        xt_free_table_info(info);
        delete t;
        *err = -EEXIST;
        return nullptr;
    }
    st.tables.push_back(t);
    return t;
}

void xt_unregister_table(xt_table* t) {
    {
        std::lock_guard<std::mutex> g(tables_lock);
        st.tables.erase(std::remove(st.tables.begin(), st.tables.end(), t), st.tables.end());
    }
    synchronize_net();
    xt_free_table_info(t->private_);
    delete t;
}

xt_table* xt_find_table(u8 af, net* n, const char* name) {
    std::lock_guard<std::mutex> g(tables_lock);
    return find_table_locked(af, n, name);
}

int xt_do_replace(const xt_family& fam, net* n, uaddr_t user, unsigned len) {
    u8 hdr[XT_REPLACE_LEN];
    if (len < XT_REPLACE_LEN) return -EINVAL;
    if (copy_from_user(hdr, user, XT_REPLACE_LEN)) return -EFAULT;
    std::string name = request_name(hdr);
    // Request layout: name at 0, valid hooks at 32, entry count at 36, blob size at 40, five hook
    // entries from 44, five underflows from 64, counter count at 84, counter address at 88. The
    // entries follow the header.
    unsigned valid_hooks = be32_load(hdr + 32), num_entries = be32_load(hdr + 36), size = be32_load(hdr + 40);
    u32 hook_entry[NF_INET_NUMHOOKS], underflow[NF_INET_NUMHOOKS];
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) {
        hook_entry[h] = be32_load(hdr + 44 + 4 * h);
        underflow[h] = be32_load(hdr + 64 + 4 * h);
    }
    unsigned num_counters = be32_load(hdr + 84);
    uaddr_t counters_ptr = be32_load(hdr + 88);
    // Keeps the counters' byte size within an int: with 32-byte records, 67108863 is the first
    // count refused.
    if (num_counters >= INT_MAX / XT_COUNTERS_LEN) return -ENOMEM;
    // The entries are exactly what follows the header: nothing past the
    // request is read.
    if (u64(len) != u64(XT_REPLACE_LEN) + size) return -EINVAL;
    xt_table_info* newinfo = xt_alloc_table_info(size);
    if (!newinfo) return -ENOMEM;
    if (copy_from_user(newinfo->entries.data(), user + XT_REPLACE_LEN, size)) {
        xt_free_table_info(newinfo);
        return -EFAULT;
    }
    // The new rules are loaded in full before the live table is touched, so a bad request leaves
    // it as it was.
    int err = xt_translate_table(fam, name.c_str(), valid_hooks, newinfo, hook_entry, underflow, num_entries);
    if (err) {
        xt_free_table_info(newinfo);
        return err;
    }
    xt_table* t;
    {
        std::lock_guard<std::mutex> g(tables_lock);
        t = find_table_locked(fam.af, n, name);
    }
    if (!t) err = -ENOENT;
    else if (valid_hooks != t->valid_hooks) err = -EINVAL;
    xt_table_info* old = err ? nullptr : xt_replace_table(t, num_counters, newinfo, &err);
    if (!old) {
        xt_free_table_info(newinfo);
        return err;
    }
    std::vector<u8> counters;
    get_counters(old, &counters);
    xt_free_table_info(old);
    // The new table stays even when the old counters cannot be given back.
    if (copy_to_user(counters_ptr, counters.data(), counters.size())) return -EFAULT;
    return 0;
}

int xt_do_add_counters(const xt_family& fam, net* n, uaddr_t user, unsigned len) {
    u8 hdr[XT_COUNTERS_INFO_LEN];
    if (len < XT_COUNTERS_INFO_LEN) return -EINVAL;
    if (copy_from_user(hdr, user, XT_COUNTERS_INFO_LEN)) return -EFAULT;
    unsigned num = be32_load(hdr + 32);
    // The sum is taken in 64 bits because num times 32 can pass 32 bits: 0x08000000 records would
    // come out as 0.
    if (u64(len) != u64(XT_COUNTERS_INFO_LEN) + u64(num) * XT_COUNTERS_LEN) return -EINVAL;
    std::vector<u8> add(len - XT_COUNTERS_INFO_LEN);
    if (copy_from_user(add.data(), user + XT_COUNTERS_INFO_LEN, add.size())) return -EFAULT;
    std::lock_guard<std::mutex> g(tables_lock);
    xt_table* t = find_table_locked(fam.af, n, request_name(hdr));
    if (!t) return -ENOENT;
    // Keeps private_ from being replaced between the count check and the last addition. Values are
    // added, not stored, so packets counted in the meantime stay counted; fetch_add is needed
    // because walks count without this lock.
    std::lock_guard<std::mutex> tg(t->lock);
    xt_table_info* info = t->private_;
    if (info->number != num) return -EINVAL;
    for (unsigned i = 0; i < num; i++) {
        info->pcnt[i].fetch_add(be64_load(&add[i * XT_COUNTERS_LEN]));
        info->bcnt[i].fetch_add(be64_load(&add[i * XT_COUNTERS_LEN + 8]));
    }
    return 0;
}

int xt_get_info(const xt_family& fam, net* n, uaddr_t user, int* len) {
    if (*len != int(XT_GETINFO_LEN)) return -EINVAL;
    u8 buf[XT_GETINFO_LEN];
    if (copy_from_user(buf, user, XT_TABLE_MAXNAMELEN)) return -EFAULT;
    std::string name = request_name(buf);
    std::lock_guard<std::mutex> g(tables_lock);
    xt_table* t = find_table_locked(fam.af, n, name);
    if (!t) return -ENOENT;
    std::lock_guard<std::mutex> tg(t->lock);
    const xt_table_info* info = t->private_;
    // The buffer held the request's name and is now reused for the reply; clearing it first leaves
    // no stale bytes for the user to read.
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, name.data(), name.size());
    be32_store(buf + 32, t->valid_hooks);
    // Hooks the table does not use hold 0xFFFFFFFF in info and are reported as 0.
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) {
        be32_store(buf + 36 + 4 * h, (t->valid_hooks & (1u << h)) ? info->hook_entry[h] : 0);
        be32_store(buf + 56 + 4 * h, (t->valid_hooks & (1u << h)) ? info->underflow[h] : 0);
    }
    be32_store(buf + 76, info->number);
    be32_store(buf + 80, info->size);
    return copy_to_user(user, buf, sizeof buf) ? -EFAULT : 0;
}

// The counters inside the blob stay zero after loading, so current values are written into a copy.
// The lock keeps the rules from being replaced during the copy, but packets go on counting, so the
// records are not from a single instant.
std::vector<u8> xt_table_image(xt_table* t) {
    std::lock_guard<std::mutex> tg(t->lock);
    const xt_table_info* info = t->private_;
    std::vector<u8> img = info->entries;
    for (unsigned i = 0; i < info->number; i++) {
        u8* c = img.data() + info->rules[i].off + t->fam->off_counters;
        be64_store(c, info->pcnt[i].load());
        be64_store(c + 8, info->bcnt[i].load());
        std::memset(c + 16, 0, XT_COUNTERS_LEN - 16);
    }
    return img;
}

std::vector<std::pair<u64, u64>> xt_table_counters(xt_table* t) {
    std::lock_guard<std::mutex> tg(t->lock);
    const xt_table_info* info = t->private_;
    std::vector<std::pair<u64, u64>> v;
    for (unsigned i = 0; i < info->number; i++) v.push_back({info->pcnt[i].load(), info->bcnt[i].load()});
    return v;
}

int xt_get_entries(const xt_family& fam, net* n, uaddr_t user, int* len) {
    if (*len < int(XT_GET_ENTRIES_LEN)) return -EINVAL;
    u8 hdr[XT_GET_ENTRIES_LEN];
    if (copy_from_user(hdr, user, sizeof hdr)) return -EFAULT;
    unsigned size = be32_load(hdr + 32);
    if (u64(unsigned(*len)) != u64(XT_GET_ENTRIES_LEN) + size) return -EINVAL;
    xt_table* t;
    {
        std::lock_guard<std::mutex> g(tables_lock);
        t = find_table_locked(fam.af, n, request_name(hdr));
    }
    if (!t) return -ENOENT;
    std::vector<u8> img = xt_table_image(t);
    // The user must already know the blob's size, which xt_get_info reports. If the table has
    // since been replaced by one of another size, -EAGAIN tells the user to ask again.
    if (img.size() != size) return -EAGAIN;
    return copy_to_user(user + XT_GET_ENTRIES_LEN, img.data(), img.size()) ? -EFAULT : 0;
}

int xt_get_revision(const xt_family& fam, int optval, uaddr_t user, int* len) {
    u8 rev[XT_REVISION_LEN];
    if (*len != int(XT_REVISION_LEN)) return -EINVAL;
    if (copy_from_user(rev, user, sizeof rev)) return -EFAULT;
    int err = 0;
    // No size field precedes the name here, so the revision is at byte 29, not at 31 as in an
    // extension header.
    std::string name = field_name(rev, XT_EXTENSION_NAME_LEN);
    xt_find_revision(fam.af, name.c_str(), rev[29], optval == IPT_SO_GET_REVISION_TARGET, &err);
    return err;
}

int xt_filter_table_init(const xt_family& fam, net* n) {
    u32 hook_entry[NF_INET_NUMHOOKS];
    unsigned number;
    std::vector<u8> initial = xt_initial_table(fam, XT_FILTER_VALID_HOOKS, hook_entry, &number);
    int err = 0;
    xt_register_table(fam, n, "filter", XT_FILTER_VALID_HOOKS, initial, hook_entry, number, &err);
    return err;
}

void xt_filter_table_exit(const xt_family& fam, net* n) {
    if (xt_table* t = xt_find_table(fam.af, n, "filter")) xt_unregister_table(t);
}

unsigned xt_filter_hook(const xt_family& fam, unsigned hooknum, sk_buff* skb, const net_device* in,
                        const net_device* out) {
    // A packet being delivered locally has no out device and one being sent has no in device, so
    // either may name the namespace. With no device or no table, the packet is accepted.
    const net_device* dev = in ? in : out;
    xt_table* t = dev ? xt_find_table(fam.af, dev_net(dev), "filter") : nullptr;
    return t ? xt_do_table(skb, hooknum, in, out, t) : NF_ACCEPT;
}

int xt_set_ctl(const xt_family& fam, sock* sk, int cmd, uaddr_t user, unsigned len) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    switch (cmd) {
    case IPT_SO_SET_REPLACE: return xt_do_replace(fam, nf_sockopt_net(sk), user, len);
    case IPT_SO_SET_ADD_COUNTERS: return xt_do_add_counters(fam, nf_sockopt_net(sk), user, len);
    default: return -EINVAL;
    }
}

int xt_get_ctl(const xt_family& fam, sock* sk, int cmd, uaddr_t user, int* len) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    switch (cmd) {
    case IPT_SO_GET_INFO: return xt_get_info(fam, nf_sockopt_net(sk), user, len);
    case IPT_SO_GET_ENTRIES: return xt_get_entries(fam, nf_sockopt_net(sk), user, len);
    case IPT_SO_GET_REVISION_MATCH:
    case IPT_SO_GET_REVISION_TARGET: return xt_get_revision(fam, cmd, user, len);
    default: return -EINVAL;
    }
}

// The namespaces went with the kernel: the tables (and the extension
// modules they held) are gone too.
static void xt_tables_reset() {
    std::lock_guard<std::mutex> g(tables_lock);
    for (xt_table* t : st.tables) {
        delete t->private_;
        delete t;
    }
    st = {};
}
kernel_reset_hook(xt_tables_reset);
