// `hw tarnbus ...`: the punt module's side of the packet path, driven
// through the stand-in's test handle.  tarnbus is a module, not a device,
// so this "model" has no registers: it looks the handle's calls up each
// time (the module may be unloaded and loaded again between commands).
#include <cstdio>
#include "cardsim.h"
#include "kern/module.h"
#include "tarnbus/tarnbus.h"

namespace cardsim {

namespace {

// Fixes both which instances pool_inst accepts and the order in which counts prints them. The help
// text and pool_inst's error message spell out the same numbers by hand, so a change here has to
// be made there too.
constexpr int instances_with_pool[] = {TARNBUS_INST_QUELLD, TARNBUS_INST_PTP, TARNBUS_INST_TESSELMGR,
                                       TARNBUS_INST_BRISD};
// Punt header fields: the u16 packet length at byte 6, the u16 total
// length (header and packet) at byte 8.
constexpr size_t punt_packet_len = 6, punt_total_len = 8, punt_min = 10;

// The cast is unchecked: T has to match the real signature of the function behind the name.
// Callers test the result for null before calling through it and report that as the module not
// being loaded.
template <typename T> T* handle(const char* name) { return reinterpret_cast<T*>(ksym_lookup(name)); }

// snprintf bounds the line to b, so a longer one is cut at 399 characters. The format and the
// argument list are matched by position, and the %d and %ld fields have to follow the types in
// tarnbus_counts.
std::string counts_line(int inst, const tarnbus_counts& c) {
    char b[400];
    std::snprintf(b, sizeof b,
                  "inst %d: pool=%d free=%d lent_rx=%d lent_tx=%d held=%d getbufs=%ld getbuf_fails=%ld freebufs=%ld"
                  " delivered_bufs=%ld delivered_pkts=%ld bad_returns=%ld instance_mismatch=%ld tx_accepted=%ld"
                  " tx_refused=%ld indications=%ld refills=%ld",
                  inst, c.pool, c.free, c.lent_rx, c.lent_tx, c.held, c.getbufs, c.getbuf_fails, c.freebufs,
                  c.delivered_bufs, c.delivered_pkts, c.bad_returns, c.instance_mismatch, c.tx_accepted,
                  c.tx_refused, c.indications, c.refills);
    return b;
}

}  // namespace

TarnbusHandle::TarnbusHandle() : HwModel("tarnbus") {}

// The limits are literal text here, so they have to be kept in step with the checks in pool_inst,
// handle_action and send.
std::vector<std::string> TarnbusHandle::handle_help() const {
    return {"tarnbus send INST QID [punt N] HEX...  send one pak from instance INST (0..31) with q_id QID (0..31);",
            "                                       each HEX is one fragment (at most 512 bytes); punt N puts an N-byte",
            "                                       punt header (N >= 10: packet length at byte 6, total at byte 8) in",
            "                                       front -> rc=1 taken, -22 refused, -12 pool short, -19 no pktporter",
            "tarnbus counts [INST]                  pool counts of instance 0, 2, 3 or 4 (all four by default)",
            "tarnbus hold INST N                    take N buffers out of the instance's pool -> held K",
            "tarnbus release INST N                 give up to N held buffers back -> released K",
            "tarnbus deliveries [INST|clear]        packets pulled from pktporter, with their bytes; clear forgets",
            "                                       them and zeroes the counters",
            "tarnbus autopull on|off                pull packets at each indication (on at load)",
            "tarnbus pull INST                      pull the instance's waiting packets now -> pulled K",
            "tarnbus refill INST                    ask pktporter to refill the instance's receive ring"};
}

// Returns true with the result in *out, or false once an argument or the module lookup has failed.
// Arguments are checked before the lookup, so a mistyped command gets its own error even while the
// module is unloaded.
bool TarnbusHandle::handle_action(const std::vector<std::string>& args, std::string* out) {
    HwArgs w(args, out);
    const std::string what = args.empty() ? "" : args[0];
    auto not_loaded = [&] { return w.fail("tarnbus is not loaded"); };
    // INST at word i: an instance with a pool of its own.
    auto pool_inst = [&](size_t i, int* inst) {
        u64 v;
        // The limit is left wide open so that a number such as 7 reaches the message below, which
        // names the valid instances.
        if (!w.number(i, "INST", ~0ull, &v)) return false;
        // Compared as u64, since narrowing v to int first could turn 4294967296 into 0 and accept
        // it as instance 0.
        for (int k : instances_with_pool)
            if (v == u64(k)) { *inst = k; return true; }
        return w.fail("instance " + args[i] + " has no pool (0, 2, 3 or 4)");
    };
    int inst = 0;
    u64 n = 0;
    size_t which = 0;

    if (what == "send") return send(args, out);
    if (what == "counts") {
        // pool_inst runs only when an instance was given. Without one inst stays 0, which is also
        // a real instance, so the loop below tests the word count as well as inst.
        if (!w.fits("counts [INST]") || (args.size() == 2 && !pool_inst(1, &inst))) return false;
        auto* counts = handle<tarnbus_test_counts_t>("tarnbus_test_counts");
        if (!counts) return not_loaded();
        std::string s;
        for (int k : instances_with_pool)
            if (args.size() == 1 || k == inst) s += (s.empty() ? "" : "\n") + counts_line(k, counts(k));
        *out = s;
        return true;
    }
    if (what == "hold" || what == "release") {
        // The 65536 limit keeps the later conversion of n to int lossless.
        if (!w.fits(what + " INST N") || !pool_inst(1, &inst) || !w.number(2, "N", 65536, &n)) return false;
        // Both functions share one signature, so a single pointer serves either direction. The
        // number printed is what the call returns, which can be less than N.
        auto* move = handle<tarnbus_test_hold_t>(what == "hold" ? "tarnbus_test_hold" : "tarnbus_test_unhold");
        if (!move) return not_loaded();
        *out = (what == "hold" ? "held " : "released ") + std::to_string(move(inst, int(n)));
        return true;
    }
    if (what == "deliveries") {
        if (!w.fits("deliveries [INST]")) return false;
        // Recognised before pool_inst sees the word, which would otherwise reject it as an
        // instance.
        bool clear = args.size() == 2 && args[1] == "clear";
        if (args.size() == 2 && !clear && !pool_inst(1, &inst)) return false;
        auto* count = handle<tarnbus_test_deliveries_t>("tarnbus_test_deliveries");
        auto* get = handle<tarnbus_test_delivery_t>("tarnbus_test_delivery");
        auto* reset = handle<tarnbus_test_reset_record_t>("tarnbus_test_reset_record");
        if (!count || !get || !reset) return not_loaded();
        if (clear) {
            reset();
            *out = "deliveries and counters cleared";
            return true;
        }
        std::string s;
        // k is the record's own index and is printed as such, so a filtered list can have gaps: if
        // only records 1 and 4 belong to instance 2, "deliveries 2" shows 1 and 4.
        for (int k = 0; k < count(); k++) {
            tarnbus_delivery d{};
            if (!get(k, &d) || (args.size() == 2 && d.instance != inst)) continue;
            s += (s.empty() ? "" : "\n") + std::to_string(k) + ": inst=" + std::to_string(d.instance) +
                 " q_id=" + std::to_string(d.q_id) + " bufs=" + std::to_string(d.bufs) +
                 " well_formed=" + (d.well_formed ? "1" : "0") + " len=" + std::to_string(d.len) + " " +
                 to_hex(d.data, d.len);
        }
        *out = s.empty() ? "no deliveries" : s;
        return true;
    }
    if (what == "autopull") {
        // choice stores the position of the matched word, so 0 means on and 1 means off.
        if (!w.fits("autopull on|off") || !w.choice(1, "autopull", {"on", "off"}, &which)) return false;
        auto* set = handle<tarnbus_test_set_autopull_t>("tarnbus_test_set_autopull");
        if (!set) return not_loaded();
        set(which == 0);
        *out = "autopull " + args[1];
        return true;
    }
    if (what == "pull") {
        if (!w.fits("pull INST") || !pool_inst(1, &inst)) return false;
        auto* pull = handle<tarnbus_test_pull_t>("tarnbus_test_pull");
        if (!pull) return not_loaded();
        *out = "pulled " + std::to_string(pull(inst));
        return true;
    }
    if (what == "refill") {
        if (!w.fits("refill INST") || !pool_inst(1, &inst)) return false;
        auto* refill = handle<tarnbus_test_refill_t>("tarnbus_test_refill");
        if (!refill) return not_loaded();
        // A false return means the request could not be passed on, and is reported as a failed
        // command.
        if (!refill(inst)) return w.fail("pktporter has not registered its refill request");
        *out = "refill asked";
        return true;
    }
    return HwModel::handle_action(args, out);
}

// Builds and checks all fragments before looking up the module, then hands them over in one call.
// A refusal by transmit still returns true, with its code as text in *out; false is kept for bad
// arguments or an unloaded module.
bool TarnbusHandle::send(const std::vector<std::string>& args, std::string* out) {
    HwArgs w(args, out);
    u64 inst, q_id, hdr = 0;
    if (args.size() < 4) return w.fits("send INST QID HEX");
    // Any instance from 0 to 31 is allowed, not just those with a pool, so pool_inst is not used
    // here.
    if (!w.number(1, "INST", 31, &inst) || !w.number(2, "QID", 31, &q_id)) return false;
    size_t first = 3;
    if (args[3] == "punt") {
        if (!w.number(4, "N", TARNBUS_BUF_SIZE, &hdr)) return false;
        // The second length occupies bytes 8 and 9, so a shorter header would put the store below
        // past the end of h.
        if (hdr < punt_min) return w.fail("N " + args[4] + " leaves no room for the lengths at bytes 6 and 8 (10 or more)");
        first = 5;
    }
    // Guarantees at least one fragment, which the header insertion into frags[0] relies on.
    if (args.size() <= first) return w.fail("missing HEX");
    std::vector<std::vector<u8>> frags;
    size_t total = 0;
    for (size_t i = first; i < args.size(); i++) {
        std::vector<u8> b;
        if (!w.bytes(i, "fragment " + std::to_string(frags.size()), &b)) return false;
        total += b.size();
        frags.push_back(std::move(b));
    }
    if (hdr) {
        // hdr + total is the larger of the two stored lengths, so this one test covers both u16
        // casts: 10 + 65530 = 65540 is refused.
        if (hdr + total > 0xFFFF) return w.fail("the packet is too long for the punt header's 16-bit lengths");
        std::vector<u8> h(hdr, 0);
        be16_store(&h[punt_packet_len], u16(total));
        be16_store(&h[punt_total_len], u16(total + hdr));
        // The header joins fragment 0 and does not become a fragment of its own. With "punt 12"
        // and fragments of 4 and 6 bytes, the lengths stored are 10 and 22, and the fragments
        // become 16 and 6 bytes.
        frags[0].insert(frags[0].begin(), h.begin(), h.end());
    }
    // These pointers refer to the storage inside frags, so frags must stay unchanged until
    // transmit returns.
    std::vector<const u8*> p;
    std::vector<int> len;
    for (size_t i = 0; i < frags.size(); i++) {
        // Checked after the header went in, so the header counts: with 512-byte buffers, "punt 12"
        // leaves 500 bytes for the first fragment.
        if (frags[i].size() > size_t(TARNBUS_BUF_SIZE))
            return w.fail("fragment " + std::to_string(i) + " is " + std::to_string(frags[i].size()) +
                          " bytes, more than a buffer's " + std::to_string(TARNBUS_BUF_SIZE));
        p.push_back(frags[i].data());
        len.push_back(int(frags[i].size()));
    }
    auto* transmit = handle<tarnbus_test_transmit_t>("tarnbus_test_transmit");
    if (!transmit) return w.fail("tarnbus is not loaded");
    *out = rc_text(transmit(int(inst), int(q_id), int(frags.size()), p.data(), len.data()));
    return true;
}

}  // namespace cardsim
