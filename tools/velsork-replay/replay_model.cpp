#include "replay_model.h"

#include <cstdlib>
#include <stdexcept>
#include <variant>

#include "protocol/message_reader.h"
#include "protocol/messages.h"
#include "protocol/sensor_view.h"
#include "sim/collisions.h"

namespace {

// A length as telemetry writes it, read back.
double asWritten(double x) {
    std::string text;
    appendFixed(text, x, 3);
    return std::strtod(text.c_str(), nullptr);
}

MotionState moverOf(double x, double y, double dir, double speed) {
    return MotionState{Point{x, y}, dir, headingVector(dir), speed};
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

ReplayModel::ReplayModel(const World& world)
    : world_(world),
      view_(makeViewEllipse(world.vehicleParams)),
      vehicle_(world.runs.front().vehicle),
      objectSeen_(world.objects.size(), false) {
    for (const WorldObject& object : world.objects) {
        const Obstacle& o = object.obstacle;
        written_.push_back({asWritten(o.pos.x), asWritten(o.pos.y), asWritten(o.r)});
    }
}

// Marks every world object of this kind that telemetry wrote as `seen`.
void ReplayModel::markSeen(ObjectKind kind, const wire::SeenCircle& seen) {
    for (std::size_t k = 0; k < written_.size(); ++k) {
        const wire::SeenCircle& w = written_[k];
        if (world_.objects[k].kind == kind && w.x == seen.x && w.y == seen.y && w.r == seen.r) objectSeen_[k] = true;
    }
}

void ReplayModel::apply(std::string_view message) {
    wire::Message parsed;
    try {
        parsed = wire::parseMessage(message);
    } catch (const wire::ProtocolError& e) {
        throw std::runtime_error("unreadable message \"" + std::string(message) + "\": " + e.what());
    }
    char letter = 'I';
    if (const auto* t = std::get_if<wire::TelemetryMessage>(&parsed)) {
        letter = 'T';
        runClock_ = fromMillis(t->timeMs);
        vehicle_ = moverOf(t->x, t->y, t->dir, t->speed);
        martians_.clear();
        for (const wire::SeenMartian& m : t->martians) martians_.push_back(moverOf(m.x, m.y, m.dir, m.speed));
        objectSeen_.assign(world_.objects.size(), false);
        if (t->homeSeen) markSeen(ObjectKind::Home, {0.0, 0.0, kHomeRadius});
        for (const wire::SeenCircle& c : t->craters) markSeen(ObjectKind::Crater, c);
        for (const wire::SeenCircle& b : t->boulders) markSeen(ObjectKind::Boulder, b);
    } else if (const auto* e = std::get_if<wire::RunEndMessage>(&parsed)) {
        letter = 'E';
        results_.push_back({outcomeAfter(previousLetter_), fromMillis(e->score)});
    } else if (const auto* event = std::get_if<wire::EventMessage>(&parsed)) {
        letter = event->letter;
    }
    previousLetter_ = letter;
}

SceneFrame ReplayModel::frame(const std::vector<std::uint32_t>& circleLists) const {
    SceneFrame frame;
    frame.vehicle = vehicle_;
    frame.view = view_;
    for (const MotionState& martian : martians_) frame.items.push_back({EntityKind::Martian, true, martian, 0});
    for (std::size_t k = 0; k < world_.objects.size(); ++k) {
        frame.items.push_back({entityKindOf(world_.objects[k].kind), objectSeen_[k], MotionState{},
                               k < circleLists.size() ? circleLists[k] : 0});
    }
    frame.lines = runLines(results_, static_cast<std::int32_t>(world_.runs.size()), runClock_);
    return frame;
}
