// velsork-fast: the game server with a clock that runs `speed` times faster
// than real time, on a port of its choice. Same start-up, run sequence,
// protocol and simulation as `server`; every time stamp, score and result
// line is in game time, so a controller that keeps up sees exactly the game
// it would see under `server`.
//
//   velsork-fast [--speed K] [--port P] map.json

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/controller_link.h"
#include "driver/startup.h"
#include "driver/system_clock.h"
#include "world/map_file.h"

namespace {

struct FastOptions {
    double speed = 10.0;
    int port = kServerPort;
    std::string mapFile;
};

bool parse(int argc, char** argv, FastOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        if (a == "--speed" && i + 1 < argc) {
            options.speed = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(options.speed > 0.0) || options.speed > 1000.0) return false;
        } else if (a == "--port" && i + 1 < argc) {
            const long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) return false;
            options.port = static_cast<int>(port);
        } else if (options.mapFile.empty() && !a.empty() && a[0] != '-') {
            options.mapFile = a;
        } else {
            return false;
        }
    }
    return !options.mapFile.empty();
}

int serve(int argc, char** argv) {
    FastOptions options;
    if (!parse(argc, argv, options)) {
        std::fputs("usage: velsork-fast [--speed K] [--port P] file\n", stderr);
        return 1;
    }
    const int listenFd = listenOrReport(options.port);
    if (listenFd < 0) return 1;
    const World world = loadWorld(options.mapFile);
    ScaledClock clock(options.speed);
    serveController(listenFd, options.port, world, clock, false, options.mapFile);
}

}  // namespace

int main(int argc, char** argv) {
    return runReportingFailures([&] { return serve(argc, argv); });
}
