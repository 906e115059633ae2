#pragma once
// The command line and the start-up order of `server`.

#include <optional>
#include <string>
#include <vector>

struct StartupOptions {
    bool verbose = false;  // -v: window mode
    std::string mapFile;   // byte for byte as given
};

// Any number of leading "-v", then exactly one map file path; nullopt
// otherwise (the caller prints the usage text).
std::optional<StartupOptions> parseCommandLine(const std::vector<std::string>& args);
