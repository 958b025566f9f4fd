// Notifier chains (panic, reboot).
#pragma once
#include "kern/sync.h"

// Chains are linked through the blocks' own next pointers, so a block can be on only one chain at
// a time and must stay alive until it is unregistered.
struct notifier_block {
    int (*notifier_call)(notifier_block* nb, unsigned long action, void* data) = nullptr;
    notifier_block* next = nullptr;
    int priority = 0;
};
constexpr int NOTIFY_DONE = 0;
constexpr int NOTIFY_OK = 1;
// A bit apart from the result values, so a callback can combine them: NOTIFY_OK | NOTIFY_STOP_MASK
// is 0x8001.
constexpr int NOTIFY_STOP_MASK = 0x8000;
constexpr unsigned long SYS_DOWN = 1;
// Equal to SYS_DOWN, so one switch cannot have cases for both.
constexpr unsigned long SYS_RESTART = SYS_DOWN;
constexpr unsigned long SYS_HALT = 2;
constexpr unsigned long SYS_POWER_OFF = 3;

struct atomic_notifier_head { notifier_block* head = nullptr; spinlock_t lock{"notifier"}; };
// Unlike the atomic head, this one carries no lock.
struct blocking_notifier_head { notifier_block* head = nullptr; };
extern atomic_notifier_head panic_notifier_list;
extern blocking_notifier_head reboot_notifier_list;
int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v);
int register_reboot_notifier(notifier_block* nb);     // fault: "register_reboot_notifier"
int unregister_reboot_notifier(notifier_block* nb);
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v);
