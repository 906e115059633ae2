// Entry point of `server`. Runs once per process: opens the listening
// socket, reads the command line, (with -v) initialises GLUT, loads the map,
// announces the port, accepts the one controller and hands over to the text
// loop or the window's main loop, neither of which returns. Every failure is
// caught here, once, and reported by its kind.

#include <GL/freeglut.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "driver/controller_link.h"
#include "driver/failure.h"
#include "driver/game_session.h"
#include "driver/startup.h"
#include "driver/system_clock.h"
#include "world/map_file.h"

namespace {

// GLUT gets its own copy of the argument vector; whatever it changes in it
// is ignored, the options are already settled.
void initialiseWindowToolkit(int argc, char** argv) {
    std::vector<char*> copy;
    for (int i = 0; i < argc; ++i) copy.push_back(strdup(argv[i]));
    copy.push_back(nullptr);
    int count = argc;
    glutInit(&count, copy.data());
    for (int i = 0; i < argc; ++i) std::free(copy[static_cast<std::size_t>(i)]);
}

int serve(int argc, char** argv) {
    int listenFd = -1;
    try {
        listenFd = openListener();
    } catch (const ListenerError& e) {
        std::fprintf(stderr, "unhandled exception: SysErr: %s [%s]\n", std::strerror(e.errnum),
                     errnoName(e.errnum));
        return 1;
    }

    const auto options = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fputs("usage: server [-v] file\n", stderr);
        return 1;
    }
    if (options->verbose) initialiseWindowToolkit(argc, argv);

    const World world = loadWorld(options->mapFile);

    std::printf("waiting for client connection on port %d\n", kServerPort);
    std::fflush(stdout);
    ControllerLink link{listenFd, acceptController(listenFd)};

    SystemClock clock;
    playGame(world, link, clock, options->verbose, options->mapFile);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A controller that goes away must not kill us with SIGPIPE; sends use
    // MSG_NOSIGNAL as well, this covers every other write.
    signal(SIGPIPE, SIG_IGN);
    try {
        return serve(argc, argv);
    } catch (const Failure& f) {
        std::fprintf(stderr, "uncaught exception: %s\n", kindName(f.kind()));
    } catch (const std::bad_alloc&) {
        std::fputs("uncaught exception: OutOfMemory\n", stderr);
    } catch (const std::exception&) {
        std::fputs("uncaught exception: Internal\n", stderr);
    }
    return 1;
}
