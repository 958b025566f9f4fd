// The packet filters and the route cache from user space: a rule table
// replaced from hex or a file through the filter's socket option, its
// entries and counters read back, raw socket-option requests, and the
// IPv4 route cache's flush, switch and statistics.
#include <cstdio>
#include <fstream>
#include <iterator>
#include "cardsim.h"
#include "kern/errno.h"
#include "kern/route.h"
#include "net/vrf.h"
#include "net/xt_table.h"

namespace cardsim {

namespace {

using Words = std::vector<std::string>;

// `pf` is written only when the word matches; on false the error has already been reported, so
// callers just return.
bool parse_family(Session& s, const std::string& w, u8* pf) {
    if (w == "ipv4") *pf = PF_INET;
    else if (w == "ipv6") *pf = PF_INET6;
    else {
        s.error("unknown family %s (ipv4 or ipv6)", w.c_str());
        return false;
    }
    return true;
}

// The bytes of a file (hex text, or raw when it is not), or of hex.
bool request_bytes(Session& s, const std::string& arg, std::vector<u8>* out) {
    std::string why;
    std::ifstream f(arg, std::ios::binary);
    if (f) {
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Hex text may carry "#" comments to the end of a line.
        std::string digits;
        // An empty file does not count as hex and ends up as a raw request of zero bytes.
        bool is_hex = !text.empty(), comment = false;
        for (char c : text) {
            if (c == '#') comment = true;
            if (c == '\n') comment = false;
            // Skipped before the character is judged, so the text of a comment can neither add
            // digits nor turn a hex file into a raw one.
            if (comment) continue;
            if (std::isxdigit(u8(c))) digits += c;
            else if (!std::isspace(u8(c))) is_hex = false;
        }
        // Digits that parse_hex refuses are not an error here: the file is then taken as raw
        // bytes, and `assign` replaces whatever was left in `out`.
        if (is_hex && parse_hex(digits, out, &why)) return true;
        out->assign(text.begin(), text.end());
        return true;
    }
    // Reached only when no file of that name could be opened, so a file whose name happens to be
    // valid hex wins over the hex reading.
    if (parse_hex(arg, out, &why)) return true;
    s.error("%s is neither a file nor hex (%s)", arg.c_str(), why.c_str());
    return false;
}

// A user buffer holding the bytes (and room after them).
uaddr_t user_copy(Session& s, const std::vector<u8>& bytes, size_t room) {
    // The limit covers data and room together. Zero is the failure value, and each failure is
    // reported here, so callers return without a message of their own.
    if (bytes.size() + room > max_transfer) {
        s.error("request too large");
        return 0;
    }
    uaddr_t a = uspace_alloc(s.task, kulong(bytes.size() + room));
    if (!a) s.error("out of user memory");
    else uspace_poke(s.task, a, bytes.data(), bytes.size());
    return a;
}

// GET_INFO of the filter table: size and rule count, or false.
bool table_info(Session& s, u8 pf, u32* size, u32* number, std::vector<u8>* raw = nullptr) {
    // The request is the table name in an otherwise zeroed block, and the reply is read back from
    // the same user buffer. In the reply the hook mask is at 32, five entry offsets start at 36,
    // five underflows at 56 (36 + 5 * 4), the rule count is at 76 and the table size at 80.
    std::vector<u8> info(XT_GETINFO_LEN, 0);
    std::snprintf(reinterpret_cast<char*>(info.data()), XT_TABLE_MAXNAMELEN, "filter");
    uaddr_t a = user_copy(s, info, 0);
    if (!a) return false;
    int len = int(info.size());
    int rc = nf_getsockopt(nullptr, pf, IPT_SO_GET_INFO, a, &len);
    if (rc) {
        s.error("IPT_SO_GET_INFO: %s", rc_text(rc).c_str());
        return false;
    }
    uspace_peek(s.task, a, info.data(), info.size());
    *size = be32_load(&info[80]);
    *number = be32_load(&info[76]);
    if (raw) *raw = info;
    return true;
}

// Records are taken as 32 bytes apart, packets at 0 and bytes at 8 within each, so rule 2 is read
// from offsets 64 and 72. `c` must hold `n` such records.
void print_counters(const u8* c, u32 n) {
    for (u32 i = 0; i < n; i++)
        std::printf("old rule %u: pcnt=%llu bcnt=%llu\n", i, (unsigned long long)be64_load(c + 32 * i),
                    (unsigned long long)be64_load(c + 32 * i + 8));
}

void filter_replace(Session& s, const Words& w) {
    if (w.size() != 4) return s.error("usage: filter replace ipv4|ipv6 HEX|FILE");
    u8 pf;
    std::vector<u8> req;
    if (!parse_family(s, w[2], &pf) || !request_bytes(s, w[3], &req)) return;
    u32 size, number;
    // The rule count has to be read before the replace: it sizes the buffer for the old table's
    // counters, and afterwards it would describe the new table.
    if (!table_info(s, pf, &size, &number)) return;
    // The old table's counters come back into a buffer of ours.
    uaddr_t counters = uspace_alloc(s.task, kulong(number) * XT_COUNTERS_LEN + 1);
    if (!counters) return s.error("out of user memory");
    // The count at 84 and the user address at 88 overwrite whatever the input carried there, since
    // the caller cannot know this buffer's address. A request shorter than the header has no such
    // fields and is passed on as it stands.
    if (req.size() >= XT_REPLACE_LEN) {
        be32_store(&req[84], number);
        be32_store(&req[88], counters);
    }
    uaddr_t a = user_copy(s, req, 0);
    if (!a) return;
    int rc = nf_setsockopt(nullptr, pf, IPT_SO_SET_REPLACE, a, unsigned(req.size()));
    std::printf("%s\n", rc_text(rc).c_str());
    if (rc) return;
    std::vector<u8> c(size_t(number) * XT_COUNTERS_LEN);
    uspace_peek(s.task, counters, c.data(), c.size());
    print_counters(c.data(), number);
}

// Unlike `replace`, this sends the bytes unpatched, and the stated length may differ from the
// data's.
void filter_setopt(Session& s, const Words& w) {
    if (w.size() != 5 && w.size() != 6) return s.error("usage: filter setopt ipv4|ipv6 OPT HEX|FILE [LEN]");
    u8 pf;
    u64 opt, len = 0;
    std::vector<u8> req;
    if (!parse_family(s, w[2], &pf)) return;
    if (w[3] == "replace") opt = IPT_SO_SET_REPLACE;
    else if (w[3] == "add-counters") opt = IPT_SO_SET_ADD_COUNTERS;
    else if (!parse_number(w[3], &opt, 0x7FFFFFFF)) return s.error("bad option %s", w[3].c_str());
    if (!request_bytes(s, w[4], &req)) return;
    if (w.size() == 6 && !parse_number(w[5], &len, max_transfer)) return s.error("bad length %s", w[5].c_str());
    // Decided by the word count, not by `len` being zero, so an explicit length of 0 is kept.
    if (w.size() == 5) len = req.size();
    // With 100 bytes of data, LEN 120 adds 20 bytes of room, while LEN 40 adds none: all 100 are
    // copied but the call is told 40.
    uaddr_t a = user_copy(s, req, len > req.size() ? len - req.size() : 0);
    if (!a) return;
    std::printf("%s\n", rc_text(nf_setsockopt(nullptr, pf, int(opt), a, unsigned(len))).c_str());
}

// Works in two calls: GET_INFO gives the size, which then goes into the GET_ENTRIES request and
// sizes its buffer.
void filter_show(Session& s, const Words& w) {
    if (w.size() != 3) return s.error("usage: filter show ipv4|ipv6");
    u8 pf;
    if (!parse_family(s, w[2], &pf)) return;
    u32 size, number;
    std::vector<u8> info;
    if (!table_info(s, pf, &size, &number, &info)) return;
    std::printf("table filter: valid_hooks=0x%x entries=%u size=%u hooks", be32_load(&info[32]), number, size);
    for (int h = 0; h < NF_INET_NUMHOOKS; h++) std::printf(" %u/%u", be32_load(&info[36 + 4 * h]), be32_load(&info[56 + 4 * h]));
    std::printf("\n");
    std::vector<u8> req(XT_GET_ENTRIES_LEN, 0);
    std::snprintf(reinterpret_cast<char*>(req.data()), XT_TABLE_MAXNAMELEN, "filter");
    be32_store(&req[32], size);
    // The entries come back behind the header in this same buffer, hence room for `size` more
    // bytes.
    uaddr_t a = user_copy(s, req, size);
    if (!a) return;
    int len = int(XT_GET_ENTRIES_LEN + size);
    if (int rc = nf_getsockopt(nullptr, pf, IPT_SO_GET_ENTRIES, a, &len)) return s.error("IPT_SO_GET_ENTRIES: %s", rc_text(rc).c_str());
    std::vector<u8> e(size);
    uspace_peek(s.task, a + XT_GET_ENTRIES_LEN, e.data(), size);
    // Entry size and field offsets differ between IPv4 and IPv6, so the walk below takes them from
    // the family's description.
    const xt_family& fam = pf == PF_INET ? ipt_family() : ip6t_family();
    for (u32 off = 0, i = 0; off + fam.entry_size <= size && i < number; i++) {
        const u8* r = &e[off];
        std::printf("rule %u at %u: pcnt=%llu bcnt=%llu acl_log=%u\n", i, off,
                    (unsigned long long)be64_load(r + fam.off_counters),
                    (unsigned long long)be64_load(r + fam.off_counters + 8), r[fam.off_acl_log]);
        u16 next = be16_load(r + fam.off_next_offset);
        for (u32 j = 0; j < next; j += 16) std::printf("  %s\n", to_hex(r + j, std::min<u32>(16, next - j)).c_str());
        // A zero offset would leave `off` where it is and print the same entry until `i` reached
        // the rule count.
        if (!next) break;
        off += next;
    }
}

// A missing word means VRF 0. A non-null result must be handed back with put_net, as the three
// callers do after their last use of it; null means the error is already reported.
net* vrf_arg(Session& s, const Words& w, size_t at) {
    u64 vrf = 0;
    if (w.size() > at && !parse_number(w[at], &vrf, 0xff)) {
        s.error("bad VRF id %s", w[at].c_str());
        return nullptr;
    }
    net* n = get_net_ns_by_vrfid(int(vrf));
    if (!n) s.error("no VRF %llu", (unsigned long long)vrf);
    return n;
}

void route_flush(Session& s, const Words& w) {
    if (w.size() > 3) return s.error("usage: route flush [VRFID]");
    net* n = vrf_arg(s, w, 2);
    if (!n) return;
    // The count takes no VRF, so the figure printed is the drop in the overall number: 12 before
    // and 3 after prints 9.
    int before = rt_cache_entries();
    rt_cache_flush(n, 0);
    std::printf("flushed: %d entries released\n", before - rt_cache_entries());
    put_net(n);
}

// The switch works through the rebuild limit: "on" sets it 4 above the rebuilds so far, so a count
// of 3 gives a limit of 7, and "off" sets -1, which is below any count from zero up.
void route_cache(Session& s, const Words& w) {
    if (w.size() != 3 && w.size() != 4) return s.error("usage: route cache on|off [VRFID]");
    if (w[2] != "on" && w[2] != "off") return s.error("route cache takes on or off");
    net* n = vrf_arg(s, w, 3);
    if (!n) return;
    // rt_cache_rebuild_count: below the rebuilds so far is off.
    rt_cache_set_rebuild_count(n, w[2] == "on" ? n->ipv4.current_rt_cache_rebuild_count + 4 : -1);
    // The state is read back through rt_caching instead of echoing the argument, so the line shows
    // what actually took effect.
    std::printf("route cache of VRF %d %s\n", n->vrfid, rt_caching(n) ? "on" : "off");
    put_net(n);
}

void route_stat(Session& s, const Words& w) {
    if (w.size() > 3) return s.error("usage: route stat [VRFID]");
    net* n = vrf_arg(s, w, 2);
    if (!n) return;
    // These statistics are fetched without a VRF; of the values printed, just the caching state
    // and the rebuild count come from `n`.
    rt_cache_stat st = rt_cache_stats();
    std::printf("caching=%s rebuilds=%d entries=%d in_hit=%llu in_slow_tot=%llu in_hlist_search=%llu out_hit=%llu"
                " out_slow_tot=%llu gc_total=%llu\n",
                rt_caching(n) ? "on" : "off", n->ipv4.current_rt_cache_rebuild_count.load(), rt_cache_entries(),
                (unsigned long long)st.in_hit, (unsigned long long)st.in_slow_tot,
                (unsigned long long)st.in_hlist_search, (unsigned long long)st.out_hit,
                (unsigned long long)st.out_slow_tot, (unsigned long long)st.gc_total);
    put_net(n);
}

}  // namespace

// The handlers get the whole word list, so their size checks count the command and subcommand too,
// and their arguments start at `w[2]`.
void cmd_filter(Session& s, const Words& w) {
    if (w.size() < 2) return s.error("usage: filter replace|setopt|show ...");
    if (w[1] == "replace") return filter_replace(s, w);
    if (w[1] == "setopt") return filter_setopt(s, w);
    if (w[1] == "show") return filter_show(s, w);
    s.error("unknown filter command %s", w[1].c_str());
}

void cmd_route(Session& s, const Words& w) {
    if (w.size() < 2) return s.error("usage: route flush|cache|stat ...");
    if (w[1] == "flush") return route_flush(s, w);
    if (w[1] == "cache") return route_cache(s, w);
    if (w[1] == "stat") return route_stat(s, w);
    s.error("unknown route command %s", w[1].c_str());
}

}  // namespace cardsim
