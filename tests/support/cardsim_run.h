// Runs a script through the cardsim program: its standard output and exit
// status, or everything it printed; a host command's output.
#pragma once
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <gtest/gtest.h>

inline std::pair<std::string, int> cardsim_run_script(const std::string& script, const std::string& args = "") {
    std::string path = testing::TempDir() + "cardsim_script_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path) << script;
    std::string cmd = std::string("'") + CARDSIM_PATH + "' " + args + " --script '" + path + "' </dev/null 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int st = p ? pclose(p) : -1;
    std::remove(path.c_str());
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

inline bool cardsim_has_line(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// What a host command prints on its standard output (and its exit status).
inline std::string run_output(const std::string& cmd, int* status = nullptr) {
    std::string out;
    int st = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        st = pclose(p);
    }
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Everything a script makes cardsim print, standard error included.
inline std::string run_cardsim(const std::string& script, int* status = nullptr) {
    std::string path = testing::TempDir() + "cardsim_all_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path) << script;
    std::string out = run_output(std::string("'") + CARDSIM_PATH + "' --script '" + path + "' </dev/null 2>&1", status);
    std::remove(path.c_str());
    return out;
}

// tshark's fields of every packet of a capture, one line each.
inline std::string tshark_lines(const std::string& cap, const std::string& fields) {
    return run_output("tshark -n -r " + cap + " -T fields " + fields + " 2>/dev/null");
}
