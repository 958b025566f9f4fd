// Work queues.  Work runs in process context on a worker of its queue.
// Tests drain the queues explicitly (work_drain) so what runs and when is
// deterministic; cardsim drains them after every command.
#pragma once
#include "kern/time.h"
#include "kern/types.h"

struct work_struct;
typedef void (*work_func_t)(work_struct*);
struct work_struct {
    work_func_t func = nullptr;
    bool pending = false;          // managed by the queue
    const char* name = "work";
    // Queued and running works are items of the inventory whatever their
    // name, except the platform's own long-lived ones, which say so here
    // (work_inventory_exempt after initialising them).
    bool inventory_exempt = false;
};
struct delayed_work {
    work_struct work;
    timer_list timer;
};
#define INIT_WORK(w, f) init_work_named((w), (f), #f)
#define INIT_DELAYED_WORK(w, f) init_delayed_work_named((w), (f), #f)
void init_work_named(work_struct* w, work_func_t f, const char* name);
void init_delayed_work_named(delayed_work* w, work_func_t f, const char* name);
// Marks w as the platform's own recurring work: never an inventory item.
// Initialising w again clears the mark.
void work_inventory_exempt(work_struct* w);
// container_of for work items.
#define container_of(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))
inline delayed_work* to_delayed_work(work_struct* w) { return container_of(w, delayed_work, work); }

struct workqueue_struct;
workqueue_struct* create_workqueue(const char* name);
workqueue_struct* create_singlethread_workqueue(const char* name);   // fault: "create_workqueue"
void destroy_workqueue(workqueue_struct* wq);   // drains first
// Return 1 when queued, 0 when it was already pending.
int queue_work(workqueue_struct* wq, work_struct* w);
int queue_delayed_work(workqueue_struct* wq, delayed_work* w, unsigned long delay);
int schedule_work(work_struct* w);                        // the system queue ("events")
int schedule_delayed_work(delayed_work* w, unsigned long delay);
// The synchronous forms sleep until the work (or every work of the queue)
// is no longer running on another thread, as the kernel's do; flush_work
// and flush_workqueue first run what is queued on the calling thread.
// cancel_work_sync returns whether the work was pending; flush_work
// whether it ran or had to be waited for.
bool cancel_work_sync(work_struct* w);
bool flush_work(work_struct* w);
bool cancel_delayed_work(delayed_work* w);
bool cancel_delayed_work_sync(delayed_work* w);
void flush_workqueue(workqueue_struct* wq);
void flush_scheduled_work();
bool work_pending(const work_struct* w);

// Run every pending work item of every queue (including work queued while
// draining) on the calling thread as the queue's worker.  Returns how many ran.
int work_drain();
size_t work_pending_count();
// Whether w's function runs now (on any thread), and how many works do.
// Running works are items of the inventory ("work running: name on queue").
bool work_running(const work_struct* w);
size_t work_running_count();
