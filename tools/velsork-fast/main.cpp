// velsork-fast: the game server with a clock that runs `speed` times faster
// than real time, or in lockstep with its controller, on an address and port
// of its choice. Same start-up, run sequence, protocol and simulation as
// `server`; every time stamp, score and result line is in game time, so a
// controller that keeps up sees exactly the game it would see under `server`.
//
//   velsork-fast [--speed K | --lockstep [--patience MS]] [--seed A[,B]]
//                [--port PORT] [--host ADDRESS] map.json
//
// It listens on the loopback address unless --host names another (0.0.0.0:
// every address). The command line is the kit's (tool_command_line.h).
// --lockstep: game time waits for the controller's answers (see
// game/lockstep.h) and otherwise runs as fast as the events can run.
// --seed: the martians' random source; A alone means (A, 27), and the
// default (42, 27) is the game of `server`. Any other seed is shown as the
// line "seed A,B" before the waiting line. A failure prints `server`'s line
// and its reason on a second line of standard error.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "driver/controller_link.h"
#include "driver/startup.h"
#include "driver/system_clock.h"
#include "tool_command_line.h"
#include "world/map_file.h"

namespace {

constexpr long kDefaultPatienceMs = 10000;

struct FastOptions {
    double speed = 10.0;
    bool lockstep = false;
    long patienceMs = kDefaultPatienceMs;
    SeedPair seed;
    int port = kServerPort;
    std::string host = kLoopbackAddress;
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

// The command line into `options`: nullopt to go on, or the exit status.
std::optional<int> parse(int argc, char** argv, FastOptions& options) {
    CLI::App app{"The game server of `server` on a clock K times faster than real time, "
                 "or in lockstep with its controller.",
                 "velsork-fast"};
    prepareTool(app);
    CLI::Option* speed = app.add_option("--speed", options.speed, "Game time per wall time, 0 < K <= 1000")
                             ->type_name("K")
                             ->check(numberWithin(0, 1000, "K", true))
                             ->capture_default_str();
    CLI::Option* lockstep =
        app.add_flag("--lockstep", options.lockstep, "Game time waits for each answer of the controller")
            ->excludes(speed);
    app.add_option("--patience", options.patienceMs,
                   "With --lockstep: wall time to wait for one answer, 1 <= MS <= 86400000")
        ->type_name("MS")
        ->check(wholeNumberWithin(1, 86'400'000, "MS"))
        ->needs(lockstep)
        ->capture_default_str();
    std::string seedText;
    app.add_option("--seed", seedText, "The martians' random seed pair; A alone means A,27 (default 42,27)")
        ->type_name("A[,B]")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return parseSeed(text) ? "" : text + " is not A or A,B with whole numbers 0 <= A, B <= 4294967295";
            },
            ""));
    app.add_option("--port", options.port, "TCP port to listen on")
        ->type_name("PORT")
        ->check(portNumber())
        ->capture_default_str();
    addListenAddressOption(app, options.host);
    app.add_option("map.json", options.mapFile, "The map file")->type_name("")->required();
    if (const std::optional<int> status = parseToolCommandLine(app, argc, argv)) return status;
    if (!seedText.empty()) options.seed = *parseSeed(seedText);
    return std::nullopt;
}

int serve(int argc, char** argv) {
    FastOptions options;
    if (const std::optional<int> status = parse(argc, argv, options)) return *status;

    const int listenFd = listenOrReport(options.host, options.port);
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
