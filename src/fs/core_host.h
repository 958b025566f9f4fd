// The host side of core files: the card's file system root is a host
// directory and pipe helpers are host processes.  Kept apart from the
// kernel's headers, whose names the host's <fcntl.h> also defines.
#pragma once
#include <cstddef>
#include <string>

namespace corehost {
// The directory that holds a name of the card's file system, opened
// beneath the root directory: no "..", absolute or escaping symlink may
// lead out of it.  A descriptor, or -1 (the name leaves the root, or the
// directory is missing).
int open_dir_beneath(const std::string& root, const std::string& dir);
// openat(dir, name, O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE, 0600),
// with O_EXCL when `excl`: fd or -1.  A file the call made (`*made`) is
// owned by the card's `fsuid`; one that was there keeps its owner.
int create(int dirfd, const std::string& name, bool excl, unsigned fsuid, bool* made);
// One link, a regular file of this host user whose card owner is `fsuid`
// (a file just made is); then truncated.  The card's owner of a file is
// kept with it on the host where the host file system can (files of the
// root that the card did not make belong to the card's root).
bool check_and_truncate(int fd, unsigned fsuid, bool made);
bool write_all(int fd, const void* p, size_t n);
bool seek_forward(int fd, size_t n);
void close_fd(int fd);
// Both names in the same directory.
bool rename_over(int dirfd, const std::string& from, const std::string& to);
// The helper with its standard input the read end of a pipe: its pid and
// the write end, or -1.
int start_helper(const std::string& cmdline, int* wfd);
void wait_helper(int pid);
// Helpers nobody waits for: collected once ended (all of them when `all`).
void reap(bool all);
void remember(int pid);
}  // namespace corehost
