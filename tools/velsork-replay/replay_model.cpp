/*
 * Replays a game by feeding its recorded server messages to apply() in order, which updates the
 * stored vehicle, martians, seen flags, results and clock; frame() then turns that state into one
 * scene without changing it. The number of finished results and the run clock together pick the
 * debug record to draw, so skipping or reordering messages would shift the run number, the
 * outcomes and the debug drawing.
 */
#include "replay_model.h"

#include <cstdlib>
#include <stdexcept>
#include <variant>

#include "game_time.h"
#include "protocol/message_reader.h"
#include "protocol/messages.h"
#include "protocol/sensor_view.h"
#include "replay_document.h"
#include "sim/collisions.h"

namespace {

MotionState moverOf(double x, double y, double dir, double speed) {
    return MotionState{Point{x, y}, dir, headingVector(dir), speed};
}

// "#rrggbb" as a colour; the debug colour when empty.
Colour colourOfHex(const std::string& hex) {
    // The channels start at 1, 3 and 5, past the "#", and each pair of hex digits is scaled to
    // 0..1: "#ff8000" gives 1, 128/255 (about 0.5) and 0.
    const std::string& text = hex.empty() ? std::string(kDebugColour) : hex;
    const auto channel = [&](std::size_t at) {
        return static_cast<float>(std::strtol(text.substr(at, 2).c_str(), nullptr, 16)) / 255.0f;
    };
    return Colour{channel(1), channel(3), channel(5)};
}

Outcome outcomeAfter(char letter) {
    switch (letter) {
        case 'S': return Outcome::ReachedHome;
        case 'C': return Outcome::CrashedIntoCrater;
        case 'K': return Outcome::KilledByMartian;
        default: return Outcome::TimeLimitExceeded;
    }
}

}  // namespace

// The world is kept by reference, so it must outlive the model, and it needs at least one run
// because the starting vehicle comes from the first.
ReplayModel::ReplayModel(const World& world)
    : world_(world),
      view_(makeViewEllipse(world.vehicleParams)),
      vehicle_(world.runs.front().vehicle),
      seenObjects_(world),
      objectSeen_(world.objects.size(), false) {}

void ReplayModel::setDebugRecords(const std::vector<DebugRecord>& records) {
    debugByRun_ = debugRecordsByRun(records);
}

const DebugRecord* ReplayModel::debugNow() const {
    const auto it = debugByRun_.find(run());
    if (it == debugByRun_.end()) return nullptr;
    return debugRecordAt(it->second, toMillis(runClock_));
}

void ReplayModel::apply(std::string_view message) {
    const wire::Message parsed = parseRecordedMessage(message);
    char letter = 'I';
    if (const auto* t = std::get_if<wire::TelemetryMessage>(&parsed)) {
        letter = 'T';
        runClock_ = clampedFromMillis(t->timeMs);
        vehicle_ = moverOf(t->x, t->y, t->dir, t->speed);
        martians_.clear();
        for (const wire::SeenMartian& m : t->martians) martians_.push_back(moverOf(m.x, m.y, m.dir, m.speed));
        objectSeen_.assign(world_.objects.size(), false);
        for (const std::size_t k : seenObjects_.listedIn(*t)) objectSeen_[k] = true;
    } else if (const auto* e = std::get_if<wire::RunEndMessage>(&parsed)) {
        letter = 'E';
        // previousLetter_ still holds the message before this one, since it is updated only at the
        // end of apply(): "C" then "E" records a crash, "T" then "E" the time limit. Adding the
        // result also moves run() on by one, so debugNow() looks in the next run from here.
        results_.push_back({outcomeAfter(previousLetter_), clampedFromMillis(e->score)});
        runClock_ = 0;
    } else if (const auto* event = std::get_if<wire::EventMessage>(&parsed)) {
        letter = event->letter;
    }
    previousLetter_ = letter;
}

SceneFrame ReplayModel::frame(const std::vector<std::uint32_t>& circleLists, bool withDebug) const {
    SceneFrame frame;
    frame.vehicle = vehicle_;
    frame.view = view_;
    for (const MotionState& martian : martians_) frame.items.push_back({EntityKind::Martian, true, martian, 0});
    for (std::size_t k = 0; k < world_.objects.size(); ++k) {
        // Index k means the same object in the world, the seen flags and the circle lists; an
        // object past the end of a shorter list gets 0.
        frame.items.push_back({entityKindOf(world_.objects[k].kind), objectSeen_[k], MotionState{},
                               k < circleLists.size() ? circleLists[k] : 0});
    }
    frame.lines = runLines(results_, static_cast<std::int32_t>(world_.runs.size()), runClock_);
    const DebugRecord* debug = withDebug ? debugNow() : nullptr;
    if (debug) {
        for (const DebugLine& l : debug->lines) {
            frame.overlayLines.push_back({Vertex{static_cast<float>(l.x1), static_cast<float>(l.y1)},
                                          Vertex{static_cast<float>(l.x2), static_cast<float>(l.y2)},
                                          colourOfHex(l.colour)});
        }
        for (const DebugCircle& c : debug->circles) {
            frame.overlayCircles.push_back({Obstacle{Point{c.x, c.y}, c.r}, colourOfHex(c.colour)});
        }
        if (!debug->text.empty()) {
            frame.lines.push_back("");
            frame.lines.push_back(debug->text);
        }
    }
    return frame;
}
