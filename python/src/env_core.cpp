/*
 * Plays an in-process game one run per episode and turns its telemetry into a clipped vector of
 * floats. Commands go to the game through advance(), which parses the answer and sorts telemetry
 * into the one to answer now and the first one of the following run. reset() swaps that stored
 * telemetry in and step() works on it, so a reset must come before the first step and again after
 * an episode ends. The free functions that size, bound and fill the vector share one layout: a
 * field moved in one of them must move in the others too.
 */
#include "env_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/failure.h"

// Indexed by action number, so the order is part of the interface: action 5 sends "al;". Entry 0
// is an empty text, which still steps the game.
const char* const kActionCommands[kActionCount] = {"", "a;", "b;", "l;", "r;", "al;", "ar;", "bl;", "br;"};

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// An unknown letter gives None, which the run end message then turns into TimeLimitExceeded. The
// caller keeps 'B' away, since a bounce would otherwise wipe an outcome already found.
EpisodeOutcome outcomeOfLetter(char letter) {
    switch (letter) {
        case 'S': return EpisodeOutcome::ReachedHome;
        case 'C': return EpisodeOutcome::CrashedIntoCrater;
        case 'K': return EpisodeOutcome::KilledByMartian;
        default: return EpisodeOutcome::None;
    }
}

}  // namespace

// Both ends are allowed. At 4096 of each kind the observation has 12 + 4 * 8192 + 6 * 4096 = 57356
// entries, so observationSize() cannot overflow an int after this check.
void checkShape(const ObservationShape& shape) {
    for (int count : {shape.boulders, shape.craters, shape.martians}) {
        if (count < 0 || count > kMaxObservedObjects) {
            throw std::invalid_argument("object counts must be between 0 and " + std::to_string(kMaxObservedObjects) +
                                        ", not " + std::to_string(count));
        }
    }
}

// The default shape of 4, 4 and 4 gives 12 + 4 * 8 + 6 * 4 = 68.
int observationSize(const ObservationShape& shape) {
    return kVehicleFields + kCircleFields * (shape.boulders + shape.craters) + kMartianFields * shape.martians;
}

ObservationLimits limitsOf(const World& world) {
    // A double beyond the range of float would not survive the later cast as a finite bound, so it
    // is capped first.
    const auto finiteFloat = [](double v) {
        return std::min(v, static_cast<double>(std::numeric_limits<float>::max()));
    };
    ObservationLimits limits;
    // The diagonal bounds the distance between two points of the terrain as well as single
    // coordinates; a halfSize of 50 gives about 141.42.
    limits.distance = finiteFloat(2.0 * std::sqrt(2.0) * world.halfSize);
    // The 1.0 keeps the speed range from shrinking to nothing on a map where nobody can move.
    limits.speed = finiteFloat(std::max({1.0, world.vehicleParams.maxSpeed, world.martianParams.maxSpeed}));
    limits.timeS = finiteFloat(static_cast<double>(world.timeLimit) / 1e9);
    return limits;
}

// Taken field by field, so the result may equal neither argument: distances 100 and 141 with
// speeds 20 and 5 give 141 and 20.
ObservationLimits widest(const ObservationLimits& a, const ObservationLimits& b) {
    return {std::max(a.distance, b.distance), std::max(a.speed, b.speed), std::max(a.timeS, b.timeS)};
}

// The indexes here must match those of writeObservation(). With limits that are not negative every
// range contains 0, so empty slots pass the clipping unchanged.
void observationBounds(const ObservationShape& shape, const ObservationLimits& limits, float* low, float* high) {
    const float d = static_cast<float>(limits.distance);
    const float v = static_cast<float>(limits.speed);
    const auto bound = [&](int i, float lo, float hi) {
        low[i] = lo;
        high[i] = hi;
    };
    bound(0, 0, static_cast<float>(limits.timeS));
    bound(1, -d, d);   // x
    bound(2, -d, d);   // y
    bound(3, -1, 1);   // cos dir
    bound(4, -1, 1);   // sin dir
    bound(5, -v, v);   // speed
    bound(6, -1, 1);   // accel
    bound(7, -2, 2);   // turn
    bound(8, 0, 1);    // home seen
    bound(9, -d, d);   // home forward
    bound(10, -d, d);  // home left
    bound(11, 0, d);   // home distance
    int i = kVehicleFields;
    // Boulders and craters have the same bounds, so one loop covers both groups and i runs on into
    // the martians. With the default shape circles take entries 12 to 43 and martians 44 to 67.
    for (int k = 0; k < shape.boulders + shape.craters; ++k, i += kCircleFields) {
        bound(i, -d, d);
        bound(i + 1, -d, d);
        bound(i + 2, 0, d);
        bound(i + 3, 0, 1);
    }
    for (int k = 0; k < shape.martians; ++k, i += kMartianFields) {
        bound(i, -d, d);
        bound(i + 1, -d, d);
        bound(i + 2, -1, 1);
        bound(i + 3, -1, 1);
        bound(i + 4, -v, v);
        bound(i + 5, 0, 1);
    }
}

const char* outcomeName(EpisodeOutcome outcome) {
    switch (outcome) {
        case EpisodeOutcome::None: return "";
        case EpisodeOutcome::ReachedHome: return "reached home";
        case EpisodeOutcome::CrashedIntoCrater: return "crashed into crater";
        case EpisodeOutcome::KilledByMartian: return "killed by Martian";
        case EpisodeOutcome::TimeLimitExceeded: return "time limit exceeded";
    }
    // Reached by a number outside the enum, which a cast from a Python int can produce.
    return "";
}

EnvCore::EnvCore(GameStart first, ObservationShape shape, ObservationLimits limits, bool newGameEachEpisode)
    : current_(std::move(first)), shape_(shape), newGameEachEpisode_(newGameEachEpisode) {
    // Must precede the resizing: a negative size cast to size_t would ask for a huge vector.
    checkShape(shape);
    obsSize_ = ::observationSize(shape);
    low_.resize(static_cast<std::size_t>(obsSize_));
    high_.resize(static_cast<std::size_t>(obsSize_));
    observationBounds(shape_, limits, low_.data(), high_.data());
}

void EnvCore::observe(float* obs) {
    writeObservation(telemetry_, shape_, order_, obs);
    clipObservation(low_.data(), high_.data(), obsSize_, obs);
}

// Taken by value because reset() may pass current_ itself, which is overwritten here. The fresh
// game is stepped once with no command to obtain its first telemetry, left in nextTelemetry_ for
// reset() to swap in.
void EnvCore::newGame(GameStart start) {
    current_ = std::move(start);
    game_ = std::make_unique<InProcessGame>(current_.world, current_.seed, current_.indexes);
    runIndex_ = current_.firstRun;
    nextRunReady_ = false;
    episodeOver_ = false;
    // Set before advance(), which otherwise would store the first telemetry as the current one.
    gameStarting_ = true;
    EnvStep ignored;
    if (advance("", ignored) || !nextRunReady_) raise(ErrorKind::Fail, "the game sent no telemetry");
}

void EnvCore::reset(const std::optional<GameStart>& start, float* obs) {
    // The start of a new game that no one names: the pending one, else the
    // last one again.
    const auto unnamedStart = [&] {
        GameStart next = pending_ ? std::move(*pending_) : current_;
        // Moving out of the optional leaves it engaged; clearing it makes a pending start serve
        // one game.
        pending_.reset();
        return next;
    };
    if (start) {
        newGame(*start);
    } else if (!game_) {
        // The first game uses the constructor's start; a pending one stays for later.
        newGame(current_);
    } else if (newGameEachEpisode_) {
        newGame(unnamedStart());
    } else {
        // The rest of an unfinished run is played with action 0, so that the game reaches its next
        // run. The observations on the way go to scratch and are dropped.
        std::vector<float> scratch(static_cast<std::size_t>(obsSize_));
        while (!episodeOver_) step(0, scratch.data());
        // The next run's telemetry arrives in the same answer as the run's end; without it the
        // game has no further run.
        if (nextRunReady_) {
            ++runIndex_;
        } else {
            newGame(unnamedStart());
        }
    }
    telemetryText_ = std::move(nextTelemetryText_);
    std::swap(telemetry_, nextTelemetry_);
    nextRunReady_ = false;
    episodeOver_ = false;
    // The first step's reward counts from this time, not from zero.
    lastTimeMs_ = telemetry_.timeMs;
    events_.clear();
    observe(obs);
}

EnvStep EnvCore::step(int action, float* obs) {
    if (action < 0 || action >= kActionCount) {
        throw std::invalid_argument("an action is 0 .. " + std::to_string(kActionCount - 1) + ", not " +
                                    std::to_string(action));
    }
    if (!game_) throw std::logic_error("step before the first reset: call reset() first");
    if (episodeOver_) throw std::logic_error("step after the end of the episode: call reset() first");
    EnvStep result;
    events_.clear();
    const bool ended = advance(kActionCommands[action], result);
    if (ended) {
        episodeOver_ = true;
        result.terminated = true;
        // With a score of 12500 ms and the last telemetry at 12300 ms the reward is -0.2.
        result.reward = -static_cast<double>(result.scoreMs - lastTimeMs_) / 1000.0;
    } else {
        result.reward = -static_cast<double>(telemetry_.timeMs - lastTimeMs_) / 1000.0;
        lastTimeMs_ = telemetry_.timeMs;
    }
    // At the end of a run any telemetry of the next run was set aside by advance(), so this still
    // shows the finished one.
    observe(obs);
    return result;
}

bool EnvCore::advance(const char* commands, EnvStep& result) {
    buffer_.clear();
    game_->step(commands, buffer_);
    bool ended = false;
    std::size_t start = 0;
    while (start < buffer_.size()) {
        std::size_t end = buffer_.find(';', start);
        if (end == std::string::npos) raise(ErrorKind::Fail, "unfinished message from the game");
        // A view into buffer_, its ';' included; text that must outlast the next step is copied
        // out below.
        const std::string_view text(buffer_.data() + start, end + 1 - start);
        wire::Message message = wire::parseMessage(text);
        if (auto* t = std::get_if<wire::TelemetryMessage>(&message)) {
            // The first telemetry of a game, or one after the end of the
            // run, opens the next episode.
            if (ended || gameStarting_) {
                nextTelemetryText_.assign(text);
                nextTelemetry_ = std::move(*t);
                nextRunReady_ = true;
                gameStarting_ = false;
            } else {
                telemetryText_.assign(text);
                telemetry_ = std::move(*t);
            }
        } else if (auto* e = std::get_if<wire::EventMessage>(&message)) {
            events_ += e->letter;
            if (e->letter != 'B') result.outcome = outcomeOfLetter(e->letter);
        } else if (auto* r = std::get_if<wire::RunEndMessage>(&message)) {
            // No letter with an outcome came before the run's end, so time ran out. This relies on
            // the event preceding the end message.
            if (result.outcome == EpisodeOutcome::None) result.outcome = EpisodeOutcome::TimeLimitExceeded;
            result.scoreMs = r->score;
            ended = true;
        } else if (auto* i = std::get_if<wire::InitMessage>(&message)) {
            init_ = *i;
        }
        start = end + 1;
    }
    return ended;
}

void writeObservation(const wire::TelemetryMessage& t, const ObservationShape& shape,
                      std::vector<std::pair<float, int>>& order, float* obs) {
    // Slots not filled below stay zero, their present flag included.
    std::fill(obs, obs + observationSize(shape), 0.0f);
    const double rad = t.dir * kDegToRad;
    const double c = std::cos(rad);
    const double s = std::sin(rad);
    // A point in the vehicle's frame: ahead and to the left.
    const auto forward = [&](double x, double y) { return (x - t.x) * c + (y - t.y) * s; };
    // For a vehicle at (0, -12) heading 90 degrees, home at the origin is 12 ahead and 0 to the
    // left, and (-5, -12) is 5 to the left.
    const auto left = [&](double x, double y) { return -(x - t.x) * s + (y - t.y) * c; };

    obs[0] = static_cast<float>(static_cast<double>(t.timeMs) / 1000.0);
    obs[1] = static_cast<float>(t.x);
    obs[2] = static_cast<float>(t.y);
    obs[3] = static_cast<float>(c);
    obs[4] = static_cast<float>(s);
    obs[5] = static_cast<float>(t.speed);
    obs[6] = static_cast<float>(t.control.accel);
    obs[7] = static_cast<float>(t.control.turn);
    obs[8] = t.homeSeen ? 1.0f : 0.0f;
    obs[9] = static_cast<float>(forward(0.0, 0.0));
    obs[10] = static_cast<float>(left(0.0, 0.0));
    obs[11] = static_cast<float>(std::hypot(t.x, t.y));

    float* out = obs + kVehicleFields;
    // Leaves the nearest objects in `order` as (distance, index) pairs. Equal distances fall back
    // to the lower index, so the result is repeatable.
    const auto nearest = [&](std::size_t count, int slots, auto distance) {
        order.clear();
        for (std::size_t i = 0; i < count; ++i) order.emplace_back(static_cast<float>(distance(i)), static_cast<int>(i));
        const std::size_t keep = std::min(order.size(), static_cast<std::size_t>(slots));
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end());
        order.resize(keep);
    };
    const auto circles = [&](const std::vector<wire::SeenCircle>& list, int slots) {
        nearest(list.size(), slots, [&](std::size_t i) {
            // Distance to the edge, negative inside the circle: a radius of 3 at 10 units (7)
            // comes before a radius of 0.5 at 8 units (7.5).
            return std::hypot(list[i].x - t.x, list[i].y - t.y) - list[i].r;
        });
        for (std::size_t k = 0; k < order.size(); ++k) {
            const wire::SeenCircle& o = list[static_cast<std::size_t>(order[k].second)];
            float* slot = out + k * kCircleFields;
            slot[0] = static_cast<float>(forward(o.x, o.y));
            slot[1] = static_cast<float>(left(o.x, o.y));
            slot[2] = static_cast<float>(o.r);
            slot[3] = 1.0f;
        }
        // Skips the unused slots too, so the next group starts at a fixed place.
        out += static_cast<std::ptrdiff_t>(slots) * kCircleFields;
    };
    circles(t.boulders, shape.boulders);
    circles(t.craters, shape.craters);
    nearest(t.martians.size(), shape.martians, [&](std::size_t i) {
        return std::hypot(t.martians[i].x - t.x, t.martians[i].y - t.y);
    });
    for (std::size_t k = 0; k < order.size(); ++k) {
        const wire::SeenMartian& m = t.martians[static_cast<std::size_t>(order[k].second)];
        // Cosine and sine hide the wrap at 360: headings 10 and 350 differ by -340 degrees, which
        // gives the same pair as 20.
        const double relative = (m.dir - t.dir) * kDegToRad;
        float* slot = out + k * kMartianFields;
        slot[0] = static_cast<float>(forward(m.x, m.y));
        slot[1] = static_cast<float>(left(m.x, m.y));
        slot[2] = static_cast<float>(std::cos(relative));
        slot[3] = static_cast<float>(std::sin(relative));
        slot[4] = static_cast<float>(m.speed);
        slot[5] = 1.0f;
    }
}

void clipObservation(const float* low, const float* high, int size, float* obs) {
    // NaN needs its own test because std::clamp would return it unchanged.
    for (int i = 0; i < size; ++i) obs[i] = std::isnan(obs[i]) ? 0.0f : std::clamp(obs[i], low[i], high[i]);
}
