#include "driver/startup.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "driver/controller_link.h"
#include "base/failure.h"
#include "driver/game_session.h"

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

int listenOrReport(const std::string& address, int port) {
    try {
        return openListener(address, port);
    } catch (const ListenerError& e) {
        std::fprintf(stderr, "unhandled exception: SysErr: %s [%s]\n", std::strerror(e.errnum), errnoName(e.errnum));
        return -1;
    }
}

void serveController(int listenFd, int port, const World& world, Clock& clock, bool window,
                     const std::string& mapPath) {
    std::printf("waiting for client connection on port %d\n", port);
    std::fflush(stdout);
    const ControllerLink link{listenFd, acceptController(listenFd)};
    playGame(world, link, clock, window, mapPath);
}

int runReportingFailures(const std::function<int()>& body) {
    signal(SIGPIPE, SIG_IGN);
    try {
        return body();
    } catch (const Failure& f) {
        std::fprintf(stderr, "uncaught exception: %s\n", kindName(f.kind()));
    } catch (const std::bad_alloc&) {
        std::fputs("uncaught exception: OutOfMemory\n", stderr);
    } catch (const std::exception&) {
        std::fputs("uncaught exception: Internal\n", stderr);
    }
    return 1;
}
