#pragma once
// The command line and the start-up steps shared by `server` and the
// time-scaled server: listening, announcing, accepting and the one place
// where failures are reported by their kind.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "driver/game_session.h"
#include "game/clock.h"
#include "world/world.h"

struct StartupOptions {
    bool verbose = false;  // -v: window mode
    std::string mapFile;   // byte for byte as given
};

// Any number of leading "-v", then exactly one map file path; nullopt
// otherwise (the caller prints the usage text).
std::optional<StartupOptions> parseCommandLine(const std::vector<std::string>& args);

// Opens the listening socket on `address` (numeric IPv4) and `port`. On
// failure prints "unhandled exception: SysErr: <text> [<name>]" and
// returns -1.
int listenOrReport(const std::string& address, int port);

// Announces the port (flushed), accepts the one controller and plays the
// whole game on `clock`. Does not return.
[[noreturn]] void serveController(int listenFd, int port, const World& world, Clock& clock,
                                  const SessionOptions& options);

enum class FailureReport {
    KindOnly,    // `server`: the one line
    WithReason,  // the kit's servers: a second line, "reason: <message> (<where>)"
};

// Runs `body` and turns an escaping failure into "uncaught exception:
// <Kind>" on standard error with status 1, followed by its reason when
// asked. Also makes a write to a closed connection fail with EPIPE instead
// of killing the process.
int runReportingFailures(const std::function<int()>& body, FailureReport report = FailureReport::KindOnly);

// "reason: <message>[ (<where>)]\n", every byte outside printable ASCII
// written as \n, \r, \t or \xNN, so that a controller's bad bytes show.
std::string reasonLine(const Failure& failure);
