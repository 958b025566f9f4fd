// The packet-filter tables through their socket options: rule tables
// written out by hand in the card's entry layout, the ACL log lines and
// the counters, and the requests the kernel must refuse.
#include <cctype>
#include "kern/fault.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/socket.h"
#include "kern/task.h"
#include "net/xt_table.h"
#include "net_env.h"

namespace {

// Hex with blanks between fields, Z(n) for n zero bytes.
std::vector<u8> hx(const std::string& s) {
    // Non-hex characters are dropped, so blanks may fall anywhere, even inside a field. Digits are
    // then paired: "0a 00" gives 0x0a, 0x00. A lone digit left at the end is lost without an
    // error, so a field must be written with two digits per byte.
    std::vector<u8> v;
    std::string digits;
    for (char c : s)
        if (std::isxdigit(u8(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) v.push_back(u8(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return v;
}
// Two digits per byte, so Z(4) is "00000000".
std::string Z(int n) { return std::string(size_t(n) * 2, '0'); }

// ---- IPv4 entries (136-byte fixed part) -------------------------------------------------
// An address part for 10.0.0.2 -> 10.0.0.1 (/32 each), any interface, any protocol.
const std::string IP4_PEER_TO_CARD = "0a000002 0a000001 ffffffff ffffffff" + Z(64) + "0000 00 00";
// 84 zero bytes is the whole address part. With zero masks and protocol 0 it matches any packet,
// which is what makes an entry unconditional and fit to be a hook's policy.
const std::string IP4_ANY = Z(84);
// nfcache, target_offset 136, next_offset 176, comefrom, counters, acl_log, reserved
std::string fixed4(const std::string& ip, int acl_log, const std::string& next = "00b0", const std::string& tgt = "0088") {
    // The 84-byte address part is followed by nfcache at 84, the two offsets at 88 and 90,
    // comefrom at 92, 32 bytes of counters at 96 and the log byte at 128, which with 7 reserved
    // bytes makes 136 (0x88). The default next_offset 0xb0 is 176, that is 136 plus a 40-byte
    // standard target; a larger target or a match needs its own values here.
    return ip + "00000000" + tgt + next + "00000000" + Z(32) + (acl_log ? "01" : "00") + Z(7);
}
// The standard target: size 40, name "", revision 0, verdict, padding.
std::string standard(const std::string& verdict) { return "0028" + Z(29) + "00" + verdict + Z(4); }
// Built-in verdicts are stored negated and less one, so that they can't be confused with jump
// offsets, which are zero or more: drop (0) is -1, accept (1) is -2, and return is -5.
const std::string ACCEPT = "fffffffe", DROP = "ffffffff", RETURN = "fffffffb";
// The error entry: size 64, "ERROR", its text.
const std::string ERROR4 = fixed4(IP4_ANY, 0, "00c8") + "0040" + "4552524f52" + Z(24) + "00" + "4552524f52" + Z(27);

// One plain rule without matches: 136 + 40 = 176 bytes, the stride that the offsets 176, 352, 528
// and 704 in the tests are built from.
std::string rule4(const std::string& ip, int log, const std::string& verdict) { return fixed4(ip, log) + standard(verdict); }

// The replace request: "filter", hooks LOCAL_IN, FORWARD and LOCAL_OUT,
// entry count, size, hook entries, underflows, counters.
std::string replace_hdr(u32 entries, u32 size, u32 in, u32 fwd, u32 out, u32 num_counters, uaddr_t counters,
                        u32 in_uf = ~0u, u32 fwd_uf = ~0u, u32 out_uf = ~0u) {
    // The sixteen words need 143 characters. With the 32-byte name in front the header is 96
    // bytes: valid hooks at 32, entry count at 36, size at 40, five hook entries from 44, five
    // underflows from 64, counter count at 84 and the counters address at 88. Hook slots 0 and 4
    // stay zero because the mask 0x0e holds just bits 1, 2 and 3.
    char b[400];
    // An omitted underflow equals its hook entry, which fits a hook whose chain is nothing but its
    // policy. Once a rule stands before the policy, the underflow has to be passed, as offset 176
    // for a policy behind one 176-byte rule.
    if (in_uf == ~0u) in_uf = in;
    if (fwd_uf == ~0u) fwd_uf = fwd;
    if (out_uf == ~0u) out_uf = out;
    std::snprintf(b, sizeof b, "%08x %08x %08x 00000000 %08x %08x %08x 00000000 00000000 %08x %08x %08x 00000000 %08x %08x 00000000",
                  0x0eu, entries, size, in, fwd, out, in_uf, fwd_uf, out_uf, num_counters, counters);
    return "66696c746572" + Z(26) + b;
}

// The built-in table: an ACCEPT policy per hook, then the error entry.
const std::string INITIAL4 = rule4(IP4_ANY, 0, ACCEPT) + rule4(IP4_ANY, 0, ACCEPT) + rule4(IP4_ANY, 0, ACCEPT) + ERROR4;

// Fixture with a user task, a 64 KiB request buffer and a 4 KiB area that receives old counters.
// Requests and read-backs share buf, so a call to entries() overwrites whatever request was poked
// there before.
class Filter : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        module_set_search_dir(CARD_MODULE_DIR);
        task = uspace_create_task("iptables");
        scope = new UserScope(task);
        buf = uspace_alloc(task, 1 << 16);
        counters = uspace_alloc(task, 1 << 12);
        // Messages from the set-up are thrown away here, so that the tests can compare the log
        // with an exact list of lines.
        log_clear();
    }
    void TearDown() override {
        // Reverse of the set-up: the scope was built on the task, so it goes before the task does,
        // and the base fixture comes last.
        delete scope;
        uspace_destroy_task(task);
        NetFixture::TearDown();
    }
    int setopt(u8 pf, int opt, const std::vector<u8>& req, unsigned len = ~0u) {
        // The whole request is copied in even when len says otherwise, so a test can claim a
        // length that differs from the bytes present. The value ~0u stands for the true size.
        uspace_poke(task, buf, req.data(), req.size());
        return nf_setsockopt(nullptr, pf, opt, buf, len == ~0u ? unsigned(req.size()) : len);
    }
    // Takes no underflows, so it suits tables whose hooks start at their policies. The argument
    // old has to be the entry count of the table being replaced, since a different count is
    // refused with -EAGAIN.
    int replace4(const std::string& entries, u32 n, u32 in, u32 fwd, u32 out, u32 old = 4) {
        std::vector<u8> e = hx(entries);
        std::vector<u8> req = hx(replace_hdr(n, u32(e.size()), in, fwd, out, old, counters));
        req.insert(req.end(), e.begin(), e.end());
        return setopt(PF_INET, IPT_SO_SET_REPLACE, req);
    }
    // GET_INFO's size and count, and the entries as read back.
    std::vector<u8> entries(u8 pf, u32* number = nullptr) {
        // The GET_INFO structure is 84 bytes: the name (32), valid hooks (4), hook entries and
        // underflows (20 each), then the entry count at 76 and the size at 80.
        std::vector<u8> info = hx("66696c746572" + Z(26) + Z(52));
        uspace_poke(task, buf, info.data(), info.size());
        int len = 84;
        // EXPECT is used because the ASSERT macros return without a value and can't be used in a
        // function that returns a vector.
        EXPECT_EQ(nf_getsockopt(nullptr, pf, IPT_SO_GET_INFO, buf, &len), 0);
        uspace_peek(task, buf, info.data(), info.size());
        u32 size = be32_load(&info[80]);
        if (number) *number = be32_load(&info[76]);
        // The GET_ENTRIES header is 40 bytes: the name, the size at 32 and 4 bytes of padding. The
        // size just obtained from GET_INFO goes into it, and the length passed covers header plus
        // entries, so the built-in table asks for 40 + 728 = 768 bytes.
        std::vector<u8> req = hx("66696c746572" + Z(26) + Z(8));
        be32_store(&req[32], size);
        uspace_poke(task, buf, req.data(), req.size());
        len = int(40 + size);
        EXPECT_EQ(nf_getsockopt(nullptr, pf, IPT_SO_GET_ENTRIES, buf, &len), 0);
        std::vector<u8> out(size);
        uspace_peek(task, buf + 40, out.data(), size);
        return out;
    }
    std::vector<u8> old_counters(size_t n) {
        // A counter record is 32 bytes: packets at 0, bytes at 8, and 16 reserved.
        std::vector<u8> v(n * 32);
        uspace_peek(task, counters, v.data(), v.size());
        return v;
    }
    void inject_local(int times = 1) {
        for (int i = 0; i < times; i++) inject(eth0, "udp_local");
    }
    std::vector<u8> user_bytes(uaddr_t a, size_t n = 4) {
        std::vector<u8> v(n);
        uspace_peek(task, a, v.data(), n);
        return v;
    }
    // Offset 16 in the frame is the 14-byte Ethernet header plus 2, the total length field of the
    // IPv4 header. Rules count bytes by this length, without the link header.
    u16 local_tot_len() { return be16_load(&load_pcap("udp_local")[0][16]); }
    task_struct* task = nullptr;
    UserScope* scope = nullptr;
    uaddr_t buf = 0, counters = 0;
};

// Byte offsets of an entry's fields, as the layout puts them.
constexpr size_t COMEFROM4 = 92, PCNT4 = 96, BCNT4 = 104, LOG4 = 128;

TEST_F(Filter, BuiltInTableReadsBackByteForByte) {
    u32 n = 0;
    std::vector<u8> got = entries(PF_INET, &n);
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(got.size(), 728u);   // 3 x 176 + 200
    std::vector<u8> want = hx(INITIAL4);
    // Each policy is reached from its own hook only.
    be32_store(&want[COMEFROM4], 0x2);
    be32_store(&want[176 + COMEFROM4], 0x4);
    be32_store(&want[352 + COMEFROM4], 0x8);
    EXPECT_EQ(got, want);
    // IPv6: 3 x 232 + 256.
    std::vector<u8> got6 = entries(PF_INET6, &n);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(got6.size(), 952u);
}

TEST_F(Filter, ReplaceZeroesCountersKeepsTheLogByteAndReturnsTheOldCounters) {
    inject_local(2);   // counted by the built-in LOCAL_IN policy
    // Counters as user space left them: garbage the kernel must not keep.
    std::string rule = fixed4(IP4_PEER_TO_CARD, 1);
    rule.replace(2 * 96, 64, std::string(64, 'a'));
    std::string table = rule + standard(DROP) + rule4(IP4_ANY, 0, ACCEPT) + rule4(IP4_ANY, 0, ACCEPT) +
                        rule4(IP4_ANY, 0, ACCEPT) + ERROR4;
    // replace4 makes the LOCAL_IN underflow equal to its entry, 0, where the conditional rule
    // stands. The next request names 176 instead, and that one is accepted. The refusal must also
    // leave the running counters alone, since the two packets are still expected in the old
    // counters below.
    ASSERT_EQ(replace4(table, 5, 0, 352, 528, 4) , -EINVAL);   // the LOCAL_IN underflow must be the policy
    std::vector<u8> e = hx(table), req = hx(replace_hdr(5, u32(e.size()), 0, 352, 528, 4, counters, 176, 352, 528));
    req.insert(req.end(), e.begin(), e.end());
    ASSERT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req), 0);
    std::vector<u8> old = old_counters(4);
    // The records follow the order of the old table's entries: the first is the LOCAL_IN policy
    // with both packets, and the one at byte 32 is the FORWARD policy, which saw none.
    EXPECT_EQ(be64_load(&old[0]), 2u);
    EXPECT_EQ(be64_load(&old[8]), 2u * local_tot_len());
    EXPECT_EQ(std::vector<u8>(old.begin() + 16, old.begin() + 32), std::vector<u8>(16, 0));
    EXPECT_EQ(be64_load(&old[32]), 0u);
    std::vector<u8> got = entries(PF_INET);
    ASSERT_EQ(got.size(), e.size());
    EXPECT_EQ(std::vector<u8>(got.begin() + PCNT4, got.begin() + PCNT4 + 32), std::vector<u8>(32, 0));
    EXPECT_EQ(got[LOG4], 1);
    EXPECT_EQ(got[176 + LOG4], 0);
    // Everything but counters and comefrom is as written.
    for (size_t off : {size_t(0), size_t(176), size_t(352), size_t(528), size_t(704)}) {
        // The expected copy has 36 bytes cleared, comefrom and the counters, but the copy read
        // back has just the 4 of comefrom cleared. The comparison therefore still fails if the
        // kernel kept a non-zero counter in one of the five entries.
        std::fill(e.begin() + off + COMEFROM4, e.begin() + off + COMEFROM4 + 36, 0);
        std::fill(got.begin() + off + COMEFROM4, got.begin() + off + COMEFROM4 + 4, 0);
    }
    EXPECT_EQ(got, e);
}

// What iptables does: the requests through setsockopt and getsockopt at
// the IP level of an IPv4 socket, refused to a caller without
// CAP_NET_ADMIN.
TEST_F(Filter, RequestsThroughAnIpv4SocketAtTheIpLevel) {
    int fd = sys_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    ASSERT_GE(fd, 0);
    // The length word lives in the upper half of the counters area, clear of the 4 x 32 = 128
    // bytes that the replace writes at its start.
    uaddr_t lenp = counters + 2048;
    // GET_INFO: "filter", then the valid hooks, entries, counts and size.
    std::vector<u8> info = hx("66696c746572" + Z(26) + Z(52));
    uspace_poke(task, buf, info.data(), info.size());
    u8 len84[4] = {0, 0, 0, 84};
    uspace_poke(task, lenp, len84, 4);
    ASSERT_EQ(sys_getsockopt(fd, SOL_IP_K, IPT_SO_GET_INFO, buf, lenp), 0);
    uspace_peek(task, buf, info.data(), info.size());
    EXPECT_EQ(be32_load(&info[32]), 0x0eu) << "LOCAL_IN, FORWARD, LOCAL_OUT";
    EXPECT_EQ(be32_load(&info[76]), 4u);
    EXPECT_EQ(be32_load(&info[80]), 728u);
    // The kernel writes the length back through the same pointer, so this checks the stored result
    // as well as the structure.
    EXPECT_EQ(be32_load(user_bytes(lenp).data()), 84u);
    // SET_REPLACE of a table that drops the peer at LOCAL_IN.
    std::string table = rule4(IP4_PEER_TO_CARD, 0, DROP) + rule4(IP4_ANY, 0, ACCEPT) + rule4(IP4_ANY, 0, ACCEPT) +
                        rule4(IP4_ANY, 0, ACCEPT) + ERROR4;
    std::vector<u8> e = hx(table), req = hx(replace_hdr(5, u32(e.size()), 0, 352, 528, 4, counters, 176, 352, 528));
    req.insert(req.end(), e.begin(), e.end());
    uspace_poke(task, buf, req.data(), req.size());
    // The request stays in buf across both calls. The sole difference between -EPERM and success
    // is the task's privilege, so nothing may write to buf in between.
    uspace_set_root(task, false);
    EXPECT_EQ(sys_setsockopt(fd, SOL_IP_K, IPT_SO_SET_REPLACE, buf, int(req.size())), -EPERM);
    uspace_set_root(task, true);
    ASSERT_EQ(sys_setsockopt(fd, SOL_IP_K, IPT_SO_SET_REPLACE, buf, int(req.size())), 0);
    u32 n = 0;
    EXPECT_EQ(entries(PF_INET, &n).size(), e.size());
    EXPECT_EQ(n, 5u);
    // An option number no one serves.
    EXPECT_EQ(sys_setsockopt(fd, SOL_IP_K, 200, buf, 4), -ENOPROTOOPT);
    EXPECT_EQ(sys_close(fd), 0);
}

// A table with its first rule at offset 0, which is also the LOCAL_IN entry; n is its entry count,
// and fwd and out are the offsets of the other two policies.
struct LogCase {
    const char* what;
    std::string table;
    u32 n, fwd, out;
    std::vector<std::string> lines;   // for one packet, as dmesg shows them
    bool delivered;
};

TEST_F(Filter, AclLinesForEachKindOfDecision) {
    const std::string pass = rule4(IP4_ANY, 0, ACCEPT);
    // A user chain at 704: its head (the error entry naming it), a logged
    // drop at 904, a return.  The jump rule itself logs PERMIT.
    const std::string mark = fixed4(IP4_PEER_TO_CARD, 1) + "0028" + "4d41524b" + Z(25) + "02" + "00000005 ffffffff";
    // The head of a user chain is an error entry of 200 bytes whose text is the chain's name. A
    // jump goes to the entry after it, 704 + 200 = 904 (0x388), since verdicts of zero or more are
    // byte offsets from the start of the table.
    const std::string chain_head = fixed4(IP4_ANY, 0, "00c8") + "0040" + "4552524f52" + Z(24) + "00" + "6d79636861696e" + Z(25);
    const LogCase cases[] = {
        {"drop logged", rule4(IP4_PEER_TO_CARD, 1, DROP) + pass + pass + pass + ERROR4, 5, 352, 528,
         {"<4>ACL DENIED  10.0.0.2 --> 10.0.0.1"}, false},
        {"drop silent", rule4(IP4_PEER_TO_CARD, 0, DROP) + pass + pass + pass + ERROR4, 5, 352, 528, {}, false},
        {"accept logged", rule4(IP4_PEER_TO_CARD, 1, ACCEPT) + pass + pass + pass + ERROR4, 5, 352, 528,
         {"<4>ACL PERMIT  10.0.0.2 --> 10.0.0.1"}, true},
        {"target module", mark + pass + pass + pass + ERROR4, 5, 352, 528, {}, true},
        {"jump then drop", rule4(IP4_PEER_TO_CARD, 1, "00000388") + pass + pass + pass + chain_head +
                               rule4(IP4_ANY, 1, DROP) + rule4(IP4_ANY, 0, RETURN) + ERROR4,
         8, 352, 528, {"<4>ACL PERMIT  10.0.0.2 --> 10.0.0.1", "<4>ACL DENIED  10.0.0.2 --> 10.0.0.1"}, false},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> e = hx(c.table);
        // The LOCAL_IN policy is the last 176-byte entry before the FORWARD one, so its offset
        // follows from it: 352 - 176 = 176.
        u32 in_uf = c.fwd - 176;
        std::vector<u8> req = hx(replace_hdr(c.n, u32(e.size()), 0, c.fwd, c.out, 4, counters, in_uf, c.fwd, c.out));
        req.insert(req.end(), e.begin(), e.end());
        ASSERT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req), 0);
        // The clock moves before the log is cleared, and both happen after the replace, so the
        // lines compared below come from the one packet injected next.
        vclock_advance(6 * HZ);   // a fresh rate-limit window
        log_clear();
        u64 deliv = ip_mib(IPSTATS_MIB_INDELIVERS);
        inject_local();
        std::vector<std::string> lines;
        for (const LogLine& l : log_lines()) lines.push_back(l.shown());
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(ip_mib(IPSTATS_MIB_INDELIVERS) - deliv, c.delivered ? 1u : 0u);
        std::vector<u8> got = entries(PF_INET);
        // The first rule matches the packet in all five cases, so it counts one packet whether it
        // drops, accepts, jumps or continues.
        EXPECT_EQ(be64_load(&got[PCNT4]), 1u);
        EXPECT_EQ(be64_load(&got[BCNT4]), local_tot_len());
        // Put the built-in table back for the next case (its 4 counters).
        u32 n = 0;
        // The count passed as old has to be that of the table now loaded, 5 or 8 depending on the
        // case, so it is read back and not assumed. Restoring the four-entry table is what lets
        // the next case pass 4 again.
        entries(PF_INET, &n);
        ASSERT_EQ(replace4(INITIAL4, 4, 0, 176, 352, n), 0);
    }
}

TEST_F(Filter, FloodIsLoggedUpToTheRateLimitAndEveryPacketCounted) {
    std::string pass = rule4(IP4_ANY, 0, ACCEPT);
    std::vector<u8> e = hx(rule4(IP4_PEER_TO_CARD, 1, ACCEPT) + pass + pass + pass + ERROR4);
    std::vector<u8> req = hx(replace_hdr(5, u32(e.size()), 0, 352, 528, 4, counters, 176, 352, 528));
    req.insert(req.end(), e.begin(), e.end());
    ASSERT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req), 0);
    vclock_advance(6 * HZ);
    log_clear();
    u64 deliv = ip_mib(IPSTATS_MIB_INDELIVERS);
    inject_local(15);
    // A window allows ten lines, so 15 packets give 10 lines and 5 refusals. The limit touches
    // logging alone: delivery and the rule's counter still reach 15.
    EXPECT_EQ(log_count("ACL PERMIT  10.0.0.2 --> 10.0.0.1"), 10);
    EXPECT_EQ(ip_mib(IPSTATS_MIB_INDELIVERS) - deliv, 15u);
    EXPECT_EQ(be64_load(&entries(PF_INET)[PCNT4]), 15u);
    // Past the window: the refusals are reported, logging resumes.
    vclock_advance(5 * HZ + 1);
    inject_local();
    EXPECT_EQ(log_count("net_ratelimit: 5 callbacks suppressed"), 1);
    EXPECT_EQ(log_count("ACL PERMIT  10.0.0.2 --> 10.0.0.1"), 11);
    EXPECT_EQ(be64_load(&entries(PF_INET)[PCNT4]), 16u);
}

TEST_F(Filter, AddCountersTakesExactlyFortyPlusThirtyTwoPerRecord) {
    // Builds the 40-byte header, which claims n records, and then the given number of real ones,
    // so the claim and the contents can disagree. A stride of 16 leaves out the reserved half:
    // three records make 40 + 3 x 16 = 88 bytes, against 136 at the full stride.
    auto request = [](u32 n, size_t records, size_t stride) {
        std::string s = "66696c746572" + Z(26);
        char b[32];
        std::snprintf(b, sizeof b, "%08x 00000000", n);
        s += b;
        for (size_t i = 0; i < records; i++) {
            std::snprintf(b, sizeof b, "%016zx", i + 1);
            s += b;                                        // pcnt
            s += "0000000000000100";                       // bcnt 256
            if (stride == 32) s += std::string(32, 'e');   // reserved: ignored
        }
        return hx(s);
    };
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_ADD_COUNTERS, request(3, 3, 16)), -EINVAL);   // 88 bytes for 3
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_ADD_COUNTERS, request(3, 3, 32)), -EINVAL);   // 136, but 4 rules
    EXPECT_EQ(request(3, 3, 32).size(), 136u);
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_ADD_COUNTERS, request(4, 4, 32), 39), -EINVAL);   // shorter than the header
    // Four full records need 40 + 4 x 32 = 168 bytes, so 169 is one too many; the length has to
    // fit exactly, not just suffice.
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_ADD_COUNTERS, request(4, 4, 32), 169), -EINVAL);
    // 2^27 records wrap a 32-bit length to 40.
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_ADD_COUNTERS, request(0x08000000, 0, 32)), -EINVAL);
    // Read after the refused requests, to show that none of them added to the first rule before
    // failing.
    std::vector<u8> unchanged = entries(PF_INET);
    EXPECT_EQ(be64_load(&unchanged[PCNT4]), 0u);
    ASSERT_EQ(setopt(PF_INET, IPT_SO_SET_ADD_COUNTERS, request(4, 4, 32)), 0);
    std::vector<u8> got = entries(PF_INET);
    for (size_t i = 0; i < 4; i++) {
        size_t off = i * 176;
        EXPECT_EQ(be64_load(&got[off + PCNT4]), i + 1);
        EXPECT_EQ(be64_load(&got[off + BCNT4]), 256u);
        // The records carried 0xee in these 16 bytes, so zeros here show that the reserved part
        // isn't copied into the table.
        EXPECT_EQ(std::vector<u8>(got.begin() + off + 112, got.begin() + off + 128), std::vector<u8>(16, 0));
    }
    // The unprivileged may not.
    uspace_set_root(task, false);
    // The same request succeeded a moment ago, so the refusal can come from the missing privilege
    // alone.
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_ADD_COUNTERS, request(4, 4, 32)), -EPERM);
}

// One defect, written over a copy of a request that is otherwise valid, and the error it must
// give.
struct BadCase {
    const char* what;
    size_t at;           // byte of the good request to overwrite (after the header: entries)
    std::string bytes;   // hex
    int err;
};

TEST_F(Filter, ReplaceRefusesWhatTheKernelMustNotTrust) {
    const std::string pass = rule4(IP4_ANY, 0, ACCEPT);
    // A user chain (head at 704, drop at 904, return at 1080) jumped to from LOCAL_IN.
    const std::string chain_head = fixed4(IP4_ANY, 0, "00c8") + "0040" + "4552524f52" + Z(24) + "00" + "6d79636861696e" + Z(25);
    // Eight entries, 1456 bytes in all: the jump at 0, policies at 176, 352 and 528, the chain
    // head at 704, the drop at 904, the return at 1080 and the error entry at 1256. The offsets in
    // the cases below depend on this layout.
    const std::string good = rule4(IP4_PEER_TO_CARD, 0, "00000388") + pass + pass + pass + chain_head +
                             rule4(IP4_ANY, 0, DROP) + rule4(IP4_ANY, 0, RETURN) + ERROR4;
    // Adding an entry's offset and a field's offset to this gives the byte to patch. In the first
    // rule 82 is the flags byte, 88 target_offset, 90 next_offset, 136 the target's size, 138 its
    // name and 168 the standard verdict (136 + 2 + 29 + 1).
    const size_t H = 96;   // entries start after the request header
    // Worked values: next_offset 0xb4 (180) puts the next entry off the 8-byte grid; 0xa0 (160) is
    // less than 136 + 40; 0xd0 on the last entry ends at 1256 + 208 = 1464, past 1456. Target size
    // 0x30 ends at 136 + 48 = 184, beyond 176. Verdict 0x2e0 (736) lies inside the chain head, and
    // 0x4e8 (1256) is the error entry. Faults in the shape of an entry give -EINVAL, faults found
    // by following verdicts -ELOOP.
    const BadCase cases[] = {
        {"next_offset misaligns the next entry", H + 90, "00b4", -EINVAL},
        {"next_offset below fixed part and target", H + 90, "00a0", -EINVAL},
        {"next_offset past the blob", H + 1256 + 90, "00d0", -EINVAL},
        {"target_offset past next_offset", H + 88, "00a0", -EINVAL},
        {"target_offset inside the fixed part", H + 88, "0080", -EINVAL},
        {"target size past the entry", H + 136, "0030", -EINVAL},
        {"target size below its header", H + 136, "0010", -EINVAL},
        {"standard target of the wrong size", H + 136, "0020", -EINVAL},
        {"match running past the target", H + 88, "0090", -EINVAL},
        {"jump into the middle of an entry", H + 168, "000002e0", -ELOOP},
        {"jump past the end", H + 168, "00001000", -ELOOP},
        {"verdict below the last one", H + 168, "fffffff9", -ELOOP},
        {"chain jumping to itself", H + 904 + 168, "00000388", -ELOOP},
        {"chain falling off the last entry", H + 168, "000004e8", -ELOOP},
        {"hook entry not at an entry", 48, "00000008", -EINVAL},
        {"underflow conditional", H + 176 + 0, "0a000002", -EINVAL},
        {"unknown flag", H + 82, "04", -EINVAL},
        {"unknown inverse flag", H + 83, "80", -EINVAL},
        {"unknown target", H + 704 + 138, "5a", -ENOENT},
        {"entry count too high", 36, "00000009", -EINVAL},
        {"entry count too low", 36, "00000007", -EINVAL},
        {"valid hooks not the table's", 32, "0000001e", -EINVAL},
        {"unknown table", 0, "78", -ENOENT},
        {"counter count not the table's", 84, "00000003", -EAGAIN},
    };
    std::vector<u8> e = hx(good);
    std::vector<u8> req = hx(replace_hdr(8, u32(e.size()), 0, 352, 528, 4, counters, 176, 352, 528));
    req.insert(req.end(), e.begin(), e.end());
    // Snapshot to compare with after each refusal: a replace either takes effect as a whole or
    // changes nothing, counters and comefrom included.
    std::vector<u8> before = entries(PF_INET);
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps defects from adding up, so the error belongs to the one
        // patch.
        std::vector<u8> bad = req, patch = hx(c.bytes);
        ASSERT_LE(c.at + patch.size(), bad.size());
        std::copy(patch.begin(), patch.end(), bad.begin() + long(c.at));
        EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, bad), c.err);
        EXPECT_EQ(entries(PF_INET), before);
    }
    // The request's own length: short, or not header plus entries.
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req, 95), -EINVAL);
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req, unsigned(req.size()) - 8), -EINVAL);
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req, unsigned(req.size()) + 8), -EINVAL);
    // A counters array too large to exist.
    std::vector<u8> huge = req;
    // 0x04000000 records of 32 bytes are 2^31 bytes. The count also differs from the table's 4,
    // yet the answer is -ENOMEM and not -EAGAIN, so the array's size is dealt with before the
    // counts are compared.
    be32_store(&huge[84], 0x04000000);
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, huge), -ENOMEM);
    EXPECT_EQ(setopt(PF_INET, 99, req), -ENOPROTOOPT);
    uspace_set_root(task, false);
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req), -EPERM);
    uspace_set_root(task, true);
    // And the good one loads, its chain walked from LOCAL_IN.
    ASSERT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req), 0);
    std::vector<u8> got = entries(PF_INET);
    // The walk from LOCAL_IN marks the jump rule and, through it, the drop at 904. The head at 704
    // stays unmarked because the jump lands behind it and the policies before it end the walk.
    EXPECT_EQ(be32_load(&got[COMEFROM4]), 0x2u);
    EXPECT_EQ(be32_load(&got[904 + COMEFROM4]), 0x2u);
    EXPECT_EQ(be32_load(&got[704 + COMEFROM4]), 0x0u);
    u64 deliv = ip_mib(IPSTATS_MIB_INDELIVERS);
    inject_local();
    // The drop inside the chain is final for the packet: no delivery is added, and the counter at
    // 904 shows where it ended.
    EXPECT_EQ(ip_mib(IPSTATS_MIB_INDELIVERS), deliv);
    EXPECT_EQ(be64_load(&entries(PF_INET)[904 + PCNT4]), 1u);
}

TEST_F(Filter, MatchModuleIsLoadedByNameAndHeldByTheTable) {
    // -p udp --dport 9 -j DROP: the udp match (48 bytes: header, ports, invflags).
    const std::string pass = rule4(IP4_ANY, 0, ACCEPT);
    // The protocol field is 0x0011, 17 for UDP, in bytes 80 and 81.
    const std::string ip_udp = "00000000 00000000 00000000 00000000" + Z(64) + "0011 00 00";
    // The match sits between the fixed part and the target, so both offsets move: the target
    // starts at 136 + 48 = 184 (0xb8) and the next entry at 184 + 40 = 224 (0xe0). The match
    // itself is a 32-byte header and 16 bytes of data: source ports 0 to 65535, destination ports
    // 9 to 9, the inverse flags and padding.
    const std::string udp_rule = fixed4(ip_udp, 1, "00e0", "00b8") + "0030" + "756470" + Z(26) + "00" +
                                 "0000 ffff 0009 0009 00" + Z(7) + standard(DROP);
    std::vector<u8> e = hx(udp_rule + pass + pass + pass + ERROR4);
    ASSERT_EQ(e.size(), 224u + 3 * 176 + 200);
    std::vector<u8> req = hx(replace_hdr(5, u32(e.size()), 0, 400, 576, 4, counters, 224, 400, 576));
    req.insert(req.end(), e.begin(), e.end());
    ASSERT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req), 0);
    // The two errors together show the state after the replace: the module is already loaded,
    // though the test never loaded it, and it is in use, so it can't be removed while the table
    // refers to it.
    EXPECT_EQ(insmod("xt_udp"), -EEXIST);
    EXPECT_EQ(rmmod("xt_udp"), -EWOULDBLOCK);
    vclock_advance(6 * HZ);
    log_clear();
    inject_local();
    EXPECT_EQ(log_count("ACL DENIED  10.0.0.2 --> 10.0.0.1"), 1);
    // A table without it lets the module go.
    ASSERT_EQ(replace4(INITIAL4, 4, 0, 176, 352, 5), 0);
    EXPECT_EQ(rmmod("xt_udp"), 0);
    // The udp match only for udp rules.
    std::vector<u8> tcp = e;
    // The low byte of the big-endian protocol field, turning 17 into 6 (TCP) while the udp match
    // stays in the rule.
    tcp[81] = 6;
    std::vector<u8> req2 = hx(replace_hdr(5, u32(tcp.size()), 0, 400, 576, 4, counters, 224, 400, 576));
    req2.insert(req2.end(), tcp.begin(), tcp.end());
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req2), -EINVAL);
    EXPECT_TRUE(log_contains("ip_tables: udp match: only valid for protocol 17"));
    // The result is not checked, because whether the refused request left the module loaded is no
    // concern of this test.
    rmmod("xt_udp");
    // A name that is not a plain module name is never turned into one to load.
    std::vector<u8> path = e;
    // 138 is the match's name field, 136 plus its 2-byte size. The six characters replace "udp"
    // and the zeros after it, and the rest of the 29-byte field still ends the string.
    std::copy_n("../udp", 6, path.begin() + 138);
    std::vector<u8> req3 = hx(replace_hdr(5, u32(path.size()), 0, 400, 576, 4, counters, 224, 400, 576));
    req3.insert(req3.end(), path.begin(), path.end());
    // Compared with the count after the request: the error alone would look the same if a load had
    // been tried and had failed.
    int loads = fault_calls("load_module");
    EXPECT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req3), -ENOENT);
    EXPECT_EQ(fault_calls("load_module"), loads);
}

TEST_F(Filter, PuntedPacketDroppedAtLocalInIsLoggedAndNeverOffered) {
    // 10.0.0.2 -> 20.0.0.5 (a host behind eth1, forwarding off): punted.
    const std::string peer_to_foreign = "0a000002 14000005 ffffffff ffffffff" + Z(64) + "0000 00 00";
    const std::string pass = rule4(IP4_ANY, 0, ACCEPT);
    std::vector<u8> e = hx(rule4(peer_to_foreign, 1, DROP) + pass + pass + pass + ERROR4);
    std::vector<u8> req = hx(replace_hdr(5, u32(e.size()), 0, 352, 528, 4, counters, 176, 352, 528));
    req.insert(req.end(), e.begin(), e.end());
    ASSERT_EQ(setopt(PF_INET, IPT_SO_SET_REPLACE, req), 0);
    register_dualstack_diverter(&div_a);
    // The diverter is in place and punting is on before the packet arrives, so an empty list of
    // offers below means that the LOCAL_IN drop came first, while the rule's counter of 1 proves
    // that the packet did get as far as the hook.
    rec_a().answer = 0;
    eth0->punt_enable = 1;
    vclock_advance(6 * HZ);
    log_clear();
    inject(eth0, "udp_foreign");
    EXPECT_EQ(log_count("ACL DENIED  10.0.0.2 --> 20.0.0.5"), 1);
    EXPECT_TRUE(rec_a().offers.empty());
    EXPECT_EQ(be64_load(&entries(PF_INET)[PCNT4]), 1u);
}

// ---- IPv6 (192-byte fixed part) --------------------------------------------------------
const std::string IP6_A = "20010db8000000000000000000000001", IP6_B = "20010db8000000000000000000000002";
std::string fixed6(const std::string& ip, int acl_log, const std::string& next = "00e8") {
    // The address part is 136 bytes here, with target_offset at 140 and next_offset at 142. After
    // comefrom at 144 come 4 bytes of padding that put the 64-bit counters at 152; the log byte is
    // at 184. A rule is 192 + 40 = 232 (0xe8) bytes.
    return ip + "00000000" + "00c0" + next + "00000000" + "00000000" + Z(32) + (acl_log ? "01" : "00") + Z(7);
}
const std::string IP6_ANY = Z(136);
const std::string IP6_A_TO_B = IP6_A + IP6_B + std::string(64, 'f') + Z(64) + "0000 00 00 00 000000";
std::string rule6(const std::string& ip, int log, const std::string& v) { return fixed6(ip, log) + standard(v); }
// 192 + 64 = 256 (0x100) bytes, with the same 64-byte error target as in IPv4.
const std::string ERROR6 = fixed6(IP6_ANY, 0, "0100") + "0040" + "4552524f52" + Z(24) + "00" + "4552524f52" + Z(27);

TEST_F(Filter, Ipv6TableWalkOnABuffer) {
    const std::string pass = rule6(IP6_ANY, 0, ACCEPT);
    std::vector<u8> e = hx(rule6(IP6_A_TO_B, 1, DROP) + pass + pass + pass + ERROR6);
    ASSERT_EQ(e.size(), 4 * 232u + 256);
    std::vector<u8> req = hx(replace_hdr(5, u32(e.size()), 0, 464, 696, 4, counters, 232, 464, 696));
    req.insert(req.end(), e.begin(), e.end());
    ASSERT_EQ(setopt(PF_INET6, IPT_SO_SET_REPLACE, req), 0);
    xt_table* t = xt_find_table(NFPROTO_IPV6, &init_net, "filter");
    ASSERT_NE(t, nullptr);
    // An IPv6 header (payload 8) from A to B, then 8 bytes of UDP.
    std::vector<u8> pkt = hx("60000000 0008 11 40" + IP6_A + IP6_B + "13880009 0008 0000");
    // Runs the table directly on a buffer, without the receive path. The function just returns a
    // verdict and the buffer still belongs to the caller, so it is freed here for drops as well.
    // The packet has to fit the 128 bytes allocated.
    auto walk = [&](const std::vector<u8>& bytes) {
        sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
        std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb_reset_network_header(skb);
        unsigned v = ip6t_do_table(skb, NF_INET_LOCAL_IN, eth0, nullptr, t);
        kfree_skb(skb);
        return v;
    };
    EXPECT_EQ(walk(pkt), NF_DROP);
    std::vector<std::string> lines;
    for (const LogLine& l : log_lines()) lines.push_back(l.shown());
    EXPECT_EQ(lines, std::vector<std::string>{"<4>ACL DENIED  2001:0db8:0000:0000:0000:0000:0000:0001 --> "
                                              "2001:0db8:0000:0000:0000:0000:0000:0002"});
    std::vector<u8> other = pkt;
    // The source address covers bytes 8 to 23, so this is its last byte. The packet misses the
    // /128 rule and falls to the policy at 232, whose counter is checked at the end.
    other[23] = 3;   // from ...:3: the policy accepts
    EXPECT_EQ(walk(other), NF_ACCEPT);
    std::vector<u8> got = entries(PF_INET6);
    EXPECT_EQ(be64_load(&got[152]), 1u);
    EXPECT_EQ(be64_load(&got[160]), 48u);   // payload length + 40
    EXPECT_EQ(got[184], 1);
    EXPECT_EQ(be64_load(&got[232 + 152]), 1u);
}

// "No next header" (59) ends the header walk and is the protocol: a rule
// for TCP does not match such a packet, one for 59 does, directly or past
// a hop-by-hop header.
TEST_F(Filter, Ipv6NoNextHeaderIsAProtocolOfItsOwn) {
    // The address and interface part is all zero and matches anything. The 01 is the flag that
    // makes the protocol count; without it the number given would not be compared.
    auto proto6 = [](const char* p) { return Z(128) + p + "00" + "01" + "00" + "000000"; };
    const std::string pass = rule6(IP6_ANY, 0, ACCEPT);
    // Two rules stand before the LOCAL_IN policy, which is therefore at 2 x 232 = 464, with
    // FORWARD at 696 and LOCAL_OUT at 928. Both rules log, so a packet that reached the silent
    // policy instead would show up as a missing line.
    std::vector<u8> e = hx(rule6(proto6("0006"), 1, DROP) + rule6(proto6("003b"), 1, ACCEPT) + pass + pass + pass + ERROR6);
    ASSERT_EQ(e.size(), 5 * 232u + 256);
    std::vector<u8> req = hx(replace_hdr(6, u32(e.size()), 0, 696, 928, 4, counters, 464, 696, 928));
    req.insert(req.end(), e.begin(), e.end());
    ASSERT_EQ(setopt(PF_INET6, IPT_SO_SET_REPLACE, req), 0);
    xt_table* t = xt_find_table(NFPROTO_IPV6, &init_net, "filter");
    ASSERT_NE(t, nullptr);
    auto walk = [&](const std::string& hex) {
        std::vector<u8> bytes = hx(hex);
        sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
        std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb_reset_network_header(skb);
        unsigned v = ip6t_do_table(skb, NF_INET_LOCAL_IN, eth0, nullptr, t);
        kfree_skb(skb);
        return v;
    };
    const std::string permit = "<4>ACL PERMIT  2001:0db8:0000:0000:0000:0000:0000:0001 --> "
                               "2001:0db8:0000:0000:0000:0000:0000:0002";
    struct Case { const char* what; std::string pkt; unsigned verdict; const char* line; };
    // In the second packet the fixed header names hop-by-hop (0), and that 8-byte header names 59
    // in turn, followed by a 6-byte padding option. It has to be stepped over to find the
    // protocol. The third carries 20 zero bytes, enough for a TCP header.
    const Case cases[] = {
        {"no next header", "60000000 0000 3b 40" + IP6_A + IP6_B, NF_ACCEPT, "PERMIT"},
        {"hop-by-hop, then none", "60000000 0008 00 40" + IP6_A + IP6_B + "3b00 0104 00000000", NF_ACCEPT, "PERMIT"},
        {"tcp", "60000000 0014 06 40" + IP6_A + IP6_B + Z(20), NF_DROP, "DENIED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_clear();
        EXPECT_EQ(walk(c.pkt), c.verdict);
        std::vector<std::string> lines;
        for (const LogLine& l : log_lines()) lines.push_back(l.shown());
        std::string want = permit;
        // The addresses are the same in all three packets, so the expected line differs in this
        // one word, which has the same length in both forms.
        if (std::string(c.line) == "DENIED") want.replace(want.find("PERMIT"), 6, "DENIED");
        EXPECT_EQ(lines, std::vector<std::string>{want});
    }
    std::vector<u8> got = entries(PF_INET6);
    EXPECT_EQ(be64_load(&got[152]), 1u);         // the TCP rule: the TCP packet only
    EXPECT_EQ(be64_load(&got[232 + 152]), 2u);   // the 59 rule: both packets without a next header
    // The first packet has no payload and counts 40 bytes, the second has the 8-byte hop-by-hop
    // header and counts 48. The byte counter includes the fixed header.
    EXPECT_EQ(be64_load(&got[232 + 160]), 40u + 48u);
}

}  // namespace
