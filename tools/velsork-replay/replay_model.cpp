#include "replay_model.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "protocol/messages.h"
#include "protocol/sensor_view.h"
#include "sim/collisions.h"

namespace {

char tagOf(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Home: return 'h';
        case ObjectKind::Crater: return 'c';
        case ObjectKind::Boulder: return 'b';
    }
    return '?';
}

// The tokens of a message between its letter and its ";".
std::vector<std::string_view> fieldsOf(std::string_view message) {
    if (message.size() < 3 || message.substr(message.size() - 2) != " ;" || message[1] != ' ') {
        throw std::runtime_error("unreadable message \"" + std::string(message) + "\"");
    }
    std::vector<std::string_view> fields;
    std::string_view rest = message.substr(2, message.size() - 4);
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        fields.push_back(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    return fields;
}

// A fixed3 or fixed1 number, "nan" and "inf" included.
double realOf(std::string_view text, std::string_view message) {
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (copy.empty() || *end != '\0') throw std::runtime_error("bad number in \"" + std::string(message) + "\"");
    return value;
}

// Whole milliseconds, "~" for a negative value.
Time millisOf(std::string_view text, std::string_view message) {
    const bool negative = !text.empty() && text[0] == '~';
    const std::string digits(negative ? text.substr(1) : text);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(digits.c_str(), &end, 10);
    if (digits.empty() || digits[0] < '0' || digits[0] > '9' || *end != '\0' || errno != 0) {
        throw std::runtime_error("bad time in \"" + std::string(message) + "\"");
    }
    return fromMillis(negative ? -value : value);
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
        std::string group(1, tagOf(object.kind));
        group += ' ';
        appendFixed(group, object.obstacle.pos.x, 3);
        group += ' ';
        appendFixed(group, object.obstacle.pos.y, 3);
        group += ' ';
        appendFixed(group, object.obstacle.r, 3);
        objectGroups_.push_back(std::move(group));
    }
}

void ReplayModel::apply(std::string_view message) {
    if (message.empty()) throw std::runtime_error("empty message");
    const char letter = message[0];
    if (letter == 'T') {
        const auto f = fieldsOf(message);
        if (f.size() < 6) throw std::runtime_error("short telemetry \"" + std::string(message) + "\"");
        runClock_ = millisOf(f[0], message);
        const double dir = realOf(f[4], message);
        vehicle_ = MotionState{Point{realOf(f[2], message), realOf(f[3], message)}, dir, headingVector(dir),
                               realOf(f[5], message)};
        martians_.clear();
        objectSeen_.assign(world_.objects.size(), false);
        for (std::size_t i = 6; i < f.size();) {
            const bool martian = f[i] == "m";
            if (!martian && f[i] != "h" && f[i] != "c" && f[i] != "b") {
                throw std::runtime_error("unknown object in \"" + std::string(message) + "\"");
            }
            const std::size_t count = martian ? 4 : 3;
            if (i + count >= f.size()) throw std::runtime_error("short object in \"" + std::string(message) + "\"");
            if (martian) {
                const double mdir = realOf(f[i + 3], message);
                martians_.push_back(MotionState{Point{realOf(f[i + 1], message), realOf(f[i + 2], message)}, mdir,
                                                headingVector(mdir), realOf(f[i + 4], message)});
            } else {
                // The group's text as the server wrote it names the object.
                const std::string group = std::string(f[i]) + ' ' + std::string(f[i + 1]) + ' ' +
                                          std::string(f[i + 2]) + ' ' + std::string(f[i + 3]);
                for (std::size_t k = 0; k < objectGroups_.size(); ++k) {
                    if (objectGroups_[k] == group) objectSeen_[k] = true;
                }
            }
            i += count + 1;
        }
    } else if (letter == 'E') {
        const auto f = fieldsOf(message);
        if (f.size() != 2) throw std::runtime_error("bad run end \"" + std::string(message) + "\"");
        millisOf(f[0], message);
        results_.push_back({outcomeAfter(previousLetter_), millisOf(f[1], message)});
    } else if (letter != 'I' && letter != 'B' && letter != 'C' && letter != 'K' && letter != 'S') {
        throw std::runtime_error("unknown message \"" + std::string(message) + "\"");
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
