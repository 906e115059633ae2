// Entry point of `server`. Runs once per process, in a fixed order: the
// listening socket (so a busy port is reported even for a bad command
// line), the command line, GLUT with -v, the map, the waiting line, the one
// controller, then the game, which does not return. Failures are reported
// once, by their kind, in runReportingFailures.

#include <cstdio>
#include <string>
#include <vector>

#include "driver/controller_link.h"
#include "driver/startup.h"
#include "driver/system_clock.h"
#include "viewer/window.h"
#include "world/map_file.h"

namespace {

int serve(int argc, char** argv) {
    const int listenFd = listenOrReport(kEveryAddress, kServerPort);
    if (listenFd < 0) return 1;

    const auto options = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fputs("usage: server [-v] file\n", stderr);
        return 1;
    }
    if (options->verbose) initialiseWindowToolkit(argc, argv);

    const World world = loadWorld(options->mapFile);
    SystemClock clock;
    SessionOptions session;
    session.window = options->verbose;
    session.mapPath = options->mapFile;
    serveController(listenFd, kServerPort, world, clock, session);
}

}  // namespace

int main(int argc, char** argv) {
    return runReportingFailures([&] { return serve(argc, argv); });
}
