// velsork-fast: the game server with a clock that runs `speed` times faster
// than real time, on an address and port of its choice. Same start-up, run
// sequence, protocol and simulation as `server`; every time stamp, score and
// result line is in game time, so a controller that keeps up sees exactly
// the game it would see under `server`.
//
//   velsork-fast [--speed K] [--port PORT] [--host ADDRESS] map.json
//
// It listens on the loopback address unless --host names another (0.0.0.0:
// every address). The command line is the kit's (tool_command_line.h); a
// game failure is reported as `server` reports it.

#include <optional>
#include <string>

#include "driver/controller_link.h"
#include "driver/startup.h"
#include "driver/system_clock.h"
#include "tool_command_line.h"
#include "world/map_file.h"

namespace {

struct FastOptions {
    double speed = 10.0;
    int port = kServerPort;
    std::string host = kLoopbackAddress;
    std::string mapFile;
};

// The command line into `options`: nullopt to go on, or the exit status.
std::optional<int> parse(int argc, char** argv, FastOptions& options) {
    CLI::App app{"The game server of `server` on a clock K times faster than real time.", "velsork-fast"};
    prepareTool(app);
    app.add_option("--speed", options.speed, "Game time per wall time, 0 < K <= 1000")
        ->type_name("K")
        ->check(numberWithin(0, 1000, "K", true))
        ->capture_default_str();
    app.add_option("--port", options.port, "TCP port to listen on")
        ->type_name("PORT")
        ->check(portNumber())
        ->capture_default_str();
    addListenAddressOption(app, options.host);
    app.add_option("map.json", options.mapFile, "The map file")->type_name("")->required();
    return parseToolCommandLine(app, argc, argv);
}

int serve(int argc, char** argv) {
    FastOptions options;
    if (const std::optional<int> status = parse(argc, argv, options)) return *status;

    const int listenFd = listenOrReport(options.host, options.port);
    if (listenFd < 0) return 1;
    const World world = loadWorld(options.mapFile);
    ScaledClock clock(options.speed);
    serveController(listenFd, options.port, world, clock, false, options.mapFile);
}

}  // namespace

int main(int argc, char** argv) {
    return runReportingFailures([&] { return serve(argc, argv); });
}
