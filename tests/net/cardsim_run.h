// Runs a cardsim script and returns everything it printed.
#pragma once
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <string>

inline std::string run_cardsim(const std::string& script) {
    std::string path = "/tmp/netcore_script_" + std::to_string(::getpid()) + ".txt";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before cardsim opens it.
    std::ofstream(path) << script;
    std::string cmd = std::string(CARDSIM_PATH) + " --script " + path + " 2>&1";
    std::string out;
    // If popen fails, the result is an empty string.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::remove(path.c_str());
    return out;
}
