// For test modules: a /proc file of recorded lines.  Reading it shows the
// lines in order; writing anything to it clears them.  Each module that
// includes this has its own record.
#pragma once
#include <mutex>
#include <string>
#include <vector>
#include "kern/proc_fs.h"

namespace {
std::mutex fx_lines_lock;
std::vector<std::string> fx_lines;

void fx_lines_add(const char* line) {
    std::lock_guard<std::mutex> g(fx_lines_lock);
    fx_lines.push_back(line);
}
int fx_lines_show(seq_file* m, void*) {
    std::lock_guard<std::mutex> g(fx_lines_lock);
    for (const std::string& l : fx_lines) seq_puts(m, l.c_str());
    return 0;
}
int fx_lines_open(inode*, file* f) { return single_open(f, fx_lines_show, nullptr); }
ssize_t fx_lines_clear(file*, uaddr_t, size_t count, loff_t*) {
    std::lock_guard<std::mutex> g(fx_lines_lock);
    fx_lines.clear();
    return ssize_t(count);
}
const file_operations fx_lines_fops = {.owner = THIS_MODULE, .llseek = seq_lseek, .read = seq_read,
                                       .write = fx_lines_clear, .open = fx_lines_open, .release = single_release};
}  // namespace
