// Runs a script through the cardsim program: its standard output and exit status.
#pragma once
#include <sys/wait.h>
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
