/*
 * Takes a server from its arguments to a running game and turns escaping exceptions into exit
 * status 1. Bad arguments and a listener that cannot open come back as return values, while later
 * failures unwind to the handlers in runReportingFailures, so the other steps belong inside its
 * body.
 */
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
    // The loop stops with i at most args.size(), so the subtraction cannot wrap. A "-v" after the
    // path is not skipped: {"m", "-v"} leaves two arguments and is rejected.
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

void serveController(int listenFd, int port, const World& world, Clock& clock, const SessionOptions& options) {
    std::printf("waiting for client connection on port %d\n", port);
    std::fflush(stdout);
    const ControllerLink link{listenFd, acceptController(listenFd)};
    playGame(world, link, clock, options);
}

std::string reasonLine(const Failure& failure) {
    std::string text = failure.message();
    if (!failure.where().empty()) text += " (" + failure.where() + ")";
    std::string line = "reason: ";
    for (const char c : text) {
        // Plain char may be signed; without the cast byte 0xe9 could compare as negative and print
        // as \xffffffe9.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            line += hex;
        } else {
            line += c;
        }
    }
    return line + "\n";
}

int runReportingFailures(const std::function<int()>& body, FailureReport report) {
    // Set before the body runs, so it already holds for the first send.
    signal(SIGPIPE, SIG_IGN);
    try {
        return body();
    } catch (const Failure& f) {
        std::fprintf(stderr, "uncaught exception: %s\n", kindName(f.kind()));
        if (report == FailureReport::WithReason) std::fputs(reasonLine(f).c_str(), stderr);
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise report it as
        // Internal.
        std::fputs("uncaught exception: OutOfMemory\n", stderr);
    } catch (const std::exception&) {
        std::fputs("uncaught exception: Internal\n", stderr);
    }
    return 1;
}
