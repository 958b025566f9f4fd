// cardsim end to end: the built program, run with small scripts, judged by
// its output and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    std::string out, err;
    int status = -1;   // exit status; -1 when it did not exit normally (a crash)
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string temp_file(const std::string& contents) {
    std::string path = testing::TempDir() + "cardsim_e2e_XXXXXX";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
        close(fd);
    }
    return buf.data();
}

// Runs cardsim with `args`, and with `script` through --script unless it
// is empty.
Outcome cardsim(const std::string& args, const std::string& script) {
    std::string cmd = quote(CARDSIM_PATH) + " " + args;
    std::string script_path, err_path = temp_file("");
    if (!script.empty()) {
        script_path = temp_file(script);
        cmd += " --script " + quote(script_path);
    }
    cmd += " </dev/null 2>" + quote(err_path);
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) { ADD_FAILURE() << "popen failed"; return r; }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = slurp(err_path);
    unlink(err_path.c_str());
    if (!script_path.empty()) unlink(script_path.c_str());
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) v.push_back(l);
    return v;
}

// Output lines that are not kernel log lines ("<N>text").
std::vector<std::string> command_lines(const Outcome& r) {
    std::vector<std::string> v;
    for (auto& l : lines_of(r.out))
        if (!(l.size() >= 3 && l[0] == '<' && l[2] == '>')) v.push_back(l);
    return v;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

// ---- Boot ----------------------------------------------------------------------------------

struct BoardCase {
    const char* board;
    int code;   // the board-variant code of its GPIO inputs
};

class CardsimBoot : public testing::TestWithParam<BoardCase> {};

TEST_P(CardsimBoot, BootsAndShowsItsProcFiles) {
    const BoardCase& c = GetParam();
    Outcome r = cardsim(std::string("--board ") + c.board, "cat /proc/cmdline\ncat /proc/mtd\ncat /proc/cpuinfo\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("<1>Welcome to PYXL3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n<1>Marlo Board Rev from GPIO: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n<4>isord_start:0x1000000, isord_end:0x1400000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n<6>T104x QDS board from Freescale Semiconductor\n"), std::string::npos) << r.out;
    // The quill predicates print the variant code at every call; the
    // modules' load asks them.
    int asked = 0;
    for (const std::string& l : lines_of(r.out)) {
        if (l.find(" pinvalue: ") == std::string::npos) continue;
        asked++;
        EXPECT_TRUE(ends_with(l, " pinvalue: 0x" + std::to_string(c.code))) << l;
    }
    EXPECT_GT(asked, 0) << r.out;

    auto lines = command_lines(r);
    ASSERT_GE(lines.size(), 8u) << r.out;
    EXPECT_TRUE(ends_with(lines[0], " isolcpus=2-3")) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 8),
              (std::vector<std::string>{"dev:    size   erasesize  name",
                                        "mtd0: 00200000 00020000 \"Reserved\"",
                                        "mtd1: 02ba0000 00020000 \"Space Available\"",
                                        "mtd2: 00020000 00020000 \"NVRAM Backup\"",
                                        "mtd3: 00200000 00020000 \"Upgrade Boot Rom\"",
                                        "mtd4: 00020000 00020000 \"NVRAM\"",
                                        "mtd5: 00200000 00020000 \"Running Boot Rom\""}));
    // 2 GiB of RAM: cpuinfo's summary block ends with the memory size in MiB.
    EXPECT_EQ(lines.back(), "Memory\t\t: 2048 MB");
    EXPECT_EQ(count_prefix(lines, "error:"), 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Boards, CardsimBoot,
                         testing::Values(BoardCase{"spire", 0}, BoardCase{"quill200", 3}, BoardCase{"quill400", 2}),
                         [](const auto& info) { return std::string(info.param.board); });

// ---- Options -------------------------------------------------------------------------------

TEST(CardsimOptions, BadOptionsPrintUsageAndExit2) {
    struct Case { const char* args; const char* says; };
    const Case cases[] = {
        {"--bogus", "usage: cardsim"},
        {"--board", "usage: cardsim"},
        {"--board nosuch", "unknown board"},
        {"--board=quill", "unknown board"},
        {"extra", "usage: cardsim"},
        {"--script /no/such/script", "cannot read script"},
        {"--script /", "cannot read script"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = cardsim(c.args, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Welcome"), std::string::npos) << "booted anyway";
    }
}

// ---- Script handling -----------------------------------------------------------------------

// Each bad command must print exactly one error and leave cardsim running:
// they are separated by "read 3 0", which always answers rc=0.
TEST(CardsimInput, BadInputsPrintOneErrorEachAndGoOn) {
    struct Case { const char* line; const char* says; };
    const Case cases[] = {
        {"frobnicate", "unknown command"},
        {"read 9 4", "fd 9 is not open"},
        {"close 42", "fd 42 is not open"},
        {"read x 4", "not a number"},
        {"read 3", "usage: read FD COUNT"},
        {"read 3 99999999999", "limit"},
        {"read 3 0x", "not a number"},
        {"write 3 abc", "odd number of hex digits"},
        {"write 3 zz", "not a hex digit"},
        {"ioctl 3 0x80047a01 in abc", "odd number of hex digits"},
        {"ioctl 3 0x80047a01 out 0x7fffffff", "limit"},
        {"ioctl 3 0x80047a01 sideways 1", "usage: ioctl"},
        {"ioctl 3 0x1ffffffff", "not a number"},
        {"ioctl 3 1 value 0x100000000", "not a 32-bit number"},
        {"cat /no/such/file", "ENOENT"},
        {"ls /no/such/dir", "ENOENT"},
        {"echo hi >", "usage: echo"},
        {"open", "usage: open"},
        {"open /proc/cmdline sideways", "usage: open"},
        {"peek 0 0 4", "no map 0"},
        {"poke 0 0 00", "no map 0"},
        {"mmap 3 4096 0xzz", "not a number"},
        {"poll 3 -1", "not a number"},
        {"sleep soon", "not a number"},
        {"hw nosuchmodel get 0", "no hardware model"},
        {"hw", "usage: hw list"},
        {"insmod ../evil", "bad module name"},
        {"insmod nosuchmodule", "insmod nosuchmodule"},
        {"rmmod nosuchmodule", "rmmod nosuchmodule"},
        {"as admin", "usage: as user | as root"},
        {"dmesg -x", "usage: dmesg"},
        {"quit now", "usage: quit"},
        // A known hw command or action with a bad argument names the argument.
        {"hw cpld get", "hw cpld get: missing OFF"},
        {"hw cpld get 0x20 1", "too many arguments"},
        {"hw cpld set 0x20", "hw cpld set: missing VALUE"},
        {"hw cpld set 0x20 0x100000000", "VALUE 0x100000000 is wider than the register's 32 bits"},
        {"hw cpld log 1048577", "limit of 1048576"},
        {"hw cpld raise", "missing LINE"},
        {"hw cpld raise sideways", "no such line sideways"},
        {"hw cpld status sideways 1", "no such line sideways"},
        {"hw cpld status local 0x1ffffffff", "BITS 0x1ffffffff is wider than 32 bits"},
        {"hw cpld peer -1", "not a number"},
        {"hw cpld frob", "unknown action \"frob\""},
        {"hw iofpga read 0x10000000", "past the end of BAR 0"},
        {"hw iofpga read 0 3", "SIZE is 1, 2 or 4"},
        {"hw iofpga write 0 0x100 1", "VALUE 0x100 is wider than 8 bits"},
        {"hw iofpga write 0", "missing VALUE"},
        {"hw pcie_switch remove 16", "no such slot 16"},
        {"hw pcie_switch link 0", "missing down|up"},
        {"hw pcie_switch surprise 0 maybe", "\"maybe\" is not on|off"},
        {"hw pcie_switch insert 1 0x10000 1", "VENDOR 0x10000 is wider than 16 bits"},
        {"hw pcie_switch insert 1 0x1957", "missing DEVICE"},
        {"hw pcie2 cfg 0 0 0 0x1000", "REG 0x1000 is above 0xffc"},
        {"hw pcie2 cfg 0 32 0 0", "DEV 32 is above 31"},
        {"hw pcie2 error 010x", "not a number"},
        {"hw switch0 inject 3 00", "no such ring 3"},
        {"hw switch0 inject 0 0g", "not a hex digit"},
        {"hw switch0 step", "missing K"},
        {"hw switch0 run fast", "\"fast\" is not on|off"},
        {"hw switch0 set 0x31140 0x100000000", "wider than the register's 32 bits"},
        {"hw tarnbus get 0", "no registers"},
        {"hw tarnbus hold 1 4", "instance 1 has no pool"},
        {"hw tarnbus send 0 32 00", "QID 32 is above 31"},
        {"hw hostfpga busy 5 1", "MASTER 5 is above 1"},
        {"hw tarnbus send 0 0", "missing HEX"},
        {"hw tarnbus send 0 0 punt 8 00", "10 or more"},
        {"hw tarnbus send 0 0 punt 16", "missing HEX"},
        {"reboot now later", "usage: reboot"},
    };
    std::string script = "open /proc/cmdline\n";
    for (const auto& c : cases) script += std::string(c.line) + "\nread 3 0\n";
    script += "read 3 7\n";
    Outcome r = cardsim("", script);
    EXPECT_EQ(r.status, 1) << r.out << r.err;

    // Split the command output at the separators.
    auto lines = command_lines(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "fd 3");
    std::vector<std::vector<std::string>> parts(1);
    for (size_t i = 1; i < lines.size(); i++) {
        if (lines[i] == "rc=0") parts.emplace_back();
        else parts.back().push_back(lines[i]);
    }
    ASSERT_EQ(parts.size(), std::size(cases) + 1) << r.out;
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].line);
        ASSERT_EQ(count_prefix(parts[i], "error: "), 1);
        bool said = false;
        for (auto& l : parts[i]) said |= l.find(cases[i].says) != std::string::npos;
        EXPECT_TRUE(said) << parts[i][0];
    }
    // Still running at the end: the first bytes of the command line.
    EXPECT_EQ(parts.back(), (std::vector<std::string>{"rc=7", "636f6e736f6c65"}));
}

TEST(CardsimInput, CommentsAndBlankLinesAreIgnored) {
    Outcome r = cardsim("", "# a comment\n\n   \n\topen /proc/cmdline # opens fd 3\r\nread 3 2 #\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(command_lines(r), (std::vector<std::string>{"fd 3", "rc=2", "636f"}));
}

TEST(CardsimInput, QuitStopsAtOnceAndKeepsTheStatus) {
    Outcome clean = cardsim("", "quit\nfrobnicate\n");
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(count_prefix(command_lines(clean), "error:"), 0) << clean.out;

    Outcome failed = cardsim("", "frobnicate\nquit\nfrobnicate\n");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(count_prefix(command_lines(failed), "error:"), 1) << failed.out;
}

// ---- Descriptors and ioctls ----------------------------------------------------------------

TEST(CardsimFiles, DescriptorsStartAt3AndTheLowestFreeIsReused) {
    Outcome r = cardsim("", "open /proc/cmdline\nopen /proc/cmdline rdonly\nclose 3\nopen /proc/cmdline\n"
                        "read 3 7\nread 4 4\nread 4 4\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // The default boot arguments start "console=ttyS0,115200".
    EXPECT_EQ(command_lines(r), (std::vector<std::string>{"fd 3", "fd 4", "rc=0", "fd 3", "rc=7", "636f6e736f6c65",
                                                          "rc=4", "636f6e73", "rc=4", "6f6c653d"}));
}

TEST(CardsimFiles, IoctlOnAFileWithoutOneIsENOTTY) {
    Outcome r = cardsim("", "open /proc/cmdline\nioctl 3 0x80047a01\nioctl 3 0x80047a01 out 4\n"
                        "compat_ioctl 3 0x80047a01 value -1\n");
    // An errno is the kernel's answer, not a failed command.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(command_lines(r),
              (std::vector<std::string>{"fd 3", "rc=-25 ENOTTY", "rc=-25 ENOTTY", "00000000", "rc=-25 ENOTTY"}));
}

// /dev/cpld's commands through both entries: a CP control record, a
// backplane lock refused while the peer asks for it and then taken.
TEST(CardsimFiles, CpldCommandsThroughBothEntries) {
    Outcome r = cardsim("", "open /dev/cpld rdwr\nhw cpld set 0x10 0xa5\nioctl 3 0x40087A8B out 8\n"
                        "compat_ioctl 3 0x40087A8B out 8\nhw cpld peer 0x100000\nioctl 3 0x20007AD0 value 1\n"
                        "hw cpld peer 0\ncompat_ioctl 3 0x20007AD0 value 1\nhw cpld get 0x3c\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(command_lines(r),
              (std::vector<std::string>{"fd 3", "rc=0", "010001ffff010001", "rc=0", "010001ffff010001",
                                        "duplexa = 0x00100000", "rc=-11 EAGAIN", "duplexa = 0x00000000", "rc=0",
                                        "0x10000000"}));
}

// An interface module's presence, and a CP interrupt that its first read
// acknowledges, through both entries.
TEST(CardsimFiles, CpldPresenceAndCpInterruptThroughBothEntries) {
    Outcome r = cardsim("", "open /dev/cpld rdwr\nhw cpld set 0x43c 0x10\n"
                        "ioctl 3 0x40097AE2 inout 000300000000000000\n"
                        "compat_ioctl 3 0x40097AE2 inout 000300000000000000\nhw cpld set 0x408 0x2c02\n"
                        "ioctl 3 0x20007AE8 out 15\ncompat_ioctl 3 0x20007AE8 out 15\nhw cpld get 0x408\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(command_lines(r),
              (std::vector<std::string>{"fd 3", "rc=0", "000301000000000000", "rc=0", "000301000000000000", "rc=0",
                                        "000000010001010000000000000000", "rc=0", "000000000001010000000000000000",
                                        "0x00002c00"}));
}

// ---- Credentials -----------------------------------------------------------------------------

TEST(CardsimUser, AsUserRootOnlyFilesAreDeniedUntilRootAgain) {
    Outcome r = cardsim("", "echo \"root's words\" > /tmp/e2e_root\n"
                            "as user\n"
                            "cat /dev/mtd0\n"          // the flash's char device: 0600, root's
                            "open /dev/mtd0\n"
                            "echo other > /tmp/e2e_root\n"
                            "cat /tmp/e2e_root\n"
                            "as root\n"
                            "open /dev/mtd0\n");
    // The failed cat and echo make the script fail; open's errno is its answer.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(command_lines(r), (std::vector<std::string>{"error: cat /dev/mtd0: rc=-13 EACCES", "rc=-13 EACCES",
                                                          "error: echo > /tmp/e2e_root: rc=-13 EACCES",
                                                          "root's words", "fd 3"}));
}

// The PCI devices are visible, and hw reaches the I/O FPGA: its MSI makes
// one poll of /dev/cpldpcie readable, and a model register set through the
// test handle reads back through the FPGA's BAR 0 and its sysfs files.
TEST(CardsimPci, DevicesListedMsiRaisedRegistersSetAndRead) {
    Outcome r = cardsim("--board spire",
                        "ls /sys/bus/pci/devices\n"
                        "cat /sys/bus/pci/devices/0001:18:00.0/device\n"
                        "ls /sys/bus/pci/devices/0001:18:00.0\n"
                        "open /dev/cpldpcie rdwr\n"
                        "poll 3 0\n"
                        "hw iofpga msi\n"
                        "poll 3 0\n"
                        "poll 3 0\n"
                        "hw cpld set 0x4 0xa5000000\n"
                        "hw iofpga read 0x4\n"
                        "cat /sys/bus/pci/devices/0001:18:00.0/reg_scratch\n"
                        "hw pcie2 outbound 0xFC0000000\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = command_lines(r);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    // The switch's upstream port, its FPGA port and the FPGA behind it.
    for (const char* dev : {"0001:06:00.0", "0001:07:12.0", "0001:18:00.0"}) EXPECT_TRUE(has(dev)) << dev << r.out;
    EXPECT_TRUE(has("0x005f")) << r.out;
    for (const char* f : {"reg_scratch", "reg_test_msi", "reg_version", "vendor"}) EXPECT_TRUE(has(f)) << f << r.out;
    std::vector<std::string> polls;
    for (auto& l : lines)
        if (l.rfind("revents=", 0) == 0) polls.push_back(l);
    EXPECT_EQ(polls, (std::vector<std::string>{"revents=0x0000", "revents=0x0041", "revents=0x0000"})) << r.out;
    // The scratch word is little-endian to the FPGA's own registers.
    EXPECT_TRUE(has("scratch: 000000A5")) << r.out;
    EXPECT_TRUE(has("0xfc0000000 -> bus 0xf0000000")) << r.out;
    EXPECT_EQ(count_prefix(lines, "error:"), 0) << r.out;
}

TEST(CardsimHelp, ListsTheCommandForms) {
    Outcome r = cardsim("", "help\n");
    EXPECT_EQ(r.status, 0);
    for (const char* form : {"dmesg [-c]", "echo TEXT > PATH", "insmod NAME [param=value ...]",
                             "open PATH [rdonly|wronly|rdwr] [nonblock]",
                             "ioctl FD CMD [value V | in HEX | inout HEX | out N | ptr ADDR]",
                             "poll FD TIMEOUT_MS", "mmap FD LENGTH [OFFSET]", "peek M OFFSET COUNT",
                             "poke M OFFSET HEX", "as user", "as root", "sleep MS", "hw list", "reboot [CMD]",
                             "tarnbus send INST QID [punt N] HEX...", "tarnbus deliveries [INST|clear]",
                             "tarnbus hold INST N", "tarnbus release INST N", "tarnbus counts [INST]",
                             "as pid N", "run NAME SCRIPT", "peek syspage OFFSET COUNT", "kexec load [-p] ENTRY"})
        EXPECT_NE(r.out.find(form), std::string::npos) << form;
}


// ---- Switch packet path ----------------------------------------------------------------------
// The road through the booted card: a packet injected into a switch unit's
// receive ring, its record read from /dev/nif, a verdict written back that
// delivers it to tarnbus or sends it out of both units' egress.

std::string hexword(unsigned v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// A 32-byte verdict header with word 1 and no sections.
std::string verdict(unsigned word1) { return "01000000" + hexword(word1) + std::string(48, '0'); }

// u32 at byte `off` of a hex dump line.
unsigned be32_at(const std::string& hex, size_t off) { return unsigned(std::stoul(hex.substr(2 * off, 8), nullptr, 16)); }

TEST(CardsimSwitchPath, InjectReadVerdictDeliversAndTransmitsOnBothUnits) {
    const unsigned q21 = 21u << 27, src_switch = 1u << 21, both_units = 3u << 25;
    std::string script =
        "lsmod\n"
        "echo 1 > /sys/dev/char/npktdrv/npkt_start\n"
        "open /dev/nif rdwr\n"
        // Ring 0 of unit 0 (quelld's ring, q_id 0); the verdict sends it to quelld.
        "hw switch0 inject 0 00112233445566778899\n"
        "hw switch0 step 8\n"
        "sleep 10\n"
        "read 3 255\n"
        "write 3 " + verdict(0) + "\n"
        // Ring 2 of unit 1 (PTP's ring, q_id 21); out through the switch on both units.
        "hw switch1 inject 2 a0a1a2a3a4a5a6a7\n"
        "hw switch1 step 8\n"
        "sleep 10\n"
        "read 3 255\n"
        "write 3 " + verdict(q21 | both_units | src_switch) + "\n"
        "hw switch0 step 8\n"
        "hw switch1 step 8\n"
        "sleep 10\n"
        "hw switch0 egress\n"
        "hw switch1 egress\n"
        "ioctl 3 0x40044C22 out 200\n"
        "hw switch0 status\n"
        "hw switch1 status\n"
        "help\n";
    Outcome r = cardsim("--board spire", script);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> out = command_lines(r);

    // Loaded at boot in order: the kernel BDE, ringpump, tarnbus, pktporter
    // (lsmod lists the last loaded first).
    auto at = [&](const std::string& name) {
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i].rfind(name + " ", 0) == 0) return long(i);
        return -1L;
    };
    ASSERT_GE(at("linux_kernel_bde"), 0) << r.out;
    EXPECT_LT(at("pktporter"), at("tarnbus"));
    EXPECT_LT(at("tarnbus"), at("ringpump"));
    EXPECT_LT(at("ringpump"), at("linux_kernel_bde"));

    // Records: version 1, sections length 2 + n, word 1 = q_id << 27 | source 1 << 21,
    // flags 4, packet length, sequence numbers 0 then 1, section 4 with the bytes.
    std::vector<std::string> recs;
    for (const auto& l : out)
        if (l.size() > 64 && l.rfind("0100", 0) == 0) recs.push_back(l);
    ASSERT_EQ(recs.size(), 2u) << r.out;
    auto expect_record = [&](const std::string& rec, unsigned word1, const std::string& data, unsigned seq) {
        size_t n = data.size() / 2;
        ASSERT_EQ(rec.size(), 2 * (32 + 2 + n)) << rec;
        EXPECT_EQ(rec.substr(0, 8), "0100" + hexword(unsigned(2 + n)).substr(4)) << rec;
        EXPECT_EQ(be32_at(rec, 4), word1);
        EXPECT_EQ(be32_at(rec, 8), 4u);
        EXPECT_EQ(be32_at(rec, 12), 0u);
        EXPECT_EQ(be32_at(rec, 20), unsigned(n));
        EXPECT_EQ(be32_at(rec, 24), seq);
        EXPECT_EQ(be32_at(rec, 28), 0u);
        EXPECT_EQ(rec.substr(64), hexword(unsigned(n)).substr(4) + data);
    };
    expect_record(recs[0], src_switch, "00112233445566778899", 0);
    expect_record(recs[1], q21 | src_switch, "a0a1a2a3a4a5a6a7", 1);
    EXPECT_EQ(count_prefix(out, "rc=32"), 2) << "each verdict's count is returned";

    // Both units sent the packet once, byte for byte.
    EXPECT_EQ(count_prefix(out, "0: len=8 descs=1 a0a1a2a3a4a5a6a7"), 2) << r.out;

    // nif_stats: every particle free again, one packet to quelld, two from the switch.
    std::string stats;
    for (const auto& l : out)
        if (l.size() == 400) stats = l;
    ASSERT_FALSE(stats.empty()) << r.out;
    EXPECT_EQ(be32_at(stats, 0), 512u);
    EXPECT_EQ(be32_at(stats, 4), 16384u);
    EXPECT_EQ(be32_at(stats, 8), 16384u);
    EXPECT_EQ(be32_at(stats, 104), 1u);
    EXPECT_EQ(be32_at(stats, 148), 2u);
    EXPECT_EQ(be32_at(stats, 160), 0u) << "no transmit drop";
    EXPECT_EQ(count_prefix(out, "violations already_done=0 dead_target=0 over_count=0"), 2) << r.out;

    // Help names each unit in front of its actions.
    EXPECT_EQ(count_prefix(out, "  switch0 inject RING HEX"), 1) << r.out;
    EXPECT_EQ(count_prefix(out, "  switch1 inject RING HEX"), 1);
    EXPECT_EQ(count_prefix(out, "  inject RING HEX"), 0);
}

// Both directions driven from tarnbus's side.  Switch to PTP: a packet on
// ring 2 (q_id 21) sent to PTP (destination 2) is pulled by instance 2
// byte for byte.  brisd to the switch: a pak of two fragments behind a
// 16-byte punt header reads on /dev/nif_tx with the header as section 2,
// and unit 0 sends the packet without it.  Then the low-buffer rule: with
// 99 free buffers in PTP's pool a packet on its ring is dropped, with 100
// it still reaches the manager.
TEST(CardsimTarnbus, SendHoldReleaseDeliveriesAndCountsFromAScript) {
    const unsigned q21 = 21u << 27, q31 = 31u << 27, to_ptp = 2u << 21, to_switch = 1u << 21, drop = 1u << 20;
    std::string script =
        "echo 1 > /sys/dev/char/npktdrv/npkt_start\n"
        "open /dev/nif rdwr nonblock\n"
        "open /dev/nif_tx rdwr\n"
        "hw tarnbus deliveries clear\n"
        "hw switch0 inject 2 000102030405060708090a0b0c0d0e0f10111213\n"
        "hw switch0 step 8\n"
        "read 3 255\n"
        "write 3 " + verdict(q21 | to_ptp) + "\n"
        "hw tarnbus deliveries 2\n"
        "hw tarnbus deliveries 0\n"
        "hw tarnbus send 4 31 punt 16 c0c1c2c3 d0d1d2\n"
        "read 4 255\n"
        "write 4 " + verdict(q31 | to_switch) + "\n"
        "hw switch0 step 8\n"
        "hw switch0 egress clear\n"
        "hw tarnbus counts 4\n"
        // 256 buffers on ring 2 of each unit: 512 of PTP's 1024 are free.
        "hw tarnbus hold 2 413\n"
        "hw tarnbus counts 2\n"
        "hw switch1 inject 2 aabbccdd\n"
        "hw switch1 step 8\n"
        "read 3 255\n"
        "hw tarnbus release 2 413\n"
        "hw tarnbus hold 2 412\n"
        "hw switch1 inject 2 aabbccdd\n"
        "hw switch1 step 8\n"
        "read 3 255\n"
        "write 3 " + verdict(q21 | drop) + "\n"
        "hw tarnbus release 2 1000\n"
        "hw tarnbus counts 2\n"
        "hw tarnbus send 1 0 00\n"
        // More than 128 fragments: a malformed pak, refused.
        "hw tarnbus send 0 0" + [] { std::string f; for (int i = 0; i < 129; i++) f += " 00"; return f; }() + "\n"
        "hw tarnbus counts 0\n"
        "close 3\n"
        "close 4\n"
        "rmmod pktporter\n"
        "hw tarnbus send 0 0 00\n"
        "rmmod tarnbus\n"
        "hw tarnbus counts\n";
    Outcome r = cardsim("--board spire", script);
    EXPECT_EQ(r.status, 1) << "the last command fails: tarnbus is gone\n" << r.out << r.err;
    std::vector<std::string> out = command_lines(r);
    auto has = [&](const std::string& l) { return std::find(out.begin(), out.end(), l) != out.end(); };
    auto with = [&](const std::string& prefix) {
        for (const auto& l : out)
            if (l.rfind(prefix, 0) == 0) return l;
        return std::string();
    };
    auto field = [](const std::string& line, const std::string& name) {
        size_t at = line.find(" " + name + "=");
        return at == std::string::npos ? -1L : std::stol(line.substr(at + name.size() + 2));
    };

    // Delivered to PTP: one buffer, first and last, q_id 1 as rx reports it.
    EXPECT_TRUE(has("0: inst=2 q_id=1 bufs=1 well_formed=1 len=20 000102030405060708090a0b0c0d0e0f10111213")) << r.out;
    EXPECT_TRUE(has("no deliveries")) << "nothing for quelld";

    // The /dev/nif_tx record: word 1 q_id 31, source brisd (4); flags 2 and 4;
    // packet length = the punt header's total length, 16 + 7; section 2 is
    // the header, section 4 the head's remaining 4 bytes.
    std::string rec;
    for (const auto& l : out)
        if (l.rfind("0100001a", 0) == 0) rec = l;
    ASSERT_FALSE(rec.empty()) << r.out;
    EXPECT_EQ(be32_at(rec, 4), q31 | 4u << 21);
    EXPECT_EQ(be32_at(rec, 8), 6u);
    EXPECT_EQ(be32_at(rec, 20), 23u);
    EXPECT_EQ(rec.substr(64), "00000010" "000000000000" "0007" "0017" "000000000000" "0004" "c0c1c2c3");
    // Unit 0 sent the packet without its header; both buffers went back.
    EXPECT_TRUE(has("0: len=7 descs=2 c0c1c2c3d0d1d2")) << r.out;
    std::string brisd = with("inst 4: ");
    EXPECT_EQ(field(brisd, "free"), 1024) << brisd;
    EXPECT_EQ(field(brisd, "lent_tx"), 0) << brisd;
    EXPECT_EQ(field(brisd, "freebufs"), 2) << brisd;
    EXPECT_EQ(field(brisd, "tx_accepted"), 1) << brisd;

    // 99 free: dropped before the manager sees it; 100: read, then dropped by the verdict.
    EXPECT_TRUE(has("held 413"));
    std::string held = with("inst 2: ");
    EXPECT_EQ(field(held, "free"), 99) << held;
    EXPECT_EQ(field(held, "held"), 413) << held;
    EXPECT_TRUE(has("rc=-11 EAGAIN")) << r.out;
    int aabb = 0;
    for (const auto& l : out) aabb += l.size() > 64 && l.substr(l.size() - 8) == "aabbccdd";
    EXPECT_EQ(aabb, 1) << r.out;
    // Only the 412 still held come back; the pool is whole again.
    EXPECT_TRUE(has("released 412")) << r.out;
    std::string after;
    for (const auto& l : out)
        if (l.rfind("inst 2: ", 0) == 0) after = l;
    EXPECT_EQ(field(after, "held"), 0) << after;
    EXPECT_EQ(field(after, "free") + field(after, "lent_rx"), 1024) << after;
    EXPECT_EQ(field(after, "bad_returns"), 0) << after;
    EXPECT_EQ(field(after, "freebufs"), 1) << "the dropped packet's buffer";

    // Instance 1 and the malformed pak are refused by pktporter, and their
    // buffers stay with tarnbus; without pktporter, -19; without tarnbus, an error.
    EXPECT_EQ(std::count(out.begin(), out.end(), "rc=-22 EINVAL"), 2) << r.out;
    std::string quelld = with("inst 0: ");
    EXPECT_EQ(field(quelld, "tx_refused"), 2) << quelld;
    EXPECT_EQ(field(quelld, "lent_tx"), 0) << quelld;
    EXPECT_TRUE(has("rc=-19 ENODEV")) << r.out;
    EXPECT_TRUE(has("error: hw tarnbus counts: tarnbus is not loaded")) << r.out;
    EXPECT_EQ(count_prefix(out, "error:"), 1) << r.out;
}

// The release addresses of the secondary CPUs, read as user space does.
TEST(CardsimDeviceTree, ReleasePropertiesOfTheSecondaryCpus) {
    const std::string cpus = "/proc/device-tree/cpus/";
    std::string script = "ls " + cpus + "\n";
    for (int n = 0; n < 4; n++) {
        std::string node = cpus + "PowerPC,e500mc@" + std::to_string(n) + "/";
        for (const char* p : {"status", "enable-method", "cpu-release-addr"})
            script += "open " + node + p + "\nread 3 64\nclose 3\n";
    }
    Outcome r = cardsim("--board quill400", script);
    EXPECT_EQ(r.status, 1) << "closing a descriptor that did not open fails" << r.out << r.err;
    std::vector<std::string> out = command_lines(r);
    auto it = std::find(out.begin(), out.end(), "PowerPC,e500mc@0/");
    ASSERT_NE(it, out.end()) << r.out;
    EXPECT_EQ(std::count(out.begin(), out.end(), "name"), 1) << "the kernel's name property";
    // Each property: fd 3, then rc=N and its bytes (or ENOENT for CPU 0's release).
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < out.size(); i++) {
        if (out[i] == "rc=-2 ENOENT") values.push_back("none");
        if (out[i].rfind("rc=", 0) == 0 && out[i] != "rc=0" && out[i][3] != '-') values.push_back(out[i + 1]);
    }
    const std::string okay = "6f6b617900", disabled = "64697361626c656400", spin_table = "7370696e2d7461626c6500";
    ASSERT_EQ(values.size(), 12u) << r.out;
    EXPECT_EQ(values[0], okay);
    EXPECT_EQ(values[1], "none") << "CPU 0 has no enable-method added";
    EXPECT_EQ(values[2], "none") << "nor a release address";
    unsigned long long base = 0;
    for (int n = 1; n < 4; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(values[size_t(3 * n)], disabled);
        EXPECT_EQ(values[size_t(3 * n + 1)], spin_table);
        const std::string& addr = values[size_t(3 * n + 2)];
        ASSERT_EQ(addr.size(), 16u) << "8 bytes, big-endian";
        unsigned long long a = std::stoull(addr, nullptr, 16);
        if (n == 1) base = a - 0x20;
        EXPECT_EQ(a, base + 0x20u * unsigned(n)) << "one 32-byte spin-table entry per CPU";
    }
}

// reboot goes through the reboot system call: refused for a user, then the
// notifiers, the kernel's message and the board's restart through the
// CPLD; cardsim reports the stop and exits 3 without running further.
TEST(CardsimMachine, RebootRestartsThroughTheBoardAndExits3) {
    Outcome r = cardsim("", "as user\nreboot\nas root\nreboot bootrom\nlsmod\n");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    std::vector<std::string> out = command_lines(r);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0], "rc=-1 EPERM");
    EXPECT_EQ(out[1].rfind("machine stopped: restart: CPLD reset register 0x08 written 0x", 0), 0u) << out[1];
    EXPECT_NE(r.out.find("\n<0>Restarting system with command 'bootrom'.\n"), std::string::npos) << r.out;
}

}  // namespace

// ---- Processes, the syspage and the crash ------------------------------------------------------

TEST(CardsimProcesses, ProgramClaimsASlotAndTheSyspageShowsIt) {
    std::string prog = temp_file("prctl 17\nspin 10\npeek syspage 0x18 24\n");
    std::string run = "run worker " + prog + "\n";
    Outcome first = cardsim("", run);
    auto lines = command_lines(first);
    auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("pid ", 0) == 0; });
    ASSERT_NE(at, lines.end()) << first.out;
    int pid = std::stoi(at->substr(4));
    ASSERT_GE(std::distance(at, lines.end()), 3);
    EXPECT_EQ(at[1], "rc=1") << "the program's prctl";
    // Slot 1: its thread id, 10 ticks of user time = 40 ms, no system time.
    EXPECT_EQ(at[2], "000000000000000000000000" + hexword(unsigned(pid)) + "0000002800000000");

    // The same boot again, acting as the program afterwards.
    Outcome r = cardsim("", run + "as pid " + std::to_string(pid) +
                                "\nprctl 17\nexit\nprctl 99\n"
                                "echo 0x80000003 > /proc/card_hw_present\ncat /proc/card_hw_present\n"
                                "cat /proc/sys/vm/syspage_uaddr\npeek syspage 0x6e0 4\n"
                                "sleep 300000\nclock\n");
    unlink(prog.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    lines = command_lines(r);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("rc=1")) << "its second claim keeps its slot";
    EXPECT_TRUE(has("rc=-22 EINVAL")) << "cardsim's own process again";
    EXPECT_TRUE(has("3"));
    EXPECT_TRUE(has("0\t-1073750016"));
    EXPECT_TRUE(has("00000003"));
    // Five minutes after boot the 32-bit jiffies have wrapped.
    bool wrapped = false;
    for (auto& l : lines) wrapped |= l.rfind("jiffies=0x000", 0) == 0;
    EXPECT_TRUE(wrapped) << r.out;
}

TEST(CardsimProcesses, SysrqCrashEntersTheCrashKernel) {
    Outcome r = cardsim("", "kexec load -p 0x1000000\necho c > /proc/sysrq-crash\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out.find("Kolvex"), std::string::npos) << "the crash kernel takes over from the oops";
    EXPECT_NE(r.out.find("<4>Oops: Kernel access of bad area, sig: 11 [#1]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("machine stopped: kexec: next kernel at 0x01000000"), std::string::npos);
    EXPECT_NE(r.out.find("entry 0x01000000 r3=0x"), std::string::npos);
    Outcome restart = cardsim("", "echo c > /proc/sysrq-crash\n");
    EXPECT_EQ(restart.status, 3);
    EXPECT_NE(restart.out.find("<0>Kernel panic - not syncing: Fatal exception"), std::string::npos);
    EXPECT_NE(restart.out.find("machine stopped: restart"), std::string::npos) << restart.out;
}

// ---- I2C -------------------------------------------------------------------------------------

TEST(CardsimI2c, BusesDevicesClockAndTransactions) {
    Outcome r = cardsim("--board quill200",
                        "ls /sys/bus/i2c/devices\ncat /sys/bus/i2c/devices/10-0068/name\ndate\nhw i2c0 log\n"
                        "hw i2c1 dead 0x70@7 on\nhw i2c1 devices\nhw i2c1 dead 0x71 on\n");
    std::vector<std::string> c = command_lines(r);
    auto has = [&](const std::string& l) { return std::find(c.begin(), c.end(), l) != c.end(); };
    EXPECT_TRUE(has("i2c-27/"));
    EXPECT_TRUE(has("10-0068/"));
    EXPECT_FALSE(has("i2c-30/")) << "the quill cards have two SoC buses";
    EXPECT_TRUE(has("ds1307"));
    EXPECT_TRUE(has("Sat Jan  1 00:00:00 UTC 2000 (946684800.000000000)"));
    EXPECT_TRUE(has("W 0x77 ack: 01"));
    EXPECT_EQ(1, count_prefix(c, "R 0x68 ack: 00 00 00"));
    EXPECT_TRUE(has("    0x70 imslot dead"));
    EXPECT_TRUE(has("error: hw i2c1 dead: no device at 0x71"));
    EXPECT_EQ(1, r.status);
}
