// Fault injection: every fallible service counts its calls by name and can
// be told to fail chosen ones.  Names are the service's call ("kmalloc",
// "ioremap", "request_irq", "misc_register", ...).
#pragma once
#include <string>
#include <vector>

// True when this call of `service` must fail.  Every fallible service calls
// this once per call, before doing anything.  `service` is a string literal
// of the calling code: counters are found by its address.
bool fault_should_fail(const char* service);

// The loader unmapped an object: service names are cached by their address
// (the text of a name cached before is looked up again).
void fault_names_unmapped();

// Fail the nth call (1-based, counted from now) of `service`, `count` times in a row.
void fault_inject(const std::string& service, int nth, int count = 1);
// Calls of `service` counted since the last reset.
int fault_calls(const std::string& service);
// Drop every injection and reset the counters.
void fault_reset();
// Services that have been called since the last reset (for tests that walk
// every fallible step of a sequence).
std::vector<std::string> fault_services_seen();
