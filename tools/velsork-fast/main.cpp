// velsork-fast: the game server with a clock that runs `speed` times faster
// than real time, or in lockstep with its controller, on a port of its
// choice. Same start-up, run sequence, protocol and simulation as `server`;
// every time stamp, score and result line is in game time, so a controller
// that keeps up sees exactly the game it would see under `server`.
//
//   velsork-fast [--speed K | --lockstep [--patience MS]] [--seed A[,B]] [--port P] map.json
//
// --lockstep: game time waits for the controller's answers (see
// game/lockstep.h) and otherwise runs as fast as the events can run.
// --seed: the martians' random source; A alone means (A, 27), and the
// default (42, 27) is the game of `server`. Any other seed is shown as the
// line "seed A,B" before the waiting line. A failure prints its reason on a
// second line of standard error.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "driver/controller_link.h"
#include "driver/startup.h"
#include "driver/system_clock.h"
#include "world/map_file.h"

namespace {

constexpr long kDefaultPatienceMs = 10000;

struct FastOptions {
    double speed = 10.0;
    bool speedGiven = false;
    bool lockstep = false;
    long patienceMs = kDefaultPatienceMs;
    bool patienceGiven = false;
    SeedPair seed;
    int port = kServerPort;
    std::string mapFile;
};

std::optional<std::uint32_t> seedNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "A" or "A,B", each a whole number 0 .. 4294967295; "A" keeps B at 27.
std::optional<SeedPair> parseSeed(std::string_view text) {
    SeedPair seed;
    const std::size_t comma = text.find(',');
    const auto a = seedNumber(text.substr(0, comma));
    if (!a) return std::nullopt;
    seed.a = *a;
    if (comma != std::string_view::npos) {
        const auto b = seedNumber(text.substr(comma + 1));
        if (!b) return std::nullopt;
        seed.b = *b;
    }
    return seed;
}

bool parse(int argc, char** argv, FastOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        if (a == "--speed" && i + 1 < argc) {
            options.speed = std::strtod(argv[++i], &end);
            options.speedGiven = true;
            if (*end != '\0' || !(options.speed > 0.0) || options.speed > 1000.0) return false;
        } else if (a == "--lockstep") {
            options.lockstep = true;
        } else if (a == "--patience" && i + 1 < argc) {
            options.patienceMs = std::strtol(argv[++i], &end, 10);
            options.patienceGiven = true;
            if (*end != '\0' || options.patienceMs < 1 || options.patienceMs > 86'400'000) return false;
        } else if (a == "--seed" && i + 1 < argc) {
            const auto seed = parseSeed(argv[++i]);
            if (!seed) return false;
            options.seed = *seed;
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
    if (options.lockstep && options.speedGiven) return false;
    if (!options.lockstep && options.patienceGiven) return false;
    return !options.mapFile.empty();
}

int serve(int argc, char** argv) {
    FastOptions options;
    if (!parse(argc, argv, options)) {
        std::fputs("usage: velsork-fast [--speed K | --lockstep [--patience MS]] [--seed A[,B]] [--port P] file\n",
                   stderr);
        return 1;
    }
    const int listenFd = listenOrReport(options.port);
    if (listenFd < 0) return 1;
    const World world = loadWorld(options.mapFile);
    if (options.seed != SeedPair{}) {
        std::printf("seed %u,%u\n", options.seed.a, options.seed.b);
    }
    SessionOptions session;
    session.mapPath = options.mapFile;
    session.seed = options.seed;
    if (options.lockstep) session.lockstepPatience = fromMillis(options.patienceMs);
    ScaledClock clock(options.speed);
    serveController(listenFd, options.port, world, clock, session);
}

}  // namespace

int main(int argc, char** argv) {
    return runReportingFailures([&] { return serve(argc, argv); }, FailureReport::WithReason);
}
