// Between the core dump path and the ELF core writers.
#pragma once
#include <vector>
#include "kern/signal.h"

// The open core: a host file, or the pipe to a helper (a pipe cannot seek:
// a hole is written as zero bytes).
struct core_file {
    int fd = -1;
    bool pipe = false;
    bool write(const void* p, size_t n);   // false on a short write
    bool seek(size_t n);
};
// The dumping task's threads, the dumping thread among them.
std::vector<task_struct*> core_threads(task_struct* t);
// The format's core writer: 1 notes gathered and the dump ran to its end
// (or to the size limit), 0 otherwise.
int elf_core_dump(long signr, user_regs32* regs, core_file* file, u64 limit);
