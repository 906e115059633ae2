#include "env_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "base/failure.h"

const char* const kActionCommands[kActionCount] = {"", "a;", "b;", "l;", "r;", "al;", "ar;", "bl;", "br;"};

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

EpisodeOutcome outcomeOfLetter(char letter) {
    switch (letter) {
        case 'S': return EpisodeOutcome::ReachedHome;
        case 'C': return EpisodeOutcome::CrashedIntoCrater;
        case 'K': return EpisodeOutcome::KilledByMartian;
        default: return EpisodeOutcome::None;
    }
}

}  // namespace

int observationSize(const ObservationShape& shape) {
    return kVehicleFields + kCircleFields * (shape.boulders + shape.craters) + kMartianFields * shape.martians;
}

void observationBounds(const ObservationShape& shape, float* low, float* high) {
    const float inf = std::numeric_limits<float>::infinity();
    const int size = observationSize(shape);
    std::fill(low, low + size, -inf);
    std::fill(high, high + size, inf);
    const auto bound = [&](int i, float lo, float hi) {
        low[i] = lo;
        high[i] = hi;
    };
    bound(3, -1, 1);   // cos dir
    bound(4, -1, 1);   // sin dir
    bound(6, -1, 1);   // accel
    bound(7, -2, 2);   // turn
    bound(8, 0, 1);    // home seen
    bound(11, 0, inf); // home distance
    int i = kVehicleFields;
    for (int k = 0; k < shape.boulders + shape.craters; ++k, i += kCircleFields) {
        bound(i + 2, 0, inf);
        bound(i + 3, 0, 1);
    }
    for (int k = 0; k < shape.martians; ++k, i += kMartianFields) {
        bound(i + 2, -1, 1);
        bound(i + 3, -1, 1);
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
    return "";
}

EnvCore::EnvCore(SharedMap map, SeedPair seed, ObservationShape shape)
    : world_(std::move(map.world)), indexes_(std::move(map.indexes)), seed_(seed), shape_(shape), obsSize_(::observationSize(shape)) {
    if (shape.boulders < 0 || shape.craters < 0 || shape.martians < 0) {
        raise(ErrorKind::Fail, "object counts must not be negative");
    }
}

void EnvCore::newGame(std::optional<int> run) {
    std::shared_ptr<const World> world = world_;
    if (run) {
        if (*run < 0 || *run >= static_cast<int>(world_->runs.size())) {
            raise(ErrorKind::Fail, "no run " + std::to_string(*run) + " in the map");
        }
        auto& single = singleRunWorlds_[*run];
        if (!single) {
            auto copy = std::make_shared<World>(*world_);
            copy->runs = {world_->runs[static_cast<std::size_t>(*run)]};
            single = std::move(copy);
        }
        world = single;
    }
    game_ = std::make_unique<InProcessGame>(std::move(world), seed_, indexes_);
    singleRun_ = run;
    runIndex_ = run ? *run : 0;
    nextRunReady_ = false;
    episodeOver_ = false;
    gameStarting_ = true;
    EnvStep ignored;
    if (advance("", ignored) || !nextRunReady_) raise(ErrorKind::Fail, "the game sent no telemetry");
}

void EnvCore::reset(std::optional<SeedPair> seed, std::optional<int> run, float* obs) {
    if (seed) seed_ = *seed;
    if (!game_ || seed || run || (episodeOver_ && !nextRunReady_)) {
        newGame(run);
    } else {
        std::vector<float> scratch(static_cast<std::size_t>(obsSize_));
        while (!episodeOver_) step(0, scratch.data());
        if (!nextRunReady_) {
            newGame(singleRun_);
        } else {
            ++runIndex_;
        }
    }
    telemetryText_ = std::move(nextTelemetryText_);
    std::swap(telemetry_, nextTelemetry_);
    nextRunReady_ = false;
    episodeOver_ = false;
    lastTimeMs_ = telemetry_.timeMs;
    events_.clear();
    writeObservation(telemetry_, shape_, order_, obs);
}

EnvStep EnvCore::step(int action, float* obs) {
    if (action < 0 || action >= kActionCount) raise(ErrorKind::Fail, "action out of range");
    if (!game_ || episodeOver_) raise(ErrorKind::Fail, "step after the end of the episode: reset first");
    EnvStep result;
    events_.clear();
    const bool ended = advance(kActionCommands[action], result);
    if (ended) {
        episodeOver_ = true;
        result.terminated = true;
        result.reward = -static_cast<double>(result.scoreMs - lastTimeMs_) / 1000.0;
    } else {
        result.reward = -static_cast<double>(telemetry_.timeMs - lastTimeMs_) / 1000.0;
        lastTimeMs_ = telemetry_.timeMs;
    }
    writeObservation(telemetry_, shape_, order_, obs);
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
    std::fill(obs, obs + observationSize(shape), 0.0f);
    const double rad = t.dir * kDegToRad;
    const double c = std::cos(rad);
    const double s = std::sin(rad);
    // A point in the vehicle's frame: ahead and to the left.
    const auto forward = [&](double x, double y) { return (x - t.x) * c + (y - t.y) * s; };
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
    const auto nearest = [&](std::size_t count, int slots, auto distance) {
        order.clear();
        for (std::size_t i = 0; i < count; ++i) order.emplace_back(static_cast<float>(distance(i)), static_cast<int>(i));
        const std::size_t keep = std::min(order.size(), static_cast<std::size_t>(slots));
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end());
        order.resize(keep);
    };
    const auto circles = [&](const std::vector<wire::SeenCircle>& list, int slots) {
        nearest(list.size(), slots, [&](std::size_t i) {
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
        out += static_cast<std::ptrdiff_t>(slots) * kCircleFields;
    };
    circles(t.boulders, shape.boulders);
    circles(t.craters, shape.craters);
    nearest(t.martians.size(), shape.martians, [&](std::size_t i) {
        return std::hypot(t.martians[i].x - t.x, t.martians[i].y - t.y);
    });
    for (std::size_t k = 0; k < order.size(); ++k) {
        const wire::SeenMartian& m = t.martians[static_cast<std::size_t>(order[k].second)];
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
