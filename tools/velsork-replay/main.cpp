// velsork-replay: plays a recording (see velsork-record) back in the window
// of `server -v`, drawn by the same scene code.
//
//   velsork-replay game.vrec [--speed K] [--map PATH]
//
// The map comes from the path in the recording unless --map names another
// file. Playback follows the recorded times, K times faster (default 1).
// Keys: space pauses and resumes, "n" steps to the next telemetry while
// paused, "+" and "-" double and halve the speed, "q" quits with status 0.
// Each change of the playback state is announced on standard output. The
// command line is the kit's (tool_command_line.h); a recording or map that
// cannot be read exits 1 with a line on standard error.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/failure.h"
#include "recording.h"
#include "replay_model.h"
#include "tool_command_line.h"
#include "viewer/frame_window.h"
#include "world/map_file.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kMinSpeed = 1.0 / 64.0;
constexpr double kMaxSpeed = 1024.0;

struct Options {
    std::string recordingPath;
    std::string mapPath;  // empty: the recording's
    double speed = 1.0;
};

// The command line into `o`: nullopt to go on, or the exit status.
std::optional<int> parse(int argc, char** argv, Options& o) {
    CLI::App app{"Plays a recording of velsork-record back in the window of `server -v`.", "velsork-replay"};
    prepareTool(app);
    app.add_option("game.vrec", o.recordingPath, "The recording")->type_name("")->required();
    app.add_option("--speed", o.speed, "Playback speed, 1/64 <= K <= 1024")
        ->type_name("K")
        ->check(numberWithin(kMinSpeed, kMaxSpeed, "K"))
        ->capture_default_str();
    app.add_option("--map", o.mapPath, "The map, instead of the path in the recording")->type_name("PATH");
    return parseToolCommandLine(app, argc, argv);
}

// The playback: the server's messages in recorded order, how far the
// recorded time has got, and the model they have built so far.
struct Playback {
    std::vector<RecordedMessage> messages;
    std::size_t next = 0;   // first message not yet shown
    double position = 0.0;  // recorded microseconds reached
    double speed = 1.0;
    bool paused = false;
    bool endAnnounced = false;
    SteadyClock::time_point lastTick;
    ReplayModel* model = nullptr;
};

Playback playback;

void announce(const std::string& line) {
    std::printf("replay: %s\n", line.c_str());
    std::fflush(stdout);
}

// A playback position as whole recorded microseconds.
std::string positionText(double micros) {
    return std::to_string(static_cast<std::int64_t>(std::floor(micros))) + " us";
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
        announce("end of recording");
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

// Advances the recorded time by the wall time since the last tick.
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
        default: break;
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

int replay(int argc, char** argv) {
    Options o;
    if (const std::optional<int> status = parse(argc, argv, o)) return *status;
    const Recording recording = [&] {
        try {
            return parseRecording(readFile(o.recordingPath));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(o.recordingPath + ": " + e.what());
        }
    }();
    const std::string mapPath = o.mapPath.empty() ? recording.mapPath : o.mapPath;
    World world;
    try {
        world = loadWorld(mapPath);
    } catch (const Failure& f) {
        throw std::runtime_error("cannot load the map " + mapPath + ": " + f.message());
    }
    ReplayModel model(world);  // lives as long as the main loop, which never returns
    for (const RecordedMessage& m : recording.messages) {
        if (m.from == 'S' && !m.bytes.empty()) playback.messages.push_back(m);
    }
    playback.model = &model;
    playback.speed = o.speed;

    FrameWindowHooks hooks;
    hooks.opened = [&o] {
        playback.lastTick = SteadyClock::now();
        setSpeed(o.speed);
    };
    hooks.frame = [&model](const std::vector<std::uint32_t>& circleLists) { return model.frame(circleLists); };
    hooks.idle = onIdle;
    hooks.key = onKeyboard;
    runFrameWindow(argc, argv, "Velsork replay -- " + o.recordingPath, world, std::move(hooks));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return replay(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velsork-replay: %s\n", e.what());
        return 1;
    }
}
