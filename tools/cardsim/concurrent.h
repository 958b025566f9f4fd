// Scripts that run side by side with the command stream.  Each runs on its
// own host thread as one task, with a session of its own (buffers, maps,
// failure) and a block watchdog of its own, so a command of one can block
// in the kernel while the others go on: that is how a race between user
// space and the kernel (a read still inside a /proc file while rmmod runs)
// is reproduced from a script.
#pragma once
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "cardsim.h"

namespace cardsim {

// At most this many scripts run at once: a script that starts itself
// again should not eat the host's threads.
constexpr size_t max_concurrent_scripts = 16;

// The lines of a script file; false when it cannot be read.
bool read_script(const std::string& path, std::vector<std::string>* lines);

// One script running as task `t` on its own thread.  It stops at its end,
// at a quit, when `t` exits, or when cardsim stops every script (quit or
// the end of the main script).
class ConcurrentScript {
public:
    ConcurrentScript(const Session& parent, task_struct* t, std::vector<std::string> lines);
    ~ConcurrentScript();   // waits for the thread
    ConcurrentScript(const ConcurrentScript&) = delete;
    ConcurrentScript& operator=(const ConcurrentScript&) = delete;
    // Waits until the script has ended; true when one of its commands failed.
    bool join();
    task_struct* task() const { return task_; }
private:
    void loop();
    task_struct* task_;
    std::vector<std::string> lines_;
    Session s_;
    bool joined_ = false;
    std::thread thread_;   // last: starts once the rest is set up
};

// The running scripts by name.  start fails (with an error on `s`) when the
// name is taken or too many run; join waits for one and forgets it.
bool concurrent_start(Session& s, const std::string& name, task_struct* t, std::vector<std::string> lines);
// The script's task, and whether it failed; false when no script has the name.
bool concurrent_join(const std::string& name, task_struct** t, bool* failed);
// Stops every script after its current command (quit) or lets them end
// (end of input), then waits for them; true when any of them failed.
bool concurrent_join_all(bool stop);
// Whether the scripts were told to stop (checked between their commands).
bool concurrent_stopping();

}  // namespace cardsim
