#include "driver/startup.h"

std::optional<StartupOptions> parseCommandLine(const std::vector<std::string>& args) {
    StartupOptions options;
    std::size_t i = 0;
    while (i < args.size() && args[i] == "-v") {
        options.verbose = true;
        ++i;
    }
    if (args.size() - i != 1) return std::nullopt;
    options.mapFile = args[i];
    return options;
}
