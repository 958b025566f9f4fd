// Interrupts: the MPIC's hardware sources, the irq domain, the handler API
// and delivery.
//
// Delivery rules (what models rely on):
//  - a source is masked until a handler is requested on its virtual number
//    and while it is disabled; what arrives while masked stays pending (an
//    edge is latched, a level counts while it is asserted) and is delivered
//    when the line is unmasked;
//  - a level source delivers once per raise while unmasked (it does not
//    re-fire by itself while it stays asserted); an edge delivers per pulse;
//  - delivery runs the handlers at once on the raising thread, in hard-irq
//    context with interrupts off, or, when that thread has its interrupts
//    off, when it turns them back on (local_irq_enable, spin_unlock_irq*);
//  - a threaded handler's thread function runs from the system work queue.
#include <algorithm>
#include <cinttypes>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "kernel/core_internal.h"
#include "kern/active.h"
#include "kern/errno.h"
#include "kern/fault.h"
#include "kern/inventory.h"
#include "kern/irq.h"
#include "kern/machdep.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/workqueue.h"

struct irq_host {
    const char* name;
};

thread_local bool core_irq_deferred __attribute__((tls_model("initial-exec"))) = false;

namespace {

constexpr unsigned first_virq = 16;
constexpr irq_hw_number_t no_hw = ~0ul;

struct Action {
    work_struct thread_work;   // first: the work item leads back to the action
    irq_handler_t handler;
    irq_handler_t thread_fn;
    unsigned long flags;
    std::string name;
    void* dev_id;
    unsigned virq;
    active_ref running;        // handlers in it now: free_irq waits for them
};

struct Desc {
    irq_hw_number_t hw = no_hw;
    std::string msi_name;          // virqs of no MPIC source
    unsigned type = IRQ_TYPE_NONE;
    std::vector<std::shared_ptr<Action>> actions;
    int depth = 0;                 // disable_irq nesting
    bool pending = false;          // arrived while masked
    bool asserted = false;         // level sources
    unsigned long count = 0;
};

// What a boot changes, at its boot values; the reset assigns a fresh one.
struct irq_state {
    std::map<unsigned, Desc> descs;
    std::map<irq_hw_number_t, unsigned> hw_to_virq;
    std::map<irq_hw_number_t, bool> asserted_unmapped;   // a level asserted before it is mapped
    unsigned next_virq = first_virq;
};
// The state with its lock and the controller's host beside it.
struct IrqState : irq_state {
    std::recursive_mutex m;
    irq_host mpic_host{"mpic"};
};

IrqState& Q() {
    static IrqState s;
    return s;
}

thread_local std::vector<unsigned> deferred __attribute__((tls_model("initial-exec")));   // arrived while this CPU had irqs off

bool is_level(const Desc& d) { return d.type & (IRQ_TYPE_LEVEL_HIGH | IRQ_TYPE_LEVEL_LOW); }
bool masked(const Desc& d) { return d.actions.empty() || d.depth > 0; }

void thread_work_fn(work_struct* w) {
    auto* a = reinterpret_cast<Action*>(w);
    a->thread_fn(int(a->virq), a->dev_id);
}

void run_handlers(unsigned virq) {
    // The actions, held while they run without the lock: in place for the
    // usual few (no host allocation per interrupt), in a vector past that.
    constexpr size_t in_place = 4;
    std::shared_ptr<Action> few[in_place];
    std::vector<std::shared_ptr<Action>> many;
    size_t n = 0;
    IrqState& s = Q();
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        auto it = s.descs.find(virq);
        if (it == s.descs.end()) return;
        Desc& d = it->second;
        if (masked(d)) {
            d.pending = true;
            return;
        }
        n = d.actions.size();
        if (n <= in_place)
            std::copy(d.actions.begin(), d.actions.end(), few);
        else
            many = d.actions;
        d.count += n;
    }
    std::shared_ptr<Action>* actions = n <= in_place ? few : many.data();
    core_hardirq_enter();
    try {
        for (size_t i = 0; i < n; i++) {
            auto& a = actions[i];
            ActiveCall call(&a->running);   // freed since the list was taken: not run
            if (!call.ok()) continue;
            irqreturn_t r = a->handler ? a->handler(int(virq), a->dev_id) : IRQ_WAKE_THREAD;
            if (r == IRQ_WAKE_THREAD && a->thread_fn) schedule_work(&a->thread_work);
        }
    } catch (...) {
        core_hardirq_exit();
        throw;
    }
    core_hardirq_exit();
    if (!irqs_disabled() && !in_irq()) {
        if (core_irq_deferred) core_irq_replay();
        if (core_timers_maybe_due()) core_run_due_timers();
    }
}

void deliver(unsigned virq) {
    if (irqs_disabled()) {
        deferred.push_back(virq);
        core_irq_deferred = true;
        return;
    }
    run_handlers(virq);
}

// Unmasking delivers what waited.
void unmask_check(unsigned virq) {
    IrqState& s = Q();
    bool fire = false;
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        auto it = s.descs.find(virq);
        if (it == s.descs.end() || masked(it->second)) return;
        Desc& d = it->second;
        fire = d.pending && (!is_level(d) || d.asserted);
        d.pending = false;
    }
    if (fire) deliver(virq);
}

void irq_reset() {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    static_cast<irq_state&>(s) = {};
    deferred.clear();
    core_irq_deferred = false;
}

struct IrqBoot {
    IrqBoot() {
        inventory_register_source("irq", [](Inventory& inv) {
            IrqState& s = Q();
            std::lock_guard<std::recursive_mutex> g(s.m);
            for (auto& [virq, d] : s.descs) {
                for (auto& a : d.actions) inv.insert("irq: " + std::to_string(virq) + " " + a->name);
                if (d.hw == no_hw) inv.insert("virq: " + std::to_string(virq) + " " + d.msi_name);
            }
        });
    }
} irq_boot;

}  // namespace

kernel_reset_hook(irq_reset);

void core_irq_replay() {
    while (!deferred.empty() && !irqs_disabled()) {
        unsigned virq = deferred.front();
        deferred.erase(deferred.begin());
        core_irq_deferred = !deferred.empty();
        run_handlers(virq);
    }
}

// ---- The irq domain ------------------------------------------------------------------------
irq_host* irq_default_host() { return &Q().mpic_host; }

unsigned irq_create_mapping(irq_host* host, irq_hw_number_t hw) {
    if (fault_should_fail("irq_create_mapping")) return NO_IRQ;
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.hw_to_virq.find(hw);
    if (it != s.hw_to_virq.end()) return it->second;
    unsigned virq = s.next_virq++;
    Desc& d = s.descs[virq];
    d.hw = hw;
    auto a = s.asserted_unmapped.find(hw);
    if (a != s.asserted_unmapped.end()) {
        d.asserted = d.pending = a->second;
        s.asserted_unmapped.erase(a);
    }
    s.hw_to_virq[hw] = virq;
    return virq;
}

unsigned irq_find_mapping(irq_host* host, irq_hw_number_t hw) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.hw_to_virq.find(hw);
    return it == s.hw_to_virq.end() ? NO_IRQ : it->second;
}

void irq_dispose_mapping(unsigned virq) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.descs.find(virq);
    if (it == s.descs.end()) return;
    s.hw_to_virq.erase(it->second.hw);
    s.descs.erase(it);
}

irq_hw_number_t virq_to_hw(unsigned virq) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.descs.find(virq);
    return it == s.descs.end() ? 0 : it->second.hw;
}

int set_irq_type(unsigned virq, unsigned type) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.descs.find(virq);
    if (it == s.descs.end()) return -EINVAL;
    it->second.type = type;
    return 0;
}

unsigned get_irq_type(unsigned virq) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.descs.find(virq);
    return it == s.descs.end() ? IRQ_TYPE_NONE : it->second.type;
}

// ---- Handlers ----------------------------------------------------------------------------------
int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char* name, void* dev_id) {
    if (fault_should_fail("request_irq")) return -ENOMEM;
    if ((flags & IRQF_SHARED) && !dev_id) return -EINVAL;
    if (!handler && !thread_fn) return -EINVAL;
    IrqState& s = Q();
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        auto it = s.descs.find(irq);
        if (it == s.descs.end()) return -EINVAL;
        Desc& d = it->second;
        if (!d.actions.empty() && (!(flags & IRQF_SHARED) || !(d.actions.front()->flags & IRQF_SHARED))) {
            printk(KERN_ERR "IRQ handler type mismatch for IRQ %u\n", irq);
            return -EBUSY;
        }
        unsigned trigger = unsigned(flags & (IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING | IRQF_TRIGGER_HIGH | IRQF_TRIGGER_LOW));
        if (trigger) d.type = trigger;   // the IRQF_TRIGGER_* bits match IRQ_TYPE_*
        auto a = std::make_shared<Action>();
        init_work_named(&a->thread_work, thread_work_fn, name);
        a->handler = handler;
        a->thread_fn = thread_fn;
        a->flags = flags;
        a->name = name ? name : "";
        a->dev_id = dev_id;
        a->virq = irq;
        d.actions.push_back(a);
    }
    unmask_check(irq);
    return 0;
}

int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id) {
    if (!handler) return -EINVAL;
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

void free_irq(unsigned irq, void* dev_id) {
    IrqState& s = Q();
    std::shared_ptr<Action> gone;
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        auto it = s.descs.find(irq);
        if (it != s.descs.end()) {
            auto& acts = it->second.actions;
            for (auto a = acts.begin(); a != acts.end(); ++a) {
                if ((*a)->dev_id == dev_id) {
                    gone = *a;
                    acts.erase(a);
                    break;
                }
            }
        }
    }
    if (!gone) {
        printk(KERN_WARNING "Trying to free already-free IRQ %u\n", irq);
        WARN_ON(1);
        return;
    }
    // As synchronize_irq: a handler running on another CPU returns first.
    active_drain(&gone->running);
    if (gone->thread_fn) cancel_work_sync(&gone->thread_work);
}

void enable_irq(unsigned irq) {
    IrqState& s = Q();
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        auto it = s.descs.find(irq);
        if (it == s.descs.end()) return;
        if (it->second.depth == 0) {
            printk(KERN_WARNING "Unbalanced enable for IRQ %u\n", irq);
            WARN_ON(1);
            return;
        }
        if (--it->second.depth) return;
    }
    unmask_check(irq);
}

void disable_irq_nosync(unsigned irq) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.descs.find(irq);
    if (it != s.descs.end()) it->second.depth++;
}

void disable_irq(unsigned irq) { disable_irq_nosync(irq); }

// ---- The hardware side --------------------------------------------------------------------------
void irq_hw_raise(irq_hw_number_t hw) {
    IrqState& s = Q();
    unsigned virq;
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        auto it = s.hw_to_virq.find(hw);
        if (it == s.hw_to_virq.end()) {
            s.asserted_unmapped[hw] = true;   // the MPIC latches it until someone maps and unmasks it
            return;
        }
        virq = it->second;
        Desc& d = s.descs[virq];
        if (is_level(d)) d.asserted = true;
        if (masked(d)) {
            d.pending = true;
            return;
        }
    }
    deliver(virq);
}

void irq_hw_lower(irq_hw_number_t hw) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    s.asserted_unmapped.erase(hw);
    auto it = s.hw_to_virq.find(hw);
    if (it == s.hw_to_virq.end()) return;
    Desc& d = s.descs[it->second];
    if (is_level(d)) {
        d.asserted = false;
        d.pending = false;
    }
}

void irq_hw_pulse(irq_hw_number_t hw) {
    IrqState& s = Q();
    unsigned virq;
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        auto it = s.hw_to_virq.find(hw);
        if (it == s.hw_to_virq.end()) {
            s.asserted_unmapped[hw] = true;
            return;
        }
        virq = it->second;
        Desc& d = s.descs[virq];
        if (masked(d)) {
            // An edge latches even on a level-typed line.
            d.pending = true;
            if (is_level(d)) d.asserted = true;
            return;
        }
    }
    deliver(virq);
}

void irq_deliver_virq(unsigned virq) {
    IrqState& s = Q();
    {
        std::lock_guard<std::recursive_mutex> g(s.m);
        auto it = s.descs.find(virq);
        if (it == s.descs.end()) return;
        if (masked(it->second)) {
            it->second.pending = true;
            return;
        }
    }
    deliver(virq);
}

unsigned irq_alloc_virq(const std::string& name) {
    if (fault_should_fail("irq_alloc_virq")) return NO_IRQ;
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    unsigned virq = s.next_virq++;
    s.descs[virq].msi_name = name;
    s.descs[virq].type = IRQ_TYPE_EDGE_RISING;   // message interrupts are edges
    return virq;
}

void irq_free_virq(unsigned virq) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.descs.find(virq);
    if (it != s.descs.end() && it->second.hw == no_hw) s.descs.erase(it);
}

unsigned long irq_count(unsigned virq) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.descs.find(virq);
    return it == s.descs.end() ? 0 : it->second.count;
}

std::string irq_name(unsigned virq) {
    IrqState& s = Q();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.descs.find(virq);
    if (it == s.descs.end() || it->second.actions.empty()) return "";
    return it->second.actions.front()->name;
}
