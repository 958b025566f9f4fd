// Core files: names, the temporary name and its rename, the gzip member
// and the ELF core inside it as the real tools see them.
#include <chrono>
#include <future>
#include <thread>
#include "cores_env.h"
#include "kern/wait.h"
#include <sys/xattr.h>

namespace {

// Sets the global core settings, has a spawned task dump its core, and checks the result, often by
// running gzip, zcat, cmp, readelf or gdb on the file in the fixture's root directory. The
// pattern, pid, gzip, pipe and shared-memory settings are plain globals, so each has to be set
// before the naming or dump call it is meant for and holds for later calls of the same test.
// dump_now returns 1 when a core was written and 0 when none was made; force_sig instead covers
// the way from signal to exit status and wait.
class CoreFile : public CoreFixture {};

TEST_F(CoreFile, NamesFollowPatternPidAndGzipSettings) {
    task_struct* p = spawn("namer");
    const int tg = p->tgid;
    const std::string pid = std::to_string(tg);
    struct Case { const char* pattern; int uses_pid; int gzip; std::string want; } cases[] = {
        {"core", 0, 1, "core.gz"},
        {"core", 1, 1, "core." + pid + ".gz"},
        {"core", 1, 0, "core." + pid},
        {"core", 0, 0, "core"},
        {"/var/core/%e-%p-%s", 1, 1, "/var/core/namer-" + pid + "-11.gz"},   // %p: no pid suffix
        {"c%%%u%g%x%", 0, 0, "c%00"},                                        // unknown and lone % dropped
        {"|/sbin/helper %p", 1, 1, "|/sbin/helper " + pid + ".gz"},          // pipes: never the pid suffix
        {"|/sbin/helper", 0, 1, "|/sbin/helper"},                            // no argument to end in .gz
        {"| /bin/true", 0, 1, "| /bin/true"},                                // blanks after the bar
        {"|\t /sbin/helper %p", 0, 1, "|\t /sbin/helper " + pid + ".gz"},
    };
    for (const Case& c : cases) {
        std::snprintf(core_pattern, sizeof core_pattern, "%s", c.pattern);
        core_uses_pid = c.uses_pid;
        core_gzip = c.gzip;
        EXPECT_EQ(format_corename(p, SIGSEGV_K), c.want) << c.pattern;
    }
    // 127 characters fill the name: no suffix is cut in half or added.
    std::string longp(127, 'x');
    std::snprintf(core_pattern, sizeof core_pattern, "%s", longp.c_str());
    EXPECT_EQ(format_corename(p, SIGSEGV_K), longp);
    // Room for ".gz" but not for ".<pid>": the name ends there.
    std::string almost(127 - pid.size(), 'y');
    std::snprintf(core_pattern, sizeof core_pattern, "%s", almost.c_str());
    core_uses_pid = 1;
    EXPECT_EQ(format_corename(p, SIGSEGV_K), almost);
    // The pid fits, the gz suffix does not.
    almost.resize(127 - pid.size() - 1 - 1);
    std::snprintf(core_pattern, sizeof core_pattern, "%s", almost.c_str());
    EXPECT_EQ(format_corename(p, SIGSEGV_K), almost + "." + pid);
}

TEST_F(CoreFile, SysctlsSitInTheKernelTable) {
    task_struct* p = spawn("reader");
    EXPECT_EQ(read_as(p, "/proc/sys/kernel/core_dump_gzip"), "1\n");
    EXPECT_EQ(read_as(p, "/proc/sys/kernel/core_dump_shm"), "0\n");
    EXPECT_EQ(read_as(p, "/proc/sys/kernel/core_pattern"), "core\n");
    EXPECT_GT(write_once(p, "/proc/sys/kernel/core_dump_gzip", "0\n"), 0);
    // The write through /proc must reach the same variable the other tests set directly.
    EXPECT_EQ(core_gzip, 0);
}

TEST_F(CoreFile, GzipCoreIsOneMemberHoldingTheSameCoreAsAPlainDump) {
    task_struct* p = spawn("dumper");
    uaddr_t a = uspace_alloc(p, 8 * PAGE_SIZE);
    const char text[] = "some text in the middle of zeros";
    // Only the fourth of the eight pages gets data, so the compressed stream has to carry long
    // runs of zeros on both sides of it.
    uspace_poke(p, a + 3 * PAGE_SIZE + 100, text, sizeof text);
    p->regs.gpr[3] = 0x12345678;
    core_gzip = 0;
    ASSERT_EQ(dump_now(p, SIGSEGV_K), 1);
    core_gzip = 1;
    ASSERT_EQ(dump_now(p, SIGSEGV_K), 1);
    EXPECT_FALSE(exists("core.gz.TEMP_IN_PROGRESS"));
    int rc;
    sh("gzip -t '" + path("core.gz") + "'", &rc);
    EXPECT_EQ(rc, 0);
    sh("zcat '" + path("core.gz") + "' | cmp - '" + path("core") + "'", &rc);
    EXPECT_EQ(rc, 0) << "the decompressed core differs from the plain one";
    std::string gz = slurp(path("core.gz"));
    ASSERT_GT(gz.size(), 18u);
    // The explicit length keeps the zero bytes; without it the string would end after three
    // characters.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
    // The trailer's length is the core's size.
    u32 isize = u32(u8(gz[gz.size() - 4])) | u32(u8(gz[gz.size() - 3])) << 8 | u32(u8(gz[gz.size() - 2])) << 16 |
                u32(u8(gz[gz.size() - 1])) << 24;
    EXPECT_EQ(isize, slurp(path("core")).size());
}

TEST_F(CoreFile, BadAccessDumpsCoreUnderTheFinalNameAndMarksTheExit) {
    task_struct* parent = spawn("parent");
    // A real child is needed so that the wait at the end has something to reap.
    task_struct* p = fork_of(parent);
    {
        UserScope as(p);
        ASSERT_EQ(sys_execve("crasher"), 0);
    }
    core_uses_pid = 1;
    u8 b = 0;
    int sig = uspace_store(p, 0xBFFFE007, &b, 1);   // the syspage is read-only
    ASSERT_EQ(sig, SIGSEGV_K);
    // The store only returns the signal number; delivering it is what dumps the core and ends the
    // task.
    force_sig(sig, p);
    EXPECT_TRUE(p->exited);
    // 11 | 0x80 is 139: the signal in the low seven bits, the core flag above them.
    EXPECT_EQ(p->exit_code, SIGSEGV_K | 0x80);
    const std::string name = "core." + std::to_string(p->tgid) + ".gz";
    ASSERT_TRUE(exists(name));
    EXPECT_FALSE(exists(name + ".TEMP_IN_PROGRESS"));
    struct stat st;
    ::stat(path(name).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int rc;
    sh("gzip -t '" + path(name) + "'", &rc);
    EXPECT_EQ(rc, 0);
    // The parent's wait sees the signal and the core flag.
    UserScope as(parent);
    int status = 0;
    EXPECT_EQ(sys_wait4(-1, &status, WNOHANG_K), p->pid);
    EXPECT_EQ(status, SIGSEGV_K | 0x80);
    // The first wait reaped the only child, so a second finds none.
    EXPECT_EQ(sys_wait4(-1, &status, WNOHANG_K), -ECHILD);
}

TEST_F(CoreFile, ReadelfAndGdbReadTheCore) {
    task_struct* p = spawn("threads");
    // Both clones share the first task's memory and thread group, so one core must cover all
    // three.
    task_struct* t2 = fork_of(p, CLONE_VM_K | CLONE_THREAD_K);
    task_struct* t3 = fork_of(p, CLONE_VM_K | CLONE_THREAD_K);
    ASSERT_TRUE(t2 && t3);
    p->regs.gpr[3] = 0xCAFE0001;
    t2->regs.gpr[3] = 0xCAFE0002;
    t3->regs.gpr[3] = 0xCAFE0003;
    core_gzip = 0;
    ASSERT_EQ(dump_now(p, SIGABRT_K), 1);
    const std::string core = path("core");
    std::string re = sh("readelf -h -l -n '" + core + "'");
    EXPECT_NE(re.find("CORE (Core file)"), std::string::npos) << re;
    EXPECT_NE(re.find("PowerPC"), std::string::npos) << re;
    EXPECT_NE(re.find("big endian"), std::string::npos) << re;
    EXPECT_NE(re.find("ELF32"), std::string::npos) << re;
    // Register notes come once per thread, process information and the auxiliary vector once per
    // core.
    EXPECT_EQ(count(re, "NT_PRSTATUS"), 3u) << re;
    EXPECT_EQ(count(re, "NT_PRPSINFO"), 1u) << re;
    EXPECT_EQ(count(re, "NT_AUXV"), 1u) << re;
    EXPECT_EQ(count(re, "NT_FPREGSET"), 3u) << re;
    // gdb starts on the dumping thread, so the first r3 is p's and the one after "thread 2" is
    // t2's. The x command reads a syspage word out of the core.
    std::string g = sh("gdb-multiarch -batch -nx -ex 'set architecture powerpc:common' -ex 'core-file " + core +
                       "' -ex 'info threads' -ex 'info registers r3' -ex 'x/wx 0xBFFFE000' -ex 'thread 2'"
                       " -ex 'info registers r3'");
    EXPECT_NE(g.find("0xcafe0001"), std::string::npos) << g;
    EXPECT_NE(g.find("0xcafe0002"), std::string::npos) << g;
    EXPECT_NE(g.find("0x20080214"), std::string::npos) << g;
    EXPECT_NE(g.find("LWP " + std::to_string(t3->pid)), std::string::npos) << g;
}

// The notes of an uncompressed core, by type, in file order: (type, desc).
std::vector<std::pair<u32, std::string>> core_notes(const std::string& core) {
    auto be32 = [&](size_t at) {
        return u32(u8(core.at(at))) << 24 | u32(u8(core.at(at + 1))) << 16 | u32(u8(core.at(at + 2))) << 8 |
               u32(u8(core.at(at + 3)));
    };
    // The first program header (at 52) is the note segment.
    size_t off = be32(52 + 4), end = off + be32(52 + 16);
    std::vector<std::pair<u32, std::string>> out;
    while (off + 12 <= end) {
        u32 namesz = be32(off), descsz = be32(off + 4), type = be32(off + 8);
        size_t desc = off + 12 + ((namesz + 3) & ~3u);
        out.emplace_back(type, core.substr(desc, descsz));
        off = desc + ((descsz + 3) & ~3u);
    }
    return out;
}

u32 word(const std::string& b, size_t at) {
    return u32(u8(b.at(at))) << 24 | u32(u8(b.at(at + 1))) << 16 | u32(u8(b.at(at + 2))) << 8 | u32(u8(b.at(at + 3)));
}

// prstatus: pending mask at 16, blocked at 20, fpvalid at 264; prpsinfo:
// pr_flag at 4 (PF_SIGNALED 0x400); fpregset: 32 doubles, then FPSCR in
// the low word of the 33rd (260).
TEST_F(CoreFile, NotesCarryTheMasksTheSignalFlagAndTheFloatingPointState) {
    task_struct* p = spawn("fpuser");
    p->fpscr = 0x82004000;
    p->fpr[1] = 2.5;
    p->sigblocked = 0x1801;   // SIGHUP, SIGUSR2, SIGPIPE
    send_sig(12, p);          // SIGUSR2 stays pending behind its block
    core_gzip = 0;
    for (bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "killed by SIGSEGV" : "dumped alive");
        ::unlink(path("core").c_str());
        if (signalled) force_sig(SIGSEGV_K, p);
        else ASSERT_EQ(dump_now(p, SIGSEGV_K), 1);
        std::string core = slurp(path("core"));
        auto notes = core_notes(core);
        ASSERT_EQ(notes.size(), 4u);
        ASSERT_EQ(notes[0].first, 1u);   // NT_PRSTATUS
        ASSERT_EQ(notes[0].second.size(), 268u);
        EXPECT_EQ(word(notes[0].second, 16), 0x800u);
        EXPECT_EQ(word(notes[0].second, 20), 0x1801u);
        EXPECT_EQ(word(notes[0].second, 264), 1u);
        ASSERT_EQ(notes[1].first, 3u);   // NT_PRPSINFO
        EXPECT_EQ(word(notes[1].second, 4) & 0x400, signalled ? 0x400u : 0u);
        ASSERT_EQ(notes[3].first, 2u);   // NT_FPREGSET
        ASSERT_EQ(notes[3].second.size(), 264u);
        EXPECT_EQ(word(notes[3].second, 256), 0u);
        EXPECT_EQ(word(notes[3].second, 260), 0x82004000u);
        std::string g = sh("gdb-multiarch -batch -nx -ex 'set architecture powerpc:common' -ex 'core-file " +
                           path("core") + "' -ex 'info registers fpscr' -ex 'info registers f1'");
        EXPECT_NE(g.find("0x82004000"), std::string::npos) << g;
        EXPECT_NE(g.find("2.5"), std::string::npos) << g;
    }
}

// pr_psargs (NT_PRPSINFO at 48, 80 bytes) holds the command line exec left
// on the stack, NULs as blanks, at most 79 bytes; NT_AUXV its vector.
TEST_F(CoreFile, ProcessInfoAndAuxvNotesHoldTheCommandLineAndTheVector) {
    task_struct* p = uspace_create_task("launcher");
    procs_.push_back(p);
    {
        UserScope as(p);
        ASSERT_EQ(sys_execve("/usr/bin/daemon", {"daemon", "--port", "8080"}), 0);
    }
    core_gzip = 0;
    ASSERT_EQ(dump_now(p, SIGABRT_K), 1);
    std::string g = sh("gdb-multiarch -batch -nx -ex 'set architecture powerpc:common' -ex 'core-file " +
                       path("core") + "' -ex 'info auxv'");
    EXPECT_NE(g.find("Core was generated by `daemon --port 8080'."), std::string::npos) << g;
    for (const char* row : {"AT_PAGESZ            System page size               4096",
                            "AT_ENTRY             Entry point of program         0x0",
                            "AT_UID               Real user ID                   0",
                            "AT_HWCAP             Machine-dependent CPU capability hints 0x8c008000",
                            "\"/usr/bin/daemon\"", "\"ppce500mc\"", "AT_NULL"})
        EXPECT_NE(g.find(row), std::string::npos) << row << "\n" << g;
    auto notes = core_notes(slurp(path("core")));
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[1].second.substr(48, 80), std::string("daemon --port 8080 ") + std::string(61, '\0'));
    ASSERT_EQ(notes[2].first, 6u);
    EXPECT_EQ(notes[2].second.size(), 21u * 8);
    EXPECT_EQ(word(notes[2].second, 8 * 6), 6u);   // AT_PAGESZ, 4096
    EXPECT_EQ(word(notes[2].second, 8 * 6 + 4), 4096u);
    EXPECT_EQ(notes[2].second.substr(8 * 20), std::string(8, '\0'));

    // A longer command line is cut at 79 bytes.
    {
        UserScope as(p);
        ASSERT_EQ(sys_execve("/bin/long", {"long", std::string(70, 'a'), std::string(20, 'b')}), 0);
    }
    ::unlink(path("core").c_str());
    ASSERT_EQ(dump_now(p, SIGABRT_K), 1);
    notes = core_notes(slurp(path("core")));
    EXPECT_EQ(notes[1].second.substr(48, 80), "long " + std::string(70, 'a') + " bbb" + std::string(1, '\0'));
}

// With a size limit the dump stops at the page that takes it over; the
// gzip writer counts its 10 header bytes too.
TEST_F(CoreFile, SizeLimitEndsBothWritersAtAPageAndTheMemberStaysComplete) {
    task_struct* p = spawn("bigmem");
    uaddr_t a = uspace_alloc(p, 16 * PAGE_SIZE);
    // A different mark in each page lets the prefix comparisons below notice a page that is
    // missing or out of place.
    for (unsigned i = 0; i < 16; i++) {
        u8 v = u8(i + 1);
        uspace_poke(p, a + i * PAGE_SIZE, &v, 1);
    }
    core_gzip = 0;
    ASSERT_EQ(dump_now(p, SIGSEGV_K), 1);
    std::string full = slurp(path("core"));
    const u64 segs = p->mm->vmas.size() + 1;
    const u64 headers = 52 + 32 * segs;
    // dataoff: the note segment's end rounded to a page.
    u64 dataoff = full.size() - 18 * PAGE_SIZE;   // stack page, 16 pages, syspage
    for (u64 limit : {u64(4096), headers + 3 * PAGE_SIZE - 1, headers + 3 * PAGE_SIZE, headers + 7 * PAGE_SIZE + 5}) {
        p->signal->rlim_core = limit;
        // Only the headers and whole pages count towards the limit, not the notes or padding
        // before dataoff. A limit of headers + 3 pages - 1 gives 3 pages; one byte more gives 4.
        u64 pages_plain = (limit - headers) / PAGE_SIZE + 1;
        // The 10 header bytes can cost a page: at headers + 7 pages + 5 the plain core has 8
        // pages, the compressed one 7.
        u64 pages_gz = (limit - headers - 10) / PAGE_SIZE + 1;
        core_gzip = 0;
        ::unlink(path("core").c_str());
        ASSERT_EQ(dump_now(p, SIGSEGV_K), 1);
        std::string plain = slurp(path("core"));
        EXPECT_EQ(plain.size(), dataoff + pages_plain * PAGE_SIZE) << limit;
        // A cut core is an exact prefix, so its program headers still describe the full segments.
        EXPECT_EQ(plain, full.substr(0, plain.size())) << limit;
        core_gzip = 1;
        ASSERT_EQ(dump_now(p, SIGSEGV_K), 1);
        int rc;
        // This passes only if the stream is finished and its trailer written after the limit
        // struck.
        sh("gzip -t '" + path("core.gz") + "'", &rc);
        EXPECT_EQ(rc, 0) << limit;
        std::string unz = sh("zcat '" + path("core.gz") + "'");
        EXPECT_EQ(unz.size(), dataoff + pages_gz * PAGE_SIZE) << limit;
        EXPECT_EQ(unz, full.substr(0, unz.size())) << limit;
    }
    // Below the smallest dump no file is made.
    p->signal->rlim_core = 4095;
    ::unlink(path("core.gz").c_str());
    EXPECT_EQ(dump_now(p, SIGSEGV_K), 0);
    EXPECT_FALSE(exists("core.gz"));
}

TEST_F(CoreFile, UncreatableTemporaryFileMeansNoFileAndNoRename) {
    task_struct* p = spawn("nowhere");
    std::snprintf(core_pattern, sizeof core_pattern, "/missing/dir/core");
    log_clear();
    EXPECT_EQ(dump_now(p, SIGSEGV_K), 0);
    EXPECT_TRUE(log_contains("Failed to create core file /missing/dir/core.gz.TEMP_IN_PROGRESS")) << log_text();
}

// The card's root is a directory of the host: whatever its ".." or symlinks,
// a core name resolves beneath it, and one that would leave it is refused
// with the creation failure line.  Nothing is written outside.
TEST_F(CoreFile, CoreNamesStayInsideTheCardsRoot) {
    task_struct* p = spawn("escaper");
    const std::string card = path("card");
    const std::string outside = path("outside");
    ASSERT_EQ(::mkdir(card.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((card + "/var").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (card + "/abs").c_str()), 0);       // absolute, out
    ASSERT_EQ(::symlink("../outside", (card + "/rel").c_str()), 0);          // relative, out
    ASSERT_EQ(::symlink("var", (card + "/inside").c_str()), 0);              // relative, in
    // Symlinks as the names themselves: the temporary name is never
    // followed, the final name is replaced.
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (card + "/sym.gz.TEMP_IN_PROGRESS").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (card + "/fin.gz").c_str()), 0);
    coredump_set_root(card);
    struct Case { const char* pattern; const char* lands; } cases[] = {
        {"../outside/escaped", nullptr},
        {"/../outside/escaped", nullptr},
        {"var/../../outside/escaped", nullptr},
        {"abs/escaped", nullptr},
        {"rel/escaped", nullptr},
        {"/var/../var/kept", "var/kept.gz"},
        {"inside/kept2", "var/kept2.gz"},
        {"//var//kept3", "var/kept3.gz"},
        {"sym", nullptr},
        {"fin", "fin.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::snprintf(core_pattern, sizeof core_pattern, "%s", c.pattern);
        log_clear();
        if (!c.lands) {
            EXPECT_EQ(dump_now(p, SIGSEGV_K), 0);
            EXPECT_TRUE(log_contains("Failed to create core file " + std::string(c.pattern) +
                                     ".gz.TEMP_IN_PROGRESS"))
                << log_text();
        } else {
            EXPECT_EQ(dump_now(p, SIGSEGV_K), 1);
            struct stat st;
            ASSERT_EQ(::lstat(path("card/" + std::string(c.lands)).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
        EXPECT_EQ(sh("ls -A '" + outside + "'"), "");
    }
    EXPECT_EQ(sh("ls -A '" + root_ + "'"), "card\noutside\n");
}

TEST_F(CoreFile, AnExistingCoreIsReplacedAndAFileWithTwoLinksIsLeftAlone) {
    task_struct* p = spawn("again");
    { std::ofstream(path("core.gz")) << "old"; }
    ASSERT_EQ(dump_now(p, SIGSEGV_K), 1);
    int rc;
    // "old" is not gzip data, so the test passes only if the earlier content is gone.
    sh("gzip -t '" + path("core.gz") + "'", &rc);
    EXPECT_EQ(rc, 0);
    // A temporary name that is a second link to another file: the checks
    // refuse it, nothing is written into it and it is not moved.
    ::unlink(path("core.gz").c_str());
    { std::ofstream(path("victim")) << "keep"; }
    ASSERT_EQ(::link(path("victim").c_str(), path("core.gz.TEMP_IN_PROGRESS").c_str()), 0);
    EXPECT_EQ(dump_now(p, SIGSEGV_K), 0);
    EXPECT_EQ(slurp(path("victim")), "keep");
    EXPECT_FALSE(exists("core.gz"));
}

TEST_F(CoreFile, PipePatternFeedsTheHelperCompressedDataWithoutATemporaryName) {
    task_struct* p = spawn("piped");
    std::string out = path("from-helper");
    // "cat>file" must contain no space, so that it reaches sh -c as one argument. The doubled %%
    // leaves a %p in the pattern, and the pid that replaces it is an extra argument cat never
    // sees.
    std::snprintf(core_pattern, sizeof core_pattern, "|/bin/sh -c cat>%s %%p", out.c_str());
    core_pipe_limit = 1;   // the dump waits for the helper
    ASSERT_EQ(dump_now(p, SIGQUIT_K), 1);
    int rc;
    sh("gzip -t '" + out + "'", &rc);
    EXPECT_EQ(rc, 0);
    std::string ls = sh("ls '" + root_ + "'");
    EXPECT_EQ(ls.find("TEMP_IN_PROGRESS"), std::string::npos) << ls;
    // RLIMIT_CORE 0 stops a pipe dump before the helper starts.
    p->signal->rlim_core = 0;
    log_clear();
    EXPECT_EQ(dump_now(p, SIGQUIT_K), 0);
    EXPECT_TRUE(log_contains("has RLIMIT_CORE set to 0")) << log_text();
}

// A helper that cannot start ends the dump with nothing written, and the
// dump gives its place under core_pipe_limit back: with a limit of one, the
// next dump still reaches its helper.
TEST_F(CoreFile, AHelperThatCannotStartGivesItsPipeCountBack) {
    task_struct* p = spawn("nohelper");
    core_pipe_limit = 1;
    std::snprintf(core_pattern, sizeof core_pattern, "|%s %%p", path("no-such-helper").c_str());
    log_clear();
    EXPECT_EQ(dump_now(p, SIGQUIT_K), 0);
    EXPECT_FALSE(log_contains("over core_pipe_limit")) << log_text();
    std::string out = path("from-helper");
    std::snprintf(core_pattern, sizeof core_pattern, "|/bin/sh -c cat>%s %%p", out.c_str());
    log_clear();
    ASSERT_EQ(dump_now(p, SIGQUIT_K), 1) << log_text();
    EXPECT_FALSE(log_contains("over core_pipe_limit")) << log_text();
    int rc;
    sh("gzip -t '" + out + "'", &rc);
    EXPECT_EQ(rc, 0);
}

// Two compressed dumps at once, on two host threads: one holds the
// compression semaphore while its helper does not read (the pipe fills),
// the other sleeps on it.  Released, the waiter writes its core; a signal
// while it waits ends the wait with the error line and no core.
TEST_F(CoreFile, CompressedDumpsTakeTurnsAndASignalledWaiterWritesNothing) {
    using namespace std::chrono_literals;
    const std::string go = path("go");
    { std::ofstream(path("hold.sh")) << "while [ ! -e " << go << " ]; do sleep 0.01; done\nexec cat > "
                                     << path("out.") << "$1\n"; }
    std::snprintf(core_pattern, sizeof core_pattern, "|/bin/sh %s %%p", path("hold.sh").c_str());
    core_pipe_limit = 2;   // each dump waits for its helper to read everything
    // Incompressible memory, more than a pipe holds once deflated.
    auto busy = [&](const char* name) {
        task_struct* p = spawn(name);
        uaddr_t a = uspace_alloc(p, 256 * 1024);
        std::vector<u8> noise(256 * 1024);
        u32 x = 0x9E3779B9u ^ u32(p->pid);
        for (u8& b : noise) b = u8((x = x * 1664525u + 1013904223u) >> 24);
        uspace_poke(p, a, noise.data(), noise.size());
        return p;
    };
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "waiter signalled" : "waiter released");
        ::unlink(go.c_str());
        task_struct* a = busy("first");
        task_struct* b = busy("second");
        log_clear();
        auto fa = std::async(std::launch::async, [&] { return dump_now(a, SIGSEGV_K); });
        auto fb = std::async(std::launch::async, [&] { return dump_now(b, SIGSEGV_K); });
        // Whatever fails below, the helpers are let go before the dumps are
        // waited for, so the test cannot hang.
        struct release {
            std::string go;
            ~release() { std::ofstream(go) << ""; }
        } let_go{go};
        // One of them sleeps on the semaphore while the other holds it.
        task_struct* waiter = nullptr;
        for (auto end = std::chrono::steady_clock::now() + 20s; !waiter && std::chrono::steady_clock::now() < end;) {
            if (task_sleep_queue(a)) {
                waiter = a;
            } else if (task_sleep_queue(b)) {
                waiter = b;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_TRUE(waiter) << "neither dump waited for the other";
        task_struct* holder = waiter == a ? b : a;
        if (waiter && interrupt) send_sig(SIGTERM_K, waiter);
        if (waiter && interrupt) {
            // The waiter gives up while the holder still holds (its helper
            // has read nothing yet); it then waits for its own helper.
            for (auto end = std::chrono::steady_clock::now() + 20s;
                 !log_contains("Error acquiring elf compress semaphore") && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(log_contains("Error acquiring elf compress semaphore")) << log_text();
        }
        { std::ofstream(go) << ""; }   // the helpers read from now on
        ASSERT_EQ(fa.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(fb.wait_for(20s), std::future_status::ready);
        if (!waiter) continue;
        EXPECT_EQ((waiter == a ? fa : fb).get(), interrupt ? 0 : 1);
        EXPECT_EQ((holder == a ? fa : fb).get(), 1);
        int rc;
        const std::string held = path("out." + std::to_string(holder->tgid) + ".gz");
        const std::string waited = path("out." + std::to_string(waiter->tgid) + ".gz");
        sh("gzip -t '" + held + "'", &rc);
        EXPECT_EQ(rc, 0);
        if (interrupt) {
            EXPECT_EQ(slurp(waited), "");
        } else {
            sh("gzip -t '" + waited + "'", &rc);
            EXPECT_EQ(rc, 0);
            EXPECT_FALSE(log_contains("Error acquiring elf compress semaphore"));
        }
    }
}

TEST_F(CoreFile, SuidDumpableTakesZeroToTwo) {
    task_struct* p = spawn("admin");
    EXPECT_EQ(read_as(p, "/proc/sys/fs/suid_dumpable"), "0\n");
    EXPECT_EQ(write_once(p, "/proc/sys/fs/suid_dumpable", "2\n"), 2);
    EXPECT_EQ(suid_dumpable, 2);
    EXPECT_EQ(write_once(p, "/proc/sys/fs/suid_dumpable", "3\n"), -EINVAL);
    EXPECT_EQ(write_once(p, "/proc/sys/fs/suid_dumpable", "-1\n"), -EINVAL);
    EXPECT_LT(write_once(spawn("user", false), "/proc/sys/fs/suid_dumpable", "1\n"), 0);
    EXPECT_EQ(suid_dumpable, 2);
}

// Exec and setresuid decide whether a process may dump: its own ids, 1;
// ids that changed, or a program running with an effective id not its
// own, suid_dumpable.
TEST_F(CoreFile, ExecAndSetresuidSetWhetherAProcessDumps) {
    task_struct* p = spawn("daemon");
    UserScope as(p);
    EXPECT_EQ(sys_setresuid(-1, 1000, -1), 0);
    EXPECT_EQ(p->cr.fsuid, 1000u);
    EXPECT_EQ(p->cr.cap_effective, 0u);   // the root effective id is gone
    EXPECT_EQ(p->mm->dumpable, 0);
    EXPECT_EQ(do_coredump(SIGSEGV_K, SIGSEGV_K, &p->regs), 0);
    EXPECT_FALSE(exists("core.gz"));
    EXPECT_EQ(sys_setresuid(-1, 0, -1), 0);   // back through the saved id
    EXPECT_EQ(p->cr.cap_effective, ~0ull);
    EXPECT_EQ(p->mm->dumpable, 0);
    ASSERT_EQ(sys_execve("daemon"), 0);
    EXPECT_EQ(p->mm->dumpable, 1);
    suid_dumpable = 2;
    EXPECT_EQ(sys_setresuid(-1, 1000, -1), 0);
    ASSERT_EQ(sys_execve("daemon"), 0);
    EXPECT_EQ(p->mm->dumpable, 2);   // euid 1000, uid 0
    EXPECT_EQ(p->mm->saved_auxv[2 * 15 + 1], 1u);   // AT_SECURE
    // Leaving every root id takes the permitted capabilities too.
    EXPECT_EQ(sys_setresuid(1000, 1000, 1000), 0);
    EXPECT_EQ(sys_setresuid(-1, 0, -1), -EPERM);
    EXPECT_EQ(p->cr.cap_permitted, 0u);
}

// A process whose ids changed (uid and euid 1000, saved id 0) crashes under
// each setting; then with a temporary file already there.
TEST_F(CoreFile, SetuidDumpModeDumpsAsRootAndNeverReusesAFile) {
    auto tainted = [&](int mode) {
        suid_dumpable = mode;
        task_struct* p = spawn("setuid");
        UserScope as(p);
        EXPECT_EQ(sys_setresuid(1000, 1000, 0), 0);
        return p;
    };
    auto card_owner = [&](const std::string& name) {
        char buf[16] = {};
        return getxattr(path(name).c_str(), "user.card_uid", buf, sizeof buf - 1) > 0 ? std::string(buf) : "0";
    };
    struct Case { int mode; int rc; const char* owner; } cases[] = {{0, 0, nullptr}, {1, 1, "1000"}, {2, 1, "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ::unlink(path("core.gz").c_str());
        log_clear();
        EXPECT_EQ(dump_now(tainted(c.mode), SIGSEGV_K), c.rc);
        EXPECT_EQ(exists("core.gz"), c.owner != nullptr);
        if (c.owner) {
            EXPECT_EQ(card_owner("core.gz"), c.owner);
        }
        EXPECT_FALSE(log_contains("Failed to create core file")) << log_text();
    }
    // A temporary file that is there already (the card root's): mode 2
    // adds O_EXCL and cannot create it, mode 1 dumps as uid 1000 and the
    // owner check refuses it; a root process takes it over.
    ::unlink(path("core.gz").c_str());
    const std::string tmp = "core.gz.TEMP_IN_PROGRESS";
    struct Existing { int mode; bool root; int rc; bool failed_line; } existing[] = {
        {2, false, 0, true}, {1, false, 0, false}, {1, true, 1, false}};
    for (const Existing& e : existing) {
        SCOPED_TRACE(testing::Message() << "mode " << e.mode << (e.root ? " root" : " tainted"));
        { std::ofstream(path(tmp)) << "keep"; }
        log_clear();
        EXPECT_EQ(dump_now(e.root ? spawn("plain") : tainted(e.mode), SIGSEGV_K), e.rc);
        EXPECT_EQ(log_contains("Failed to create core file core.gz.TEMP_IN_PROGRESS"), e.failed_line) << log_text();
        if (e.rc) {
            int rc;
            sh("gzip -t '" + path("core.gz") + "'", &rc);
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(slurp(path(tmp)), "keep");
            EXPECT_FALSE(exists("core.gz"));
        }
    }
    // One the card made for uid 1000 is that process's to take over.
    { std::ofstream(path(tmp)) << "mine"; }
    ASSERT_EQ(setxattr(path(tmp).c_str(), "user.card_uid", "1000", 4, 0), 0);
    ::unlink(path("core.gz").c_str());
    EXPECT_EQ(dump_now(tainted(1), SIGSEGV_K), 1);
    EXPECT_TRUE(exists("core.gz"));
}

TEST_F(CoreFile, CoreDumpShmDumpsSharedMemoryWhateverTheFilter) {
    vm_area_struct shm{};
    shm.vm_start = 0x50000000;
    shm.vm_end = 0x50004000;
    shm.vm_flags = VM_READ | VM_WRITE | VM_SHARED;
    vm_area_struct anon{};
    anon.vm_start = 0x60000000;
    anon.vm_end = 0x60002000;
    anon.vm_flags = VM_READ | VM_WRITE;
    // Filter bit 0 covers private anonymous memory and bit 1 shared, so 0x1 skips this area and
    // 0x3 takes all 0x4000 bytes.
    EXPECT_EQ(vma_dump_size(&shm, 0x1), 0u);
    EXPECT_EQ(vma_dump_size(&shm, 0x3), 0x4000u);
    core_dump_shm = 1;
    EXPECT_EQ(vma_dump_size(&shm, 0x0), 0x4000u);
    // The setting overrides the filter for shared areas only; private memory still needs its bit.
    EXPECT_EQ(vma_dump_size(&anon, 0x0), 0u);
    EXPECT_EQ(vma_dump_size(&anon, 0x1), 0x2000u);
    anon.vm_flags |= VM_IO;
    EXPECT_EQ(vma_dump_size(&anon, 0x7f), 0u);
    anon.vm_flags |= VM_ALWAYSDUMP;
    // VM_ALWAYSDUMP wins over both VM_IO, still set here, and an empty filter.
    EXPECT_EQ(vma_dump_size(&anon, 0x0), 0x2000u);
}

}  // namespace
