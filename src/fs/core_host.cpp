#include "core_host.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace corehost {

bool write_some(int fd, const void* p, size_t n);

int open_dir_beneath(const std::string& root, const std::string& dir) {
    int rootfd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return -1;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = int(syscall(SYS_openat2, rootfd, dir.empty() ? "." : dir.c_str(), &how, sizeof how));
    close(rootfd);
    return fd;
}

namespace {
constexpr char CARD_OWNER[] = "user.card_uid";   // the card's i_uid of a host file

unsigned card_owner(int fd) {
    char buf[16] = {};
    ssize_t n = fgetxattr(fd, CARD_OWNER, buf, sizeof buf - 1);
    return n > 0 ? unsigned(std::strtoul(buf, nullptr, 10)) : 0;
}
}  // namespace

int create(int dirfd, const std::string& name, bool excl, unsigned fsuid, bool* made) {
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_LARGEFILE | O_CLOEXEC;
    *made = false;
    // O_CREAT without O_EXCL, told apart: made now, or there before.
    for (int tries = 0; tries < 3; tries++) {
        int fd = openat(dirfd, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            *made = true;
            std::string id = std::to_string(fsuid);
            if (fsuid) fsetxattr(fd, CARD_OWNER, id.data(), id.size(), 0);   // where the host can keep it
            return fd;
        }
        if (errno != EEXIST || excl) return -1;
        fd = openat(dirfd, name.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) return fd;
    }
    return -1;
}

bool check_and_truncate(int fd, unsigned fsuid, bool made) {
    struct stat st;
    if (fstat(fd, &st) || st.st_nlink > 1 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    if (!made && card_owner(fd) != fsuid) return false;
    return ftruncate(fd, 0) == 0;
}

// A helper that ended early closes the pipe: the write fails with EPIPE,
// and the SIGPIPE it raises must not end the card's own process.
bool write_all(int fd, const void* p, size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // While blocked, the signal stays pending; sigtimedwait takes it off before the old mask
    // returns, which would otherwise deliver it.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = write_some(fd, p, n);
    if (!ok && errno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

bool write_some(int fd, const void* p, size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    while (n) {
        ssize_t w = write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        // A pipe may take part of the data: 1000 of 4096 bytes leaves 3096 for the next round.
        b += w;
        n -= size_t(w);
    }
    return true;
}

bool seek_forward(int fd, size_t n) { return lseek(fd, off_t(n), SEEK_CUR) >= 0; }
void close_fd(int fd) { close(fd); }
bool rename_over(int dirfd, const std::string& from, const std::string& to) {
    return renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0;
}

int start_helper(const std::string& cmdline, int* wfd) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < cmdline.size()) {
        while (i < cmdline.size() && std::isspace(static_cast<unsigned char>(cmdline[i]))) i++;
        size_t j = i;
        while (j < cmdline.size() && !std::isspace(static_cast<unsigned char>(cmdline[j]))) j++;
        // Splits on whitespace only, quotes get no special treatment; trailing blanks leave j == i
        // and add no argument.
        if (j > i) args.push_back(cmdline.substr(i, j - i));
        i = j;
    }
    if (args.empty()) return -1;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    // Close-on-exec keeps the write end out of the helper, which could otherwise never see end of
    // file on its input.
    if (pipe2(p, O_CLOEXEC)) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    static char home[] = "HOME=/", term[] = "TERM=linux", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char* envp[] = {home, term, path, nullptr};
    pid_t pid;
    // argv[0] must be a path, as posix_spawn does not search PATH.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    if (rc) {
        close(p[1]);
        return -1;
    }
    *wfd = p[1];
    return pid;
}

void wait_helper(int pid) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

namespace {
std::vector<int>& pending() {
    static std::vector<int> h;
    return h;
}
}  // namespace

void remember(int pid) { pending().push_back(pid); }

void reap(bool all) {
    auto& h = pending();
    h.erase(std::remove_if(h.begin(), h.end(),
                           [&](int pid) {
                               int st;
                               // With WNOHANG, 0 means still running, so that pid stays listed for
                               // a later call.
                               return waitpid(pid, &st, all ? 0 : WNOHANG) != 0;
                           }),
            h.end());
}

}  // namespace corehost
