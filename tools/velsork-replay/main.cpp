// velsork-replay: plays a recording (see velsork-record) back in the window
// of `server -v`, drawn by the same scene code, or writes or serves it as a
// page for the browser.
//
//   velsork-replay game.vrec [--speed K] [--wall-clock] [--map PATH] [--debug FILE]
//   velsork-replay --html OUT.html game.vrec [--map PATH] [--debug FILE]
//   velsork-replay --html OUT.html a.vrec b.vrec [--map PATH] [--debug A --debug B]
//   velsork-replay --serve PORT game.vrec [--host ADDR] [--map PATH] [--debug FILE]
//
// The map comes from the path in the recording unless --map names another
// file; --debug names the controller's debug drawing (debug_channel.h).
// The window plays in game time (each run's time stamps, one second before
// each run), K times faster (default 1); --wall-clock follows the recorded
// times instead. Keys: space pauses and resumes, "n" steps to the next
// telemetry while paused, "+" and "-" double and halve the speed, "d" shows
// and hides the debug drawing, "q" quits with status 0. Each change of the
// playback state is announced on standard output. --html writes the page
// with the game inside and exits: it refuses a path that is one of the
// page's inputs, and replaces the file whole, so that a failed write
// leaves no cut page. Given two recordings of one map, --html writes one
// page that plays both games side by side on that map, each with the
// --debug file of its place, and refuses recordings of different maps
// (replay_pair.h). --serve serves it on the loopback address
// unless --host names another, until the process is ended
// (replay_server.h). The command line is the kit's (tool_command_line.h); a
// recording, map or debug file that cannot be read exits 1 with a line on
// standard error.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/controller_link.h"
#include "error_text.h"
#include "game_time.h"
#include "recording.h"
#include "replay_files.h"
#include "replay_document.h"
#include "replay_model.h"
#include "replay_page.h"
#include "replay_pair.h"
#include "replay_server.h"
#include "tool_command_line.h"
#include "tool_files.h"
#include "viewer/frame_window.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kMinSpeed = 1.0 / 64.0;
constexpr double kMaxSpeed = 1024.0;

struct Options {
    std::vector<std::string> recordingPaths;  // one, or two side by side (--html only)
    std::string recordingPath;                // the first
    std::string mapPath;  // empty: the recording's
    std::vector<std::string> debugPaths;      // per recording, in order
    std::string debugPath;                    // the first
    double speed = 1.0;
    bool wallClock = false;
    std::string htmlPath;  // --html
    int servePort = 0;     // --serve
    std::string host = kLoopbackAddress;
};

// The command line into `o`: nullopt to go on, or the exit status.
std::optional<int> parse(int argc, char** argv, Options& o) {
    CLI::App app{"Plays a recording of velsork-record back in the window of `server -v`, "
                 "or writes or serves it as a page for the browser.",
                 "velsork-replay"};
    prepareTool(app);
    app.add_option("game.vrec", o.recordingPaths,
                   "The recording; with --html, two recordings of one map play side by side")
        ->type_name("")
        ->required()
        ->expected(1, 2);
    app.add_option("--map", o.mapPath, "The map, instead of the path in the recording")->type_name("PATH");
    app.add_option("--debug", o.debugPaths,
                   "The controller's debug drawing (JSON lines); once per recording, in their order")
        ->type_name("FILE")
        ->allow_extra_args(false);
    CLI::Option* html =
        app.add_option("--html", o.htmlPath, "Write the replay as one self-contained HTML file and exit")
            ->type_name("OUT.html");
    CLI::Option* serve = app.add_option("--serve", o.servePort, "Serve the replay page over HTTP on PORT")
                             ->type_name("PORT")
                             ->check(portNumber())
                             ->excludes(html);
    addListenAddressOption(app, o.host)->needs(serve);
    app.add_option("--speed", o.speed, "Playback speed in the window, 1/64 <= K <= 1024")
        ->type_name("K")
        ->check(numberWithin(kMinSpeed, kMaxSpeed, "K"))
        ->capture_default_str()
        ->excludes(html)
        ->excludes(serve);
    app.add_flag("--wall-clock", o.wallClock, "Follow the recorded wall-clock times in the window, not game time")
        ->excludes(html)
        ->excludes(serve);
    app.callback([&o] {
        if (o.recordingPaths.size() > 1 && o.htmlPath.empty()) {
            throw CLI::ValidationError("game.vrec", "two recordings side by side are for --html only");
        }
        if (o.debugPaths.size() > o.recordingPaths.size()) {
            throw CLI::ValidationError("--debug", "more debug files than recordings");
        }
        o.recordingPath = o.recordingPaths.front();
        if (!o.debugPaths.empty()) o.debugPath = o.debugPaths.front();
    });
    return parseToolCommandLine(app, argc, argv);
}

// The playback: the server's messages in recorded order, each with the
// time it is shown at (game time, or the recorded time with --wall-clock),
// how far that time has got, and the model they have built so far.
struct Playback {
    std::vector<RecordedMessage> messages;  // micros: when it is shown
    std::size_t next = 0;   // first message not yet shown
    double position = 0.0;  // microseconds of playback reached
    double speed = 1.0;
    bool paused = false;
    bool showDebug = true;
    bool endsEarly = false;  // the recording was cut short
    bool cutMessage = false;  // the server's last message was cut short
    bool endAnnounced = false;
    SteadyClock::time_point lastTick;
    ReplayModel* model = nullptr;
};

Playback playback;

void announce(const std::string& line) {
    std::printf("replay: %s\n", line.c_str());
    std::fflush(stdout);
}

// A playback position as whole microseconds, held within what 64 bits hold
// (2^63 is the first double past the largest).
std::string positionText(double micros) {
    constexpr double kBeyond = 9223372036854775808.0;
    const double whole = std::floor(micros);
    const std::int64_t shown = whole >= kBeyond    ? std::numeric_limits<std::int64_t>::max()
                               : whole < -kBeyond ? std::numeric_limits<std::int64_t>::min()
                                                  : static_cast<std::int64_t>(whole);
    return std::to_string(shown) + " us";
}

// Shows every message up to the current position; true when any was new.
bool catchUp() {
    bool changed = false;
    while (playback.next < playback.messages.size() &&
           static_cast<double>(playback.messages[playback.next].micros) <= playback.position) {
        playback.model->apply(playback.messages[playback.next++].bytes);
        changed = true;
    }
    if (playback.next == playback.messages.size() && !playback.endAnnounced) {
        playback.endAnnounced = true;
        announce(playback.endsEarly   ? "end of recording: it ends early, cut short"
                 : playback.cutMessage ? "end of recording: the server's last message is cut short"
                                       : "end of recording");
    }
    return changed;
}

// Shows the messages up to and including the next telemetry.
void stepToNextTelemetry() {
    while (playback.next < playback.messages.size()) {
        const RecordedMessage& m = playback.messages[playback.next];
        playback.position = static_cast<double>(m.micros);
        catchUp();
        if (m.bytes[0] == 'T') {
            announce("stepped to " + positionText(playback.position) + ": " + m.bytes.substr(0, m.bytes.find(' ', 2)));
            return;
        }
    }
}

// Advances the playback time by the wall time since the last tick.
bool onIdle() {
    const auto now = SteadyClock::now();
    if (!playback.paused) {
        playback.position += std::chrono::duration<double, std::micro>(now - playback.lastTick).count() * playback.speed;
    }
    playback.lastTick = now;
    return catchUp();
}

void setSpeed(double speed) {
    if (speed < kMinSpeed || speed > kMaxSpeed) return;
    playback.speed = speed;
    char text[48];
    std::snprintf(text, sizeof text, "speed %g", speed);
    announce(text);
}

void onKeyboard(unsigned char key) {
    switch (key) {
        case 'q': std::exit(0);
        case ' ':
            playback.paused = !playback.paused;
            announce((playback.paused ? "paused at " : "playing from ") + positionText(playback.position));
            break;
        case 'n':
            if (playback.paused) stepToNextTelemetry();
            break;
        case '+': setSpeed(playback.speed * 2.0); break;
        case '-': setSpeed(playback.speed / 2.0); break;
        case 'd':
            playback.showDebug = !playback.showDebug;
            announce(playback.showDebug ? "debug drawing shown" : "debug drawing hidden");
            break;
        default: break;
    }
}

// The frame of the model, with the lines of the playback state below the
// column: "paused", and at the end of a recording that was cut short, that
// it ends early.
SceneFrame playbackFrame(const std::vector<std::uint32_t>& circleLists) {
    SceneFrame frame = playback.model->frame(circleLists, playback.showDebug);
    if (playback.paused || (playback.endsEarly && playback.endAnnounced)) frame.lines.push_back("");
    if (playback.paused) frame.lines.push_back("paused");
    if (playback.endsEarly && playback.endAnnounced) frame.lines.push_back("recording ends early");
    return frame;
}

// Refuses a page path that names one of the files the page is made from.
void refuseOverwriting(const std::string& out, const std::string& input, const char* what) {
    if (!input.empty() && sameFile(out, input)) {
        throw std::runtime_error("refusing to write the page to " + out + ": it is the " + what);
    }
}

int writeHtml(const Options& o) {
    for (const std::string& recording : o.recordingPaths) refuseOverwriting(o.htmlPath, recording, "recording");
    for (const std::string& debug : o.debugPaths) refuseOverwriting(o.htmlPath, debug, "debug file");
    if (o.recordingPaths.size() > 1) {
        refuseOverwriting(o.htmlPath, o.mapPath, "map");
        replaceFile(o.htmlPath, replayHtml(replayPageTemplate(), kReplayDataPlaceholder,
                                           sideBySideDocument({o.recordingPaths, o.debugPaths, o.mapPath})));
        return 0;
    }
    ReplayFiles files({o.recordingPath, o.mapPath, o.debugPath}, replayPageTemplate(), kReplayDataPlaceholder);
    const std::string& page = files.current().page;
    refuseOverwriting(o.htmlPath, files.mapPath(), "map");
    replaceFile(o.htmlPath, page);
    return 0;
}

int serve(const Options& o) {
    ReplayFiles files({o.recordingPath, o.mapPath, o.debugPath}, replayPageTemplate(), kReplayDataPlaceholder);
    files.current();  // a recording or map that cannot be read is refused before listening
    if (!serveReplay(files, o.host, o.servePort)) {
        throw std::runtime_error("cannot listen on " + o.host + " port " + std::to_string(o.servePort));
    }
    return 0;
}

int replay(int argc, char** argv) {
    Options o;
    if (const std::optional<int> status = parse(argc, argv, o)) return *status;
    if (!o.htmlPath.empty()) return writeHtml(o);
    if (o.servePort != 0) return serve(o);

    const Recording recording = readRecordingFile(o.recordingPath);
    const World world = readMapFile(o.mapPath.empty() ? recording.mapPath : o.mapPath);
    ReplayModel model(world);  // lives as long as the main loop, which never returns
    if (!o.debugPath.empty()) model.setDebugRecords(readDebugFile(o.debugPath));
    for (const RecordedMessage& m : recording.messages) {
        if (m.from == 'S' && !m.bytes.empty()) playback.messages.push_back(m);
    }
    if (!o.wallClock) {
        const std::vector<std::int64_t> shownAt = gameTimesMs(playback.messages);
        for (std::size_t k = 0; k < shownAt.size(); ++k) playback.messages[k].micros = saturatingMultiply(shownAt[k], 1000);
    }
    playback.model = &model;
    playback.speed = o.speed;
    playback.endsEarly = recording.endsEarly;
    playback.cutMessage = recording.cutMessage.has_value();

    FrameWindowHooks hooks;
    hooks.opened = [&o] {
        playback.lastTick = SteadyClock::now();
        setSpeed(o.speed);
    };
    hooks.frame = playbackFrame;
    hooks.idle = onIdle;
    hooks.key = onKeyboard;
    runFrameWindow(argc, argv, "Velsork replay -- " + o.recordingPath, world, std::move(hooks));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return replay(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velsork-replay: %s\n", printableLine(e.what()).c_str());
        return 1;
    }
}
