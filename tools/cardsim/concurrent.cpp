// The scripts that run beside the command stream, each on its own host
// thread.  The kernel sees nothing special: a task making system calls from
// its own thread, as a second program on the card would.
#include "concurrent.h"
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

namespace cardsim {

namespace {

struct Running {
    std::mutex m;
    std::map<std::string, std::unique_ptr<ConcurrentScript>> by_name;
    std::atomic<bool> stopping{false};
};

Running& running() {
    static Running r;
    return r;
}

// A session of its own: the task's buffers and maps, its own failures.
Session session_for(const Session& parent, task_struct* t) {
    Session s;
    s.task = t;
    s.home = parent.home;
    s.own_thread = true;
    return s;
}

}  // namespace

bool read_script(const std::string& path, std::vector<std::string>* lines) {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
    }
    return true;
}

ConcurrentScript::ConcurrentScript(const Session& parent, task_struct* t, std::vector<std::string> lines)
    : task_(t), lines_(std::move(lines)), s_(session_for(parent, t)), thread_([this] { loop(); }) {}

ConcurrentScript::~ConcurrentScript() { join(); }

void ConcurrentScript::loop() {
    BlockWatchdog watchdog(task_);
    for (const std::string& line : lines_) {
        if (s_.quit || task_->exited || s_.task != task_ || concurrent_stopping()) break;
        run_command(s_, watchdog, line);
    }
}

bool ConcurrentScript::join() {
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    return s_.failed;
}

bool concurrent_start(Session& s, const std::string& name, task_struct* t, std::vector<std::string> lines) {
    Running& r = running();
    std::lock_guard<std::mutex> g(r.m);
    if (r.by_name.count(name)) {
        s.error("%s is still running (join %s waits for it)", name.c_str(), name.c_str());
        return false;
    }
    if (r.by_name.size() >= max_concurrent_scripts) {
        s.error("%zu scripts are running already (join one first)", r.by_name.size());
        return false;
    }
    r.by_name.emplace(name, std::make_unique<ConcurrentScript>(s, t, std::move(lines)));
    return true;
}

bool concurrent_join(const std::string& name, task_struct** t, bool* failed) {
    std::unique_ptr<ConcurrentScript> script;
    {
        Running& r = running();
        std::lock_guard<std::mutex> g(r.m);
        auto it = r.by_name.find(name);
        if (it == r.by_name.end()) return false;
        script = std::move(it->second);
        r.by_name.erase(it);
    }
    // Waited for outside the lock: the script may itself start or join others.
    *failed = script->join();
    *t = script->task();
    return true;
}

bool concurrent_join_all(bool stop) {
    Running& r = running();
    if (stop) r.stopping = true;
    bool failed = false;
    for (;;) {
        std::string name;
        {
            std::lock_guard<std::mutex> g(r.m);
            if (r.by_name.empty()) break;
            name = r.by_name.begin()->first;
        }
        task_struct* t;
        bool f = false;
        if (concurrent_join(name, &t, &f)) failed |= f;
    }
    return failed;
}

bool concurrent_stopping() { return running().stopping; }

}  // namespace cardsim
