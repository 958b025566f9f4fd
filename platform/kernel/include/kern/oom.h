// The out-of-memory killer and the task memory counters it judges by.
#pragma once
#include <functional>
#include "kern/types.h"

struct mm_struct;
struct task_struct;

// An address space's size in pages: every area (total_vm), and the pages
// mapped now, private anonymous ones apart from the rest (file, special and
// I/O mappings).
struct mm_counters {
    unsigned long total_vm = 0, anon_rss = 0, file_rss = 0;
};
mm_counters get_mm_counters(const mm_struct* mm);

// oom_adj of a thread group (signal_struct::oom_adj): OOM_DISABLE keeps
// the group from ever being chosen.
constexpr int OOM_DISABLE = -17, OOM_ADJUST_MIN = -16, OOM_ADJUST_MAX = 15;

// The kernel's killer, for an allocation of 2^order pages that failed:
// picks the process with the highest badness, prints "Kill process",
// sacrifices a child with an address space of its own when it has one,
// prints "Killed process" and sends SIGKILL.  A victim that is not the
// one the allocation is for exits at once and gives its memory back; the
// faulting process itself (`faulting`: the address space being filled)
// only gets SIGKILL pending and the allocation fails.  True when a task
// was killed (the caller may retry); false with no killable process or
// while an earlier victim is still dying.
bool out_of_memory(gfp_t gfp, int order, const mm_struct* faulting = nullptr);

// Every thread of every process, from the init task, with the task table
// held: for code the killer runs (its recording).  The callback must not
// take the task table's lock.
void for_each_thread_oom_locked(const std::function<bool(task_struct*)>& fn);

// The card's recording of each kill (mm/oom_kill.c's addition), called by
// the kill step after "Killed process" with the victim's task lock released.
void oom_stats_record(task_struct* victim);
