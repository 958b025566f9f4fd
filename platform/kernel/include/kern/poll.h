// poll as the kernel runs it: the driver's poll is called once with a
// table (it registers its wait queues with poll_wait), then once per
// wake-up without one, until it reports an event or the timeout passes.
#pragma once
#include "kern/fs.h"
#include "kern/wait.h"

constexpr unsigned POLLIN = 0x0001;
constexpr unsigned POLLPRI = 0x0002;
constexpr unsigned POLLOUT = 0x0004;
constexpr unsigned POLLERR = 0x0008;
constexpr unsigned POLLHUP = 0x0010;
constexpr unsigned POLLNVAL = 0x0020;
constexpr unsigned POLLRDNORM = 0x0040;
constexpr unsigned POLLWRNORM = 0x0100;

void poll_wait(file* f, wait_queue_head_t* q, poll_table* pt);
