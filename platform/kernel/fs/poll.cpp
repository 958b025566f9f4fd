// poll as the kernel's loop runs it: each driver's poll once with a table
// (poll_wait hangs the caller on the driver's queues), then, while nothing
// is ready and time is left, once more without a table after every wake-up.
#include <atomic>
#include "kern/errno.h"
#include "kern/poll.h"
#include "kern/task.h"
#include "kern/time.h"
#include "fs/vfs_internal.h"

namespace {
// Mask for files without a poll operation: they count as ready for reading and writing, so they
// never make poll sleep.
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

struct PollWaiter {
    wait_queue_head_t q;
    // Remembers a wake-up that arrives while sys_poll is scanning and not yet asleep.
    std::atomic<bool> triggered{false};
};
}  // namespace

struct poll_table_struct {
    std::shared_ptr<PollWaiter> w = std::make_shared<PollWaiter>();
    struct Entry {
        wait_queue_head_t* q;
        std::list<std::function<void()>>::iterator it;
    };
    std::vector<Entry> entries;

    ~poll_table_struct() {
        // Unhooks from every queue, so each queue must outlive the table. The stored iterators
        // stay valid while other pollers come and go, because pollers is a list.
        for (Entry& e : entries) {
            std::lock_guard<std::mutex> g(e.q->m);
            e.q->pollers.erase(e.it);
            e.q->npollers.fetch_sub(1);
        }
    }
};

void poll_wait(file*, wait_queue_head_t* q, poll_table* pt) {
    if (!pt || !q) return;
    std::weak_ptr<PollWaiter> weak = pt->w;
    std::lock_guard<std::mutex> g(q->m);
    // Runs inside the driver's wake_up: mark and wake the sleeping poller.
    q->pollers.push_back([weak] {
        if (auto w = weak.lock()) {
            // Set before the wake-up, as the sleeper tests this flag to decide whether to return.
            w->triggered = true;
            wake_up(&w->q);
        }
    });
    q->npollers.fetch_add(1);
    pt->entries.push_back({q, std::prev(q->pollers.end())});
}

namespace {
unsigned do_pollfd(pollfd_k* p, poll_table* pt) {
    p->revents = 0;
    // A negative descriptor is skipped: revents 0, not counted.
    if (p->fd < 0) return 0;
    file* f = fget(p->fd);
    if (!f) {
        p->revents = short(POLLNVAL);
        return POLLNVAL;
    }
    vfs::file_get(f);
    unsigned mask = DEFAULT_POLLMASK;
    if (f->f_op && f->f_op->poll) mask = f->f_op->poll(f, pt);
    vfs::file_put(f);
    // Errors and hang-ups are reported even when not requested. The u16 step stops a negative
    // events value from sign-extending into the high bits.
    mask &= unsigned(u16(p->events)) | POLLERR | POLLHUP;
    p->revents = short(mask);
    return mask;
}
}  // namespace

int sys_poll(pollfd_k* fds, unsigned nfds, int timeout_ms) {
    if (nfds > 1024) return -EINVAL;
    poll_table_struct table;
    poll_table* pt = &table;
    bool timed_out = false;
    long left = 0;
    if (timeout_ms == 0) {
        pt = nullptr;
        timed_out = true;
    } else if (timeout_ms > 0) {
        left = long(msecs_to_jiffies(unsigned(timeout_ms)));
        if (left < 1) left = 1;
    }
    PollWaiter& w = *table.w;
    auto woken = [&] { return w.triggered.load(); };
    int count;
    for (;;) {
        count = 0;
        for (unsigned i = 0; i < nfds; i++) {
            if (do_pollfd(&fds[i], pt)) {
                count++;
                // Something is ready, so no sleep follows and the remaining files need not be
                // hooked.
                pt = nullptr;
            }
        }
        // One hook per queue lasts for the whole call; passing the table again would add
        // duplicates.
        pt = nullptr;
        if (!count && signal_pending(current_task())) count = -EINTR;
        if (count || timed_out) break;
        if (timeout_ms < 0) {
            __wait_event_interruptible(&w.q, woken);
        } else {
            long r = __wait_event_interruptible_timeout(&w.q, woken, left);
            // Leaves the loop only after one more scan, so an event right at the deadline still
            // counts.
            if (r == 0) timed_out = true;
            else if (r > 0) left = r;
        }
        // Cleared before the rescan; a wake-up during the scan sets it again and the next sleep
        // ends at once.
        w.triggered = false;
    }
    return count;
}
