// OOM statistics: every kill the out-of-memory killer makes (the first 15)
// and, at the first kill since boot, which tasks held the most memory, in
// /proc/oom_stats.  The kill step calls oom_stats_record right after its
// "Killed process" line; choosing the victim stays the killer's.
#include <cstdio>
#include <cstring>
#include "kern/init.h"
#include "kern/machdep.h"
#include "kern/oom.h"
#include "kern/printk.h"
#include "kern/proc_fs.h"
#include "kern/sync.h"
#include "kern/task.h"

namespace {

struct oom_kill_rec {
    u32 pid;
    char comm[16];
    u32 memory;   // KB: (anonymous + file rss pages) x 4 at the kill
};
static_assert(sizeof(oom_kill_rec) == 24);

struct oom_rss_rec {
    u32 pid, uid, tgid, total_vm, rss, cpu, oom_adj;
    char comm[16];
    int rank;   // -1 not ranked, k + 1 when picked for rank slot k
};
static_assert(sizeof(oom_rss_rec) == 48);

constexpr int oom_kill_slots = 16;
constexpr int oom_kill_max = 15;       // records go to slots 0 to 14
constexpr int oom_rss_slots = 256;
constexpr int oom_rss_max = 255;
constexpr int oom_rank_slots = 16;
constexpr int oom_line_max = 80;

DEFINE_SPINLOCK(oom_stats_lock);
// What a boot changes, at its boot values; the reset assigns a fresh one.
struct oom_stats_state {
    oom_kill_rec oom_table[oom_kill_slots] = {};
    int oom_index = 0;   // -1: no /proc file, nothing is recorded
    oom_rss_rec oom_rss_table[oom_rss_slots] = {};
    int oom_rss_index = 0;
    int oom_rss_rank[oom_rank_slots] = {};
};
oom_stats_state st;

void copy_comm(char (&to)[16], const std::string& comm) {
    std::memset(to, 0, sizeof to);
    std::strncpy(to, comm.c_str(), sizeof to);
}

// Every thread with an address space, in walk order, at most 255; each
// copied under its own task lock, since an exiting thread drops its mm
// under it.
void oom_take_snapshot() {
    for_each_thread_oom_locked([](task_struct* t) {
        std::lock_guard<task_lock_word> g(t->alloc_lock);
        if (!t->mm) return true;
        mm_counters c = get_mm_counters(t->mm.get());
        oom_rss_rec& r = st.oom_rss_table[st.oom_rss_index];
        r.pid = u32(t->pid);
        r.uid = t->cr.uid;
        r.tgid = u32(t->tgid);
        r.total_vm = u32(c.total_vm);
        r.rss = u32(c.file_rss + c.anon_rss);
        r.cpu = u32(__atomic_load_n(&t->cpu, __ATOMIC_RELAXED));
        r.oom_adj = u32(t->signal ? t->signal->oom_adj : 0);
        copy_comm(r.comm, t->comm);
        r.rank = -1;
        return ++st.oom_rss_index <= oom_rss_max - 1;
    });
}

// Largest rss first; on a tie the earlier entry keeps its place.  Only an
// rss above 0 is ranked.
void oom_rank_snapshot() {
    for (int k = 0; k < oom_rank_slots && k < st.oom_rss_index; k++) {
        int pick = -1;
        u32 best = 0;
        for (int i = 0; i < st.oom_rss_index; i++)
            if (st.oom_rss_table[i].rank == -1 && st.oom_rss_table[i].rss > best) {
                pick = i;
                best = st.oom_rss_table[i].rss;
            }
        if (pick < 0) continue;
        st.oom_rss_rank[k] = pick;
        st.oom_rss_table[pick].rank = k + 1;
    }
}

int oom_stats_show(char* page, char** start, loff_t off, int count, int* eof, void* data) {
    int len = 0;
    auto line = [&](const char* fmt, auto... args) {
        char buf[oom_line_max];
        int n = std::snprintf(buf, sizeof buf, fmt, args...);
        n = std::min(n, oom_line_max - 1);
        std::memcpy(page + len, buf, size_t(n));
        len += n;
    };
    // The count and the lines under one hold: a kill recorded while the
    // file is read shows in both or in neither.
    SpinLock hold(oom_stats_lock);
    line("OOM events: %d\n", st.oom_index);
    line("  pid          name             memory\n");
    line("=========================================\n");
    if (st.oom_index > 0) {
        for (int i = 0; i < st.oom_index && i < oom_kill_slots; i++)
            line(" %5d   %16.16s      %8lu\n", int(st.oom_table[i].pid), st.oom_table[i].comm,
                 static_cast<unsigned long>(st.oom_table[i].memory));
        line("=========================================\n");
        line("Top task sizes at 1st OOM event:\n");
        line("[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n");
        for (int k = 0; k < oom_rank_slots; k++) {
            int i = st.oom_rss_rank[k];
            // A rank slot no entry qualified for was never filled.
            if (i > oom_rss_max || i >= st.oom_rss_index || st.oom_rss_table[i].rank != k + 1) break;
            const oom_rss_rec& r = st.oom_rss_table[i];
            line("[%5d] %5d %5d %8lu %8lu %3d     %3d %.16s\n", int(r.pid), int(r.uid), int(r.tgid),
                 static_cast<unsigned long>(r.total_vm), static_cast<unsigned long>(r.rss), int(r.cpu),
                 int(r.oom_adj), r.comm);
        }
    }
    *eof = 1;
    return len;
}

int proc_oom_init() {
    st.oom_rss_index = 0;
    proc_dir_entry* e = create_proc_entry("oom_stats", 0444, nullptr);
    if (!e) {
        printk(KERN_ERR "proc_oom_init: unable to create proc fs node\n");
        st.oom_index = -1;
        return -1;
    }
    e->read_proc = oom_stats_show;
    e->data = nullptr;
    st.oom_index = 0;
    return 0;
}
device_initcall(proc_oom_init);

void oom_stats_reset() { st = {}; }

}  // namespace

kernel_reset_hook(oom_stats_reset);

void oom_stats_record(task_struct* victim) {
    if (st.oom_index == -1) return;
    SpinLock hold(oom_stats_lock);
    if (st.oom_index == 0) {
        oom_take_snapshot();
        oom_rank_snapshot();
    }
    if (st.oom_index < oom_kill_max) {
        oom_kill_rec& r = st.oom_table[st.oom_index];
        std::lock_guard<task_lock_word> g(victim->alloc_lock);
        r.pid = u32(victim->pid);
        r.memory = 0;
        if (victim->mm) {
            mm_counters c = get_mm_counters(victim->mm.get());
            r.memory = u32((c.anon_rss + c.file_rss) * 4);
        }
        copy_comm(r.comm, victim->comm);
        st.oom_index++;
    }
}
